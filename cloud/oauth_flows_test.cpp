#include "cloud/oauth_flows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>

#include "cloud/authorization_pages.h"
#include "cloud/testing/cloud_fixture.h"
#include "cloud/token_requests.h"
#include "platform/text.h"
#include "platform/url.h"

namespace tarsek {
namespace {

using nlohmann::json;
using testing::kDropboxAppKey;
using testing::kDropboxAppSecret;
using testing::kDropboxRefreshToken;
using testing::kGoogleClientID;
using testing::kGoogleClientSecret;
using testing::kGoogleRefreshToken;

// A completion queue whose tasks the test runs itself, once it has seen them arrive.
class RecordingQueue : public platform::dispatch::Queue {
 public:
  RecordingQueue() : Queue("recording") {}
  void async(platform::dispatch::Task task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    arrived_.notify_all();
  }
  // The first task posted, after waiting for it for up to a minute of real time.
  platform::dispatch::Task next() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return !tasks_.empty(); }))
        << "nothing came back within a minute";
    if (tasks_.empty()) {
      return [] {};
    }
    platform::dispatch::Task task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<platform::dispatch::Task> tasks_;
};

class OAuthFlowsTest : public testing::CloudFixture {
 protected:
  static ServiceCredentials stored(CloudService service) {
    return service == CloudService::googleDrive
               ? ServiceCredentials{kGoogleRefreshToken, kGoogleClientID, kGoogleClientSecret}
               : ServiceCredentials{kDropboxRefreshToken, kDropboxAppKey, kDropboxAppSecret};
  }
  static const char* name(CloudService service) {
    return service == CloudService::googleDrive ? "google" : "dropbox";
  }
  // The requests the fake received at `path` (its host's segment in front).
  json requestsTo(const std::string& path) {
    json out = json::array();
    for (const json& request : requests()) {
      if (request["path"] == path) {
        out.push_back(request);
      }
    }
    return out;
  }
  static std::string tokenPath(CloudService service) {
    return service == CloudService::googleDrive ? "/google-oauth/token"
                                                : "/dropbox-api/oauth2/token";
  }
  // Answers every attempt of the next request with `status`.
  void fault(const std::string& method, const std::string& path, long status,
             const std::string& body) {
    ASSERT_EQ(fake.control("POST", "/_fake/faults",
                           {{"method", method},
                            {"path", path},
                            {"count", testing::attemptsAnswered(status, body)},
                            {"status", status},
                            {"body", body},
                            {"content_type", "application/json"}})
                  .status,
              200);
  }

  ScreenTokenResult getToken(CloudService service, const ServiceCredentials& given,
                             const std::optional<ScreenTokenCache::Entry>& cached) {
    return service == CloudService::googleDrive
               ? flows.getGoogleDriveAccessTokenWithRefreshToken(given.refreshToken, given.clientID,
                                                                 given.clientSecret, cached)
               : flows.getDropboxAccessTokenWithRefreshToken(given.refreshToken, given.clientID,
                                                             given.clientSecret, cached);
  }
  std::optional<std::string> fetch(CloudService service, const ServiceCredentials& given) {
    std::optional<std::string> token = "no answer";
    flows.startTokenFetch(service, given, [&](const std::optional<std::string>& answer) {
      token = answer;
      finish();
    });
    runUntilFinished();
    return token;
  }
  // The exchange of what the user pasted, which `flows` must take.
  CodeExchangeResult exchange(CloudService service, const std::string& answer,
                              const ServiceCredentials& given) {
    CodeExchangeResult result;
    result.status = -1;
    const std::optional<AnswerRefusal> refused = flows.startCodeExchange(
        service, answer, given.clientID, given.clientSecret, [&](const CodeExchangeResult& reply) {
          result = reply;
          finish();
        });
    EXPECT_EQ(refused, std::nullopt);
    if (!refused) {
      runUntilFinished();
    }
    return result;
  }
  // The value of `name` in the query of `url`, as written there.
  static std::string queryValue(const std::string& url, const std::string& name) {
    for (const char* lead : {"?", "&"}) {
      const size_t at = url.find(lead + name + "=");
      if (at != std::string::npos) {
        const size_t value = at + name.size() + 2;
        return url.substr(value, url.find('&', value) - value);
      }
    }
    return {};
  }
  // A code of the fake's as a query carries it, as it is: only its "/" may be escaped.
  static std::string bareCode(std::string code) {
    for (size_t at; (at = code.find("%2F")) != std::string::npos;) {
      code.replace(at, 3, "/");
    }
    return code;
  }
  // What the user brings back from the authorisation page at `page` (opened with `flows` or
  // another): the text Google's redirect page shows, which is the query the service sends it
  // ("code=...&state=...", form-encoded as the page encodes it), or the code Dropbox's page
  // shows. The service's redirect is read, not followed: the redirect page is no loopback one.
  std::string answerOf(CloudService service, const std::string& page) {
    const fakes::FakeCloudProcess::Reply reply =
        fake.control("GET", page.substr(fake.baseURL().size()));
    std::string answer;
    if (service == CloudService::googleDrive) {
      EXPECT_EQ(reply.status, 302) << reply.body;
      EXPECT_TRUE(reply.location.starts_with(std::string(googleOAuthRedirectURI()) + "?code="))
          << reply.location;
      answer = reply.location.substr(reply.location.find('?') + 1);
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      const size_t open = reply.body.find("<code id=\"code\">");
      EXPECT_NE(open, std::string::npos) << reply.body;
      if (open != std::string::npos) {
        const size_t start = open + std::string("<code id=\"code\">").size();
        answer = reply.body.substr(start, reply.body.find("</code>") - start);
      }
    }
    EXPECT_FALSE(answer.empty());
    moreSecrets.push_back(answer);
    return answer;
  }
  ConnectionTestResult connect(CloudService service, const ServiceCredentials& given) {
    ConnectionTestResult result;
    flows.startConnectionTest(service, given, [&](const ConnectionTestResult& answer) {
      result = answer;
      finish();
    });
    runUntilFinished();
    return result;
  }
  // GETs `url` with the test's session and goes on to where a redirect points, as the system
  // browser does (the session itself follows none); the fake records what it received.
  HTTPReply open(std::string url) {
    for (int hop = 0; hop < 5; ++hop) {
      std::promise<std::pair<HTTPReply, std::string>> answered;
      session
          ->dataTaskWithRequest(
              platform::net::URLRequest(url),
              [&](const std::string* data, const platform::net::HTTPURLResponse* response,
                  const Error* error) {
                HTTPReply reply;
                reply.error = error ? std::optional<Error>(*error) : std::nullopt;
                reply.status = response ? response->statusCode() : 0;
                reply.body = data ? *data : "";
                answered.set_value(
                    {reply,
                     response ? response->valueForHTTPHeaderField("Location").value_or("") : ""});
              })
          ->resume();
      auto [reply, location] = answered.get_future().get();
      if (reply.status / 100 != 3 || location.empty()) {
        return reply;
      }
      url = location;
    }
    return HTTPReply{};
  }

