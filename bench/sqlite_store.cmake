if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/sqlite_store_bench.cpp)
  rz_bench(sqlite_store_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sqlite_store_bench.cpp
    DEPS measurement)
endif()
