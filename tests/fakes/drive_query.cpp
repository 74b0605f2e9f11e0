#include "tests/fakes/drive_query.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace tarsek::fakes {

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// Bytes from 0x80 up belong to letters of other scripts; only ASCII punctuation and blanks
// separate words.
bool isWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) != 0;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (isWordByte(c)) {
      current += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!current.empty()) {
      out.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) {
    out.push_back(current);
  }
  return out;
}

bool nameContains(const std::string& name, const std::string& value) {
  const std::vector<std::string> wanted = words(value);
  if (wanted.empty()) {
    return lower(name).find(lower(value)) != std::string::npos;
  }
  const std::vector<std::string> have = words(name);
  for (size_t start = 0; start + wanted.size() <= have.size(); ++start) {
    bool all = true;
    for (size_t i = 0; i < wanted.size() && all; ++i) {
      const std::string& word = have[start + i];
      // Every word but the last must be whole; the last may be a prefix.
      all = i + 1 < wanted.size() ? word == wanted[i] : word.rfind(wanted[i], 0) == 0;
    }
    if (all) {
      return true;
    }
  }
  return false;
}

enum class TokenKind { word, string, symbol, end };

struct Token {
  TokenKind kind = TokenKind::end;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  bool run(std::vector<Token>* tokens, std::string* why) {
    size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++i;
      } else if (c == '\'') {
        std::string value;
        ++i;
        bool closed = false;
        while (i < text_.size()) {
          if (text_[i] == '\\' && i + 1 < text_.size()) {
            value += text_[i + 1];
            i += 2;
          } else if (text_[i] == '\'') {
            closed = true;
            ++i;
            break;
          } else {
            value += text_[i++];
          }
        }
        if (!closed) {
          *why = "unterminated string";
          return false;
        }
        tokens->push_back({TokenKind::string, value});
      } else if (std::isalpha(static_cast<unsigned char>(c)) != 0) {
        size_t end = i;
        while (end < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[end])) != 0 || text_[end] == '_')) {
          ++end;
        }
        tokens->push_back({TokenKind::word, text_.substr(i, end - i)});
        i = end;
      } else if ((c == '!' || c == '<' || c == '>') && i + 1 < text_.size() &&
                 text_[i + 1] == '=') {
        tokens->push_back({TokenKind::symbol, text_.substr(i, 2)});
        i += 2;
      } else if (std::string("=<>(){}").find(c) != std::string::npos) {
        tokens->push_back({TokenKind::symbol, std::string(1, c)});
        ++i;
      } else {
        *why = std::string("unexpected character '") + c + "'";
        return false;
      }
    }
    tokens->push_back({TokenKind::end, {}});
    return true;
  }

 private:
  const std::string& text_;
};

}  // namespace

struct DriveQuery::Node {
  enum class Kind { all, anyOf, notOf, compare, inParents, hasProperty } kind = Kind::all;
  std::vector<std::shared_ptr<const Node>> children;  // anyOf: alternatives of conjunctions
  bool conjunction = false;                           // anyOf with conjunction: every child
  std::string field;
  std::string op;
  std::string value;
  std::string key;

  bool eval(const DriveQueryFile& file) const {
    switch (kind) {
      case Kind::all:
        return true;
      case Kind::anyOf:
        if (conjunction) {
          return std::all_of(children.begin(), children.end(),
                             [&](const auto& child) { return child->eval(file); });
        }
        return std::any_of(children.begin(), children.end(),
                           [&](const auto& child) { return child->eval(file); });
      case Kind::notOf:
        return !children.front()->eval(file);
      case Kind::inParents:
        return std::find(file.parents.begin(), file.parents.end(), value) != file.parents.end();
      case Kind::hasProperty: {
        auto found = file.properties.find(key);
        return found != file.properties.end() && found->second == value;
      }
      case Kind::compare:
        return compare(file);
    }
    return false;
  }

  bool compare(const DriveQueryFile& file) const {
    if (field == "trashed") {
      const bool wanted = value == "true";
      return op == "=" ? file.trashed == wanted : file.trashed != wanted;
    }
    if (field == "createdTime" || field == "modifiedTime") {
      const int64_t have = field == "createdTime" ? file.createdMillis : file.modifiedMillis;
      const int64_t wanted = parseRfc3339(value).value_or(0);
      if (op == "=")
        return have == wanted;
      if (op == "!=")
        return have != wanted;
      if (op == "<")
        return have < wanted;
      if (op == "<=")
        return have <= wanted;
      if (op == ">")
        return have > wanted;
      return have >= wanted;
    }
    const std::string& have = field == "name" ? file.name : file.mimeType;
    if (op == "=")
      return have == value;
    if (op == "!=")
      return have != value;
    // contains
    if (field == "name")
      return nameContains(have, value);
    return have.find(value) != std::string::npos;
  }
};

