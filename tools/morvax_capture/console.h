// Output lines and the progress line, from every thread: the progress line
// is cleared before any other line and drawn again after it. A failed write
// to standard output is remembered, to be said at the end.
#pragma once

#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>

namespace morvax_capture {

class Console {
 public:
  Console(std::ostream &out, std::ostream &err, bool progress)
      : out_(out), err_(err), progress_(progress) {}
  ~Console() { end_progress(); }

  void line(const std::string &text) {
    std::lock_guard lock(mutex_);
    clear();
    errno = 0;
    out_ << text << "\n" << std::flush;
    if (out_.fail() && out_error_.empty()) {
      out_error_ = errno ? std::strerror(errno) : "the write failed";
      out_.clear();  // later lines are tried again, and said once
    }
    redraw();
  }
  void message(const std::string &text) {
    std::lock_guard lock(mutex_);
    clear();
    err_ << "morvax_capture: " << text << "\n" << std::flush;
    redraw();
  }
  void progress(const std::string &text) {
    if (!progress_) return;
    std::lock_guard lock(mutex_);
    clear();
    shown_ = text;
    redraw();
  }
  void end_progress() {
    std::lock_guard lock(mutex_);
    if (!shown_.empty()) err_ << "\n" << std::flush;
    shown_.clear();
  }
  // Why a line could not be written to standard output, "" when none failed.
  std::string output_error() {
    std::lock_guard lock(mutex_);
    return out_error_;
  }

 private:
  void clear() {
    if (!shown_.empty()) err_ << "\r" << std::string(shown_.size(), ' ') << "\r" << std::flush;
  }
  void redraw() {
    if (!shown_.empty()) err_ << shown_ << std::flush;
  }
  std::ostream &out_, &err_;
  bool progress_;
  std::mutex mutex_;
  std::string shown_, out_error_;
};

}  // namespace morvax_capture
