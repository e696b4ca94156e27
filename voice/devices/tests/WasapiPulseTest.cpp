// The system audio sub-system against a private sound server (tests/peers/PulseAudioServer.h):
// enumeration, the device monitor, streams through the capture and render threads, and volumes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Filum/Util/Log.h"
#include "Filum/Util/StateDumper.h"
#include "PulseAudioServer.h"
#include "voice/devices/PulseAudioClient.h"
#include "voice/devices/WASAPI_SubSystem.h"
#include "voice/devices/WasapiVolume.h"

namespace OVCL {
namespace {

SubSystem::DeviceParams params(uint32_t rate, uint32_t channels) {
  SubSystem::DeviceParams p = {};
  p.sample_rate = rate;
  p.channels = channels;
  return p;
}

using namespace std::chrono_literals;
constexpr auto kEventWait = 20s;  // bound on waits for the server's answers, never expected to pass

// Keeps log lines in memory so that tests can look for message ids. Records may come from the
// sub-system's threads while the test searches, hence the lock around both.
class LockedLog : public Filum::Util::LogFrontend {
 public:
  LockedLog() : LogFrontend("devices", nullptr, 1) {}
  void Enqueue(Filum::Util::LogRecord* record) override {
    std::lock_guard<std::mutex> hold(lock_);
    // The id comes first, then a blank and the text, so Has can match an id alone or an id
    // followed by its message. The record belongs to this method, which deletes it once the text
    // is copied.
    lines_.push_back(std::string(record->messageId) + " " + record->Text());
    delete record;
  }
  // Looks only at what has been logged so far and does not wait, so the message must have been
  // caused by a call that has already returned or by an event already waited for.
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// What the sub-system tells its owner, and a way to wait for it.
struct Owner {
  std::mutex lock;
  std::condition_variable changed;
  // Kind of change, device id and direction, in order of arrival.
  std::vector<std::tuple<int32_t, OVCL_DeviceId, int32_t>> devices;
  // Kind of volume, level and mute flag, in order of arrival.
  std::vector<std::tuple<int32_t, float, bool>> volumes;
  std::vector<int32_t> errors;
  // Frames handled by either direction's callback; it keeps growing across a stop and a restart.
  uint64_t frames = 0;
  std::vector<float> captured;
  // Carried from one callback to the next, so that the tone runs on without a jump where two
  // blocks meet.
  double phase = 0;
  // Set by the fixture's open() before a stream starts; the render callback derives the tone's
  // step from it.
  uint32_t rate = 48000;
  int capturePolicy = -1;  // the scheduling class each direction's thread ran its callback in
  int renderPolicy = -1;

