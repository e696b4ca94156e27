// The call manager on a private PulseAudio daemon: a speaker loaded mid-meeting becomes message
// 83, which finds the new speaker, refreshes the stack's device list and tells the page (result
// 5); the speaker test plays the built sound on the chosen speaker until message 82.
#include <gtest/gtest.h>

#include <pjmedia/audiodev.h>
#include <pjsua.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "common/AudioFeatures.h"
#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/audio/AudioService.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "tests/peers/PulseAudioServer.h"
#include "BuildPath.h"

namespace kst_loft {
namespace {

namespace audio = kst::platform::audio;

struct Results : talk_base::MessageHandler {
  void OnMessage(talk_base::Message*) override {}
};

bool stackLists(const std::string& identifier) {
  for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(int(i), &info) == PJ_SUCCESS && identifier == info.driver) return true;
  }
  return false;
}

// Bounded wait until the process's service has reconnected to the test's daemon.
bool serviceReaches(const std::string& sink) {
  for (int i = 0; i < 500; ++i) {
    audio::AudioError error = audio::AudioError::Other;
    const auto sinks = audio::audioService().devices(audio::Target::Sink, &error);
    if (error == audio::AudioError::None &&
        std::any_of(sinks.begin(), sinks.end(), [&](const auto& d) { return d.identifier == sink; }))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}


// Samples without their runs of silence (exact zeros, longer than 1 ms).
std::vector<std::int16_t> squeeze(const std::vector<std::int16_t>& in) {
  constexpr std::size_t kLongest = 16;
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t end = i;
    while (end < in.size() && in[end] == 0) ++end;
    if (end - i <= kLongest) out.insert(out.end(), in.begin() + long(i), in.begin() + long(end));
    if (end < in.size()) out.push_back(in[end]);
    i = end + 1;
  }
  return out;
}

// How well a recording holds a sound. When the sink's stream runs dry on a loaded machine the
// sink plays silence, and the stream goes on a few ms off (some sound lost or played twice,
// sometimes without any silence), so no single alignment holds for the whole recording. The
// silences of both are taken out, and the sound is taken in 20 ms windows, each at its
// cross-correlation peak within 25 ms of where the window before was found and within 500 ms of
// its own place; of peaks alike (a tone repeats every period) the nearest is taken, so the
// alignment does not wander. The result is the correlation of the sound with the windows as
// found; a window found nowhere counts as heard silence.
struct SoundMatch {
  double correlation = 0;
  int windows = 0;  // sounding windows of the sound
  int shiftMs = 0;  // where the last window was found against its own place
};

SoundMatch findSound(const std::vector<std::int16_t>& soundIn, const std::vector<std::int16_t>& recordingIn) {
  constexpr long kWindow = 320, kStep = 400, kDrift = 8000;
  constexpr double kAlike = 0.01;
  const std::vector<std::int16_t> sound = squeeze(soundIn);
  const std::vector<std::int16_t> recording = squeeze(recordingIn);
  SoundMatch match;
  double sumSr = 0, sumSs = 0, sumRr = 0;
  long lag = 0;
  for (long from = 0; from + kWindow <= long(sound.size()); from += kWindow) {
    double ss = 0;
    for (long i = from; i < from + kWindow; ++i) ss += double(sound[i]) * sound[i];
    if (ss == 0) continue;
    ++match.windows;
    sumSs += ss;
    // The window against the recording `l` samples later: its correlation, products and energy.
    auto at = [&](long l) {
      double sr = 0, rr = 0;
      for (long i = from; i < from + kWindow; ++i) {
        sr += double(sound[i]) * recording[i + l];
        rr += double(recording[i + l]) * recording[i + l];
      }
      return std::tuple{rr > 0 ? sr / std::sqrt(ss * rr) : 0.0, sr, rr};
    };
    const long lowest = std::max({lag - kStep, -kDrift, -from});
    const long highest = std::min({lag + kStep, kDrift, long(recording.size()) - from - kWindow});
    if (lowest > highest) continue;
    std::vector<double> correlations;
    for (long l = lowest; l <= highest; ++l) correlations.push_back(std::get<0>(at(l)));
    const double top = *std::max_element(correlations.begin(), correlations.end());
    long best = lowest;
    for (long l = lowest; l <= highest; ++l)
      if (correlations[std::size_t(l - lowest)] >= top - kAlike && std::abs(l - lag) < std::abs(best - lag)) best = l;
    if (correlations[std::size_t(best - lowest)] < top - kAlike) best = lowest;
    lag = best;
    const auto [c, sr, rr] = at(lag);
    sumSr += sr;
    sumRr += rr;
  }
  match.correlation = sumSs > 0 && sumRr > 0 ? sumSr / std::sqrt(sumSs * sumRr) : 0;
  match.shiftMs = int(lag / 16);
  return match;
}

