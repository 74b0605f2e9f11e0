/*
 * Pins fixed Unix times to the exact text they must format to, in the default time zone and in
 * UTC. The local formatters take no zone argument and read the shared default at each call, so a
 * test that needs a particular zone installs it before it formats anything. The tables gather the
 * awkward cases: half-hour offsets, offsets with seconds, clock changes and a skipped day.
 */
#include "platform/date_format.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "platform/time_zone.h"
#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using testing::ScopedDefaultTimeZone;

// Takes a double so that cases can give fractions of a second and, as negative values, moments
// before 1970.
TimePoint at(double secs) {
  return fromSecondsSince1970(secs);
}

// A setting that fails to parse is recorded as a failure together with its error text; UTC then
// stands in, so the remaining rows still run.
TimeZone fromSetting(const char* setting) {
  Error error;
  auto zone = TimeZone::fromSetting(setting, &error);
  EXPECT_TRUE(zone) << setting << ": " << error.localizedDescription;
  return zone ? *zone : TimeZone::utc();
}

TEST(DateFormat, EveryTestStartsInThePinnedZone) {
  EXPECT_EQ(TimeZone::defaultZone().name(), testing::kTestTimeZone);
  // 10:30 UTC in January is 21:30 at Lord Howe Island, on daylight saving.
  EXPECT_EQ(formatDate(at(1705314600), "yyyy-MM-dd HH:mm:ss"), "2024-01-15 21:30:00");
  EXPECT_EQ(iso8601(at(1705314600)), "2024-01-15T21:30:00+11:00");
}

TEST(DateFormat, UsesTheDeviceTimeZone) {
  ScopedDefaultTimeZone zone("Asia/Ho_Chi_Minh");  // UTC+7, no daylight saving
  const TimePoint t = at(1705314600);              // 2024-01-15 10:30:00 UTC
  EXPECT_EQ(formatDate(t, "yyyy-MM-dd HH:mm:ss"), "2024-01-15 17:30:00");
  EXPECT_EQ(formatDate(t, "yyyy-MM-dd_HH-mm-ss"), "2024-01-15_17-30-00");
  EXPECT_EQ(formatDate(t, "dd/MM/yyyy"), "15/01/2024");
  EXPECT_EQ(defaultDateDescription(t), "2024-01-15 10:30:00 +0000");
  EXPECT_EQ(formatDate(at(1705338000 - 1), "yyyy-MM-dd"), "2024-01-15");  // 23:59:59 local
  EXPECT_EQ(formatDate(at(1705338000), "yyyy-MM-dd"), "2024-01-16");      // local midnight
  // A tenth of a second before local midnight must still show 23:59:59 on the 15th: the fraction
  // is dropped, not rounded up into the next day.
  EXPECT_EQ(formatDate(at(1705338000 - 0.1), "yyyy-MM-dd HH:mm:ss"), "2024-01-15 23:59:59");
}

// Settings such as "ICT-7" follow the POSIX sign, which counts hours west of UTC as positive, so
// "ICT-7" prints +07:00 and "NST3:30" prints -03:30.
TEST(DateFormat, Iso8601CarriesTheDeviceOffset) {
  const struct {
    const char* zone;
    double at;
    const char* expected;
  } cases[] = {
      {"UTC0", 1705314600.75, "2024-01-15T10:30:00+00:00"},
      {"ICT-7", 1705314600.75, "2024-01-15T17:30:00+07:00"},
      {"NST3:30", 1705314600.75, "2024-01-15T07:00:00-03:30"},
      {"America/St_Johns", 1705314600.75, "2024-01-15T07:00:00-03:30"},
      {"America/St_Johns", 1719837000, "2024-07-01T10:00:00-02:30"},
      {"Australia/Lord_Howe", 1719837000, "2024-07-01T23:00:00+10:30"},
      {"Asia/Kolkata", 1719837000, "2024-07-01T18:00:00+05:30"},
      // Local mean time before 1884 is 3:30:52 behind UTC; the offset keeps its seconds.
      {"America/St_Johns", -2840140800, "1879-12-31T20:29:08-03:30:52"},
      // After the last stored transition.
      {"America/St_Johns", 2540246400, "2050-06-30T21:30:00-02:30"},
  };
  for (const auto& [zone, secs, expected] : cases) {
    TimeZone::setDefault(fromSetting(zone));
    EXPECT_EQ(iso8601(at(secs)), expected) << zone;
  }
}

// Rows come in pairs one second apart, on either side of a change. 1710048600 is 05:30:00 UTC: at
// -03:30 it would read 02:00:00, but the new offset of -02:30 makes it 03:00:00.
TEST(DateFormat, LocalClockAcrossDaylightSavingChanges) {
  const struct {
    const char* zone;
    double at;
    const char* local;
  } cases[] = {
      // Newfoundland springs from 01:59:59 to 03:00:00, then repeats 01:00 to 01:59 in November.
      {"America/St_Johns", 1710048599, "2024-03-10 01:59:59"},
      {"America/St_Johns", 1710048600, "2024-03-10 03:00:00"},
      {"America/St_Johns", 1730608199, "2024-11-03 01:59:59"},
      {"America/St_Johns", 1730608200, "2024-11-03 01:00:00"},
      // Lord Howe Island goes back by half an hour.
      {"Australia/Lord_Howe", 1712415599, "2024-04-07 01:59:59"},
      {"Australia/Lord_Howe", 1712415600, "2024-04-07 01:30:00"},
      // Samoa's 30 December 2011 never happened.
      {"Pacific/Apia", 1325239199, "2011-12-29 23:59:59"},
      {"Pacific/Apia", 1325239200, "2011-12-31 00:00:00"},
  };
  for (const auto& [zone, secs, local] : cases) {
    ScopedDefaultTimeZone pinned(zone);
    EXPECT_EQ(formatDate(at(secs), "yyyy-MM-dd HH:mm:ss"), local) << zone << " " << secs;
    // The broken-down fields must give the same text as the pattern, so both routes are held to
    // one expected value.
    const LocalTime fields = localTime(at(secs));
    EXPECT_EQ(format("%04d-%02d-%02d %02d:%02d:%02d", fields.year, fields.month, fields.day,
                     fields.hour, fields.minute, fields.second),
              local)
        << zone << " " << secs;
  }
}

TEST(DateFormat, UtcFormsIgnoreTheDeviceZone) {
  ScopedDefaultTimeZone zone("America/St_Johns");
  EXPECT_EQ(defaultDateDescription(at(1705314600)), "2024-01-15 10:30:00 +0000");
  // T and Z are not pattern fields and come out as they stand.
  EXPECT_EQ(formatDateUtc(at(1719837000), "yyyy-MM-ddTHH:mm:ssZ"), "2024-07-01T12:30:00Z");
  // Before 1970 whole seconds still round towards the past.
  EXPECT_EQ(formatDateUtc(at(-0.5), "yyyy-MM-dd HH:mm:ss"), "1969-12-31 23:59:59");
  // -0.5 rounds down to -1, which is 23:59:59 UTC; 3:30 behind that is 20:29:59.
  EXPECT_EQ(formatDate(at(-0.5), "yyyy-MM-dd HH:mm:ss"), "1969-12-31 20:29:59");
}

}  // namespace
}  // namespace tarsek::platform
