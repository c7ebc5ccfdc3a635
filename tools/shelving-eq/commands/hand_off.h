// Passes items from one thread to another, in order. Closing ends the stream once the items
// waiting are taken; aborting ends it at once, for every thread waiting.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace shelving_eq_tool {

template <typename T>
class HandOff {
 public:
  // Ignored once aborted.
  void push(T* item) {
    {
      const std::lock_guard lock(mutex_);
      if (aborted_) return;
      items_.push_back(item);
    }
    changed_.notify_one();
  }

  // The next item; null once closed and empty, or aborted.
  T* pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return aborted_ || closed_ || !items_.empty(); });
    if (aborted_ || items_.empty()) return nullptr;
    T* item = items_.front();
    items_.pop_front();
    return item;
  }

  void close() { finish(&closed_); }
  void abort() { finish(&aborted_); }

 private:
  void finish(bool* flag) {
    {
      const std::lock_guard lock(mutex_);
      *flag = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T*> items_;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace shelving_eq_tool
