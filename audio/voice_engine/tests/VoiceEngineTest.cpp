// The engine shell: the device factory's calls at start, refresh and end over a scripted sound
// server, references, repeated life cycles in one process, errors and device name cuts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/system_wrappers/trace.h"
#include "audio/voice_engine/include/voe_audio_processing.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/include/voe_file.h"
#include "audio/voice_engine/include/voe_hardware.h"
#include "audio/voice_engine/include/voe_neteq_stats.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "audio/voice_engine/include/voe_video_sync.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeClock.h"
#include "audio/system_wrappers/tests/TraceLines.h"

namespace webrtc {
namespace {

namespace audio = kst::platform::audio;


// Checks the voice engine's return codes, last errors, device lists and trace lines through its
// public interfaces. The fixture fills a fake sound service, which the engine finds without being
// handed it, so what a test adds or removes there shows up in the engine's device lists. The usual
// order is Create, GetInterface, Init, the calls under test, Terminate, one Release for each
// interface taken, then Delete. The trace callback and filter are set on the VoiceEngine class
// rather than on an engine, so they outlast a single engine and the fixture has to put them back.
audio::AudioDevice device(const std::string& id, const std::string& name) {
  audio::AudioDevice d;
  d.identifier = id;
  d.name = name;
  return d;
}

// Gives each test two microphones and three speakers. The default microphone is the first source
// added and the default speaker the first sink, so the listing order the tests expect is also the
// order of adding.
class VoiceEngineTest : public ::testing::Test {
 protected:
  VoiceEngineTest() {
    sound.addDevice(audio::Target::Source, device("mic.usb", "USB Microphone"));
    sound.addDevice(audio::Target::Source, device("mic.internal", "Built-in Microphone"));
    sound.addDevice(audio::Target::Sink, device("spk.internal", "Speakers"));
    sound.addDevice(audio::Target::Sink, device("spk.usb", "USB Headset"));
    sound.addDevice(audio::Target::Sink, device("spk.hdmi", "HDMI Output"));
    sound.setDefault(audio::Target::Source, "mic.usb");
    sound.setDefault(audio::Target::Sink, "spk.internal");
    VoiceEngine::SetTraceCallback(&trace);
  }
  // The body runs before the members are destroyed, so the callback is withdrawn while the trace
  // collector still exists. The filter is reset because one test changes it and the setting would
  // carry over into the next test.
  ~VoiceEngineTest() override {
    VoiceEngine::SetTraceCallback(nullptr);
    VoiceEngine::SetTraceFilter(kTraceDefault);
  }

  // Must stay above the sound service, which is built from it: members are constructed in this
  // order and destroyed in reverse.
  kst::platform::FakeClock clock;
  audio::FakeAudioService sound{clock};
  TraceLines trace;
};

// The device factory's engine calls, as it makes them when it starts, refreshes its device
// table and ends; its log lines are collected here.
class FactoryCalls {
 public:
  std::vector<std::string> log;

  // Takes one reference on each of ten interfaces, which destroy() gives back one by one. The
  // device layer is chosen before Init and read back after it, since the layer in use can differ
  // from the one asked for: here Windows core audio is requested and accepted, and the test then
  // reads PulseAudio.
  bool init() {
    engine_ = VoiceEngine::Create();
    base_ = VoEBase::GetInterface(engine_);
    codec_ = VoECodec::GetInterface(engine_);
    volume_ = VoEVolumeControl::GetInterface(engine_);
    rtp_ = VoERTP_RTCP::GetInterface(engine_);
    apm_ = VoEAudioProcessing::GetInterface(engine_);
    network_ = VoENetwork::GetInterface(engine_);
    file_ = VoEFile::GetInterface(engine_);
    hardware_ = VoEHardware::GetInterface(engine_);
    neteq_ = VoENetEqStats::GetInterface(engine_);
    sync_ = VoEVideoSync::GetInterface(engine_);
    if (hardware_->SetAudioDeviceLayer(AudioDeviceModule::kWindowsCoreAudio) != 0) return false;
    if (base_->Init() != 0 || base_->RegisterVoiceEngineObserver(observer_) != 0) return false;
    AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kPlatformDefaultAudio;
    hardware_->GetAudioDeviceLayer(layer);
    layerRead = layer;
    // Indexed directly by the layer's numeric value, so the order must match the enum and a new
    // layer needs an entry here.
    static const char* const kNames[] = {"default", "wave", "core", "alsa", "pulse", "mackst"};
    logf("webrtc_voe audio initialized with %s audio layer", kNames[layer]);
    return refresh();
  }

