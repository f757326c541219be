// Each program makes one heap allocation per run, the frame buffer of image
// width x image height x 2 bytes, and keeps it: nothing per frame or per
// read, nothing when there is no frame buffer to make.  The demos run
// in-process on the simulated camera; the link's wrapped heap functions
// see every allocation their own code makes (inprocess_demo.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inprocess_demo.h"

namespace {

using morvax_inprocess::RunAllocations;

struct Case {
    const char *name;
    bool live;
    nlohmann::json scenario;      // on top of {"time_scale": 0}
    std::vector<std::size_t> allocations;  // the sizes expected, in order
    std::size_t frame_lines;      // report lines of successful frame reads
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::size_t count_lines(const std::string &text, const std::string &prefix)
{
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

class RunOwnAllocations : public testing::TestWithParam<Case> {};

TEST_P(RunOwnAllocations, AreTheFrameBufferAlone)
{
    const Case &c = GetParam();
    const auto work = std::filesystem::path(MORVAX_ALLOC_WORK_DIR) / "inprocess" / c.name;
    std::filesystem::create_directories(work);
    nlohmann::json scenario = c.scenario;
    scenario["time_scale"] = 0;
    std::ofstream(work / "scenario.json") << scenario.dump();
    ASSERT_EQ(setenv("MORVAX_SIM_SCENARIO", (work / "scenario.json").c_str(), 1), 0);

    const auto output = work / "stdout.txt";
    int status = -1;
    {
        morvax_inprocess::StdoutTo to_file(output.c_str());
        status = c.live ? morvax_inprocess::run_live_demo() : morvax_inprocess::run_single_frame_demo();
    }
    const RunAllocations allocations = morvax_inprocess::release_run_allocations();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(allocations.sizes, c.allocations);
    EXPECT_EQ(allocations.allocations, c.allocations.size());
    EXPECT_EQ(allocations.still_held, c.allocations.size()) << "the frame buffer is kept to the end";

    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char *frame_line = c.live ? "C_GetMORVAXLiveFrame() ret = 0 " : "C_GetMORVAXSingleFrame() ret = 0 ";
    EXPECT_EQ(count_lines(text, frame_line), c.frame_lines) << text;
}

const nlohmann::json chip_64x48 = {{"chip", {{"image_width", 64}, {"image_height", 48}}}};

nlohmann::json with(nlohmann::json base, const nlohmann::json &more)
{
    base.update(more);
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Demos, RunOwnAllocations,
    testing::Values(
        Case{"single_frame", false, chip_64x48, {64 * 48 * 2}, 1},
        Case{"single_frame_8x4", false, {{"chip", {{"image_width", 8}, {"image_height", 4}}}}, {64}, 1},
        Case{"live", true, chip_64x48, {64 * 48 * 2}, 100},
        Case{"live_first_500_reads_fail", true,
             with(chip_64x48, {{"live_failures", {{"first", 500}}}}), {64 * 48 * 2}, 100},
        Case{"live_every_3rd_read_fails", true,
             with(chip_64x48, {{"live_failures", {{"every", 3}}}}), {64 * 48 * 2}, 100},
        Case{"live_8x4_colour", true,
             {{"sensor", "color"}, {"chip", {{"image_width", 8}, {"image_height", 4}}}}, {64}, 100},
        // No frame buffer to make: nothing allocated, no frame read.
        Case{"single_frame_zero_width", false, {{"chip", {{"image_width", 0}, {"image_height", 48}}}}, {}, 0},
        Case{"live_zero_height", true, {{"chip", {{"image_width", 64}, {"image_height", 0}}}}, {}, 0},
        Case{"live_beyond_32_bits", true,
             {{"chip", {{"image_width", 65536}, {"image_height", 65536}}}}, {}, 0},
        Case{"no_camera", true, {{"camera_count", 0}}, {}, 0},
        Case{"open_fails", false, {{"open_returns_null", true}}, {}, 0}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
