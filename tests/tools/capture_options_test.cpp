// morvax_capture's command line: what each good line sets, and the message
// each bad one gets.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

using morvax::client::Control;
using morvax::client::control_facts;
using morvax::imaging::Stretch;
using morvax_capture::Options;
using morvax_capture::parse_options;

// One accepted command line. The args leave out the program's name, as parse_options() takes them,
// and the name labels the row in a failure's trace. GoodLinesSetTheirFields parses the args and
// hands the resulting Options to check, so a row states what its own line sets and need not repeat
// the defaults, which the first row covers.
struct Good {
  const char *name;
  std::vector<std::string> args;
  // Returns void because the ASSERT macros leave the function they stand in with a plain return.
  // An ASSERT that fails in a check therefore ends that check alone, and the loop goes on with the
  // next row.
  std::function<void(const Options &)> check;
};

// The rows do not depend on each other: parse_options() runs anew for each. The checks call
// control_facts() when the test runs and not while this table is built, so the table does not
// depend on the order in which objects of different source files are initialised. Rows that set
// --wait-timeout also give --cooler and --wait-temp, because bad_lines shows the option refused
// without them.
const std::vector<Good> good_lines = {
    {"defaults",
     {"out.fits"},
     [](const Options &o) {
       EXPECT_EQ(o.output, "out.fits");
       // An absent count is a state of its own and not a count of 1. The tool's tests treat a line
       // without --count as a single frame, but "-n 1" as a live series of one, so giving this
       // field a default of 1 would change which kind of capture runs.
       EXPECT_FALSE(o.count);
       // The contract's starting values, as the INDI driver and the Alpaca server's.
       EXPECT_DOUBLE_EQ(o.exposure_ms, control_facts(Control::exposure).initial / 1000);
       // Compared with the contract and not with a literal, so a new starting value there needs no
       // change here, while a parser with a default of its own fails.
       EXPECT_DOUBLE_EQ(o.gain, control_facts(Control::gain).initial);
       EXPECT_DOUBLE_EQ(o.offset, control_facts(Control::offset).initial);
       EXPECT_EQ(o.bin_x, 1u);
       EXPECT_EQ(o.bin_y, 1u);
       EXPECT_EQ(o.bits, 16u);
       EXPECT_FALSE(o.region);
       EXPECT_FALSE(o.preview);
       EXPECT_FALSE(o.overwrite);
       EXPECT_EQ(o.stretch, Stretch::automatic);
       EXPECT_EQ(o.pool_bytes, morvax_capture::default_pool_bytes);
     }},
    {"long options with values",
     {"--output", "a.fits", "--count", "12", "--exposure", "2.5", "--gain", "0", "--offset", "255",
      "--bits", "8", "--camera", "2", "--read-mode", "1"},
     [](const Options &o) {
       EXPECT_EQ(o.output, "a.fits");
       // A count that was given compares equal to its number; the defaults row shows the same
       // field empty when it was not.
       EXPECT_EQ(o.count, 12u);
       EXPECT_DOUBLE_EQ(o.exposure_ms, 2.5);
       // Gain 0 and offset 255 are ends of their ranges (0 to 600 and 0 to 255), so the limits
       // themselves are accepted; the row with gain 600 and traffic 100 covers two upper ends.
       EXPECT_DOUBLE_EQ(o.gain, 0.0);
       EXPECT_DOUBLE_EQ(o.offset, 255.0);
       // Left empty when the option is absent, so that the tool can tell "not asked" from "0".
       // TrafficIsSetBeforeTheCaptureStarts relies on the difference: traffic 0 is sent to the
       // camera, no option means no call.
       EXPECT_FALSE(o.traffic);
       EXPECT_EQ(o.bits, 8u);
       EXPECT_EQ(o.camera, 2u);
       // The value of --camera goes to one of two fields. "2" is all digits, so it fills the index
       // and leaves the identifier empty.
       EXPECT_FALSE(o.camera_id);
       EXPECT_EQ(o.read_mode, 1u);
     }},
    {"short options and --name=value",
     {"-o", "b.fits", "-n", "1", "-e", "3", "--gain=7.5", "-b", "2x4", "-r", "10,20,300,400", "-p",
      "b.png", "--stretch=linear", "-q"},
     [](const Options &o) {
       EXPECT_EQ(o.output, "b.fits");
       EXPECT_EQ(o.count, 1u);
       EXPECT_DOUBLE_EQ(o.exposure_ms, 3.0);
       EXPECT_DOUBLE_EQ(o.gain, 8.0);  // the camera's whole steps, rounded as it does
       // In NxM the first number is the horizontal bin and the second the vertical one: 2x4 gives
       // bin_x 2 and bin_y 4. Unequal numbers are used so that a swap shows.
       EXPECT_EQ(o.bin_x, 2u);
       EXPECT_EQ(o.bin_y, 4u);
       // An ASSERT because the lines below dereference the optional, which is undefined when it is
       // empty.
       ASSERT_TRUE(o.region);
       EXPECT_EQ(o.region->x, 10u);
       EXPECT_EQ(o.region->y, 20u);
       EXPECT_EQ(o.region->width, 300u);
       EXPECT_EQ(o.region->height, 400u);
       EXPECT_EQ(o.preview, "b.png");
       EXPECT_EQ(o.stretch, Stretch::linear);
       EXPECT_TRUE(o.quiet);
     }},
    {"square binning, flags, limits",
     {"--bin", "4", "--debayer", "--overwrite", "--exposure", "3600000", "--timeout", "0.25",
      "--stretch", "asinh", "--gain", "600", "--traffic", "100", "c.fits"},
     [](const Options &o) {
       // A single N stands for NxN, so both axes must follow it.
       EXPECT_EQ(o.bin_x, 4u);
       EXPECT_EQ(o.bin_y, 4u);
       EXPECT_DOUBLE_EQ(o.gain, 600.0);
       EXPECT_EQ(o.traffic, 100.0);
       EXPECT_TRUE(o.debayer);
       EXPECT_TRUE(o.overwrite);
       // 3600000 ms is the upper end of the exposure range and is itself accepted; bad_lines
       // refuses 3600001.
       EXPECT_DOUBLE_EQ(o.exposure_ms, 3600000.0);
       EXPECT_EQ(o.timeout_s, 0.25);
       EXPECT_EQ(o.stretch, Stretch::asinh);
     }},
    {"a camera by identifier",
     {"--camera", "MVX-SIM-0002", "a.fits"},
     [](const Options &o) { EXPECT_EQ(o.camera_id, "MVX-SIM-0002"); }},
    {"a camera by an identifier that is a number",
     {"--camera", "id:0002", "a.fits"},
     [](const Options &o) { EXPECT_EQ(o.camera_id, "0002"); }},
    {"a camera by a bare identifier that starts with digits",
     {"--camera=2x", "a.fits"},
     [](const Options &o) {
       // "2x" begins with a digit but is not a number as a whole, so it is an identifier and the
       // index keeps its default of 0.
       EXPECT_EQ(o.camera_id, "2x");
       EXPECT_EQ(o.camera, 0u);
     }},
    {"a plain number with leading zeros is an index",
     {"--camera", "0007", "a.fits"},
     [](const Options &o) {
       EXPECT_FALSE(o.camera_id);
       // Digits alone make an index even with leading zeros: 0007 is camera 7. An identifier that
       // consists of digits needs the "id:" prefix, as the "id:0002" row shows, where the zeros
       // are kept because the value stays text.
       EXPECT_EQ(o.camera, 7u);
     }},
    {"an identifier of 40 bytes with spaces",
     {"--camera", "A B" + std::string(37, 'c'), "a.fits"},
     [](const Options &o) { EXPECT_EQ(o.camera_id, "A B" + std::string(37, 'c')); }},
    {"values between the camera's steps are rounded as the camera rounds them",
     {"--gain", "50.4", "--offset", "10.6", "--exposure", "0.0505", "--traffic", "0.5", "r.fits"},
     [](const Options &o) {
       // Rounded to the nearest whole step and not cut off: 50.4 goes down to 50, while 10.6 on
       // the next line goes up to 11.
       EXPECT_DOUBLE_EQ(o.gain, 50.0);
       EXPECT_DOUBLE_EQ(o.offset, 11.0);
       // 0.0505 ms is 50.5 microseconds, which rounds to 51, or 0.051 ms.
       EXPECT_DOUBLE_EQ(o.exposure_ms, 0.051);  // whole microseconds
       // 0.5 becomes 1, which rules out rounding halves to the even number, as that would give 0.
       EXPECT_EQ(o.traffic, 1.0);
     }},
    {"the shortest exposure the camera takes",
     {"-e", "0.032", "s.fits"},
     [](const Options &o) { EXPECT_DOUBLE_EQ(o.exposure_ms, 0.032); }},
    {"times with a unit, or bare in each option's own unit",
     {"-e", "1.5s", "--timeout", "500ms", "--cooler", "0", "--wait-temp", "1", "--wait-timeout",
      "2", "t.fits"},
     [](const Options &o) {
       // Exposure is kept in milliseconds and the timeouts in seconds, whatever unit was typed:
       // 1.5s becomes 1500 here, and 500ms becomes 0.5 below. The bare "2" of --wait-timeout is
       // read in that option's own unit, so it is 2 seconds.
       EXPECT_DOUBLE_EQ(o.exposure_ms, 1500.0);
       EXPECT_EQ(o.timeout_s, 0.5);
       EXPECT_EQ(o.wait_timeout_s, 2.0);
     }},
    {"exposure in microseconds, timeouts in microseconds and milliseconds",
     {"--exposure=250us", "--timeout", "250000us", "--cooler", "0", "--wait-temp", "1",
      "--wait-timeout=1500ms", "t.fits"},
     [](const Options &o) {
       // The same suffix scales differently by option: 250us is divided by 1000 to give 0.25 ms,
       // while 250000us for the timeout is divided by 1000000 to give 0.25 s.
       EXPECT_DOUBLE_EQ(o.exposure_ms, 0.25);
       EXPECT_EQ(o.timeout_s, 0.25);
       EXPECT_EQ(o.wait_timeout_s, 1.5);
     }},
    {"exposure in milliseconds with its unit, the longest the camera takes",
     {"-e", "500ms", "--timeout", "86400s", "t.fits"},
     [](const Options &o) {
       EXPECT_DOUBLE_EQ(o.exposure_ms, 500.0);
       // 86400 s is the upper end of the timeout range and is accepted; bad_lines refuses 86401s.
       EXPECT_EQ(o.timeout_s, 86400.0);
     }},
    {"the camera's longest exposure in seconds",
     {"-e", "3600s", "t.fits"},
     [](const Options &o) { EXPECT_DOUBLE_EQ(o.exposure_ms, 3600000.0); }},
    {"the shortest exposure in microseconds",
     {"-e", "32us", "t.fits"},
     [](const Options &o) { EXPECT_DOUBLE_EQ(o.exposure_ms, 0.032); }},
    {"list needs no file", {"--list"}, [](const Options &o) { EXPECT_TRUE(o.list); }},
    {"a file named like an option after --",
     {"--", "-odd.fits"},
     [](const Options &o) { EXPECT_EQ(o.output, "-odd.fits"); }},
    {"help needs no file", {"--help"}, [](const Options &o) { EXPECT_TRUE(o.help); }},
    {"version needs no file", {"--version"}, [](const Options &o) { EXPECT_TRUE(o.version); }},
    {"FITS and PNG endings in any case",
     {"-p", "dir.v1/P.PNG", "dir.v1/A.FiT"},
     [](const Options &o) {
       // The ending is matched without regard to case, but the path is kept as typed. The dot in
       // "dir.v1" checks that a folder's dot is not taken for the start of the ending.
       EXPECT_EQ(o.output, "dir.v1/A.FiT");
       EXPECT_EQ(o.preview, "dir.v1/P.PNG");
     }},
    {".fts", {"a.fts"}, [](const Options &o) { EXPECT_EQ(o.output, "a.fts"); }},
    {"header texts, frame type, bayer, pool, cooler",
     {"--object",       "M 31", "--telescope",    "Newton 200/1000",
      "--observer",     "Ann",  "--filter",       "L",
      "--focal-length", "1000", "--aperture",     "203.2",
      "--frame-type",   "Flat", "--bayer",        "gbrg",
      "--pool-size",    "2G",   "--cooler",       "-15.5",
      "--wait-temp",    "0.5",  "--wait-timeout", "90",
      "a.fits"},
     [](const Options &o) {
       EXPECT_EQ(o.object, "M 31");
       EXPECT_EQ(o.telescope, "Newton 200/1000");
       EXPECT_EQ(o.observer, "Ann");
       EXPECT_EQ(o.filter, "L");
       EXPECT_EQ(o.focal_length_mm, 1000.0);
       EXPECT_EQ(o.aperture_mm, 203.2);
       // The word typed is not what is stored: "Flat", in any case, becomes the text the FITS
       // header will carry. "gbrg" is likewise raised to capitals below.
       EXPECT_EQ(o.image_type, "Flat Field");
       EXPECT_EQ(o.bayer, "GBRG");
       // The suffix counts in powers of two: 2G is 2 x 2^30 = 2147483648 bytes. The shift is done
       // on a 64-bit value because that number does not fit a signed 32-bit int.
       EXPECT_EQ(o.pool_bytes, std::uint64_t{2} << 30);
       // A value that begins with a dash is still the value of the option before it, not an option
       // of its own; a cooler target below zero depends on this.
       EXPECT_EQ(o.cooler_c, -15.5);
       EXPECT_EQ(o.wait_tolerance_c, 0.5);
       EXPECT_EQ(o.wait_timeout_s, 90.0);
     }},
    {"pool size in bytes and defaults of the header options",
     {"--pool-size", "1048576", "a.fits"},
     [](const Options &o) {
       // 1048576 bytes is exactly 1M, the smallest pool accepted, and shows that a number without
       // a suffix means bytes.
       EXPECT_EQ(o.pool_bytes, 1048576u);
       EXPECT_EQ(o.image_type, "Light Frame");
       EXPECT_EQ(o.bayer, "");
       // No cooler target is set unless asked for, yet the wait timeout holds its 600 s default
       // regardless. Code that decides whether to cool must look at the target and not at the
       // timeout.
       EXPECT_FALSE(o.cooler_c);
       EXPECT_EQ(o.wait_timeout_s, 600.0);
       EXPECT_EQ(o.reconnect_timeout_s, 30.0);
       EXPECT_EQ(o.read_margin_s, 10.0);
     }},
    {"no wait for a camera that went, a read margin with a unit",
     {"--reconnect-timeout", "0", "--read-margin", "500ms", "a.fits"},
     [](const Options &o) {
       // Zero is a valid value here and means no wait. --timeout, --read-margin and --wait-temp
       // refuse it, so a shared range check for the times must keep this case apart.
       EXPECT_EQ(o.reconnect_timeout_s, 0.0);
       EXPECT_EQ(o.read_margin_s, 0.5);
     }},
    {"a wait for a camera that went in milliseconds, a margin bare in seconds",
     {"--reconnect-timeout=1500ms", "--read-margin", "2", "a.fits"},
     [](const Options &o) {
       EXPECT_EQ(o.reconnect_timeout_s, 1.5);
       EXPECT_EQ(o.read_margin_s, 2.0);
     }},
};

