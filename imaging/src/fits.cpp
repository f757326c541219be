/*
 * Turns a camera frame and its header values into a complete FITS file in memory, and optionally
 * writes it to disk. Pixels are first rearranged into one plane per channel where needed. CFITSIO
 * then builds the header and data inside a heap buffer held by FitsMemory, which can be passed in
 * again for the next frame. The vector overload copies out of such a buffer, and write_fits hands
 * that copy to the file writer. Failures come back as a message, and an empty string means
 * success.
 */
#include "morvax/imaging/fits.h"

#include <fitsio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "morvax/imaging/file_output.h"

namespace morvax::imaging {

namespace {

constexpr std::size_t fits_block = 2880;

// The text comes from the status code alone. CFITSIO also keeps a message stack for the whole
// process, so it is emptied here to keep old messages from piling up behind a later failure.
std::string cfitsio_error(int status) {
  char text[FLEN_STATUS] = {};
  fits_get_errstatus(status, text);
  fits_clear_errmsg();
  return text;
}

// Keyword values must be printable ASCII.
std::string printable(const std::string &text) {
  std::string out;
  for (unsigned char c : text) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// An empty result makes encode_fits leave out all three Bayer cards.
std::string stored_bayer_pattern(const FitsHeader &header, std::uint32_t channels) {
  return frame_mosaic({header.bayer_pattern, channels, header.bin_x, header.bin_y, header.region_x,
                       header.region_y});
}

std::string encode_fits(const FrameView &frame, const FitsHeader &header,
                        std::vector<std::uint8_t> &bytes) {
  FitsMemory memory;
  if (auto error = encode_fits(frame, header, memory); !error.empty()) return error;
  const auto *begin = static_cast<const std::uint8_t *>(memory.data);
  bytes.assign(begin, begin + memory.length);
  return {};
}

// The buffer comes from std::realloc, here or inside CFITSIO, so it must be released with
// std::free. A null pointer is fine.
FitsMemory::~FitsMemory() {
  std::free(data);
}

// Use memory.length only after an empty return. memory.size is the capacity, which is usually
// larger than the file.
std::string encode_fits(const FrameView &frame, const FitsHeader &header, FitsMemory &memory) {
  if (!frame.valid()) return "the frame has no image to write";

  // FITS wants one plane per channel; the camera interleaves them. A mono
  // frame's samples are used as they are.
  const std::size_t plane = std::size_t{frame.width} * frame.height;
  const bool eight_bit = frame.sample_bytes() == 1;
  std::vector<unsigned char> bytes_planes;
  std::vector<unsigned short> word_planes;
  const void *pixels = frame.data;
  if (eight_bit && frame.channels != 1) {
    bytes_planes.resize(frame.samples());
    for (std::uint32_t c = 0; c < frame.channels; ++c) {
      // With two RGB pixels, plane is 2: green (c = 1) is read from samples 1 and 4 and written to
      // positions 2 and 3.
      unsigned char *to = bytes_planes.data() + c * plane;
      const std::uint8_t *from = frame.data + c;
      for (std::size_t p = 0; p < plane; ++p) to[p] = from[p * frame.channels];
    }
    pixels = bytes_planes.data();
  } else if (!eight_bit) {
    if (frame.channels == 1) {
      // The samples as they are (a little-endian host): CFITSIO converts
      // them into a buffer of its own and leaves these untouched.
      pixels = frame.data;
    } else {
      word_planes.resize(frame.samples());
      for (std::uint32_t c = 0; c < frame.channels; ++c) {
        unsigned short *to = word_planes.data() + c * plane;
        // Offsets here are in bytes, two per sample with the low byte first, so channel c starts
        // at byte 2 * c.
        const std::uint8_t *from = frame.data + 2 * c;
        for (std::size_t p = 0; p < plane; ++p)
          to[p] = static_cast<unsigned short>(from[2 * p * frame.channels] |
                                              (from[2 * p * frame.channels + 1] << 8));
      }
      pixels = word_planes.data();
    }
  }

  // The memory of the last frame is used again when it is large enough.
  const std::size_t wanted = (frame.bytes() / fits_block + 4) * fits_block;
  // For 2,000,000 bytes of pixels, wanted is (694 + 4) * 2880 = 2,010,240. The pixels fill 695
  // blocks, which leaves three for the header; a longer header makes CFITSIO grow the buffer.
  if (memory.size < wanted) {
    // A failed realloc leaves the old block allocated, so memory.data is replaced only after the
    // check and the destructor can still free it.
    void *grown = std::realloc(memory.data, wanted);
    if (!grown) return "out of memory for a " + std::to_string(wanted) + "-byte file";
    memory.data = grown;
    memory.size = wanted;
  }
  memory.length = 0;
  // CFITSIO calls return at once when status already holds an error. The calls below can therefore
  // run unchecked, and the first failure is the one reported.
  int status = 0;
  fitsfile *file = nullptr;
  // CFITSIO keeps these two addresses and updates data and size through them when it grows the
  // buffer, so memory must stay in place until the file is closed.
  fits_create_memfile(&file, &memory.data, &memory.size, fits_block * 16, std::realloc, &status);
  if (status) return "cannot encode the FITS file: " + cfitsio_error(status);

  long axes[3] = {static_cast<long>(frame.width), static_cast<long>(frame.height),
                  static_cast<long>(frame.channels)};
  // USHORT_IMG stores signed 16-bit values with a BZERO of 32768, since FITS has no unsigned
  // 16-bit type. A mono image declares two axes, and the third entry is then ignored.
  fits_create_img(file, eight_bit ? BYTE_IMG : USHORT_IMG, frame.channels == 1 ? 2 : 3, axes,
                  &status);

  auto key_double = [&](const char *name, double value, int decimals, const char *comment) {
    fits_write_key_fixdbl(file, name, value, decimals, comment, &status);
  };
  auto key_long = [&](const char *name, long value, const char *comment) {
    fits_write_key_lng(file, name, value, comment, &status);
  };
  bool long_text = false;
  auto key_text = [&](const char *name, const std::string &value, const char *comment) {
    std::string text = printable(value);
    // A value of more than 68 characters once its quotes are doubled does
    // not fit one card: it goes on CONTINUE cards (the long-string
    // convention, announced by LONGSTRN), never cut short.
    std::size_t quoted = text.size();
    // 67 characters with one apostrophe count as 68 and fit one card; with two apostrophes they
    // count as 69 and take the long form.
    for (char c : text) quoted += c == '\'';
    if (quoted <= 68) {
      fits_write_key_str(file, name, text.c_str(), comment, &status);
      return;
    }
    // The LONGSTRN notice is needed once per file, hence the flag.
    if (!long_text) fits_write_key_longwarn(file, &status);
    long_text = true;
    fits_write_key_longstr(file, name, text.c_str(), comment, &status);
  };
  // Pixel sizes are those of the binned pixel: 3.76 um at binning 2 is written as 7.52.
  const double pixel_w = header.pixel_width_um * header.bin_x;
  const double pixel_h = header.pixel_height_um * header.bin_y;
  key_text("IMAGETYP", header.image_type, "type of frame");
  key_double("EXPTIME", header.exposure_s, 6, "[s] exposure time");
  for (const TimeCard &card : exposure_time_cards(header.times)) {
    if (card.numeric)
      key_double(card.keyword, card.number, 6, card.comment);
    else
      key_text(card.keyword, card.text, card.comment);
  }
  key_double("GAIN", header.gain, 3, "camera gain setting, not e-/ADU");
  key_double("OFFSET", header.offset, 3, "camera offset setting");
  key_long("XBINNING", header.bin_x, "horizontal binning factor");
  key_long("YBINNING", header.bin_y, "vertical binning factor");
  key_double("CCD-TEMP", header.ccd_temp_c, 2, "[C] sensor temperature at readout");
  if (header.set_temp_c) key_double("SET-TEMP", *header.set_temp_c, 2, "[C] cooler target");
  key_text("INSTRUME", header.instrument, "camera identifier");
  key_double("XPIXSZ", pixel_w, 3, "[um] binned pixel width");
  key_double("YPIXSZ", pixel_h, 3, "[um] binned pixel height");
  key_double("PIXSIZE1", pixel_w, 3, "[um] binned pixel width");
  key_double("PIXSIZE2", pixel_h, 3, "[um] binned pixel height");
  key_long("XORGSUBF", header.region_x, "region origin x, binned pixels");
  key_long("YORGSUBF", header.region_y, "region origin y, binned pixels");
  key_long("BITDEPTH", frame.bits_per_pixel, "bits per pixel delivered");
  if (const std::string mosaic = stored_bayer_pattern(header, frame.channels); !mosaic.empty()) {
    key_text("BAYERPAT", mosaic, "mosaic of the stored frame, top-down");
    key_long("XBAYROFF", 0, "x offset of the mosaic's origin");
    key_long("YBAYROFF", 0, "y offset of the mosaic's origin");
  }
  if (!header.read_mode.empty()) key_text("READMODE", header.read_mode, "camera read mode");
  if (header.frame_number)
    key_long("FRAMENUM", *header.frame_number, "frame number in this live sequence");
  if (!header.object.empty()) key_text("OBJECT", header.object, "object observed");
  if (!header.telescope.empty()) key_text("TELESCOP", header.telescope, "telescope");
  if (!header.observer.empty()) key_text("OBSERVER", header.observer, "observer");
  if (!header.filter.empty()) key_text("FILTER", header.filter, "filter");
  if (header.focal_length_mm)
    key_double("FOCALLEN", *header.focal_length_mm, 2, "[mm] focal length");
  if (header.aperture_mm) key_double("APTDIA", *header.aperture_mm, 2, "[mm] aperture diameter");
  key_text("ROWORDER", "TOP-DOWN", "first row is the top of the image");
  key_text("SWCREATE", "morvax_capture", "program that wrote this file");
  // CFITSIO continues a long text on further HISTORY cards.
  for (const std::string &line : header.history)
    fits_write_history(file, printable(line).c_str(), &status);
  fits_write_date(file, &status);

  // The first element is 1 because CFITSIO counts from one. The const_cast is there only because
  // its signature takes a non-const pointer.
  fits_write_img(file, eight_bit ? TBYTE : TUSHORT, 1, static_cast<LONGLONG>(frame.samples()),
                 const_cast<void *>(pixels), &status);
  LONGLONG header_start = 0, data_start = 0, data_end = 0;
  // The end of the data must be asked for while the file is still open, as closing it releases the
  // handle.
  fits_get_hduaddrll(file, &header_start, &data_start, &data_end, &status);
  // Closing gets its own status so that an earlier error is not overwritten; that earlier one
  // takes precedence in the message.
  int close_status = 0;
  fits_close_file(file, &close_status);
  if (status || close_status)
    return "cannot encode the FITS file: " + cfitsio_error(status ? status : close_status);
  // The file ends with its data padded to a whole block.
  const std::size_t size =
      (static_cast<std::size_t>(data_end) + fits_block - 1) / fits_block * fits_block;
  // The size is rounded up to whole blocks, so a data_end of 5761 gives 8640. This check keeps
  // length from reaching past the buffer.
  if (size > memory.size) return "cannot encode the FITS file: it came out short";
  memory.length = size;
  return {};
}

std::string write_fits(const std::string &path, const FrameView &frame, const FitsHeader &header,
                       bool overwrite) {
  // Checking the target first means a refused path costs no encoding.
  if (auto refusal = check_target(path, overwrite); !refusal.empty()) return refusal;
  std::vector<std::uint8_t> bytes;
  if (auto error = encode_fits(frame, header, bytes); !error.empty()) return error;
  return write_file_atomically(path, bytes, overwrite);
}

}  // namespace morvax::imaging
