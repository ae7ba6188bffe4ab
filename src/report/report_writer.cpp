/*
 * Builds every report line by appending pieces into fixed-size buffers on the stack, then sends
 * the bytes to a stream or to a heap buffer kept while a lock is held. Each Append helper writes
 * one piece at `out` and returns the new end, so the Build methods and writers chain them without
 * any bounds checks. Each line type is sized as the sum of the longest form of each of its pieces.
 * WriteBytes is the one way out: with a HeldReportLines it appends to memory, and the EventKind
 * overloads build the same text and pass it to WriteEvent instead.
 */
#include "report_writer.h"

#include <cstddef>
#include <cstdlib>

#include "policy_code.h"
#include "scheme_text.h"
#include "win32_status.h"

// Formatting is done by hand, without the C library's printf family or std::string: on
// Windows either would pull tens of kilobytes of runtime into a tool that prints six numbers.

namespace {

// CR LF; WriteBytes is always given the length 2, so the array's terminating NUL never goes out.
constexpr char kLineEnd[] = "\r\n";

// A report that cannot be written must not stop a command halfway through changing the power
// scheme: the run goes on, and on Windows its exit status still carries the code.
void EndLine(ReportTarget report) {
  WriteBytes(report, kLineEnd, 2);
  // Held bytes are not flushed here; WriteHeldReportLines writes and flushes them all at once.
  if (report.held == nullptr && report.stream != nullptr) {
    static_cast<void>(std::fflush(report.stream));
  }
}

// Writes `value` as a decimal at `out`; returns the end.
char* AppendDecimal(char* out, std::uint32_t magnitude) {
  // Ten places hold any 32-bit value (4294967295 has ten digits). Digits come out least
  // significant first and are copied back reversed, and the do loop makes 0 print as "0".
  char reversed[10];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) *out++ = reversed[--count];
  return out;
}

char* AppendSignedDecimal(char* out, std::int32_t value) {
  // Negating in unsigned arithmetic avoids the signed overflow of -value: for -2147483648 the
  // magnitude 0x80000000 negates to itself and prints as 2147483648.
  auto magnitude = static_cast<std::uint32_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0U - magnitude;
  }
  return AppendDecimal(out, magnitude);
}

// Labels are the report's own fixed words; a longer one is cut rather than overrunning.
constexpr std::size_t kLongestLabel = 24;

// At most `longest` characters of `text`. (Not substr: its range check would bring the C++
// runtime's exceptions into the executable.)
char* AppendCut(char* out, std::string_view text, std::size_t longest) {
  for (std::size_t i = 0; i < text.size() && i < longest; ++i) *out++ = text[i];
  return out;
}

char* AppendLabel(char* out, std::string_view label) {
  // An empty label adds nothing, not even the space, so the line begins with what follows.
  if (label.empty()) return out;
  out = AppendCut(out, label, kLongestLabel);
  *out++ = ' ';
  return out;
}

// The longest label, a space, the identifier (38) and a space.
constexpr std::size_t kLongestSchemePrefix = kLongestLabel + 1 + kSchemeTextLength + 1;

// `label` and a space, then, for a scheme, its identifier and a space.
char* AppendSchemePrefix(char* out, std::string_view label, const SchemeIdentifier* scheme) {
  out = AppendLabel(out, label);
  // Without a scheme the prefix is only the label, which is how the scheme-less lines reuse these
  // builders.
  if (scheme == nullptr) return out;
  out = AppendSchemeText(out, *scheme);
  *out++ = ' ';
  return out;
}

char* AppendValues(char* out, const ButtonPolicy& policy) {
  // The first value gets no separator: every value writes at least one character, so `out` has
  // moved past `start` after it. The fields are printed as signed, so a stored 0xFFFFFFFF shows as
  // -1.
  const char* const start = out;
  for (auto field : kButtonPolicyFields) {
    if (out != start) {
      *out++ = ',';
      *out++ = ' ';
    }
    out = AppendSignedDecimal(out, static_cast<std::int32_t>(policy.*field));
  }
  return out;
}

