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


// Samples without their runs of silence (exact zeros, longer than 1 ms), and where each piece
// between two such runs starts.
struct Squeezed {
  std::vector<std::int16_t> samples;
  std::vector<std::size_t> pieces;
};

Squeezed squeeze(const std::vector<std::int16_t>& in) {
  constexpr std::size_t kLongest = 16;
  Squeezed out;
  for (std::size_t i = 0; i < in.size();) {
    std::size_t end = i;
    while (end < in.size() && in[end] == 0) ++end;
    if (end - i > kLongest || i == 0) {
      if (out.pieces.empty() || out.pieces.back() != out.samples.size()) out.pieces.push_back(out.samples.size());
    } else {
      out.samples.insert(out.samples.end(), in.begin() + long(i), in.begin() + long(end));
    }
    if (end < in.size()) out.samples.push_back(in[end]);
    i = end + 1;
  }
  if (!out.pieces.empty() && out.pieces.back() == out.samples.size()) out.pieces.pop_back();
  return out;
}

// How well a recording holds a sound. When the sink's stream runs dry on a loaded machine the
// sink plays silence and a few ms of the sound are lost, so no single alignment holds for the
// whole recording. The silences of both are taken out, and each piece of the recording between
// two silences is aligned on its own at its cross-correlation peak, within 25 ms of where the
// piece before left off; pieces are long enough (the sound's notes, or parts of them) for their
// envelope to fix the place. The result is the correlation of all pieces with the sound at
// their places.
struct SoundMatch {
  double correlation = 0;
  int pieces = 0;  // the recording's pieces (the sound has one per note; more are stalls)
};

SoundMatch findSound(const std::vector<std::int16_t>& soundIn, const std::vector<std::int16_t>& recordingIn) {
  constexpr long kSearch = 400, kShortest = 160;
  const std::vector<std::int16_t> sound = squeeze(soundIn).samples;
  const Squeezed recording = squeeze(recordingIn);
  SoundMatch match;
  double sumSr = 0, sumSs = 0, sumRr = 0;
  long expected = 0;
  for (std::size_t p = 0; p < recording.pieces.size(); ++p) {
    const long from = long(recording.pieces[p]);
    const long to = p + 1 < recording.pieces.size() ? long(recording.pieces[p + 1]) : long(recording.samples.size());
    if (to - from < kShortest) continue;
    ++match.pieces;
    double rr = 0;
    for (long i = from; i < to; ++i) rr += double(recording.samples[i]) * recording.samples[i];
    // The piece against the sound `l` samples later: its correlation, products and the sound's energy.
    auto at = [&](long l) {
      double sr = 0, ss = 0;
      for (long i = from; i < to; ++i) {
        sr += double(sound[i + l]) * recording.samples[i];
        ss += double(sound[i + l]) * sound[i + l];
      }
      return std::tuple{ss > 0 && rr > 0 ? sr / std::sqrt(ss * rr) : 0.0, sr, ss};
    };
    long best = -1;
    double bestCorrelation = -2;
    for (long l = std::max(expected - kSearch, -from); l <= expected + kSearch && to + l <= long(sound.size()); ++l)
      if (const double c = std::get<0>(at(l)); c > bestCorrelation) std::tie(bestCorrelation, best) = std::tuple{c, l};
    if (bestCorrelation < -1) {
      sumRr += rr;  // recorded beyond the sound: counts against it
      continue;
    }
    expected = best;
    const auto [c, sr, ss] = at(best);
    sumSr += sr;
    sumSs += ss;
    sumRr += rr;
  }
  match.correlation = sumSs > 0 && sumRr > 0 ? sumSr / std::sqrt(sumSs * sumRr) : 0;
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
  KST::setPluginPath(KST_BUILD_DIR "/libnpkstplugin.so");
  const std::vector<std::int16_t> sound = samplesOf(KST_BUILD_DIR "/config/speakerTest.wav", true);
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
  EXPECT_GE(match.pieces, 6);  // three notes played twice
  EXPECT_GE(match.correlation, 0.95) << match.pieces << " pieces";
  ::testing::Test::RecordProperty("correlation_permille", int(match.correlation * 1000));
  ::testing::Test::RecordProperty("pieces", match.pieces);
}

}  // namespace
}  // namespace kst_loft
