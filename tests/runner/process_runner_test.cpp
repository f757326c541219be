// The process runner against a child that does what its arguments say
// (process_runner_child.cpp), and the morvax_run front end over the same.
#include "process_runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/test_directory.h"
#include "interrupt_schedule.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <sys/prctl.h>
#  include <sys/wait.h>
#endif

namespace morvax_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The request the tests start from and then adjust. The child carries out its steps from left to
// right and exits with 0 when they run out; the 60 s limit keeps a stuck child from holding up the
// whole suite.
ProcessRequest child(std::vector<std::string> steps) {
  ProcessRequest request;
  request.program = PROCESS_RUNNER_CHILD;
  request.args = std::move(steps);
  request.timeout = 60s;
  return request;
}

fs::path test_directory() {
  return test_support::fresh_test_directory(PROCESS_RUNNER_WORK_ROOT);
}

class ExitCodes : public testing::TestWithParam<int> {};

// 124 is also what morvax_run returns for an overrun, so the flag is checked as well: a child's
// own 124 must not count as a timeout.
TEST_P(ExitCodes, AreTheChildsOwn) {
  const ProcessResult result = run_process(child({"exit", std::to_string(GetParam())}));
  EXPECT_EQ(result.exit_code, GetParam());
  EXPECT_EQ(result.term_signal, 0);
  EXPECT_FALSE(result.timed_out);
}
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodes, testing::Values(0, 1, 3, 124, 255));

// Order is checked within each stream alone; how the two streams interleaved is not part of the
// result.
TEST(ProcessRunner, KeepsStandardOutputAndErrorApart) {
  const ProcessResult result =
      run_process(child({"out", "first", "err", "second", "out", "third", "exit", "4"}));
  EXPECT_EQ(result.out, "first\nthird\n");
  EXPECT_EQ(result.err, "second\n");
  EXPECT_EQ(result.exit_code, 4);
}

TEST(ProcessRunner, HandsEachPieceOfOutputToTheCallbackAsItComes) {
  ProcessRequest request = child({"out", "one", "err", "two", "out", "three"});
  std::string out, err;
  // The pieces may be cut anywhere, so the test joins them and compares the whole. The lambda
  // holds references to `out` and `err`, which must outlive the run.
  request.on_output = [&](Stream stream, std::string_view piece) {
    (stream == Stream::out ? out : err).append(piece);
  };
  const ProcessResult result = run_process(request);
  EXPECT_EQ(out, result.out);
  EXPECT_EQ(err, result.err);
  EXPECT_EQ(out, "one\nthree\n");
}

TEST(ProcessRunner, SetsAndUnsetsEnvironmentVariables) {
#if defined(_WIN32)
  _putenv_s("MORVAX_RUNNER_INHERITED", "from the test");
  _putenv_s("MORVAX_RUNNER_REMOVED", "gone");
#else
  setenv("MORVAX_RUNNER_INHERITED", "from the test", 1);
  setenv("MORVAX_RUNNER_REMOVED", "gone", 1);
  // Here the child would inherit "old", so the request has to replace a value; in the Windows
  // branch the same request adds a new variable.
  setenv("MORVAX_RUNNER_REPLACED", "old", 1);
#endif
  // Each `env` step writes one line, so the four lines below stand in the order of these names.
  ProcessRequest request = child({"env", "MORVAX_RUNNER_INHERITED", "env", "MORVAX_RUNNER_REMOVED",
                                  "env", "MORVAX_RUNNER_SET", "env", "MORVAX_RUNNER_REPLACED"});
  request.set_env = {{"MORVAX_RUNNER_SET", "a value with = and spaces"},
                     {"MORVAX_RUNNER_REPLACED", "new"}};
  request.unset_env = {"MORVAX_RUNNER_REMOVED"};
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.out, "from the test\n<unset>\na value with = and spaces\nnew\n");
}

