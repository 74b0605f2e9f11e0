#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/application.h"
#include "platform/uikit/window.h"

namespace tarsek::host {

class NoteField;

// The notes application that the host executable runs: on launch, one window with a
// navigation bar that carries the application's name, the list of the documents in its
// Documents folder (one row each, in name order, hidden files left out; a tap selects a row)
// and a note field at the bottom that holds the keyboard once tapped. Its views have test ids
// ("notes.navigationBar", "notes.documents", "notes.document.<n>", "notes.noteField") and, as
// there are no labels yet, their texts as accessibility labels. Main thread.
class NotesApp : public platform::uikit::UIApplicationDelegate {
 public:
  NotesApp(std::string displayName, std::string documentsFolder);
  ~NotesApp() override;

  bool didFinishLaunching(platform::uikit::UIApplication& application) override;

  // Types `text` into the note field when it holds the keyboard; false when it does not.
  bool typeText(const std::string& text);

  // The window, null before launch.
  std::shared_ptr<platform::uikit::UIWindow> window() const { return window_; }
  // What the note field holds.
  std::string noteText() const;

 private:
  std::vector<std::string> documentNames() const;

  std::string displayName_;
  std::string documentsFolder_;
  std::shared_ptr<platform::uikit::UIWindow> window_;
  std::shared_ptr<NoteField> noteField_;
};

}  // namespace tarsek::host
