#include "platform/uikit/system_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/uikit/alert_controller.h"
#include "platform/uikit/button.h"
#include "platform/uikit/label.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "platform/uikit/snapshot.h"
#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"
#include "tests/support/test_support.h"

namespace tarsek::platform::uikit {
namespace {

using tarsek::testing::describeTree;
using tarsek::testing::readFile;
using tarsek::testing::writeFile;

// One call of the completion handler. The defaulted equality lets a test compare the whole
// recorded vector, which checks the number and order of calls as well as their values.
struct Completion {
  std::string activityType;
  bool completed = false;
  friend bool operator==(const Completion&, const Completion&) = default;
};

class SystemServicesTest : public testing::ToolkitTest {
 protected:
  void SetUp() override {
    SystemServices::shared().setFilesFolder(files.path());
    SystemServices::shared().setTemporaryFolder(temporary.path());
    window->setRootViewController(root);
    window->makeKeyAndVisible();
  }

  // A share sheet of `items` presented from the root, recording each completion.
  std::shared_ptr<UIActivityViewController> share(std::vector<ActivityItem> items) {
    auto sheet = std::make_shared<UIActivityViewController>(std::move(items));
    // The handler writes into the fixture, so calls from successive sheets of one test pile up in
    // `completions` until a test clears it.
    sheet->setCompletionWithItemsHandler([this](const std::string& type, bool completed) {
      completions.push_back({type, completed});
    });
    root->presentViewController(sheet, true, nullptr);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function that returns
    // a pointer cannot do.
    EXPECT_TRUE(tester.settle());
    return sheet;
  }
  // Shared files are made in a directory apart from the Files folder, so a file found there must
  // have been put there by an answer. Using a name again overwrites the earlier content.
  Url source(const std::string& name, const std::string& content) {
    writeFile(sources / name, content);
    return Url::fileUrlWithPath(sources / name);
  }

  // The directories are declared first and so destroyed last, after the tester, window and root
  // controller that may still refer to files in them.
  tarsek::testing::TempDir files;
  tarsek::testing::TempDir temporary;
  tarsek::testing::TempDir sources;
  std::vector<Completion> completions;
  std::shared_ptr<UIViewController> root = std::make_shared<UIViewController>();
  std::shared_ptr<UIWindow> window = std::make_shared<UIWindow>();
  testing::UiTester tester{clock, runtime};
};

TEST(SystemNamesTest, NumberedNamesGoBeforeTheExtensionAndOnlySingleComponentsAreNames) {
  struct Case {
    const char* name;
    int number;
    const char* numbered;
  };
  // In "a.tar.gz" the last dot starts the extension, so the number lands between "a.tar" and
  // ".gz". The only dot of ".profile" is its first character, so there is no extension and the
  // number goes at the end.
  for (const Case& c : {Case{"backup.zip", 2, "backup 2.zip"}, Case{"notes", 3, "notes 3"},
                        Case{".profile", 2, ".profile 2"}, Case{"a.tar.gz", 2, "a.tar 2.gz"}}) {
    EXPECT_EQ(numberedName(c.name, c.number), c.numbered) << c.name;
  }
  // The length 3 is passed for the NUL case because a string built from the bare literal would
  // stop at the NUL and become "a", which is a good name.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    EXPECT_FALSE(isSingleComponent(bad)) << bad;
  }
  // Dots are refused only when the whole name is "." or "..". Three dots, or two inside a longer
  // name, do not name a folder above.
  for (const std::string good : {"a", "...", ".hidden", "backup 2.zip", "a..b"}) {
    EXPECT_TRUE(isSingleComponent(good)) << good;
  }
}

TEST_F(SystemServicesTest, TheShareSheetIsDrawnInTheStyleItResolvesTo) {
  struct Case {
    UIUserInterfaceStyle presenter;
    UIUserInterfaceStyle sheet;
    UIColor box, row, header, tint;
  };
  const UIColor darkTint = UIColor::colorWithRed(10.0 / 255, 132.0 / 255, 1, 1);
  const UIColor darkBox = UIColor::colorWithRed(28.0 / 255, 28.0 / 255, 30.0 / 255, 1);
  const UIColor darkRow = UIColor::colorWithRed(44.0 / 255, 44.0 / 255, 46.0 / 255, 1);
  const Case cases[] = {
      {UIUserInterfaceStyle::unspecified, UIUserInterfaceStyle::unspecified,
       UIColor::colorWithWhite(0.97, 1), UIColor::whiteColor(), UIColor::blackColor(),
       UIColor::systemBlueColor()},
      // Over a dark screen, or asked for by the sheet itself.
      {UIUserInterfaceStyle::dark, UIUserInterfaceStyle::unspecified, darkBox, darkRow,
       UIColor::whiteColor(), darkTint},
      {UIUserInterfaceStyle::light, UIUserInterfaceStyle::dark, darkBox, darkRow,
       UIColor::whiteColor(), darkTint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.presenter) * 10 + static_cast<int>(c.sheet));
    root->overrideUserInterfaceStyle = c.presenter;
    auto sheet = std::make_shared<UIActivityViewController>(std::vector<ActivityItem>{"Lời nhắn"});
    sheet->overrideUserInterfaceStyle = c.sheet;
    root->presentViewController(sheet, true, nullptr);
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(tester.one(testing::byTestId("share.sheet"))->backgroundColor(), c.box);
    EXPECT_EQ(static_cast<UILabel&>(*tester.one(testing::byTestId("share.header"))).textColor,
              c.header);
    for (const char* id : {"share.copy", "share.cancel"}) {
      auto& button = static_cast<UIButton&>(*tester.one(testing::byTestId(id)));
      EXPECT_EQ(button.backgroundColor(), c.row) << id;
      EXPECT_EQ(button.currentTitleColor(), c.tint) << id;
    }
    ASSERT_TRUE(tester.answerShare(""));
  }
}

