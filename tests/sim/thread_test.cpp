// Calls from several threads at once: each camera's frames stay whole and in
// order, no frame is delivered twice, the journal stays one line per call.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "op_calls.h"

namespace sim_tests {
namespace {

// Each camera gets a region width of its own, so a frame that mixes in another camera's data fails
// the width check. The threads count failures in an atomic, which the main thread checks once they
// have all joined.
TEST_F(SimTest, CamerasOnTheirOwnThreadsRunSideBySide) {
  ASSERT_EQ(
      start(R"({"chip": {"image_width": 64, "image_height": 48}, "camera_count": 4, "time_scale": 0,
                      "journal": "run.journal"})",
            true),
      MORVAX_SIM_OK);
  constexpr int cameras = 4, frames = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < cameras; ++i) {
    threads.emplace_back([&, i] {
      sim->ScanMORVAX();
      char id[MORVAX_TEXT_BUFFER_SIZE] = {};
      // Without an id or a handle nothing below can work, so the thread counts one failure and
      // gives up. Later failures only add to the count and let the run go on.
      if (sim->GetMORVAXId(i, id) != MORVAX_SIM_OK) return void(++failures);
      MORVAX_HANDLE h = sim->OpenMORVAX(id);
      if (!h) return void(++failures);
      if (sim->SetMORVAXResolution(h, 0, 0, 32 + 8 * i, 16) != MORVAX_SIM_OK) ++failures;
      if (sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE) != MORVAX_SIM_OK) ++failures;
      if (sim->BeginMORVAXLive(h) != MORVAX_SIM_OK) ++failures;
      // Two bytes a pixel: camera 3 has a region of 56 x 16 and needs 1792 bytes.
      std::vector<std::uint8_t> data((32 + 8 * i) * 16 * 2);
      std::uint32_t last = 0;
      for (int n = 0; n < frames; ++n) {
        Geometry g;
        // The gain changes before every read, running 0 to 99 and then again from 0. The stamp of
        // the frame read next must carry this very value, so a frame made with older settings
        // counts as a failure.
        if (sim->SetMORVAXParam(h, MORVAX_CONTROL_GAIN, n % 100) != MORVAX_SIM_OK) ++failures;
        if (sim->GetMORVAXLiveFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data()) !=
            MORVAX_SIM_OK) {
          ++failures;
          continue;
        }
        // last starts at 0, so the first frame number must be at least 1 and every later one
        // higher than the one before. Gaps are allowed, repeats and steps back are not.
        const auto stamp = read_stamp(data.data(), data.size());
        // The cameras share one clock that their reads move on: a camera
        // may find several frames done and get the newest.
        if (!stamp || stamp->frame_number <= last || stamp->width != g.width ||
            g.width != 32u + 8 * i || stamp->gain != n % 100)
          ++failures;
        if (stamp) last = stamp->frame_number;
      }
      if (sim->StopMORVAXLive(h) != MORVAX_SIM_OK) ++failures;
      if (sim->CloseMORVAX(h) != MORVAX_SIM_OK) ++failures;
    });
  }
  // A bystander polling shared and bogus state meanwhile.
  std::thread bystander([&] {
    // Only the last call has its status checked. The others are there to run alongside the camera
    // threads, whatever they return.
    while (!done) {
      Kit kit;
      sim->GetMORVAXParam(handle_of(0x5a5a0001), MORVAX_CONTROL_CURTEMP);
      sim->GetMORVAXMemLength(handle_of(0x5a5a0003));
      sim->GetMORVAXChipInfo(handle_of(0x5a5a0002), kit.f64("a"), kit.f64("b"), kit.u32("c"),
                             kit.u32("d"), kit.f64("e"), kit.f64("f"), kit.u32("g"));
      if (sim->CloseMORVAX(handle_of(0xBAD)) != MORVAX_SIM_BAD_HANDLE) ++failures;
    }
  });
  // The order matters: the cameras finish first, so the polling covers their whole run, and done
  // is set before the bystander is joined, as its loop would otherwise never end.
  for (auto &t : threads) t.join();
  done = true;
  bystander.join();
  EXPECT_EQ(failures, 0);

  // One whole line per call, numbered without gap or repeat.
  const auto lines = read_lines(dir / "run.journal");
  // Each of the 4 x 150 rounds makes two calls, a gain change and a read, which gives 1200 lines.
  // The calls that set up and close the cameras, and those of the bystander, must take the journal
  // beyond that.
  ASSERT_GT(lines.size(), static_cast<std::size_t>(cameras * frames * 2));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json entry = json::parse(lines[i]);
    ASSERT_EQ(entry.at("seq"), i + 1) << lines[i];
  }
}

