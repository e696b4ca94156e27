// The voice-library audio device over a scripted function table: the factory, its streams, the
// speaking-while-muted monitor, the library callbacks and the stream's RTCP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ksthelpers.h"
#include "kstplugin/sipmanager/ostrel_functions.h"
#include "kstplugin/sipmanager/ostrel_voe_dev.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "pjmedia/transport.h"
#include "pjsua.h"
#include "talk/base/thread.h"
#include "talk/tests/LogCapture.h"

namespace {

using namespace ostrel;

// What the scripted library answers and what it was asked.
struct Script {
  // Results the scripted calls return; 0 is success, so a test makes one call fail by setting its
  // field to an OVCCL_ERROR_ value. The table reads the field at the time of the call, so a result
  // may also change halfway through a test.
  OVCCL_ErrorCode initialize = 0, shutdown = 0, doCallbacks = 0, createClient = 0, start = 0, stop = 0;
  OVCCL_ErrorCode setInputMute = 0, setOutputVolume = 0, setLatency = 0, audioStats = 0, clientStats = 0;
  OVCCL_ErrorCode dbVersion = 0, setDb = 0, createDump = 0, playWave = 0;
  std::vector<OVCCL_Device> devices;
  OVCCL_Config config{};
  std::string version;
  // Raised by one with each CreateClient, so streams made in one test get different handles: 7,
  // then 8. SetUp replaces the whole script, which starts the numbering again at 7.
  OVCCL_ClientHandle nextClient = 7;
  std::vector<OVCCL_ClientHandle> destroyed;
  std::vector<int> fecModes;
  std::vector<std::uint8_t> payloadTypes;
  int stops = 0;
  std::vector<std::int32_t> mutes;
  std::vector<float> volumes;
  std::vector<std::int32_t> latencies;
  // The calls in the order they came; first is true for the input device and false for the output
  // device.
  std::vector<std::pair<bool, OVCCL_DeviceId>> preferred;
  std::int32_t dbMajor = 1, dbMinor = 4, dbPatch = 2;
  std::vector<char> database;
  std::vector<std::int32_t> audioLogging;
  std::string dump = "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";
  int dumpsDeleted = 0;
  std::vector<std::string> wavesOpened;
  int wavesClosed = 0;
  // The completion is kept here and not called by the table. A test calls it with waveContext when
  // it wants the wave to end, which lets it come late or after the stream is gone.
  OVCCL_PlayWaveCallback waveCallback = nullptr;
  void* waveContext = nullptr;
  OVCCL_AudioStats audio{};
  OVCCL_ClientStats stats{};
  int doCallbacksCalls = 0;
  std::vector<std::vector<std::uint8_t>> handedIn;
  // Runs inside StopRtpAudioCommunication, before the stop is counted, so a test can act as the
  // library does when it still sends while its RTP is stopping. An empty function is skipped.
  std::function<void()> whileStopping;
};
// The table's lambdas capture nothing, so this global is how they reach their answers and records.
// SetUp assigns a fresh Script, which keeps one test's records out of the next.
Script script;
int fakeWave = 0;

// The table is built once and shared by the tests. That works because its functions look at the
// global script when they are called, not when the table is made, so replacing the script needs no
// new table.
const OstrelFunctions& scriptedTable() {
  static OstrelFunctions t = [] {
    OstrelFunctions f;
    f.Initialize = [](const OVCCL_Config* c, const char* v) {
      // Copied, so tests can look at the initialise record after the call has returned.
      script.config = *c;
      script.version = v;
      return script.initialize;
    };
    f.Shutdown = [] { return script.shutdown; };
    f.DoCallbacks = [] {
      ++script.doCallbacksCalls;
      return script.doCallbacks;
    };
    f.ErrorToString = [](OVCCL_ErrorCode c) { return c == 0 ? "OK" : "scripted failure"; };
    f.AlarmTypeToString = [](OVCCL_AlarmType) { return "some alarm"; };
    f.AlarmSeverityToString = [](OVCCL_AlarmSeverity) { return "some level"; };
    f.GetAvailableDevices = [](OVCCL_Device* d, std::uint32_t* n) -> OVCCL_ErrorCode {
      // The device list is fetched in two steps. With 3 scripted devices and room for 0, the call
      // writes 3 to the count and answers ARRAY_TOO_SMALL; the caller then comes back with an
      // array of that size. An empty list passes at once with a count of 0.
      if (*n < script.devices.size()) {
        *n = std::uint32_t(script.devices.size());
        return OVCCL_ERROR_ARRAY_TOO_SMALL;
      }
      std::copy(script.devices.begin(), script.devices.end(), d);
      *n = std::uint32_t(script.devices.size());
      return 0;
    };
    // The handle is written and its number used up even when createClient scripts a failure, so a
    // caller has to go by the result and not by the handle.
    f.CreateClient = [](OVCCL_ClientHandle* h) {
      *h = script.nextClient++;
      return script.createClient;
    };
    f.DestroyClient = [](OVCCL_ClientHandle h) {
      script.destroyed.push_back(h);
      return OVCCL_ErrorCode(0);
    };
    // Recorded before the result is returned, so payloadTypes and fecModes count attempts to
    // start, refused ones included.
    f.StartRtpAudioCommunication = [](OVCCL_ClientHandle, const OVCCL_RtpConfig* c) {
      script.fecModes.push_back(c->protocol_config->fec_mode);
      script.payloadTypes.push_back(c->protocol_config->rtp_payload_type);
      return script.start;
    };
    f.StopRtpAudioCommunication = [](OVCCL_ClientHandle) {
      if (script.whileStopping) script.whileStopping();
      ++script.stops;
      return script.stop;
    };
    // The bytes are copied, as the packet belongs to the caller and may be gone by the time a test
    // compares it.
    f.HandleRtpAudio = [](OVCCL_ClientHandle, const void* p, std::int32_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      script.handedIn.emplace_back(b, b + n);
      return OVCCL_ErrorCode(0);
    };
    f.GetClientStats = [](OVCCL_ClientHandle, OVCCL_ClientStats* s) {
      *s = script.stats;
      return script.clientStats;
    };
    f.SetInputMute = [](OVCCL_ClientHandle, std::int32_t m) {
      script.mutes.push_back(m);
      return script.setInputMute;
    };
    f.SetOutputVolume = [](OVCCL_ClientHandle, float v) {
      script.volumes.push_back(v);
      return script.setOutputVolume;
    };
    f.GetOutputVolume = [](OVCCL_ClientHandle, float* v) {
      *v = 0.75f;
      return OVCCL_ErrorCode(0);
    };
    f.SetDownlinkMinimumLatency = [](OVCCL_ClientHandle, std::int32_t l) {
      script.latencies.push_back(l);
      return script.setLatency;
    };
    f.GetDownlinkMinimumLatency = [](OVCCL_ClientHandle, std::int32_t* l) {
      *l = 60;
      return OVCCL_ErrorCode(0);
    };
    f.GetAudioStats = [](OVCCL_AudioStats* s) {
      *s = script.audio;
      return script.audioStats;
    };
    f.SetPreferredInputDevice = [](OVCCL_DeviceId id) {
      script.preferred.push_back({true, id});
      return OVCCL_ErrorCode(0);
    };
    f.SetPreferredOutputDevice = [](OVCCL_DeviceId id) {
      script.preferred.push_back({false, id});
      return OVCCL_ErrorCode(0);
    };
    f.GetDeviceDatabaseVersion = [](std::int32_t* a, std::int32_t* b, std::int32_t* c) {
      *a = script.dbMajor;
      *b = script.dbMinor;
      *c = script.dbPatch;
      return script.dbVersion;
    };
    f.SetDeviceDatabase = [](const void* d, std::uint32_t n) {
      script.database.assign(static_cast<const char*>(d), static_cast<const char*>(d) + n);
      return script.setDb;
    };
    f.SetAudioLogging = [](std::int32_t on) {
      script.audioLogging.push_back(on);
      return OVCCL_ErrorCode(0);
    };
    // Each open hands out the same non-null address, so two waves cannot be told apart by their
    // handle; tests count opens and closes instead.
    f.OpenWaveFile = [](const char* name, OVCCL_WaveHandle* w) {
      script.wavesOpened.push_back(name);
      *w = &fakeWave;
      return OVCCL_ErrorCode(0);
    };
    // Returns at once, as for a wave that plays in the background. Only the latest callback and
    // context are kept, so a test that needs those of an earlier wave must save them before it
    // starts the next.
    f.PlayWaveFile = [](OVCCL_WaveHandle, float, OVCCL_PlayWaveCallback cb, void* ctx) {
      script.waveCallback = cb;
      script.waveContext = ctx;
      return script.playWave;
    };
    f.CloseWaveFile = [](OVCCL_WaveHandle) {
      ++script.wavesClosed;
      return OVCCL_ErrorCode(0);
    };
    // The text points into the script's own string, so nothing is allocated and the matching
    // delete has nothing to free; it just counts, to show that the device gives the dump back.
    f.CreateStateDumpBase64 = [](OVCCL_ClientHandle, char** text, std::uint32_t* size) {
      *text = script.dump.data();
      *size = std::uint32_t(script.dump.size());
      return script.createDump;
    };
    f.DeleteStateDumpBase64 = [](char*) {
      ++script.dumpsDeleted;
      return OVCCL_ErrorCode(0);
    };
    return f;
  }();
  return t;
}

// Time stands still unless a test adds to it, which makes the intervals below exact to the
// millisecond.
std::int64_t fakeNow = 0;
std::int64_t fakeClock() { return fakeNow; }

// The plug-in's side of the device. It records what the device asks of it, and its OnMessage does
// nothing, so a posted pump or tick message has no effect by itself: tests look for the pending
// message and call the handler directly.
class Host : public OstrelVoeHost, public talk_base::MessageHandler {
 public:
  talk_base::Thread* ostrelThread() override { return withThread ? &thread : nullptr; }
  talk_base::MessageHandler* ostrelHandler() override { return this; }
  bool postGracefulEventList(const std::vector<std::string>& names) override {
    posted.insert(posted.end(), names.begin(), names.end());
    return true;
  }
  // Stored with the fake time at which the event was raised.
  void addGracefulEvent(const std::string& name) override { events.push_back({name, fakeNow}); }
  OstrelAudioConfig ostrelAudioConfig() const override { return config; }
  void applySelectedDeviceGuids() override { ++deviceGuidsApplied; }
  pjmedia_endpt* ostrelMediaEndpoint() override { return nullptr; }
  void OnMessage(talk_base::Message*) override {}

