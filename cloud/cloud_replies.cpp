#include "cloud/cloud_replies.h"

#include <cmath>
#include <cstdlib>

#include "platform/text.h"

namespace tarsek::replies {

using nlohmann::json;

namespace {

// Longer lifetimes than this are no lifetime a token endpoint gives; such a value counts as
// none, so that it never reaches the clock's arithmetic.
constexpr double kLongestLifetimeSeconds = 400.0 * 24 * 3600;

std::string itemName(const char* list, size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

}  // namespace

std::optional<DriveFilePage> readDriveFilePage(std::string_view body, std::string* problem) {
  std::string found;
  const json parsed = parseReply(body, &found);
  const ReplyMembers page(parsed, "the reply", found);
  DriveFilePage out;
  if (const json* files = page.array("files", Need::required)) {
    for (size_t i = 0; i < files->size() && found.empty(); ++i) {
      const ReplyMembers file((*files)[i], itemName("files", i), found);
      DriveFile item;
      item.id = file.string("id").value_or("");
      item.name = file.string("name").value_or("");
      item.mimeType = file.string("mimeType");
      item.createdTime = file.string("createdTime");
      item.size = file.string("size");
      item.md5Checksum = file.string("md5Checksum");
      item.parents = file.strings("parents").value_or(std::vector<std::string>());
      out.files.push_back(std::move(item));
    }
  }
  out.nextPageToken = page.string("nextPageToken");
  if (!found.empty()) {
    *problem = std::move(found);
    return std::nullopt;
  }
  return out;
}

std::optional<DropboxFolderPage> readDropboxFolderPage(std::string_view body,
                                                       std::string* problem) {
  std::string found;
  const json parsed = parseReply(body, &found);
  const ReplyMembers page(parsed, "the reply", found);
  DropboxFolderPage out;
  if (const json* entries = page.array("entries", Need::required)) {
    for (size_t i = 0; i < entries->size() && found.empty(); ++i) {
      const ReplyMembers entry((*entries)[i], itemName("entries", i), found);
      DropboxEntry item;
      item.tag = entry.string(".tag").value_or("");
      item.name = entry.string("name").value_or("");
      item.pathDisplay = entry.string("path_display").value_or("");
      item.pathLower = entry.string("path_lower").value_or("");
      item.serverModified = entry.string("server_modified");
      item.size = entry.unsignedInteger("size").value_or(0);
      item.contentHash = entry.string("content_hash");
      out.entries.push_back(std::move(item));
    }
  }
  out.cursor = page.string("cursor").value_or("");
  out.hasMore = page.boolean("has_more").value_or(false);
  if (!found.empty()) {
    *problem = std::move(found);
    return std::nullopt;
  }
  return out;
}

std::optional<TokenReply> readTokenReply(std::string_view body, std::string* problem) {
  std::string found;
  const json parsed = parseReply(body, &found);
  const ReplyMembers reply(parsed, "the reply", found);
  TokenReply out;
  out.accessToken = reply.string("access_token");
  out.refreshToken = reply.string("refresh_token");
  if (reply.has("expires_in") && found.empty()) {
    const json& member = parsed["expires_in"];
    std::optional<double> value;
    if (member.is_number()) {
      value = member.get<double>();
    } else if (member.is_string()) {
      const std::string text = member.get<std::string>();
      char* end = nullptr;
      const double number = std::strtod(text.c_str(), &end);
      if (!text.empty() && end != nullptr && *end == '\0') {
        value = number;
      }
    } else {
      reply.report("\"expires_in\" of the reply is neither a number nor a string");
    }
    if (value && std::isfinite(*value) && *value >= 0 && *value <= kLongestLifetimeSeconds) {
      out.expiresIn = value;
    }
  }
  if (!found.empty()) {
    *problem = std::move(found);
    return std::nullopt;
  }
  return out;
}

std::string secondsText(const std::optional<double>& seconds) {
  if (!seconds) {
    return "(null)";
  }
  return *seconds == static_cast<double>(static_cast<long long>(*seconds))
             ? std::to_string(static_cast<long long>(*seconds))
             : platform::format("%g", *seconds);
}

std::optional<std::string> readStringMember(std::string_view body, const char* key, Need need,
                                            std::string* problem) {
  std::string found;
  const json parsed = parseReply(body, &found);
  const ReplyMembers reply(parsed, "the reply", found);
  std::optional<std::string> value = reply.string(key, need);
  if (!found.empty()) {
    *problem = std::move(found);
    return std::nullopt;
  }
  return value;
}

}  // namespace tarsek::replies
