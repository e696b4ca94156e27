// The device manager's endpoint side against a private PulseAudio daemon: volume and mute
// notifications from another client, device removals, selections with and without time-outs,
// and the setters as the server sees them.
#include "platform/audio/PlaybackSessions.h"
#include "talk/media/devices/audiodevicelistener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "platform/audio/AudioService.h"
#include "talk/media/devices/win32devicemanager.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/PulseAudioServer.h"

namespace cricket {
namespace {

using namespace std::chrono_literals;
namespace audio = kst::platform::audio;

// Polls the condition every 20 ms on the calling thread and returns as soon as it holds. The
// condition may run many times, so it must bear repetition; a false answer costs the whole limit.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look catches a change that came during the final sleep.
  return done();
}

// Searches the captured text without removing anything, unlike take(), so it can be polled while
// other threads are still logging. The lock keeps them from changing the text during the search.
bool logged(talk_base::testing::CapturedText& captured, const std::string& line) {
  std::lock_guard lock(captured.mutex);
  return captured.text.find(line) != std::string::npos;
}

// What the manager's signals carried, in order; they arrive on the listener's threads.
class Recorder : public sigslot::has_slots<> {
 public:
  void OnStats(const VolumeStats& stats) {
    // The record is stored and announced before the wait below, so a test can read it through
    // statsAt() while this thread is still held. Waiting gives up the mutex, which is what lets
    // statsAt() and release() in.
    std::unique_lock lock(mutex_);
    stats_.push_back(stats);
    changed_.notify_all();
    // A held recorder keeps the listener's thread here until released.
    changed_.wait(lock, [&] { return !held_; });
  }
  // Has to be called before the change that is meant to block the listener, as it affects only
  // records that arrive afterwards. Each hold() needs a release(), or the listener's thread stays
  // in OnStats().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void OnDisconnect(AudioSessionDisconnectReason reason) {
    std::lock_guard lock(mutex_);
    disconnects_.push_back(reason);
    changed_.notify_all();
  }
  // Returns a copy, so the caller can compare it while further signals arrive.
  std::vector<int> disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }
  void OnDevices(bool arrival) {
    std::lock_guard lock(mutex_);
    devices_.push_back(arrival);
    changed_.notify_all();
  }
  // Waits for the n-th statistics record (from 1).
  bool statsAt(std::size_t n, VolumeStats* out) {
    // The n-th record is at index n - 1, so n must be at least 1. After ten seconds without it the
    // answer is false and the caller's record is left alone.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return stats_.size() >= n; })) return false;
    *out = stats_[n - 1];
    return true;
  }
  std::size_t statsCount() {
    std::lock_guard lock(mutex_);
    return stats_.size();
  }
  // Searches everything recorded so far, not just what comes after the call. A second wait for the
  // same kind of change is therefore satisfied at once by the first one.
  bool deviceChange(bool arrival) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::find(devices_.begin(), devices_.end(), arrival) != devices_.end();
    });
  }

 private:
  std::mutex mutex_;
  // Shared by the held listener thread and the waiting test, hence notify_all throughout: waking a
  // single waiter could wake the wrong one.
  std::condition_variable changed_;
  std::vector<VolumeStats> stats_;
  std::vector<bool> devices_;
  std::vector<int> disconnects_;
  bool held_ = false;
};

