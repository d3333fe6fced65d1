if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/database_bench.cpp)
  rz_bench(database_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/database_bench.cpp DEPS measurement)
endif()
