// Writes the checksum table of the frames of frame_checksum_cases.h, as the
// renderer of this build makes them (one thread), to the file named by its
// argument. Run it only to record a renderer whose bytes are the reference.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame_checksum_cases.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: record_frame_checksums OUTPUT.json\n";
    return 2;
  }
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const sim_tests::ChecksumCase &c : sim_tests::checksum_cases()) {
    morvax_sim::FrameRenderer renderer;
    std::vector<std::uint8_t> frame(c.settings.bytes());
    nlohmann::ordered_json sums = nlohmann::ordered_json::object();
    for (const std::uint32_t number : c.frame_numbers) {
      renderer.render(c.settings, number, frame.data());
      char hex[24];
      std::snprintf(
          hex, sizeof hex, "%016llx",
          static_cast<unsigned long long>(sim_tests::frame_checksum(frame.data(), frame.size())));
      sums[std::to_string(number)] = hex;
    }
    table[c.name] = std::move(sums);
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << table.dump(2) << '\n';
  return out ? 0 : 1;
}
