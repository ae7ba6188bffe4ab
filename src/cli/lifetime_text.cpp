/*
 * Turns the values of run's --for, --until and --pid into numbers, and reckons how long is left
 * until a time of day. Each parser reads its whole text or fails, and writes its output only when
 * it succeeds, so a caller's variable keeps its old value on false.
 */
#include "lifetime_text.h"

#include "command_process.h"

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

// Reads number-unit pairs from left to right and adds each to a running total. For example,
// "1h30m" gives 1 × 3600000 plus 30 × 60000, which is 5400000. A number is never read without its
// unit: "90" fails at the unit check.
bool ParseDuration(std::u16string_view text, std::uint64_t& milliseconds) {
  std::uint64_t total = 0;
  std::size_t i = 0;
  if (text.empty()) return false;
  while (i < text.size()) {
    std::uint64_t number = 0;
    const std::size_t start = i;
    // Past the longest hold, a number says nothing more; it cannot overflow either.
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      number = number * 10 + static_cast<std::uint64_t>(text[i] - u'0');
      if (number > kLongestHold) return false;
    }
    if (i == start || i == text.size()) return false;  // no number, or no unit after it
    std::uint64_t unit = 0;
    switch (text[i++]) {
      case u'h':
        unit = 3600ULL * 1000;
        break;
      case u'm':
        unit = 60ULL * 1000;
        break;
      case u's':
        unit = 1000;
        break;
      default:
        return false;
    }
    // The total is checked after every pair, so a long run of pairs is rejected as soon as its sum
    // passes kLongestHold.
    total += number * unit;
    if (total > kLongestHold) return false;
  }
  // "0s" and "0h0m" parse cleanly but hold nothing, so they are refused.
  if (total == 0) return false;
  milliseconds = total;
  return true;
}

bool ParseTimeOfDay(std::u16string_view text, int& hour, int& minute, int& second) {
  if ((text.size() != 5 && text.size() != 8) || text[2] != u':' ||
      (text.size() == 8 && text[5] != u':')) {
    return false;
  }
  int parts[3] = {0, 0, 0};
  // The two digits of each part sit at 0–1, 3–4 and 6–7. With five characters the loop reads two
  // parts (part 2 would start at 6). Seconds then stay 0, so "18:30" means 18:30:00.
  for (std::size_t part = 0; part * 3 < text.size(); ++part) {
    const char16_t tens = text[part * 3];
    const char16_t ones = text[part * 3 + 1];
    if (!IsDigit(tens) || !IsDigit(ones)) return false;
    parts[part] = (tens - u'0') * 10 + (ones - u'0');
  }
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
  hour = parts[0];
  minute = parts[1];
  second = parts[2];
  return true;
}

std::uint64_t MillisecondsUntil(int hour, int minute, int second, std::time_t now) {
  std::tm moment = *std::localtime(&now);
  moment.tm_hour = hour;
  moment.tm_min = minute;
  moment.tm_sec = second;
  moment.tm_isdst = -1;  // whatever the clock shows then, summer time or not
  std::time_t target = std::mktime(&moment);
  // mktime folds a day-of-month past the end of the month into the next month. For example, at
  // 18:00, "17:00" falls in the past and moves to 17:00 tomorrow. A target equal to now also moves
  // to tomorrow, so the hold is never zero.
  if (target <= now) {
    moment.tm_mday += 1;
    moment.tm_hour = hour;
    moment.tm_min = minute;
    moment.tm_sec = second;
    moment.tm_isdst = -1;
    target = std::mktime(&moment);
  }
  return static_cast<std::uint64_t>(target - now) * 1000;
}

bool ParseProcessId(std::u16string_view text, std::uint32_t& processId) {
  // Ten digits at most keep the value below 10^10, so the uint64 accumulator cannot overflow
  // before the range check. A leading '0' also rules out "0" itself.
  if (text.empty() || text.size() > 10 || text[0] == u'0') return false;
  std::uint64_t value = 0;
  for (char16_t c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  if (value > 0xFFFFFFFFU) return false;
  processId = static_cast<std::uint32_t>(value);
  return true;
}
