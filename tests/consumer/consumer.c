/* A C user of the installed library: one single frame from camera 0.
 * Prints one line describing the frame; exits 1 on any failed step. */
#include <morvax_wrapper.h>

#include <stdio.h>
#include <stdlib.h>

/* Takes one exposure through the plain C interface, from resource set-up and scan through settings
   and buffer allocation to fetch and release. A nonzero status is reported on stderr and becomes
   1, so main can collect results with OR. Before a camera is open a failure returns at once;
   afterwards control runs on to close and release. */
static int failed(const char *call, uint32_t status) {
  if (status == 0) return 0;
  fprintf(stderr, "consumer_c: %s returned status %u\n", call, (unsigned)status);
  return 1;
}

int main(void) {
  /* The extra zeroed byte keeps the identifier terminated even if the whole text buffer is filled. */
  char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {0};
  double chip_w, chip_h, pixel_w, pixel_h;
  uint32_t image_w = 0, image_h = 0, bits = 0, w = 0, h = 0, bpp = 0, channels = 0, size;
  uint8_t *frame;
  MORVAX_HANDLE camera;
  int bad = 0;

  if (failed("C_InitMORVAXResource", C_InitMORVAXResource())) return 1;
  /* The order matters: the identifier is read only after a nonzero scan, and opening needs that
     identifier. On failure there is no handle to close, only the resource to release. */
  if (C_ScanMORVAX() == 0 || failed("C_GetMORVAXId", C_GetMORVAXId(0, id)) ||
      (camera = C_OpenMORVAX(id)) == NULL) {
    fprintf(stderr, "consumer_c: no camera\n");
    C_ReleaseMORVAXResource();
    return 1;
  }
  bad |= failed("C_SetMORVAXReadMode", C_SetMORVAXReadMode(camera, 0));
  bad |= failed("C_SetMORVAXStreamMode", C_SetMORVAXStreamMode(camera, 0));
  bad |= failed("C_InitMORVAX", C_InitMORVAX(camera));
  bad |= failed("C_SetMORVAXParam_Bits", C_SetMORVAXParam_Bits(camera, 16));
  bad |= failed("C_GetMORVAXChipInfo", C_GetMORVAXChipInfo(camera, &chip_w, &chip_h, &image_w,
                                                           &image_h, &pixel_w, &pixel_h, &bits));
  bad |= failed("C_SetMORVAXBinMode", C_SetMORVAXBinMode(camera, 1, 1));
  /* The full-chip region uses the size read by the chip query above, so it must follow that call. */
  bad |= failed("C_SetMORVAXResolution", C_SetMORVAXResolution(camera, 0, 0, image_w, image_h));
  bad |= failed("C_SetMORVAXParam_Exposure", C_SetMORVAXParam_Exposure(camera, 1000.0));
  /* Asked after the bit depth, binning and resolution are set. The fetch takes no buffer length,
     so this size is what must cover the frame. */
  size = C_GetMORVAXMemLength(camera);
  frame = size ? malloc(size) : NULL;
  if (!bad && frame) {
    bad |= failed("C_ExpMORVAXSingleFrame", C_ExpMORVAXSingleFrame(camera));
    bad |= failed("C_GetMORVAXSingleFrame",
                  C_GetMORVAXSingleFrame(camera, &w, &h, &bpp, &channels, frame));
  } else {
    bad = 1;
  }
  bad |= failed("C_CloseMORVAX", C_CloseMORVAX(camera));
  bad |= failed("C_ReleaseMORVAXResource", C_ReleaseMORVAXResource());
  free(frame);
  if (bad || w != image_w || h != image_h || bpp != 16 || channels != 1) {
    fprintf(stderr, "consumer_c: frame %ux%u, %u bits, %u channels from a %ux%u chip\n",
            (unsigned)w, (unsigned)h, (unsigned)bpp, (unsigned)channels, (unsigned)image_w,
            (unsigned)image_h);
    return 1;
  }
  printf("consumer_c: morvax_wrapper %s (%d.%d.%d): camera %s: frame %ux%u, %u bits\n",
         MORVAX_WRAPPER_VERSION_STRING, MORVAX_WRAPPER_VERSION_MAJOR, MORVAX_WRAPPER_VERSION_MINOR,
         MORVAX_WRAPPER_VERSION_PATCH, id, (unsigned)w, (unsigned)h, (unsigned)bpp);
  return 0;
}
