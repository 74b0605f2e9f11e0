#include "ui/log_list_view_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/uikit/activity_view_controller.h"
#include "platform/uikit/label.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/text_view.h"
#include "ui/testing/screen_fixture.h"

namespace tarsek::ui {
namespace {

namespace uikit = platform::uikit;
using tarsek::testing::exists;
using tarsek::testing::readFile;
using tarsek::testing::writeFile;
using uikit::testing::byTag;
using uikit::testing::byText;
using uikit::testing::byType;

constexpr const char* kBackupLog = "backup_2024-01-15_10-30-00.log";
constexpr const char* kLifecycleLog = "tarsek_lifecycle_2024-01-15.log";

class LogScreenTest : public testing::ScreenTest {
 protected:
  explicit LogScreenTest(uikit::UIUserInterfaceIdiom idiom = uikit::UIUserInterfaceIdiom::phone)
      : ScreenTest(idiom) {}

  std::string logPath(const std::string& name) const { return documents("BackupLogs/" + name); }
  // The log folder with an operation log of 1536 bytes, a lifecycle log, and a file that is
  // no log.
  void plantLogs() {
    writeFile(logPath(kBackupLog), std::string(1536, 'x'));
    writeFile(logPath(kLifecycleLog), "[10:30:00] started\n");
    writeFile(logPath("notes.txt"), "not a log");
  }
  void open() {
    screen = presentLogListViewController(*root, *manager);
    ASSERT_TRUE(tester.settle());
  }
  std::string countText() const {
    auto label = std::dynamic_pointer_cast<uikit::UILabel>(tester.one(byTag(999)));
    return label != nullptr ? label->text : "<no count label>";
  }
  // The main and detail texts of the rows that show, top to bottom.
  std::vector<std::pair<std::string, std::string>> rows() const {
    std::vector<std::pair<std::string, std::string>> shown;
    uikit::UITableView* table = screen->tableView();
    for (long row = 0; row < table->numberOfRowsInSection(0); ++row) {
      auto cell = table->cellForRowAtIndexPath({0, row});
      if (cell != nullptr) {
        shown.emplace_back(cell->textLabel()->text, cell->detailTextLabel()->text);
      }
    }
    return shown;
  }

  std::shared_ptr<LogListViewController> screen;
};

TEST(LogFileDisplayName, ReadableTimeComesFromTheOperationLogNameOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"backup_2024-01-15_10-30-00.log", "15/01/2024 10:30:00"},
      {"backup_2026-12-31_23-59-07.log", "31/12/2026 23:59:07"},
      // A fourth part is left out; only the third gives the time.
      {"backup_2024-01-15_10-30-00_2.log", "15/01/2024 10:30:00"},
      // The lifecycle log has three parts, but its second is no date.
      {"tarsek_lifecycle_2024-01-15.log", "tarsek_lifecycle_2024-01-15.log"},
      {"backup_2024-01-15.log", "backup_2024-01-15.log"},
      {"backup_2024-01_10-30-00.log", "backup_2024-01_10-30-00.log"},
      {"backup_2024-01-15-09_10-30-00.log", "backup_2024-01-15-09_10-30-00.log"},
      {"notes.log", "notes.log"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(LogListViewController::displayNameForLogFile(name), shown) << name;
  }
}

TEST_F(LogScreenTest, ListsTheLogFilesWithTheirTimesSizesAndCount) {
  plantLogs();
  open();
  auto* navigation = screen->navigationController();
  ASSERT_NE(navigation, nullptr);
  EXPECT_EQ(navigation->modalPresentationStyle, uikit::UIModalPresentationStyle::fullScreen);
  EXPECT_EQ(screen->userInterfaceStyle(), uikit::UIUserInterfaceStyle::dark);
  EXPECT_EQ(navigation->navigationBar()->titleLabel()->text, "Logs");
  EXPECT_EQ(screen->navigationItem().leftBarButtonItem->title, "Đóng");
  ASSERT_NE(screen->navigationItem().rightBarButtonItem(), nullptr);
  EXPECT_EQ(screen->navigationItem().rightBarButtonItem()->title, "Xóa tất cả");
  EXPECT_EQ(screen->navigationItem().rightBarButtonItem()->tintColor, uikit::UIColor::redColor());

  // notes.txt is no log: it is not listed.
  EXPECT_EQ(countText(), "2 bản ghi");
  auto shown = rows();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"15/01/2024 10:30:00", "1.5 KB"},
                       {"tarsek_lifecycle_2024-01-15.log", "0.0 KB"},
                   }));
  auto cell = screen->tableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->frame().size.height, 60);
  auto accessory = std::dynamic_pointer_cast<uikit::UILabel>(cell->accessoryView());
  ASSERT_NE(accessory, nullptr);
  EXPECT_EQ(accessory->text, "›");
  EXPECT_EQ(cell->textLabel()->textColor, uikit::UIColor::whiteColor());
  EXPECT_EQ(cell->textLabel()->font.pointSize, 15);
  EXPECT_EQ(cell->detailTextLabel()->font.pointSize, 13);

  // A log written after the list was loaded shows when the screen appears again.
  writeFile(logPath("backup_2024-01-16_08-00-00.log"), "x");
  screen->beginAppearanceTransition(false, false);
  screen->endAppearanceTransition();
  screen->beginAppearanceTransition(true, false);
  screen->endAppearanceTransition();
  pump();
  EXPECT_EQ(countText(), "3 bản ghi");
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(LogScreenTest, AnEmptyFolderShowsNoRowsAndClearingAllDoesNothing) {
  open();
  EXPECT_EQ(countText(), "0 bản ghi");
  EXPECT_TRUE(rows().empty());
  ASSERT_TRUE(tester.tap(byText("Xóa tất cả")));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(tester.offeredAlert(), std::nullopt);
}

