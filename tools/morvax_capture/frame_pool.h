// Live frames between the thread that reads them from the camera and the
// one that writes them: a fixed set of buffers, handed over in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "frame.h"

namespace morvax_capture {

struct PooledFrame {
  // The camera's frame size; left untouched until a frame is read into it.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::uint32_t width = 0, height = 0, bits = 0, channels = 0;
  std::uint32_t index = 0;  // 1-based, in delivery order
  std::int64_t start_unix_ms = 0;
  double ccd_temp_c = 0;
  FrameView view() const { return {bytes.get(), width, height, bits, channels}; }
};

class FramePool {
 public:
  FramePool(std::size_t slots, std::size_t frame_bytes) : frames_(slots) {
    for (auto &f : frames_) {
      f.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(frame_bytes);
      f.size = frame_bytes;
      free_.push_back(&f);
    }
  }
  FramePool(const FramePool &) = delete;
  FramePool &operator=(const FramePool &) = delete;

  // Reader: a free buffer, or nullptr when every one holds a frame.
  PooledFrame *take_free() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return nullptr;
    PooledFrame *f = free_.back();
    free_.pop_back();
    return f;
  }
  // Reader: hands a filled buffer to the writer.
  void submit(PooledFrame *frame) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(frame);
    }
    ready_.notify_one();
  }
  // Reader: no more frames will come.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // Writer: the next frame in order; nullptr once closed and drained.
  PooledFrame *next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return nullptr;
    PooledFrame *f = queue_.front();
    queue_.pop_front();
    return f;
  }
  // Writer: the buffer may be filled again.
  void give_back(PooledFrame *frame) {
    std::lock_guard lock(mutex_);
    free_.push_back(frame);
  }
  // Frames handed over and not yet taken by the writer.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t slots() const { return frames_.size(); }

 private:
  std::vector<PooledFrame> frames_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<PooledFrame *> free_;
  std::deque<PooledFrame *> queue_;
  bool closed_ = false;
};

}  // namespace morvax_capture
