#pragma once

#include <string_view>

#include "report_writer.h"

// JSON for scripts (show --json), written as ASCII: every character beyond it as \uXXXX (one
// beyond the first plane as its two halves), so that a script reads the same text whatever
// code page its console decodes output with (PowerShell decodes a program's output with
// [Console]::OutputEncoding, the OEM code page unless told otherwise).

// `utf8` as a JSON string, in quotes: quotes, backslashes and control characters escaped, and
// any byte that does not belong to a well-formed UTF-8 character as U+FFFD.
void AppendJsonString(HeldReportLines& out, std::string_view utf8);

// `text` as it stands: punctuation, numbers, names of the document's own.
void AppendJsonText(HeldReportLines& out, std::string_view text);
