#include "host/device_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <system_error>

#include "host/device_action.h"
#include "host/device_session.h"
#include "host/host_startup.h"
#include "host/notes_app.h"
#include "platform/date_format.h"
#include "platform/uikit/application.h"
#include "platform/uikit/pasteboard.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/system_services.h"

namespace tarsek::host {

namespace uikit = platform::uikit;
using json = nlohmann::json;

namespace {

constexpr auto kFrameInterval = std::chrono::microseconds(1'000'000 / 60);
// The highest number an upload's name gets before the upload gives up, as "Save to Files" does.
constexpr int kLastNumber = 9999;

DeviceReply ok() {
  return {200, R"({"ok":true})"};
}
DeviceReply failure(int status, const std::string& message) {
  return {status, uikit::snapshotText(json{{"error", message}})};
}

std::string stateName(uikit::UIApplicationState state) {
  switch (state) {
    case uikit::UIApplicationState::active:
      return "active";
    case uikit::UIApplicationState::inactive:
      return "inactive";
    case uikit::UIApplicationState::background:
      break;
  }
  return "background";
}

std::optional<uikit::UITouchPhase> phaseNamed(const std::string& name) {
  using Phase = uikit::UITouchPhase;
  if (name == "began")
    return Phase::began;
  if (name == "moved")
    return Phase::moved;
  if (name == "ended")
    return Phase::ended;
  if (name == "cancelled")
    return Phase::cancelled;
  return std::nullopt;
}

// The names in the Files folder, in name order, hidden ones left out.
nlohmann::ordered_json filesInFolder() {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  const std::string& folder = uikit::SystemServices::shared().filesFolder();
  if (folder.empty()) {
    return names;
  }
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) {
      found.push_back(name);
    }
  }
  std::sort(found.begin(), found.end());
  for (auto& name : found) {
    names.push_back(std::move(name));
  }
  return names;
}

// The longest file name, in bytes, that the file system of `folder` takes.
size_t nameLimit(const std::string& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// Makes the file `path`, which must not exist yet (a link there included), readable and
// writable by this user alone, and writes `content` into it.
bool writeNewFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

bool isNumber(const json& body, const char* key) {
  return body.contains(key) && body[key].is_number();
}

}  // namespace

DeviceController::DeviceController(platform::dispatch::Runtime& runtime, DeviceSession& session,
                                   NotesApp& notes)
    : runtime_(runtime), session_(session), notes_(notes), touches_(runtime.clock()) {}

DeviceController::~DeviceController() {
  detach();
}

void DeviceController::attach(DeviceServer& server) {
  server_ = &server;
  check();
  timer_ = runtime_.startTimer(runtime_.mainQueue(), kFrameInterval, kFrameInterval,
                               [this] { check(); });
}

void DeviceController::detach() {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  server_ = nullptr;
}

nlohmann::ordered_json DeviceController::frame(platform::Clock& clock) {
  auto snapshot = uikit::screenSnapshot();
  auto& application = uikit::UIApplication::sharedApplication();
  const auto now = clock.now();
  snapshot["device"] = {{"state", stateName(application.applicationState())},
                        {"clock", platform::formatDate(now, "HH:mm")},
                        // To the minute, as the status bar shows it: an idle screen makes a frame
                        // once a minute, not every second.
                        {"date", platform::formatDate(now, "yyyy-MM-dd HH:mm")},
                        {"files", filesInFolder()}};
  return snapshot;
}

void DeviceController::check() {
  if (server_ == nullptr) {
    return;
  }
  auto snapshot = frame(runtime_.clock());
  // The time moves on every check; only a change of what the screen shows makes a frame.
  auto screen = snapshot;
  screen.erase("time");
  std::string text = uikit::snapshotText(screen);
  if (text == lastScreen_) {
    return;
  }
  lastScreen_ = std::move(text);
  server_->publish(uikit::snapshotText(snapshot));
}

