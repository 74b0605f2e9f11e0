#include "cloud/authorization_pages.h"

#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/service_endpoints.h"
#include "platform/text.h"
#include "platform/url.h"

#ifndef TARSEK_GOOGLE_OAUTH_REDIRECT_URI
#error "TARSEK_GOOGLE_OAUTH_REDIRECT_URI is set by the build"
#endif

namespace tarsek {

namespace net = platform::net;

namespace {

// 32 bytes give the 256 bits of a verifier of RFC 7636's recommended strength; as hexadecimal
// (64 characters) it lies within the 43 to 128 unreserved characters a verifier may have.
constexpr size_t kVerifierBytes = 32;
constexpr size_t kStateBytes = 16;

std::string pageURL(net::Service service, const char* path,
                    const std::vector<std::pair<std::string, std::string>>& query) {
  const std::string base = net::ServiceEndpoints::current().url(service, path);
  return base.empty() ? base : base + "?" + platform::queryString(query);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// One name or value of a form-encoded text: "+" is a blank, "%XX" a byte. Nothing on a broken
// escape.
std::optional<std::string> formDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
      if (low < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

const char* googleOAuthRedirectURI() {
  return TARSEK_GOOGLE_OAUTH_REDIRECT_URI;
}

AuthorizationSecrets AuthorizationSecrets::make(bool withState) {
  return {platform::randomHex(kVerifierBytes),
          withState ? platform::randomHex(kStateBytes) : std::string()};
}

std::string codeChallengeOf(std::string_view codeVerifier) {
  platform::Sha256 digest;
  digest.update(codeVerifier);
  const std::array<uint8_t, 32> hash = digest.finish();
  std::string text =
      platform::base64Encode(std::string_view(reinterpret_cast<const char*>(hash.data()), 32));
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
  }
  for (char& c : text) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return text;
}

std::string googleAuthorizationPageURL(const std::string& clientID, const std::string& state,
                                       const std::string& codeVerifier,
                                       const std::string& redirectURI) {
  return pageURL(net::Service::googleAccounts, "/o/oauth2/v2/auth",
                 {{"client_id", clientID},
                  {"redirect_uri", redirectURI},
                  {"response_type", "code"},
                  {"scope", kGoogleDriveScope},
                  {"access_type", "offline"},
                  {"prompt", "consent"},
                  {"state", state},
                  {"code_challenge", codeChallengeOf(codeVerifier)},
                  {"code_challenge_method", "S256"}});
}

std::string dropboxAuthorizationPageURL(const std::string& appKey,
                                        const std::string& codeVerifier) {
  return pageURL(net::Service::dropboxWeb, "/oauth2/authorize",
                 {{"client_id", appKey},
                  {"response_type", "code"},
                  {"token_access_type", "offline"},
                  {"code_challenge", codeChallengeOf(codeVerifier)},
                  {"code_challenge_method", "S256"}});
}

PastedAnswer readPastedAnswer(std::string_view text) {
  text = trimmed(text);
  if (text.find('=') == std::string_view::npos) {
    // Google's codes hold no "=": a bare code as a page showed it.
    return {std::string(text), std::nullopt};
  }
  if (const size_t query = text.find('?'); query != std::string_view::npos) {
    text = text.substr(query + 1);
  }
  text = text.substr(0, text.find('#'));
  PastedAnswer answer;
  bool sawCode = false;
  while (!text.empty()) {
    const size_t end = text.find('&');
    const std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = pair.find('=');
    const std::optional<std::string> name = formDecoded(pair.substr(0, eq));
    const std::optional<std::string> value =
        formDecoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) {
      return {};
    }
    // A name given twice leaves it open which one counts: neither does.
    if (*name == "code") {
      if (std::exchange(sawCode, true)) {
        return {};
      }
      answer.code = *value;
    } else if (*name == "state") {
      if (answer.state) {
        return {};
      }
      answer.state = *value;
    }
  }
  return answer;
}

}  // namespace tarsek
