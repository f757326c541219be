// The settings' frame of the demos' settings (16 bits, one channel, the
// whole chip): two bytes per pixel, within one read's 32-bit byte count,
// computed without wrapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "morvax/client/frame_buffer.h"

namespace {

using morvax::client::BufferFault;
using morvax::client::settings_frame_size;

struct SizeCase {
  std::uint32_t width;
  std::uint32_t height;
  std::uint64_t bytes;
  BufferFault fault;
};

const SizeCase size_cases[] = {
    {8, 4, 64, BufferFault::none},
    {1, 1, 2, BufferFault::none},
    {64, 48, 6144, BufferFault::none},
    {0, 0, 0, BufferFault::empty_frame},
    {0, 48, 0, BufferFault::empty_frame},
    {64, 0, 0, BufferFault::empty_frame},
    {0, 0xFFFFFFFF, 0, BufferFault::empty_frame},
    // The largest frames that fit: 2 x 2147483647 bytes.
    {1, 0x7FFFFFFF, 0xFFFFFFFE, BufferFault::none},
    {0x7FFFFFFF, 1, 0xFFFFFFFE, BufferFault::none},
    {65535, 32768, 4294901760, BufferFault::none},
    {46340, 46340, 4294791200, BufferFault::none},
    // 2^32 bytes and more: products that wrap in 32-bit arithmetic (to 0,
    // 0, 0, 2, ...), the last one even in 64 bits.
    {1, 0x80000000, 0, BufferFault::beyond_one_read},
    {65536, 32768, 0, BufferFault::beyond_one_read},
    {32768, 65536, 0, BufferFault::beyond_one_read},
    {0x80000001, 0x80000001, 0, BufferFault::beyond_one_read},
    {46341, 46341, 0, BufferFault::beyond_one_read},
    {0xFFFFFFFF, 0xFFFFFFFF, 0, BufferFault::beyond_one_read},
};

void PrintTo(const SizeCase &c, std::ostream *out) {
  *out << c.width << " x " << c.height;
}

std::string size_case_name(const ::testing::TestParamInfo<SizeCase> &info) {
  return std::to_string(info.param.width) + "_x_" + std::to_string(info.param.height);
}

class WholeChipFrame : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WholeChipFrame, IsTwoBytesPerPixelWithin32Bits) {
  const SizeCase &c = GetParam();
  const auto size = settings_frame_size({c.width, c.height}, {c.width, c.height, 16, 1});
  EXPECT_EQ(size.fault, c.fault) << c.width << " x " << c.height;
  EXPECT_EQ(size.bytes, c.bytes) << c.width << " x " << c.height;
}

INSTANTIATE_TEST_SUITE_P(Sizes, WholeChipFrame, ::testing::ValuesIn(size_cases), size_case_name);

}  // namespace
