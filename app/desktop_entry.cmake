# Writes the desktop entry at install time, from SOURCE into DESTINATION under the prefix
# actually used: Exec names the executable there as one argument. It is quoted only when the
# path holds a character the entry's rules reserve, since launchers that take the first word of
# Exec literally (xdg-open without a desktop session) cannot start a quoted one.
set(executable "${CMAKE_INSTALL_PREFIX}/${BINDIR}/razivozev")
if(executable MATCHES "[ \t\n\"'\\><~|&;$*?#()`]")
  # Inside a quoted argument \, ", ` and $ take a backslash; the entry's own string escaping
  # then doubles every backslash.
  string(REPLACE "\\" "\\\\" quoted "${executable}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(quoted "\"${quoted}\"")
else()
  set(quoted "${executable}")
endif()
# % is doubled either way, so that no field code is read into the path.
string(REPLACE "%" "%%" quoted "${quoted}")
set(RAZIVOZEV_INSTALLED_EXECUTABLE "${quoted}")
configure_file("${SOURCE}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DESTINATION}" @ONLY)
