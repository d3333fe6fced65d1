if(TARGET measurement AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/messages_bench.cpp)
  rz_bench(messages_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/messages_bench.cpp DEPS measurement)
endif()
