#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/system_services.h"
#include "platform/uikit/testing/touch_driver.h"
#include "platform/uikit/view.h"

namespace tarsek::platform::uikit::testing {

// The turns that layout tests put a screen through: phone and tablet, each way round.
struct DeviceTurn {
  const char* description;
  UIUserInterfaceIdiom idiom;
  UIDeviceOrientation from;
  UIDeviceOrientation to;
};
inline constexpr DeviceTurn kDeviceTurns[] = {
    {"phone, portrait to landscape", UIUserInterfaceIdiom::phone, UIDeviceOrientation::portrait,
     UIDeviceOrientation::landscapeLeft},
    {"phone, landscape to portrait", UIUserInterfaceIdiom::phone,
     UIDeviceOrientation::landscapeRight, UIDeviceOrientation::portrait},
    {"tablet, portrait to landscape", UIUserInterfaceIdiom::pad, UIDeviceOrientation::portrait,
     UIDeviceOrientation::landscapeLeft},
    {"tablet, landscape to portrait", UIUserInterfaceIdiom::pad,
     UIDeviceOrientation::landscapeRight, UIDeviceOrientation::portrait},
};

// A lazy query for views: evaluated over the views of every visible window each time it is
// used, so it finds what is on screen at that moment.
class Finder {
 public:
  Finder(std::string description, std::function<bool(const UIView&)> matches);

  const std::string& description() const { return description_; }
  // The matching views, windows back to front, each tree depth first in subview order.
  std::vector<std::shared_ptr<UIView>> evaluate() const;
  // Matches of `this` among the descendants of `root` only.
  std::vector<std::shared_ptr<UIView>> evaluateIn(const UIView& root) const;
  bool matches(const UIView& view) const { return matches_(view); }

 private:
  std::string description_;
  std::function<bool(const UIView&)> matches_;
};

// Views whose accessibility label (a label's or button's text) is `text`.
Finder byText(const std::string& text);
Finder byTestId(const std::string& identifier);
Finder byTag(long tag);
// Views of class T or a subclass.
template <class T>
Finder byType(const std::string& name) {
  return Finder("type " + name,
                [](const UIView& view) { return dynamic_cast<const T*>(&view) != nullptr; });
}
// Views matching `matching` inside a view matching `of`.
Finder descendant(const Finder& of, const Finder& matching);

// What an alert or action sheet on screen offers, as a person reads it.
struct AlertOffer {
  struct Action {
    std::string title;
    std::string style;  // "default", "cancel" or "destructive"
    bool enabled = true;
    friend bool operator==(const Action&, const Action&) = default;
  };
  std::string style;  // "alert" or "actionSheet"
  std::string title;
  std::string message;
  std::vector<Action> actions;          // in the order they were added
  std::vector<std::string> textFields;  // their placeholders
};

// Drives the toolkit as a person and the clock would, for tests on a virtual clock: finds
// views, taps and drags them through the application's `sendEvent`, and moves time. Each
// action that cannot be done as asked records a test failure with the screen's tree, and
// returns false (or null). Main thread.
class UiTester {
 public:
  UiTester(VirtualClock& clock, dispatch::Runtime& runtime)
      : clock_(clock), runtime_(runtime), touches_(clock) {}

  std::vector<std::shared_ptr<UIView>> findAll(const Finder& finder) const {
    return finder.evaluate();
  }
  // The one view `finder` matches; null, and a failure, on none or several.
  std::shared_ptr<UIView> one(const Finder& finder) const;

  // A finger down and up at the centre of the one view `finder` matches. Fails when the
  // view is not on screen or another view would receive the touch (covered, hidden,
  // off-screen, no interaction). A view that takes no touches itself inside one that does
  // (the label of a row) is tapped through that ancestor.
  bool tap(const Finder& finder);
  // Down at the centre of the matched view, then `steps` moves to the centre plus `by`
  // (screen points), then up; the same checks as `tap`.
  bool drag(const Finder& finder, CGPoint by, int steps = 5);
  // Swipes the row (a table view cell) that the one view `finder` matches is or is in to the
  // left and taps the delete
  // confirmation that shows. Fails when no confirmation shows (the row cannot be edited).
  bool swipeToDelete(const Finder& finder);
  // Types `text` into the one view `finder` matches, as a person with the keyboard would:
  // taps it first unless it already is the first responder, then sends each character
  // (a whole UTF-8 sequence) to it through the keys of its keyboard (`Keyboard::type`: a
  // number pad types no letters); "\n" presses the return key and "\b" the delete key.
  // Fails when the view takes no typing or does not become the first responder.
  bool type(const Finder& finder, const std::string& text);
  // The alert or action sheet on top of the screen (the last one presented that is on
  // screen); none when there is none.
  std::optional<AlertOffer> offeredAlert() const;
  // Taps the button of the action titled `title` of the alert on top, then pumps until the
  // alert has gone and its handler has run. Fails when there is no alert, no such action,
  // the action is disabled, or the button cannot be reached.
  bool chooseAction(const std::string& title, double timeout = 5);
  // The share sheet waiting for an answer, as the device sees it; none when there is none.
  std::optional<SystemServices::ShareRequest> offeredShare() const;
  // Taps the pending share sheet's button for `activity` ("Save to Files", "Copy", or "" for
  // its "Cancel"), then pumps until the sheet has gone and its completion handler has run.
  // Fails when no share sheet waits, it does not offer `activity`, or the button cannot be
  // reached.
  bool answerShare(const std::string& activity, double timeout = 5);
  // The document picker waiting for an answer; none when there is none.
  std::optional<SystemServices::DocumentPickerRequest> offeredDocumentPicker() const;
  // Taps the row of the file `name` in the pending document picker (or, for nullopt, its
  // "Cancel"), then pumps until the picker has gone and its delegate has heard. Fails when no
  // picker waits, it offers no such file, or the row cannot be reached.
  bool pickDocument(const std::optional<std::string>& name, double timeout = 5);
  bool cancelDocumentPicker(double timeout = 5) { return pickDocument(std::nullopt, timeout); }
  // The text on the general pasteboard; empty when none.
  static std::string pasteboardString();

  // The view a touch at `point` (screen points) would be bound to; null when none.
  std::shared_ptr<UIView> viewAt(CGPoint point) const;
  // The centre of `view` in screen points.
  static CGPoint screenCentre(const UIView& view);
  // Fingers for sequences of one's own choosing.
  TouchDriver& touches() { return touches_; }

  // Moves the clock on by `seconds`, running the main queue and what falls due.
  void pump(double seconds = 0);
  // Pumps in `step`s until no animation runs, nothing is queued and nothing is due; true
  // then. On `timeout` a failure that lists what still runs.
  bool settle(double step = 1.0 / 60, double timeout = 10);
  // Pumps in `step`s until `done` holds; a failure on `timeout`.
  bool advanceUntil(const std::function<bool()>& done, double timeout, double step = 1.0 / 60);

  // The screen as the snapshot describes it, indented, for failure messages.
  static std::string tree();

 private:
  bool reachable(const UIView& view, CGPoint* point) const;
  // Taps `button` and pumps until `controller` is no longer presented.
  bool tapAndWaitUntilGone(UIView& button, const UIViewController& controller, double timeout);

  VirtualClock& clock_;
  dispatch::Runtime& runtime_;
  TouchDriver touches_;
};

// Compares the screen's snapshot with the JSON file at `path`; with the environment variable
// TARSEK_UPDATE_SNAPSHOTS set, writes the file instead. On a difference, a failure that
// shows the lines that differ.
void expectSnapshotMatches(const std::string& path);

}  // namespace tarsek::platform::uikit::testing
