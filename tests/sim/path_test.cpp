// Scenario and journal paths that are no plain files, scenarios too big or
// too deeply nested, a journal that fills the disk: each is refused with
// status 7 and one line, or said once, and nothing hangs or crashes.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "sim_test_support.h"

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <signal.h>
#  include <sys/resource.h>
#  include <sys/stat.h>
#  include <sys/sysmacros.h>
#  include <unistd.h>
#endif

namespace sim_tests {
namespace {

using namespace std::chrono_literals;

// Runs `call` on a thread of its own. Should it not return within the
// bound, `unblock` is called (so that the test fails instead of hanging) and
// the result is none.
std::optional<std::uint32_t> bounded(const std::function<std::uint32_t()> &call,
                                     const std::function<void()> &unblock) {
  std::packaged_task<std::uint32_t()> task(call);
  std::future<std::uint32_t> result = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = result.wait_for(20s) == std::future_status::ready;
  if (!in_time) unblock();
  runner.join();
  if (!in_time) return std::nullopt;
  return result.get();
}

std::string nested(int depth) {
  return R"({"status": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST_F(SimTest, AScenarioNested70000DeepIsRefusedWithOneLine) {
  // 140 KB; before, the error text's dump() overflowed the stack.
  EXPECT_EQ(start(nested(70000)), MORVAX_SIM_BAD_SCENARIO);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("nested more than 64 deep"), std::string::npos) << errors[0];
  EXPECT_LT(errors[0].size(), 400u);
}

TEST(ScenarioParse, NestingIsBoundedAt64AndBracketsInStringsDoNotCount) {
  EXPECT_THROW(
      {
        try {
          parse_scenario(nested(65), "base");
        } catch (const ScenarioError &e) {
          EXPECT_NE(std::string(e.what()).find("nested"), std::string::npos) << e.what();
          throw;
        }
      },
      ScenarioError);
  try {
    parse_scenario(nested(64), "base");
    ADD_FAILURE() << "a status of nested arrays was accepted";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(std::string(e.what()).find("nested"), std::string::npos) << e.what();
  }
  EXPECT_EQ(
      parse_scenario(R"({"camera_id": ")" + std::string(100, '[') + R"(\"{"})", "base").camera_id,
      std::string(100, '[') + "\"{");
}

TEST_F(SimTest, AScenarioOfMoreThanOneMiBIsRefused) {
  const std::string padding((1u << 20) - 2, ' ');
  EXPECT_EQ(start("{" + padding + "}"), MORVAX_SIM_OK);  // exactly 1 MiB
  sim.reset();
  errors.clear();
  EXPECT_EQ(start("{" + padding + " }"), MORVAX_SIM_BAD_SCENARIO);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("larger than 1048576 bytes"), std::string::npos) << errors[0];
}

TEST_F(SimTest, ALongValueIsShownCutShortInTheFaultLine) {
  EXPECT_EQ(start(R"({"seed": ")" + std::string(100000, 'x') + R"("})"), MORVAX_SIM_BAD_SCENARIO);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("seed"), std::string::npos);
  EXPECT_LT(errors[0].size(), 600u) << errors[0].substr(0, 600);
}

#if !defined(_WIN32)

// A character device of the test's own (the kernel's null or zero device),
// or none where the machine lets no device node be made.
bool make_device(const std::filesystem::path &path, unsigned minor) {
  return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, minor)) == 0;
}

class Nodes : public SimTest {
 protected:
  std::unique_ptr<Simulator> simulator_on(const std::filesystem::path &scenario) {
    clock = std::make_shared<VirtualClock>();
    return make_simulator(scenario, clock);
  }
  void expect_one_line(const char *fault) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(fault), std::string::npos) << errors[0];
  }
};

TEST_F(Nodes, AFifoAsTheScenarioIsRefusedWithoutWaitingForAWriter) {
  const auto fifo = dir / "scenario.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sim = simulator_on(fifo);
  const auto status = bounded([&] { return sim->InitMORVAXResource(); },
                              [&] {
                                // Before: the open waited for a writer.
                                const int w = ::open(fifo.c_str(), O_WRONLY);
                                if (w >= 0) ::close(w);
                              });
  ASSERT_TRUE(status) << "InitMORVAXResource waited on the FIFO";
  EXPECT_EQ(*status, MORVAX_SIM_BAD_SCENARIO);
  expect_one_line("not a regular file");
}

TEST_F(Nodes, ADeviceAsTheScenarioIsRefusedUnread) {
  const auto zero = dir / "zero";
  if (!make_device(zero, 5)) GTEST_SKIP() << "no device node can be made here";
  sim = simulator_on(zero);
  // Before: read without end (2 GB, then std::bad_alloc).
  const auto status = bounded([&] { return sim->InitMORVAXResource(); }, [] {});
  ASSERT_TRUE(status) << "InitMORVAXResource read the device without end";
  EXPECT_EQ(*status, MORVAX_SIM_BAD_SCENARIO);
  expect_one_line("not a regular file");
}

TEST_F(Nodes, AFifoAsTheJournalIsRefusedWithOrWithoutAReader) {
  const auto fifo = dir / "run.journal";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "with a reader" : "without a reader");
    errors.clear();
    const int r = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    write_file(dir / "scenario.json", R"({"journal": "run.journal"})");
    sim = simulator_on(dir / "scenario.json");
    const auto status = bounded([&] { return sim->InitMORVAXResource(); },
                                [&] {
                                  // Before: the open waited for a reader.
                                  const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                                  std::this_thread::sleep_for(1s);
                                  if (unblock >= 0) ::close(unblock);
                                });
    if (r >= 0) ::close(r);
    ASSERT_TRUE(status) << "InitMORVAXResource waited on the FIFO";
    EXPECT_EQ(*status, MORVAX_SIM_BAD_SCENARIO);
    expect_one_line("journal");
    sim.reset();
  }
}

TEST_F(Nodes, ADeviceAsTheJournalIsRefused) {
  const auto null = dir / "null";
  if (!make_device(null, 3)) GTEST_SKIP() << "no device node can be made here";
  EXPECT_EQ(start(R"({"journal": "null"})"), MORVAX_SIM_BAD_SCENARIO);
  expect_one_line("not a regular file");
}

TEST_F(Nodes, AJournalThatCannotBeWrittenIsSaidOnceAndTheCallsGoOn) {
  // The journal's file may grow to 4 KiB only: its writes then fail as on a
  // full disk (EFBIG rather than ENOSPC).
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(start(R"({"journal": "run.journal", "time_scale": 0})"), MORVAX_SIM_OK);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::uint32_t failures = 0;
  for (int i = 0; i < 200; ++i)
    if (sim->ScanMORVAX() != 1) ++failures;
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(failures, 0u) << "a journal write failed a call";
  ASSERT_EQ(errors.size(), 1u) << "the lost lines were not said, or said more than once";
  EXPECT_NE(errors[0].find((dir / "run.journal").string()), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("could not be written"), std::string::npos) << errors[0];
  EXPECT_LE(std::filesystem::file_size(dir / "run.journal"), 4096u);
}

#endif

}  // namespace
}  // namespace sim_tests