  // The system log's lines from `mark` (a count of lines seen earlier) on. The log is never
  // cleared, so that the fixture's end checks every line for secrets.
  std::vector<std::string> loggedSince(size_t mark) const {
    const std::vector<std::string> lines = systemLog.lines();
    return {lines.begin() + static_cast<long>(std::min(mark, lines.size())), lines.end()};
  }
  bool loggedSince(size_t mark, const std::string& line) const {
    const std::vector<std::string> lines = loggedSince(mark);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  OAuthFlows flows{context};
};

TEST_F(OAuthFlowsTest, TheCacheServesATokenOnlyWellBeforeItsExpiryAndForItsOwnCredentials) {
  struct Case {
    const char* name;
    CloudService service;
    double secondsLeft;  // negative: no expiry known
    bool otherRefreshToken;
    bool otherClientID;
    bool served;
  };
  const CloudService google = CloudService::googleDrive;
  const CloudService dropbox = CloudService::dropbox;
  const std::vector<Case> cases = {
      {"google, 11 minutes left", google, 11 * 60, false, false, true},
      {"google, 10 minutes left", google, 10 * 60, false, false, false},
      {"google, 9 minutes left", google, 9 * 60, false, false, false},
      {"google, no expiry known", google, -1, false, false, false},
      {"google, another refresh token", google, 30 * 60, true, false, false},
      {"google, another client ID", google, 30 * 60, false, true, false},
      {"dropbox, 5 minutes and a second left", dropbox, 5 * 60 + 1, false, false, true},
      {"dropbox, 5 minutes left", dropbox, 5 * 60, false, false, false},
      {"dropbox, 4 minutes left", dropbox, 4 * 60, false, false, false},
      {"dropbox, no expiry known", dropbox, -1, false, false, false},
      {"dropbox, another app key", dropbox, 60 * 60, false, true, false},
  };
  seedGoogle();
  seedDropbox();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = systemLog.lines().size();
    ScreenTokenCache::Entry cached{"cached-access-token", stored(c.service).clientID,
                                   stored(c.service).refreshToken, std::nullopt};
    if (c.secondsLeft >= 0) {
      cached.expiryDate = clock.now() + platform::seconds(c.secondsLeft);
    }
    if (c.otherRefreshToken) {
      cached.refreshToken = "an earlier refresh token";
    }
    if (c.otherClientID) {
      cached.clientID = "an earlier client";
    }
    const size_t before = requestsTo(tokenPath(c.service)).size();
    const ScreenTokenResult result = getToken(c.service, stored(c.service), cached);
    const size_t sent = requestsTo(tokenPath(c.service)).size() - before;
    ASSERT_TRUE(result.accessToken);
    EXPECT_EQ(result.fromCache, c.served);
    if (c.served) {
      EXPECT_EQ(sent, 0u);
      EXPECT_EQ(*result.accessToken, "cached-access-token");
      EXPECT_EQ(result.expiryDate, cached.expiryDate);
      EXPECT_TRUE(loggedSince(
          mark, c.service == google ? "[CloudConfig] ✅ Using cached Google token (valid for 11 min)"
                                    : "[CloudConfig] Using cached access token"));
    } else {
      EXPECT_EQ(sent, 1u);
      EXPECT_NE(*result.accessToken, "cached-access-token");
      moreSecrets.push_back(*result.accessToken);
    }
  }
}

