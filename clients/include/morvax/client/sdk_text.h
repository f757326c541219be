// The SDK's texts (camera identifiers, read-mode and trigger names): it
// writes at most MORVAX_TEXT_BUFFER_SIZE bytes and need not end them with a
// NUL, so nothing here reads past that many.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "morvax_wrapper.h"

namespace morvax::client {

inline constexpr std::size_t sdk_text_size = MORVAX_TEXT_BUFFER_SIZE;

// A buffer to hand the SDK: sdk_text_size bytes it may write, zero-filled
// first, and one more that it never writes, so the text always ends inside
// the buffer (an identifier passed back to C_OpenMORVAX included).
class SdkText {
 public:
  SdkText() = default;
  // A text of the caller's (an identifier to open), cut at sdk_text_size bytes.
  explicit SdkText(std::string_view text);

  // For the SDK to write into: sdk_text_size bytes.
  char *buffer() { return bytes_; }
  // NUL-terminated, for the SDK to read.
  char *c_str() { return bytes_; }
  const char *c_str() const { return bytes_; }

  // The text up to its NUL, at most sdk_text_size bytes.
  std::string_view view() const;
  std::string str() const { return std::string(view()); }
  bool empty() const { return bytes_[0] == '\0'; }

  void clear();

 private:
  char bytes_[sdk_text_size + 1] = {};
};

// A text as a message or a report line shows it: each control byte (below
// 0x20, and 0x7F) as "\xHH", so that no SDK text can end a line early or
// reach a terminal as an escape sequence; every other byte as it is. On the
// stack, so that showing one allocates nothing.
struct PrintableText {
  char text[4 * sdk_text_size + 1];
  const char *c_str() const { return text; }
};
// At most sdk_text_size bytes of `text` are shown.
PrintableText printable(std::string_view text);
inline PrintableText printable(const SdkText &text) {
  return printable(text.view());
}

// The text at `buffer` (sdk_text_size bytes the SDK wrote), up to its NUL.
std::string_view sdk_text_view(const char *buffer);

}  // namespace morvax::client