TEST(ProcessRunner, RunsInTheGivenWorkingDirectory) {
  const fs::path folder = test_directory();
  ProcessRequest request = child({"cwd"});
  request.working_directory = folder;
  const ProcessResult result = run_process(request);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The substr drops the newline the child adds. The child reports its folder with symbolic links
  // resolved, hence the canonical path on the other side.
  EXPECT_EQ(fs::path(result.out.substr(0, result.out.size() - 1)), fs::canonical(folder));
}

TEST(ProcessRunner, FindsAProgramWithoutAFolderOnThePath) {
  ProcessRequest request = child({"out", "found"});
  // The folder must be taken before the next line cuts the program down to its file name; after
  // that, parent_path() would be empty.
  request.set_env["PATH"] = request.program.parent_path().string();
  request.program = request.program.filename();
  EXPECT_EQ(run_process(request).out, "found\n");
}

// A failed start must be an exception, not an exit code that could be taken for the child's own.
TEST(ProcessRunner, ThrowsWhenTheProgramCannotStart) {
  ProcessRequest missing = child({});
  missing.program = test_directory() / "no such program";
  EXPECT_THROW(run_process(missing), std::runtime_error);
  ProcessRequest bad_folder = child({});
  bad_folder.working_directory = test_directory() / "no such folder";
  EXPECT_THROW(run_process(bad_folder), std::runtime_error);
}

TEST(ProcessRunner, FeedsTheInputByteForByte) {
  ProcessRequest request = child({"echo"});
  // The length is given because the literal alone would end at its NUL: 4 + 1 + 8 + 2 + 9 = 24
  // bytes.
  request.input = std::string("text\0with NUL\r\nand CR LF", 24);
  EXPECT_EQ(run_process(request).out, request.input);
}

TEST(ProcessRunner, StopsFeedingAChildThatEndsWithoutReadingItsInput) {
  ProcessRequest request = child({"out", "not reading", "exit", "5"});
  // 8 MiB is far more than a pipe holds, so the runner is still writing when the child ends and
  // has to cope with a pipe nobody reads.
  request.input.assign(8 << 20, 'x');
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_code, 5);
  EXPECT_EQ(result.out, "not reading\n");
  EXPECT_FALSE(result.timed_out);
}

// Megabytes in and out at once, on both output pipes: a runner that serves
// one stream at a time stalls with the child.
TEST(ProcessRunner, MovesLargeInputAndOutputsWithoutStalling) {
  constexpr std::size_t bytes = 8 << 20;
  // The child writes all of its standard error before it reads any input, then reads and writes in
  // turn. The runner therefore has to drain the error pipe while its own input is still waiting.
  ProcessRequest request = child({"flood-err", std::to_string(bytes), "echo"});
  request.input.resize(bytes);
  // A fixed seed gives the same bytes in each run; random bytes also show up any translation of
  // line ends.
  std::mt19937 random(7);
  for (char &c : request.input) c = static_cast<char>(random());
  const ProcessResult result = run_process(request);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err.size(), bytes);
  // Compared inside EXPECT_TRUE, so that a failure prints a size and not megabytes of random
  // bytes.
  EXPECT_TRUE(result.out == request.input) << "output of " << result.out.size() << " bytes";
}

#if defined(_WIN32)
// Wine's ntdll exports this function and Windows's own does not.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows has no signals to catch: SIGINT is a Ctrl-Break event the child
// handles, anything else ends the child's job.
TEST(ProcessRunner, InterruptsWithCtrlBreakAfterTheOutput) {
  if (running_under_wine())
    GTEST_SKIP() << "wine sends console control events only within a console";
  ProcessRequest request = child({"signals", "1", "out", "done"});
  // The delay counts from the moment "ready 0" is seen, so the run lasts at least 100 ms.
  request.interrupts = {{SIGINT, "ready 0", 100ms}};
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.out, "ready 0\ngot INT 1\nready 1\ndone\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(result.wall, 100ms);
}

