// Geometry between INDI's frame (unbinned chip pixels) and the camera's
// region (binned pixels), and the checks a frame read must pass before its
// bytes go anywhere. The camera's answers are outside input: nothing here
// trusts them to fit.
#ifndef MORVAX_INDI_FRAME_LAYOUT_H
#define MORVAX_INDI_FRAME_LAYOUT_H

#include <cstdint>
#include <optional>
#include <string>

namespace morvax_indi {

inline constexpr uint32_t kMaxBin = 4;
// Largest chip side the driver takes (INDI's stream size is 16-bit).
inline constexpr uint32_t kMaxChipSide = 65535;
// Largest frame buffer the driver allocates.
inline constexpr uint64_t kMaxFrameBytes = uint64_t{1} << 30;

struct Region {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Region &) const = default;
};

// A request in INDI's unbinned coordinates, made to fit the chip: origin
// and size on whole bins, the size cut at the chip's edge.
struct FramePlan {
  Region unbinned;  // what CCD_FRAME shows
  Region binned;    // what C_SetMORVAXResolution gets
  bool adjusted = false;
};

// nullopt when no pixel of the request is on the chip or a factor is out of
// 1..kMaxBin.
std::optional<FramePlan> plan_frame(uint32_t chip_width, uint32_t chip_height, uint32_t bin_x,
                                    uint32_t bin_y, int64_t x, int64_t y, int64_t width,
                                    int64_t height);

struct FrameGeometry {
  uint32_t width = 0, height = 0, bits = 0, channels = 0;
};

struct FrameCheck {
  uint64_t bytes = 0;  // size of the frame when it passed
  std::string fault;   // empty when it passed
};

// Passes a frame whose reported geometry is exactly the one asked for and
// whose bytes lie inside `capacity`.
FrameCheck check_frame(const FrameGeometry &reported, uint32_t expected_width,
                       uint32_t expected_height, uint32_t expected_bits, uint64_t capacity);

// Bytes of a frame of that geometry (one channel); 0 for a bit depth that is
// not 8 or 16.
uint64_t frame_bytes(uint32_t width, uint32_t height, uint32_t bits);

// Size of the buffer a frame read gets: the larger of what the camera says
// it writes and the frame the settings give (`expected_bytes`); nullopt for
// an empty frame, or a buffer larger than the largest frame the chip can
// give (`largest_bytes`) or than one read can deliver.
std::optional<uint64_t> read_buffer_bytes(uint32_t mem_length, uint64_t expected_bytes,
                                          uint64_t largest_bytes);

// The largest frame a chip of that size gives: 3 channels of 16 bits.
uint64_t largest_frame_bytes(uint32_t chip_width, uint32_t chip_height);

// Text of at most `size` bytes the SDK wrote, cut at the first NUL, with
// every byte that is not printable ASCII, and the XML markup characters,
// shown as '?' (it goes into INDI's XML as labels and messages).
std::string sdk_text(const char *buffer, std::size_t size);

}  // namespace morvax_indi

#endif
