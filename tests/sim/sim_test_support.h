// Helpers for the simulator's tests: a Simulator on a clock the test drives,
// started from a scenario written into the test's own directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/test_directory.h"
#include "morvax_sim.h"
#include "simulator.h"

namespace sim_tests {

using namespace morvax_sim;
using nlohmann::json;

// A fresh directory for the running test.
inline std::filesystem::path test_directory() {
  return test_support::fresh_test_directory(SIM_TEST_WORK_ROOT);
}

inline void write_file(const std::filesystem::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> read_lines(const std::filesystem::path &path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline MORVAX_HANDLE handle_of(std::uint64_t value) {
  return reinterpret_cast<MORVAX_HANDLE>(static_cast<std::uintptr_t>(value));
}

// A frame buffer with guard bytes on both sides, to see that a read writes
// its frame's bytes and nothing else.
class GuardedBuffer {
 public:
  static constexpr std::size_t guard = 64;
  static constexpr std::uint8_t guard_byte = 0xA5;
  explicit GuardedBuffer(std::size_t size, std::uint8_t fill = 0x5A)
      : bytes_(size + 2 * guard, fill), size_(size) {
    for (std::size_t i = 0; i < guard; ++i) bytes_[i] = bytes_[guard + size + i] = guard_byte;
  }
  std::uint8_t *data() { return bytes_.data() + guard; }
  const std::uint8_t *data() const { return bytes_.data() + guard; }
  std::size_t size() const { return size_; }
  bool guards_intact() const {
    for (std::size_t i = 0; i < guard; ++i)
      if (bytes_[i] != guard_byte || bytes_[guard + size_ + i] != guard_byte) return false;
    return true;
  }
  // Bytes of the frame area still holding `fill`, from the end backwards.
  std::size_t untouched_tail(std::uint8_t fill = 0x5A) const {
    std::size_t n = 0;
    while (n < size_ && data()[size_ - 1 - n] == fill) ++n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t size_;
};

struct Geometry {
  std::uint32_t width = 0, height = 0, bits = 0, channels = 0;
  bool operator==(const Geometry &) const = default;
};
inline std::ostream &operator<<(std::ostream &out, const Geometry &g) {
  return out << g.width << "x" << g.height << " " << g.bits << " bits " << g.channels << " ch";
}

// A test with a simulator of its own. The clock is virtual: waits jump it
// forward, live polls do not unless `polls_jump`.
class SimTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = test_directory();
  std::shared_ptr<VirtualClock> clock;
  std::vector<std::string> errors;
  std::vector<double> scales;  // the time scales asked for
  std::unique_ptr<Simulator> sim;

  // A simulator that reads `file`, on `clock`.
  std::unique_ptr<Simulator> make_simulator(const std::filesystem::path &file,
                                            std::shared_ptr<VirtualClock> on) {
    SimulatorOptions options;
    options.scenario_file = file;
    options.read_environment = false;
    options.make_clock = [this, on](double scale) {
      scales.push_back(scale);
      return on;
    };
    options.report_error = [this](const std::string &line) { errors.push_back(line); };
    return std::make_unique<Simulator>(options);
  }

  // Writes `scenario` to scenario.json and starts the SDK on it.
  std::uint32_t start(const std::string &scenario = "{}", bool polls_jump = false) {
    clock = std::make_shared<VirtualClock>(polls_jump);
    const std::filesystem::path file = dir / "scenario.json";
    write_file(file, scenario);
    sim = make_simulator(file, clock);
    return sim->InitMORVAXResource();
  }

  // Scans and opens camera `index`; fails the test when it cannot.
  MORVAX_HANDLE open(std::uint32_t index = 0) {
    sim->ScanMORVAX();
    char id[MORVAX_TEXT_BUFFER_SIZE + 1] = {};
    EXPECT_EQ(sim->GetMORVAXId(index, id), MORVAX_SIM_OK);
    MORVAX_HANDLE h = sim->OpenMORVAX(id);
    EXPECT_NE(h, nullptr) << "camera " << index << " (" << id << ") did not open";
    return h;
  }

  // Starts and opens camera 0 on `scenario`.
  MORVAX_HANDLE start_and_open(const std::string &scenario = "{}", bool polls_jump = false) {
    EXPECT_EQ(start(scenario, polls_jump), MORVAX_SIM_OK) << (errors.empty() ? "" : errors.back());
    return open();
  }

  std::uint32_t single_frame(MORVAX_HANDLE h, Geometry &g, std::uint8_t *data) {
    const std::uint32_t status = sim->ExpMORVAXSingleFrame(h);
    if (status != MORVAX_SIM_OK) return status;
    return sim->GetMORVAXSingleFrame(h, &g.width, &g.height, &g.bits, &g.channels, data);
  }
  std::uint32_t live_frame(MORVAX_HANDLE h, Geometry &g, std::uint8_t *data) {
    return sim->GetMORVAXLiveFrame(h, &g.width, &g.height, &g.bits, &g.channels, data);
  }

  std::vector<json> journal(const std::string &name = "run.journal") {
    std::vector<json> entries;
    for (const std::string &line : read_lines(dir / name)) entries.push_back(json::parse(line));
    return entries;
  }
};

// Mean of the 16-bit samples of a frame, the stamp left out.
inline double mean16(const std::uint8_t *data, std::size_t bytes) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = MORVAX_SIM_STAMP_BYTES; i + 1 < bytes; i += 2, ++n) {
    std::uint16_t v;
    std::memcpy(&v, data + i, 2);
    sum += v;
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

}  // namespace sim_tests
