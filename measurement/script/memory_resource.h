// The memory of one runtime: every block its values, texts, containers, scopes, functions and
// markers hold comes from one counting resource, which refuses a block past the runtime's cap.
// Counting where the memory is taken leaves no allocation a program can make uncounted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "measurement/script/native_work.h"

namespace script {

// What one runtime's values may hold at once.
inline constexpr size_t kMaxLiveBytes = size_t{128} << 20;
// And in how many blocks: what the collection after a run walks and frees in at most half the
// run's time (native_work.h). Small values reach it well before the bytes' cap.
inline constexpr size_t kMaxLiveBlocks =
    static_cast<size_t>(kRunDeadlineSeconds / 2 / kCollectionSecondsPerBlock);

// Thrown by a runtime's resource past its cap; the statement under way ends with code 19.
class MemoryRefused : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "script memory cap reached"; }
};

// Counts the bytes it hands out over the process's allocator. Like the values it is used from
// one thread at a time; it lives as long as its runtime or the last block it handed out.
class MemoryResource final : public std::pmr::memory_resource {
 public:
  explicit MemoryResource(size_t limit = kMaxLiveBytes) : limit_(limit) {}

  static MemoryResource* retain(MemoryResource* resource) {
    ++resource->references_;
    return resource;
  }
  static void release(MemoryResource* resource) {
    if (resource && --resource->references_ == 0) delete resource;
  }

  // Counts `bytes` as taken; throws MemoryRefused when that would pass the cap.
  void take(size_t bytes) {
    if (blocks_ >= kMaxLiveBlocks) refuse();
    hold(bytes);
    ++references_;
    ++blocks_;
  }
  void giveBack(size_t bytes) {
    unhold(bytes);
    --blocks_;
    release(this);
  }
  // Counts bytes the host holds for the runtime (texts and values handed out of it), as if
  // taken here; throws MemoryRefused when that would pass the cap. Taking memory is work, charged
  // by its size whoever takes it, so a native making large texts meets the budget and the
  // deadline wherever it makes them.
  void hold(size_t bytes);
  void unhold(size_t bytes) { live_ -= bytes < live_ ? bytes : live_; }

  size_t liveBytes() const { return live_; }
  // The blocks handed out and not yet given back.
  size_t liveBlocks() const { return blocks_; }
  // The most the runtime held at once since the last clearing.
  size_t peakBytes() const { return peak_; }
  void clearPeak() { peak_ = live_; }
  size_t limit() const { return limit_; }
  // Whether a block was refused since the last clearing: the program that asked for it ends.
  bool passedLimit() const { return passed_; }
  void clearPassedLimit() { passed_ = false; }
  // An allocation failed for want of the process's own memory: the program ends as at the cap.
  void markPassed() { passed_ = true; }

 private:
  ~MemoryResource() override = default;
  [[noreturn]] void refuse();
  void* do_allocate(size_t bytes, size_t alignment) override {
    take(bytes);
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
    giveBack(bytes);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  size_t references_ = 1;
  size_t live_ = 0;
  size_t blocks_ = 0;
  size_t peak_ = 0;
  size_t limit_;
  bool passed_ = false;
};

// The resource of the runtime evaluating on this thread: what is allocated now is its.
inline thread_local constinit MemoryResource* tMemory = nullptr;

// While it lives, allocations are nobody's: for values every runtime shares, made once by
// whichever runtime first asks for them.
class Uncounted {
 public:
  Uncounted() : saved_(tMemory) { tMemory = nullptr; }
  ~Uncounted() { tMemory = saved_; }
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;

 private:
  MemoryResource* saved_;
};

inline void MemoryResource::refuse() {
  passed_ = true;
  // Whatever catches the refusal, the next statement finds the cap passed.
  if (tMemory == this) tPendingWork |= 1;
  throw MemoryRefused();
}

inline void MemoryResource::hold(size_t bytes) {
  if (tMemory == this && bytes >= kAllocatedBytesPerWork) noteWork(bytes / kAllocatedBytesPerWork);
  if (bytes > limit_ - live_) refuse();
  live_ += bytes;
  if (live_ > peak_) peak_ = live_;
}

// Bytes of host copies made from the runtime's values (UTF-8 texts, an event's parameters),
// counted against the cap of the runtime evaluating on the thread for as long as this lives.
// Outside an evaluation nothing is counted: the host reading values is nobody's to pay for.
class HeldBytes {
 public:
  HeldBytes() : HeldBytes(tMemory) {}
  explicit HeldBytes(MemoryResource* memory)
      : memory_(memory ? MemoryResource::retain(memory) : nullptr) {}
  ~HeldBytes() {
    if (!memory_) return;
    memory_->unhold(bytes_);
    MemoryResource::release(memory_);
  }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // Throws MemoryRefused, counting nothing, when the bytes would pass the cap.
  void add(size_t bytes) {
    if (memory_) memory_->hold(bytes);
    bytes_ += bytes;
  }
  // Holds exactly `bytes` from now on.
  void adjustTo(size_t bytes) {
    if (bytes > bytes_) {
      add(bytes - bytes_);
    } else {
      if (memory_) memory_->unhold(bytes_ - bytes);
      bytes_ = bytes;
    }
  }
  size_t bytes() const { return bytes_; }

