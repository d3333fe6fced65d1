if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/script_bench.cpp)
  rz_bench(script_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/script_bench.cpp DEPS measurement)
endif()