  SubSystem::OwnerCallbacks callbacks() {
    SubSystem::OwnerCallbacks c = {};
    // A lambda without captures converts to a plain function pointer, so the Owner travels through
    // the context argument. The id is copied here, and the waiting test is woken under the same
    // lock that its condition is checked with.
    c.device_change = [](int32_t kind, const OVCL_DeviceId* id, int32_t direction, void* self) {
      auto* o = static_cast<Owner*>(self);
      std::lock_guard<std::mutex> hold(o->lock);
      o->devices.emplace_back(kind, *id, direction);
      o->changed.notify_all();
    };
    c.volume_change = [](int32_t kind, float volume, uint8_t muted, void* self) {
      auto* o = static_cast<Owner*>(self);
      std::lock_guard<std::mutex> hold(o->lock);
      o->volumes.emplace_back(kind, volume, muted != 0);
      o->changed.notify_all();
    };
    // The callbacks write through this pointer, so the Owner has to outlive the sub-system or at
    // least its Shutdown.
    c.context = this;
    return c;
  }
  SubSystem::StreamCallbacks streams() {
    SubSystem::StreamCallbacks s = {};
    s.input_data = [](const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* b, uint32_t frames, void* self) {
      auto* o = static_cast<Owner*>(self);
      std::lock_guard<std::mutex> hold(o->lock);
      // Zero asks about the calling thread, so this has to be read inside the callback to describe
      // the capture thread.
      o->capturePolicy = sched_getscheduler(0);
      // Takes the first channel as consecutive values, which needs a stride of 1. The tests that
      // capture open the device with one channel.
      o->captured.insert(o->captured.end(), b->samples[0], b->samples[0] + frames);
      o->frames += frames;
      o->changed.notify_all();
    };
    s.output_data = [](const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* b, uint32_t* frames,
                       void* self) {
      auto* o = static_cast<Owner*>(self);
      std::lock_guard<std::mutex> hold(o->lock);
      o->renderPolicy = sched_getscheduler(0);
      // Fills all the frames asked for and leaves the count as it was, so the stream gets a full
      // block each time.
      for (uint32_t f = 0; f < *frames; ++f) {
        const float v = static_cast<float>(0.5 * std::sin(o->phase));
        // At 48000 Hz one period of the 1000 Hz tone takes 48 frames. The stride in the next line
        // lets the same code write separate channel buffers and interleaved ones.
        o->phase += 2 * M_PI * 1000.0 / o->rate;
        for (uint32_t c = 0; c < b->channels; ++c) b->samples[c][f * b->stride] = v;
      }
      o->frames += *frames;
      o->changed.notify_all();
    };
    s.device_error = [](int32_t error, void* self) {
      auto* o = static_cast<Owner*>(self);
      std::lock_guard<std::mutex> hold(o->lock);
      // Recorded rather than checked here; the waits on streamed frames also end on a non-empty
      // list, so a failed stream does not use up the whole time limit.
      o->errors.push_back(error);
      o->changed.notify_all();
    };
    s.context = this;
    return s;
  }
  // The condition runs with the lock held, so it may read the fields directly and must not lock
  // again. It is checked before the first wait, so a change that has already arrived is not
  // missed. On a timeout the result is whatever the condition gives at that moment.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds bound = kEventWait) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, bound, done);
  }
};

// Whether this process may put a thread in the real-time class (the test's thread goes back).
bool realTimeAllowed() {
  sched_param probe{};
  probe.sched_priority = 1;
  // Tries it for real, since the answer depends on the process's privileges and limits. Priority 1
  // is the lowest that SCHED_FIFO takes on Linux.
  if (sched_setscheduler(0, SCHED_FIFO, &probe) != 0) return false;
  // SCHED_OTHER accepts only priority 0; with the 1 left in place the call would fail and leave
  // the test's thread in the real-time class.
  probe.sched_priority = 0;
  sched_setscheduler(0, SCHED_OTHER, &probe);
  return true;
}

// The share of a signal's energy at one frequency (Goertzel), against its whole energy.
double toneShare(const std::vector<float>& x, double frequency, double rate) {
  const double w = 2 * M_PI * frequency / rate;
  double s1 = 0, s2 = 0, total = 0;
  for (float v : x) {
    // Each step keeps only the last two states, so one pass finds the strength at this frequency
    // without a full transform.
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
    total += static_cast<double>(v) * v;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // The factor makes a pure tone come out near 1: with amplitude A over N samples, power is about
  // (A * N / 2)^2 and total about A^2 * N / 2, so 2 * power / (N * total) is 1. Empty or silent
  // input gives 0 instead of a division by zero.
  return total > 0 ? 2 * power / (x.size() * total) : 0;
}

// Gives each test its own sound server, with four extra sinks loaded before the sub-system starts,
// so the first enumeration already contains them. TearDown shuts the sub-system down before it
// deletes the server; otherwise the device monitor could still see the server disappear and report
// it.
class WasapiPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = new kst::testing::PulseAudioServer();
    ASSERT_TRUE(server_->waitReady());
    const std::string usb = "device.bus=usb device.vendor.id=046d device.product.id=0a44";
    // The description and the USB properties are separated by blanks, so the inner quotes keep
    // them together as one module argument.
    ASSERT_TRUE(server_->pactl(
        "load-module module-null-sink sink_name=usbsink rate=48000 'sink_properties=\"device.description=UsbHeadset " +
        usb + "\"'"));
    // Compare this with the sink after it: both have six channels and a front pair, but the other
    // has aux0 and aux1 in place of centre and lfe. ListsTheServersEndpoints expects that
    // difference to cost it the second output format.
    ASSERT_TRUE(server_->pactl(
        "load-module module-null-sink sink_name=surround channels=6 "
        "channel_map=front-left,front-right,rear-left,rear-right,front-center,lfe "
        "sink_properties=device.description=Surround"));
    ASSERT_TRUE(server_->pactl(
        "load-module module-null-sink sink_name=aux6 channels=6 channel_map=front-left,front-right,rear-left,rear-right,aux0,aux1 "
        "sink_properties=device.description=AuxSix"));
    ASSERT_TRUE(server_->pactl("load-module module-null-sink sink_name=handset 'sink_properties=\"device.description=Handset "
                               "device.form_factor=handset\"'"));
    auto callbacks = owner_.callbacks();
    ASSERT_EQ(subsystem_.Initialize(0, 0, &log_, &callbacks), SubSystem::NoError);
  }
  void TearDown() override {
    // Two tests shut the sub-system down themselves, so this may be the second call.
    subsystem_.Shutdown();
    delete server_;
    server_ = nullptr;
  }

