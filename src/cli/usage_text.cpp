/*
 * Builds buttonguard's usage, per-command help, usage-error and version lines from one table of
 * commands and one closing note, writing each through WriteReportLine to the given target.
 * WriteUsage writes every table entry. WriteCommandHelp and WriteUsageError write only the entry
 * whose name equals the given command, so an unknown name writes nothing. KnownCommand turns a
 * UTF-16 command-line word into the table's own name, or an empty view when no entry matches.
 */
#include "usage_text.h"

#include <initializer_list>

#include "buttonguard_version.h"

namespace {

// The command field is the name matched by KnownCommand, WriteCommandHelp and WriteUsageError.
// Synopsis and description may hold CRLF breaks, which still go out as one report line.
struct CommandUsage {
  std::string_view command;
  std::string_view synopsis;     // after "buttonguard "
  std::string_view description;  // lines after the synopsis, each already indented
};

constexpr CommandUsage kCommands[] = {
    {"block", "block",
     "    set the power button, lid and sleep button actions (mains and battery) to\r\n"
     "    \"do nothing\"; print the old ones as an 8-digit code, also the exit status"},
    {"restore", "restore CODE", "    put back the values of a code that block printed"},
    {"run",
     "run [OPTIONS] [--] COMMAND...\r\n"
     "  buttonguard run [OPTIONS] (--for 1h30m | --until HH:MM[:SS] | --pid PID)",
     "    block; hold until COMMAND (--tree: all it starts) or PID ends or time is up;\r\n"
     "    put the values back however it ends; keep the machine awake; exit with\r\n"
     "    COMMAND's status (or 0). OPTIONS: --display (keep it on), --tree,\r\n"
     "    --hold-shutdown, --report FILE, --why TEXT (the reason shown), --what LIST\r\n"
     "    (power-button,sleep-button,lid,buttons,idle,display,shutdown; buttons,idle)"},
    {"show", "show", "    print the values and their code, changing nothing; exit with the code"},
    {"recover", "recover", "    put back what a run that was killed outright left blocked"},
};

constexpr std::string_view kClosing =
    "Values: power button, lid, sleep button, each on mains (AC) and battery (DC):\r\n"
    "0 do nothing, 1 sleep, 2 hibernate, 3 shut down, 4 turn off the display. The code\r\n"
    "is 00 and a hex digit per value. Restore a code only when block exited with it\r\n"
    "(Linux: 0), or after a \"not undone\" line: a block that failed puts back what it\r\n"
    "wrote. Failures exit with 0x8007xxxx, a negative status (Linux: 1 or 125 to 127,\r\n"
    "which run's command may use too), usage errors with -1 (Linux: 2).\r\n"
    "More: README.md beside the program.";

// One line made of `parts`.
void WriteJoined(ReportTarget report, std::initializer_list<std::string_view> parts) {
  // Text past 256 characters is dropped rather than wrapped. Run's two-line synopsis with "
  // buttonguard " in front comes to about 120 characters, so the table's entries fit.
  char line[256];
  std::size_t size = 0;
  for (std::string_view part : parts) {
    for (char c : part) {
      if (size < sizeof line) line[size++] = c;
    }
  }
  WriteReportLine(report, std::string_view(line, size));
}

// Each command's synopsis and description.
void WriteCommandUsage(ReportTarget report, const CommandUsage& usage) {
  WriteJoined(report, {"  buttonguard ", usage.synopsis});
  WriteReportLine(report, usage.description);
}

}  // namespace

void WriteUsage(ReportTarget report) {
  WriteReportLine(report, "usage: buttonguard COMMAND");
  for (const CommandUsage& usage : kCommands) WriteCommandUsage(report, usage);
  WriteReportLine(report, kClosing);
}

// The loop goes on after a match, but the table's names are distinct, so at most one help block is
// written.
void WriteCommandHelp(ReportTarget report, std::string_view command) {
  for (const CommandUsage& usage : kCommands) {
    if (usage.command != command) continue;
    WriteReportLine(report, "usage:");
    WriteCommandUsage(report, usage);
    WriteReportLine(report, kClosing);
  }
}

// Each UTF-16 unit is compared with the ASCII byte widened through unsigned char, so the match is
// case-sensitive: u"show" matches but u"Show" does not. The view returned points into the constant
// table, so it stays valid.
std::string_view KnownCommand(std::u16string_view word) {
  for (const CommandUsage& usage : kCommands) {
    bool same = word.size() == usage.command.size();
    for (std::size_t i = 0; same && i < word.size(); ++i) {
      same = word[i] == static_cast<unsigned char>(usage.command[i]);
    }
    if (same) return usage.command;
  }
  return {};
}

// Writes two lines, for example "buttonguard restore: <what>" followed by "usage: buttonguard
// restore CODE".
void WriteUsageError(ReportTarget report, std::string_view command, std::string_view what) {
  for (const CommandUsage& usage : kCommands) {
    if (usage.command != command) continue;
    WriteJoined(report, {"buttonguard ", usage.command, ": ", what});
    WriteJoined(report, {"usage: buttonguard ", usage.synopsis});
  }
}

void WriteVersion(ReportTarget report) {
  WriteJoined(report, {"buttonguard ", BUTTONGUARD_VERSION_TEXT});
}

bool IsHelpWord(std::u16string_view word) {
  // Only these four exact spellings count, with case kept, so "--HELP" is not a help word.
  return word == u"/?" || word == u"-?" || word == u"-h" || word == u"--help";
}
