// The manager on the system sub-system it creates itself, against a private sound server
// (tests/peers/PulseAudioServer.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManagerRig.h"
#include "PulseAudioServer.h"
#include "voice/devices/WASAPI_SubSystem.h"
#include "voice/engine/conference.h"
#include "voice/engine/engine.h"
#include "voice/engine/input_lane.h"
#include "voice/engine/param_access.h"
#include "voice/engine/tools/engine_loopback.h"

namespace OVCL::testing {
namespace {

// Under the race checker the engine runs several times slower than real time: the devices
// still run and the race checks hold, but underruns and what the far end hears say nothing.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRealTime = false;
#else
constexpr bool kRealTime = true;
#endif

std::vector<OVCL_DeviceInfo> deviceList(GenericDeviceManager& manager) {
  uint32_t length = 0;
  EXPECT_EQ(manager.GetDeviceList(nullptr, &length), 16);
  std::vector<OVCL_DeviceInfo> devices(length);
  EXPECT_EQ(manager.GetDeviceList(devices.data(), &length), 0);
  devices.resize(length);
  return devices;
}

// Polls while the manager's queue is served; the bound is never expected to pass.
bool waitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

int32_t primaryInput(GenericDeviceManager& manager) {
  int32_t lane = -1;
  cdsp_get_primary_input_lane(manager.GetEngine(), &lane);
  return lane;
}

float inputLaneFloat(GenericDeviceManager& manager, uint32_t row) {
  float value = -1;
  cdsp_input_lane_get_param_float(manager.GetEngine(), primaryInput(manager), row, 0, 1, &value);
  return value;
}

// Dump entries whose folder (not name) holds the text.
size_t entriesIn(const std::map<std::string, std::string>& entries, const std::string& folder) {
  size_t n = 0;
  for (const auto& [path, content] : entries) {
    if (path.substr(0, path.rfind('/') + 1).find(folder) != std::string::npos && !content.empty()) ++n;
  }
  return n;
}

const OVCL_DeviceInfo* named(const std::vector<OVCL_DeviceInfo>& devices, const std::string& name) {
  for (const auto& d : devices)
    if (name == d.name) return &d;
  return nullptr;
}

TEST(DeviceManagerPulse, DefaultAndWasapiKindsListTheServersDevices) {
  kst::testing::PulseAudioServer server;
  ASSERT_TRUE(server.waitReady());
  for (uint32_t kind : {uint32_t(OVCL_AUDIO_SUBSYSTEM_DEFAULT), uint32_t(OVCL_AUDIO_SUBSYSTEM_WASAPI)}) {
    SCOPED_TRACE(kind);
    ManagerRig rig;
    rig.config.subsystem = kind;
    rig.options.subsystem_override = nullptr;
    ASSERT_EQ(rig.Init(), 0);
    EXPECT_TRUE(rig.Logged("OVCLDM001"));
    EXPECT_EQ(rig.manager.GetAudioSubSystem(), int32_t(OVCL_AUDIO_SUBSYSTEM_WASAPI));

    const auto devices = deviceList(rig.manager);
    ASSERT_FALSE(devices.empty());
    // The server's defaults are followed by the manager, so it offers its two followers.
    ASSERT_GE(devices.size(), 3u);
    EXPECT_STREQ(devices[0].name, "No Device");
    EXPECT_STREQ(devices[1].name, "Default Audio Device");
    EXPECT_STREQ(devices[2].name, "Default Communications Device");
    OVCL_DeviceInfo selected{};
    ASSERT_EQ(rig.manager.GetInputDevice(&selected), 0);
    EXPECT_STREQ(selected.name, "Default Communications Device");
    const auto* microphone = named(devices, "Monitor of VirtualSource");
    const auto* speaker = named(devices, "VirtualSink");
    ASSERT_NE(microphone, nullptr);
    ASSERT_NE(speaker, nullptr);
    ASSERT_NE(named(devices, "VirtualSource"), nullptr);
    EXPECT_EQ(microphone->direction, uint32_t(OVCL_DIRECTION_INPUT));
    EXPECT_EQ(speaker->direction, uint32_t(OVCL_DIRECTION_OUTPUT));
    // The ids are the sub-system's, so the manager finds them again.
    OVCL_DeviceInfo found{};
    ASSERT_EQ(rig.manager.GetDevice(speaker->id, &found), 0);
    EXPECT_STREQ(found.name, "VirtualSink");
    rig.Stop();
    EXPECT_FALSE(rig.manager.initialized.load());
  }
}

// The selected system devices through the manager: opened while paused they hold no lane and
// the statistics keep their defaults; running, the server's microphone volume and mute reach
// the input lane, the lane taps and statistics reach the dump, and native information maps the
// sub-system's answers.
TEST(DeviceManagerPulse, SystemDevicesCarryLanesVolumesTapsAndNativeInfo) {
  kst::testing::PulseAudioServer server;
  ASSERT_TRUE(server.waitReady());
  auto keeper = server.keepSourceRunning();
  ManagerRig rig;
  rig.config.subsystem = OVCL_AUDIO_SUBSYSTEM_WASAPI;
  rig.options.subsystem_override = nullptr;
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  // The endpoints arrive as ADDED from the sub-system's monitor.
  ASSERT_TRUE(waitUntil([&] {
    rig.Serve();
    const auto devices = deviceList(rig.manager);
    return named(devices, "VirtualSink") != nullptr && named(devices, "Monitor of VirtualSource") != nullptr;
  }));
  rig.manager.PauseAudio(false);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  ASSERT_EQ(rig.manager.OpenDeviceCount(), 2u);
  {
    const std::string text = rig.manager.StateDumpText();
    EXPECT_NE(text.find("\t\ttype: Input device\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\t\ttype: Output device\n"), std::string::npos) << text;
    EXPECT_NE(text.find("name: Monitor of VirtualSource"), std::string::npos) << text;
    auto count = [&](const std::string& part) {
      size_t n = 0;
      for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
      return n;
    };
    EXPECT_GE(count("lane_id: 4294967295\n"), 2u);
    EXPECT_EQ(count("lane_id: "), count("lane_id: 4294967295\n")) << text;
    Filum::Util::MemoryStateDumper dumper;
    rig.manager.StateDump("dm/", dumper);
    const auto entries = takeEntries(dumper);
    EXPECT_EQ(entriesIn(entries, "input_"), 0u);
    EXPECT_EQ(entriesIn(entries, "output_"), 0u);
    OVCL_AudioStats stats{};
    stats.mic_clipping = 7;
    rig.manager.GetStats(&stats);
    EXPECT_EQ(stats.transmit_level, -100.0f);
    EXPECT_EQ(stats.avg_gain, 9.0f);
    EXPECT_EQ(stats.snr, 20.0f);
    EXPECT_EQ(stats.ser, 20.0f);
    EXPECT_EQ(stats.mic_clipping, 0);
    EXPECT_EQ(stats.output_level, -100.0f);
  }

  ManagerRig::Served served(rig);  // ends before the rig's own shutdown serves the queue
  rig.manager.ResumeAudio();
  ASSERT_TRUE(waitUntil([&] { return primaryInput(rig.manager) >= 0; })) << [&] {
    std::string all;
    for (const auto& l : rig.Lines()) all += l + "\n";
    return all;
  }();
  const int32_t lane = primaryInput(rig.manager);

  ASSERT_TRUE(server.pactl("set-source-volume vsrc.monitor 30%"));
  EXPECT_TRUE(waitUntil([&] { return std::abs(inputLaneFloat(rig.manager, IN_MIC_VOL) - 0.3f) < 0.01f; }))
      << inputLaneFloat(rig.manager, IN_MIC_VOL);
  ASSERT_TRUE(server.pactl("set-source-mute vsrc.monitor 1"));
  EXPECT_TRUE(waitUntil([&] {
    int32_t muted = 0;
    cdsp_input_lane_get_param(rig.manager.GetEngine(), lane, IN_HW_MIC_MUTE, 0, 1, &muted);
    return muted == 1;
  }));

  // Audio with every tap recording, the speaker's too: a tap shows in the dump once it has
  // recorded something, which on a starved machine can take longer than the second it usually
  // takes.
  rig.manager.SetAudioLogging(true);
  const std::string folder = "input_" + std::to_string(lane) + "/";
  std::map<std::string, std::string> entries;
  waitUntil([&] {
    Filum::Util::MemoryStateDumper dumper;
    rig.manager.StateDump("dm/", dumper);
    entries = takeEntries(dumper);
    return entriesIn(entries, folder) == 6u && entriesIn(entries, "output_") == 1u;
  });
  {
    EXPECT_TRUE(entries.count("binary/" + folder + "input_stats.bin"));
    // Five taps, each under the folder of its kind, and the statistics.
    EXPECT_EQ(entriesIn(entries, folder), 6u);
    EXPECT_EQ(entriesIn(entries, "audio/" + folder) + entriesIn(entries, "state/" + folder) +
                  entriesIn(entries, "binary/" + folder),
              6u);
    EXPECT_EQ(entriesIn(entries, "output_"), 1u);
    EXPECT_NE(entries.at("dm/device_manager.txt").find("\t\tlane_id: " + std::to_string(lane) + "\n"),
              std::string::npos);
  }
  rig.manager.SetAudioLogging(false);

  const OVCL_DeviceId input = rig.manager.CurrentInput()->Input().id;
  SubSystem::NativeDeviceInfo info{};
  EXPECT_EQ(rig.manager.GetNativeDeviceInfo(input, 1, &info), 0);
  EXPECT_STREQ(info.native_id, "vsrc.monitor");
  struct Case {
    OVCL_DeviceId id;
    uint32_t direction;
    int32_t result;
  } cases[] = {
      {input, 2, 0},   // the sub-system answers both directions alike
      {input, 3, 21},  // no dual devices here
      {input, 0, 14},
      {WASAPI_SubSystem::makeDeviceId(0, true, "nosuchsink"), 2, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    EXPECT_EQ(rig.manager.GetNativeDeviceInfo(c.id, c.direction, &info), c.result);
  }

  server.pactl("set-source-mute vsrc.monitor 0");
  rig.manager.RemAudioRef();
  ASSERT_TRUE(waitUntil([&] { return rig.manager.OpenDeviceCount() == 0; }));
}

// The sink-input of the stream playing on the sink, or -1.
int32_t sinkInputOn(const kst::testing::PulseAudioServer& server, const std::string& sink) {
  std::istringstream sinks(server.pactlOutput("list short sinks"));
  std::string line;
  int32_t sinkIndex = -1;
  while (std::getline(sinks, line)) {
    std::istringstream fields(line);
    int32_t index = -1;
    std::string name;
    if (fields >> index >> name && name == sink) sinkIndex = index;
  }
  std::istringstream inputs(server.pactlOutput("list short sink-inputs"));
  while (std::getline(inputs, line)) {
    std::istringstream fields(line);
    int32_t index = -1, on = -1;
    if (fields >> index >> on && on == sinkIndex) return index;
  }
  return -1;
}

// The system microphone's and speaker's mutes and volumes reach every input lane the manager
// opens, with no change on the server to announce them: the first lane of devices opened while
// paused, the lane after a pause and resume, and the lane after a change made (and handled)
// while paused.
TEST(DeviceManagerPulse, NewInputLanesStartWithTheSystemVolumeState) {
  kst::testing::PulseAudioServer server;
  ASSERT_TRUE(server.waitReady());
  auto keeper = server.keepSourceRunning();
  ASSERT_TRUE(server.pactl("set-source-volume vsrc.monitor 30%"));
  ASSERT_TRUE(server.pactl("set-source-mute vsrc.monitor 1"));
  ASSERT_TRUE(server.pactl("set-sink-volume vsink 40%"));
  ASSERT_TRUE(server.pactl("set-sink-mute vsink 1"));
  ManagerRig rig;
  rig.config.subsystem = OVCL_AUDIO_SUBSYSTEM_WASAPI;
  rig.options.subsystem_override = nullptr;
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  ASSERT_TRUE(waitUntil([&] {
    rig.Serve();
    return named(deviceList(rig.manager), "Monitor of VirtualSource") != nullptr;
  }));
  rig.manager.PauseAudio(false);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  ASSERT_EQ(primaryInput(rig.manager), -1);
  const int32_t stream = sinkInputOn(server, "vsink");
  ASSERT_GE(stream, 0);

  ManagerRig::Served served(rig);
  struct State {
    float micVolume;
    int32_t micMuted;
    float masterVolume;
    float appVolume;
    int32_t speakerMuted;
  };
  auto laneHolds = [&](const State& want) {
    const int32_t lane = primaryInput(rig.manager);
    int32_t mic = -1, speaker = -1;
    if (lane < 0 ||
        cdsp_input_lane_get_param(rig.manager.GetEngine(), lane, IN_HW_MIC_MUTE, 0, 1, &mic) != 0 ||
        cdsp_input_lane_get_param(rig.manager.GetEngine(), lane, IN_HW_SPEAKER_MUTE, 0, 1, &speaker) != 0)
      return false;
    auto near = [&](uint32_t row, float v) { return std::abs(inputLaneFloat(rig.manager, row) - v) < 0.01f; };
    return mic == want.micMuted && speaker == want.speakerMuted && near(IN_MIC_VOL, want.micVolume) &&
           near(IN_OUTPUT_MASTER_VOL, want.masterVolume) && near(IN_OUTPUT_APP_VOL, want.appVolume);
  };
  const std::string streamVolume = "set-sink-input-volume " + std::to_string(stream) + " 50%";
  struct Step {
    const char* name;
    bool pause;
    std::string change;  // pactl arguments, made while paused
    const char* event;   // the event-log line that shows the change was handled
    const char* handled;
    State state;
  } steps[] = {
      {"opened while paused", false, "", nullptr, nullptr, {0.3f, 1, 0.4f, 1.0f, 1}},
      {"paused and resumed", true, "", nullptr, nullptr, {0.3f, 1, 0.4f, 1.0f, 1}},
      {"microphone unmuted while paused",
       true,
       "set-source-mute vsrc.monitor 0",
       "SPL43",
       "SystemMicrophoneMute:{false}",
       {0.3f, 0, 0.4f, 1.0f, 1}},
      {"stream turned down while paused",
       true,
       streamVolume,
       "SPL44",
       "ApplicationOutputVolume:{0.50}",
       {0.3f, 0, 0.4f, 0.5f, 1}},
      {"speaker unmuted while paused",
       true,
       "set-sink-mute vsink 0",
       "SPL43",
       "SystemSpeakerMute:{false}",
       {0.3f, 0, 0.4f, 0.5f, 0}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.pause) {
      rig.manager.PauseAudio(false);
      ASSERT_TRUE(waitUntil([&] { return primaryInput(rig.manager) == -1; }));
    }
    if (!step.change.empty()) {
      ASSERT_TRUE(server.pactl(step.change));
      ASSERT_TRUE(waitUntil([&] { return rig.EventLogged(step.event, step.handled); }));
    }
    rig.manager.ResumeAudio();
    EXPECT_TRUE(waitUntil([&] { return laneHolds(step.state); }))
        << "lane " << primaryInput(rig.manager) << " mic " << inputLaneFloat(rig.manager, IN_MIC_VOL)
        << " master " << inputLaneFloat(rig.manager, IN_OUTPUT_MASTER_VOL) << " app "
        << inputLaneFloat(rig.manager, IN_OUTPUT_APP_VOL);
  }
  // The microphone alone moves to another source: the speaker keeps running, so nothing on
  // its side reports again, and its state must still reach the new lane.
  ASSERT_TRUE(server.pactl("set-sink-mute vsink 1"));
  ASSERT_TRUE(waitUntil([&] { return laneHolds({0.3f, 0, 0.4f, 0.5f, 1}); }));
  ASSERT_TRUE(server.pactl("load-module module-null-source source_name=spare description=SpareMic"));
  OVCL_DeviceId spare{};
  ASSERT_TRUE(waitUntil([&] {
    const auto devices = deviceList(rig.manager);
    const auto* d = named(devices, "SpareMic");
    if (d != nullptr) spare = d->id;
    return d != nullptr;
  }));
  ASSERT_EQ(rig.manager.SetInputDevice(spare, &ManagerRig::OnResult, &rig), 0);
  // The new lane shows by the new microphone's full volume (the old one's was 30 %).
  EXPECT_TRUE(waitUntil([&] { return laneHolds({1.0f, 0, 0.4f, 0.5f, 1}); }))
      << "lane " << primaryInput(rig.manager) << " mic " << inputLaneFloat(rig.manager, IN_MIC_VOL) << " master " << inputLaneFloat(rig.manager, IN_OUTPUT_MASTER_VOL)
      << " app " << inputLaneFloat(rig.manager, IN_OUTPUT_APP_VOL);
  server.pactl("set-source-volume vsrc.monitor 100%");
  server.pactl("set-sink-volume vsink 100%");
  rig.manager.RemAudioRef();
  ASSERT_TRUE(waitUntil([&] { return rig.manager.OpenDeviceCount() == 0; }));
}

std::vector<float> readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// One side of a call between two managers in this process: a conference of its manager's engine
// whose packets go straight to the other side's conference.
struct CallSide {
  GenericDeviceManager* manager = nullptr;
  CallSide* peer = nullptr;
  int32_t conference = -1;
  std::atomic<uint32_t> sent{0};

  static void Take(const cdsp_packet* packet, void* context) {
    auto* self = static_cast<CallSide*>(context);
    self->sent.fetch_add(1, std::memory_order_relaxed);
    if (self->peer->conference >= 0)
      self->peer->manager->PushPacket(self->peer->conference, static_cast<const uint8_t*>(packet->packet),
                                      packet->size, static_cast<uint16_t>(packet->sequence), packet->timestamp,
                                      packet->marker != 0);
  }
  int Open() {
    const cdsp_conf_config settings{15, 24000, 48000, 0};
    return cdsp_conf_open(manager->GetEngine(), &conference, &settings, &Take, this, 5, 0, 0, 1);
  }
  void Close() {
    if (conference >= 0) cdsp_conf_close(manager->GetEngine(), conference);
  }
};

// Two managers talk through one conference each, for the given seconds: both capture the talker
// played into the default microphone's sink, A plays into "vsink" and B into its own sink, which
// parec records. Every device runs on the system sub-system's real-time threads.
void talkThroughTheServer(uint32_t seconds) {
  kst::testing::PulseAudioServer server;
  ASSERT_TRUE(server.waitReady());
  ASSERT_TRUE(server.pactl("load-module module-null-sink sink_name=farsink sink_properties=device.description=FarSink"));
  // The talker's four bursts, repeated for the whole run, as 16-bit samples.
  const uint32_t rate = 32000;
  const std::vector<float> talker = ovc_loopback::Talker(rate);
  const std::string talk = (server.dir() / "talker.raw").string();
  {
    std::ofstream out(talk, std::ios::binary);
    for (size_t i = 0; i < size_t(seconds + 5) * rate; ++i) {
      const auto v = static_cast<int16_t>(std::lround(talker[i % talker.size()] * 32767.0f));
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }

  ManagerRig a, b;
  CallSide sideA, sideB;
  sideA.manager = &a.manager;
  sideB.manager = &b.manager;
  sideA.peer = &sideB;
  sideB.peer = &sideA;
  for (ManagerRig* rig : {&a, &b}) {
    rig->config.subsystem = OVCL_AUDIO_SUBSYSTEM_WASAPI;
    rig->options.subsystem_override = nullptr;
    rig->CaptureChainSwitches();
    ASSERT_EQ(rig->Init(), 0);
  }
  OVCL_DeviceId farSink{};
  ASSERT_TRUE(waitUntil([&] {
    b.Serve();
    const auto devices = deviceList(b.manager);
    const auto* sink = named(devices, "FarSink");
    if (sink != nullptr) farSink = sink->id;
    return sink != nullptr && named(devices, "Monitor of VirtualSource") != nullptr;
  }));
  ASSERT_EQ(b.manager.SetOutputDevice(farSink, &ManagerRig::OnResult, &b), 0);
  b.Serve();
  ASSERT_EQ(b.results, std::vector<int32_t>{0});

  auto player = server.run({"pacat", "--playback", "--device=vsrc", "--format=s16le", "--rate=32000",
                            "--channels=1", "--raw", talk});
  const std::string recording = (server.dir() / "far.raw").string();
  auto recorder = server.run({"parec", "--device=farsink.monitor", "--format=float32le", "--channels=1",
                              "--rate=32000", "--raw", recording});
  ASSERT_EQ(sideA.Open(), 0);
  ASSERT_EQ(sideB.Open(), 0);
  {
    ManagerRig::Served servedA(a), servedB(b);
    a.manager.AddAudioRef();
    b.manager.AddAudioRef();
    ASSERT_TRUE(waitUntil([&] { return primaryInput(a.manager) >= 0 && primaryInput(b.manager) >= 0; }));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    sideA.Close();
    sideB.Close();
    a.manager.RemAudioRef();
    b.manager.RemAudioRef();
    ASSERT_TRUE(waitUntil([&] { return a.manager.OpenDeviceCount() == 0 && b.manager.OpenDeviceCount() == 0; }));
  }
  recorder.stop();

  std::vector<float> far = readRaw(recording);
  std::printf("sent %u and %u packets, far end at %.1f dBFS over %.1f s\n", sideA.sent.load(), sideB.sent.load(),
              ovc_loopback::RmsDb(far, 0, far.size()), double(far.size()) / rate);
  // Both sides talked (a packet a block while the talker speaks; the run may start in a pause).
  EXPECT_GT(sideA.sent.load(), seconds * 50 / 10);
  EXPECT_GT(sideB.sent.load(), seconds * 50 / 10);
  for (ManagerRig* rig : {&a, &b}) {
    std::string stalls;
    uint32_t underruns = 0;
    for (const auto& line : rig->Lines()) {
      for (const char* id : {"CLWAIO36", "CLWAIO39", "CLWAI062", "OVCLDM036", "OVCLDMDEV"}) {
        if (line.rfind(std::string(id), 0) == 0) stalls += line + "\n";
      }
      if (line.rfind("CLWAIO30 ", 0) == 0) ++underruns;
    }
    EXPECT_TRUE(stalls.empty()) << stalls;
    // The render thread runs real-time where the process may, yet on a machine loaded past its
    // cores underruns still came against the 40 ms buffer (15-18 in 30 s at load 15). A render
    // path that underruns as a rule would report at nearly every one of its hundred events a second.
    std::printf("%u underruns in %u s\n", underruns, seconds);
    if (kRealTime) {
      EXPECT_LE(underruns, seconds * 5);
    }
    // The statistics count every one of them, the closed render stream's included.
    EXPECT_NE(rig->manager.StateDumpText().find("output_underruns: " + std::to_string(underruns) + "\n"),
              std::string::npos);
  }
  // What B played carries A's talk.
  if (!kRealTime) return;
  ASSERT_GT(far.size(), size_t(rate) * seconds / 2);
  EXPECT_GT(ovc_loopback::RmsDb(far, 0, far.size()), -50.0);
}

TEST(DeviceManagerPulse, TwoManagersTalkThroughTheServer) { talkThroughTheServer(3); }

// 30 s of real-time audio on both sides.
TEST(DeviceManagerPulse, TwoManagersTalkThroughTheServerSoak) { talkThroughTheServer(30); }

// A machine without a sound server still gets a working manager; the sub-system keeps trying.
TEST(DeviceManagerPulse, NoServerLeavesOnlyTheBuiltInEntries) {
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  {
    ManagerRig rig;
    rig.config.subsystem = OVCL_AUDIO_SUBSYSTEM_DEFAULT;
    rig.options.subsystem_override = nullptr;
    ASSERT_EQ(rig.Init(), 0);
    const auto devices = deviceList(rig.manager);
    ASSERT_FALSE(devices.empty());
    EXPECT_STREQ(devices[0].name, "No Device");
    for (size_t i = 1; i < devices.size(); ++i) EXPECT_TRUE(DeviceId::isFollower(devices[i].id)) << devices[i].name;
  }
  if (previous != nullptr)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace OVCL::testing