  // The thread's queue is counted by taking the matching messages out and posting them again. They
  // go back with a delay of 0, so the count tells that a message is pending but nothing about when
  // it was due.
  size_t pending(std::uint32_t id) {
    talk_base::MessageList removed;
    thread.Clear(this, id, &removed);
    // Put them back as they were: the test only counts.
    for (auto& m : removed) thread.PostDelayed(0, this, m.message_id, m.pdata);
    return removed.size();
  }

  talk_base::Thread thread;
  bool withThread = true;
  OstrelAudioConfig config;
  std::vector<std::string> posted;
  std::vector<std::pair<std::string, std::int64_t>> events;
  int deviceGuidsApplied = 0;
};

// Takes what the stream sends through the call's media transport.
class CapturingTransport : public pjmedia_transport {
 public:
  // The callbacks are not kept: incoming packets do not come through this transport in the tests,
  // which pass them to the stream's put_rtp and put_rtcp.
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void* p, size_t n) override {
    // Called before the packet is recorded, so a test can hold the sending thread in the middle of
    // a send.
    if (onSend) onSend();
    rtp.emplace_back(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return PJ_SUCCESS;
  }
  std::function<void()> onSend;  // runs inside every RTP send
  pj_status_t send_rtcp(const void* p, size_t n) override {
    rtcp.emplace_back(static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return PJ_SUCCESS;
  }
  std::vector<std::vector<std::uint8_t>> rtp, rtcp;
};

// Builds a library device record whose identifier differs from the others by the tag in byte 4.
// Bytes 0 to 4 are 00 57 53 00 and the tag, the rest stay 0, and the device information is
// expected to show them as hexadecimal digits.
OVCCL_Device device(const std::string& name, int direction, std::uint32_t formats, std::uint8_t tag) {
  OVCCL_Device d{};
  d.id.bytes[0] = 0;
  d.id.bytes[1] = 'W';
  d.id.bytes[2] = 'S';
  d.id.bytes[4] = tag;
  std::snprintf(d.name, sizeof d.name, "%s", name.c_str());
  d.direction = direction;
  d.supported_formats = formats;
  return d;
}

// A 20-byte RTP packet: the 12-byte header and 8 zero bytes of payload. 0x80 is version 2 without
// padding, extension or contributing sources, and 121 is the payload type the device starts the
// library with. Numbers are in network order: sequence 500 becomes the bytes 01 F4. The timestamp
// stays 0.
std::vector<std::uint8_t> rtpPacket(std::uint16_t seq, std::uint32_t ssrc) {
  std::vector<std::uint8_t> p(20, 0);
  p[0] = 0x80;
  p[1] = 121;
  p[2] = std::uint8_t(seq >> 8);
  p[3] = std::uint8_t(seq);
  p[8] = std::uint8_t(ssrc >> 24);
  p[9] = std::uint8_t(ssrc >> 16);
  p[10] = std::uint8_t(ssrc >> 8);
  p[11] = std::uint8_t(ssrc);
  return p;
}

// Reads 32 bits in network order; the packet must hold at least 4 bytes from the given offset.
// Tests mask the result for narrower fields, such as the 16-bit length or the 24-bit loss count.
std::uint32_t word(const std::vector<std::uint8_t>& p, size_t at) {
  return (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) | (std::uint32_t(p[at + 2]) << 8) | p[at + 3];
}

// The fixture puts the scripted table, the fake clock and a directory of its own in place before a
// test makes a factory, and takes them away after the stream and the factory are destroyed. A test
// that destroys either one itself must set the member to null, or TearDown destroys it a second
// time.
class OstrelVoeDev : public ::testing::Test {
 protected:
  void SetUp() override {
    script = Script{};
    script.stats.downlink_jitter = 3;
    setOstrelFunctions(&scriptedTable());
    // Well past 0, where the last-event time of the monitor and the last-sent time of the reporter
    // begin, so a 2 s interval counted from them has already run out and cannot hold back the
    // first event or report.
    fakeNow = 1'000'000;
    setClock(&fakeClock);
    log_ = std::make_shared<talk_base::testing::CapturedText>();
    setLogLevel(talk_base::LS_INFO);
    // The process number keeps test processes that run side by side out of each other's files,
    // which matters because TearDown removes the whole directory.
    dir_ = std::filesystem::temp_directory_path() / ("ostrel_voe_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "config");
    // The device database is looked up in the config folder beside the plug-in, so this path is
    // what leads the device to the file a test writes there.
    KST::setPluginPath((dir_ / "libnpkstplugin.so").string());
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    // Made after the plug-in path and XDG_DATA_HOME are set, so that a folder derived from either
    // lies inside the test's directory. The state dump needs it to exist.
    std::filesystem::create_directories(KST::getLogsFolder());
  }
  void TearDown() override {
    // The stream goes first because it points to its factory and is listed in the factory's client
    // map. Both go before the function table is taken away, as destroying them calls into the
    // library.
    if (stream_) stream_->op->destroy(stream_);
    if (factory_) factory_->op->destroy(factory_);
    setOstrelFunctions(nullptr);
    setClock(nullptr);
    talk_base::testing::resetLogging();
    std::filesystem::remove_all(dir_);
  }
  // Each call puts a new capture stream in place, but they share one text, so lines logged before
  // and after a change of level end up together.
  void setLogLevel(int severity) {
    talk_base::LogMessage::LogToDebug(talk_base::LS_NONE);
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(log_), severity);
  }
  // Takes the captured text away, so a bare call drops the lines logged so far and a later look
  // sees new ones alone. To search the same lines more than once, keep the returned string.
  std::string log() { return log_->take(); }

  // Scripted devices and results must be set before this call, since init talks to the library.
  // The check is EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a
  // value.
  pjmedia_aud_dev_factory* makeFactory() {
    factory_ = pjmedia_ostrel_voe_audio_factory(&host_);
    EXPECT_EQ(factory_->op->init(factory_), PJ_SUCCESS);
    return factory_;
  }
  // Makes the factory when there is none yet and otherwise adds a stream to the existing one.
  // stream_ holds just the latest stream, so a test with two of them has to see to the other
  // itself.
  ostrel_voe_stream* makeStream(unsigned dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK) {
    if (!factory_) makeFactory();
    pjmedia_aud_param p;
    p.dir = dir;
    p.rec_id = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    pjmedia_aud_stream* s = nullptr;
    EXPECT_EQ(factory_->op->create_stream(factory_, &p, nullptr, &s), PJ_SUCCESS);
    stream_ = static_cast<ostrel_voe_stream*>(s);
    return stream_;
  }
  // Attaches the call's media to the stream. The binding record ends with this function, while the
  // media and its transport are members of the fixture and outlast the stream that sends through
  // them.
  pj_status_t bind(ostrel_voe_stream* s) {
    media_.tp = &transport_;
    media_.tp_active = true;
    pjmedia_aud_call_med binding;
    binding.call_med = &media_;
    return s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, &binding);
  }
  pj_status_t config(ostrel_voe_stream* s, const std::string& name, std::int32_t value) {
    std::map<std::string, std::int32_t> settings{{name, value}};
    return s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &settings);
  }

