# Installs the build into SCRATCH and checks what a desktop needs of it.
file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/prefix
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(prefix ${SCRATCH}/prefix)
foreach(path bin/razivozev libexec/razivozev/razivozev libexec/razivozev/app/Info.plist
             libexec/razivozev/app/dart/main.json share/applications/com.razivozev.app.desktop)
  if(NOT EXISTS ${prefix}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(READ ${prefix}/share/applications/com.razivozev.app.desktop entry)
foreach(line "MimeType=x-scheme-handler/razivozev;" "Exec=${prefix}/bin/razivozev %u")
  string(FIND "${entry}" "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the desktop entry lacks \"${line}\":\n${entry}")
  endif()
endforeach()
# Started through the link on the path, it finds the bundle beside the real executable.
execute_process(COMMAND ${prefix}/bin/razivozev --version OUTPUT_VARIABLE version
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT version MATCHES "^razivozev [0-9]")
  message(FATAL_ERROR "the installed application answered ${status}: ${version}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
