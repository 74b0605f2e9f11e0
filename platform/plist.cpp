#include "platform/plist.h"

#include <plist/plist.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/date_format.h"
#include "platform/file_manager.h"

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
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string v = text != nullptr ? text : "";
      std::free(text);
      return Value(std::move(v));
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(Date{fromSecondsSince1970(kReferenceDateOffset + sec + usec / 1e6)});
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Data v{std::string(bytes != nullptr ? bytes : "", length)};
      std::free(bytes);
      return Value(std::move(v));
    }
    case PLIST_ARRAY: {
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
    case PLIST_DICT: {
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
    default:
      return std::nullopt;
  }
}

void escape(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = at(i) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

void writeValue(std::string& out, const Value& value, int depth) {
  const std::string indent(static_cast<size_t>(depth), '\t');
  std::visit(
      Overloaded{
          [&](const std::string& v) {
            out += indent + "<string>";
            escape(out, v);
            out += "</string>\n";
          },
          [&](bool v) { out += indent + (v ? "<true/>\n" : "<false/>\n"); },
          [&](int64_t v) { out += indent + "<integer>" + std::to_string(v) + "</integer>\n"; },
          [&](uint64_t v) { out += indent + "<integer>" + std::to_string(v) + "</integer>\n"; },
          [&](double v) {
            char buffer[64];
            auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
            out += indent + "<real>" + std::string(buffer, result.ptr) + "</real>\n";
          },
          [&](const Date& v) {
            out += indent + "<date>" + formatDateUtc(v.time, "yyyy-MM-ddTHH:mm:ssZ") + "</date>\n";
          },
          [&](const Data& v) {
            const std::string encoded = base64(v.bytes);
            out += indent + "<data>\n";
            for (size_t i = 0; i < encoded.size(); i += 68) {
              out += indent + encoded.substr(i, 68) + "\n";
            }
            out += indent + "</data>\n";
          },
          [&](const Array& v) {
            if (v.empty()) {
              out += indent + "<array/>\n";
              return;
            }
            out += indent + "<array>\n";
            for (const Value& item : v) {
              writeValue(out, item, depth + 1);
            }
            out += indent + "</array>\n";
          },
          [&](const Dictionary& v) {
            if (v.empty()) {
              out += indent + "<dict/>\n";
              return;
            }
            out += indent + "<dict>\n";
            for (const auto& [key, item] : v) {
              out += indent + "\t<key>";
              escape(out, key);
              out += "</key>\n";
              writeValue(out, item, depth + 1);
            }
            out += indent + "</dict>\n";
          },
      },
      value.storage());
}

}  // namespace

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
                        [](double v) { return static_cast<int64_t>(v); },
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
    return *v <= 0 ? 0 : static_cast<uint64_t>(*v);
  }
  return static_cast<uint64_t>(int64Value());
}

double Value::doubleValue() const {
  return std::visit(
      Overloaded{
          [](const std::string& v) { return std::strtod(v.c_str(), nullptr); },
          [](bool v) { return v ? 1.0 : 0.0; },
          [](int64_t v) { return static_cast<double>(v); },
          [](uint64_t v) { return static_cast<double>(v); },
          [](double v) { return v; },
          [](const Date& v) { return secondsSince1970(v.time) - kReferenceDateOffset; },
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
