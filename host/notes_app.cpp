#include "host/notes_app.h"

#include <algorithm>
#include <any>

#include "platform/file_manager.h"
#include "platform/uikit/alert_controller.h"
#include "platform/uikit/keyboard.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/toolkit.h"

namespace tarsek::host {

namespace uikit = platform::uikit;
using uikit::CGRect;
using uikit::UIColor;

namespace {

constexpr double kFieldHeight = 36;
constexpr double kMargin = 8;
constexpr char kCellIdentifier[] = "document";

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

NotesViewController::NotesViewController(std::string title, std::string documentsFolder)
    : documentsFolder_(std::move(documentsFolder)) {
  setTitle(std::move(title));
}

NotesViewController::~NotesViewController() {
  for (auto token : observers_) {
    center_->removeObserver(token);
  }
}

void NotesViewController::loadView() {
  auto view = std::make_shared<uikit::UIView>(uikit::UIScreen::mainScreen().bounds());
  view->setBackgroundColor(UIColor::whiteColor());
  view->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  setView(view);

  table_ = std::make_shared<uikit::UITableView>();
  table_->accessibilityIdentifier = "notes.documents";
  table_->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  table_->dataSource = this;
  table_->tableDelegate = this;
  table_->keyboardDismissMode = uikit::UIScrollViewKeyboardDismissMode::onDrag;
  view->addSubview(table_);

  field_ = std::make_shared<uikit::UITextField>();
  field_->accessibilityIdentifier = "notes.noteField";
  field_->placeholder = "Note";
  field_->borderStyle = uikit::UITextBorderStyle::roundedRect;
  field_->returnKeyType = uikit::UIReturnKeyType::done;
  field_->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleTopMargin;
  // The return key puts the keyboard away.
  field_->addTarget([](uikit::UIControl&) {}, uikit::UIControlEventEditingDidEndOnExit);
  view->addSubview(field_);
}

void NotesViewController::viewDidLoad() {
  auto add = std::make_shared<uikit::UIBarButtonItem>(
      uikit::UIBarButtonSystemItem::add, [this](uikit::UIBarButtonItem&) { showNewNoteAlert(); });
  add->accessibilityIdentifier = "notes.add";
  navigationItem().setRightBarButtonItem(add);

  center_ = &uikit::toolkitNotificationCenter();
  std::weak_ptr<UIViewController> weak = shared_from_this();
  for (const bool showing : {true, false}) {
    observers_.push_back(center_->addObserver(
        showing ? uikit::UIKeyboardWillShowNotification : uikit::UIKeyboardWillHideNotification,
        [weak, showing](const platform::Notification& notification) {
          if (auto self = std::static_pointer_cast<NotesViewController>(weak.lock())) {
            self->keyboardWillMove(notification, showing);
          }
        }));
  }
  // A turned screen has other insets at the bottom: lay out again for the keyboard as it is.
  observers_.push_back(center_->addObserver(
      uikit::UIDeviceOrientationDidChangeNotification, [weak](const platform::Notification&) {
        if (auto self = std::static_pointer_cast<NotesViewController>(weak.lock())) {
          self->layoutForKeyboardNow();
        }
      }));
  reloadDocuments();
}

void NotesViewController::layoutForKeyboardNow() {
  const auto& keyboard = uikit::Keyboard::shared();
  layoutAboveKeyboard(keyboard.isVisible() ? keyboard.frame().origin.y
                                           : uikit::UIScreen::mainScreen().bounds().size.height,
                      0);
}

void NotesViewController::layoutAboveKeyboard(double keyboardTop, double duration) {
  auto root = view();
  const CGRect bounds = root->bounds();
  const double bottomInset = uikit::UIScreen::mainScreen().safeAreaInsets().bottom;
  const double resting = bounds.size.height - bottomInset - kMargin - kFieldHeight;
  // The keyboard's top edge in this view's coordinates.
  const double above = root->convertPointFromView({0, keyboardTop}, nullptr).y;
  const double fieldTop = std::min(resting, above - kMargin - kFieldHeight);
  const CGRect fieldFrame =
      uikit::CGRectMake(kMargin, fieldTop, bounds.size.width - 2 * kMargin, kFieldHeight);
  const CGRect tableFrame =
      uikit::CGRectMake(0, 0, bounds.size.width, std::max(0.0, fieldTop - kMargin));
  uikit::UIView::animateWithDuration(duration, [this, fieldFrame, tableFrame] {
    field_->setFrame(fieldFrame);
    table_->setFrame(tableFrame);
  });
}

void NotesViewController::keyboardWillMove(const platform::Notification& notification,
                                           bool showing) {
  if (!isViewLoaded() || view()->window() == nullptr) {
    return;
  }
  const auto& info = notification.userInfo;
  const auto frame = std::any_cast<CGRect>(info.at(uikit::UIKeyboardFrameEndUserInfoKey));
  const double duration =
      std::any_cast<double>(info.at(uikit::UIKeyboardAnimationDurationUserInfoKey));
  layoutAboveKeyboard(showing ? frame.origin.y : uikit::UIScreen::mainScreen().bounds().size.height,
                      duration);
}

void NotesViewController::reloadDocuments() {
  documents_.clear();
  auto& files = platform::PosixFileManager::shared();
  for (auto& name :
       files.contentsOfDirectory(documentsFolder_).value_or(std::vector<std::string>{})) {
    if (!name.starts_with('.')) {
      documents_.push_back(std::move(name));
    }
  }
  std::sort(documents_.begin(), documents_.end());
  if (isViewLoaded()) {
    layoutForKeyboardNow();
    table_->reloadData();
  }
}

long NotesViewController::numberOfRowsInSection(uikit::UITableView&, long) {
  return static_cast<long>(documents_.size());
}

std::shared_ptr<uikit::UITableViewCell> NotesViewController::cellForRowAtIndexPath(
    uikit::UITableView& table, uikit::NSIndexPath indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier(kCellIdentifier);
  if (cell == nullptr) {
    cell = std::make_shared<uikit::UITableViewCell>(uikit::UITableViewCellStyle::defaultStyle,
                                                    kCellIdentifier);
  }
  cell->accessibilityIdentifier = "notes.document." + std::to_string(indexPath.row);
  cell->textLabel()->text = documents_[static_cast<size_t>(indexPath.row)];
  return cell;
}

bool NotesViewController::createNote(const std::string& name, std::string* problem) {
  auto refuse = [problem](std::string why) {
    if (problem != nullptr) {
      *problem = std::move(why);
    }
    return false;
  };
  if (!isPlainName(name) || name.starts_with('.')) {
    return refuse("A note needs a name of its own, without \"/\", not starting with \".\".");
  }
  const auto dot = name.rfind('.');
  const std::string fileName = dot == std::string::npos ? name + ".txt" : name;
  // Made only when nothing is there: a note never replaces another file.
  auto file = platform::PosixFileManager::shared().openForWriting(documentsFolder_ + "/" + fileName,
                                                                  platform::WriteMode::createNew);
  if (file == nullptr) {
    return refuse("There is already a document named \"" + fileName +
                  "\", or the folder cannot be written.");
  }
  if (!file->close()) {
    return refuse("The note \"" + fileName + "\" could not be written.");
  }
  reloadDocuments();
  return true;
}

void NotesViewController::showNewNoteAlert() {
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      "New Note", "Name the note.", uikit::UIAlertControllerStyle::alert);
  alert->addTextFieldWithConfigurationHandler([](uikit::UITextField& field) {
    field.placeholder = "Name";
    field.accessibilityIdentifier = "notes.newNoteName";
  });
  alert->addAction(
      uikit::UIAlertAction::actionWithTitle("Cancel", uikit::UIAlertActionStyle::cancel, nullptr));
  std::weak_ptr<UIViewController> weak = shared_from_this();
  std::weak_ptr<uikit::UIAlertController> weakAlert = alert;
  auto create = uikit::UIAlertAction::actionWithTitle(
      "Create", uikit::UIAlertActionStyle::defaultStyle, [weak, weakAlert](uikit::UIAlertAction&) {
        auto self = std::static_pointer_cast<NotesViewController>(weak.lock());
        auto shown = weakAlert.lock();
        if (self == nullptr || shown == nullptr) {
          return;
        }
        std::string problem;
        if (!self->createNote(shown->textFields().front()->text, &problem)) {
          self->showProblem(problem);
        }
      });
  alert->addAction(create);
  alert->preferredAction = create;
  // Presented from the navigation controller, which covers the whole screen.
  UIViewController* presenter = navigationController();
  (presenter != nullptr ? presenter : this)->presentViewController(alert, true, nullptr);
}

void NotesViewController::showProblem(const std::string& problem) {
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      "Cannot Create the Note", problem, uikit::UIAlertControllerStyle::alert);
  alert->addAction(uikit::UIAlertAction::actionWithTitle(
      "OK", uikit::UIAlertActionStyle::defaultStyle, nullptr));
  UIViewController* presenter = navigationController();
  (presenter != nullptr ? presenter : this)->presentViewController(alert, true, nullptr);
}

