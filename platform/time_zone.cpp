/*
 * Turns TZif files, POSIX TZ rules and fixed offsets into rule sets that tell which offset,
 * abbreviation and daylight-saving flag apply at an instant. A file is read through Reader,
 * readHeader and readBlock, and its footer through RuleParser; stored transitions answer up to the
 * last one and the footer rule after it. The system zone comes from two environment variables,
 * else the machine's local-time file, else UTC. It is cached beside the default zone behind one
 * mutex. A finished rule set is shared as const and no longer changes.
 */
#include "platform/time_zone.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek::platform {

namespace fs = std::filesystem;
using LocalTimeType = TimeZone::LocalTimeType;

namespace tz {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;

// Rounds toward minus infinity, where C++ division rounds toward zero. One second before 1970 is
// then in day -1: floorDiv(-1, 86400) is 0 - 1.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool isLeapYear(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int daysInMonth(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end of a year, and January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // The day within the March-based year, with March as month 0. For January 1 it is (153 * 10 + 2)
  // / 5 = 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01 the era is 4 and doe is 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, for the year alone. Day 0 gives era 4, yoe 369 and mp 10. From mp
// 10 on it is January or February, which belong to the next calendar year, so the result is 369 +
// 1600 + 1 = 1970.
int64_t yearOfDays(int64_t days) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

// A day of the year in a POSIX TZ rule, and the local time of day the change happens.
struct RuleDate {
  enum class Kind { julian, zeroBased, monthWeekDay };
  Kind kind = Kind::monthWeekDay;
  int day = 0;    // Jn: 1-365 without Feb 29; n: 0-365; Mm.w.d: the weekday d, 0 = Sunday
  int month = 0;  // Mm.w.d only
  int week = 0;   // Mm.w.d only; 5 is the last one of the month
  int64_t time = 2 * kSecondsPerHour;

  // Days since 1970 of this date in year `y`.
  int64_t daysIn(int64_t y) const {
    switch (kind) {
      case Kind::julian:
        // Jn never counts February 29, so J60 is March 1 in every year.
        return daysFromCivil(y, 1, 1) + day - 1 + (isLeapYear(y) && day >= 60 ? 1 : 0);
      case Kind::zeroBased:
        // Here February 29 counts, so day 59 is February 29 in a leap year and March 1 otherwise.
        return daysFromCivil(y, 1, 1) + day;
      case Kind::monthWeekDay: {
        const int64_t first = daysFromCivil(y, month, 1);
        // The remainder can be as low as -6 before 1970, so 11 is added: 4 for Thursday and 7 to
        // stay positive.
        const int firstWeekday = static_cast<int>((first % 7 + 11) % 7);  // 1970-01-01: Thursday
        // The first such weekday of the month, then whole weeks. M3.2.0 in 2024: March 1 is a
        // Friday (5), so 1 + 2 + 7 gives March 10.
        int dayOfMonth = 1 + (day - firstWeekday + 7) % 7 + (week - 1) * 7;
        // Week 5 can pass the end of the month. M10.5.0 in 2024: October 1 is a Tuesday, giving 6
        // + 28 = 34, which steps back to October 27.
        while (dayOfMonth > daysInMonth(y, month)) {
          dayOfMonth -= 7;
        }
        return first + dayOfMonth - 1;
      }
    }
    return 0;
  }
};

// A parsed rule. Without `daylight` the standard type applies at every instant, and `start` and
// `end` go unread.
struct PosixRule {
  LocalTimeType standard;
  std::optional<LocalTimeType> daylight;
  RuleDate start;  // in local standard time
  RuleDate end;    // in local daylight time

