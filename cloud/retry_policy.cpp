#include "cloud/retry_policy.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/url_session.h"

namespace tarsek {

namespace net = platform::net;
using nlohmann::json;

namespace {

// Drive's rate limits: a 403 whose "error.errors[].reason" names one.
bool isDriveRateLimit(const json& reply) {
  const json* errors = nullptr;
  if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
    const json& error = reply["error"];
    if (error.contains("errors") && error["errors"].is_array()) {
      errors = &error["errors"];
    }
  }
  if (errors == nullptr) {
    return false;
  }
  return std::any_of(errors->begin(), errors->end(), [](const json& entry) {
    if (!entry.is_object() || !entry.contains("reason") || !entry["reason"].is_string()) {
      return false;
    }
    const std::string& reason = entry["reason"].get_ref<const std::string&>();
    return reason == "rateLimitExceeded" || reason == "userRateLimitExceeded";
  });
}

// Dropbox's rate limits, in any of its error summaries ("too_many_requests/..", or a write
// error's "path/too_many_write_operations/..").
std::optional<std::string> dropboxRateLimit(const json& reply) {
  if (!reply.is_object() || !reply.contains("error_summary") ||
      !reply["error_summary"].is_string()) {
    return std::nullopt;
  }
  const std::string& summary = reply["error_summary"].get_ref<const std::string&>();
  for (const char* tag : {"too_many_requests", "too_many_write_operations"}) {
    const size_t at = summary.find(tag);
    if (at != std::string::npos && (at == 0 || summary[at - 1] == '/')) {
      return std::string(tag);
    }
  }
  return std::nullopt;
}

bool isConnectionError(const Error& error) {
  if (error.domain != net::kURLErrorDomain) {
    return false;
  }
  switch (error.code) {
    case net::kURLErrorCannotFindHost:
    case net::kURLErrorCannotConnectToHost:
    case net::kURLErrorNetworkConnectionLost:
    case net::kURLErrorNotConnectedToInternet:
    case net::kURLErrorBadServerResponse:
      return true;
    default:
      return false;
  }
}

bool isTimeout(const Error& error) {
  return error.domain == net::kURLErrorDomain && error.code == net::kURLErrorTimedOut;
}

std::string withStatus(const char* text, long status) {
  return std::string(text) + " (" + std::to_string(status) + ")";
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form HTTP dates are sent in.
std::optional<platform::TimePoint> parseHTTPDate(std::string_view value) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string text(value);
  char weekday[4] = {};
  char month[4] = {};
  char zone[4] = {};
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday,
                  &day, month, &year, &hour, &minute, &second, zone, &consumed) != 8 ||
      static_cast<size_t>(consumed) != text.size() || std::strcmp(zone, "GMT") != 0) {
    return std::nullopt;
  }
  const auto found = std::find_if(std::begin(kMonths), std::end(kMonths),
                                  [&](const char* name) { return std::strcmp(name, month) == 0; });
  if (found == std::end(kMonths)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(found - kMonths + 1)),
      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || year < 1970 || year > 2200 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  return platform::TimePoint(std::chrono::sys_days(date).time_since_epoch() +
                             std::chrono::hours(hour) + std::chrono::minutes(minute) +
                             std::chrono::seconds(second));
}

}  // namespace

RetryPolicy::RetryPolicy()
    : random_([] {
        static std::mutex mutex;
        static std::mt19937_64 generator{std::random_device{}()};
        std::lock_guard guard(mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
      }) {}

std::optional<std::string> RetryPolicy::retryReason(const AttemptOutcome& outcome) {
  if (outcome.error) {
    if (isTimeout(*outcome.error)) {
      return "no answer in time";
    }
    if (isConnectionError(*outcome.error)) {
      return "no connection";
    }
    return std::nullopt;  // cancelled, a bad URL, a file that cannot be read, too long a body
  }
  const long status = outcome.status;
  switch (status) {
    case 408:
      return withStatus("the service timed out", status);
    case 429:
      return withStatus("the service is busy", status);
    case 500:
    case 502:
    case 503:
    case 504:
      return withStatus("the service is unavailable", status);
    default:
      break;
  }
  if (status != 403 && status != 409) {
    return std::nullopt;
  }
  const json reply = json::parse(outcome.body, nullptr, false);
  if (status == 403 && isDriveRateLimit(reply)) {
    return withStatus("the service is busy", status);
  }
  if (const std::optional<std::string> tag = dropboxRateLimit(reply)) {
    return "the service is busy (" + std::to_string(status) + " " + *tag + ")";
  }
  return std::nullopt;
}

std::string RetryPolicy::describe(const AttemptOutcome& outcome) {
  if (std::optional<std::string> reason = retryReason(outcome)) {
    return *reason;
  }
  if (outcome.error) {
    return outcome.error->localizedDescription;
  }
  if (outcome.status >= 200 && outcome.status < 300) {
    return {};
  }
  return withStatus("the service refused the request", outcome.status);
}

std::string RetryPolicy::describe(const AttemptOutcome& outcome, int attempts) {
  std::string text = describe(outcome);
  if (attempts > 1 && !text.empty()) {
    text += ", tried " + std::to_string(attempts) + " times";
  }
  return text;
}

platform::Duration RetryPolicy::backoff(int retry) const {
  const int doublings = std::clamp(retry - 1, 0, 30);
  const auto base =
      std::min<platform::Duration>(kFirstWait * (int64_t{1} << doublings), kLongestWait);
  const double draw = random_ ? std::clamp(random_(), 0.0, 1.0) : 0.5;
  const double factor = 1.0 - kJitter + 2.0 * kJitter * draw;
  return std::chrono::duration_cast<platform::Duration>(base * factor);
}

std::optional<platform::Duration> RetryPolicy::parseRetryAfter(std::string_view value,
                                                               platform::TimePoint now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (value.empty()) {
    return std::nullopt;
  }
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    const auto [end, problem] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (problem != std::errc() || end != value.data() + value.size()) {
      // More digits than any wait: as long as one can be.
      return platform::Duration::max();
    }
    return std::chrono::duration_cast<platform::Duration>(std::chrono::seconds(seconds));
  }
  const std::optional<platform::TimePoint> date = parseHTTPDate(value);
  if (!date) {
    return std::nullopt;
  }
  return *date > now ? std::chrono::duration_cast<platform::Duration>(*date - now)
                     : platform::Duration::zero();
}

std::optional<platform::Duration> RetryPolicy::nextWait(const AttemptOutcome& outcome, int retry,
                                                        platform::Duration elapsed,
                                                        platform::TimePoint now) const {
  if (retry > kMaxRetries || !retryReason(outcome)) {
    return std::nullopt;
  }
  std::optional<platform::Duration> wait;
  if (outcome.retryAfter) {
    wait = parseRetryAfter(*outcome.retryAfter, now);
  }
  if (!wait) {
    wait = backoff(retry);
  }
  // A wait that would start the retry past the budget is not made (a "Retry-After" of an
  // hour included): the failure is reported now instead.
  if (*wait > kBudget || elapsed + *wait > kBudget) {
    return std::nullopt;
  }
  return wait;
}

}  // namespace tarsek