TEST_F(OAuthFlowsTest, AFetchSendsTheEncodedFormAndCachesTheTokenWithItsExpiry) {
  seedGoogle();
  seedDropbox();
  for (const CloudService service : {CloudService::googleDrive, CloudService::dropbox}) {
    SCOPED_TRACE(name(service));
    const bool google = service == CloudService::googleDrive;
    const ServiceCredentials given = stored(service);
    const platform::TimePoint start = clock.now();
    const std::optional<std::string> token = fetch(service, given);
    ASSERT_TRUE(token);

    // The secrets hold "+", "&" and "="; the fake decodes the form as a server would.
    const json request = requestsTo(tokenPath(service)).back();
    EXPECT_EQ(request["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    if (google) {
      EXPECT_EQ(request["body"], platform::formBody({{"refresh_token", kGoogleRefreshToken},
                                                     {"client_id", kGoogleClientID},
                                                     {"client_secret", kGoogleClientSecret},
                                                     {"grant_type", "refresh_token"}}));
      EXPECT_TRUE(systemLog.contains("[CloudConfig] 🔄 Refreshing Google access token..."));
      EXPECT_TRUE(systemLog.contains(
          "[CloudConfig] ✅ Google token refreshed! Expires in 3599 seconds (60 min)"));
    } else {
      EXPECT_EQ(
          request["headers"]["Authorization"],
          "Basic " + platform::base64Encode(std::string(kDropboxAppKey) + ":" + kDropboxAppSecret));
      EXPECT_EQ(request["body"], platform::formBody({{"refresh_token", kDropboxRefreshToken},
                                                     {"grant_type", "refresh_token"}}));
      EXPECT_TRUE(systemLog.contains(
          "[CloudConfig] Access token refreshed successfully, expires in 14400 seconds"));
    }

    // The cache was written on the main queue with what the token was made from.
    const std::optional<ScreenTokenCache::Entry>& entry = flows.cache(service).entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->accessToken, *token);
    EXPECT_EQ(entry->clientID, given.clientID);
    EXPECT_EQ(entry->refreshToken, given.refreshToken);
    EXPECT_EQ(entry->expiryDate, start + platform::seconds(google ? 3599 : 14400));

    // So the next fetch is answered without a request.
    const size_t sent = requestsTo(tokenPath(service)).size();
    EXPECT_EQ(fetch(service, given), token);
    EXPECT_EQ(requestsTo(tokenPath(service)).size(), sent);
  }
}

TEST_F(OAuthFlowsTest, TheExpiryComesFromExpiresInAsTheServiceSendsIt) {
  struct Case {
    json expiresIn;                       // null: left out
    std::optional<double> expirySeconds;  // nothing: no expiry known
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {3600, 3600, "[CloudConfig] ✅ Google token refreshed! Expires in 3600 seconds (60 min)"},
      {"7200", 7200, "[CloudConfig] ✅ Google token refreshed! Expires in 7200 seconds (120 min)"},
      {1e300, std::nullopt,
       "[CloudConfig] ✅ Google token refreshed! Expires in (null) seconds (0 min)"},
      {-5, std::nullopt,
       "[CloudConfig] ✅ Google token refreshed! Expires in (null) seconds (0 min)"},
      {nullptr, std::nullopt,
       "[CloudConfig] ✅ Google token refreshed! Expires in (null) seconds (0 min)"},
  };
  moreSecrets = {"faked-access-token"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresIn.dump());
    flows.cache(CloudService::googleDrive).clear();
    const size_t mark = systemLog.lines().size();
    json body = {{"access_token", "faked-access-token"}};
    if (!c.expiresIn.is_null()) {
      body["expires_in"] = c.expiresIn;
    }
    fault("POST", tokenPath(CloudService::googleDrive), 200, body.dump());
    EXPECT_EQ(fetch(CloudService::googleDrive, stored(CloudService::googleDrive)),
              "faked-access-token");
    const std::optional<ScreenTokenCache::Entry>& entry =
        flows.cache(CloudService::googleDrive).entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->expiryDate,
              c.expirySeconds ? std::optional(clock.now() + platform::seconds(*c.expirySeconds))
                              : std::nullopt);
    EXPECT_TRUE(loggedSince(mark, c.logLine)) << c.logLine;
  }
}

