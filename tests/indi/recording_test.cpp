// The INDI driver's recording: its file names, where it ends, the SER file
// it leaves (read back by the format's own layout) and the empty file it
// removes; no INDI server needed.
#include "morvax/imaging/utc_time.h"
#include "recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

using namespace morvax_indi;
namespace fs = std::filesystem;

namespace {

// Expands each pattern at one fixed time, 2027-01-04 07:05:09, so the expected names are
// constants. A marker is a letter between its own two underscores.
TEST(Recording, NamesTakeIndisMarkers) {
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, so 2027 is stored as 127 and January as 0.
  when.tm_year = 2027 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 4;
  when.tm_hour = 7;
  when.tm_min = 5;
  when.tm_sec = 9;
  const struct {
    const char *pattern, *filter, *name;
  } cases[] = {
      {"stream", "", "stream"},
      {"run__T_", "", "run_2027-01-04@07-05-09"},
      {"_D_/_H_", "", "2027-01-04/07-05-09"},
      {"m42_F__D_", "Red", "m42Red2027-01-04"},
      {"_F_", "", ""},
      {"_T", "", "_T"},
      {"__D__", "", "_2027-01-04_"},
      {"", "", ""},
  };
  // In "run__T_" the first underscore is plain text and stays, giving "run_" and then the time.
  // "_T" lacks its closing underscore and stays as written. With no filter, "_F_" leaves nothing,
  // so a name can come out empty.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(expand_record_name(c.pattern, when, c.filter), c.name);
  }
}

// record_limit answers with either a limit or the text of a refusal. Each row gives both options,
// so it also shows that the switch alone picks which one counts: RECORD_DURATION_ON with 3 frames
// and 2.5 s yields a limit of 2.5 s and a frame count of 0, meaning no frame limit.
TEST(Recording, TheSwitchAndItsOptionsSetTheLimit) {
  // NaN compares false with every number, so a plain "less than 1" check would let it through; its
  // row makes sure it is refused.
  const double nan = std::nan("");
  using Seconds = std::chrono::duration<double>;
  const struct {
    const char *on;
    std::optional<double> frames, seconds;
    std::optional<RecordLimit> limit;  // nullopt: refused
    const char *refusal;               // a part of the reason
  } cases[] = {
      {"RECORD_ON", std::nullopt, std::nullopt, RecordLimit{}, ""},
      {"RECORD_ON", 0, -1, RecordLimit{}, ""},  // the options do not count
      {"RECORD_FRAME_ON", 10, std::nullopt, RecordLimit{10, std::nullopt}, ""},
      {"RECORD_FRAME_ON", 1, std::nullopt, RecordLimit{1, std::nullopt}, ""},
      {"RECORD_FRAME_ON", 0, 5, std::nullopt, "RECORD_FRAME_TOTAL"},
      {"RECORD_FRAME_ON", nan, 5, std::nullopt, "RECORD_FRAME_TOTAL"},
      {"RECORD_FRAME_ON", 2e12, 5, std::nullopt, "RECORD_FRAME_TOTAL"},
      {"RECORD_FRAME_ON", std::nullopt, 5, std::nullopt, "RECORD_FRAME_TOTAL"},
      {"RECORD_DURATION_ON", 3, 2.5, RecordLimit{0, Seconds(2.5)}, ""},
      {"RECORD_DURATION_ON", 3, 0, std::nullopt, "RECORD_DURATION"},
      {"RECORD_DURATION_ON", 3, -1, std::nullopt, "RECORD_DURATION"},
      {"RECORD_DURATION_ON", 3, INFINITY, std::nullopt, "RECORD_DURATION"},
      {"RECORD_DURATION_ON", 3, std::nullopt, std::nullopt, "RECORD_DURATION"},
      {"RECORD_SOMETIMES", 3, 3, std::nullopt, "no switch RECORD_SOMETIMES"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.on);
    const auto got = record_limit(c.on, c.frames, c.seconds);
    if (c.limit) {
      // The streamed text is evaluated only when the assertion fails, and then the variant does
      // hold a string, so std::get does not throw here.
      ASSERT_TRUE(std::holds_alternative<RecordLimit>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<RecordLimit>(got), *c.limit);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_NE(std::get<std::string>(got).find(c.refusal), std::string::npos)
          << std::get<std::string>(got);
    }
  }
}

