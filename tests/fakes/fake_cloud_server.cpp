#include "tests/fakes/fake_cloud_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <vector>

#include "tests/fakes/drive_query.h"

namespace tarsek::fakes {

namespace {

using nlohmann::json;

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
constexpr const char* kDriveRootId = "0AFakeDriveRootFolder";
// The largest body the Dropbox single upload and each session call accept.
constexpr uint64_t kDropboxMaxPayload = 150ull * 1024 * 1024;
// Request bodies recorded for the state listing are cut to this many bytes, header values too.
constexpr size_t kRecordedBodyBytes = 2048;
constexpr size_t kRecordedHeaderBytes = 512;
// JSON bodies are read into memory up to this size; longer ones are refused.
constexpr uint64_t kMaxJsonBody = 16ull * 1024 * 1024;
// Times the fake hands out start here and move on one second per change, so orderings by time
// are those of the changes.
constexpr int64_t kEpochMillis = 1767225600000;  // 2026-01-01T00:00:00Z

std::string dumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: '+' is a blank, %XX a byte. Nothing on a broken escape.
std::optional<std::string> formDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size())
        return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::multimap<std::string, std::string>> parseForm(const std::string& body) {
  std::multimap<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos)
      end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      auto key = formDecode(pair.substr(0, eq));
      auto value = formDecode(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (!key || !value)
        return std::nullopt;
      fields.emplace(*key, *value);
    }
    start = end + 1;
  }
  return fields;
}

std::optional<std::string> base64Decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=')
      break;
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos)
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// ---- PKCE (RFC 7636) ----

