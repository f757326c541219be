// The frame-buffer rule as the capture tool applies it, on the cases that
// every client's tests read (tests/data/frame_buffer_rule.json).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "camera.h"

namespace {

using morvax_capture::FrameShape;

// Checks frame_buffer_size and frame_accepted against tables loaded from a shared JSON file, one
// table per test. Each test parses the file afresh, so they share no state; an unreadable file is
// reported with its directory before the parser throws.
nlohmann::json cases() {
  std::ifstream in(std::filesystem::path(MORVAX_CLIENT_CASES_DIR) / "frame_buffer_rule.json");
  EXPECT_TRUE(in) << "no frame_buffer_rule.json in " << MORVAX_CLIENT_CASES_DIR;
  return nlohmann::json::parse(in);
}

// Takes the four numbers in FrameShape's field order; at() throws if the array is shorter.
FrameShape shape(const nlohmann::json &four) {
  return {four.at(0).get<std::uint32_t>(), four.at(1).get<std::uint32_t>(),
          four.at(2).get<std::uint32_t>(), four.at(3).get<std::uint32_t>()};
}

TEST(FrameBufferRule, SizingIsTheLargerOfTheSdksLengthAndTheFrameWithinTheChipsLargest) {
  const auto table = cases().at("sizing");
  // An empty table would otherwise pass without checking anything.
  ASSERT_FALSE(table.empty());
  for (const auto &c : table) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const auto size = morvax_capture::frame_buffer_size(
        c.at("chip").at(0).get<std::uint32_t>(), c.at("chip").at(1).get<std::uint32_t>(),
        shape(c.at("frame")), c.at("mem_length").get<std::uint32_t>());
    // A null buffer in the table means that no size may be returned.
    if (c.at("buffer").is_null())
      EXPECT_FALSE(size) << *size;
    else
      EXPECT_EQ(size, c.at("buffer").get<std::uint64_t>());
  }
}

TEST(FrameBufferRule, AFrameIsKeptOnlyWithTheGeometryAskedForInABufferItFits) {
  const auto table = cases().at("geometry");
  // Guards the loop as above; buffer sizes are read as 64-bit values.
  ASSERT_FALSE(table.empty());
  for (const auto &c : table) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(
        morvax_capture::frame_accepted(shape(c.at("request")), c.at("buffer").get<std::uint64_t>(),
                                       shape(c.at("reported"))),
        c.at("accepted").get<bool>());
  }
}

}  // namespace
