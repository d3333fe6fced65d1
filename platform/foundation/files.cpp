/*
 * Runs file operations on POSIX calls and std::filesystem, and turns their failures into Error
 * values whose code is picked from errno. A write goes to a temporary file beside the target, is
 * flushed, and takes the target's name by a rename, after which the folder is flushed too. Writes
 * and moves first have the missing parent folders made. No state is kept in memory between calls;
 * what one call leaves for another is on disk, such as the temporaries that a later sweep
 * recognises by name.
 */
#include "platform/foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/foundation/interrupted_writes.h"

namespace platform::files {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDomain = "NSCocoaErrorDomain";

// The platform's file error codes, chosen from errno as its file manager does.
int64_t readCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 260;  // no such file
    case EACCES:
    case EPERM:
      return 257;  // no permission
    default:
      return 256;  // unknown read failure
  }
}

// Separate from readCode because the same errno has another code for a write: ENOENT is 4 here and
// 260 there.
int64_t writeCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 4;  // no such file
    case EACCES:
    case EPERM:
    case EROFS:
      return 513;  // no permission
    case EEXIST:
    case ENOTEMPTY:
      return 516;  // already exists
    case ENOSPC:
    case EDQUOT:
      return 640;  // out of space
    default:
      return 512;  // unknown write failure
  }
}

// The errno is kept in userInfo because several share one code: EACCES, EPERM and EROFS all become
// 513 on a write.
Error fileError(int64_t code, int err, const std::string& what, const fs::path& path) {
  return Error(kDomain, code, what + " \u201c" + path.string() + "\u201d: " + std::strerror(err),
               Value{{"NSFilePath", path.string()}, {"NSPOSIXErrorCode", err}});
}

// Joins both parts into fractional seconds: 5 s and 250000000 ns give 5.25.
Date dateOf(const struct statx_timestamp& t) {
  return Date{static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9};
}

// An empty answer means a regular file; callers rely on that to accept it.
std::string kindOf(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

// A write may take fewer bytes than asked, so the loop advances by what was taken: 100 bytes with
// 60 accepted leave 40 for the next round. On false, errno still holds the cause for the caller.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A rename changes the folder, not the file, so flushing the file alone may not make its new name
// last through a crash.
void syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: some file systems refuse it on directories
  ::close(fd);
}

}  // namespace

Status writeAtomically(const fs::path& path, const Bytes& data, int mode) {
  fs::path parent = path.parent_path();
  // A bare name such as "store.db" has no parent path.
  if (parent.empty()) parent = ".";
  if (auto s = createDirectories(parent); !s) return s;

  // In the target's own folder, because rename cannot cross file systems. For "a/store.db" the
  // template is "a/.store.db.XXXXXX", the shape removeInterruptedWrites looks for.
  std::string tmpl = (parent / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fileError(writeCode(errno), errno, "Could not create a file beside", path);
  fs::path tmp = tmpl;
  auto fail = [&](const char* what) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fileError(writeCode(err), err, what, path);
  };
  // The umask does not apply to fchmod, so the file gets exactly the mode asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("Could not set the mode of");
  if (!writeAll(fd, data.data(), data.size())) return fail("Could not write");
  // Must come before the rename, or a crash could leave the target's name on a file whose bytes
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("Could not flush");
  // Does not go through fail, which would close the descriptor a second time, when its number may
  // already belong to another file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError(writeCode(err), err, "Could not write", path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fileError(writeCode(err), err, "Could not replace", path);
  }
  syncDirectory(parent);
  return {};
}

// Removes temporaries of writes that ended before their rename. The shape of a name does not prove
// its origin, so `ours` decides from the target's name. A write still under way has the same kind
// of temporary, so `ours` must not accept its target.
std::vector<fs::path> removeInterruptedWrites(const fs::path& folder,
                                              const std::function<bool(const std::string&)>& ours) {
  // ".<name>.XXXXXX", the suffix drawn by mkostemp from letters and digits.
  constexpr size_t kSuffix = 7;
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The shortest match has 9 characters: in ".a.Xy12Zq" the second dot is at index 9 - 7 = 2.
    if (name.size() < 2 + kSuffix || name.front() != '.' || name[name.size() - kSuffix] != '.') {
      continue;
    }
    if (!std::all_of(name.end() - (kSuffix - 1), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; })) {
      continue;
    }
    // For ".store.db.Xy12Zq", 16 characters long, this passes the 8 from index 1: "store.db".
    if (!ours(name.substr(1, name.size() - 1 - kSuffix))) continue;
    std::error_code type;
    // is_regular_file follows links, so a link to a file needs the second test to be left alone.
    if (!it->is_regular_file(type) || it->is_symlink(type)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

Result<Bytes> read(const fs::path& path) {
  // Without waiting: opening a FIFO for reading waits for a writer that may never come.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fileError(readCode(errno), errno, "Could not open", path);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fileError(readCode(err), err, "Could not read", path);
  }
  if (const std::string kind = kindOf(st.st_mode); !kind.empty()) {
    ::close(fd);
    // No call has failed here, so an errno is chosen to fit the kind.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return Error(
        kDomain, 256,
        "Could not read \u201c" + path.string() + "\u201d: it is " + kind + ", not a regular file",
        Value{{"NSFilePath", path.string()}, {"NSPOSIXErrorCode", err}});
  }
  Bytes out;
  // The size only guides the allocation; the loop reads until the end, even if the file has grown.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fileError(readCode(err), err, "Could not read", path);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

std::string notAFile(const fs::path& path) {
  struct stat st {};
  // A failed stat also gives an empty text, so an empty answer does not prove that a file exists.
  if (::stat(path.c_str(), &st) != 0) return {};
  return kindOf(st.st_mode);
}