// A row that parses but sets a wrong field lets the loop go on, so one run reports several bad
// rows. A row that does not parse ends the test.
TEST(CaptureOptions, GoodLinesSetTheirFields) {
  for (const auto &line : good_lines) {
    SCOPED_TRACE(line.name);
    auto parsed = parse_options(line.args);
    // An ASSERT, unlike the checks inside the rows: it leaves the test itself, so the rows after a
    // refused line are not tried.
    ASSERT_EQ(parsed.error, "");
    line.check(parsed.options);
  }
}

// One command line that must be refused. The message need only occur somewhere in the error, which
// lets a row name the part that matters and leave wording around it free to change.
struct Bad {
  std::vector<std::string> args;
  const char *message;  // a part of the expected error
};

// Range errors quote the value as typed, unit included, so "-5ms" is not shown as "-5". Two kinds
// of overflow differ: 1e999 does not fit a double and is "not a number", while 1e308s is a valid
// number that is too large once scaled or compared, so it is "out of range". 4294967296 is 2^32,
// one more than a 32-bit count or index holds. Pairs such as 40 and 41 bytes or 255 and 256 fix a
// limit from both sides, with the accepted value in good_lines.
const std::vector<Bad> bad_lines = {
    {{}, "no output file"},
    {{"--count", "3"}, "no output file"},
    {{"a.fits", "b.fits"}, "unexpected argument 'b.fits'"},
    {{"--frobnicate", "a.fits"}, "unknown option '--frobnicate'"},
    {{"a.fits", "--exposure"}, "--exposure needs a value"},
    {{"--quiet=yes", "a.fits"}, "--quiet takes no value"},
    {{"--gain", "1", "--gain", "2", "a.fits"}, "--gain given twice"},
    {{"--exposure", "0", "a.fits"}, "--exposure: 0 is out of range"},
    {{"--exposure", "-5", "a.fits"}, "--exposure: -5 is out of range"},
    {{"--exposure", "3600001", "a.fits"}, "--exposure: 3600001 is out of range"},
    {{"--exposure", "fast", "a.fits"}, "--exposure: 'fast' is not a number"},
    {{"--exposure", "nan", "a.fits"}, "is not a number"},
    {{"--exposure", "1e999", "a.fits"}, "is not a number"},
    {{"--exposure", "10 ms", "a.fits"}, "--exposure: '10 ms' is not a number of milliseconds"},
    {{"--exposure", "10min", "a.fits"}, "is not a number of milliseconds or a time with a unit"},
    {{"--exposure", "ms", "a.fits"}, "is not a number"},
    {{"--exposure", "1s5", "a.fits"}, "is not a number"},
    {{"--exposure", "5sms", "a.fits"}, "is not a number"},
    {{"--exposure", "nans", "a.fits"}, "is not a number"},
    {{"--exposure", "-5ms", "a.fits"}, "--exposure: -5ms is out of range (0.032 to 3600000 ms"},
    {{"--exposure", "3601s", "a.fits"}, "--exposure: 3601s is out of range"},
    {{"--exposure", "31us", "a.fits"}, "--exposure: 31us is out of range"},
    {{"--exposure", "1e308s", "a.fits"}, "--exposure: 1e308s is out of range"},
    {{"--timeout", "-1s", "a.fits"}, "--timeout: -1s is out of range (above 0, at most 86400 s)"},
    {{"--reconnect-timeout", "-1", "a.fits"},
     "--reconnect-timeout: -1 is out of range (0 (no wait) to 86400 s)"},
    {{"--reconnect-timeout", "86401s", "a.fits"}, "--reconnect-timeout: 86401s is out of range"},
    {{"--reconnect-timeout", "soon", "a.fits"},
     "--reconnect-timeout: 'soon' is not a number of seconds"},
    {{"--read-margin", "0", "a.fits"}, "--read-margin: 0 is out of range (above 0, at most"},
    {{"--timeout", "0ms", "a.fits"}, "--timeout: 0ms is out of range"},
    {{"--timeout", "86401s", "a.fits"}, "--timeout: 86401s is out of range"},
    {{"--timeout", "1e308s", "a.fits"}, "--timeout: 1e308s is out of range"},
    {{"--timeout", "soon", "a.fits"}, "--timeout: 'soon' is not a number of seconds"},
    {{"--timeout", "1h", "a.fits"}, "is not a number of seconds or a time with a unit"},
    {{"--cooler", "0", "--wait-temp", "1", "--wait-timeout", "-2ms", "a.fits"},
     "--wait-timeout: -2ms is out of range"},
    {{"--cooler", "0", "--wait-temp", "1", "--wait-timeout", "2m", "a.fits"},
     "--wait-timeout: '2m' is not a number of seconds"},
    {{"--exposure", "0.031", "a.fits"}, "--exposure: 0.031 is out of range (0.032 to 3600000 ms"},
    {{"--gain", "-1", "a.fits"}, "--gain: -1 is out of range (0 to 600, the camera's range)"},
    {{"--gain", "600.5", "a.fits"}, "--gain: 600.5 is out of range"},
    {{"--gain", "601", "a.fits"}, "--gain: 601 is out of range"},
    {{"--offset", "256", "a.fits"}, "--offset: 256 is out of range (0 to 255"},
    {{"--traffic", "101", "a.fits"}, "--traffic: 101 is out of range (0 to 100"},
    {{"--traffic", "-1", "a.fits"}, "--traffic: -1 is out of range"},
    {{"--traffic", "fast", "a.fits"}, "--traffic: 'fast' is not a number"},
    {{"--bin", "0", "a.fits"}, "--bin: 0 is out of range (1 to 4, the camera's range)"},
    {{"--bin", "5", "a.fits"}, "--bin: 5 is out of range"},
    {{"--bin", "2x5", "a.fits"}, "--bin: 2x5 is out of range"},
    {{"--bin", "2x0", "a.fits"}, "--bin: 2x0 is out of range"},
    {{"--bin", "2x", "a.fits"}, "is not N or NxM"},
    {{"--bin", "-2", "a.fits"}, "is not N or NxM"},
    {{"--bin", "1.5", "a.fits"}, "is not N or NxM"},
    {{"--bits", "12", "a.fits"}, "--bits: 12 is out of range (8 or 16)"},
    {{"--count", "0", "a.fits"}, "--count: 0 is out of range"},
    {{"--count", "1000001", "a.fits"}, "--count: 1000001 is out of range"},
    {{"--count", "4294967296", "a.fits"}, "is not a whole number"},
    {{"--count", "+3", "a.fits"}, "is not a whole number"},
    {{"--region", "0,0,10", "a.fits"}, "is not X,Y,WIDTH,HEIGHT"},
    {{"--region", "0,0,0,10", "a.fits"}, "width and height at least 1"},
    {{"--region", "0,-1,10,10", "a.fits"}, "is not X,Y,WIDTH,HEIGHT"},
    {{"--stretch", "log", "a.fits"}, "'log' is not one of auto, linear, asinh"},
    {{"--timeout", "0", "a.fits"}, "--timeout: 0 is out of range"},
    {{"--camera", "4294967296", "a.fits"}, "--camera: '4294967296' is not a camera index"},
    {{"--camera", "", "a.fits"}, "--camera: the identifier is empty"},
    {{"--camera", "id:", "a.fits"}, "--camera: the identifier is empty"},
    {{"--camera", std::string(41, 'A'), "a.fits"}, "--camera: an identifier has at most 40 bytes"},
    {{"--camera", "MVX\x1b[2J", "a.fits"}, "--camera: an identifier has no control characters"},
    {{"--preview", "a.fits", "b.fits"}, "the preview 'a.fits' must end in .png"},
    {{"a.png"}, "the output 'a.png' must end in .fits, .fit or .fts"},
    {{"a"}, "must end in .fits"},
    {{".fits"}, "must end in .fits"},
    {{"dir.fits/a"}, "must end in .fits"},
    {{"-p", "p.png.txt", "a.fits"}, "must end in .png"},
    {{"--pool-size", "512X", "a.fits"}, "is not a size"},
    {{"--pool-size", "1023K", "a.fits"}, "--pool-size: 1023K is out of range (1M to 64G)"},
    {{"--pool-size", "65G", "a.fits"}, "is out of range"},
    {{"--bayer", "RGB", "a.fits"}, "--bayer: 'RGB' is not one of RGGB, BGGR, GRBG, GBRG"},
    {{"--frame-type", "sky", "a.fits"}, "is not one of light, dark, bias, flat"},
    {{"--object", std::string("M\x01"), "a.fits"}, "--object: only printable ASCII"},
    {{"--filter", std::string(65, 'x'), "a.fits"}, "--filter: at most 64 characters"},
    {{"--focal-length", "0", "a.fits"}, "--focal-length: 0 is out of range"},
    {{"--aperture", "-1", "a.fits"}, "--aperture: -1 is out of range"},
    {{"--cooler", "-51", "a.fits"},
     "--cooler: -51 is out of range (-50 to 50 C, the camera's range)"},
    {{"--cooler", "50.5", "a.fits"}, "--cooler: 50.5 is out of range"},
    {{"--list", "a.fits"}, "--list takes no other option and no file"},
    {{"--list", "--gain", "5"}, "--list takes no other option and no file"},
    {{"--wait-temp", "1", "a.fits"}, "--wait-temp needs --cooler TARGET"},
    {{"--cooler", "0", "--wait-temp", "0", "a.fits"}, "--wait-temp: 0 is out of range"},
    {{"--cooler", "0", "--wait-timeout", "5", "a.fits"}, "--wait-timeout needs --wait-temp"},
    {{"--version=1"}, "--version takes no value"},
};

