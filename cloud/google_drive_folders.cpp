// Google Drive's folders: the chain that finds or makes the application's root and bundle
// folders before an upload, and the folder operations the screens and the listing use.
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/google_drive.h"
#include "cloud/google_drive_requests.h"
#include "cloud/secret_masking.h"
#include "cloud/token_requests.h"
#include "logging/lifecycle_log.h"
#include "platform/dispatch.h"
#include "platform/url_session.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;
using namespace drive;

// One folder chain: its requests go out one after another from the calling thread, each
// waited for within what is left of one budget that counts from the first request. Once an
// answer fails to come in time the chain has run out: nothing more is sent, nothing more is
// logged, and a late answer is dropped.
class GoogleDrive::FolderChain {
 public:
  // No budget: each request waits for the session's own time-out.
  FolderChain(CloudContext& context, std::optional<platform::Duration> budget)
      : context_(context), clock_(context.runtime.clock()) {
    if (budget) {
      deadline_ = clock_.uptime() + *budget;
    }
  }

  // The answer to `request`, or nothing once the budget has run out (then nothing is sent).
  std::optional<Reply> send(net::URLRequest request) {
    if (ranOut_) {
      return std::nullopt;
    }
    std::optional<platform::Duration> limit;
    if (deadline_) {
      const auto left = *deadline_ - clock_.uptime();
      if (left <= platform::Duration::zero()) {
        ranOut_ = true;
        return std::nullopt;
      }
      limit = std::chrono::duration_cast<platform::Duration>(left);
    }
    std::optional<HTTPReply> answer = sendAndWait(context_, std::move(request), limit);
    if (!answer) {
      ranOut_ = true;
      return std::nullopt;
    }
    Reply reply;
    reply.body = std::move(answer->body);
    reply.status = answer->error ? 0 : answer->status;
    if (answer->error) {
      reply.error = answer->error->localizedDescription;
    }
    return reply;
  }

  bool ranOut() const { return ranOut_; }

 private:
  CloudContext& context_;
  platform::Clock& clock_;
  std::optional<platform::SteadyTime> deadline_;
  bool ranOut_ = false;
};

std::optional<std::string> GoogleDrive::rootFolderID(const std::string& folderName,
                                                     const std::string& accessToken) {
  FolderChain chain(context_, context_.timeouts.driveFolderChain);
  return findRootFolder(folderName, accessToken, chain);
}

std::optional<std::string> GoogleDrive::bundleFolderFor(const std::string& folderName,
                                                        const std::string& accessToken) {
  LifecycleLog& log = context_.lifecycle;
  const std::string bundleID = context_.host.bundleIdentifier();
  FolderChain chain(context_, context_.timeouts.driveFolderChain);
  const std::optional<std::string> root = findRootFolder(folderName, accessToken, chain);
  if (!root) {
    if (!chain.ranOut()) {
      log.log("❌ Failed to get root folder");
    }
    return std::nullopt;
  }
  log.log("✅ Root folder ID: " + *root);
  const std::optional<Reply> reply = chain.send(authorizedRequest(
      "GET",
      apiURL("/drive/v3/files/" + platform::encodeQueryValue(*root) + "?fields=id,name,mimeType"),
      accessToken));
  if (!reply) {
    return std::nullopt;
  }
  std::string problem;
  const std::optional<std::string> name =
      reply->status == 200
          ? replies::readStringMember(reply->body, "name", Need::optional, &problem)
          : std::nullopt;
  if (reply->status != 200 || !problem.empty()) {
    log.log("❌ Root folder verification failed");
    if (!problem.empty()) {
      log.log("❌ Unreadable reply: " + problem);
    }
    return std::nullopt;
  }
  log.log("✅ Verified root folder: " + name.value_or("(null)"));
  const std::optional<std::string> bundle = findSubfolder(bundleID, *root, accessToken, chain);
  if (chain.ranOut()) {
    return std::nullopt;
  }
  if (bundle) {
    log.log("✅ Bundle folder ID: " + *bundle);
  } else {
    log.log("❌ Failed to create bundle folder");
  }
  return bundle;
}