Status createDirectories(const fs::path& path) {
  std::error_code ec;
  // Missing folders from the outermost in, each private from the moment it exists.
  std::vector<fs::path> missing;
  // With only "a" present, "a/b/c" collects "a/b/c" and then "a/b"; the reverse pass makes "a/b"
  // first.
  for (fs::path p = path.lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, and the walk would not end there by itself.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder at the same time.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return fileError(writeCode(err), err, "Could not create folder", path);
    }
  }
  // Catches a plain file in the folder's place, since both the walk and the EEXIST exception let
  // one pass.
  if (!fs::is_directory(path, ec)) {
    return fileError(516, EEXIST, "Could not create folder", path);
  }
  return {};
}

Result<Entry> stat(const fs::path& path) {
  struct statx sx {};
  // Links are not followed: a link to a folder gives its own dates and is no directory.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_BTIME | STATX_CTIME | STATX_MTIME | STATX_TYPE, &sx) != 0) {
    return fileError(readCode(errno), errno, "Could not read the attributes of", path);
  }
  Entry e;
  e.path = path;
  // The mask tells which fields were filled in.
  e.created = (sx.stx_mask & STATX_BTIME) ? dateOf(sx.stx_btime) : dateOf(sx.stx_ctime);
  e.modified = dateOf(sx.stx_mtime);
  e.directory = S_ISDIR(sx.stx_mode);
  return e;
}

Result<std::vector<Entry>> list(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fileError(readCode(ec.value()), ec.value(), "Could not list", folder);
  std::vector<Entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto e = stat(it->path());
    // An entry removed while listing is simply not listed.
    if (e) out.push_back(std::move(*e));
  }
  // A failed increment turns the iterator into the end one, so the error shows only after the
  // loop.
  if (ec) return fileError(readCode(ec.value()), ec.value(), "Could not list", folder);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return out;
}

Status move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Looks at the link itself, so a link whose target is gone can still be moved.
  if (!fs::exists(fs::symlink_status(from, ec))) {
    return fileError(4, ENOENT, "Could not move", from);
  }
  // Like the platform's file manager, a move never replaces what is already there.
  if (fs::exists(fs::symlink_status(to, ec)))
    return fileError(516, EEXIST, "Could not move to", to);
  if (!to.parent_path().empty()) {
    if (auto s = createDirectories(to.parent_path()); !s) return s;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return fileError(writeCode(errno), errno, "Could not move", from);
  // Another file system: copy, then remove the original only once the copy is whole.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    // Nothing stood at `to` when checked above, so this clears the partial copy.
    fs::remove_all(to, ignored);
    return fileError(writeCode(ec.value()), ec.value(), "Could not copy", from);
  }
  fs::remove_all(from, ec);
  // The copy at `to` stays when this fails, so both paths may exist after the error.
  if (ec) return fileError(writeCode(ec.value()), ec.value(), "Could not remove", from);
  return {};
}

Status remove(const fs::path& path) {
  std::error_code ec;
  // A link is removed itself, not what it points to.
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fileError(writeCode(ec.value()), ec.value(), "Could not remove", path);
  }
  return {};
}

namespace {

Result<fs::path> keepAsideAs(const fs::path& path, const fs::path& aside) {
  // A rename reads no content, so damage to the data cannot hinder it.
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return fileError(writeCode(errno), errno, "Could not keep aside", path);
  }
  syncDirectory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return aside;
}

constexpr const char* kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

// Whether a folder stands where a kept database or one of its journals would go.
bool takenByAFolder(const fs::path& aside) {
  auto isFolder = [](const std::string& at) {
    // lstat does not follow links: a link to a folder does not count as taken, as rename can
    // replace it.
    struct stat st {};
    return ::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (isFolder(aside.string())) return true;
  for (const char* suffix : kJournalSuffixes) {
    if (isFolder(aside.string() + suffix)) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> keepDamaged(const fs::path& path) {
  fs::path aside = path;
  // Added after the extension: "store.db" becomes "store.db.damaged".
  aside += ".damaged";
  return keepAsideAs(path, aside);
}

Result<fs::path> keepDamagedDatabase(const fs::path& path) {
  // A folder is no earlier copy to replace but someone's, and stays: the next free name takes
  // the copy, which a database is too costly to lose for want of a name.
  constexpr int kNames = 100;
  fs::path aside = path;
  aside += ".damaged";
  // With folders at ".damaged" and ".damaged-2", the copy goes to ".damaged-3".
  for (int n = 2; n <= kNames && takenByAFolder(aside); ++n) {
    aside = path;
    aside += ".damaged-" + std::to_string(n);
  }
  auto kept = keepAsideAs(path, aside);
  // The database goes first, so if it cannot be moved its journals stay beside it.
  if (!kept.ok()) return kept;
  for (const char* suffix : kJournalSuffixes) {
    fs::path journal = path;
    journal += suffix;
    fs::path keptJournal = aside;
    keptJournal += suffix;
    // The rename fails when the database has no such journal; one left from an older copy must
    // then go.
    if (::rename(journal.c_str(), keptJournal.c_str()) != 0) {
      std::error_code ec;
      fs::remove(keptJournal, ec);
    }
  }
  // The flush in keepAsideAs came before the journals were renamed.
  syncDirectory(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return aside;
}

fs::path canonicalFolder(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  // A looping link, for instance, cannot be resolved; the absolute spelling is used instead.
  if (ec) canonical = absolute;
  canonical = canonical.lexically_normal();
  // A part of the path that does not exist yet keeps its trailing separator.
  while (!canonical.has_filename() && canonical.has_relative_path()) {
    // "/a/b/" becomes "/a/b", while "/" has no relative part and stays.
    canonical = canonical.parent_path();
  }
  return canonical;
}

}  // namespace platform::files
