/*
 * Checks TimeZone against known clock changes, hand-built TZif data, POSIX TZ rules and the
 * machine's own tz database. Rows of instants with their expected offset, flag and abbreviation
 * run through expectTypes or a loop in the test, and offsetText turns offsets into readable text
 * for comparison. Damaged data is either a real file cut short or the valid zone of slimBerlin,
 * written by Tzif and then altered. The last tests cover how the system zone is chosen from given
 * sources, and how the process-wide default zone behaves while threads read it. The tz database
 * must be installed, and one test also needs Python with zoneinfo.
 */
#include "platform/time_zone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/date_format.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace tarsek::platform {
namespace {

using std::chrono::seconds;
using testing::zoneNamed;

// An instant given in UTC.
TimePoint utcAt(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  // The date is taken as days since the epoch in UTC, so neither the system zone nor the default
  // zone can shift the instants the tests compare.
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + seconds(ss);
}

// "+10:30", "-03:30:52".
std::string offsetText(seconds offset) {
  // The sign is taken off before dividing, because the remainder of a negative number is negative
  // and each field would then print its own minus. For -12600 the magnitude is 12600, which gives
  // 3 hours and 210 % 60 = 30 minutes, so "-03:30".
  const long long total = offset.count();
  const long long magnitude = total < 0 ? -total : total;
  std::string out =
      format("%c%02lld:%02lld", total < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  // Seconds appear only when there are some, so whole-minute offsets stay in the short form the
  // tables use, while local mean time keeps its precision: -12652 becomes "-03:30:52".
  if (magnitude % 60 != 0) {
    out += format(":%02lld", magnitude % 60);
  }
  return out;
}

// One row of a table: at instant `at`, `zone` must report this offset (in the form offsetText
// writes), daylight-saving flag and abbreviation.
struct Expected {
  std::string zone;
  TimePoint at;
  std::string offset;
  bool daylight;
  std::string abbreviation;
};

// Loads each row's zone by name and compares both ways of asking for its offset. A zone that fails
// to load ends this helper at once, because ASSERT_TRUE returns from the function it stands in, so
// the later rows are not checked. The calling test has already been marked as failed by then.
void expectTypes(const std::vector<Expected>& cases) {
  for (const Expected& c : cases) {
    const std::string where = c.zone + " at " + formatDateUtc(c.at, "yyyy-MM-ddTHH:mm:ssZ");
    Error error;
    const auto zone = TimeZone::named(c.zone, &error);
    ASSERT_TRUE(zone) << where << ": " << error.localizedDescription;
    EXPECT_EQ(zone->name(), c.zone);
    const TimeZone::LocalTimeType type = zone->typeAt(c.at);
    EXPECT_EQ(offsetText(type.utcOffset), c.offset) << where;
    // offsetAt is a separate entry point, so it is held to the same expectation as typeAt.
    EXPECT_EQ(offsetText(zone->offsetAt(c.at)), c.offset) << where;
    EXPECT_EQ(type.isDaylightSaving, c.daylight) << where;
    EXPECT_EQ(type.abbreviation, c.abbreviation) << where;
  }
}

// Rows come in pairs one second apart, since the instant of a change already belongs to the new
// local time. The UTC times follow from the offset in force before the change: in St. John's 02:00
// at -03:30 is 05:30 UTC in March, but 02:00 at -02:30 is 04:30 UTC in November. For Samoa, 10:00
// UTC is midnight starting 30 December at -10:00 and midnight starting 31 December at +14:00.
TEST(TimeZone, OffsetsOnEitherSideOfDaylightSavingChanges) {
  expectTypes({
      // Newfoundland: half-hour offsets; the clocks move at 02:00 local time.
      {"America/St_Johns", utcAt(2024, 3, 10, 5, 29, 59), "-03:30", false, "NST"},
      {"America/St_Johns", utcAt(2024, 3, 10, 5, 30, 0), "-02:30", true, "NDT"},
      {"America/St_Johns", utcAt(2024, 11, 3, 4, 29, 59), "-02:30", true, "NDT"},
      {"America/St_Johns", utcAt(2024, 11, 3, 4, 30, 0), "-03:30", false, "NST"},
      // Central Europe changes at 01:00 UTC.
      {"Europe/Berlin", utcAt(2024, 3, 31, 0, 59, 59), "+01:00", false, "CET"},
      {"Europe/Berlin", utcAt(2024, 3, 31, 1, 0, 0), "+02:00", true, "CEST"},
      {"Europe/Berlin", utcAt(2024, 10, 27, 0, 59, 59), "+02:00", true, "CEST"},
      {"Europe/Berlin", utcAt(2024, 10, 27, 1, 0, 0), "+01:00", false, "CET"},
      {"Europe/London", utcAt(2024, 3, 31, 0, 59, 59), "+00:00", false, "GMT"},
      {"Europe/London", utcAt(2024, 3, 31, 1, 0, 0), "+01:00", true, "BST"},
      // Lord Howe Island: half an hour of daylight saving, in the southern summer.
      {"Australia/Lord_Howe", utcAt(2024, 4, 6, 14, 59, 59), "+11:00", true, "+11"},
      {"Australia/Lord_Howe", utcAt(2024, 4, 6, 15, 0, 0), "+10:30", false, "+1030"},
      {"Australia/Lord_Howe", utcAt(2024, 10, 5, 15, 29, 59), "+10:30", false, "+1030"},
      {"Australia/Lord_Howe", utcAt(2024, 10, 5, 15, 30, 0), "+11:00", true, "+11"},
      // Samoa skipped 30 December 2011, crossing the date line.
      {"Pacific/Apia", utcAt(2011, 12, 30, 9, 59, 59), "-10:00", true, "-10"},
      {"Pacific/Apia", utcAt(2011, 12, 30, 10, 0, 0), "+14:00", true, "+14"},
      // No daylight saving now; Tokyo had it from 1948 to 1951, Sao Paulo until 2019.
      {"Asia/Tokyo", utcAt(2024, 7, 1), "+09:00", false, "JST"},
      {"Asia/Tokyo", utcAt(1950, 7, 1), "+10:00", true, "JDT"},
      {"Asia/Kolkata", utcAt(2024, 7, 1), "+05:30", false, "IST"},
      {"America/Sao_Paulo", utcAt(2018, 1, 15, 12), "-02:00", true, "-02"},
      {"America/Sao_Paulo", utcAt(2024, 1, 15, 12), "-03:00", false, "-03"},
      {"Etc/UTC", utcAt(2024, 7, 1), "+00:00", false, "UTC"},
      // Before the first transition: local mean time, with seconds.
      {"America/St_Johns", utcAt(1880, 1, 1), "-03:30:52", false, "LMT"},
  });
}

// The dates here must be worked out from the calendar, not looked up. 2100 is a useful year for
// that: it is divisible by 100 but not by 400, so it has no 29 February, and a calculation that
// counted one would put Berlin's March change on the wrong day.
TEST(TimeZone, AfterTheLastStoredTransitionTheFooterRuleDecides) {
  // The files store transitions up to 2037; later changes come from their POSIX TZ rules.
  expectTypes({
      {"America/St_Johns", utcAt(2050, 1, 15), "-03:30", false, "NST"},
      {"America/St_Johns", utcAt(2050, 3, 13, 5, 29, 59), "-03:30", false, "NST"},
      {"America/St_Johns", utcAt(2050, 3, 13, 5, 30, 0), "-02:30", true, "NDT"},
      {"America/St_Johns", utcAt(2050, 7, 1), "-02:30", true, "NDT"},
      {"Europe/Berlin", utcAt(2100, 3, 28, 0, 59, 59), "+01:00", false, "CET"},
      {"Europe/Berlin", utcAt(2100, 3, 28, 1, 0, 0), "+02:00", true, "CEST"},
      {"Europe/Berlin", utcAt(2100, 10, 31, 0, 59, 59), "+02:00", true, "CEST"},
      {"Europe/Berlin", utcAt(2100, 10, 31, 1, 0, 0), "+01:00", false, "CET"},
      {"Australia/Lord_Howe", utcAt(2039, 1, 1), "+11:00", true, "+11"},
      {"Australia/Lord_Howe", utcAt(2060, 7, 1), "+10:30", false, "+1030"},
      // Rule times before midnight (-1:00): TZif version 3.
      {"America/Nuuk", utcAt(2050, 7, 1), "-01:00", true, "-01"},
      {"Asia/Tokyo", utcAt(2200, 1, 1), "+09:00", false, "JST"},
  });
}

// Offsets and abbreviations at sampled instants from 1800 to 2200, and on both sides of every
// change Python finds between them, against Python's zoneinfo over the same tz database.
TEST(TimeZone, AgreesWithPythonsZoneinfo) {
  // The same list is handed to Python as arguments and used to load the zones below, so the two
  // sides cannot drift apart when a zone is added.
  const std::vector<std::string> zones{
      "America/St_Johns",    "Europe/Berlin",     "Europe/Dublin",    "Europe/London",
      "Australia/Lord_Howe", "Australia/Sydney",  "Asia/Tokyo",       "Asia/Kolkata",
      "Asia/Tehran",         "America/Sao_Paulo", "America/New_York", "America/Nuuk",
      "Pacific/Apia",        "Pacific/Chatham",   "Antarctica/Troll", "Africa/Casablanca"};
  // The step is 1135031 seconds, not a whole number of days, so samples wander through the hours
  // of the day. When two neighbouring samples differ, the script halves the gap, keeping the old
  // kind at `low` and a different one at `high`, until they are one second apart. It then prints
  // both, which tests the exact second of the change. That takes about 21 halvings.
  const testing::CommandResult python = testing::runPython(R"PY(
import datetime, sys
from zoneinfo import ZoneInfo
utc = datetime.timezone.utc
start = int(datetime.datetime(1800, 1, 1, tzinfo=utc).timestamp())
end = int(datetime.datetime(2200, 1, 1, tzinfo=utc).timestamp())
step = 13 * 86400 + 3 * 3600 + 17 * 60 + 11
out = []
for name in sys.argv[1:]:
    zone = ZoneInfo(name)
    def at(t):
        local = datetime.datetime.fromtimestamp(t, zone)
        return int(local.utcoffset().total_seconds()), local.tzname()
    def emit(t, kind):
        offset, abbreviation = kind
        out.append('%s %d %d %s' % (name, t, offset, abbreviation))
    t, kind = start, at(start)
    while t < end:
        emit(t, kind)
        later = t + step
        later_kind = at(later)
        if later_kind != kind:
            low, high = t, later  # kind at low, a different one at high
            while high - low > 1:
                middle = (low + high) // 2
                if at(middle) == kind:
                    low = middle
                else:
                    high = middle
            emit(low, at(low))
            emit(high, at(high))
        t, kind = later, later_kind
sys.stdout.write('\n'.join(out) + '\n')
)PY",
                                                           zones);
  // Without this stop, a script that failed would leave little or nothing to compare, and the
  // failure would show up far from its cause.
  ASSERT_EQ(python.exitCode, 0) << python.err;

  // Each zone is loaded once and reused for its thousands of lines. They are added with `emplace`
  // because TimeZone has no default constructor, which the map's `operator[]` would need.
  std::map<std::string, TimeZone> loaded;
  for (const std::string& name : zones) {
    loaded.emplace(name, zoneNamed(name));
  }
  std::istringstream lines(python.out);
  std::string name;
  long long t = 0;
  long long offset = 0;
  std::string abbreviation;
  size_t compared = 0;
  size_t wrong = 0;
  // Reading by whitespace works because neither zone names nor abbreviations contain any. The
  // script prints no daylight-saving flag, so this comparison covers offset and abbreviation
  // alone.
  while (lines >> name >> t >> offset >> abbreviation) {
    ++compared;
    const TimeZone::LocalTimeType type = loaded.at(name).typeAt(fromSecondsSince1970(t));
    if (type.utcOffset.count() != offset || type.abbreviation != abbreviation) {
      // Only the first ten mismatches are described, so that a systematic error does not flood the
      // output. The full count is still checked after the loop.
      if (++wrong <= 10) {
        ADD_FAILURE() << name << " at " << t << ": " << type.utcOffset.count() << " "
                      << type.abbreviation << ", Python: " << offset << " " << abbreviation;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Guards against passing on too little output, where `wrong` would be 0 for lack of lines. 400
  // years are 146097 days or 12622780800 seconds, which at 1135031 seconds a step gives 11122
  // samples per zone, before the extra lines around changes.
  EXPECT_GT(compared, zones.size() * 11000);  // every zone sampled from end to end
}

TEST(TimeZone, NamesThatAreNoZoneFail) {
  // Several of these would lead to something real if the name were simply joined to the folder:
  // "Asia/../Asia/Tokyo" reaches a zone, "America" is a folder and zone.tab is a text table. All
  // must still count as unknown, not as damaged. "JST-9" is a valid POSIX rule, but `named` does
  // not read rules; that is left to `fromSetting`.
  for (const std::string name :
       {"Mars/Olympus_Mons", "", "Asia/tokyo", "../../../etc/passwd", "Asia/../Asia/Tokyo",
        "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo/", "Europe//Berlin", "America", "zone.tab",
        "Asia/Tokyo\n", "JST-9"}) {
    Error error;
    EXPECT_FALSE(TimeZone::named(name, &error)) << name;
    EXPECT_EQ(error.domain, kTimeZoneErrorDomain) << name;
    EXPECT_EQ(error.code, kTimeZoneUnknownCode) << name;
    EXPECT_TRUE(hasPrefix(error.localizedDescription, "unknown time zone \"" + name + "\""))
        << error.localizedDescription;
  }
  EXPECT_FALSE(TimeZone::named("Mars/Olympus_Mons"));  // the error is optional
}

// TZif data written field by field: a minimal version 1 block, then the version 2 header and
// block with 64-bit times and the footer.
struct Tzif {
  // One local time type, six bytes in the data: four for the offset, one for the flag, one for the
  // index. `bytes` writes the fields one at a time, because the struct in memory has padding and
  // the machine's byte order.
  struct Type {
    int32_t utoff;
    uint8_t isdst;
    uint8_t abbreviationIndex;
  };
  // Runs parallel to `transitionTypes`: entry i of one belongs to entry i of the other. The header
  // takes its count from this vector alone, so the two need equal lengths or everything after them
  // is read from the wrong place.
  std::vector<int64_t> transitions;
  std::vector<uint8_t> transitionTypes;
  std::vector<Type> types;
  // The names stand back to back, each ended by a NUL, and a type's `abbreviationIndex` is a byte
  // position in this string, not the number of a name.
  std::string abbreviations;
  // The rule alone; `bytes` adds the newline on either side.
  std::string footer;
  // Written as a character, so '1' reaches the reader as the byte 49, the number that its error
  // message then shows.
  char version = '2';

  // Most significant byte first, as TZif stores numbers, whatever the machine's own order:
  // 0x01020304 becomes the bytes 01 02 03 04. Callers cast negative values to unsigned, which
  // keeps their two's complement bits.
  static void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  }
  // Appends 44 bytes: four of magic, one of version, 15 reserved and six counts of four bytes. The
  // first three counts are always zero here, so no leap-second or indicator records have to follow
  // the block.
  static void header(std::string& out, char version, uint32_t timecnt, uint32_t typecnt,
                     uint32_t charcnt) {
    out += "TZif";
    out.push_back(version);
    out += std::string(15, '\0');
    for (uint32_t count : {0u, 0u, 0u, timecnt, typecnt, charcnt}) {
      put32(out, count);
    }
  }
  // Builds the whole file from the fields. Counts come from the vectors' sizes, so editing a field
  // keeps the header consistent with the data; a false count has to be patched into the finished
  // bytes.
  std::string bytes() const {
    std::string out;
    // The first block has no transitions, one type and one abbreviation byte. The seven zero bytes
    // that follow are that type (six) and an empty abbreviation (one).
    header(out, version, 0, 1, 1);
    out += std::string(6, '\0') + std::string(1, '\0');
    header(out, version, static_cast<uint32_t>(transitions.size()),
           static_cast<uint32_t>(types.size()), static_cast<uint32_t>(abbreviations.size()));
    for (int64_t t : transitions) {
      // A 64-bit time goes out as two 32-bit halves, the high one first. Going through uint64_t
      // makes the shift well defined for times before 1970, whose high half is then 0xFFFFFFFF
      // when they fit in 32 bits.
      put32(out, static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32));
      put32(out, static_cast<uint32_t>(t));
    }
    for (uint8_t index : transitionTypes) {
      out.push_back(static_cast<char>(index));
    }
    for (const Type& type : types) {
      put32(out, static_cast<uint32_t>(type.utoff));
      out.push_back(static_cast<char>(type.isdst));
      out.push_back(static_cast<char>(type.abbreviationIndex));
    }
    out += abbreviations;
    return out + "\n" + footer + "\n";
  }
  // Where the counts of the version 2 header sit: after the version 1 block (header, one type,
  // one abbreviation byte) and the header's first 20 bytes.
  static constexpr size_t kTimecntAt = 44 + 6 + 1 + 20 + 12;
  // `timecnt` lands at 51 + 20 + 12 = 83 and `typecnt` at 87. Both positions depend on `bytes`
  // writing a first block of exactly one type and one abbreviation byte.
  static constexpr size_t kTypecntAt = kTimecntAt + 4;
};

// A zone that stores one change, in 1990, and leaves the rest to the footer: the way the tz
// database's "slim" files are written.
Tzif slimBerlin() {
  // The change is at 01:00 UTC on 1 January 1990 and switches to type 1, CET; type 0, LMT, holds
  // before it. Indices 0, 4 and 8 are where the three names start. The string needs its length of
  // 13 given, because otherwise it would end at the first NUL.
  return Tzif{{631155600},
              {1},
              {{3208, 0, 0}, {3600, 0, 4}, {7200, 1, 8}},
              std::string("LMT\0CET\0CEST\0", 13),
              "CET-1CEST,M3.5.0,M10.5.0/3"};
}

TEST(TimeZone, ReadsTzifDataItWasGiven) {
  const auto zone = TimeZone::fromTzif("Slim/Berlin", slimBerlin().bytes());
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->name(), "Slim/Berlin");
  const auto lmt = zone->typeAt(utcAt(1980, 7, 1));
  EXPECT_EQ(lmt, (TimeZone::LocalTimeType{seconds(3208), false, "LMT"}));
  // After the only stored change: the footer's daylight saving, not the stored CET.
  EXPECT_EQ(zone->typeAt(utcAt(2024, 7, 1)),
            (TimeZone::LocalTimeType{seconds(7200), true, "CEST"}));
  EXPECT_EQ(zone->typeAt(utcAt(2024, 3, 31, 0, 59, 59)).abbreviation, "CET");
  EXPECT_EQ(zone->typeAt(utcAt(2024, 3, 31, 1)).abbreviation, "CEST");

  // Version 1 data has 32-bit times and no footer.
  std::string v1;
  // Built by hand because `bytes` writes 64-bit data with a footer. The counts announce one
  // transition, two types and eight abbreviation bytes, and what follows has to match them in that
  // order.
  Tzif::header(v1, '\0', 1, 2, 8);
  // The reader has to treat this as signed. Read as unsigned it would be 3294967296, an instant in
  // 2074, and the 2024 check below would get the offset from before the change.
  Tzif::put32(v1, static_cast<uint32_t>(-1000000000));  // 1938
  // The transition switches to type 1, the second one written below, whose abbreviation starts at
  // byte 4 of "UTC\0IST\0".
  v1.push_back('\1');
  for (const auto& [utoff, abbreviation] : {std::pair<uint32_t, char>{0, 0}, {19800, 4}}) {
    Tzif::put32(v1, utoff);
    v1.push_back('\0');
    v1.push_back(abbreviation);
  }
  v1 += std::string("UTC\0IST\0", 8);
  const auto old = TimeZone::fromTzif("Old", v1);
  ASSERT_TRUE(old);
  EXPECT_EQ(offsetText(old->offsetAt(utcAt(1930, 1, 1))), "+00:00");
  // With no footer, the last stored type stays in force: 19800 seconds are 5 hours 30 minutes.
  EXPECT_EQ(offsetText(old->offsetAt(utcAt(2024, 1, 1))), "+05:30");
}

TEST(TimeZone, DamagedTzifDataFailsCleanly) {
  // Every truncation of a real file, from empty to one byte short.
  const std::string berlin = testing::readFile(std::string(kZoneInfoDirectory) + "/Europe/Berlin");
  ASSERT_TRUE(hasPrefix(berlin, "TZif"));
  // The whole file must be accepted first; otherwise the loop could see every prefix refused for a
  // reason that has nothing to do with its length.
  ASSERT_TRUE(TimeZone::fromTzif("Europe/Berlin", berlin));
  size_t accepted = 0;
  for (size_t length = 0; length < berlin.size(); ++length) {
    // A copy of just the prefix, so that a read past its end is one past an allocation.
    const std::string prefix = berlin.substr(0, length);
    Error error;
    if (TimeZone::fromTzif("Europe/Berlin", prefix, &error)) {
      ++accepted;
      ADD_FAILURE() << "accepted the first " << length << " bytes";
    } else if (error.code != kTimeZoneDamagedCode) {
      ADD_FAILURE() << length << ": " << error.localizedDescription;
    }
  }
  EXPECT_EQ(accepted, 0u);

  // Overwrites one four-byte count in place and leaves the rest alone, so the header claims more
  // than the data holds. `edited` cannot produce that, since it recomputes the counts.
  const auto patched = [](size_t at, uint32_t value) {
    std::string data = slimBerlin().bytes();
    std::string count;
    Tzif::put32(count, value);
    data.replace(at, 4, count);
    return data;
  };
  // Changes the fields before the bytes are written, so sizes and counts still agree and the
  // reader gets as far as the check under test.
  const auto edited = [](auto edit) {
    Tzif tzif = slimBerlin();
    edit(tzif);
    return tzif.bytes();
  };
  // Each problem text is the part of the message that must appear, which pins down the check that
  // fires. 0xFFFFFFFF transitions at nine bytes each need a total too large for 32 bits. 257 types
  // are one more than a one-byte index can reach, and must be reported as such before the data is
  // found too short. Abbreviation index 13 is one past the last byte. The cut for the missing
  // footer is at the newline before "CET", which the abbreviation does not match because a NUL
  // precedes it.
  const struct {
    const char* what;
    std::string data;
    std::string problem;
  } cases[] = {
      {"not TZif", "TZjf" + slimBerlin().bytes().substr(4), "not TZif data"},
      {"version 1 mark", edited([](Tzif& t) { t.version = '1'; }), "unknown version 49"},
      {"no types", edited([](Tzif& t) {
         // The transition goes too, because it names type 1 and would be a second error once the
         // types are gone.
         t.types.clear();
         t.transitions.clear();
         t.transitionTypes.clear();
       }),
       "0 local time types"},
      {"type index out of range", edited([](Tzif& t) { t.transitionTypes = {3}; }),
       "transition 0 has type 3 of 3"},
      {"transitions out of order", edited([](Tzif& t) {
         // Equal times count as out of order: each transition has to be later than the one before.
         t.transitions = {631155600, 631155600};
         t.transitionTypes = {1, 2};
       }),
       "transition 1 is not after the one before"},
      {"abbreviation index past the end",
       edited([](Tzif& t) { t.types[2].abbreviationIndex = 13; }),
       "type 2 has no terminated abbreviation"},
      {"unterminated abbreviation", edited([](Tzif& t) { t.abbreviations.pop_back(); }),
       "type 2 has no terminated abbreviation"},
      {"offset beyond a day", edited([](Tzif& t) { t.types[1].utoff = 100000; }),
       "type 1 has offset 100000"},
      {"daylight flag not 0 or 1", edited([](Tzif& t) { t.types[2].isdst = 2; }),
       "type 2 has daylight-saving flag 2"},
      {"four thousand million transitions", patched(Tzif::kTimecntAt, 0xFFFFFFFF),
       "truncated data block"},
      {"more types than indices can name", patched(Tzif::kTypecntAt, 257), "257 local time types"},
      {"malformed footer", edited([](Tzif& t) { t.footer = "CET-1CEST,M3.5.0"; }),
       "footer \"CET-1CEST,M3.5.0\" at offset 16: ',' expected at the end"},
      {"no footer", slimBerlin().bytes().substr(0, slimBerlin().bytes().rfind("\nCET")),
       "missing footer"},
  };
  for (const auto& [what, data, problem] : cases) {
    Error error;
    EXPECT_FALSE(TimeZone::fromTzif("Damaged", data, &error)) << what;
    EXPECT_EQ(error.code, kTimeZoneDamagedCode) << what;
    EXPECT_NE(error.localizedDescription.find(problem), std::string::npos)
        << what << ": " << error.localizedDescription;
  }
}

TEST(PosixRule, OffsetsFromTheRuleAlone) {
  // A start time is read in standard time and an end time in daylight time; without a time it is
  // 02:00, and without a daylight offset it is one hour ahead of standard. For
  // "XXX3YYY,M3.2.0/50", 50 hours from midnight on Sunday 10 March 2024 are 02:00 on the 12th, or
  // 05:00 UTC at -03:00. In the all-year rule, hour 25 of 31 December is 01:00 EDT on 1 January,
  // 05:00 UTC, the very instant the next start falls on.
  const struct {
    const char* rule;
    TimePoint at;
    const char* offset;
    bool daylight;
    const char* abbreviation;
  } cases[] = {
      {"ICT-7", utcAt(2024, 7, 1), "+07:00", false, "ICT"},
      {"<+0530>-5:30", utcAt(2024, 7, 1), "+05:30", false, "+0530"},
      {"<-03>3", utcAt(2024, 1, 1), "-03:00", false, "-03"},
      {"NST3:30NDT,M3.2.0,M11.1.0", utcAt(2024, 3, 10, 5, 29, 59), "-03:30", false, "NST"},
      {"NST3:30NDT,M3.2.0,M11.1.0", utcAt(2024, 3, 10, 5, 30), "-02:30", true, "NDT"},
      {"NST3:30NDT,M3.2.0,M11.1.0", utcAt(2024, 11, 3, 4, 30), "-03:30", false, "NST"},
      // Without dates, the United States' rule.
      {"EST5EDT", utcAt(2024, 3, 10, 6, 59, 59), "-05:00", false, "EST"},
      {"EST5EDT", utcAt(2024, 3, 10, 7), "-04:00", true, "EDT"},
      // Southern hemisphere: daylight saving spans the new year.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcAt(2024, 1, 1), "+11:00", true, "+11"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcAt(2024, 7, 1), "+10:30", false, "+1030"},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", utcAt(2024, 12, 31, 23), "+11:00", true, "+11"},
      // Negative daylight saving: Irish winter time is the "daylight" part of the rule.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", utcAt(2024, 1, 15), "+00:00", true, "GMT"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", utcAt(2024, 7, 15), "+01:00", false, "IST"},
      // Daylight saving all year: the end at J365/25 meets the next start.
      {"EST5EDT,0/0,J365/25", utcAt(2024, 1, 1, 4, 59, 59), "-04:00", true, "EDT"},
      {"EST5EDT,0/0,J365/25", utcAt(2024, 7, 1), "-04:00", true, "EDT"},
      {"EST5EDT,0/0,J365/25", utcAt(2025, 1, 1, 5), "-04:00", true, "EDT"},
      // Jn never counts 29 February; n does. J60 is 1 March, day 59 is 29 February in 2024.
      {"AAA0BBB,J60/0,J300/0", utcAt(2024, 2, 29, 23, 59, 59), "+00:00", false, "AAA"},
      {"AAA0BBB,J60/0,J300/0", utcAt(2024, 3, 1), "+01:00", true, "BBB"},
      {"AAA0BBB,59/0,300/0", utcAt(2024, 2, 28, 23, 59, 59), "+00:00", false, "AAA"},
      {"AAA0BBB,59/0,300/0", utcAt(2024, 2, 29), "+01:00", true, "BBB"},
      // The fifth week is the last one of the month; 31 March 2024 is a Sunday.
      {"CET-1CEST,M3.5.0,M10.5.0/3", utcAt(2024, 3, 31, 0, 59, 59), "+01:00", false, "CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utcAt(2024, 3, 31, 1), "+02:00", true, "CEST"},
      // Rule times before midnight and past a day (TZif version 3).
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utcAt(2024, 3, 31, 0, 59, 59), "-02:00", false, "-02"},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", utcAt(2024, 3, 31, 1), "-01:00", true, "-01"},
      {"XXX3YYY,M3.2.0/50,M11.1.0/2", utcAt(2024, 3, 12, 4, 59, 59), "-03:00", false, "XXX"},
      {"XXX3YYY,M3.2.0/50,M11.1.0/2", utcAt(2024, 3, 12, 5), "-02:00", true, "YYY"},
      // Explicit daylight offsets, and Chatham's quarter hours.
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", utcAt(2024, 1, 1), "+13:45", true, "+1345"},
      {"<+00>0<+02>-2,M3.5.0/1,M10.5.0/3", utcAt(2024, 7, 1), "+02:00", true, "+02"},
  };
  for (const auto& [rule, at, offset, daylight, abbreviation] : cases) {
    const std::string where = std::string(rule) + " at " + formatDateUtc(at, "yyyy-MM-dd HH:mm:ss");
    Error error;
    const auto zone = TimeZone::fromPosixRule(rule, &error);
    ASSERT_TRUE(zone) << where << ": " << error.localizedDescription;
    EXPECT_EQ(zone->name(), rule);
    const auto type = zone->typeAt(at);
    EXPECT_EQ(offsetText(type.utcOffset), offset) << where;
    EXPECT_EQ(type.isDaylightSaving, daylight) << where;
    EXPECT_EQ(type.abbreviation, abbreviation) << where;
  }
}

TEST(PosixRule, MalformedRulesFail) {
  // Each rule breaks one limit: abbreviations under three characters, a missing or too large
  // offset, minutes of 60, an unclosed '<', dates without a daylight name, month 13, week 6,
  // weekday 7, J0 (that count starts at 1), day 366 (the other count ends at 365), hour 168, or a
  // start without an end. Nothing may follow a complete rule, not even a comma or a space.
  for (const char* rule :
       {"", "IC-7", "ICT", "ICT-7X", "ICT-25", "ICT-7:60", "<+07-7", "<+7>-7", "ICT-7,M3.2.0",
        "XXX3YYY,M13.1.0,M11.1.0", "XXX3YYY,M3.6.0,M11.1.0", "XXX3YYY,M3.2.7,M11.1.0",
        "XXX3YYY,J0,J365", "XXX3YYY,366,0", "XXX3YYY,M3.2.0/168,M11.1.0", "XXX3YYY,M3.2.0",
        "XXX3YYY,M3.2.0,M11.1.0,", "XXX3YYY,M3.2.0,M11.1.0 "}) {
    Error error;
    EXPECT_FALSE(TimeZone::fromPosixRule(rule, &error)) << rule;
    EXPECT_EQ(error.code, kTimeZoneDamagedCode) << rule;
    EXPECT_TRUE(hasPrefix(error.localizedDescription, "malformed POSIX TZ rule"))
        << error.localizedDescription;
  }
}

TEST(TimeZone, UtcAndFixedOffsets) {
  EXPECT_EQ(TimeZone::utc().name(), "UTC");
  EXPECT_EQ(TimeZone::utc().typeAt(utcAt(2024, 7, 1)),
            (TimeZone::LocalTimeType{seconds(0), false, "UTC"}));
  // Names carry hours and minutes, and seconds only when needed: 12652 is 3 hours, 30 minutes and
  // 52 seconds, hence "GMT-033052". Offset 0 is named "GMT" here, while `utc` gives "UTC". The
  // limit of 18 hours, 64800 seconds, is itself allowed, and one second more is refused below.
  const struct {
    long long offset;
    const char* name;
  } cases[] = {{0, "GMT"},           {19800, "GMT+0530"},
               {-12600, "GMT-0330"}, {-12652, "GMT-033052"},
               {64800, "GMT+1800"},  {-64800, "GMT-1800"}};
  for (const auto& [offset, name] : cases) {
    const auto zone = TimeZone::forSecondsFromUtc(seconds(offset));
    ASSERT_TRUE(zone) << name;
    EXPECT_EQ(zone->name(), name);
    for (const TimePoint at : {utcAt(1900, 1, 1), utcAt(2024, 7, 1), utcAt(2200, 1, 1)}) {
      EXPECT_EQ(zone->offsetAt(at).count(), offset) << name;
    }
  }
  for (const long long offset : {64801LL, -64801LL}) {
    Error error;
    EXPECT_FALSE(TimeZone::forSecondsFromUtc(seconds(offset), &error));
    EXPECT_EQ(error.code, kTimeZoneUnknownCode);
  }
}

TEST(TimeZone, SettingsNameZonesFilesOrRules) {
  // The name shows which reading was taken: a path keeps its full text, while a leading ':' is
  // gone. "UTC" has to be found in the tz database, since as a POSIX rule it lacks an offset.
  const struct {
    const char* setting;
    const char* name;
    const char* julyOffset;
  } cases[] = {
      {"Asia/Tokyo", "Asia/Tokyo", "+09:00"},
      {":Europe/Berlin", "Europe/Berlin", "+02:00"},
      {"/usr/share/zoneinfo/America/St_Johns", "/usr/share/zoneinfo/America/St_Johns", "-02:30"},
      {"UTC", "UTC", "+00:00"},
      {"ICT-7", "ICT-7", "+07:00"},
      {":<+0545>-5:45", "<+0545>-5:45", "+05:45"},
  };
  for (const auto& [setting, name, julyOffset] : cases) {
    Error error;
    const auto zone = TimeZone::fromSetting(setting, &error);
    ASSERT_TRUE(zone) << setting << ": " << error.localizedDescription;
    EXPECT_EQ(zone->name(), name);
    EXPECT_EQ(offsetText(zone->offsetAt(utcAt(2024, 7, 1))), julyOffset) << setting;
  }
  for (const char* setting : {"Nowhere/Land", "", ":", "/nonexistent/zone", "America"}) {
    Error error;
    EXPECT_FALSE(TimeZone::fromSetting(setting, &error)) << setting;
    // The code must be "unknown" even for text that falls through to the rule reader.
    // `fromPosixRule` itself calls an empty rule damaged, so its code cannot simply be passed on.
    EXPECT_EQ(error.code, kTimeZoneUnknownCode) << setting << ": " << error.localizedDescription;
  }
}

TEST(SystemTimeZone, TheFirstUsableSourceWins) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const std::string zoneinfo = kZoneInfoDirectory;
  // This link and the copy below test the two forms of /etc/localtime: a link carries the zone's
  // name in its target, while a plain file holds just the rules and needs its name from elsewhere.
  fs::create_symlink(zoneinfo + "/Asia/Tokyo", dir / "linked");
  fs::copy_file(zoneinfo + "/Europe/Berlin", dir / "copied");
  testing::writeFile(dir / "timezone", "Europe/Berlin\n");
  // The magic and version are right, but 22 bytes are fewer than the 44 of a header, so the reader
  // stops at "truncated header".
  testing::writeFile(dir / "broken", "TZif2 and then nothing");
  // The link exists but its target does not. That is a source which is set but unusable, so it is
  // logged, unlike the "absent" path used below, which is passed over in silence.
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  using Sources = TimeZone::SystemSources;
  // Later sources are usually usable as well, so a wrong order would show in the name. `logged` is
  // part of the one line expected on the system log, or null when nothing may be logged: an unset
  // source, an empty variable and a missing file are not worth a report.
  const struct {
    const char* what;
    Sources sources;
    const char* name;
    const char* julyOffset;
    const char* logged;
  } cases[] = {
      {"the setting first",
       {"America/St_Johns", "Asia/Kolkata", dir / "linked", ""},
       "America/St_Johns",
       "-02:30",
       nullptr},
      {"a setting that names no zone is passed over",
       {"Mars/Olympus_Mons", "Asia/Kolkata", dir / "linked", ""},
       "Asia/Kolkata",
       "+05:30",
       "[TimeZone] TARSEK_TIME_ZONE is passed over: unknown time zone \"Mars/Olympus_Mons\""},
      {"TZ as a rule", {std::nullopt, "ICT-7", dir / "linked", ""}, "ICT-7", "+07:00", nullptr},
      {"an empty TZ counts as unset",
       {"", "", dir / "linked", ""},
       "Asia/Tokyo",
       "+09:00",
       nullptr},
      {"a link into zoneinfo names its zone",
       {std::nullopt, std::nullopt, dir / "linked", dir / "timezone"},
       "Asia/Tokyo",
       "+09:00",
       nullptr},
      {"a copied file takes its name from the timezone file",
       {std::nullopt, std::nullopt, dir / "copied", dir / "timezone"},
       "Europe/Berlin",
       "+02:00",
       nullptr},
      {"a copied file without a name",
       {std::nullopt, std::nullopt, dir / "copied", dir / "absent"},
       "localtime",
       "+02:00",
       nullptr},
      {"a damaged file",
       {std::nullopt, std::nullopt, dir / "broken", ""},
       "UTC",
       "+00:00",
       "is passed over: time zone localtime: damaged TZif data: truncated header"},
      {"a dangling link",
       {std::nullopt, std::nullopt, dir / "dangling", ""},
       "UTC",
       "+00:00",
       "dangling is passed over: not a readable zone file"},
      {"nothing at all",
       {std::nullopt, std::nullopt, dir / "absent", ""},
       "UTC",
       "+00:00",
       nullptr},
  };
  for (const auto& [what, sources, name, julyOffset, logged] : cases) {
    // Set up before the zone is resolved, so that the reports made on the way are caught, and anew
    // for each case, so that lines are counted per case.
    syslog::Capture capture;
    const TimeZone zone = TimeZone::resolveSystem(sources);
    EXPECT_EQ(zone.name(), name) << what;
    EXPECT_EQ(offsetText(zone.offsetAt(utcAt(2024, 7, 1))), julyOffset) << what;
    const std::vector<std::string> lines = capture.lines();
    if (logged == nullptr) {
      EXPECT_EQ(lines, std::vector<std::string>{}) << what;
    } else {
      // Stops the test here if there is no line, because the next check reads `lines[0]`.
      ASSERT_EQ(lines.size(), 1u) << what;
      EXPECT_NE(lines[0].find(logged), std::string::npos) << what << ": " << lines[0];
    }
  }
}

