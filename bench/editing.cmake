if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/editing_bench.cpp)
  rz_bench(editing_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/editing_bench.cpp DEPS measurement)
endif()