TEST_F(OAuthFlowsTest, AFailedFetchGivesNothingCachesNothingAndLogsWhy) {
  struct Case {
    const char* name;
    CloudService service;
    long status;  // 0: the seeded grant, revoked
    const char* body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"google, revoked grant",
       CloudService::googleDrive,
       0,
       "",
       {"[CloudConfig] ❌ Refresh token INVALID or EXPIRED!",
        "[CloudConfig] 💡 User needs to get new refresh token from OAuth Playground"}},
      {"google, server error",
       CloudService::googleDrive,
       503,
       R"({"error":"busy","refresh_token":"leaked-refresh"})",
       {"[CloudConfig] ❌ Token refresh failed: HTTP 503",
        R"x([CloudConfig] Error: {"error":"busy","refresh_token":"***(14 chars)"})x"}},
      {"google, 200 without a token", CloudService::googleDrive, 200, R"({"expires_in":3599})", {}},
      {"google, a token that is an object",
       CloudService::googleDrive,
       200,
       R"({"access_token":{"value":"leaked-access"},"expires_in":3599})",
       {R"([CloudConfig] ❌ Unreadable reply: "access_token" of the reply is an object, not a string)"}},
      {"dropbox, expires_in as an object",
       CloudService::dropbox,
       200,
       R"({"access_token":"leaked-access","expires_in":{"s":1}})",
       {R"([CloudConfig] ❌ Unreadable reply: "expires_in" of the reply is neither a number nor a string)"}},
      {"dropbox, revoked grant",
       CloudService::dropbox,
       0,
       "",
       {"[CloudConfig] Token refresh failed with status: 400"}},
      {"dropbox, server error",
       CloudService::dropbox,
       500,
       R"({"access_token":"leaked-access"})",
       {"[CloudConfig] Token refresh failed with status: 500",
        R"x([CloudConfig] Error response: {"access_token":"***(13 chars)"})x"}},
  };
  moreSecrets = {"leaked-refresh", "leaked-access"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    seedGoogle();
    seedDropbox();
    const size_t mark = systemLog.lines().size();
    if (c.status == 0) {
      ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                             {{"service", name(c.service)},
                              {"refresh_token", stored(c.service).refreshToken}})
                    .status,
                200);
    } else {
      fault("POST", tokenPath(c.service), c.status, c.body);
    }
    EXPECT_EQ(fetch(c.service, stored(c.service)), std::nullopt);
    EXPECT_FALSE(flows.cache(c.service).entry());
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(loggedSince(mark, line)) << line;
    }
  }

  // Nothing answers on port 1.
  const size_t mark = systemLog.lines().size();
  platform::net::ServiceEndpoints endpoints = platform::net::ServiceEndpoints::current();
  ASSERT_TRUE(endpoints.setBaseURL(platform::net::Service::dropboxApi, "http://127.0.0.1:1"));
  platform::net::ServiceEndpoints::setCurrent(endpoints);
  EXPECT_EQ(fetch(CloudService::dropbox, stored(CloudService::dropbox)), std::nullopt);
  bool logged = false;
  for (const std::string& line : loggedSince(mark)) {
    logged = logged || line.starts_with("[CloudConfig] Token refresh error: ");
  }
  EXPECT_TRUE(logged);
}

