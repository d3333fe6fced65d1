# rz_library(<name> SOURCES ... DEPS ...): a static library named after its folder path.
function(rz_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# rz_tests(<library> SOURCES ... DEPS ...): one test executable per folder, labelled with the library.
function(rz_tests lib)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(exe ${lib}_tests)
  add_executable(${exe} ${A_SOURCES})
  target_link_libraries(${exe} PRIVATE ${lib} ${A_DEPS} testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${exe} PROPERTIES LABELS ${lib} DISCOVERY_TIMEOUT 60)
endfunction()

# rz_subdirs(a b c): add each listed subfolder that exists, in order.
macro(rz_subdirs)
  foreach(sub ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endmacro()
