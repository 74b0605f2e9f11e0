#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/json_members.h"

namespace tarsek::replies {

// The replies of the services that more than one operation reads: listing pages, token
// replies and the one member of an upload's or a folder's reply. Each is read whole through
// json_members.h: either as the service documents it, or refused with a problem that names the
// first member that is not (then nothing is returned and `problem` says why). Any thread.

// The most pages one listing reads. A service that always says there is more would otherwise
// be asked for ever; a folder this long is no folder of backups.
inline constexpr int kMaxListingPages = 100;

// One file of a Drive files listing, with the members the engine asks for in "fields".
struct DriveFile {
  std::string id;
  std::string name;
  std::optional<std::string> mimeType;
  std::optional<std::string> createdTime;
  std::optional<std::string> size;  // a decimal number in a string
  std::optional<std::string> md5Checksum;
  std::vector<std::string> parents;
};
// One page of a Drive files listing: "files" (required) and "nextPageToken".
struct DriveFilePage {
  std::vector<DriveFile> files;
  std::optional<std::string> nextPageToken;
};
std::optional<DriveFilePage> readDriveFilePage(std::string_view body, std::string* problem);

// One entry of a Dropbox list_folder page.
struct DropboxEntry {
  std::string tag;  // ".tag": "file", "folder" or "deleted"
  std::string name;
  std::string pathDisplay;
  std::string pathLower;
  std::optional<std::string> serverModified;
  uint64_t size = 0;
  std::optional<std::string> contentHash;  // "content_hash"
};
// One page of a Dropbox list_folder or list_folder/continue reply: "entries" (required),
// "cursor" and "has_more".
struct DropboxFolderPage {
  std::vector<DropboxEntry> entries;
  std::string cursor;
  bool hasMore = false;
};
std::optional<DropboxFolderPage> readDropboxFolderPage(std::string_view body, std::string* problem);

// A token endpoint's reply to a refresh or a code exchange.
struct TokenReply {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  // "expires_in": a number, or a number in a string, as the services send it; nothing when it
  // is missing, does not read as a number, or lies beyond any lifetime a service gives.
  std::optional<double> expiresIn;
};
std::optional<TokenReply> readTokenReply(std::string_view body, std::string* problem);

// A number of seconds as "%@" shows it: whole numbers without a fraction, "(null)" for none.
std::string secondsText(const std::optional<double>& seconds);

// The string member `key` of an object reply (an upload's "id" or "path_lower", a session's
// "session_id", an error's "error_summary"): nothing when it is missing (a problem when it is
// required) and a problem when it is of another type or the reply is not an object.
std::optional<std::string> readStringMember(std::string_view body, const char* key, Need need,
                                            std::string* problem);

}  // namespace tarsek::replies