TEST(ProcessRunner, EndsTheJobForAnyOtherSignal) {
  ProcessRequest request = child({"out", "started", "sleep"});
  request.interrupts = {{SIGTERM, "started"}};
  const ProcessResult result = run_process(request);
  // With no signal to report on Windows, the end shows in the exit code: 128 + 15 = 143 for
  // SIGTERM.
  EXPECT_EQ(result.exit_code, 128 + SIGTERM);
  EXPECT_FALSE(result.timed_out);
}

TEST(ProcessRunner, KillsTheChildOnTimeout) {
  ProcessRequest request = child({"out", "started", "sleep"});
  request.timeout = 500ms;
  const ProcessResult result = run_process(request);
  EXPECT_TRUE(result.timed_out);
  // What the child wrote before it was killed must still be in the result.
  EXPECT_EQ(result.out, "started\n");
  EXPECT_GE(result.wall, 500ms);
}
#else
// Wine reports neither the peak memory nor the processor time of a
// process that has ended: measured on POSIX alone.
TEST(ProcessRunner, MeasuresPeakMemoryAndProcessorTime) {
  const ProcessResult result = run_process(child({"memory", "64", "spin", "300"}));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The child writes to one byte in every 4096 so that its memory is really resident. 64 MiB are
  // 65536 KiB, and the process itself comes on top, so this is a lower bound.
  EXPECT_GE(result.max_rss_kib, 64 * 1024);
  // The child spins for 300 ms of processor time; the 50 ms less leave room for coarse accounting.
  // It runs on one thread, so its user time cannot exceed the wall time.
  EXPECT_GE(result.user_cpu + result.system_cpu, 250ms);
  EXPECT_GE(result.wall, result.user_cpu);
}

// An interrupt still waiting for its text when the child ends is dropped: it neither prolongs the
// run nor changes its result.
TEST(ProcessRunner, SendsNoInterruptWhoseOutputNeverCame) {
  ProcessRequest request = child({"out", "ready", "exit", "0"});
  request.interrupts = {{SIGINT, "never written"}};
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.term_signal, 0);
}

TEST(ProcessRunner, InterruptsInOrderEachAfterItsOutput) {
  ProcessRequest request = child({"signals", "2", "out", "done"});
  // The child writes "ready 1" only after it has handled the first signal, so the second cannot
  // arrive early and merge with it.
  request.interrupts = {{SIGINT, "ready 0"}, {SIGTERM, "ready 1", 200ms}};
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.out, "ready 0\ngot INT 1\nready 1\ngot TERM 2\nready 2\ndone\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(result.wall, 200ms);
}

struct SignalCase {
  const char *name;
  std::vector<std::string> steps;
  // Empty where the child raises the signal itself.
  std::vector<Interrupt> interrupts;
  int signal;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, it
  // would dump the struct's bytes.
  friend void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }
};

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, EndTheChild) {
  ProcessRequest request = child(GetParam().steps);
  request.interrupts = GetParam().interrupts;
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.term_signal, GetParam().signal);
  // No exit status is negative, so -1 cannot be mistaken for one the child chose.
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(result.timed_out);
}

// "interrupt_now" has an empty text and no delay, so its signal may arrive before the child has
// reached its first step. The case names become parts of test names, which is why they use only
// letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Signals,
    testing::Values(SignalCase{"raised_abort", {"raise", std::to_string(SIGABRT)}, {}, SIGABRT},
                    SignalCase{"raised_segv", {"raise", std::to_string(SIGSEGV)}, {}, SIGSEGV},
                    SignalCase{"interrupt_now", {"sleep"}, {{SIGINT, ""}}, SIGINT},
                    SignalCase{"interrupt_after_output",
                               {"out", "started", "sleep"},
                               {{SIGINT, "started"}},
                               SIGINT},
                    SignalCase{"terminate_after_delay",
                               {"out", "started", "sleep"},
                               {{SIGTERM, "started", 100ms}},
                               SIGTERM}),
    [](const testing::TestParamInfo<SignalCase> &info) { return info.param.name; });

