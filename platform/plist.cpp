#include "platform/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/date_format.h"
#include "platform/file_manager.h"
#include "platform/text.h"

namespace tarsek::platform::plist {
namespace {

// Seconds between 1970-01-01 and the property-list reference date 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Reads a big-endian unsigned number of `size` bytes (1 to 8) at `at`.
uint64_t readBigEndian(std::string_view bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The date's seconds since 2001 as the library keeps them (a double). Its own getter cuts them
// to 32 bits, which misreads every date before 1933 or after 2069, so the node is written as a
// one-object binary list, whose date object is the marker 0x33 and the 8-byte big-endian
// value right after the 8-byte header.
std::optional<double> dateSeconds(plist_t node) {
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  std::optional<double> seconds;
  constexpr size_t kObject = 8;
  if (bytes != nullptr && length >= kObject + 9 &&
      static_cast<unsigned char>(bytes[kObject]) == 0x33) {
    const uint64_t bits = readBigEndian(std::string_view(bytes, length), kObject + 1, 8);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Beyond this the calendar's years overflow; such a date names no moment of ours.
    constexpr double kMaxDateSeconds = 9e11;
    if (std::isfinite(value) && std::fabs(value) <= kMaxDateSeconds) {
      seconds = value;
    }
  }
  std::free(bytes);
  return seconds;
}

// Whether the object at `offset`, when it is a string (ASCII, marker 0x5N, or UTF-16, 0x6N),
// ends before the offset table at `table` and holds no NUL. The library's getters assert on a
// NUL in a key and cut a value at one; either way such a list is not what it says.
bool binaryStringFits(std::string_view bytes, size_t offset, size_t table) {
  const auto marker = static_cast<unsigned char>(bytes[offset]);
  const unsigned kind = marker >> 4;
  if (kind != 5 && kind != 6) {
    return true;
  }
  uint64_t count = marker & 0x0f;
  size_t start = offset + 1;
  if (count == 0x0f) {  // the length follows as an integer object, 0x1N with 2^N bytes
    if (start >= table) {
      return false;
    }
    const auto lengthMarker = static_cast<unsigned char>(bytes[start]);
    const size_t lengthSize = size_t{1} << (lengthMarker & 0x0f);
    if ((lengthMarker >> 4) != 1 || lengthSize > 8 || lengthSize > table - start - 1) {
      return false;
    }
    count = readBigEndian(bytes, start + 1, lengthSize);
    start += 1 + lengthSize;
  }
  const size_t unit = kind == 6 ? 2 : 1;
  if (count > (table - start) / unit) {
    return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = start + i * unit;
    if (bytes[at] == '\0' && (unit == 1 || bytes[at + 1] == '\0')) {
      return false;
    }
  }
  return true;
}

// Whether a binary property list's trailer describes an object table inside `bytes`: the
// library trusts its offsets, so a list that points past its data is refused before it gets
// there, as is one whose strings run past their objects or hold a NUL. XML lists pass.
bool binaryTrailerFits(std::string_view bytes) {
  constexpr std::string_view kMagic = "bplist00";
  constexpr size_t kTrailer = 32;
  if (bytes.substr(0, kMagic.size()) != kMagic) {
    return true;
  }
  if (bytes.size() < kMagic.size() + kTrailer) {
    return false;
  }
  const size_t trailer = bytes.size() - kTrailer;
  const size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
  const size_t refSize = static_cast<unsigned char>(bytes[trailer + 7]);
  const uint64_t objects = readBigEndian(bytes, trailer + 8, 8);
  const uint64_t top = readBigEndian(bytes, trailer + 16, 8);
  const uint64_t table = readBigEndian(bytes, trailer + 24, 8);
  if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || objects == 0 ||
      top >= objects || table < kMagic.size() || table > trailer ||
      objects > (trailer - table) / offsetSize) {
    return false;
  }
  for (uint64_t i = 0; i < objects; ++i) {
    const uint64_t offset = readBigEndian(bytes, table + i * offsetSize, offsetSize);
    if (offset < kMagic.size() || offset >= table || !binaryStringFits(bytes, offset, table)) {
      return false;
    }
  }
  return true;
}

std::optional<Value> fromNode(plist_t node);

// An array node, or nothing when any item cannot be read.
std::optional<Value> arrayFromNode(plist_t node) {
  Array out;
  const uint32_t count = plist_array_get_size(node);
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto item = fromNode(plist_array_get_item(node, i));
    if (!item) {
      return std::nullopt;
    }
    out.push_back(std::move(*item));
  }
  return Value(std::move(out));
}

// A dictionary node, or nothing when any value cannot be read.
std::optional<Value> dictionaryFromNode(plist_t node) {
  Dictionary out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  while (true) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(node, it, &key, &item);
    if (key == nullptr) {
      break;
    }
    std::string name = key;
    std::free(key);
    auto value = item != nullptr ? fromNode(item) : std::nullopt;
    if (!value) {
      std::free(it);
      return std::nullopt;
    }
    out.insert_or_assign(std::move(name), std::move(*value));
  }
  std::free(it);
  return Value(std::move(out));
}

