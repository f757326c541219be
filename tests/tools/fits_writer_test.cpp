// Frames written by morvax_capture's FITS writer read back through CFITSIO
// with the same shape, samples and keywords.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/test_directory.h"
#include "morvax/imaging/fits.h"
#include "fits_reader.h"

namespace {

namespace fs = std::filesystem;
using morvax::imaging::FitsHeader;
using morvax::imaging::FrameView;

// Writes small frames with write_fits and reads them back through fits_reader, comparing shape,
// samples and keywords. The samples start as numbers, become the interleaved bytes a camera would
// deliver, and return from the file as one plane per channel. sample_header supplies a filled
// header that some tests alter before writing. write_fits returns an empty string on success,
// which the tests assert before they read the file. The Bayer and date tests call their functions
// directly and need no folder.
class FitsWriter : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::fresh_test_directory(::testing::TempDir()); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Samples, interleaved as the camera delivers them; 16-bit little-endian.
std::vector<std::uint8_t> frame_bytes(const std::vector<std::uint32_t> &samples, int bytes) {
  std::vector<std::uint8_t> out;
  for (auto s : samples) {
    // Low byte first: 65534 becomes FE FF. With one byte a sample has to be at most 255, or its
    // upper bits are lost.
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    if (bytes == 2) out.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return out;
}

// Values are chosen so that mixed-up fields show: the binning differs between the axes, and so do
// the region's coordinates. The times are in microseconds, and the end is 125000 after the start,
// which agrees with the exposure of 0.125 s.
FitsHeader sample_header() {
  FitsHeader h;
  h.exposure_s = 0.125;
  h.gain = 120.5;
  h.offset = 30;
  h.bin_x = 2;
  h.bin_y = 3;
  h.ccd_temp_c = -10.25;
  h.times = {1767323045678901, 1767323045803901, 1234, "host clock bracketing the SDK calls"};
  h.instrument = "MVX-SIM-0001";
  h.pixel_width_um = 3.75;
  h.pixel_height_um = 3.75;
  h.region_x = 4;
  h.region_y = 5;
  h.read_mode = "High Gain";
  h.image_type = "Dark Frame";
  h.object = "M 31";
  h.telescope = "Newton";
  h.observer = "Ann";
  h.filter = "Ha";
  h.focal_length_mm = 1000;
  h.aperture_mm = 203.2;
  h.set_temp_c = -15;
  return h;
}

// bits is the depth the frame declares; equivalent_type is the CFITSIO type expected once the
// file's scaling is taken into account, unsigned for 16-bit words.
struct ShapeCase {
  const char *name;
  std::uint32_t width, height, bits, channels;
  int equivalent_type;
};

TEST_F(FitsWriter, ShapeAndSamplesReadBack) {
  const ShapeCase cases[] = {
      {"16-bit mono", 7, 5, 16, 1, USHORT_IMG},
      {"12-bit mono in 16-bit words", 4, 3, 12, 1, USHORT_IMG},
      {"8-bit mono", 6, 4, 8, 1, BYTE_IMG},
      {"16-bit colour", 5, 3, 16, 3, USHORT_IMG},
      {"8-bit colour", 3, 2, 8, 3, BYTE_IMG},
      {"one pixel", 1, 1, 16, 1, USHORT_IMG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A depth over 8 bits takes a two-byte word, so the 12-bit case has words up to 65535 too and
    // they must come back unscaled and unclipped.
    const int bytes = c.bits <= 8 ? 1 : 2;
    const std::uint32_t top = bytes == 1 ? 255 : 65535;
    // Both ends of the range and the middle, where a missing BZERO shows.
    std::vector<std::uint32_t> samples;
    const std::size_t n = std::size_t{c.width} * c.height * c.channels;
    // For two bytes these are 0, 65535, 32767, 32768, 1 and 65534. FITS stores signed words with a
    // BZERO of 32768, so 32767 is stored as -1 and 32768 as 0.
    const std::uint32_t edges[] = {0, top, top / 2, top / 2 + 1, 1, top - 1};
    // Past the six edges a multiple of 7919 spreads the values: sample 6 is 47514 in 16 bits and
    // 47514 % 256 = 154 in 8. Neighbours differ, so a swapped pixel or channel is noticed.
    for (std::size_t i = 0; i < n; ++i)
      samples.push_back(i < 6 ? edges[i] % (top + 1) : (i * 7919u) % (top + 1));
    auto bytes_in = frame_bytes(samples, bytes);
    // The frame gets a pointer and no length, so the buffer must hold width * height * channels
    // samples and outlive the write.
    FrameView frame{bytes_in.data(), c.width, c.height, c.bits, c.channels};
    const std::string file = path(std::string(c.name) + ".fits");
    ASSERT_EQ(morvax::imaging::write_fits(file, frame, sample_header(), false), "");

    auto image = fits_reader::read(file);
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.equivalent_type, c.equivalent_type);
    EXPECT_EQ(image.axes, fits_reader::frame_axes(c.width, c.height, c.channels));
    // Asserted before the loop, which indexes values without a check.
    ASSERT_EQ(image.values.size(), n);
    // FITS order: one plane per channel, rows in delivery order.
    const std::size_t plane = std::size_t{c.width} * c.height;
    // In the 5x3 colour frame a plane has 15 pixels, so pixel 2 of channel 1 is value 17 in the
    // file and sample 7 in the camera's order.
    for (std::size_t p = 0; p < plane; ++p)
      for (std::uint32_t ch = 0; ch < c.channels; ++ch)
        ASSERT_EQ(image.values[ch * plane + p], long(samples[p * c.channels + ch]))
            << "pixel " << p << " channel " << ch;
    // The declared depth survives apart from the storage type: the 12-bit frame reads back as
    // 16-bit words with BITDEPTH 12.
    EXPECT_EQ(image.number("BITDEPTH"), double(c.bits));
  }
}

TEST_F(FitsWriter, KeywordsReadBack) {
  std::vector<std::uint8_t> data(4 * 2 * 2, 0);
  FrameView frame{data.data(), 4, 2, 16, 1};
  FitsHeader header = sample_header();
  header.frame_number = 17;
  header.instrument = std::string("CAM\x01\xff", 5);  // not printable: replaced
  const std::string file = path("keys.fits");
  ASSERT_EQ(morvax::imaging::write_fits(file, frame, header, false), "");
  auto image = fits_reader::read(file);
  ASSERT_EQ(image.error, "");

  // Pixel sizes are those of binned pixels: 3.75 * 2 = 7.5 across and 3.75 * 3 = 11.25 down.
  // TIMSYER is the header's 1234 microseconds in seconds.
  const std::pair<const char *, double> numbers[] = {
      {"EXPTIME", 0.125},    {"GAIN", 120.5},      {"OFFSET", 30},     {"XBINNING", 2},
      {"YBINNING", 3},       {"CCD-TEMP", -10.25}, {"XPIXSZ", 7.5},    {"YPIXSZ", 11.25},
      {"XORGSUBF", 4},       {"YORGSUBF", 5},      {"FRAMENUM", 17},   {"PIXSIZE1", 7.5},
      {"PIXSIZE2", 11.25},   {"SET-TEMP", -15},    {"FOCALLEN", 1000}, {"APTDIA", 203.2},
      {"TIMSYER", 0.001234},
  };
  for (const auto &[key, value] : numbers) {
    // A missing keyword gives an empty optional, which must not be dereferenced on the next line.
    ASSERT_TRUE(image.number(key)) << key;
    EXPECT_DOUBLE_EQ(*image.number(key), value) << key;
  }
  const std::pair<const char *, const char *> texts[] = {
      {"DATE-OBS", "2026-01-02T03:04:05.678901"},
      {"DATE-END", "2026-01-02T03:04:05.803901"},
      {"TIMESYS", "UTC"},
      {"TIMESRC", "host clock bracketing the SDK calls"},
      {"INSTRUME", "CAM??"},
      {"READMODE", "High Gain"},
      {"ROWORDER", "TOP-DOWN"},
      {"SWCREATE", "morvax_capture"},
      {"IMAGETYP", "Dark Frame"},
      {"OBJECT", "M 31"},
      {"TELESCOP", "Newton"},
      {"OBSERVER", "Ann"},
      {"FILTER", "Ha"},
  };
  // Comparing the optional itself makes a missing keyword a plain mismatch.
  for (const auto &[key, value] : texts) EXPECT_EQ(image.text(key), value) << key;
  EXPECT_TRUE(image.text("DATE")) << "file date";
}

TEST_F(FitsWriter, ExistingFileIsReplacedOnlyWhenAsked) {
  std::vector<std::uint8_t> data = {1, 0, 2, 0};
  FrameView frame{data.data(), 2, 1, 16, 1};
  // The old content is not FITS, so replacing it cannot depend on reading it.
  const std::string file = path("exists.fits");
  { std::ofstream(file) << "precious"; }

  auto error = morvax::imaging::write_fits(file, frame, sample_header(), false);
  EXPECT_NE(error.find("exists (use --overwrite"), std::string::npos) << error;
  {
    // Closed before the file is replaced: Windows replaces no open file.
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "precious");
  }

  ASSERT_EQ(morvax::imaging::write_fits(file, frame, sample_header(), true), "");
  auto image = fits_reader::read(file);
  ASSERT_EQ(image.error, "");
  // The bytes 1, 0, 2, 0 are two little-endian words, 1 and 2.
  EXPECT_EQ(image.values, (std::vector<long>{1, 2}));
}

TEST_F(FitsWriter, NamesAreTakenLiterally) {
  // CFITSIO's own file-name syntax would read these as "clobber" and as
  // an extension or filter.
  std::vector<std::uint8_t> data = {9, 0};
  FrameView frame{data.data(), 1, 1, 16, 1};
  // (Windows takes no '>' in a name.)
#if defined(_WIN32)
  const char *filter = "filter[x=1].fits";
#else
  const char *filter = "filter[x>1].fits";
#endif
  for (const char *name : {"!bang.fits", "ext[1].fits", filter, "mem+.fits"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(morvax::imaging::write_fits(path(name), frame, sample_header(), false), "");
    EXPECT_TRUE(fs::exists(path(name)));
    // The reader opens with fits_open_diskfile, which also takes the name literally; otherwise the
    // reading side could misparse these names.
    auto image = fits_reader::read(path(name));
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.values, (std::vector<long>{9}));
  }
  // Four names, four entries: no temporary file remains and no second file was made under a name
  // cut short.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

TEST_F(FitsWriter, FailuresLeaveNoFile) {
  std::vector<std::uint8_t> data = {1, 0};
  const std::string missing_dir = path("no/such/dir.fits");
  auto error = morvax::imaging::write_fits(missing_dir, FrameView{data.data(), 1, 1, 16, 1},
                                           sample_header(), false);
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(missing_dir));

  // The frames share a buffer of two bytes, while two channels or 32 bits would need four, so the
  // refusal has to come before the samples are read.
  const struct {
    const char *name;
    FrameView frame;
  } no_image[] = {
      {"zero width", {data.data(), 0, 1, 16, 1}},   {"zero height", {data.data(), 1, 0, 16, 1}},
      {"two channels", {data.data(), 1, 1, 16, 2}}, {"no bits", {data.data(), 1, 1, 0, 1}},
      {"32 bits", {data.data(), 1, 1, 32, 1}},
  };
  for (const auto &c : no_image) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string(c.name) + ".fits");
    EXPECT_NE(morvax::imaging::write_fits(file, c.frame, sample_header(), false), "");
    EXPECT_FALSE(fs::exists(file));
  }
}