// A code challenge or verifier as the services take it: 43 to 128 unreserved characters.
bool pkceValueWellFormed(const std::string& value) {
  if (value.size() < 43 || value.size() > 128)
    return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// The challenge that `method` makes of `verifier`: the verifier itself ("plain"), or the
// Base64url text without padding of its SHA-256 ("S256").
std::string pkceChallenge(const std::string& verifier, const std::string& method) {
  if (method == "plain")
    return verifier;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned int i = 0; i < length; ++i) {
    buffer = (buffer << 8) | digest[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0)
    out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ')
    type.pop_back();
  return lowerAscii(type);
}

std::optional<std::string> contentTypeParameter(const std::string& contentType,
                                                const std::string& name) {
  size_t pos = contentType.find(';');
  while (pos != std::string::npos) {
    size_t start = pos + 1;
    while (start < contentType.size() && contentType[start] == ' ')
      ++start;
    size_t end = contentType.find(';', start);
    const std::string item =
        contentType.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && lowerAscii(item.substr(0, eq)) == name) {
      std::string value = item.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

// A file of bytes under the data folder: a request body, an upload session's data or a stored
// file's content. Stored contents never change; a new upload makes a new file. The file goes
// when the last holder lets go.
class ContentFile {
 public:
  explicit ContentFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~ContentFile() {
    if (fd_ >= 0)
      ::close(fd_);
    ::unlink(path_.c_str());
  }
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;

  bool ok() const { return fd_ >= 0 && !failed_; }
  uint64_t size() const { return size_; }

  // Writes at the end. Blocks of zeros become holes, so a large generated file costs little
  // disk.
  void append(const char* data, size_t length) {
    if (fd_ < 0)
      return;
    const bool zeros = std::all_of(data, data + length, [](char c) { return c == 0; });
    if (!zeros) {
      size_t done = 0;
      while (done < length) {
        const ssize_t n =
            ::pwrite(fd_, data + done, length - done, static_cast<off_t>(size_ + done));
        if (n <= 0) {
          failed_ = true;
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
    size_ += length;
    if (zeros && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
      failed_ = true;
  }

  // Appends bytes [offset, offset + length) of `source`.
  void appendFrom(const ContentFile& source, uint64_t offset, uint64_t length) {
    std::vector<char> buffer(1 << 20);
    while (length > 0 && ok()) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
      const size_t got = source.read(offset, buffer.data(), want);
      if (got == 0) {
        failed_ = true;
        return;
      }
      append(buffer.data(), got);
      offset += got;
      length -= got;
    }
  }

  size_t read(uint64_t offset, char* into, size_t length) const {
    const ssize_t n = ::pread(fd_, into, length, static_cast<off_t>(offset));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  std::string readAll(uint64_t limit) const {
    std::string out(static_cast<size_t>(std::min(size_, limit)), '\0');
    size_t done = 0;
    while (done < out.size()) {
      const size_t n = read(done, out.data() + done, out.size() - done);
      if (n == 0)
        break;
      done += n;
    }
    out.resize(done);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool failed_ = false;
};

using ContentPtr = std::shared_ptr<ContentFile>;

// Positions of `needle` in the file, found in one pass with a bounded buffer.
std::vector<uint64_t> findAll(const ContentFile& file, const std::string& needle) {
  std::vector<uint64_t> found;
  std::string window;
  uint64_t windowStart = 0;
  std::vector<char> buffer(1 << 20);
  uint64_t offset = 0;
  while (offset < file.size()) {
    const size_t got = file.read(offset, buffer.data(), buffer.size());
    if (got == 0)
      break;
    window.append(buffer.data(), got);
    offset += got;
    for (size_t at = window.find(needle); at != std::string::npos;
         at = window.find(needle, at + 1)) {
      found.push_back(windowStart + at);
    }
    // Keep one byte fewer than the needle: a match found later cannot lie inside what stays.
    const size_t keep = std::min(window.size(), needle.size() - 1);
    windowStart += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  return found;
}

struct MultipartPart {
  std::string headers;  // lower-cased header block
  uint64_t start = 0;   // content, in body coordinates
  uint64_t end = 0;
};

// Splits a multipart body (RFC 2046) kept in `body`. Nothing, with the reason in `why`, when
// it is malformed.
std::optional<std::vector<MultipartPart>> splitMultipart(const ContentFile& body,
                                                         const std::string& boundary,
                                                         std::string* why) {
  // The first delimiter may open the body without the CRLF that precedes the others.
  const std::string dashBoundary = "--" + boundary;
  std::vector<uint64_t> delimiters;  // start of each "--boundary"
  if (body.readAll(dashBoundary.size()) == dashBoundary) {
    delimiters.push_back(0);
  }
  for (uint64_t at : findAll(body, "\r\n" + dashBoundary)) {
    delimiters.push_back(at + 2);
  }
  if (delimiters.size() < 2) {
    *why = "no closing delimiter";
    return std::nullopt;
  }
  std::vector<MultipartPart> parts;
  for (size_t i = 0; i + 1 < delimiters.size(); ++i) {
    uint64_t pos = delimiters[i] + dashBoundary.size();
    char tail[2] = {0, 0};
    if (body.read(pos, tail, 2) == 2 && tail[0] == '-' && tail[1] == '-') {
      *why = "a part after the closing delimiter";
      return std::nullopt;
    }
    // Transport padding, then CRLF.
    char c = 0;
    while (body.read(pos, &c, 1) == 1 && (c == ' ' || c == '\t'))
      ++pos;
    if (body.read(pos, tail, 2) != 2 || tail[0] != '\r' || tail[1] != '\n') {
      *why = "a delimiter line without CRLF";
      return std::nullopt;
    }
    pos += 2;
    const uint64_t partEnd = delimiters[i + 1] - 2;
    std::string head;
    const uint64_t headLimit = std::min<uint64_t>(partEnd, pos + 16384);
    for (uint64_t p = pos; p < headLimit; ++p) {
      body.read(p, &c, 1);
      head += c;
      if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\r\n") == 0 &&
          (head.size() == 2 ||
           (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0))) {
        break;
      }
    }
    const bool noHeaders = head == "\r\n";
    const bool headersEnd = head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0;
    if (!noHeaders && !headersEnd) {
      *why = "a part without the blank line after its headers";
      return std::nullopt;
    }
    parts.push_back({lowerAscii(head), pos + head.size(), partEnd});
  }
  char closing[2] = {0, 0};
  const uint64_t last = delimiters.back() + dashBoundary.size();
  if (body.read(last, closing, 2) != 2 || closing[0] != '-' || closing[1] != '-') {
    *why = "no closing delimiter";
    return std::nullopt;
  }
  return parts;
}

std::string partContentType(const MultipartPart& part) {
  size_t pos = part.headers.find("content-type:");
  if (pos == std::string::npos)
    return "text/plain";
  pos += 13;
  size_t end = part.headers.find("\r\n", pos);
  std::string value = part.headers.substr(pos, end - pos);
  while (!value.empty() && value.front() == ' ')
    value.erase(0, 1);
  return value;
}

// JSON for a Dropbox-API-Result header: every character from 0x7F up as \u escapes.
std::string headerSafeJson(const json& value) {
  const std::string text = dumpJson(value);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x7F) {
      out += text[i++];
      continue;
    }
    uint32_t code = 0;
    size_t length = 1;
    if (c == 0x7F) {
      code = c;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F, length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F, length = 3;
    } else {
      code = c & 0x07, length = 4;
    }
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    auto unit = [&out](uint32_t u) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
      out += buffer;
    };
    if (code >= 0x10000) {
      code -= 0x10000;
      unit(0xD800 + (code >> 10));
      unit(0xDC00 + (code & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

struct DriveFile {
  std::string id;
  std::string name;
  std::string mimeType;
  std::vector<std::string> parents;
  std::map<std::string, std::string> properties;
  bool trashed = false;
  int64_t createdMillis = 0;
  int64_t modifiedMillis = 0;
  ContentPtr content;  // null for folders and metadata-only files
  bool isFolder() const { return mimeType == kFolderMime; }
};

struct DropboxEntry {
  std::string id;
  std::string pathDisplay;
  bool folder = false;
  ContentPtr content;
  std::string rev;
  int64_t serverModifiedMillis = 0;
  int64_t clientModifiedMillis = 0;
  std::string name() const { return pathDisplay.substr(pathDisplay.rfind('/') + 1); }
};

struct UploadSession {
  ContentPtr data;
  bool closed = false;
};

// One service's OAuth side: the registered clients and the grants it knows.
struct OAuthState {
  std::map<std::string, std::string> clients;  // client id -> secret
  std::set<std::string> refreshTokens;         // valid refresh tokens
  std::map<std::string, std::string> codes;    // unused code -> redirect URI ("" any)
  std::set<std::string> accessTokens;          // valid access tokens
  std::set<std::string> expiredAccessTokens;   // revoked or expired
  int issued = 0;
  // Codes issued with a PKCE challenge -> (code_challenge, code_challenge_method).
  std::map<std::string, std::pair<std::string, std::string>> challenges;
};

struct Fault {
  int id = 0;
  std::string method;  // "" or "*" for any
  std::string pathPrefix;
  int remaining = 1;
  int status = 0;  // 0: answer normally (after the hold, if any)
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  bool hold = false;
  // A body of this many bytes, made while it is sent: `body` and then filler.
  int64_t streamBytes = 0;
  bool chunked = false;  // sent without a length
};

struct Held {
  int id = 0;
  int faultId = 0;
  std::string method;
  std::string path;
  bool released = false;
};

enum class Host {
  any,
  googleOAuth,
  googleApi,
  dropboxApi,
  dropboxContent,
  googleAccounts,
  dropboxWeb
};

struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::string path;  // without a host segment
  ContentPtr body;   // may be null: no body
  std::string text() const { return body ? body->readAll(kMaxJsonBody) : std::string(); }
};

}  // namespace

struct FakeCloudServer::Impl {
  Options options;
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;

  OAuthState google;
  OAuthState dropbox;
  std::map<std::string, DriveFile> driveFiles;
  std::vector<std::string> driveOrder;                 // ids in creation order
  std::map<std::string, DropboxEntry> dropboxEntries;  // by lower-cased path
  std::map<std::string, UploadSession> sessions;
  struct DrivePage {
    std::string q;
    std::string orderBy;
    size_t offset = 0;
  };
  std::map<std::string, DrivePage> drivePages;
  struct DropboxCursor {
    std::string folderLower;
    bool recursive = false;
    size_t offset = 0;
    size_t limit = 0;
  };
  std::map<std::string, DropboxCursor> dropboxCursors;
  size_t drivePageSize = 100;
  size_t dropboxPageSize = 100;
  std::vector<Fault> faults;
  std::vector<Held> held;
  json requests = json::array();
  int64_t clock = kEpochMillis;
  int counter = 0;
  std::atomic<int> bodyCounter{0};
  // Body bytes of streamed fault replies handed to connections.
  std::atomic<int64_t> streamedBytes{0};
  std::mt19937_64 random{std::random_device{}()};

  explicit Impl(const Options& o) : options(o) {}

  int64_t tick() { return clock += 1000; }
  std::string randomHex(size_t length) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i)
      out += kDigits[random() % 16];
    return out;
  }
  std::string newId(const char* prefix) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%06d", ++counter);
    return std::string(prefix) + buffer + randomHex(10);
  }
  ContentPtr newContentFile() {
    return std::make_shared<ContentFile>(options.dataDir + "/body-" +
                                         std::to_string(++bodyCounter));
  }

  // ---- replies ----

  static void sendJson(httplib::Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(dumpJson(value), "application/json; charset=UTF-8");
  }
  static void googleError(httplib::Response& res, int code, const std::string& message,
                          const std::string& reason, const std::string& status,
                          const std::string& location = {}, const std::string& locationType = {}) {
    json item = {{"message", message}, {"domain", "global"}, {"reason", reason}};
    if (!location.empty()) {
      item["location"] = location;
      item["locationType"] = locationType;
    }
    json error = {{"code", code}, {"message", message}, {"errors", json::array({item})}};
    if (!status.empty())
      error["status"] = status;
    sendJson(res, code, {{"error", error}});
  }
  static void oauthError(httplib::Response& res, int code, const std::string& error,
                         const std::string& description) {
    sendJson(res, code, {{"error", error}, {"error_description", description}});
  }
  static void dropboxBadInput(httplib::Response& res, const std::string& path,
                              const std::string& message) {
    res.status = 400;
    res.set_content("Error in call to API function \"" + path.substr(3) + "\": " + message,
                    "text/plain; charset=utf-8");
  }
  // A 409 with the endpoint's error union; `summary` is its tag path ("path/conflict/folder").
  static void dropboxError(httplib::Response& res, const std::string& summary, const json& error) {
    sendJson(res, 409, {{"error_summary", summary + "/..."}, {"error", error}});
  }
  static json tagged(const std::string& tag) { return {{".tag", tag}}; }
  static json lookupError(const std::string& outer, const std::string& inner) {
    return {{".tag", outer}, {outer, tagged(inner)}};
  }

  // ---- credentials ----

  bool googleAuthorized(const Call& call) {
    const std::string header = call.req.get_header_value("Authorization");
    if (header.empty()) {
      googleError(call.res, 401,
                  "Request is missing required authentication credential. Expected OAuth 2 "
                  "access token, login cookie or other valid authentication credential.",
                  "required", "UNAUTHENTICATED", "Authorization", "header");
      call.res.set_header("WWW-Authenticate", "Bearer realm=\"fake\"");
      return false;
    }
    const std::string token = startsWith(header, "Bearer ") ? header.substr(7) : "";
    if (!google.accessTokens.count(token)) {
      googleError(call.res, 401,
                  "Request had invalid authentication credentials. Expected OAuth 2 access "
                  "token, login cookie or other valid authentication credential.",
                  "authError", "UNAUTHENTICATED", "Authorization", "header");
      call.res.set_header("WWW-Authenticate", "Bearer realm=\"fake\", error=\"invalid_token\"");
      return false;
    }
    return true;
  }

  bool dropboxAuthorized(const Call& call) {
    const std::string header = call.req.get_header_value("Authorization");
    if (header.empty()) {
      dropboxBadInput(call.res, call.path,
                      "Must provide HTTP header \"Authorization\" or URL parameter "
                      "\"authorization\".");
      return false;
    }
    const std::string token = startsWith(header, "Bearer ") ? header.substr(7) : "";
    if (dropbox.accessTokens.count(token))
      return true;
    const std::string tag =
        dropbox.expiredAccessTokens.count(token) ? "expired_access_token" : "invalid_access_token";
    sendJson(call.res, 401, {{"error_summary", tag + "/..."}, {"error", tagged(tag)}});
    return false;
  }

  // Client credentials from HTTP Basic or the form; which one the client used does not matter.
  static void clientCredentials(const Call& call,
                                const std::multimap<std::string, std::string>& form,
                                std::string* id, std::string* secret) {
    const std::string header = call.req.get_header_value("Authorization");
    if (startsWith(header, "Basic ")) {
      if (auto decoded = base64Decode(header.substr(6))) {
        const size_t colon = decoded->find(':');
        *id = decoded->substr(0, colon);
        *secret = colon == std::string::npos ? "" : decoded->substr(colon + 1);
        return;
      }
    }
    auto idField = form.find("client_id");
    auto secretField = form.find("client_secret");
    *id = idField == form.end() ? "" : idField->second;
    *secret = secretField == form.end() ? "" : secretField->second;
  }

  void tokenEndpoint(Call& call, bool isGoogle) {
    OAuthState& state = isGoogle ? google : dropbox;
    if (mediaType(call.req.get_header_value("Content-Type")) !=
        "application/x-www-form-urlencoded") {
      oauthError(call.res, 400, "invalid_request", "Content-Type must be form-urlencoded");
      return;
    }
    auto form = parseForm(call.text());
    if (!form) {
      oauthError(call.res, 400, "invalid_request", "Malformed form body");
      return;
    }
    for (const auto& [key, value] : *form) {
      if (form->count(key) > 1) {
        oauthError(call.res, 400, "invalid_request", "Parameter repeated: " + key);
        return;
      }
    }
    auto field = [&](const char* name) -> std::optional<std::string> {
      auto found = form->find(name);
      if (found == form->end())
        return std::nullopt;
      return found->second;
    };
    const std::string grant = field("grant_type").value_or("");
    if (grant != "refresh_token" && grant != "authorization_code") {
      oauthError(call.res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
      return;
    }
    std::string clientId, secret;
    clientCredentials(call, *form, &clientId, &secret);
    auto client = state.clients.find(clientId);
    if (client == state.clients.end()) {
      if (isGoogle) {
        oauthError(call.res, 401, "invalid_client", "The OAuth client was not found.");
      } else {
        oauthError(call.res, 400, "invalid_client", "Invalid client_id or client_secret");
      }
      return;
    }
    if (client->second != secret) {
      if (isGoogle) {
        oauthError(call.res, 401, "invalid_client", "Unauthorized");
      } else {
        oauthError(call.res, 400, "invalid_client", "Invalid client_id or client_secret");
      }
      return;
    }
    std::optional<std::string> newRefresh;
    if (grant == "refresh_token") {
      auto refresh = field("refresh_token");
      if (!refresh) {
        oauthError(call.res, 400, "invalid_request", "Missing required parameter: refresh_token");
        return;
      }
      if (!state.refreshTokens.count(*refresh)) {
        oauthError(call.res, 400, "invalid_grant",
                   isGoogle ? "Token has been expired or revoked."
                            : "refresh token is invalid or revoked");
        return;
      }
    } else {
      auto code = field("code");
      if (!code) {
        oauthError(call.res, 400, "invalid_request", "Missing required parameter: code");
        return;
      }
      auto known = state.codes.find(*code);
      if (known == state.codes.end()) {
        oauthError(call.res, 400, "invalid_grant",
                   isGoogle ? "Malformed auth code." : "code doesn't exist or has expired");
        return;
      }
      if (!known->second.empty() && field("redirect_uri").value_or("") != known->second) {
        oauthError(call.res, 400, "invalid_grant", "redirect_uri mismatch");
        return;
      }
      if (!pkceAccepted(call.res, state, *code, field("code_verifier"), isGoogle))
        return;
      state.codes.erase(known);  // a code is good for one exchange
      state.challenges.erase(*code);
      newRefresh = (isGoogle ? "1//fake-refresh-" : "fake-dropbox-refresh-") +
                   std::to_string(++state.issued) + randomHex(16);
      state.refreshTokens.insert(*newRefresh);
    }
    const std::string access = (isGoogle ? "ya29.fake-" : "sl.fake-") +
                               std::to_string(++state.issued) + "-" + randomHex(24);
    state.accessTokens.insert(access);
    json reply;
    if (isGoogle) {
      reply = {{"access_token", access},
               {"expires_in", 3599},
               {"scope", "https://www.googleapis.com/auth/drive"},
               {"token_type", "Bearer"}};
    } else {
      reply = {{"access_token", access}, {"token_type", "bearer"}, {"expires_in", 14400}};
      if (newRefresh) {
        reply["uid"] = "12345";
        reply["account_id"] = "dbid:fake-account";
        reply["scope"] = "files.content.read files.content.write files.metadata.read";
      }
    }
    if (newRefresh)
      reply["refresh_token"] = *newRefresh;
    sendJson(call.res, 200, reply);
  }

  // The verifier of an authorisation code exchange against the challenge its authorisation was
  // opened with, as the services check it: a code issued with a challenge is traded only with
  // a verifier that makes that challenge, one issued without takes no verifier.
  static bool pkceAccepted(httplib::Response& res, const OAuthState& state, const std::string& code,
                           const std::optional<std::string>& verifier, bool isGoogle) {
    const auto challenge = state.challenges.find(code);
    if (challenge == state.challenges.end()) {
      if (!verifier)
        return true;
      oauthError(res, 400, "invalid_grant", "code_verifier or verifier is not needed.");
      return false;
    }
    if (!verifier) {
      oauthError(res, 400, "invalid_grant",
                 isGoogle ? "Missing code verifier." : "missing code_verifier");
      return false;
    }
    const auto& [expected, method] = challenge->second;
    if (!pkceValueWellFormed(*verifier) || pkceChallenge(*verifier, method) != expected) {
      oauthError(res, 400, "invalid_grant",
                 isGoogle ? "Invalid code verifier." : "invalid code verifier");
      return false;
    }
    return true;
  }

  // A PKCE challenge an authorisation page was opened with ("plain" when no method is named);
  // nothing when the page named none. False, with the error page sent, for a malformed one.
  static bool pageChallenge(const Call& call,
                            std::optional<std::pair<std::string, std::string>>* challenge) {
    const bool named = call.req.has_param("code_challenge");
    const std::string method = call.req.has_param("code_challenge_method")
                                   ? call.req.get_param_value("code_challenge_method")
                                   : "plain";
    if (!named && !call.req.has_param("code_challenge_method"))
      return true;
    const std::string value = call.req.get_param_value("code_challenge");
    if (named && (method == "S256" || method == "plain") && pkceValueWellFormed(value)) {
      *challenge = {value, method};
      return true;
    }
    call.res.status = 400;
    call.res.set_content(
        "<!doctype html><title>Error</title><p id=\"error\">invalid_request: code_challenge "
        "or code_challenge_method</p>",
        "text/html; charset=utf-8");
    return false;
  }

  // The sign-in and consent pages, already agreed to: a known client gets a new code, sent to
  // the redirect URI as the services do, or shown on the page when there is none (Dropbox's
  // flow without a redirect).
  void authorizePage(const Call& call, bool isGoogle) {
    OAuthState& state = isGoogle ? google : dropbox;
    const std::string clientId = call.req.get_param_value("client_id");
    const std::string redirect = call.req.get_param_value("redirect_uri");
    if (!state.clients.count(clientId) || call.req.get_param_value("response_type") != "code" ||
        (isGoogle && redirect.empty())) {
      call.res.status = 400;
      call.res.set_content(
          "<!doctype html><title>Error</title><p id=\"error\">invalid_request: unknown client "
          "or missing parameter</p>",
          "text/html; charset=utf-8");
      return;
    }
    std::optional<std::pair<std::string, std::string>> challenge;
    if (!pageChallenge(call, &challenge))
      return;
    const std::string code = (isGoogle ? "4/fake-code-" : "fake-dropbox-code-") +
                             std::to_string(++state.issued) + randomHex(12);
    state.codes[code] = redirect;
    if (challenge)
      state.challenges[code] = *challenge;
    if (!redirect.empty()) {
      auto escape = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
          if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
          } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
          }
        }
        return out;
      };
      std::string location =
          redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + escape(code);
      if (call.req.has_param("state"))
        location += "&state=" + escape(call.req.get_param_value("state"));
      call.res.set_redirect(location, 302);
      return;
    }
    call.res.status = 200;
    call.res.set_content(
        "<!doctype html><title>Authorization code</title><p>Enter this code into "
        "the app:</p><code id=\"code\">" +
            code + "</code>",
        "text/html; charset=utf-8");
  }

  // ---- Drive ----

  static const FieldMask& driveFileFields() {
    static const FieldMask mask = [] {
      std::string why;
      return *FieldMask::parse(
          "kind,id,name,mimeType,parents,properties(*),createdTime,modifiedTime,trashed,size,"
          "owners(*),description,starred",
          &why);
    }();
    return mask;
  }
  static const FieldMask& driveListFields() {
    static const FieldMask mask = [] {
      std::string why;
      return *FieldMask::parse(
          "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType,parents,"
          "properties(*),createdTime,modifiedTime,trashed,size,owners(*),description,starred)",
          &why);
    }();
    return mask;
  }

  // The selection of `fields`, or the service's default; false after answering 400.
  static bool selection(const Call& call, const FieldMask& allowed, const char* byDefault,
                        FieldMask* out) {
    std::string text =
        call.req.has_param("fields") ? call.req.get_param_value("fields") : std::string(byDefault);
    std::string why;
    auto mask = FieldMask::parse(text, &why);
    if (!mask) {
      googleError(call.res, 400, "Invalid field selection " + text, "invalidParameter", "",
                  "fields", "parameter");
      return false;
    }
    if (auto unknown = mask->unknownField(allowed)) {
      googleError(call.res, 400, "Invalid field selection " + *unknown, "invalidParameter", "",
                  "fields", "parameter");
      return false;
    }
    *out = *mask;
    return true;
  }

  json driveJson(const DriveFile& file) const {
    json out = {{"kind", "drive#file"},
                {"id", file.id},
                {"name", file.name},
                {"mimeType", file.mimeType},
                {"parents", file.parents},
                {"createdTime", formatRfc3339Millis(file.createdMillis)},
                {"modifiedTime", formatRfc3339Millis(file.modifiedMillis)},
                {"trashed", file.trashed},
                {"starred", false},
                {"owners", json::array({{{"kind", "drive#user"},
                                         {"displayName", "Fake User"},
                                         {"emailAddress", "fake.user@example.com"},
                                         {"me", true}}})}};
    if (!file.properties.empty())
      out["properties"] = file.properties;
    if (!file.isFolder()) {
      out["size"] = std::to_string(file.content ? file.content->size() : 0);
    }
    return out;
  }

  DriveQueryFile queryView(const DriveFile& file) const {
    DriveQueryFile view{file.name,    file.mimeType,      file.parents,       file.properties,
                        file.trashed, file.createdMillis, file.modifiedMillis};
    if (std::find(file.parents.begin(), file.parents.end(), kDriveRootId) != file.parents.end()) {
      view.parents.push_back("root");
    }
    return view;
  }

  std::string resolveDriveId(const std::string& id) const {
    return id == "root" ? kDriveRootId : id;
  }
  bool driveFolderExists(const std::string& id) const {
    if (id == kDriveRootId)
      return true;
    auto found = driveFiles.find(id);
    return found != driveFiles.end() && found->second.isFolder();
  }
  void driveNotFound(const Call& call, const std::string& id, const char* location = "fileId") {
    googleError(call.res, 404, "File not found: " + id + ".", "notFound", "", location,
                "parameter");
  }

  // Applies metadata (name, mimeType, parents, properties, trashed) from a JSON body; false
  // after answering an error.
  bool applyDriveMetadata(const Call& call, const json& meta, DriveFile* file, bool creating) {
    if (!meta.is_object()) {
      googleError(call.res, 400, "Invalid JSON payload received.", "parseError", "");
      return false;
    }
    if (meta.contains("name")) {
      if (!meta["name"].is_string()) {
        googleError(call.res, 400, "Invalid value for: name", "invalid", "");
        return false;
      }
      file->name = meta["name"];
    }
    if (meta.contains("mimeType") && meta["mimeType"].is_string()) {
      if (!creating && meta["mimeType"] != file->mimeType) {
        googleError(call.res, 403, "The mimeType of a file cannot be changed.", "fieldNotWritable",
                    "");
        return false;
      }
      file->mimeType = meta["mimeType"];
    }
    if (meta.contains("parents")) {
      if (!creating) {
        googleError(call.res, 403,
                    "The parents field is not directly writable in update requests. Use the "
                    "addParents and removeParents parameters instead.",
                    "fieldNotWritable", "");
        return false;
      }
      if (!meta["parents"].is_array() || meta["parents"].size() > 1) {
        googleError(call.res, 403, "A shared drive item must have exactly one parent.",
                    "teamDrivesParentLimit", "");
        return false;
      }
      file->parents.clear();
      for (const auto& parent : meta["parents"]) {
        const std::string id = resolveDriveId(parent.is_string() ? parent.get<std::string>() : "");
        if (!driveFolderExists(id)) {
          driveNotFound(call, id, "parents");
          return false;
        }
        file->parents.push_back(id);
      }
    }
    if (meta.contains("properties")) {
      if (!meta["properties"].is_object()) {
        googleError(call.res, 400, "Invalid value for: properties", "invalid", "");
        return false;
      }
      for (const auto& [key, value] : meta["properties"].items()) {
        if (value.is_null()) {
          file->properties.erase(key);
        } else if (value.is_string()) {
          file->properties[key] = value;
        } else {
          googleError(call.res, 400, "Invalid value for: properties." + key, "invalid", "");
          return false;
        }
      }
    }
    if (meta.contains("trashed") && meta["trashed"].is_boolean()) {
      file->trashed = meta["trashed"];
    }
    return true;
  }

  std::optional<json> parseJsonBody(const Call& call) {
    if (call.body && call.body->size() > kMaxJsonBody)
      return std::nullopt;
    json parsed = json::parse(call.text(), nullptr, false);
    if (parsed.is_discarded())
      return std::nullopt;
    return parsed;
  }

  void driveList(const Call& call) {
    FieldMask mask;
    if (!selection(call, driveListFields(),
                   "kind,nextPageToken,incompleteSearch,"
                   "files(kind,id,name,mimeType)",
                   &mask)) {
      return;
    }
    const std::string q = call.req.get_param_value("q");
    const std::string orderBy = call.req.get_param_value("orderBy");
    std::string why;
    auto query = DriveQuery::parse(q, &why);
    if (!query) {
      googleError(call.res, 400, "Invalid Value", "invalid", "", "q", "parameter");
      return;
    }
    size_t pageSize = drivePageSize;
    if (call.req.has_param("pageSize")) {
      const std::string text = call.req.get_param_value("pageSize");
      const long value = std::strtol(text.c_str(), nullptr, 10);
      if (value < 1 || value > 1000 || std::to_string(value) != text) {
        googleError(call.res, 400,
                    "Invalid value '" + text + "'. Values must be within the range: [1, 1000]",
                    "invalid", "", "pageSize", "parameter");
        return;
      }
      pageSize = static_cast<size_t>(value);
    }
    size_t offset = 0;
    if (call.req.has_param("pageToken")) {
      auto page = drivePages.find(call.req.get_param_value("pageToken"));
      if (page == drivePages.end() || page->second.q != q || page->second.orderBy != orderBy) {
        googleError(call.res, 400, "Invalid Value", "invalid", "", "pageToken", "parameter");
        return;
      }
      offset = page->second.offset;
    }
    // Sort keys: "name", "createdTime", "modifiedTime", "folder", each with an optional " desc".
    struct Key {
      std::string field;
      bool descending = false;
    };
    std::vector<Key> keys;
    size_t start = 0;
    while (!orderBy.empty() && start <= orderBy.size()) {
      size_t end = orderBy.find(',', start);
      if (end == std::string::npos)
        end = orderBy.size();
      std::string item = orderBy.substr(start, end - start);
      while (!item.empty() && item.front() == ' ')
        item.erase(0, 1);
      while (!item.empty() && item.back() == ' ')
        item.pop_back();
      Key key;
      const size_t blank = item.find(' ');
      key.field = item.substr(0, blank);
      if (blank != std::string::npos) {
        const std::string modifier = lowerAscii(item.substr(blank + 1));
        if (modifier != "desc" && modifier != "asc")
          key.field.clear();
        key.descending = modifier == "desc";
      }
      if (key.field != "name" && key.field != "createdTime" && key.field != "modifiedTime" &&
          key.field != "folder") {
        googleError(call.res, 400, "Invalid Value", "invalid", "", "orderBy", "parameter");
        return;
      }
      keys.push_back(key);
      start = end + 1;
    }
    std::vector<const DriveFile*> found;
    for (const std::string& id : driveOrder) {
      const DriveFile& file = driveFiles.at(id);
      if (query->matches(queryView(file)))
        found.push_back(&file);
    }
    std::stable_sort(found.begin(), found.end(), [&](const DriveFile* a, const DriveFile* b) {
      for (const Key& key : keys) {
        int order = 0;
        if (key.field == "name") {
          order = a->name.compare(b->name);
        } else if (key.field == "folder") {
          order = static_cast<int>(b->isFolder()) - static_cast<int>(a->isFolder());
        } else {
          const int64_t x = key.field == "createdTime" ? a->createdMillis : a->modifiedMillis;
          const int64_t y = key.field == "createdTime" ? b->createdMillis : b->modifiedMillis;
          order = x < y ? -1 : (x > y ? 1 : 0);
        }
        if (order != 0)
          return key.descending ? order > 0 : order < 0;
      }
      return false;
    });
    json files = json::array();
    for (size_t i = offset; i < found.size() && i < offset + pageSize; ++i) {
      files.push_back(driveJson(*found[i]));
    }
    json reply = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
    if (offset + pageSize < found.size()) {
      const std::string token = "fakepage-" + std::to_string(++counter) + randomHex(12);
      drivePages[token] = {q, orderBy, offset + pageSize};
      reply["nextPageToken"] = token;
    }
    sendJson(call.res, 200, mask.apply(reply));
  }

  void driveCreate(const Call& call) {
    FieldMask mask;
    if (!selection(call, driveFileFields(), "kind,id,name,mimeType", &mask))
      return;
    auto meta = parseJsonBody(call);
    if (!meta) {
      googleError(call.res, 400, "Invalid JSON payload received.", "parseError", "");
      return;
    }
    DriveFile file;
    file.name = "Untitled";
    file.mimeType = "application/octet-stream";
    file.parents = {kDriveRootId};
    if (!applyDriveMetadata(call, *meta, &file, true))
      return;
    sendJson(call.res, 200, mask.apply(driveJson(addDriveFile(std::move(file)))));
  }

  const DriveFile& addDriveFile(DriveFile file) {
    file.id = newId("1Fk");
    if (file.createdMillis == 0)
      file.createdMillis = tick();
    if (file.modifiedMillis == 0)
      file.modifiedMillis = file.createdMillis;
    driveOrder.push_back(file.id);
    const std::string id = file.id;
    return driveFiles[id] = std::move(file);
  }

  void driveUpload(const Call& call) {
    FieldMask mask;
    if (!selection(call, driveFileFields(), "kind,id,name,mimeType", &mask))
      return;
    const std::string uploadType = call.req.get_param_value("uploadType");
    DriveFile file;
    file.name = "Untitled";
    file.parents = {kDriveRootId};
    const std::string contentType = call.req.get_header_value("Content-Type");
    ContentPtr empty = newContentFile();
    const ContentFile& body = call.body ? *call.body : *empty;
    if (uploadType == "media") {
      file.mimeType = contentType.empty() ? "application/octet-stream" : contentType;
      file.content = newContentFile();
      file.content->appendFrom(body, 0, body.size());
    } else if (uploadType == "multipart") {
      auto boundary = contentTypeParameter(contentType, "boundary");
      if (mediaType(contentType) != "multipart/related" || !boundary || boundary->empty()) {
        googleError(call.res, 400, "Malformed multipart body.", "badContent", "");
        return;
      }
      std::string why;
      auto parts = splitMultipart(body, *boundary, &why);
      if (!parts || parts->size() != 2) {
        googleError(call.res, 400, "Malformed multipart body.", "badContent", "");
        return;
      }
      const MultipartPart& metaPart = (*parts)[0];
      if (mediaType(partContentType(metaPart)) != "application/json" ||
          metaPart.end - metaPart.start > kMaxJsonBody) {
        googleError(call.res, 400, "Malformed multipart body.", "badContent", "");
        return;
      }
      std::string metaText(static_cast<size_t>(metaPart.end - metaPart.start), '\0');
      body.read(metaPart.start, metaText.data(), metaText.size());
      json meta = json::parse(metaText, nullptr, false);
      if (meta.is_discarded()) {
        googleError(call.res, 400, "Invalid JSON payload received.", "parseError", "");
        return;
      }
      file.mimeType = partContentType((*parts)[1]);
      if (!applyDriveMetadata(call, meta, &file, true))
        return;
      file.content = newContentFile();
      file.content->appendFrom(body, (*parts)[1].start, (*parts)[1].end - (*parts)[1].start);
    } else {
      googleError(call.res, 400, "Invalid upload type: " + uploadType, "invalid", "", "uploadType",
                  "parameter");
      return;
    }
    if (!file.content->ok()) {
      googleError(call.res, 500, "The fake could not store the upload.", "backendError", "");
      return;
    }
    if (file.isFolder())
      file.content.reset();
    sendJson(call.res, 200, mask.apply(driveJson(addDriveFile(std::move(file)))));
  }

  void driveFileById(Call& call, const std::string& rawId) {
    const std::string id = resolveDriveId(rawId);
    const std::string method = call.req.method;
    if (id == kDriveRootId && method == "GET") {
      FieldMask mask;
      if (!selection(call, driveFileFields(), "kind,id,name,mimeType", &mask))
        return;
      DriveFile root;
      root.id = kDriveRootId;
      root.name = "My Drive";
      root.mimeType = kFolderMime;
      root.createdMillis = root.modifiedMillis = kEpochMillis;
      json out = driveJson(root);
      out.erase("parents");
      sendJson(call.res, 200, mask.apply(out));
      return;
    }
    auto found = driveFiles.find(id);
    if (found == driveFiles.end()) {
      driveNotFound(call, rawId);
      return;
    }
    DriveFile& file = found->second;
    if (method == "GET") {
      if (call.req.get_param_value("alt") == "media") {
        if (!file.content) {
          googleError(call.res, 403,
                      "Only files with binary content can be downloaded. Use Export with Docs "
                      "Editors files.",
                      "fileNotDownloadable", "", "alt", "parameter");
          return;
        }
        ContentPtr content = file.content;
        call.res.status = 200;
        call.res.set_content_provider(
            static_cast<size_t>(content->size()), "application/octet-stream",
            [content](size_t offset, size_t length, httplib::DataSink& sink) {
              std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
              const size_t got = content->read(offset, buffer.data(), buffer.size());
              return got > 0 && sink.write(buffer.data(), got);
            });
        return;
      }
      FieldMask mask;
      if (!selection(call, driveFileFields(), "kind,id,name,mimeType", &mask))
        return;
      sendJson(call.res, 200, mask.apply(driveJson(file)));
      return;
    }
    if (method == "PATCH") {
      FieldMask mask;
      if (!selection(call, driveFileFields(), "kind,id,name,mimeType", &mask))
        return;
      auto meta = call.body && call.body->size() > 0 ? parseJsonBody(call)
                                                     : std::optional<json>(json::object());
      if (!meta) {
        googleError(call.res, 400, "Invalid JSON payload received.", "parseError", "");
        return;
      }
      DriveFile updated = file;
      if (!applyDriveMetadata(call, *meta, &updated, false))
        return;
      auto splitIds = [](const std::string& text) {
        std::vector<std::string> ids;
        size_t start = 0;
        while (!text.empty() && start <= text.size()) {
          size_t end = text.find(',', start);
          if (end == std::string::npos)
            end = text.size();
          if (end > start)
            ids.push_back(text.substr(start, end - start));
          start = end + 1;
        }
        return ids;
      };
      for (const std::string& parent : splitIds(call.req.get_param_value("removeParents"))) {
        std::erase(updated.parents, resolveDriveId(parent));
      }
      for (const std::string& parent : splitIds(call.req.get_param_value("addParents"))) {
        const std::string pid = resolveDriveId(parent);
        if (!driveFolderExists(pid)) {
          driveNotFound(call, parent, "addParents");
          return;
        }
        if (std::find(updated.parents.begin(), updated.parents.end(), pid) ==
            updated.parents.end()) {
          updated.parents.push_back(pid);
        }
      }
      updated.modifiedMillis = tick();
      file = std::move(updated);
      sendJson(call.res, 200, mask.apply(driveJson(file)));
      return;
    }
    if (method == "DELETE") {
      // Deleting is permanent and takes every descendant with it.
      std::vector<std::string> doomed = {id};
      for (size_t i = 0; i < doomed.size(); ++i) {
        for (const auto& [otherId, other] : driveFiles) {
          if (std::find(other.parents.begin(), other.parents.end(), doomed[i]) !=
                  other.parents.end() &&
              std::find(doomed.begin(), doomed.end(), otherId) == doomed.end()) {
            doomed.push_back(otherId);
          }
        }
      }
      for (const std::string& gone : doomed) {
        driveFiles.erase(gone);
        std::erase(driveOrder, gone);
      }
      call.res.status = 204;
      return;
    }
    googleError(call.res, 405, "Method not allowed", "httpMethodNotAllowed", "");
  }

  void driveAbout(const Call& call) {
    static const FieldMask allowed = [] {
      std::string why;
      return *FieldMask::parse("kind,user(*),storageQuota(*)", &why);
    }();
    if (!call.req.has_param("fields")) {
      googleError(call.res, 400, "The 'fields' parameter is required for this method.", "required",
                  "", "fields", "parameter");
      return;
    }
    FieldMask mask;
    if (!selection(call, allowed, "", &mask))
      return;
    json about = {{"kind", "drive#about"},
                  {"user",
                   {{"kind", "drive#user"},
                    {"displayName", "Fake User"},
                    {"emailAddress", "fake.user@example.com"},
                    {"me", true},
                    {"permissionId", "00000000000000000000"}}},
                  {"storageQuota", {{"limit", "16106127360"}, {"usage", "0"}}}};
    sendJson(call.res, 200, mask.apply(about));
  }

  // ---- Dropbox ----

  // Checks a path argument. `allowRoot` admits "" (the account's root). Returns the lower-cased
  // path, or nothing after answering the service's error.
  std::optional<std::string> dropboxPath(const Call& call, const json& arg, bool allowRoot,
                                         const char* lookupTag) {
    if (!arg.is_object() || !arg.contains("path") || !arg["path"].is_string()) {
      dropboxBadInput(call.res, call.path, "request body: missing required field 'path'");
      return std::nullopt;
    }
    const std::string path = arg["path"];
    if (path == "/" && allowRoot) {
      dropboxBadInput(call.res, call.path,
                      "request body: path: Specify the root folder as an empty string rather "
                      "than as \"/\".");
      return std::nullopt;
    }
    if (path.empty() && allowRoot)
      return std::string();
    if (startsWith(path, "id:")) {
      for (const auto& [lowerPath, entry] : dropboxEntries) {
        if (entry.id == path)
          return lowerPath;
      }
      dropboxError(call.res, std::string(lookupTag) + "/not_found",
                   lookupError(lookupTag, "not_found"));
      return std::nullopt;
    }
    if (path.empty() || path.front() != '/') {
      dropboxBadInput(call.res, call.path,
                      "request body: path: '" + path +
                          "' did not match pattern '(/(.|[\\r\\n])*)|(ns:[0-9]+(/.*)?)'");
      return std::nullopt;
    }
    if (path.find("//") != std::string::npos || path.back() == '/') {
      dropboxError(call.res, std::string(lookupTag) + "/malformed_path",
                   lookupError(lookupTag, "malformed_path"));
      return std::nullopt;
    }
    return lowerAscii(path);
  }

  static std::string parentOf(const std::string& lowerPath) {
    return lowerPath.substr(0, lowerPath.rfind('/'));
  }

  json dropboxMetadata(const DropboxEntry& entry, bool withTag) const {
    json out;
    if (withTag)
      out[".tag"] = entry.folder ? "folder" : "file";
    out["name"] = entry.name();
    out["path_lower"] = lowerAscii(entry.pathDisplay);
    out["path_display"] = entry.pathDisplay;
    out["id"] = entry.id;
    if (!entry.folder) {
      out["client_modified"] = formatRfc3339Seconds(entry.clientModifiedMillis);
      out["server_modified"] = formatRfc3339Seconds(entry.serverModifiedMillis);
      out["rev"] = entry.rev;
      out["size"] = entry.content ? entry.content->size() : 0;
      out["is_downloadable"] = true;
    }
    return out;
  }

  // Creates the folders above `lowerPath` that are missing, named as `display` spells them.
  // False (after answering) when a file stands in the way.
  bool ensureParents(const Call& call, const std::string& display, const char* tag) {
    std::string lower = lowerAscii(display);
    std::vector<size_t> slashes;
    for (size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] == '/')
        slashes.push_back(i);
    }
    for (size_t slash : slashes) {
      const std::string prefix = lower.substr(0, slash);
      auto found = dropboxEntries.find(prefix);
      if (found == dropboxEntries.end()) {
        DropboxEntry folder;
        folder.id = newId("id:Fk");
        folder.pathDisplay = display.substr(0, slash);
        folder.folder = true;
        dropboxEntries[prefix] = folder;
      } else if (!found->second.folder) {
        dropboxError(call.res, std::string(tag) + "/conflict/file",
                     {{".tag", tag}, {tag, {{".tag", "conflict"}, {"conflict", tagged("file")}}}});
        return false;
      }
    }
    return true;
  }

  bool rpcArg(const Call& call, json* arg) {
    const std::string type = call.req.get_header_value("Content-Type");
    if (mediaType(type) != "application/json" &&
        lowerAscii(type) != "text/plain; charset=dropbox-cors-hack") {
      dropboxBadInput(call.res, call.path,
                      "Bad HTTP \"Content-Type\" header: \"" + type +
                          "\".  Expecting one of \"application/json\", \"application/json; "
                          "charset=utf-8\", \"text/plain; charset=dropbox-cors-hack\".");
      return false;
    }
    auto parsed = parseJsonBody(call);
    if (!parsed) {
      dropboxBadInput(call.res, call.path, "request body: could not decode input as JSON");
      return false;
    }
    *arg = *parsed;
    return true;
  }

  // The Dropbox-API-Arg header of a content call, checked as the service checks it.
  bool contentArg(const Call& call, json* arg) {
    if (!call.req.has_header("Dropbox-API-Arg")) {
      dropboxBadInput(call.res, call.path,
                      "Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
      return false;
    }
    const std::string header = call.req.get_header_value("Dropbox-API-Arg");
    const bool headerSafe = std::all_of(
        header.begin(), header.end(), [](char c) { return static_cast<unsigned char>(c) < 0x7F; });
    json parsed = headerSafe ? json::parse(header, nullptr, false) : json();
    if (!headerSafe || parsed.is_discarded()) {
      dropboxBadInput(call.res, call.path,
                      "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
      return false;
    }
    *arg = parsed;
    return true;
  }

  bool uploadContentType(const Call& call) {
    const std::string type = call.req.get_header_value("Content-Type");
    if (mediaType(type) == "application/octet-stream" ||
        lowerAscii(type) == "text/plain; charset=dropbox-cors-hack") {
      return true;
    }
    dropboxBadInput(call.res, call.path,
                    "Bad HTTP \"Content-Type\" header: \"" + type +
                        "\".  Expecting one of \"application/octet-stream\", \"text/plain; "
                        "charset=dropbox-cors-hack\".");
    return false;
  }

  bool payloadFits(const Call& call) {
    if (!call.body || call.body->size() <= kDropboxMaxPayload)
      return true;
    dropboxError(call.res, "payload_too_large", tagged("payload_too_large"));
    return false;
  }

  void createFolder(const Call& call) {
    json arg;
    if (!rpcArg(call, &arg))
      return;
    auto lower = dropboxPath(call, arg, false, "path");
    if (!lower)
      return;
    auto found = dropboxEntries.find(*lower);
    if (found != dropboxEntries.end()) {
      const char* kind = found->second.folder ? "folder" : "file";
      dropboxError(
          call.res, std::string("path/conflict/") + kind,
          {{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", tagged(kind)}}}});
      return;
    }
    const std::string display = arg["path"];
    if (!ensureParents(call, display, "path"))
      return;
    DropboxEntry folder;
    folder.id = newId("id:Fk");
    folder.pathDisplay = display;
    folder.folder = true;
    dropboxEntries[*lower] = folder;
    sendJson(call.res, 200, {{"metadata", dropboxMetadata(folder, false)}});
  }

  std::vector<const DropboxEntry*> children(const std::string& folderLower, bool recursive) const {
    std::vector<const DropboxEntry*> out;
    for (const auto& [lowerPath, entry] : dropboxEntries) {
      if (!startsWith(lowerPath, folderLower + "/"))
        continue;
      if (!recursive && parentOf(lowerPath) != folderLower)
        continue;
      out.push_back(&entry);
    }
    return out;
  }

  void listPage(const Call& call, DropboxCursor cursor) {
    std::vector<const DropboxEntry*> all = children(cursor.folderLower, cursor.recursive);
    json entries = json::array();
    const size_t end = std::min(all.size(), cursor.offset + cursor.limit);
    for (size_t i = cursor.offset; i < end; ++i)
      entries.push_back(dropboxMetadata(*all[i], true));
    cursor.offset = end;
    const std::string token = "AAFakeCursor" + std::to_string(++counter) + randomHex(20);
    dropboxCursors[token] = cursor;
    sendJson(call.res, 200,
             {{"entries", entries}, {"cursor", token}, {"has_more", end < all.size()}});
  }

  void listFolder(const Call& call) {
    json arg;
    if (!rpcArg(call, &arg))
      return;
    auto lower = dropboxPath(call, arg, true, "path");
    if (!lower)
      return;
    if (!lower->empty()) {
      auto found = dropboxEntries.find(*lower);
      if (found == dropboxEntries.end()) {
        dropboxError(call.res, "path/not_found", lookupError("path", "not_found"));
        return;
      }
      if (!found->second.folder) {
        dropboxError(call.res, "path/not_folder", lookupError("path", "not_folder"));
        return;
      }
    }
    DropboxCursor cursor;
    cursor.folderLower = *lower;
    cursor.recursive = arg.value("recursive", false);
    cursor.limit = dropboxPageSize;
    if (arg.contains("limit") && arg["limit"].is_number_unsigned()) {
      const size_t limit = arg["limit"];
      if (limit < 1 || limit > 2000) {
        dropboxBadInput(call.res, call.path, "request body: limit: value out of range");
        return;
      }
      cursor.limit = std::min(cursor.limit, limit);
    }
    listPage(call, cursor);
  }

  void listFolderContinue(const Call& call) {
    json arg;
    if (!rpcArg(call, &arg))
      return;
    const std::string token = arg.is_object() ? arg.value("cursor", "") : "";
    auto found = dropboxCursors.find(token);
    if (found == dropboxCursors.end()) {
      dropboxBadInput(call.res, call.path, "Invalid \"cursor\" parameter: " + token);
      return;
    }
    if (!found->second.folderLower.empty() && !dropboxEntries.count(found->second.folderLower)) {
      dropboxError(call.res, "path/not_found", lookupError("path", "not_found"));
      return;
    }
    listPage(call, found->second);
  }

  void deleteEntry(const Call& call) {
    json arg;
    if (!rpcArg(call, &arg))
      return;
    auto lower = dropboxPath(call, arg, false, "path_lookup");
    if (!lower)
      return;
    auto found = dropboxEntries.find(*lower);
    if (found == dropboxEntries.end()) {
      dropboxError(call.res, "path_lookup/not_found", lookupError("path_lookup", "not_found"));
      return;
    }
    json metadata = dropboxMetadata(found->second, true);
    for (auto it = dropboxEntries.begin(); it != dropboxEntries.end();) {
      if (it->first == *lower || startsWith(it->first, *lower + "/")) {
        it = dropboxEntries.erase(it);
      } else {
        ++it;
      }
    }
    sendJson(call.res, 200, {{"metadata", metadata}});
  }

  void getMetadata(const Call& call) {
    json arg;
    if (!rpcArg(call, &arg))
      return;
    auto lower = dropboxPath(call, arg, false, "path");
    if (!lower)
      return;
    auto found = dropboxEntries.find(*lower);
    if (found == dropboxEntries.end()) {
      dropboxError(call.res, "path/not_found", lookupError("path", "not_found"));
      return;
    }
    sendJson(call.res, 200, dropboxMetadata(found->second, true));
  }

  void currentAccount(const Call& call) {
    const std::string text = call.text();
    if (text != "null" && !text.empty()) {
      dropboxBadInput(call.res, call.path, "request body: could not decode input as JSON");
      return;
    }
    sendJson(call.res, 200,
             {{"account_id", "dbid:fake-account"},
              {"name",
               {{"given_name", "Fake"},
                {"surname", "User"},
                {"familiar_name", "Fake"},
                {"display_name", "Fake User"},
                {"abbreviated_name", "FU"}}},
              {"email", "fake.user@example.com"},
              {"email_verified", true},
              {"disabled", false},
              {"country", "VN"},
              {"locale", "vi"}});
  }

  // Stores `content` at the commit's path by its write mode; answers either way.
  void commitFile(const Call& call, const json& commit, const ContentPtr& content,
                  const std::string& errorTag) {
    auto lower = dropboxPath(call, commit, false, errorTag.c_str());
    if (!lower)
      return;
    const std::string display = commit["path"];
    std::string mode = "add";
    std::string expectedRev;
    if (commit.contains("mode")) {
      const json& m = commit["mode"];
      if (m.is_string()) {
        mode = m;
      } else if (m.is_object()) {
        mode = m.value(".tag", "");
        expectedRev = m.value("update", "");
      }
      if (mode != "add" && mode != "overwrite" && mode != "update") {
        dropboxBadInput(call.res, call.path, "mode: unknown tag '" + mode + "'");
        return;
      }
    }
    auto conflict = [&](const char* kind) {
      dropboxError(
          call.res, errorTag + "/conflict/" + kind,
          {{".tag", errorTag}, {errorTag, {{".tag", "conflict"}, {"conflict", tagged(kind)}}}});
    };
    auto found = dropboxEntries.find(*lower);
    if (found != dropboxEntries.end()) {
      if (found->second.folder) {
        conflict("folder");
        return;
      }
      if (mode == "add" || (mode == "update" && found->second.rev != expectedRev)) {
        conflict("file");
        return;
      }
    }
    if (!ensureParents(call, display, errorTag.c_str()))
      return;
    DropboxEntry entry;
    entry.id = found != dropboxEntries.end() ? found->second.id : newId("id:Fk");
    entry.pathDisplay = found != dropboxEntries.end() ? found->second.pathDisplay : display;
    entry.content = content;
    entry.rev = "0" + randomHex(14);
    entry.serverModifiedMillis = tick();
    entry.clientModifiedMillis = entry.serverModifiedMillis;
    if (commit.contains("client_modified") && commit["client_modified"].is_string()) {
      entry.clientModifiedMillis =
          parseRfc3339(commit["client_modified"]).value_or(entry.serverModifiedMillis);
    }
    dropboxEntries[*lower] = entry;
    sendJson(call.res, 200, dropboxMetadata(entry, false));
  }

  ContentPtr storedCopy(const Call& call) {
    ContentPtr content = newContentFile();
    if (call.body)
      content->appendFrom(*call.body, 0, call.body->size());
    return content;
  }

  void upload(const Call& call) {
    json arg;
    if (!uploadContentType(call) || !contentArg(call, &arg) || !payloadFits(call))
      return;
    commitFile(call, arg, storedCopy(call), "path");
  }

  void sessionStart(const Call& call) {
    json arg;
    if (!uploadContentType(call) || !contentArg(call, &arg) || !payloadFits(call))
      return;
    UploadSession session;
    session.data = storedCopy(call);
    session.closed = arg.is_object() && arg.value("close", false);
    const std::string id = "pid_upload_session:Fk" + randomHex(24);
    sessions[id] = session;
    sendJson(call.res, 200, {{"session_id", id}});
  }

  // The session a cursor names at its offset; nothing after answering.
  UploadSession* sessionAt(const Call& call, const json& cursor, bool forFinish) {
    auto fail = [&](const std::string& tag, const json& detail) {
      if (forFinish) {
        dropboxError(call.res, "lookup_failed/" + tag,
                     {{".tag", "lookup_failed"}, {"lookup_failed", detail}});
      } else {
        dropboxError(call.res, tag, detail);
      }
    };
    if (!cursor.is_object() || !cursor.contains("session_id") ||
        !cursor["session_id"].is_string() || !cursor.contains("offset") ||
        !cursor["offset"].is_number_unsigned()) {
      dropboxBadInput(call.res, call.path, "cursor: missing required field");
      return nullptr;
    }
    auto found = sessions.find(cursor["session_id"]);
    if (found == sessions.end()) {
      fail("not_found", tagged("not_found"));
      return nullptr;
    }
    const uint64_t offset = cursor["offset"];
    if (offset != found->second.data->size()) {
      fail("incorrect_offset",
           {{".tag", "incorrect_offset"}, {"correct_offset", found->second.data->size()}});
      return nullptr;
    }
    if (found->second.closed && (!forFinish || (call.body && call.body->size() > 0))) {
      fail("closed", tagged("closed"));
      return nullptr;
    }
    return &found->second;
  }

  void sessionAppend(const Call& call) {
    json arg;
    if (!uploadContentType(call) || !contentArg(call, &arg) || !payloadFits(call))
      return;
    UploadSession* session =
        sessionAt(call, arg.is_object() ? arg.value("cursor", json()) : json(), false);
    if (!session)
      return;
    if (call.body)
      session->data->appendFrom(*call.body, 0, call.body->size());
    session->closed = arg.value("close", false);
    call.res.status = 200;
    call.res.set_content("null", "application/json");
  }

  void sessionFinish(const Call& call) {
    json arg;
    if (!uploadContentType(call) || !contentArg(call, &arg) || !payloadFits(call))
      return;
    if (!arg.is_object() || !arg.contains("commit") || !arg["commit"].is_object()) {
      dropboxBadInput(call.res, call.path, "request body: missing required field 'commit'");
      return;
    }
    const std::string id = arg.value("cursor", json::object()).value("session_id", "");
    UploadSession* session = sessionAt(call, arg.value("cursor", json()), true);
    if (!session)
      return;
    if (call.body)
      session->data->appendFrom(*call.body, 0, call.body->size());
    ContentPtr data = session->data;
    sessions.erase(id);
    commitFile(call, arg["commit"], data, "path");
  }

  void download(const Call& call) {
    const std::string type = call.req.get_header_value("Content-Type");
    if (!type.empty() && mediaType(type) != "text/plain" &&
        mediaType(type) != "application/octet-stream") {
      dropboxBadInput(call.res, call.path,
                      "Bad HTTP \"Content-Type\" header: \"" + type +
                          "\".  Expecting one of \"text/plain\", \"application/octet-stream\".");
      return;
    }
    json arg;
    if (!contentArg(call, &arg))
      return;
    auto lower = dropboxPath(call, arg, false, "path");
    if (!lower)
      return;
    auto found = dropboxEntries.find(*lower);
    if (found == dropboxEntries.end()) {
      dropboxError(call.res, "path/not_found", lookupError("path", "not_found"));
      return;
    }
    if (found->second.folder) {
      dropboxError(call.res, "path/not_file", lookupError("path", "not_file"));
      return;
    }
    ContentPtr content = found->second.content;
    call.res.status = 200;
    call.res.set_header("Dropbox-API-Result",
                        headerSafeJson(dropboxMetadata(found->second, false)));
    call.res.set_content_provider(static_cast<size_t>(content->size()), "application/octet-stream",
                                  [content](size_t offset, size_t length, httplib::DataSink& sink) {
                                    std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
                                    const size_t got =
                                        content->read(offset, buffer.data(), buffer.size());
                                    return got > 0 && sink.write(buffer.data(), got);
                                  });
  }

  // ---- control ----

  void seedCredentials(OAuthState& state, const json& spec) {
    for (const auto& client : spec.value("clients", json::array())) {
      state.clients[client.value("client_id", "")] = client.value("client_secret", "");
    }
    for (const auto& token : spec.value("refresh_tokens", json::array())) {
      state.refreshTokens.insert(token.get<std::string>());
    }
    for (const auto& token : spec.value("access_tokens", json::array())) {
      state.accessTokens.insert(token.get<std::string>());
    }
    for (const auto& code : spec.value("codes", json::array())) {
      if (code.is_string()) {
        state.codes[code] = "";
      } else {
        state.codes[code.value("code", "")] = code.value("redirect_uri", "");
        if (code.contains("code_challenge")) {
          state.challenges[code.value("code", "")] = {code.value("code_challenge", ""),
                                                      code.value("code_challenge_method", "plain")};
        }
      }
    }
  }

  json seed(const json& spec) {
    json out = json::object();
    if (spec.contains("google"))
      seedCredentials(google, spec["google"]);
    if (spec.contains("dropbox"))
      seedCredentials(dropbox, spec["dropbox"]);
    std::map<std::string, std::string> refs;  // "@ref" -> id
    json ids = json::object();
    for (const auto& item : spec.value("drive_files", json::array())) {
      DriveFile file;
      file.name = item.value("name", "Untitled");
      file.mimeType = item.value("folder", false)
                          ? kFolderMime
                          : item.value("mimeType", std::string("application/octet-stream"));
      for (const auto& parent : item.value("parents", json::array({"root"}))) {
        std::string id = parent;
        if (startsWith(id, "@"))
          id = refs.at(id.substr(1));
        file.parents.push_back(resolveDriveId(id));
      }
      const json properties = item.value("properties", json::object());
      for (const auto& [key, value] : properties.items()) {
        file.properties[key] = value.get<std::string>();
      }
      file.trashed = item.value("trashed", false);
      if (item.contains("createdTime")) {
        file.createdMillis = parseRfc3339(item["createdTime"]).value_or(0);
      }
      if (!file.isFolder()) {
        file.content = newContentFile();
        const std::string content = item.value("content", "");
        file.content->append(content.data(), content.size());
      }
      const std::string id = addDriveFile(std::move(file)).id;
      if (item.contains("ref")) {
        refs[item["ref"]] = id;
        ids[item["ref"].get<std::string>()] = id;
      }
    }
    for (const auto& item : spec.value("dropbox_entries", json::array())) {
      DropboxEntry entry;
      entry.pathDisplay = item.value("path", "");
      entry.id = newId("id:Fk");
      entry.folder = item.value("folder", false);
      entry.serverModifiedMillis = tick();
      if (item.contains("server_modified")) {
        entry.serverModifiedMillis =
            parseRfc3339(item["server_modified"]).value_or(entry.serverModifiedMillis);
      }
      entry.clientModifiedMillis = entry.serverModifiedMillis;
      if (!entry.folder) {
        entry.content = newContentFile();
        const std::string content = item.value("content", "");
        entry.content->append(content.data(), content.size());
        entry.rev = "0" + randomHex(14);
      }
      // Parents appear as folders, as they would after an upload.
      std::string lower = lowerAscii(entry.pathDisplay);
      for (size_t i = 1; i < lower.size(); ++i) {
        if (lower[i] != '/' || dropboxEntries.count(lower.substr(0, i)))
          continue;
        DropboxEntry folder;
        folder.id = newId("id:Fk");
        folder.pathDisplay = entry.pathDisplay.substr(0, i);
        folder.folder = true;
        dropboxEntries[lower.substr(0, i)] = folder;
      }
      dropboxEntries[lower] = entry;
      if (item.contains("ref"))
        ids[item["ref"].get<std::string>()] = entry.id;
    }
    out["ids"] = ids;
    return out;
  }

  json credentialsJson(const OAuthState& state) const {
    json clients = json::array();
    for (const auto& [id, secret] : state.clients) {
      clients.push_back({{"client_id", id}, {"client_secret", secret}});
    }
    json codes = json::array();
    for (const auto& [code, uri] : state.codes)
      codes.push_back(code);
    return {{"clients", clients},
            {"refresh_tokens", state.refreshTokens},
            {"access_tokens", state.accessTokens},
            {"expired_access_tokens", state.expiredAccessTokens},
            {"codes", codes}};
  }

  json stateJson() const {
    json drive = json::array();
    for (const std::string& id : driveOrder)
      drive.push_back(driveJson(driveFiles.at(id)));
    json entries = json::array();
    for (const auto& [lower, entry] : dropboxEntries) {
      entries.push_back(dropboxMetadata(entry, true));
    }
    json open = json::array();
    for (const auto& [id, session] : sessions) {
      open.push_back(
          {{"session_id", id}, {"offset", session.data->size()}, {"closed", session.closed}});
    }
    json holding = json::array();
    for (const Held& h : held) {
      if (!h.released) {
        holding.push_back(
            {{"id", h.id}, {"fault", h.faultId}, {"method", h.method}, {"path", h.path}});
      }
    }
    return {{"google", {{"credentials", credentialsJson(google)}, {"files", drive}}},
            {"dropbox",
             {{"credentials", credentialsJson(dropbox)},
              {"entries", entries},
              {"upload_sessions", open}}},
            {"held", holding},
            {"streamed_bytes", streamedBytes.load()},
            {"requests", requests}};
  }

  void control(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    const std::string path = req.path.substr(std::string("/_fake").size());
    json arg = body.empty() ? json::object() : json::parse(body, nullptr, false);
    if (arg.is_discarded()) {
      sendJson(res, 400, {{"error", "body is not JSON"}});
      return;
    }
    std::unique_lock lock(mutex);
    if (hostileControl(req.method, path, arg, res)) {
      return;
    }
    if (req.method == "GET" && path == "/state") {
      sendJson(res, 200, stateJson());
    } else if (req.method == "GET" && path == "/requests") {
      sendJson(res, 200, requests);
    } else if (req.method == "POST" && path == "/seed") {
      sendJson(res, 200, seed(arg));
    } else if (req.method == "POST" && path == "/revoke") {
      OAuthState& state = arg.value("service", "google") == "dropbox" ? dropbox : google;
      if (arg.contains("refresh_token"))
        state.refreshTokens.erase(arg["refresh_token"]);
      if (arg.contains("access_token")) {
        state.accessTokens.erase(arg["access_token"]);
        state.expiredAccessTokens.insert(arg["access_token"].get<std::string>());
      }
      sendJson(res, 200, json::object());
    } else if (req.method == "POST" && path == "/config") {
      if (arg.contains("drive_page_size"))
        drivePageSize = arg["drive_page_size"];
      if (arg.contains("dropbox_page_size"))
        dropboxPageSize = arg["dropbox_page_size"];
      sendJson(res, 200,
               {{"drive_page_size", drivePageSize}, {"dropbox_page_size", dropboxPageSize}});
    } else if (req.method == "POST" && path == "/faults") {
      Fault fault;
      fault.id = ++counter;
      fault.method = arg.value("method", "*");
      fault.pathPrefix = arg.value("path", "/");
      fault.remaining = arg.value("count", 1);
      fault.status = arg.value("status", 0);
      fault.hold = arg.value("hold", false);
      if (arg.contains("body")) {
        fault.body =
            arg["body"].is_string() ? arg["body"].get<std::string>() : dumpJson(arg["body"]);
      }
      fault.contentType = arg.value("content_type", fault.contentType);
      const json headers = arg.value("headers", json::object());
      for (const auto& [name, value] : headers.items()) {
        fault.headers[name] = value.get<std::string>();
      }
      fault.streamBytes = arg.value("stream_bytes", int64_t{0});
      fault.chunked = arg.value("chunked", false);
      faults.push_back(fault);
      sendJson(res, 200, {{"id", fault.id}});
    } else if (req.method == "DELETE" && path == "/faults") {
      faults.clear();
      sendJson(res, 200, json::object());
    } else if (req.method == "GET" && path == "/held") {
      // Waits (bounded) until at least `count` requests are held, so a test can act while a
      // request is known to be waiting, without sleeping.
      const size_t wanted = std::stoul(req.has_param("count") ? req.get_param_value("count") : "1");
      const long timeoutMs =
          std::stol(req.has_param("timeout_ms") ? req.get_param_value("timeout_ms") : "10000");
      auto holding = [&] {
        return static_cast<size_t>(
            std::count_if(held.begin(), held.end(), [](const Held& h) { return !h.released; }));
      };
      changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return stopping || holding() >= wanted; });
      json list = json::array();
      for (const Held& h : held) {
        if (!h.released)
          list.push_back({{"id", h.id}, {"method", h.method}, {"path", h.path}});
      }
      sendJson(res, holding() >= wanted ? 200 : 408, {{"held", list}});
    } else if (req.method == "POST" && path == "/release") {
      int released = 0;
      for (Held& h : held) {
        const bool match = arg.value("all", false) || (arg.contains("id") && arg["id"] == h.id) ||
                           (arg.contains("fault") && arg["fault"] == h.faultId);
        if (match && !h.released) {
          h.released = true;
          ++released;
        }
      }
      changed.notify_all();
      sendJson(res, 200, {{"released", released}});
    } else if (req.method == "POST" && path == "/reset") {
      for (Held& h : held)
        h.released = true;
      changed.notify_all();
      google = {};
      dropbox = {};
      driveFiles.clear();
      driveOrder.clear();
      dropboxEntries.clear();
      sessions.clear();
      drivePages.clear();
      dropboxCursors.clear();
      faults.clear();
      requests = json::array();
      streamedBytes = 0;
      drivePageSize = dropboxPageSize = 100;
      sendJson(res, 200, json::object());
    } else {
      sendJson(res, 404, {{"error", "no control endpoint " + req.method + " " + req.path}});
    }
  }

  // A reply far longer than anything held in memory: made piece by piece as the connection
  // takes it, and stopped as soon as the client goes away.
  void streamReply(httplib::Response& res, const Fault& fault) {
    auto provide = [this, head = fault.body, total = fault.streamBytes](size_t offset,
                                                                        httplib::DataSink& sink) {
      static const std::string kFiller(64 * 1024, 'x');
      const auto at = static_cast<int64_t>(offset);
      if (at >= total) {
        sink.done();
        return true;
      }
      const std::string& source = at < static_cast<int64_t>(head.size()) ? head : kFiller;
      const size_t from = &source == &head ? offset : 0;
      const auto count = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(source.size() - from), total - at));
      if (!sink.write(source.data() + from, count))
        return false;
      streamedBytes += static_cast<int64_t>(count);
      return true;
    };
    if (fault.chunked) {
      res.set_chunked_content_provider(fault.contentType, provide);
    } else {
      res.set_content_provider(static_cast<size_t>(fault.streamBytes), fault.contentType,
                               [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    }
  }

  // ---- hostile answers ----
  // A service that answers with JSON no real one sends: the real answer with members of another
  // type or extra list items, nesting deeper than any reply, or a listing that never ends.
  // POST /_fake/hostile {"method", "path" (prefix), "members": {...} set on the 200 reply's
  // object, or with "in": LIST on each object of its array LIST; "add": [...] items appended to
  // LIST; "nest": {"member", "depth"} that member as `depth` nested arrays; "endless": true, a
  // 200 listing page that always has more, under a new cursor or page token each time}.
  // They hold until DELETE /_fake/hostile or a reset.
  struct Hostile {
    std::string method;
    std::string pathPrefix;
    json members = json::object();
    std::string in;
    json add = json::array();
    std::string nestMember;
    int nestDepth = 0;
    bool endless = false;
  };
  std::vector<Hostile> hostile;
  int endlessPages = 0;

  // Handles the hostile-answer control requests; false for any other.
  bool hostileControl(const std::string& method, const std::string& path, const json& arg,
                      httplib::Response& res) {
    if (path == "/reset") {
      hostile.clear();
      return false;  // the reset goes on with everything else
    }
    if (method == "DELETE" && path == "/hostile") {
      hostile.clear();
      sendJson(res, 200, json::object());
      return true;
    }
    if (method != "POST" || path != "/hostile")
      return false;
    Hostile answer;
    answer.method = arg.value("method", "*");
    answer.pathPrefix = arg.value("path", "/");
    answer.members = arg.value("members", json::object());
    answer.in = arg.value("in", "");
    answer.add = arg.value("add", json::array());
    if (arg.contains("nest")) {
      answer.nestMember = arg["nest"].value("member", "");
      answer.nestDepth = arg["nest"].value("depth", 0);
    }
    answer.endless = arg.value("endless", false);
    hostile.push_back(answer);
    sendJson(res, 200, json::object());
    return true;
  }

  // Rewrites the answer to a request that a hostile answer names.
  void answerHostile(const httplib::Request& req, const std::string& path, httplib::Response& res) {
    for (const Hostile& answer : hostile) {
      if ((answer.method != "*" && answer.method != req.method) ||
          !(startsWith(path, answer.pathPrefix) || startsWith(req.path, answer.pathPrefix)))
        continue;
      const bool dropboxListing = path.find("/2/files/list_folder") == 0;
      json reply = res.status == 200 ? json::parse(res.body, nullptr, false) : json();
      if (!reply.is_object()) {
        if (!answer.endless && answer.nestDepth == 0)
          continue;
        reply = dropboxListing ? json{{"entries", json::array()}} : json{{"files", json::array()}};
      }
      if (answer.endless) {
        const std::string next = "endless-" + std::to_string(++endlessPages);
        if (dropboxListing) {
          reply["cursor"] = next;
          reply["has_more"] = true;
        } else {
          reply["nextPageToken"] = next;
        }
      }
      json& list = answer.in.empty() ? reply : reply[answer.in];
      if (!answer.in.empty() && list.is_array()) {
        for (json& item : list)
          if (item.is_object())
            item.update(answer.members);
        for (const json& item : answer.add)
          list.push_back(item);
      } else if (answer.in.empty()) {
        reply.update(answer.members);
      }
      std::string text;
      if (answer.nestDepth > 0) {
        // Built as text: the fake's own JSON values would recurse this deep.
        const std::string placeholder = "@nest-" + randomHex(8);
        reply[answer.nestMember] = placeholder;
        text = dumpJson(reply);
        const size_t at = text.find("\"" + placeholder + "\"");
        const size_t depth = static_cast<size_t>(answer.nestDepth);
        text.replace(at, placeholder.size() + 2, std::string(depth, '[') + std::string(depth, ']'));
      } else {
        text = dumpJson(reply);
      }
      res.status = 200;
      res.set_content(text, "application/json; charset=UTF-8");
      return;
    }
  }

  // ---- dispatch ----

  struct Route {
    const char* method;
    const char* path;  // exact, or a prefix when it ends in '/'
    Host host;
    bool isGoogle;
    std::function<void(Impl&, Call&, const std::string& rest)> handler;
  };

  static const std::vector<Route>& routes() {
    static const std::vector<Route> kRoutes = {
        {"POST", "/token", Host::googleOAuth, true,
         [](Impl& s, Call& c, const std::string&) { s.tokenEndpoint(c, true); }},
        {"GET", "/drive/v3/files", Host::googleApi, true,
         [](Impl& s, Call& c, const std::string&) { s.driveList(c); }},
        {"POST", "/drive/v3/files", Host::googleApi, true,
         [](Impl& s, Call& c, const std::string&) { s.driveCreate(c); }},
        {"*", "/drive/v3/files/", Host::googleApi, true,
         [](Impl& s, Call& c, const std::string& rest) { s.driveFileById(c, rest); }},
        {"GET", "/drive/v3/about", Host::googleApi, true,
         [](Impl& s, Call& c, const std::string&) { s.driveAbout(c); }},
        {"POST", "/upload/drive/v3/files", Host::googleApi, true,
         [](Impl& s, Call& c, const std::string&) { s.driveUpload(c); }},
        {"GET", "/o/oauth2/v2/auth", Host::googleAccounts, true,
         [](Impl& s, Call& c, const std::string&) { s.authorizePage(c, true); }},
        {"GET", "/oauth2/authorize", Host::dropboxWeb, false,
         [](Impl& s, Call& c, const std::string&) { s.authorizePage(c, false); }},
        {"POST", "/oauth2/token", Host::dropboxApi, false,
         [](Impl& s, Call& c, const std::string&) { s.tokenEndpoint(c, false); }},
        {"POST", "/2/files/create_folder_v2", Host::dropboxApi, false,
         [](Impl& s, Call& c, const std::string&) { s.createFolder(c); }},
        {"POST", "/2/files/list_folder", Host::dropboxApi, false,
         [](Impl& s, Call& c, const std::string&) { s.listFolder(c); }},
        {"POST", "/2/files/list_folder/continue", Host::dropboxApi, false,
         [](Impl& s, Call& c, const std::string&) { s.listFolderContinue(c); }},
        {"POST", "/2/files/delete_v2", Host::dropboxApi, false,
         [](Impl& s, Call& c, const std::string&) { s.deleteEntry(c); }},
        {"POST", "/2/files/get_metadata", Host::dropboxApi, false,
         [](Impl& s, Call& c, const std::string&) { s.getMetadata(c); }},
        {"POST", "/2/users/get_current_account", Host::dropboxApi, false,
         [](Impl& s, Call& c, const std::string&) { s.currentAccount(c); }},
        {"POST", "/2/files/upload", Host::dropboxContent, false,
         [](Impl& s, Call& c, const std::string&) { s.upload(c); }},
        {"POST", "/2/files/upload_session/start", Host::dropboxContent, false,
         [](Impl& s, Call& c, const std::string&) { s.sessionStart(c); }},
        {"POST", "/2/files/upload_session/append_v2", Host::dropboxContent, false,
         [](Impl& s, Call& c, const std::string&) { s.sessionAppend(c); }},
        {"POST", "/2/files/upload_session/finish", Host::dropboxContent, false,
         [](Impl& s, Call& c, const std::string&) { s.sessionFinish(c); }},
        {"POST", "/2/files/download", Host::dropboxContent, false,
         [](Impl& s, Call& c, const std::string&) { s.download(c); }},
    };
    return kRoutes;
  }

  static std::pair<Host, std::string> splitHost(const std::string& path) {
    static const std::pair<const char*, Host> kHosts[] = {
        {"/google-oauth", Host::googleOAuth},       {"/google-api", Host::googleApi},
        {"/dropbox-api", Host::dropboxApi},         {"/dropbox-content", Host::dropboxContent},
        {"/google-accounts", Host::googleAccounts}, {"/dropbox-web", Host::dropboxWeb}};
    for (const auto& [segment, host] : kHosts) {
      const std::string prefix = segment;
      if (path == prefix || startsWith(path, prefix + "/")) {
        return {host, path.substr(prefix.size())};
      }
    }
    return {Host::any, path};
  }

  void record(const httplib::Request& req, const ContentPtr& body, size_t* index) {
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      headers[name] = value.substr(0, kRecordedHeaderBytes);
    }
    const size_t query = req.target.find('?');
    json entry = {{"seq", requests.size() + 1},
                  {"method", req.method},
                  {"path", req.path},
                  {"query", query == std::string::npos ? "" : req.target.substr(query + 1)},
                  {"params", json::object()},
                  {"headers", headers},
                  {"body", body ? body->readAll(kRecordedBodyBytes) : ""},
                  {"body_size", body ? body->size() : 0},
                  {"status", 0}};
    for (const auto& [name, value] : req.params)
      entry["params"][name] = value;
    requests.push_back(entry);
    *index = requests.size() - 1;
  }

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    ContentPtr body;
    if (reader) {
      body = newContentFile();
      (*reader)([&](const char* data, size_t length) {
        body->append(data, length);
        return true;
      });
    }
    if (startsWith(req.path, "/_fake/")) {
      control(req, res, body ? body->readAll(kMaxJsonBody) : "");
      return;
    }
    std::unique_lock lock(mutex);
    size_t index = 0;
    record(req, body, &index);
    const auto [host, path] = splitHost(req.path);
    const Route* route = nullptr;
    std::string rest;
    for (const Route& candidate : routes()) {
      const std::string pattern = candidate.path;
      const bool prefix = pattern.back() == '/';
      const bool pathMatches = prefix
                                   ? (startsWith(path, pattern) && path.size() > pattern.size() &&
                                      path.find('/', pattern.size()) == std::string::npos)
                                   : path == pattern;
      if (!pathMatches)
        continue;
      if (std::string(candidate.method) != "*" && candidate.method != req.method)
        continue;
      if (host != Host::any && host != candidate.host)
        continue;
      if (candidate.isGoogle ? !options.google : !options.dropbox)
        continue;
      route = &candidate;
      rest = prefix ? path.substr(pattern.size()) : "";
      break;
    }
    // Faults come first: a fault may stand in for a path this fake does not serve.
    for (Fault& fault : faults) {
      if (fault.remaining <= 0)
        continue;
      if (fault.method != "*" && !fault.method.empty() && fault.method != req.method)
        continue;
      if (!startsWith(path, fault.pathPrefix) && !startsWith(req.path, fault.pathPrefix))
        continue;
      --fault.remaining;
      if (fault.hold) {
        Held entry{++counter, fault.id, req.method, req.path, false};
        held.push_back(entry);
        changed.notify_all();
        changed.wait(lock, [&] {
          return stopping || std::find_if(held.begin(), held.end(), [&](const Held& h) {
                               return h.id == entry.id;
                             })->released;
        });
      }
      if (fault.status != 0) {
        res.status = fault.status;
        for (const auto& [name, value] : fault.headers)
          res.set_header(name, value);
        if (fault.streamBytes > 0) {
          streamReply(res, fault);
        } else {
          res.set_content(fault.body, fault.contentType);
        }
        requests[index]["status"] = res.status;
        return;
      }
      break;
    }
    if (!route) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      requests[index]["status"] = 404;
      return;
    }
    Call call{req, res, path, body};
    const bool authorized = route->host == Host::googleOAuth || path == "/oauth2/token" ||
                            route->host == Host::googleAccounts ||
                            route->host == Host::dropboxWeb ||
                            (route->isGoogle ? googleAuthorized(call) : dropboxAuthorized(call));
    if (authorized)
      route->handler(*this, call, rest);
    answerHostile(req, path, res);
    requests[index]["status"] = res.status;
  }
};

