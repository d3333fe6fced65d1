#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/keychain/item_keychain.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"

namespace platform {
namespace {

constexpr int kSchemaVersion = 1;
// The first rows of a failed check say enough about the damage.
constexpr int kCheckReportRows = 3;

const log::Logger& logger() {
  static const log::Logger l("com.razivozev.platform", "keychain");
  return l;
}

using keychain::AttributeInfo;
using keychain::AttributeKind;
using keychain::attributeTable;

// Creates the missing folders above the file for its owner only.
bool createParents(const std::filesystem::path& folder) {
  if (folder.empty()) return true;
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!createParents(folder.parent_path())) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Makes sure the file exists, is a plain file and is readable by its owner only, whatever
// the umask or the mode it was left with.
bool prepareFile(const std::filesystem::path& path) {
  if (!createParents(path.parent_path())) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (st.st_mode & 07777) != 0600) ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void bindBytes(int index, const Bytes& bytes) {
    // A null pointer would bind NULL, so empty data goes in as a zero-length blob.
    if (bytes.empty()) {
      sqlite3_bind_zeroblob(stmt_, index, 0);
    } else {
      sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT);
    }
  }
  void bindText(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindAttribute(int index, const AttributeInfo& info, const Map& attributes) {
    auto it = attributes.find(Value(info.name));
    if (it == attributes.end()) {
      sqlite3_bind_null(stmt_, index);
      return;
    }
    switch (info.kind) {
      case AttributeKind::Text:
        bindText(index, *it->second.stringIf());
        break;
      case AttributeKind::Data:
        bindBytes(index, *it->second.bytesIf());
        break;
      case AttributeKind::Integer:
        sqlite3_bind_int64(stmt_, index, *it->second.intIf());
        break;
    }
  }

  Bytes columnBytes(int index) const {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    return data ? Bytes(data, data + size) : Bytes{};
  }
  std::optional<Value> columnAttribute(int index, const AttributeInfo& info) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
    switch (info.kind) {
      case AttributeKind::Text: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        return Value(std::string(text ? text : "", sqlite3_column_bytes(stmt_, index)));
      }
      case AttributeKind::Data:
        return Value(columnBytes(index));
      case AttributeKind::Integer:
        return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, index)));
    }
    return std::nullopt;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string columnList() {
  std::string out;
  for (const auto& info : attributeTable()) {
    out += ", ";
    out += info.column;
  }
  return out;
}

class FileStore : public keychain::ItemStore {
 public:
  explicit FileStore(const std::filesystem::path& path) { open(path); }
  ~FileStore() override { sqlite3_close(db_); }

  OSStatus transaction(const std::function<OSStatus()>& body) override {
    std::lock_guard lock(mutex_);
    // A file the device had no space for at open is tried again once there may be some.
    if (!db_ && noSpaceAtOpen_) {
      std::string damage;
      noSpaceAtOpen_ = false;
      (void)openFile(path_, &damage);
    }
    if (!db_) return errSecNotAvailable;
    // IMMEDIATE takes the write lock up front, so a check for a duplicate and the insert
    // that follows it are one step for every process sharing the file.
    if (!exec("BEGIN IMMEDIATE")) return errSecNotAvailable;
    OSStatus status = body();
    if (status == errSecSuccess && !exec("COMMIT")) status = errSecIO;
    if (status != errSecSuccess) {
      // A full device is named once per run of refused writes; the file stays as it was.
      if (refusedForSpace()) {
        if (!toldNoSpace_) {
          logger().write(log::Type::Error, "Keychain file " + path_.string() +
                                               " cannot be written: " + kNoSpaceText +
                                               ". The change is not stored");
        }
        toldNoSpace_ = true;
      }
      exec("ROLLBACK");
    } else {
      toldNoSpace_ = false;
    }
    return status;
  }

