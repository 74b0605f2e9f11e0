#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_cloud_process.h"

namespace tarsek::fakes {
namespace {

using nlohmann::json;

struct Http {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  json js() const { return json::parse(body, nullptr, false); }
};

size_t collectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' '))
      value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
      value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * count;
}

// One request through libcurl's easy interface, as the engine's clients send them.
Http send(const std::string& method, const std::string& url,
          const std::vector<std::string>& headers = {}, const std::string* body = nullptr) {
  Http reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& header : headers)
    list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (method != "GET" && !(method == "POST" && body)) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply.status = static_cast<int>(status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

size_t readZeros(char* into, size_t size, size_t count, void* left) {
  auto* remaining = static_cast<curl_off_t*>(left);
  const size_t n = static_cast<size_t>(std::min<curl_off_t>(*remaining, size * count));
  std::fill(into, into + n, '\0');
  *remaining -= static_cast<curl_off_t>(n);
  return n;
}

// A POST of `length` zero bytes, streamed.
int postZeros(const std::string& url, const std::vector<std::string>& headers, curl_off_t length) {
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& header : headers)
    list = curl_slist_append(list, header.c_str());
  std::string body;
  curl_off_t remaining = length;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, length);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, readZeros);
  curl_easy_setopt(curl, CURLOPT_READDATA, &remaining);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return static_cast<int>(status);
}

std::string escape(const std::string& value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  std::string out = escaped;
  curl_free(escaped);
  return out;
}

std::string randomBytes(size_t length, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(length, '\0');
  for (char& c : out)
    c = static_cast<char>(random());
  return out;
}

class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.ok()) << cloud_.error(); }

  std::string url(const std::string& path) const { return cloud_.baseURL() + path; }

  json control(const std::string& method, const std::string& path, const json& body = json()) {
    FakeCloudProcess::Reply reply = cloud_.control(method, path, body);
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    return reply.json();
  }

  Http post(const std::string& path, const std::vector<std::string>& headers,
            const std::string& body) {
    return send("POST", url(path), headers, &body);
  }

  // Drive v3 list with each query value URL-encoded.
  Http driveList(const std::vector<std::pair<std::string, std::string>>& params,
                 const std::string& token = "ya29.seeded") {
    std::string query;
    for (const auto& [name, value] : params) {
      query += (query.empty() ? "?" : "&") + name + "=" + escape(value);
    }
    return send("GET", url("/drive/v3/files" + query), {"Authorization: Bearer " + token});
  }

  Http dropboxRpc(const std::string& path, const json& arg) {
    return post(path, {"Authorization: Bearer sl.seeded", "Content-Type: application/json"},
                arg.dump());
  }

  Http dropboxContent(const std::string& path, const std::string& arg, const std::string& body) {
    return post(path,
                {"Authorization: Bearer sl.seeded", "Content-Type: application/octet-stream",
                 "Dropbox-API-Arg: " + arg},
                body);
  }

  void seedTokens() {
    control("POST", "/_fake/seed",
            {{"google", {{"access_tokens", {"ya29.seeded"}}}},
             {"dropbox", {{"access_tokens", {"sl.seeded"}}}}});
  }

  FakeCloudProcess cloud_;
};