  // Joins the two device lists into one run of ids, recording devices first. The counts are read
  // again on every call, so ids hold only until the next refresh.
  bool refresh() {
    log.push_back("webrtc_voe_factory_refresh");
    int recording = 0, playout = 0;
    if (hardware_->GetNumOfRecordingDevices(recording) != 0 || hardware_->GetNumOfPlayoutDevices(playout) != 0) {
      return false;
    }
    logf("Found %d audio devices", recording + playout);
    for (int id = 0; id < recording + playout; ++id) {
      char name[128], guid[128];
      const bool input = id < recording;
      // Playout indexes start again at 0, so the recording count is taken off. With 2 microphones,
      // id 3 asks for playout device 1, the USB headset.
      const int result = input ? hardware_->GetRecordingDeviceName(id, name, guid)
                               : hardware_->GetPlayoutDeviceName(id - recording, name, guid);
      if (result != 0) return false;
      logf(" dev_id %d: %s (%s) (in=%d, out=%d)", id, name, guid, input ? 2 : 0, input ? 0 : 2);
    }
    log.push_back("webrtc_voe audio refreshed");
    return true;
  }

  // Undoes init() in reverse: the observer and the session go first, then the references, then the
  // engine. It succeeds only if every count comes back to 0 and Delete finds no holder left.
  bool destroy() {
    base_->DeRegisterVoiceEngineObserver();
    base_->Terminate();
    // The braced list is evaluated in full, left to right, before the loop body first runs. All
    // ten references are therefore given back even when an early one answers with a count other
    // than 0.
    for (int left : {base_->Release(), codec_->Release(), volume_->Release(), rtp_->Release(), apm_->Release(),
                     network_->Release(), file_->Release(), hardware_->Release(), neteq_->Release(),
                     sync_->Release()}) {
      if (left != 0) return false;
    }
    return VoiceEngine::Delete(engine_);
  }

  AudioDeviceModule::AudioLayer layerRead = AudioDeviceModule::kPlatformDefaultAudio;

 private:
  struct Observer : VoiceEngineObserver {
    void CallbackOnError(int, int) override {}
    void CallbackOnAudioError(int, int) override {}
  };
  // The format attribute counts the hidden this pointer as argument 1, which makes the format 2
  // and the first value 3. Text beyond 511 characters is cut, as vsnprintf keeps the last byte for
  // the terminator.
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log.push_back(text);
  }

