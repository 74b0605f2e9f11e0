#include "tests/fakes/fake_cloud_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "tests/fakes/fake_cloud_impl.h"

namespace tarsek::fakes {

namespace {

std::string hexOf(const unsigned char* bytes, size_t length) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

void FakeCloudServer::Impl::seedCredentials(OAuthState& state, const json& spec) {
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

json FakeCloudServer::Impl::seed(const json& spec) {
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

json FakeCloudServer::Impl::credentialsJson(const OAuthState& state) const {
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

json FakeCloudServer::Impl::stateJson() const {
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

void FakeCloudServer::Impl::control(const httplib::Request& req, httplib::Response& res,
                                    const std::string& body) {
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
      fault.body = arg["body"].is_string() ? arg["body"].get<std::string>() : dumpJson(arg["body"]);
    }
    fault.contentType = arg.value("content_type", fault.contentType);
    const json headers = arg.value("headers", json::object());
    for (const auto& [name, value] : headers.items()) {
      fault.headers[name] = value.get<std::string>();
    }
    fault.streamBytes = arg.value("stream_bytes", int64_t{0});
    fault.chunked = arg.value("chunked", false);
    fault.dropAfterBytes = arg.value("drop_after_bytes", int64_t{-1});
    fault.corrupt = arg.value("corrupt", false);
    fault.corruptAt = arg.value("corrupt_at", int64_t{-1});
    fault.storeBytes = arg.value("store_bytes", int64_t{-1});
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

void FakeCloudServer::Impl::sendContent(const Call& call, const ContentPtr& content) {
  const auto size = static_cast<int64_t>(content->size());
  int64_t from = 0;
  if (call.req.ranges.size() > 1) {
    call.res.status = 416;
    call.res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (call.req.ranges.size() == 1) {
    const auto [first, last] = call.req.ranges.front();
    from = first >= 0 ? first : std::max<int64_t>(0, size - last);
    if (from >= size || (first >= 0 && last >= 0 && last < first)) {
      call.res.status = 416;
      call.res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
  }
  // The server's own range handling sends the asked-for slice of the whole and its
  // "Content-Range"; the provider sees offsets into the whole file.
  call.res.status = call.req.ranges.empty() ? 200 : 206;
  const int64_t dropAt = call.dropAfterBytes >= 0 ? from + call.dropAfterBytes : -1;
  call.dropTaken = call.dropAfterBytes >= 0;
  const int64_t changed = call.corruptAt >= 0 ? call.corruptAt : call.corrupt ? size / 2 : -1;
  call.res.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [content, dropAt, changed](size_t offset, size_t length, httplib::DataSink& sink) {
        const auto at = static_cast<int64_t>(offset);
        if (dropAt >= 0 && at >= dropAt) {
          return false;  // the connection goes
        }
        size_t want = std::min<size_t>(length, 1 << 20);
        if (dropAt >= 0) {
          want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), dropAt - at));
        }
        std::vector<char> buffer(want);
        const size_t got = content->read(offset, buffer.data(), buffer.size());
        if (changed >= at && changed < at + static_cast<int64_t>(got)) {
          buffer[static_cast<size_t>(changed - at)] ^= 0x5a;
        }
        return got > 0 && sink.write(buffer.data(), got);
      });
}

std::string FakeCloudServer::Impl::md5Hex(const ContentFile& content) {
  if (const auto kept = content.digests.find("md5"); kept != content.digests.end())
    return kept->second;
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  for (uint64_t at = 0; at < content.size();) {
    const size_t got = content.read(at, buffer.data(), buffer.size());
    if (got == 0)
      break;
    EVP_DigestUpdate(md5, buffer.data(), got);
    at += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5, digest, &length);
  EVP_MD_CTX_free(md5);
  return content.digests["md5"] = hexOf(digest, length);
}

std::string FakeCloudServer::Impl::dropboxContentHash(const ContentFile& content) {
  if (const auto kept = content.digests.find("content_hash"); kept != content.digests.end())
    return kept->second;
  constexpr size_t kBlock = 4 << 20;
  std::string blockDigests;
  std::vector<char> buffer(kBlock);
  for (uint64_t at = 0; at < content.size();) {
    size_t filled = 0;
    while (filled < kBlock && at + filled < content.size()) {
      const size_t got = content.read(at + filled, buffer.data() + filled, kBlock - filled);
      if (got == 0)
        break;
      filled += got;
    }
    if (filled == 0)
      break;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(buffer.data()), filled, digest);
    blockDigests.append(reinterpret_cast<const char*>(digest), sizeof digest);
    at += filled;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blockDigests.data()), blockDigests.size(), digest);
  return content.digests["content_hash"] = hexOf(digest, sizeof digest);
}

void FakeCloudServer::Impl::streamReply(httplib::Response& res, const Fault& fault) {
  auto provide = [this, head = fault.body, total = fault.streamBytes, drop = fault.dropAfterBytes](
                     size_t offset, httplib::DataSink& sink) {
    static const std::string kFiller(64 * 1024, 'x');
    const auto at = static_cast<int64_t>(offset);
    if (drop >= 0 && at >= drop) {
      return false;  // the connection closes here
    }
    if (at >= total) {
      sink.done();
      return true;
    }
    const std::string& source = at < static_cast<int64_t>(head.size()) ? head : kFiller;
    const size_t from = &source == &head ? offset : 0;
    const auto count =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(source.size() - from),
                                              (drop >= 0 ? std::min(total, drop) : total) - at));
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

void FakeCloudServer::Impl::dropReply(httplib::Response& res, int64_t bytes) {
  const auto limit = static_cast<size_t>(bytes);
  if (res.content_provider_) {
    // A streamed body (a download): asked for no byte past the limit, then cut off there.
    res.content_provider_ = [inner = std::move(res.content_provider_), limit](
                                size_t offset, size_t length, httplib::DataSink& sink) {
      if (offset >= limit) {
        return false;  // the connection closes here
      }
      return inner(offset, std::min(length, limit - offset), sink);
    };
    return;
  }
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const std::string type =
      res.has_header("Content-Type") ? res.get_header_value("Content-Type") : "application/json";
  res.set_content_provider(
      body->size(), type, [body, limit](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset >= limit || offset >= body->size()) {
          return false;  // the connection closes here
        }
        return sink.write(body->data() + offset, std::min(body->size(), limit) - offset);
      });
}

bool FakeCloudServer::Impl::hostileControl(const std::string& method, const std::string& path,
                                           const json& arg, httplib::Response& res) {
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

void FakeCloudServer::Impl::answerHostile(const httplib::Request& req, const std::string& path,
                                          httplib::Response& res) {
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

const std::vector<FakeCloudServer::Impl::Route>& FakeCloudServer::Impl::routes() {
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

std::pair<Host, std::string> FakeCloudServer::Impl::splitHost(const std::string& path) {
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

void FakeCloudServer::Impl::record(const httplib::Request& req, const ContentPtr& body,
                                   size_t* index) {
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

void FakeCloudServer::Impl::handle(const httplib::Request& req, httplib::Response& res,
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
    const bool pathMatches = prefix ? (startsWith(path, pattern) && path.size() > pattern.size() &&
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
  int64_t dropAfterBytes = -1;
  bool corrupt = false;
  int64_t corruptAt = -1;
  int64_t storeBytes = -1;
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
        if (fault.dropAfterBytes >= 0)
          dropReply(res, fault.dropAfterBytes);
      }
      requests[index]["status"] = res.status;
      return;
    }
    dropAfterBytes = fault.dropAfterBytes;
    corrupt = fault.corrupt;
    corruptAt = fault.corruptAt;
    storeBytes = fault.storeBytes;
    break;
  }
  if (!route) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
    requests[index]["status"] = 404;
    return;
  }
  Call call{req, res, path, body, dropAfterBytes, corrupt, corruptAt, storeBytes};
  const bool authorized = route->host == Host::googleOAuth || path == "/oauth2/token" ||
                          route->host == Host::googleAccounts || route->host == Host::dropboxWeb ||
                          (route->isGoogle ? googleAuthorized(call) : dropboxAuthorized(call));
  if (authorized)
    route->handler(*this, call, rest);
  answerHostile(req, path, res);
  requests[index]["status"] = res.status;
  if (dropAfterBytes >= 0 && !call.dropTaken)
    dropReply(res, dropAfterBytes);
}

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