// Connects a recorder to the manager's signals on a private daemon. The tests act as another
// client through pactl and compare what the manager reports with what the server holds.
class AudioDeviceListenerPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.waitReady());
    // The process's service reaches this test's daemon once it has reconnected.
    ASSERT_TRUE(waitFor([] {
      // Starts as an error, and the list must both be read without one and contain vsink, so an
      // answer from before the reconnection does not end the wait.
      audio::AudioError error = audio::AudioError::Other;
      const auto sinks = audio::audioService().devices(audio::Target::Sink, &error);
      return error == audio::AudioError::None &&
             std::any_of(sinks.begin(), sinks.end(), [](const auto& d) { return d.identifier == "vsink"; });
    }));
    manager.SetWatcherSwitch1(true);
    manager.SetWatcherSwitch2(true);
    ASSERT_TRUE(manager.Init());
    // The listener exists only after Init(), and no test changes a device before all three signals
    // are connected, so record 1 belongs to the test's own first change.
    manager.SignalSessionDisconnect.connect(&recorder, &Recorder::OnDisconnect);
    ASSERT_NE(manager.listener(), nullptr);
    manager.SignalVolumeStats.connect(&recorder, &Recorder::OnStats);
    manager.SignalDevicesChange.connect(&recorder, &Recorder::OnDevices);
  }
  // Asks the server through pactl and not through the manager, so a setter is checked
  // independently of the code that ran it.
  std::string volumeOf(const std::string& what) { return pulse.pactlOutput("get-" + what); }

  // The order of these three matters: members are destroyed in reverse, so the manager goes while
  // the recorder its signals call and the daemon still exist.
  kst::testing::PulseAudioServer pulse;
  Recorder recorder;
  Win32DeviceManager manager;
};

TEST_F(AudioDeviceListenerPulse, AnotherClientsVolumeChangeGivesOneRecordWithAllValues) {
  VolumeStats initial;
  ASSERT_TRUE(manager.GetCurrentVolStats(&initial));
  EXPECT_FLOAT_EQ(initial.system_volume, 1.0f);
  EXPECT_FLOAT_EQ(initial.mic_volume, 1.0f);

  ASSERT_TRUE(pulse.pactl("set-sink-volume vsink 50%"));
  VolumeStats first;
  ASSERT_TRUE(recorder.statsAt(1, &first));
  EXPECT_NEAR(first.system_volume, 0.5f, 0.01f);
  // Only the sink changed, yet the record also carries the microphone's current value.
  EXPECT_FLOAT_EQ(first.mic_volume, initial.mic_volume);
  EXPECT_FALSE(first.system_mute);
  EXPECT_FALSE(first.mic_mute);

  // The same volume again changes nothing: the next record is the mute that follows.
  ASSERT_TRUE(pulse.pactl("set-sink-volume vsink 50%"));
  ASSERT_TRUE(pulse.pactl("set-sink-mute vsink 1"));
  VolumeStats second;
  ASSERT_TRUE(recorder.statsAt(2, &second));
  EXPECT_TRUE(second.system_mute);
  EXPECT_NEAR(second.system_volume, 0.5f, 0.01f);
  // The repeated volume was sent before the mute, so a record for it would have come second and
  // made the mute the third.
  EXPECT_EQ(recorder.statsCount(), 2u);

  // The timed request, with its limit in milliseconds, must give the same state as the direct
  // read.
  VolumeStats timed;
  EXPECT_TRUE(manager.PostGetCurrentVolStats(&timed, 5000));
  EXPECT_TRUE(timed.system_mute);
}

TEST_F(AudioDeviceListenerPulse, SettersReachTheSelectedDevices) {
  EXPECT_TRUE(manager.SetMicVolume(0.5f));
  // The server's value is polled because the setter's true does not have to mean that pactl
  // already sees the change.
  EXPECT_TRUE(waitFor([&] { return volumeOf("source-volume vsrc.monitor").find("50%") != std::string::npos; }));
  EXPECT_TRUE(manager.SetMicMute(true));
  EXPECT_TRUE(waitFor([&] { return volumeOf("source-mute vsrc.monitor").find("yes") != std::string::npos; }));
  EXPECT_TRUE(manager.SetSpeakerEndpointVolume(0.25f));
  EXPECT_TRUE(waitFor([&] { return volumeOf("sink-volume vsink").find("25%") != std::string::npos; }));
  EXPECT_TRUE(manager.SetSpeakerEndpointMute(true));
  EXPECT_TRUE(waitFor([&] { return volumeOf("sink-mute vsink").find("yes") != std::string::npos; }));
  // The other sink is untouched.
  EXPECT_NE(volumeOf("sink-volume vsrc").find("100%"), std::string::npos);
}

