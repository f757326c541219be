// The renderer against the checksum table recorded from the reference
// renderer (data/frame_checksums.json): every frame byte for byte.
#include <fstream>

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

TEST(FrameChecksums, EveryRecordedFrameIsReproduced) {
  const json table = recorded_table();
  const auto cases = checksum_cases();
  ASSERT_EQ(table.size(), cases.size()) << "the table and the cases differ: record it again";
  for (const ChecksumCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(table.contains(c.name));
    FrameRenderer renderer;
    std::vector<std::uint8_t> frame(c.settings.bytes());
    for (const std::uint32_t number : c.frame_numbers) {
      renderer.render(c.settings, number, frame.data());
      EXPECT_EQ(hex(frame_checksum(frame.data(), frame.size())),
                table.at(c.name).at(std::to_string(number)).get<std::string>())
          << "frame " << number;
    }
  }
}

}  // namespace
}  // namespace sim_tests
