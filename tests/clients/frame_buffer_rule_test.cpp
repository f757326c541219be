// Every case of tests/data/frame_buffer_rule.json, the table the Python and
// C# tests read too.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvax/client/frame_buffer.h"

namespace {

using morvax::client::ChipSize;
using morvax::client::FrameGeometry;
using nlohmann::json;

// Parsed once, at first use, and shared by the tests. A missing or malformed file makes
// json::parse throw, which fails the test that asked.
const json &rule() {
  static const json table = [] {
    std::ifstream in(FRAME_BUFFER_RULE_JSON);
    return json::parse(in);
  }();
  return table;
}

// Four numbers in the table's order: width, height, bits, channels. A shorter array throws from
// at().
FrameGeometry geometry(const json &four) {
  return {four.at(0).get<std::uint32_t>(), four.at(1).get<std::uint32_t>(),
          four.at(2).get<std::uint32_t>(), four.at(3).get<std::uint32_t>()};
}

// The other tests loop over these lists and would pass on empty ones without checking anything.
TEST(FrameBufferRule, HasCasesOfBothKinds) {
  EXPECT_GE(rule().at("sizing").size(), 10u);
  EXPECT_GE(rule().at("geometry").size(), 10u);
}

TEST(FrameBufferRule, SizesEveryCaseAsTheTableSays) {
  for (const json &c : rule().at("sizing")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const ChipSize chip{c.at("chip").at(0).get<std::uint32_t>(),
                        c.at("chip").at(1).get<std::uint32_t>()};
    const auto size = morvax::client::frame_buffer_size(chip, geometry(c.at("frame")),
                                                        c.at("mem_length").get<std::uint32_t>());
    // A null buffer in the table means the rule must refuse. The size has to be 0 as well, so that
    // a caller who overlooks the fault allocates nothing.
    if (c.at("buffer").is_null()) {
      EXPECT_FALSE(size.ok()) << "sized " << size.bytes << " bytes";
      EXPECT_EQ(size.bytes, 0u);
    } else {
      EXPECT_TRUE(size.ok()) << morvax::client::describe(size.fault);
      EXPECT_EQ(size.bytes, c.at("buffer").get<std::uint64_t>());
    }
  }
}

TEST(FrameBufferRule, AcceptsOnlyTheFramesTheTableAccepts) {
  for (const json &c : rule().at("geometry")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // The request is what the settings ask for, the reported geometry what came back with the
    // frame; the buffer is in bytes.
    const auto fault = morvax::client::check_frame(
        geometry(c.at("request")), geometry(c.at("reported")), c.at("buffer").get<std::uint64_t>());
    EXPECT_EQ(fault == morvax::client::FrameFault::none, c.at("accepted").get<bool>())
        << morvax::client::describe(fault);
  }
}

// A refusal the settings alone decide does not depend on what the SDK says.
TEST(FrameBufferRule, SettingsRefusalsStandWhateverTheMemLength) {
  for (const json &c : rule().at("sizing")) {
    const ChipSize chip{c.at("chip").at(0).get<std::uint32_t>(),
                        c.at("chip").at(1).get<std::uint32_t>()};
    const FrameGeometry frame = geometry(c.at("frame"));
    // Only cases refused without any memory length are of interest here. Each must stay refused
    // for every length tried, from 0 to the largest 32-bit value.
    if (morvax::client::settings_frame_size(chip, frame).ok()) continue;
    SCOPED_TRACE(c.at("name").get<std::string>());
    for (std::uint32_t mem_length : {0u, 1u, 6144u, 0xFFFFFFFFu})
      EXPECT_FALSE(morvax::client::frame_buffer_size(chip, frame, mem_length).ok()) << mem_length;
  }
}

}  // namespace
