rz_bench(gzip_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gzip_bench.cpp DEPS utilities)
