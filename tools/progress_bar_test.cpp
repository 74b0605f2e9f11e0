#include "tools/progress_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace tarsek::tools {
namespace {

TEST(ProgressBar, RendersStatusBarPercentageAndDetail) {
  const struct {
    float progress;
    std::string line;
  } cases[] = {
      {0.0f, "Sao lưu [------------------------]   0% Đang sao chép"},
      {0.5f, "Sao lưu [############------------]  50% Đang sao chép"},
      {1.0f, "Sao lưu [########################] 100% Đang sao chép"},
      {-3.0f, "Sao lưu [------------------------]   0% Đang sao chép"},
      {7.0f, "Sao lưu [########################] 100% Đang sao chép"},
      {std::nanf(""), "Sao lưu [------------------------]   0% Đang sao chép"},
  };
  for (const auto& [progress, line] : cases) {
    EXPECT_EQ(ProgressBar::render("Sao lưu", progress, "Đang sao chép", 80), line) << progress;
  }
  EXPECT_EQ(ProgressBar::render("Xong", 1.0f, "", 80), "Xong [########################] 100%");
}

TEST(ProgressBar, CutsToTheWidthBetweenCharacters) {
  // "ư" and "Đ" take two bytes each; a cut never splits them.
  EXPECT_EQ(ProgressBar::render("Sao lưu", 0.0f, "x", 6), "Sao lư");
  EXPECT_EQ(ProgressBar::render("Đ", 0.0f, "x", 1), "Đ");
  EXPECT_EQ(textColumns("Đang sao chép"), 13u);
  EXPECT_EQ(padToColumns("phở", 5), "phở  ");
  EXPECT_EQ(padToColumns("phở bò", 3), "phở bò");
}

TEST(ProgressBar, DrawsOnlyWhenEnabledAndEndsItsLine) {
  for (const bool enabled : {false, true}) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* sink = open_memstream(&buffer, &size);
    {
      ProgressBar bar(sink, enabled);
      bar.update("Nén", 0.25f, "a");
      bar.update("Nén", 1.0f, "b");
    }
    std::fclose(sink);
    const std::string drawn(buffer, size);
    std::free(buffer);
    EXPECT_EQ(drawn, enabled ? "\r\033[KNén [######------------------]  25% a"
                               "\r\033[KNén [########################] 100% b\n"
                             : "")
        << enabled;
  }
}

}  // namespace
}  // namespace tarsek::tools
