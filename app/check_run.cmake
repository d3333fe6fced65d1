# Runs scripts/run as the README tells a user to, its output piped, and checks the run: the
# application's JSON lines and the decoded batches on stdout, and no entry logged at error
# level on stderr.
execute_process(COMMAND ${CMAKE_COMMAND} -E env BUILD_DIR=${BUILD_DIR} ${SOURCE_DIR}/scripts/run
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 600)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scripts/run answered ${status}:\n${err}")
endif()
string(FIND "${out}" "{\"batch\":" batch)
if(batch LESS 0)
  message(FATAL_ERROR "no decoded batch on stdout:\n${out}\n${err}")
endif()
string(REPLACE ";" "," err "${err}")
string(REPLACE "\n" ";" lines "${err}")
foreach(line IN LISTS lines)
  # "<date> <time> <thread> <type> <subsystem> <category> <text>"
  if(line MATCHES "^[0-9]+-[0-9]+-[0-9]+ [^ ]+ 0x[0-9a-f]+ (error|fault) ")
    message(FATAL_ERROR "an ordinary run logged at error level:\n${line}")
  endif()
endforeach()