TEST_F(LogScreenTest, TheDetailShowsTheFileInMenloAndAnUnreadableOneSaysSo) {
  plantLogs();
  const std::string text =
      "=== Backup/Restore Log ===\nStarted: 15/01/2024 10:30:00\n\n"
      "[10:30:01] ✅ Đã xong\n";
  writeFile(logPath(kBackupLog), text);
  open();
  ASSERT_TRUE(tester.tap(byText("15/01/2024 10:30:00")));
  ASSERT_TRUE(tester.settle());
  auto textView = std::dynamic_pointer_cast<uikit::UITextView>(
      tester.one(byType<uikit::UITextView>("UITextView")));
  ASSERT_NE(textView, nullptr);
  EXPECT_EQ(textView->text, text);
  EXPECT_EQ(textView->font.fontName, "Menlo");
  EXPECT_EQ(textView->font.pointSize, 11);
  EXPECT_FALSE(textView->editable);
  EXPECT_EQ(textView->textColor, uikit::UIColor::colorWithWhite(0.8, 1));
  EXPECT_EQ(textView->backgroundColor(), uikit::UIColor::colorWithWhite(0.05, 1));
  // 10 points of margin on every side of the detail screen's view.
  const uikit::CGRect area = textView->superview()->bounds();
  EXPECT_EQ(textView->frame(), uikit::CGRectInset(area, 10, 10));
  EXPECT_NE(tester.one(byText("Chi tiết log")), nullptr);

  ASSERT_TRUE(tester.tap(byText("← Quay lại")));
  ASSERT_TRUE(tester.settle());
  EXPECT_TRUE(tester.findAll(byType<uikit::UITextView>("UITextView")).empty());
  EXPECT_EQ(screen->navigationController()->presentedViewController(), nullptr);

  // Deleted outside the screen after the list was loaded; a file that is no UTF-8 text.
  ASSERT_TRUE(posix.removeItem(logPath(kBackupLog)));
  writeFile(logPath(kLifecycleLog), "\xff\xfe broken");
  for (const char* row : {"15/01/2024 10:30:00", kLifecycleLog}) {
    ASSERT_TRUE(tester.tap(byText(row)));
    ASSERT_TRUE(tester.settle());
    auto unreadable = std::dynamic_pointer_cast<uikit::UITextView>(
        tester.one(byType<uikit::UITextView>("UITextView")));
    ASSERT_NE(unreadable, nullptr);
    EXPECT_EQ(unreadable->text, "Không thể đọc file log") << row;
    ASSERT_TRUE(tester.tap(byText("← Quay lại")));
    ASSERT_TRUE(tester.settle());
  }
}

TEST_F(LogScreenTest, SwipingDeletesOneFileAndItsRow) {
  plantLogs();
  open();
  ASSERT_TRUE(tester.swipeToDelete(byText("15/01/2024 10:30:00")));
  ASSERT_TRUE(tester.settle());
  EXPECT_FALSE(exists(logPath(kBackupLog)));
  EXPECT_TRUE(exists(logPath(kLifecycleLog)));
  EXPECT_EQ(countText(), "1 bản ghi");
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{
                        {"tarsek_lifecycle_2024-01-15.log", "0.0 KB"}}));
  ASSERT_EQ(logger.logItems().size(), 1u);
  EXPECT_EQ(logger.logItems()[0].fileName, kLifecycleLog);
  // The confirmation of the swipe reads "Xóa".
  EXPECT_EQ(screen->titleForDeleteConfirmationButtonForRowAtIndexPath(*screen->tableView(), {0, 0}),
            "Xóa");
}

