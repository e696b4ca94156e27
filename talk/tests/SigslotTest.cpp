/*
 * Checks that signals call their connected receivers and that a connection can end from either
 * side: by disconnect, by destroying the receiver or by destroying the signal. Both sides keep
 * track of each other, so whichever goes first must remove itself from the other. The typed test
 * runs once for each threading policy in the list; the rest cover disconnecting during a call and
 * copying a receiver.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "talk/base/sigslot.h"

namespace {

template <class Policy>
class Listener : public sigslot::has_slots<Policy> {
 public:
  // Packs both flags into one number: (true, false) gives 2, (false, true) gives 1, (true, true)
  // gives 3.
  void OnChange(bool layout, bool end) { calls.push_back(layout * 2 + end); }
  std::vector<int> calls;
};

template <class Policy>
class SigslotTest : public ::testing::Test {};
using Policies = ::testing::Types<sigslot::single_threaded, sigslot::multi_threaded_local>;
TYPED_TEST_SUITE(SigslotTest, Policies);

TYPED_TEST(SigslotTest, EmitReachesEveryReceiverUntilEitherSideGoes) {
  sigslot::signal2<bool, bool, TypeParam> signal;
  Listener<TypeParam> a;
  {
    Listener<TypeParam> b;
    signal.connect(&a, &Listener<TypeParam>::OnChange);
    signal.connect(&b, &Listener<TypeParam>::OnChange);
    signal(true, false);
    EXPECT_EQ(b.calls, (std::vector<int>{2}));
  }  // b disconnects itself
  signal.emit(false, true);
  EXPECT_EQ(a.calls, (std::vector<int>{2, 1}));
  signal.disconnect(&a);
  signal(true, true);
  EXPECT_EQ(a.calls.size(), 2u);
  EXPECT_TRUE(signal.is_empty());

  // A signal destroyed first leaves its receivers with nothing to disconnect.
  Listener<TypeParam> c;
  {
    sigslot::signal2<bool, bool, TypeParam> shortLived;
    shortLived.connect(&c, &Listener<TypeParam>::OnChange);
  }
  c.disconnect_all();
}

class SelfRemover : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit SelfRemover(sigslot::signal0<sigslot::single_threaded>& s) : signal(s) {}
  void OnFire() {
    ++fired;
    // Removes the connection while the signal is still going through its receivers; the emission
    // must carry on to the next one.
    signal.disconnect(this);
  }
  sigslot::signal0<sigslot::single_threaded>& signal;
  int fired = 0;
};

TEST(Sigslot, ReceiverMayDisconnectWhileCalled) {
  sigslot::signal0<sigslot::single_threaded> signal;
  SelfRemover first(signal), second(signal);
  signal.connect(&first, &SelfRemover::OnFire);
  signal.connect(&second, &SelfRemover::OnFire);
  signal();
  signal();
  EXPECT_EQ(first.fired, 1);
  EXPECT_EQ(second.fired, 1);
}

TEST(Sigslot, CopiedReceiverIsConnectedToo) {
  sigslot::signal2<bool, bool> signal;
  auto original = std::make_unique<Listener<sigslot::multi_threaded_local>>();
  signal.connect(original.get(), &Listener<sigslot::multi_threaded_local>::OnChange);
  Listener<sigslot::multi_threaded_local> copy(*original);
  // The copy got its own connection when it was made, so destroying the original must not end it.
  original.reset();
  signal(true, true);
  EXPECT_EQ(copy.calls, std::vector<int>{3});
}

}  // namespace
