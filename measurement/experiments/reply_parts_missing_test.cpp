// Replies of the experiments service with parts missing: each SDK response gives only what it
// carries, a response without a name or status is no error, and no reply is no snapshot.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/experiments/task_manager.h"
#include "measurement/experiments/test_support.h"

namespace {

using apmetest::makeSnapshot;

class ExperimentReplyPartsTest : public apmtest::MeasurementTest {};

TEST_F(ExperimentReplyPartsTest, SDKResponsesWithPartsMissingGiveOnlyWhatTheyCarry) {
  struct Part {
    std::optional<std::string> name;
    std::optional<int32_t> status;
    bool snapshot;  // carries a snapshot named "own_name"
  };
  const Part parts[] = {
      {"named_sdk", 1, true},             // a snapshot renamed, an error
      {std::nullopt, 2, true},            // no name: the snapshot keeps its own, no error
      {"", 3, true},                      // an empty name: the same
      {"quiet_sdk", std::nullopt, true},  // no status: no error
      {"bare_sdk", 2, false},             // no snapshot: an error only
  };
  auto response = APMPBExperimentResponse::initWithMessageInfo(nullptr);
  std::vector<std::shared_ptr<APMPBSdkResponse>> items;
  for (const Part& p : parts) {
    auto item = APMPBSdkResponse::initWithMessageInfo(nullptr);
    if (p.name) NANOSetString(item.get(), 0, *p.name);
    if (p.status) NANOSetInt32(item.get(), 1, *p.status);
    if (p.snapshot) {
      auto snapshot = makeSnapshot("own_name", {{4, {{"f", 1}}}})->proto();
      NANOSetMessage(item.get(), 2, snapshot.get());
    }
    items.push_back(item);
  }
  NANOSetArray(response.get(), 1, items);
  auto received = APMPBExperimentResponse::initWithBuffer(response->protoBuffer().value());
  ASSERT_TRUE(received);

  auto snapshots = APMETaskManager::experimentSnapshotsFromExperimentResponse(received.get());
  ASSERT_TRUE(snapshots);
  std::vector<std::string> names;
  for (const auto& s : *snapshots) names.push_back(s->SDKName());
  EXPECT_EQ(names, (std::vector<std::string>{"named_sdk", "own_name", "own_name", "quiet_sdk"}));

  auto errors = APMETaskManager::errorsFromExperimentResponse(received.get());
  ASSERT_TRUE(errors);
  std::vector<std::pair<std::string, int64_t>> codes;
  for (const auto& [name, error] : *errors) codes.emplace_back(name, error.code);
  EXPECT_EQ(codes,
            (std::vector<std::pair<std::string, int64_t>>{{"bare_sdk", -3}, {"named_sdk", -2}}));
}

TEST_F(ExperimentReplyPartsTest, NoReplyOrNoSDKResponsesGiveNothing) {
  logged().clear();
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromExperimentResponse(nullptr));
  EXPECT_TRUE(logged().has(820015));
  EXPECT_FALSE(APMETaskManager::errorsFromExperimentResponse(nullptr));
  auto empty = APMPBExperimentResponse::initWithMessageInfo(nullptr);
  EXPECT_FALSE(APMETaskManager::errorsFromExperimentResponse(empty.get()));
  auto snapshots = APMETaskManager::experimentSnapshotsFromExperimentResponse(empty.get());
  ASSERT_TRUE(snapshots);
  EXPECT_TRUE(snapshots->empty());
}

}  // namespace
