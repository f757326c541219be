/*
 * Carries captured frames from the camera's reader to FITS and PNG files through threads joined by
 * queues. The reader takes a free slot, fills it and submits it; the slot then passes through
 * encoding and writing and, when previews are wanted, through the preview stage at the same time.
 * Slots and encoded-file buffers are fixed sets, lent out under free_mutex_, which also guards the
 * flags by which a preview waits for its FITS file. After a failure or a signal, submitted slots
 * still make the whole round, only without the work.
 */
#include "pipeline.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <sstream>
#include <utility>

#if defined(__linux__)
#  include <sys/resource.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#endif

#include "imaging.h"
#include "interrupt.h"

namespace morvax_capture {

namespace {

// The reader must take each frame within the camera's period; the stages
// have the buffers to fall back on, so they run at a lower priority.
void yield_to_reader() {
#if defined(__linux__)
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority can rightly return -1, so only errno tells a failure. A nice value of 0 becomes 5,
  // and 17 becomes 19, the cap.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, thread);
  if (errno == 0) ::setpriority(PRIO_PROCESS, thread, std::min(nice + 5, 19));
#endif
}

template <class Work>
std::string caught(const Slot &slot, const Work &work) {
  // An exception that left a stage's thread function would end the program, so it becomes an error
  // text here.
  try {
    return work();
  } catch (const std::exception &e) {
    return "cannot write frame " + std::to_string(slot.index) + ": " + e.what();
  }
}

// Files being encoded and written at once: one written, one encoded, one
// to spare when the disk or the encoder stalls for a moment.
constexpr std::size_t fits_buffers = 3;

}  // namespace

void Pipeline::Queue::push(Slot *slot) {
  {
    std::lock_guard lock(mutex);
    slots.push_back(slot);
  }
  ready.notify_one();
}

Slot *Pipeline::Queue::pop() {
  std::unique_lock lock(mutex);
  ready.wait(lock, [&] { return !slots.empty() || closed; });
  // Closing does not discard slots: the wait ends with an empty queue only once it is closed, so
  // what was queued is still handed out.
  if (slots.empty()) return nullptr;
  Slot *slot = slots.front();
  slots.pop_front();
  return slot;
}

void Pipeline::Queue::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  ready.notify_all();
}

Pipeline::Pipeline(const Output &output, Console &console, std::size_t slots,
                   std::uint64_t frame_bytes)
    : output_(output), console_(console), slots_(slots) {
  for (Slot &s : slots_) {
    s.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(frame_bytes);
    s.size = frame_bytes;
    // slots_ is never resized after this, so pointers to its elements stay valid for the whole
    // run.
    free_.push_back(&s);
  }
  for (std::size_t i = 0; i < std::min(fits_buffers, slots); ++i) {
    fits_memory_.push_back(std::make_unique<FitsMemory>());
    free_fits_.push_back(fits_memory_.back().get());
  }
  // The threads come last because they use the queues and buffers at once.
  threads_.emplace_back([this] { encode_stage(); });
  threads_.emplace_back([this] { write_stage(); });
  if (!output_.preview_path.empty()) threads_.emplace_back([this] { preview_stage(); });
}

Pipeline::~Pipeline() {
  finish();
}

Slot *Pipeline::take_free() {
  std::lock_guard lock(free_mutex_);
  if (free_.empty()) return nullptr;
  Slot *slot = free_.back();
  free_.pop_back();
  return slot;
}

void Pipeline::submit(Slot *slot) {
  ++submitted_;
  {
    std::lock_guard lock(free_mutex_);
    // Set before the first push: a stage may finish with the slot before submit() returns.
    slot->holders = output_.preview_path.empty() ? 1 : 2;
    slot->fits_done = slot->fits_ok = false;
  }
  encode_.push(slot);
  if (!output_.preview_path.empty()) preview_.push(slot);
}

void Pipeline::finish() {
  if (finished_) return;
  finished_ = true;
  // write_ is left open here: encode_stage closes it after its last push, or encoded frames could
  // be lost.
  encode_.close();
  preview_.close();
  for (auto &t : threads_) t.join();
}