// The SER header's fields (little-endian, 178 bytes) that a reader needs.
struct SerFile {
  std::vector<uint8_t> bytes;
  // Copies the four bytes because offsets such as 18 and 26 are not aligned for a uint32_t. The
  // value is read in the host's byte order, so it matches the file on a little-endian machine. At
  // least offset + 4 bytes must be loaded.
  uint32_t field(size_t offset) const {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
  }
  uint32_t colour() const { return field(18); }
  uint32_t width() const { return field(26); }
  uint32_t height() const { return field(30); }
  uint32_t depth() const { return field(34); }
  uint32_t frames() const { return field(38); }
};
// 14 bytes of file ID, seven 4-byte fields, three 40-byte texts and two 8-byte times: 14 + 28 +
// 120 + 16 = 178. Frame data starts right after.
constexpr size_t kSerHeader = 178;

// Loads the whole file as it is at the call, so the tests call it once the recording has ended.
// The empty braces are the end-of-stream iterator.
SerFile read_ser(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})};
}

// Googletest builds a new fixture for each test, so recording_ starts out idle every time and no
// test depends on another's files.
class RecordingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process ID keep tests that run in parallel out of each other's
    // folders. The folder is only cleared here, not created: that is left to open() or to the
    // test.
    folder_ = fs::temp_directory_path() /
              (std::string("indi_recording_") + info->name() + "_" + std::to_string(getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // A 4 x 2 frame of 16 bits whose samples all say `n`.
  static std::vector<uint8_t> frame(uint8_t n) { return std::vector<uint8_t>(16, n); }
  // 4 x 2 samples of 2 bytes are the 16 bytes that frame() returns; the two must change together.
  // Width and height differ, so swapping them would show in the header.
  static constexpr RecordFormat kFormat{INDI_BAYER_GRBG, 16, 4, 2};
  fs::path folder_;
  Recording recording_;
};

// The third write both stores its frame and ends the recording, so it alone returns true. The end
// is then collected once through take_done().
TEST_F(RecordingFile, EndsAtItsFrameCountWithEveryFrameInTheFile) {
  const fs::path nested = folder_ / "2027-01-04" / "m42";
  ASSERT_EQ(recording_.open(nested.string(), "run", kFormat, RecordLimit{3, std::nullopt}),
            std::nullopt);
  EXPECT_TRUE(recording_.active());
  EXPECT_EQ(recording_.path(), (nested / "run.ser").string());
  EXPECT_FALSE(recording_.take_done());
  // The temporary vector lives until the end of the full expression, so its data pointer stays
  // valid during write().
  for (uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(recording_.write(frame(n).data(), 16), n == 3);
  EXPECT_FALSE(recording_.active());
  EXPECT_FALSE(recording_.write(frame(4).data(), 16));  // after its end: nothing written
  const auto done = recording_.take_done();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->frames, 3u);
  EXPECT_EQ(done->path, (nested / "run.ser").string());
  EXPECT_FALSE(recording_.take_done());  // said once
  EXPECT_FALSE(recording_.close());      // closed already

  const SerFile ser = read_ser(nested / "run.ser");
  // Only a lower bound, because the frames' timestamps may follow the image data.
  ASSERT_GE(ser.bytes.size(), kSerHeader + 3 * 16);
  EXPECT_EQ(std::string(ser.bytes.begin(), ser.bytes.begin() + 13),
            "INDI-RECORDER");   // INDI's writer
  EXPECT_EQ(ser.colour(), 9u);  // GRBG
  EXPECT_EQ(ser.width(), 4u);
  EXPECT_EQ(ser.height(), 2u);
  EXPECT_EQ(ser.depth(), 16u);
  EXPECT_EQ(ser.frames(), 3u);
  // Frame n starts at 178 + (n - 1) * 16, so frame 2 fills bytes 194 to 209.
  for (uint8_t n = 1; n <= 3; ++n)
    EXPECT_EQ(std::vector<uint8_t>(ser.bytes.begin() + kSerHeader + (n - 1) * 16,
                                   ser.bytes.begin() + kSerHeader + n * 16),
              frame(n));
}

// Each frame's SER timestamp is its exposure's start when the driver knows
// it (100 ns ticks since 0001-01-01 UTC), else INDI's own: the moment the
// frame was written.
TEST_F(RecordingFile, FramesAreStampedWithTheirExposureStart) {
  EXPECT_EQ(morvax::imaging::ser_timestamp(0), 621355968000000000u);
  // Microseconds become ticks times 10: 946684800000000 gives 9466848000000000, added to the 1970
  // value above.
  EXPECT_EQ(morvax::imaging::ser_timestamp(946684800000000), 630822816000000000u);  // 2000-01-01
  ASSERT_EQ(recording_.open(folder_.string(), "t", kFormat, RecordLimit{3, std::nullopt}),
            std::nullopt);
  const int64_t first = 1798446298714123, second = first + 40000;
  EXPECT_FALSE(recording_.write(frame(1).data(), 16, Recording::Clock::now(), first));
  EXPECT_FALSE(recording_.write(frame(2).data(), 16, Recording::Clock::now(), second));
  // One second before now, as a lower bound with room for rounding in the stamp.
  const uint64_t before =
      morvax::imaging::ser_timestamp(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count() -
                                     1000000);
  // No exposure start is passed, so this frame takes the time of writing. It also reaches the
  // limit of 3, which completes the file before it is read.
  EXPECT_TRUE(recording_.write(frame(3).data(), 16));
  const SerFile ser = read_ser(folder_ / "t.ser");
  // 178 + 48 + 24 = 250 bytes: the stamps follow the last frame, 8 bytes each, so stamp(1) is read
  // at 234.
  ASSERT_EQ(ser.bytes.size(), kSerHeader + 3 * 16 + 3 * 8);
  const auto stamp = [&](int k) {
    uint64_t v = 0;
    std::memcpy(&v, ser.bytes.data() + kSerHeader + 3 * 16 + k * 8, 8);
    return v;
  };
  EXPECT_EQ(stamp(0), morvax::imaging::ser_timestamp(first));
  EXPECT_EQ(stamp(1), morvax::imaging::ser_timestamp(second));
  EXPECT_GE(stamp(2), before);
}

TEST_F(RecordingFile, EndsAtItsDurationAndWhenClosed) {
  using namespace std::chrono_literals;
  // The test passes its own times to open() and write(), so two seconds, and later an hour, go by
  // without waiting.
  const auto start = Recording::Clock::now();
  ASSERT_EQ(recording_.open(folder_.string(), "timed", kFormat,
                            RecordLimit{0, std::chrono::duration<double>(2.0)}, start),
            std::nullopt);
  EXPECT_FALSE(recording_.write(frame(1).data(), 16, start + 1s));
  EXPECT_FALSE(recording_.write(frame(2).data(), 16, start + 1999ms));
  // The limit is inclusive and the frame that reaches it is kept: 1999 ms goes on, 2 s ends it,
  // and the file has 3 frames.
  EXPECT_TRUE(recording_.write(frame(3).data(), 16, start + 2s));
  ASSERT_TRUE(recording_.take_done());
  EXPECT_EQ(read_ser(folder_ / "timed.ser").frames(), 3u);

  // No limit: it ends when closed, and the next opens after it.
  ASSERT_EQ(recording_.open(folder_.string(), "open", kFormat, RecordLimit{}, start), std::nullopt);
  for (int k = 0; k < 5; ++k) EXPECT_FALSE(recording_.write(frame(1).data(), 16, start + 1h));
  const auto ended = recording_.close();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->frames, 5u);
  EXPECT_FALSE(recording_.take_done());  // closed when asked: not at a limit
  EXPECT_EQ(read_ser(folder_ / "open.ser").frames(), 5u);
}

