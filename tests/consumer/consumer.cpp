// A C++ user of the installed library: three live frames from camera 0.
// Prints one line; exits 1 on any failed step.
#include <morvax_wrapper.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Fetches frames in live mode, with failures carried as exceptions and clean-up left to
// destructors. A nonzero status becomes an exception naming the call, which main prints before
// returning 1. The resource object is declared before the camera object, so on success or failure
// the camera is closed first and the resource released last.
void check(const char *call, std::uint32_t status) {
  if (status != 0)
    throw std::runtime_error(std::string(call) + " returned status " + std::to_string(status));
}

struct Sdk {
  Sdk() { check("C_InitMORVAXResource", C_InitMORVAXResource()); }
  ~Sdk() { C_ReleaseMORVAXResource(); }
};

struct Camera {
  MORVAX_HANDLE handle = nullptr;
  explicit Camera(char *id) : handle(C_OpenMORVAX(id)) {
    // A constructor that throws gets no destructor call, so a null handle is never passed to the
    // close call.
    if (!handle) throw std::runtime_error("no camera");
  }
  ~Camera() { C_CloseMORVAX(handle); }
};

}  // namespace

int main() {
  try {
    Sdk sdk;
    if (C_ScanMORVAX() == 0) throw std::runtime_error("no camera");
    char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    check("C_GetMORVAXId", C_GetMORVAXId(0, id));
    Camera camera(id);
    MORVAX_HANDLE h = camera.handle;
    check("C_SetMORVAXReadMode", C_SetMORVAXReadMode(h, 0));
    check("C_SetMORVAXStreamMode", C_SetMORVAXStreamMode(h, 1));
    check("C_InitMORVAX", C_InitMORVAX(h));
    check("C_SetMORVAXParam_Bits", C_SetMORVAXParam_Bits(h, 8));
    check("C_SetMORVAXBinMode", C_SetMORVAXBinMode(h, 2, 2));
    double mm[2], um[2];
    std::uint32_t width = 0, height = 0, bits = 0;
    check("C_GetMORVAXChipInfo",
          C_GetMORVAXChipInfo(h, &mm[0], &mm[1], &width, &height, &um[0], &um[1], &bits));
    // Binning 2 by 2 halves each side, so the region is given in binned pixels: a 64 by 48 chip
    // would give 32 by 24.
    check("C_SetMORVAXResolution", C_SetMORVAXResolution(h, 0, 0, width / 2, height / 2));
    check("C_SetMORVAXParam_Exposure", C_SetMORVAXParam_Exposure(h, 1000.0));
    std::vector<std::uint8_t> frame(C_GetMORVAXMemLength(h));
    if (frame.empty()) throw std::runtime_error("no frame size");
    check("C_BeginMORVAXLive", C_BeginMORVAXLive(h));
    std::uint32_t w = 0, fh = 0, bpp = 0, channels = 0;
    int frames = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A nonzero status counts as no frame yet and is retried at once, not thrown. The ten-second
    // limit ends the wait if frames stop coming, and live mode is still stopped before the count
    // is judged.
    while (frames < 3 && std::chrono::steady_clock::now() < give_up)
      if (C_GetMORVAXLiveFrame(h, &w, &fh, &bpp, &channels, frame.data()) == 0) ++frames;
    check("C_StopMORVAXLive", C_StopMORVAXLive(h));
    if (frames != 3 || w != width / 2 || fh != height / 2 || bpp != 8 || channels != 1)
      throw std::runtime_error("unexpected frames: " + std::to_string(frames) + " of " +
                               std::to_string(w) + "x" + std::to_string(fh));
    std::printf("consumer_cxx: camera %s: %d live frames %ux%u, %u bits\n", id, frames,
                static_cast<unsigned>(w), static_cast<unsigned>(fh), static_cast<unsigned>(bpp));
    return 0;
  } catch (const std::exception &e) {
    // Unwinding has finished here, so the camera and resource are already gone.
    std::fprintf(stderr, "consumer_cxx: %s\n", e.what());
    return 1;
  }
}