std::string Pipeline::error() {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void Pipeline::fail(const std::string &message) {
  std::lock_guard lock(error_mutex_);
  // Only the first message is kept, and it is stored before failed_ is set, so whoever sees
  // failed() finds a text.
  if (error_.empty()) error_ = message;
  failed_ = true;
}

bool Pipeline::stopping() const {
  return failed_ || interrupt_signal();
}

void Pipeline::release(Slot *slot) {
  std::lock_guard lock(free_mutex_);
  if (--slot->holders == 0) free_.push_back(slot);
}

FitsMemory *Pipeline::take_fits_memory() {
  std::unique_lock lock(free_mutex_);
  // Blocks until write_stage returns a buffer, which holds the encoder to the pace of the disk.
  fits_free_.wait(lock, [&] { return !free_fits_.empty(); });
  FitsMemory *memory = free_fits_.back();
  free_fits_.pop_back();
  return memory;
}

void Pipeline::give_back(FitsMemory *memory) {
  {
    std::lock_guard lock(free_mutex_);
    free_fits_.push_back(memory);
  }
  fits_free_.notify_one();
}

void Pipeline::encode_stage() {
  yield_to_reader();
  while (Slot *slot = encode_.pop()) {
    slot->fits = nullptr;
    if (!stopping()) {
      FitsHeader header = output_.header;
      header.times = {slot->time.start_us, slot->time.end_us, slot->time.uncertainty_us,
                      morvax::client::time_source_text(slot->time.source)};
      header.ccd_temp_c = slot->ccd_temp_c;
      if (output_.numbered_frames) header.frame_number = slot->index;
      // The writer gives each buffer back, whatever becomes of its file.
      slot->fits = take_fits_memory();
      const std::string error =
          caught(*slot, [&] { return encode_fits(slot->view(), header, *slot->fits); });
      if (!error.empty()) fail(error);
    }
    // Pushed even when nothing was encoded: write_stage must still set fits_done, or the preview
    // thread would wait for ever.
    write_.push(slot);
  }
  write_.close();
}

void Pipeline::write_stage() {
  yield_to_reader();
  while (Slot *slot = write_.pop()) {
    bool ok = false;
    if (slot->fits && !stopping()) {
      const std::string path = numbered_path(output_.fits_path, slot->index, output_.frames);
      const std::string error = caught(*slot, [&] {
        return write_file_atomically(path, static_cast<const std::uint8_t *>(slot->fits->data),
                                     slot->fits->length, output_.overwrite);
      });
      if (!error.empty()) {
        fail(error);
      } else {
        ok = true;
        ++fits_written_;
        const FrameView view = slot->view();
        std::ostringstream line;
        line << "wrote " << path << " (" << view.width << 'x' << view.height;
        if (view.channels != 1) line << 'x' << view.channels;
        line << ", " << view.bits_per_pixel << " bits)";
        console_.line(line.str());
      }
    }
    {
      std::lock_guard lock(free_mutex_);
      slot->fits_done = true;
      slot->fits_ok = ok;
    }
    fits_done_.notify_all();
    // The slot is released last, since the reader may refill it as soon as no stage holds it.
    if (slot->fits) give_back(std::exchange(slot->fits, nullptr));
    release(slot);
  }
}

void Pipeline::preview_stage() {
  yield_to_reader();
  std::vector<std::uint8_t> png;
  while (Slot *slot = preview_.pop()) {
    std::string error;
    // Encoding runs before the wait below, so it overlaps the FITS work. The flag is kept because
    // png is reused: without it, an earlier frame's image could be written under this frame's
    // name.
    const bool encode = !stopping();
    if (encode)
      error = caught(*slot, [&] {
        return encode_png(slot->view(), output_.stretch, output_.preview_bayer, png,
                          output_.preview_data);
      });
    bool fits_ok = false;
    {
      std::unique_lock lock(free_mutex_);
      fits_done_.wait(lock, [&] { return slot->fits_done; });
      fits_ok = slot->fits_ok;
    }
    if (encode && fits_ok && !stopping()) {
      const std::string path = numbered_path(output_.preview_path, slot->index, output_.frames);
      if (error.empty())
        error = caught(*slot, [&] {
          if (auto refusal = check_target(path, output_.overwrite); !refusal.empty())
            return refusal;
          return write_file_atomically(path, png, output_.overwrite);
        });
      if (!error.empty()) {
        fail(error);
      } else {
        ++previews_written_;
        console_.line("wrote " + path);
      }
    }
    release(slot);
  }
}

}  // namespace morvax_capture