char* AppendStatus(char* out, std::uint32_t status) {
  *out++ = '0';
  *out++ = 'x';
  // Always ten characters, "0x" and eight hex digits of HresultFromWin32(status): status 5 gives
  // "0x80070005".
  const PolicyCodeText digits =
      FormatPolicyCode(static_cast<std::uint32_t>(HresultFromWin32(status)));
  for (std::size_t i = 0; i < 8; ++i) *out++ = digits.digits[i];
  return out;
}

void WriteBuilt(ReportTarget report, const char* line, const char* end) {
  WriteReportLine(report, std::string_view(line, static_cast<std::size_t>(end - line)));
}

// The lines that go to the report and to the application log alike, built in place.
template <std::size_t kLength>
struct BuiltLine {
  // Each derived line sizes this to the sum of the longest of its pieces.
  char text[kLength];

  // `end` must be a pointer returned by Build on this same line.
  std::string_view View(const char* end) const {
    return {text, static_cast<std::size_t>(end - text)};
  }
};

// A space and the name of the record a line is about, when there is one: what an
// administrator removes it by.
constexpr std::size_t kLongestRecord = 1 + 71;

char* AppendRecord(char* out, std::string_view record) {
  // Empty adds nothing; otherwise a space and at most 71 characters of the name.
  if (record.empty()) return out;
  *out++ = ' ';
  return AppendCut(out, record, kLongestRecord - 1);
}

// " (REASON)": why a run holds, UTF-8, as its record keeps it (100 characters of at most four
// bytes each).
constexpr std::size_t kLongestReason = 2 + 400 + 1;

char* AppendReason(char* out, std::string_view reason) {
  // The space and brackets appear only for a non-empty reason, and at most 400 bytes of it go
  // between them.
  if (reason.empty()) return out;
  *out++ = ' ';
  *out++ = '(';
  out = AppendCut(out, reason, kLongestReason - 3);
  *out++ = ')';
  return out;
}

// Each value takes at most 11 characters ("-2147483648"), with five ", " between the six, then
// room for the space and eight code digits WriteSchemeValuesLine may add, a record and a reason.
struct SchemeValuesLine : BuiltLine<kLongestSchemePrefix + std::size_t{6} * 11 +
                                    std::size_t{5} * 2 + 1 + 8 + kLongestRecord + kLongestReason> {
  char* Build(std::string_view label, const SchemeIdentifier* scheme, const ButtonPolicy& policy) {
    return AppendValues(AppendSchemePrefix(text, label, scheme), policy);
  }
};

// Ten characters for the "0x" status.
struct SchemeStatusLine : BuiltLine<kLongestSchemePrefix + 10 + kLongestRecord> {
  char* Build(std::string_view label, const SchemeIdentifier* scheme, std::uint32_t status,
              std::string_view record = {}) {
    return AppendRecord(AppendStatus(AppendSchemePrefix(text, label, scheme), status), record);
  }
};

// Ten for a 32-bit process id in decimal; the reason's room is for the report overload, which
// appends it after Build.
struct SchemeProcessLine : BuiltLine<kLongestSchemePrefix + 10 + kLongestRecord + kLongestReason> {
  char* Build(std::string_view label, const SchemeIdentifier* scheme, std::uint32_t processId,
              std::string_view record = {}) {
    return AppendRecord(AppendDecimal(AppendSchemePrefix(text, label, scheme), processId), record);
  }
};

// A record's name, or a path of the platform's usual length.
constexpr std::size_t kLongestName = 260;

struct NamedStatusLine : BuiltLine<kLongestLabel + 1 + kLongestName + 1 + 10> {
  char* Build(std::string_view label, std::string_view name, std::uint32_t status) {
    // The space after the name is written even when the name is empty.
    char* end = AppendCut(AppendLabel(text, label), name, kLongestName);
    *end++ = ' ';
    return AppendStatus(end, status);
  }
};

}  // namespace

HeldReportLines::~HeldReportLines() { std::free(bytes); }

