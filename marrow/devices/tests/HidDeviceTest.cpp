/*
 * Checks how a single HidDevice turns a report descriptor into input fields, controls and output
 * reports, and what it then does with them. FakeHid serves the descriptor and records the writes,
 * while TestManager plays the owner that supplies the lock and the selected product and receives
 * the events. Constructing a device already writes its output reports, and destroying it writes
 * them again, so tests clear the record between phases. Input is handled on the device's reader
 * thread.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "marrow/devices/HidControls.h"
#include "marrow/devices/HidDevice.h"
#include "marrow/devices/tests/FakeDevices.h"

namespace kst::devices {
namespace {

namespace d = kst::platform::test_descriptors;
using kst::platform::FakeHid;
using Reports = std::vector<Bytes>;

class TestManager : public IHidDeviceEventHandler {
 public:
  bool onControlEvent(std::uint16_t usage) override {
    events.push_back(usage);  // under hidLock(), held by the device
    return true;
  }
  std::uint16_t selectedProductId() override { return selected; }
  std::recursive_mutex& hidLock() override { return lock; }
  // Empties the list as it returns it, so each check sees only the events since the last one. The
  // test thread has to take the lock here because the reader thread appends under it.
  std::vector<std::uint16_t> takeEvents() {
    std::lock_guard guard(lock);
    return std::exchange(events, {});
  }
  std::recursive_mutex lock;
  std::vector<std::uint16_t> events;
  std::uint16_t selected = 0;
};

// Leaves the remaining members at their defaults; the device itself fills in report19 when it is
// opened.
HidDeviceEntry entryFor(const std::string& path, std::uint16_t productId) {
  HidDeviceEntry e;
  e.path = path;
  e.productId = productId;
  e.vendorId = 0x046D;
  return e;
}

TEST(HidDevice, FieldsControlsAndOutputReportsOfAHeadset) {
  FakeHid fake;
  fake.add(test::interfaceInfo("/dev/hs", 0x0A01, 0x0B), d::kTelephonyHeadset);
  TestManager manager;
  {
    HidDevice device(entryFor("/dev/hs", 0x0A01), &manager);
    const auto& in = device.inputFields();
    ASSERT_EQ(in.size(), 3u);
    const struct {
      std::uint16_t usage;
      int kind;
      Bytes mask;
      const char* name;
    } inputs[] = {{0x20, kOnOffControl, {0x01}, "Hook Switch"},
                  {0x2F, kOnceControl, {0x02}, "Phone Mute"},
                  {0x21, kOnceControl, {0x04}, "Flash"}};
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(in[i].usage, inputs[i].usage);
      EXPECT_EQ(in[i].kind, inputs[i].kind);
      EXPECT_EQ(in[i].mask, inputs[i].mask);
      EXPECT_EQ(in[i].name, inputs[i].name);
      EXPECT_EQ(in[i].reportId, 1);
    }
    EXPECT_EQ(device.controls().size(), 3u);
    ASSERT_EQ(device.outputFields().size(), 2u);
    // The output fields are keyed by report id, so at(2)[1] is the second field of report 2.
    EXPECT_EQ(device.outputFields().at(2)[1].usage, 0x18);
    EXPECT_EQ(device.outputFields().at(3)[1].mask, (Bytes{0x02, 0x00}));
    EXPECT_EQ(device.outputFields().at(3)[1].kind, kIndicatorField);
    ASSERT_EQ(device.outputReports().size(), 2u);
    EXPECT_EQ(fake.written("/dev/hs"), (Reports{{0x02, 0x00, 0x00}, {0x03, 0x00, 0x00}}));  // all off at start
    fake.clearWritten("/dev/hs");

    EXPECT_TRUE(device.setIndicator(0x09, true));
    EXPECT_TRUE(device.setIndicator(0x09, true));  // written again
    // Among the input fields above, 0x20 is the Hook Switch; here the same number picks an output
    // field.
    EXPECT_TRUE(device.setIndicator(0x20, true));  // LED Hold, same report
    EXPECT_TRUE(device.setIndicator(0x09, false));  // Hold stays on
    EXPECT_TRUE(device.setIndicator(0x17, true));
    EXPECT_TRUE(device.setIndicator(0x4B, true));  // no such indicator: nothing written
    // The device remembers each report's bits and changes one at a time. Report 3 goes 0x02
    // (mute), 0x02 again, 0x03 (Hold added), 0x01 (mute removed); 0x17 lives in report 2 and
    // leaves report 3 alone. Sending only the requested bit would switch Hold off along with the
    // mute.
    EXPECT_EQ(fake.written("/dev/hs"),
              (Reports{{0x03, 0x02, 0x00}, {0x03, 0x02, 0x00}, {0x03, 0x03, 0x00}, {0x03, 0x01, 0x00},
                       {0x02, 0x01, 0x00}}));
    fake.clearWritten("/dev/hs");
  }
  // Hold and Off-Hook were still on when the device went out of scope; its destructor switches
  // both reports off and then gives up the handle.
  EXPECT_EQ(fake.written("/dev/hs"), (Reports{{0x02, 0x00, 0x00}, {0x03, 0x00, 0x00}}));
  EXPECT_EQ(fake.openHandles("/dev/hs"), 0);
}

// The hook becomes a toggle only when a speakerphone product lacks output report 0x19, as 0x0A56
// does here. Product 0x0A01 keeps the on/off kind with or without that report, and its report19
// stays false even when the descriptor has it.
TEST(HidDevice, HookKindDependsOnReport19OfTheSpeakerphones) {
  const struct {
    std::uint16_t productId;
    FakeHid::Bytes descriptor;
    int hookKind;
    bool report19;
  } cases[] = {
      {0x0A55, d::kSpeakerphone, kOnOffControl, true},
      {0x0A56, test::speakerphoneWithoutReport19(), kToggleControl, false},
      {0x0A01, test::speakerphoneWithoutReport19(), kOnOffControl, false},
      {0x0A01, d::kSpeakerphone, kOnOffControl, false},
  };
  for (const auto& c : cases) {
    FakeHid fake;
    fake.add(test::interfaceInfo("/dev/sp", c.productId, 0x0B), c.descriptor);
    // A null manager is enough here, as no input is queued that could produce an event.
    HidDevice device(entryFor("/dev/sp", c.productId), nullptr);
    ASSERT_FALSE(device.inputFields().empty());
    EXPECT_EQ(device.inputFields()[0].kind, c.hookKind) << c.productId;
    EXPECT_EQ(device.entry().report19, c.report19) << c.productId;
  }
}

TEST(HidDevice, ButtonSevenIsTakenAsUsageOne) {
  FakeHid fake;
  fake.add(test::interfaceInfo("/dev/btn", 0x0A01, 0x0C, 1),
           {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x09, 0x09, 0x07, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
            0x95, 0x01, 0x81, 0x02, 0x95, 0x07, 0x81, 0x03, 0xC0});
  HidDevice device(entryFor("/dev/btn", 0x0A01), nullptr);
  ASSERT_EQ(device.inputFields().size(), 1u);
  EXPECT_EQ(device.inputFields()[0].usage, 0x01);
  EXPECT_EQ(device.inputFields()[0].kind, kOnceControl);
  EXPECT_EQ(device.inputFields()[0].name, "Unknown Usage");  // named as reported: Button 7
  EXPECT_EQ(device.controls().size(), 1u);
}

// A foreign usage page, a descriptor that breaks off and an absent descriptor all give a device
// that opens but has no controls. Setting an indicator on it succeeds because there is nothing to
// write. Only a path that cannot be opened makes the constructor throw.
TEST(HidDevice, InterfacesOutsideTelephonyAndConsumerGetNothing) {
  FakeHid fake;
  auto desktop = d::kConsumerVolume;
  desktop[1] = 0x01;  // Generic Desktop
  fake.add(test::interfaceInfo("/dev/kb", 0x0A01, 0x01), desktop);
  fake.add(test::interfaceInfo("/dev/bad", 0x0A01, 0x0B), {0x05, 0x0B, 0xA1});
  fake.add(test::interfaceInfo("/dev/none", 0x0A01, 0x0B));
  for (const char* path : {"/dev/kb", "/dev/bad", "/dev/none"}) {
    HidDevice device(entryFor(path, 0x0A01), nullptr);
    EXPECT_TRUE(device.controls().empty()) << path;
    EXPECT_TRUE(device.setIndicator(0x09, true)) << path;
    EXPECT_TRUE(fake.written(path).empty()) << path;
  }
  EXPECT_THROW(
      {
        try {
          HidDevice device(entryFor("/dev/absent", 0x0A01), nullptr);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Failed to open device.");
          // Passed on so that EXPECT_THROW still sees the exception; the inner catch is there just
          // to check the text.
          throw;
        }
      },
      std::runtime_error);
}

TEST(HidDevice, ReportsReachTheManagerOnlyForTheSelectedProduct) {
  FakeHid fake;
  fake.add(test::interfaceInfo("/dev/hs", 0x0A01, 0x0B), d::kTelephonyHeadset);
  TestManager manager;
  HidDevice device(entryFor("/dev/hs", 0x0A01), &manager);
  auto feed = [&](Bytes report) {
    fake.queueInput("/dev/hs", std::move(report));
    // Once the fake is idle the reader has handled the report, so the events can be read without
    // further waiting.
    ASSERT_TRUE(fake.waitIdle("/dev/hs"));
  };
  feed({0x01, 0x02});  // Phone Mute, product not selected: read and dropped
  feed({0x01, 0x00});
  EXPECT_TRUE(manager.takeEvents().empty());

  {
    // The reader thread asks for the selected product, so the change is made under the lock shared
    // with the device.
    std::lock_guard guard(manager.lock);
    manager.selected = 0x0A01;
  }
  feed({0x01, 0x02});
  feed({0x01, 0x02});
  feed({0x01, 0x00});
  feed({0x01, 0x01});  // Hook Switch on
  // The second {0x01, 0x02} is the same press still held and adds nothing, which leaves one event
  // for Phone Mute and one for the hook.
  EXPECT_EQ(manager.takeEvents(), (std::vector<std::uint16_t>{0x2F, 0x20}));

  device.setIndicator(0x17, false);  // forces the hook off, silently
  feed({0x01, 0x01});
  device.setEventsSuppressed(true);  // forces hooks off; presses are not forwarded
  feed({0x01, 0x02});
  feed({0x01, 0x00});
  device.setEventsSuppressed(false);  // forces hooks on
  feed({0x01, 0x00});
  // The first 0x20 is a new press, possible only because setIndicator(0x17, false) had put the
  // hook control back to off. The second is the release in the last report: ending the suppression
  // forced the hook on, so a clear bit counts as a change. The manager gets just the usage, so on
  // and off look the same here.
  EXPECT_EQ(manager.takeEvents(), (std::vector<std::uint16_t>{0x20, 0x20}));

  fake.unplug("/dev/hs");  // the reader ends; the device stays usable
  EXPECT_TRUE(device.setIndicator(0x09, true));
}

}  // namespace
}  // namespace kst::devices