TEST_F(FakeCloudTest, TokenEndpointsDecodeFormsAndRejectUnknownGrants) {
  const std::string secret = "s+c&r=t";
  control("POST", "/_fake/seed",
          {{"google",
            {{"clients", {{{"client_id", "cid.apps"}, {"client_secret", secret}}}},
             {"refresh_tokens", {"1//good+token", "1//revoked"}},
             {"codes", {{{"code", "4/code"}, {"redirect_uri", "urn:fake"}}}}}},
           {"dropbox",
            {{"clients", {{{"client_id", "appkey"}, {"client_secret", "appsecret"}}}},
             {"refresh_tokens", {"dbx-refresh"}}}}});
  control("POST", "/_fake/revoke", {{"service", "google"}, {"refresh_token", "1//revoked"}});
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string basic = "Authorization: Basic YXBwa2V5OmFwcHNlY3JldA==";  // appkey:appsecret
  auto google = [&](const std::string& refresh, const std::string& sentSecret) {
    return "refresh_token=" + escape(refresh) + "&client_id=cid.apps&client_secret=" + sentSecret +
           "&grant_type=refresh_token";
  };
  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {"encoded secret", "/token", {form}, google("1//good+token", escape(secret)), 200, ""},
      {"secret sent unencoded",
       "/token",
       {form},
       google("1//good+token", secret),
       401,
       "invalid_client"},
      {"unknown refresh token",
       "/token",
       {form},
       google("1//other", escape(secret)),
       400,
       "invalid_grant"},
      {"revoked refresh token",
       "/token",
       {form},
       google("1//revoked", escape(secret)),
       400,
       "invalid_grant"},
      {"no grant type", "/token", {form}, "client_id=cid.apps", 400, "unsupported_grant_type"},
      {"dropbox basic",
       "/oauth2/token",
       {form, basic},
       "refresh_token=dbx-refresh&grant_type=refresh_token",
       200,
       ""},
      {"dropbox body",
       "/oauth2/token",
       {form},
       "grant_type=refresh_token&refresh_token=dbx-refresh&client_id=appkey&client_secret="
       "appsecret",
       200,
       ""},
      {"dropbox wrong secret",
       "/oauth2/token",
       {form},
       "grant_type=refresh_token&refresh_token=dbx-refresh&client_id=appkey&client_secret=x",
       400,
       "invalid_client"},
      {"dropbox unknown refresh",
       "/oauth2/token",
       {form, basic},
       "refresh_token=nope&grant_type=refresh_token",
       400,
       "invalid_grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Http reply = post(c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    json body = reply.js();
    if (c.error.empty()) {
      EXPECT_TRUE(body["access_token"].is_string());
      EXPECT_TRUE(body["expires_in"].is_number());
      EXPECT_FALSE(body.contains("refresh_token"));
    } else {
      EXPECT_EQ(body.value("error", ""), c.error);
    }
  }

  // A code is good for one exchange and gives a refresh token that works from then on.
  const std::string exchange =
      "code=" + escape("4/code") + "&client_id=cid.apps&client_secret=" + escape(secret) +
      "&redirect_uri=" + escape("urn:fake") + "&grant_type=authorization_code";
  Http first = post("/token", {form}, exchange);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string refresh = first.js()["refresh_token"];
  EXPECT_EQ(post("/token", {form}, exchange).js()["error"], "invalid_grant");
  Http refreshed = post("/token", {form}, google(refresh, escape(secret)));
  ASSERT_EQ(refreshed.status, 200);

  // The access token opens Drive; no token or an unknown one gets Google's error object.
  const std::string access = refreshed.js()["access_token"];
  Http about = send("GET", url("/drive/v3/about?fields=user"), {"Authorization: Bearer " + access});
  EXPECT_EQ(about.status, 200);
  EXPECT_EQ(about.js()["user"]["emailAddress"], "fake.user@example.com");
  for (const std::string& header : {std::string(), std::string("Authorization: Bearer nope")}) {
    Http denied = send("GET", url("/drive/v3/about?fields=user"),
                       header.empty() ? std::vector<std::string>{} : std::vector{header});
    EXPECT_EQ(denied.status, 401);
    json error = denied.js()["error"];
    EXPECT_EQ(error["code"], 401);
    EXPECT_EQ(error["status"], "UNAUTHENTICATED");
    EXPECT_EQ(error["errors"][0]["reason"], header.empty() ? "required" : "authError");
  }
}

TEST_F(FakeCloudTest, AuthorisationPagesIssueCodesTheTokenEndpointsTakeOnce) {
  control(
      "POST", "/_fake/seed",
      {{"google", {{"clients", {{{"client_id", "gid"}, {"client_secret", "gsecret"}}}}}},
       {"dropbox", {{"clients", {{{"client_id", "appkey"}, {"client_secret", "appsecret"}}}}}}});
  const std::string redirect = "https://example.com/oauth?x=1";
  Http consent =
      send("GET", url("/o/oauth2/v2/auth?client_id=gid&redirect_uri=" + escape(redirect) +
                      "&response_type=code&access_type=offline"));
  EXPECT_EQ(consent.status, 302);
  const std::string location = consent.headers["location"];
  ASSERT_EQ(location.rfind(redirect + "&code=", 0), 0u) << location;
  char* decoded = curl_easy_unescape(nullptr, location.c_str() + redirect.size() + 6, 0, nullptr);
  const std::string code = decoded;
  curl_free(decoded);
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string exchange =
      "code=" + escape(code) +
      "&client_id=gid&client_secret=gsecret&redirect_uri=" + escape(redirect) +
      "&grant_type=authorization_code";
  EXPECT_TRUE(post("/token", {form}, exchange).js()["refresh_token"].is_string());
  EXPECT_EQ(post("/token", {form}, exchange).js()["error"], "invalid_grant");

  // Dropbox without a redirect shows the code on its page; the exchange authenticates by Basic.
  Http page = send("GET", url("/oauth2/authorize?client_id=appkey&response_type=code"));
  ASSERT_EQ(page.status, 200);
  const size_t start = page.body.find("<code id=\"code\">") + 16;
  const std::string dropboxCode = page.body.substr(start, page.body.find("</code>") - start);
  Http tokens = post("/oauth2/token", {form, "Authorization: Basic YXBwa2V5OmFwcHNlY3JldA=="},
                     "code=" + dropboxCode + "&grant_type=authorization_code");
  EXPECT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_TRUE(tokens.js()["refresh_token"].is_string());
  EXPECT_EQ(send("GET", url("/oauth2/authorize?client_id=other&response_type=code")).status, 400);
}

