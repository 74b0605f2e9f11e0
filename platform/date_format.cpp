#include "platform/date_format.h"

#include <chrono>

#include "platform/text.h"
#include "platform/time_zone.h"

namespace tarsek::platform {
namespace {

std::string render(const LocalTime& t, std::string_view pattern) {
  std::string out;
  size_t i = 0;
  const auto field = [&](std::string_view name) {
    if (pattern.substr(i, name.size()) == name) {
      i += name.size();
      return true;
    }
    return false;
  };
  while (i < pattern.size()) {
    if (field("yyyy")) {
      out += format("%04d", t.year);
    } else if (field("MM")) {
      out += format("%02d", t.month);
    } else if (field("dd")) {
      out += format("%02d", t.day);
    } else if (field("HH")) {
      out += format("%02d", t.hour);
    } else if (field("mm")) {
      out += format("%02d", t.minute);
    } else if (field("ss")) {
      out += format("%02d", t.second);
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

// Whole seconds since 1970, rounded towards the past so that 23:59:59.9 stays on its own day.
std::chrono::sys_seconds wholeSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// The calendar fields of `t` shifted by `offset`.
LocalTime breakDown(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  const std::chrono::sys_seconds shifted = t + offset;
  const auto day = std::chrono::floor<std::chrono::days>(shifted);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{shifted - day};
  return LocalTime{static_cast<int>(date.year()),
                   static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day())),
                   static_cast<int>(clock.hours().count()),
                   static_cast<int>(clock.minutes().count()),
                   static_cast<int>(clock.seconds().count())};
}

// `t` in the default zone, read at each call so that a newly set zone applies at once.
LocalTime deviceTime(TimePoint t, std::chrono::seconds* offset = nullptr) {
  const std::chrono::sys_seconds secs = wholeSeconds(t);
  const std::chrono::seconds zoneOffset = TimeZone::defaultZone().offsetAt(secs);
  if (offset != nullptr) {
    *offset = zoneOffset;
  }
  return breakDown(secs, zoneOffset);
}

}  // namespace

std::string formatDate(TimePoint t, std::string_view pattern) {
  return render(deviceTime(t), pattern);
}

LocalTime localTime(TimePoint t) {
  return deviceTime(t);
}

std::string formatDateUtc(TimePoint t, std::string_view pattern) {
  return formatDateUtc(wholeSeconds(t), pattern);
}

std::string formatDateUtc(std::chrono::sys_seconds t, std::string_view pattern) {
  return render(breakDown(t, std::chrono::seconds(0)), pattern);
}

std::string iso8601(TimePoint t) {
  std::chrono::seconds offset{0};
  const LocalTime local = deviceTime(t, &offset);
  const long long magnitude = offset.count() < 0 ? -offset.count() : offset.count();
  std::string out = render(local, "yyyy-MM-ddTHH:mm:ss") +
                    format("%c%02lld:%02lld", offset.count() < 0 ? '-' : '+', magnitude / 3600,
                           magnitude / 60 % 60);
  // Offsets of local mean time before standard time have seconds; dropping them would name
  // another instant.
  if (magnitude % 60 != 0) {
    out += format(":%02lld", magnitude % 60);
  }
  return out;
}

std::string defaultDateDescription(TimePoint t) {
  return formatDateUtc(t, "yyyy-MM-dd HH:mm:ss") + " +0000";
}

}  // namespace tarsek::platform