  const LocalTimeType& typeAt(int64_t t) const {
    if (!daylight) {
      return standard;
    }
    // The changes of the year around `t` and of the years either side, in time order: a rule
    // time may reach into the next or previous year (J365/25), and in the southern hemisphere
    // daylight saving spans the new year. Equal times keep year order, so a year's end and
    // the next year's start at the same instant leave daylight saving on all year.
    const int64_t year = yearOfDays(floorDiv(t + standard.utcOffset.count(), kSecondsPerDay));
    struct Change {
      int64_t at;
      bool toDaylight;
    };
    std::array<Change, 6> changes{};
    size_t n = 0;
    for (int64_t y = year - 1; y <= year + 1; ++y) {
      // Local times become UTC by subtracting the offset in force before the change.
      // EST5EDT,M3.2.0,M11.1.0 in 2024 starts at 02:00 + 5 h = 07:00 UTC on March 10 and ends at
      // 02:00 + 4 h = 06:00 UTC on November 3.
      changes[n++] = {start.daysIn(y) * kSecondsPerDay + start.time - standard.utcOffset.count(),
                      true};
      changes[n++] = {end.daysIn(y) * kSecondsPerDay + end.time - daylight->utcOffset.count(),
                      false};
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    bool inDaylight = false;
    for (const Change& change : changes) {
      // The last change at or before `t` decides, so the instant of a change already has the new
      // type.
      if (change.at <= t) {
        inDaylight = change.toDaylight;
      }
    }
    return inDaylight ? *daylight : standard;
  }
};

// Reads a POSIX TZ rule: std offset [dst [offset] [,start[/time],end[/time]]].
class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : text_(text) {}

  // Reads the whole text or fails; anything left over is an error. On failure `problem`, which
  // must not be null, gets the text, the offset reached and the reason. One parser serves one
  // call, since the position is not reset.
  std::optional<PosixRule> parse(std::string* problem) {
    PosixRule rule;
    int64_t offset = 0;
    if (!name(&rule.standard.abbreviation) || !hms(&offset, kMaxOffsetHours, true)) {
      return fail(problem);
    }
    // POSIX counts offsets as positive west of Greenwich, the reverse of utcOffset: "EST5" gives
    // -18000 seconds.
    rule.standard.utcOffset = std::chrono::seconds(-offset);
    if (atEnd()) {
      return rule;
    }
    LocalTimeType daylight;
    daylight.isDaylightSaving = true;
    if (!name(&daylight.abbreviation)) {
      return fail(problem);
    }
    // One hour ahead of standard time, unless an offset of its own follows, as in "EST5EDT4".
    daylight.utcOffset = rule.standard.utcOffset + std::chrono::hours(1);
    if (!atEnd() && peek() != ',') {
      if (!hms(&offset, kMaxOffsetHours, true)) {
        return fail(problem);
      }
      daylight.utcOffset = std::chrono::seconds(-offset);
    }
    rule.daylight = daylight;
    if (atEnd()) {
      // POSIX leaves the dates to the implementation; these are the ones C libraries use.
      rule.start = {RuleDate::Kind::monthWeekDay, 0, 3, 2, 2 * kSecondsPerHour};
      rule.end = {RuleDate::Kind::monthWeekDay, 0, 11, 1, 2 * kSecondsPerHour};
      return rule;
    }
    if (!expect(',') || !date(&rule.start) || !expect(',') || !date(&rule.end) || !atEnd()) {
      return fail(problem);
    }
    return rule;
  }

 private:
  static constexpr int kMaxOffsetHours = 24;
  // A rule time may lie almost a week from its day, in either direction: J365/25 is 01:00 on
  // January 1 of the next year.
  static constexpr int kMaxRuleTimeHours = 167;