void GoogleDrive::runFolderOperation(
    std::function<std::optional<std::string>(FolderChain& chain)> operation,
    FolderCompletion completion) {
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  context_.runtime.globalQueue().async([this, &mainQueue, operation = std::move(operation),
                                        completion = std::move(completion)]() mutable {
    FolderChain chain(context_, std::nullopt);
    const std::optional<std::string> folderID = operation(chain);
    mainQueue.async([completion = std::move(completion), folderID] {
      if (completion) {
        completion(folderID);
      }
    });
  });
}

void GoogleDrive::findOrCreateGoogleDriveFolder(const std::string& name,
                                                const std::string& accessToken,
                                                FolderCompletion completion) {
  runFolderOperation([this, name, accessToken](
                         FolderChain& chain) { return findRootFolder(name, accessToken, chain); },
                     std::move(completion));
}

void GoogleDrive::findOldestFolderAndMarkAsMain(const std::string& name,
                                                const std::string& accessToken,
                                                FolderCompletion completion) {
  runFolderOperation([this, name, accessToken](
                         FolderChain& chain) { return findOldestFolder(name, accessToken, chain); },
                     std::move(completion));
}

void GoogleDrive::createFolderWithProperty(const std::string& name, const std::string& accessToken,
                                           FolderCompletion completion) {
  runFolderOperation([this, name, accessToken](
                         FolderChain& chain) { return createRootFolder(name, accessToken, chain); },
                     std::move(completion));
}

void GoogleDrive::findOrCreateGoogleDriveSubfolder(const std::string& name,
                                                   const std::string& parentFolderId,
                                                   const std::string& accessToken,
                                                   FolderCompletion completion) {
  runFolderOperation(
      [this, name, parentFolderId, accessToken](FolderChain& chain) {
        return findSubfolder(name, parentFolderId, accessToken, chain);
      },
      std::move(completion));
}

void GoogleDrive::createGoogleDriveSubfolder(const std::string& name,
                                             const std::string& parentFolderId,
                                             const std::string& accessToken,
                                             FolderCompletion completion) {
  runFolderOperation(
      [this, name, parentFolderId, accessToken](FolderChain& chain) {
        return createSubfolder(name, parentFolderId, accessToken, chain);
      },
      std::move(completion));
}

void GoogleDrive::markFolderAsMain(const std::string& folderID, const std::string& accessToken,
                                   MarkCompletion completion) {
  platform::dispatch::MainQueue& mainQueue = context_.runtime.mainQueue();
  context_.runtime.globalQueue().async(
      [this, &mainQueue, folderID, accessToken, completion = std::move(completion)]() mutable {
        FolderChain chain(context_, std::nullopt);
        const bool marked = markFolder(folderID, accessToken, chain);
        mainQueue.async([completion = std::move(completion), marked] {
          if (completion) {
            completion(marked);
          }
        });
      });
}

namespace {

// Logs why a folder look-up gave no list: the status, the reply or the transport error, and
// what of the reply did not read.
void logLookupFailure(LifecycleLog& log, const char* what, const Reply& reply,
                      const std::string& problem) {
  log.log(std::string("❌ ") + what + " failed: HTTP " + std::to_string(reply.status));
  if (reply.error) {
    log.log("Error: " + maskSecrets(*reply.error));
  } else if (!reply.body.empty()) {
    log.log("Error: " + maskedExcerpt(reply.body));
  }
  if (!problem.empty()) {
    log.log("❌ Unreadable reply: " + problem);
  }
}

// The page of a folder look-up in the Drive root, or nothing, its cause logged as `what`, when
// Drive did not answer 200 with a readable list whose first entry has an ID: only then may a
// look-up go on to the next step, so that a passing failure never makes a second folder.
std::optional<replies::DriveFilePage> readFolderListing(LifecycleLog& log, const char* what,
                                                        const Reply& reply) {
  std::string problem;
  std::optional<replies::DriveFilePage> page = reply.filePage(&problem);
  if (!page || (!page->files.empty() && page->files[0].id.empty())) {
    logLookupFailure(log, what, reply, problem);
    return std::nullopt;
  }
  return page;
}

std::string folderQuery(const std::string& name) {
  return "name='" + GoogleDrive::queryLiteral(name) + "' and mimeType='" +
         GoogleDrive::kFolderMimeType + "' and trashed=false and 'root' in parents";
}

}  // namespace

