// A runtime's counting memory used directly as a memory resource: it counts what it hands out,
// refuses past its cap with its own message, and marks the cap passed.
#include <gtest/gtest.h>

#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "measurement/script/memory_resource.h"

namespace {

struct Released {
  void operator()(script::MemoryResource* resource) const {
    script::MemoryResource::release(resource);
  }
};

TEST(ScriptCountedMemory, AsAMemoryResourceItCountsRefusesAndGivesBack) {
  std::unique_ptr<script::MemoryResource, Released> memory(new script::MemoryResource(4096));
  std::pmr::memory_resource& resource = *memory;
  {
    std::pmr::vector<char> kept(&resource);
    kept.resize(1000);
    EXPECT_GE(memory->liveBytes(), 1000u);
    EXPECT_FALSE(memory->passedLimit());
    // Past the cap the block is refused with the runtime's own refusal, and nothing is counted.
    size_t before = memory->liveBytes();
    try {
      std::pmr::vector<char> tooMuch(5000, 'x', &resource);
      ADD_FAILURE() << "a block past the cap was handed out";
    } catch (const std::bad_alloc& refused) {
      EXPECT_EQ(std::string(refused.what()), "script memory cap reached");
    }
    EXPECT_TRUE(memory->passedLimit());
    EXPECT_EQ(memory->liveBytes(), before);
  }
  EXPECT_EQ(memory->liveBytes(), 0u);
  // Only the resource itself is equal to it.
  std::unique_ptr<script::MemoryResource, Released> other(new script::MemoryResource(4096));
  EXPECT_TRUE(resource.is_equal(*memory));
  EXPECT_FALSE(resource.is_equal(*other));
  EXPECT_FALSE(resource.is_equal(*std::pmr::new_delete_resource()));
}

}  // namespace
