#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/clock.h"

namespace tarsek::platform {

inline constexpr const char* kTimeZoneErrorDomain = "TimeZone";
// No zone of that name, in the tz database or as a rule.
inline constexpr long kTimeZoneUnknownCode = 404;
// The zone's data or rule cannot be read: a damaged TZif file or a malformed POSIX TZ rule.
inline constexpr long kTimeZoneDamagedCode = 422;

// Where named zones are read from: the system's tz database, one TZif file per zone name.
inline constexpr const char* kZoneInfoDirectory = "/usr/share/zoneinfo";
// The environment variable that sets this process's system zone over the machine's.
inline constexpr const char* kTimeZoneSettingVariable = "TARSEK_TIME_ZONE";

// The rules of one time zone: its name and the offset from UTC, daylight saving included, at
// any instant. A value type, cheap to copy (the rules are shared and never change); any
// thread. Zones come from the tz database (`named`), TZif data (`fromTzif`), a POSIX TZ rule
// (`fromPosixRule`) or a fixed offset (`utc`, `forSecondsFromUtc`). The default zone, which
// date formatting uses, is the host's system zone until code sets another.
class TimeZone {
 public:
  // One kind of local time a zone keeps, such as "CEST, UTC+2, daylight saving".
  struct LocalTimeType {
    std::chrono::seconds utcOffset{0};  // east of UTC is positive
    bool isDaylightSaving = false;
    std::string abbreviation;
    bool operator==(const LocalTimeType&) const = default;
  };

  // The zone `name` ("Asia/Tokyo", "Etc/UTC") from `kZoneInfoDirectory`. Fails with
  // kTimeZoneUnknownCode when the name is not a zone there (names that climb out of the folder,
  // absolute paths and folders included) and with kTimeZoneDamagedCode when its file is not
  // valid TZif data.
  static std::optional<TimeZone> named(std::string_view name, Error* error = nullptr);

  // Reads TZif data (RFC 8536): version 1 with 32-bit transition times, versions 2 and later
  // with 64-bit ones and the POSIX TZ rule of the footer, which gives the offsets after the
  // last stored transition. Leap-second records are skipped. Fails with kTimeZoneDamagedCode,
  // saying what is wrong, on data that is truncated or inconsistent; never reads outside
  // `data`.
  static std::optional<TimeZone> fromTzif(std::string name, std::string_view data,
                                          Error* error = nullptr);

  // A zone from a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" or "<+07>-7", with the
  // extensions of TZif version 3 (rule times from -167 to 167 hours). Offsets in the rule
  // count west of UTC, as POSIX has them. A rule with daylight saving but no dates uses
  // "M3.2.0,M11.1.0". The zone's name is the rule. Fails with kTimeZoneDamagedCode.
  static std::optional<TimeZone> fromPosixRule(std::string_view rule, Error* error = nullptr);

  // A zone as a setting or TZ names one: a leading ':' is dropped; then an absolute path is
  // read as a TZif file, a name of the tz database is loaded, and anything else is read as a
  // POSIX TZ rule. Fails with kTimeZoneUnknownCode or kTimeZoneDamagedCode.
  static std::optional<TimeZone> fromSetting(std::string_view setting, Error* error = nullptr);

  // Offset 0, no daylight saving, named "UTC".
  static TimeZone utc();
  // A fixed offset east of UTC, named as the platform names them ("GMT", "GMT+0530",
  // "GMT-0330"). Fails with kTimeZoneUnknownCode beyond 18 hours either way.
  static std::optional<TimeZone> forSecondsFromUtc(std::chrono::seconds offset,
                                                   Error* error = nullptr);

  // The host's zone, found once and kept until `resetSystem`. The first of these that is set
  // and usable wins:
  //   1. the environment variable TARSEK_TIME_ZONE (`kTimeZoneSettingVariable`), read as
  //      `fromSetting` reads it;
  //   2. the environment variable TZ, the same way;
  //   3. /etc/localtime: when it is a link into a zoneinfo folder, the zone is the one the link
  //      names; a plain file is read as TZif data, named by /etc/timezone when that file names
  //      a zone, else "localtime";
  //   4. UTC.
  // A source that is set but unusable is reported on the system log and passed over.
  static TimeZone system();
  // Forgets the system zone found so far, so that the next `system` looks again.
  static void resetSystem();

  // The zone date formatting uses: the one last given to `setDefault`, else `system()`.
  static TimeZone defaultZone();
  static void setDefault(TimeZone zone);

  // The sources `system` reads, named so that a test can point them at files of its own.
  struct SystemSources {
    std::optional<std::string> setting;     // the value of TARSEK_TIME_ZONE, when set
    std::optional<std::string> tzVariable;  // the value of TZ, when set
    std::string localtimePath = "/etc/localtime";
    std::string timezoneNamePath = "/etc/timezone";
  };
  // The environment's values and the machine's files.
  static SystemSources hostSources();
  // The zone `system` would find in `sources`.
  static TimeZone resolveSystem(const SystemSources& sources);

  const std::string& name() const;
  // The kind of local time in force at `t`.
  LocalTimeType typeAt(TimePoint t) const;
  // Seconds east of UTC at `t`, daylight saving included.
  std::chrono::seconds offsetAt(TimePoint t) const;

  // The parsed data; defined beside the TZif reader.
  struct Rules;

 private:
  explicit TimeZone(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const Rules> rules_;
};

}  // namespace tarsek::platform
