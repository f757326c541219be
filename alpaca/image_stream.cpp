#include "image_stream.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace morvax_alpaca {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::int32_t kInt32 = 2, kUInt16 = 8, kByte = 6;

void put_int32(std::uint8_t *out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(u >> (8 * i));
}

void write_header(std::uint8_t *out, int error, Transaction t, std::int32_t transmission,
                  std::int32_t x, std::int32_t y) {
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

// The frame's sample at (x, y).
inline std::uint32_t sample(const Frame &f, std::size_t x, std::size_t y) {
  const std::size_t i = y * f.width + x;
  if (f.bits <= 8) return f.bytes[i];
  std::uint16_t v;
  std::memcpy(&v, f.bytes.data() + 2 * i, 2);
  return v;
}

class BytesStream final : public ImageStream {
 public:
  BytesStream(std::shared_ptr<const Image> image, Transaction t)
      : image_(std::move(image)), t_(t) {}

  std::uint64_t size() const override {
    const Frame &f = image_->frame;
    return kHeaderBytes + std::uint64_t{f.width} * f.height * (f.bits <= 8 ? 1 : 2);
  }

  std::size_t next(std::uint8_t *out, std::size_t capacity) override {
    const Frame &f = image_->frame;
    const std::size_t bps = f.bits <= 8 ? 1 : 2;
    std::size_t written = 0;
    if (!header_done_) {
      write_header(out, 0, t_, bps == 1 ? kByte : kUInt16, f.width, f.height);
      header_done_ = true;
      written = kHeaderBytes;
    }
    // Whole columns (all of one X) go out at a time; the rows are walked in
    // step so that each row's few samples are read together.
    const std::size_t column = std::size_t{f.height} * bps;
    const std::size_t columns = std::min<std::size_t>((capacity - written) / column, f.width - x_);
    std::uint8_t *dst = out + written;
    const std::size_t x0 = x_;
    if (bps == 2) {
      for (std::size_t y = 0; y < f.height; ++y) {
        const std::uint8_t *row = f.bytes.data() + 2 * (y * f.width + x0);
        for (std::size_t c = 0; c < columns; ++c)
          std::memcpy(dst + c * column + 2 * y, row + 2 * c, 2);
      }
    } else {
      for (std::size_t y = 0; y < f.height; ++y) {
        const std::uint8_t *row = f.bytes.data() + (y * f.width + x0);
        for (std::size_t c = 0; c < columns; ++c) dst[c * column + y] = row[c];
      }
    }
    x_ += columns;
    return written + columns * column;
  }

 private:
  std::shared_ptr<const Image> image_;
  Transaction t_;
  bool header_done_ = false;
  std::size_t x_ = 0;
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

  std::size_t next(std::uint8_t *out, std::size_t capacity) override {
    const Frame &f = image_->frame;
    char *p = reinterpret_cast<char *>(out);
    char *const end = p + capacity;
    if (done_) return 0;
    if (x_ == 0 && !head_.empty()) {
      std::memcpy(p, head_.data(), head_.size());
      p += head_.size();
      head_.clear();
    }
    // A column is at most "[", 5 digits and a comma a sample, "]," .
    const std::size_t column = std::size_t{f.height} * 6 + 3;
    while (x_ < f.width && std::size_t(end - p) >= column) {
      if (x_) *p++ = ',';
      *p++ = '[';
      for (std::size_t y = 0; y < f.height; ++y) {
        if (y) *p++ = ',';
        p = std::to_chars(p, end, sample(f, x_, y)).ptr;
      }
      *p++ = ']';
      ++x_;
    }
    if (x_ == f.width && std::size_t(end - p) >= tail_.size()) {
      std::memcpy(p, tail_.data(), tail_.size());
      p += tail_.size();
      done_ = true;
    }
    return std::size_t(p - reinterpret_cast<char *>(out));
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
  std::string out(kHeaderBytes, '\0');
  write_header(reinterpret_cast<std::uint8_t *>(out.data()), number, transaction, 0, 0, 0);
  return out + message;
}

}  // namespace morvax_alpaca