// A program that exits while one of its threads still reads (a driver's
// live loop, a Python thread) finds the camera's tables whole. exit()
// destroys what was made after the pause below was registered, then pauses
// while the reads go on: AddressSanitizer's build sees any table read after
// it was freed, and the child then ends with its report instead of 0.
TEST_F(SimTest, ReadsWhileTheProgramExitsFindTheTablesWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
        if (start(R"({"chip": {"image_width": 64, "image_height": 48}, "time_scale": 0,
                      "journal": "run.journal"})",
                  true) != MORVAX_SIM_OK)
          std::_Exit(2);
        sim->ScanMORVAX();
        char id[MORVAX_TEXT_BUFFER_SIZE] = {};
        if (sim->GetMORVAXId(0, id) != MORVAX_SIM_OK) std::_Exit(3);
        MORVAX_HANDLE h = sim->OpenMORVAX(id);
        if (!h || sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE) != MORVAX_SIM_OK ||
            sim->BeginMORVAXLive(h) != MORVAX_SIM_OK)
          std::_Exit(4);
        static std::atomic<int> reads{0};
        std::thread([this, h] {
          std::vector<std::uint8_t> data(64 * 48 * 2);
          for (Geometry g;; ++reads)
            sim->GetMORVAXLiveFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data());
        }).detach();
        while (reads < 20) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Four readers make 200 reads each on one handle, and every read is expected to succeed. Together
// they must receive the frames 1 to 800, each exactly once, however the threads interleave.
TEST_F(SimTest, ThreadsSharingOneCameraNeverGetTheSameFrame) {
  MORVAX_HANDLE h = start_and_open(small_camera(), true);
  ASSERT_EQ(sim->SetMORVAXStreamMode(h, MORVAX_STREAM_LIVE), MORVAX_SIM_OK);
  ASSERT_EQ(sim->BeginMORVAXLive(h), MORVAX_SIM_OK);
  constexpr int readers = 4, reads = 200;
  // The outer vector has its full size before the threads start and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<std::uint32_t>> numbers(readers);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::uint8_t> data(64 * 48 * 2);
      for (int n = 0; n < reads; ++n) {
        Geometry g;
        // A read that fails or has no stamp is not counted here. It shows later as a list shorter
        // than 200.
        if (sim->GetMORVAXLiveFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data()) ==
            MORVAX_SIM_OK)
          if (const auto stamp = read_stamp(data.data(), data.size()))
            numbers[i].push_back(stamp->frame_number);
      }
    });
  }
  for (auto &t : threads) t.join();
  std::set<std::uint32_t> all;
  for (const auto &mine : numbers) {
    EXPECT_EQ(mine.size(), static_cast<std::size_t>(reads));
    // is_sorted accepts equal neighbours, so it proves the order only. Repeats, within one reader
    // or between two, are caught by the size of the set.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(readers * reads)) << "a frame was delivered twice";
  // With 800 distinct numbers counted from 1, a largest number of 800 means that no frame was
  // skipped.
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(readers * reads));
}

