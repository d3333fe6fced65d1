// An allocator that keeps the blocks a thread frees for its next allocations of the same type:
// a script makes and drops a number, a return marker or a call scope at nearly every step.
#pragma once

#include <cstddef>
#include <new>

namespace script {

namespace recycling {

// Under AddressSanitizer every block goes back to the allocator, so that a use after free is
// still caught instead of landing in a recycled block.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif
#else
inline constexpr bool kEnabled = true;
#endif

// Set on a thread once any of its lists is torn down; from then on blocks go straight back to
// the allocator.
inline thread_local bool tGone = false;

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

// One list per block type and thread.
template <class T>
FreeBlocks& freeBlocks() {
  thread_local FreeBlocks blocks;
  return blocks;
}

}  // namespace recycling

template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}

  T* allocate(size_t n) {
    if (recycling::kEnabled && n == 1 && !recycling::tGone) {
      recycling::FreeBlocks& blocks = recycling::freeBlocks<T>();
      if (void* block = blocks.head) {
        blocks.head = *static_cast<void**>(block);
        --blocks.count;
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* pointer, size_t n) {
    static_assert(sizeof(T) >= sizeof(void*));
    if (recycling::kEnabled && n == 1 && !recycling::tGone) {
      recycling::FreeBlocks& blocks = recycling::freeBlocks<T>();
      if (blocks.count < recycling::FreeBlocks::kMaxKept) {
        *reinterpret_cast<void**>(pointer) = blocks.head;
        blocks.head = pointer;
        ++blocks.count;
        return;
      }
    }
    ::operator delete(pointer);
  }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const {
    return true;
  }
};

}  // namespace script