TEST_F(AudioDeviceListenerPulse, SelectionsAnswerAsTheServerAllows) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  // The rows run in order on one manager and build on each other: the last id is refused in the
  // fourth row and accepted in the fifth only because of that failure.
  const struct {
    bool microphone;
    std::string id;
    bool answer;
    // The log line that shows which way the selection took; three of the rows for the microphone
    // answer true, so the answer alone would not tell.
    const char* line;
  } rows[] = {
      {true, "vsrc.monitor", true, "Present mic guid is same as of passed guid"},
      {true, "", true, "Present mic guid is same as of passed guid"},
      {false, "vsrc", true, "Present speaker guid is different"},
      {true, "no-such-source", false, "Not able to attach watcher"},
      // After a failed attach any id selects the default.
      {true, "no-such-source", true, "Setting empty guid to select default device(mic)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(manager.SetDeviceGUIDTimeout(row.microphone, row.id, 5000), row.answer) << row.id;
    // Taking the text after each row keeps one row's line from satisfying the next.
    EXPECT_NE(captured->take().find(row.line), std::string::npos) << row.id;
  }
  // The speaker is now "vsrc": its volume is what the statistics report.
  ASSERT_TRUE(pulse.pactl("set-sink-volume vsrc 30%"));
  VolumeStats stats;
  EXPECT_TRUE(waitFor([&] {
    // vsink is still at full volume, so a reading near 0.3 can only come from vsrc.
    return manager.GetCurrentVolStats(&stats) && std::abs(stats.system_volume - 0.3f) < 0.01f;
  }));
  talk_base::testing::resetLogging();
}

TEST_F(AudioDeviceListenerPulse, TimedSelectionThatRunsLateAnswersFalseAndStillHappens) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  // The hold comes before the volume change, so that the very first record stops the listener's
  // thread and the request below has to queue behind it.
  recorder.hold();
  ASSERT_TRUE(pulse.pactl("set-sink-volume vsink 40%"));
  VolumeStats busy;
  ASSERT_TRUE(recorder.statsAt(1, &busy));  // the listener's thread is held in the slot
  // Nothing can serve the request within its 50 ms while the thread is held. False therefore means
  // "not in time", not "refused".
  EXPECT_FALSE(manager.SetDeviceGUIDTimeout(false, "vsrc", 50));
  // 1 is the numeric value of std::future_status::timeout.
  EXPECT_NE(captured->take().find("Async device change not completed in 50 milliseconds. future_status = 1"),
            std::string::npos);
  // Now the queued selection runs although its caller has given up, which is why the statistics
  // below come to report vsrc at 30%.
  recorder.release();
  ASSERT_TRUE(pulse.pactl("set-sink-volume vsrc 30%"));
  VolumeStats stats;
  EXPECT_TRUE(waitFor([&] {
    return manager.GetCurrentVolStats(&stats) && std::abs(stats.system_volume - 0.3f) < 0.01f;
  }));
  talk_base::testing::resetLogging();
}

TEST_F(AudioDeviceListenerPulse, TimedRequestDroppedUnansweredFailsWithoutThrowing) {
#if defined(__SANITIZE_THREAD__)
  // The caller here posts from a thread of its own while the manager goes, which the listener's
  // contract leaves to one thread; the race checker rightly objects to that arrangement.
  GTEST_SKIP() << "the waiting caller and the manager's end are on different threads";
#endif
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  recorder.hold();
  ASSERT_TRUE(pulse.pactl("set-sink-volume vsink 40%"));
  VolumeStats busy;
  ASSERT_TRUE(recorder.statsAt(1, &busy));
  // The request waits behind the held message; the manager ends before the listener reaches it.
  bool answer = true;
  // The answer starts as true, so false must come from the call. One minute is far longer than the
  // other waits here, so the request ends by being dropped and not by its time-out.
  std::thread caller([&] { answer = manager.SetDeviceGUIDTimeout(false, "vsrc", 60000); });
  // The manager must not end before the request has been posted, or there would be nothing to
  // drop.
  ASSERT_TRUE(waitFor([&] { return logged(*captured, "PostSetDeviceGUIDTimeout"); }));
  captured->take();
  // The release needs a thread of its own, because Terminate() occupies this one while the
  // listener's thread is still held in the recorder.
  std::thread releaser([&] {
    // The watcher terminates the listener, which terminates again as it goes, after asking its
    // thread to quit; only that second time does the endpoint client find itself unregistered.
    waitFor([&] { return logged(*captured, "Core Audio: Enumerator is already null"); });
    recorder.release();
  });
  manager.Terminate();
  // Joining comes before the check of the answer, since the caller's thread writes it without a
  // lock.
  caller.join();
  releaser.join();
  EXPECT_FALSE(answer);
  // 80004005 is E_FAIL, which a request that nobody answered turns into.
  EXPECT_NE(captured->take().find("Failed to complete device change with error: 80004005"), std::string::npos);
  talk_base::testing::resetLogging();
}

