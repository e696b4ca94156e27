// A minute of a played sequence looped back through a null sink's monitor.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "audio/audio_device/audio_device_impl.h"
#include "audio/audio_device/tests/AudioDeviceTestSupport.h"
#include "audio/audio_device/tests/PulseDevicesFixture.h"
#include "platform/Clock.h"

namespace webrtc {
namespace {

// A minute through a null sink at our own format. On a loaded machine the server or our render
// thread can be held off longer than the stream holds; the sink then plays silence and the
// stream's target grows. What must hold: nothing changed or out of order, and the reported delay
// where the sequence is found.
TEST_F(PulseDevices, SequenceLoopsBackInOrderWithTheReportedDelay) {
  ASSERT_TRUE(pulse.pactl("unload-module " + moduleOf("vsink")));
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=vsink rate=16000 channels=1 format=s16le"));
  ASSERT_TRUE(pulse.pactl("set-default-sink vsink"));
  ASSERT_TRUE(pulse.pactl("set-default-source vsink.monitor"));
  std::this_thread::sleep_for(300ms);

  test::SequenceTransport transport;
  AudioDeviceModuleImpl adm(0, AudioDeviceModule::kWindowsWaveAudio, kst::platform::clock(), true);
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  std::this_thread::sleep_for(61s);
  adm.StopPlayout();
  adm.StopRecording();
  adm.RegisterAudioCallback(nullptr);

  const test::LoopCheck check = test::checkLoop(transport, 100);  // from the first second on
  EXPECT_TRUE(check.found) << test::describeStart(transport, 100);
  EXPECT_TRUE(check.inOrder);
  // The whole minute came back: the sequence with at most a few seconds of underflow silence.
  EXPECT_GE(check.checkedSamples + check.silentSamples, 58u * 16000u);
  EXPECT_GE(check.checkedSamples, 55u * 16000u);
  // The two streams' timing reports are taken apart, against a sink that renders ahead in
  // bursts: single frames stray, the usual one is within 10 ms.
  EXPECT_LE(check.medianDelayErrorMs, 10.0)
      << "p95 " << check.p95DelayErrorMs << " ms, max " << check.maxDelayErrorMs << " ms, " << check.silentSamples
      << " silent samples, " << check.restarts << " restarts, from frame " << check.firstFrame;
  EXPECT_EQ(transport.recorded.back().drift, 0);
  RecordProperty("silent_samples", std::to_string(check.silentSamples));
  RecordProperty("restarts", std::to_string(check.restarts));
  RecordProperty("median_delay_error_ms", std::to_string(check.medianDelayErrorMs));
  RecordProperty("max_delay_error_ms", std::to_string(check.maxDelayErrorMs));
  RecordProperty("p95_delay_error_ms", std::to_string(check.p95DelayErrorMs));
}

// The speaker moved mid-call to another sink, the microphone on a third sink's monitor: the
// server's sinks all run on one clock, so no drift the echo control is given may come near the
// two seconds (32,000 samples) a new null sink takes before it starts to play. What is left is
// how the sinks, the monitor and our threads move in bursts: up to ~1,000 samples a window on a
// quiet machine. A window in which our stream ran dry keeps the drift before it (at load 22 one
// such window read 11,683: the sink's own silence counted as a clock running ahead).
TEST_F(PulseDevices, ASpeakerMovedMidCallLeavesTheDriftSmall) {
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=vsink2 sink_properties=device.description=Other"));
  const auto keeper = pulse.keepSourceRunning();
  test::SequenceTransport transport;
  AudioDeviceModuleImpl adm(0, AudioDeviceModule::kWindowsWaveAudio, kst::platform::clock(), true);
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  std::this_thread::sleep_for(15s);
  ASSERT_EQ(adm.StopPlayout(), 0);
  const int sinks = adm.PlayoutDevices();
  int other = -1;
  for (int i = 0; i < sinks; ++i) {
    char name[128] = {}, id[128] = {};
    if (adm.PlayoutDeviceName(static_cast<std::uint16_t>(i), name, id) == 0 && std::string(id) == "vsink2") other = i;
  }
  ASSERT_GE(other, 0);
  ASSERT_EQ(adm.SetPlayoutDevice(static_cast<std::uint16_t>(other)), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  std::this_thread::sleep_for(32s);
  adm.StopPlayout();
  adm.StopRecording();
  adm.RegisterAudioCallback(nullptr);
  std::int32_t worst = 0;
  std::string seen;
  for (std::size_t i = 0; i < transport.recorded.size(); ++i) {
    const std::int32_t drift = transport.recorded[i].drift;
    if (i > 0 && drift != transport.recorded[i - 1].drift) seen += std::to_string(drift) + " ";
    if (std::abs(drift) > std::abs(worst)) worst = drift;
  }
  EXPECT_LE(std::abs(worst), 8000) << seen;
}

}  // namespace
}  // namespace webrtc