  Host host_;
  pjmedia_aud_dev_factory* factory_ = nullptr;
  ostrel_voe_stream* stream_ = nullptr;
  CapturingTransport transport_;
  pjsua_call_media media_;
  std::shared_ptr<talk_base::testing::CapturedText> log_;
  std::filesystem::path dir_;
};

// The level is handed over in the initialise record, so each row sets the plug-in's log level
// first and then builds and destroys a factory of its own. SENSITIVE has no matching library level
// and gives 0.
TEST_F(OstrelVoeDev, InitialiseRecordCarriesTheLevelOfThePluginsLogLevel) {
  const std::pair<int, std::int32_t> rows[] = {{talk_base::LS_INFO, 128},
                                               {talk_base::LS_WARNING, 32},
                                               {talk_base::LS_ERROR, 16},
                                               {talk_base::LS_VERBOSE, 512},
                                               {talk_base::LS_SENSITIVE, 0}};
  for (auto [severity, level] : rows) {
    setLogLevel(severity);
    pjmedia_aud_dev_factory* f = pjmedia_ostrel_voe_audio_factory(&host_);
    ASSERT_EQ(f->op->init(f), PJ_SUCCESS);
    EXPECT_EQ(script.config.logging.level, level) << severity;
    EXPECT_EQ(script.version, "2.8.1");
    EXPECT_EQ(script.config.rtp_audio_callback, &ostrel_voe_on_rtp_send);
    EXPECT_EQ(script.config.alarm_status_change_callback, &ostrel_voe_on_alarm);
    EXPECT_EQ(script.config.logging.callback, &ostrel_voe_on_log);
    EXPECT_EQ(script.config.callback_context, f);
    EXPECT_EQ(script.config.logging.callback_context, f);
    EXPECT_EQ(script.config.logging.file, nullptr);
    EXPECT_EQ(script.config.status_change_callback, nullptr);
    EXPECT_EQ(f->op->destroy(f), PJ_SUCCESS);
  }
}

// A refused initialise must leave the factory in a state that can still be destroyed: there is no
// client map, no pump message and no call of DoCallbacks.
TEST_F(OstrelVoeDev, FailedInitialiseSetsUpNeitherClientMapNorPump) {
  script.initialize = OVCCL_ERROR_INCOMPATIBLE_VERSION;
  pjmedia_aud_dev_factory* f = pjmedia_ostrel_voe_audio_factory(&host_);
  EXPECT_EQ(f->op->init(f), 1);
  EXPECT_NE(log().find("Error: scripted failure. Failed to initialize the OVC library"), std::string::npos);
  EXPECT_FALSE(static_cast<ostrel_voe_factory*>(f)->clients);
  EXPECT_EQ(host_.pending(kst_loft::MSG_OSTREL_DO_CALLBACKS), 0u);
  EXPECT_EQ(script.doCallbacksCalls, 0);
  f->op->destroy(f);
}

// init pumps once itself and leaves the next pump pending. Pumping again by hand still leaves one
// message, not two, and a failing DoCallbacks is logged without ending the pump. Destroying the
// factory removes the message, which would otherwise arrive with nothing left to serve.
TEST_F(OstrelVoeDev, PumpKeepsOneMessagePendingAndStops) {
  makeFactory();
  EXPECT_EQ(script.doCallbacksCalls, 1);
  EXPECT_EQ(host_.pending(kst_loft::MSG_OSTREL_DO_CALLBACKS), 1u);
  script.doCallbacks = OVCCL_ERROR_NOT_INITIALIZED;
  ostrel_voe_callback_timer(&host_, true);
  EXPECT_EQ(host_.pending(kst_loft::MSG_OSTREL_DO_CALLBACKS), 1u);
  EXPECT_NE(log().find("OVCCL_DoCallbacks failed with error scripted failure"), std::string::npos);
  EXPECT_EQ(factory_->op->destroy(factory_), PJ_SUCCESS);
  factory_ = nullptr;
  EXPECT_EQ(host_.pending(kst_loft::MSG_OSTREL_DO_CALLBACKS), 0u);
}

TEST_F(OstrelVoeDev, NoDevicesLeavesEveryIndexInvalid) {
  makeFactory();
  EXPECT_EQ(factory_->op->get_dev_count(factory_), 0u);
  pjmedia_aud_dev_info info;
  pjmedia_aud_param param;
  EXPECT_EQ(factory_->op->get_dev_info(factory_, 0, &info), PJMEDIA_EAUD_INVDEV);
  EXPECT_EQ(factory_->op->default_param(factory_, 0, &param), PJMEDIA_EAUD_INVDEV);
}

// The names lie on both sides of the limit: 127 characters and the terminator fill the field
// exactly, and the 128th is cut off with a log line. Direction 3 gives a device both sides and 1
// capture only; the format value sets the output channels, while the input count is 2 in each row.
TEST_F(OstrelVoeDev, DeviceRecordsBecomeDeviceInformation) {
  const std::string name127(127, 'a'), name128(128, 'b');
  script.devices = {device(name127, 3, 1, 1), device(name128, 3, 2, 2), device("Mic", 1, 0, 3)};
  makeFactory();
  ASSERT_EQ(factory_->op->get_dev_count(factory_), 3u);
  pjmedia_aud_dev_info info[3];
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(factory_->op->get_dev_info(factory_, i, &info[i]), PJ_SUCCESS);
  EXPECT_EQ(std::string(info[0].name), name127);
  EXPECT_EQ(std::string(info[1].name), name128.substr(0, 127));
  const std::string lines = log();
  EXPECT_NE(lines.find("Truncated device name from " + name128 + " to " + name128.substr(0, 127)), std::string::npos);
  EXPECT_EQ(lines.find("Truncated device name from " + name127), std::string::npos);
  // The bytes 00 57 53 00 01 give 10 digits and the 19 zero bytes after them 38, which makes the
  // 48 digits of a 24-byte identifier.
  EXPECT_EQ(std::string(info[0].driver), "0057530001" + std::string(38, '0'));
  EXPECT_EQ(strlen(info[0].driver), 48u);
  EXPECT_EQ(info[0].input_count, 2u);
  EXPECT_EQ(info[0].output_count, 1u);
  EXPECT_EQ(info[1].output_count, 2u);
  EXPECT_EQ(info[2].input_count, 2u);
  EXPECT_EQ(info[2].output_count, 0u);
  EXPECT_EQ(info[0].default_samples_per_sec, 16000u);
  EXPECT_EQ(info[0].caps, unsigned(PJMEDIA_AUD_DEV_CAP_EC));

  pjmedia_aud_param param;
  ASSERT_EQ(factory_->op->default_param(factory_, 2, &param), PJ_SUCCESS);
  EXPECT_EQ(param.dir, PJMEDIA_AUD_DIR_CAPTURE);
  EXPECT_EQ(param.rec_id, 2);
  EXPECT_EQ(param.play_id, PJMEDIA_AUD_INVALID_DEV);
  EXPECT_EQ(param.clock_rate, 16000u);
  // 320 samples at 16000 per second are frames of 20 ms.
  EXPECT_EQ(param.samples_per_frame, 320u);
  ASSERT_EQ(factory_->op->default_param(factory_, 0, &param), PJ_SUCCESS);
  EXPECT_EQ(param.dir, PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK);
  EXPECT_EQ(param.play_id, 0);
}

