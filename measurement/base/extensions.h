// Small stateless helpers over bytes, strings and dictionaries that all measurement code
// shares, and the names of the platform notifications the engine observes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

// Data.
platform::Bytes apm_MD5Data(const platform::Bytes& data);
// The last 8 bytes (all when fewer) as an unsigned big-endian number.
uint64_t apm_64LeastSignificantBits(const platform::Bytes& data);
uint64_t apm_64LSBMD5(const platform::Bytes& data);

// Dictionaries: "key=value" pairs in the map's order, each side percent-encoded for a query.
std::string apm_queryString(const platform::Value& dictionary);
// The object's description percent-encoded with the URL-query character set.
std::string APMNetworkURLEncode(const platform::Value& object);
// Parses "a=1&b" into a map; the first occurrence of a repeated key wins and broken escapes
// read as "".
platform::Value apm_dictionaryWithHttpArgumentsString(std::string_view text);

// Strings (UTF-8 text).
bool isBitEnabledAtIndex(std::string_view bits, int64_t index);
// 32 lower-case hex digits; nullopt when the text is not valid UTF-8.
std::optional<std::string> apm_MD5String(std::string_view text);
// "+" becomes a space, then escapes are decoded; nullopt for a broken escape.
std::optional<std::string> apm_stringByUnescapingFromURLArgument(std::string_view text);
// The number of Unicode scalar values; every name and value limit of the engine counts with
// it. A byte that is not part of valid UTF-8 counts as one.
size_t apm_UTF32Length(std::string_view text);
// The number of UTF-16 code units (what the platform's string length reports).
size_t apm_UTF16Length(std::string_view text);
// The text's first `count` scalar values.
std::string apm_UTF32Prefix(std::string_view text, size_t count);
// The whole text as little-endian UTF-32 into a buffer of `maxBytes`; false when it does not
// fit or the text is not valid UTF-8.
bool apm_getUTF32Bytes(std::string_view text, uint8_t* buffer, size_t maxBytes);
// The scalar values of valid UTF-8 text; nullopt for invalid input.
std::optional<std::u32string> apm_UTF32String(std::string_view text);

// Notification names.
const char* APMApplicationDidBecomeActiveNotification();
const char* APMApplicationDidFinishLaunchingNotification();
const char* APMApplicationWillResignActiveNotification();
const char* APMApplicationWindowDidResignKeyNotification();