TEST(AuthorizationSecretsTest, TheChallengeIsTheS256OfTheVerifierAndEverySecretIsNew) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(codeChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto hex = [](const std::string& text, size_t length) {
    return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const AuthorizationSecrets first = AuthorizationSecrets::make(true);
  const AuthorizationSecrets second = AuthorizationSecrets::make(true);
  for (const AuthorizationSecrets& secrets : {first, second}) {
    EXPECT_TRUE(hex(secrets.codeVerifier, 64)) << secrets.codeVerifier;
    EXPECT_TRUE(hex(secrets.state, 32)) << secrets.state;
  }
  EXPECT_NE(first.codeVerifier, second.codeVerifier);
  EXPECT_NE(first.state, second.state);
  EXPECT_NE(first.codeVerifier.substr(0, 32), first.state);
  EXPECT_EQ(AuthorizationSecrets::make(false).state, "");
}

TEST(PastedAnswerTest, ReadsBareCodesAndTheRedirectPagesAnswer) {
  struct Case {
    const char* pasted;
    const char* code;
    std::optional<std::string> state;
  };
  const std::vector<Case> cases = {
      {"4/0AeaY-x_y", "4/0AeaY-x_y", std::nullopt},
      {" \t4/0AeaY\r\n", "4/0AeaY", std::nullopt},
      {"code=4%2F0AeaY&state=s1", "4/0AeaY", "s1"},
      {"state=s1&code=4%2F0AeaY", "4/0AeaY", "s1"},
      {"code=4/0AeaY&scope=https%3A%2F%2Fx&state=s1\n", "4/0AeaY", "s1"},
      {"code=a+b%26c&state=", "a b&c", ""},
      {"https://example.com/oauth/?code=4%2F0AeaY&state=s1#done", "4/0AeaY", "s1"},
      {"state=s1", "", "s1"},
      // Broken or ambiguous: neither code nor state.
      {"code=4%2G&state=s1", "", std::nullopt},
      {"code=4%2&state=s1", "", std::nullopt},
      {"code=a&code=b&state=s1", "", std::nullopt},
      {"code=a&state=s1&state=s2", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    const PastedAnswer answer = readPastedAnswer(c.pasted);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.state, c.state);
  }
}

TEST_F(OAuthFlowsTest, AuthorisationPagesCarryEveryValueAsWritten) {
  // Values with the characters a query must encode; the fake decodes them as a server does.
  const std::string clientID = "client+1&x=y#z ?é";
  seedDropbox();
  // Answered at once, so that no redirect is followed.
  fault("GET", "/google-accounts/o/oauth2/v2/auth", 200, "{}");
  const std::string google = flows.beginAuthorization(CloudService::googleDrive, clientID);
  ASSERT_TRUE(google.starts_with(fake.baseURL() + "/google-accounts/o/oauth2/v2/auth?"));
  open(google);
  json googleParams = requestsTo("/google-accounts/o/oauth2/v2/auth").back()["params"];
  // The state and the challenge are the page's own, random, in the forms the services take.
  const std::string state = googleParams.value("state", "");
  const std::string challenge = googleParams.value("code_challenge", "");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789-_"),
            std::string::npos)
      << challenge;
  googleParams.erase("state");
  googleParams.erase("code_challenge");
  EXPECT_EQ(googleParams, json({{"client_id", clientID},
                                {"redirect_uri", googleOAuthRedirectURI()},
                                {"response_type", "code"},
                                {"scope", "https://www.googleapis.com/auth/drive"},
                                {"access_type", "offline"},
                                {"prompt", "consent"},
                                {"code_challenge_method", "S256"}}));

  const std::string dropbox = flows.beginAuthorization(CloudService::dropbox, clientID);
  ASSERT_TRUE(dropbox.starts_with(fake.baseURL() + "/dropbox-web/oauth2/authorize?"));
  open(dropbox);
  json dropboxParams = requestsTo("/dropbox-web/oauth2/authorize").back()["params"];
  const std::string dropboxChallenge = dropboxParams.value("code_challenge", "");
  EXPECT_EQ(dropboxChallenge.size(), 43u);
  EXPECT_NE(dropboxChallenge, challenge);
  dropboxParams.erase("code_challenge");
  // No state: the page shows the code and sends nothing back.
  EXPECT_EQ(dropboxParams, json({{"client_id", clientID},
                                 {"response_type", "code"},
                                 {"token_access_type", "offline"},
                                 {"code_challenge_method", "S256"}}));

  // The next page has secrets of its own.
  const std::string again = flows.beginAuthorization(CloudService::googleDrive, clientID);
  EXPECT_NE(queryValue(again, "state"), state);
  EXPECT_NE(queryValue(again, "code_challenge"), challenge);

  // A refused endpoint gives no address to open, and no authorisation to trade a code of.
  platform::net::ServiceEndpoints::setCurrent(platform::net::ServiceEndpoints::fromEnvironment(
      [](const char* variable) -> std::optional<std::string> {
        return std::string(variable) == "TARSEK_DROPBOX_WEB_URL"
                   ? std::optional<std::string>("http://192.0.2.1")
                   : std::nullopt;
      }));
  EXPECT_EQ(flows.beginAuthorization(CloudService::dropbox, clientID), "");
  EXPECT_EQ(flows.startCodeExchange(CloudService::dropbox, "a-code", clientID, "secret", {}),
            AnswerRefusal::noAuthorization);
}