DeviceReply DeviceController::handle(const std::string& method, const std::string& name,
                                     const std::string& body, const DeviceServer::Query& query) {
  if (method == "GET") {
    if (name == "snapshot") {
      return {200, uikit::snapshotText(frame(runtime_.clock()))};
    }
    return failure(404, "no such call: " + name);
  }
  if (name == "upload") {
    DeviceReply reply = upload(query, body);
    check();
    return reply;
  }
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return failure(400, "the body is not a JSON object");
  }
  DeviceReply reply = handlePost(name, parsed);
  // The page sees the effect of its call in the next frame without waiting for the timer.
  check();
  return reply;
}

namespace {

DeviceReply setIdiom(const json& body) {
  const std::string idiom = body.value("idiom", "");
  if (idiom != "phone" && idiom != "pad") {
    return failure(400, "idiom is phone or pad");
  }
  uikit::UIDevice::currentDevice().setUserInterfaceIdiom(
      idiom == "pad" ? uikit::UIUserInterfaceIdiom::pad : uikit::UIUserInterfaceIdiom::phone);
  return ok();
}

DeviceReply answerShare(const json& body) {
  if (!body.contains("activity") || !body["activity"].is_string()) {
    return failure(400, "share needs an activity");
  }
  Error error;
  if (!uikit::SystemServices::shared().answerShare(body["activity"].get<std::string>(), &error)) {
    return failure(409, error.localizedDescription);
  }
  return ok();
}

DeviceReply answerPick(const json& body) {
  if (!body.contains("name") || !(body["name"].is_string() || body["name"].is_null())) {
    return failure(400, "pick needs a name or null");
  }
  std::optional<std::string> file;
  if (body["name"].is_string()) {
    file = body["name"].get<std::string>();
    if (!uikit::isSingleComponent(*file)) {
      return failure(400, "a file name is one plain name");
    }
  }
  Error error;
  if (!uikit::SystemServices::shared().answerDocumentPicker(file, &error)) {
    return failure(409, error.localizedDescription);
  }
  return ok();
}

DeviceReply setPasteboard(const json& body) {
  if (!body.contains("text") || !body["text"].is_string()) {
    return failure(400, "pasteboard needs a text");
  }
  uikit::UIPasteboard::generalPasteboard().setString(body["text"].get<std::string>());
  return ok();
}

}  // namespace

DeviceReply DeviceController::postTouch(const json& body) {
  const auto phase = phaseNamed(body.value("phase", ""));
  if (!phase || !body.contains("touches") || !body["touches"].is_array()) {
    return failure(400, "touch needs a phase and touches");
  }
  std::vector<DeviceTouches::Contact> contacts;
  for (const auto& touch : body["touches"]) {
    if (!touch.is_object() || !touch.contains("id") || !touch["id"].is_number_integer() ||
        !isNumber(touch, "x") || !isNumber(touch, "y")) {
      return failure(400, "a touch has an integer id, x and y");
    }
    contacts.push_back(
        {touch["id"].get<int>(), {touch["x"].get<double>(), touch["y"].get<double>()}});
  }
  std::string error;
  if (!touches_.apply(*phase, contacts, &error)) {
    return failure(409, error);
  }
  return ok();
}

DeviceReply DeviceController::postText(const std::string& name, const json& body) {
  std::string text;
  if (name == "type") {
    if (!body.contains("text") || !body["text"].is_string()) {
      return failure(400, "type needs a text");
    }
    text = body["text"].get<std::string>();
  } else {
    const std::string key = body.value("key", "");
    if (key != "return" && key != "delete") {
      return failure(400, "key is return or delete");
    }
    text.assign(1, key == "return" ? '\n' : '\b');
  }
  if (text.empty()) {
    return ok();
  }
  // The notes app's own field takes typed text but knows no keys.
  if (!typeIntoFirstResponder(text) && (name == "key" || !notes_.typeText(text))) {
    return failure(409, "nothing holds the keyboard");
  }
  return ok();
}