// The four letters are a 2x2 tile read row by row. An odd x swaps its columns and an odd y its
// rows; an even origin changes nothing.
TEST(FitsBayer, ThePatternShiftsWithTheRegionsOrigin) {
  struct Case {
    const char *pattern;
    std::uint32_t x, y;
    const char *expected;
  };
  // RGGB is RG over GB; at x = 1 the columns swap to GR over BG, which reads GRBG. GBRG at 5,5
  // swaps both ways and gives GRBG.
  const Case cases[] = {
      {"RGGB", 0, 0, "RGGB"}, {"RGGB", 1, 0, "GRBG"}, {"RGGB", 0, 1, "GBRG"},
      {"RGGB", 1, 1, "BGGR"}, {"RGGB", 2, 4, "RGGB"}, {"BGGR", 3, 0, "GBRG"},
      {"GRBG", 0, 7, "BGGR"}, {"GBRG", 5, 5, "GRBG"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(morvax::imaging::bayer_pattern_at(c.pattern, c.x, c.y), c.expected)
        << c.pattern << " at " << c.x << "," << c.y;
}

// The one rule every program's mosaic comes from: a raw frame's, binned or
// not, is the chip's at the region's origin (binned pixels); none on a
// debayered frame or a monochrome sensor.
TEST(FitsBayer, TheFramesMosaicOverBinningAndOrigin) {
  struct Case {
    const char *chip;
    std::uint32_t channels, bin_x, bin_y, x, y;
    const char *expected;
  };
  // The origin's parity counts in binned pixels: RGGB binned 2x2 at x = 1 gives GRBG, whereas
  // multiplying back to chip pixels would give the even 2 and leave RGGB.
  const Case cases[] = {
      {"RGGB", 1, 1, 1, 0, 0, "RGGB"}, {"RGGB", 1, 2, 2, 0, 0, "RGGB"},
      {"RGGB", 1, 2, 2, 1, 0, "GRBG"}, {"RGGB", 1, 2, 2, 0, 1, "GBRG"},
      {"RGGB", 1, 3, 3, 1, 1, "BGGR"}, {"RGGB", 1, 2, 1, 5, 2, "GRBG"},
      {"GBRG", 1, 4, 4, 2, 3, "RGGB"}, {"RGGB", 3, 1, 1, 0, 0, ""},
      {"RGGB", 3, 2, 2, 1, 1, ""},     {"", 1, 2, 2, 1, 1, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(morvax::imaging::frame_mosaic({c.chip, c.channels, c.bin_x, c.bin_y, c.x, c.y}),
              c.expected)
        << c.chip << " " << c.channels << " channels, " << c.bin_x << "x" << c.bin_y << " at "
        << c.x << "," << c.y;
}

// ASCOM's RGGB offsets: the shift of RGGB that gives each pattern.
TEST(FitsBayer, RggbOffsetsGiveThePatternBack) {
  for (const char *pattern : {"RGGB", "GRBG", "GBRG", "BGGR"}) {
    const auto offset = morvax::imaging::rggb_offset(pattern);
    ASSERT_TRUE(offset) << pattern;
    EXPECT_EQ(morvax::imaging::bayer_pattern_at("RGGB", (*offset)[0], (*offset)[1]), pattern);
  }
  // Fixes the order of the pair, x before y: {0, 1} would turn RGGB into GBRG instead.
  EXPECT_EQ(morvax::imaging::rggb_offset("GRBG"), (std::array<std::uint32_t, 2>{1, 0}));
  // RGBG has the right letters but is no shift of RGGB, and RGB is too short; such patterns give
  // an empty optional.
  for (const char *other : {"", "RGBG", "CMYG", "RGB"})
    EXPECT_FALSE(morvax::imaging::rggb_offset(other)) << other;
}

TEST_F(FitsWriter, BayerKeywordsOnRawFramesOnly) {
  // Sized for the largest case, 4x4 pixels of three two-byte channels, 96 bytes; the raw frames
  // use the first 32.
  std::vector<std::uint8_t> data(4 * 4 * 3 * 2, 0);
  struct Case {
    const char *name;
    std::uint32_t channels, bin, x, y;
    const char *pattern;  // nullptr: no BAYERPAT
  };
  // The expected pattern is the one at the region's origin: 3,1 is odd both ways, so RGGB becomes
  // BGGR.
  const Case cases[] = {
      {"raw", 1, 1, 0, 0, "RGGB"},        {"raw, odd origin", 1, 1, 3, 1, "BGGR"},
      {"binned", 1, 2, 0, 0, "RGGB"},     {"binned, odd origin", 1, 3, 1, 2, "GRBG"},
      {"debayered", 3, 1, 0, 0, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FitsHeader header = sample_header();
    header.bayer_pattern = "RGGB";
    header.bin_x = header.bin_y = c.bin;
    header.region_x = c.x;
    header.region_y = c.y;
    const std::string file = path(std::string(c.name) + ".fits");
    ASSERT_EQ(morvax::imaging::write_fits(file, FrameView{data.data(), 4, 4, 16, c.channels},
                                          header, false),
              "");
    auto image = fits_reader::read(file);
    ASSERT_EQ(image.error, "");
    // BAYERPAT is already shifted to the frame's first pixel, so the offsets stay 0; putting the
    // origin there as well would make a reader shift twice.
    if (c.pattern) {
      EXPECT_EQ(image.text("BAYERPAT"), c.pattern);
      EXPECT_EQ(image.number("XBAYROFF"), 0.0);
      EXPECT_EQ(image.number("YBAYROFF"), 0.0);
    } else {
      EXPECT_FALSE(image.cards.count("BAYERPAT"));
      EXPECT_FALSE(image.cards.count("YBAYROFF"));
    }
  }
}

// iso8601_utc takes milliseconds and iso8601_utc_us microseconds, printing three and six digits of
// the second, zeros included.
TEST(FitsDate, Iso8601Utc) {
  EXPECT_EQ(morvax::imaging::iso8601_utc(0), "1970-01-01T00:00:00.000");
  EXPECT_EQ(morvax::imaging::iso8601_utc(1767323045678), "2026-01-02T03:04:05.678");
  // 2000 is a leap year because it divides by 400, so 29 February must exist.
  EXPECT_EQ(morvax::imaging::iso8601_utc(951782400999), "2000-02-29T00:00:00.999");
  // One millisecond before the epoch must round down to the previous second with 999 left over;
  // division toward zero would give second 0 and a remainder of -1.
  EXPECT_EQ(morvax::imaging::iso8601_utc(-1), "1969-12-31T23:59:59.999");
  EXPECT_EQ(morvax::imaging::iso8601_utc_us(0), "1970-01-01T00:00:00.000000");
  EXPECT_EQ(morvax::imaging::iso8601_utc_us(1767323045678901), "2026-01-02T03:04:05.678901");
  EXPECT_EQ(morvax::imaging::iso8601_utc_us(951782400000999), "2000-02-29T00:00:00.000999");
  EXPECT_EQ(morvax::imaging::iso8601_utc_us(-1), "1969-12-31T23:59:59.999999");
}

}  // namespace
