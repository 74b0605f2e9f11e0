#include "ui/cleanup_view_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "housekeeping/operation_lock.h"
#include "platform/testing/fault_injecting_file_manager.h"
#include "platform/uikit/label.h"
#include "platform/uikit/navigation_controller.h"
#include "platform/uikit/screen.h"
#include "ui/testing/screen_fixture.h"

namespace tarsek::ui {
namespace {

namespace uikit = platform::uikit;
using platform::FaultInjectingFileManager;
using tarsek::testing::exists;
using tarsek::testing::writeFile;
using uikit::testing::byText;
using uikit::testing::byType;

// The status colours, compared exactly with the label's textColor. Yellow goes with a running scan
// or deletion, green with a scan that found nothing or a deletion without failures, orange with
// leftovers found or some deletions failed.
const uikit::UIColor kYellow = uikit::UIColor::colorWithRed(1, 0.8, 0, 1);
const uikit::UIColor kGreen = uikit::UIColor::colorWithRed(0.2, 0.8, 0.4, 1);
const uikit::UIColor kOrange = uikit::UIColor::colorWithRed(1, 0.5, 0, 1);

class CleanupScreenTest : public testing::ScreenTest {
 protected:
  // Taps the pending folders' retry and waits for the alert of a retry that left some.
  bool retryUntilPartlyDone() {
    return tester.tap(byText("🔄 Thử xóa lại các thư mục này")) &&
           tester.advanceUntil(
               [this] {
                 auto offer = tester.offeredAlert();
                 return offer.has_value() && offer->title == "⚠️ Một phần thành công";
               },
               2);
  }
  // A file of `size` bytes in the backup root.
  std::string plant(const std::string& name, size_t size) {
    const std::string path = documents(name);
    writeFile(path, std::string(size, 'j'));
    return path;
  }
  // Presents the screen and lets its first scan finish.
  void open() {
    screen = presentCleanupViewController(*root, *manager);
    pump();
    ASSERT_TRUE(tester.settle());
  }
  std::string status() const { return screen->statusLabel()->text; }
  // The name line of each row, top to bottom.
  std::vector<std::string> rowNames() const {
    std::vector<std::string> names;
    for (long row = 0; row < screen->tableView()->numberOfRowsInSection(0); ++row) {
      names.push_back(rowLabel(row, 0));
    }
    return names;
  }
  // The text of label `index` (0 name, 1 size, 2 reason) of a row that shows.
  std::string rowLabel(long row, size_t index) const {
    auto cell = screen->tableView()->cellForRowAtIndexPath({0, row});
    if (cell == nullptr) {
      return "<row not shown>";
    }
    std::vector<uikit::UILabel*> labels;
    for (const auto& sub : cell->subviews()) {
      if (auto* label = dynamic_cast<uikit::UILabel*>(sub.get());
          label != nullptr && label != cell->textLabel()) {
        labels.push_back(label);
      }
    }
    return index < labels.size() ? labels[index]->text : "<no label>";
  }
  bool ticked(long row) const {
    auto cell = screen->tableView()->cellForRowAtIndexPath({0, row});
    return cell != nullptr && cell->accessoryType == uikit::UITableViewCellAccessoryType::checkmark;
  }
  void tapRow(const std::string& name) { ASSERT_TRUE(tester.tap(byText("🗑 " + name))); }
  // Ticks the rows, asks for their deletion and confirms it; the deletion is then under way.
  void deleteTicked(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      tapRow(name);
    }
    ASSERT_TRUE(tester.tap(byText("🗑️ Xóa (" + std::to_string(names.size()) + ")")));
    ASSERT_TRUE(tester.settle());
    const auto offer = tester.offeredAlert();
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->title, "Xác nhận xóa");
    EXPECT_EQ(offer->message, "Bạn có chắc chắn muốn xóa " + std::to_string(names.size()) +
                                  " file/thư mục đã chọn?");
    EXPECT_EQ(offer->actions, (std::vector<uikit::testing::AlertOffer::Action>{
                                  {"Hủy", "cancel", true}, {"Xóa", "destructive", true}}));
    ASSERT_TRUE(tester.chooseAction("Xóa"));
  }