// One flow per service from the page to the account, each step using the last one's result.
TEST_F(OAuthFlowsTest, FromThePageToTheAccountForBothServices) {
  seedGoogle();
  seedDropbox();
  for (const CloudService service : {CloudService::googleDrive, CloudService::dropbox}) {
    SCOPED_TRACE(name(service));
    const bool google = service == CloudService::googleDrive;
    const ServiceCredentials given = stored(service);
    // The page gives a code: Google's through the redirect, with the page's state; Dropbox's on
    // the page itself.
    const std::string page = flows.beginAuthorization(service, given.clientID);
    const std::string answer = answerOf(service, page);
    if (google) {
      EXPECT_EQ(queryValue("?" + answer, "state"), queryValue(page, "state"));
    }
    const CodeExchangeResult result = exchange(service, answer, given);
    ASSERT_FALSE(result.transportError);
    ASSERT_EQ(result.status, 200) << result.maskedBody;
    ASSERT_TRUE(result.refreshToken);
    ASSERT_TRUE(result.accessToken);
    EXPECT_EQ(result.expiresIn, google ? 3599 : 14400);
    EXPECT_EQ(result.maskedBody.find(*result.refreshToken), std::string::npos);
    const json request = requestsTo(tokenPath(service)).back();
    // The exchange sends the verifier whose S256 challenge the page carried (the fake checked
    // it as well).
    const std::string verifier =
        queryValue("?" + request["body"].get<std::string>(), "code_verifier");
    moreSecrets.push_back(verifier);
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(codeChallengeOf(verifier), queryValue(page, "code_challenge"));
    if (google) {
      const std::string code = bareCode(queryValue("?" + answer, "code"));
      ASSERT_TRUE(code.starts_with("4/fake-code-")) << code;
      // The exchange names the redirect the page was opened with.
      EXPECT_EQ(request["body"], platform::formBody({{"code", code},
                                                     {"client_id", kGoogleClientID},
                                                     {"client_secret", kGoogleClientSecret},
                                                     {"redirect_uri", googleOAuthRedirectURI()},
                                                     {"grant_type", "authorization_code"},
                                                     {"code_verifier", verifier}}));
    } else {
      EXPECT_EQ(
          request["headers"]["Authorization"],
          "Basic " + platform::base64Encode(std::string(kDropboxAppKey) + ":" + kDropboxAppSecret));
      EXPECT_EQ(request["body"], platform::formBody({{"code", answer},
                                                     {"grant_type", "authorization_code"},
                                                     {"code_verifier", verifier}}));
      // The exchange's token is cached without an expiry, so it is not served.
      const std::optional<ScreenTokenCache::Entry>& entry = flows.cache(service).entry();
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->accessToken, *result.accessToken);
      EXPECT_EQ(entry->refreshToken, *result.refreshToken);
      EXPECT_EQ(entry->expiryDate, std::nullopt);
    }

    // The new refresh token passes the connection test: a token of the getter's own, then the
    // account.
    const ServiceCredentials fresh{*result.refreshToken, given.clientID, given.clientSecret};
    const size_t sent = requestsTo(tokenPath(service)).size();
    const ConnectionTestResult connection = connect(service, fresh);
    EXPECT_EQ(requestsTo(tokenPath(service)).size(), sent + 1);
    EXPECT_TRUE(connection.gotAccessToken);
    EXPECT_TRUE(connection.account.connected());
    EXPECT_EQ(connection.account.displayName, "Fake User");
    EXPECT_EQ(connection.account.emailAddress, "fake.user@example.com");
    const std::optional<ScreenTokenCache::Entry>& entry = flows.cache(service).entry();
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->accessToken, *result.accessToken);
    EXPECT_TRUE(entry->expiryDate);

    const json account = requests().back();
    EXPECT_EQ(account["headers"]["Authorization"], "Bearer " + entry->accessToken);
    if (google) {
      EXPECT_EQ(account["method"], "GET");
      EXPECT_EQ(account["path"], "/google-api/drive/v3/about");
      EXPECT_EQ(account["query"], "fields=user");
    } else {
      EXPECT_EQ(account["method"], "POST");
      EXPECT_EQ(account["path"], "/dropbox-api/2/users/get_current_account");
      EXPECT_EQ(account["headers"]["Content-Type"], "application/json");
      EXPECT_EQ(account["body"], "null");
    }
  }
}

