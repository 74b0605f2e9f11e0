#include "platform/weak_ref.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarsek::platform {
namespace {

// An owner that records its own end in a journal kept outside it.
class Owner {
 public:
  explicit Owner(std::vector<std::string>& journal, std::mutex& mutex)
      : journal_(journal), mutex_(mutex) {}
  ~Owner() {
    weakSelf_.invalidate();
    std::lock_guard lock(mutex_);
    journal_.push_back("destroyed");
  }
  WeakRef<Owner> ref() const { return weakSelf_.ref(); }
  void note(const std::string& entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(entry);
  }

 private:
  std::vector<std::string>& journal_;
  std::mutex& mutex_;
  WeakSelf<Owner> weakSelf_{this};
};

TEST(WeakRef, LocksWhileTheOwnerLivesAndNeverAfter) {
  std::vector<std::string> journal;
  std::mutex mutex;
  auto owner = std::make_unique<Owner>(journal, mutex);
  const WeakRef<Owner> weak = owner->ref();
  const WeakRef<Owner> copy = weak;
  {
    Pinned<Owner> pinned = copy.lock();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned.get(), owner.get());
    pinned->note("used");
    Pinned<Owner> moved = std::move(pinned);
    EXPECT_FALSE(pinned);
    EXPECT_TRUE(moved);
  }
  owner.reset();  // no pin is left: returns at once
  EXPECT_FALSE(weak.lock());
  EXPECT_FALSE(copy.lock());
  EXPECT_FALSE(WeakRef<Owner>().lock());
  EXPECT_EQ(journal, (std::vector<std::string>{"used", "destroyed"}));
}

TEST(WeakRef, DestructionWaitsForAPinHeldOnAnotherThread) {
  std::vector<std::string> journal;
  std::mutex mutex;
  auto owner = std::make_unique<Owner>(journal, mutex);
  const WeakRef<Owner> weak = owner->ref();
  Pinned<Owner> pinned = weak.lock();
  ASSERT_TRUE(pinned);

  std::thread destroyer([&] { owner.reset(); });
  // Once the destruction has begun no new pin is given; the one held keeps the owner whole.
  while (weak.lock()) {
  }
  pinned->note("still in use after the destruction began");
  pinned.reset();
  destroyer.join();
  EXPECT_EQ(journal,
            (std::vector<std::string>{"still in use after the destruction began", "destroyed"}));
}

TEST(WeakRef, ACompletionMayDestroyItsOwnOwner) {
  std::vector<std::string> journal;
  std::mutex mutex;
  auto owner = std::make_unique<Owner>(journal, mutex);
  const WeakRef<Owner> weak = owner->ref();
  if (auto self = weak.lock()) {
    self->note("last use");
    owner.reset();  // the pin is this thread's own: no wait
  }
  EXPECT_FALSE(weak.lock());
  EXPECT_EQ(journal, (std::vector<std::string>{"last use", "destroyed"}));
}

}  // namespace
}  // namespace tarsek::platform