std::optional<Value> fromNode(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return Value(v != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // The reader keeps no sign, so values above INT64_MAX come back as negative numbers,
      // which is what they are in practice; uint64Value() still gives the stored bits.
      return Value(static_cast<long long>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return Value(v);
    }
    case PLIST_STRING: {
      // The library's copying getter asserts that the text holds no NUL; a string that does
      // cannot be a name or a path of ours, so the whole list is refused.
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr || std::memchr(text, '\0', length) != nullptr) {
        return std::nullopt;
      }
      return Value(std::string(text, length));
    }
    case PLIST_DATE: {
      const auto seconds = dateSeconds(node);
      if (!seconds) {
        return std::nullopt;
      }
      const auto micros = std::chrono::microseconds(
          static_cast<int64_t>(std::llround((kReferenceDateOffset + *seconds) * 1e6)));
      return Value(Date{Date::Time(micros)});
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Data v{std::string(bytes != nullptr ? bytes : "", length)};
      std::free(bytes);
      return Value(std::move(v));
    }
    case PLIST_ARRAY:
      return arrayFromNode(node);
    case PLIST_DICT:
      return dictionaryFromNode(node);
    default:
      return std::nullopt;
  }
}

// Appends `text` with its markup characters escaped; the runs between them go in whole, as a
// list of many long paths (a restore's journal) has few such characters.
void escape(std::string& out, std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '&' && c != '<' && c != '>') {
      continue;
    }
    out.append(text.substr(run, i - run));
    out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
    run = i + 1;
  }
  out.append(text.substr(run));
}

void writeValue(std::string& out, const Value& value, int depth) {
  const std::string indent(static_cast<size_t>(depth), '\t');
  // Starts a line at this depth with `markup`; the rest of the line is appended to what it
  // returns. Appended in place, as a journal of many paths makes long lists.
  const auto line = [&](std::string_view markup) -> std::string& {
    return out.append(indent).append(markup);
  };
  std::visit(
      Overloaded{
          [&](const std::string& v) {
            line("<string>");
            escape(out, v);
            out += "</string>\n";
          },
          [&](bool v) { line(v ? "<true/>\n" : "<false/>\n"); },
          [&](int64_t v) { line("<integer>").append(std::to_string(v)).append("</integer>\n"); },
          [&](uint64_t v) { line("<integer>").append(std::to_string(v)).append("</integer>\n"); },
          [&](double v) {
            char buffer[64];
            auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
            line("<real>").append(buffer, result.ptr).append("</real>\n");
          },
          [&](const Date& v) {
            line("<date>")
                .append(formatDateUtc(std::chrono::floor<std::chrono::seconds>(v.time),
                                      "yyyy-MM-ddTHH:mm:ssZ"))
                .append("</date>\n");
          },
          [&](const Data& v) {
            const std::string encoded = base64Encode(v.bytes);
            line("<data>\n");
            for (size_t i = 0; i < encoded.size(); i += 68) {
              line(std::string_view(encoded).substr(i, 68)).append("\n");
            }
            line("</data>\n");
          },
          [&](const Array& v) {
            if (v.empty()) {
              line("<array/>\n");
              return;
            }
            line("<array>\n");
            for (const Value& item : v) {
              writeValue(out, item, depth + 1);
            }
            line("</array>\n");
          },
          [&](const Dictionary& v) {
            if (v.empty()) {
              line("<dict/>\n");
              return;
            }
            line("<dict>\n");
            for (const auto& [key, item] : v) {
              line("\t<key>");
              escape(out, key);
              out += "</key>\n";
              writeValue(out, item, depth + 1);
            }
            line("</dict>\n");
          },
      },
      value.storage());
}

}  // namespace

TimePoint Date::wallTime() const {
  // A TimePoint counts nanoseconds in 64 bits; converting a date beyond that would overflow.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
  const auto since = std::clamp(time.time_since_epoch(), -kLimit, kLimit);
  return TimePoint(std::chrono::duration_cast<Duration>(since));
}