  std::shared_ptr<CleanupViewController> screen;
};

TEST_F(CleanupScreenTest, OpeningScansAtOnceAndAnEmptyRootShowsTheEmptyState) {
  screen = presentCleanupViewController(*root, *manager);
  // The scan starts as the screen loads, before anything is shown of its result.
  ASSERT_TRUE(screen->isViewLoaded());
  // The scan's outcome reaches the views through the main queue, which has not been run since the
  // screen was presented, so the in-progress state can be checked here without racing the scan.
  EXPECT_EQ(status(), "Đang quét...");
  EXPECT_EQ(screen->statusLabel()->textColor, kYellow);
  EXPECT_TRUE(screen->spinner()->isAnimating());
  EXPECT_TRUE(screen->scanButton()->isHidden());
  EXPECT_TRUE(screen->emptyStateLabel()->isHidden());
  ASSERT_TRUE(tester.settle());

  EXPECT_EQ(screen->navigationController()->navigationBar()->titleLabel()->text,
            "🧹 Dọn dẹp file rác");
  EXPECT_EQ(screen->navigationController()->modalPresentationStyle,
            uikit::UIModalPresentationStyle::fullScreen);
  EXPECT_EQ(screen->userInterfaceStyle(), uikit::UIUserInterfaceStyle::dark);
  EXPECT_EQ(status(), "Hoàn tất quét");
  EXPECT_EQ(screen->statusLabel()->textColor, kGreen);
  EXPECT_FALSE(screen->spinner()->isAnimating());
  EXPECT_FALSE(screen->emptyStateLabel()->isHidden());
  EXPECT_EQ(screen->emptyStateLabel()->text, "✨ Không tìm thấy file rác\n\nTất cả đều sạch sẽ!");
  EXPECT_FALSE(screen->scanButton()->isHidden());
  EXPECT_TRUE(screen->tableView()->isHidden());
  EXPECT_NE(tester.one(byText("Tìm và xóa các file/thư mục backup chưa hoàn thiện")), nullptr);
  // No folder is pending: no card.
  EXPECT_EQ(screen->pendingSection(), nullptr);
  EXPECT_TRUE(tester.findAll(byText("🔄 Thử xóa lại các thư mục này")).empty());
  EXPECT_FALSE(screen->cleanButton()->isEnabled());
  EXPECT_EQ(screen->cleanButton()->currentTitle(), "🗑️ Xóa đã chọn");

  ASSERT_TRUE(tester.tap(byText("Đóng")));
  ASSERT_TRUE(tester.settle());
  // Closing must take the navigation container away as well, since that is what the root
  // presented.
  EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(CleanupScreenTest, ListsTheJunkWithIconsSizesReasonsAndTotal) {
  // A folder is listed as one item with the size of its contents: 3000 bytes / 1024 = 2.93, shown
  // as 2.9 KB.
  writeFile(documents("tarsekbackup_staging/a.db"), std::string(3000, 'f'));
  plant("x.tarsekbackup", 2000);
  plant("a.tmp", 100);
  plant(".ghost.meta", 4);
  plant(".hidden", 10);
  plant("notes.txt", 50);  // the host's own: not junk
  open();
  // 3000 + 2000 + 100 + 4 + 10 = 5114 bytes, and 5114 / 1024 = 4.99, shown as 5.0 KB. Counting
  // notes.txt would give 5164 bytes, which also rounds to 5.0 KB, so it is the count of 5 that
  // proves the file was left out.
  EXPECT_EQ(status(), "Tìm thấy 5 file/thư mục rác • Tổng: 5.0 KB");
  EXPECT_EQ(screen->statusLabel()->textColor, kOrange);
  EXPECT_FALSE(screen->tableView()->isHidden());
  EXPECT_TRUE(screen->emptyStateLabel()->isHidden());
  ASSERT_EQ(screen->orphanedItems().size(), 5u);

  struct Row {
    std::string name;
    std::string size;
    std::string reason;
  };
  // Keyed by item name, so this test does not depend on the row order. Each kind of leftover has
  // its own icon and reason.
  const std::vector<std::pair<std::string, Row>> expected = {
      {"tarsekbackup_staging",
       {"📁 tarsekbackup_staging", "📦 2.9 KB", "💡 Thư mục tạm từ quá trình backup/restore"}},
      {"x.tarsekbackup", {"⚠️ x.tarsekbackup", "📦 2.0 KB", "💡 Không có file .meta tương ứng"}},
      {"a.tmp", {"🗑 a.tmp", "📦 100 B", "💡 File tạm thời"}},
      {".ghost.meta", {"📋 .ghost.meta", "📦 4 B", "💡 File meta không hợp lệ"}},
      {".hidden", {"📄 .hidden", "📦 10 B", "💡 File ẩn không xác định"}},
  };
  for (long row = 0; row < 5; ++row) {
    const std::string name = screen->orphanedItems()[static_cast<size_t>(row)].at("name");
    const auto it = std::find_if(expected.begin(), expected.end(),
                                 [&name](const auto& entry) { return entry.first == name; });
    ASSERT_NE(it, expected.end()) << name;
    EXPECT_EQ(rowLabel(row, 0), it->second.name);
    EXPECT_EQ(rowLabel(row, 1), it->second.size);
    EXPECT_EQ(rowLabel(row, 2), it->second.reason);
    // Checks the height twice: what the delegate answers, and what the table really laid out from
    // it.
    EXPECT_EQ(screen->heightForRowAtIndexPath(*screen->tableView(), {0, row}), 85) << name;
    EXPECT_EQ(screen->tableView()->rectForRowAtIndexPath({0, row}).size.height, 85) << name;
    EXPECT_FALSE(ticked(row));
  }
}

TEST_F(CleanupScreenTest, TicksCountOnTheDeleteButton) {
  plant("a.tmp", 300);
  plant("b.tmp", 200);
  plant("c.tmp", 100);
  open();
  // Largest first: 300, 200, then 100 bytes.
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"🗑 a.tmp", "🗑 b.tmp", "🗑 c.tmp"}));
  tapRow("a.tmp");
  tapRow("c.tmp");
  EXPECT_TRUE(ticked(0));
  EXPECT_FALSE(ticked(1));
  EXPECT_TRUE(ticked(2));
  EXPECT_TRUE(screen->cleanButton()->isEnabled());
  EXPECT_EQ(screen->cleanButton()->currentTitle(), "🗑️ Xóa (2)");
  EXPECT_EQ(screen->cleanButton()->backgroundColor(), uikit::UIColor::redColor());
  // Row 1 lies between the two ticked rows, so a result that took a range or simply the first two
  // rows would show up here.
  EXPECT_EQ(screen->selectedPaths(),
            (std::vector<std::string>{documents("a.tmp"), documents("c.tmp")}));

  // A second tap on each row takes its tick away, which must bring back the button's plain title
  // and its disabled look.
  tapRow("a.tmp");
  tapRow("c.tmp");
  EXPECT_FALSE(ticked(0));
  EXPECT_FALSE(ticked(2));
  EXPECT_FALSE(screen->cleanButton()->isEnabled());
  EXPECT_EQ(screen->cleanButton()->currentTitle(), "🗑️ Xóa đã chọn");
  EXPECT_NE(screen->cleanButton()->backgroundColor(), uikit::UIColor::redColor());
  // With nothing ticked, asking to delete asks nothing.
  screen->cleanupSelectedItems();
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(tester.offeredAlert(), std::nullopt);
}

