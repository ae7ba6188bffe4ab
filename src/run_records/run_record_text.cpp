/*
 * Turns a RunRecord into its stored text and its name, reads that text back, and keeps the
 * description this process gives its own records. FormatRecordText writes space-separated words,
 * and ParseRecordText takes them in the same order with NextWord, checking each with ParseDecimal,
 * ParseHolds or ParseDescription. It also accepts the shorter form without holds and descriptions.
 * Describe turns UTF-16 into percent-encoded UTF-8, which DecodeDescription reverses. Records get
 * the holds and descriptions from DescribeOwnRuns only when it is called before DescribeOwnRecord;
 * otherwise they carry the three buttons and "-".
 */
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "run_records.h"
#include "scheme_text.h"

// By hand, as the report is: std::string and printf would pull their runtime into the
// Windows executable.

namespace {

char* AppendDecimal(char* out, std::uint64_t value) {
  // Twenty places hold any 64-bit value (18446744073709551615 has twenty digits).
  char reversed[20];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = reversed[--count];
  return out;
}

// Takes the next word, up to a single space or the end.
std::string_view NextWord(std::string_view& text) {
  std::size_t length = 0;
  while (length < text.size() && text[length] != ' ') ++length;
  const std::string_view word(text.data(), length);
  // The single space after the word goes with it; at the end there is none to remove. "a b" yields
  // "a" and leaves "b", while two spaces in a row yield an empty word, which every parser here
  // rejects.
  text.remove_prefix(length < text.size() ? length + 1 : length);
  return word;
}

// Decimal digits only, no leading zero, at most `largest`.
bool ParseDecimal(std::string_view text, std::uint64_t largest, std::uint64_t& value) {
  // More than 20 digits can never fit 64 bits. A leading zero is refused so each value has one
  // spelling, the one AppendDecimal writes.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so it cannot overflow: with `largest` 15, "15" passes ((15-5)/10
    // is 1, value 1 is not above it) and "16" fails ((15-6)/10 is 0, value 1 is above it).
    if (value > (largest - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Word i stands for bit 1 << i, in the order kHoldsPowerButton to kHoldsShutdown.
constexpr const char* kHoldWords[] = {"power-button", "sleep-button", "lid",
                                      "idle",         "display",      "shutdown"};

// "-" is not among these, so a description of "-" alone can mean only that there are no words.
bool KeptAsIs(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '~';
}

// Only uppercase hex digits, as Describe writes them; ParseDescription therefore rejects lowercase
// ones.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text`, at most 100 characters of it, as a description: UTF-8, percent-encoded. A lone half
// of a surrogate pair is U+FFFD.
void Describe(std::u16string_view text, Description& description) {
  char* out = description.text;
  const auto put = [&out](unsigned byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    if (KeptAsIs(static_cast<char>(byte))) {
      *out++ = static_cast<char>(byte);
    } else {
      *out++ = '%';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 15];
    }
  };
  std::size_t characters = 0;
  // Counts characters, not units: a surrogate pair moves `i` twice but counts once. So 100
  // characters are at most 400 UTF-8 bytes, or 1200 once encoded.
  for (std::size_t i = 0; i < text.size() && characters < 100; ++i, ++characters) {
    std::uint32_t point = text[i];
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four UTF-8
      // bytes.
      point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      point = 0xFFFD;
    }
    if (point < 0x80) {
      put(point);
    } else if (point < 0x800) {
      put(0xC0 | (point >> 6));
      put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      put(0xE0 | (point >> 12));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    } else {
      put(0xF0 | (point >> 18));
      put(0x80 | ((point >> 12) & 0x3F));
      put(0x80 | ((point >> 6) & 0x3F));
      put(0x80 | (point & 0x3F));
    }
  }
  // An empty text becomes "-".
  if (out == description.text) *out++ = '-';
  *out = '\0';
}

bool ParseDescription(std::string_view word, Description& description) {
  // The length limit leaves room for the NUL; only the form is checked, not that the bytes are
  // valid UTF-8.
  if (word.empty() || word.size() >= kDescriptionSize) return false;
  if (word != "-") {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '%') {
        // A percent sign needs two characters after it, both uppercase hex digits.
        if (i + 2 >= word.size() || HexValue(word[i + 1]) < 0 || HexValue(word[i + 2]) < 0) {
          return false;
        }
        i += 2;
      } else if (!KeptAsIs(word[i])) {
        return false;
      }
    }
  }
  for (std::size_t i = 0; i < word.size(); ++i) description.text[i] = word[i];
  description.text[word.size()] = '\0';
  return true;
}

