/*
 * Checks the manager that opens the interfaces, chooses one product, and routes indicators out and
 * buttons in. The order of calls matters: refresh() lists and opens devices, selectFirstDevice()
 * picks the product, and only then do its buttons reach the callback handler. Handlers are called
 * on reader or auto-repeat threads. The last two tests therefore refresh and replace the handler
 * while reports are still being delivered, and leave the exact interleaving open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "marrow/devices/HidDevice.h"
#include "marrow/devices/LogiHID.h"
#include "marrow/devices/tests/FakeDevices.h"

namespace kst::devices {
namespace {

namespace d = kst::platform::test_descriptors;
using kst::platform::FakeHid;
using test::interfaceInfo;
using Reports = std::vector<Bytes>;
using Paths = std::vector<std::string>;

// Filled on a reader thread and read by the test thread, hence the lock and the returned copy.
class Buttons : public IHidEventCallbackHandler {
 public:
  void onHidEvent(std::uint16_t usage) override {
    std::lock_guard lock(mutex_);
    usages_.push_back(usage);
  }
  std::vector<std::uint16_t> usages() {
    std::lock_guard lock(mutex_);
    return usages_;
  }

 private:
  std::mutex mutex_;  // guards usages_
  std::vector<std::uint16_t> usages_;
};

// Product 0x0A55 has a telephony interface (page 0x0B), so its consumer interface is opened along
// with it. Product 0x0A66 has a consumer interface alone and is listed but not opened; the
// interface of the other vendor is not even listed.
TEST(LogiHID, OpensEveryInterfaceOfProductsWithATelephonyInterface) {
  FakeHid fake;
  fake.add(interfaceInfo("/dev/a-tel", 0x0A55, 0x0B), d::kSpeakerphone);
  fake.add(interfaceInfo("/dev/a-con", 0x0A55, 0x0C, 1), d::kConsumerVolume);
  fake.add(interfaceInfo("/dev/a-tel", 0x0A55, 0x0B), d::kSpeakerphone);  // listed twice
  fake.add(interfaceInfo("/dev/b-con", 0x0A66, 0x0C, 1), d::kConsumerVolume);
  fake.add({"/dev/other-vendor", 0x1234, 0x0A55, L"", 0x0B, 5}, d::kSpeakerphone);
  LogiHID hid;
  EXPECT_TRUE(hid.refresh());
  // Paths come back sorted and not in the order they were added.
  EXPECT_EQ(hid.openPaths(), (Paths{"/dev/a-con", "/dev/a-tel"}));
  EXPECT_EQ(fake.opens("/dev/a-tel"), 1);
  EXPECT_EQ(fake.opens("/dev/b-con"), 0);
  const auto entries = hid.entries();
  // Five interfaces were added and one belongs to another vendor. The path listed twice counts as
  // two entries, though it is opened once.
  ASSERT_EQ(entries.size(), 4u);
  // The index is text and counts from one, so the fourth entry says "4".
  EXPECT_EQ(entries[3].index, "4");
  EXPECT_EQ(entries[3].instance, L"VID_046d&PID_0a66&UP_000c&U_0001");
  EXPECT_EQ(entries[0].productName, L"Speakerphone");

  fake.unplug("/dev/a-con");  // stays open until the next refresh
  EXPECT_EQ(hid.openPaths().size(), 2u);
  hid.refresh();
  EXPECT_EQ(hid.openPaths(), (Paths{"/dev/a-tel"}));
  EXPECT_EQ(fake.openHandles("/dev/a-con"), 0);
}

TEST(LogiHID, ServesOnlyTheProductOfTheFirstPath) {
  FakeHid fake;
  fake.add(interfaceInfo("/dev/p2", 0x0A02, 0x0B), d::kTelephonyHeadset);
  // Added second but first in path order, which makes its product the one selected below.
  fake.add(interfaceInfo("/dev/p1", 0x0A01, 0x0B), d::kTelephonyHeadset);
  LogiHID hid;
  Buttons buttons;
  hid.setCallbackHandler(&buttons);
  hid.refresh();
  EXPECT_EQ(hid.selectedProductId(), 0);
  hid.selectFirstDevice();
  EXPECT_EQ(hid.selectedProductId(), 0x0A01);
  // Drops the reports written when the devices were opened, so the checks see only the indicator
  // write.
  fake.clearWritten("/dev/p1");
  fake.clearWritten("/dev/p2");

  EXPECT_TRUE(hid.setIndicator(0x09, true));
  EXPECT_EQ(fake.written("/dev/p1"), (Reports{{0x03, 0x02, 0x00}}));
  EXPECT_TRUE(fake.written("/dev/p2").empty());
  // Both devices send the same button. The unselected one goes first and is waited for, so a
  // wrongly forwarded event would make a second entry.
  for (const char* path : {"/dev/p2", "/dev/p1"}) {
    fake.queueInput(path, {0x01, 0x04});  // Flash
    ASSERT_TRUE(fake.waitIdle(path));
  }
  EXPECT_EQ(buttons.usages(), (std::vector<std::uint16_t>{0x21}));
  hid.refresh();  // the selection stays
  EXPECT_EQ(hid.selectedProductId(), 0x0A01);
}

TEST(LogiHID, CallStatesAndButtonsWithoutHandler) {
  FakeHid fake;
  fake.add(interfaceInfo("/dev/hs", 0x0A01, 0x0B), d::kTelephonyHeadset);
  LogiHID hid;
  // Without devices every write succeeds; states that write nothing fail.
  EXPECT_TRUE(hid.setIndicator(0x09, true));
  EXPECT_TRUE(hid.setCallState(1));
  EXPECT_FALSE(hid.setCallState(3));
  EXPECT_TRUE(hid.resetIndicators());
  hid.refresh();
  hid.selectFirstDevice();
  fake.clearWritten("/dev/hs");
  const struct {
    int state;
    bool result;
    Reports writes;
  } states[] = {
      {3, false, {}},
      {9, false, {}},
      {0, false, {}},
      {2, true, {{0x02, 0x01, 0x00}}},
      {4, true, {{0x02, 0x03, 0x00}}},
      {8, true, {{0x03, 0x01, 0x00}, {0x02, 0x02, 0x00}}},
      {7, true, {{0x03, 0x00, 0x00}, {0x02, 0x03, 0x00}, {0x02, 0x01, 0x00}}},
      {1, true, {{0x03, 0x00, 0x00}, {0x02, 0x01, 0x00}, {0x02, 0x00, 0x00}}},
  };
  // The states run in sequence on the same device, and each starts from the bits left by the one
  // before. In report 2, Off-Hook is bit 0 and Ring bit 1: state 2 gives 0x01, state 4 adds Ring
  // for 0x03, and state 8 sets Hold in report 3 and drops Off-Hook, leaving 0x02. States 3, 9 and
  // 0 write nothing and return false.
  for (const auto& s : states) {
    EXPECT_EQ(hid.setCallState(s.state), s.result) << s.state;
    EXPECT_EQ(fake.written("/dev/hs"), s.writes) << s.state;
    fake.clearWritten("/dev/hs");
  }
  fake.queueInput("/dev/hs", {0x01, 0x02});  // no handler: dropped
  ASSERT_TRUE(fake.waitIdle("/dev/hs"));
}

// A button handler that writes an indicator from the reader thread while the manager is
// refreshed on another: the refresh must neither deadlock nor free a device under a reader.
TEST(LogiHID, RefreshWhileReadersWriteIndicators) {
  FakeHid fake;
  fake.add(interfaceInfo("/dev/hs", 0x0A01, 0x0B), d::kTelephonyHeadset);
  fake.add(interfaceInfo("/dev/hs-con", 0x0A01, 0x0C, 1), d::kConsumerVolume);
  LogiHID hid;
  struct Toggler : IHidEventCallbackHandler {
    explicit Toggler(LogiHID& h) : hid(h) {}
    // Calls back into the manager from inside its own callback, on the reader thread, so a lock
    // held around the callback must allow the same thread in again. Odd calls switch the indicator
    // on, even calls off.
    void onHidEvent(std::uint16_t) override { hid.setIndicator(0x09, (++count % 2) == 1); }
    LogiHID& hid;
    // Atomic because the readers of two interfaces may count at once while the test thread reads
    // it.
    std::atomic<int> count{0};
  } toggler(hid);
  hid.setCallbackHandler(&toggler);
  hid.refresh();
  hid.selectFirstDevice();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5; ++i) {
      fake.queueInput("/dev/hs", {0x01, 0x02});
      fake.queueInput("/dev/hs", {0x01, 0x00});
      fake.queueInput("/dev/hs-con", {0x01});
      fake.queueInput("/dev/hs-con", {0x00});
    }
    // Deliberately not preceded by waitIdle(): the readers should still be busy with the queued
    // reports when the refresh runs.
    hid.refresh();
    hid.setIndicator(0x17, round % 2 == 0);
  }
  // Readers still deliver the last round's reports: the handler is cleared before it goes.
  hid.setCallbackHandler(nullptr);
  // Shows only that the handler ran at all; the number of calls depends on timing.
  EXPECT_GT(toggler.count.load(), 0);
}

// Once setCallbackHandler(nullptr) returned, no reader or auto-repeat thread calls the old
// handler, so its owner may destroy it at once (a late call is a use after free under ASan).
TEST(LogiHID, AClearedHandlerIsNeverCalledAgain) {
  FakeHid fake;
  fake.add(interfaceInfo("/dev/hs", 0x0A01, 0x0B), d::kTelephonyHeadset);
  fake.add(interfaceInfo("/dev/hs-con", 0x0A01, 0x0C, 1), d::kConsumerVolume);
  LogiHID hid;
  hid.refresh();
  hid.selectFirstDevice();
  // Kept outside the handlers so that the count outlasts each of them.
  std::atomic<int> lateCalls{0};
  struct Retirable : IHidEventCallbackHandler {
    explicit Retirable(std::atomic<int>& late) : lateCalls(late) {}
    void onHidEvent(std::uint16_t) override {
      // Tested before the handler's own lock is taken, so a call that comes after retirement is
      // counted first.
      if (retired) ++lateCalls;
      std::lock_guard lock(mutex);
      ++calls;
      called.notify_all();
    }
    bool waitCalled() {
      std::unique_lock lock(mutex);
      return called.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; });
    }
    std::atomic<int>& lateCalls;
    std::atomic<bool> retired{false};
    std::mutex mutex;  // guards calls
    std::condition_variable called;
    int calls = 0;
  };
  for (int round = 0; round < 30; ++round) {
    auto handler = std::make_unique<Retirable>(lateCalls);
    hid.setCallbackHandler(handler.get());
    for (int i = 0; i < 4; ++i) {
      fake.queueInput("/dev/hs", {0x01, 0x02});
      fake.queueInput("/dev/hs", {0x01, 0x00});
      fake.queueInput("/dev/hs-con", {0x01});  // volume up repeats until released
      fake.queueInput("/dev/hs-con", {0x00});
    }
    // Makes sure that this handler was in use before it is cleared; reports queued behind the
    // first may still be on their way.
    ASSERT_TRUE(handler->waitCalled());
    hid.setCallbackHandler(nullptr);
    // Set only after setCallbackHandler(nullptr) has returned. A call still running before that
    // point is allowed, anything later counts as late.
    handler->retired = true;
    handler.reset();
  }
  // Lets the readers finish all remaining reports first, so that a late call caused by one of them
  // is in the count.
  ASSERT_TRUE(fake.waitIdle("/dev/hs"));
  ASSERT_TRUE(fake.waitIdle("/dev/hs-con"));
  EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace
}  // namespace kst::devices