// A bad line that is accepted fails here too: its error is empty, and no text of the table can be
// found in an empty string. That holds as long as no row has an empty message, because an empty
// text is found everywhere.
TEST(CaptureOptions, BadLinesAreRefusedWithAClearMessage) {
  for (const auto &line : bad_lines) {
    std::string joined;
    for (const auto &a : line.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto parsed = parse_options(line.args);
    EXPECT_NE(parsed.error.find(line.message), std::string::npos)
        << "error: '" << parsed.error << "'";
  }
}

// The option lines of --help (what help2man makes the manual page's
// options of): names and the value each shows, and the text after them.
struct HelpLine {
  // short_name is empty for an option with no short form, and value is empty for a switch;
  // HelpListsEveryOptionAsTheParserTakesIt chooses its checks by these two. text is the
  // description with its wrapped lines joined by single spaces.
  std::string short_name, name, value, text;
};

// Reads usage() line by line. A line that matches the option pattern starts a new entry, a deeply
// indented line continues the text of the latest entry, and a remaining line must not look like an
// option. The tests below thus compare the parser with the help as printed, not with a second list
// of descriptions.
std::vector<HelpLine> help_lines() {
  std::vector<HelpLine> lines;
  std::istringstream help(morvax_capture::usage());
  // An option line is two spaces, then "-x, " or four spaces, then the long name. One space
  // introduces a value and two or more introduce the text, so "  -q, --quiet  Some text" gives
  // "-q", "--quiet", no value and "Some text". Changing the spacing in usage() changes how a line
  // is split here.
  const std::regex option(R"(^  (?:(-\w), |    )(--[a-z-]+)(?: (\S+))?(?:  +(.*))?$)");
  std::string line;
  while (std::getline(help, line)) {
    std::smatch m;
    if (std::regex_match(line, m, option)) {
      // A group that took no part in the match converts to an empty string, which is how a missing
      // short name, value or text arrives in HelpLine.
      lines.push_back({m[1], m[2], m[3], m[4]});
    } else if (!lines.empty() && line.rfind("                         ", 0) == 0) {
      // The indent is dropped and a space put between joined pieces, but not before the first: an
      // option whose text starts on the following line gets it without a leading blank. The test
      // that an entry exists comes first because back() on an empty vector is undefined.
      lines.back().text += (lines.back().text.empty() ? "" : " ") + line.substr(25);
    } else {
      // Catches an option line that the pattern failed to match. Without this it would drop out of
      // the list unnoticed and later show up as an absent option with no hint at its layout.
      EXPECT_EQ(line.find("  -"), std::string::npos)
          << "an option line help2man misreads: " << line;
    }
  }
  return lines;
}

// Every option the tool takes, as its users know them.
const std::set<std::string> all_options = {"--output",       "--count",     "--exposure",
                                           "--gain",         "--offset",    "--bin",
                                           "--region",       "--bits",      "--traffic",
                                           "--debayer",      "--camera",    "--read-mode",
                                           "--list",         "--preview",   "--stretch",
                                           "--timeout",      "--pool-size", "--bayer",
                                           "--frame-type",   "--object",    "--telescope",
                                           "--observer",     "--filter",    "--focal-length",
                                           "--aperture",     "--cooler",    "--wait-temp",
                                           "--wait-timeout", "--overwrite", "--quiet",
                                           "--help",         "--version",   "--reconnect-timeout",
                                           "--read-margin"};

// Ties three things together: the help text, the parser and the list all_options. A new option has
// to be added to all three, or one of the checks below fails.
TEST(CaptureOptions, HelpListsEveryOptionAsTheParserTakesIt) {
  std::set<std::string> listed;
  for (const auto &line : help_lines()) {
    SCOPED_TRACE(line.name);
    // insert() reports false in second when the name was there already, so a doubled help line is
    // caught although the set itself would hide it.
    EXPECT_TRUE(listed.insert(line.name).second) << "listed twice";
    EXPECT_FALSE(line.text.empty()) << "no text";
    for (const auto &name : {line.name, line.short_name}) {
      if (name.empty()) continue;
      // A value option refuses to go without one, a switch refuses one.
      const auto alone = parse_options({name}).error;
      // The option stands alone without a file, so some other error is expected here; this check
      // rules out just the one that means the parser does not know the name.
      EXPECT_EQ(alone.find("unknown option"), std::string::npos) << name << ": " << alone;
      // The message names the long form even when the short one was typed, hence line.name on the
      // right for both spellings. The "=1" form is tried with long names alone, since it belongs
      // to the --name=value spelling.
      if (!line.value.empty())
        EXPECT_EQ(alone, line.name + " needs a value") << name;
      else if (name == line.name)
        EXPECT_EQ(parse_options({name + "=1"}).error, line.name + " takes no value");
    }
  }
  // Comparing whole sets works both ways: an option the help leaves out and one that the list does
  // not know both fail.
  EXPECT_EQ(listed, all_options);
  // Confirms that the parser still uses the words "unknown option". If they changed, the search
  // for them in the loop above would find nothing and pass for any name.
  EXPECT_NE(parse_options({"--no-such-option"}).error.find("unknown option"), std::string::npos);
}

TEST(CaptureOptions, DefaultsHelpStatesAreTheParsersOwn) {
  // "(default 10 ms)": the value as typed, and its unit; given on the
  // command line it must change nothing.
  const std::regex stated(R"(default ([^\s;):]+)(?: (ms|s))?\))");
  // Options that are refused without another.
  const std::map<std::string, std::vector<std::string>> needs = {
      {"--wait-timeout", {"--cooler", "0", "--wait-temp", "1"}}};
  // Gathers the options whose default was found, for the comparison at the end of the test.
  std::set<std::string> with_default;
  for (const auto &line : help_lines()) {
    std::smatch m;
    // Options whose text states no default are passed over, which also passes over one whose
    // wording no longer fits the pattern; the set compared at the end catches that.
    if (!std::regex_search(line.text, m, stated)) continue;
    SCOPED_TRACE(line.name + " " + m.str(0));
    with_default.insert(line.name);
    std::vector<std::string> plain = {"a.fits"};
    // The options a line needs go in front of the file name and into both command lines, so the
    // two still differ in nothing but the default under test.
    if (auto n = needs.find(line.name); n != needs.end())
      plain.insert(plain.begin(), n->second.begin(), n->second.end());
    std::vector<std::string> given = plain;
    // Value and unit are joined without the space the help prints: "10 ms" is given as "10ms",
    // because the parser refuses a number and unit set apart.
    given.insert(given.begin(), {line.name, m.str(1) + m.str(2)});
    const auto expected = parse_options(plain);
    const auto parsed = parse_options(given);
    ASSERT_EQ(expected.error, "");
    ASSERT_EQ(parsed.error, "");
    // Compares the whole Options, so a default that is right in its own field but changes another
    // one on the way fails as well.
    EXPECT_TRUE(parsed.options == expected.options);
  }
  EXPECT_EQ(with_default, (std::set<std::string>{"--exposure", "--gain", "--offset", "--bin",
                                                 "--bits", "--camera", "--read-mode", "--stretch",
                                                 "--pool-size", "--frame-type", "--wait-timeout",
                                                 "--reconnect-timeout", "--read-margin"}));
}

// With a count of 1 the path is returned unchanged; otherwise "_" and the index go before the
// extension. The index is padded to at least four digits.
TEST(CaptureOptions, NumberedPaths) {
  struct Case {
    const char *path;
    std::uint32_t index, count;
    const char *expected;
  };
  // For "run.1.fit" with index 3, the last dot splits the name, giving "run.1" + "_0003" + ".fit".
  // A dot in a folder's name does not count, and neither does the one that starts ".hidden", so in
  // those rows the number goes at the end. Index 12345 keeps its five digits, because four is a
  // minimum width and not a limit.
  const Case cases[] = {
      {"m31.fits", 1, 1, "m31.fits"},
      {"m31.fits", 1, 3, "m31_0001.fits"},
      {"m31.fits", 12, 20, "m31_0012.fits"},
      {"dir.v2/frame", 2, 2, "dir.v2/frame_0002"},
      {"out/.hidden", 2, 2, "out/.hidden_0002"},
      {"run.1.fit", 3, 3, "run.1_0003.fit"},
      {"big.fits", 12345, 20000, "big_12345.fits"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(morvax_capture::numbered_path(c.path, c.index, c.count), c.expected) << c.path;
}

}  // namespace
