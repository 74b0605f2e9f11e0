#include "platform/date_format.h"

#include <ctime>

#include "platform/text.h"

namespace tarsek::platform {
namespace {

std::string render(const std::tm& tm, std::string_view pattern) {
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
      out += format("%04d", tm.tm_year + 1900);
    } else if (field("MM")) {
      out += format("%02d", tm.tm_mon + 1);
    } else if (field("dd")) {
      out += format("%02d", tm.tm_mday);
    } else if (field("HH")) {
      out += format("%02d", tm.tm_hour);
    } else if (field("mm")) {
      out += format("%02d", tm.tm_min);
    } else if (field("ss")) {
      out += format("%02d", tm.tm_sec);
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

std::time_t wholeSeconds(TimePoint t) {
  // Round towards the past so that 23:59:59.9 stays on its own day.
  auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  return static_cast<std::time_t>(s.count());
}

// `t` in the device time zone, read afresh from TZ so that a changed zone applies at once.
std::tm deviceTm(TimePoint t) {
  const std::time_t secs = wholeSeconds(t);
  std::tm tm{};
  tzset();
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string formatDate(TimePoint t, std::string_view pattern) {
  return render(deviceTm(t), pattern);
}

LocalTime localTime(TimePoint t) {
  const std::tm tm = deviceTm(t);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string formatDateUtc(TimePoint t, std::string_view pattern) {
  const std::time_t secs = wholeSeconds(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return render(tm, pattern);
}

std::string iso8601(TimePoint t) {
  const std::tm tm = deviceTm(t);
  const long offset = tm.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return render(tm, "yyyy-MM-ddTHH:mm:ss") +
         format("%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string defaultDateDescription(TimePoint t) {
  return formatDateUtc(t, "yyyy-MM-dd HH:mm:ss") + " +0000";
}

}  // namespace tarsek::platform