  bool atEnd() const { return at_ >= text_.size(); }
  // NUL stands for the end. It matches none of the characters the parser looks for, so loops on
  // peek() stop there.
  char peek() const { return atEnd() ? '\0' : text_[at_]; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // Keeps the reason that a reading step has set, and otherwise names the character where reading
  // stopped.
  std::optional<PosixRule> fail(std::string* problem) {
    if (problem_.empty()) {
      problem_ = atEnd() ? std::string("unexpected end") : format("unexpected '%c'", peek());
    }
    *problem = format("\"%.*s\" at offset %zu: %s", static_cast<int>(text_.size()), text_.data(),
                      at_, problem_.c_str());
    return std::nullopt;
  }

  bool expect(char c) {
    if (peek() != c) {
      problem_ = atEnd() ? format("'%c' expected at the end", c) : "";
      return false;
    }
    ++at_;
    return true;
  }

  // An abbreviation: three or more letters, or "<...>" with letters, digits, '+' and '-'.
  bool name(std::string* out) {
    const size_t begin = at_;
    // The bracketed form allows names that would run into the offset: "<+07>-7" is the
    // abbreviation "+07", seven hours east of UTC.
    if (peek() == '<') {
      ++at_;
      while (!atEnd() && (isAlpha(peek()) || isDigit(peek()) || peek() == '+' || peek() == '-')) {
        ++at_;
      }
      if (peek() != '>') {
        problem_ = "unterminated <name>";
        return false;
      }
      *out = std::string(text_.substr(begin + 1, at_ - begin - 1));
      ++at_;
    } else {
      while (isAlpha(peek())) {
        ++at_;
      }
      *out = std::string(text_.substr(begin, at_ - begin));
    }
    if (out->size() < 3) {
      problem_ = "a zone abbreviation has at least three characters";
      return false;
    }
    return true;
  }

  // [+-]h[h[h]][:mm[:ss]], at most `maxHours` hours.
  bool hms(int64_t* out, int maxHours, bool signAllowed) {
    bool negative = false;
    if (signAllowed && (peek() == '+' || peek() == '-')) {
      negative = peek() == '-';
      ++at_;
    }
    int64_t hours = 0;
    if (!number(&hours, 3) || hours > maxHours) {
      problem_ = format("hours from 0 to %d expected", maxHours);
      return false;
    }
    int64_t minutes = 0;
    int64_t secs = 0;
    if (peek() == ':') {
      ++at_;
      if (!number(&minutes, 2) || minutes > 59) {
        problem_ = "minutes from 0 to 59 expected";
        return false;
      }
      if (peek() == ':') {
        ++at_;
        if (!number(&secs, 2) || secs > 59) {
          problem_ = "seconds from 0 to 59 expected";
          return false;
        }
      }
    }
    // The sign covers the whole value: "-3:30" is -(10800 + 1800) = -12600.
    const int64_t value = hours * kSecondsPerHour + minutes * 60 + secs;
    *out = negative ? -value : value;
    return true;
  }

  // Reads 1 to `maxDigits` digits and refuses a longer run instead of splitting it: "1234" with a
  // limit of 3 fails, with the position on the 4.
  bool number(int64_t* out, size_t maxDigits) {
    const size_t begin = at_;
    int64_t value = 0;
    while (isDigit(peek()) && at_ - begin < maxDigits) {
      value = value * 10 + (peek() - '0');
      ++at_;
    }
    *out = value;
    return at_ > begin && !isDigit(peek());
  }

  bool bounded(int64_t value, int64_t low, int64_t high, const char* what) {
    if (value < low || value > high) {
      problem_ = format("%s from %lld to %lld expected", what, static_cast<long long>(low),
                        static_cast<long long>(high));
      return false;
    }
    return true;
  }

  // Reads Jn, n or Mm.w.d, then an optional "/time". The ranges are checked before `out` gets the
  // date, which daysIn relies on: a month of 0 or 13 would make daysInMonth read outside its
  // table.
  bool date(RuleDate* out) {
    int64_t value = 0;
    if (peek() == 'J') {
      ++at_;
      if (!number(&value, 3) || !bounded(value, 1, 365, "a Jn day")) {
        return false;
      }
      out->kind = RuleDate::Kind::julian;
      out->day = static_cast<int>(value);
    } else if (peek() == 'M') {
      ++at_;
      int64_t month = 0;
      int64_t week = 0;
      if (!number(&month, 2) || !bounded(month, 1, 12, "a month") || !expect('.') ||
          !number(&week, 1) || !bounded(week, 1, 5, "a week") || !expect('.') ||
          !number(&value, 1) || !bounded(value, 0, 6, "a weekday")) {
        return false;
      }
      out->kind = RuleDate::Kind::monthWeekDay;
      out->month = static_cast<int>(month);
      out->week = static_cast<int>(week);
      out->day = static_cast<int>(value);
    } else {
      if (!number(&value, 3) || !bounded(value, 0, 365, "a day")) {
        return false;
      }
      out->kind = RuleDate::Kind::zeroBased;
      out->day = static_cast<int>(value);
    }
    out->time = 2 * kSecondsPerHour;
    if (peek() == '/') {
      ++at_;
      return hms(&out->time, kMaxRuleTimeHours, true);
    }
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string problem_;
};

// Big-endian reads that never go past the end of the data.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  // `at_` never passes the size, because take() advances by what it really took, so the
  // subtraction cannot wrap.
  bool has(uint64_t n) const { return n <= data_.size() - at_; }
  size_t remaining() const { return data_.size() - at_; }
  // Returns fewer than `n` bytes near the end, so callers check has() first; u8() would otherwise
  // index an empty view.
  std::string_view take(size_t n) {
    const std::string_view out = data_.substr(at_, n);
    at_ += out.size();
    return out;
  }
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint32_t u32() {
    uint32_t v = 0;
    for (char c : take(4)) {
      v = (v << 8) | static_cast<uint8_t>(c);
    }
    return v;
  }
  int64_t i64() {
    uint64_t v = 0;
    for (char c : take(8)) {
      v = (v << 8) | static_cast<uint8_t>(c);
    }
    return static_cast<int64_t>(v);
  }
  int64_t time(int size) {
    // The step through int32_t extends the sign: FF FF FF FF is -1, not 4294967295.
    return size == 8 ? i64() : static_cast<int64_t>(static_cast<int32_t>(u32()));
  }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0;
  uint32_t isstdcnt = 0;
  uint32_t leapcnt = 0;
  uint32_t timecnt = 0;
  uint32_t typecnt = 0;
  uint32_t charcnt = 0;

  // Bytes of the data block that follows, with `timeSize`-byte times.
  uint64_t blockSize(int timeSize) const {
    // Summed in 64 bits, since 32-bit counts times record sizes could wrap and pass the length
    // check. With 2 transitions, 2 types, 8 abbreviation bytes and 8-byte times the size is 2 * 9
    // + 2 * 6 + 8 = 38.
    const uint64_t t = static_cast<uint64_t>(timeSize);
    return uint64_t{timecnt} * (t + 1) + uint64_t{typecnt} * 6 + charcnt +
           uint64_t{leapcnt} * (t + 4) + isstdcnt + isutcnt;
  }
};

// 4 bytes of magic, 1 of version, 15 reserved and six 4-byte counts.
constexpr size_t kHeaderSize = 44;

bool readHeader(Reader& in, Header* h, std::string* problem) {
  if (!in.has(kHeaderSize)) {
    *problem = "truncated header";
    return false;
  }
  if (in.take(4) != "TZif") {
    *problem = "not TZif data";
    return false;
  }
  h->version = static_cast<char>(in.u8());
  if (h->version != '\0' && h->version < '2') {
    *problem = format("unknown version %d", h->version);
    return false;
  }
  in.take(15);
  h->isutcnt = in.u32();
  h->isstdcnt = in.u32();
  h->leapcnt = in.u32();
  h->timecnt = in.u32();
  h->typecnt = in.u32();
  h->charcnt = in.u32();
  // Transitions name their type in one byte, so more than 256 could not be addressed; with none,
  // typeAt would have no first type to return.
  if (h->typecnt == 0 || h->typecnt > 256) {
    *problem = format("%u local time types (1 to 256 expected)", h->typecnt);
    return false;
  }
  if (h->charcnt == 0) {
    *problem = "no abbreviations";
    return false;
  }
  if ((h->isstdcnt != 0 && h->isstdcnt != h->typecnt) ||
      (h->isutcnt != 0 && h->isutcnt != h->typecnt)) {
    *problem = "standard/UT indicator counts differ from the type count";
    return false;
  }
  return true;
}

// One data block, with `timeSize`-byte transition times.
bool readBlock(Reader& in, const Header& h, int timeSize, TimeZone::Rules* out,
               std::string* problem);

}  // namespace tz

// What a TimeZone answers from. `transitionTypes` runs parallel to `transitions` and its values
// index `types`, which must not be empty in a finished set.
struct TimeZone::Rules {
  std::string name;
  std::vector<int64_t> transitions;  // seconds since 1970, strictly ascending
  std::vector<uint8_t> transitionTypes;
  std::vector<LocalTimeType> types;  // type 0 also applies before the first transition
  std::optional<tz::PosixRule> footer;