TEST_F(FakeCloudTest, ACodeIssuedWithAChallengeIsTradedOnlyWithItsVerifier) {
  // The verifier and S256 challenge of RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  control(
      "POST", "/_fake/seed",
      {{"google",
        {{"clients", {{{"client_id", "gid"}, {"client_secret", "gsecret"}}}},
         {"codes",
          {{{"code", "4/seeded"},
            {"code_challenge", challenge},
            {"code_challenge_method", "S256"}}}}}},
       {"dropbox", {{"clients", {{{"client_id", "appkey"}, {"client_secret", "appsecret"}}}}}}});
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string basic = "Authorization: Basic YXBwa2V5OmFwcHNlY3JldA==";  // appkey:appsecret
  // A new code of Dropbox's page opened with `query` after the app key; "" when it was refused.
  auto dropboxCode = [&](const std::string& query) {
    Http page = send("GET", url("/oauth2/authorize?client_id=appkey&response_type=code" + query));
    const size_t open = page.body.find("<code id=\"code\">");
    if (page.status != 200 || open == std::string::npos)
      return std::string();
    return page.body.substr(open + 16, page.body.find("</code>") - open - 16);
  };
  auto exchange = [&](const std::string& code, const std::string& extra) {
    return post("/oauth2/token", {form, basic},
                "code=" + escape(code) + "&grant_type=authorization_code" + extra);
  };
  const std::string s256 = "&code_challenge=" + challenge + "&code_challenge_method=S256";
  struct Case {
    const char* what;
    std::string page;  // the query after the app key
    std::string sent;  // what the exchange adds
    int status;
  } cases[] = {
      {"S256, the verifier", s256, "&code_verifier=" + verifier, 200},
      {"S256, no verifier", s256, "", 400},
      {"S256, another verifier", s256, "&code_verifier=" + challenge, 400},
      {"S256, the verifier cut short", s256, "&code_verifier=" + verifier.substr(0, 42), 400},
      {"plain, the verifier", "&code_challenge=" + verifier + "&code_challenge_method=plain",
       "&code_verifier=" + verifier, 200},
      {"no method is plain", "&code_challenge=" + verifier, "&code_verifier=" + verifier, 200},
      {"no challenge, no verifier", "", "", 200},
      {"no challenge, a verifier", "", "&code_verifier=" + verifier, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string code = dropboxCode(c.page);
    ASSERT_FALSE(code.empty());
    Http reply = exchange(code, c.sent);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.js()["error"], "invalid_grant");
      // A refused verifier leaves the code to its right one.
      if (c.page == s256) {
        EXPECT_EQ(exchange(code, "&code_verifier=" + verifier).status, 200);
      }
    } else {
      EXPECT_TRUE(reply.js()["refresh_token"].is_string());
      EXPECT_EQ(exchange(code, c.sent).js()["error"], "invalid_grant");  // spent
    }
  }
  // Pages with a challenge the services would not take.
  for (const std::string& bad :
       {"&code_challenge=" + challenge + "&code_challenge_method=S512",
        "&code_challenge=" + challenge.substr(0, 42) + "&code_challenge_method=S256",
        std::string("&code_challenge_method=S256")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(
        send("GET", url("/oauth2/authorize?client_id=appkey&response_type=code" + bad)).status,
        400);
  }
  // A seeded code with a challenge, on Google's side.
  const std::string google = "code=" + escape("4/seeded") +
                             "&client_id=gid&client_secret=gsecret&grant_type=authorization_code";
  Http missing = post("/token", {form}, google);
  EXPECT_EQ(missing.js()["error_description"], "Missing code verifier.") << missing.body;
  Http wrong = post("/token", {form}, google + "&code_verifier=" + challenge);
  EXPECT_EQ(wrong.js()["error_description"], "Invalid code verifier.") << wrong.body;
  EXPECT_EQ(post("/token", {form}, google + "&code_verifier=" + verifier).status, 200);
}