// One sequence of pages and answers on two screens: each step depends on the ones before.
TEST_F(OAuthFlowsTest, OnlyTheAnswerOfThisScreensLastPageIsTraded) {
  seedGoogle();
  seedDropbox();
  const CloudService google = CloudService::googleDrive;
  const CloudService dropbox = CloudService::dropbox;
  // A refusal comes at once: no request goes out and nothing completes.
  const auto refusal = [&](CloudService service, const std::string& answer) {
    const size_t sent = requestsTo(tokenPath(service)).size();
    const std::optional<AnswerRefusal> refused = flows.startCodeExchange(
        service, answer, stored(service).clientID, stored(service).clientSecret,
        [](const CodeExchangeResult&) { ADD_FAILURE() << "a refused answer completed"; });
    EXPECT_EQ(requestsTo(tokenPath(service)).size(), sent);
    return refused;
  };
  const auto page = [&](OAuthFlows& screen, CloudService service) {
    return answerOf(service, screen.beginAuthorization(service, stored(service).clientID));
  };
  // No page opened on this screen: there is nothing to trade a code with.
  EXPECT_EQ(refusal(google, "code=4%2Fx&state=s"), AnswerRefusal::noAuthorization);
  EXPECT_EQ(refusal(dropbox, "a-code"), AnswerRefusal::noAuthorization);

  // Google's answer must carry the state of the page opened last.
  OAuthFlows otherScreen{context};
  const std::string earlier = page(flows, google);
  const std::string others = page(otherScreen, google);
  const std::string last = page(flows, google);
  const std::string code = queryValue("?" + last, "code");
  const std::string state = queryValue("?" + last, "state");
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> foreign = {
      {"the bare code", bareCode(code)},
      {"the state alone", "state=" + state},
      {"no state", "code=" + code + "&state="},
      {"the state given twice", last + "&state=" + state},
      {"an earlier page's answer", earlier},
      {"another screen's answer", others},
      {"the code with an earlier page's state",
       "code=" + code + "&state=" + queryValue("?" + earlier, "state")},
  };
  for (const Case& c : foreign) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(google, c.answer), AnswerRefusal::foreignAnswer);
  }

  // The service itself takes the code only with the verifier of its page.
  const CodeExchangeResult wrongVerifier =
      flows.googleCodeExchange(bareCode(code), AuthorizationSecrets::make(false).codeVerifier,
                               kGoogleClientID, kGoogleClientSecret);
  EXPECT_EQ(wrongVerifier.status, 400);
  EXPECT_NE(wrongVerifier.maskedBody.find("Invalid code verifier."), std::string::npos)
      << wrongVerifier.maskedBody;
  // A reply other than 200 leaves the authorisation open, so that the same answer goes again.
  fault("POST", tokenPath(google), 500, R"({"error":"backendError"})");
  EXPECT_EQ(exchange(google, " " + last + "\n", stored(google)).status, 500);
  EXPECT_EQ(exchange(google, last, stored(google)).status, 200);
  // Traded: its secrets went with it.
  EXPECT_EQ(refusal(google, last), AnswerRefusal::noAuthorization);

  // Dropbox's page brings no state back: its code goes as it is, and the verifier ties it to
  // this screen's last page, so the service refuses any other code.
  const std::string dropboxEarlier = page(flows, dropbox);
  const std::string dropboxOthers = page(otherScreen, dropbox);
  const std::string dropboxLast = page(flows, dropbox);
  for (const std::string& stale : {dropboxEarlier, dropboxOthers}) {
    const CodeExchangeResult refused = exchange(dropbox, stale, stored(dropbox));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.maskedBody.find("invalid code verifier"), std::string::npos)
        << refused.maskedBody;
    EXPECT_FALSE(flows.cache(dropbox).entry());
  }
  // A page opened while an exchange runs keeps its secrets when that exchange succeeds.
  CodeExchangeResult traded;
  ASSERT_EQ(flows.startCodeExchange(dropbox, dropboxLast, kDropboxAppKey, kDropboxAppSecret,
                                    [&](const CodeExchangeResult& reply) {
                                      traded = reply;
                                      finish();
                                    }),
            std::nullopt);
  const std::string opened = page(flows, dropbox);
  runUntilFinished();
  EXPECT_EQ(traded.status, 200) << traded.maskedBody;
  EXPECT_EQ(exchange(dropbox, opened, stored(dropbox)).status, 200);
  EXPECT_EQ(refusal(dropbox, opened), AnswerRefusal::noAuthorization);

  // A closed screen keeps no secrets.
  const std::string unused = page(flows, google);
  flows.close();
  EXPECT_EQ(refusal(google, unused), AnswerRefusal::noAuthorization);
}

TEST_F(OAuthFlowsTest, CodeExchangesThatGiveNoRefreshToken) {
  const std::string deep =
      R"({"refresh_token":)" + std::string(40, '[') + std::string(40, ']') + "}";
  struct Case {
    const char* name;
    CloudService service;
    long status;
    const char* body;
    const char* logLine;  // "": none
  };
  const std::vector<Case> cases = {
      {"google, 200 without a refresh token", CloudService::googleDrive, 200,
       R"({"access_token":"only-access","expires_in":3599})", ""},
      {"dropbox, 200 without a refresh token", CloudService::dropbox, 200,
       R"({"access_token":"only-access","expires_in":14400})", ""},
      {"google, refused", CloudService::googleDrive, 400,
       R"({"error":"invalid_grant","code":"the-code-1"})",
       R"x([CloudConfig] Google OAuth error: {"error":"invalid_grant","code":"***(10 chars)"})x"},
      {"dropbox, refused", CloudService::dropbox, 400,
       R"({"error":"invalid_grant","code":"the-code-1"})",
       R"x([CloudConfig] Error response: {"error":"invalid_grant","code":"***(10 chars)"})x"},
      {"google, a refresh token that is a number", CloudService::googleDrive, 200,
       R"({"access_token":"only-access","refresh_token":12})",
       R"([CloudConfig] ❌ Unreadable reply: "refresh_token" of the reply is a number, not a string)"},
      {"dropbox, nested 40 deep", CloudService::dropbox, 200, deep.c_str(),
       "[CloudConfig] ❌ Unreadable reply: the reply nests deeper than 32 levels"},
  };
  moreSecrets = {"only-access", "the-code-1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = systemLog.lines().size();
    flows.cache(c.service).clear();
    fault("POST", tokenPath(c.service), c.status, c.body);
    const std::string page = flows.beginAuthorization(c.service, stored(c.service).clientID);
    const CodeExchangeResult result =
        exchange(c.service,
                 c.service == CloudService::googleDrive
                     ? "code=the-code-1&state=" + queryValue(page, "state")
                     : "the-code-1",
                 stored(c.service));
    EXPECT_FALSE(result.transportError);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.refreshToken, std::nullopt);
    // Nothing is kept of an exchange that gave no refresh token.
    EXPECT_FALSE(flows.cache(c.service).entry());
    EXPECT_EQ(result.maskedBody.find("the-code-1"), std::string::npos);
    if (*c.logLine != '\0') {
      EXPECT_TRUE(loggedSince(mark, c.logLine)) << c.logLine;
    } else {
      EXPECT_EQ(loggedSince(mark), std::vector<std::string>());
    }
  }
}