std::optional<std::string> GoogleDrive::findRootFolder(const std::string& name,
                                                       const std::string& accessToken,
                                                       FolderChain& chain) {
  LifecycleLog& log = context_.lifecycle;
  log.log("[findFolder] Searching for folder with property: " + name);
  const std::string query =
      folderQuery(name) + " and properties has { key='isMainFolder' and value='true' }";
  const std::optional<Reply> reply = chain.send(authorizedRequest(
      "GET",
      apiURL("/drive/v3/files?" + platform::queryString({{"q", query},
                                                         {"fields", "files(id,name,properties)"},
                                                         {"pageSize", "1"},
                                                         {"orderBy", "createdTime"}})),
      accessToken));
  if (!reply) {
    return std::nullopt;
  }
  const auto page = readFolderListing(log, "Folder search", *reply);
  if (!page) {
    return std::nullopt;
  }
  if (page->files.empty()) {
    return findOldestFolder(name, accessToken, chain);
  }
  const std::string& id = page->files[0].id;
  log.log("✅ Found main folder: " + id);
  return id;
}

std::optional<std::string> GoogleDrive::findOldestFolder(const std::string& name,
                                                         const std::string& accessToken,
                                                         FolderChain& chain) {
  LifecycleLog& log = context_.lifecycle;
  const std::optional<Reply> reply = chain.send(authorizedRequest(
      "GET",
      apiURL("/drive/v3/files?" + platform::queryString({{"q", folderQuery(name)},
                                                         {"fields", "files(id,name,createdTime)"},
                                                         {"orderBy", "createdTime"}})),
      accessToken));
  if (!reply) {
    return std::nullopt;
  }
  const auto page = readFolderListing(log, "Folder listing", *reply);
  if (!page) {
    return std::nullopt;
  }
  if (page->files.empty()) {
    log.log("No folder found, creating new one with property...");
    return createRootFolder(name, accessToken, chain);
  }
  const std::string& id = page->files[0].id;
  log.log("📌 Found " + std::to_string(page->files.size()) +
          " folders, marking oldest as main: " + id);
  if (!markFolder(id, accessToken, chain)) {
    return std::nullopt;
  }
  return id;
}

bool GoogleDrive::markFolder(const std::string& folderID, const std::string& accessToken,
                             FolderChain& chain) {
  net::URLRequest request =
      authorizedRequest("PATCH",
                        apiURL("/drive/v3/files/" + platform::encodeQueryValue(folderID) + "?" +
                               platform::queryString({{"addProperties", "true"}})),
                        accessToken);
  setJSONBody(request, {{"properties", {{"isMainFolder", "true"}}}});
  const std::optional<Reply> reply = chain.send(std::move(request));
  if (!reply) {
    return false;
  }
  const bool marked = reply->status == 200;
  context_.lifecycle.log(marked ? "✅ Marked folder as main" : "❌ Failed to mark folder");
  return marked;
}

std::optional<std::string> GoogleDrive::createRootFolder(const std::string& name,
                                                         const std::string& accessToken,
                                                         FolderChain& chain) {
  LifecycleLog& log = context_.lifecycle;
  net::URLRequest request = authorizedRequest("POST", apiURL("/drive/v3/files"), accessToken);
  setJSONBody(
      request,
      {{"name", name}, {"mimeType", kFolderMimeType}, {"properties", {{"isMainFolder", "true"}}}});
  const std::optional<Reply> reply = chain.send(std::move(request));
  if (!reply) {
    return std::nullopt;
  }
  std::string problem;
  const std::string id =
      reply->status == 200
          ? replies::readStringMember(reply->body, "id", Need::required, &problem).value_or("")
          : "";
  if (id.empty()) {
    log.log("❌ Failed to create folder");
    if (!problem.empty()) {
      log.log("❌ Unreadable reply: " + problem);
    }
    return std::nullopt;
  }
  log.log("✅ Created folder with property: " + id);
  return id;
}