// The last supported row has minor version 0, below the 1 of the 6.1 row, so the minor number may
// count only between equal major numbers.
TEST_F(OstrelVoeDev, PlatformVersions) {
  EXPECT_FALSE(isPlatformSupported(6, 0, 6002));
  EXPECT_TRUE(isPlatformSupported(6, 1, 7601));
  EXPECT_TRUE(isPlatformSupported(10, 0, 19045));
  EXPECT_NE(log().find("Ostrel does not support current platform having version: 6.0.6002"), std::string::npos);
}

// Text to identifier and back. 50 digits would be 25 bytes, one more than an identifier holds, and
// are refused; a shorter text such as 7f fills the front and leaves the rest 0.
TEST_F(OstrelVoeDev, HexTexts) {
  std::uint8_t out[24];
  EXPECT_FALSE(hex_string_to_byte_stream(std::string(50, 'A'), out));
  EXPECT_NE(log().find("(actual: 24; required: 25)"), std::string::npos);
  EXPECT_TRUE(hex_string_to_byte_stream("000102030405060708090A0B0C0D0E0F10111213141516FF", out));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[10], 10);
  EXPECT_EQ(out[23], 0xFF);
  EXPECT_TRUE(hex_string_to_byte_stream("7f", out));
  EXPECT_EQ(out[0], 0x7F);
  EXPECT_TRUE(std::all_of(out + 1, out + 24, [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(hex_string_to_byte_stream("ABC", out));
  EXPECT_NE(log().find("Even number of characters expected."), std::string::npos);
  // Not a number: nothing half-read survives.
  EXPECT_FALSE(hex_string_to_byte_stream("11zz", out));
  EXPECT_EQ(out[0], 0);

  char text[49];
  EXPECT_TRUE(byte_stream_to_hex_string(out, text, sizeof text));
  // 24 bytes need 48 digits and a terminator, so a buffer of 49 is just enough and 48 is refused.
  EXPECT_FALSE(byte_stream_to_hex_string(out, text, 48));
  EXPECT_NE(log().find("Insufficient length (48 provided for stream of length 24"), std::string::npos);
}

// The identifier is put together from 4 leading bytes, 16 bytes that stand for the endpoint's name
// and 4 zero bytes: 8 + 32 + 8 digits are 48. The fourth byte tells the direction, 00 for a source
// and 01 for a sink. An empty name has no identifier.
TEST_F(OstrelVoeDev, PulseAudioNameBecomesTheLibrarysIdentifier) {
  std::string id;
  ASSERT_TRUE(guidToClsid(id, "alsa_input.usb-Jabra_Speak_510-00.mono-fallback", &host_, true));
  EXPECT_EQ(id, "00575300" "0BB3695822C53DA4EE0DE958FF6D3321" "00000000");
  ASSERT_TRUE(guidToClsid(id, "alsa_input.usb-Jabra_Speak_510-00.mono-fallback", &host_, false));
  EXPECT_EQ(id.substr(6, 2), "01");
  EXPECT_FALSE(guidToClsid(id, "", &host_, true));
}

// RTP needs both steps, a started stream and bound call media, so start alone sends nothing to the
// library. The FEC test takes the steps in the other order. A stream begins muted.
TEST_F(OstrelVoeDev, NewStreamIsMutedAndRtpStartsOnceStartedAndBound) {
  ostrel_voe_stream* s = makeStream();
  EXPECT_EQ(script.mutes, (std::vector<std::int32_t>{1}));
  EXPECT_EQ((*static_cast<ostrel_voe_factory*>(factory_)->clients)[s->client], s);
  ASSERT_EQ(s->op->start(s), PJ_SUCCESS);
  EXPECT_TRUE(script.payloadTypes.empty());
  EXPECT_EQ(host_.deviceGuidsApplied, 1);
  EXPECT_EQ(bind(s), PJ_SUCCESS);
  EXPECT_EQ(script.payloadTypes, (std::vector<std::uint8_t>{121}));
  // A second bind while media is bound is refused with 1 and leaves the running RTP as it is.
  EXPECT_EQ(bind(s), 1);
  EXPECT_EQ(script.payloadTypes.size(), 1u);
  // The capability's value says whether the microphone is on: 1 unmutes, and the library is told 0
  // because its own flag means muted.
  std::uint8_t on = 1;
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO, &on), PJ_SUCCESS);
  EXPECT_EQ(script.mutes.back(), 0);
  const int stopsBefore = script.stops;
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  EXPECT_EQ(script.stops, stopsBefore + 1);
  script.start = OVCCL_ERROR_INVALID_STATE;
  EXPECT_EQ(bind(s), 1);
  EXPECT_NE(log().find("Unable to start ostrel RTP audio. Error: scripted failure"), std::string::npos);
}

// Levels 0 to 2 become modes 1 to 3, and the levels outside that range that are tried here give
// mode 0. The mode is handed over when RTP starts, so each row makes, binds and starts a new
// stream.
TEST_F(OstrelVoeDev, FecLevelAndOutputGainFromTheSettings) {
  const std::pair<int, int> fec[] = {{5, 0}, {-1, 0}, {0, 1}, {1, 2}, {2, 3}};
  for (auto [level, mode] : fec) {
    host_.config.fecBitrateLevel = level;
    ostrel_voe_stream* s = makeStream();
    ASSERT_EQ(bind(s), PJ_SUCCESS);
    ASSERT_EQ(s->op->start(s), PJ_SUCCESS);
    EXPECT_EQ(script.fecModes.back(), mode) << level;
    s->op->destroy(s);
    stream_ = nullptr;
  }
  // A gain of 0 would silence the speakers, so it is logged and not passed on. The setting is read
  // at each start: starting the same stream again with 0.5 does set the volume.
  host_.config.outputGain = 0.0f;
  script.volumes.clear();
  ostrel_voe_stream* s = makeStream();
  s->op->start(s);
  EXPECT_TRUE(script.volumes.empty());
  EXPECT_NE(log().find("Invalid output gain in config.  A Value of 0 mutes the speakers."), std::string::npos);
  host_.config.outputGain = 0.5f;
  s->op->start(s);
  EXPECT_EQ(script.volumes, (std::vector<float>{0.5f}));
}

// 1200 is cut to 900 and -5 raised to 0, each with a warning, while 40 goes through unchanged and
// without one. The log is emptied at the start of each row so that an earlier warning is not
// counted again.
TEST_F(OstrelVoeDev, ExtraDelayIsClampedToTheLibrarysRange) {
  ostrel_voe_stream* s = makeStream();
  const std::tuple<int, int, bool> rows[] = {{1200, 900, true}, {-5, 0, true}, {40, 40, false}};
  for (auto [requested, set, warned] : rows) {
    log();
    EXPECT_EQ(config(s, "extra_delay", requested), PJ_SUCCESS);
    EXPECT_EQ(script.latencies.back(), set);
    EXPECT_EQ(log().find("Requested playout delay was outside accepted range: [0, 900]. Changing to") !=
                  std::string::npos,
              warned)
        << requested;
  }
}

// The scripted library reports version 1.4.2. The same version configured loads nothing, another
// one loads the file named after it, and a missing file or a refused version is logged. start
// succeeds in each case, so a database problem does not cost the user the call.
TEST_F(OstrelVoeDev, DeviceDatabaseVersions) {
  {
    std::ofstream db(dir_ / "config" / "OVC_DeviceDatabase_1.5.0.bin", std::ios::binary);
    db << "database bytes";
  }
  // configured version, file loaded, text expected in the log
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"1.4.2", "", "Current Ostrel DB version is: 1.4.2"},
      {"1.5.0", "database bytes", "Successfully changed device db"},
      {"1.6.0", "", "Failed to open ostrel device db"},
      // A version naming another file is refused before any file is opened.
      {"../../x", "", "Failed to open ostrel device db"},
      {"1.5.0.bin\"", "", "Failed to open ostrel device db"},
  };
  for (const auto& [version, loaded, line] : rows) {
    script.database.clear();
    host_.config.deviceDatabaseVersion = version;
    ostrel_voe_stream* s = makeStream();
    log();
    EXPECT_EQ(s->op->start(s), PJ_SUCCESS) << version;
    EXPECT_EQ(std::string(script.database.begin(), script.database.end()), loaded) << version;
    const std::string lines = log();
    EXPECT_NE(lines.find(line), std::string::npos) << version;
    // The log line that announces the change would come before the file is opened, so its absence
    // shows that the version was turned down earlier.
    if (version.find('/') != std::string::npos) {
      EXPECT_EQ(lines.find("Changing ostrel device db to"), std::string::npos);
    }
    s->op->destroy(s);
    stream_ = nullptr;
  }
}