NotesApp::NotesApp(std::string displayName, std::string documentsFolder)
    : displayName_(std::move(displayName)), documentsFolder_(std::move(documentsFolder)) {}

NotesApp::~NotesApp() = default;

bool NotesApp::didFinishLaunching(uikit::UIApplication&) {
  notes_ = std::make_shared<NotesViewController>(displayName_, documentsFolder_);
  navigation_ = std::make_shared<uikit::UINavigationController>(notes_);
  navigation_->navigationBar()->accessibilityIdentifier = "notes.navigationBar";
  window_ = std::make_shared<uikit::UIWindow>();
  window_->accessibilityIdentifier = "notes.window";
  window_->setBackgroundColor(UIColor::whiteColor());
  window_->setRootViewController(navigation_);
  window_->makeKeyAndVisible();
  return true;
}

bool NotesApp::typeText(const std::string& text) {
  uikit::UIView* responder = window_ != nullptr ? window_->firstResponder() : nullptr;
  auto* input = dynamic_cast<uikit::UIKeyInput*>(responder);
  if (input == nullptr) {
    return false;
  }
  input->insertText(text);
  return true;
}

std::string NotesApp::noteText() const {
  return notes_ != nullptr && notes_->noteField() != nullptr ? notes_->noteField()->text
                                                             : std::string();
}

}  // namespace tarsek::host
