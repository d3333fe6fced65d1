if(TARGET plugins_framework AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp)
  rz_bench(app_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp
    DEPS plugins_framework analytics measurement testing)
endif()