  const LocalTimeType& typeAt(int64_t t) const {
    // The footer takes over strictly after the last transition, or for every instant if there are
    // none, as in a zone made from a POSIX rule.
    if (footer && (transitions.empty() || t > transitions.back())) {
      return footer->typeAt(t);
    }
    // Finds the first transition later than `t`; the one before it is in force. With transitions
    // {100, 200}, t = 100 finds 200 and so uses entry 0, while t = 99 finds 100 and gets the first
    // type.
    const auto after = std::upper_bound(transitions.begin(), transitions.end(), t);
    if (after == transitions.begin()) {
      return types.front();
    }
    return types[transitionTypes[static_cast<size_t>(after - transitions.begin() - 1)]];
  }
};

namespace tz {

// Fills `out` in the order the format stores things: times, type indices, type records,
// abbreviations. On failure `out` is left half filled and must be thrown away.
bool readBlock(Reader& in, const Header& h, int timeSize, TimeZone::Rules* out,
               std::string* problem) {
  // This one check covers the reads below. It also comes before the resizes, so a false count
  // cannot ask for far more memory than the data would fill.
  if (!in.has(h.blockSize(timeSize))) {
    *problem = "truncated data block";
    return false;
  }
  out->transitions.resize(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    out->transitions[i] = in.time(timeSize);
    // typeAt searches by bisection, which needs ascending times.
    if (i > 0 && out->transitions[i] <= out->transitions[i - 1]) {
      *problem = format("transition %u is not after the one before", i);
      return false;
    }
  }
  out->transitionTypes.resize(h.timecnt);
  for (uint32_t i = 0; i < h.timecnt; ++i) {
    out->transitionTypes[i] = in.u8();
    // typeAt indexes `types` with this value unchecked.
    if (out->transitionTypes[i] >= h.typecnt) {
      *problem = format("transition %u has type %u of %u", i, out->transitionTypes[i], h.typecnt);
      return false;
    }
  }
  struct RawType {
    int32_t utoff;
    uint8_t isdst;
    uint8_t abbreviationIndex;
  };
  // Held back until the abbreviations, stored after the type records, can be read.
  std::vector<RawType> raw(h.typecnt);
  for (RawType& type : raw) {
    type.utoff = static_cast<int32_t>(in.u32());
    type.isdst = in.u8();
    type.abbreviationIndex = in.u8();
  }
  const std::string_view chars = in.take(h.charcnt);
  out->types.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    // Offsets beyond a day and a bit are not local time; the limits are RFC 8536's.
    if (raw[i].utoff < -89999 || raw[i].utoff > 93599) {
      *problem = format("type %zu has offset %d", i, raw[i].utoff);
      return false;
    }
    if (raw[i].isdst > 1) {
      *problem = format("type %zu has daylight-saving flag %u", i, raw[i].isdst);
      return false;
    }
    // Types point into one run of NUL-ended names: in "LMT\0EST\0", index 4 finds its NUL at 7 and
    // gives "EST".
    const size_t nul = chars.find('\0', raw[i].abbreviationIndex);
    if (raw[i].abbreviationIndex >= chars.size() || nul == std::string_view::npos) {
      *problem = format("type %zu has no terminated abbreviation", i);
      return false;
    }
    out->types.push_back(
        {std::chrono::seconds(raw[i].utoff), raw[i].isdst == 1,
         std::string(chars.substr(raw[i].abbreviationIndex, nul - raw[i].abbreviationIndex))});
  }
  // Leap-second records and the standard/UT indicators do not change local time.
  in.take(static_cast<size_t>(uint64_t{h.leapcnt} * static_cast<uint64_t>(timeSize + 4) +
                              h.isstdcnt + h.isutcnt));
  return true;
}

bool readTzif(std::string_view data, TimeZone::Rules* out, std::string* problem) {
  Reader in(data);
  Header first;
  if (!readHeader(in, &first, problem)) {
    return false;
  }
  if (first.version == '\0') {
    return readBlock(in, first, 4, out, problem);
  }
  // Version 2 and later repeat everything with 64-bit times after the version 1 block.
  if (!in.has(first.blockSize(4))) {
    *problem = "truncated version 1 data block";
    return false;
  }
  in.take(static_cast<size_t>(first.blockSize(4)));
  Header second;
  if (!readHeader(in, &second, problem)) {
    *problem = "second header: " + *problem;
    return false;
  }
  if (second.version < '2') {
    *problem = "second header is not of version 2 or later";
    return false;
  }
  if (!readBlock(in, second, 8, out, problem)) {
    return false;
  }
  // The footer is a rule between two newlines; what follows the second is ignored.
  if (!in.has(1) || in.take(1) != "\n") {
    *problem = "missing footer";
    return false;
  }
  const std::string_view rest = in.take(in.remaining());
  const size_t newline = rest.find('\n');
  if (newline == std::string_view::npos) {
    *problem = "truncated footer";
    return false;
  }
  // An empty footer means no rule, so the type of the last transition goes on without end.
  if (newline > 0) {
    auto rule = RuleParser(rest.substr(0, newline)).parse(problem);
    if (!rule) {
      *problem = "footer " + *problem;
      return false;
    }
    out->footer = std::move(rule);
  }
  return true;
}

// Letters, digits and "._+-" in components separated by '/', none of them "." or "..".
bool isZoneName(std::string_view name) {
  // A name that passes adds only components below the folder it is joined to, which lets named()
  // build a path from it.
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') {
    return false;
  }
  size_t begin = 0;
  while (begin <= name.size()) {
    const size_t slash = std::min(name.find('/', begin), name.size());
    const std::string_view part = name.substr(begin, slash - begin);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    for (char c : part) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' || c == '-';
      if (!allowed) {
        return false;
      }
    }
    begin = slash + 1;
  }
  return true;
}

