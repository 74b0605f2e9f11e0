#include "tests/fakes/fake_cloud_impl.h"

namespace tarsek::fakes {

namespace {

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

}  // namespace

const FieldMask& FakeCloudServer::Impl::driveFileFields() {
  static const FieldMask mask = [] {
    std::string why;
    return *FieldMask::parse(
        "kind,id,name,mimeType,parents,properties(*),createdTime,modifiedTime,trashed,size,"
        "md5Checksum,owners(*),description,starred",
        &why);
  }();
  return mask;
}

const FieldMask& FakeCloudServer::Impl::driveListFields() {
  static const FieldMask mask = [] {
    std::string why;
    return *FieldMask::parse(
        "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType,parents,"
        "properties(*),createdTime,modifiedTime,trashed,size,md5Checksum,owners(*),description,"
        "starred)",
        &why);
  }();
  return mask;
}

bool FakeCloudServer::Impl::selection(const Call& call, const FieldMask& allowed,
                                      const char* byDefault, FieldMask* out) {
  std::string text =
      call.req.has_param("fields") ? call.req.get_param_value("fields") : std::string(byDefault);
  std::string why;
  auto mask = FieldMask::parse(text, &why);
  if (!mask) {
    googleError(call.res, 400, "Invalid field selection " + text, "invalidParameter", "", "fields",
                "parameter");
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

json FakeCloudServer::Impl::driveJson(const DriveFile& file) const {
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
    if (file.content) {
      out["md5Checksum"] = md5Hex(*file.content);
    }
  }
  return out;
}

DriveQueryFile FakeCloudServer::Impl::queryView(const DriveFile& file) const {
  DriveQueryFile view{file.name,    file.mimeType,      file.parents,       file.properties,
                      file.trashed, file.createdMillis, file.modifiedMillis};
  if (std::find(file.parents.begin(), file.parents.end(), kDriveRootId) != file.parents.end()) {
    view.parents.push_back("root");
  }
  return view;
}

std::string FakeCloudServer::Impl::resolveDriveId(const std::string& id) const {
  return id == "root" ? kDriveRootId : id;
}

bool FakeCloudServer::Impl::driveFolderExists(const std::string& id) const {
  if (id == kDriveRootId)
    return true;
  auto found = driveFiles.find(id);
  return found != driveFiles.end() && found->second.isFolder();
}

void FakeCloudServer::Impl::driveNotFound(const Call& call, const std::string& id,
                                          const char* location) {
  googleError(call.res, 404, "File not found: " + id + ".", "notFound", "", location, "parameter");
}

bool FakeCloudServer::Impl::applyDriveMetadata(const Call& call, const json& meta, DriveFile* file,
                                               bool creating) {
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

std::optional<json> FakeCloudServer::Impl::parseJsonBody(const Call& call) {
  if (call.body && call.body->size() > kMaxJsonBody)
    return std::nullopt;
  json parsed = json::parse(call.text(), nullptr, false);
  if (parsed.is_discarded())
    return std::nullopt;
  return parsed;
}

void FakeCloudServer::Impl::driveList(const Call& call) {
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

void FakeCloudServer::Impl::driveCreate(const Call& call) {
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

const DriveFile& FakeCloudServer::Impl::addDriveFile(DriveFile file) {
  file.id = newId("1Fk");
  if (file.createdMillis == 0)
    file.createdMillis = tick();
  if (file.modifiedMillis == 0)
    file.modifiedMillis = file.createdMillis;
  driveOrder.push_back(file.id);
  const std::string id = file.id;
  return driveFiles[id] = std::move(file);
}

void FakeCloudServer::Impl::driveUpload(const Call& call) {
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
  else
    file.content = keptPart(call, file.content);
  sendJson(call.res, 200, mask.apply(driveJson(addDriveFile(std::move(file)))));
}

void FakeCloudServer::Impl::driveFileById(Call& call, const std::string& rawId) {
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
      sendContent(call, file.content);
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
      if (std::find(updated.parents.begin(), updated.parents.end(), pid) == updated.parents.end()) {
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

void FakeCloudServer::Impl::driveAbout(const Call& call) {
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

}  // namespace tarsek::fakes