 private:
  MemoryResource* memory_;
  size_t bytes_ = 0;
};

namespace memory {

// Under AddressSanitizer every block goes back to the allocator, so that a use after free is
// still caught instead of landing in a recycled block.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRecycling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kRecycling = false;
#else
inline constexpr bool kRecycling = true;
#endif
#else
inline constexpr bool kRecycling = true;
#endif

// Each block starts with the resource it was counted in (or null), so it goes back there
// whoever frees it.
inline constexpr size_t kHeader = alignof(std::max_align_t);

// Set on a thread once any of its lists is torn down; from then on blocks go straight back to
// the allocator.
inline thread_local bool tGone = false;

// The single blocks a thread freed, kept for its next allocations of the same type: a script
// makes and drops a number, a return marker or a call scope at nearly every step.
struct FreeBlocks {
  static constexpr size_t kMaxKept = 64;
  void* head = nullptr;
  size_t count = 0;
  ~FreeBlocks() {
    tGone = true;
    while (head) {
      void* next = *static_cast<void**>(head);
      ::operator delete(head);
      head = next;
    }
  }
};

template <class T>
FreeBlocks& freeBlocks() {
  thread_local FreeBlocks blocks;
  return blocks;
}

}  // namespace memory

// The allocator of everything a runtime's values hold: the block is counted in the resource of
// the runtime evaluating on the thread, if any. All instances are interchangeable.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) {}

  T* allocate(size_t n) {
    if (n > (SIZE_MAX - memory::kHeader) / sizeof(T)) throw std::bad_array_new_length();
    size_t bytes = n * sizeof(T) + memory::kHeader;
    MemoryResource* resource = tMemory;
    if (resource) resource->take(bytes);
    void* block = nullptr;
    if (memory::kRecycling && n == 1 && !memory::tGone) {
      memory::FreeBlocks& blocks = memory::freeBlocks<T>();
      if ((block = blocks.head)) {
        blocks.head = *static_cast<void**>(block);
        --blocks.count;
      }
    }
    if (!block) {
      try {
        block = ::operator new(bytes);
      } catch (...) {
        if (resource) {
          resource->giveBack(bytes);
          // The process has no more to give: the program ends as at its cap.
          resource->markPassed();
        }
        throw;
      }
    }
    *static_cast<MemoryResource**>(block) = resource;
    return reinterpret_cast<T*>(static_cast<char*>(block) + memory::kHeader);
  }
  void deallocate(T* pointer, size_t n) noexcept {
    void* block = reinterpret_cast<char*>(pointer) - memory::kHeader;
    size_t bytes = n * sizeof(T) + memory::kHeader;
    if (MemoryResource* resource = *static_cast<MemoryResource**>(block)) {
      resource->giveBack(bytes);
    }
    if (memory::kRecycling && n == 1 && !memory::tGone) {
      memory::FreeBlocks& blocks = memory::freeBlocks<T>();
      if (blocks.count < memory::FreeBlocks::kMaxKept) {
        *static_cast<void**>(block) = blocks.head;
        blocks.head = block;
        ++blocks.count;
        return;
      }
    }
    ::operator delete(block);
  }
  template <class U>
  bool operator==(const Allocator<U>&) const {
    return true;
  }
};

// The texts and lists a runtime's values hold.
using Text = std::basic_string<char16_t, std::char_traits<char16_t>, Allocator<char16_t>>;
template <class T>
using List = std::vector<T, Allocator<T>>;
using TextList = List<Text>;

// A new value or scope whose block is counted like the rest.
template <class T, class... Args>
std::shared_ptr<T> make(Args&&... args) {
  return std::allocate_shared<T>(Allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace script
