// The INDI driver's live loop over a scripted camera: what ends it, what a
// recording and the watched stream get, the pacing to INDI's preview cap,
// and the faults it reports; no INDI server needed.
#include "live_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <thread>

using namespace morvax_indi;
namespace client = morvax::client;
using client::ReadOutcome;

namespace {

constexpr client::FrameGeometry kGeometry{4, 2, 16, 1};
constexpr const char *kLiveRead = "C_GetMORVAXLiveFrame";

// One read of the script.
struct Step {
  ReadOutcome outcome;
  uint32_t status = 0;  // sdk_failed's
};
constexpr Step kFrame{ReadOutcome::frame}, kNoFrameYet{ReadOutcome::sdk_failed, 6},
    kHardFailure{ReadOutcome::sdk_failed, 3}, kOtherGeometry{ReadOutcome::other_geometry},
    kBeyondBuffer{ReadOutcome::beyond_buffer}, kClosed{ReadOutcome::not_open};

// A camera that answers the script's reads in turn (then says it is
// closed), a recording that ends after `record_limit` frames (0: none),
// and INDI's stream, which keeps what it is handed.
struct FakeDriver {
  std::vector<Step> script;
  bool watched = true;
  uint64_t record_limit = 0;
  size_t stop_after = 0;  // reads after which the driver asks the loop to stop (0: never)
  std::chrono::milliseconds camera_interval{0};  // a frame read takes this long

  std::mutex mutex;
  std::condition_variable cv;
  LiveStream live;
  size_t reads = 0;
  uint64_t recorded = 0;
  bool stop = false;
  std::vector<std::vector<uint8_t>> handed;
  std::vector<LiveStream::Clock::time_point> handed_at;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(16, 0x20);

  LiveStream::Port port() {
    LiveStream::Port port;
    port.go_on = [this] { return !stop; };
    port.read = [this] {
      LiveStream::Frame frame;
      frame.data = buffer.data();
      const Step step = reads < script.size() ? script[reads] : kClosed;
      ++reads;
      if (stop_after > 0 && reads >= stop_after) {
        std::lock_guard lock(mutex);
        stop = true;
      }
      if (step.outcome == ReadOutcome::frame) std::this_thread::sleep_for(camera_interval);
      frame.read.outcome = step.outcome;
      frame.read.call = client::CallStatus(kLiveRead, step.status);
      frame.read.reported = frame.read.requested = kGeometry;
      if (step.outcome == ReadOutcome::other_geometry) frame.read.reported.width = 3;
      return frame;
    };
    port.record = [this](const LiveStream::Frame &frame) {
      EXPECT_TRUE(frame.read.ok());
      EXPECT_EQ(frame.data, buffer.data());
      ++recorded;
      return record_limit > 0 && recorded == record_limit;
    };
    port.watched = [this] { return watched; };
    port.hand_off = [this](const std::vector<uint8_t> &preview) {
      handed.push_back(preview);
      handed_at.push_back(LiveStream::Clock::now());
    };
    return port;
  }
  LiveStream::End run(double preview_interval_s = 0) {
    std::unique_lock lock(mutex);
    live.begin(preview_interval_s, 1000);
    const auto end = live.run(lock, cv, port());
    live.ended(true);
    return end;
  }
  LiveStream::Report report(bool final_summary = false) {
    std::lock_guard lock(mutex);
    return live.take_report(final_summary);
  }
};

struct LoopCase {
  const char *name;
  std::vector<Step> script;
  bool watched;
  uint64_t record_limit;
  size_t stop_after;
  LiveStream::End end;
  size_t reads;
  uint64_t recorded, streamed;
  const char *failure;  // part of the summary's failure; "": none
};

const LoopCase kLoopCases[] = {
    {"a hard failure ends it, naming the call",
     {kFrame, kFrame, kHardFailure, kFrame},
     true,
     0,
     0,
     LiveStream::End::failed,
     3,
     2,
     2,
     "C_GetMORVAXLiveFrame"},
    {"no frame yet is polled again",
     {kNoFrameYet, kNoFrameYet, kFrame, kNoFrameYet, kFrame},
     true,
     0,
     0,
     LiveStream::End::closed,
     6,
     2,
     2,
     ""},
    {"frames not as asked are left out and it goes on",
     {kOtherGeometry, kFrame, kBeyondBuffer},
     true,
     0,
     0,
     LiveStream::End::closed,
     4,
     1,
     1,
     ""},
    {"the recording's last frame ends it when no one watches",
     {kFrame, kFrame, kFrame, kFrame},
     false,
     2,
     0,
     LiveStream::End::recorded,
     2,
     2,
     0,
     ""},
    {"a watched stream goes on after the recording's end",
     {kFrame, kFrame, kFrame},
     true,
     1,
     0,
     LiveStream::End::closed,
     4,
     3,
     3,
     ""},
    {"a recording alone sends nothing to the stream",
     {kFrame, kFrame, kFrame},
     false,
     0,
     0,
     LiveStream::End::closed,
     4,
     3,
     0,
     ""},
    {"the driver's stop ends it after the read",
     {kFrame, kFrame, kFrame, kFrame, kFrame},
     true,
     0,
     2,
     LiveStream::End::asked,
     2,
     2,
     2,
     ""},
    {"a closed camera ends it at once",
     {kClosed, kFrame},
     true,
     0,
     0,
     LiveStream::End::closed,
     1,
     0,
     0,
     ""},
};

void PrintTo(const LoopCase &c, std::ostream *os) {
  *os << c.name;
}

class LiveLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LiveLoop, EndsAsTheCameraAndTheRecordingSay) {
  const LoopCase &c = GetParam();
  FakeDriver driver;
  driver.script = c.script;
  driver.watched = c.watched;
  driver.record_limit = c.record_limit;
  driver.stop_after = c.stop_after;
  EXPECT_EQ(driver.run(), c.end);
  EXPECT_EQ(driver.reads, c.reads);
  EXPECT_EQ(driver.recorded, c.recorded);
  ASSERT_EQ(driver.handed.size(), c.streamed);
  // Each preview is the frame stretched to 8 bits, a byte a pixel.
  for (const auto &preview : driver.handed) EXPECT_EQ(preview.size(), 4u * 2u);
  const auto report = driver.report();
  EXPECT_EQ(report.frames, c.streamed);
  EXPECT_EQ(report.dropped, 0u);  // no preview cap
  ASSERT_TRUE(report.summary);    // the loop ended
  if (*c.failure == '\0') {
    EXPECT_EQ(report.failure, "");
  } else {
    EXPECT_NE(report.failure.find(c.failure), std::string::npos) << report.failure;
    EXPECT_NE(report.failure.find("the stream stops"), std::string::npos) << report.failure;
  }
  EXPECT_NE(report.info.find(std::to_string(c.streamed) + " frame(s) streamed"), std::string::npos)
      << report.info;
  // Said once: the next report has no summary.
  EXPECT_FALSE(driver.report().summary);
}

