if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/slow_disk_bench.cpp)
  rz_bench(slow_disk_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/slow_disk_bench.cpp
    DEPS measurement testing)
endif()
