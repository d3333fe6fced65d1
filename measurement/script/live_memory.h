// Live memory: the bytes a runtime's values hold (texts, array slots, properties, containers),
// counted as they are made and given back as they go. Past the runtime's cap the next
// statement fails, so what a program keeps across events stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measurement/script/native_work.h"

namespace script {

// What one runtime's values may hold at once.
inline constexpr size_t kMaxLiveBytes = size_t{128} << 20;
// Rough sizes, each with the object a slot or property holds that is not counted by itself
// (a number, a boolean).
inline constexpr size_t kLiveBytesPerSlot = 64;
inline constexpr size_t kLiveBytesPerProperty = 128;
inline constexpr size_t kLiveBytesPerString = 64;
inline constexpr size_t kLiveBytesPerContainer = 160;

// One runtime's count. Like the values, it is used from one thread at a time; it lives as long
// as the runtime or the last value counted in it.
class MemoryAccount {
 public:
  explicit MemoryAccount(size_t limit = kMaxLiveBytes) : limit_(limit) {}
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  static MemoryAccount* retain(MemoryAccount* account) {
    ++account->references_;
    return account;
  }
  static void release(MemoryAccount* account) {
    if (account && --account->references_ == 0) delete account;
  }

  void add(size_t bytes);
  void remove(size_t bytes) { live_ -= bytes < live_ ? bytes : live_; }
  size_t liveBytes() const { return live_; }
  size_t limit() const { return limit_; }
  bool exceeded() const { return live_ > limit_; }
  // Whether the count passed the cap at any time since the last clearing: a program that ended
  // there may have let go of a little, but not of what it keeps.
  bool passedLimit() const { return passed_; }
  void clearPassedLimit() { passed_ = live_ > limit_; }

 private:
  size_t references_ = 1;
  size_t live_ = 0;
  size_t limit_;
  bool passed_ = false;
};

// The account of the runtime evaluating on this thread: what is made now is counted there.
inline thread_local constinit MemoryAccount* tMemory = nullptr;

inline void MemoryAccount::add(size_t bytes) {
  live_ += bytes;
  if (live_ <= limit_) return;
  passed_ = true;
  // The next statement settles pending work, and there finds the cap passed.
  if (tMemory == this) tPendingWork |= 1;
}

// The bytes one value holds in the account that was current when it first held any.
class LiveBytes {
 public:
  LiveBytes() = default;
  ~LiveBytes() {
    if (account_) {
      account_->remove(bytes_);
      MemoryAccount::release(account_);
    }
  }
  LiveBytes(const LiveBytes&) = delete;
  LiveBytes& operator=(const LiveBytes&) = delete;

  void grow(size_t bytes) {
    if (!account_) {
      if (!tMemory || bytes == 0) return;
      account_ = MemoryAccount::retain(tMemory);
    }
    bytes_ += bytes;
    account_->add(bytes);
  }
  void shrink(size_t bytes) {
    if (!account_) return;
    if (bytes > bytes_) bytes = bytes_;
    bytes_ -= bytes;
    account_->remove(bytes);
  }
  void set(size_t bytes) {
    if (bytes >= bytes_) {
      grow(bytes - bytes_);
    } else {
      shrink(bytes_ - bytes);
    }
  }
  size_t bytes() const { return bytes_; }

 private:
  MemoryAccount* account_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace script
