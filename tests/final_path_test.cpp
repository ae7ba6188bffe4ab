#include "final_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The platform compares names without regard to case; ASCII is all these names hold.
bool SameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

struct FinalNameCase {
  const char* name;
  std::u16string_view finalName;  // as GetFinalPathNameByHandleW gives it
  std::u16string_view askedLong;  // as GetLongPathNameW gives the path asked for
  bool same;
};

// Names as Windows gives them, which Wine's GetFinalPathNameByHandleW (it resolves no link)
// never shows: a short name's long form, a junction's or a link's target, a share.
TEST(FinalName, IsTheFileAskedOnlyWhenNothingOnTheWayLedElsewhere) {
  const FinalNameCase cases[] = {
      {"a drive's file", u"\\\\?\\C:\\Logs\\run.txt", u"C:\\Logs\\run.txt", true},
      {"in another case", u"\\\\?\\C:\\Logs\\Run.TXT", u"c:\\logs\\run.txt", true},
      {"a short name, in its long form",
       u"\\\\?\\C:\\Users\\Administrator\\run.txt",
       u"C:\\Users\\Administrator\\run.txt", true},
      {"a junction's target", u"\\\\?\\C:\\Windows\\System32\\run.txt", u"C:\\Logs\\run.txt",
       false},
      {"a link to a file of another name", u"\\\\?\\C:\\Logs\\other.txt", u"C:\\Logs\\run.txt",
       false},
      {"a share", u"\\\\?\\UNC\\server\\share\\run.txt", u"\\\\server\\share\\run.txt", true},
      {"a share the asked drive led to", u"\\\\?\\UNC\\server\\share\\run.txt",
       u"C:\\Logs\\run.txt", false},
      {"a drive a share led to", u"\\\\?\\C:\\run.txt", u"\\\\server\\share\\run.txt", false},
      {"another server's share", u"\\\\?\\UNC\\other\\share\\run.txt",
       u"\\\\server\\share\\run.txt", false},
      {"a name without the platform's prefix", u"C:\\Logs\\run.txt", u"C:\\Logs\\run.txt",
       false},
      {"a longer name on the same start", u"\\\\?\\C:\\Logs\\run.txt.evil", u"C:\\Logs\\run.txt",
       false},
  };
  for (const FinalNameCase& c : cases) {
    EXPECT_EQ(FinalNameIsAsked(c.finalName, c.askedLong, SameIgnoringCase), c.same) << c.name;
  }
}

}  // namespace
