/*
 * Sends an image held column by column as the body of an HTTP answer, in a binary or a JSON form,
 * and converts camera rows to that column order. The caller provides scratch_size() bytes of
 * scratch and calls next() until it returns an empty piece. The binary stream writes its header
 * into the scratch and then hands out parts of the image itself, while the JSON stream formats as
 * many whole columns as fit. Both keep their position between calls, so one stream serves one
 * download, and both share ownership of the image.
 */
#include "image_stream.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace morvax_alpaca {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::int32_t kInt32 = 2, kUInt16 = 8, kByte = 6;

void put_int32(std::uint8_t *out, std::int32_t v) {
  // Low byte first on any machine: 44 goes out as 2C 00 00 00. The unsigned copy keeps a negative
  // value's bits.
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(u >> (8 * i));
}

void write_header(std::uint8_t *out, int error, Transaction t, std::int32_t transmission,
                  std::int32_t x, std::int32_t y) {
  // The fifth field is where the data starts, right after these 11 fields of 4 bytes. An error
  // sets the rank to 0. Transaction numbers keep their bits through the signed cast, so 4294967295
  // is sent as FF FF FF FF.
  const std::int32_t fields[11] = {1,
                                   error,
                                   std::int32_t(t.client),
                                   std::int32_t(t.server),
                                   44,
                                   kInt32,
                                   transmission,
                                   error ? 0 : 2,
                                   x,
                                   y,
                                   0};
  for (int i = 0; i < 11; ++i) put_int32(out + 4 * i, fields[i]);
}

}  // namespace

// The frame is walked in bands of rows, which stay in the cache while every
// column takes its part of them; 16-bit samples go eight by eight through
// SSE2 registers.
void transpose(const std::uint8_t *rows, std::size_t width, std::size_t height, std::size_t bps,
               std::uint8_t *out) {
  const std::size_t h = height, columns = width;
  // The sample at column c, row y moves from y * stride + c * bps to c * column + y * bps. With
  // width 3, height 2 and 2 bytes a sample, stride is 6 and column is 4, so column 1 of row 0 goes
  // from byte 2 to byte 4.
  const std::size_t stride = width * bps, column = h * bps;
  const std::uint8_t *const frame = rows;
  auto scalar = [&](std::size_t c0, std::size_t c1, std::size_t y0, std::size_t y1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::uint8_t *src = frame + y0 * stride + c * bps;
      std::uint8_t *to = out + c * column + y0 * bps;
      if (bps == 2) {
        for (std::size_t y = y0; y < y1; ++y, to += 2, src += stride) std::memcpy(to, src, 2);
      } else {
        for (std::size_t y = y0; y < y1; ++y, src += stride) *to++ = *src;
      }
    }
  };
#if defined(__SSE2__)
  if (bps == 2) {
    // Bands of 32 rows: each column then gets 64 bytes at a time, a whole
    // cache line, from four 8 x 8 blocks.
    constexpr std::size_t band = 32;
    // Rounded down to whole blocks: 100 rows by 30 columns gives 96 and 24. Columns 24 to 29 are
    // finished by scalar() within each band, rows 96 to 99 after the last.
    const std::size_t whole_rows = h / band * band, whole_columns = columns / 8 * 8;
    for (std::size_t y0 = 0; y0 < whole_rows; y0 += band) {
      for (std::size_t c = 0; c < whole_columns; c += 8) {
        for (std::size_t y = y0; y < y0 + band; y += 8) {
          const std::uint8_t *src = frame + y * stride + c * 2;
          __m128i a[8], b[8], d[8];
          for (int i = 0; i < 8; ++i)
            a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i * stride));
          // Three rounds of interleaving turn eight rows into eight columns. This one pairs
          // neighbouring rows, so b[0] holds columns 0 to 3 of rows 0 and 1, and b[1] their
          // columns 4 to 7.
          for (int i = 0; i < 4; ++i) {
            b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
            b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
          }
          // Now four rows are joined: c0 has columns 0 and 1 of rows 0 to 3, c4 the same columns
          // of rows 4 to 7.
          const __m128i c0 = _mm_unpacklo_epi32(b[0], b[2]), c1 = _mm_unpackhi_epi32(b[0], b[2]),
                        c2 = _mm_unpacklo_epi32(b[1], b[3]), c3 = _mm_unpackhi_epi32(b[1], b[3]),
                        c4 = _mm_unpacklo_epi32(b[4], b[6]), c5 = _mm_unpackhi_epi32(b[4], b[6]),
                        c6 = _mm_unpacklo_epi32(b[5], b[7]), c7 = _mm_unpackhi_epi32(b[5], b[7]);
          // Joining the halves leaves in d[i] eight samples of column c + i, from row y down.
          d[0] = _mm_unpacklo_epi64(c0, c4), d[1] = _mm_unpackhi_epi64(c0, c4);
          d[2] = _mm_unpacklo_epi64(c1, c5), d[3] = _mm_unpackhi_epi64(c1, c5);
          d[4] = _mm_unpacklo_epi64(c2, c6), d[5] = _mm_unpackhi_epi64(c2, c6);
          d[6] = _mm_unpacklo_epi64(c3, c7), d[7] = _mm_unpackhi_epi64(c3, c7);
          for (int i = 0; i < 8; ++i)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (c + i) * column + y * 2), d[i]);
        }
      }
      scalar(whole_columns, columns, y0, y0 + band);
    }
    scalar(0, columns, whole_rows, h);
    return;
  }
