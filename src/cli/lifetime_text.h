#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

// The words of run's lifetimes as the command line gives them: --for, --until and --pid.

// "90m", "1h30m", "45s": whole numbers, each followed by its unit (h, m or s), one or more in
// a row. False for a bare number, an unknown unit, nothing at all, a hold of no time, or more
// than kLongestHold.
bool ParseDuration(std::u16string_view text, std::uint64_t& milliseconds);

// "HH:MM" or "HH:MM:SS", 00:00 to 23:59:59, two digits each; false for anything else.
bool ParseTimeOfDay(std::u16string_view text, int& hour, int& minute, int& second);

// Milliseconds from `now` until the local clock next shows hour:minute:second: today, or
// tomorrow when that moment has passed or is now.
std::uint64_t MillisecondsUntil(int hour, int minute, int second, std::time_t now);

// A process id: decimal, 1 to 4294967295, no sign or leading zero.
bool ParseProcessId(std::u16string_view text, std::uint32_t& processId);
