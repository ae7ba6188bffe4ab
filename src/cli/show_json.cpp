/*
 * Builds the document of `show --json` in a held buffer. It holds the values read from the active
 * scheme, their code, the scheme, the settings a policy holds, the run records and the awake
 * requests. Every failure line that text show would put on standard error is gathered in a second
 * buffer, and that buffer becomes the document's "errors" list. The pieces are appended in a fixed
 * order, and the whole is written once at the end. The result mirrors Show's: the code on success,
 * and a power failure when the read failed or the values do not fit a code.
 */
#include "show_json.h"

#include <string_view>

#include "button_policy.h"
#include "dead_runs.h"
#include "json_text.h"
#include "keep_awake.h"
#include "policy_code.h"
#include "report_writer.h"
#include "run_records.h"
#include "scheme_text.h"
#include "shared_schemes.h"
#include "win32_status.h"

namespace {

// The six values' settings, in record order, as a group policy may hold each.
constexpr std::string_view kSettings[] = {"power-button ac", "power-button dc", "lid-close ac",
                                          "lid-close dc",    "sleep-button ac", "sleep-button dc"};

// Digits come out lowest first, so they are reversed before writing. Twenty places hold the
// largest uint64, 18446744073709551615. The do-while writes "0" for zero.
void AppendNumber(HeldReportLines& out, std::uint64_t value) {
  char reversed[20];
  std::size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char digits[20];
  for (std::size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  AppendJsonText(out, std::string_view(digits, count));
}

void AppendValues(HeldReportLines& out, const ButtonPolicy& values) {
  AppendJsonText(out, "[");
  // Walks kButtonPolicyFields, so the list has one number per field in that table's order.
  for (std::size_t i = 0; i < kButtonPolicyFields.size(); ++i) {
    if (i > 0) AppendJsonText(out, ", ");
    AppendNumber(out, values.*kButtonPolicyFields[i]);
  }
  AppendJsonText(out, "]");
}

void AppendScheme(HeldReportLines& out, const SchemeIdentifier& scheme) {
  char text[kSchemeTextLength];
  // AppendSchemeText returns the end of what it wrote, and the difference from the start is the
  // length.
  AppendJsonString(out, std::string_view(text, static_cast<std::size_t>(
                                                   AppendSchemeText(text, scheme) - text)));
}

// A record's description, or null when it has none (a record of an earlier version).
void AppendDescription(HeldReportLines& out, const Description& description) {
  char text[kDescriptionSize];
  const std::size_t size = DecodeDescription(description, text);
  if (size == 0) {
    AppendJsonText(out, "null");
  } else {
    AppendJsonString(out, std::string_view(text, size));
  }
}

void AppendRun(HeldReportLines& out, const StoredRecord& stored) {
  const RunRecord& record = stored.record;
  const bool alive = IsRunAlive(record);
  // A live run's record is still in use. Only a dead run carries "values", the ones it saved and
  // that recovery would put back.
  AppendJsonText(out, alive ? "{\"state\": \"live\", \"scheme\": " : "{\"state\": \"dead\", \"scheme\": ");
  AppendScheme(out, record.scheme);
  AppendJsonText(out, ", \"pid\": ");
  AppendNumber(out, record.processId);
  AppendJsonText(out, ", \"record\": ");
  AppendJsonString(out, stored.name.text);
  AppendJsonText(out, ", \"command\": ");
  AppendDescription(out, record.command);
  AppendJsonText(out, ", \"why\": ");
  AppendDescription(out, record.why);
  AppendJsonText(out, ", \"what\": [");
  char holds[kLongestHoldsText];
  const std::string_view words(holds, FormatHolds(record.holds, holds));
  // Splits the comma-joined hold words into a JSON list. For example, "lid,idle" gives ["lid",
  // "idle"], and no words gives []. Setting start to end plus one steps over each comma.
  for (std::size_t start = 0; start < words.size();) {
    std::size_t end = start;
    while (end < words.size() && words[end] != ',') ++end;
    if (start > 0) AppendJsonText(out, ", ");
    AppendJsonString(out, std::string_view(words.data() + start, end - start));
    start = end + 1;
  }
  AppendJsonText(out, "]");
  if (!alive) {
    AppendJsonText(out, ", \"values\": ");
    AppendValues(out, record.saved);
  }
  AppendJsonText(out, "}");
}

// Each line of `lines` (each ending in CR LF) as a string of a list.
void AppendLines(HeldReportLines& out, const HeldReportLines& lines) {
  AppendJsonText(out, "[");
  // A buffer with no bytes reads as empty, giving []. Each line is cut at its CR LF, so
  // "a\r\nb\r\n" gives ["a", "b"], and the CR LF is not part of the strings.
  const std::string_view text(lines.bytes == nullptr ? "" : lines.bytes, lines.size);
  bool first = true;
  for (std::size_t start = 0; start + 2 <= text.size();) {
    std::size_t end = start;
    while (end + 1 < text.size() && !(text[end] == '\r' && text[end + 1] == '\n')) ++end;
    if (!first) AppendJsonText(out, ", ");
    first = false;
    AppendJsonString(out, std::string_view(text.data() + start, end - start));
    start = end + 2;
  }
  AppendJsonText(out, "]");
}

}  // namespace

CommandResult ShowAsJson(std::FILE* output) {
  HeldReportLines document;
  HeldReportLines errors;  // what show writes to standard error, line by line
  const ReportTarget errorLines{nullptr, &errors};

  const std::uint32_t readStatus = AccessButtonPolicy(PolicyAccessMode::Read);
  const bool fitsCode = readStatus == 0 && PolicyFitsCode(savedButtonPolicy);
  if (readStatus != 0) WriteStatusLine(errorLines, "read failed", readStatus);
  // When the read failed, "values", "code" and "scheme" are each null, never zeros.
  AppendJsonText(document, "{\"values\": ");
  if (readStatus == 0) {
    AppendValues(document, savedButtonPolicy);
  } else {
    AppendJsonText(document, "null");
  }
  AppendJsonText(document, ", \"code\": ");
  const std::uint32_t code = PackPolicyCode(savedButtonPolicy);
  if (fitsCode) {
    AppendJsonString(document, std::string_view(FormatPolicyCode(code).digits, 8));
  } else {
    AppendJsonText(document, "null");
    // The "no code" line is written only for values that were read, because a failed read has
    // already reported its own line.
    if (readStatus == 0) WriteStatusLine(errorLines, "no code", kValuesBeyondCodeStatus);
  }
  AppendJsonText(document, ", \"scheme\": ");
  if (readStatus == 0) {
    AppendScheme(document, accessedScheme);
  } else {
    AppendJsonText(document, "null");
  }

  AppendJsonText(document, ", \"policy\": [");
  PolicyOverrides overrides;
  // With no successful read, the policy is not checked, so the status stays 0 and the list stays
  // empty.
  const std::uint32_t policyStatus = readStatus == 0 ? ReadPolicyOverrides(overrides) : 0;
  if (policyStatus != 0) WriteStatusLine(errorLines, "policy check failed", policyStatus);
  bool first = true;
  for (std::size_t i = 0; policyStatus == 0 && i < overrides.held.size(); ++i) {
    if (!overrides.held[i]) continue;
    if (!first) AppendJsonText(document, ", ");
    first = false;
    // The index into held matches kSettings' order, so each held setting gets its name.
    AppendJsonString(document, kSettings[i]);
  }

  AppendJsonText(document, "], \"runs\": [");
  HeapList<StoredRecord> records;
  // A failing lock check skips loading, so "runs" stays [] and the reason goes to errors.
  std::uint32_t recordsStatus = CheckRunsLock();
  if (recordsStatus != 0) {
    WriteRunsLockFailure(errorLines, recordsStatus);
  } else if ((recordsStatus = LoadSortedRecords(records)) != 0) {
    WriteStatusLine(errorLines, "records failed", recordsStatus);
  }
  first = true;
  for (const StoredRecord& stored : records) {
    // A record that is not well formed appears only as an error line, never as a run.
    if (!stored.wellFormed) {
      WriteNamedStatusLine(errorLines, "bad record", stored.name.text, kMalformedRecordStatus);
      continue;
    }
    if (!first) AppendJsonText(document, ", ");
    first = false;
    AppendRun(document, stored);
  }

  AppendJsonText(document, "], \"awake\": ");
  HeldReportLines awake;
  ReportTarget awakeLines{nullptr, &awake};
  // Awake lines are gathered in their own buffer and then split into a list. A failure to list
  // them is ignored, which leaves the list empty.
  static_cast<void>(ListAwakeRequests(
      [](const char* line, void* target) {
        WriteReportLine(*static_cast<ReportTarget*>(target), std::string_view(line));
      },
      &awakeLines));
  AppendLines(document, awake);
  AppendJsonText(document, ", \"errors\": ");
  // Errors come last, so the list holds every failure line added above.
  AppendLines(document, errors);
  AppendJsonText(document, "}\r\n");
  // Whole, in one go: a reader sees the document or nothing.
  WriteHeldReportLines(output, document);

  // A failed read is returned first; both failures still leave the document written.
  if (readStatus != 0) return {HresultFromWin32(readStatus), CommandOutcome::PowerFailure};
  if (!fitsCode) {
    return {HresultFromWin32(kValuesBeyondCodeStatus), CommandOutcome::PowerFailure};
  }
  return {static_cast<std::int32_t>(code), CommandOutcome::Done};
}
