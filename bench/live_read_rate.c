/* The reference for the Python package's live reads: a C loop over the
 * wrapper that reads live frames back to back, as fast as the camera gives
 * them, on camera 0 as the scenario in MORVAX_SIM_SCENARIO makes it.
 *
 *     live_read_rate EXPOSURE_US FRAMES
 *
 * Configures the camera as the package's first configure() does (read mode
 * 0, live mode, InitMORVAX, 16 bits, 1x1 binning, the whole chip), starts
 * live capture and reads until FRAMES frames came; prints one line of JSON:
 * {"frames", "reads", "seconds", "cpu_seconds", "fps"}. The clock starts at
 * the first frame's return, so the rate is that of the loop, not of the
 * camera's first exposure. Exit status 1 on any failed call. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "morvax_sim.h"
#include "morvax_wrapper.h"

static double seconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int failed(const char *what, uint32_t status) {
  fprintf(stderr, "live_read_rate: %s returned %u\n", what, (unsigned)status);
  return 1;
}

#define CHECK(call)                                  \
  do {                                               \
    const uint32_t status_ = (call);                 \
    if (status_ != 0) return failed(#call, status_); \
  } while (0)

static int run(MORVAX_HANDLE h, double exposure_us, long frames) {
  uint32_t chip_w = 0, chip_h = 0, bits = 0;
  double chip_w_mm = 0, chip_h_mm = 0, pixel_w = 0, pixel_h = 0;
  CHECK(C_SetMORVAXReadMode(h, 0));
  CHECK(C_SetMORVAXStreamMode(h, 1));
  CHECK(C_InitMORVAX(h));
  CHECK(C_SetMORVAXParam_Bits(h, 16));
  CHECK(C_SetMORVAXBinMode(h, 1, 1));
  CHECK(
      C_GetMORVAXChipInfo(h, &chip_w_mm, &chip_h_mm, &chip_w, &chip_h, &pixel_w, &pixel_h, &bits));
  CHECK(C_SetMORVAXResolution(h, 0, 0, chip_w, chip_h));
  CHECK(C_SetMORVAXParam_Exposure(h, exposure_us));
  /* The project's frame-buffer rule: the larger of the SDK's length and the
   * frame the settings give (16 bits, one channel); beyond the largest frame
   * the chip can give (3 channels of 2 bytes) or 32 bits, refused. */
  const uint64_t frame = (uint64_t)chip_w * chip_h * 2, mem = C_GetMORVAXMemLength(h);
  const uint64_t size = mem > frame ? mem : frame;
  if (size == 0 || size > frame * 3 || size > UINT32_MAX)
    return failed("the frame buffer's size", (uint32_t)(size > UINT32_MAX ? 0 : size));
  uint8_t *buffer = malloc((size_t)size);
  if (!buffer) return failed("malloc", 0);
  uint32_t w = 0, hh = 0, b = 0, c = 0;
  long got = 0, reads = 0;
  double wall0 = 0, cpu0 = 0;
  const uint32_t begun = C_BeginMORVAXLive(h);
  if (begun != 0) {
    free(buffer);
    return failed("C_BeginMORVAXLive", begun);
  }
  while (got <= frames) {
    ++reads;
    const uint32_t status = C_GetMORVAXLiveFrame(h, &w, &hh, &b, &c, buffer);
    if (status == MORVAX_SIM_NO_NEW_FRAME) continue; /* none yet: read again */
    if (status != 0) {
      C_StopMORVAXLive(h);
      free(buffer);
      return failed("C_GetMORVAXLiveFrame", status);
    }
    if (got++ == 0) { /* the first frame starts the clock */
      wall0 = seconds(CLOCK_MONOTONIC);
      cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
      reads = 0;
    }
  }
  const double wall = seconds(CLOCK_MONOTONIC) - wall0;
  const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  C_StopMORVAXLive(h);
  free(buffer);
  printf(
      "{\"frames\": %ld, \"reads\": %ld, \"seconds\": %.6f, \"cpu_seconds\": %.6f, "
      "\"fps\": %.1f}\n",
      frames, reads, wall, cpu, wall > 0 ? frames / wall : 0.0);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: live_read_rate EXPOSURE_US FRAMES\n");
    return 2;
  }
  const double exposure_us = strtod(argv[1], NULL);
  const long frames = strtol(argv[2], NULL, 10);
  if (!(exposure_us > 0) || frames < 1) {
    fprintf(stderr, "live_read_rate: EXPOSURE_US and FRAMES must be positive\n");
    return 2;
  }
  CHECK(C_InitMORVAXResource());
  int result = 1;
  char id[41] = {0}; /* the SDK writes at most 40 bytes */
  if (C_ScanMORVAX() < 1) {
    fprintf(stderr, "live_read_rate: no camera\n");
  } else if (C_GetMORVAXId(0, id) != 0) {
    fprintf(stderr, "live_read_rate: C_GetMORVAXId failed\n");
  } else {
    MORVAX_HANDLE h = C_OpenMORVAX(id);
    if (!h) {
      fprintf(stderr, "live_read_rate: C_OpenMORVAX gave no handle\n");
    } else {
      result = run(h, exposure_us, frames);
      C_CloseMORVAX(h);
    }
  }
  C_ReleaseMORVAXResource();
  return result;
}