std::optional<std::string> GoogleDrive::findSubfolder(const std::string& name,
                                                      const std::string& parentFolderId,
                                                      const std::string& accessToken,
                                                      FolderChain& chain) {
  LifecycleLog& log = context_.lifecycle;
  if (parentFolderId.empty()) {
    log.log("❌ Invalid parent folder ID");
    return std::nullopt;
  }
  log.log("[findSubfolder] Parent: " + parentFolderId + ", Looking for: " + name);
  const std::string query = "name='" + GoogleDrive::queryLiteral(name) + "' and '" +
                            GoogleDrive::queryLiteral(parentFolderId) +
                            "' in parents and mimeType='" + kFolderMimeType + "' and trashed=false";
  // Logged before the request leaves, so that its reply's lines always come after it.
  log.log("Searching for bundle subfolder...");
  const std::optional<Reply> reply = chain.send(authorizedRequest(
      "GET",
      apiURL("/drive/v3/files?" +
             platform::queryString(
                 {{"q", query}, {"fields", "files(id,name,parents)"}, {"pageSize", "1"}})),
      accessToken));
  if (!reply) {
    return std::nullopt;
  }
  std::string problem;
  const auto page = reply->filePage(&problem);
  if (!page) {
    logLookupFailure(log, "Bundle folder search", *reply, problem);
    return std::nullopt;
  }
  if (!page->files.empty()) {
    const replies::DriveFile& entry = page->files[0];
    const bool rightParent = std::find(entry.parents.begin(), entry.parents.end(),
                                       parentFolderId) != entry.parents.end();
    if (rightParent && !entry.id.empty()) {
      log.log("✅ Found existing bundle folder: " + entry.id);
      return entry.id;
    }
    log.log("⚠️ Found folder but wrong parent: " + describeParents(entry.parents) + " vs " +
            parentFolderId);
  }
  log.log("Bundle folder not found, creating new one...");
  return createSubfolder(name, parentFolderId, accessToken, chain);
}

std::optional<std::string> GoogleDrive::createSubfolder(const std::string& name,
                                                        const std::string& parentFolderId,
                                                        const std::string& accessToken,
                                                        FolderChain& chain) {
  LifecycleLog& log = context_.lifecycle;
  if (parentFolderId.empty()) {
    log.log("❌ Cannot create subfolder: invalid parent ID");
    return std::nullopt;
  }
  log.log("Creating subfolder '" + name + "' in parent '" + parentFolderId + "'");
  net::URLRequest request = authorizedRequest("POST", apiURL("/drive/v3/files"), accessToken);
  setJSONBody(
      request,
      {{"name", name}, {"mimeType", kFolderMimeType}, {"parents", json::array({parentFolderId})}});
  const std::optional<Reply> reply = chain.send(std::move(request));
  if (!reply) {
    return std::nullopt;
  }
  std::string problem;
  const json created = reply->status == 200 ? parseReply(reply->body, &problem) : json();
  const ReplyMembers members(created, "the reply", problem);
  const std::string id = members.string("id", Need::required).value_or("");
  const auto parents = members.strings("parents");
  if (reply->status != 200 || !problem.empty() || id.empty()) {
    log.log("❌ Failed to create subfolder: HTTP " + std::to_string(reply->status));
    if (!reply->body.empty()) {
      log.log("Error: " + maskedExcerpt(reply->body));
    } else if (reply->error) {
      log.log("Error: " + maskSecrets(*reply->error));
    }
    if (reply->status == 200 && !problem.empty()) {
      log.log("❌ Unreadable reply: " + problem);
    }
    return std::nullopt;
  }
  log.log("✅ Created bundle subfolder: " + id + " (parent: " + describeParents(parents) + ")");
  return id;
}

}  // namespace tarsek