// Zone files are a few kilobytes; anything much larger is not one.
constexpr size_t kMaxZoneFileSize = 1 << 20;

// The contents of the regular file at `path` (links followed), if it is one of a plausible size.
std::optional<std::string> readZoneFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxZoneFileSize || ec) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string out;
  std::array<char, 8192> buffer{};
  // The last, short read fails but still delivers bytes, so gcount() keeps the loop going for
  // them.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    out.append(buffer.data(), static_cast<size_t>(in.gcount()));
    // Checked again because the file may have grown since its size was asked for.
    if (out.size() > kMaxZoneFileSize) {
      return std::nullopt;
    }
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return out;
}

Error unknownZone(std::string_view name, std::string_view why) {
  return Error(kTimeZoneErrorDomain, kTimeZoneUnknownCode,
               format("unknown time zone \"%.*s\": %.*s", static_cast<int>(name.size()),
                      name.data(), static_cast<int>(why.size()), why.data()));
}

std::shared_ptr<const TimeZone::Rules> fixedRules(std::string name, std::chrono::seconds offset) {
  auto rules = std::make_shared<TimeZone::Rules>();
  rules->types.push_back({offset, false, name});
  rules->name = std::move(name);
  return rules;
}

struct ZoneState {
  std::mutex mutex;
  std::optional<TimeZone> system;
  std::optional<TimeZone> defaultZone;
};