namespace {

// Room in `held` for `count` more bytes.
bool MakeRoom(HeldReportLines& held, std::size_t count) {
  // Written as capacity - size so the test cannot overflow. The first growth is 1024 bytes, and
  // each further one doubles until the request fits: with 1000 of 1024 bytes used, 100 more grows
  // it to 2048.
  if (count <= held.capacity - held.size) return true;
  std::size_t capacity = held.capacity == 0 ? 1024 : held.capacity;
  while (capacity - held.size < count) capacity *= 2;
  void* grown = std::realloc(held.bytes, capacity);
  // On failure realloc leaves the old buffer as it was, so the held bytes stay valid.
  if (grown == nullptr) return false;
  held.bytes = static_cast<char*>(grown);
  held.capacity = capacity;
  return true;
}

}  // namespace

void WriteBytes(ReportTarget report, const char* bytes, std::size_t count) {
  HeldReportLines* const held = report.held;
  if (held != nullptr) {
    if (MakeRoom(*held, count)) {
      for (std::size_t i = 0; i < count; ++i) held->bytes[held->size++] = bytes[i];
      return;
    }
    // When memory cannot be had, the bytes already held go out first and these bytes directly
    // after them, so the stream keeps their order. `held` is emptied and stays usable, and later
    // lines try to grow it again.
    WriteHeldReportLines(report.stream, *held);
  }
  if (report.stream != nullptr) static_cast<void>(std::fwrite(bytes, 1, count, report.stream));
}

void WriteHeldReportLines(std::FILE* stream, HeldReportLines& held) {
  if (stream != nullptr && held.size > 0) {
    static_cast<void>(std::fwrite(held.bytes, 1, held.size, stream));
    static_cast<void>(std::fflush(stream));
  }
  // Emptied even with no stream, so held lines without a stream are dropped.
  held.size = 0;
}

void WriteReportLine(ReportTarget report, std::u16string_view text) {
  // Fixed chunks of 256 bytes let a text of any length go out without a buffer of its size. The
  // last, partial chunk is written after the loop, even when it is empty.
  char chunk[256];
  std::size_t used = 0;
  for (char16_t unit : text) {
    // A unit below 256 becomes the byte of that value (U+00E9 becomes 0xE9); surrogates and all
    // higher units become "?".
    chunk[used++] = unit < 256 ? static_cast<char>(unit) : '?';
    if (used == sizeof chunk) {
      WriteBytes(report, chunk, used);
      used = 0;
    }
  }
  WriteBytes(report, chunk, used);
  EndLine(report);
}

void WriteReportLine(ReportTarget report, std::string_view asciiText) {
  WriteBytes(report, asciiText.data(), asciiText.size());
  EndLine(report);
}

void WritePolicyValuesLine(ReportTarget report, const ButtonPolicy& policy,
                           std::string_view label) {
  WriteSchemeValuesLine(report, label, nullptr, policy);
}

void WriteStatusLine(ReportTarget report, std::string_view label, std::uint32_t status) {
  WriteSchemeStatusLine(report, label, nullptr, status);
}

void WritePolicyCodeLine(ReportTarget report, std::uint32_t code) {
  WriteReportLine(report, FormatPolicyCode(code).digits);
}

void WritePolicyOverridesLine(ReportTarget report, const PolicyOverrides& overrides) {
  // "policy " is seven characters, then six entries of at most 11 characters and five separators;
  // "-" and "?" take one each.
  char line[7 + std::size_t{6} * 11 + std::size_t{5} * 2];
  char* end = AppendLabel(line, "policy");
  for (std::size_t i = 0; i < overrides.held.size(); ++i) {
    if (i > 0) {
      *end++ = ',';
      *end++ = ' ';
    }
    // A position no policy holds shows "-" whatever `readable` says; readability is checked only
    // for held positions.
    if (!overrides.held[i]) {
      *end++ = '-';
    } else if (!overrides.readable[i]) {
      *end++ = '?';
    } else {
      end = AppendSignedDecimal(
          end, static_cast<std::int32_t>(overrides.values.*kButtonPolicyFields[i]));
    }
  }
  WriteBuilt(report, line, end);
}

