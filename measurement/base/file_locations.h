// Where the measurement engine keeps its files, how they are removed and kept out of backups,
// and the one-time move of an old preferences file into the engine's own folder.
#pragma once

#include <string>

#include "platform/foundation/error.h"

// Every measurement file lives in this folder below Application Support.
extern const char* const APMMeasurementApplicationSupportSubdirectory;

// <Application Support>/Davazi/Measurement/<name>; "" for an empty name or no home root.
std::string APMFilePathForDatabaseName(const std::string& name);
// The same folder with ".plist" appended unless the name already ends with it.
std::string APMFilePathForPersistentDictionaryName(const std::string& name);
// <Library>/Preferences/<suite>.plist; "" for an empty name or no home root.
std::string APMFilePathForPreferencesName(const std::string& suiteName);

// Removes a file or a folder with its contents. A missing path is an error, as it is for the
// platform's file manager.
platform::Status APMDeleteFile(const std::string& path);
// Marks the file so that backup tools leave it out (the freedesktop "user.xdg.robots.backup"
// attribute). A file system without extended attributes has nothing to mark and succeeds.
platform::Status APMExcludeFilePathFromBackup(const std::string& path);
// Whether the file carries the "excluded from backup" mark.
bool APMIsFilePathExcludedFromBackup(const std::string& path);

// Moves the suite's preferences file into the measurement folder once; a file already there
// wins. Answers whether the suite is migrated (or had nothing to migrate).
bool APMMigrateUserDefaultsToPersistentDictionary(const std::string& suiteName);