TEST_F(RecordingFile, AFileWithNoFrameIsRemoved) {
  ASSERT_EQ(recording_.open(folder_.string(), "empty", kFormat, RecordLimit{}), std::nullopt);
  EXPECT_TRUE(fs::exists(folder_ / "empty.ser"));
  // Bounded, as at the driver's end: nobody holds the lock.
  const auto ended = recording_.close(std::chrono::milliseconds(100));
  // close() still reports the recording, with 0 frames, although its file is gone; the folder
  // stays.
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->frames, 0u);
  EXPECT_FALSE(fs::exists(folder_ / "empty.ser"));
  EXPECT_TRUE(fs::exists(folder_));
}

TEST_F(RecordingFile, RefusesWhatItCannotOpen) {
  fs::create_directories(folder_);
  // The temporary stream closes at the end of the statement, so the file exists before open()
  // runs. A folder cannot be created beneath a regular file, whatever the user's permissions.
  std::ofstream(folder_ / "plain") << "a file, not a folder";
  const auto no_folder = recording_.open((folder_ / "plain" / "sub").string(), "x", kFormat, {});
  ASSERT_TRUE(no_folder);
  EXPECT_EQ(no_folder->rfind("Folder ", 0), 0u) << *no_folder;
  EXPECT_FALSE(recording_.active());

  // The same object opens normally after the refusal, so a failed open leaves nothing behind that
  // blocks the next.
  ASSERT_EQ(recording_.open(folder_.string(), "first", kFormat, {}), std::nullopt);
  const auto second = recording_.open(folder_.string(), "second", kFormat, {});
  ASSERT_TRUE(second);  // one at a time: the first stays open and whole
  EXPECT_FALSE(fs::exists(folder_ / "second.ser"));
  // False from write() means only that no limit was reached; the count of 1 below shows that the
  // frame went into the first file.
  EXPECT_TRUE(recording_.write(frame(1).data(), 16) == false && recording_.active());
  EXPECT_EQ(recording_.close()->frames, 1u);
  EXPECT_EQ(read_ser(folder_ / "first.ser").frames(), 1u);
}

}  // namespace