// A factory of one device whose driver field is no library identifier.
pjmedia_aud_dev_factory_op kForeignOp = {
    [](pjmedia_aud_dev_factory*) { return PJ_SUCCESS; },
    [](pjmedia_aud_dev_factory* f) {
      // The test makes this factory with new, and pjmedia calls destroy for registered factories
      // when the audio subsystem shuts down.
      delete f;
      return PJ_SUCCESS;
    },
    [](pjmedia_aud_dev_factory*) { return 1u; },
    [](pjmedia_aud_dev_factory*, unsigned, pjmedia_aud_dev_info* info) {
      *info = pjmedia_aud_dev_info{};
      std::snprintf(info->name, sizeof info->name, "Foreign");
      // A PulseAudio name, not hexadecimal digits, so it cannot be turned into a library
      // identifier.
      std::snprintf(info->driver, sizeof info->driver, "alsa_output.pci-0000_00_1f.3.analog-stereo");
      info->output_count = 2;
      return PJ_SUCCESS;
    },
    nullptr,
    nullptr,
    nullptr};

// The negative indexes -1 and -2 stand for default devices and reach the library as an identifier
// whose first byte is 2 and the rest 0. Playback is set before capture.
TEST_F(OstrelVoeDev, DeviceIndexesChooseLibraryDevices) {
  ostrel_voe_stream* s = makeStream();
  script.preferred.clear();
  pjmedia_aud_restart_param change;
  change.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  change.rec_id = -1;
  change.play_id = -2;
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_RESTART, &change), PJ_SUCCESS);
  ASSERT_EQ(script.preferred.size(), 2u);
  for (const auto& [capture, id] : script.preferred) {
    EXPECT_EQ(id.bytes[0], 2);
    EXPECT_TRUE(std::all_of(id.bytes + 1, id.bytes + 24, [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_FALSE(script.preferred[0].first);
  EXPECT_TRUE(script.preferred[1].first);

  ASSERT_EQ(pjmedia_aud_subsys_init(), PJ_SUCCESS);
  auto* foreign = new pjmedia_aud_dev_factory;
  foreign->op = &kForeignOp;
  ASSERT_EQ(pjmedia_aud_register_factory(foreign), PJ_SUCCESS);
  script.preferred.clear();
  change.dir = PJMEDIA_AUD_DIR_PLAYBACK;
  change.play_id = 0;
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_RESTART, &change), PJ_EBUG);
  EXPECT_NE(log().find("Unable to get OVCCL guid from pjsip id"), std::string::npos);
  // Only the capture side (no device: the default) reached the library.
  ASSERT_EQ(script.preferred.size(), 1u);
  EXPECT_TRUE(script.preferred[0].first);
  // The requested index stays in the stream's parameters although the library was not given that
  // device.
  EXPECT_EQ(s->param.play_id, 0);
  pjmedia_aud_subsys_shutdown();
}

// A setting that fails inside the map shows up in the log, not in the result, whereas an unknown
// capability asked for directly is answered with INVCAP, for reading as for writing. A null value
// for the meter is refused with EINVAL.
TEST_F(OstrelVoeDev, SettingsOutsideTheDevicesOwn) {
  ostrel_voe_stream* s = makeStream();
  EXPECT_EQ(config(s, "no_such_setting", 1), PJ_SUCCESS);  // the map answers 0 whatever each entry does
  log();
  std::map<std::string, std::int32_t> one{{"aec", 1}};
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &one), PJ_SUCCESS);
  EXPECT_NE(log().find("Invalid cap"), std::string::npos);
  EXPECT_EQ(s->op->set_cap(s, 0x800, nullptr), PJMEDIA_EAUD_INVCAP);
  unsigned value = 0;
  EXPECT_EQ(s->op->get_cap(s, 0x800, &value), PJMEDIA_EAUD_INVCAP);
  EXPECT_EQ(s->op->get_cap(s, PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER, nullptr), PJ_EINVAL);
  std::int32_t mode = 0;
  EXPECT_EQ(s->op->get_cap(s, PJMEDIA_AUD_DEV_CAP_EC_MODE, &mode), PJ_SUCCESS);
  EXPECT_EQ(mode, 7);
}

// The range from -100 to 0 becomes 0 to 9 with the fraction cut off: -40 is 60 hundredths of the
// way, 60 × 9 / 100 = 5.4, so 5. Values outside the range go to the nearer end and NaN to 0; this
// must happen before the conversion to an integer, which is undefined in C++ for NaN or 1e30.
TEST_F(OstrelVoeDev, InputMeterFollowsTheTransmitLevel) {
  ostrel_voe_stream* s = makeStream();
  const std::pair<float, unsigned> rows[] = {{-40.0f, 5}, {-100.0f, 0}, {0.0f, 9},
                                             {-120.0f, 0}, {std::nanf(""), 0}, {1e30f, 9}};
  for (auto [level, meter] : rows) {
    script.audio.transmit_level = level;
    unsigned value = 99;
    ASSERT_EQ(s->op->get_cap(s, PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER, &value), PJ_SUCCESS);
    EXPECT_EQ(value, meter) << level;
  }
  script.audioStats = OVCCL_ERROR_NOT_INITIALIZED;
  unsigned value = 0;
  EXPECT_EQ(s->op->get_cap(s, PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER, &value), PJ_EUNKNOWN);
}

// The library has one logging switch for all its clients, so one stream at a time holds it. The
// second stream's request changes nothing while the first holds it; switching off writes the state
// dump and frees the switch for the other.
TEST_F(OstrelVoeDev, DebugInTwoStreamsAndTheStateDump) {
  ostrel_voe_stream* first = makeStream();
  stream_ = nullptr;
  ostrel_voe_stream* second = makeStream();
  EXPECT_EQ(config(first, "debug", 1), PJ_SUCCESS);
  EXPECT_TRUE(first->audio_logging);
  EXPECT_EQ(script.audioLogging, (std::vector<std::int32_t>{1}));
  std::map<std::string, std::int32_t> on{{"debug", 1}};
  EXPECT_EQ(second->op->set_cap(second, PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &on), PJ_SUCCESS);
  EXPECT_FALSE(second->audio_logging);
  EXPECT_EQ(script.audioLogging.size(), 1u);
  // The holder can still switch it off, and its dump is written as the library gave it.
  EXPECT_EQ(config(first, "debug", 0), PJ_SUCCESS);
  EXPECT_FALSE(first->audio_logging);
  EXPECT_EQ(script.audioLogging, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(script.dumpsDeleted, 1);
  std::ifstream dump(KST::getLogFilePrefix() + "ostrelStateDump.b64", std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, script.dump);
  // Now the second stream may take it.
  EXPECT_EQ(config(second, "debug", 1), PJ_SUCCESS);
  EXPECT_TRUE(second->audio_logging);
  // Destroying the holder ends its logging with a last dump.
  second->op->destroy(second);
  EXPECT_EQ(script.audioLogging, (std::vector<std::int32_t>{1, 0, 1, 0}));
  EXPECT_EQ(script.dumpsDeleted, 2);
  // The second stream is already destroyed, so TearDown is given the first one, which is still
  // alive.
  stream_ = first;
}

// The level is smoothed from 0, so steady speech needs three ticks before it counts. After that,
// events are at least 2 s apart, which is four ticks of 500 ms: ticks 3, 7 and 11.
TEST_F(OstrelVoeDev, SpeechWhileMutedRaisesTheEventAtTheThirdTickAndEveryTwoSeconds) {
  ostrel_voe_stream* s = makeStream();
  ASSERT_EQ(s->op->start(s), PJ_SUCCESS);
  ASSERT_EQ(bind(s), PJ_SUCCESS);
  ASSERT_TRUE(s->monitor->running());  // a new stream is muted
  EXPECT_EQ(host_.pending(kst_loft::MSG_SPEAKING_WHILE_MUTED_TICK), 1u);
  script.audio.transmit_level = -60.0f;
  std::vector<int> ticksWithEvent;
  for (int tick = 1; tick <= 12; ++tick) {
    fakeNow += 500;
    const size_t before = host_.events.size();
    speakingWhileMutedTick(s);
    if (host_.events.size() != before) ticksWithEvent.push_back(tick);
  }
  EXPECT_EQ(ticksWithEvent, (std::vector<int>{3, 7, 11}));
  EXPECT_EQ(host_.events[0].first, "SpeakingWhileMuted");
  // Twelve direct ticks have each armed the next one, yet a single message is pending, so arming
  // replaces the earlier message and does not add to it.
  EXPECT_EQ(host_.pending(kst_loft::MSG_SPEAKING_WHILE_MUTED_TICK), 1u);

  // Unmuting stops the ticks; muting again starts from a smoothed value of 0.
  std::uint8_t on = 1, off = 0;
  s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO, &on);
  EXPECT_FALSE(s->monitor->running());
  EXPECT_EQ(host_.pending(kst_loft::MSG_SPEAKING_WHILE_MUTED_TICK), 0u);
  s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO, &off);
  EXPECT_TRUE(s->monitor->running());
  const size_t before = host_.events.size();
  // 10 s later the gap between events has long passed, so what keeps the first two ticks quiet is
  // the smoothed value that starts again from 0.
  fakeNow += 10'000;
  speakingWhileMutedTick(s);
  speakingWhileMutedTick(s);
  EXPECT_EQ(host_.events.size(), before);
  speakingWhileMutedTick(s);
  EXPECT_EQ(host_.events.size(), before + 1);
}

