// A user property whose row no statement can read, while every other row reads as before: the
// property table shadowed by a temporary view whose filter cannot be evaluated for that row (an
// integer overflow at run time). A look-up by name goes through the table's primary key, so
// only a statement that reaches the row fails. Writes to the shadowed table fail meanwhile.
#pragma once

#include <string>

namespace apmtest {

inline std::string unreadablePropertyRowSQL(const std::string& name) {
  return "CREATE TEMP VIEW user_attributes AS SELECT * FROM main.user_attributes WHERE name <> '" +
         name + "' OR abs(-9223372036854775808)";
}

inline constexpr const char* kReadablePropertyRowsSQL = "DROP VIEW temp.user_attributes";

}  // namespace apmtest
