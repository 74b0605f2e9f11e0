#include "tests/fakes/fake_cloud_impl.h"

namespace tarsek::fakes {

namespace {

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

}  // namespace

std::optional<std::string> FakeCloudServer::Impl::dropboxPath(const Call& call, const json& arg,
                                                              bool allowRoot,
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

std::string FakeCloudServer::Impl::parentOf(const std::string& lowerPath) {
  return lowerPath.substr(0, lowerPath.rfind('/'));
}

json FakeCloudServer::Impl::dropboxMetadata(const DropboxEntry& entry, bool withTag) const {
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
    if (entry.content) {
      out["content_hash"] = dropboxContentHash(*entry.content);
    }
  }
  return out;
}

bool FakeCloudServer::Impl::ensureParents(const Call& call, const std::string& display,
                                          const char* tag) {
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

bool FakeCloudServer::Impl::rpcArg(const Call& call, json* arg) {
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

bool FakeCloudServer::Impl::contentArg(const Call& call, json* arg) {
  if (!call.req.has_header("Dropbox-API-Arg")) {
    dropboxBadInput(call.res, call.path,
                    "Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
    return false;
  }
  const std::string header = call.req.get_header_value("Dropbox-API-Arg");
  const bool headerSafe = std::all_of(header.begin(), header.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x7F; });
  json parsed = headerSafe ? json::parse(header, nullptr, false) : json();
  if (!headerSafe || parsed.is_discarded()) {
    dropboxBadInput(call.res, call.path,
                    "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
    return false;
  }
  *arg = parsed;
  return true;
}

bool FakeCloudServer::Impl::uploadContentType(const Call& call) {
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

bool FakeCloudServer::Impl::payloadFits(const Call& call) {
  if (!call.body || call.body->size() <= kDropboxMaxPayload)
    return true;
  dropboxError(call.res, "payload_too_large", tagged("payload_too_large"));
  return false;
}

void FakeCloudServer::Impl::createFolder(const Call& call) {
  json arg;
  if (!rpcArg(call, &arg))
    return;
  auto lower = dropboxPath(call, arg, false, "path");
  if (!lower)
    return;
  auto found = dropboxEntries.find(*lower);
  if (found != dropboxEntries.end()) {
    const char* kind = found->second.folder ? "folder" : "file";
    dropboxError(call.res, std::string("path/conflict/") + kind,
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

std::vector<const DropboxEntry*> FakeCloudServer::Impl::children(const std::string& folderLower,
                                                                 bool recursive) const {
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

void FakeCloudServer::Impl::listPage(const Call& call, DropboxCursor cursor) {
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

void FakeCloudServer::Impl::listFolder(const Call& call) {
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

void FakeCloudServer::Impl::listFolderContinue(const Call& call) {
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

void FakeCloudServer::Impl::deleteEntry(const Call& call) {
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

void FakeCloudServer::Impl::getMetadata(const Call& call) {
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

void FakeCloudServer::Impl::currentAccount(const Call& call) {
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

void FakeCloudServer::Impl::commitFile(const Call& call, const json& commit,
                                       const ContentPtr& content, const std::string& errorTag) {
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
  entry.content = keptPart(call, content);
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

ContentPtr FakeCloudServer::Impl::storedCopy(const Call& call) {
  ContentPtr content = newContentFile();
  if (call.body)
    content->appendFrom(*call.body, 0, call.body->size());
  return content;
}

void FakeCloudServer::Impl::upload(const Call& call) {
  json arg;
  if (!uploadContentType(call) || !contentArg(call, &arg) || !payloadFits(call))
    return;
  commitFile(call, arg, storedCopy(call), "path");
}

void FakeCloudServer::Impl::sessionStart(const Call& call) {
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

UploadSession* FakeCloudServer::Impl::sessionAt(const Call& call, const json& cursor,
                                                bool forFinish) {
  auto fail = [&](const std::string& tag, const json& detail) {
    if (forFinish) {
      dropboxError(call.res, "lookup_failed/" + tag,
                   {{".tag", "lookup_failed"}, {"lookup_failed", detail}});
    } else {
      dropboxError(call.res, tag, detail);
    }
  };
  if (!cursor.is_object() || !cursor.contains("session_id") || !cursor["session_id"].is_string() ||
      !cursor.contains("offset") || !cursor["offset"].is_number_unsigned()) {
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

void FakeCloudServer::Impl::sessionAppend(const Call& call) {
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

void FakeCloudServer::Impl::sessionFinish(const Call& call) {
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

void FakeCloudServer::Impl::download(const Call& call) {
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
  call.res.set_header("Dropbox-API-Result", headerSafeJson(dropboxMetadata(found->second, false)));
  sendContent(call, content);
}

}  // namespace tarsek::fakes