TEST_F(OAuthFlowsTest, AnAccountWithoutANameShowsItsAddressAndAFailedTestKeepsNoToken) {
  seedGoogle();
  seedDropbox();
  struct Case {
    const char* name;
    CloudService service;
    long status;
    const char* body;
    bool connected;
    const char* displayName;
    const char* email;
  };
  const std::vector<Case> cases = {
      {"google without displayName", CloudService::googleDrive, 200,
       R"({"user":{"kind":"drive#user","emailAddress":"someone@example.com"}})", true,
       "someone@example.com", "someone@example.com"},
      {"dropbox without display_name", CloudService::dropbox, 200,
       R"({"name":{"given_name":"A"},"email":"someone@example.com"})", true, "someone@example.com",
       "someone@example.com"},
      {"google refuses the token", CloudService::googleDrive, 401, R"({"error":{"code":401}})",
       false, "", ""},
      {"dropbox refuses the token", CloudService::dropbox, 401,
       R"({"error_summary":"invalid_access_token/"})", false, "", ""},
      {"google, a user that is a string", CloudService::googleDrive, 200,
       R"({"user":"someone@example.com"})", false, "", ""},
      {"dropbox, an address that is a number", CloudService::dropbox, 200,
       R"({"name":{"display_name":"A"},"email":5})", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flows.cache(c.service).clear();
    fault(c.service == CloudService::googleDrive ? "GET" : "POST",
          c.service == CloudService::googleDrive ? "/google-api/drive/v3/about"
                                                 : "/dropbox-api/2/users/get_current_account",
          c.status, c.body);
    const ConnectionTestResult result = connect(c.service, stored(c.service));
    EXPECT_TRUE(result.gotAccessToken);
    EXPECT_EQ(result.account.status, c.status);
    EXPECT_EQ(result.account.connected(), c.connected);
    EXPECT_EQ(result.account.displayName, c.displayName);
    EXPECT_EQ(result.account.emailAddress, c.email);
    EXPECT_EQ(flows.cache(c.service).entry().has_value(), c.connected);
  }

  // A cached token that the service refuses is dropped, so the next test fetches a new one.
  const ServiceCredentials dropbox = stored(CloudService::dropbox);
  flows.cache(CloudService::dropbox)
      .store({"revoked-access-token", dropbox.clientID, dropbox.refreshToken,
              clock.now() + platform::seconds(3600)});
  const size_t fetched = requestsTo(tokenPath(CloudService::dropbox)).size();
  EXPECT_EQ(connect(CloudService::dropbox, dropbox).account.status, 401);
  EXPECT_FALSE(flows.cache(CloudService::dropbox).entry());
  EXPECT_TRUE(connect(CloudService::dropbox, dropbox).account.connected());
  EXPECT_EQ(requestsTo(tokenPath(CloudService::dropbox)).size(), fetched + 1);

  // Without a token no account request is sent.
  ASSERT_EQ(fake.control("POST", "/_fake/revoke",
                         {{"service", "google"}, {"refresh_token", kGoogleRefreshToken}})
                .status,
            200);
  flows.cache(CloudService::googleDrive).clear();
  const size_t sent = requestsTo("/google-api/drive/v3/about").size();
  const ConnectionTestResult refused =
      connect(CloudService::googleDrive, stored(CloudService::googleDrive));
  EXPECT_FALSE(refused.gotAccessToken);
  EXPECT_FALSE(refused.account.connected());
  EXPECT_EQ(requestsTo("/google-api/drive/v3/about").size(), sent);
}

TEST_F(OAuthFlowsTest, WorkThatEndsAfterTheScreenClosedBringsNothingBack) {
  enum class End { staysOpen, closed, destroyed };
  seedDropbox();
  for (const End end : {End::staysOpen, End::closed, End::destroyed}) {
    SCOPED_TRACE(static_cast<int>(end));
    RecordingQueue completions;
    auto screen = std::make_unique<OAuthFlows>(context, &completions);
    const json held = fake.control("POST", "/_fake/faults",
                                   {{"method", "POST"},
                                    {"path", tokenPath(CloudService::dropbox)},
                                    {"count", 1},
                                    {"hold", true}})
                          .json();
    bool delivered = false;
    screen->startTokenFetch(
        CloudService::dropbox, stored(CloudService::dropbox),
        [&](const std::optional<std::string>& token) { delivered = token.has_value(); });
    ASSERT_EQ(fake.control("GET", "/_fake/held?count=1&timeout_ms=20000").status, 200);
    if (end == End::closed) {
      screen->close();
    } else if (end == End::destroyed) {
      screen.reset();
    }
    ASSERT_EQ(fake.control("POST", "/_fake/release", {{"fault", held["id"]}}).status, 200);
    completions.next()();
    EXPECT_EQ(delivered, end == End::staysOpen);
    if (screen) {
      EXPECT_EQ(screen->cache(CloudService::dropbox).entry().has_value(), end == End::staysOpen);
    }
  }
}

}  // namespace
}  // namespace tarsek
