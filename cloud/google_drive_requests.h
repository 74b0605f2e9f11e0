#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_context.h"
#include "cloud/cloud_replies.h"
#include "platform/url_session.h"

// What the Drive class's sources share: the API's addresses, authorised requests, JSON bodies,
// and one reply as they read it.
namespace tarsek::drive {

// What came back for one request: the status (0 when no answer arrived), the body, and the
// transport error when there was one.
struct Reply {
  long status = 0;
  std::string body;
  std::optional<std::string> error;

  // A 200 files listing, or nothing for any other answer; `problem` then says what of a 200
  // reply did not read.
  std::optional<replies::DriveFilePage> filePage(std::string* problem) const {
    return status == 200 ? replies::readDriveFilePage(body, problem) : std::nullopt;
  }
};

// "parents" as a log line shows it: "(null)" when absent.
std::string describeParents(const std::optional<std::vector<std::string>>& parents);
std::string apiURL(const std::string& pathAndQuery);
platform::net::URLRequest authorizedRequest(const std::string& method, const std::string& url,
                                            const std::string& accessToken);
void setJSONBody(platform::net::URLRequest& request, const nlohmann::json& body);
// Sends `request` on the context's session, retried as `sendWithRetries` does; `handler` runs
// on the session's queue.
void send(CloudContext& context, platform::net::URLRequest request,
          std::function<void(const Reply&)> handler);

}  // namespace tarsek::drive