TEST_F(FakeCloudTest, DriveSearchesByTheQueryFormsAndPagesWithTokens) {
  seedTokens();
  const std::string folder = "application/vnd.google-apps.folder";
  json ids = control("POST", "/_fake/seed",
                     {{"drive_files",
                       {{{"ref", "main"},
                         {"name", "C++ Backups"},
                         {"folder", true},
                         {"properties", {{"isMainFolder", "true"}}}},
                        {{"ref", "plain"}, {"name", "C++ Backups"}, {"folder", true}},
                        {{"name", "C++ Backups"},
                         {"folder", true},
                         {"trashed", true},
                         {"properties", {{"isMainFolder", "true"}}}},
                        {{"ref", "quoted"}, {"name", "it's \\ here"}, {"folder", true}},
                        {{"ref", "other"}, {"name", "Elsewhere"}, {"folder", true}},
                        {{"ref", "bundle"},
                         {"name", "com.example.notes"},
                         {"folder", true},
                         {"parents", {"@main"}}},
                        {{"name", "com.example.notes"}, {"folder", true}, {"parents", {"@other"}}},
                        {{"name", "a.tarsekbackup"}, {"parents", {"@bundle"}}},
                        {{"name", "tarsekbackup old"}, {"folder", true}, {"parents", {"@bundle"}}},
                        {{"name", "b.tarsekbackup"}, {"parents", {"@bundle"}}},
                        {{"name", "notes.txt"}, {"parents", {"@bundle"}}},
                        {{"name", "c.tarsekbackup"}, {"parents", {"@bundle"}}}}}})["ids"];
  const std::string mainId = ids["main"], bundleId = ids["bundle"];
  auto idsOf = [](const Http& reply) {
    std::vector<std::string> out;
    const json body = reply.js();
    for (const auto& file : body["files"])
      out.push_back(file["id"]);
    return out;
  };
  const std::string inRoot = "mimeType='" + folder + "' and trashed=false and 'root' in parents";
  struct Case {
    const char* what;
    std::string q;
    std::string orderBy;
    std::vector<std::string> expected;
  } cases[] = {
      {"marked root folder",
       "name='C++ Backups' and " + inRoot +
           " and properties has { key='isMainFolder' and value='true' }",
       "createdTime",
       {mainId}},
      {"same-named folders, oldest first",
       "name='C++ Backups' and " + inRoot,
       "createdTime",
       {mainId, ids["plain"]}},
      {"newest first",
       "name='C++ Backups' and " + inRoot,
       "createdTime desc",
       {ids["plain"], mainId}},
      {"escaped quote and backslash",
       "name='it\\'s \\\\ here' and trashed=false",
       "",
       {ids["quoted"]}},
      {"bundle folder under its parent",
       "name='com.example.notes' and '" + mainId + "' in parents and mimeType='" + folder +
           "' and trashed=false",
       "",
       {bundleId}},
      {"or and not",
       "(name='Elsewhere' or name='C++ Backups') and not trashed=true and " + inRoot +
           " and not properties has { key='isMainFolder' and value='true' }",
       "name",
       {ids["plain"], ids["other"]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Http reply = driveList({{"q", c.q}, {"orderBy", c.orderBy}, {"fields", "files(id,name)"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(idsOf(reply), c.expected);
  }
  // Selected fields only: parents when asked for, nothing else.
  Http withParents =
      driveList({{"q", "'" + bundleId + "' in parents"}, {"fields", "files(id,parents)"}});
  EXPECT_EQ(withParents.js()["files"][0],
            json({{"id", withParents.js()["files"][0]["id"]}, {"parents", {bundleId}}}));

  // "name contains" matches word prefixes, so the folder named like a backup is listed too;
  // pages follow the page tokens, and a reply whose fields leave out nextPageToken has none.
  const std::string retention =
      "'" + bundleId + "' in parents and trashed=false and name contains '.tarsekbackup'";
  std::vector<std::string> names;
  std::string token;
  int pages = 0;
  do {
    std::vector<std::pair<std::string, std::string>> params = {
        {"q", retention},
        {"orderBy", "createdTime"},
        {"pageSize", "2"},
        {"fields", "nextPageToken,files(id,name,createdTime)"}};
    if (!token.empty())
      params.push_back({"pageToken", token});
    Http page = driveList(params);
    ASSERT_EQ(page.status, 200) << page.body;
    const json body = page.js();
    for (const auto& file : body["files"])
      names.push_back(file["name"]);
    token = body.value("nextPageToken", "");
    ++pages;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"a.tarsekbackup", "tarsekbackup old", "b.tarsekbackup",
                                             "c.tarsekbackup"}));
  EXPECT_EQ(pages, 2);
  Http noToken = driveList({{"q", retention}, {"pageSize", "2"}, {"fields", "files(id)"}});
  EXPECT_EQ(noToken.js().size(), 1u) << noToken.body;

  // Broken input gets the service's 400 with the parameter named.
  for (const auto& [param, value] :
       std::vector<std::pair<std::string, std::string>>{{"q", "name = 'unterminated"},
                                                        {"pageToken", "made-up"},
                                                        {"orderBy", "size"},
                                                        {"fields", "files(id,bogus)"}}) {
    SCOPED_TRACE(param);
    Http bad = driveList({{param, value}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.js()["error"]["errors"][0]["location"], param);
  }
}

TEST_F(FakeCloudTest, DriveMultipartUploadIsDownloadedByteForByteAndDeletedWithItsFolder) {
  seedTokens();
  const std::string folderId = control(
      "POST", "/_fake/seed",
      {{"drive_files", {{{"ref", "f"}, {"name", "bundle"}, {"folder", true}}}}})["ids"]["f"];
  // Larger than the fake's read buffer, with CRLF and dash runs that are not the boundary.
  std::string content = randomBytes(2600000, 7);
  content.replace(1048570, 24, "\r\n--not-the-boundary\r\n\r\n");
  const std::string boundary = "9f1c2e7a5b3d";
  const std::string meta = json({{"name", "x.tarsekbackup"}, {"parents", {folderId}}}).dump();
  const std::string body =
      "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta +
      "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
      "\r\n--" + boundary + "--\r\n";
  const std::vector<std::string> headers = {
      "Authorization: Bearer ya29.seeded", "Content-Type: multipart/related; boundary=" + boundary};
  Http created = post("/upload/drive/v3/files?uploadType=multipart", headers, body);
  ASSERT_EQ(created.status, 200) << created.body;
  json file = created.js();
  EXPECT_EQ(file, json({{"kind", "drive#file"},
                        {"id", file["id"]},
                        {"name", "x.tarsekbackup"},
                        {"mimeType", "application/octet-stream"}}));
  const std::string id = file["id"];
  const std::vector<std::string> auth = {"Authorization: Bearer ya29.seeded"};
  Http media = send("GET", url("/drive/v3/files/" + id + "?alt=media"), auth);
  EXPECT_EQ(media.status, 200);
  EXPECT_TRUE(media.body == content) << "downloaded " << media.body.size() << " bytes";
  json fields = send("GET", url("/drive/v3/files/" + id + "?fields=parents,size"), auth).js();
  EXPECT_EQ(fields, json({{"parents", {folderId}}, {"size", std::to_string(content.size())}}));

  // The request log keeps the whole size and a cut body.
  json last;
  for (const auto& request : control("GET", "/_fake/requests")) {
    if (request["path"] == "/upload/drive/v3/files")
      last = request;
  }
  EXPECT_EQ(last["body_size"], body.size());
  const std::string recorded = last["body"];
  EXPECT_EQ(recorded.rfind("--" + boundary + "\r\nContent-Type: application/json", 0), 0u);
  EXPECT_LT(recorded.size(), 4 * 2048u);
  EXPECT_EQ(last["headers"]["Content-Type"], "multipart/related; boundary=" + boundary);

  // A body without its closing delimiter is refused.
  Http truncated =
      post("/upload/drive/v3/files?uploadType=multipart", headers, body.substr(0, body.size() - 8));
  EXPECT_EQ(truncated.status, 400);

  // Deleting the folder answers 204 and takes the file with it.
  EXPECT_EQ(send("DELETE", url("/drive/v3/files/" + folderId), auth).status, 204);
  Http gone = send("GET", url("/drive/v3/files/" + id + "?alt=media"), auth);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.js()["error"]["errors"][0]["reason"], "notFound");
}

TEST_F(FakeCloudTest, DropboxRefusesAsTheServiceDoes) {
  seedTokens();
  const json folderArg = {{"path", "/TarsekBackup/com.example.notes"}, {"autorename", false}};
  EXPECT_EQ(dropboxRpc("/2/files/create_folder_v2", folderArg).status, 200);
  // Vietnamese letters must travel as \u escapes in the Dropbox-API-Arg header.
  const std::string rawPath = "{\"path\":\"/TarsekBackup/B\xe1\xba\xa3n.tarsekbackup\"}";
  struct Case {
    const char* what;
    std::function<Http()> call;
    int status;                 // 0: not checked
    std::string summaryPrefix;  // of error_summary, when not empty
    std::string member;         // a JSON pointer, checked when `expected` is not null
    json expected;
    std::string bodyHas;  // a text of the body, when not empty
  } cases[] = {
      {"a folder that exists", [&] { return dropboxRpc("/2/files/create_folder_v2", folderArg); },
       409, "path/conflict/folder/", "/error/path/conflict/.tag", "folder", ""},
      {"a path with an empty component",
       [&] {
         return dropboxRpc("/2/files/create_folder_v2", {{"path", "/TarsekBackup//x"}});
       },
       0, "", "/error/path/.tag", "malformed_path", ""},
      {"raw UTF-8 in the argument header",
       [&] { return dropboxContent("/2/files/upload", rawPath, "x"); }, 400, "", "", nullptr,
       "Dropbox-API-Arg"},
      {"a content call on the RPC host",
       [&] { return dropboxContent("/dropbox-api/2/files/upload", "{\"path\":\"/a\"}", "x"); }, 404,
       "", "", nullptr, ""},
      {"the same call on the content host",
       [&] { return dropboxContent("/dropbox-content/2/files/upload", "{\"path\":\"/a\"}", "x"); },
       200, "", "", nullptr, ""},
      {"the root named \"/\"",
       [&] {
         return dropboxRpc("/2/files/list_folder", {{"path", "/"}});
       },
       400, "", "", nullptr, ""},
      {"a folder that is not there",
       [&] {
         return dropboxRpc("/2/files/list_folder", {{"path", "/missing"}});
       },
       0, "", "/error_summary", "path/not_found/...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Http reply = c.call();
    if (c.status != 0) {
      EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    if (!c.summaryPrefix.empty()) {
      EXPECT_EQ(reply.js().value("error_summary", "").rfind(c.summaryPrefix, 0), 0u) << reply.body;
    }
    if (!c.expected.is_null()) {
      EXPECT_EQ(reply.js().value(json::json_pointer(c.member), json()), c.expected) << reply.body;
    }
    if (!c.bodyHas.empty()) {
      EXPECT_NE(reply.body.find(c.bodyHas), std::string::npos) << reply.body;
    }
  }
}

TEST_F(FakeCloudTest, DropboxSessionsTakeDataAtTheirOffsetAndDownloadsGiveItBackWhole) {
  seedTokens();
  // An upload session: start, append at the right offset only, finish with the commit.
  const std::string part1 = randomBytes(300000, 1), part2 = randomBytes(200000, 2);
  Http start = dropboxContent("/2/files/upload_session/start", "{\"close\":false}", part1);
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string session = start.js()["session_id"];
  auto cursor = [&](size_t offset) { return json({{"session_id", session}, {"offset", offset}}); };
  Http wrong = dropboxContent("/2/files/upload_session/append_v2",
                              json({{"cursor", cursor(5)}, {"close", false}}).dump(), part2);
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(wrong.js()["error"]["correct_offset"], part1.size());
  EXPECT_EQ(dropboxContent("/2/files/upload_session/append_v2",
                           json({{"cursor", cursor(part1.size())}, {"close", false}}).dump(), part2)
                .status,
            200);
  // Vietnamese letters travel as \u escapes, in the argument and in the result header.
  const std::string escapedPath = "/TarsekBackup/com.example.notes/B\\u1ea3n sao.tarsekbackup";
  const std::string commit = "{\"cursor\":" + cursor(part1.size() + part2.size()).dump() +
                             ",\"commit\":{\"path\":\"" + escapedPath +
                             "\",\"mode\":\"overwrite\",\"autorename\":false,\"mute\":false}}";
  Http finished = dropboxContent("/2/files/upload_session/finish", commit, "");
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.js()["name"], "B\xe1\xba\xa3n sao.tarsekbackup");
  EXPECT_EQ(finished.js()["size"], part1.size() + part2.size());

  Http download = post("/2/files/download",
                       {"Authorization: Bearer sl.seeded",
                        "Content-Type:", "Dropbox-API-Arg: {\"path\":\"" + escapedPath + "\"}"},
                       "");
  EXPECT_EQ(download.status, 200);
  EXPECT_TRUE(download.body == part1 + part2);
  EXPECT_NE(download.headers["dropbox-api-result"].find("\\u1ea3"), std::string::npos);
}

TEST_F(FakeCloudTest, DropboxListsByThePageSizeAndContinuesByCursor) {
  seedTokens();
  EXPECT_EQ(dropboxRpc("/2/files/create_folder_v2",
                       {{"path", "/TarsekBackup/com.example.notes"}, {"autorename", false}})
                .status,
            200);
  control("POST", "/_fake/config", {{"dropbox_page_size", 2}});
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ASSERT_EQ(dropboxContent("/2/files/upload",
                             json({{"path", std::string("/TarsekBackup/com.example.notes/") + name +
                                                ".tarsekbackup"},
                                   {"mode", "add"}})
                                 .dump(),
                             name)
                  .status,
              200);
  }
  std::vector<std::string> names;
  Http page = dropboxRpc("/2/files/list_folder",
                         {{"path", "/TarsekBackup/com.example.notes"}, {"recursive", false}});
  int pages = 1;
  for (;;) {
    ASSERT_EQ(page.status, 200) << page.body;
    const json body = page.js();
    for (const auto& entry : body["entries"])
      names.push_back(entry["name"]);
    if (!body["has_more"].get<bool>() || pages > 10)
      break;
    page = dropboxRpc("/2/files/list_folder/continue", {{"cursor", body["cursor"]}});
    ++pages;
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(pages, 3);
}

TEST_F(FakeCloudTest, DropboxRefusesOneRequestAbove150MiBButTakesItThroughASession) {
  seedTokens();
  const curl_off_t limit = 150ll * 1024 * 1024;
  const std::vector<std::string> headers = {"Authorization: Bearer sl.seeded",
                                            "Content-Type: application/octet-stream"};
  auto with = [&](const std::string& arg) {
    std::vector<std::string> all = headers;
    all.push_back("Dropbox-API-Arg: " + arg);
    return all;
  };
  EXPECT_EQ(postZeros(url("/2/files/upload"), with("{\"path\":\"/big.tarsekbackup\"}"), limit + 1),
            409);
  Http start = dropboxContent("/2/files/upload_session/start", "{}", "");
  const std::string session = start.js()["session_id"];
  EXPECT_EQ(
      postZeros(url("/2/files/upload_session/append_v2"),
                with(json({{"cursor", {{"session_id", session}, {"offset", 0}}}}).dump()), limit),
      200);
  Http finished =
      dropboxContent("/2/files/upload_session/finish",
                     json({{"cursor", {{"session_id", session}, {"offset", limit}}},
                           {"commit", {{"path", "/big.tarsekbackup"}, {"mode", "overwrite"}}}})
                         .dump(),
                     "tail");
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished.js()["size"], limit + 4);
}

TEST_F(FakeCloudTest, EachEndpointVariableServesOnlyItsOwnHostsPaths) {
  std::map<std::string, std::string> bases;
  for (const auto& [name, value] : cloud_.endpointEnvironment())
    bases[name] = value;
  const struct {
    const char* variable;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
  } calls[] = {
      {"TARSEK_GOOGLE_OAUTH_URL",
       "/token",
       {"Content-Type: application/x-www-form-urlencoded"},
       "grant_type=refresh_token"},
      {"TARSEK_GOOGLE_API_URL", "/drive/v3/files", {}, ""},
      {"TARSEK_DROPBOX_API_URL",
       "/2/files/list_folder",
       {"Content-Type: application/json"},
       "{\"path\":\"\"}"},
      {"TARSEK_DROPBOX_CONTENT_URL",
       "/2/files/upload_session/start",
       {"Content-Type: application/octet-stream", "Dropbox-API-Arg: {}"},
       "x"},
      {"TARSEK_GOOGLE_ACCOUNTS_URL", "/o/oauth2/v2/auth?client_id=x", {}, ""},
      {"TARSEK_DROPBOX_WEB_URL", "/oauth2/authorize?client_id=x", {}, ""},
  };
  for (const auto& call : calls) {
    for (const auto& [variable, base] : bases) {
      SCOPED_TRACE(std::string(call.variable) + " path at " + variable);
      const std::string method = call.body.empty() ? "GET" : "POST";
      Http reply =
          send(method, base + call.path, call.headers, call.body.empty() ? nullptr : &call.body);
      // Without credentials, so the right host answers with the service's own refusal.
      if (variable == call.variable) {
        EXPECT_NE(reply.status, 404) << reply.body;
        EXPECT_GE(reply.status, 400) << reply.body;
      } else {
        EXPECT_EQ(reply.status, 404) << reply.body;
      }
    }
  }
}

TEST_F(FakeCloudTest, FaultsAnswerInsteadOfTheServiceAndHeldRepliesWaitForRelease) {
  seedTokens();
  const std::string listing = "/drive/v3/files?q=" + escape("trashed=false");
  const std::vector<std::string> auth = {"Authorization: Bearer ya29.seeded"};
  control("POST", "/_fake/faults",
          {{"method", "GET"},
           {"path", "/drive/v3/files"},
           {"count", 1},
           {"status", 500},
           {"body", {{"error", {{"code", 500}, {"message", "Backend Error"}}}}}});
  Http failed = send("GET", url(listing), auth);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.js()["error"]["message"], "Backend Error");
  EXPECT_EQ(send("GET", url(listing), auth).status, 200);

  const int fault = control("POST", "/_fake/faults",
                            {{"method", "POST"}, {"path", "/token"}, {"hold", true}})["id"];
  Http late;
  std::thread client([&] {
    late = post("/token", {"Content-Type: application/x-www-form-urlencoded"},
                "grant_type=refresh_token&refresh_token=r&client_id=c&client_secret=s");
  });
  json held = control("GET", "/_fake/held?count=1");
  ASSERT_EQ(held["held"].size(), 1u);
  EXPECT_EQ(held["held"][0]["path"], "/token");
  EXPECT_EQ(control("POST", "/_fake/release", {{"fault", fault}})["released"], 1);
  client.join();
  EXPECT_EQ(late.status, 401);  // answered normally once released: an unknown client
  EXPECT_EQ(late.js()["error"], "invalid_client");
  EXPECT_EQ(cloud_.stop(), 0);
}

TEST_F(FakeCloudTest, HostileAnswersBendTheRealReplyUntilRemoved) {
  seedTokens();
  control("POST", "/_fake/seed",
          {{"dropbox_entries", {{{"path", "/F/a.tarsekbackup"}, {"content", "a"}}}}});
  const json folder = {{"path", "/F"}};
  control("POST", "/_fake/hostile",
          {{"path", "/2/files/list_folder"},
           {"members", {{"has_more", "yes"}}},
           {"in", "entries"},
           {"add", {{{"name", 7}}}}});
  control("POST", "/_fake/hostile", {{"path", "/2/files/list_folder"}, {"endless", true}});
  control("POST", "/_fake/hostile",
          {{"path", "/drive"}, {"nest", {{"member", "files"}, {"depth", 50000}}}});

  // The first answer that names a request bends it; the real entry is still there.
  const json page = dropboxRpc("/2/files/list_folder", folder).js();
  ASSERT_EQ(page["entries"].size(), 2u);
  EXPECT_EQ(page["entries"][0]["has_more"], "yes");
  EXPECT_EQ(page["entries"][0]["name"], "a.tarsekbackup");
  EXPECT_EQ(page["entries"][1], (json{{"name", 7}}));

  // Deep nesting comes as text no parser here would take whole.
  const Http deep = driveList({{"q", "trashed=false"}}, "ya29.seeded");
  EXPECT_EQ(deep.status, 200);
  EXPECT_NE(deep.body.find("\"files\":" + std::string(50000, '[') + std::string(50000, ']')),
            std::string::npos);

  // Without the first, an endless listing: a new cursor each time, even for a cursor it never
  // gave out.
  control("DELETE", "/_fake/hostile");
  control("POST", "/_fake/hostile", {{"path", "/2/files/list_folder"}, {"endless", true}});
  const json first = dropboxRpc("/2/files/list_folder", folder).js();
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["entries"].size(), 1u);
  const json next = dropboxRpc("/2/files/list_folder/continue", {{"cursor", first["cursor"]}}).js();
  EXPECT_EQ(next["has_more"], true);
  EXPECT_NE(next["cursor"], first["cursor"]);

  control("POST", "/_fake/reset");
  seedTokens();
  EXPECT_EQ(dropboxRpc("/2/files/list_folder", folder).status, 409);
}

}  // namespace
}  // namespace tarsek::fakes