TEST_F(CleanupScreenTest, DeletionCountsSuccessesAndFailuresThenRescans) {
  struct Case {
    const char* failing;  // the item whose removal fails; null: none
    const char* status;
    uikit::UIColor colour;
    // What the rescan should list; an empty list also selects the "nothing found" status further
    // down.
    std::vector<std::string> rowsAfterRescan;
  };
  const std::vector<Case> cases = {
      {nullptr, "✅ Đã xóa 3 file/thư mục", kGreen, {}},
      {"b.tmp", "⚠️ Xóa 2 thành công, 1 thất bại", kOrange, {"🗑 b.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The cases share one fixture, so each starts by dropping the faults of the one before.
    files.clearFaults();
    if (c.failing != nullptr) {
      files.failOn(FaultInjectingFileManager::Op::remove, c.failing);
    }
    plant("a.tmp", 300);
    plant("b.tmp", 200);
    plant("c.tmp", 100);
    open();
    deleteTicked({"a.tmp", "b.tmp", "c.tmp"});
    pump();
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(screen->statusLabel()->textColor, c.colour);
    // The ticks go even when an item failed. The failed item comes back unticked with the rescan
    // and has to be chosen again.
    EXPECT_TRUE(screen->selectedIndexPaths().empty());
    EXPECT_FALSE(screen->cleanButton()->isEnabled());
    EXPECT_EQ(screen->cleanButton()->currentTitle(), "🗑️ Xóa đã chọn");
    EXPECT_FALSE(exists(documents("a.tmp")));
    EXPECT_FALSE(exists(documents("c.tmp")));
    EXPECT_EQ(exists(documents("b.tmp")), c.failing != nullptr);

    // The rescan comes 1.5 seconds after the result, not before.
    pump(1.4);
    EXPECT_EQ(status(), c.status);
    // The list is deliberately stale here: a.tmp and c.tmp are gone from disk, yet all three rows
    // stay until the rescan, so the result can be read first.
    EXPECT_EQ(screen->orphanedItems().size(), 3u);
    // 1.4 + 0.1 reaches the 1.5 seconds. In the failing case only b.tmp is left, hence 1 item and
    // 200 B.
    pump(0.1);
    EXPECT_EQ(rowNames(), c.rowsAfterRescan);
    EXPECT_EQ(status(), c.rowsAfterRescan.empty() ? "Hoàn tất quét"
                                                  : "Tìm thấy 1 file/thư mục rác • Tổng: 200 B");

    // The next case presents a new screen from the same root, so this one has to be fully closed
    // first.
    screen->goBack();
    ASSERT_TRUE(tester.settle());
    // In the failing case b.tmp is still there and would linger in the root. In the other case it
    // is already gone, which is why the result of the removal is ignored.
    files.clearFaults();
    (void)posix.removeItem(documents("b.tmp"));
  }
}

TEST_F(CleanupScreenTest, WhileAnOperationRunsNothingIsDeletedAndTheScreenSaysTheHostIsBusy) {
  // Another process of the host runs a backup whose staging folder lies in the root.
  OperationLock running{posix, testHost.host().temporaryDirectory()};
  auto hold = running.tryAcquire(nullptr);
  ASSERT_NE(hold, nullptr);
  const std::string staging = documents("tarsekbackup_Notes_20240115-103000");
  running.recordWorkingItem(staging);
  writeFile(staging + "/Documents/a.txt", "copying");
  plant("a.tmp", 10);
  open();
  // Its staging folder is no leftover: it is not offered at all.
  EXPECT_EQ(rowNames(), std::vector<std::string>{"🗑 a.tmp"});
  EXPECT_TRUE(tester.findAll(byText("📁 tarsekbackup_Notes_20240115-103000")).empty());
  EXPECT_EQ(status(), "Tìm thấy 1 file/thư mục rác • Tổng: 10 B");
  tapRow("a.tmp");
  ASSERT_TRUE(tester.tap(byText("🗑️ Xóa (1)")));
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  pump();
  EXPECT_EQ(status(),
            "Đang có thao tác sao lưu, khôi phục hoặc nhập khác đang chạy. Vui lòng đợi!");
  EXPECT_TRUE(exists(staging + "/Documents/a.txt"));
  EXPECT_TRUE(exists(documents("a.tmp")));

  // Once it is over, the leftover goes, and what the operation left behind is offered.
  hold.reset();
  pump(1.5);
  ASSERT_TRUE(tester.tap(byText("🔍 Quét lại")));
  pump();
  ASSERT_TRUE(tester.settle());
  EXPECT_EQ(rowNames(),
            (std::vector<std::string>{"📁 tarsekbackup_Notes_20240115-103000", "🗑 a.tmp"}));
  tapRow("a.tmp");
  ASSERT_TRUE(tester.tap(byText("🗑️ Xóa (1)")));
  ASSERT_TRUE(tester.settle());
  ASSERT_TRUE(tester.chooseAction("Xóa"));
  pump();
  EXPECT_EQ(status(), "✅ Đã xóa 1 file/thư mục");
  EXPECT_FALSE(exists(documents("a.tmp")));
}

TEST_F(CleanupScreenTest, ARescanDuringTheDeletionDoesNotChangeWhatIsDeleted) {
  plant("a.tmp", 400);
  plant("b.tmp", 300);
  plant("c.tmp", 200);
  plant("d.tmp", 100);
  open();
  // Set before the deletion starts. a.tmp is the largest and thus the first path, so the deletion
  // stops with b.tmp and c.tmp still to do.
  holding.holdRemovalOf("a.tmp");
  deleteTicked({"a.tmp", "b.tmp", "c.tmp"});
  pump();
  ASSERT_TRUE(holding.isHolding());
  EXPECT_EQ(status(), "Đang xóa...");
  EXPECT_EQ(screen->statusLabel()->textColor, kYellow);

  // A larger leftover turns up; the rescan puts it first and clears the ticks, and the user
  // ticks it, while the first deletion still waits.
  plant("e.tmp", 1000);
  ASSERT_TRUE(tester.tap(byText("🔍 Quét lại")));
  pump();
  // The rows have moved under the running deletion. It was confirmed for rows 0 to 2, then a, b
  // and c, but those rows now hold e, a and b. Deleting by row number from here on would remove
  // e.tmp and spare c.tmp.
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"🗑 e.tmp", "🗑 a.tmp", "🗑 b.tmp",
                                                  "🗑 c.tmp", "🗑 d.tmp"}));
  tapRow("e.tmp");
  // The title follows the ticks even while a deletion runs; only the enabled state depends on
  // whether one is under way.
  EXPECT_EQ(screen->cleanButton()->currentTitle(), "🗑️ Xóa (1)");
  // No second deletion while the first runs.
  EXPECT_FALSE(screen->cleanButton()->isEnabled());

  holding.release();
  pump();
  // The count is that of the confirmed paths, unaffected by the tick set on e.tmp in the meantime.
  EXPECT_EQ(status(), "✅ Đã xóa 3 file/thư mục");
  for (const char* gone : {"a.tmp", "b.tmp", "c.tmp"}) {
    EXPECT_FALSE(exists(documents(gone))) << gone;
  }
  EXPECT_TRUE(exists(documents("d.tmp")));
  EXPECT_TRUE(exists(documents("e.tmp")));
  pump(1.5);
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"🗑 e.tmp", "🗑 d.tmp"}));
}

