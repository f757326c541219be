// The renderer against the checksum table recorded from the reference
// renderer (data/frame_checksums.json): every frame byte for byte.
#include <fstream>
#include <thread>

#include "frame_checksum_cases.h"
#include "sim_test_support.h"

namespace sim_tests {
namespace {

json recorded_table() {
  std::ifstream in(std::filesystem::path(SIM_TEST_DATA_DIR) / "frame_checksums.json");
  EXPECT_TRUE(in) << "no checksum table in " << SIM_TEST_DATA_DIR;
  return in ? json::parse(in) : json::object();
}

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// 0 is the renderer's own choice; the rest, 1 to more threads than a frame
// has bands of rows for the small cases.
class FrameChecksums : public ::testing::TestWithParam<unsigned> {};

TEST_P(FrameChecksums, EveryRecordedFrameIsReproduced) {
  const json table = recorded_table();
  const auto cases = checksum_cases();
  ASSERT_EQ(table.size(), cases.size()) << "the table and the cases differ: record it again";
  for (const ChecksumCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(table.contains(c.name));
    FrameRenderer renderer(GetParam());
    std::vector<std::uint8_t> frame(c.settings.bytes());
    for (const std::uint32_t number : c.frame_numbers) {
      renderer.render(c.settings, number, frame.data());
      EXPECT_EQ(hex(frame_checksum(frame.data(), frame.size())),
                table.at(c.name).at(std::to_string(number)).get<std::string>())
          << "frame " << number;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, FrameChecksums,
                         ::testing::Values(0u, 1u, 2u, 3u, 4u, 5u, 8u, 16u),
                         [](const auto &info) { return "threads_" + std::to_string(info.param); });

// Frames prepared ahead render the same bytes, and two renderers sharing the
// helper threads at once each get their own frame whole.
TEST(FrameChecksumsTogether, PreparedAheadAndSideBySide) {
  const json table = recorded_table();
  const auto cases = checksum_cases();
  const ChecksumCase &mono = cases.at(0), &colour = cases.at(11);
  std::vector<std::uint8_t> a(mono.settings.bytes()), b(colour.settings.bytes());
  FrameRenderer first(4), second(4);
  first.prepare_for(mono.settings);
  for (int round = 0; round < 5; ++round) {
    std::thread other([&] { second.render(colour.settings, 1, b.data()); });
    first.render(mono.settings, 1, a.data());
    other.join();
    EXPECT_EQ(hex(frame_checksum(a.data(), a.size())), table.at(mono.name).at("1"));
    EXPECT_EQ(hex(frame_checksum(b.data(), b.size())), table.at(colour.name).at("1"));
  }
}

}  // namespace
}  // namespace sim_tests
