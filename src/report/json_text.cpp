#include "json_text.h"

#include <cstdint>

namespace {

void AppendEscape(HeldReportLines& out, std::uint32_t unit) {
  constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15],
                          kHex[(unit >> 4) & 15], kHex[unit & 15]};
  AppendJsonText(out, std::string_view(escape, 6));
}

// The character at `utf8[i]`, well formed (no overlong form, no surrogate, nothing beyond
// U+10FFFF), and its length in bytes; U+FFFD and 1 for anything else.
std::uint32_t NextCharacter(std::string_view utf8, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[i + k]); };
  const unsigned first = byte(0);
  length = 1;
  std::size_t count = 0;
  std::uint32_t point = 0;
  std::uint32_t least = 0;
  if (first < 0x80) return first;
  if ((first & 0xE0) == 0xC0) {
    count = 2, point = first & 0x1F, least = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    count = 3, point = first & 0x0F, least = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    count = 4, point = first & 0x07, least = 0x10000;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text consumes only its lead byte, so the bytes after it
  // are judged on their own.
  if (i + count > utf8.size()) return 0xFFFD;
  for (std::size_t k = 1; k < count; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0xFFFD;
    point = (point << 6) | (byte(k) & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, below the 0x80 least, and becomes U+FFFD.
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0xFFFD;
  length = count;
  return point;
}

}  // namespace

void AppendJsonText(HeldReportLines& out, std::string_view text) {
  WriteBytes({nullptr, &out}, text.data(), text.size());
}

void AppendJsonString(HeldReportLines& out, std::string_view utf8) {
  AppendJsonText(out, "\"");
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t length = 1;
    const std::uint32_t point = NextCharacter(utf8, i, length);
    i += length;
    if (point == '"' || point == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(point)};
      AppendJsonText(out, std::string_view(escaped, 2));
    } else if (point >= 0x20 && point < 0x7F) {
      const char plain = static_cast<char>(point);
      AppendJsonText(out, std::string_view(&plain, 1));
    } else if (point < 0x10000) {
      AppendEscape(out, point);
    } else {
      AppendEscape(out, 0xD800 + ((point - 0x10000) >> 10));
      AppendEscape(out, 0xDC00 + ((point - 0x10000) & 0x3FF));
    }
  }
  AppendJsonText(out, "\"");
}
