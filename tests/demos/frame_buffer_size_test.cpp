// The frame buffer's size: two bytes per pixel, within the SDK's 32-bit
// byte counts, computed without wrapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "frame_buffer.h"

namespace {

using morvax_demo::frame_buffer_size;
using morvax_demo::FrameSizeFault;

struct SizeCase {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t bytes;
  FrameSizeFault fault;
};

const SizeCase size_cases[] = {
    {8, 4, 64, FrameSizeFault::none},
    {1, 1, 2, FrameSizeFault::none},
    {64, 48, 6144, FrameSizeFault::none},
    {0, 0, 0, FrameSizeFault::zero},
    {0, 48, 0, FrameSizeFault::zero},
    {64, 0, 0, FrameSizeFault::zero},
    {0, 0xFFFFFFFF, 0, FrameSizeFault::zero},
    // The largest frames that fit: 2 x 2147483647 bytes.
    {1, 0x7FFFFFFF, 0xFFFFFFFE, FrameSizeFault::none},
    {0x7FFFFFFF, 1, 0xFFFFFFFE, FrameSizeFault::none},
    {65535, 32768, 4294901760, FrameSizeFault::none},
    {46340, 46340, 4294791200, FrameSizeFault::none},
    // 2^32 bytes and more: products that wrap in 32-bit arithmetic (to 0,
    // 0, 0, 2, ...), the last one even in 64 bits.
    {1, 0x80000000, 0, FrameSizeFault::exceeds_32_bits},
    {65536, 32768, 0, FrameSizeFault::exceeds_32_bits},
    {32768, 65536, 0, FrameSizeFault::exceeds_32_bits},
    {0x80000001, 0x80000001, 0, FrameSizeFault::exceeds_32_bits},
    {46341, 46341, 0, FrameSizeFault::exceeds_32_bits},
    {0xFFFFFFFF, 0xFFFFFFFF, 0, FrameSizeFault::exceeds_32_bits},
};

void PrintTo(const SizeCase &c, std::ostream *out) {
  *out << c.width << " x " << c.height;
}

std::string size_case_name(const ::testing::TestParamInfo<SizeCase> &info) {
  return std::to_string(info.param.width) + "_x_" + std::to_string(info.param.height);
}

class FrameBufferSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FrameBufferSize, IsTwoBytesPerPixelWithin32Bits) {
  const SizeCase &c = GetParam();
  const auto size = frame_buffer_size(c.width, c.height);
  EXPECT_EQ(size.fault, c.fault) << c.width << " x " << c.height;
  EXPECT_EQ(size.bytes, c.bytes) << c.width << " x " << c.height;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameBufferSize, ::testing::ValuesIn(size_cases), size_case_name);

}  // namespace