TEST_F(CleanupScreenTest, PendingCardCountsThePendingFolders) {
  // The folders are only recorded, not created on disk: the card counts the manager's pending
  // list, not what a scan finds.
  manager->markFolderForCleanup(documents(".trash_tarsekbackup_1_1705314000"));
  manager->markFolderForCleanup(documents(".trash_tarsekbackup_2_1705314001"));
  open();
  ASSERT_NE(screen->pendingSection(), nullptr);
  ASSERT_NE(screen->pendingLabel(), nullptr);
  EXPECT_EQ(screen->pendingLabel()->text,
            "2 thư mục không xóa được\nCác thư mục này bị \"stuck\" trong hệ thống");
  EXPECT_NE(tester.one(byText("⚠️")), nullptr);
  EXPECT_EQ(screen->retryCleanupButton()->currentTitle(), "🔄 Thử xóa lại các thư mục này");
  EXPECT_GT(screen->pendingSection()->layer().borderWidth, 0);
  EXPECT_GT(screen->pendingSection()->layer().cornerRadius, 0);
  // The status and the buttons sit below the card.
  EXPECT_GE(screen->statusLabel()->frame().minY(), screen->pendingSection()->frame().maxY());
}

TEST_F(CleanupScreenTest, ARetryThatClearsEverythingFadesTheCardOut) {
  const std::string trash = documents(".trash_tarsekbackup_1_1705314000");
  // One pending folder really exists and the other does not, so the retry has to treat a missing
  // folder as done for the list to become empty.
  writeFile(trash + "/Library/a.db", "data");
  manager->markFolderForCleanup(trash);
  manager->markFolderForCleanup(documents("tarsekbackup_gone"));  // already gone
  plant("z.tmp", 10);
  open();
  // The trash folder is junk too while it is there.
  EXPECT_EQ(screen->orphanedItems().size(), 2u);
  // The retry concerns pending folders only. This ticked file must survive it, and it is indeed
  // the one row left at the end.
  tapRow("z.tmp");
  ASSERT_TRUE(tester.tap(byText("🔄 Thử xóa lại các thư mục này")));
  pump();
  auto waiting = tester.offeredAlert();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->title, "Đang xóa...");
  EXPECT_EQ(waiting->message, "Vui lòng đợi");
  // The waiting alert offers no action, so the user cannot dismiss it while the retry is under
  // way.
  EXPECT_TRUE(waiting->actions.empty());
  EXPECT_FALSE(screen->retryCleanupButton()->isEnabled());
  EXPECT_EQ(screen->retryCleanupButton()->alpha(), 0.5);
  pump(0.4);
  EXPECT_TRUE(exists(trash));  // the retry waits half a second

  // Time has to pass for the half-second delay, the retry itself and the change of alerts, so this
  // steps forward until the new title appears, for 2 seconds at most.
  ASSERT_TRUE(tester.advanceUntil(
      [this] {
        auto offer = tester.offeredAlert();
        return offer.has_value() && offer->title == "✅ Thành công";
      },
      2));
  EXPECT_EQ(tester.offeredAlert()->message, "Đã xóa tất cả thư mục pending!");
  EXPECT_FALSE(exists(trash));
  EXPECT_TRUE(manager->pendingCleanupFolders().empty());
  // The stored entry is removed altogether, not left behind as an empty list.
  EXPECT_FALSE(defaults.objectForKey("PendingCleanupFolders").has_value());
  // The card fades out, then goes, and the screen is built again without it.
  uikit::UIView* card = screen->pendingSection();
  ASSERT_NE(card, nullptr);
  // Alpha is 0 as soon as the fade has been started, while the card stays in place until the fade
  // ends. The two checks therefore tell fading from removal.
  EXPECT_EQ(card->alpha(), 0);
  ASSERT_TRUE(tester.advanceUntil([this] { return screen->pendingSection() == nullptr; }, 1));
  EXPECT_TRUE(tester.findAll(byText("🔄 Thử xóa lại các thư mục này")).empty());
  ASSERT_TRUE(tester.chooseAction("OK"));
  ASSERT_TRUE(tester.settle());
  // The rescan after the retry finds only the leftover file.
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"🗑 z.tmp"}));
  EXPECT_EQ(status(), "Tìm thấy 1 file/thư mục rác • Tổng: 10 B");
  // The space of the card is given back: the status line, which sits below the card while there is
  // one, moves up near the top.
  EXPECT_LT(screen->statusLabel()->frame().minY(), 100);
}

