#include "platform/uikit/testing/ui_tester.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/uikit/alert_controller.h"
#include "platform/uikit/application.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/window.h"

namespace tarsek::platform::uikit::testing {

namespace {

void collect(const UIView& root, const Finder& finder, std::vector<std::shared_ptr<UIView>>& out) {
  for (const auto& subview : root.subviews()) {
    if (finder.matches(*subview)) {
      out.push_back(subview);
    }
    collect(*subview, finder, out);
  }
}

std::string describeView(const UIView& view) {
  std::string text = view.className();
  if (!view.accessibilityIdentifier.empty()) {
    text += " \"" + view.accessibilityIdentifier + "\"";
  } else if (!view.accessibilityLabel().empty()) {
    text += " '" + view.accessibilityLabel() + "'";
  }
  return text;
}

void listAnimations(const CALayer& layer, std::vector<std::string>& out) {
  auto& mutableLayer = const_cast<CALayer&>(layer);
  for (const auto& key : mutableLayer.animationKeys()) {
    const UIView* view = layer.delegate();
    out.push_back((view != nullptr ? describeView(*view) : layer.className()) + " animating " +
                  key);
  }
  for (const auto& sublayer : layer.sublayers()) {
    listAnimations(*sublayer, out);
  }
}

std::vector<std::string> runningAnimations() {
  std::vector<std::string> running;
  for (const auto& window : UIApplication::sharedApplication().windows()) {
    listAnimations(window->layer(), running);
  }
  return running;
}

}  // namespace

Finder::Finder(std::string description, std::function<bool(const UIView&)> matches)
    : description_(std::move(description)), matches_(std::move(matches)) {}

std::vector<std::shared_ptr<UIView>> Finder::evaluate() const {
  std::vector<std::shared_ptr<UIView>> found;
  for (const auto& window : UIApplication::sharedApplication().windows()) {
    if (window->isHidden()) {
      continue;
    }
    if (matches(*window)) {
      found.push_back(window);
    }
    collect(*window, *this, found);
  }
  return found;
}

std::vector<std::shared_ptr<UIView>> Finder::evaluateIn(const UIView& root) const {
  std::vector<std::shared_ptr<UIView>> found;
  collect(root, *this, found);
  return found;
}

Finder byText(const std::string& text) {
  return Finder("text \"" + text + "\"",
                [text](const UIView& view) { return view.accessibilityLabel() == text; });
}

Finder byTestId(const std::string& identifier) {
  return Finder("test id \"" + identifier + "\"", [identifier](const UIView& view) {
    return view.accessibilityIdentifier == identifier;
  });
}

Finder byTag(long tag) {
  return Finder("tag " + std::to_string(tag),
                [tag](const UIView& view) { return view.tag == tag; });
}

Finder descendant(const Finder& of, const Finder& matching) {
  return Finder(matching.description() + " inside " + of.description(),
                [of, matching](const UIView& view) {
                  if (!matching.matches(view)) {
                    return false;
                  }
                  for (const UIView* v = view.superview(); v != nullptr; v = v->superview()) {
                    if (of.matches(*v)) {
                      return true;
                    }
                  }
                  return false;
                });
}

std::string UiTester::tree() {
  return snapshotText(screenSnapshot(), 2);
}

std::shared_ptr<UIView> UiTester::one(const Finder& finder) const {
  auto found = finder.evaluate();
  if (found.size() != 1) {
    ADD_FAILURE() << "Expected one view with " << finder.description() << ", found " << found.size()
                  << "; the screen:\n"
                  << tree();
    return nullptr;
  }
  return found.front();
}

CGPoint UiTester::screenCentre(const UIView& view) {
  const CGRect bounds = view.bounds();
  const CGPoint inWindow = view.convertPointToView({bounds.midX(), bounds.midY()}, nullptr);
  const UIWindow* window = view.window();
  if (window == nullptr) {
    return inWindow;
  }
  const CGRect frame = window->frame();
  const CGRect windowBounds = window->bounds();
  return {inWindow.x + frame.origin.x - windowBounds.origin.x,
          inWindow.y + frame.origin.y - windowBounds.origin.y};
}

std::shared_ptr<UIView> UiTester::viewAt(CGPoint point) const {
  const auto windows = UIApplication::sharedApplication().windows();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    const auto& window = *it;
    if (window->isHidden()) {
      continue;
    }
    const CGRect frame = window->frame();
    const CGRect bounds = window->bounds();
    const CGPoint inWindow{point.x - frame.origin.x + bounds.origin.x,
                           point.y - frame.origin.y + bounds.origin.y};
    if (auto hit = window->hitTest(inWindow, nullptr)) {
      return hit;
    }
  }
  return nullptr;
}

