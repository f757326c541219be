// The frames between the camera and the disk, in stages that overlap: the
// camera's reader (the caller), FITS encoding, FITS writing, and previews,
// each stage a thread made once for the run. A fixed set of frame buffers
// bounds every queue: a frame read when all of them are taken is not kept
// (counted by the caller). The encoded files take a few buffers of their
// own, used again from frame to frame. After a failure or a signal the
// frames still queued are not written, and counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "console.h"
#include "imaging.h"
#include "options.h"

namespace morvax_capture {

struct Slot {
  std::unique_ptr<std::uint8_t[]> bytes;  // the frame buffer (see frame_buffer_size)
  std::uint64_t size = 0;
  FrameShape shape;
  std::uint32_t index = 0;         // 1-based, in delivery order
  morvax::client::FrameTime time;  // when its light fell
  double ccd_temp_c = 0;
  FitsMemory *fits = nullptr;  // the encoded file, from the pipeline's set; none when not encoded
  // Set by the FITS writer: the preview of a frame is written after its
  // FITS file, and not at all when that failed.
  bool fits_done = false, fits_ok = false;
  int holders = 0;  // stages still to finish with it
  FrameData data() { return {bytes.get(), size, shape, time}; }
  FrameView view() const {
    return {bytes.get(), shape.width, shape.height, shape.bits_per_pixel, shape.channels};
  }
};

// What the stages write: the files' names, header and preview settings.
struct Output {
  std::string fits_path, preview_path;  // unnumbered
  std::uint32_t frames = 1;             // of the run, for the numbering
  bool numbered_frames = false;         // FRAMENUM in the header
  bool overwrite = false;
  Stretch stretch = Stretch::automatic;
  std::string preview_bayer;  // mosaic of the stored frame, "" for a grey preview
  PngData preview_data = PngData::stored;
  FitsHeader header;
};

class Pipeline {
 public:
  Pipeline(const Output &output, Console &console, std::size_t slots, std::uint64_t frame_bytes);
  ~Pipeline();
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;

  // The reader's side: a free buffer (nullptr when every one holds a frame
  // not yet written) and the hand-over of a filled one.
  Slot *take_free();
  void submit(Slot *slot);
  // No more frames: the stages finish what they hold, then end.
  void finish();

  bool failed() const { return failed_.load(); }
  std::string error();  // the first failure
  std::size_t slots() const { return slots_.size(); }
  // After finish().
  std::uint32_t fits_written() const { return fits_written_; }
  std::uint32_t previews_written() const { return previews_written_; }
  std::uint32_t submitted() const { return submitted_; }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Slot *> slots;
    bool closed = false;
    void push(Slot *slot);
    Slot *pop();  // nullptr once closed and empty
    void close();
  };
  FitsMemory *take_fits_memory();
  void give_back(FitsMemory *memory);
  void encode_stage();
  void write_stage();
  void preview_stage();
  void release(Slot *slot);
  void fail(const std::string &message);
  bool stopping() const;

  const Output output_;
  Console &console_;
  std::vector<Slot> slots_;
  std::mutex free_mutex_;
  std::vector<Slot *> free_;
  std::condition_variable fits_done_;  // with free_mutex_
  // The buffers the encoder writes files into and the writer empties:
  // memory the kernel has already mapped, where a buffer per frame buffer
  // was fresh memory for each frame of a long series (and twice the pool).
  std::vector<std::unique_ptr<FitsMemory>> fits_memory_;
  std::vector<FitsMemory *> free_fits_;  // with free_mutex_
  std::condition_variable fits_free_;    // with free_mutex_
  Queue encode_, write_, preview_;
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::string error_;
  std::atomic<std::uint32_t> fits_written_{0}, previews_written_{0};
  std::uint32_t submitted_ = 0;
  std::vector<std::thread> threads_;
  bool finished_ = false;
};

}  // namespace morvax_capture
