#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/notifications.h"
#include "platform/uikit/application.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/text_field.h"
#include "platform/uikit/window.h"

namespace tarsek::host {

// The notes screen: the documents of a folder in a table (one row each, in name order, hidden
// files left out; a tap selects a row), a "+" button in the navigation bar that asks for a
// note's name in an alert of its own and creates the note, and a note field along the bottom
// that takes the keyboard when tapped and moves above it while it is up. Its views have test
// ids: "notes.documents" (the table), "notes.document.<n>" (the rows), "notes.add" (the "+"
// button), "notes.noteField". Main thread.
class NotesViewController : public platform::uikit::UIViewController,
                            public platform::uikit::UITableViewDataSource,
                            public platform::uikit::UITableViewDelegate {
 public:
  NotesViewController(std::string title, std::string documentsFolder);
  ~NotesViewController() override;
  std::string className() const override { return "NotesViewController"; }

  // The names listed now.
  const std::vector<std::string>& documents() const { return documents_; }
  // Reads the folder again and shows what it holds.
  void reloadDocuments();
  // Creates an empty note named `name` in the folder (".txt" added when the name has no
  // extension) and lists it. False, with `problem` (may be null) saying why, when the name is
  // empty, hidden, not one plain name or already taken, or the file cannot be made.
  bool createNote(const std::string& name, std::string* problem);
  // Presents the alert that asks for a new note's name: "Cancel" and "Create".
  void showNewNoteAlert();

  platform::uikit::UITableView* documentsTable() const { return table_.get(); }
  platform::uikit::UITextField* noteField() const { return field_.get(); }

  long numberOfRowsInSection(platform::uikit::UITableView& table, long section) override;
  std::shared_ptr<platform::uikit::UITableViewCell> cellForRowAtIndexPath(
      platform::uikit::UITableView& table, platform::uikit::NSIndexPath indexPath) override;

 protected:
  void loadView() override;
  void viewDidLoad() override;

 private:
  // Lays the table and the field out for a keyboard whose top edge is at `keyboardTop`
  // (screen points; the screen's height when it is down), over `duration` seconds.
  void layoutAboveKeyboard(double keyboardTop, double duration);
  // The same, at once, for where the keyboard is now.
  void layoutForKeyboardNow();
  void keyboardWillMove(const platform::Notification& notification, bool showing);
  void showProblem(const std::string& problem);

  std::string documentsFolder_;
  std::vector<std::string> documents_;
  std::shared_ptr<platform::uikit::UITableView> table_;
  std::shared_ptr<platform::uikit::UITextField> field_;
  std::vector<platform::NotificationCenter::Token> observers_;
  platform::NotificationCenter* center_ = nullptr;
};

// The notes application that the host executable runs: on launch, one window whose root is a
// navigation controller (its bar, test id "notes.navigationBar", titled with the
// application's name) showing a `NotesViewController` of the Documents folder. The window
// has the test id "notes.window". Main thread.
class NotesApp : public platform::uikit::UIApplicationDelegate {
 public:
  NotesApp(std::string displayName, std::string documentsFolder);
  ~NotesApp() override;

  bool didFinishLaunching(platform::uikit::UIApplication& application) override;

  // Types `text` into whatever view of the window holds the keyboard (the note field, the
  // name field of the alert); false when none does.
  bool typeText(const std::string& text);

  // The window, null before launch.
  std::shared_ptr<platform::uikit::UIWindow> window() const { return window_; }
  // The notes screen, null before launch.
  std::shared_ptr<NotesViewController> notesController() const { return notes_; }
  // What the note field holds.
  std::string noteText() const;

 private:
  std::string displayName_;
  std::string documentsFolder_;
  std::shared_ptr<platform::uikit::UIWindow> window_;
  std::shared_ptr<platform::uikit::UINavigationController> navigation_;
  std::shared_ptr<NotesViewController> notes_;
};

}  // namespace tarsek::host