  // Registered by reference, so it lives as a member and is deregistered in destroy() before the
  // factory goes away.
  Observer observer_;
  VoiceEngine* engine_ = nullptr;
  VoEBase* base_ = nullptr;
  VoECodec* codec_ = nullptr;
  VoEVolumeControl* volume_ = nullptr;
  VoERTP_RTCP* rtp_ = nullptr;
  VoEAudioProcessing* apm_ = nullptr;
  VoENetwork* network_ = nullptr;
  VoEFile* file_ = nullptr;
  VoEHardware* hardware_ = nullptr;
  VoENetEqStats* neteq_ = nullptr;
  VoEVideoSync* sync_ = nullptr;
};

TEST_F(VoiceEngineTest, FactoryStartRefreshAndEndOverTwoMicrophonesAndThreeSpeakers) {
  FactoryCalls factory;
  ASSERT_TRUE(factory.init());
  EXPECT_EQ(factory.layerRead, AudioDeviceModule::kLinuxPulseAudio);
  // The defaults lead each list; recording devices take the first ids.
  const std::vector<std::string> expected = {
      "webrtc_voe audio initialized with pulse audio layer",
      "webrtc_voe_factory_refresh",
      "Found 5 audio devices",
      " dev_id 0: USB Microphone (mic.usb) (in=2, out=0)",
      " dev_id 1: Built-in Microphone (mic.internal) (in=2, out=0)",
      " dev_id 2: Speakers (spk.internal) (in=0, out=2)",
      " dev_id 3: USB Headset (spk.usb) (in=0, out=2)",
      " dev_id 4: HDMI Output (spk.hdmi) (in=0, out=2)",
      "webrtc_voe audio refreshed",
  };
  EXPECT_EQ(factory.log, expected);

  // A device that goes away is gone at the next refresh.
  sound.removeDevice(audio::Target::Sink, "spk.usb");
  // Clearing makes the indexes below count from this refresh: 0 is the refresh line, 1 the total,
  // 2 and 3 the microphones, 4 the speakers. Index 5 is then the HDMI output, which moves up from
  // id 4 to id 3.
  factory.log.clear();
  ASSERT_TRUE(factory.refresh());
  EXPECT_EQ(factory.log[1], "Found 4 audio devices");
  EXPECT_EQ(factory.log[5], " dev_id 3: HDMI Output (spk.hdmi) (in=0, out=2)");
  EXPECT_TRUE(factory.destroy());
}

TEST_F(VoiceEngineTest, ThreeLifeCyclesInOneProcessWithTheFilterOfTheCallManager) {
  // Set once, before the first engine, and expected to hold for all three. The checks at the end
  // rely on it letting warnings through while holding back state and API call lines.
  VoiceEngine::SetTraceFilter(14);
  for (int cycle = 0; cycle < 3; ++cycle) {
    VoiceEngine* engine = VoiceEngine::Create();
    VoEBase* base = VoEBase::GetInterface(engine);
    VoEHardware* hardware = VoEHardware::GetInterface(engine);
    ASSERT_EQ(base->Init(), 0);
    // Channels come and go on two threads while device lists are read on a third.
    std::atomic<bool> stop{false};
    // The workers capture the loop's locals by reference, so they must be joined before the
    // iteration ends.
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
      workers.emplace_back([&] {
        while (!stop) {
          const int channel = base->CreateChannel();
          // Creation answers -1 once the engine is terminated, and the workers keep calling past
          // that point, so only a real channel is deleted.
          if (channel >= 0) base->DeleteChannel(channel);
        }
      });
    }
    workers.emplace_back([&] {
      while (!stop) {
        int devices = 0;
        char name[128], guid[128];
        if (hardware->GetNumOfPlayoutDevices(devices) == 0 && devices > 0) hardware->GetPlayoutDeviceName(0, name, guid);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int kept = base->CreateChannel();
    // From the start of the threads to the join the checks are EXPECT, not ASSERT. An early return
    // would destroy joinable threads, which ends the process.
    EXPECT_GE(kept, 0);
    // Called while all three workers are still running, so the shutdown itself races channel
    // creation and device reads.
    EXPECT_EQ(base->Terminate(), 0);
    stop = true;
    // Joined before the next Init, so no worker can add channels to the new session and the lookup
    // of the old channel gives a definite answer.
    for (auto& w : workers) w.join();
    // Terminate took the channels; a new Init starts empty.
    EXPECT_EQ(base->Init(), 0);
    EXPECT_EQ(base->DeleteChannel(kept), -1);
    EXPECT_EQ(base->LastError(), kVoEChannelNotFound);
    EXPECT_EQ(base->Terminate(), 0);
    EXPECT_FALSE(VoiceEngine::Delete(engine));  // two interfaces still hold it: a warning
    // Delete clears the caller's pointer even when it answers false. The engine stays alive behind
    // the two interfaces until their releases below.
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(hardware->Release(), 0);
    EXPECT_EQ(base->Release(), 0);  // the last reference: the engine goes
  }
  const auto lines = trace.lines();
  int warnings = 0;
  for (const auto& [level, text] : lines) {
    EXPECT_NE(level, kTraceStateInfo) << text;
    EXPECT_NE(level, kTraceApiCall) << text;
    if (level == kTraceWarning && text.find("interface references remain") != std::string::npos) ++warnings;
  }
  // One for each cycle, from the Delete call made while two interfaces were held.
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(Trace::References(), 0);
}

TEST_F(VoiceEngineTest, ReferencesAreCountedPerInterface) {
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* base = VoEBase::GetInterface(engine);
  EXPECT_EQ(VoEBase::GetInterface(engine), base);
  VoECodec* codec = VoECodec::GetInterface(engine);
  EXPECT_EQ(VoECodec::GetInterface(nullptr), nullptr);
  // The interface was taken twice above, so the first release leaves 1. The codec interface has a
  // count of its own and reaches 0 at once.
  EXPECT_EQ(base->Release(), 1);
  EXPECT_EQ(codec->Release(), 0);
  // Releasing more than was taken answers -1 and leaves the engine to its other holders.
  EXPECT_EQ(codec->Release(), -1);
  EXPECT_EQ(codec->Release(), -1);
  EXPECT_EQ(base->Init(), 0);
  // The channel is left in place and Terminate is never called, so the last Release has to take
  // down an engine that is still initialised.
  EXPECT_GE(base->CreateChannel(), 0);
  EXPECT_FALSE(VoiceEngine::Delete(engine));
  EXPECT_FALSE(VoiceEngine::Delete(engine));  // a cleared pointer deletes nothing
  EXPECT_EQ(base->Release(), 0);
  EXPECT_EQ(Trace::References(), 0);

  VoiceEngine* alone = VoiceEngine::Create();
  // No interface was taken from this engine, so Delete destroys it itself and answers true.
  EXPECT_TRUE(VoiceEngine::Delete(alone));
}

TEST_F(VoiceEngineTest, CallsOutsideAnInitialisedEngineAnswerNotInitialised) {
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* base = VoEBase::GetInterface(engine);
  VoEHardware* hardware = VoEHardware::GetInterface(engine);
  char name[128], guid[128];
  int count = 0;
  // The first pass runs before any Init, the second after Init and Terminate. Both states must
  // give the same answer.
  for (bool terminated : {false, true}) {
    if (terminated) {
      ASSERT_EQ(base->Init(), 0);
      ASSERT_EQ(base->Terminate(), 0);
    }
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"CreateChannel", [&] { return base->CreateChannel(); }},
        {"DeleteChannel", [&] { return base->DeleteChannel(0); }},
        {"GetNumOfRecordingDevices", [&] { return hardware->GetNumOfRecordingDevices(count); }},
        {"GetNumOfPlayoutDevices", [&] { return hardware->GetNumOfPlayoutDevices(count); }},
        {"GetRecordingDeviceName", [&] { return hardware->GetRecordingDeviceName(0, name, guid); }},
        {"GetPlayoutDeviceName", [&] { return hardware->GetPlayoutDeviceName(0, name, guid); }},
    };
    for (const auto& [call, run] : calls) {
      EXPECT_EQ(run(), -1) << call;
      EXPECT_EQ(base->LastError(), kVoENotInitialized) << call;
    }
  }
  EXPECT_STREQ(VoEErrorText(kVoENotInitialized), "engine not initialized");
  EXPECT_STREQ(VoEErrorText(12345), "unknown error");
  hardware->Release();
  base->Release();
  VoiceEngine::Delete(engine);
}

TEST_F(VoiceEngineTest, BadArgumentsAreRefused) {
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* base = VoEBase::GetInterface(engine);
  VoEHardware* hardware = VoEHardware::GetInterface(engine);
  // One past the six layers named in FactoryCalls, whose values run from 0 to 5.
  EXPECT_EQ(hardware->SetAudioDeviceLayer(static_cast<AudioDeviceModule::AudioLayer>(6)), -1);
  EXPECT_EQ(base->LastError(), kVoEInvalidArgument);
  // Starts at a value that is not expected back, so the check proves that the call wrote to it and
  // that the refused layer was not kept.
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kMacAudio;
  EXPECT_EQ(hardware->GetAudioDeviceLayer(layer), 0);  // before Init: what was asked for
  EXPECT_EQ(layer, AudioDeviceModule::kPlatformDefaultAudio);
  ASSERT_EQ(base->Init(), 0);

  struct : VoiceEngineObserver {
    void CallbackOnError(int, int) override {}
    void CallbackOnAudioError(int, int) override {}
  } first, second;
  EXPECT_EQ(base->RegisterVoiceEngineObserver(first), 0);
  // There is room for one observer: a second is refused, not swapped in, until the first is
  // deregistered.
  EXPECT_EQ(base->RegisterVoiceEngineObserver(second), -1);
  EXPECT_EQ(base->LastError(), kVoEInvalidArgument);
  EXPECT_EQ(base->DeRegisterVoiceEngineObserver(), 0);
  EXPECT_EQ(base->RegisterVoiceEngineObserver(second), 0);

  char name[128], guid[128];
  int playout = 0;
  ASSERT_EQ(hardware->GetNumOfPlayoutDevices(playout), 0);
  // The count itself is the first index past the end, 3 here. Below, -2 lies under the special
  // index -1, and 65535 is what -1 becomes in 16 unsigned bits, yet it must not pass for the
  // device in use.
  EXPECT_EQ(hardware->GetPlayoutDeviceName(playout, name, guid), -1);
  EXPECT_EQ(hardware->GetPlayoutDeviceName(-2, name, guid), -1);
  EXPECT_EQ(hardware->GetPlayoutDeviceName(65535, name, guid), -1);
  EXPECT_EQ(hardware->GetPlayoutDeviceName(0, nullptr, guid), -1);
  EXPECT_EQ(base->LastError(), kVoEInvalidArgument);
  EXPECT_EQ(base->DeleteChannel(99), -1);
  EXPECT_EQ(base->LastError(), kVoEChannelNotFound);
  base->Terminate();
  hardware->Release();
  base->Release();
  VoiceEngine::Delete(engine);
}

// Index -1 names the device a stream uses without a choice: the system's default, or the one
// chosen since.
TEST_F(VoiceEngineTest, IndexMinusOneNamesTheDeviceInUse) {
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* base = VoEBase::GetInterface(engine);
  VoEHardware* hardware = VoEHardware::GetInterface(engine);
  ASSERT_EQ(base->Init(), 0);
  int count = 0;
  ASSERT_EQ(hardware->GetNumOfRecordingDevices(count), 0);
  // Overwrites the recording count, so the loop below is bounded by the number of playout devices.
  ASSERT_EQ(hardware->GetNumOfPlayoutDevices(count), 0);
  char name[128] = {}, guid[128] = {};
  ASSERT_EQ(hardware->GetRecordingDeviceName(-1, name, guid), 0);
  EXPECT_EQ(std::string(guid), "mic.usb");
  EXPECT_EQ(std::string(name), "USB Microphone");
  ASSERT_EQ(hardware->GetPlayoutDeviceName(-1, name, guid), 0);
  EXPECT_EQ(std::string(guid), "spk.internal");
  for (int i = 0; i < count; ++i) {
    char listed[128] = {}, id[128] = {};
    ASSERT_EQ(hardware->GetPlayoutDeviceName(i, listed, id), 0);
    // Finds the HDMI output by its identifier, because the index depends on the order of the list.
    if (std::string(id) != "spk.hdmi") continue;
    ASSERT_EQ(hardware->SetPlayoutDevice(i), 0);
    ASSERT_EQ(hardware->GetPlayoutDeviceName(-1, name, guid), 0);
    EXPECT_EQ(std::string(guid), "spk.hdmi");
  }
  base->Terminate();
  hardware->Release();
  base->Release();
  VoiceEngine::Delete(engine);
}

TEST_F(VoiceEngineTest, LongDeviceNamesAreCutOnACharacterAndTerminated) {
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "\xe2\x82\xac";  // 300 bytes of three-byte characters
  sound.addDevice(audio::Target::Source, device(std::string(200, 'x'), longName));
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* base = VoEBase::GetInterface(engine);
  VoEHardware* hardware = VoEHardware::GetInterface(engine);
  ASSERT_EQ(base->Init(), 0);
  int recording = 0;
  ASSERT_EQ(hardware->GetNumOfRecordingDevices(recording), 0);
  // The new microphone is listed after the fixture's two, which makes its index 2.
  ASSERT_EQ(recording, 3);
  char name[128], guid[128];
  // Filling both buffers with a non-zero byte makes sure that a terminator found later was written
  // by the call.
  std::memset(name, 'z', sizeof name);
  std::memset(guid, 'z', sizeof guid);
  ASSERT_EQ(hardware->GetRecordingDeviceName(2, name, guid), 0);
  // A 128-byte buffer leaves 127 bytes for text. 42 characters of three bytes take 126, and a 43rd
  // would be split, so the last byte of room stays unused. The identifier has one-byte characters
  // and fills all 127.
  EXPECT_EQ(std::string(name), longName.substr(0, 126));
  EXPECT_EQ(std::string(guid), std::string(127, 'x'));
  base->Terminate();
  hardware->Release();
  base->Release();
  VoiceEngine::Delete(engine);
}

}  // namespace
}  // namespace webrtc
