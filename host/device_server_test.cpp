// tarsek-device over loopback: who it answers and who it refuses, and the frames of the
// screen it streams.
#include "host/device_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tarsek::host {
namespace {

// Generous for a sanitized build on a busy machine; the wait ends when the line arrives.
constexpr int kStartTimeoutMs = 60000;

// A running tarsek-device on a copy of a test host, listening on a free loopback port.
class DeviceProcess {
 public:
  explicit DeviceProcess(const std::string& hostFolder) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      return;
    }
    // Without --files the device would make its Files folder beside the host's, in the
    // system's temporary directory.
    std::vector<std::string> args = {TARSEK_DEVICE_BIN, "--host",   hostFolder,   "--files",
                                     filesFolder(),     "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      // The usual mask, which lets others read what is made with the default modes.
      ::umask(022);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) {
        ::_exit(127);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(output[1]);
    std::string line;
    for (char c = 0;;) {
      pollfd fd = {output[0], POLLIN, 0};
      if (::poll(&fd, 1, kStartTimeoutMs) <= 0 || ::read(output[0], &c, 1) != 1 || c == '\n') {
        break;
      }
      line += c;
    }
    ::close(output[0]);
    firstLine_ = line;
    const std::string prefix = "tarsek-device: http://127.0.0.1:";
    if (line.starts_with(prefix)) {
      port_ = std::atoi(line.c_str() + prefix.size());
      const auto at = line.find("/?token=");
      if (at != std::string::npos) {
        token_ = line.substr(at + 8);
      }
    }
  }
  ~DeviceProcess() {
    if (pid_ > 0 && !stop(kStartTimeoutMs)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends SIGTERM and waits at most `timeoutMs` for the device to end. Its exit status, or
  // null when it is still running then.
  std::optional<int> stop(int timeoutMs) {
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exited < 0 || ::kill(pid_, SIGTERM) != 0) {
      return std::nullopt;
    }
    pollfd fd = {exited, POLLIN, 0};
    const bool ended = ::poll(&fd, 1, timeoutMs) == 1;
    ::close(exited);
    int status = 0;
    if (!ended || ::waitpid(pid_, &status, 0) != pid_) {
      return std::nullopt;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& firstLine() const { return firstLine_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Made by the device, in a temporary folder of the test.
  std::string filesFolder() const { return filesParent_ / "Files"; }

 private:
  testing::TempDir filesParent_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::string firstLine_;
};

class DeviceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(device_.port(), 0) << "first line: " << device_.firstLine();
    ASSERT_EQ(device_.token().size(), 32u);
  }

  // A new client for each call, so a test can send a second request while the first is still
  // streaming.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", device_.port());
    client.set_read_timeout(60);
    return client;
  }

  // A file from the computer into the device's Files folder, as the page sends it.
  httplib::Result upload(const std::string& name, const std::string& content) const {
    return client().Post("/api/upload?name=" + httplib::detail::encode_query_param(name),
                         {{"Origin", device_.origin()}, {"X-Tarsek-Token", device_.token()}},
                         content, "application/octet-stream");
  }

  // Must stay above device_: members are built in declaration order and destroyed in reverse, so
  // the host folder exists before the process starts and until it has ended.
  testing::TestHost host_;
  DeviceProcess device_{host_.folder()};
};

TEST_F(DeviceServerTest, AnswersOnlyRequestsWithTheTokenTheHostAndTheOriginItListensOn) {
  const std::string token = device_.token();
  std::string wrongToken = token;
  wrongToken[0] = wrongToken[0] == '0' ? '1' : '0';
  const std::string host = "127.0.0.1:" + std::to_string(device_.port());
  const std::string touch = R"({"phase":"began","touches":[{"id":1,"x":195,"y":157}]})";
  using Header = std::pair<std::string, std::string>;
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
    bool withBody = true;  // a POST carries a touch
  };
  const Header withToken = {"X-Tarsek-Token", token};
  const Header origin = {"Origin", device_.origin()};
  // The right token in a cookie named after the device: the device reads no cookie.
  const Header cookie = {"Cookie", "tarsek-device-" + std::to_string(device_.port()) + "=" + token};
  const Case cases[] = {
      {"the page with its token", "GET", "/?token=" + token, {}, 200},
      {"the page by localhost",
       "GET",
       "/?token=" + token,
       {{"Host", "localhost:" + std::to_string(device_.port())}},
       200},
      // The page holds no secret: reloaded without its address's token, it takes the token
      // from its tab, and whatever it holds, every call it makes is checked.
      {"the page without a token", "GET", "/", {}, 200},
      {"the page's script, the same for everyone", "GET", "/device.js", {}, 200},
      // The browser asks for an icon with every page load: answered, with nothing in it.
      {"the browser's icon", "GET", "/favicon.ico", {}, 204},
      {"the browser's icon by another name",
       "GET",
       "/favicon.ico",
       {{"Host", "device.example:" + std::to_string(device_.port())}},
       403},
      {"the browser's icon for a page from elsewhere",
       "GET",
       "/favicon.ico",
       {{"Origin", "http://device.example"}},
       403},
      {"the token as a header", "GET", "/api/snapshot", {withToken}, 200},
      {"a call without a token", "GET", "/api/snapshot", {}, 403},
      {"a call with another token", "GET", "/api/snapshot", {{"X-Tarsek-Token", wrongToken}}, 403},
      {"a call with the token cut short",
       "GET",
       "/api/snapshot",
       {{"X-Tarsek-Token", token.substr(0, 31)}},
       403},
      {"a call with the cookie alone", "GET", "/api/snapshot", {cookie}, 403},
      {"a call with the token in its address", "GET", "/api/snapshot?token=" + token, {}, 403},
      {"the frames with the cookie alone", "GET", "/events", {cookie}, 403},
      {"the frames with the token in their address", "GET", "/events?token=" + token, {}, 403},
      {"a name that resolves here",
       "GET",
       "/?token=" + token,
       {{"Host", "device.example:" + std::to_string(device_.port())}},
       403},
      {"another port", "GET", "/?token=" + token, {{"Host", "127.0.0.1:1"}}, 403},
      {"a page from elsewhere",
       "GET",
       "/api/snapshot",
       {withToken, {"Origin", "http://device.example"}},
       403},
      {"a call from the page", "POST", "/api/touch", {withToken, origin}, 200},
      {"a call from the page with the cookie alone", "POST", "/api/touch", {cookie, origin}, 403},
      {"a call with the token in its address", "POST", "/api/touch?token=" + token, {origin}, 403},
      {"a call without an origin", "POST", "/api/touch", {withToken}, 403},
      {"a call from elsewhere",
       "POST",
       "/api/touch",
       {withToken, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"the script posted to with a body", "POST", "/device.js", {withToken, origin}, 413},
      {"the script posted to without a token", "POST", "/device.js", {origin}, 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = client();
    httplib::Headers headers = c.headers;
    if (headers.find("Host") == headers.end()) {
      headers.emplace("Host", host);
    }
    // A stream of frames that is let in is not read: its status and headers tell.
    int status = 0;
    httplib::Headers answered;
    std::string body;
    const auto seen = [&](const httplib::Response& response) {
      status = response.status;
      answered = response.headers;
      return !(c.path.starts_with("/events") && response.status == 200);
    };
    const auto result =
        std::string(c.method) == "GET"
            ? http.Get(c.path, headers, seen,
                       [&](const char* data, size_t length) {
                         body.append(data, length);
                         return true;
                       })
            : http.Post(c.path, headers, c.withBody ? touch : std::string(), "application/json");
    if (result) {
      status = result->status;
      answered = result->headers;
      body += result->body;  // a GET's body went to the receiver
    }
    ASSERT_NE(status, 0) << httplib::to_string(result.error());
    EXPECT_EQ(status, c.status) << body;
    // The token never goes into a cookie, which every port of the host would be given.
    EXPECT_EQ(answered.count("Set-Cookie"), 0u);
    if (c.status == 200 && c.path.starts_with("/?")) {
      EXPECT_NE(body.find("<html"), std::string::npos);
    }
    if (c.status == 403) {
      EXPECT_EQ(body.find("<html"), std::string::npos);
      EXPECT_EQ(body.find("windows"), std::string::npos);
    }
  }
}

TEST_F(DeviceServerTest, StreamsTheScreenAndAFrameForEveryChange) {
  // The first frame shows the screen in portrait; a rotation asked through the page's call
  // shows up as a later frame.
  std::vector<nlohmann::json> frames;
  std::string buffer;
  bool rotated = false;
  auto events = client();
  const auto result = events.Get(
      "/events", {{"X-Tarsek-Token", device_.token()}}, [&](const char* data, size_t length) {
        buffer.append(data, length);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
          const std::string message = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          const auto at = message.find("data: ");
          if (at == std::string::npos) {
            continue;
          }
          frames.push_back(nlohmann::json::parse(message.substr(at + 6)));
          if (!rotated) {
            rotated = true;
            auto call = client();
            const auto posted = call.Post(
                "/api/action", {{"Origin", device_.origin()}, {"X-Tarsek-Token", device_.token()}},
                R"({"line":"rotate landscape"})", "application/json");
            EXPECT_TRUE(posted && posted->status == 200);
          }
        }
        return frames.empty() || frames.back()["screen"]["orientation"] != "landscapeLeft";
      });
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front()["screen"]["width"], 390);
  EXPECT_EQ(frames.front()["windows"][0]["id"], "notes.window");
  EXPECT_EQ(frames.front()["device"]["state"], "active");
  EXPECT_EQ(frames.back()["screen"]["width"], 844);
  EXPECT_EQ(frames.back()["windows"][0]["frame"][2], 844);
}

