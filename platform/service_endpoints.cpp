#include "platform/service_endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/system_log.h"

namespace tarsek::platform::net {

namespace {

struct ServiceInfo {
  const char* variable;
  const char* defaultBase;
};

constexpr ServiceInfo kServices[] = {
    {"TARSEK_GOOGLE_OAUTH_URL", "https://oauth2.googleapis.com"},
    {"TARSEK_GOOGLE_API_URL", "https://www.googleapis.com"},
    {"TARSEK_DROPBOX_API_URL", "https://api.dropboxapi.com"},
    {"TARSEK_DROPBOX_CONTENT_URL", "https://content.dropboxapi.com"},
    {"TARSEK_GOOGLE_ACCOUNTS_URL", "https://accounts.google.com"},
    {"TARSEK_DROPBOX_WEB_URL", "https://www.dropbox.com"},
};

size_t indexOf(Service service) {
  return static_cast<size_t>(service);
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) {
    return true;
  }
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6) != 1) {
      return false;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    // An IPv4 loopback address written in IPv6 form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::mutex& currentMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<ServiceEndpoints>& currentSlot() {
  static std::optional<ServiceEndpoints> slot;
  return slot;
}

}  // namespace

ServiceEndpoints::ServiceEndpoints() {
  for (size_t i = 0; i < kCount; ++i) {
    bases_[i] = kServices[i].defaultBase;
  }
}

const char* ServiceEndpoints::environmentVariable(Service service) {
  return kServices[indexOf(service)].variable;
}

const char* ServiceEndpoints::defaultBaseURL(Service service) {
  return kServices[indexOf(service)].defaultBase;
}

std::optional<std::string> ServiceEndpoints::checkOverride(std::string_view value,
                                                           std::string* why) {
  auto refuse = [&](std::string reason) -> std::optional<std::string> {
    if (why != nullptr) {
      *why = std::move(reason);
    }
    return std::nullopt;
  };
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) || c == ' '; })) {
    return refuse("it holds blanks or control characters");
  }
  const size_t separator = value.find("://");
  if (separator == std::string_view::npos) {
    return refuse("it is not an http or https URL");
  }
  std::string scheme(value.substr(0, separator));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https" && scheme != "http") {
    return refuse("it is not an http or https URL");
  }
  const std::string_view rest = value.substr(separator + 3);
  const size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) {
    return refuse("it carries user information");
  }
  if (path.find_first_of("?#") != std::string_view::npos) {
    return refuse("it carries a query or a fragment");
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return refuse("its host is malformed");
    }
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return refuse("its host is malformed");
      }
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) {
      return refuse("its port is empty");
    }
  }
  if (host.empty()) {
    return refuse("it names no host");
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(port).c_str()) < 1 || std::atoi(std::string(port).c_str()) > 65535) {
      return refuse("its port is not a number from 1 to 65535");
    }
  } else if (authority.back() == ':') {
    return refuse("its port is empty");
  }
  if (scheme == "http" && !isLoopbackHost(host)) {
    return refuse(
        "http is allowed only to a loopback address (127.0.0.0/8, ::1, localhost); use https");
  }
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return scheme + "://" + std::string(authority) + std::string(path);
}

ServiceEndpoints ServiceEndpoints::fromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& lookup,
    std::vector<std::string>* refusals) {
  ServiceEndpoints endpoints;
  for (size_t i = 0; i < kCount; ++i) {
    const std::optional<std::string> value = lookup(kServices[i].variable);
    if (!value || value->empty()) {
      continue;
    }
    std::string why;
    if (auto base = checkOverride(*value, &why)) {
      endpoints.bases_[i] = std::move(*base);
    } else {
      endpoints.bases_[i].clear();
      if (refusals != nullptr) {
        refusals->push_back(std::string(kServices[i].variable) + " refused: " + why +
                            "; requests to this service fail until it is corrected or unset");
      }
    }
  }
  return endpoints;
}

ServiceEndpoints ServiceEndpoints::current() {
  std::lock_guard lock(currentMutex());
  auto& slot = currentSlot();
  if (!slot) {
    std::vector<std::string> refusals;
    slot = fromEnvironment(
        [](const char* name) -> std::optional<std::string> {
          const char* value = std::getenv(name);
          return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        },
        &refusals);
    for (const auto& message : refusals) {
      syslog::write(message);
    }
  }
  return *slot;
}

void ServiceEndpoints::setCurrent(ServiceEndpoints endpoints) {
  std::lock_guard lock(currentMutex());
  currentSlot() = std::move(endpoints);
}

bool ServiceEndpoints::setBaseURL(Service service, std::string_view value, std::string* why) {
  auto base = checkOverride(value, why);
  if (!base) {
    return false;
  }
  bases_[indexOf(service)] = std::move(*base);
  return true;
}

const std::string& ServiceEndpoints::baseURL(Service service) const {
  return bases_[indexOf(service)];
}

std::string ServiceEndpoints::url(Service service, std::string_view path) const {
  const std::string& base = baseURL(service);
  if (base.empty()) {
    return {};
  }
  return base + std::string(path);
}

}  // namespace tarsek::platform::net