#endif
  // Taken by 8-bit samples, and by 16-bit ones without SSE2: 20 rows go as 8, 8 and 4.
  for (std::size_t y = 0; y < h; y += 8) scalar(0, columns, y, std::min<std::size_t>(y + 8, h));
}

namespace {

class BytesStream final : public ImageStream {
 public:
  BytesStream(std::shared_ptr<const Image> image, Transaction t)
      : image_(std::move(image)), t_(t) {}

  std::uint64_t size() const override { return kHeaderBytes + image_->samples.size(); }
  std::size_t scratch_size() const override { return kHeaderBytes; }

  // The header, then the image as it is: its samples are already in the
  // order ImageBytes sends them.
  std::span<const std::uint8_t> next(std::span<std::uint8_t> scratch) override {
    const Image &i = *image_;
    if (!header_done_) {
      header_done_ = true;
      write_header(scratch.data(), 0, t_, i.bits <= 8 ? kByte : kUInt16, i.width, i.height);
      return scratch.first(kHeaderBytes);
    }
    // At the end n is 0, and the empty piece tells the caller to stop. With pieces of 4 MiB, 10
    // MiB of samples go as 4, 4 and 2.
    const std::size_t n = std::min(kPiece, i.samples.size() - at_);
    const std::span<const std::uint8_t> piece(i.samples.data() + at_, n);
    at_ += n;
    return piece;
  }

 private:
  static constexpr std::size_t kPiece = 4 << 20;
  std::shared_ptr<const Image> image_;
  Transaction t_;
  bool header_done_ = false;
  std::size_t at_ = 0;
};

class JsonStream final : public ImageStream {
 public:
  JsonStream(std::shared_ptr<const Image> image, Transaction t) : image_(std::move(image)) {
    head_ = R"({"Type":2,"Rank":2,"Value":[)";
    tail_ = R"(],"ErrorNumber":0,"ErrorMessage":"","ClientTransactionID":)" +
            std::to_string(t.client) + R"(,"ServerTransactionID":)" + std::to_string(t.server) +
            "}";
  }

  std::uint64_t size() const override { return 0; }
  // Small enough for the allocator to reuse from its heap: a piece of 512
  // KiB kept a megabyte resident after the JSON downloads (glibc maps one
  // that large, then raises its threshold and keeps the next in a thread's
  // heap).  At least the opening, one column and the closing.
  std::size_t scratch_size() const override {
    // The opening and one column have to fit together, since a call that wrote nothing would
    // return an empty piece and end the answer early. A height of 3000 needs at most 18003 bytes a
    // column.
    return std::max<std::size_t>(
        64 * 1024, std::size_t{image_->height} * 6 + 3 + head_.size() + tail_.size() + 1);
  }

  std::span<const std::uint8_t> next(std::span<std::uint8_t> scratch) override {
    const Image &i = *image_;
    char *const begin = reinterpret_cast<char *>(scratch.data());
    char *p = begin;
    char *const end = p + scratch.size();
    if (done_) return {};
    if (x_ == 0 && !head_.empty()) {
      std::memcpy(p, head_.data(), head_.size());
      p += head_.size();
      head_.clear();
    }
    // A column is at most "," "[", 5 digits and a comma a sample, "]".
    const std::size_t column = std::size_t{i.height} * 6 + 3;
    const std::size_t bps = i.bits <= 8 ? 1 : 2;
    while (x_ < i.width && std::size_t(end - p) >= column) {
      if (x_) *p++ = ',';
      *p++ = '[';
      const std::uint8_t *s = i.samples.data() + x_ * i.height * bps;
      for (std::size_t y = 0; y < i.height; ++y) {
        if (y) *p++ = ',';
        // Samples are read low byte first: the bytes 34 12 become 0x1234, written as 4660.
        std::uint32_t v = s[y * bps];
        if (bps == 2) v |= std::uint32_t{s[y * bps + 1]} << 8;
        p = std::to_chars(p, end, v).ptr;
      }
      *p++ = ']';
      ++x_;
    }
    // If the closing does not fit behind the last column, it goes alone in the next piece. done_
    // then makes the call after it return empty.
    if (x_ == i.width && std::size_t(end - p) >= tail_.size()) {
      std::memcpy(p, tail_.data(), tail_.size());
      p += tail_.size();
      done_ = true;
    }
    return scratch.first(std::size_t(p - begin));
  }

 private:
  std::shared_ptr<const Image> image_;
  std::string head_, tail_;
  std::size_t x_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ImageStream> image_bytes_stream(std::shared_ptr<const Image> image,
                                                Transaction transaction) {
  return std::make_unique<BytesStream>(std::move(image), transaction);
}

std::unique_ptr<ImageStream> image_json_stream(std::shared_ptr<const Image> image,
                                               Transaction transaction) {
  return std::make_unique<JsonStream>(std::move(image), transaction);
}

std::string image_bytes_error(int number, const std::string &message, Transaction transaction) {
  // The message starts at byte 44, where the header says the data begins.
  std::string out(kHeaderBytes, '\0');
  write_header(reinterpret_cast<std::uint8_t *>(out.data()), number, transaction, 0, 0, 0);
  return out + message;
}

}  // namespace morvax_alpaca
