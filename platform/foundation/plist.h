// Property lists (XML and binary, through libplist) and keyed archives.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::plist {

enum class Format { Xml, Binary };

// Reads XML or binary property-list bytes. Malformed input is an Error, never a crash.
Result<Value> parse(const Bytes& data);
Result<Value> readFile(const std::filesystem::path& path);
// Null, typed lists and maps with non-string keys cannot be stored: they give an Error.
Result<Bytes> serialize(const Value& value, Format format = Format::Binary);
// Writes atomically: a temporary file beside the target, flushed, then renamed over it.
Status writeFile(const std::filesystem::path& path, const Value& value,
                 Format format = Format::Binary);

}  // namespace platform::plist

namespace platform::archive {

// A keyed archive: a binary property list holding a class name and the object's fields.
// Objects are Values; an archived object is a Map with the key "$class" naming its class.
Result<Bytes> archive(const Value& object);
// Decodes only the classes in `allowed` (plus the plain property-list types); any other
// class named inside the archive is an Error.
Result<Value> unarchive(const Bytes& data, const std::vector<std::string>& allowed);

}  // namespace platform::archive