bool UiTester::reachable(const UIView& view, CGPoint* point) const {
  if (view.window() == nullptr) {
    ADD_FAILURE() << describeView(view) << " is in no window; the screen:\n" << tree();
    return false;
  }
  *point = screenCentre(view);
  auto hit = viewAt(*point);
  // A view that takes no touches itself (the text of a row) is reached through the ancestor
  // that receives them, as a finger on the text reaches the row.
  const bool throughAncestor =
      !view.userInteractionEnabled && hit != nullptr && view.isDescendantOfView(hit.get());
  if (hit == nullptr ||
      (hit.get() != &view && !hit->isDescendantOfView(&view) && !throughAncestor)) {
    ADD_FAILURE() << "A touch at (" << point->x << ", " << point->y << ") meant for "
                  << describeView(view) << " would go to "
                  << (hit == nullptr ? std::string("nothing") : describeView(*hit))
                  << "; the screen:\n"
                  << tree();
    return false;
  }
  return true;
}

bool UiTester::tap(const Finder& finder) {
  auto view = one(finder);
  CGPoint point;
  if (view == nullptr || !reachable(*view, &point)) {
    return false;
  }
  auto touch = touches_.down(point);
  touches_.up(touch);
  return true;
}

bool UiTester::swipeToDelete(const Finder& finder) {
  auto view = one(finder);
  CGPoint start;
  if (view == nullptr || !reachable(*view, &start)) {
    return false;
  }
  // The row the view is, or is in.
  UIView* row = view.get();
  while (row != nullptr && dynamic_cast<UITableViewCell*>(row) == nullptr) {
    row = row->superview();
  }
  auto* table = row != nullptr ? dynamic_cast<UITableView*>(row->superview()) : nullptr;
  if (table == nullptr) {
    ADD_FAILURE() << describeView(*view) << " (" << finder.description()
                  << ") is not a row of a table\n"
                  << tree();
    return false;
  }
  auto touch = touches_.down(start);
  for (int i = 1; i <= 4; ++i) {
    touches_.move(touch, {start.x - 30.0 * i, start.y});
  }
  touches_.up(touch);
  auto button = table->deleteConfirmationButton();
  if (button == nullptr) {
    ADD_FAILURE() << "no delete confirmation shows for " << describeView(*view) << "\n" << tree();
    return false;
  }
  CGPoint point;
  if (!reachable(*button, &point)) {
    return false;
  }
  auto tap = touches_.down(point);
  touches_.up(tap);
  return true;
}

bool UiTester::type(const Finder& finder, const std::string& text) {
  auto view = one(finder);
  if (view == nullptr) {
    return false;
  }
  auto* input = dynamic_cast<UIKeyInput*>(view.get());
  if (input == nullptr) {
    ADD_FAILURE() << describeView(*view) << " (" << finder.description() << ") takes no typing\n"
                  << tree();
    return false;
  }
  if (!view->isFirstResponder() && !tap(finder)) {
    return false;
  }
  if (!view->isFirstResponder()) {
    ADD_FAILURE() << describeView(*view) << " (" << finder.description()
                  << ") did not begin editing when tapped\n"
                  << tree();
    return false;
  }
  // Through the keys of the layout the view asks for, as a person types.
  Keyboard::type(*input, text);
  return true;
}