  std::vector<SubSystem::SSDevice> list() {
    uint32_t count = 0;
    // The first call only asks for the count, and the second fills an array of that size. A device
    // that appears between the two would make the second call answer MoreData and fail the check.
    subsystem_.GetDeviceList(nullptr, &count);
    std::vector<SubSystem::SSDevice> devices(count);
    EXPECT_EQ(subsystem_.GetDeviceList(devices.data(), &count), SubSystem::NoError);
    return devices;
  }
  // The result points into the caller's vector, so that vector has to stay alive and unchanged
  // while it is used. It is null if the name is not listed.
  const SubSystem::SSDevice* find(const std::vector<SubSystem::SSDevice>& devices, const std::string& name) {
    for (const auto& d : devices)
      if (name == d.ovcl_device.name) return &d;
    return nullptr;
  }
  OVCL_DeviceId idOf(const std::string& name) {
    const auto devices = list();
    const auto* d = find(devices, name);
    EXPECT_NE(d, nullptr) << name;
    // Returned by value because the list it comes from ends with this method.
    return d != nullptr ? d->ovcl_device.id : OVCL_DeviceId{};
  }
  SubSystem::DeviceHandle open(bool input, const std::string& name, uint32_t channels) {
    SubSystem::SSDevice device;
    // The id is a temporary that lives until the end of this full expression, long enough for the
    // call; it is taken again from the device below for the open.
    EXPECT_EQ(subsystem_.GetDevice(&(const OVCL_DeviceId&)idOf(name), device), SubSystem::NoError);
    // Opens at the device's first listed rate and notes it before the stream can start, so the
    // tone and the tests' frame counts use the stream's own rate. at() throws if the device lists
    // no rate.
    owner_.rate = device.supported_sample_rates.at(0);
    const auto streams = owner_.streams();
    SubSystem::DeviceHandle handle = nullptr;
    const SubSystem::DeviceParams p = params(owner_.rate, channels);
    const OVCL_DeviceId id = device.ovcl_device.id;
    EXPECT_EQ(input ? subsystem_.OpenInputDevice(&id, p, &streams, &handle)
                    : subsystem_.OpenOutputDevice(&id, p, &streams, &handle),
              SubSystem::NoError);
    return handle;
  }
  // A command of the server's own command line (pactl cannot change a description), through
  // its command socket; returns once the server has answered it.
  bool cli(const std::string& command) {
    const std::string path = (server_->dir() / "cli").string();
    // The socket file shows whether the module is loaded, so only the first command in a test has
    // to load it.
    if (!std::filesystem::exists(path) && !server_->pactl("load-module module-cli-protocol-unix socket=" + path))
      return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // One byte is held back so that the path stays terminated by the zeros set above; a longer
    // path would be cut off and the connect would fail.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    const std::string text = command + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::shutdown(fd, SHUT_WR);  // the server ends the session after the command
    char buffer[256];
    // Reads until the server closes its side, which is what makes this wait for the command. The
    // answer itself is thrown away, so true means that the command was delivered, not that it
    // succeeded.
    while (ok && ::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
    return ok;
  }
  uint32_t streamIndex(const char* kind) {
    // Reads the number at the start of the first line, so it names the right stream only while
    // there is a single one of that kind. With no stream the index stays 0.
    std::istringstream lines(server_->pactlOutput(std::string("list short ") + kind));
    uint32_t index = 0;
    lines >> index;
    return index;
  }

  void renderTone(uint64_t seconds);

  // Static, yet created anew by each SetUp and deleted by the matching TearDown.
  static kst::testing::PulseAudioServer* server_;
  LockedLog log_;
  Owner owner_;
  // Declared last so that it is destroyed first, while the log and the owner that it was given
  // still exist.
  WASAPI_SubSystem subsystem_;
};
kst::testing::PulseAudioServer* WasapiPulseTest::server_ = nullptr;

TEST_F(WasapiPulseTest, ListsTheServersEndpoints) {
  const auto devices = list();
  ASSERT_FALSE(devices.empty());
  // Capture before render; the only source is the default one, a sink's monitor.
  EXPECT_EQ(devices[0].ovcl_device.direction, uint32_t(OVCL_DIRECTION_INPUT));
  EXPECT_STREQ(devices[0].ovcl_device.name, "Monitor of VirtualSource");
  EXPECT_EQ(devices[0].ovcl_device.supported_formats, 0u);
  EXPECT_EQ(devices[0].ovcl_device.default_audio_device, uint32_t(OVCL_DIRECTION_INPUT));
  for (size_t i = 1; i < devices.size(); ++i) EXPECT_EQ(devices[i].ovcl_device.direction, uint32_t(OVCL_DIRECTION_OUTPUT));
  // Four sinks come from SetUp and two, vsink and vsrc, from the server itself.
  EXPECT_EQ(devices.size(), 7u);  // the monitor and six sinks

  const auto* usb = find(devices, "UsbHeadset");
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->hardware_id.type, uint32_t(HardwareType::USB));
  // The properties "046d" and "0a44" are read as hexadecimal numbers.
  EXPECT_EQ(usb->hardware_id.vendor, 0x046Du);
  EXPECT_EQ(usb->hardware_id.product, 0x0A44u);
  EXPECT_EQ(usb->ovcl_device.physical_type, uint32_t(OVCL_DEVICE_PHYSICAL_TYPE_HEADSET));
  EXPECT_EQ(usb->supported_sample_rates, std::vector<uint32_t>{48000});
  EXPECT_EQ(usb->ovcl_device.id.bytes[1], 'W');
  EXPECT_EQ(usb->ovcl_device.id.bytes[3], 1);
  EXPECT_EQ(find(devices, "Handset")->ovcl_device.physical_type, uint32_t(OVCL_DEVICE_PHYSICAL_TYPE_HANDSET));
  EXPECT_EQ(find(devices, "VirtualSink")->ovcl_device.physical_type, uint32_t(OVCL_DEVICE_PHYSICAL_TYPE_BUILTIN_IO));
  EXPECT_EQ(find(devices, "VirtualSink")->ovcl_device.default_communication_device, uint32_t(OVCL_DIRECTION_OUTPUT));

