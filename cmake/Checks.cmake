# Checks a developer runs: the whole build under sanitizers, and libFuzzer targets.

# RAZIVOZEV_SANITIZE=address: AddressSanitizer with UndefinedBehaviorSanitizer, every report
# fatal; RAZIVOZEV_SANITIZE=thread: ThreadSanitizer. Use a build folder of its own.
set(RAZIVOZEV_SANITIZE "" CACHE STRING "Sanitizers for every target: address (and undefined) or thread")
set_property(CACHE RAZIVOZEV_SANITIZE PROPERTY STRINGS "" address thread)
if(RAZIVOZEV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(RAZIVOZEV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RAZIVOZEV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RAZIVOZEV_SANITIZE is \"address\", \"thread\" or empty, not \"${RAZIVOZEV_SANITIZE}\"")
endif()
# GCC's flow analysis sees the checkers' instrumentation as reads of unset values.
if(NOT RAZIVOZEV_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# RAZIVOZEV_COVERAGE: every target counts the lines and branches it runs (GCC's gcov), unoptimised
# so that each line and branch stays where it is written; scripts/coverage reports them. Counters
# are updated atomically, because the tests run the code on several threads at once. Use a build
# folder of its own.
option(RAZIVOZEV_COVERAGE "Count the lines and branches the tests run (GCC)" OFF)
if(RAZIVOZEV_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "RAZIVOZEV_COVERAGE counts with GCC's gcov: configure with GCC")
  endif()
  if(NOT RAZIVOZEV_SANITIZE STREQUAL "" OR RAZIVOZEV_FUZZ)
    message(FATAL_ERROR "RAZIVOZEV_COVERAGE needs a build folder without sanitizers or fuzzers")
  endif()
  # Without debug information, which nothing here reads: a cold build is much shorter.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-DNDEBUG")
  # Only our own code is counted: the standard library's and the test framework's templates,
  # tests, test support and benchmarks are left uncounted, which keeps runs and reports short.
  add_compile_options(--coverage -O0 -fprofile-update=atomic
                      "-fprofile-exclude-files=^/usr/(include|lib)/|/testing/|/bench/|_test\\.cpp$|test_support\\.h$|_test_fixture\\.h$")
  add_link_options(--coverage)
endif()

# RAZIVOZEV_FUZZ: every *_fuzz.cpp becomes a libFuzzer executable. All code is compiled for
# coverage, so that the fuzzers see into the libraries they call.
option(RAZIVOZEV_FUZZ "Build every fuzz target (needs clang)" OFF)
if(RAZIVOZEV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RAZIVOZEV_FUZZ needs clang: configure a build folder of its own with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT RAZIVOZEV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "RAZIVOZEV_FUZZ brings its own checkers; leave RAZIVOZEV_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# rz_fuzzers(<library>): one libFuzzer executable per *_fuzz.cpp of the current folder, named
# <library>_<file>, linking the library.
function(rz_fuzzers lib)
  if(NOT RAZIVOZEV_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(name ${f} NAME_WE)
    add_executable(${lib}_${name} ${f})
    target_link_libraries(${lib}_${name} PRIVATE ${lib})
    target_link_options(${lib}_${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