// A background job starts with SIGINT ignored: the child must still get a
// terminal's default handling, or interrupt tests would prove nothing.
TEST(ProcessRunner, InterruptsAChildEvenWhenThisProcessIgnoresThem) {
  struct sigaction ignore {
  }, saved{};
  // An ignored signal stays ignored across fork and exec, unlike one with a handler, so a child
  // would inherit this unless the runner resets it.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved);
  // At once (before the child may have reset its handling) and after output.
  for (const std::string text : {"", "started"}) {
    ProcessRequest request = child({"out", "started", "sleep"});
    request.interrupts = {{SIGINT, text}};
    // A child that went on ignoring SIGINT would sleep for ever; this ends such a run sooner than
    // the usual 60 s.
    request.timeout = 20s;
    const ProcessResult result = run_process(request);
    // EXPECT rather than ASSERT: a failed check must not leave the test before the old handling is
    // put back below.
    EXPECT_EQ(result.term_signal, SIGINT) << "interrupt after \"" << text << "\"";
    EXPECT_FALSE(result.timed_out);
  }
  sigaction(SIGINT, &saved, nullptr);
}

TEST(ProcessRunner, PutsStandardErrorOnATerminalWhenAsked) {
  ProcessRequest request = child({"terminal", "out", "to out", "err", "to err"});
  request.err_on_terminal = true;
  const ProcessResult result = run_process(request);
  EXPECT_EQ(result.out, "to out\n");
  // A terminal turns each newline into CR LF on its way out, while standard output is still a pipe
  // and keeps the plain newline.
  EXPECT_EQ(result.err, "stderr is a terminal\r\nto err\r\n");
  // Without a terminal the child repeats its answer on standard output, where this second run
  // looks for it.
  EXPECT_EQ(run_process(child({"terminal"})).out, "stderr is not a terminal\n");
}

