#include "tests/fakes/fake_cloud_process.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarsek::fakes {

namespace {

// How long the program may take to print its port: generous for sanitised builds on a busy
// machine; the wait ends as soon as the line arrives.
constexpr int kStartTimeoutMs = 60000;

}  // namespace

FakeCloudProcess::FakeCloudProcess() : FakeCloudProcess(Options{}) {}

FakeCloudProcess::FakeCloudProcess(const Options& options) {
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const std::string program = TARSEK_FAKE_CLOUD;
  std::vector<std::string> args = {program, "--port", "0", "--services", options.services};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    // A test process that dies without stopping it must not leave it behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
      ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    ::close(input[1]);
    ::close(output[0]);
    return;
  }
  pid_ = pid;
  stdinFd_ = input[1];
  std::string line;
  for (;;) {
    pollfd fd = {output[0], POLLIN, 0};
    if (::poll(&fd, 1, kStartTimeoutMs) <= 0) {
      error_ = "no port printed in time";
      break;
    }
    char c = 0;
    if (::read(output[0], &c, 1) != 1) {
      error_ = "ended before printing its port";
      break;
    }
    if (c == '\n')
      break;
    line += c;
  }
  ::close(output[0]);
  const std::string prefix = "listening 127.0.0.1:";
  if (error_.empty() && line.rfind(prefix, 0) == 0) {
    port_ = std::atoi(line.c_str() + prefix.size());
  }
  if (port_ <= 0 && error_.empty())
    error_ = "unexpected first line: " + line;
  if (port_ <= 0)
    stop();
}

FakeCloudProcess::~FakeCloudProcess() {
  stop();
}

std::string FakeCloudProcess::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::pair<std::string, std::string>> FakeCloudProcess::endpointEnvironment() const {
  // Each host gets its own path segment, so a request sent to the wrong host is answered 404 as
  // the services would refuse it.
  const std::string base = baseURL();
  return {{"TARSEK_GOOGLE_OAUTH_URL", base + "/google-oauth"},
          {"TARSEK_GOOGLE_API_URL", base + "/google-api"},
          {"TARSEK_DROPBOX_API_URL", base + "/dropbox-api"},
          {"TARSEK_DROPBOX_CONTENT_URL", base + "/dropbox-content"},
          {"TARSEK_GOOGLE_ACCOUNTS_URL", base + "/google-accounts"},
          {"TARSEK_DROPBOX_WEB_URL", base + "/dropbox-web"}};
}

nlohmann::json FakeCloudProcess::Reply::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

FakeCloudProcess::Reply FakeCloudProcess::control(const std::string& method,
                                                  const std::string& path,
                                                  const nlohmann::json& body) const {
  Reply reply;
  if (!ok())
    return reply;
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(120);
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result result = method == "GET"      ? client.Get(path)
                           : method == "DELETE" ? client.Delete(path)
                                                : client.Post(path, text, "application/json");
  if (result) {
    reply.status = result->status;
    reply.body = result->body;
    reply.location = result->get_header_value("Location");
  }
  return reply;
}

int FakeCloudProcess::stop() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
  if (pid_ <= 0)
    return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  port_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarsek::fakes