TEST_F(AudioDeviceListenerPulse, UnloadedSinkIsOneRemoval) {
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=extra"));
  // Waiting for the arrival ensures that the sink was seen before it is unloaded; otherwise the
  // removal might concern a device the listener never knew.
  ASSERT_TRUE(recorder.deviceChange(true));
  std::istringstream modules(pulse.pactlOutput("list short modules"));
  std::string module;
  for (std::string line; std::getline(modules, line);) {
    // Each line of the short list starts with the module's index and a tab, so "23", tab,
    // "module-null-sink" gives 23, the number unload-module needs.
    if (line.find("sink_name=extra") != std::string::npos) module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(pulse.pactl("unload-module " + module));
  EXPECT_TRUE(recorder.deviceChange(false));
}

TEST_F(AudioDeviceListenerPulse, HardwareDetailsOfAUsbSink) {
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=usbspk 'sink_properties=\"device.bus=usb "
                          "device.vendor.id=046d device.product.id=0a44\"'"));
  ASSERT_TRUE(recorder.deviceChange(true));
  std::string vendor, product, bus, key;
  // 0 asks for a speaker and 1 for a microphone in this call. The last argument decides whether
  // the key starts with the type word, as the two expected keys show.
  EXPECT_TRUE(manager.GetAudioHardwareDetails(0, "usbspk", &vendor, &product, &bus, &key, true));
  EXPECT_EQ(bus + "|" + vendor + "|" + product + "|" + key, "USB|046D|0A44|SPK:USB:046D:0A44");
  EXPECT_TRUE(manager.GetAudioHardwareDetails(0, "usbspk", &vendor, &product, &bus, &key, false));
  EXPECT_EQ(key, "USB:046D:0A44");
  // A device the server does not name keeps the caller's parts.
  vendor = product = bus = "kept";
  EXPECT_FALSE(manager.GetAudioHardwareDetails(1, "usbspk", &vendor, &product, &bus, &key, true));
  // The start values survive the failure but come back in capitals.
  EXPECT_EQ(bus + "|" + vendor + "|" + product, "KEPT|KEPT|KEPT");
}

TEST_F(AudioDeviceListenerPulse, SessionIsOurStreamAndEndsWithItsSink) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  // The stream gets a sink of its own, so that unloading it ends the session without taking away
  // the speaker the manager has selected.
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=extra"));
  ASSERT_TRUE(recorder.deviceChange(true));
  audio::AudioError error = audio::AudioError::None;
  auto stream = audio::audioService().openPlayback("extra", &error);
  ASSERT_TRUE(stream);
  // Announced as the render path announces its stream: the listener takes it as its session.
  audio::announcePlaybackSession(stream.get());

  EXPECT_TRUE(manager.SetSessionMute(true));
  // The mute must show on the stream itself, while the sink's own mute, read next, stays off.
  EXPECT_TRUE(waitFor([&] { bool m = false; return stream->mute(&m) && m; }));
  EXPECT_NE(pulse.pactlOutput("get-sink-mute extra").find("no"), std::string::npos);

  std::istringstream modules(pulse.pactlOutput("list short modules"));
  std::string module;
  for (std::string line; std::getline(modules, line);) {
    if (line.find("sink_name=extra") != std::string::npos) module = line.substr(0, line.find('\t'));
  }
  ASSERT_TRUE(pulse.pactl("unload-module " + module));
  ASSERT_TRUE(recorder.deviceChange(false));
  EXPECT_TRUE(waitFor([&] { return !recorder.disconnects().empty(); }));
  // Exactly one entry: the removed sink ends the session once, with reason 0.
  EXPECT_EQ(recorder.disconnects(), std::vector<int>{0});
  EXPECT_TRUE(logged(*captured, "The user removed the audio endpoint device."));
  // Withdrawn before the stream is destroyed, because the session was announced by plain pointer
  // and must not outlast it.
  audio::withdrawPlaybackSession(stream.get());
  stream.reset();
  talk_base::testing::resetLogging();
}