TEST_F(DeviceServerTest, RefusesUploadNamesTheFileSystemCannotTakeAndKeepsAnswering) {
  // The longest name the Files folder's file system takes, and one byte more.
  const size_t limit = static_cast<size_t>(::pathconf(device_.filesFolder().c_str(), _PC_NAME_MAX));
  ASSERT_GT(limit, 8u);
  const std::string longest = std::string(limit - 4, 'n') + ".txt";
  struct Case {
    const char* name;
    std::string file;
    int status;
    std::string saved;  // the name the file gets; empty: none
  };
  const Case cases[] = {
      {"a name past the limit", std::string(300, 'n'), 400, ""},
      {"one byte past the limit", "n" + longest, 400, ""},
      {"a name at the limit", longest, 200, longest},
      // Taken now: its numbered name " 2" is past the limit.
      {"a name at the limit again", longest, 400, ""},
      {"a short name", "short.txt", 200, "short.txt"},
      {"a short name again", "short.txt", 200, "short 2.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = upload(c.file, "content");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << result->body;
    const auto reply = nlohmann::json::parse(result->body, nullptr, false);
    if (c.saved.empty()) {
      EXPECT_TRUE(reply.contains("error")) << result->body;
    } else {
      EXPECT_EQ(reply.value("name", ""), c.saved) << result->body;
      EXPECT_EQ(testing::readFile(device_.filesFolder() + "/" + c.saved), "content");
    }
  }
  // Nothing half made is left behind, hidden or not.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(device_.filesFolder())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{longest, "short 2.txt", "short.txt"}));

  // The device still answers, and ends on SIGTERM as it should.
  const auto snapshot = client().Get("/api/snapshot", {{"X-Tarsek-Token", device_.token()}});
  ASSERT_TRUE(snapshot) << httplib::to_string(snapshot.error());
  EXPECT_EQ(snapshot->status, 200);
  EXPECT_EQ(device_.stop(kStartTimeoutMs), std::optional<int>(0));
}

TEST_F(DeviceServerTest, KeepsTheFilesFolderAndItsFilesToItsUser) {
  const auto result = upload("backup.tarsekbackup", "content");
  ASSERT_TRUE(result && result->status == 200);
  struct Case {
    std::string path;
    mode_t mode;
  };
  const Case cases[] = {
      {device_.filesFolder(), 0700},
      {device_.filesFolder() + "/backup.tarsekbackup", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST(DeviceListenTest, RefusesAddressesThatAreNotLoopbackOrNotAddresses) {
  struct Case {
    const char* listen;
    const char* says;
  };
  const Case cases[] = {
      {"192.0.2.1:0", "is not a loopback address"},
      {"0.0.0.0:8080", "is not a loopback address"},
      {"[2001:db8::1]:80", "is not a loopback address"},
      {"127.0.0.1", "not HOST:PORT"},
      {"127.0.0.1:70000", "not a port"},
      {"example.org:80", "not an IPv4 address"},
  };
  testing::TestHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    const auto result =
        testing::run(testing::shellQuote(TARSEK_DEVICE_BIN) + " --host " +
                     testing::shellQuote(host.folder()) + " --listen " + c.listen + " </dev/null");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("http://"), std::string::npos);
  }
  for (const char* loopback : {"127.0.0.1", "127.8.0.1", "::1", "localhost"}) {
    EXPECT_TRUE(isLoopbackAddress(loopback)) << loopback;
  }
}

}  // namespace
}  // namespace tarsek::host
