# The measurement protocol: nanopb's structures and field tables, and the slot tables,
# per-message functions and message classes, all generated at build time from the same
# .proto files.
find_program(NANOPB_GENERATOR NAMES nanopb_generator nanopb_generator.py REQUIRED)
find_program(PROTOC protoc)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(MEASUREMENT_GENERATED_DIR ${CMAKE_BINARY_DIR}/measurement/messages)
set(messages_dir ${CMAKE_CURRENT_SOURCE_DIR}/messages)
set(message_protos batch event config audience experiment program)

set(proto_files "")
set(nanopb_outputs "")
foreach(p ${message_protos})
  list(APPEND proto_files ${messages_dir}/${p}.proto)
  list(APPEND nanopb_outputs ${MEASUREMENT_GENERATED_DIR}/${p}.pb.c
    ${MEASUREMENT_GENERATED_DIR}/${p}.pb.h)
endforeach()

add_custom_command(
  OUTPUT ${nanopb_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MEASUREMENT_GENERATED_DIR}
  COMMAND ${NANOPB_GENERATOR} -q -I ${messages_dir} -D ${MEASUREMENT_GENERATED_DIR} ${proto_files}
  DEPENDS ${proto_files}
  WORKING_DIRECTORY ${messages_dir}
  COMMENT "Generating nanopb code of the measurement protocol"
  VERBATIM)

set(layer_outputs
  ${MEASUREMENT_GENERATED_DIR}/messages.gen.h
  ${MEASUREMENT_GENERATED_DIR}/messages_internal.gen.h
  ${MEASUREMENT_GENERATED_DIR}/messages.gen.cpp)
add_custom_command(
  OUTPUT ${layer_outputs}
  COMMAND ${Python3_EXECUTABLE} ${messages_dir}/gen_messages.py --out ${MEASUREMENT_GENERATED_DIR}
    ${proto_files}
  DEPENDS ${proto_files} ${messages_dir}/gen_messages.py
  COMMENT "Generating the measurement message slot tables"
  VERBATIM)

set(nanopb_sources "")
foreach(p ${message_protos})
  list(APPEND nanopb_sources ${MEASUREMENT_GENERATED_DIR}/${p}.pb.c)
endforeach()
list(APPEND MEASUREMENT_GENERATED_SOURCES ${nanopb_sources} ${layer_outputs}
  ${MEASUREMENT_GENERATED_DIR}/batch.pb.h)

# The decoding fuzzer compiles the layer itself, instrumented.
file(GLOB layer_sources CONFIGURE_DEPENDS ${messages_dir}/*.cpp)
list(FILTER layer_sources EXCLUDE REGEX "_(test|fuzz|main)\\.cpp$")
set(MEASUREMENT_messages_FUZZ_SOURCES ${layer_sources} ${nanopb_sources} ${layer_outputs})

# Tests: a probe message with a dynamically allocated field, decoded through Debian's library.
set(probe_outputs ${MEASUREMENT_GENERATED_DIR}/testdata/probe.pb.c
  ${MEASUREMENT_GENERATED_DIR}/testdata/probe.pb.h)
add_custom_command(
  OUTPUT ${probe_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MEASUREMENT_GENERATED_DIR}/testdata
  COMMAND ${NANOPB_GENERATOR} -q -I ${messages_dir}/testdata -D ${MEASUREMENT_GENERATED_DIR}/testdata
    ${messages_dir}/testdata/probe.proto
  DEPENDS ${messages_dir}/testdata/probe.proto ${messages_dir}/testdata/probe.options
  WORKING_DIRECTORY ${messages_dir}/testdata
  COMMENT "Generating the nanopb probe message"
  VERBATIM)
set(MEASUREMENT_messages_TEST_SOURCES ${probe_outputs})

function(measurement_messages_test_setup exe)
  target_include_directories(${exe} PRIVATE ${MEASUREMENT_GENERATED_DIR}/testdata)
  target_compile_definitions(${exe} PRIVATE
    MESSAGES_PROTO_DIR="${messages_dir}"
    PROTOC_PATH="$<IF:$<BOOL:${PROTOC}>,${PROTOC},>")
endfunction()
set(MEASUREMENT_messages_TEST_SETUP measurement_messages_test_setup)
