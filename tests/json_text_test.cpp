#include "json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct JsonCase {
  const char* name;
  std::string_view utf8;
  std::string_view json;
};

// Written as ASCII, the way every JSON parser reads it back to the text given, whatever code
// page a console decodes it with.
TEST(JsonString, EscapesWhatJsonAsksAndWritesEveryOtherCharacterAsAscii) {
  const JsonCase cases[] = {
      {"plain text", "flash.exe", R"("flash.exe")"},
      {"quotes and backslashes", R"(a"b\c)", R"("a\"b\\c")"},
      {"control characters", std::string_view("\t\n\x01\x1f\x7f", 5),
       R"("\u0009\u000a\u0001\u001f\u007f")"},
      {"two, three and four bytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
       R"("\u00fc\u20ac\ud83d\ude00")"},
      {"a byte that starts nothing", "a\x80z", R"("a\ufffdz")"},
      {"a character cut short", "a\xC3", R"("a\ufffd")"},
      {"an overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"a surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond the last character", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"nothing", "", R"("")"},
  };
  for (const JsonCase& c : cases) {
    HeldReportLines out;
    AppendJsonString(out, c.utf8);
    EXPECT_EQ(std::string_view(out.bytes, out.size), c.json) << c.name;
  }
}

}  // namespace