// Eight threads compete for the same camera id, and at no moment may two of them hold it open.
TEST_F(SimTest, OpeningAndClosingFromManyThreadsKeepsOneOpenAtATime) {
  ASSERT_EQ(start(small_camera()), MORVAX_SIM_OK);
  sim->ScanMORVAX();
  std::atomic<int> open_now{0}, most{0}, opened{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        char id[] = "MVX-SIM-0001";
        MORVAX_HANDLE h = sim->OpenMORVAX(id);
        // A null handle is an expected outcome here, as another thread may have the camera open.
        // The attempt is simply used up.
        if (!h) continue;
        ++opened;
        const int now = ++open_now;
        // Raises most to now unless it is already as high. A failed exchange reloads seen, so the
        // loop ends once this thread has stored its value or another has stored one at least as
        // large.
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::uint32_t count = 0;
        if (sim->GetMORVAXNumberOfReadModes(h, &count) != MORVAX_SIM_OK || count != 2) ++failures;
        // The count drops before the close. After it, another thread could open the camera in
        // between and be counted as a second holder, giving a false 2.
        --open_now;
        if (sim->CloseMORVAX(h) != MORVAX_SIM_OK) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Makes sure the check on most means something: if no open had succeeded, there would have been
  // no holders to count.
  EXPECT_GT(opened, 0);
  EXPECT_EQ(most, 1);
}

// Readers for the restart tests: each thread, until stopped, opens camera
// i % cameras, sets its exposure to (i + 1) * exposure_us (unless 0), takes
// up to frames_per_open single frames and closes it, again and again, while
// the test releases and starts the SDK under them. A read may fail only in
// the ways a restart explains.
class RestartedReaders {
 public:
  struct Plan {
    int threads = 4;
    int cameras = 4;
    int frames_per_open = 1;
    double exposure_us = 0;
  };

  RestartedReaders(Simulator &sim, const Plan &plan) {
    for (int i = 0; i < plan.threads; ++i)
      threads_.emplace_back([this, &sim, plan, i] { run(sim, plan, i); });
  }
  ~RestartedReaders() { stop(); }

  void stop() {
    stop_ = true;
    for (auto &t : threads_)
      if (t.joinable()) t.join();
  }
  int read() const { return read_; }
  int unexpected() const { return unexpected_; }

 private:
  void run(Simulator &sim, const Plan &plan, int i) {
    std::vector<std::uint8_t> data(64 * 48 * 2);  // the tests' 64 x 48 chips, 16 bits
    while (!stop_) {
      sim.ScanMORVAX();
      char id[MORVAX_TEXT_BUFFER_SIZE] = {};
      sim.GetMORVAXId(i % plan.cameras, id);
      MORVAX_HANDLE h = sim.OpenMORVAX(id);
      if (plan.exposure_us > 0)
        sim.SetMORVAXParam(h, MORVAX_CONTROL_EXPOSURE, plan.exposure_us * (i + 1));
      for (int n = 0; n < plan.frames_per_open && !stop_; ++n) {
        Geometry g;
        sim.ExpMORVAXSingleFrame(h);
        const std::uint32_t s =
            sim.GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, data.data());
        if (s == MORVAX_SIM_OK)
          ++read_;
        else if (s != MORVAX_SIM_BAD_HANDLE && s != MORVAX_SIM_NOT_INITIALISED &&
                 s != MORVAX_SIM_OUT_OF_ORDER)
          ++unexpected_;
      }
      sim.CloseMORVAX(h);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> read_{0}, unexpected_{0};
  std::vector<std::thread> threads_;
};

TEST_F(SimTest, ReleaseWhileOtherThreadsCallNeverCrashes) {
  ASSERT_EQ(start(small_camera(), true), MORVAX_SIM_OK);
  RestartedReaders readers(*sim, {.threads = 4, .cameras = 2});
  for (int n = 0; n < 50; ++n) {
    sim->ReleaseMORVAXResource();
    sim->InitMORVAXResource();
  }
  readers.stop();
  EXPECT_EQ(readers.unexpected(), 0);
}

// Release and start replace the clock while other threads wait on it in a
// frame read: the waits must hold the clock they wait on (before, a wait
// ending after the replacement read the freed clock; ASan and TSan saw it).
TEST_F(SimTest, ReleaseAndStartWhileReadsWaitOnTheRealClock) {
  write_file(dir / "scenario.json",
             R"({"chip": {"image_width": 64, "image_height": 48}, "camera_count": 4,
                 "time_scale": 0.001})");
  SimulatorOptions options;
  options.scenario_file = dir / "scenario.json";
  options.read_environment = false;
  options.report_error = [this](const std::string &line) { errors.push_back(line); };
  sim = std::make_unique<Simulator>(options);  // real clocks, a new one per start
  ASSERT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
  // Waits of 0.1 to 0.4 ms: some end as the clock is replaced.
  RestartedReaders readers(*sim,
                           {.threads = 4, .cameras = 4, .frames_per_open = 20, .exposure_us = 1e5});
  for (int n = 0; n < 300; ++n) {
    std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * (n % 11)));
    sim->ReleaseMORVAXResource();
    EXPECT_EQ(sim->InitMORVAXResource(), MORVAX_SIM_OK);
  }
  // On a slow machine (or under wine, whose sleeps are coarse) every read
  // may have met a restart: give the threads time to finish one frame.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (readers.read() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  readers.stop();
  EXPECT_EQ(readers.unexpected(), 0);
  EXPECT_GT(readers.read(), 0);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace sim_tests
