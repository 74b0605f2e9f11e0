#include "cloud/token_requests.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch.h"
#include "platform/service_endpoints.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tarsek {

namespace net = platform::net;

namespace {

// Shared by the waiting thread and the request's completion, which may come after the wait
// has given up: whoever is last frees it.
struct PendingReply {
  explicit PendingReply(platform::Clock& clock) : done(0, clock) {}
  platform::dispatch::Semaphore done;
  std::mutex mutex;
  std::optional<HTTPReply> reply;
};

struct BasicCredentials {
  const std::string& id;
  const std::string& secret;
};

// A POST of `fields` as a form to `service`'s token endpoint, the client named in an
// "Authorization: Basic" header when `basic` is given.
net::URLRequest tokenRequest(CloudService service,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             std::optional<BasicCredentials> basic = std::nullopt) {
  const net::ServiceEndpoints endpoints = net::ServiceEndpoints::current();
  net::URLRequest request(service == CloudService::googleDrive
                              ? endpoints.url(net::Service::googleOAuth, "/token")
                              : endpoints.url(net::Service::dropboxApi, "/oauth2/token"));
  request.setHTTPMethod("POST");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  if (basic) {
    request.setValue("Basic " + platform::base64Encode(basic->id + ":" + basic->secret),
                     "Authorization");
  }
  request.setHTTPBody(platform::formBody(fields));
  return request;
}

}  // namespace

net::URLRequest refreshTokenRequest(CloudService service, const std::string& refreshToken,
                                    const std::string& clientID, const std::string& clientSecret,
                                    ClientAuthentication authentication) {
  if (service == CloudService::googleDrive) {
    return tokenRequest(service, {{"refresh_token", refreshToken},
                                  {"client_id", clientID},
                                  {"client_secret", clientSecret},
                                  {"grant_type", "refresh_token"}});
  }
  if (authentication == ClientAuthentication::formFields) {
    return tokenRequest(service, {{"grant_type", "refresh_token"},
                                  {"refresh_token", refreshToken},
                                  {"client_id", clientID},
                                  {"client_secret", clientSecret}});
  }
  return tokenRequest(service, {{"refresh_token", refreshToken}, {"grant_type", "refresh_token"}},
                      BasicCredentials{clientID, clientSecret});
}

net::URLRequest codeExchangeRequest(CloudService service, const std::string& code,
                                    const std::string& codeVerifier, const std::string& clientID,
                                    const std::string& clientSecret,
                                    const std::string& redirectURI) {
  if (service == CloudService::googleDrive) {
    return tokenRequest(service, {{"code", code},
                                  {"client_id", clientID},
                                  {"client_secret", clientSecret},
                                  {"redirect_uri", redirectURI},
                                  {"grant_type", "authorization_code"},
                                  {"code_verifier", codeVerifier}});
  }
  return tokenRequest(
      service,
      {{"code", code}, {"grant_type", "authorization_code"}, {"code_verifier", codeVerifier}},
      BasicCredentials{clientID, clientSecret});
}

std::optional<HTTPReply> sendAndWait(CloudContext& context, net::URLRequest request,
                                     std::optional<platform::Duration> limit) {
  auto pending = std::make_shared<PendingReply>(context.runtime.clock());
  // The limit counts from the request's start: the answer may be on its way before this
  // thread begins to wait.
  const platform::SteadyTime deadline =
      pending->done.deadlineAfter(limit.value_or(platform::Duration::zero()));
  const std::shared_ptr<RetryHandle> attempts = sendWithRetries(
      context, std::move(request),
      [pending](const std::string* data, const net::HTTPURLResponse* response, const Error* error,
                const RetrySummary& summary) {
        HTTPReply reply;
        if (error != nullptr) {
          reply.error = *error;
        }
        reply.status = response != nullptr ? response->statusCode() : 0;
        if (data != nullptr) {
          reply.body = *data;
        }
        reply.attempts = summary;
        std::lock_guard guard(pending->mutex);
        pending->reply = std::move(reply);
        pending->done.signal();
      },
      limit ? std::optional(deadline) : std::nullopt);
  if (!limit) {
    pending->done.wait();
  } else if (!pending->done.waitUntil(deadline)) {
    // Whether the wait ran out matters not: an answer that came just after it still counts,
    // and one that comes later finds nobody waiting and is dropped with the holder. No
    // further attempt starts for a caller that has given up.
    attempts->cancel();
  }
  std::lock_guard guard(pending->mutex);
  return std::exchange(pending->reply, std::nullopt);
}

}  // namespace tarsek
