#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"

namespace tarsek::platform {

class FileManager;

namespace plist {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};
// A date to the microsecond, which spans every year a property list can name (the wall
// clock's TimePoint ends in 1677 and 2262); converts from a TimePoint.
struct Date {
  using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
  Date() = default;
  Date(TimePoint t) : time(std::chrono::floor<std::chrono::microseconds>(t)) {}
  explicit Date(Time t) : time(t) {}
  // `time` as wall time, held to the years a TimePoint reaches (1678 to 2261).
  TimePoint wallTime() const;
  Time time{};
  bool operator==(const Date&) const = default;
};

// One property-list value: string, boolean, integer (signed or unsigned 64-bit), real, date,
// data, array or dictionary.
class Value {
 public:
  using Storage =
      std::variant<std::string, bool, int64_t, uint64_t, double, Date, Data, Array, Dictionary>;

  Value() : storage_(Dictionary{}) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(bool v) : storage_(v) {}
  Value(int v) : storage_(static_cast<int64_t>(v)) {}
  Value(long v) : storage_(static_cast<int64_t>(v)) {}
  Value(long long v) : storage_(static_cast<int64_t>(v)) {}
  Value(unsigned long v) : storage_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : storage_(static_cast<uint64_t>(v)) {}
  Value(double v) : storage_(v) {}
  Value(Date v) : storage_(v) {}
  Value(Data v) : storage_(std::move(v)) {}
  Value(Array v) : storage_(std::move(v)) {}
  Value(Dictionary v) : storage_(std::move(v)) {}

  const Storage& storage() const { return storage_; }
  // Integers compare by value whatever their signedness; everything else by type and value.
  bool operator==(const Value& other) const;

  bool isString() const { return std::holds_alternative<std::string>(storage_); }
  bool isBool() const { return std::holds_alternative<bool>(storage_); }
  bool isInteger() const {
    return std::holds_alternative<int64_t>(storage_) || std::holds_alternative<uint64_t>(storage_);
  }
  bool isReal() const { return std::holds_alternative<double>(storage_); }
  bool isDate() const { return std::holds_alternative<Date>(storage_); }
  bool isData() const { return std::holds_alternative<Data>(storage_); }
  bool isArray() const { return std::holds_alternative<Array>(storage_); }
  bool isDictionary() const { return std::holds_alternative<Dictionary>(storage_); }

  // Typed views; nullptr when the value has another type.
  const std::string* string() const { return std::get_if<std::string>(&storage_); }
  const Array* array() const { return std::get_if<Array>(&storage_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }
  Dictionary* dictionary() { return std::get_if<Dictionary>(&storage_); }
  const Date* date() const { return std::get_if<Date>(&storage_); }
  const Data* data() const { return std::get_if<Data>(&storage_); }

  // Numeric readings in the platform's manner: numbers and booleans convert; strings that
  // hold a number convert; anything else reads as 0 / false.
  bool boolValue() const;
  int64_t int64Value() const;
  uint64_t uint64Value() const;
  double doubleValue() const;

 private:
  Storage storage_;
};

// Looks a key up in a dictionary value; nullptr when absent or when `dict` is no dictionary.
const Value* find(const Dictionary& dict, std::string_view key);
// The string at `key`, when present and a string.
std::optional<std::string> stringFor(const Dictionary& dict, std::string_view key);

// Parses an XML or binary property list. Nothing for bytes that are not a property list, and
// for a list that holds a string or (binary) a key with a NUL byte, a date more than 9e11
// seconds (28,000 years) from 2001, or (binary) a trailer or string that points outside the
// bytes.
std::optional<Value> parse(std::string_view bytes);
// The XML form of `value`.
std::string toXml(const Value& value);

// Reads a property list file with `files`. Nothing when unreadable or not a property list.
std::optional<Value> readFile(FileManager& files, const std::string& path);
// Reads a file that must hold a dictionary (`dictionaryWithContentsOfFile:`).
std::optional<Dictionary> readDictionary(FileManager& files, const std::string& path);
// Writes `value` as XML, atomically (`writeToFile:atomically:`), into a file with the
// permission bits `mode`.
[[nodiscard]] bool writeFile(FileManager& files, const std::string& path, const Value& value,
                             Error* error = nullptr, mode_t mode = 0644);

}  // namespace plist
}  // namespace tarsek::platform
