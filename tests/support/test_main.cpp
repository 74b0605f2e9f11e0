// The main of every GoogleTest binary: the default time zone is pinned to kTestTimeZone before
// each test, so that no result depends on the zone of the machine the tests run on.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/test_support.h"

namespace {

class PinnedTimeZone : public ::testing::EmptyTestEventListener {
 public:
  explicit PinnedTimeZone(tarsek::platform::TimeZone zone) : zone_(std::move(zone)) {}
  // Also undoes a zone that an earlier test set and left behind.
  void OnTestStart(const ::testing::TestInfo&) override {
    tarsek::platform::TimeZone::setDefault(zone_);
  }

 private:
  tarsek::platform::TimeZone zone_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tarsek::Error error;
  auto zone = tarsek::platform::TimeZone::named(tarsek::testing::kTestTimeZone, &error);
  if (!zone) {
    std::fprintf(stderr, "cannot pin the time zone: %s (is tzdata installed? make setup)\n",
                 error.localizedDescription.c_str());
    return 1;
  }
  tarsek::platform::TimeZone::setDefault(*zone);
  ::testing::UnitTest::GetInstance()->listeners().Append(new PinnedTimeZone(*zone));
  return RUN_ALL_TESTS();
}