INSTANTIATE_TEST_SUITE_P(Scripts, LiveLoop, ::testing::ValuesIn(kLoopCases), [](const auto &info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
  return name;
});

TEST(LiveStream, ReportsRejectedFramesAndEmptyReadsOnce) {
  FakeDriver driver;
  driver.script = {kOtherGeometry, kNoFrameYet, kBeyondBuffer, kNoFrameYet,
                   kNoFrameYet,    kFrame,      kHardFailure};
  EXPECT_EQ(driver.run(), LiveStream::End::failed);
  {
    std::lock_guard lock(driver.mutex);
    EXPECT_TRUE(driver.live.failed());
  }
  const auto first = driver.report();
  EXPECT_EQ(first.rejected.rfind("2 live frame(s) not streamed: ", 0), 0u) << first.rejected;
  // The last one's reason: it did not fit its buffer.
  EXPECT_NE(first.rejected.find("does not fit"), std::string::npos) << first.rejected;
  EXPECT_NE(first.reads.find("no frame yet: 3 (last C_GetMORVAXLiveFrame status 3)"),
            std::string::npos)
      << first.reads;
  EXPECT_EQ(first.failure.rfind(std::string(kLiveRead) + " failed: ", 0), 0u) << first.failure;
  const auto second = driver.report(true);
  EXPECT_EQ(second.rejected, "");  // reported already
  EXPECT_TRUE(second.summary);     // asked for
  EXPECT_EQ(second.failure, "");   // reported already
  std::lock_guard lock(driver.mutex);
  EXPECT_FALSE(driver.live.failed());
}

TEST(LiveStream, ANewStreamStartsItsCountsOver) {
  FakeDriver driver;
  driver.script = {kOtherGeometry, kFrame, kFrame};
  driver.run();
  driver.script = {kFrame};
  driver.reads = 0;
  driver.handed.clear();
  driver.run();
  const auto report = driver.report();
  EXPECT_EQ(report.frames, 1u);
  EXPECT_EQ(report.rejected, "");
}

TEST(LiveStream, FramesStopWhenTheCameraIsSilentForTheCaptureToolsWait) {
  LiveStream live;
  live.begin(0, 0);
  EXPECT_EQ(live.silence_limit(), std::chrono::seconds(10));
  live.set_exposure_us(2000000);  // a new stream exposure: three of them more
  EXPECT_EQ(live.silence_limit(), std::chrono::seconds(16));
}

TEST(LiveStream, WatchedFramesArePacedToThePreviewCap) {
  // A camera at about 200 frames a second and a cap of 25: the stream gets
  // frames at least the cap's interval apart, and every other frame read is
  // counted as dropped (but one that may still wait for its slot at the end).
  FakeDriver driver;
  driver.script.assign(40, kFrame);
  driver.camera_interval = std::chrono::milliseconds(5);
  const double cap_interval = 0.04;
  EXPECT_EQ(driver.run(cap_interval), LiveStream::End::closed);
  EXPECT_EQ(driver.recorded, 40u);  // the recording keeps them all
  const auto report = driver.report();
  ASSERT_GE(driver.handed.size(), 2u);
  EXPECT_EQ(report.frames, driver.handed.size());
  EXPECT_GE(report.frames + report.dropped, 39u);
  EXPECT_LE(report.frames + report.dropped, 40u);
  const auto spacing = std::chrono::duration_cast<LiveStream::Clock::duration>(
      std::chrono::duration<double>(cap_interval));
  for (size_t i = 1; i < driver.handed_at.size(); ++i)
    EXPECT_GE(driver.handed_at[i] - driver.handed_at[i - 1], spacing) << "frame " << i;
}

}  // namespace