TEST_F(CleanupScreenTest, ARetryThatLeavesAFolderSaysHowManyAndCanBeTriedAgain) {
  const std::string stuck = documents(".trash_stuck_1705314000");
  writeFile(stuck + "/a.db", "data");
  manager->markFolderForCleanup(stuck);
  open();
  files.failOn(FaultInjectingFileManager::Op::remove, "stuck");
  files.failOn(FaultInjectingFileManager::Op::move, "stuck");
  ASSERT_TRUE(retryUntilPartlyDone());
  EXPECT_EQ(tester.offeredAlert()->message,
            "Còn 1 thư mục không xóa được.\n\nHãy khởi động lại app và thử lại sau.");
  ASSERT_TRUE(tester.chooseAction("OK"));
  ASSERT_TRUE(tester.settle());
  ASSERT_NE(screen->pendingSection(), nullptr);
  EXPECT_EQ(screen->pendingLabel()->text, "1 thư mục vẫn không xóa được\nThử khởi động lại app");
  EXPECT_TRUE(screen->retryCleanupButton()->isEnabled());
  EXPECT_EQ(screen->retryCleanupButton()->alpha(), 1);
  EXPECT_EQ(manager->pendingCleanupFolders(), std::vector<std::string>{stuck});

  // While another operation holds the host the retry touches nothing and says why.
  files.clearFaults();
  OperationLock running{posix, testHost.host().temporaryDirectory()};
  auto hold = running.tryAcquire(nullptr);
  ASSERT_NE(hold, nullptr);
  ASSERT_TRUE(retryUntilPartlyDone());
  EXPECT_EQ(tester.offeredAlert()->message,
            "Đang có thao tác sao lưu, khôi phục hoặc nhập khác đang chạy. Vui lòng đợi!");
  ASSERT_TRUE(tester.chooseAction("OK"));
  ASSERT_TRUE(tester.settle());
  EXPECT_TRUE(exists(stuck + "/a.db"));
  EXPECT_EQ(manager->pendingCleanupFolders(), std::vector<std::string>{stuck});
}

