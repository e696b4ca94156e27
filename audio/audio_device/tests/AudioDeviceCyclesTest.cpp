// Starting and stopping both threads from a control thread while the device threads run.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio_device/audio_device_impl.h"
#include "audio/audio_device/tests/AudioDeviceTestSupport.h"
#include "platform/Clock.h"
#include "platform/audio/AudioService.h"
#include "tests/peers/PulseAudioServer.h"

namespace webrtc {
namespace {

// Drives a threaded device module against a PulseAudio server: a second thread opens, starts,
// queries and stops both directions a hundred times, and the main thread checks the outcome once
// that thread has ended.
TEST(PulseDeviceCycles, HundredStartStopCyclesFromAControlThread) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.started());
  ASSERT_TRUE(pulse.waitReady());
  kst::platform::audio::audioService().devices(kst::platform::audio::Target::Sink);
  auto keeper = pulse.keepSourceRunning();
  test::SequenceTransport transport;
  AudioDeviceModuleImpl adm(0, AudioDeviceModule::kWindowsWaveAudio, kst::platform::clock(), true);
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  // A plain int will do: only the control thread writes it, and the join comes before the read.
  int failures = 0;
  std::thread control([&] {
    for (int i = 0; i < 100; ++i) {
      // The chain ends at the first call that fails, so a cycle counts at most one failure and
      // still goes through both stops.
      if (adm.InitPlayout() != 0 || adm.InitRecording() != 0 || adm.StartPlayout() != 0 || adm.StartRecording() != 0) {
        ++failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::uint32_t volume = 0;
      adm.SpeakerVolume(&volume);
      adm.StopRecording();
      adm.StopPlayout();
    }
  });
  control.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(adm.Playing());
  EXPECT_FALSE(adm.Recording());
  adm.Terminate();
  adm.RegisterAudioCallback(nullptr);
  std::lock_guard lock(transport.mutex);
  // One played block from any of the cycles satisfies this.
  EXPECT_FALSE(transport.rendered.empty());
}

}  // namespace
}  // namespace webrtc
