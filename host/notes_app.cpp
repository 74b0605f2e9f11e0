#include "host/notes_app.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/uikit/screen.h"

namespace tarsek::host {

namespace uikit = platform::uikit;
using uikit::CGRect;
using uikit::UIColor;

namespace {

constexpr double kBarHeight = 44;
constexpr double kRowHeight = 44;
constexpr double kFieldHeight = 36;
constexpr double kMargin = 8;

const UIColor kBarColor = UIColor::colorWithWhite(0.97, 1);
const UIColor kSelectedRowColor = UIColor::colorWithRed(0.82, 0.9, 1, 1);

// True when the touch ended where it could have been lifted inside `view`, as a tap needs.
bool endedInside(const uikit::UIView& view, const uikit::TouchSet& touches) {
  return std::any_of(touches.begin(), touches.end(), [&view](const auto& touch) {
    return touch->phase() == uikit::UITouchPhase::ended &&
           view.pointInside(touch->locationInView(&view), nullptr);
  });
}

// A row of the document list; a tap selects it, another tap deselects it.
class DocumentRow : public uikit::UIView {
 public:
  DocumentRow(const CGRect& frame, const std::string& name) : UIView(frame) {
    setAccessibilityLabel(name);
    setBackgroundColor(UIColor::whiteColor());
  }
  void touchesEnded(const uikit::TouchSet& touches, uikit::UIEvent*) override {
    if (endedInside(*this, touches)) {
      selected_ = !selected_;
      setBackgroundColor(selected_ ? kSelectedRowColor : UIColor::whiteColor());
    }
  }

 private:
  bool selected_ = false;
};

}  // namespace

// The one-line field at the bottom: a tap gives it the keyboard; typed text is appended and
// shown in the snapshot.
class NoteField : public uikit::UIView {
 public:
  explicit NoteField(const CGRect& frame) : UIView(frame) {
    setBackgroundColor(UIColor::whiteColor());
    layer().borderWidth = 1;
    layer().borderColor = UIColor::lightGrayColor();
  }
  std::string className() const override { return "NoteField"; }
  std::string accessibilityLabel() const override { return text_; }
  void addSnapshotFields(nlohmann::ordered_json& entry) const override {
    UIView::addSnapshotFields(entry);
    if (!text_.empty()) {
      entry["text"] = text_;
    }
    if (editing_) {
      entry["editing"] = true;
    }
  }
  void touchesEnded(const uikit::TouchSet& touches, uikit::UIEvent*) override {
    if (endedInside(*this, touches)) {
      editing_ = true;
      layer().borderColor = UIColor::systemBlueColor();
    }
  }
  bool type(const std::string& text) {
    if (!editing_) {
      return false;
    }
    text_ += text;
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool editing_ = false;
};

NotesApp::NotesApp(std::string displayName, std::string documentsFolder)
    : displayName_(std::move(displayName)), documentsFolder_(std::move(documentsFolder)) {}

NotesApp::~NotesApp() = default;

std::vector<std::string> NotesApp::documentNames() const {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(documentsFolder_, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with('.')) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool NotesApp::didFinishLaunching(uikit::UIApplication&) {
  window_ = std::make_shared<uikit::UIWindow>();
  window_->accessibilityIdentifier = "notes.window";
  window_->setBackgroundColor(UIColor::whiteColor());
  const CGRect bounds = window_->bounds();
  const double width = bounds.size.width;
  const double top = window_->safeAreaInsets().top;

  auto bar = std::make_shared<uikit::UIView>(CGRect{{0, top}, {width, kBarHeight}});
  bar->accessibilityIdentifier = "notes.navigationBar";
  bar->setAccessibilityLabel(displayName_);
  bar->setBackgroundColor(kBarColor);
  bar->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
  window_->addSubview(bar);

  const double listTop = top + kBarHeight;
  const double fieldTop =
      bounds.size.height - window_->safeAreaInsets().bottom - kFieldHeight - kMargin;
  auto list = std::make_shared<uikit::UIView>(
      CGRect{{0, listTop}, {width, std::max(0.0, fieldTop - kMargin - listTop)}});
  list->accessibilityIdentifier = "notes.documents";
  list->setClipsToBounds(true);
  list->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleHeight;
  const auto names = documentNames();
  for (size_t i = 0; i < names.size(); ++i) {
    auto row = std::make_shared<DocumentRow>(
        CGRect{{0, static_cast<double>(i) * kRowHeight}, {width, kRowHeight - 1}}, names[i]);
    row->accessibilityIdentifier = "notes.document." + std::to_string(i);
    row->autoresizingMask = uikit::UIViewAutoresizingFlexibleWidth;
    list->addSubview(row);
  }
  window_->addSubview(list);

  noteField_ =
      std::make_shared<NoteField>(CGRect{{kMargin, fieldTop}, {width - 2 * kMargin, kFieldHeight}});
  noteField_->accessibilityIdentifier = "notes.noteField";
  noteField_->autoresizingMask =
      uikit::UIViewAutoresizingFlexibleWidth | uikit::UIViewAutoresizingFlexibleTopMargin;
  window_->addSubview(noteField_);

  window_->makeKeyAndVisible();
  return true;
}

bool NotesApp::typeText(const std::string& text) {
  return noteField_ != nullptr && noteField_->type(text);
}

std::string NotesApp::noteText() const {
  return noteField_ != nullptr ? noteField_->text() : std::string();
}

}  // namespace tarsek::host
