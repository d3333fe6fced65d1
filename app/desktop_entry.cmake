# Writes the desktop entry at install time, from SOURCE into DESTINATION under the prefix
# actually used: Exec names the executable there as one quoted argument, so that a prefix with
# spaces or other special characters still starts it.
set(executable "${CMAKE_INSTALL_PREFIX}/${BINDIR}/razivozev")
# Inside a quoted argument \, ", ` and $ take a backslash; the entry's own string escaping then
# doubles every backslash; % is doubled so that no field code is read into the path.
string(REPLACE "\\" "\\\\" quoted "${executable}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(RAZIVOZEV_INSTALLED_EXECUTABLE "\"${quoted}\"")
configure_file("${SOURCE}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DESTINATION}" @ONLY)