ZoneState& state() {
  static ZoneState* s = new ZoneState();  // used until the process ends, by any thread
  return *s;
}

}  // namespace tz

std::optional<TimeZone> TimeZone::fromTzif(std::string name, std::string_view data, Error* error) {
  auto rules = std::make_shared<Rules>();
  std::string problem;
  if (!tz::readTzif(data, rules.get(), &problem)) {
    setError(error,
             Error(kTimeZoneErrorDomain, kTimeZoneDamagedCode,
                   format("time zone %s: damaged TZif data: %s", name.c_str(), problem.c_str())));
    return std::nullopt;
  }
  rules->name = std::move(name);
  return TimeZone(std::move(rules));
}

std::optional<TimeZone> TimeZone::named(std::string_view name, Error* error) {
  if (!tz::isZoneName(name)) {
    setError(error, tz::unknownZone(name, "not a zone name"));
    return std::nullopt;
  }
  const std::string path = appendingPathComponent(kZoneInfoDirectory, name);
  const std::optional<std::string> data = tz::readZoneFile(path);
  if (!data) {
    setError(error, tz::unknownZone(name, format("no zone file %s", path.c_str())));
    return std::nullopt;
  }
  if (!hasPrefix(*data, "TZif")) {
    // The folder also holds tables such as zone.tab, which are not zones.
    setError(error, tz::unknownZone(name, format("%s is not a zone file", path.c_str())));
    return std::nullopt;
  }
  return fromTzif(std::string(name), *data, error);
}

