#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "host/device_input.h"
#include "host/device_server.h"
#include "platform/dispatch.h"

namespace tarsek::host {

class DeviceSession;
class NotesApp;

// The main-queue side of the simulated device's page: carries out the page's calls on the
// running application and publishes the screen to the server, checking it at the display's
// rate (60 times a second) and sending a frame only when it changed (so while an animation
// runs, every check; when idle, nothing).
//
// The page's calls (DeviceServer's handler):
//   GET  snapshot                       the latest frame
//   POST touch  {"phase": "began"|"moved"|"ended"|"cancelled",
//                "touches": [{"id": N, "x": X, "y": Y}, ...]}   fingers in screen points
//   POST type   {"text": S}             typed into the first responder
//   POST key    {"key": "return"|"delete"}
//   POST scroll {"x": X, "y": Y, "dx": DX, "dy": DY}           the wheel over a scroll view
//   POST action {"line": L}             a device action line (background, foreground,
//                                       rotate portrait|landscape, post NAME, ...)
//   POST device {"idiom": "phone"|"pad"}
//   POST share  {"activity": "Save to Files"|"Copy"|""}       answers the share sheet ("":
//                                       cancelled)
//   POST pick   {"name": N|null}        answers the document picker with the file N of the
//                                       Files folder (null: cancelled)
//   POST pasteboard {"text": S}         puts S on the general pasteboard
//   POST upload?name=N  (the file's bytes)  a file from the computer into the Files folder,
//                                       under N, or "N 2", "N 3", ... when N is taken; N
//                                       must be one plain name that is not hidden and, its
//                                       number included, no longer than the file system's
//                                       longest name; the file is the user's alone (0600)
// Replies are {"ok": true} (an upload: {"ok": true, "name": the name given}) or
// {"error": "..."} with 400 (not a call of the page, a bad or too long file name) or 409 (the
// device cannot do it now: nothing takes the keyboard, the application is in the background, no
// scroll view there, no sheet waits for that answer, no Files folder).
//
// Every frame is the toolkit's snapshot (with its "system" object) with a "device" object
// added: the application's state, the device's local time ("HH:mm"), its date and time
// ("yyyy-MM-dd HH:mm"), both in the device's time zone, and the names in the Files folder.
// Main thread.
class DeviceController {
 public:
  DeviceController(platform::dispatch::Runtime& runtime, DeviceSession& session, NotesApp& notes);
  ~DeviceController();
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  // Starts publishing frames to `server`, which must outlive the controller or `detach`.
  void attach(DeviceServer& server);
  void detach();

  DeviceReply handle(const std::string& method, const std::string& name, const std::string& body,
                     const DeviceServer::Query& query = {});

  // The frame of the screen now.
  static nlohmann::ordered_json frame(platform::Clock& clock);

 private:
  // A call the page posts with a JSON body, answered by the function of its name.
  DeviceReply handlePost(const std::string& name, const nlohmann::json& body);
  DeviceReply postTouch(const nlohmann::json& body);
  // "type" and "key".
  DeviceReply postText(const std::string& name, const nlohmann::json& body);
  DeviceReply postScroll(const nlohmann::json& body);
  DeviceReply postAction(const nlohmann::json& body);
  DeviceReply upload(const DeviceServer::Query& query, const std::string& content);
  void check();

  platform::dispatch::Runtime& runtime_;
  DeviceSession& session_;
  NotesApp& notes_;
  DeviceTouches touches_;
  DeviceServer* server_ = nullptr;
  std::shared_ptr<platform::dispatch::Timer> timer_;
  std::string lastScreen_;  // the last frame published, without its time
};

}  // namespace tarsek::host