// The sleeper is a grandchild that inherits the child's output streams. Killing the child alone
// would leave it running with those streams open.
TEST(ProcessRunner, KillsTheWholeProcessGroupOnTimeout) {
  // Orphans of the child come to this process, so that their end is seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path pid_file = test_directory() / "sleeper.pid";
  ProcessRequest request = child({"sleeper", pid_file.string(), "out", "started", "sleep"});
  request.timeout = 500ms;
  const ProcessResult result = run_process(request);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_EQ(result.out, "started\n");
  EXPECT_GE(result.wall, 500ms);

  pid_t sleeper = 0;
  std::ifstream(pid_file) >> sleeper;
  // A missing or empty file leaves 0 here. It must stop the test, because waitpid and kill take 0
  // to mean a process group, for kill this test's own.
  ASSERT_GT(sleeper, 0);
  // Killed with the group, it ends at once; it is given 10 s before this
  // test ends it itself.
  int status = 0;
  pid_t reaped = 0;
  for (int tries = 0; tries < 1000 && reaped == 0; ++tries) {
    // WNOHANG returns 0 while the sleeper is alive. If it is not this process's child the result
    // is -1, which also ends the loop and fails the comparison with `sleeper` below.
    reaped = waitpid(sleeper, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(10ms);
  }
  if (reaped == 0) {
    // Leaves no process that sleeps for ever behind a failed test.
    kill(sleeper, SIGKILL);
    waitpid(sleeper, &status, 0);
    FAIL() << "the process the child started outlived the timeout";
  }
  ASSERT_EQ(reaped, sleeper) << "the sleeper is not this process's orphan";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}
#endif

// ---- when interrupts fall due ---------------------------------------------

using detail::InterruptSchedule;
// The schedule tests pass in times counted from this fixed point, so delays are checked exactly
// and without waiting.
const InterruptSchedule::Clock::time_point t0{};

TEST(InterruptSchedule, FindsTextThatArrivesInPieces) {
  const std::vector<Interrupt> interrupts = {{SIGINT, "ready"}};
  InterruptSchedule schedule(interrupts);
  EXPECT_EQ(schedule.take_due("waiting, rea", "", t0), nullptr);
  // take_due is given the whole output so far, not only the new piece; that is how "rea" and "dy"
  // come together.
  const Interrupt *due = schedule.take_due("waiting, ready", "", t0);
  ASSERT_NE(due, nullptr);
  EXPECT_EQ(due->signal, SIGINT);
  EXPECT_EQ(schedule.take_due("waiting, ready", "", t0), nullptr) << "sent twice";
}

// Both interrupts wait for the same word. The first uses up the "tick" at offset 0, so the second
// is met only by the one at offset 5.
TEST(InterruptSchedule, LooksForEachTextAfterThePreviousOne) {
  const std::vector<Interrupt> interrupts = {{SIGINT, "tick"}, {SIGTERM, "tick"}};
  InterruptSchedule schedule(interrupts);
  ASSERT_NE(schedule.take_due("tick\n", "", t0), nullptr);
  EXPECT_EQ(schedule.take_due("tick\n", "", t0), nullptr) << "the first tick counted twice";
  const Interrupt *second = schedule.take_due("tick\ntick\n", "", t0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->signal, SIGTERM);
}

TEST(InterruptSchedule, WatchesStandardErrorToo) {
  const std::vector<Interrupt> interrupts = {{SIGINT, "fault"}};
  InterruptSchedule schedule(interrupts);
  EXPECT_EQ(schedule.take_due("fault is not here", "", t0)->signal, SIGINT);
  // A new schedule, since the first has already handed out its only interrupt.
  InterruptSchedule on_err(interrupts);
  EXPECT_EQ(on_err.take_due("", "a fault", t0)->signal, SIGINT);
}

TEST(InterruptSchedule, WaitsTheDelayAfterTheText) {
  const std::vector<Interrupt> interrupts = {{SIGINT, "go", 100ms}, {SIGTERM, "", 50ms}};
  InterruptSchedule schedule(interrupts);
  // Until the text has been seen there is no time to wait for, so next_due is empty.
  EXPECT_FALSE(schedule.next_due().has_value());
  // Returns nothing yet, but this call sees "go" and so fixes the due time at t0 + 100 ms.
  EXPECT_EQ(schedule.take_due("go", "", t0), nullptr);
  ASSERT_TRUE(schedule.next_due().has_value());
  EXPECT_EQ(*schedule.next_due(), t0 + 100ms);
  EXPECT_EQ(schedule.take_due("go", "", t0 + 99ms), nullptr);
  EXPECT_EQ(schedule.take_due("go", "", t0 + 100ms)->signal, SIGINT);
  // No text: due its delay after it is first looked for (the runner looks
  // at once after sending the one before).
  EXPECT_EQ(schedule.take_due("go", "", t0 + 120ms), nullptr);
  // The 50 ms count from the look at 120 ms, not from the interrupt handed out at 100 ms: 120 + 50
  // = 170.
  EXPECT_EQ(schedule.take_due("go", "", t0 + 170ms)->signal, SIGTERM);
  EXPECT_EQ(schedule.take_due("go", "", t0 + 1000ms), nullptr);
}

// ---- morvax_run -------------------------------------------------------------

ProcessRequest front_end(std::vector<std::string> options, const std::vector<std::string> &steps) {
  ProcessRequest request;
  request.program = MORVAX_RUN;
  request.args = std::move(options);
  // What follows "--" is the child's command line, so its steps are not read as options of the
  // front end.
  request.args.push_back("--");
  request.args.push_back(PROCESS_RUNNER_CHILD);
  request.args.insert(request.args.end(), steps.begin(), steps.end());
  // This limit is for the front end as a whole; the child's own is set with --timeout.
  request.timeout = 60s;
  return request;
}

TEST(MorvaxRun, PassesOutputThroughAndExitsWithTheChildsStatus) {
  const ProcessResult result =
      run_process(front_end({}, {"out", "to out", "err", "to err", "exit", "7"}));
  EXPECT_EQ(result.out, "to out\n");
  EXPECT_EQ(result.err, "to err\n");
  EXPECT_EQ(result.exit_code, 7);
}

TEST(MorvaxRun, WritesTheResultAsJson) {
  const fs::path result_file = test_directory() / "result.json";
  // `run` describes the front end's process and `result` below the child's; the exit code 5 has to
  // appear in both.
  const ProcessResult run = run_process(front_end({"--result", result_file.string()},
                                                  {"out", "line", "err", "problem", "exit", "5"}));
  EXPECT_EQ(run.exit_code, 5);
  const nlohmann::json result = nlohmann::json::parse(std::ifstream(result_file));
  EXPECT_EQ(result.at("exit_code"), 5);
  EXPECT_EQ(result.at("term_signal"), 0);
  EXPECT_EQ(result.at("timed_out"), false);
  EXPECT_EQ(result.at("out"), "line\n");
  EXPECT_EQ(result.at("err"), "problem\n");
  EXPECT_GT(result.at("wall_seconds").get<double>(), 0.0);
  // Only the type is checked, since a child this brief may well measure as zero.
  for (const char *key : {"max_rss_kib", "user_cpu_seconds", "system_cpu_seconds"})
    EXPECT_TRUE(result.at(key).is_number()) << key;
}

TEST(MorvaxRun, ExitsWith124WhenTheChildOverruns) {
  const fs::path result_file = test_directory() / "result.json";
  const ProcessResult run = run_process(
      front_end({"--timeout", "0.3", "--result", result_file.string()}, {"out", "x", "sleep"}));
  EXPECT_EQ(run.exit_code, 124);
  // The exit code alone cannot tell an overrun from a child that exits with 124 itself; the flag
  // in the file can.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(result_file)).at("timed_out"), true);
}

#if !defined(_WIN32)
TEST(MorvaxRun, SendsSignalsInOrderEachAfterItsOutput) {
  // The --after options belong to the --signal before them: INT waits for "ready 0", TERM for
  // "ready 1" and then another 0.1 s.
  const ProcessResult run =
      run_process(front_end({"--signal", "INT", "--after-output", "ready 0", "--signal", "TERM",
                             "--after-output", "ready 1", "--after-seconds", "0.1"},
                            {"signals", "2", "exit", "6"}));
  EXPECT_EQ(run.out, "ready 0\ngot INT 1\nready 1\ngot TERM 2\nready 2\n");
  EXPECT_EQ(run.exit_code, 6);
}

TEST(MorvaxRun, ExitsWith128PlusTheSignalThatEndedTheChild) {
  const ProcessResult run = run_process(
      front_end({"--signal", "INT", "--after-output", "started"}, {"out", "started", "sleep"}));
  // The front end ends normally and reports the signal as a shell does: 128 + 2 = 130 for SIGINT.
  EXPECT_EQ(run.exit_code, 128 + SIGINT);
}
#endif

TEST(MorvaxRun, RefusesBadOptions) {
  // In turn: a time that is no number, a signal name it does not take, an --after-output with no
  // --signal before it, and an unknown option.
  for (const auto &options : std::vector<std::vector<std::string>>{
           {"--timeout", "soon"}, {"--signal", "HUP"}, {"--after-output", "x"}, {"--bogus"}}) {
    // The child would exit with 0, so a 2 can come only from the front end's refusal.
    const ProcessResult run = run_process(front_end(options, {"exit", "0"}));
    EXPECT_EQ(run.exit_code, 2) << options[0];
    EXPECT_NE(run.err.find("usage"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace morvax_test
