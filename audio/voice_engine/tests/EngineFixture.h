// Engines on the scripted sound server for the engine's tests: one engine with one channel
// and its interfaces, an in-memory transport between two, devices and a tone.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_device/audio_device_impl.h"
#include "audio/voice_engine/include/voe_audio_processing.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_file.h"
#include "audio/voice_engine/include/voe_neteq_stats.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "audio/voice_engine/include/voe_video_sync.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "platform/audio/FakeAudioService.h"

namespace webrtc::test {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;

// One engine on the shared scripted sound server, with one channel.
struct Engine {
  // apm: the caller's processing, or null for the engine's own.
  Engine(kst::platform::Clock& clock, bool ownThreads, AudioProcessing* apm = nullptr)
      : adm(0, AudioDeviceModule::kWindowsWaveAudio, clock, ownThreads) {
    engine = VoiceEngine::Create();
    base = VoEBase::GetInterface(engine);
    codec = VoECodec::GetInterface(engine);
    network = VoENetwork::GetInterface(engine);
    volume = VoEVolumeControl::GetInterface(engine);
    processing = VoEAudioProcessing::GetInterface(engine);
    neteq = VoENetEqStats::GetInterface(engine);
    sync = VoEVideoSync::GetInterface(engine);
    rtp = VoERTP_RTCP::GetInterface(engine);
    file = VoEFile::GetInterface(engine);
    // A constructor cannot use ASSERT, which needs to return from a void function, so a failed
    // Init is recorded and construction carries on.
    EXPECT_EQ(base->Init(&adm, apm), 0);
    channel = base->CreateChannel();
  }
  ~Engine() {
    base->Terminate();
    // Release returns the references still held, so 0 for each shows that the test left none
    // behind. The list is built completely before the loop starts, so every interface is released
    // even if a check fails.
    for (int left : {base->Release(), codec->Release(), network->Release(), volume->Release(), processing->Release(),
                     neteq->Release(), sync->Release(), rtp->Release(), file->Release()}) {
      EXPECT_EQ(left, 0);
    }
    VoiceEngine::Delete(engine);
  }
  // A member, so it is destroyed only after the destructor's body has deleted the engine that was
  // given its address.
  AudioDeviceModuleImpl adm;
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  VoECodec* codec = nullptr;
  VoENetwork* network = nullptr;
  VoEVolumeControl* volume = nullptr;
  VoEAudioProcessing* processing = nullptr;
  VoENetEqStats* neteq = nullptr;
  VoEVideoSync* sync = nullptr;
  VoERTP_RTCP* rtp = nullptr;
  VoEFile* file = nullptr;
  int channel = -1;
};

// Hands A's packets to B's channel.
class InMemoryTransport final : public Transport {
 public:
  // Only a reference to the receiving interface is kept, so the engine behind it must outlive this
  // transport.
  InMemoryTransport(VoENetwork& to, int channel) : to_(to), channel_(channel) {}
  int SendPacket(int, const void* data, std::size_t length) override {
    ++packets;
    // The sender sees the receiver's verdict: the length if the packet was accepted, -1 if not.
    // The counter above rises in both cases, so it tells packets offered, not packets accepted.
    return to_.ReceivedRTPPacket(channel_, data, length) == 0 ? static_cast<int>(length) : -1;
  }
  // Reports are acknowledged as sent but go nowhere, so the receiving engine gets no RTCP over
  // this transport.
  int SendRTCPPacket(int, const void*, std::size_t length) override { return static_cast<int>(length); }
  // Atomic, so a test can read it while an engine thread is sending.
  std::atomic<int> packets{0};

 private:
  VoENetwork& to_;
  const int channel_;
};

inline AudioDevice Device(const std::string& id) {
  AudioDevice d;
  d.identifier = id;
  d.name = id;
  d.volume = 255;
  return d;
}

// The default microphone "mic" and speaker "spk".
inline void AddMicAndSpeaker(FakeAudioService& sound) {
  // Each device is added before it is named as the default, and the default is chosen by the
  // identifier that Device sets.
  sound.addDevice(Target::Source, Device("mic"));
  sound.addDevice(Target::Sink, Device("spk"));
  sound.setDefault(Target::Source, "mic");
  sound.setDefault(Target::Sink, "spk");
}

inline std::vector<std::int16_t> Tone(double seconds, double amplitude) {
  // At 16 kHz, 0.5 seconds gives 8000 samples; a fraction of a sample is cut off.
  std::vector<std::int16_t> tone(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000));
  }
  return tone;
}

// A caller's stream that keeps what it is given and cannot rewind.
class MemoryStream final : public OutStream {
 public:
  bool Write(const void* buffer, std::size_t length) override {
    // Writes may come from another thread than the one reading the data, so both sides take the
    // mutex.
    std::lock_guard lock(mutex_);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    data_.insert(data_.end(), bytes, bytes + length);
    return true;
  }
  std::vector<std::uint8_t> data() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can examine it while further writes go on.
    return data_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> data_;
};

}  // namespace webrtc::test
