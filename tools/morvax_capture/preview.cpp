#include "preview.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace morvax_capture {

namespace {

constexpr double asinh_softening = 10.0;

std::uint32_t percentile(const std::vector<std::uint64_t> &histogram, std::uint64_t total,
                         double fraction)
{
    // The sample of rank fraction x (n - 1), counting from 0.
    auto target = static_cast<std::uint64_t>(fraction * static_cast<double>(total - 1));
    std::uint64_t seen = 0;
    for (std::uint32_t v = 0; v < histogram.size(); ++v) {
        seen += histogram[v];
        if (seen > target)
            return v;
    }
    return static_cast<std::uint32_t>(histogram.size() - 1);
}

}  // namespace

StretchRange stretch_range(const FrameView &frame, Stretch stretch)
{
    const std::size_t n = frame.samples();
    StretchRange range;
    if (n == 0)
        return range;
    std::vector<std::uint64_t> histogram(frame.sample_bytes() == 1 ? 256 : 65536, 0);
    for (std::size_t i = 0; i < n; ++i)
        ++histogram[frame.sample(i)];
    if (stretch == Stretch::automatic) {
        range.black = percentile(histogram, n, 0.005);
        range.white = percentile(histogram, n, 0.999);
    } else {
        auto first = std::find_if(histogram.begin(), histogram.end(), [](auto c) { return c; });
        auto last = std::find_if(histogram.rbegin(), histogram.rend(), [](auto c) { return c; });
        range.black = static_cast<std::uint32_t>(first - histogram.begin());
        range.white = static_cast<std::uint32_t>(histogram.rend() - last - 1);
    }
    return range;
}

std::vector<std::uint8_t> stretch_to_8bit(const FrameView &frame, Stretch stretch)
{
    const StretchRange range = stretch_range(frame, stretch);
    const double span = range.white > range.black ? range.white - range.black : 1.0;
    const bool soft = stretch != Stretch::linear;
    // One table entry per possible sample value: the stretch costs a lookup.
    std::vector<std::uint8_t> table(frame.sample_bytes() == 1 ? 256 : 65536);
    for (std::uint32_t v = 0; v < table.size(); ++v) {
        double x = v <= range.black ? 0.0 : v >= range.white ? 1.0 : (v - range.black) / span;
        if (soft)
            x = std::asinh(asinh_softening * x) / std::asinh(asinh_softening);
        table[v] = static_cast<std::uint8_t>(std::lround(x * 255.0));
    }
    std::vector<std::uint8_t> out(frame.samples());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = table[frame.sample(i)];
    return out;
}

std::string write_png(const std::string &path, const FrameView &frame, Stretch stretch,
                      bool overwrite)
{
    if (!frame.valid())
        return "the frame has no image to preview";
    // "x": never replace a file that appeared since the check.
    std::FILE *file = std::fopen(path.c_str(), overwrite ? "wb" : "wbx");
    if (!file) {
        if (errno == EEXIST)
            return path + " exists (use --overwrite to replace it)";
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    std::vector<std::uint8_t> pixels = stretch_to_8bit(frame, stretch);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::string error;
    if (!png || !info) {
        error = "cannot write " + path + ": libpng could not start";
    } else if (setjmp(png_jmpbuf(png))) {
        error = "cannot write " + path + ": libpng failed";
    } else {
        png_init_io(png, file);
        png_set_IHDR(png, info, frame.width, frame.height, 8,
                     frame.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        const std::size_t stride = std::size_t{frame.width} * frame.channels;
        for (std::uint32_t row = 0; row < frame.height; ++row)
            png_write_row(png, pixels.data() + row * stride);
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    if (std::fclose(file) != 0 && error.empty())
        error = "cannot write " + path + ": " + std::strerror(errno);
    if (!error.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return error;
}

}  // namespace morvax_capture
