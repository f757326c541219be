// The simulator's scenario: what a scenario file (sim/SCENARIO.md) can set.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops.h"

namespace morvax_sim {

enum class SensorKind { mono, color };

struct ChipOverride {
  std::optional<std::uint32_t> image_width, image_height, bits_per_pixel;
  std::optional<double> chip_width_mm, chip_height_mm, pixel_width_um, pixel_height_um;
};

// A scripted status: for every call, for chosen calls (1-based) only, or
// from a chosen call on.
struct StatusRule {
  std::optional<std::uint32_t> every_call;
  std::map<std::uint64_t, std::uint32_t> nth_call;
  std::map<std::uint64_t, std::uint32_t> from_call;
  std::optional<std::uint32_t> status_of(std::uint64_t call) const;
};

struct LiveFailures {
  std::optional<std::uint32_t> every;       // every k-th read
  std::optional<std::uint32_t> first;       // the first n reads
  std::optional<std::uint32_t> from_frame;  // every read once k frames were delivered
  bool fails(std::uint64_t read, std::uint64_t delivered) const;
};

struct FrameGeometryOverride {
  std::optional<std::uint32_t> width, height, bits_per_pixel, channels;
};

// A camera that drops off the bus once, after its N-th delivered frame or
// its N-th call, and is listed again `seconds` (real time) later.
struct Vanish {
  std::optional<std::uint32_t> after_frames, after_calls;
  double seconds = 0;
};

// A call that does not return until it is cancelled (a cancel or a live
// stop on its camera), its camera closes or goes, the SDK is released, or,
// given, `seconds` of real time pass.
struct BlockRule {
  std::optional<std::uint64_t> call, from_call;
  std::optional<double> seconds;
  bool blocks(std::uint64_t n) const {
    return (call && n == *call) || (from_call && n >= *from_call) || (!call && !from_call);
  }
};

struct Scenario {
  std::uint32_t camera_count = 1;
  // A reversed scan lists the cameras last first; identifiers stay with them.
  bool scan_reversed = false;
  SensorKind sensor = SensorKind::mono;
  ChipOverride chip;
  std::optional<std::string> camera_id;
  bool open_returns_null = false;
  std::optional<std::uint64_t> handle;
  std::optional<std::vector<std::string>> read_modes;
  std::array<StatusRule, op_count> status{};
  std::array<std::uint32_t, op_count> unwritten{};  // OpInfo::output_bit bits
  LiveFailures live_failures;
  std::uint32_t live_failure_status = 6;
  FrameGeometryOverride frame_geometry;
  std::uint32_t seed = 1;
  bool stamp = true;
  double time_scale = 1.0;
  std::optional<std::filesystem::path> journal;
  // Controls (their identifiers) that every read-mode or bit-depth change
  // puts back to their start values, as some cameras do.
  std::vector<std::uint32_t> reset_on_mode_change;
  std::optional<Vanish> vanish;
  std::array<std::optional<BlockRule>, op_count> block{};

  bool writes(Op op, std::string_view output) const;
};

// The fault in a scenario, as one line of text.
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses scenario text; a relative journal path is taken from `base_dir`.
Scenario parse_scenario(const std::string &text, const std::filesystem::path &base_dir);
// The largest scenario file read.
inline constexpr std::size_t max_scenario_bytes = std::size_t{1} << 20;
// Reads and parses a scenario file: a regular file of at most
// max_scenario_bytes.
Scenario load_scenario(const std::filesystem::path &file);

}  // namespace morvax_sim