TEST_F(CleanupScreenTest, RotatingRebuildsTheScreenWithItsState) {
  plant("a.tmp", 300);
  plant("b.tmp", 200);
  plant("c.tmp", 100);
  open();
  tapRow("a.tmp");
  tapRow("b.tmp");
  const uikit::UILabel* before = screen->statusLabel();
  const std::string statusBefore = status();

  uikit::UIDevice::currentDevice().setOrientation(uikit::UIDeviceOrientation::landscapeLeft);
  pump();
  ASSERT_NE(screen->statusLabel(), before);  // built again
  const uikit::CGFloat width = screen->view()->bounds().size.width;
  EXPECT_EQ(width, uikit::UIScreen::mainScreen().bounds().size.width);
  EXPECT_EQ(screen->cleanButton()->frame().maxX(),
            width - uikit::UIScreen::mainScreen().safeAreaInsets().right - 20);
  EXPECT_EQ(status(), statusBefore);
  EXPECT_EQ(screen->statusLabel()->textColor, kOrange);
  EXPECT_FALSE(screen->spinner()->isAnimating());
  EXPECT_FALSE(screen->scanButton()->isHidden());
  EXPECT_FALSE(screen->tableView()->isHidden());
  EXPECT_TRUE(screen->emptyStateLabel()->isHidden());
  // The landscape screen is short: the third row is below the fold.
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 3);
  EXPECT_EQ(rowLabel(0, 0), "🗑 a.tmp");
  EXPECT_EQ(rowLabel(1, 0), "🗑 b.tmp");
  EXPECT_TRUE(ticked(0));
  EXPECT_TRUE(ticked(1));
  EXPECT_EQ(screen->selectedIndexPaths(), (std::set<uikit::NSIndexPath>{{0, 0}, {0, 1}}));
  EXPECT_TRUE(screen->cleanButton()->isEnabled());
  EXPECT_EQ(screen->cleanButton()->currentTitle(), "🗑️ Xóa (2)");
  EXPECT_EQ(tester.findAll(byText("Tìm và xóa các file/thư mục backup chưa hoàn thiện")).size(),
            1u);

  // A ticked row that the rebuilt list shows selected unticks with one tap.
  tapRow("a.tmp");
  EXPECT_FALSE(ticked(0));
  EXPECT_EQ(screen->cleanButton()->currentTitle(), "🗑️ Xóa (1)");

  // A change that leaves the size as it was rebuilds nothing.
  const uikit::UILabel* rebuilt = screen->statusLabel();
  uikit::UIDevice::currentDevice().setOrientation(uikit::UIDeviceOrientation::landscapeRight);
  pump();
  EXPECT_EQ(screen->statusLabel(), rebuilt);
}

