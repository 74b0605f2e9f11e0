#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tarsek::platform {

// "The device time zone" below is the default zone of platform/time_zone.h
// (`TimeZone::defaultZone()`), read at each call. Every function may be called from any thread.

// A moment broken down in the device time zone.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};
LocalTime localTime(TimePoint t);

// Formats `t` with a date pattern in the device time zone. Understood fields: yyyy, MM, dd,
// HH, mm, ss; every other character is copied as it stands.
std::string formatDate(TimePoint t, std::string_view pattern);
// The same in UTC; the whole-seconds form reaches years that a TimePoint cannot hold.
std::string formatDateUtc(TimePoint t, std::string_view pattern);
std::string formatDateUtc(std::chrono::sys_seconds t, std::string_view pattern);
// ISO 8601 in the device time zone, whole seconds, with the offset: "2024-01-15T17:30:00+07:00"
// (and the offset's seconds, "-03:30:52", for the local mean time of old dates).
std::string iso8601(TimePoint t);
// The platform's default description of a date: "2024-01-15 10:30:00 +0000" (always UTC).
std::string defaultDateDescription(TimePoint t);

}  // namespace tarsek::platform
