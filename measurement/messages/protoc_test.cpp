// An independent protocol-buffer implementation reads a batch the way the server would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "measurement/messages/messages.h"

namespace {

using platform::List;

// Builds the batch from the inside out: param, event, bundle, batch. The numbers passed to the
// setters are slots, not wire tags: in the bundle, slot 21 comes out as tag 20 and slot 37 as tag
// 45.
std::shared_ptr<APMPBMeasurementBatch> sampleBatch() {
  auto param = APMPBEventParam::initWithMessageInfo(nullptr);
  NANOSetString(param.get(), 0, "k");
  NANOSetInt64(param.get(), 2, 5);
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  NANOSetArray(event.get(), 0, std::vector{param});
  NANOSetString(event.get(), 1, "ev");
  NANOSetInt64(event.get(), 2, 1700000000000);
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  NANOSetInt32(bundle.get(), 0, 1);
  NANOSetArray(bundle.get(), 1, std::vector{event});
  NANOSetInt32(bundle.get(), 12, -300);
  NANOSetString(bundle.get(), 14, "com.x");
  NANOSetArray(bundle.get(), 37, List{3, 4});
  // False is set on purpose: a field that was set must reach the wire even with a zero value, seen
  // below as "20: 0".
  NANOSetBool(bundle.get(), 21, false);
  auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
  NANOSetArray(batch.get(), 0, std::vector{bundle});
  NANOSetString(batch.get(), 2, "sub");
  return batch;
}

class Protoc : public ::testing::Test {
 protected:
  void SetUp() override {
    protoc_ = PROTOC_PATH;
    if (protoc_.empty() || access(protoc_.c_str(), X_OK) != 0) GTEST_SKIP() << "no protoc";
    char path[] = "/tmp/batch-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp has replaced the X's inside the array, so the real name can be copied only now.
    input_ = path;
    auto bytes = sampleBatch()->protoBuffer();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(write(fd, bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
    close(fd);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no file to remove.
    if (!input_.empty()) unlink(input_.c_str());
  }

  std::string run(const std::string& arguments) {
    // The shell feeds the batch file to protoc's standard input. Standard error is merged into the
    // output, so a complaint from protoc shows up in the failed comparison.
    std::string command = protoc_ + " " + arguments + " < " + input_ + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "(popen failed)";
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
  }

  std::string protoc_;
  std::string input_;
};

TEST_F(Protoc, RawDecodingSeesTagsAndWireValues) {
  // Without a schema, protoc prints bare tags and unsigned varints. The offset -300 is
  // sign-extended to 64 bits, so it appears as 2^64 - 300 = 18446744073709551316. Tag 45 appears
  // twice because the items are written unpacked.
  EXPECT_EQ(run("--decode_raw"),
            "1 {\n"
            "  1: 1\n"
            "  2 {\n"
            "    1 {\n"
            "      1: \"k\"\n"
            "      3: 5\n"
            "    }\n"
            "    2: \"ev\"\n"
            "    3: 1700000000000\n"
            "  }\n"
            "  12: 18446744073709551316\n"
            "  14: \"com.x\"\n"
            "  20: 0\n"
            "  45: 3\n"
            "  45: 4\n"
            "}\n"
            "8: \"sub\"\n");
}

TEST_F(Protoc, SchemaDecodingSeesTheDeclaredFields) {
  // With the schema the same bytes must read back as names and typed values: tag 12 is -300 again
  // and tag 20 is false. A tag the schema does not declare would be printed as a number and break
  // the comparison.
  EXPECT_EQ(run(std::string("--decode=dezazizeduruvi.MeasurementBatch -I ") + MESSAGES_PROTO_DIR +
                " batch.proto"),
            "bundles {\n"
            "  protocol_version: 1\n"
            "  events {\n"
            "    params {\n"
            "      name: \"k\"\n"
            "      int_value: 5\n"
            "    }\n"
            "    name: \"ev\"\n"
            "    timestamp_millis: 1700000000000\n"
            "  }\n"
            "  time_zone_offset_minutes: -300\n"
            "  app_id: \"com.x\"\n"
            "  limited_ad_tracking: false\n"
            "  experiment_ids: 3\n"
            "  experiment_ids: 4\n"
            "}\n"
            "upload_subdomain: \"sub\"\n");
}

}  // namespace