  OSStatus list(const std::string& itemClass, std::vector<keychain::StoredItem>* out) override {
    Statement select(db_, "SELECT id, data" + columnList() + " FROM items WHERE class = ?");
    if (!select.ok()) return errSecIO;
    select.bindText(1, itemClass);
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      keychain::StoredItem stored;
      stored.id = sqlite3_column_int64(select.get(), 0);
      stored.item.itemClass = itemClass;
      stored.item.data = select.columnBytes(1);
      int column = 2;
      for (const auto& info : attributeTable()) {
        if (auto value = select.columnAttribute(column++, info)) {
          stored.item.attributes[Value(info.name)] = std::move(*value);
        }
      }
      out->push_back(std::move(stored));
    }
    return rc == SQLITE_DONE ? errSecSuccess : errSecIO;
  }

  OSStatus insert(const keychain::Item& item) override {
    std::string placeholders = "?, ?";
    for (size_t i = 0; i < attributeTable().size(); ++i) placeholders += ", ?";
    Statement insert(
        db_, "INSERT INTO items (class, data" + columnList() + ") VALUES (" + placeholders + ")");
    if (!insert.ok()) return errSecIO;
    insert.bindText(1, item.itemClass);
    insert.bindBytes(2, item.data);
    int index = 3;
    for (const auto& info : attributeTable()) insert.bindAttribute(index++, info, item.attributes);
    return sqlite3_step(insert.get()) == SQLITE_DONE ? errSecSuccess : errSecIO;
  }

  OSStatus replace(int64_t id, const keychain::Item& item) override {
    std::string sql = "UPDATE items SET data = ?";
    for (const auto& info : attributeTable()) sql += std::string(", ") + info.column + " = ?";
    sql += " WHERE id = ?";
    Statement update(db_, sql);
    if (!update.ok()) return errSecIO;
    update.bindBytes(1, item.data);
    int index = 2;
    for (const auto& info : attributeTable()) update.bindAttribute(index++, info, item.attributes);
    sqlite3_bind_int64(update.get(), index, id);
    return sqlite3_step(update.get()) == SQLITE_DONE ? errSecSuccess : errSecIO;
  }

  OSStatus erase(int64_t id) override {
    Statement erase(db_, "DELETE FROM items WHERE id = ?");
    if (!erase.ok()) return errSecIO;
    sqlite3_bind_int64(erase.get(), 1, id);
    return sqlite3_step(erase.get()) == SQLITE_DONE ? errSecSuccess : errSecIO;
  }

 private:
  bool exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // A file that SQLite calls damaged or no database at all can never be read again: it is kept
  // aside and a new keychain starts, so that new secrets can be stored. A file that is busy,
  // locked, unreadable or another program's database may still hold everything: it is left as
  // it is.
  void open(const std::filesystem::path& path) {
    path_ = path;
    std::string damage;
    if (openFile(path, &damage)) return;
    if (noSpaceAtOpen_) {
      logger().write(log::Type::Error, "Keychain file " + path.string() +
                                           " cannot be written: " + kNoSpaceText +
                                           ". No secret can be stored until space returns");
      return;
    }
    if (damage.empty()) return;
    auto aside = files::keepDamagedDatabase(path);
    if (!aside.ok()) {
      logger().write(log::Type::Error,
                     "Keychain file " + path.string() + " is damaged (" + damage +
                         ") and cannot be kept aside: " + aside.error().localizedDescription() +
                         ". It is left as it is, and no secret can be read or stored");
      return;
    }
    logger().write(log::Type::Error, "Keychain file " + path.string() + " is damaged (" + damage +
                                         "). Kept it aside as " + aside->filename().string() +
                                         " and starting a new one: the secrets it held are lost");
    std::string again;
    openFile(path, &again);
  }

  // True when the keychain is ready. Otherwise `damage` holds why SQLite calls the file
  // damaged, or stays empty when it does not.
  bool openFile(const std::filesystem::path& path, std::string* damage) {
    if (!prepareFile(path)) return false;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      noteDamage(damage);
      closeDatabase();
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    // Deleted secrets are overwritten instead of left in free pages.
    if (!exec("PRAGMA secure_delete = ON") || !createSchema(damage)) {
      noteDamage(damage);
      closeDatabase();
      return false;
    }
    return true;
  }

  // Only SQLite's own verdict counts as damage; a full device is none.
  void noteDamage(std::string* damage) {
    if (db_ && refusedForSpace()) noSpaceAtOpen_ = true;
    if (!db_ || !damage->empty()) return;
    const int code = sqlite3_extended_errcode(db_) & 0xff;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) *damage = sqlite3_errmsg(db_);
  }

  // A file that is not a keychain of this version is never changed. The check and the
  // creation share one write transaction, so two handles opening a new file at once make
  // the table once and both find it.
  bool createSchema(std::string* damage) {
    if (!exec("BEGIN IMMEDIATE")) return false;
    bool ok = readyOrCreated(damage);
    if (ok && exec("COMMIT")) return true;
    noteDamage(damage);
    exec("ROLLBACK");
    return false;
  }

  bool readyOrCreated(std::string* damage) {
    int version = -1;
    {
      Statement read(db_, "PRAGMA user_version");
      if (!read.ok() || sqlite3_step(read.get()) != SQLITE_ROW) return false;
      version = sqlite3_column_int(read.get(), 0);
    }
    if (version == kSchemaVersion) return whole(damage);
    if (version != 0) return false;
    int tables = -1;
    {
      Statement count(db_, "SELECT count(*) FROM sqlite_master");
      if (!count.ok() || sqlite3_step(count.get()) != SQLITE_ROW) return false;
      tables = sqlite3_column_int(count.get(), 0);
    }
    if (tables != 0) return false;
    std::string sql =
        "CREATE TABLE items (id INTEGER PRIMARY KEY, class TEXT NOT NULL, data BLOB NOT NULL";
    for (const auto& info : attributeTable()) {
      sql += std::string(", ") + info.column +
             (info.kind == AttributeKind::Text   ? " TEXT"
              : info.kind == AttributeKind::Data ? " BLOB"
                                                 : " INTEGER");
    }
    sql += "); CREATE INDEX items_by_class ON items (class); PRAGMA user_version = " +
           std::to_string(kSchemaVersion) + ";";
    return exec(sql);
  }

  // A file cut short still shows its schema; its missing pages show in the check.
  bool whole(std::string* damage) {
    Statement check(db_, "PRAGMA quick_check");
    if (!check.ok()) return false;
    int rc = sqlite3_step(check.get());
    std::string report;
    for (int row = 0; rc == SQLITE_ROW && row < kCheckReportRows; ++row) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
      const std::string line = text ? text : "";
      if (row == 0 && line == "ok") return true;
      if (!report.empty()) report += "; ";
      report += line;
      rc = sqlite3_step(check.get());
    }
    if (!report.empty()) *damage = report;
    return false;
  }

  void closeDatabase() {
    sqlite3_close(db_);
    db_ = nullptr;
  }

  // Whether the last failure was a write the device had no space for: SQLite names a short
  // write so, and a file it could not grow comes as an I/O error with the system's code.
  bool refusedForSpace() const {
    const int primary = sqlite3_errcode(db_) & 0xff;
    const int system = sqlite3_system_errno(db_);
    return primary == SQLITE_FULL ||
           (primary == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT));
  }

  static constexpr const char* kNoSpaceText = "no space left on the device";
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
  bool noSpaceAtOpen_ = false;
  bool toldNoSpace_ = false;
};

}  // namespace

std::shared_ptr<Keychain> makeFileKeychain(const std::filesystem::path& path) {
  return std::make_shared<keychain::StoreKeychain<FileStore>>(path);
}

}  // namespace platform
