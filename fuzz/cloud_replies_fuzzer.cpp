// Feeds arbitrary bytes, as the body of a service's reply, to every reader of the cloud
// replies: the Drive and Dropbox listing pages (and the time stamps in them), the token
// replies, and the one member of an upload's, a folder's or an error's reply. A reader either
// reads the reply or says what it got wrong, never both and never neither; nothing it accepts
// nests deeper than the limit, and nothing throws or traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/cloud_listing.h"
#include "cloud/cloud_replies.h"
#include "cloud/json_members.h"

namespace replies = tarsek::replies;
using nlohmann::json;

namespace {

// Aborts unless exactly one of `read` and a problem is there; clears the problem.
void expectOneOf(bool read, std::string* problem) {
  if (read == !problem->empty()) {
    std::abort();
  }
  problem->clear();
}

// The nesting of `value`: 1 for a scalar. Recursive, as the reader's limit keeps it shallow.
int depthOf(const json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const json& item : value) {
      deepest = std::max(deepest, depthOf(item));
    }
  }
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string problem;

  const json parsed = tarsek::parseReply(body, &problem);
  expectOneOf(!parsed.is_discarded(), &problem);
  if (!parsed.is_discarded()) {
    // Containers count one level each, and a scalar inside the deepest adds one more.
    if (depthOf(parsed) > tarsek::kMaxReplyDepth + 1) {
      std::abort();
    }
    (void)parsed.dump(-1, ' ', false, json::error_handler_t::replace);
    // Every member as every type: a wrong one is a problem, never a throw.
    const tarsek::ReplyMembers members(parsed, "the reply", problem);
    if (parsed.is_object()) {
      for (const auto& [key, value] : parsed.items()) {
        (void)members.string(key.c_str());
        (void)members.boolean(key.c_str());
        (void)members.unsignedInteger(key.c_str());
        (void)members.number(key.c_str());
        (void)members.array(key.c_str());
        (void)members.object(key.c_str());
        (void)members.strings(key.c_str());
      }
    }
    problem.clear();
  }

  const auto drive = replies::readDriveFilePage(body, &problem);
  expectOneOf(drive.has_value(), &problem);
  if (drive) {
    for (const replies::DriveFile& file : drive->files) {
      (void)tarsek::CloudListing::parseTimestamp(file.createdTime.value_or(""));
    }
  }

  const auto dropbox = replies::readDropboxFolderPage(body, &problem);
  expectOneOf(dropbox.has_value(), &problem);
  if (dropbox) {
    for (const replies::DropboxEntry& entry : dropbox->entries) {
      (void)tarsek::CloudListing::parseTimestamp(entry.serverModified.value_or(""));
    }
  }

  const auto token = replies::readTokenReply(body, &problem);
  expectOneOf(token.has_value(), &problem);
  if (token) {
    (void)replies::secondsText(token->expiresIn);
  }

  for (const char* key : {"id", "path_lower", "session_id", "error_summary", "name"}) {
    for (const tarsek::Need need : {tarsek::Need::optional, tarsek::Need::required}) {
      const auto member = replies::readStringMember(body, key, need, &problem);
      // A missing optional member is neither read nor a problem.
      if (member && !problem.empty()) {
        std::abort();
      }
      if (need == tarsek::Need::required) {
        expectOneOf(member.has_value(), &problem);
      }
      problem.clear();
    }
  }
  return 0;
}