FakeCloudServer::FakeCloudServer(const Options& options) : impl_(std::make_unique<Impl>(options)) {
  std::filesystem::create_directories(options.dataDir);
  Impl* impl = impl_.get();
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res, nullptr);
  };
  auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  impl->server.Get(".*", plain);
  impl->server.Post(".*", withBody);
  impl->server.Put(".*", withBody);
  impl->server.Patch(".*", withBody);
  impl->server.Delete(".*", withBody);
  impl->server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content("fake cloud: " + what, "text/plain");
      });
  // Large uploads arrive over slow sanitised clients; never cut a request off for being slow.
  impl->server.set_read_timeout(300);
  impl->server.set_write_timeout(300);
  // A reply's head and body leave in separate writes; Nagle's algorithm would hold the body until
  // the client's delayed acknowledgement, some 40 ms a request.
  impl->server.set_tcp_nodelay(true);
}

FakeCloudServer::~FakeCloudServer() {
  stop();
  impl_.reset();
}

int FakeCloudServer::bind(int port) {
  if (port == 0)
    return impl_->server.bind_to_any_port("127.0.0.1");
  return impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
}

void FakeCloudServer::serve() {
  impl_->server.listen_after_bind();
}

void FakeCloudServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
}

}  // namespace tarsek::fakes