namespace {

using NodePtr = std::shared_ptr<const DriveQuery::Node>;

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string* why) : tokens_(std::move(tokens)), why_(why) {}

  NodePtr parseAll() {
    NodePtr node = parseOr();
    if (node && peek().kind != TokenKind::end) {
      return fail("unexpected '" + peek().text + "'");
    }
    return node;
  }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  Token next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool isWord(const char* word) const {
    return peek().kind == TokenKind::word && lower(peek().text) == word;
  }
  bool isSymbol(const char* symbol) const {
    return peek().kind == TokenKind::symbol && peek().text == symbol;
  }
  NodePtr fail(const std::string& why) {
    if (why_->empty()) {
      *why_ = why;
    }
    return nullptr;
  }
  bool expectSymbol(const char* symbol) {
    if (!isSymbol(symbol)) {
      fail(std::string("expected '") + symbol + "'");
      return false;
    }
    next();
    return true;
  }
  bool expectWord(const char* word) {
    if (!isWord(word)) {
      fail(std::string("expected '") + word + "'");
      return false;
    }
    next();
    return true;
  }
  std::optional<std::string> expectString() {
    if (peek().kind != TokenKind::string) {
      fail("expected a quoted string");
      return std::nullopt;
    }
    return next().text;
  }

  NodePtr parseList(bool conjunction) {
    auto node = std::make_shared<DriveQuery::Node>();
    node->kind = DriveQuery::Node::Kind::anyOf;
    node->conjunction = conjunction;
    NodePtr first = conjunction ? parseUnary() : parseList(true);
    if (!first)
      return nullptr;
    node->children.push_back(first);
    while (isWord(conjunction ? "and" : "or")) {
      next();
      NodePtr more = conjunction ? parseUnary() : parseList(true);
      if (!more)
        return nullptr;
      node->children.push_back(more);
    }
    return node;
  }
  NodePtr parseOr() { return parseList(false); }

  NodePtr parseUnary() {
    if (isWord("not")) {
      next();
      NodePtr inner = parseUnary();
      if (!inner)
        return nullptr;
      auto node = std::make_shared<DriveQuery::Node>();
      node->kind = DriveQuery::Node::Kind::notOf;
      node->children.push_back(inner);
      return node;
    }
    if (isSymbol("(")) {
      next();
      NodePtr inner = parseOr();
      if (!inner || !expectSymbol(")"))
        return nullptr;
      return inner;
    }
    return parseTerm();
  }

  NodePtr parseTerm() {
    auto node = std::make_shared<DriveQuery::Node>();
    if (peek().kind == TokenKind::string) {
      node->kind = DriveQuery::Node::Kind::inParents;
      node->value = next().text;
      if (!expectWord("in"))
        return nullptr;
      if (!isWord("parents"))
        return fail("only 'parents' is searchable with 'in'");
      next();
      return node;
    }
    if (peek().kind != TokenKind::word) {
      return fail("expected a search term");
    }
    const std::string field = next().text;
    if (field == "properties") {
      node->kind = DriveQuery::Node::Kind::hasProperty;
      if (!expectWord("has") || !expectSymbol("{") || !expectWord("key") || !expectSymbol("="))
        return nullptr;
      auto key = expectString();
      if (!key || !expectWord("and") || !expectWord("value") || !expectSymbol("="))
        return nullptr;
      auto value = expectString();
      if (!value || !expectSymbol("}"))
        return nullptr;
      node->key = *key;
      node->value = *value;
      return node;
    }
    node->kind = DriveQuery::Node::Kind::compare;
    node->field = field;
    std::string op;
    if (isWord("contains")) {
      op = "contains";
      next();
    } else if (peek().kind == TokenKind::symbol && peek().text != "(" && peek().text != ")" &&
               peek().text != "{" && peek().text != "}") {
      op = next().text;
    } else {
      return fail("expected an operator after '" + field + "'");
    }
    node->op = op;
    if (field == "trashed") {
      if (op != "=" && op != "!=")
        return fail("'trashed' takes = or !=");
      if (!isWord("true") && !isWord("false"))
        return fail("'trashed' takes true or false");
      node->value = lower(next().text);
      return node;
    }
    if (field == "name" || field == "mimeType") {
      if (op != "=" && op != "!=" && op != "contains") {
        return fail("'" + field + "' takes =, != or contains");
      }
    } else if (field == "createdTime" || field == "modifiedTime") {
      if (op == "contains")
        return fail("'" + field + "' takes a comparison");
    } else {
      return fail("unknown search field '" + field + "'");
    }
    auto value = expectString();
    if (!value)
      return nullptr;
    if ((field == "createdTime" || field == "modifiedTime") && !parseRfc3339(*value)) {
      return fail("'" + *value + "' is not an RFC 3339 time");
    }
    node->value = *value;
    return node;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::string* why_;
};

}  // namespace