std::optional<TimeZone> TimeZone::fromPosixRule(std::string_view rule, Error* error) {
  std::string problem;
  auto parsed = tz::RuleParser(rule).parse(&problem);
  if (!parsed) {
    setError(error, Error(kTimeZoneErrorDomain, kTimeZoneDamagedCode,
                          "malformed POSIX TZ rule " + problem));
    return std::nullopt;
  }
  auto rules = std::make_shared<Rules>();
  rules->name = std::string(rule);
  // The footer answers every instant here; this entry only keeps `types` from being empty. It is
  // copied before `parsed` is moved from.
  rules->types.push_back(parsed->standard);
  rules->footer = std::move(parsed);
  return TimeZone(std::move(rules));
}

// Tries the forms in order: an absolute path, a zone name, a POSIX rule. A leading ":" is dropped
// first, as the TZ variable allows.
std::optional<TimeZone> TimeZone::fromSetting(std::string_view setting, Error* error) {
  if (!setting.empty() && setting.front() == ':') {
    setting.remove_prefix(1);
  }
  if (setting.empty()) {
    setError(error, tz::unknownZone(setting, "empty"));
    return std::nullopt;
  }
  if (setting.front() == '/') {
    const std::string path(setting);
    const std::optional<std::string> data = tz::readZoneFile(path);
    if (!data) {
      setError(error, tz::unknownZone(setting, "no such zone file"));
      return std::nullopt;
    }
    return fromTzif(path, *data, error);
  }
  if (tz::isZoneName(setting)) {
    std::error_code ec;
    // Some texts, such as "EST5EDT", are both a name and a rule. An existing file wins, and its
    // errors are final; without one, the text is tried as a rule.
    if (fs::exists(appendingPathComponent(kZoneInfoDirectory, setting), ec)) {
      return named(setting, error);
    }
  }
  std::string problem;
  // Parsed here for the reason alone, so that the error can say that both readings failed.
  if (!tz::RuleParser(setting).parse(&problem)) {
    setError(error, tz::unknownZone(setting, format("not in %s and not a POSIX TZ rule (%s)",
                                                    kZoneInfoDirectory, problem.c_str())));
    return std::nullopt;
  }
  return fromPosixRule(setting, error);
}

TimeZone TimeZone::utc() {
  static const auto* rules = new std::shared_ptr<const Rules>(tz::fixedRules("UTC", {}));
  return TimeZone(*rules);
}

