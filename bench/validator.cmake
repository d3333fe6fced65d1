if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/validator_bench.cpp)
  rz_bench(validator_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/validator_bench.cpp
    DEPS measurement)
endif()