std::optional<DriveQuery> DriveQuery::parse(const std::string& text, std::string* why) {
  std::string reason;
  DriveQuery query;
  auto blank = std::all_of(text.begin(), text.end(),
                           [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  if (blank) {
    return query;
  }
  std::vector<Token> tokens;
  if (!Lexer(text).run(&tokens, &reason)) {
    *why = reason;
    return std::nullopt;
  }
  Parser parser(std::move(tokens), &reason);
  query.root_ = parser.parseAll();
  if (!query.root_) {
    *why = reason;
    return std::nullopt;
  }
  return query;
}

bool DriveQuery::matches(const DriveQueryFile& file) const {
  return !root_ || root_->eval(file);
}

std::optional<int64_t> parseRfc3339(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int64_t scale = 100;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
      millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  }
  if (pos != text.size() || month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + millis;
}

std::string formatRfc3339Seconds(int64_t millis) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string formatRfc3339Millis(int64_t millis) {
  std::string text = formatRfc3339Seconds(millis);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis % 1000));
  return text.insert(text.size() - 1, fraction);
}

std::optional<FieldMask> FieldMask::parse(const std::string& text, std::string* why) {
  // Recursive descent over "name[/name...][(list)]" items separated by commas.
  struct Impl {
    const std::string& s;
    size_t pos = 0;
    std::string error;

    void skipBlanks() {
      while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos])) != 0)
        ++pos;
    }
    bool list(FieldMask* into, char closing) {
      for (;;) {
        skipBlanks();
        if (!item(into))
          return false;
        skipBlanks();
        if (pos < s.size() && s[pos] == ',') {
          ++pos;
          continue;
        }
        if (closing == 0 ? pos == s.size() : (pos < s.size() && s[pos] == closing)) {
          if (closing != 0)
            ++pos;
          return true;
        }
        error = "unexpected text at " + std::to_string(pos);
        return false;
      }
    }
    bool item(FieldMask* into) {
      FieldMask* target = into;
      for (;;) {
        size_t start = pos;
        if (pos < s.size() && s[pos] == '*') {
          ++pos;
          target->all_ = true;
          return true;
        }
        while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) != 0 ||
                                  s[pos] == '_' || s[pos] == '.')) {
          ++pos;
        }
        if (start == pos) {
          error = "expected a field name at " + std::to_string(pos);
          return false;
        }
        target = &target->children_[s.substr(start, pos - start)];
        if (pos < s.size() && s[pos] == '/') {
          ++pos;
          continue;
        }
        if (pos < s.size() && s[pos] == '(') {
          ++pos;
          return list(target, ')');
        }
        return true;
      }
    }
  } impl{text, 0, {}};
  FieldMask mask;
  if (!impl.list(&mask, 0)) {
    *why = impl.error;
    return std::nullopt;
  }
  return mask;
}

std::optional<std::string> FieldMask::unknownField(const FieldMask& allowed) const {
  if (allowed.all_) {
    return std::nullopt;
  }
  for (const auto& [name, child] : children_) {
    auto known = allowed.children_.find(name);
    if (known == allowed.children_.end()) {
      return name;
    }
    if (auto deeper = child.unknownField(known->second)) {
      return name + "/" + *deeper;
    }
  }
  return std::nullopt;
}

nlohmann::json FieldMask::apply(const nlohmann::json& value) const {
  if (all_ || children_.empty()) {
    return value;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) {
      out.push_back(apply(element));
    }
    return out;
  }
  if (!value.is_object()) {
    return value;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, child] : children_) {
    auto found = value.find(name);
    if (found != value.end()) {
      out[name] = child.apply(*found);
    }
  }
  return out;
}

}  // namespace tarsek::fakes
