/*
 * Turns each recorded call into one JSON object on a line of its own. The constructor opens the
 * journal and empties it only once it is known to be a regular file other than the scenario. After
 * that, record converts the arguments and result through one lambda, adds the frame's values if
 * there is a frame, then writes and flushes the line. The line counter, the pointer numbering and
 * the failure flag are shared by all callers and change only under the mutex.
 */
#include "journal.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace morvax_sim {
namespace {

using ordered_json = nlohmann::ordered_json;

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot
// truncate it.
std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

std::string utc_text(std::int64_t unix_us) {
  using namespace std::chrono;
  const sys_time<microseconds> time{microseconds{unix_us}};
  // floor rounds towards the past, so the time of day is never negative: -1 gives
  // 1969-12-31T23:59:59.999999.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{time - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()),
                static_cast<long long>(clock.subseconds().count()));
  return text;
}

JournalValue journal_text(const char *text) {
  JournalValue j;
  // A null string keeps this kind and becomes JSON null, which tells it apart from an empty
  // string, written as "".
  j.kind = JournalValue::Kind::no_text;
  if (text == nullptr) return j;
  j.kind = JournalValue::Kind::text;
  // The bound comes first in the loop's condition, so a buffer without a terminator is not read
  // past its end.
  std::size_t n = 0;
  while (n < MORVAX_TEXT_BUFFER_SIZE && text[n] != '\0') ++n;
  j.text.assign(text, n);
  return j;
}

namespace {

[[noreturn]] void refuse(const std::filesystem::path &path, const std::string &why) {
  throw std::runtime_error("journal " + path.string() + " " + why);
}

}  // namespace

Journal::Journal(const std::filesystem::path &path, const std::filesystem::path &scenario,
                 ErrorReport report_error)
    : path_(path), report_error_(std::move(report_error)) {
  // With an error code the comparison returns false instead of throwing when a file does not
  // exist, so a new journal passes.
  std::error_code ec;
  if (!scenario.empty() && std::filesystem::equivalent(path, scenario, ec))
    refuse(path, "is the scenario file itself");
#if defined(_WIN32)
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
    refuse(path, "cannot be written: it is not a regular file");
  // Mode "wb" empties the file as it opens it, so both checks have to come before.
  out_ = _wfopen(path.c_str(), L"wb");
  if (out_ == nullptr) refuse(path, "cannot be written");
#else
  // Not truncated before it is known to be a regular file: a device or a
  // FIFO with a reader would open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  // With O_NONBLOCK a FIFO that has no reader fails here at once; one that has a reader opens and
  // is turned away by the file type below.
  if (fd < 0) refuse(path, "cannot be written");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse(path, "cannot be written: it is not a regular file (a FIFO, a device, ...)");
  }
  // Compares device and inode of the file actually opened, which also catches a link to the
  // scenario, and does so before anything is truncated.
  struct stat scenario_st {};
  if (!scenario.empty() && ::stat(scenario.c_str(), &scenario_st) == 0 &&
      scenario_st.st_dev == st.st_dev && scenario_st.st_ino == st.st_ino) {
    ::close(fd);
    refuse(path, "is the scenario file itself");
  }
  // fdopen does not truncate, whatever its mode, hence the ftruncate. Once it succeeds the stream
  // owns the descriptor; until then each refusal closes it, as the destructor does not run when a
  // constructor throws.
  if (::ftruncate(fd, 0) != 0 || (out_ = ::fdopen(fd, "wb")) == nullptr) {
    ::close(fd);
    refuse(path, "cannot be written");
  }
#endif
}

Journal::~Journal() {
  if (out_ != nullptr) std::fclose(out_);
}

void Journal::record(Op op, std::initializer_list<JournalValue> args, const JournalValue &result,
                     const JournalFrame *frame) {
  // Held until the line is flushed, so lines stand in the file in the order of their seq.
  std::lock_guard lock(mutex_);
  const auto value = [this](const JournalValue &v) -> ordered_json {
    switch (v.kind) {
      case JournalValue::Kind::number:
        return v.number;
      case JournalValue::Kind::real:
        // JSON has no NaN or infinity, so these go out as strings.
        if (std::isnan(v.real)) return "nan";
        if (std::isinf(v.real)) return v.real > 0 ? "inf" : "-inf";
        return v.real;
      case JournalValue::Kind::handle:
        return v.number == 0 ? ordered_json() : ordered_json(hex(v.number));
      case JournalValue::Kind::text:
        return v.text;
      case JournalValue::Kind::no_text:
        return nullptr;
      case JournalValue::Kind::pointer: {
        if (v.pointer == nullptr) return nullptr;
        // The size is taken before the insertion: the first address becomes ptr#1, a new one the
        // next number, and a repeated one keeps its own.
        const auto [it, fresh] = pointers_.try_emplace(v.pointer, pointers_.size() + 1);
        return "ptr#" + std::to_string(it->second);
      }
    }
    return nullptr;
  };
  const OpInfo &info = op_info(op);
  ordered_json line;
  line["seq"] = ++seq_;
  line["op"] = info.name;
  ordered_json arguments = ordered_json::object();
  std::size_t i = 0;
  for (const JournalValue &arg : args) {
    // Arguments beyond the operation's named parameters are left out.
    if (i < info.parameters.size()) arguments[info.parameters[i].name] = value(arg);
    ++i;
  }
  line["args"] = std::move(arguments);
  line["result"] = value(result);
  if (frame != nullptr) {
    line["frame"] = frame->number;
    ordered_json held = ordered_json::object();
    for (const auto &[name, v] : frame->held) held[name] = value(v);
    line["held"] = std::move(held);
    line["exposure_start_utc"] = utc_text(frame->exposure_start_us);
    line["exposure_end_utc"] = utc_text(frame->exposure_end_us);
  }
  // Indent -1 keeps the object on one line, and replace substitutes bytes that are not valid
  // UTF-8, where the default would throw.
  const std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + '\n';
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out_) == text.size() && std::fflush(out_) == 0;
  // Later lines are still tried after a failure, but not reported. The callback runs with the
  // mutex held, so it must not call record.
  if (!written && !write_failed_) {
    write_failed_ = true;
    const int error = errno;
    if (report_error_)
      report_error_("morvax simulator: journal " + path_.string() + ": line " +
                    std::to_string(seq_) + " and maybe later ones could not be written (" +
                    std::strerror(error) + ")");
  }
}

}  // namespace morvax_sim