  const uint32_t both = OVCL_OUTPUT_FORMAT_MONO | OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE;
  EXPECT_EQ(find(devices, "VirtualSink")->ovcl_device.supported_formats, both);
  EXPECT_EQ(find(devices, "Surround")->ovcl_device.supported_formats, both);
  EXPECT_EQ(find(devices, "AuxSix")->ovcl_device.supported_formats, uint32_t(OVCL_OUTPUT_FORMAT_MONO));

  // Ids are the same from a second, independent enumeration.
  WASAPI_SubSystem again;
  // Runs beside the fixture's own sub-system, without a log or callbacks. A device id found by one
  // instance must be known to the other, so ids may not depend on enumeration order or on an
  // instance's state.
  ASSERT_EQ(again.Initialize(0, 0, nullptr, nullptr), SubSystem::NoError);
  EXPECT_TRUE(again.HasDevice(&usb->ovcl_device.id));
  SubSystem::NativeDeviceInfo info = {};
  ASSERT_EQ(again.GetOutputNativeDeviceInfo(&usb->ovcl_device.id, {}, &info), SubSystem::NoError);
  EXPECT_STREQ(info.native_id, "usbsink");
  EXPECT_EQ(info.hardware_type, 2u);
  EXPECT_EQ(info.vendor, 0x046D);
  OVCL_DeviceId unknown = {};
  EXPECT_EQ(again.GetInputNativeDeviceInfo(&unknown, {}, &info), SubSystem::UnknownDevice);
  again.Shutdown();

  // Too small a list: nothing copied, the count needed given back.
  uint32_t count = 2;
  std::vector<SubSystem::SSDevice> two(2);
  EXPECT_EQ(subsystem_.GetDeviceList(two.data(), &count), SubSystem::MoreData);
  EXPECT_EQ(count, devices.size());
  // Refused because SetUp has already initialised this instance.
  EXPECT_EQ(subsystem_.Initialize(0, 0, &log_, nullptr), SubSystem::AlreadyInitialized);
}

TEST_F(WasapiPulseTest, MonitorReportsEachChangeOnce) {
  {
    std::lock_guard<std::mutex> hold(owner_.lock);
    owner_.devices.clear();  // the ADDED of Initialize
  }
  // Reports add up over the test: one for the new sink, two for the change of default (3), one for
  // the new description (4), one for the removal (5) and one for the last sink (6). Waiting after
  // each step keeps a single refresh from seeing two changes at once and merging or reordering
  // them.
  auto waitCount = [&](size_t n) { return owner_.waitFor([&] { return owner_.devices.size() >= n; }); };
  ASSERT_TRUE(server_->pactl("load-module module-null-sink sink_name=late sink_properties=device.description=Late"));
  ASSERT_TRUE(waitCount(1));
  // The ids can be worked out from the sink names alone, so the expected reports do not depend on
  // what the sub-system lists.
  const OVCL_DeviceId late = WASAPI_SubSystem::makeDeviceId(0, true, "late");
  const OVCL_DeviceId usb = WASAPI_SubSystem::makeDeviceId(0, true, "usbsink");
  const OVCL_DeviceId vsink = WASAPI_SubSystem::makeDeviceId(0, true, "vsink");
  std::string module = server_->pactlOutput("list short modules | grep sink_name=late | cut -f1");
  // Cuts the newline that would otherwise end up in the unload command. If the output is empty or
  // only a newline, the search gives npos, adding 1 wraps to 0, and the whole string is erased,
  // which the next line catches.
  module.erase(module.find_last_not_of("\n") + 1);
  ASSERT_FALSE(module.empty());
  // Moving the default changes two devices, the sink that gains it and vsink, which loses it, so
  // two reports follow.
  ASSERT_TRUE(server_->pactl("set-default-sink usbsink"));
  ASSERT_TRUE(waitCount(3));
  ASSERT_TRUE(cli("update-sink-proplist late device.description=Renamed"));
  ASSERT_TRUE(waitCount(4));
  ASSERT_TRUE(server_->pactl("unload-module " + module));
  ASSERT_TRUE(waitCount(5));  // one refresh must not hold both the removal and the barrier
  ASSERT_TRUE(server_->pactl("load-module module-null-sink sink_name=last sink_properties=device.description=Last"));
  // Waits for this sink's id and not for a sixth report, so that a surplus report before it is
  // still recorded and then fails the count of six below.
  ASSERT_TRUE(owner_.waitFor([&] {
    return !owner_.devices.empty() && std::get<1>(owner_.devices.back()) == WASAPI_SubSystem::makeDeviceId(0, true, "last");
  }));
  // A stop with nothing queued takes effect at the monitor's next wake, within a second (the
  // bound leaves room for a loaded machine).
  const auto before = std::chrono::steady_clock::now();
  subsystem_.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // Locked only after Shutdown, since the callbacks need the same lock and one could still be
  // running until then.
  std::lock_guard<std::mutex> hold(owner_.lock);
  const auto& d = owner_.devices;
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0], std::make_tuple(int32_t(OVCL_DEVICE_CHANGE_ADDED), late, 2));
  // The old and the new default, in id order.
  std::vector<OVCL_DeviceId> changed = {std::get<1>(d[1]), std::get<1>(d[2])};
  std::vector<OVCL_DeviceId> expected = {usb, vsink};
  // The test does not know which of the two ids is smaller, so it sorts them the way the reports
  // are expected to be ordered.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(std::get<0>(d[1]), int32_t(OVCL_DEVICE_CHANGE_PROPERTIES));
  EXPECT_EQ(std::get<0>(d[2]), int32_t(OVCL_DEVICE_CHANGE_PROPERTIES));
  EXPECT_EQ(d[3], std::make_tuple(int32_t(OVCL_DEVICE_CHANGE_PROPERTIES), late, 2));
  // The unload, then the barrier.
  EXPECT_EQ(d[4], std::make_tuple(int32_t(OVCL_DEVICE_CHANGE_REMOVED), late, 2));
  EXPECT_EQ(std::get<0>(d[5]), int32_t(OVCL_DEVICE_CHANGE_ADDED));
}

