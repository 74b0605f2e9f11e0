#include "cloud/retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/retrying_send.h"
#include "cloud/testing/cloud_fixture.h"
#include "cloud/token_requests.h"
#include "platform/url_session.h"

namespace tarsek {
namespace {

using nlohmann::json;
namespace net = platform::net;

AttemptOutcome answered(long status, std::string body = {}) {
  return AttemptOutcome{std::nullopt, status, std::move(body), std::nullopt};
}

AttemptOutcome failed(long code) {
  return AttemptOutcome{Error(net::kURLErrorDomain, code, "failed"), 0, {}, std::nullopt};
}

constexpr const char* kDriveRateLimit =
    R"({"error":{"errors":[{"domain":"usageLimits","reason":"rateLimitExceeded",)"
    R"("message":"Rate Limit Exceeded"}],"code":403,"message":"Rate Limit Exceeded"}})";
constexpr const char* kDriveUserRateLimit =
    R"({"error":{"errors":[{"domain":"usageLimits","reason":"userRateLimitExceeded"}],)"
    R"("code":403}})";
constexpr const char* kDriveForbidden =
    R"({"error":{"errors":[{"domain":"global","reason":"insufficientFilePermissions"}],)"
    R"("code":403}})";
constexpr const char* kDropboxTooManyRequests =
    R"({"error_summary":"too_many_requests/..","error":{"reason":{".tag":"too_many_requests"},)"
    R"("retry_after":1}})";
constexpr const char* kDropboxTooManyWrites =
    R"({"error_summary":"path/too_many_write_operations/..","error":{".tag":"path"}})";

TEST(RetryPolicy, TellsWhichAnswersAreWorthAnotherAttempt) {
  struct Case {
    const char* name;
    AttemptOutcome outcome;
    const char* reason;  // null: final
  };
  const std::vector<Case> cases = {
      {"lost connection", failed(net::kURLErrorNetworkConnectionLost), "no connection"},
      {"refused connection", failed(net::kURLErrorCannotConnectToHost), "no connection"},
      {"offline", failed(net::kURLErrorNotConnectedToInternet), "no connection"},
      {"time-out", failed(net::kURLErrorTimedOut), "no answer in time"},
      {"408", answered(408), "the service timed out (408)"},
      {"429", answered(429), "the service is busy (429)"},
      {"500", answered(500), "the service is unavailable (500)"},
      {"502", answered(502), "the service is unavailable (502)"},
      {"503", answered(503), "the service is unavailable (503)"},
      {"504", answered(504), "the service is unavailable (504)"},
      {"Drive rate limit", answered(403, kDriveRateLimit), "the service is busy (403)"},
      {"Drive user rate limit", answered(403, kDriveUserRateLimit), "the service is busy (403)"},
      {"Dropbox too many requests", answered(429, kDropboxTooManyRequests),
       "the service is busy (429)"},
      {"Dropbox too many writes", answered(409, kDropboxTooManyWrites),
       "the service is busy (409 too_many_write_operations)"},
      {"success", answered(200), nullptr},
      {"no content", answered(204), nullptr},
      {"redirect", answered(307), nullptr},
      {"400", answered(400), nullptr},
      {"401", answered(401), nullptr},
      {"Drive 403 of another reason", answered(403, kDriveForbidden), nullptr},
      {"403 without a body", answered(403), nullptr},
      {"404", answered(404), nullptr},
      {"Dropbox conflict", answered(409, R"({"error_summary":"path/conflict/folder/.."})"),
       nullptr},
      {"a reason in a message, not a tag", answered(403, R"({"message":"rateLimitExceeded"})"),
       nullptr},
      {"413", answered(413), nullptr},
      {"501", answered(501), nullptr},
      {"cancelled", failed(net::kURLErrorCancelled), nullptr},
      {"untrusted certificate", failed(net::kURLErrorServerCertificateUntrusted), nullptr},
      {"unreadable body file", failed(net::kURLErrorFileDoesNotExist), nullptr},
      {"too long an answer", failed(net::kURLErrorDataLengthExceedsMaximum), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> reason = RetryPolicy::retryReason(c.outcome);
    if (c.reason == nullptr) {
      EXPECT_EQ(reason, std::nullopt);
    } else {
      EXPECT_EQ(reason, std::optional<std::string>(c.reason));
    }
  }
}

TEST(RetryPolicy, WaitsDoubleFromOneToSixteenSecondsWithinTheirJitterForFiveRetries) {
  const platform::TimePoint now = platform::fromSecondsSince1970(1705314600);
  const AttemptOutcome busy = answered(503);
  for (const double draw : {0.0, 0.5, 0.999999}) {
    SCOPED_TRACE(draw);
    const RetryPolicy policy([draw] { return draw; });
    const std::vector<double> expected = {1, 2, 4, 8, 16};
    for (int retry = 1; retry <= RetryPolicy::kMaxRetries; ++retry) {
      const double base = expected[static_cast<size_t>(retry - 1)];
      const std::optional<platform::Duration> wait =
          policy.nextWait(busy, retry, platform::Duration::zero(), now);
      ASSERT_TRUE(wait) << retry;
      const double seconds = std::chrono::duration<double>(*wait).count();
      EXPECT_GE(seconds, base * 0.8 - 1e-9) << retry;
      EXPECT_LT(seconds, base * 1.2) << retry;
      EXPECT_NEAR(seconds, base * (0.8 + 0.4 * draw), 1e-6) << retry;
    }
    // Five retries, then the answer is final.
    EXPECT_EQ(policy.nextWait(busy, RetryPolicy::kMaxRetries + 1, platform::Duration::zero(), now),
              std::nullopt);
    // A final answer is never retried.
    EXPECT_EQ(policy.nextWait(answered(400), 1, platform::Duration::zero(), now), std::nullopt);
  }
}

TEST(RetryPolicy, ARetryAfterInSecondsOrAsADateIsTheWaitWithinTheBudget) {
  const platform::TimePoint now =
      platform::fromSecondsSince1970(784111777);  // 06 Nov 1994 08:49:37
  const RetryPolicy policy([] { return 0.5; });
  auto waitFor = [&](const char* retryAfter, platform::Duration elapsed = {}) {
    AttemptOutcome outcome = answered(429);
    outcome.retryAfter = retryAfter;
    return policy.nextWait(outcome, 1, elapsed, now);
  };
  EXPECT_EQ(waitFor("7"), platform::seconds(7));
  EXPECT_EQ(waitFor(" 0 "), platform::Duration::zero());
  EXPECT_EQ(waitFor("Sun, 06 Nov 1994 08:50:07 GMT"), platform::seconds(30));
  EXPECT_EQ(waitFor("Sun, 06 Nov 1994 08:00:00 GMT"), platform::Duration::zero());
  // What reads as neither leaves the drawn wait.
  for (const char* unreadable : {"soon", "-3", "1.5", "Sun, 06 Nov 1994 08:50:07 PST", ""}) {
    EXPECT_EQ(waitFor(unreadable), platform::seconds(1)) << unreadable;
  }
  // No retry starts past two minutes after the first attempt: the service's wait included.
  EXPECT_EQ(waitFor("120"), platform::seconds(120));
  EXPECT_EQ(waitFor("121"), std::nullopt);
  EXPECT_EQ(waitFor("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(waitFor("10", platform::seconds(111)), std::nullopt);
  EXPECT_EQ(waitFor("10", platform::seconds(110)), platform::seconds(10));
}

TEST(RetryPolicy, TheFailureSaysWhatHappenedLast) {
  EXPECT_EQ(RetryPolicy::describe(answered(429), 6), "the service is busy (429), tried 6 times");
  EXPECT_EQ(RetryPolicy::describe(failed(net::kURLErrorCannotConnectToHost), 1), "no connection");
  EXPECT_EQ(RetryPolicy::describe(answered(401), 1), "the service refused the request (401)");
  EXPECT_EQ(RetryPolicy::describe(answered(400), 3),
            "the service refused the request (400), "
            "tried 3 times");
  EXPECT_EQ(RetryPolicy::describe(answered(200), 2), "");
}

// Token requests against the fake: the one kind of request that needs no folder or token.
class RetryingSendTest : public testing::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    seedGoogle();
  }
  net::URLRequest tokenRequest() {
    return refreshTokenRequest(CloudService::googleDrive, testing::kGoogleRefreshToken,
                               testing::kGoogleClientID, testing::kGoogleClientSecret,
                               ClientAuthentication::formFields);
  }
  void fault(json fault) {
    fault["method"] = "POST";
    fault["path"] = "/google-oauth/token";
    ASSERT_EQ(fake.control("POST", "/_fake/faults", fault).status, 200);
  }
  // Sends the token request from a worker, as every caller does, and waits for its reply.
  HTTPReply send(std::optional<platform::Duration> limit = std::nullopt) {
    std::optional<HTTPReply> reply;
    runtime.globalQueue().async([&] {
      reply = sendAndWait(context, tokenRequest(), limit);
      runtime.mainQueue().async([&] { finish(); });
    });
    runUntilFinished();
    EXPECT_TRUE(reply);
    return reply.value_or(HTTPReply{});
  }
  size_t tokenRequests() {
    size_t count = 0;
    for (const json& request : requests()) {
      count += request["path"].get<std::string>().ends_with("/token") ? 1 : 0;
    }
    return count;
  }
  std::vector<std::string> retryLines() {
    std::vector<std::string> lines;
    std::istringstream text(lifecycleText());
    for (std::string line; std::getline(text, line);) {
      if (line.find("↻ ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

TEST_F(RetryingSendTest, EachRetryableAnswerIsSentAgainAfterItsWaitAndEveryOtherIsFinal) {
  struct Case {
    const char* name;
    json fault;
    long status;      // of the reply the caller gets
    size_t attempts;  // requests the fake received
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"503 twice", {{"count", 2}, {"status", 503}, {"body", "busy"}}, 200, 3, {1, 2}},
      {"429 with Retry-After",
       {{"status", 429}, {"headers", {{"Retry-After", "7"}}}, {"body", kDropboxTooManyRequests}},
       200,
       2,
       {7}},
      {"Drive's rate limit", {{"status", 403}, {"body", kDriveRateLimit}}, 200, 2, {1}},
      {"an answer lost after the request was served", {{"drop_after_bytes", 5}}, 200, 2, {1}},
      {"a reply cut off by a dropped connection",
       {{"status", 200}, {"body", "x"}, {"stream_bytes", 4096}, {"drop_after_bytes", 1024}},
       200,
       2,
       {1}},
      {"400", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}, 400, 1, {}},
      {"Drive's 403 of another reason", {{"status", 403}, {"body", kDriveForbidden}}, 403, 1, {}},
      {"a wait past the budget",
       {{"status", 503}, {"headers", {{"Retry-After", "3600"}}}},
       503,
       1,
       {}},
  };
  size_t seenWaits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fake.control("POST", "/_fake/reset").status, 200);
    seedGoogle();
    fault(c.fault);
    const size_t linesBefore = retryLines().size();
    const HTTPReply reply = send();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(tokenRequests(), c.attempts);
    EXPECT_EQ(reply.attempts.attempts, static_cast<int>(c.attempts));
    std::vector<double> waits;
    const auto all = retryWaits();
    for (size_t i = seenWaits; i < all.size(); ++i) {
      waits.push_back(std::chrono::duration<double>(all[i]).count());
    }
    seenWaits = all.size();
    EXPECT_EQ(waits, c.waits);
    // One line per retry, naming the request without its query.
    const std::vector<std::string> lines = retryLines();
    ASSERT_EQ(lines.size() - linesBefore, c.waits.size());
    for (size_t i = linesBefore; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("↻ POST " + fake.baseURL() + "/google-oauth/token: "),
                std::string::npos)
          << lines[i];
      EXPECT_NE(lines[i].find("; retry " + std::to_string(i - linesBefore + 1) + " of 5 in "),
                std::string::npos)
          << lines[i];
    }
  }
}

TEST_F(RetryingSendTest, ServiceThatStaysBusyIsTriedSixTimesAndTheFailureSaysSo) {
  fault({{"count", 100}, {"status", 429}, {"body", "slow down"}});
  const HTTPReply reply = send();
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(tokenRequests(), 6u);
  EXPECT_EQ(reply.attempts.failure, "the service is busy (429), tried 6 times");
  EXPECT_EQ(context.lastFailure->text(), "the service is busy (429), tried 6 times");
  std::vector<double> waits;
  for (const platform::Duration wait : retryWaits()) {
    waits.push_back(std::chrono::duration<double>(wait).count());
  }
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16}));
  EXPECT_EQ(retryLines().size(), 5u);
  EXPECT_NE(lifecycleText().find("✗ POST " + fake.baseURL() +
                                 "/google-oauth/token: the service is busy (429), tried 6 times"),
            std::string::npos);
}

TEST_F(RetryingSendTest, ACallerWithALimitGetsTheLastAnswerRatherThanARetryPastIt) {
  fault({{"count", 100}, {"status", 503}});
  // 1 + 2 + 4 + 8 seconds fit in 20; the fifth wait (16 more) would end past it.
  const HTTPReply reply = send(platform::seconds(20));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(tokenRequests(), 5u);
  EXPECT_EQ(reply.attempts.failure, "the service is unavailable (503), tried 5 times");
}

TEST_F(RetryingSendTest, NoConnectionIsRetriedAndSaidSo) {
  // Nothing listens on port 1.
  platform::net::ServiceEndpoints endpoints = platform::net::ServiceEndpoints::current();
  ASSERT_TRUE(endpoints.setBaseURL(platform::net::Service::googleOAuth, "http://127.0.0.1:1"));
  platform::net::ServiceEndpoints::setCurrent(endpoints);
  const HTTPReply reply = send();
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.attempts.attempts, 6);
  EXPECT_EQ(reply.attempts.failure, "no connection, tried 6 times");
  EXPECT_EQ(retryLines().size(), 5u);
}

}  // namespace
}  // namespace tarsek