std::optional<TimeZone> TimeZone::forSecondsFromUtc(std::chrono::seconds offset, Error* error) {
  const long long total = offset.count();
  if (total < -18 * tz::kSecondsPerHour || total > 18 * tz::kSecondsPerHour) {
    setError(error, Error(kTimeZoneErrorDomain, kTimeZoneUnknownCode,
                          format("an offset of %lld seconds from UTC is beyond 18 hours", total)));
    return std::nullopt;
  }
  const long long magnitude = total < 0 ? -total : total;
  std::string name = "GMT";
  if (total != 0) {
    // -12600 seconds gives "GMT-0330": 12600 / 3600 is 3 and 210 % 60 is 30. Seconds are added
    // only when there are some, so 12345 gives "GMT+032545".
    name += format("%c%02lld%02lld", total < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    if (magnitude % 60 != 0) {
      name += format("%02lld", magnitude % 60);
    }
  }
  return TimeZone(tz::fixedRules(std::move(name), offset));
}

TimeZone::SystemSources TimeZone::hostSources() {
  SystemSources sources;
  if (const char* setting = std::getenv(kTimeZoneSettingVariable); setting != nullptr) {
    sources.setting = setting;
  }
  if (const char* tzVariable = std::getenv("TZ"); tzVariable != nullptr) {
    sources.tzVariable = tzVariable;
  }
  return sources;
}

// Each source that gives no zone leads to the next, and UTC ends the chain, so there is no failure
// to report to the caller.
TimeZone TimeZone::resolveSystem(const SystemSources& sources) {
  const auto fromVariable = [](const char* variable,
                               const std::optional<std::string>& value) -> std::optional<TimeZone> {
    // An unset or empty variable is not a mistake, so nothing is logged for it.
    if (!value || value->empty()) {
      return std::nullopt;
    }
    Error error;
    auto zone = fromSetting(*value, &error);
    if (!zone) {
      syslog::writef("[TimeZone] %s is passed over: %s", variable,
                     error.localizedDescription.c_str());
    }
    return zone;
  };
  if (auto zone = fromVariable(kTimeZoneSettingVariable, sources.setting)) {
    return *zone;
  }
  if (auto zone = fromVariable("TZ", sources.tzVariable)) {
    return *zone;
  }

  std::error_code ec;
  // Looks at the link itself, since its target may carry the zone's name. A dangling link counts
  // as present; the read further down then fails and is logged.
  const fs::file_status status = fs::symlink_status(sources.localtimePath, ec);
  if (ec || !fs::exists(status)) {
    return utc();
  }
  std::string name;
  if (fs::is_symlink(status)) {
    // The machine's own tools name the zone by what follows "zoneinfo/" in the link.
    const std::string target = fs::read_symlink(sources.localtimePath, ec).string();
    constexpr std::string_view kMarker = "zoneinfo/";
    if (const size_t at = target.find(kMarker); !ec && at != std::string::npos) {
      // "/usr/share/zoneinfo/Asia/Tokyo" gives "Asia/Tokyo".
      name = target.substr(at + kMarker.size());
    }
  }
  // An empty name, from a plain file or a link to elsewhere, is refused here too, and the
  // time-zone name file is tried instead. The name is only a label: the rules come from the
  // local-time file either way.
  if (!tz::isZoneName(name)) {
    name = "localtime";
    if (auto written = tz::readZoneFile(sources.timezoneNamePath)) {
      const std::string firstLine = written->substr(0, written->find_first_of("\r\n \t"));
      if (tz::isZoneName(firstLine)) {
        name = firstLine;
      }
    }
  }
  const std::optional<std::string> data = tz::readZoneFile(sources.localtimePath);
  if (!data) {
    syslog::writef("[TimeZone] %s is passed over: not a readable zone file",
                   sources.localtimePath.c_str());
    return utc();
  }
  Error error;
  if (auto zone = fromTzif(name, *data, &error)) {
    return *zone;
  }
  syslog::writef("[TimeZone] %s is passed over: %s", sources.localtimePath.c_str(),
                 error.localizedDescription.c_str());
  return utc();
}

// Several threads may search at the same time; the first to finish fills the cache, and the others
// drop their result and return the cached one.
TimeZone TimeZone::system() {
  tz::ZoneState& s = tz::state();
  {
    std::lock_guard lock(s.mutex);
    if (s.system) {
      return *s.system;
    }
  }
  // Found outside the lock: reading files and writing to the system log take their time.
  TimeZone found = resolveSystem(hostSources());
  std::lock_guard lock(s.mutex);
  if (!s.system) {
    s.system = std::move(found);
  }
  return *s.system;
}

void TimeZone::resetSystem() {
  tz::ZoneState& s = tz::state();
  std::lock_guard lock(s.mutex);
  s.system.reset();
}

TimeZone TimeZone::defaultZone() {
  {
    // The enclosing block releases the mutex before system() locks it; std::mutex is not
    // recursive, so still holding it would deadlock.
    tz::ZoneState& s = tz::state();
    std::lock_guard lock(s.mutex);
    if (s.defaultZone) {
      return *s.defaultZone;
    }
  }
  return system();
}

void TimeZone::setDefault(TimeZone zone) {
  tz::ZoneState& s = tz::state();
  std::lock_guard lock(s.mutex);
  s.defaultZone = std::move(zone);
}

// The reference stays valid while a zone sharing these rules lives.
const std::string& TimeZone::name() const {
  return rules_->name;
}

TimeZone::LocalTimeType TimeZone::typeAt(TimePoint t) const {
  // Rounds down, so half a second before 1970 is second -1, not 0, and a change at second 0 is not
  // applied early.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return rules_->typeAt(secs);
}

// Spares the copy of the abbreviation that typeAt makes.
std::chrono::seconds TimeZone::offsetAt(TimePoint t) const {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return rules_->typeAt(secs).utcOffset;
}

}  // namespace tarsek::platform