// Here the level stays too low to count as speech. The second half shows that the two mutes are
// separate: with the local one lifted, the meeting's alone starts the monitor again, and stopping
// the stream ends it although that mute still holds.
TEST_F(OstrelVoeDev, QuietOrUnmutedMicrophoneRaisesNothing) {
  ostrel_voe_stream* s = makeStream();
  s->op->start(s);
  bind(s);
  script.audio.transmit_level = -70.0f;  // level 2
  for (int tick = 0; tick < 10; ++tick) {
    fakeNow += 500;
    speakingWhileMutedTick(s);
  }
  EXPECT_TRUE(host_.events.empty());
  // The meeting's mute alone keeps the monitor running; RTP stopping ends it.
  std::uint8_t on = 1;
  s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO, &on);
  EXPECT_FALSE(s->monitor->running());
  EXPECT_EQ(config(s, "dnm_mute", 1), PJ_SUCCESS);
  EXPECT_TRUE(s->monitor->running());
  s->op->stop(s);
  EXPECT_FALSE(s->monitor->running());
}

// Types 0 to 4 have an event of their own, and it is posted at severity 2; lower severities and
// types 5 and 6 log the reason and post nothing. A null context means there is no factory to reach
// the host through, so nothing is posted.
TEST_F(OstrelVoeDev, AlarmsPostTheirEventAtErrorLevel) {
  makeFactory();
  struct Row {
    OVCCL_AlarmType type;
    OVCCL_AlarmSeverity severity;
    std::vector<std::string> posted;
    const char* line;
  };
  const Row rows[] = {
      {4, 2, {"ChoppyRxClientAudio"}, "Ostrel alarm status changed - type: some alarm  severity: some level"},
      {0, 2, {"LocalAudioNoise"}, nullptr},
      {1, 2, {"LocalEchoProbable"}, nullptr},
      {2, 2, {"AudioMicClipping"}, nullptr},
      {3, 2, {"ChoppyTxClientAudio"}, nullptr},
      {3, 1, {}, "Not posting GD Notification - severity is too less."},
      {3, 0, {}, "Not posting GD Notification - severity is too less."},
      {5, 2, {}, "Not posting GD event for this alarm type."},
      {6, 2, {}, "Not posting GD event for this alarm type."},
  };
  for (const Row& row : rows) {
    host_.posted.clear();
    log();
    ostrel_voe_on_alarm(nullptr, row.type, row.severity, factory_);
    EXPECT_EQ(host_.posted, row.posted) << row.type << "/" << row.severity;
    if (row.line) {
      EXPECT_NE(log().find(row.line), std::string::npos) << row.type;
    }
  }
  host_.posted.clear();
  ostrel_voe_on_alarm(nullptr, 4, 2, nullptr);
  EXPECT_TRUE(host_.posted.empty());
}

// Level 32 is written as a warning. At INFO the other four records stay out: 512 is more detailed
// than INFO, and the API record is held back although its level 128 is the one that belongs to
// INFO, so the source counts as well. Level 256 appears once the log is set to SENSITIVE.
TEST_F(OstrelVoeDev, LibraryLogRecordsInThePluginsLog) {
  makeFactory();
  log();
  ostrel_voe_on_log(nullptr, 32, 0, 0, "OVCCL", "OVCCLLB001", "Internal error.", factory_);
  const std::string warning = log();
  EXPECT_NE(warning.find("OSTREL: [WARNING] [OVCCL] [OVCCLLB001( )"), std::string::npos) << warning;
  EXPECT_NE(warning.find("Internal error."), std::string::npos);
  EXPECT_NE(warning.find("WARNING"), std::string::npos);
  ostrel_voe_on_log(nullptr, 256, 0, 0, "OVCCL", "X", "console record", factory_);
  ostrel_voe_on_log(nullptr, 128, 0, 0, "OVCCL_API", "X", "api record", factory_);
  ostrel_voe_on_log(nullptr, 1, 0, 0, "OVCCL", "X", "none record", factory_);
  ostrel_voe_on_log(nullptr, 512, 0, 0, "OVCCL", "X", "debug record", factory_);
  const std::string atInfo = log();
  EXPECT_EQ(atInfo.find("console record"), std::string::npos);
  EXPECT_EQ(atInfo.find("api record"), std::string::npos);
  EXPECT_EQ(atInfo.find("none record"), std::string::npos);
  EXPECT_EQ(atInfo.find("debug record"), std::string::npos);
  setLogLevel(talk_base::LS_SENSITIVE);
  ostrel_voe_on_log(nullptr, 256, 0, 0, "OVCCL", "X", "console record", factory_);
  EXPECT_NE(log().find("console record"), std::string::npos);
}

TEST_F(OstrelVoeDev, SpeakerTestClosesItsFileWhenTheWaveEnds) {
  ostrel_voe_stream* s = makeStream();
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, "/tmp/speakerTest.wav"), PJ_SUCCESS);
  EXPECT_EQ(script.wavesOpened, (std::vector<std::string>{"/tmp/speakerTest.wav"}));
  ASSERT_NE(script.waveContext, nullptr);
  log();
  // Plays the library's part and reports that the wave has ended. The device closes the file and
  // clears the handle, and does so for a failed wave too, with a log line added.
  script.waveCallback(0, script.waveContext);
  EXPECT_EQ(script.wavesClosed, 1);
  EXPECT_EQ(s->wave, nullptr);
  EXPECT_EQ(log().find("Error while playing wave file"), std::string::npos);
  s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, "/tmp/speakerTest.wav");
  script.waveCallback(OVCCL_ERROR_WAVE_FILE, script.waveContext);
  EXPECT_EQ(script.wavesClosed, 2);
  EXPECT_NE(log().find("Error while playing wave file: scripted failure"), std::string::npos);
}

// A test replaced by a new one: the earlier wave's late completion (its file was closed on
// purpose) leaves the new test playing.
TEST_F(OstrelVoeDev, LateCompletionOfAnEarlierSpeakerTestLeavesTheNewOne) {
  ostrel_voe_stream* s = makeStream();
  ASSERT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, "/tmp/first.wav"), PJ_SUCCESS);
  // Saved now because the script keeps only the latest context, and starting the second test
  // overwrites it.
  void* first = script.waveContext;
  ASSERT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, "/tmp/second.wav"), PJ_SUCCESS);
  void* second = script.waveContext;
  // Starting the second test closed the first one's file; the first completion below must not
  // close anything more.
  EXPECT_EQ(script.wavesClosed, 1);
  log();
  script.waveCallback(OVCCL_ERROR_WAVE_FILE, first);
  EXPECT_NE(s->wave, nullptr) << "the second test still plays";
  EXPECT_EQ(script.wavesClosed, 1);
  EXPECT_EQ(log().find("Error while playing wave file"), std::string::npos);
  script.waveCallback(0, second);
  EXPECT_EQ(s->wave, nullptr);
  EXPECT_EQ(script.wavesClosed, 2);
}