namespace {

// The alert controllers whose views are on screen, back to front.
void collectAlerts(const UIView& root, std::vector<std::shared_ptr<UIAlertController>>& out) {
  for (const auto& subview : root.subviews()) {
    if (auto* alert = dynamic_cast<UIAlertController*>(subview->nextResponder());
        alert != nullptr && alert->viewIfLoaded() == subview && !alert->isBeingDismissed()) {
      out.push_back(std::static_pointer_cast<UIAlertController>(alert->shared_from_this()));
    }
    collectAlerts(*subview, out);
  }
}

std::shared_ptr<UIAlertController> topAlert() {
  std::vector<std::shared_ptr<UIAlertController>> alerts;
  for (const auto& window : UIApplication::sharedApplication().windows()) {
    if (!window->isHidden()) {
      collectAlerts(*window, alerts);
    }
  }
  return alerts.empty() ? nullptr : alerts.back();
}

}  // namespace

std::optional<AlertOffer> UiTester::offeredAlert() const {
  auto alert = topAlert();
  if (alert == nullptr) {
    return std::nullopt;
  }
  AlertOffer offer;
  offer.style = alert->preferredStyle() == UIAlertControllerStyle::alert ? "alert" : "actionSheet";
  offer.title = alert->title();
  offer.message = alert->message();
  for (const auto& action : alert->actions()) {
    const char* style = action->style == UIAlertActionStyle::cancel        ? "cancel"
                        : action->style == UIAlertActionStyle::destructive ? "destructive"
                                                                           : "default";
    offer.actions.push_back({action->title, style, action->enabled});
  }
  for (const auto& field : alert->textFields()) {
    offer.textFields.push_back(field->placeholder);
  }
  return offer;
}

bool UiTester::chooseAction(const std::string& title, double timeout) {
  auto alert = topAlert();
  if (alert == nullptr) {
    ADD_FAILURE() << "no alert offers \"" << title << "\"\n" << tree();
    return false;
  }
  std::shared_ptr<UIAlertAction> action;
  for (const auto& candidate : alert->actions()) {
    if (candidate->title == title) {
      action = candidate;
    }
  }
  auto button = action != nullptr ? alert->buttonForAction(*action) : nullptr;
  if (button == nullptr) {
    ADD_FAILURE() << "the alert \"" << alert->title() << "\" offers no \"" << title << "\"\n"
                  << tree();
    return false;
  }
  if (!action->enabled) {
    ADD_FAILURE() << "the action \"" << title << "\" is disabled";
    return false;
  }
  CGPoint point;
  if (!reachable(*button, &point)) {
    return false;
  }
  auto touch = touches_.down(point);
  touches_.up(touch);
  std::weak_ptr<UIAlertController> weak = alert;
  return advanceUntil(
      [weak] {
        auto held = weak.lock();
        return held == nullptr || held->presentingViewController() == nullptr;
      },
      timeout);
}

bool UiTester::tapAndWaitUntilGone(UIView& button, const UIViewController& controller,
                                   double timeout) {
  CGPoint point;
  if (!reachable(button, &point)) {
    return false;
  }
  auto touch = touches_.down(point);
  touches_.up(touch);
  std::weak_ptr<const UIViewController> weak = controller.shared_from_this();
  return advanceUntil(
      [weak] {
        auto held = weak.lock();
        return held == nullptr || held->presentingViewController() == nullptr;
      },
      timeout);
}

std::optional<SystemServices::ShareRequest> UiTester::offeredShare() const {
  return SystemServices::shared().pendingShare();
}

bool UiTester::answerShare(const std::string& activity, double timeout) {
  auto* sheet = SystemServices::shared().pendingShareSheet();
  if (sheet == nullptr) {
    ADD_FAILURE() << "no share sheet waits for \"" << activity << "\"\n" << tree();
    return false;
  }
  auto button = sheet->buttonForActivity(activity.empty() ? "Cancel" : activity);
  if (button == nullptr) {
    ADD_FAILURE() << "the share sheet offers no \"" << activity << "\"\n" << tree();
    return false;
  }
  return tapAndWaitUntilGone(*button, *sheet, timeout);
}

