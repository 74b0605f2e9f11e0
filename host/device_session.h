#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "host/device_action.h"
#include "platform/dispatch.h"

namespace tarsek::host {

// The simulated device acting on the running application: takes device actions, from a
// script or as lines arrive on an input, and carries them out one after the other on the main
// queue of `runtime`, a `wait` holding back the actions behind it for its time on the
// runtime's clock. Touches go through `UIApplication::sendEvent` as the screen sends them;
// the application in the background gets none. Snapshots are written to `output`, notes
// about actions that cannot be carried out to `errors`. Main thread.
class DeviceSession {
 public:
  struct Callbacks {
    // Types text into whatever holds the keyboard; false when nothing does. May be null.
    std::function<bool(const std::string&)> typeText;
    // Asked to stop the application: after `quit`, and once the input has ended and every
    // action before its end ran.
    std::function<void()> quit;
  };

  DeviceSession(platform::dispatch::Runtime& runtime, std::FILE* output, std::FILE* errors,
                Callbacks callbacks);
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  ~DeviceSession();

  // Queues `action` behind those not yet carried out.
  void perform(DeviceAction action);
  // Reads `line` as an action and queues it; a line that is not one is reported on `errors`
  // and skipped.
  void performLine(const std::string& line);
  // No more actions will come: once the queued ones ran, the session asks to quit.
  void endOfInput();

 private:
  void schedule();
  void runNext();
  void carryOut(const DeviceAction& action);
  void sendTouches(const DeviceAction& action);

  platform::dispatch::Runtime& runtime_;
  std::FILE* output_;
  std::FILE* errors_;
  Callbacks callbacks_;
  std::deque<DeviceAction> pending_;
  bool scheduled_ = false;  // a pass over the queue is posted or a wait holds it
  bool ended_ = false;
  bool quitting_ = false;
  bool quitAsked_ = false;  // the quit callback is called once
  platform::dispatch::WorkItem wait_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarsek::host
