#include "lifetime_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "command_process.h"

namespace {

struct DurationCase {
  std::u16string_view text;
  std::uint64_t milliseconds;  // 0: refused
};

TEST(Duration, TakesWholeNumbersEachWithItsUnitUpToThirtyDays) {
  const DurationCase cases[] = {
      {u"45s", 45000},     {u"90m", 5400000},        {u"1h30m", 5400000},
      {u"1h1m1s", 3661000}, {u"720h", 2592000000ULL}, {u"2s1h", 3602000},
      {u"90", 0},          {u"5x", 0},               {u"1h30", 0},
      {u"", 0},            {u"m", 0},                {u"0s", 0},
      {u"721h", 0},        {u"1H", 0},               {u"-5s", 0},
      {u"99999999999999999999s", 0}};
  for (const DurationCase& c : cases) {
    std::uint64_t milliseconds = 0;
    EXPECT_EQ(ParseDuration(c.text, milliseconds), c.milliseconds != 0)
        << std::string(c.text.begin(), c.text.end());
    if (c.milliseconds != 0) {
      EXPECT_EQ(milliseconds, c.milliseconds);
    }
  }
}

TEST(TimeOfDay, TakesTwoDigitsForEachOfHoursMinutesAndSeconds) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  EXPECT_TRUE(ParseTimeOfDay(u"18:30", hour, minute, second));
  EXPECT_EQ(hour * 3600 + minute * 60 + second, 18 * 3600 + 30 * 60);
  EXPECT_TRUE(ParseTimeOfDay(u"00:00:59", hour, minute, second));
  EXPECT_EQ(hour * 3600 + minute * 60 + second, 59);
  for (std::u16string_view refused : {u"24:00", u"12:60", u"12:00:60", u"8:30", u"18-30",
                                      u"18:30:", u"18:30:0", u"1830"}) {
    EXPECT_FALSE(ParseTimeOfDay(refused, hour, minute, second))
        << std::string(refused.begin(), refused.end());
  }
}

// The next moment the clock shows that time: later today, or tomorrow once it has passed.
TEST(TimeOfDay, IsTheNextMomentTheLocalClockShowsIt) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t twoSecondsBeforeNoon = 1797249598;  // 2026-12-14 11:59:58 UTC
  EXPECT_EQ(MillisecondsUntil(12, 0, 0, twoSecondsBeforeNoon), 2000U);
  EXPECT_EQ(MillisecondsUntil(11, 59, 58, twoSecondsBeforeNoon), 24U * 3600 * 1000);
  EXPECT_EQ(MillisecondsUntil(11, 0, 0, twoSecondsBeforeNoon), (23U * 3600 + 2) * 1000);
}

// Until a time of day, the wait for the lock and the block count against the hold; a span
// counts from the hold's start.
TEST(TimeLeft, OfATimeOfDayIsWhatHasNotPassedSinceItWasReckoned) {
  struct Case {
    std::time_t reckonedAt;
    std::time_t now;
    std::uint64_t left;
  };
  const Case cases[] = {{0, 5000, 60000},      // a span
                        {1000, 1000, 60000},   // nothing passed
                        {1000, 1030, 30000},   // half of it went on the lock and the block
                        {1000, 1060, 0},       // all of it
                        {1000, 2000, 0},       // more than all of it
                        {1000, 900, 60000}};   // the clock went back
  for (const Case& c : cases) {
    Lifetime lifetime;
    lifetime.kind = Lifetime::Kind::Time;
    lifetime.milliseconds = 60000;
    lifetime.reckonedAt = c.reckonedAt;
    EXPECT_EQ(TimeLeft(lifetime, c.now), c.left) << c.reckonedAt << " " << c.now;
  }
}

TEST(ProcessId, IsADecimalNumberAboveZero) {
  std::uint32_t processId = 0;
  EXPECT_TRUE(ParseProcessId(u"1234", processId));
  EXPECT_EQ(processId, 1234U);
  EXPECT_TRUE(ParseProcessId(u"4294967295", processId));
  EXPECT_EQ(processId, 4294967295U);
  for (std::u16string_view refused : {u"0", u"01", u"-1", u"+1", u"4294967296", u"12a", u""}) {
    EXPECT_FALSE(ParseProcessId(refused, processId)) << std::string(refused.begin(), refused.end());
  }
}

}  // namespace
