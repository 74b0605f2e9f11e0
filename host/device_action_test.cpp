#include "host/device_action.h"

#include <gtest/gtest.h>

namespace tarsek::host {
namespace {

using Kind = DeviceAction::Kind;
using platform::uikit::UIDeviceOrientation;

TEST(DeviceActionTest, ReadsEachActionWithItsArguments) {
  struct Case {
    const char* line;
    Kind kind;
    std::vector<platform::uikit::CGPoint> points;
    std::string argument;
    double seconds;
    UIDeviceOrientation orientation;
  };
  const Case cases[] = {
      {"touch 100 200.5", Kind::touch, {{100, 200.5}}, "", 0, UIDeviceOrientation::portrait},
      {"  touches 1 2 3 4 5 6  ",
       Kind::touches,
       {{1, 2}, {3, 4}, {5, 6}},
       "",
       0,
       UIDeviceOrientation::portrait},
      {"text Hello,  world ", Kind::text, {}, "Hello,  world", 0, UIDeviceOrientation::portrait},
      {"background", Kind::background, {}, "", 0, UIDeviceOrientation::portrait},
      {"foreground", Kind::foreground, {}, "", 0, UIDeviceOrientation::portrait},
      {"rotate landscape", Kind::rotate, {}, "", 0, UIDeviceOrientation::landscapeLeft},
      {"rotate portrait", Kind::rotate, {}, "", 0, UIDeviceOrientation::portrait},
      {"post TarsekBackupNow", Kind::post, {}, "TarsekBackupNow", 0, UIDeviceOrientation::portrait},
      {"wait 0.25", Kind::wait, {}, "", 0.25, UIDeviceOrientation::portrait},
      {"snapshot\r", Kind::snapshot, {}, "", 0, UIDeviceOrientation::portrait},
      {"quit", Kind::quit, {}, "", 0, UIDeviceOrientation::portrait},
      {"", Kind::none, {}, "", 0, UIDeviceOrientation::portrait},
      {"   # touch 1 2", Kind::none, {}, "", 0, UIDeviceOrientation::portrait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const auto action = parseDeviceAction(c.line, &error);
    ASSERT_TRUE(action.has_value()) << error;
    EXPECT_EQ(action->kind, c.kind);
    ASSERT_EQ(action->points.size(), c.points.size());
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_EQ(action->points[i].x, c.points[i].x);
      EXPECT_EQ(action->points[i].y, c.points[i].y);
    }
    EXPECT_EQ(action->argument, c.argument);
    EXPECT_EQ(action->seconds, c.seconds);
    EXPECT_EQ(action->orientation, c.orientation);
  }
}

TEST(DeviceActionTest, RefusesLinesThatDoNotFitTheirAction) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"tap 1 2", "unknown action: tap"},
      {"touch 1", "touch needs X and Y"},
      {"touch 1 2 3", "touch needs X and Y"},
      {"touch 1 y", "touch: not a point: 1 y"},
      {"touch 1 2x", "touch: not a point: 1 2x"},
      {"touches", "touches needs X and Y for each finger"},
      {"touches 1 2 3", "touches needs X and Y for each finger"},
      {"text", "text needs the text to type"},
      {"post", "post needs one notification name"},
      {"post A B", "post needs one notification name"},
      {"wait -1", "wait needs a number of seconds, 0 or more"},
      {"wait soon", "wait needs a number of seconds, 0 or more"},
      {"wait inf", "wait needs a number of seconds, 0 or more"},
      {"wait 1e10", "wait takes at most 1000000000 seconds"},
      {"rotate sideways", "rotate needs portrait or landscape"},
      {"background now", "background takes no arguments"},
      {"quit 1", "quit takes no arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    EXPECT_FALSE(parseDeviceAction(c.line, &error).has_value());
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace tarsek::host
