// A program run's heap allocations must not grow with the number of frames
// or reads, nor depend on the frame's size: the frame buffer is allocated
// once, and nothing per frame.  Each demo runs as its own process on the
// simulated camera with the allocation counter preloaded; runs that differ
// only in the number of live reads, or in the chip's size, must make exactly
// as many allocations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>

#include "measured_run.h"

namespace {

using morvax_measure::MeasuredRun;

struct Setting {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t failed_reads;  // live reads that deliver no frame, first of all
};

std::string name_of(const Setting &s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height) + "_" +
           std::to_string(s.failed_reads) + "_failed";
}

MeasuredRun run_demo(const char *program, const Setting &s)
{
    const auto work = std::filesystem::path(MORVAX_ALLOC_WORK_DIR) /
                      (std::filesystem::path(program).filename().string() + "_" + name_of(s));
    std::filesystem::create_directories(work);
    // Every scenario has the same keys, so the simulator's reading of it
    // costs the same allocations whatever the values.
    const nlohmann::json scenario = {
        {"time_scale", 0},
        {"chip", {{"image_width", s.width}, {"image_height", s.height}}},
        {"live_failures", {{"first", s.failed_reads}}},
    };
    const auto path = work / "scenario.json";
    std::ofstream(path) << scenario.dump();
    MeasuredRun run = morvax_measure::run_measured(
        program, {{{"MORVAX_SIM_SCENARIO", path.string()}}, MORVAX_ALLOC_COUNTER, work});
    EXPECT_TRUE(run.exited && run.exit_status == 0)
        << program << " " << name_of(s) << ": exit " << run.exit_status << ", signal " << run.signal
        << "\n" << run.standard_error;
    EXPECT_EQ(run.standard_error, "");
    return run;
}

std::size_t count_lines(const std::string &text, const std::string &prefix)
{
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

TEST(RunAllocations, LiveDemoAllocatesTheSameWhateverTheReadsAndTheFrameSize)
{
    const Setting settings[] = {
        {64, 48, 0}, {64, 48, 100}, {64, 48, 1000}, {640, 480, 0}, {640, 480, 1000},
    };
    const MeasuredRun first = run_demo(MORVAX_LIVE_DEMO, settings[0]);
    for (const auto &s : settings) {
        SCOPED_TRACE(name_of(s));
        const MeasuredRun run = run_demo(MORVAX_LIVE_DEMO, s);
        // The run did read its frames: 100 frame lines.
        EXPECT_EQ(count_lines(run.standard_output, "C_GetMORVAXLiveFrame() ret = 0 "), 100u);
        EXPECT_EQ(run.counts.at("allocations"), first.counts.at("allocations"));
        // The frame buffer is one block, of 2 bytes per pixel.
        EXPECT_GE(run.counts.at("largest"), std::uint64_t{s.width} * s.height * 2);
    }
}

TEST(RunAllocations, SingleFrameDemoAllocatesTheSameWhateverTheFrameSize)
{
    const Setting settings[] = {{64, 48, 0}, {640, 480, 0}, {1024, 1024, 0}};
    const MeasuredRun first = run_demo(MORVAX_SINGLE_FRAME_DEMO, settings[0]);
    for (const auto &s : settings) {
        SCOPED_TRACE(name_of(s));
        const MeasuredRun run = run_demo(MORVAX_SINGLE_FRAME_DEMO, s);
        EXPECT_EQ(count_lines(run.standard_output, "C_GetMORVAXSingleFrame() ret = 0 "), 1u);
        EXPECT_EQ(run.counts.at("allocations"), first.counts.at("allocations"));
        EXPECT_GE(run.counts.at("largest"), std::uint64_t{s.width} * s.height * 2);
    }
}

}  // namespace
