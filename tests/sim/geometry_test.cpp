// Geometry of the camera model: chip information, binning, region, bits and
// debayering, and the frame bytes a read writes.
#include "sim_test_support.h"

namespace sim_tests {
namespace {

// Table-driven tests that set up a simulated camera and compare the frame it reports and writes
// with figures worked out in the rows. A row goes through the setters, and its expected geometry
// is then checked against the buffer length, the geometry a read returns and the stamp in the
// pixel data. Further tables hold the chip's own figures and the settings a camera must refuse
// while keeping its state. The setters depend on order: binning resets the region, so a region is
// set after it and counts in binned pixels.
struct Region {
  std::uint32_t x, y, width, height;
};

struct GeometryCase {
  const char *name;
  const char *sensor;
  std::uint32_t bin_x, bin_y;
  std::optional<Region> region;  // none: the whole binned chip
  std::uint32_t bits;
  bool debayer;
  // Width, height, bits and channels of the frame. A region's size appears here unchanged by
  // binning, because it is already given in binned pixels.
  Geometry expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const GeometryCase &c) {
  return out << c.name;
}

class FrameGeometry : public SimTest, public ::testing::WithParamInterface<GeometryCase> {
 protected:
  // Configures the camera as the case says; returns the read's geometry
  // and fills `buffer` (allocated to the frame's size).
  Geometry configure(Simulator &s, MORVAX_HANDLE h, const GeometryCase &c) {
    // Binning has to come first: it selects the whole binned chip and would discard a region set
    // earlier. The checks are EXPECT because ASSERT needs a function that returns void.
    EXPECT_EQ(s.SetMORVAXBinMode(h, c.bin_x, c.bin_y), MORVAX_SIM_OK);
    // Without a region the camera keeps what the binning call selected, the whole binned chip.
    if (c.region)
      EXPECT_EQ(
          s.SetMORVAXResolution(h, c.region->x, c.region->y, c.region->width, c.region->height),
          MORVAX_SIM_OK);
    EXPECT_EQ(s.SetMORVAXParam(h, MORVAX_CONTROL_BITS, c.bits), MORVAX_SIM_OK);
    // This runs for mono sensors too, where turning debayering off must succeed although turning
    // it on is refused.
    EXPECT_EQ(s.SetMORVAXDebayerOnOff(h, c.debayer ? 1 : 0), MORVAX_SIM_OK);
    return c.expected;
  }
};

TEST_P(FrameGeometry, MemLengthAndReadMatchTheSettingsAndEveryByteIsWrittenOnce) {
  const GeometryCase &c = GetParam();
  // The pieces join to a small JSON object, for example {"sensor": "mono"}.
  const std::string scenario = std::string(R"({"sensor": ")") + c.sensor + "\"}";
  MORVAX_HANDLE h = start_and_open(scenario);
  configure(*sim, h, c);
  // The first factor is widened, so the whole product is computed in 64 bits. For color_debayered
  // it is 3840 x 2160 x 2 x 3 = 49766400 bytes.
  const std::uint64_t bytes = std::uint64_t{c.expected.width} * c.expected.height *
                              (c.expected.bits / 8) * c.expected.channels;
  // A mismatch ends the test here, before a read writes into buffers sized from this number.
  ASSERT_EQ(sim->GetMORVAXMemLength(h), bytes);

  // The same frame from a second simulator into a buffer of other filling:
  // equal buffers prove every byte of the frame was written.
  GuardedBuffer zeros(bytes, 0x00), ones(bytes, 0xFF);
  Geometry got;
  ASSERT_EQ(single_frame(h, got, zeros.data()), MORVAX_SIM_OK);
  EXPECT_EQ(got, c.expected);

  // The second simulator starts from the same scenario file, and the comparison below relies on
  // both producing identical frames for identical settings.
  auto other = make_simulator(dir / "scenario.json", std::make_shared<VirtualClock>(false));
  ASSERT_EQ(other->InitMORVAXResource(), MORVAX_SIM_OK);
  // The scan has to precede the request for an identifier, and the identifier is what opens the
  // camera.
  ASSERT_EQ(other->ScanMORVAX(), 1u);
  char id[MORVAX_TEXT_BUFFER_SIZE] = {};
  ASSERT_EQ(other->GetMORVAXId(0, id), MORVAX_SIM_OK);
  MORVAX_HANDLE h2 = other->OpenMORVAX(id);
  // Both cameras need the same settings, or the frames would differ for reasons other than
  // unwritten bytes.
  configure(*other, h2, c);
  Geometry got2;
  ASSERT_EQ(other->ExpMORVAXSingleFrame(h2), MORVAX_SIM_OK);
  ASSERT_EQ(other->GetMORVAXSingleFrame(h2, &got2.width, &got2.height, &got2.bits, &got2.channels,
                                        ones.data()),
            MORVAX_SIM_OK);

  EXPECT_TRUE(zeros.guards_intact());
  EXPECT_TRUE(ones.guards_intact());
  // A byte that neither read wrote would still be 0x00 in one buffer and 0xFF in the other, so the
  // comparison would fail.
  EXPECT_EQ(std::memcmp(zeros.data(), ones.data(), bytes), 0)
      << "some bytes of the frame were not written";
  // The one-pixel region gives 1 x 1 x 2 = 2 bytes, too few for a stamp. Then min(2, 4) compares
  // just the first two bytes of the magic, and the test returns because there are no complete
  // fields to parse.
  if (bytes < MORVAX_SIM_STAMP_BYTES) {
    // As much of the stamp as fits.
    EXPECT_EQ(std::memcmp(zeros.data(), MORVAX_SIM_STAMP_MAGIC, std::min<std::size_t>(bytes, 4)),
              0);
    return;
  }
  const auto stamp = read_stamp(zeros.data(), bytes);
  // The lines below dereference the optional, so an absent stamp has to end the test.
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->width, c.expected.width);
  EXPECT_EQ(stamp->height, c.expected.height);
  EXPECT_EQ(stamp->bits, c.expected.bits);
  EXPECT_EQ(stamp->channels, c.expected.channels);
  // A read returns no binning factors, so the stamp is where the frame itself can show which
  // binning it was taken with.
  EXPECT_EQ(stamp->bin_x, c.bin_x);
  EXPECT_EQ(stamp->bin_y, c.bin_y);
}

// Without a region the expected size is the chip divided by the binning: 3072 / 3 = 1024 columns
// for 3x1, 2048 / 4 = 512 rows for 1x4, and 1280 x 720 for the colour chip at 3x3. The far-corner
// region ends exactly on the edge, as 3000 + 72 = 3072 and 2000 + 48 = 2048. Debayering turns one
// channel into three and leaves width and height alone. Case names become test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, FrameGeometry,
    ::testing::Values(
        GeometryCase{
            "mono_whole_chip_16", "mono", 1, 1, std::nullopt, 16, false, {3072, 2048, 16, 1}},
        GeometryCase{"mono_whole_chip_8", "mono", 1, 1, std::nullopt, 8, false, {3072, 2048, 8, 1}},
        GeometryCase{"mono_bin_2x2", "mono", 2, 2, std::nullopt, 16, false, {1536, 1024, 16, 1}},
        GeometryCase{
            "mono_bin_3x1_8_bits", "mono", 3, 1, std::nullopt, 8, false, {1024, 2048, 8, 1}},
        GeometryCase{"mono_bin_1x4", "mono", 1, 4, std::nullopt, 16, false, {3072, 512, 16, 1}},
        GeometryCase{"mono_region_binned_4x4",
                     "mono",
                     4,
                     4,
                     Region{10, 20, 100, 50},
                     16,
                     false,
                     {100, 50, 16, 1}},
        GeometryCase{"mono_region_at_far_corner",
                     "mono",
                     1,
                     1,
                     Region{3000, 2000, 72, 48},
                     8,
                     false,
                     {72, 48, 8, 1}},
        GeometryCase{
            "mono_region_one_pixel", "mono", 1, 1, Region{5, 7, 1, 1}, 16, false, {1, 1, 16, 1}},
        GeometryCase{
            "color_raw_mosaic", "color", 1, 1, std::nullopt, 16, false, {3840, 2160, 16, 1}},
        GeometryCase{"color_debayered", "color", 1, 1, std::nullopt, 16, true, {3840, 2160, 16, 3}},
        GeometryCase{"color_debayered_binned_region_8",
                     "color",
                     2,
                     2,
                     Region{1, 1, 640, 480},
                     8,
                     true,
                     {640, 480, 8, 3}},
        GeometryCase{
            "color_debayered_bin_3x3", "color", 3, 3, std::nullopt, 16, true, {1280, 720, 16, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- chip information --------------------------------------------------------

struct ChipCase {
  const char *sensor;
  // The chip size is in a unit 1000 times that of the pixel size, as millimetres are to
  // micrometres.
  double chip_w, chip_h;
  std::uint32_t image_w, image_h;
  double pixel_w, pixel_h;
  // This is the depth the chip reports, not that of a frame: the colour chip says 12, yet its
  // frame still takes two bytes per pixel.
  std::uint32_t bits;
};

class ChipInformation : public SimTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(ChipInformation, ReportsTheProfileAndAConsistentChip) {
  const ChipCase &c = GetParam();
  MORVAX_HANDLE h = start_and_open(std::string(R"({"sensor": ")") + c.sensor + "\"}");
  double cw = 0, ch = 0, pw = 0, ph = 0;
  std::uint32_t iw = 0, ih = 0, bpp = 0;
  ASSERT_EQ(sim->GetMORVAXChipInfo(h, &cw, &ch, &iw, &ih, &pw, &ph, &bpp), MORVAX_SIM_OK);
  // This comparison allows a few units in the last place, enough for the rounding of a computed
  // size.
  EXPECT_DOUBLE_EQ(cw, c.chip_w);
  EXPECT_DOUBLE_EQ(ch, c.chip_h);
  EXPECT_EQ(iw, c.image_w);
  EXPECT_EQ(ih, c.image_h);
  EXPECT_DOUBLE_EQ(pw, c.pixel_w);
  EXPECT_DOUBLE_EQ(ph, c.pixel_h);
  EXPECT_EQ(bpp, c.bits);
  // Chip size = pixels x pixel size.
  EXPECT_NEAR(cw, iw * pw / 1000.0, 1e-9);
  // The product and the reported size may round differently, hence the tolerance. For the colour
  // chip, 2160 x 2.9 / 1000 = 6.264.
  EXPECT_NEAR(ch, ih * ph / 1000.0, 1e-9);

  // The image is the effective area; the overscan columns lie left of it.
  std::uint32_t ex = 9, ey = 9, ew = 0, eh = 0, ox = 9, oy = 9, ow = 0, oh = 0;
  // Outputs expected to be 0 start at 9 and those expected to be positive start at 0, so a value
  // the call never wrote fails a check below.
  ASSERT_EQ(sim->GetMORVAXEffectiveArea(h, &ex, &ey, &ew, &eh), MORVAX_SIM_OK);
  ASSERT_EQ(sim->GetMORVAXOverScanArea(h, &ox, &oy, &ow, &oh), MORVAX_SIM_OK);
  EXPECT_EQ(ew, iw);
  EXPECT_EQ(eh, ih);
  EXPECT_EQ(ox, 0u);
  EXPECT_EQ(oy, 0u);
  EXPECT_GT(ow, 0u);
  // The image starts in the column right after the overscan, with neither gap nor overlap.
  EXPECT_EQ(ex, ox + ow);
  EXPECT_EQ(ey, 0u);
  EXPECT_EQ(oh, ih);

  // Whole chip at 16 bits, 1x1: the frame the demos size their buffer for.
  EXPECT_EQ(sim->GetMORVAXMemLength(h), iw * ih * 2);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ChipInformation,
    ::testing::Values(ChipCase{"mono", 13.824, 9.216, 3072, 2048, 4.5, 4.5, 16},
                      ChipCase{"color", 11.136, 6.264, 3840, 2160, 2.9, 2.9, 12}),
    [](const auto &info) { return std::string(info.param.sensor); });

// ---- settings out of range ----------------------------------------------------

struct RefusedCase {
  const char *name;
  // On the mono camera of these cases debayer flag 1 is unsupported but flag 2 is out of range, so
  // the flag's range takes precedence over the sensor's ability.
  std::uint32_t expected;
  // A plain function pointer suffices because the lambdas in the table capture nothing; one with a
  // capture would not convert.
  std::uint32_t (*call)(Simulator &, MORVAX_HANDLE);
};

std::ostream &operator<<(std::ostream &out, const RefusedCase &c) {
  return out << c.name;
}

class RefusedSetting : public SimTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSetting, ReturnsItsStatusAndChangesNothing) {
  MORVAX_HANDLE h = start_and_open();
  // The test starts from settings that differ from the defaults, so a refused call that reset the
  // camera would be noticed too.
  ASSERT_EQ(sim->SetMORVAXBinMode(h, 2, 2), MORVAX_SIM_OK);
  ASSERT_EQ(sim->SetMORVAXResolution(h, 8, 4, 512, 256), MORVAX_SIM_OK);
  const CameraSettings before = sim->snapshot(h)->settings;
  // With the region above this is 512 x 256 x 2 = 262144 bytes.
  const std::uint32_t length = sim->GetMORVAXMemLength(h);

  EXPECT_EQ(GetParam().call(*sim, h), GetParam().expected);

  const CameraSettings after = sim->snapshot(h)->settings;
  EXPECT_EQ(after.bin_x, before.bin_x);
  EXPECT_EQ(after.bin_y, before.bin_y);
  EXPECT_EQ(after.roi_x, before.roi_x);
  EXPECT_EQ(after.roi_y, before.roi_y);
  EXPECT_EQ(after.roi_width, before.roi_width);
  EXPECT_EQ(after.roi_height, before.roi_height);
  EXPECT_EQ(after.bits, before.bits);
  EXPECT_EQ(after.debayer, before.debayer);
  // The length is what callers size their buffers by, so it has to stay in step with the unchanged
  // settings.
  EXPECT_EQ(sim->GetMORVAXMemLength(h), length);
}

// The binned chip is 1536 x 1024 in these cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSetting,
    ::testing::Values(
        RefusedCase{"bin_x_0", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXBinMode(h, 0, 1); }},
        RefusedCase{"bin_y_0", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXBinMode(h, 1, 0); }},
        RefusedCase{"bin_x_5", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXBinMode(h, 5, 1); }},
        RefusedCase{
            "bin_y_huge", MORVAX_SIM_OUT_OF_RANGE,
            [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXBinMode(h, 1, 0xFFFFFFFF); }},
        RefusedCase{
            "region_width_0", MORVAX_SIM_OUT_OF_RANGE,
            [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXResolution(h, 0, 0, 0, 10); }},
        RefusedCase{
            "region_height_0", MORVAX_SIM_OUT_OF_RANGE,
            [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXResolution(h, 0, 0, 10, 0); }},
        RefusedCase{"region_unbinned_chip", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      // This region would fit the unbinned chip, so its refusal shows that the
                      // limit follows the current binning.
                      return s.SetMORVAXResolution(h, 0, 0, 3072, 2048);
                    }},
        RefusedCase{"region_one_column_too_wide", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      // The width alone fits, but 1 + 1536 = 1537 passes the last column.
                      return s.SetMORVAXResolution(h, 1, 0, 1536, 1024);
                    }},
        RefusedCase{"region_one_row_too_high", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      return s.SetMORVAXResolution(h, 0, 1, 1536, 1024);
                    }},
        RefusedCase{"region_origin_wraps_32_bits", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      // Added in 32 bits, 0xFFFFFFFF + 2 wraps to 1, which would look like a
                      // region inside the chip.
                      return s.SetMORVAXResolution(h, 0xFFFFFFFF, 0, 2, 2);
                    }},
        RefusedCase{"region_size_wraps_32_bits", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      // Here the vertical sum wraps: 0x10 + 0xFFFFFFF8 is 8 in 32 bits, although
                      // the height itself is far too large.
                      return s.SetMORVAXResolution(h, 0, 0x10, 16, 0xFFFFFFF8);
                    }},
        RefusedCase{"bits_12", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      // A depth that a chip may report is still not accepted as a frame depth.
                      return s.SetMORVAXParam(h, MORVAX_CONTROL_BITS, 12);
                    }},
        RefusedCase{"bits_0", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      return s.SetMORVAXParam(h, MORVAX_CONTROL_BITS, 0);
                    }},
        RefusedCase{"bits_32", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) {
                      return s.SetMORVAXParam(h, MORVAX_CONTROL_BITS, 32);
                    }},
        RefusedCase{"debayer_on_mono", MORVAX_SIM_UNSUPPORTED,
                    [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXDebayerOnOff(h, 1); }},
        RefusedCase{"debayer_flag_2", MORVAX_SIM_OUT_OF_RANGE,
                    [](Simulator &s, MORVAX_HANDLE h) { return s.SetMORVAXDebayerOnOff(h, 2); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, BinningResetsTheRegionToTheWholeBinnedChip) {
  MORVAX_HANDLE h = start_and_open();
  ASSERT_EQ(sim->SetMORVAXResolution(h, 100, 100, 64, 64), MORVAX_SIM_OK);
  EXPECT_EQ(sim->GetMORVAXMemLength(h), 64u * 64 * 2);
  // Different factors per axis show that each is applied to its own side: 3072 / 2 = 1536 and 2048
  // / 4 = 512.
  ASSERT_EQ(sim->SetMORVAXBinMode(h, 2, 4), MORVAX_SIM_OK);
  EXPECT_EQ(sim->GetMORVAXMemLength(h), 1536u * 512 * 2);
  // A region valid on the binned chip is accepted; the unbinned one is not.
  EXPECT_EQ(sim->SetMORVAXResolution(h, 0, 0, 1536, 512), MORVAX_SIM_OK);
  EXPECT_EQ(sim->SetMORVAXResolution(h, 0, 0, 1537, 512), MORVAX_SIM_OUT_OF_RANGE);
  // The last pixel of the binned chip is still a valid region, as 1535 + 1 = 1536 and 511 + 1 =
  // 512.
  EXPECT_EQ(sim->SetMORVAXResolution(h, 1535, 511, 1, 1), MORVAX_SIM_OK);
  EXPECT_EQ(sim->GetMORVAXMemLength(h), 2u);
}

TEST_F(SimTest, InitMORVAXSelectsTheWholeChip) {
  MORVAX_HANDLE h = start_and_open();
  ASSERT_EQ(sim->SetMORVAXResolution(h, 0, 0, 10, 10), MORVAX_SIM_OK);
  // The small region set above has to be gone afterwards, which the length shows: 200 bytes
  // before, 12582912 after.
  ASSERT_EQ(sim->InitMORVAX(h), MORVAX_SIM_OK);
  EXPECT_EQ(sim->GetMORVAXMemLength(h), 3072u * 2048 * 2);
  EXPECT_TRUE(sim->snapshot(h)->initialised);
}

// The control table is the one source of the controls' initial values: a
// camera just opened reads back each control's, colour ones on colour.
TEST_F(SimTest, AnOpenedCameraHoldsEachControlAtItsTablesInitialValue) {
  for (const char *sensor : {"mono", "color"}) {
    SCOPED_TRACE(sensor);
    MORVAX_HANDLE h = start_and_open(std::string(R"({"sensor": ")") + sensor + "\"}");
    // The whole table is read on both sensors, so a control that can't be set on mono must still
    // read back its initial value there.
    for (const ControlSpec &spec : control_specs())
      EXPECT_DOUBLE_EQ(sim->GetMORVAXParam(h, spec.id), spec.initial) << spec.name;
    // The simulator is dropped so that the next sensor starts with a new one.
    sim.reset();
  }
}

}  // namespace
}  // namespace sim_tests