TEST_F(SystemServicesTest, SavingToFilesTwiceKeepsTheFirstCopyAndNumbersTheSecond) {
  const Url file = source("backup.zip", "first");
  ASSERT_EQ(::chmod((sources / "backup.zip").c_str(), 0644), 0);
  auto sheet = share({file});
  const auto offer = tester.offeredShare();
  ASSERT_TRUE(offer.has_value());
  ASSERT_EQ(offer->items.size(), 1u);
  EXPECT_EQ(offer->items[0].kind, "file");
  EXPECT_EQ(offer->items[0].name, "backup.zip");
  EXPECT_EQ(offer->activities, (std::vector<std::string>{"Save to Files", "Copy"}));
  const auto system = screenSnapshot()["system"];
  EXPECT_EQ(system["share"]["items"][0]["name"], "backup.zip");
  EXPECT_EQ(system["share"]["activities"][0], "Save to Files");

  ASSERT_TRUE(tester.answerShare("Save to Files"));
  EXPECT_EQ(completions, (std::vector<Completion>{{kActivityTypeSaveToFiles, true}}));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(tester.offeredShare(), std::nullopt);
  EXPECT_FALSE(screenSnapshot()["system"].contains("share"));

  writeFile(sources / "backup.zip", "second");
  share({file});
  ASSERT_TRUE(tester.answerShare("Save to Files"));
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_EQ(completions[1], (Completion{kActivityTypeSaveToFiles, true}));
  EXPECT_EQ(readFile(files / "backup.zip"), "first");
  EXPECT_EQ(readFile(files / "backup 2.zip"), "second");
  EXPECT_EQ(readFile(sources / "backup.zip"), "second");
  // The copies are this user's alone, whatever the file shared lets others do.
  for (const char* name : {"backup.zip", "backup 2.zip"}) {
    struct stat st {};
    ASSERT_EQ(::stat((files / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }

  // A file that has gone by the time of the answer: the others are saved, the activity does
  // not complete.
  const Url gone = Url::fileUrlWithPath(sources / "gone.zip");
  share({source("other.zip", "other"), gone});
  ASSERT_TRUE(tester.answerShare("Save to Files"));
  ASSERT_EQ(completions.size(), 3u);
  EXPECT_EQ(completions[2], (Completion{kActivityTypeSaveToFiles, false}));
  EXPECT_EQ(readFile(files / "other.zip"), "other");
  EXPECT_FALSE(tarsek::testing::exists(files / "gone.zip"));
}

TEST_F(SystemServicesTest, CopyPutsTheTextsOrElseTheFileAddressesOnThePasteboard) {
  const Url a = source("a.zip", "a");
  const Url b = source("b b.zip", "b");
  struct Case {
    std::vector<ActivityItem> items;
    std::string pasted;
    std::vector<std::string> activities;
  };
  // Texts win over files: they are joined by line breaks, and file addresses are pasted only when
  // there is no text. "Save to Files" is offered as soon as one item is a file, even in the mixed
  // case where "Copy" leaves that file out.
  const std::vector<Case> cases = {
      {{"hello", "xin chào"}, "hello\nxin chào", {"Copy"}},
      {{a, b}, a.absoluteString() + "\n" + b.absoluteString(), {"Save to Files", "Copy"}},
      {{a, "only the text"}, "only the text", {"Save to Files", "Copy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    // Emptied for each case, so that the comparison below proves exactly one call for this sheet.
    completions.clear();
    share(c.items);
    ASSERT_TRUE(tester.offeredShare().has_value());
    EXPECT_EQ(tester.offeredShare()->activities, c.activities);
    // The count must rise by one, not by the number of items: two texts reach the pasteboard as a
    // single joined string.
    const long before = UIPasteboard::generalPasteboard().changeCount();
    ASSERT_TRUE(tester.answerShare("Copy"));
    EXPECT_EQ(tester.pasteboardString(), c.pasted);
    EXPECT_EQ(UIPasteboard::generalPasteboard().changeCount(), before + 1);
    EXPECT_EQ(screenSnapshot()["system"]["pasteboard"], c.pasted);
    EXPECT_EQ(completions, (std::vector<Completion>{{UIActivityTypeCopyToPasteboard, true}}));
  }
  // "Copy" writes nothing to the Files folder, even for the cases that share files.
  EXPECT_EQ(describeTree(files.path()), "");
}

TEST_F(SystemServicesTest, CancellingOrDismissingTheSheetCompletesWithNoActivity) {
  const Url file = source("backup.zip", "data");
  UIPasteboard::generalPasteboard().setString("kept");
  // Read after "kept" is set. An equal count at the end then shows that neither cancel wrote to
  // the pasteboard, not even the same string again.
  const long count = UIPasteboard::generalPasteboard().changeCount();
  share({file});
  ASSERT_TRUE(tester.answerShare(""));
  EXPECT_EQ(completions, (std::vector<Completion>{{"", false}}));

  // Taken away by its presenter: a cancel too, once.
  share({file});
  // No answer is given here: the presenter removes the sheet itself, and the handler must still
  // hear of it.
  root->dismissViewControllerAnimated(false, nullptr);
  ASSERT_TRUE(tester.settle());
  // One entry for each of the two sheets. A dismissal reported twice would make it three.
  EXPECT_EQ(completions, (std::vector<Completion>{{"", false}, {"", false}}));
  EXPECT_EQ(tester.offeredShare(), std::nullopt);
  EXPECT_EQ(describeTree(files.path()), "");
  EXPECT_EQ(UIPasteboard::generalPasteboard().string(), "kept");
  EXPECT_EQ(UIPasteboard::generalPasteboard().changeCount(), count);
}

TEST_F(SystemServicesTest, WrongShareAnswersAreRefusedAndChangeNothing) {
  Error error;
  // No sheet has been presented yet, so even a valid activity name has nothing to answer.
  EXPECT_FALSE(SystemServices::shared().answerShare("Copy", &error));
  EXPECT_EQ(error.code, system_errors::kNoRequest.code);

  // No Files folder and no file: "Save to Files" is not on offer.
  SystemServices::shared().setFilesFolder("");
  share({"text"});
  // The first name is a known activity that this sheet does not offer, the second is unknown, and
  // the third differs from "Copy" only in case, so names must match exactly.
  for (const std::string wrong : {"Save to Files", "Print", "copy"}) {
    // Cleared each time, or the code left by the previous name could make this round pass.
    error = {};
    EXPECT_FALSE(SystemServices::shared().answerShare(wrong, &error)) << wrong;
    EXPECT_EQ(error.domain, "SystemServices");
    EXPECT_EQ(error.code, system_errors::kUnknownActivity.code) << wrong;
  }
  // Gives an answer taken by mistake the chance to reach the handler before the test checks that
  // it heard nothing.
  tester.pump(1);
  EXPECT_TRUE(completions.empty());
  ASSERT_TRUE(tester.offeredShare().has_value());
  EXPECT_NE(root->presentedViewController(), nullptr);
  // The device's own answer does what the button does.
  EXPECT_TRUE(SystemServices::shared().answerShare("Copy", &error));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(completions, (std::vector<Completion>{{UIActivityTypeCopyToPasteboard, true}}));
  EXPECT_EQ(tester.pasteboardString(), "text");
}

TEST_F(SystemServicesTest, OnATabletTheSheetNeedsAnAnchorAndShowsBesideIt) {
  UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiom::pad);
  auto sheet = std::make_shared<UIActivityViewController>(std::vector<ActivityItem>{"text"});
  // The sheet has no anchor yet, so nothing is presented. The same sheet object is presented again
  // below once it has one, so the refused attempt must leave it usable.
  root->presentViewController(sheet, false, nullptr);
  tester.pump(0);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(tester.offeredShare(), std::nullopt);

  // Spans x 700 to 744 and y 100 to 144, near enough to the right edge to test that the sheet is
  // kept on the screen.
  auto anchor = std::make_shared<UIView>(CGRectMake(700, 100, 44, 44));
  root->view()->addSubview(anchor);
  ASSERT_NE(sheet->popoverPresentationController(), nullptr);
  sheet->popoverPresentationController()->sourceView = anchor.get();
  // The rectangle is in the coordinates of `sourceView`, so the anchor's own bounds mean the whole
  // of it.
  sheet->popoverPresentationController()->sourceRect = anchor->bounds();
  root->presentViewController(sheet, false, nullptr);
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(tester.offeredShare().has_value());
  auto box = tester.one(testing::byTestId("share.sheet"));
  ASSERT_NE(box, nullptr);
  const CGRect frame = box->frame();
  // The anchor ends at 100 + 44 = 144, and the sheet starts 13 points below it.
  EXPECT_EQ(frame.origin.y, 144 + 13);
  EXPECT_LE(frame.maxX(), UIScreen::mainScreen().bounds().size.width - 8);
  EXPECT_TRUE(tester.answerShare(""));
  UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiom::phone);
}

TEST_F(SystemServicesTest, OnATabletTheSheetCanPointAtABarButtonItem) {
  UIDevice::currentDevice().setUserInterfaceIdiom(UIUserInterfaceIdiom::pad);
  auto screen = std::make_shared<UIViewController>();
  auto item = std::make_shared<UIBarButtonItem>("Share", UIBarButtonItemStyle::plain, nullptr);
  screen->navigationItem().setRightBarButtonItem(item);
  window->setRootViewController(std::make_shared<UINavigationController>(screen));
  ASSERT_TRUE(tester.settle());
  // The item holds its button weakly. A button that can be locked shows that the navigation
  // controller has put the item on screen, which the popover needs to find its place.
  auto button = item->buttonView.lock();
  ASSERT_NE(button, nullptr);
  // Converting to a null view gives window coordinates, which can be compared with the frame of
  // the sheet.
  const CGRect anchor = button->convertRectToView(button->bounds(), nullptr);

  for (const bool arrow : {true, false}) {
    SCOPED_TRACE(arrow);
    auto sheet = std::make_shared<UIActivityViewController>(std::vector<ActivityItem>{"text"});
    // Set before presenting, because a pad does not present a sheet that has no anchor.
    sheet->popoverPresentationController()->barButtonItem = item;
    if (!arrow) {
      sheet->popoverPresentationController()->permittedArrowDirections = 0;
    }
    screen->presentViewController(sheet, false, nullptr);
    ASSERT_TRUE(tester.settle());
    auto box = tester.one(testing::byTestId("share.sheet"));
    ASSERT_NE(box, nullptr);
    const CGRect frame = box->frame();
    // Below the button with its arrow; without one, over the button's centre (kept below the
    // status bar and on the screen).
    EXPECT_EQ(frame.minY(),
              arrow ? anchor.maxY() + 13 : UIScreen::mainScreen().safeAreaInsets().top);
    // The same margin of 8 points from the right edge as in the test above, so 812 on a screen 820
    // points wide, with or without the arrow.
    EXPECT_EQ(frame.maxX(), 820 - 8);
    // Each round answers its sheet, which leaves `screen` free to present the next one.
    ASSERT_TRUE(tester.answerShare(""));
    EXPECT_EQ(screen->presentedViewController(), nullptr);
  }
}

// Records what a picker tells; can present an alert from `presenter` as soon as a pick
// arrives, as an import screen does.
class PickerRecorder : public UIDocumentPickerDelegate {
 public:
  // Runs inside the picker's callback. Presenting the alert from here works only if the picker has
  // already left `presenter`, which is what the pick test relies on.
  void documentPickerDidPickDocumentsAtURLs(UIDocumentPickerViewController&,
                                            const std::vector<Url>& urls) override {
    picks.push_back(urls);
    if (presenter != nullptr) {
      auto alert = UIAlertController::alertControllerWithTitle("Importing", "",
                                                               UIAlertControllerStyle::alert);
      presenter->presentViewController(alert, false, nullptr);
    }
  }
  void documentPickerWasCancelled(UIDocumentPickerViewController&) override { ++cancels; }

  // One entry for each callback, holding all the addresses of that pick.
  std::vector<std::vector<Url>> picks;
  int cancels = 0;
  // Not owned; null means that picks are only recorded.
  UIViewController* presenter = nullptr;
};

class DocumentPickerTest : public SystemServicesTest {
 protected:
  // The base set-up comes first because it points the Files folder at `files`. The first two files
  // can be offered; the hidden one and the one in a subfolder are there to be left out.
  void SetUp() override {
    SystemServicesTest::SetUp();
    writeFile(files / "backup.zip", "zip bytes");
    writeFile(files / "notes.txt", "some notes");
    writeFile(files / ".hidden.zip", "hidden");
    writeFile(files / "folder/inner.zip", "inner");
  }
  std::shared_ptr<UIDocumentPickerViewController> presentPicker(std::vector<std::string> types = {
                                                                    "public.data"}) {
    auto picker =
        std::make_shared<UIDocumentPickerViewController>(types, UIDocumentPickerMode::import);
    // The recorder belongs to the fixture and so outlasts the test body. It is set before the
    // picker is presented, so no callback is missed.
    picker->delegate = &recorder;
    root->presentViewController(picker, true, nullptr);
    EXPECT_TRUE(tester.settle());
    return picker;
  }

  PickerRecorder recorder;
};

TEST_F(DocumentPickerTest, ThePickerListsTheFilesOfItsTypesInTheFilesFolder) {
  struct Case {
    std::vector<std::string> types;
    std::vector<std::string> files;
  };
  // Several types widen the list: a file is offered when it fits one of them, so "notes.txt"
  // appears although it is not JSON. A type that fits nothing gives an empty list, but the picker
  // still waits for an answer.
  for (const auto& c : {Case{{"public.data"}, {"backup.zip", "notes.txt"}},
                        Case{{"public.zip-archive"}, {"backup.zip"}},
                        Case{{"public.json", "public.plain-text"}, {"notes.txt"}},
                        Case{{"com.example.unknown"}, {}}}) {
    SCOPED_TRACE(c.types.front());
    presentPicker(c.types);
    const auto offer = tester.offeredDocumentPicker();
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->files, c.files);
    EXPECT_EQ(screenSnapshot()["system"]["documentPicker"]["files"], c.files);
    ASSERT_TRUE(tester.cancelDocumentPicker());
  }
  // One cancel for each of the four pickers, including the one with nothing to offer.
  EXPECT_EQ(recorder.cancels, 4);
  EXPECT_TRUE(recorder.picks.empty());
}

TEST_F(DocumentPickerTest, APickCopiesTheFileIntoAFolderOfItsOwnAndTellsTheDelegateOnceGone) {
  recorder.presenter = root.get();
  presentPicker();
  ASSERT_TRUE(tester.pickDocument("backup.zip"));
  ASSERT_EQ(recorder.picks.size(), 1u);
  ASSERT_EQ(recorder.picks[0].size(), 1u);
  const std::string first = recorder.picks[0][0].path();
  // `rfind` with position 0 can match only at the start, so this tests for a prefix. The next
  // check rules out a copy placed directly in the temporary folder.
  EXPECT_EQ(first.rfind(temporary.path() + "/", 0), 0u) << first;
  EXPECT_NE(first, temporary / "backup.zip");
  EXPECT_EQ(readFile(first), "zip bytes");
  EXPECT_EQ(readFile(files / "backup.zip"), "zip bytes");
  // The picker had gone when the delegate heard, so its alert could be presented.
  ASSERT_TRUE(tester.settle());
  ASSERT_NE(tester.offeredAlert(), std::nullopt);
  EXPECT_EQ(tester.offeredAlert()->title, "Importing");
  EXPECT_EQ(tester.offeredDocumentPicker(), std::nullopt);
  // The alert must go before the root can present the second picker.
  root->dismissViewControllerAnimated(false, nullptr);
  ASSERT_TRUE(tester.settle());

  // The same name again goes to another folder; the first copy stays as it was.
  recorder.presenter = nullptr;
  // New content under the same name, so the two copies can be told apart and the first is seen not
  // to be overwritten.
  writeFile(files / "backup.zip", "changed");
  presentPicker();
  ASSERT_TRUE(tester.pickDocument("backup.zip"));
  ASSERT_EQ(recorder.picks.size(), 2u);
  const std::string second = recorder.picks[1][0].path();
  EXPECT_NE(second, first);
  EXPECT_EQ(readFile(second), "changed");
  EXPECT_EQ(readFile(first), "zip bytes");
  EXPECT_EQ(recorder.cancels, 0);
}

TEST_F(DocumentPickerTest, CancellingOrDismissingThePickerTellsTheDelegateOnceAndCopiesNothing) {
  presentPicker();
  ASSERT_TRUE(tester.cancelDocumentPicker());
  EXPECT_EQ(recorder.cancels, 1);
  presentPicker();
  root->dismissViewControllerAnimated(true, nullptr);
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(recorder.cancels, 2);
  EXPECT_TRUE(recorder.picks.empty());
  // The temporary folder stays empty because copying starts only with a pick.
  EXPECT_EQ(describeTree(temporary.path()), "");
}

TEST_F(DocumentPickerTest, NamesThatAreNotOfferedSingleComponentsAreRefusedAndChangeNothing) {
  Error error;
  EXPECT_FALSE(SystemServices::shared().answerDocumentPicker("backup.zip", &error));
  EXPECT_EQ(error.code, system_errors::kNoRequest.code);

  presentPicker();
  struct Case {
    std::string name;
    long code;
  };
  // Form is judged before the offer: "folder/inner.zip" exists but fails for its slash, while
  // "folder" is a plain name that is not offered. The NUL case has length 15, which is 10 for
  // "backup.zip", 1 for the NUL and 4 for ".txt"; cut at the NUL it would name an offered file.
  const std::vector<Case> cases = {
      {"", system_errors::kBadName.code},
      {".", system_errors::kBadName.code},
      {"..", system_errors::kBadName.code},
      {"../backup.zip", system_errors::kBadName.code},
      {"folder/inner.zip", system_errors::kBadName.code},
      {std::string("backup.zip\0.txt", 15), system_errors::kBadName.code},
      {"missing.zip", system_errors::kNoSuchFile.code},
      {".hidden.zip", system_errors::kNoSuchFile.code},
      {"folder", system_errors::kNoSuchFile.code},
  };
  for (const auto& c : cases) {
    error = {};
    EXPECT_FALSE(SystemServices::shared().answerDocumentPicker(c.name, &error)) << c.name;
    EXPECT_EQ(error.domain, "SystemServices") << c.name;
    EXPECT_EQ(error.code, c.code) << c.name;
  }
  tester.pump(1);
  EXPECT_EQ(describeTree(temporary.path()), "");
  EXPECT_TRUE(recorder.picks.empty());
  EXPECT_EQ(recorder.cancels, 0);
  // After all the refusals the same picker still waits, so a valid name can be given without
  // presenting it again.
  ASSERT_TRUE(tester.offeredDocumentPicker().has_value());
  // The device's own answer, after all that, is taken.
  EXPECT_TRUE(SystemServices::shared().answerDocumentPicker("notes.txt", &error));
  // The answer went to `SystemServices` and not through the tester, so the test itself lets the
  // picker leave before it looks for the pick.
  ASSERT_TRUE(tester.settle());
  ASSERT_EQ(recorder.picks.size(), 1u);
  EXPECT_EQ(readFile(recorder.picks[0][0].path()), "some notes");
}

}  // namespace
}  // namespace tarsek::platform::uikit