TEST_F(WasapiPulseTest, DevicesFollowTheServerComingAndGoing) {
  // A sub-system that starts without a server gets its devices as ADDED once one answers.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  // Declared before the sub-system that reports to it, so it is destroyed after it.
  Owner later;
  auto callbacks = later.callbacks();
  WASAPI_SubSystem alone;
  // Starting without a server is no error: the list is simply empty, and the size query answers
  // NoError, not MoreData, because nothing is left to copy.
  ASSERT_EQ(alone.Initialize(0, 0, &log_, &callbacks), SubSystem::NoError);
  uint32_t count = 0;
  EXPECT_EQ(alone.GetDeviceList(nullptr, &count), SubSystem::NoError);
  EXPECT_EQ(count, 0u);
  ::setenv("PULSE_SERVER", server_->server().c_str(), 1);
  ASSERT_TRUE(later.waitFor([&] { return later.devices.size() >= 7; }));
  {
    // The monitor thread still reports while these are read.
    std::lock_guard<std::mutex> hold(later.lock);
    for (const auto& [kind, id, direction] : later.devices) EXPECT_EQ(kind, int32_t(OVCL_DEVICE_CHANGE_ADDED));
  }
  // The server going removes them all, each with its direction.
  subsystem_.Shutdown();
  // The fixture's sub-system is already shut down, so only this second one is left to watch the
  // server go.
  server_->stopDaemon();
  // Seven additions and then seven removals.
  ASSERT_TRUE(later.waitFor([&] { return later.devices.size() >= 14; }));
  alone.Shutdown();
  std::lock_guard<std::mutex> hold(later.lock);
  EXPECT_EQ(later.devices.size(), 14u);
  // Removals are expected in the order of the additions, so entry 7 + i has to match entry i in id
  // and direction.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(std::get<0>(later.devices[7 + i]), int32_t(OVCL_DEVICE_CHANGE_REMOVED));
    EXPECT_EQ(std::get<1>(later.devices[7 + i]), std::get<1>(later.devices[i]));
    EXPECT_EQ(std::get<2>(later.devices[7 + i]), std::get<2>(later.devices[i]));
  }
}