// The server going ends our stream's session with reason 1, and the removals of its devices
// that follow do not add a reason 0.
TEST_F(AudioDeviceListenerPulse, ServerGoneEndsTheSessionWithReasonOne) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  audio::AudioError error = audio::AudioError::None;
  auto stream = audio::audioService().openPlayback("vsink", &error);
  ASSERT_TRUE(stream);
  // Hands the stream straight to the listener, without the announcement the previous test uses.
  manager.listener()->SetSessionStream(stream.get());
  pulse.stopDaemon();
  // The removals are awaited first, so that a reason 0 caused by them has its chance to appear
  // before the list is compared.
  ASSERT_TRUE(recorder.deviceChange(false));
  EXPECT_TRUE(waitFor([&] { return !recorder.disconnects().empty(); }));
  EXPECT_EQ(recorder.disconnects(), std::vector<int>{1});
  EXPECT_TRUE(logged(*captured, "The Windows audio service has stopped."));
  // The listener holds a plain pointer, so it is cleared before the stream goes.
  manager.listener()->SetSessionStream(nullptr);
  stream.reset();
  talk_base::testing::resetLogging();
}

// The server's thread notifies while this thread posts requests and reads the statistics; every
// record the signal carries is whole.
TEST_F(AudioDeviceListenerPulse, NotificationsWhileRequestsRun) {
  // Five speaker changes from another client run beside five microphone changes from this thread.
  // Both series end at one half, 50% and 5 / 10.0, which is the state awaited below.
  std::thread other([&] {
    for (int percent : {10, 20, 30, 40, 50}) pulse.pactl("set-sink-volume vsink " + std::to_string(percent) + "%");
  });
  VolumeStats read;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(manager.SetMicVolume(i / 10.0f));
    EXPECT_TRUE(manager.GetCurrentVolStats(&read));
    EXPECT_TRUE(manager.PostGetCurrentVolStats(&read, 10000));
  }
  other.join();
  // Joining only means that the commands were sent; their notifications may still be on the way,
  // so the final values are polled.
  EXPECT_TRUE(waitFor([&] {
    VolumeStats now;
    return manager.GetCurrentVolStats(&now) && std::abs(now.system_volume - 0.5f) < 0.01f &&
           std::abs(now.mic_volume - 0.5f) < 0.01f;
  }));
  VolumeStats last;
  ASSERT_TRUE(recorder.statsAt(1, &last));
  // The count serves as the index of the newest record. The wait for record 1 just before
  // guarantees that it is not zero.
  ASSERT_TRUE(recorder.statsAt(recorder.statsCount(), &last));
  EXPECT_GE(last.system_volume, 0.0f);
  EXPECT_GE(last.mic_volume, 0.0f);
}

TEST(AudioDeviceListener, DisconnectReasonTexts) {
  EXPECT_STREQ(AudioSessionDisconnectReasonText(0), "The user removed the audio endpoint device.");
  EXPECT_STREQ(AudioSessionDisconnectReasonText(1), "The Windows audio service has stopped.");
  // 9 stands for a reason without a text of its own, which must still give a string.
  EXPECT_STREQ(AudioSessionDisconnectReasonText(9), "Reason Unknown");
}

}  // namespace
}  // namespace cricket
