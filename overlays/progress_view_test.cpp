#include "overlays/progress_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/uikit/testing/toolkit_fixture.h"
#include "platform/uikit/testing/ui_tester.h"
#include "platform/uikit/window.h"

namespace tarsek::ui {
namespace {

namespace testing = platform::uikit::testing;
using uikit::CGRectMake;

std::string fixturePath(const char* name) {
  const char* root = std::getenv("TARSEK_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/overlays/testdata/" + name;
}

class ProgressViewTest : public testing::ToolkitTest {
 protected:
  ProgressViewTest() {
    window->makeKeyAndVisible();
    window->addSubview(panel);
  }

  std::shared_ptr<uikit::UIWindow> window = std::make_shared<uikit::UIWindow>();
  std::shared_ptr<ProgressView> panel =
      std::make_shared<ProgressView>(CGRectMake(20, 300, 350, 130));
  testing::UiTester tester{clock, runtime};
};

TEST_F(ProgressViewTest, ARunningFlowMatchesItsCheckedInSnapshot) {
  panel->setTitle("Đang sao lưu");
  panel->setStatus("Đang nén dữ liệu...");
  panel->setProgress(0.25f);
  panel->showSpinner(true);
  ASSERT_TRUE(tester.settle());
  testing::expectSnapshotMatches(fixturePath("progress_view.json"));
}

TEST_F(ProgressViewTest, ProgressWritesTheRoundedPercentageIntoTheDetailLine) {
  struct Case {
    float progress;
    const char* detail;
  };
  const Case cases[] = {{0.0f, "0%"}, {1.0f, "100%"}, {0.456f, "46%"}, {0.25f, "25%"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    panel->setProgress(c.progress);
    tester.pump();
    EXPECT_EQ(panel->detailLabel()->text, c.detail);
    EXPECT_FLOAT_EQ(panel->progressBar()->progress(), c.progress);
  }
}

TEST_F(ProgressViewTest, TheLastOfProgressAndDetailOwnsTheDetailLine) {
  panel->setProgress(0.5f);
  panel->setDetail("abc");
  tester.pump();
  EXPECT_EQ(panel->detailLabel()->text, "abc");
  EXPECT_FLOAT_EQ(panel->progressBar()->progress(), 0.5f);

  // A report with an empty detail leaves an empty line.
  panel->setStatus("Đang sao chép");
  panel->setProgress(0.75f);
  panel->setDetail("");
  tester.pump();
  EXPECT_EQ(panel->detailLabel()->text, "");

  panel->setDetail("abc");
  panel->setProgress(0.75f);
  tester.pump();
  EXPECT_EQ(panel->detailLabel()->text, "75%");
}

TEST_F(ProgressViewTest, ResetAfterAFinishedFlowLeavesAnEmptyPanel) {
  panel->setTitle("Khôi phục");
  panel->setStatus("Xong");
  panel->setProgress(1.0f);
  panel->showSpinner(true);
  tester.pump();
  ASSERT_TRUE(panel->spinner()->isAnimating());
  ASSERT_FALSE(panel->spinner()->isHidden());

  panel->reset();
  tester.pump();
  EXPECT_EQ(panel->titleLabel()->text, "");
  EXPECT_EQ(panel->statusLabel()->text, "");
  EXPECT_EQ(panel->detailLabel()->text, "");
  EXPECT_EQ(panel->progressBar()->progress(), 0.0f);
  EXPECT_FALSE(panel->spinner()->isAnimating());
  EXPECT_TRUE(panel->spinner()->isHidden());
}

TEST_F(ProgressViewTest, SettersFromAnotherThreadTakeEffectOnTheMainQueueInCallOrder) {
  std::thread engine([panel = panel] {
    for (int i = 0; i < 200; ++i) {
      panel->setStatus("status " + std::to_string(i));
      panel->setDetail("detail " + std::to_string(i));
      panel->setProgress(static_cast<float>(i) / 200);
    }
    panel->setDetail("done");
    panel->showSpinner(true);
    panel->showSpinner(false);
    panel->setTitle("first");
    panel->setTitle("second");
  });
  engine.join();
  // Nothing is touched until the main queue runs.
  EXPECT_EQ(panel->statusLabel()->text, "");
  EXPECT_EQ(panel->titleLabel()->text, "");

  tester.pump();
  EXPECT_EQ(panel->statusLabel()->text, "status 199");
  EXPECT_EQ(panel->detailLabel()->text, "done");
  EXPECT_FLOAT_EQ(panel->progressBar()->progress(), 199.0f / 200);
  EXPECT_EQ(panel->titleLabel()->text, "second");
  EXPECT_FALSE(panel->spinner()->isAnimating());
}

TEST_F(ProgressViewTest, QueuedWorkKeepsAReleasedPanelUntilItHasRun) {
  auto loose = std::make_shared<ProgressView>(CGRectMake(0, 0, 300, 130));
  std::weak_ptr<ProgressView> watch = loose;
  loose->setTitle("x");
  loose.reset();
  EXPECT_FALSE(watch.expired());
  tester.pump();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tarsek::ui
