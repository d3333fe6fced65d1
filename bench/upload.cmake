if(TARGET measurement AND TARGET testing)
  rz_bench(upload_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/upload_bench.cpp
    DEPS measurement testing)
endif()