// The samples of a 16-bit PCM WAV file (its data chunk), or of a raw recording.
std::vector<std::int16_t> samplesOf(const std::filesystem::path& path, bool wav) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0, length = bytes.size();
  for (std::size_t chunk = 12; wav && chunk + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + chunk + 4, 4);
    if (bytes.compare(chunk, 4, "data") == 0) {
      at = chunk + 8;
      length = std::min<std::size_t>(size, bytes.size() - at);
      break;
    }
    chunk += 8 + size + (size & 1);
  }
  std::vector<std::int16_t> out(length / 2);
  std::memcpy(out.data(), bytes.data() + at, out.size() * 2);
  return out;
}

TEST(DeviceArrivalPulse, LoadedSpeakerIsFoundAndReported) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  ASSERT_TRUE(serviceReaches("vsink"));
  pjmedia_aud_subsys_init();
  AudioFeatures soundFeatures;
  ASSERT_EQ(pjmedia_aud_register_factory(pjmedia_webrtc_voe_factory(soundFeatures, nullptr)), PJ_SUCCESS);

  talk_base::Thread sip, queue;
  Results results;
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    sip.Clear(&manager);  // the start-up request: the lists are read directly
    manager.postLocalDevices();
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) delete msg.pdata;
    ASSERT_FALSE(stackLists("newspk"));

    ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=newspk"));
    // The change arrives on the server's thread and is posted 150 ms later; bounded wait.
    ASSERT_TRUE(sip.Get(&msg, 10000, false));
    ASSERT_EQ(msg.message_id, MSG_DEVICES_CHANGED);
    sip.Dispatch(&msg);

    std::vector<ChangeDevInfo> changes;
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      auto* typed = dynamic_cast<talk_base::TypedMessageData<std::vector<ChangeDevInfo>>*>(payload.get());
      if (msg.message_id == API_MSG_DEVICES_CHANGED && typed) changes = typed->data();
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, 2);
    EXPECT_EQ(changes[0].action, 1);
    EXPECT_EQ(changes[0].guid, "newspk");
    EXPECT_TRUE(stackLists("newspk"));
    sip.Clear(&manager);
  }
  pjmedia_aud_subsys_shutdown();
}


// The speaker test on the chosen speaker "vsink": its monitor records the built sound, which
// plays until message 82 stops it.
TEST(SpeakerTestPulse, TheChosenSpeakerPlaysTheBuiltSound) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  ASSERT_TRUE(serviceReaches("vsink"));
  KST::setPluginPath(kst::testing::BuildPath(KST_BUILD_DIR) + "/libnpkstplugin.so");
  const std::vector<std::int16_t> sound = samplesOf(kst::testing::BuildPath(KST_BUILD_DIR) + "/config/speakerTest.wav", true);
  ASSERT_GT(sound.size(), 16000u);
  // Recorded with a short latency: an idle null sink renders in blocks of up to 2 s, which a
  // stream joining it would wait out.
  const std::filesystem::path recorded = pulse.dir() / "speaker.raw";
  auto recorder = pulse.run({"parec", "--device=vsink.monitor", "--format=s16le", "--rate=16000", "--channels=1",
                             "--latency-msec=20", "--raw", recorded.string()});
  auto recordedBytes = [&] {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(recorded, ignored);
    return ignored ? std::uintmax_t{0} : size;
  };

  talk_base::Thread sip, queue;
  Results results;
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    auto runSip = [&] {
      talk_base::Message msg;
      while (sip.Get(&msg, 0, false)) sip.Dispatch(&msg);
    };
    runSip();
    LocalMediaInfo choice;
    choice.Microphone = choice.MicrophoneID = "vsrc.monitor";
    choice.Speaker = choice.SpeakerID = "vsink";
    manager.postSelectAutomaticMic(choice);
    runSip();
    ASSERT_EQ(pjsua_snd_is_active(), 1);
    // The monitor runs: the open speaker plays into it.
    for (int i = 0; i < 500 && recordedBytes() < 3200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(recordedBytes(), 3200u);

    manager.post(MSG_SPEAKER_TEST);
    runSip();
    ASSERT_TRUE(manager.speakerTestRunning());
    // Message 82 comes due 4000 ms later and ends the test.
    talk_base::Message msg;
    while (manager.speakerTestRunning() && sip.Get(&msg, 10000, false)) sip.Dispatch(&msg);
    EXPECT_FALSE(manager.speakerTestRunning());
    // Two more seconds of the monitor hold whatever the sink still had queued.
    const std::uintmax_t atStop = recordedBytes();
    for (int i = 0; i < 1000 && recordedBytes() < atStop + 64000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(recordedBytes(), atStop + 64000);
    sip.Clear(&manager);
    while (queue.Get(&msg, 0, false)) delete msg.pdata;
  }
  recorder.stop();
  KST::setPluginPath("");

  const std::vector<std::int16_t> heard = samplesOf(recorded, false);
  const SoundMatch match = findSound(sound, heard);
  EXPECT_GE(match.correlation, 0.95) << match.windows << " windows, the last " << match.shiftMs << " ms off";
  ::testing::Test::RecordProperty("correlation_permille", int(match.correlation * 1000));
  ::testing::Test::RecordProperty("shift_ms", match.shiftMs);
}

}  // namespace
}  // namespace kst_loft
