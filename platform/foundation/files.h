// File helpers under the home root: atomic writes, listing with dates, moves. What they make
// is the user's private data: files 0600 and folders 0700 unless told otherwise.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform::files {

// Temporary file in the same folder, written, flushed (fsync), renamed over `path`.
// Parent folders are created. `mode` applies to the new file.
Status writeAtomically(const std::filesystem::path& path, const Bytes& data, int mode = 0600);
// Only a regular file is read: a folder, a FIFO, a device or a socket at the path (a link to
// one too) is refused at once, never waited on.
Result<Bytes> read(const std::filesystem::path& path);
// What stands at `path` (links followed) when it is something no data can be kept in: "a
// folder", "a FIFO", "a device" or "a socket". Empty for a regular file and for nothing.
std::string notAFile(const std::filesystem::path& path);
// Every missing folder of `path` is made with mode 0700; folders already there keep theirs.
Status createDirectories(const std::filesystem::path& path);

struct Entry {
  std::filesystem::path path;
  Date created;  // birth time where the file system keeps it, else the change time
  Date modified;
  bool directory = false;
};
Result<std::vector<Entry>> list(const std::filesystem::path& folder);
Result<Entry> stat(const std::filesystem::path& path);
Status move(const std::filesystem::path& from, const std::filesystem::path& to);
Status remove(const std::filesystem::path& path);  // recursive; a missing path is fine
// Moves a file whose content cannot be read to "<name>.damaged" beside it, replacing an earlier
// copy there, so that a store starting fresh loses none of what the file may still hold and
// never keeps more than one such copy. Answers the copy's path.
Result<std::filesystem::path> keepDamaged(const std::filesystem::path& path);
// keepDamaged for a SQLite database: its journal files ("-journal", "-wal", "-shm") go with it,
// and those of an older copy are removed, so that none is replayed into the wrong file. Where a
// folder takes the name of the copy or of one of its journals, the copy goes to the first free
// "<name>.damaged-N" (N from 2).
Result<std::filesystem::path> keepDamagedDatabase(const std::filesystem::path& path);

// One spelling for every way of naming a folder: absolute, with symbolic links, "." and ".."
// resolved as far as the folder exists, and no trailing separator. "homes/a", "homes/a/" and
// a link to it give the same path.
std::filesystem::path canonicalFolder(const std::filesystem::path& path);

}  // namespace platform::files