DeviceReply DeviceController::postScroll(const json& body) {
  if (!isNumber(body, "x") || !isNumber(body, "y") || !isNumber(body, "dx") ||
      !isNumber(body, "dy")) {
    return failure(400, "scroll needs x, y, dx and dy");
  }
  if (!scrollAt({body["x"].get<double>(), body["y"].get<double>()},
                {body["dx"].get<double>(), body["dy"].get<double>()})) {
    return failure(409, "no scroll view there");
  }
  return ok();
}

DeviceReply DeviceController::postAction(const json& body) {
  if (!body.contains("line") || !body["line"].is_string()) {
    return failure(400, "action needs a line");
  }
  std::string error;
  auto action = parseDeviceAction(body["line"].get<std::string>(), &error);
  if (!action) {
    return failure(400, error);
  }
  if (action->kind == DeviceAction::Kind::quit || action->kind == DeviceAction::Kind::wait ||
      action->kind == DeviceAction::Kind::snapshot) {
    return failure(400, "the page cannot ask for that action");
  }
  if (action->kind == DeviceAction::Kind::background) {
    // Fingers on the screen when the application leaves it are lost.
    touches_.cancelAll();
  }
  session_.perform(std::move(*action));
  return ok();
}

DeviceReply DeviceController::handlePost(const std::string& name, const json& body) {
  if (name == "touch") {
    return postTouch(body);
  }
  if (name == "type" || name == "key") {
    return postText(name, body);
  }
  if (name == "scroll") {
    return postScroll(body);
  }
  if (name == "action") {
    return postAction(body);
  }
  if (name == "device") {
    return setIdiom(body);
  }
  if (name == "share") {
    return answerShare(body);
  }
  if (name == "pick") {
    return answerPick(body);
  }
  if (name == "pasteboard") {
    return setPasteboard(body);
  }
  return failure(404, "no such call: " + name);
}

DeviceReply DeviceController::upload(const DeviceServer::Query& query, const std::string& content) {
  const auto given = query.find("name");
  if (given == query.end() || !uikit::isSingleComponent(given->second) ||
      given->second.starts_with(".")) {
    return failure(400, "a file name is one plain name that is not hidden");
  }
  const std::string& folder = uikit::SystemServices::shared().filesFolder();
  if (folder.empty()) {
    return failure(409, "the device has no Files folder");
  }
  const size_t limit = nameLimit(folder);
  const std::string tooLong = "a file name is at most " + std::to_string(limit) + " bytes";
  if (given->second.size() > limit) {
    return failure(400, tooLong);
  }
  // Written whole under a hidden name first, so that the picker never offers half a file, and
  // readable by this user alone: the Files folder holds backups.
  const std::string partial = folder + "/.upload-" + randomToken();
  if (!writeNewFile(partial, content)) {
    ::unlink(partial.c_str());
    return failure(409, "the file could not be written into the Files folder");
  }
  // Each name is claimed by link(2), which never replaces what is there: a name that is taken
  // (by anything, a dangling link too) gives the next number, and any other failure ends the
  // search, so that a name the file system cannot take is never tried again and again.
  std::string chosen = given->second;
  for (int number = 2;; ++number) {
    if (::link(partial.c_str(), (folder + "/" + chosen).c_str()) == 0) {
      break;
    }
    const int failed = errno;
    if (failed != EEXIST || number > kLastNumber) {
      ::unlink(partial.c_str());
      return failed == ENAMETOOLONG
                 ? failure(400, tooLong + ", its number included")
                 : failure(409, "the file could not be written into the Files folder");
    }
    chosen = uikit::numberedName(given->second, number);
  }
  ::unlink(partial.c_str());
  return {200, uikit::snapshotText(json{{"ok", true}, {"name", chosen}})};
}

}  // namespace tarsek::host
