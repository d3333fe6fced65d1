if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/regex_bench.cpp)
  rz_bench(regex_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/regex_bench.cpp DEPS measurement)
endif()