std::optional<SystemServices::DocumentPickerRequest> UiTester::offeredDocumentPicker() const {
  return SystemServices::shared().pendingDocumentPicker();
}

bool UiTester::pickDocument(const std::optional<std::string>& name, double timeout) {
  auto* picker = SystemServices::shared().pendingPicker();
  const std::string shown = name.value_or("Cancel");
  if (picker == nullptr) {
    ADD_FAILURE() << "no document picker waits for \"" << shown << "\"\n" << tree();
    return false;
  }
  auto button = name.has_value() ? picker->buttonForFile(*name) : picker->cancelButton();
  if (button == nullptr) {
    ADD_FAILURE() << "the document picker offers no \"" << shown << "\"\n" << tree();
    return false;
  }
  return tapAndWaitUntilGone(*button, *picker, timeout);
}

std::string UiTester::pasteboardString() {
  return UIPasteboard::generalPasteboard().string();
}

bool UiTester::drag(const Finder& finder, CGPoint by, int steps) {
  auto view = one(finder);
  CGPoint start;
  if (view == nullptr || !reachable(*view, &start)) {
    return false;
  }
  auto touch = touches_.down(start);
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    const double f = static_cast<double>(i) / steps;
    touches_.move(touch, {start.x + by.x * f, start.y + by.y * f});
  }
  touches_.up(touch);
  return true;
}

void UiTester::pump(double seconds) {
  dispatch::runFor(runtime_, clock_, platform::seconds(seconds));
}

bool UiTester::settle(double step, double timeout) {
  for (double waited = 0;; waited += step) {
    pump(0);
    if (runningAnimations().empty() && !clock_.nextDue().has_value() &&
        runtime_.mainQueue().pending() == 0) {
      return true;
    }
    if (waited >= timeout) {
      std::ostringstream message;
      message << "Still busy after " << timeout << " s:";
      for (const auto& running : runningAnimations()) {
        message << "\n  " << running;
      }
      if (clock_.nextDue().has_value()) {
        message << "\n  a delayed call or timer is due in "
                << std::chrono::duration<double>(*clock_.nextDue() - clock_.uptime()).count()
                << " s";
      }
      ADD_FAILURE() << message.str();
      return false;
    }
    pump(step);
  }
}

bool UiTester::advanceUntil(const std::function<bool()>& done, double timeout, double step) {
  for (double waited = 0;; waited += step) {
    pump(0);
    if (done()) {
      return true;
    }
    if (waited >= timeout) {
      ADD_FAILURE() << "The condition did not hold within " << timeout << " s; the screen:\n"
                    << tree();
      return false;
    }
    pump(step);
  }
}

void expectSnapshotMatches(const std::string& path) {
  const std::string actual = snapshotText(screenSnapshot(), 2) + "\n";
  if (std::getenv("TARSEK_UPDATE_SNAPSHOTS") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "No snapshot file " << path
                  << " (run with TARSEK_UPDATE_SNAPSHOTS=1 to write it); the screen:\n"
                  << actual;
    return;
  }
  std::stringstream expectedText;
  expectedText << in.rdbuf();
  const std::string expected = expectedText.str();
  if (expected == actual) {
    return;
  }
  // The differing lines, side by side by line number: enough to see what moved.
  std::istringstream a(expected);
  std::istringstream b(actual);
  std::ostringstream diff;
  std::string left;
  std::string right;
  int line = 1;
  int shown = 0;
  while ((std::getline(a, left) ? 1 : 0) + (std::getline(b, right) ? 1 : 0) > 0 && shown < 40) {
    if (left != right) {
      diff << line << ": - " << left << "\n" << line << ": + " << right << "\n";
      ++shown;
    }
    left.clear();
    right.clear();
    ++line;
  }
  ADD_FAILURE() << "The screen differs from " << path << ":\n" << diff.str();
}

}  // namespace tarsek::platform::uikit::testing
