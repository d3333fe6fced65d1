if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp)
  rz_bench(engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_bench.cpp DEPS measurement)
endif()