// Known words joined by single commas, none twice.
bool ParseHolds(std::string_view word, unsigned& holds) {
  holds = 0;
  for (;;) {
    std::size_t length = 0;
    while (length < word.size() && word[length] != ',') ++length;
    const std::string_view name(word.data(), length);
    unsigned bit = 0;
    for (std::size_t i = 0; i < std::size(kHoldWords); ++i) {
      if (name == kHoldWords[i]) bit = 1U << i;
    }
    // An unknown or empty word (as in "lid,,idle" or with a trailing comma), or a repeated one,
    // fails the whole list.
    if (bit == 0 || (holds & bit) != 0) return false;
    holds |= bit;
    if (length == word.size()) return true;
    word.remove_prefix(length + 1);
  }
}

// Until DescribeOwnRuns, both descriptions are "-" and the holds are the three buttons, the same
// an earlier-form record gets when parsed.
Description ownCommand;
Description ownWhy;
unsigned ownHolds = kHoldsButtons;

}  // namespace

void DescribeOwnRuns(unsigned holds, std::u16string_view command, std::u16string_view why) {
  ownHolds = holds;
  Describe(command, ownCommand);
  Describe(why, ownWhy);
}

unsigned OwnHolds() { return ownHolds; }

void DescribeOwnRecord(RunRecord& record) {
  record.holds = ownHolds;
  record.command = ownCommand;
  record.why = ownWhy;
}

std::size_t DecodeDescription(const Description& description, char* text) {
  std::size_t size = 0;
  // Relies on a description made by Describe or accepted by ParseDescription, where every "%" has
  // two hex digits after it.
  if (description.text[0] == '-' && description.text[1] == '\0') return 0;
  for (std::size_t i = 0; description.text[i] != '\0'; ++i) {
    if (description.text[i] == '%') {
      text[size++] = static_cast<char>(HexValue(description.text[i + 1]) * 16 +
                                       HexValue(description.text[i + 2]));
      i += 2;
    } else {
      text[size++] = description.text[i];
    }
  }
  return size;
}

std::size_t FormatHolds(unsigned holds, char* text) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < std::size(kHoldWords); ++i) {
    if ((holds & (1U << i)) == 0) continue;
    // Holds 7 gives "power-button,sleep-button,lid"; bits above the sixth are ignored, and 0 gives
    // an empty text.
    if (size > 0) text[size++] = ',';
    for (const char* c = kHoldWords[i]; *c != '\0'; ++c) text[size++] = *c;
  }
  return size;
}

RecordName FormatRecordName(const RunRecord& record) {
  // Zero-initialised, so the byte after the scheme identifier is the terminating NUL.
  RecordName name{};
  char* out = AppendDecimal(name.text, record.processId);
  *out++ = '-';
  out = AppendDecimal(out, record.processStart);
  *out++ = '-';
  AppendSchemeText(out, record.scheme);
  return name;
}

RecordText FormatRecordText(const RunRecord& record) {
  RecordText text{};
  char* out = AppendSchemeText(text.text, record.scheme);
  *out++ = ' ';
  out = AppendDecimal(out, record.processId);
  *out++ = ' ';
  out = AppendDecimal(out, record.processStart);
  for (auto field : kButtonPolicyFields) {
    *out++ = ' ';
    out = AppendDecimal(out, record.saved.*field);
  }
  *out++ = ' ';
  out += FormatHolds(record.holds, out);
  for (const Description* description : {&record.command, &record.why}) {
    *out++ = ' ';
    for (const char* c = description->text; *c != '\0'; ++c) *out++ = *c;
  }
  text.size = static_cast<std::size_t>(out - text.text);
  return text;
}

bool ParseRecordText(std::string_view text, RunRecord& record) {
  // Words are parted by single spaces: none may end the text.
  if (text.empty() || text.back() == ' ') return false;
  // Parsed into a local copy, so `record` is left unchanged on any failure.
  RunRecord parsed;
  std::uint64_t processId = 0;
  if (!ParseSchemeText(NextWord(text), parsed.scheme) ||
      !ParseDecimal(NextWord(text), 0xFFFFFFFFU, processId) ||
      !ParseDecimal(NextWord(text), ~std::uint64_t{0}, parsed.processStart)) {
    return false;
  }
  // Cannot lose bits: the parse allowed at most 0xFFFFFFFF.
  parsed.processId = static_cast<std::uint32_t>(processId);
  for (auto field : kButtonPolicyFields) {
    std::uint64_t value = 0;
    if (text.empty() || !ParseDecimal(NextWord(text), 15, value)) return false;
    parsed.saved.*field = static_cast<std::uint32_t>(value);
  }
  // A record of an earlier version ends here, and holds the three buttons.
  if (!text.empty() && (!ParseHolds(NextWord(text), parsed.holds) || text.empty() ||
                        !ParseDescription(NextWord(text), parsed.command) || text.empty() ||
                        !ParseDescription(NextWord(text), parsed.why) || !text.empty())) {
    // Reached when the newer tail is incomplete or overlong: each text.empty() test requires
    // another word to follow, and the last one forbids anything after WHY.
    return false;
  }
  record = parsed;
  return true;
}