bool Value::operator==(const Value& other) const {
  if (isInteger() && other.isInteger()) {
    const bool negative = std::holds_alternative<int64_t>(storage_) && int64Value() < 0;
    const bool otherNegative =
        std::holds_alternative<int64_t>(other.storage_) && other.int64Value() < 0;
    return negative == otherNegative && uint64Value() == other.uint64Value();
  }
  return storage_ == other.storage_;
}

bool Value::boolValue() const {
  return std::visit(Overloaded{
                        [](const std::string& v) {
                          // The platform's string boolValue: Y, y, T, t or a non-zero digit.
                          const size_t start = v.find_first_not_of(" \t+-0");
                          if (start == std::string::npos) {
                            return false;
                          }
                          const char c = v[start];
                          return c == 'Y' || c == 'y' || c == 'T' || c == 't' ||
                                 (c >= '1' && c <= '9');
                        },
                        [](bool v) { return v; },
                        [](int64_t v) { return v != 0; },
                        [](uint64_t v) { return v != 0; },
                        [](double v) { return v != 0.0; },
                        [](const auto&) { return false; },
                    },
                    storage_);
}

int64_t Value::int64Value() const {
  return std::visit(Overloaded{
                        [](const std::string& v) {
                          return static_cast<int64_t>(std::strtoll(v.c_str(), nullptr, 10));
                        },
                        [](bool v) { return static_cast<int64_t>(v ? 1 : 0); },
                        [](int64_t v) { return v; },
                        [](uint64_t v) { return static_cast<int64_t>(v); },
                        [](double v) {
                          // A real beyond 64 bits (or NaN) has no integer; it saturates.
                          if (std::isnan(v)) {
                            return static_cast<int64_t>(0);
                          }
                          if (v >= 0x1p63) {
                            return std::numeric_limits<int64_t>::max();
                          }
                          if (v < -0x1p63) {
                            return std::numeric_limits<int64_t>::min();
                          }
                          return static_cast<int64_t>(v);
                        },
                        [](const auto&) { return static_cast<int64_t>(0); },
                    },
                    storage_);
}

uint64_t Value::uint64Value() const {
  if (const auto* v = std::get_if<uint64_t>(&storage_)) {
    return *v;
  }
  if (const auto* v = std::get_if<std::string>(&storage_)) {
    return std::strtoull(v->c_str(), nullptr, 10);
  }
  if (const auto* v = std::get_if<double>(&storage_)) {
    if (std::isnan(*v) || *v <= 0) {
      return 0;
    }
    return *v >= 0x1p64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(*v);
  }
  return static_cast<uint64_t>(int64Value());
}

double Value::doubleValue() const {
  return std::visit(Overloaded{
                        [](const std::string& v) { return std::strtod(v.c_str(), nullptr); },
                        [](bool v) { return v ? 1.0 : 0.0; },
                        [](int64_t v) { return static_cast<double>(v); },
                        [](uint64_t v) { return static_cast<double>(v); },
                        [](double v) { return v; },
                        [](const Date& v) {
                          return std::chrono::duration<double>(v.time.time_since_epoch()).count() -
                                 kReferenceDateOffset;
                        },
                        [](const auto&) { return 0.0; },
                    },
                    storage_);
}

const Value* find(const Dictionary& dict, std::string_view key) {
  const auto it = dict.find(std::string(key));
  return it == dict.end() ? nullptr : &it->second;
}

std::optional<std::string> stringFor(const Dictionary& dict, std::string_view key) {
  const Value* v = find(dict, key);
  if (v == nullptr || !v->isString()) {
    return std::nullopt;
  }
  return *v->string();
}

std::optional<Value> parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) {
    return std::nullopt;
  }
  if (!binaryTrailerFits(bytes)) {
    return std::nullopt;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) {
    return std::nullopt;
  }
  auto value = fromNode(root);
  plist_free(root);
  return value;
}

std::string toXml(const Value& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  writeValue(out, value, 0);
  out += "</plist>\n";
  return out;
}

std::optional<Value> readFile(FileManager& files, const std::string& path) {
  auto bytes = files.contentsAtPath(path);
  if (!bytes) {
    return std::nullopt;
  }
  return parse(*bytes);
}

std::optional<Dictionary> readDictionary(FileManager& files, const std::string& path) {
  auto value = readFile(files, path);
  if (!value || !value->isDictionary()) {
    return std::nullopt;
  }
  return std::move(*value->dictionary());
}

bool writeFile(FileManager& files, const std::string& path, const Value& value, Error* error,
               mode_t mode) {
  return files.writeAtomically(path, toXml(value), error, mode);
}

}  // namespace tarsek::platform::plist
