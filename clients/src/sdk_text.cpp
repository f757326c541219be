/*
 * Carries text between the SDK's fixed-size buffers and string views: input is cut at
 * sdk_text_size bytes, and reading back ends at the first NUL.
 */
#include "morvax/client/sdk_text.h"

#include <algorithm>
#include <cstring>

namespace morvax::client {

SdkText::SdkText(std::string_view text) {
  const std::size_t n = std::min(text.size(), sdk_text_size);
  std::memcpy(bytes_, text.data(), n);
}

std::string_view SdkText::view() const {
  return sdk_text_view(bytes_);
}

void SdkText::clear() {
  std::memset(bytes_, 0, sizeof bytes_);
}

std::string_view sdk_text_view(const char *buffer) {
  // A text that fills the buffer has no NUL, so the search is bounded and the full size becomes
  // the length.
  const void *nul = std::memchr(buffer, '\0', sdk_text_size);
  const std::size_t n = nul == nullptr
                            ? sdk_text_size
                            : static_cast<std::size_t>(static_cast<const char *>(nul) - buffer);
  return {buffer, n};
}

PrintableText printable(std::string_view text) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  PrintableText shown;
  char *to = shown.text;
  const std::size_t n = std::min(text.size(), sdk_text_size);
  for (std::size_t i = 0; i < n && text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Control bytes take four characters, so a newline shows as \x0A; bytes from 0x80 up pass
    // unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      *to++ = '\\';
      *to++ = 'x';
      *to++ = hex_digits[byte >> 4];
      *to++ = hex_digits[byte & 0xF];
    } else {
      *to++ = static_cast<char>(byte);
    }
  }
  *to = '\0';
  return shown;
}

}  // namespace morvax::client
