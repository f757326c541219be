// The call journal: one JSON line per call received, flushed as it is
// written (format in sim/SCENARIO.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ops.h"

namespace morvax_sim {

// One argument or result as the journal shows it.
struct JournalValue {
  enum class Kind { number, real, handle, text, no_text, pointer } kind = Kind::number;
  std::uint64_t number = 0;  // number, handle
  double real = 0;
  std::string text;
  const void *pointer = nullptr;
};

inline JournalValue journal_number(std::uint64_t v) {
  JournalValue j;
  j.number = v;
  return j;
}
inline JournalValue journal_real(double v) {
  JournalValue j;
  j.kind = JournalValue::Kind::real;
  j.real = v;
  return j;
}
inline JournalValue journal_handle(MORVAX_HANDLE h) {
  JournalValue j;
  j.kind = JournalValue::Kind::handle;
  j.number = reinterpret_cast<std::uintptr_t>(h);
  return j;
}
// An input string; at most 40 bytes of it are read.
JournalValue journal_text(const char *text);
inline JournalValue journal_pointer(const void *p) {
  JournalValue j;
  j.kind = JournalValue::Kind::pointer;
  j.pointer = p;
  return j;
}

// What a frame read delivered, for its line: the camera's frame number
// and the values the camera held for the frame, by name, in order.
struct JournalFrame {
  std::uint32_t number = 0;
  std::vector<std::pair<std::string, JournalValue>> held;
  // Its exposure's start and end on the system clock (microseconds since
  // 1970 UTC).
  std::int64_t exposure_start_us = 0, exposure_end_us = 0;
};

// "2027-01-04T18:24:58.714123": ISO 8601, UTC, microseconds.
std::string utc_text(std::int64_t unix_us);

class Journal {
 public:
  using ErrorReport = std::function<void(const std::string &)>;
  // Opens `path` and empties it: a regular file or a new one, never the
  // scenario file `scenario` itself; opened without blocking, so that a FIFO
  // or a device is refused rather than waited on or written to. Throws
  // std::runtime_error naming the fault. `report_error` receives the one
  // line said when a line of the journal cannot be written.
  Journal(const std::filesystem::path &path, const std::filesystem::path &scenario,
          ErrorReport report_error);
  ~Journal();
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // Appends the line of one call; arguments in the operation's order, and
  // the frame when the call delivered one. A line that cannot be written
  // does not fail the call: the first such line is reported once, naming
  // the file and the first lost line.
  void record(Op op, std::initializer_list<JournalValue> args, const JournalValue &result,
              const JournalFrame *frame = nullptr);

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
  std::FILE *out_ = nullptr;
  ErrorReport report_error_;
  bool write_failed_ = false;
  std::uint64_t seq_ = 0;
  std::unordered_map<const void *, std::uint64_t> pointers_;
};

}  // namespace morvax_sim
