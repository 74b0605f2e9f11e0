#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/drive_query.h"
#include "tests/fakes/fake_cloud_server.h"

// The state of the fake cloud server and the declarations of its parts, shared by the sources
// of its services: the OAuth endpoints (fake_oauth.cpp), the fake Drive (fake_drive.cpp), the
// fake Dropbox (fake_dropbox.cpp) and the router with the control endpoints
// (fake_cloud_server.cpp).
namespace tarsek::fakes {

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

inline std::string dumpJson(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The media type of a Content-Type value, lower case, without parameters.
inline std::string mediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ')
    type.pop_back();
  return lowerAscii(type);
}

inline std::optional<std::string> contentTypeParameter(const std::string& contentType,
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

  // Digests of the contents by kind, kept until the next append.
  mutable std::map<std::string, std::string> digests;

  // Writes at the end. Blocks of zeros become holes, so a large generated file costs little
  // disk.
  void append(const char* data, size_t length) {
    digests.clear();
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
  // At or above 0: the connection closes once this many bytes of the answer's body have gone
  // out (the head went whole). Without a status the request is served first, so what it
  // stores stays stored and only its answer is lost; a file's download is then cut off after
  // this many bytes of its body. `corruptAt` (a file offset, else the file's middle with
  // `corrupt`) changes one byte of a file that is sent.
  int64_t dropAfterBytes = -1;
  bool corrupt = false;
  int64_t corruptAt = -1;
  // At or above 0: an upload this request completes keeps only this many bytes of the file
  // (the reply then describes what was kept).
  int64_t storeBytes = -1;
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
  // What a normal answer's file body suffers (see Fault).
  int64_t dropAfterBytes = -1;
  bool corrupt = false;
  int64_t corruptAt = -1;
  int64_t storeBytes = -1;  // see Fault
  // Set by a route that cut its file off itself, so that the answer is not cut again.
  mutable bool dropTaken = false;
  std::string text() const { return body ? body->readAll(kMaxJsonBody) : std::string(); }
};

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
  // `content`, or its first `call.storeBytes` bytes when the call's fault says so.
  ContentPtr keptPart(const Call& call, ContentPtr content) {
    if (call.storeBytes < 0 || static_cast<uint64_t>(call.storeBytes) >= content->size())
      return content;
    ContentPtr part = newContentFile();
    part->appendFrom(*content, 0, static_cast<uint64_t>(call.storeBytes));
    return part;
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

  bool googleAuthorized(const Call& call);
  bool dropboxAuthorized(const Call& call);

  // Client credentials from HTTP Basic or the form; which one the client used does not matter.
  static void clientCredentials(const Call& call,
                                const std::multimap<std::string, std::string>& form,
                                std::string* id, std::string* secret);

  void tokenEndpoint(Call& call, bool isGoogle);

  // The verifier of an authorisation code exchange against the challenge its authorisation was
  // opened with, as the services check it: a code issued with a challenge is traded only with
  // a verifier that makes that challenge, one issued without takes no verifier.
  static bool pkceAccepted(httplib::Response& res, const OAuthState& state, const std::string& code,
                           const std::optional<std::string>& verifier, bool isGoogle);

  // A PKCE challenge an authorisation page was opened with ("plain" when no method is named);
  // nothing when the page named none. False, with the error page sent, for a malformed one.
  static bool pageChallenge(const Call& call,
                            std::optional<std::pair<std::string, std::string>>* challenge);

  // The sign-in and consent pages, already agreed to: a known client gets a new code, sent to
  // the redirect URI as the services do, or shown on the page when there is none (Dropbox's
  // flow without a redirect).
  void authorizePage(const Call& call, bool isGoogle);

  // ---- Drive ----

  static const FieldMask& driveFileFields();
  static const FieldMask& driveListFields();

  // The selection of `fields`, or the service's default; false after answering 400.
  static bool selection(const Call& call, const FieldMask& allowed, const char* byDefault,
                        FieldMask* out);

  json driveJson(const DriveFile& file) const;
  DriveQueryFile queryView(const DriveFile& file) const;
  std::string resolveDriveId(const std::string& id) const;
  bool driveFolderExists(const std::string& id) const;
  void driveNotFound(const Call& call, const std::string& id, const char* location = "fileId");

  // Applies metadata (name, mimeType, parents, properties, trashed) from a JSON body; false
  // after answering an error.
  bool applyDriveMetadata(const Call& call, const json& meta, DriveFile* file, bool creating);
  std::optional<json> parseJsonBody(const Call& call);
  void driveList(const Call& call);
  void driveCreate(const Call& call);
  const DriveFile& addDriveFile(DriveFile file);
  void driveUpload(const Call& call);
  void driveFileById(Call& call, const std::string& rawId);
  void driveAbout(const Call& call);

  // ---- Dropbox ----

  // Checks a path argument. `allowRoot` admits "" (the account's root). Returns the lower-cased
  // path, or nothing after answering the service's error.
  std::optional<std::string> dropboxPath(const Call& call, const json& arg, bool allowRoot,
                                         const char* lookupTag);

  static std::string parentOf(const std::string& lowerPath);
  json dropboxMetadata(const DropboxEntry& entry, bool withTag) const;

  // Creates the folders above `lowerPath` that are missing, named as `display` spells them.
  // False (after answering) when a file stands in the way.
  bool ensureParents(const Call& call, const std::string& display, const char* tag);
  bool rpcArg(const Call& call, json* arg);

  // The Dropbox-API-Arg header of a content call, checked as the service checks it.
  bool contentArg(const Call& call, json* arg);
  bool uploadContentType(const Call& call);
  bool payloadFits(const Call& call);
  void createFolder(const Call& call);
  std::vector<const DropboxEntry*> children(const std::string& folderLower, bool recursive) const;
  void listPage(const Call& call, DropboxCursor cursor);
  void listFolder(const Call& call);
  void listFolderContinue(const Call& call);
  void deleteEntry(const Call& call);
  void getMetadata(const Call& call);
  void currentAccount(const Call& call);

  // Stores `content` at the commit's path by its write mode; answers either way.
  void commitFile(const Call& call, const json& commit, const ContentPtr& content,
                  const std::string& errorTag);

  ContentPtr storedCopy(const Call& call);
  void upload(const Call& call);
  void sessionStart(const Call& call);

  // The session a cursor names at its offset; nothing after answering.
  UploadSession* sessionAt(const Call& call, const json& cursor, bool forFinish);
  void sessionAppend(const Call& call);
  void sessionFinish(const Call& call);
  void download(const Call& call);
  // A file's bytes as the services send them: whole with 200, or the one range a "Range"
  // header asks for with 206 and "Content-Range" (416 for a range past the end), cut off or
  // changed as the call's fault says.
  static void sendContent(const Call& call, const ContentPtr& content);
  // The services' digests of a file: Drive's "md5Checksum" and Dropbox's "content_hash"
  // (SHA-256 over the SHA-256 of each 4 MiB block), lower-case hex.
  static std::string md5Hex(const ContentFile& content);
  static std::string dropboxContentHash(const ContentFile& content);

  // ---- control ----

  void seedCredentials(OAuthState& state, const json& spec);
  json seed(const json& spec);
  json credentialsJson(const OAuthState& state) const;
  json stateJson() const;
  void control(const httplib::Request& req, httplib::Response& res, const std::string& body);

  // A reply far longer than anything held in memory: made piece by piece as the connection
  // takes it, and stopped as soon as the client goes away.
  void streamReply(httplib::Response& res, const Fault& fault);
  // Sends the first `bytes` of the body `res` holds and then closes the connection.
  static void dropReply(httplib::Response& res, int64_t bytes);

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
                      httplib::Response& res);

  // Rewrites the answer to a request that a hostile answer names.
  void answerHostile(const httplib::Request& req, const std::string& path, httplib::Response& res);

  // ---- dispatch ----

  struct Route {
    const char* method;
    const char* path;  // exact, or a prefix when it ends in '/'
    Host host;
    bool isGoogle;
    std::function<void(Impl&, Call&, const std::string& rest)> handler;
  };

  static const std::vector<Route>& routes();
  static std::pair<Host, std::string> splitHost(const std::string& path);
  void record(const httplib::Request& req, const ContentPtr& body, size_t* index);
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
};

}  // namespace tarsek::fakes