TEST_F(CleanupScreenTest, RowsAndButtonsKeepInsideTheSafeAreaBeforeAndAfterATurn) {
  // Names longer than any row is wide: both end in "…", the ticked one and the other.
  std::string stem;
  for (int i = 0; i < 12; ++i) {
    stem += "ban-sao-luu-";
  }
  const std::string ticked = stem + "a.tmp";
  const std::string unticked = stem + "b.tmp";
  plant(ticked, 200);
  plant(unticked, 100);
  const auto inScreen = [](const uikit::UIView& view) {
    return view.convertRectToView(view.bounds(), nullptr);
  };
  const auto expectInside = [&] {
    const uikit::CGRect bounds = uikit::UIScreen::mainScreen().bounds();
    const uikit::UIEdgeInsets safe = uikit::UIScreen::mainScreen().safeAreaInsets();
    const uikit::CGFloat left = safe.left;
    const uikit::CGFloat right = bounds.size.width - safe.right;
    EXPECT_EQ(inScreen(*screen->scanButton()).minX(), left + 20);
    EXPECT_EQ(inScreen(*screen->cleanButton()).maxX(), right - 20);
    EXPECT_LE(inScreen(*screen->tableView()).maxY(), bounds.size.height - safe.bottom);
    ASSERT_EQ(screen->tableView()->numberOfRowsInSection(0), 2);
    for (long row = 0; row < 2; ++row) {
      auto cell = screen->tableView()->cellForRowAtIndexPath({0, row});
      ASSERT_NE(cell, nullptr);
      // The check mark is drawn at the row's right edge.
      EXPECT_GE(inScreen(*cell).minX(), left);
      EXPECT_LE(inScreen(*cell).maxX(), right);
      for (const auto& sub : cell->subviews()) {
        auto* label = dynamic_cast<uikit::UILabel*>(sub.get());
        if (label == nullptr || label == cell->textLabel()) {
          continue;
        }
        SCOPED_TRACE(label->text);
        EXPECT_GE(inScreen(*label).minX(), left);
        // Short of the check mark, whether the row has one or not.
        EXPECT_LE(inScreen(*label).maxX(), right - 30);
        if (label->text.find(stem) != std::string::npos) {
          EXPECT_TRUE(label->isTruncated());
        }
      }
    }
  };
  for (const uikit::testing::DeviceTurn& c : uikit::testing::kDeviceTurns) {
    SCOPED_TRACE(c.description);
    auto& device = uikit::UIDevice::currentDevice();
    device.setUserInterfaceIdiom(c.idiom);
    device.setOrientation(c.from);
    open();
    tapRow(ticked);
    ASSERT_EQ(screen->selectedIndexPaths().size(), 1u);
    expectInside();
    device.setOrientation(c.to);
    ASSERT_TRUE(tester.settle());
    EXPECT_EQ(screen->selectedIndexPaths().size(), 1u);
    expectInside();
    screen->goBack();
    ASSERT_TRUE(tester.settle());
  }
}

}  // namespace
}  // namespace tarsek::ui
