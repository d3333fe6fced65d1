# Installs the build into SCRATCH and checks what a desktop needs of it.
file(REMOVE_RECURSE ${SCRATCH})
# A prefix with a space and a dollar sign: the desktop entry must still start the executable.
set(prefix "${SCRATCH}/my apps $HOME")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(path bin/razivozev libexec/razivozev/razivozev libexec/razivozev/app/Info.plist
             libexec/razivozev/app/dart/main.json share/applications/com.razivozev.app.desktop)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
set(desktop_file "${prefix}/share/applications/com.razivozev.app.desktop")
file(READ "${desktop_file}" entry)
string(REPLACE "$" "\\\\$" escaped_prefix "${prefix}")
foreach(line "MimeType=x-scheme-handler/razivozev;" "Exec=\"${escaped_prefix}/bin/razivozev\" %u")
  string(FIND "${entry}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the desktop entry lacks \"${line}\":\n${entry}")
  endif()
endforeach()
find_program(validate desktop-file-validate)
if(validate)
  execute_process(COMMAND ${validate} "${desktop_file}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE complaints ERROR_VARIABLE complaints)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the desktop entry is not valid:\n${complaints}")
  endif()
endif()
# The installed executable carries no symbols or debug information.
find_program(readelf readelf)
if(readelf)
  execute_process(COMMAND ${readelf} -S --wide "${prefix}/libexec/razivozev/razivozev"
                  OUTPUT_VARIABLE sections RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR sections MATCHES "\\.symtab|\\.debug_info")
    message(FATAL_ERROR "the installed executable is not stripped")
  endif()
endif()
# Started through the link on the path, it finds the bundle beside the real executable.
execute_process(COMMAND "${prefix}/bin/razivozev" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^razivozev [0-9]")
  message(FATAL_ERROR "the installed application answered ${status}: ${version}")
endif()
# Under a plain prefix Exec is not quoted: a launcher that runs the first word of Exec as it
# stands (xdg-open without a desktop session) finds the executable there.
set(plain "${SCRATCH}/plain")
if(NOT plain MATCHES "[ \t\n\"'\\><~|&;$*?#()`%]")
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${plain}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
  endif()
  file(STRINGS "${plain}/share/applications/com.razivozev.app.desktop" exec REGEX "^Exec=")
  string(REGEX REPLACE "^Exec=([^ ]*) .*$" "\\1" first_word "${exec}")
  if(NOT exec STREQUAL "Exec=${plain}/bin/razivozev %u" OR NOT IS_ABSOLUTE "${first_word}" OR
     NOT EXISTS "${first_word}")
    message(FATAL_ERROR "the desktop entry's first word is not the executable: ${exec}")
  endif()
endif()
file(REMOVE_RECURSE ${SCRATCH})
