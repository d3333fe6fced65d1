if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/script_limits_bench.cpp)
  rz_bench(script_limits_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/script_limits_bench.cpp
    DEPS measurement)
endif()