// A stream destroyed during its speaker test closes the wave; the completion the library then
// delivers finds no stream.
TEST_F(OstrelVoeDev, DestroyDuringASpeakerTestEndsIt) {
  ostrel_voe_stream* s = makeStream();
  ASSERT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, "/tmp/speakerTest.wav"), PJ_SUCCESS);
  void* context = script.waveContext;
  s->op->destroy(s);
  stream_ = nullptr;
  EXPECT_EQ(script.wavesClosed, 1);
  // The context names the speaker test by number. If it pointed to the stream, this call would
  // read memory that destroy has already freed.
  script.waveCallback(OVCCL_ERROR_WAVE_FILE, context);
  EXPECT_EQ(script.wavesClosed, 1);
}

// The library's network thread is inside a send when the SIP thread unbinds the call media:
// the unbind returns only after that send has left the media transport.
TEST_F(OstrelVoeDev, UnbindWaitsForASendUnderWay) {
  ostrel_voe_stream* s = makeStream();
  s->op->start(s);
  bind(s);
  std::mutex m;
  std::condition_variable cv;
  bool sending = false, unbound = false, unboundWhileSending = false;
  // Runs on the network thread inside send_rtp and keeps the packet there for up to 200 ms.
  // wait_for returns whether unbound became true in that time, so false, the wanted answer, means
  // the full wait ran out.
  transport_.onSend = [&] {
    std::unique_lock lock(m);
    sending = true;
    cv.notify_all();
    // The unbind has this long to (wrongly) finish while the packet is still in the media.
    unboundWhileSending = cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return unbound; });
  };
  const auto packet = rtpPacket(10, 0xAABBCCDD);
  const OVCCL_ClientHandle client = s->client;
  std::thread network([&] {
    ostrel_voe_on_rtp_send(reinterpret_cast<void*>(std::intptr_t(client)), packet.data(),
                           std::int32_t(packet.size()), factory_);
  });
  {
    // Waits until the send is inside the transport. Without this the unbind could come first, the
    // packet would be dropped and the test would prove nothing.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return sending; });
  }
  // Has to wait for the guard that the send callback holds for as long as it uses the stream it
  // found in the client map. Without that, the call's transport could go away under a packet that
  // is still being sent.
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  {
    std::lock_guard lock(m);
    unbound = true;
    cv.notify_all();
  }
  // The thread uses the mutex, the condition and the flags of this function, so it must end before
  // onSend is cleared and the result is read.
  network.join();
  transport_.onSend = nullptr;
  EXPECT_FALSE(unboundWhileSending);
}

TEST_F(OstrelVoeDev, RtpBothWaysAndTheRtpSendCallbackAfterDestroy) {
  ostrel_voe_stream* s = makeStream();
  s->op->start(s);
  bind(s);
  const auto packet = rtpPacket(10, 0xAABBCCDD);
  // Copied because the handle is still needed after the stream is destroyed.
  const OVCCL_ClientHandle client = s->client;
  ostrel_voe_on_rtp_send(reinterpret_cast<void*>(std::intptr_t(client)), packet.data(), std::int32_t(packet.size()),
                         factory_);
  ASSERT_EQ(transport_.rtp.size(), 1u);
  EXPECT_EQ(transport_.rtp[0], packet);
  // Unknown handles are dropped.
  ostrel_voe_on_rtp_send(reinterpret_cast<void*>(std::intptr_t(client + 40)), packet.data(),
                         std::int32_t(packet.size()), factory_);
  EXPECT_EQ(transport_.rtp.size(), 1u);
  EXPECT_EQ(s->op->put_rtp(s, &media_, packet.data(), packet.size()), PJ_SUCCESS);
  EXPECT_EQ(script.handedIn, (std::vector<std::vector<std::uint8_t>>{packet}));
  // What the library still sends while its RTP stops no longer reaches the call's transport.
  script.whileStopping = [&] {
    ostrel_voe_on_rtp_send(reinterpret_cast<void*>(std::intptr_t(client)), packet.data(),
                           std::int32_t(packet.size()), factory_);
  };
  // The script sends from inside the stop, on this same thread, and the send callback takes the
  // client guard. std::mutex cannot be locked twice by one thread, so the device must not hold the
  // guard while it stops the library, and it must let go of the transport before the stop for this
  // packet to be dropped.
  EXPECT_EQ(s->op->set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  script.whileStopping = nullptr;
  EXPECT_EQ(transport_.rtp.size(), 1u);
  s->op->destroy(s);
  stream_ = nullptr;
  EXPECT_EQ(script.destroyed, (std::vector<OVCCL_ClientHandle>{client}));
  // The library's network thread may still send for the client: the stream is not reached.
  ostrel_voe_on_rtp_send(reinterpret_cast<void*>(std::intptr_t(client)), packet.data(), std::int32_t(packet.size()),
                         factory_);
  EXPECT_EQ(transport_.rtp.size(), 1u);
}

// The stream is bound but not started. The reports do not depend on the library's RTP running:
// received packets passed to put_rtp drive them, and sent ones give the local SSRC.
class OstrelRtcp : public OstrelVoeDev {
 protected:
  void SetUp() override {
    OstrelVoeDev::SetUp();
    s_ = makeStream();
    bind(s_);
  }
  void receive(std::uint16_t seq, std::uint32_t ssrc = 0x11223344) {
    const auto p = rtpPacket(seq, ssrc);
    s_->op->put_rtp(s_, &media_, p.data(), p.size());
  }
  ostrel_voe_stream* s_ = nullptr;
};

// A packet is sent first so that the reporter knows its own SSRC. The report is 32 bytes: 0x81 is
// version 2 with one report block, 201 the receiver report type, and the length 7 counts 32-bit
// words less one. The fixture's jitter of 3 ms becomes 48 timestamp units at 16 per millisecond.
TEST_F(OstrelRtcp, FirstReceivedPacketSendsAReportAtOnceThenEveryTwoSeconds) {
  const auto sent = rtpPacket(500, 0x01020304);
  ostrel_voe_on_rtp_send(reinterpret_cast<void*>(std::intptr_t(s_->client)), sent.data(), std::int32_t(sent.size()),
                         factory_);
  receive(1);
  ASSERT_EQ(transport_.rtcp.size(), 1u);
  const auto& rr = transport_.rtcp[0];
  ASSERT_EQ(rr.size(), 32u);
  EXPECT_EQ(rr[0], 0x81);
  EXPECT_EQ(rr[1], 201);
  EXPECT_EQ(word(rr, 0) & 0xFFFF, 7u);
  EXPECT_EQ(word(rr, 4), 0x01020304u);
  EXPECT_EQ(word(rr, 8), 0x11223344u);
  EXPECT_EQ(word(rr, 20), 3u * 16u);
  EXPECT_EQ(word(rr, 24), 0u);  // no sender report yet: LSR and DLSR 0
  EXPECT_EQ(word(rr, 28), 0u);
  // One millisecond short of the interval: no report yet. The next packet, at exactly 2000 ms,
  // brings one.
  fakeNow += 1999;
  receive(2);
  EXPECT_EQ(transport_.rtcp.size(), 1u);
  fakeNow += 1;
  receive(3);
  EXPECT_EQ(transport_.rtcp.size(), 2u);
  // A failed statistics read sends nothing and the next packet tries again.
  script.clientStats = OVCCL_ERROR_INVALID_HANDLE;
  fakeNow += 2000;
  receive(4);
  EXPECT_EQ(transport_.rtcp.size(), 2u);
  EXPECT_NE(log().find("Failed to get ostrel client stats. Error: scripted failure"), std::string::npos);
  script.clientStats = 0;
  // The clock has not moved since the failed attempt, so a report here shows that the failure did
  // not use up the 2 s interval.
  receive(5);
  EXPECT_EQ(transport_.rtcp.size(), 3u);
}

TEST_F(OstrelRtcp, SequenceWrapAndLatePackets) {
  // From 65535 to 0 the sequence number wraps once, so the highest number reported is 65536 + 1 =
  // 65537. The late 65533 must neither lower the highest number nor count as a second wrap.
  for (std::uint16_t seq : {65534, 65535, 0, 1, 65533}) {
    // A full interval before each packet, so each of the five brings a report and the last one
    // shows the state after the late packet.
    fakeNow += 2000;
    receive(seq);
  }
  EXPECT_EQ(word(transport_.rtcp.back(), 16), 65537u);
  RtcpReporter::ReceivedSide r;
  RtcpReporter::SentSide sent;
  s_->reporter->snapshot(r, sent);
  EXPECT_EQ(r.wraps, 1);
  EXPECT_EQ(r.highest, 1);
  EXPECT_EQ(sent.reportsBuilt, 5u);
}

// A sender report without report blocks: 28 bytes are 7 words, so the length field is 6. The NTP
// seconds stand at offset 8 and the fraction at 12; the RTP timestamp and the counts stay 0.
std::vector<std::uint8_t> senderReport(std::uint32_t ssrc, std::uint32_t ntpSeconds, std::uint32_t ntpFraction) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x80;
  p[1] = 200;
  p[3] = 6;
  auto put = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  put(4, ssrc);
  put(8, ntpSeconds);
  put(12, ntpFraction);
  return p;
}