// A 1 kHz tone rendered into "vsink" for the given seconds of audio, recorded from its monitor
// by parec; no stall may be reported.
void WasapiPulseTest::renderTone(uint64_t seconds) {
  // One engine channel on a stereo sink, so the mono signal also has to be spread over the
  // device's channels.
  const auto handle = open(false, "VirtualSink", 1);
  ASSERT_NE(handle, nullptr);
  const std::string path = (server_->dir() / "render.raw").string();
  // The recorder has to be listening before the device starts, or the beginning of the tone is
  // lost. The polling after this allows 200 rounds of 20 ms and then goes on whether or not a
  // stream was seen.
  auto recorder = server_->run({"parec", "--device=vsink.monitor", "--format=float32le", "--channels=1",
                                "--rate=" + std::to_string(owner_.rate), "--file-format=wav", path});
  // parec is running once the server lists its record stream.
  for (int i = 0; i < 200 && server_->pactlOutput("list short source-outputs").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  // Names a directory that receives a copy of the recording at the end; when it is unset, nothing
  // is kept.
  const char* keep = std::getenv("KST_VOICE_KEEP");
  ASSERT_EQ(subsystem_.StartDevice(handle), SubSystem::NoError);
  // Two seconds at 48000 Hz means 96000 frames. The time limit grows with the length: 20 + 2 * 2 =
  // 24 s for the short run and 20 + 2 * 30 = 80 s for the soak.
  ASSERT_TRUE(owner_.waitFor([&] { return owner_.frames >= seconds * owner_.rate || !owner_.errors.empty(); },
                            kEventWait + std::chrono::seconds(2 * seconds)));
  ASSERT_EQ(subsystem_.CloseDevice(handle), SubSystem::NoError);  // joins the running thread
  // Stopped before the file is read, so that nothing is still being written to it.
  recorder.stop();
  EXPECT_TRUE(owner_.errors.empty());
  EXPECT_FALSE(log_.Has("CLWAIO36"));
  // The render thread asks the real-time class; where the process may not have it, it goes on.
  EXPECT_EQ(owner_.renderPolicy, realTimeAllowed() ? SCHED_FIFO : SCHED_OTHER);
  // The recording's "data" chunk carries the tone.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The tag takes four bytes and the chunk's size another four, so the samples begin 8 bytes
  // further on. The size is not used; everything up to the end of the file counts as samples.
  const size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // Asks for more than half a second of audio: 4 bytes * 48000 / 2 = 96000 bytes at 48000 Hz.
  ASSERT_GT(bytes.size(), data + 8 + 4 * owner_.rate / 2);
  std::vector<float> samples((bytes.size() - data - 8) / 4);
  // Copied because the bytes in the string need not be aligned for floats. An incomplete sample at
  // the end is dropped by the integer division above.
  std::memcpy(samples.data(), bytes.data() + data + 8, samples.size() * 4);
  // Silence in the recording lowers the share: a tone that fills n of N samples scores about n /
  // N, so 1.5 s of tone in a 2 s recording gives 0.75. The limit therefore asks for an unbroken
  // tone over more than half of the recording.
  EXPECT_GT(toneShare(samples, 1000, owner_.rate), 0.5);
  if (keep != nullptr) std::filesystem::copy_file(path, std::filesystem::path(keep) / "render.wav",
                                                  std::filesystem::copy_options::overwrite_existing);
}

TEST_F(WasapiPulseTest, RenderedToneReachesTheSinkMonitor) { renderTone(2); }

// 30 s of real-time audio.
TEST_F(WasapiPulseTest, RenderedToneSoak) { renderTone(30); }

TEST_F(WasapiPulseTest, CapturedBlocksFollowWhatIsPlayedIntoTheDefaultSource) {
  const auto handle = open(true, "Monitor of VirtualSource", 1);
  ASSERT_NE(handle, nullptr);
  // 440 Hz played into "vsrc", whose monitor is the default microphone.
  const std::string tone = (server_->dir() / "tone.raw").string();
  {
    // The enclosing block closes the file, and so writes out its last bytes, before the player
    // opens it.
    std::ofstream out(tone, std::ios::binary);
    // 320000 samples at 16000 Hz last 20 s, so the tone is still playing while both one-second
    // captures run.
    for (int i = 0; i < 16000 * 20; ++i) {
      const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * i / 16000));
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  auto player = server_->run({"pacat", "--playback", "--device=vsrc", "--format=s16le", "--rate=16000",
                              "--channels=1", "--raw", tone});
  // pacat plays once the server lists its stream.
  for (int i = 0; i < 200 && server_->pactlOutput("list short sink-inputs").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  // One thread object runs, stops and runs again.
  for (int run = 0; run < 2; ++run) {
    // The frame count carries over from the first run, so each run is measured from its own start
    // and has to deliver one further second.
    const uint64_t before = owner_.frames;
    ASSERT_EQ(subsystem_.StartDevice(handle), SubSystem::NoError);
    ASSERT_TRUE(owner_.waitFor([&] { return owner_.frames >= before + owner_.rate || !owner_.errors.empty(); }));
    ASSERT_EQ(subsystem_.StopDevice(handle), SubSystem::NoError);
  }
  // The second run has already stopped the device. Its handle stays open for CloseDevice, and
  // after that it is unknown to CloseDevice as well.
  EXPECT_EQ(subsystem_.StopDevice(handle), SubSystem::UnknownDevice);
  ASSERT_EQ(subsystem_.CloseDevice(handle), SubSystem::NoError);
  EXPECT_EQ(subsystem_.CloseDevice(handle), SubSystem::UnknownDevice);
  EXPECT_TRUE(owner_.errors.empty());
  const int policy = realTimeAllowed() ? SCHED_FIFO : SCHED_OTHER;
  std::lock_guard<std::mutex> hold(owner_.lock);
  EXPECT_EQ(owner_.capturePolicy, policy);
  // The last half second of capture, when the tone surely played.
  std::vector<float> tail(owner_.captured.end() - owner_.rate / 2, owner_.captured.end());
  // Two runs of at least a second each have been captured, so the half second exists. It holds 220
  // whole periods of 440 Hz.
  EXPECT_GT(toneShare(tail, 440, owner_.rate), 0.5);
}

TEST_F(WasapiPulseTest, OpenRefusesWrongDirectionsAndUnknownIds) {
  const auto streams = owner_.streams();
  SubSystem::DeviceHandle handle = nullptr;
  const OVCL_DeviceId capture = idOf("Monitor of VirtualSource");
  // The id exists, but only as a capture device; asking for the wrong direction is answered like
  // an unknown id.
  EXPECT_EQ(subsystem_.OpenOutputDevice(&capture, params(48000, 1), &streams, &handle), SubSystem::UnknownDevice);
  EXPECT_TRUE(log_.Has("CLWASS08"));
  OVCL_DeviceId unknown = {};
  EXPECT_EQ(subsystem_.OpenInputDevice(&unknown, params(48000, 1), &streams, &handle), SubSystem::UnknownDevice);
  // A pointer that no open call handed out is refused in the same way.
  EXPECT_EQ(subsystem_.StartDevice(&unknown), SubSystem::UnknownDevice);
  const auto stereo = open(true, "Monitor of VirtualSource", 1);
  EXPECT_EQ(subsystem_.StopDevice(stereo), SubSystem::UnknownDevice);  // open, never started
  EXPECT_TRUE(log_.Has("CLWASS21"));
  const std::string state = subsystem_.StateText();
  EXPECT_NE(state.find("\tWASAPI endpoint ID: usbsink\n"), std::string::npos) << state;
  EXPECT_NE(state.find("Device monitor: is running\n"), std::string::npos);
  EXPECT_NE(state.find("Opened threads:\n\tMonitor of VirtualSource (id "), std::string::npos);
  EXPECT_NE(state.find("Running threads:\n\tNo I/O threads are running"), std::string::npos);
  // Each endpoint's speakers by name (the virtual sink is stereo).
  EXPECT_NE(state.find("\t\tchannels: SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT\n"), std::string::npos) << state;
  // The dump: the service-provider lines first, then the state text.
  Filum::Util::MemoryStateDumper dumper;
  subsystem_.StateDump("devices/", &dumper);
  const auto files = dumper.TakeCompletedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->name, "spdumps");
  // The folder prefix given to StateDump applies to the text file alone; this one is stored
  // without a folder.
  EXPECT_EQ(files[0]->folder, "");
  EXPECT_NE(files[0]->content.find("Device:{\""), std::string::npos) << files[0]->content;
  EXPECT_NE(files[0]->content.find("\"48000\""), std::string::npos) << files[0]->content;
  EXPECT_EQ(files[1]->name, "wasapi.txt");
  EXPECT_EQ(files[1]->folder, "devices/");
  // The text is produced again for this comparison, so nothing it reports may change between the
  // two calls; the open device is therefore closed only afterwards.
  EXPECT_EQ(files[1]->content, subsystem_.StateText());
  // The dumper hands over the files, and the caller has to delete them.
  for (auto* file : files) delete file;
  EXPECT_EQ(subsystem_.CloseDevice(stereo), SubSystem::NoError);
}

using Volume = std::tuple<int32_t, float, bool>;

TEST_F(WasapiPulseTest, MicrophoneMuteAndVolumeAreReported) {
  const auto handle = open(true, "Monitor of VirtualSource", 1);
  ASSERT_NE(handle, nullptr);
  {
    std::lock_guard<std::mutex> hold(owner_.lock);
    // Checked without waiting, so the open has to report both starting values before it returns.
    EXPECT_EQ(owner_.volumes, (std::vector<Volume>{{SystemMicrophoneMute, 1.0f, false}, {MicrophoneVolume, 1.0f, false}}));
    owner_.volumes.clear();
  }
  // The mute is reported twice, as SystemMicrophoneMute and as the flag of MicrophoneVolume. The
  // volume change after it brings only a MicrophoneVolume report, which makes three.
  ASSERT_TRUE(server_->pactl("set-source-mute vsrc.monitor 1"));
  ASSERT_TRUE(owner_.waitFor([&] { return owner_.volumes.size() >= 2; }));
  ASSERT_TRUE(server_->pactl("set-source-volume vsrc.monitor 50%"));
  ASSERT_TRUE(owner_.waitFor([&] { return owner_.volumes.size() >= 3; }));
  ASSERT_EQ(subsystem_.CloseDevice(handle), SubSystem::NoError);
  // Restored only after the close, so that undoing the changes adds no reports to the three
  // checked below.
  server_->pactl("set-source-mute vsrc.monitor 0");
  server_->pactl("set-source-volume vsrc.monitor 100%");
  std::lock_guard<std::mutex> hold(owner_.lock);
  ASSERT_EQ(owner_.volumes.size(), 3u);
  EXPECT_EQ(owner_.volumes[0], Volume(SystemMicrophoneMute, 1.0f, true));
  EXPECT_EQ(owner_.volumes[1], Volume(MicrophoneVolume, 1.0f, true));
  EXPECT_EQ(std::get<0>(owner_.volumes[2]), MicrophoneVolume);
  EXPECT_NEAR(std::get<1>(owner_.volumes[2]), 0.5f, 0.01f);
}

// The user mutes the microphone while the device's volumes are being followed from their first
// reading: that change raised no event, and the unmute after it looked like no change at all.
TEST_F(WasapiPulseTest, AMuteWhileTheVolumesAreFirstReadAndItsUndoingAreReported) {
  bool once = false;
  // The hook runs in the gap between the first reading and the subscription. The flag limits it to
  // one mute, even if the client passes through that gap again.
  PulseAudioClient::betweenReadingAndSubscribing = [&] {
    if (!std::exchange(once, true)) {
      EXPECT_TRUE(server_->pactl("set-source-mute vsrc.monitor 1"));
    }
  };
  const auto handle = open(true, "Monitor of VirtualSource", 1);
  // Cleared because the hook is static and refers to this test's local variables, which a later
  // test must not reach.
  PulseAudioClient::betweenReadingAndSubscribing = nullptr;
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(once);
  // Searches from the newest report backwards and gives the mute flag of the latest
  // MicrophoneVolume. waitFor calls it with the lock held, so it takes none itself.
  auto lastMicrophone = [&] {
    for (auto v = owner_.volumes.rbegin(); v != owner_.volumes.rend(); ++v)
      if (std::get<0>(*v) == MicrophoneVolume) return std::optional<bool>(std::get<2>(*v));
    return std::optional<bool>();
  };
  // Compares the optional with a value instead of testing whether it is filled: an empty one
  // equals neither true nor false, so both waits need an actual report.
  EXPECT_TRUE(owner_.waitFor([&] { return lastMicrophone() == true; }));
  ASSERT_TRUE(server_->pactl("set-source-mute vsrc.monitor 0"));
  EXPECT_TRUE(owner_.waitFor([&] { return lastMicrophone() == false; }));
  EXPECT_EQ(subsystem_.CloseDevice(handle), SubSystem::NoError);
}

TEST_F(WasapiPulseTest, SpeakerMuteCombinesEndpointAndSession) {
  // Muted before the open, so that the stream starts on an endpoint that is already silent.
  ASSERT_TRUE(server_->pactl("set-sink-mute handset 1"));
  const auto handle = open(false, "Handset", 2);
  ASSERT_NE(handle, nullptr);
  {
    // Starting muted: the combined mute first, then the two volumes.
    std::lock_guard<std::mutex> hold(owner_.lock);
    EXPECT_EQ(owner_.volumes, (std::vector<Volume>{{SystemSpeakerMute, 1.0f, true},
                                                   {ApplicationOutputVolume, 1.0f, true},
                                                   {MasterOutputVolume, 1.0f, true}}));
    owner_.volumes.clear();
  }
  // The session muted as well, then the endpoint unmuted: the combined mute never changes.
  ASSERT_TRUE(server_->pactl("set-sink-input-mute " + std::to_string(streamIndex("sink-inputs")) + " 1"));
  ASSERT_TRUE(owner_.waitFor([&] { return owner_.volumes.size() >= 1; }));
  ASSERT_TRUE(server_->pactl("set-sink-mute handset 0"));
  ASSERT_TRUE(owner_.waitFor([&] { return owner_.volumes.size() >= 2; }));
  ASSERT_EQ(subsystem_.CloseDevice(handle), SubSystem::NoError);
  std::lock_guard<std::mutex> hold(owner_.lock);
  // First the endpoint alone is muted, then both, then the session alone. The combined mute is on
  // in all three states, so no SystemSpeakerMute report may appear, while the master volume's own
  // flag does turn false.
  EXPECT_EQ(owner_.volumes,
            (std::vector<Volume>{{ApplicationOutputVolume, 1.0f, true}, {MasterOutputVolume, 1.0f, false}}));
  EXPECT_TRUE(log_.Has("CLWAI055 System output master mute changed (disabled)"));
}

}  // namespace
}  // namespace OVCL
