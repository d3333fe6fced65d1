if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/audience_bench.cpp)
  rz_bench(audience_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audience_bench.cpp DEPS measurement)
endif()