TEST(SystemTimeZone, IsKeptUntilReset) {
  const TimeZone first = TimeZone::system();
  EXPECT_EQ(TimeZone::system().name(), first.name());
  // Drops the kept zone, so that the next call has to search. `resolveSystem` with the host's
  // sources keeps nothing and so shows what a fresh search finds.
  TimeZone::resetSystem();
  // Looked up again from the same, unchanged host.
  EXPECT_EQ(TimeZone::system().name(), TimeZone::resolveSystem(TimeZone::hostSources()).name());
}

TEST(DefaultTimeZone, EveryThreadSeesOneWholeZoneAtATime) {
  const TimeZone tokyo = zoneNamed("Asia/Tokyo");
  const TimeZone stJohns = zoneNamed("America/St_Johns");
  // Noon UTC reads 21:00 in Tokyo and 09:30 in St. John's. Clock time and offset both differ, so a
  // text that mixed the two zones, such as 21:00 with -02:30, would match neither expected string.
  const TimePoint t = utcAt(2024, 7, 1, 12);
  const std::string inTokyo = "2024-07-01T21:00:00+09:00";
  const std::string inStJohns = "2024-07-01T09:30:00-02:30";
  // Has to come before the threads start. Until a default is set, formatting uses the system zone,
  // and the first reads could then count as wrong.
  TimeZone::setDefault(tokyo);
  constexpr int kReaders = 4;
  // Both counters are atomic because four readers raise them while the main thread polls
  // `readersDone` to know when to stop changing the zone.
  std::atomic<int> readersDone{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) {
        const std::string seen = iso8601(t);
        if (seen != inTokyo && seen != inStJohns) {
          ++wrong;
        }
      }
      ++readersDone;
    });
  }
  // The zone changes for as long as anyone reads it, ending on St. John's.
  for (int i = 0; readersDone < kReaders || i % 2 == 0; ++i) {
    // Even rounds set St. John's and odd ones Tokyo. The loop goes on whenever the coming round is
    // even, so it can end only after an even round has run, and at least round 0 always does.
    TimeZone::setDefault(i % 2 == 0 ? stJohns : tokyo);
  }
  // The readers use this function's locals by reference, so they must finish before it returns,
  // and destroying a thread that was not joined would end the program. `wrong` is also final only
  // after this.
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(TimeZone::defaultZone().name(), "America/St_Johns");
  EXPECT_EQ(iso8601(t), inStJohns);
}

}  // namespace
}  // namespace tarsek::platform