void WriteSchemeValuesLine(ReportTarget report, std::string_view label,
                           const SchemeIdentifier* scheme, const ButtonPolicy& policy,
                           bool withCode, std::string_view record, std::string_view reason) {
  SchemeValuesLine line;
  char* end = line.Build(label, scheme, policy);
  // The code is PackPolicyCode of the same values, as eight hex digits after a space, placed
  // before any record and reason.
  if (withCode) {
    *end++ = ' ';
    const PolicyCodeText code = FormatPolicyCode(PackPolicyCode(policy));
    for (std::size_t i = 0; i < 8; ++i) *end++ = code.digits[i];
  }
  WriteBuilt(report, line.text, AppendReason(AppendRecord(end, record), reason));
}

void WriteSchemeStatusLine(ReportTarget report, std::string_view label,
                           const SchemeIdentifier* scheme, std::uint32_t status,
                           std::string_view record) {
  SchemeStatusLine line;
  WriteBuilt(report, line.text, line.Build(label, scheme, status, record));
}

void WriteNamedStatusLine(ReportTarget report, std::string_view label, std::string_view name,
                          std::uint32_t status) {
  NamedStatusLine line;
  WriteBuilt(report, line.text, line.Build(label, name, status));
}

void WriteSchemeValuesLine(EventKind kind, std::string_view label, const SchemeIdentifier* scheme,
                           const ButtonPolicy& policy) {
  SchemeValuesLine line;
  // Built as the report line is, but handed to WriteEvent as a view, without a line end.
  WriteEvent(kind, line.View(line.Build(label, scheme, policy)));
}

void WriteSchemeStatusLine(EventKind kind, std::string_view label, const SchemeIdentifier* scheme,
                           std::uint32_t status) {
  SchemeStatusLine line;
  WriteEvent(kind, line.View(line.Build(label, scheme, status)));
}

void WriteNamedStatusLine(EventKind kind, std::string_view label, std::string_view name,
                          std::uint32_t status) {
  NamedStatusLine line;
  WriteEvent(kind, line.View(line.Build(label, name, status)));
}

void WriteLoggedValuesLine(ReportTarget report, EventKind kind, std::string_view label,
                           const SchemeIdentifier& scheme, bool nameInReport,
                           const ButtonPolicy& policy) {
  // The report names the scheme only when `nameInReport` is set; the log entry always names it.
  WriteSchemeValuesLine(report, label, nameInReport ? &scheme : nullptr, policy);
  WriteSchemeValuesLine(kind, label, &scheme, policy);
}

void WriteLoggedStatusLine(ReportTarget report, EventKind kind, std::string_view label,
                           const SchemeIdentifier& scheme, bool nameInReport, std::uint32_t status,
                           std::string_view record) {
  WriteSchemeStatusLine(report, label, nameInReport ? &scheme : nullptr, status, record);
  // Built here rather than through the EventKind WriteSchemeStatusLine, which takes no record.
  SchemeStatusLine line;
  WriteEvent(kind, line.View(line.Build(label, &scheme, status, record)));
}

void WriteSchemeLine(ReportTarget report, std::string_view label, const SchemeIdentifier& scheme) {
  // Exactly the longest prefix, which is all this line holds.
  char line[kLongestSchemePrefix];
  // Without the space that would lead to values.
  WriteBuilt(report, line, AppendSchemePrefix(line, label, &scheme) - 1);
}

void WriteSchemeProcessLine(ReportTarget report, std::string_view label,
                            const SchemeIdentifier* scheme, std::uint32_t processId,
                            std::string_view record, std::string_view reason) {
  SchemeProcessLine line;
  WriteBuilt(report, line.text, AppendReason(line.Build(label, scheme, processId, record), reason));
}

void WriteSchemeProcessLine(EventKind kind, std::string_view label, const SchemeIdentifier& scheme,
                            std::uint32_t processId) {
  SchemeProcessLine line;
  WriteEvent(kind, line.View(line.Build(label, &scheme, processId)));
}

void WriteLabelledLine(ReportTarget report, std::string_view label, std::string_view text) {
  // The buffer holds at most 24 label characters, a space and 160 characters of text.
  constexpr std::size_t kLongestText = 160;
  char line[kLongestLabel + 1 + kLongestText];
  WriteBuilt(report, line, AppendCut(AppendLabel(line, label), text, kLongestText));
}
