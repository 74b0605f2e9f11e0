#include <openssl/evp.h>

#include <cctype>

#include "tests/fakes/fake_cloud_impl.h"

namespace tarsek::fakes {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: '+' is a blank, %XX a byte. Nothing on a broken escape.
std::optional<std::string> formDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size())
        return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0)
        return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::multimap<std::string, std::string>> parseForm(const std::string& body) {
  std::multimap<std::string, std::string> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos)
      end = body.size();
    const std::string pair = body.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      auto key = formDecode(pair.substr(0, eq));
      auto value = formDecode(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (!key || !value)
        return std::nullopt;
      fields.emplace(*key, *value);
    }
    start = end + 1;
  }
  return fields;
}

std::optional<std::string> base64Decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=')
      break;
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos)
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// ---- PKCE (RFC 7636) ----

// A code challenge or verifier as the services take it: 43 to 128 unreserved characters.
bool pkceValueWellFormed(const std::string& value) {
  if (value.size() < 43 || value.size() > 128)
    return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// The challenge that `method` makes of `verifier`: the verifier itself ("plain"), or the
// Base64url text without padding of its SHA-256 ("S256").
std::string pkceChallenge(const std::string& verifier, const std::string& method) {
  if (method == "plain")
    return verifier;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return {};
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned int i = 0; i < length; ++i) {
    buffer = (buffer << 8) | digest[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0)
    out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

}  // namespace

bool FakeCloudServer::Impl::googleAuthorized(const Call& call) {
  const std::string header = call.req.get_header_value("Authorization");
  if (header.empty()) {
    googleError(call.res, 401,
                "Request is missing required authentication credential. Expected OAuth 2 "
                "access token, login cookie or other valid authentication credential.",
                "required", "UNAUTHENTICATED", "Authorization", "header");
    call.res.set_header("WWW-Authenticate", "Bearer realm=\"fake\"");
    return false;
  }
  const std::string token = startsWith(header, "Bearer ") ? header.substr(7) : "";
  if (!google.accessTokens.count(token)) {
    googleError(call.res, 401,
                "Request had invalid authentication credentials. Expected OAuth 2 access "
                "token, login cookie or other valid authentication credential.",
                "authError", "UNAUTHENTICATED", "Authorization", "header");
    call.res.set_header("WWW-Authenticate", "Bearer realm=\"fake\", error=\"invalid_token\"");
    return false;
  }
  return true;
}

bool FakeCloudServer::Impl::dropboxAuthorized(const Call& call) {
  const std::string header = call.req.get_header_value("Authorization");
  if (header.empty()) {
    dropboxBadInput(call.res, call.path,
                    "Must provide HTTP header \"Authorization\" or URL parameter "
                    "\"authorization\".");
    return false;
  }
  const std::string token = startsWith(header, "Bearer ") ? header.substr(7) : "";
  if (dropbox.accessTokens.count(token))
    return true;
  const std::string tag =
      dropbox.expiredAccessTokens.count(token) ? "expired_access_token" : "invalid_access_token";
  sendJson(call.res, 401, {{"error_summary", tag + "/..."}, {"error", tagged(tag)}});
  return false;
}

void FakeCloudServer::Impl::clientCredentials(const Call& call,
                                              const std::multimap<std::string, std::string>& form,
                                              std::string* id, std::string* secret) {
  const std::string header = call.req.get_header_value("Authorization");
  if (startsWith(header, "Basic ")) {
    if (auto decoded = base64Decode(header.substr(6))) {
      const size_t colon = decoded->find(':');
      *id = decoded->substr(0, colon);
      *secret = colon == std::string::npos ? "" : decoded->substr(colon + 1);
      return;
    }
  }
  auto idField = form.find("client_id");
  auto secretField = form.find("client_secret");
  *id = idField == form.end() ? "" : idField->second;
  *secret = secretField == form.end() ? "" : secretField->second;
}

void FakeCloudServer::Impl::tokenEndpoint(Call& call, bool isGoogle) {
  OAuthState& state = isGoogle ? google : dropbox;
  if (mediaType(call.req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded") {
    oauthError(call.res, 400, "invalid_request", "Content-Type must be form-urlencoded");
    return;
  }
  auto form = parseForm(call.text());
  if (!form) {
    oauthError(call.res, 400, "invalid_request", "Malformed form body");
    return;
  }
  for (const auto& [key, value] : *form) {
    if (form->count(key) > 1) {
      oauthError(call.res, 400, "invalid_request", "Parameter repeated: " + key);
      return;
    }
  }
  auto field = [&](const char* name) -> std::optional<std::string> {
    auto found = form->find(name);
    if (found == form->end())
      return std::nullopt;
    return found->second;
  };
  const std::string grant = field("grant_type").value_or("");
  if (grant != "refresh_token" && grant != "authorization_code") {
    oauthError(call.res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    return;
  }
  std::string clientId, secret;
  clientCredentials(call, *form, &clientId, &secret);
  auto client = state.clients.find(clientId);
  if (client == state.clients.end()) {
    if (isGoogle) {
      oauthError(call.res, 401, "invalid_client", "The OAuth client was not found.");
    } else {
      oauthError(call.res, 400, "invalid_client", "Invalid client_id or client_secret");
    }
    return;
  }
  if (client->second != secret) {
    if (isGoogle) {
      oauthError(call.res, 401, "invalid_client", "Unauthorized");
    } else {
      oauthError(call.res, 400, "invalid_client", "Invalid client_id or client_secret");
    }
    return;
  }
  std::optional<std::string> newRefresh;
  if (grant == "refresh_token") {
    auto refresh = field("refresh_token");
    if (!refresh) {
      oauthError(call.res, 400, "invalid_request", "Missing required parameter: refresh_token");
      return;
    }
    if (!state.refreshTokens.count(*refresh)) {
      oauthError(
          call.res, 400, "invalid_grant",
          isGoogle ? "Token has been expired or revoked." : "refresh token is invalid or revoked");
      return;
    }
  } else {
    auto code = field("code");
    if (!code) {
      oauthError(call.res, 400, "invalid_request", "Missing required parameter: code");
      return;
    }
    auto known = state.codes.find(*code);
    if (known == state.codes.end()) {
      oauthError(call.res, 400, "invalid_grant",
                 isGoogle ? "Malformed auth code." : "code doesn't exist or has expired");
      return;
    }
    if (!known->second.empty() && field("redirect_uri").value_or("") != known->second) {
      oauthError(call.res, 400, "invalid_grant", "redirect_uri mismatch");
      return;
    }
    if (!pkceAccepted(call.res, state, *code, field("code_verifier"), isGoogle))
      return;
    state.codes.erase(known);  // a code is good for one exchange
    state.challenges.erase(*code);
    newRefresh = (isGoogle ? "1//fake-refresh-" : "fake-dropbox-refresh-") +
                 std::to_string(++state.issued) + randomHex(16);
    state.refreshTokens.insert(*newRefresh);
  }
  const std::string access =
      (isGoogle ? "ya29.fake-" : "sl.fake-") + std::to_string(++state.issued) + "-" + randomHex(24);
  state.accessTokens.insert(access);
  json reply;
  if (isGoogle) {
    reply = {{"access_token", access},
             {"expires_in", 3599},
             {"scope", "https://www.googleapis.com/auth/drive"},
             {"token_type", "Bearer"}};
  } else {
    reply = {{"access_token", access}, {"token_type", "bearer"}, {"expires_in", 14400}};
    if (newRefresh) {
      reply["uid"] = "12345";
      reply["account_id"] = "dbid:fake-account";
      reply["scope"] = "files.content.read files.content.write files.metadata.read";
    }
  }
  if (newRefresh)
    reply["refresh_token"] = *newRefresh;
  sendJson(call.res, 200, reply);
}

bool FakeCloudServer::Impl::pkceAccepted(httplib::Response& res, const OAuthState& state,
                                         const std::string& code,
                                         const std::optional<std::string>& verifier,
                                         bool isGoogle) {
  const auto challenge = state.challenges.find(code);
  if (challenge == state.challenges.end()) {
    if (!verifier)
      return true;
    oauthError(res, 400, "invalid_grant", "code_verifier or verifier is not needed.");
    return false;
  }
  if (!verifier) {
    oauthError(res, 400, "invalid_grant",
               isGoogle ? "Missing code verifier." : "missing code_verifier");
    return false;
  }
  const auto& [expected, method] = challenge->second;
  if (!pkceValueWellFormed(*verifier) || pkceChallenge(*verifier, method) != expected) {
    oauthError(res, 400, "invalid_grant",
               isGoogle ? "Invalid code verifier." : "invalid code verifier");
    return false;
  }
  return true;
}

bool FakeCloudServer::Impl::pageChallenge(
    const Call& call, std::optional<std::pair<std::string, std::string>>* challenge) {
  const bool named = call.req.has_param("code_challenge");
  const std::string method = call.req.has_param("code_challenge_method")
                                 ? call.req.get_param_value("code_challenge_method")
                                 : "plain";
  if (!named && !call.req.has_param("code_challenge_method"))
    return true;
  const std::string value = call.req.get_param_value("code_challenge");
  if (named && (method == "S256" || method == "plain") && pkceValueWellFormed(value)) {
    *challenge = {value, method};
    return true;
  }
  call.res.status = 400;
  call.res.set_content(
      "<!doctype html><title>Error</title><p id=\"error\">invalid_request: code_challenge "
      "or code_challenge_method</p>",
      "text/html; charset=utf-8");
  return false;
}

void FakeCloudServer::Impl::authorizePage(const Call& call, bool isGoogle) {
  OAuthState& state = isGoogle ? google : dropbox;
  const std::string clientId = call.req.get_param_value("client_id");
  const std::string redirect = call.req.get_param_value("redirect_uri");
  if (!state.clients.count(clientId) || call.req.get_param_value("response_type") != "code" ||
      (isGoogle && redirect.empty())) {
    call.res.status = 400;
    call.res.set_content(
        "<!doctype html><title>Error</title><p id=\"error\">invalid_request: unknown client "
        "or missing parameter</p>",
        "text/html; charset=utf-8");
    return;
  }
  std::optional<std::pair<std::string, std::string>> challenge;
  if (!pageChallenge(call, &challenge))
    return;
  const std::string code = (isGoogle ? "4/fake-code-" : "fake-dropbox-code-") +
                           std::to_string(++state.issued) + randomHex(12);
  state.codes[code] = redirect;
  if (challenge)
    state.challenges[code] = *challenge;
  if (!redirect.empty()) {
    auto escape = [](const std::string& text) {
      std::string out;
      for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
          out += static_cast<char>(c);
        } else {
          char buffer[4];
          std::snprintf(buffer, sizeof buffer, "%%%02X", c);
          out += buffer;
        }
      }
      return out;
    };
    std::string location =
        redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + escape(code);
    if (call.req.has_param("state"))
      location += "&state=" + escape(call.req.get_param_value("state"));
    call.res.set_redirect(location, 302);
    return;
  }
  call.res.status = 200;
  call.res.set_content(
      "<!doctype html><title>Authorization code</title><p>Enter this code into "
      "the app:</p><code id=\"code\">" +
          code + "</code>",
      "text/html; charset=utf-8");
}

}  // namespace tarsek::fakes