TEST_F(OstrelRtcp, SenderReportOfTheReceivedSourceGivesLsrAndDlsr) {
  receive(1);
  // From a source that sends us no RTP, so it must not fill in the LSR, although it is counted as
  // a valid RTCP packet.
  auto other = senderReport(0x99999999, 3, 2147483648u);
  EXPECT_EQ(s_->op->put_rtcp(s_, &media_, other.data(), other.size()), PJ_SUCCESS);
  fakeNow += 2000;
  receive(2);
  EXPECT_EQ(word(transport_.rtcp.back(), 24), 0u);
  // A compound packet: the sender report followed by an SDES.
  auto sr = senderReport(0x11223344, 3, 2147483648u);
  const std::uint8_t sdes[] = {0x81, 202, 0, 1, 0x11, 0x22, 0x33, 0x44};
  sr.insert(sr.end(), std::begin(sdes), std::end(sdes));
  s_->op->put_rtcp(s_, &media_, sr.data(), sr.size());
  fakeNow += 2000;
  receive(3);
  // LSR is the middle 32 bits of the NTP time: the low 16 bits of the 3 seconds give 3 × 65536 =
  // 196608, the top 16 bits of the half-second fraction 32768, together 229376.
  EXPECT_EQ(word(transport_.rtcp.back(), 24), 229376u);
  EXPECT_EQ(word(transport_.rtcp.back(), 28), 131072u);  // 2 s × 65.536
  RtcpReporter::ReceivedSide r;
  RtcpReporter::SentSide sent;
  s_->reporter->snapshot(r, sent);
  EXPECT_EQ(r.rtcpCount, 2u);

  // Bad compound packets are logged and change nothing.
  log();
  // In order: an empty packet, one shorter than the 4-byte header, version 1 in place of 2, a
  // length of 9 that promises 40 bytes where 8 are there, and a good sender report whose SDES
  // lacks its last byte. The last one shows that each part of a compound packet is checked, not
  // just the first.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {}, {0x80, 200, 0}, {0x40, 200, 0, 6}, {0x80, 200, 0, 9, 0, 0, 0, 0}, std::vector<std::uint8_t>(sr.begin(), sr.end() - 1)};
  for (const auto& p : bad) s_->op->put_rtcp(s_, &media_, p.data(), p.size());
  EXPECT_NE(log().find("Received invalid RTCP packet"), std::string::npos);
  s_->reporter->snapshot(r, sent);
  EXPECT_EQ(r.rtcpCount, 2u);
}

TEST_F(OstrelRtcp, FractionLostOverTheLastReport) {
  script.stats.downlink_packet_loss_count = 10;
  script.stats.downlink_packet_played_count = 90;
  script.stats.downlink_packet_count = 100;
  receive(1);
  script.stats.downlink_packet_loss_count = 20;
  script.stats.downlink_packet_played_count = 100;  // played + lost = 120 over 100 received before
  fakeNow += 2000;
  receive(2);
  // Since the first report 10 more were lost, 20 less 10, and 20 were expected, 120 less 100, so
  // the fraction is 10 × 255 / 20 = 127.5, cut to 127. The 24 bits beside it hold the total loss,
  // 20, not the change.
  EXPECT_EQ(transport_.rtcp.back()[12], 127);
  EXPECT_EQ(word(transport_.rtcp.back(), 12) & 0xFFFFFF, 20u);
  // Nothing expected since the last report (or the counters went back): 0, not a division by 0.
  script.stats.downlink_packet_played_count = 80;
  script.stats.downlink_packet_count = 100;
  fakeNow += 2000;
  receive(3);
  fakeNow += 2000;
  receive(4);
  EXPECT_EQ(transport_.rtcp.back()[12], 0);

  const std::tuple<std::int64_t, std::int64_t, int> rows[] = {
      {10, 20, 127}, {5, 0, 0}, {5, -3, 0}, {-2, 10, 0}, {50, 10, 255}, {0, 10, 0}};
  // The bounds: nothing or less than nothing expected gives 0, a negative loss gives 0, and 50
  // lost of 10 would be 1275 and is held at 255 so that it fits the report's single byte.
  for (auto [lost, expected, fraction] : rows) EXPECT_EQ(fractionLost(lost, expected), fraction) << lost << "/" << expected;
}

TEST_F(OstrelRtcp, StatisticsRecord) {
  // Beyond 32 bits on purpose: the record is expected to carry the low 32 bits, which are 7.
  script.stats.uplink_packet_count = (1ull << 32) + 7;
  script.stats.uplink_payload_bytes = 1000;
  script.stats.uplink_jitter = 2;
  script.stats.downlink_packet_count = 300;
  script.stats.downlink_payload_bytes = 4000;
  script.stats.downlink_packet_loss_count = 4;
  script.stats.round_trip_time = 0;
  const auto sent = rtpPacket(9, 0x0A0B0C0D);
  ostrel_voe_on_rtp_send(reinterpret_cast<void*>(std::intptr_t(s_->client)), sent.data(), std::int32_t(sent.size()),
                         factory_);
  receive(1);
  pjmedia_aud_dev_stats st;
  ASSERT_EQ(s_->op->get_cap(s_, PJMEDIA_AUD_DEV_CAP_STATS, &st), PJ_SUCCESS);
  EXPECT_EQ(st.local_ssrc, 0x0A0B0C0Du);
  EXPECT_EQ(st.remote_ssrc, 0x11223344u);
  EXPECT_EQ(st.packets_sent, 7u);
  EXPECT_EQ(st.tx_fraction_lost, 0u);  // no uplink packets at all
  EXPECT_EQ(st.tx_jitter_ms, 16u);
  EXPECT_EQ(st.rx_jitter_ms, 48u);
  EXPECT_EQ(st.packets_received, 300u);
  EXPECT_EQ(st.rx_cumulative_lost, 4u);
  // The scripted round trip time of 0 means that none has been measured, and the record says -1 so
  // that it is not taken for a real time of 0.
  EXPECT_EQ(st.rtt_us, -1);
  script.stats.uplink_packet_loss_count = 10;
  script.stats.uplink_packet_played_count = 80;
  script.stats.uplink_packet_corrected_count = 10;
  script.stats.round_trip_time = 35;
  ASSERT_EQ(s_->op->get_cap(s_, PJMEDIA_AUD_DEV_CAP_STATS, &st), PJ_SUCCESS);
  // Played, lost and corrected packets make up the total: 10 lost of 80 + 10 + 10 gives 10 × 255 /
  // 100 = 25.5, cut to 25.
  EXPECT_EQ(st.tx_fraction_lost, 25u);
  EXPECT_EQ(st.rtt_us, 35);
  script.clientStats = OVCCL_ERROR_INVALID_HANDLE;
  EXPECT_EQ(s_->op->get_cap(s_, PJMEDIA_AUD_DEV_CAP_STATS, &st), PJ_EUNKNOWN);
  EXPECT_NE(log().find("Unable to fetch ovc stats"), std::string::npos);
}

}  // namespace
