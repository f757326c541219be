// The one frame-buffer rule. Sizes and geometry come from the SDK, which is
// outside input: the buffer is never smaller than the frame the settings
// give, never larger than the chip can fill, and a frame is taken only when
// its reported geometry is the one asked for and fits the buffer.
// tests/data/frame_buffer_rule.json holds the cases every client's tests run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvax::client {

// What one read can deliver (the SDK counts bytes in 32 bits).
inline constexpr std::uint64_t max_read_bytes = 0xFFFFFFFFu;

struct FrameGeometry {
  std::uint32_t width = 0, height = 0, bits_per_pixel = 0, channels = 0;
  bool operator==(const FrameGeometry &) const = default;
};

// The chip's image size in pixels (C_GetMORVAXChipInfo).
struct ChipSize {
  std::uint32_t width = 0, height = 0;
};

// width x height x channels x (1 byte at 8 bits, else 2), saturated at
// 2^64 - 1 so that no product wraps.
constexpr std::uint64_t frame_bytes(const FrameGeometry &frame) {
  const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
  const std::uint64_t per_pixel =
      std::uint64_t{frame.channels} * (frame.bits_per_pixel == 8 ? 1 : 2);
  if (per_pixel != 0 && pixels > UINT64_MAX / per_pixel) return UINT64_MAX;
  return pixels * per_pixel;
}

// The largest frame the chip can give: the whole chip, 3 channels, 2 bytes.
constexpr std::uint64_t largest_chip_frame(const ChipSize &chip) {
  return frame_bytes({chip.width, chip.height, 16, 3});
}

enum class BufferFault {
  none,
  empty_frame,       // the settings' frame has no byte
  beyond_one_read,   // larger than max_read_bytes
  beyond_the_chip,   // larger than largest_chip_frame()
  allocation_failed  // for callers that allocate: the rule passed, memory did not
};

struct BufferSize {
  std::uint64_t bytes = 0;  // 0 unless fault is none
  BufferFault fault = BufferFault::none;
  constexpr bool ok() const { return fault == BufferFault::none; }
};

// The part of the rule that needs no SDK answer: the settings' frame alone.
// A frame refused here is refused whatever C_GetMORVAXMemLength says, so the
// call need not be made.
constexpr BufferSize settings_frame_size(const ChipSize &chip, const FrameGeometry &frame) {
  const std::uint64_t bytes = frame_bytes(frame);
  if (bytes == 0) return {0, BufferFault::empty_frame};
  if (bytes > max_read_bytes) return {0, BufferFault::beyond_one_read};
  if (bytes > largest_chip_frame(chip)) return {0, BufferFault::beyond_the_chip};
  return {bytes, BufferFault::none};
}

// The buffer a read of `frame` gets: the larger of `mem_length`
// (C_GetMORVAXMemLength, taken for the current settings) and the settings'
// frame; refused as settings_frame_size() refuses, or when it would be
// larger than the chip can fill.
constexpr BufferSize frame_buffer_size(const ChipSize &chip, const FrameGeometry &frame,
                                       std::uint32_t mem_length) {
  const BufferSize settings = settings_frame_size(chip, frame);
  if (!settings.ok()) return settings;
  const std::uint64_t bytes = mem_length > settings.bytes ? mem_length : settings.bytes;
  if (bytes > largest_chip_frame(chip)) return {0, BufferFault::beyond_the_chip};
  return {bytes, BufferFault::none};
}

enum class FrameFault {
  none,
  other_geometry,  // width, height, bits or channels differ from the request
  beyond_buffer    // the frame's bytes do not fit the buffer
};

// Whether a frame read may be used: its reported geometry equals the
// request and its bytes fit the buffer it was read into.
constexpr FrameFault check_frame(const FrameGeometry &request, const FrameGeometry &reported,
                                 std::uint64_t buffer_bytes) {
  if (!(reported == request)) return FrameFault::other_geometry;
  if (frame_bytes(reported) == 0 || frame_bytes(reported) > buffer_bytes)
    return FrameFault::beyond_buffer;
  return FrameFault::none;
}

// "empty frame", "beyond one read", ... for messages.
const char *describe(BufferFault fault);
const char *describe(FrameFault fault);

}  // namespace morvax::client