TEST_F(LogScreenTest, ClearingAllAsksFirstAndRemovesTheCurrentLogToo) {
  plantLogs();
  logger.addLog("=== Starting Optimized Backup ===");
  const std::string current = *logger.currentLogFile();
  open();
  EXPECT_EQ(countText(), "3 bản ghi");

  ASSERT_TRUE(tester.tap(byText("Xóa tất cả")));
  ASSERT_TRUE(tester.settle());
  auto offer = tester.offeredAlert();
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->title, "Xóa tất cả log");
  EXPECT_EQ(offer->message, "Bạn có chắc muốn xóa 3 bản ghi?");
  EXPECT_EQ(offer->actions, (std::vector<uikit::testing::AlertOffer::Action>{
                                {"Hủy", "cancel", true}, {"Xóa", "destructive", true}}));
  ASSERT_TRUE(tester.chooseAction("Hủy"));
  EXPECT_TRUE(exists(current));
  EXPECT_TRUE(exists(logPath(kBackupLog)));
  EXPECT_EQ(countText(), "3 bản ghi");
  EXPECT_EQ(rows().size(), 3u);

  ASSERT_TRUE(tester.tap(byText("Xóa tất cả")));
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  for (const std::string& gone : {current, logPath(kBackupLog), logPath(kLifecycleLog)}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_TRUE(exists(logPath("notes.txt")));
  EXPECT_EQ(countText(), "0 bản ghi");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(logger.logItems().empty());
  // Later lines of this run reach only memory.
  logger.addLog("after");
  EXPECT_FALSE(exists(current));
  EXPECT_EQ(logger.logs().back().substr(logger.logs().back().size() - 5), "after");
}

TEST_F(LogScreenTest, ClosingTakesTheDetailAndItsShareSheetAlong) {
  plantLogs();
  open();
  ASSERT_TRUE(tester.tap(byText("15/01/2024 10:30:00")));
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(tester.tap(byText("Share")));
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(tester.offeredShare().has_value());
  // Over the dark detail screen, the sheet is dark.
  EXPECT_EQ(tester.one(uikit::testing::byTestId("share.sheet"))->backgroundColor(),
            uikit::UIColor::colorWithRed(28.0 / 255, 28.0 / 255, 30.0 / 255, 1));
  screen->dismissSelf();
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(tester.offeredShare(), std::nullopt);
  EXPECT_TRUE(tester.findAll(byType<uikit::UITextView>("UITextView")).empty());
  EXPECT_TRUE(tester.findAll(byTag(999)).empty());

  // Without a detail, "Đóng" closes the screen.
  open();
  ASSERT_TRUE(tester.tap(byText("Đóng")));
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

class LogShareTest : public LogScreenTest,
                     public ::testing::WithParamInterface<uikit::UIUserInterfaceIdiom> {
 protected:
  LogShareTest() : LogScreenTest(GetParam()) {}
};

TEST_P(LogShareTest, ShareOffersTheShownFileAndSavesItToFiles) {
  tarsek::testing::TempDir filesFolder;
  uikit::SystemServices::shared().setFilesFolder(filesFolder.path());
  plantLogs();
  writeFile(logPath(kLifecycleLog), "lifecycle lines\n");
  open();
  ASSERT_TRUE(tester.tap(byText(kLifecycleLog)));
  ASSERT_TRUE(tester.settle());
  auto shareButton = tester.one(byText("Share"));
  ASSERT_NE(shareButton, nullptr);
  const uikit::CGRect button = shareButton->convertRectToView(shareButton->bounds(), nullptr);
  ASSERT_TRUE(tester.tap(byText("Share")));
  ASSERT_TRUE(tester.settle());
  const auto share = tester.offeredShare();
  ASSERT_TRUE(share.has_value());
  if (GetParam() == uikit::UIUserInterfaceIdiom::pad) {
    // The popover hangs below the button it was opened from.
    auto sheetBox = tester.one(uikit::testing::byTestId("share.sheet"));
    ASSERT_NE(sheetBox, nullptr);
    const uikit::CGRect box = sheetBox->convertRectToView(sheetBox->bounds(), nullptr);
    EXPECT_GE(box.minY(), button.maxY());
    EXPECT_LT(box.minX(), button.maxX());
    EXPECT_GT(box.maxX(), button.minX());
  }
  ASSERT_EQ(share->items.size(), 1u);
  EXPECT_EQ(share->items[0].kind, "file");
  EXPECT_EQ(share->items[0].name, kLifecycleLog);
  ASSERT_TRUE(tester.answerShare("Save to Files"));
  EXPECT_EQ(readFile(filesFolder / kLifecycleLog), "lifecycle lines\n");
  // The detail screen stays after the sheet has gone.
  EXPECT_NE(tester.one(byText("Chi tiết log")), nullptr);
}

INSTANTIATE_TEST_SUITE_P(PhoneAndTablet, LogShareTest,
                         ::testing::Values(uikit::UIUserInterfaceIdiom::phone,
                                           uikit::UIUserInterfaceIdiom::pad));

}  // namespace
}  // namespace tarsek::ui
