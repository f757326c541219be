// Geometry between INDI's frame (unbinned chip pixels) and the camera's
// region (binned pixels). The frame-buffer rule and the checks a frame read
// must pass are the client layer's (morvax/client/frame_buffer.h).
#ifndef MORVAX_INDI_FRAME_LAYOUT_H
#define MORVAX_INDI_FRAME_LAYOUT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvax_indi {

inline constexpr uint32_t kMaxBin = 4;
// Largest chip side the driver takes (INDI's stream size is 16-bit).
inline constexpr uint32_t kMaxChipSide = 65535;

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

// Bytes of a frame of that geometry (one channel); 0 for a bit depth that is
// not 8 or 16.
uint64_t frame_bytes(uint32_t width, uint32_t height, uint32_t bits);

// An SDK text (client::SdkText keeps it inside its 40 bytes) as INDI's XML
// takes it in labels and messages: every byte that is not printable ASCII,
// and the markup characters, shown as '?'.
std::string xml_safe(std::string_view text);

}  // namespace morvax_indi

#endif
