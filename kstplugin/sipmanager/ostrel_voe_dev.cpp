/*
 * Presents the voice library as a pjmedia audio device: a factory that lists devices, and streams
 * that each own one library client. Network packets enter through stream_put_rtp; those the
 * library sends leave through ostrel_voe_on_rtp_send, which finds the stream in the factory's
 * client map under clients_lock. RTP runs while a stream has both call media and a protocol setup,
 * whichever came first. Each stream also has a reporter that builds RTCP receiver reports and a
 * monitor for speech while muted. A repeating message on the manager's thread drives the library's
 * callbacks.
 */
#include "kstplugin/sipmanager/ostrel_voe_dev.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/ksthelpers.h"
#include "common/kstconstants.h"
#include "kstplugin/sipmanager/ostrel_functions.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
#include "pjmedia/endpoint.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"

namespace ostrel {
namespace {

constexpr const char* kOstrelVersion = "2.8.1";
constexpr std::int32_t kPumpDelayMs = 250;
constexpr std::int32_t kTickDelayMs = 500;
constexpr std::int64_t kEventSpacingMs = 2000;
constexpr std::int64_t kReportIntervalMs = 2000;
constexpr std::int32_t kMaxPlayoutDelayMs = 900;
constexpr std::uint8_t kPayloadType = 121;
constexpr std::size_t kIdSize = sizeof(OVCCL_DeviceId);
// Two hexadecimal digits for each identifier byte; a text buffer needs one more place for the
// terminator.
constexpr std::size_t kIdDigits = 2 * kIdSize;

std::atomic<Clock> clock{nullptr};

std::int64_t realNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const OstrelFunctions* table() { return ostrelFunctions(); }

// The result is not null, so callers can stream it straight into a log line: an unbound table or a
// null text from the library gives an empty string.
const char* errorText(OVCCL_ErrorCode code) {
  const OstrelFunctions* f = table();
  const char* text = f ? f->ErrorToString(code) : nullptr;
  return text ? text : "";
}

// A request that changed nothing counts as done, so repeating a start or a stop is not an error
// for the callers that use this test.
bool ok(OVCCL_ErrorCode code) { return code == OVCCL_ERROR_OK || code == OVCCL_ERROR_NO_EFFECT; }

ostrel_voe_factory* F(pjmedia_aud_dev_factory* f) { return static_cast<ostrel_voe_factory*>(f); }
ostrel_voe_stream* S(pjmedia_aud_stream* s) { return static_cast<ostrel_voe_stream*>(s); }

// A library call on a table that is not bound answers "not initialised".
template <class Fn, class... Args>
OVCCL_ErrorCode call(Fn OstrelFunctions::*fn, Args... args) {
  // The table is fetched anew for each call, so one put in place with setOstrelFunctions takes
  // effect from the next call on.
  const OstrelFunctions* f = table();
  if (!f) return OVCCL_ERROR_NOT_INITIALIZED;
  return (f->*fn)(args...);
}

// Reads in network byte order whatever the machine's own: the bytes 0x12 0x34 give 0x1234. These
// helpers do not know the packet's length, so the caller checks it first.
std::uint16_t read16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// The meter value of a level in dB: 0 at -100 dB, 9 at 0 dB. A level the library could not
// measure (NaN) reads 0; nothing reads above 9.
unsigned meterOf(float level) {
  // The conversion to unsigned cuts the fraction off: -66 dB gives 34 * 0.09 = 3.06 and reads 3,
  // -50 dB gives 4.5 and reads 4. A NaN fails the v > 0.0 test below, which is why the test is
  // written that way round.
  const double v = (double(level) + 100.0) * 0.09;
  return v > 0.0 ? unsigned(std::min(v, 9.0)) : 0u;
}

// Running speaker tests by number. The wave callbacks run on the SIP thread, as do the
// streams' creation and destruction; the lock keeps the table whole for any other caller.
struct WaveTests {
  std::mutex lock;
  // Numbers start at 1, which leaves 0 to mean that a stream has no test. A number is not used
  // again, so a late completion cannot be taken for that of a newer test.
  std::uint64_t next = 1;
  std::map<std::uint64_t, ostrel_voe_stream*> running;
};
WaveTests& waveTests() {
  static WaveTests tests;
  return tests;
}
// The returned number, not the stream's address, is what the library gets as its callback context.
// waveTestStream turns it back into a stream, or into null once the test has ended.
std::uint64_t beginWaveTest(ostrel_voe_stream* s) {
  WaveTests& t = waveTests();
  std::lock_guard lock(t.lock);
  const std::uint64_t id = t.next++;
  t.running[id] = s;
  return id;
}
// Erasing a number that is not in the table does nothing, so stream_destroy can call this whether
// or not a test was running.
void endWaveTest(ostrel_voe_stream* s) {
  WaveTests& t = waveTests();
  std::lock_guard lock(t.lock);
  t.running.erase(s->wave_test);
  s->wave_test = 0;
}
ostrel_voe_stream* waveTestStream(std::uint64_t id) {
  WaveTests& t = waveTests();
  std::lock_guard lock(t.lock);
  const auto it = t.running.find(id);
  return it == t.running.end() ? nullptr : it->second;
}

talk_base::Thread* threadOf(OstrelVoeHost* manager) { return manager ? manager->ostrelThread() : nullptr; }

}  // namespace

void setClock(Clock c) { clock.store(c); }
// Without a clock set by setClock this is the steady clock, so differences do not jump when the
// system time is changed. The values are not wall-clock times.
std::int64_t nowMs() {
  const Clock c = clock.load();
  return c ? c() : realNowMs();
}

// ---- Levels and identifiers

const char* logLevelName(std::int32_t level) {
  switch (level) {
    case 0: return "DEFAULT";
    case 1: return "";
    case 2: return "EMERGENCY";
    case 4: return "ALERT";
    case 8: return "CRITICAL";
    case 16: return "ERROR";
    case 32: return "WARNING";
    case 64: return "NOTICE";
    case 128: return "INFO";
    case 512: return "DEBUG";
    default: return "UNKNOWN";
  }
}

namespace {
const std::map<std::int32_t, int>& levelMap() {
  static const std::map<std::int32_t, int> kLogLevelMap = {
      {2, talk_base::LS_ERROR},   {4, talk_base::LS_ERROR}, {8, talk_base::LS_ERROR},  {16, talk_base::LS_ERROR},
      {32, talk_base::LS_WARNING}, {0, talk_base::LS_INFO},  {64, talk_base::LS_INFO}, {128, talk_base::LS_INFO},
      {512, talk_base::LS_VERBOSE}};
  return kLogLevelMap;
}
}  // namespace

// A level missing from the map is treated as LS_SENSITIVE instead of being raised to a more
// visible severity.
int pluginSeverityOf(std::int32_t level) {
  const auto it = levelMap().find(level);
  return it == levelMap().end() ? talk_base::LS_SENSITIVE : it->second;
}

// Goes the other way through the same map and takes the largest library level of the severity.
// LS_INFO belongs to 0, 64 and 128 and gives 128; LS_ERROR gives 16. A severity that is not in the
// map gives 0.
std::int32_t libraryLevelFor(int severity) {
  std::int32_t chosen = 0;
  for (const auto& [level, sev] : levelMap())
    if (sev == severity) chosen = std::max(chosen, level);
  return chosen;
}

// Versions from 6.1 up pass: 6.0 is refused, 6.1 and 10.0 are accepted. The build number is logged
// and plays no part in the answer.
bool isPlatformSupported(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
  const bool supported = major > 6 || (major == 6 && minor > 0);
  LOG(LS_INFO) << "Ostrel " << (supported ? "supports" : "does not support")
               << " current platform having version: " << major << "." << minor << "." << build;
  return supported;
}

bool byte_stream_to_hex_string(const std::uint8_t* bytes, char* buffer, std::size_t size) {
  if (!bytes || !buffer || size <= kIdDigits) {
    LOG(LS_WARNING) << "ostrel::byte_stream_to_hex_string" << ": Insufficient length (" << size
                    << " provided for stream of length " << kIdSize;
    return false;
  }
  // Each step writes two digits and a terminator, and the next step overwrites that terminator.
  // The size test above has made room for the last one.
  for (std::size_t i = 0; i < kIdSize; ++i) std::snprintf(buffer + 2 * i, 3, "%02X", bytes[i]);
  buffer[kIdDigits] = '\0';
  return true;
}

// The output must hold kIdSize bytes and is zeroed first. "0A1b" gives the bytes 0x0A and 0x1B
// with zeros after them, and the function returns true, so a caller that needs a whole identifier
// has to check the length itself, as set_guid_for_index does.
bool hex_string_to_byte_stream(const std::string& text, std::uint8_t* out) {
  std::memset(out, 0, kIdSize);
  if (text.size() % 2 != 0) {
    LOG(LS_ERROR) << "Failed to parse hex_stream. Even number of characters expected.";
    return false;
  }
  if (text.size() / 2 > kIdSize) {
    LOG(LS_ERROR) << "Failed to convert hex to byte stream. Byte stream size is too less. (actual: " << kIdSize
                  << "; required: " << text.size() / 2 << ")";
    return false;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    // A pair that is no base-16 number leaves the identifier unusable: nothing half-read is kept.
    if (hi < 0 || lo < 0) {
      std::memset(out, 0, kIdSize);
      LOG(LS_ERROR) << "Failed to parse hex_stream. Not a hexadecimal digit at " << i;
      return false;
    }
    out[i / 2] = std::uint8_t(hi * 16 + lo);
  }
  return true;
}

// Builds an identifier from a four-byte prefix and the 16-byte digest of the device name, then
// writes it as hexadecimal text. The fourth byte tells the direction, so the text starts with
// 00575300 for capture and 00575301 for playback, and one name gives two different identifiers. On
// failure the output string is left as it was.
bool guidToClsid(std::string& out, const std::string& device, OstrelVoeHost*, bool capture) {
  // The library names a PulseAudio endpoint by the MD5 of its server name.
  std::uint8_t digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  if (device.empty() || EVP_Digest(device.data(), device.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16) {
    LOG(LS_ERROR) << "Failed to get CLSID from guid: " << device << ". Error: "
                  << (device.empty() ? "empty device name" : "digest failed");
    return false;
  }
  std::uint8_t id[kIdSize] = {};
  id[0] = 0;
  id[1] = 'W';
  id[2] = 'S';
  id[3] = capture ? 0 : 1;
  std::memcpy(id + 4, digest, 16);
  char text[kIdDigits + 1] = {};
  if (!byte_stream_to_hex_string(id, text, sizeof text)) return false;
  out = text;
  return true;
}

// Scales the loss to one byte: 5 lost of 100 expected gives 12.75 and returns 12. A count that is
// zero or has gone backwards gives 0, which also avoids dividing by zero, and a ratio of one or
// more is held at 255.
std::uint8_t fractionLost(std::int64_t lostSinceLast, std::int64_t expectedSinceLast) {
  if (expectedSinceLast <= 0 || lostSinceLast <= 0) return 0;
  const double v = 255.0 * double(lostSinceLast) / double(expectedSinceLast);
  return v >= 255.0 ? 255 : std::uint8_t(v);
}

// ---- Callback pump

void ostrel_voe_callback_timer(OstrelVoeHost* manager, bool run) {
  talk_base::Thread* t = threadOf(manager);
  if (!run) {
    LOG(LS_INFO) << "Stopping ostrel callback timer";
    if (t) t->Clear(manager->ostrelHandler(), kst_loft::MSG_OSTREL_DO_CALLBACKS);
    return;
  }
  const OVCCL_ErrorCode r = call(&OstrelFunctions::DoCallbacks);
  if (r != OVCCL_ERROR_OK) LOG(LS_WARNING) << "OVCCL_DoCallbacks failed with error " << errorText(r);
  if (t) {
    // Removing a pending message first keeps one pump chain going, even when this is called
    // between two rounds.
    t->Clear(manager->ostrelHandler(), kst_loft::MSG_OSTREL_DO_CALLBACKS);
    t->PostDelayed(kPumpDelayMs, manager->ostrelHandler(), kst_loft::MSG_OSTREL_DO_CALLBACKS);
  }
}

// ---- Factory

namespace {

pj_status_t factory_refresh(pjmedia_aud_dev_factory* f) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_factory_refresh";
  if (!f) return PJ_EINVAL;
  ostrel_voe_factory* vf = F(f);
  // An empty array: the library refuses a missing one, and answers "too small" with the count.
  OVCCL_Device none[1];
  std::uint32_t count = 0;
  OVCCL_ErrorCode r = call(&OstrelFunctions::GetAvailableDevices, none, &count);
  // Two answers are good here: "too small" together with the real count, or success with no
  // devices at all. Anything else leaves the previous device list untouched.
  if (r != OVCCL_ERROR_ARRAY_TOO_SMALL && !(r == OVCCL_ERROR_OK && count == 0)) {
    LOG(LS_ERROR) << "Unexpected error when querying device count. Error: " << errorText(r);
    return PJ_ENOMEM;
  }
  vf->dev_count = count;
  vf->dev_info.clear();
  LOG(LS_INFO) << "Found " << count << " audio devices";
  if (count == 0) return PJ_SUCCESS;
  std::vector<OVCCL_Device> devices(count);
  std::uint32_t filled = count;
  r = call(&OstrelFunctions::GetAvailableDevices, devices.data(), &filled);
  if (!ok(r)) {
    LOG(LS_ERROR) << "Error: " << errorText(r) << ". " << "Error while enumerating devices";
    vf->dev_count = 0;
    return 1;
  }
  // The new list is built aside and moved in when complete. Until then dev_info is empty, so an
  // index lookup is refused rather than given a half-filled entry.
  std::vector<pjmedia_aud_dev_info> info(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const OVCCL_Device& d = devices[i];
    pjmedia_aud_dev_info& out = info[i];
    const std::string name(d.name, strnlen(d.name, sizeof d.name));
    if (name.size() < sizeof out.name) {
      std::memcpy(out.name, name.data(), name.size());
    } else {
      // Cut one short of the field, to leave room for the terminator.
      const std::string cut = name.substr(0, sizeof out.name - 1);
      std::memcpy(out.name, cut.data(), cut.size());
      LOG(LS_WARNING) << "Truncated device name from " << name << " to " << cut;
    }
    // The driver field carries the library's identifier as text. set_guid_for_index reads it back
    // from there when a device is chosen, so its format must stay what hex_string_to_byte_stream
    // accepts.
    byte_stream_to_hex_string(d.id.bytes, out.driver, sizeof out.driver);
    // Direction 1 gives inputs, 2 gives outputs and 3 gives both. Any other value leaves both
    // counts at 0, and factory_default_param then refuses the device. An output device has one
    // channel when supported_formats is 1 and two otherwise.
    out.input_count = (d.direction == 1 || d.direction == 3) ? 2 : 0;
    out.output_count = (d.direction == 2 || d.direction == 3) ? (d.supported_formats == 1 ? 1 : 2) : 0;
    out.default_samples_per_sec = 16000;
    out.caps = PJMEDIA_AUD_DEV_CAP_EC;
    LOG(LS_INFO) << "dev_id " << i << ": " << out.name << " (" << out.driver << ") (in=" << out.input_count
                 << " , out=" << out.output_count << ")";
  }
  vf->dev_info = std::move(info);
  return PJ_SUCCESS;
}

pj_status_t factory_init(pjmedia_aud_dev_factory* f) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_factory_init";
  if (!f) return PJ_EINVAL;
  ostrel_voe_factory* vf = F(f);
  OVCCL_Config config;
  std::memset(&config, 0, sizeof config);
  config.alarm_status_change_callback = &ostrel_voe_on_alarm;
  config.rtp_audio_callback = &ostrel_voe_on_rtp_send;
  // The factory itself is the context of the RTP and alarm callbacks, so it has to outlive the
  // library's use of them; factory_destroy calls Shutdown before deleting it.
  config.callback_context = vf;
  // The library is asked for no more detail than the plug-in's own log would keep: a minimum
  // severity of LS_WARNING becomes library level 32.
  config.logging.level = libraryLevelFor(talk_base::LogMessage::GetMinLogSeverity());
  config.logging.file = nullptr;
  config.logging.callback = &ostrel_voe_on_log;
  config.logging.callback_context = vf;
  config.logging.use_native_logger = 0;
  const std::string logs = KST::getLogsFolder();
  config.crash_dump_folder = logs.c_str();
  LOG(LS_INFO) << "Setting logging level to " << logLevelName(config.logging.level) << " in OVC client";
  LOG(LS_INFO) << "Initializing OVC library. OVCCL_Version: " << kOstrelVersion;
  const OVCCL_ErrorCode r = call(&OstrelFunctions::Initialize, static_cast<const OVCCL_Config*>(&config), kOstrelVersion);
  if (!ok(r)) {
    LOG(LS_ERROR) << "Error: " << errorText(r) << ". " << "Failed to initialize the OVC library";
    return 1;
  }
  {
    std::lock_guard lock(vf->clients_lock);
    // The map exists from a successful Initialize until factory_destroy. Outside that time
    // ostrel_voe_on_rtp_send finds a null pointer and drops the packet.
    vf->clients = std::make_unique<std::map<OVCCL_ClientHandle, ostrel_voe_stream*>>();
  }
  ostrel_voe_callback_timer(vf->manager, true);
  return factory_refresh(f);
}

pj_status_t factory_destroy(pjmedia_aud_dev_factory* f) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_factory_destroy";
  if (!f) return PJ_EINVAL;
  ostrel_voe_factory* vf = F(f);
  {
    std::lock_guard lock(vf->clients_lock);
    // Dropped under the lock before Shutdown: a send already under way finishes first, and one
    // that comes while the library shuts down finds no stream.
    vf->clients.reset();
  }
  // The factory is deleted whether or not this succeeds, so the caller must not use its pointer
  // after either result.
  const OVCCL_ErrorCode r = call(&OstrelFunctions::Shutdown);
  if (ok(r)) {
    ostrel_voe_callback_timer(vf->manager, false);
    delete vf;
    return PJ_SUCCESS;
  }
  LOG(LS_ERROR) << "Error: " << errorText(r) << ". " << "Ostrel Shutdown failed";
  // A pump message still pending would find the factory gone: it only needs the manager.
  delete vf;
  return 1;
}

unsigned factory_get_dev_count(pjmedia_aud_dev_factory* f) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_factory_get_dev_count";
  return f ? F(f)->dev_count : 0;
}

pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_factory_get_dev_info";
  if (!f || !info) return PJ_EINVAL;
  ostrel_voe_factory* vf = F(f);
  // dev_count is set before dev_info is filled, so the index is tested against both.
  if (index >= vf->dev_count || index >= vf->dev_info.size()) return PJMEDIA_EAUD_INVDEV;
  *info = vf->dev_info[index];
  return PJ_SUCCESS;
}

pj_status_t factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_factory_default_param";
  if (!f || !param) return PJ_EINVAL;
  ostrel_voe_factory* vf = F(f);
  if (index >= vf->dev_count || index >= vf->dev_info.size()) return PJMEDIA_EAUD_INVDEV;
  const pjmedia_aud_dev_info& d = vf->dev_info[index];
  // Filled aside, so the caller's structure stays as it was when the device has neither inputs nor
  // outputs.
  pjmedia_aud_param p;
  if (d.input_count && d.output_count) {
    p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
    p.rec_id = p.play_id = int(index);
  } else if (d.input_count) {
    p.dir = PJMEDIA_AUD_DIR_CAPTURE;
    p.rec_id = int(index);
    p.play_id = PJMEDIA_AUD_INVALID_DEV;
  } else if (d.output_count) {
    p.dir = PJMEDIA_AUD_DIR_PLAYBACK;
    p.rec_id = PJMEDIA_AUD_INVALID_DEV;
    p.play_id = int(index);
  } else {
    return PJMEDIA_EAUD_INVDEV;
  }
  p.clock_rate = 16000;
  p.channel_count = 1;
  // At 16000 samples a second and one channel, 320 samples are 20 ms of sound.
  p.samples_per_frame = 320;
  p.bits_per_sample = 16;
  p.flags = 0;
  // The two switches the voice-engine device sets the same way.
  p.spk_in_list = 1;
  p.mic_in_list = 1;
  *param = p;
  return PJ_SUCCESS;
}

// Declared ahead because the operation table needs its address, while the definition stands with
// the stream code it uses.
pj_status_t factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param, void* user_data,
                                  pjmedia_aud_stream** out);

// The entries are matched by position, so their order must follow the members of
// pjmedia_aud_dev_factory_op.
pjmedia_aud_dev_factory_op kFactoryOp = {&factory_init,         &factory_destroy,       &factory_get_dev_count,
                                         &factory_get_dev_info, &factory_default_param, &factory_create_stream,
                                         &factory_refresh};

}  // namespace

pjmedia_aud_dev_factory* pjmedia_ostrel_voe_audio_factory(OstrelVoeHost* manager) {
  LOG(LS_INFO) << "In function " << "ostrel::pjmedia_ostrel_voe_audio_factory";
  // The library is not touched yet; that waits for the init operation. The object belongs to
  // whoever holds the factory until factory_destroy deletes it.
  auto* f = new ostrel_voe_factory;
  f->op = &kFactoryOp;
  f->manager = manager;
  return f;
}

// ---- Stream

namespace {

// The count is the number of streams holding the library's audio logging: a refused or failed
// switch leaves it as it was, so the last holder can always switch logging off again.
bool set_audio_logging(ostrel_voe_factory* vf, bool on) {
  // Switching on goes to the library at a count of 0, and switching off at a count of 1. When one
  // stream holds the logging, a second stream's request to switch on gets false and audio_debug
  // returns 1 for it.
  if (on ? vf->audio_logging_count != 0 : vf->audio_logging_count != 1) {
    if (!on && vf->audio_logging_count > 1) --vf->audio_logging_count;
    return false;
  }
  const OVCCL_ErrorCode r = call(&OstrelFunctions::SetAudioLogging, std::int32_t(on ? 1 : 0));
  if (r != OVCCL_ERROR_OK) {
    LOG(LS_ERROR) << "Failed to " << (on ? "start" : "stop") << "audio logging";
    return false;
  }
  vf->audio_logging_count = on ? 1 : 0;
  return true;
}

// Switching on just takes the logging. Switching off first writes the client's state dump to a
// file and then releases the logging, so the client must still exist. A failed dump is remembered
// in the result but does not keep the logging on.
pj_status_t audio_debug(ostrel_voe_stream* s, std::int32_t value) {
  LOG(LS_INFO) << "ostrel::ostrel_voe_audio_debug" << ": " << (value != 0 ? "Yes" : "No");
  const bool wanted = value > 0;
  if (wanted == s->audio_logging) {
    LOG(LS_INFO) << "Audio logging already " << (wanted ? "enabled" : "disabled");
    return PJ_SUCCESS;
  }
  if (wanted) {
    if (!set_audio_logging(s->factory, true)) return 1;
    s->audio_logging = true;
    return PJ_SUCCESS;
  }
  pj_status_t result = PJ_SUCCESS;
  char* text = nullptr;
  std::uint32_t size = 0;
  OVCCL_ErrorCode r = call(&OstrelFunctions::CreateStateDumpBase64, s->client, &text, &size);
  if (r != OVCCL_ERROR_OK) {
    LOG(LS_ERROR) << "Failed to create state dump: " << errorText(r);
    result = 1;
  } else {
    LOG(LS_INFO) << "Creating audio state dump";
    const std::string name = KST::getLogFilePrefix() + "ostrelStateDump.b64";
    LOG(LS_INFO) << "Dumping to file: " << name;
    std::ofstream file(name, std::ios::binary | std::ios::trunc);
    if (!file) {
      LOG(LS_ERROR) << "Failed to write audio dump to " << name;
      result = 1;
    } else {
      if (text && size) file.write(text, std::streamsize(size));
    }
    // The text belongs to the library and is given back even when the file could not be opened.
    r = call(&OstrelFunctions::DeleteStateDumpBase64, text);
    if (r != OVCCL_ERROR_OK) {
      LOG(LS_ERROR) << "Failed to delete state dump: " << errorText(r);
      result = 1;
    }
  }
  // If the library refuses, audio_logging stays true, so a later request to switch off is tried
  // again and not answered with "already disabled".
  if (!set_audio_logging(s->factory, false)) return 1;
  s->audio_logging = false;
  return result;
}

pj_status_t set_playout_delay(ostrel_voe_stream* s, std::int32_t requested) {
  LOG(LS_INFO) << "Setting minimum playout delay to: " << requested
               << ". Note: Ostrel will internally round it to nearest 20ms boundary.";
  // A value out of range is moved to the nearest limit and still applied: 1200 becomes 900 and -20
  // becomes 0.
  const std::int32_t value = std::clamp(requested, 0, kMaxPlayoutDelayMs);
  if (value != requested)
    LOG(LS_WARNING) << "Requested playout delay was outside accepted range: [0, " << kMaxPlayoutDelayMs << "]. "
                    << "Changing to " << value;
  const OVCCL_ErrorCode r = call(&OstrelFunctions::SetDownlinkMinimumLatency, s->client, value);
  if (r != OVCCL_ERROR_OK) {
    LOG(LS_ERROR) << "Failed to set ostrel minimum playout delay. Error: " << errorText(r);
    // Asked for the log alone, to show which delay stays in force after the refusal.
    std::int32_t current = 0;
    if (call(&OstrelFunctions::GetDownlinkMinimumLatency, s->client, &current) == OVCCL_ERROR_OK)
      LOG(LS_INFO) << "Current minimum playout delay is: " << current;
  }
  // Result codes 0 and 1 both return success; a code above 1 returns failure.
  return r > 1 ? 1 : PJ_SUCCESS;
}

// Turns a setting's name into its number and sends the value to the matching handler. A name that
// audioSettingId does not know returns 1, and a known one with no handler here returns
// PJMEDIA_EAUD_INVCAP.
pj_status_t set_config_cap(ostrel_voe_stream* s, const std::string& name, std::int32_t value) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_stream_set_config_cap" << " with cap: " << name
               << ", value: " << value;
  const std::optional<std::int32_t> id = KST::audioSettingId(name);
  if (!id) return 1;
  switch (*id) {
    case 0:
      return audio_debug(s, value);
    case 18:
      if (!s->monitor) return 1;
      s->monitor->setRemoteMute(value > 0);
      return PJ_SUCCESS;
    case 23:
      return set_playout_delay(s, value);
    default:
      LOG(LS_ERROR) << "Invalid cap";
      return PJMEDIA_EAUD_INVCAP;
  }
}

bool set_guid_for_index(int index, bool capture) {
  LOG(LS_INFO) << "In function: " << "ostrel::set_guid_for_index" << ", index: " << index << ", capture: " << capture;
  OVCCL_DeviceId id = {};
  // Indexes in this range stand for no particular device. They give an identifier whose first byte
  // is 2 and whose other bytes are zero, so PJMEDIA_AUD_NO_DEV selects the default device and does
  // not switch the direction off.
  if (index >= PJMEDIA_AUD_NO_DEV && index <= PJMEDIA_AUD_DEFAULT_CAPTURE_DEV) {
    id.bytes[0] = 2;
    LOG(LS_INFO) << "Using default communication devicefor " << (capture ? "capture" : "playback");
  } else {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(index, &info) != PJ_SUCCESS) {
      LOG(LS_INFO) << "Unable to get OVCCL guid from pjsip id";
      return false;
    }
    // The length is bounded by the field, so a driver text that fills it without a terminator is
    // not read past its end.
    const std::string driver(info.driver, strnlen(info.driver, sizeof info.driver));
    // Only a whole identifier names a library device; a shorter text would name another one.
    if (driver.size() != kIdDigits || !hex_string_to_byte_stream(driver, id.bytes)) {
      LOG(LS_INFO) << "Unable to get OVCCL guid from pjsip id";
      return false;
    }
    LOG(LS_INFO) << "Setting " << (capture ? "capture" : "playback") << " device as " << index << ": " << info.name
                 << " (id: " << driver << ")";
  }
  const OVCCL_ErrorCode r = capture ? call(&OstrelFunctions::SetPreferredInputDevice, id)
                                    : call(&OstrelFunctions::SetPreferredOutputDevice, id);
  if (r != OVCCL_ERROR_OK) {
    LOG(LS_INFO) << "Failed to set device. Error: " << errorText(r);
    return false;
  }
  return true;
}

bool choose_devices(ostrel_voe_stream* s, unsigned dir, int rec_id, int play_id) {
  // A direction the stream does not use is set to the default device instead of keeping an earlier
  // choice. Both calls are made before the results are joined, so a failed playback choice does
  // not stop the capture one.
  const bool playback = set_guid_for_index((dir & PJMEDIA_AUD_DIR_PLAYBACK) ? play_id : PJMEDIA_AUD_NO_DEV, false);
  const bool capture = set_guid_for_index((dir & PJMEDIA_AUD_DIR_CAPTURE) ? rec_id : PJMEDIA_AUD_NO_DEV, true);
  (void)s;
  return playback && capture;
}

// Brings the library's RTP in line with the stream's two conditions. stream_start supplies the
// protocol and bind_call_media the call media, in either order: the second to arrive starts RTP
// and the first to go stops it. All four changes end here, so they need not know of each other.
pj_status_t handle_rtp_state(ostrel_voe_stream* s) {
  const bool started = s->call_med && s->protocol;
  LOG(LS_INFO) << "ostrel::HandleRtpState" << ": call_med = " << static_cast<const void*>(s->call_med)
               << ", started = " << (s->protocol != nullptr) << ", new ovc rtp state = " << started;
  OVCCL_ErrorCode r;
  if (started) {
    OVCCL_RtpConfig config{s->protocol.get(), nullptr};
    r = call(&OstrelFunctions::StartRtpAudioCommunication, s->client, static_cast<const OVCCL_RtpConfig*>(&config));
    // The monitor follows the wanted state, not the library's answer: it is switched before the
    // result is tested.
    if (s->monitor) s->monitor->enable();
  } else {
    r = call(&OstrelFunctions::StopRtpAudioCommunication, s->client);
    if (s->monitor) s->monitor->disable();
  }
  if (!ok(r)) {
    LOG(LS_ERROR) << "Unable to " << (started ? "start" : "stop") << " ostrel RTP audio. Error: " << errorText(r);
    return 1;
  }
  return PJ_SUCCESS;
}

pj_status_t bind_call_media(ostrel_voe_stream* s, const void* value) {
  LOG(LS_INFO) << "PJMEDIA_AUD_DEV_CAP_CALL_MED called. pval:" << value;
  const auto* binding = static_cast<const pjmedia_aud_call_med*>(value);
  if (binding) {
    // A stream takes one call's media at a time. A second binding is refused until a null value
    // has released the first.
    if (s->call_med) return 1;
    s->call_med = binding->call_med;
    {
      std::lock_guard lock(s->factory->clients_lock);
      // Set under the client-map lock because ostrel_voe_on_rtp_send uses the transport under the
      // same lock.
      s->transport->setCallMedia(binding->call_med);
    }
    return handle_rtp_state(s);
  }
  // The transport lets go first: while the library stops its RTP, a packet it still sends
  // goes nowhere instead of into a media transport the user agent is taking down. The send
  // callback uses the transport under the client-map lock, so once this returns no send is
  // still on its way into the old media.
  s->call_med = nullptr;
  {
    std::lock_guard lock(s->factory->clients_lock);
    s->transport->setCallMedia(nullptr);
  }
  // The result is dropped: the transport is already detached, so the release counts as done even
  // if the library reports an error.
  handle_rtp_state(s);
  return PJ_SUCCESS;
}

pj_status_t set_mute(ostrel_voe_stream* s, bool audioOn) {
  // The capability says whether audio is on, while the library and the monitor want the opposite.
  // The monitor is told after the library has accepted the change, so a failed call does not leave
  // it believing in a mute that is not there.
  const bool mute = !audioOn;
  LOG(LS_INFO) << "PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO called with audio mute: " << mute;
  const OVCCL_ErrorCode r = call(&OstrelFunctions::SetInputMute, s->client, std::int32_t(mute ? 1 : 0));
  if (r != OVCCL_ERROR_OK) {
    LOG(LS_ERROR) << "Unable to set input mute. Error: " << errorText(r);
    return 1;
  }
  if (s->monitor) s->monitor->setLocalMute(mute);
  return PJ_SUCCESS;
}

// Stops the running test, if there is one, and starts a new one when a path is given. A null path
// therefore means stop, and ostrel_voe_on_wave_event uses it that way when a file has played to
// its end.
pj_status_t speaker_test(ostrel_voe_stream* s, const char* path) {
  if (s->wave) {
    LOG(LS_INFO) << "Stopping current speaker test";
    const OVCCL_ErrorCode r = call(&OstrelFunctions::CloseWaveFile, s->wave);
    if (!ok(r)) {
      LOG(LS_ERROR) << "Error: " << errorText(r) << ". " << "Failed to close wave file.";
      // The wave is kept when it cannot be closed, so the next call tries again and no second file
      // is opened over it.
      return 1;
    }
    s->wave = nullptr;
    endWaveTest(s);
  }
  if (!path) return PJ_SUCCESS;
  LOG(LS_INFO) << "Starting speaker test for file: " << path;
  OVCCL_ErrorCode r = call(&OstrelFunctions::OpenWaveFile, path, &s->wave);
  if (!ok(r)) {
    LOG(LS_ERROR) << "Error: " << errorText(r) << ". " << "Failed in OVCCL_OpenWaveFile";
    s->wave = nullptr;
    return 1;
  }
  // The test plays at the stream's own output volume, so it sounds as loud as a call would; 1.0 is
  // used when that volume cannot be read.
  float volume = 1.0f;
  if (call(&OstrelFunctions::GetOutputVolume, s->client, &volume) != OVCCL_ERROR_OK) {
    LOG(LS_ERROR) << "Unable to fetch current RTP  audio output volume. Using default.";
    volume = 1.0f;
  }
  LOG(LS_INFO) << "Speaker test volume: " << volume;
  // Registered before playing starts, so that a completion finds its stream however soon it comes.
  s->wave_test = beginWaveTest(s);
  r = call(&OstrelFunctions::PlayWaveFile, s->wave, volume, &ostrel_voe_on_wave_event,
           reinterpret_cast<void*>(static_cast<std::uintptr_t>(s->wave_test)));
  if (!ok(r)) {
    LOG(LS_ERROR) << "Error: " << errorText(r) << ". " << "Failed in OVCCL_PlayWaveFile";
    // The opened file stays with the stream here; the next speaker test or stream_destroy closes
    // it.
    return 1;
  }
  return PJ_SUCCESS;
}

bool valid_database_version(const std::string& version) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !version.empty() &&
         std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

void load_device_database(ostrel_voe_stream* s, const ::OstrelAudioConfig& config) {
  std::int32_t major = 0, minor = 0, patch = 0;
  const OVCCL_ErrorCode r = call(&OstrelFunctions::GetDeviceDatabaseVersion, &major, &minor, &patch);
  if (r != OVCCL_ERROR_OK) {
    LOG(LS_INFO) << "Unable to query current ostrel device databaseversion. Error: " << errorText(r);
  } else {
    const std::string current = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    LOG(LS_INFO) << "Current Ostrel DB version is: " << current;
    // With 1.4.0 loaded, a configured "1.4.0" or no configured version leaves the database alone,
    // while "1.5.0" goes on to load that file. When the current version cannot be read, this
    // shortcut is passed over and the configured file is tried.
    if (config.deviceDatabaseVersion.empty() || config.deviceDatabaseVersion == current) return;
  }
  if (!s->factory->manager) return;
  // The version becomes part of a path: only digits and dots may name the file.
  if (!valid_database_version(config.deviceDatabaseVersion)) {
    LOG(LS_ERROR) << "Failed to open ostrel device db";
    return;
  }
  // Folder and file name are joined without a separator, so getConfigFolder() has to end with one.
  const std::string path = KST::getConfigFolder() + "OVC_DeviceDatabase_" + config.deviceDatabaseVersion + ".bin";
  LOG(LS_INFO) << "Changing ostrel device db to: " << path;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    LOG(LS_ERROR) << "Failed to open ostrel device db";
    return;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) {
    LOG(LS_ERROR) << "Failed to determine device db size";
    return;
  }
  file.seekg(0, std::ios::beg);
  std::vector<char> bytes(static_cast<std::size_t>(size));
  file.read(bytes.data(), size);
  // A short read is refused, so the library is not given part of a database.
  if (!file || file.gcount() != size) {
    LOG(LS_ERROR) << "Failed to read custom ostrel dbcompletely. Error state: " << int(file.rdstate());
    return;
  }
  const OVCCL_ErrorCode set =
      call(&OstrelFunctions::SetDeviceDatabase, static_cast<const void*>(bytes.data()), std::uint32_t(bytes.size()));
  if (set != OVCCL_ERROR_OK) {
    LOG(LS_ERROR) << "Failed to set custom ostrel " << "device db: " << errorText(set);
    return;
  }
  LOG(LS_INFO) << "Successfully changed device db";
}

pj_status_t stream_get_param(pjmedia_aud_stream* strm, pjmedia_aud_param* param) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_stream_get_param";
  if (!strm || !param) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  *param = s->param;
  // The meter flags are added when the library can give audio statistics at this moment, so two
  // calls may answer differently. The flags go into the caller's copy and leave the stream's own
  // parameters alone.
  OVCCL_AudioStats stats;
  if (call(&OstrelFunctions::GetAudioStats, &stats) == OVCCL_ERROR_OK)
    param->flags |= PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER | PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER;
  param->flags |= PJMEDIA_AUD_DEV_CAP_EC_MODE;
  return PJ_SUCCESS;
}

// The capability decides what value must point to: an unsigned for the two meters, a
// pjmedia_aud_dev_stats for the statistics and a 32-bit integer for the EC mode. Nothing here can
// check that the caller passed the right one.
pj_status_t stream_get_cap(pjmedia_aud_stream* strm, unsigned cap, void* value) {
  if (!strm || !value) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER:
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER: {
      OVCCL_AudioStats stats;
      if (call(&OstrelFunctions::GetAudioStats, &stats) != OVCCL_ERROR_OK) return PJ_EUNKNOWN;
      *static_cast<unsigned*>(value) =
          meterOf(cap == PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER ? stats.transmit_level : stats.output_level);
      return PJ_SUCCESS;
    }
    case PJMEDIA_AUD_DEV_CAP_STATS:
      return ostrel_voe_rtcp_stats(s, static_cast<pjmedia_aud_dev_stats*>(value)) ? PJ_SUCCESS : PJ_EUNKNOWN;
    case PJMEDIA_AUD_DEV_CAP_EC_MODE:
      *static_cast<std::int32_t*>(value) = 7;
      return PJ_SUCCESS;
    default:
      return PJMEDIA_EAUD_INVCAP;
  }
}

// As in stream_get_cap, the type behind value depends on the capability. A null value has a
// meaning for two of them: it releases the call media, and it stops the speaker test. For the
// configuration map, the mute switch and the restart it is an error.
pj_status_t stream_set_cap(pjmedia_aud_stream* strm, unsigned cap, const void* value) {
  if (!strm) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_CONFIG_MAP: {
      if (!value) return PJ_EINVAL;
      // The result of each setting is not looked at, so an unknown name does not keep the rest of
      // the map from being applied.
      for (const auto& [name, v] : *static_cast<const std::map<std::string, std::int32_t>*>(value))
        set_config_cap(s, name, v);
      return PJ_SUCCESS;
    }
    case PJMEDIA_AUD_DEV_CAP_CALL_MED:
      return bind_call_media(s, value);
    case PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO:
      if (!value) return PJ_EINVAL;
      return set_mute(s, *static_cast<const std::uint8_t*>(value) != 0);
    case PJMEDIA_AUD_DEV_CAP_TEST_SOUND:
      return speaker_test(s, static_cast<const char*>(value));
    case PJMEDIA_AUD_DEV_CAP_RESTART: {
      if (!value) return PJ_EINVAL;
      const auto* p = static_cast<const pjmedia_aud_restart_param*>(value);
      const bool chosen = choose_devices(s, p->dir, p->rec_id, p->play_id);
      // Kept even when the choice failed, so the next stream_start tries the newly requested
      // devices and not the old ones.
      s->param.dir = p->dir;
      s->param.rec_id = p->rec_id;
      s->param.play_id = p->play_id;
      return chosen ? PJ_SUCCESS : PJ_EBUG;
    }
    default:
      return PJMEDIA_EAUD_INVCAP;
  }
}

pj_status_t stream_start(pjmedia_aud_stream* strm) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_stream_start";
  if (!strm) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  // A failed choice does not stop the start: the result is ignored and the library goes on with
  // the devices it has.
  choose_devices(s, s->param.dir, s->param.rec_id, s->param.play_id);
  OstrelVoeHost* manager = s->factory->manager;
  // Called after choose_devices, so the devices chosen on the page have the last word over those
  // in the stream's parameters.
  if (manager) manager->applySelectedDeviceGuids();
  ::OstrelAudioConfig config;
  if (manager) config = manager->ostrelAudioConfig();
  // A gain of 0 is not passed on, which leaves the library's volume as it was instead of silencing
  // the call.
  if (config.outputGain == 0.0f) {
    LOG(LS_ERROR) << "Invalid output gain in config.  A Value of 0 mutes the speakers.";
  } else {
    LOG(LS_INFO) << "Setting ostrel output volume gain to " << config.outputGain;
    const OVCCL_ErrorCode r = call(&OstrelFunctions::SetOutputVolume, s->client, config.outputGain);
    if (r != OVCCL_ERROR_OK) LOG(LS_ERROR) << "Unable to set output volume gain. Error: " << errorText(r);
  }
  auto protocol = std::make_unique<OVCCL_ProtocolConfig>();
  std::memset(protocol.get(), 0, sizeof *protocol);
  protocol->rtp_payload_type = kPayloadType;
  // The library's mode is the configured level plus one for levels 0 to 2; for example level 2
  // gives mode 3. Any other level gives mode 0, the library's default.
  switch (config.fecBitrateLevel) {
    case 0:
      protocol->fec_mode = 1;
      LOG(LS_INFO) << "Setting Ostrel FEC to DISABLED";
      break;
    case 1:
      protocol->fec_mode = 2;
      LOG(LS_INFO) << "Setting Ostrel FEC to LOW";
      break;
    case 2:
      protocol->fec_mode = 3;
      LOG(LS_INFO) << "Setting Ostrel FEC to HIGH";
      break;
    default:
      protocol->fec_mode = 0;
      LOG(LS_INFO) << "Setting Ostrel FEC to DEFAULT";
      break;
  }
  // From here the stream counts as started. If no call media is bound yet, RTP waits for
  // bind_call_media.
  s->protocol = std::move(protocol);
  load_device_database(s, config);
  return handle_rtp_state(s);
}

pj_status_t stream_stop(pjmedia_aud_stream* strm) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_stream_stop";
  if (!strm) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  // The call media stays bound, so a later stream_start brings RTP back without a new binding.
  s->protocol.reset();
  return handle_rtp_state(s);
}

pj_status_t stream_destroy(pjmedia_aud_stream* strm) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_stream_destroy";
  if (!strm) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  // Done while the client still exists, because switching the logging off asks the library for
  // that client's state dump.
  if (s->audio_logging) audio_debug(s, 0);
  // A speaker test still playing ends with the stream.
  if (s->wave) {
    if (!ok(call(&OstrelFunctions::CloseWaveFile, s->wave))) LOG(LS_ERROR) << "Failed to close wave file.";
    s->wave = nullptr;
  }
  // Removes the stream from the table of tests, so a completion that arrives later finds no stream
  // instead of a deleted one.
  endWaveTest(s);
  {
    // After this no RTP-send callback can reach the stream's transport or reporter.
    std::lock_guard lock(s->factory->clients_lock);
    if (s->factory->clients) s->factory->clients->erase(s->client);
  }
  // The client goes after the map entry and before the transport. A failure is logged and the rest
  // is still released, since the stream is deleted in either case.
  if (call(&OstrelFunctions::DestroyClient, s->client) != OVCCL_ERROR_OK) LOG(LS_ERROR) << "Failed to destroy OVC Client";
  s->transport.reset();
  // The pending tick message carries the stream's bare pointer; stop() removes it from the queue
  // before the stream is deleted.
  if (s->monitor && s->monitor->running()) s->monitor->stop();
  s->monitor.reset();
  s->reporter.reset();
  delete s;
  return PJ_SUCCESS;
}

pj_status_t stream_put_rtp(pjmedia_aud_stream* strm, pjsua_call_media*, const void* pkt, size_t size) {
  if (!strm || !pkt) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  if (s->endpoint) pjmedia_endpt_call_rtp_callback(s->endpoint, 0, pkt, size, 0);
  // This can send a receiver report from within the call, because reports are paced by arriving
  // packets.
  if (s->reporter) s->reporter->noteReceivedRtp(pkt, size);
  // The library takes a signed 32-bit size, so a larger one is held at INT32_MAX. Its result code
  // is returned to the caller as it is.
  return call(&OstrelFunctions::HandleRtpAudio, s->client, pkt, std::int32_t(std::min<size_t>(size, INT32_MAX)));
}

pj_status_t stream_put_rtcp(pjmedia_aud_stream* strm, pjsua_call_media*, const void* pkt, size_t size) {
  if (!strm || !pkt) return PJ_EINVAL;
  ostrel_voe_stream* s = S(strm);
  // RTCP ends here and is not passed to the library. A malformed packet is logged by the reporter,
  // and the caller still gets success.
  if (s->reporter) s->reporter->onRxRtcp(pkt, size);
  return PJ_SUCCESS;
}

// Matched by position with the members of pjmedia_aud_stream_op, so the order must not change.
pjmedia_aud_stream_op kStreamOp = {&stream_get_param, &stream_get_cap, &stream_set_cap, &stream_start,
                                   &stream_stop,      &stream_destroy, &stream_put_rtp, &stream_put_rtcp};

pj_status_t factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param, void* user_data,
                                  pjmedia_aud_stream** out) {
  LOG(LS_INFO) << "In function " << "ostrel::ostrel_voe_factory_create_stream";
  if (!f || !param || !out) return PJ_EINVAL;
  ostrel_voe_factory* vf = F(f);
  auto s = std::make_unique<ostrel_voe_stream>();
  s->param = *param;
  s->user_data = user_data;
  s->factory = vf;
  LOG(LS_INFO) << "Creating OVC Client";
  // Nothing has been published yet, so a failure here just lets the unique_ptr free the stream.
  const OVCCL_ErrorCode r = call(&OstrelFunctions::CreateClient, &s->client);
  if (!ok(r)) {
    LOG(LS_ERROR) << "Error: " << errorText(r) << ". " << "Failed to create OVC client";
    return 1;
  }
  LOG(LS_INFO) << "Stream " << static_cast<const void*>(s.get()) << " is associated with OVC Client " << s->client;
  s->transport = std::make_unique<KSTExternalTranport>();
  // Monitor and reporter hold a bare pointer back to the stream. The stream owns them both, so
  // they do not outlive it. The monitor must exist before the set_mute call below, or it would
  // miss the initial mute.
  s->monitor = std::make_unique<SpeakingWhileMutedMonitor>(s.get());
  s->reporter = std::make_unique<RtcpReporter>(s.get());
  s->endpoint = vf->manager ? vf->manager->ostrelMediaEndpoint() : nullptr;
  s->op = &kStreamOp;
  // The client keeps its microphone muted until the call manager turns audio on.
  set_mute(s.get(), false);
  {
    std::lock_guard lock(vf->clients_lock);
    // Entered after the transport and the reporter are in place, because from this point a packet
    // sent by the library can reach them.
    if (vf->clients) (*vf->clients)[s->client] = s.get();
  }
  *out = s.release();
  // The stream now belongs to the caller, who gives it back through the destroy operation.
  return PJ_SUCCESS;
}

}  // namespace

// ---- RTP sent by the library

std::int32_t ostrel_voe_on_rtp_send(void* handle, const void* packet, std::int32_t size, void* context) {
  if (!context || !packet || size <= 0) return 0;
  auto* vf = static_cast<ostrel_voe_factory*>(context);
  // The library passes the client's handle in the form of a pointer. It is turned back into a
  // number for the lookup and is not followed as an address.
  const auto client = static_cast<OVCCL_ClientHandle>(reinterpret_cast<std::intptr_t>(handle));
  // Held until the packet has been handed to the transport. That is what lets bind_call_media and
  // stream_destroy, by taking the same lock, wait out a send before they take the media or the
  // stream away.
  std::lock_guard lock(vf->clients_lock);
  if (!vf->clients) return 0;
  const auto it = vf->clients->find(client);
  if (it == vf->clients->end()) return 0;
  ostrel_voe_stream* s = it->second;
  if (s->reporter) s->reporter->noteSentRtp(packet, std::size_t(size));
  if (s->transport) s->transport->SendPacket(-1, packet, std::size_t(size));
  return 0;
}

// ---- Speaking-while-muted monitor and callbacks

SpeakingWhileMutedMonitor::SpeakingWhileMutedMonitor(ostrel_voe_stream* stream) : stream_(stream), detector_(1000, 500) {
  detector_.attack_time = 1.25f;
  detector_.release_time = 0.75f;
  detector_.threshold = 0.5f;
  detector_.hysteresis_db = 1.0f;
  // Called after the four settings have been written; a setting added later belongs above this
  // line.
  detector_.Recompute();
}

void SpeakingWhileMutedMonitor::setRemoteMute(bool mute) {
  LOG(LS_INFO) << "SpeakingWhileMuted remote mute: " << mute;
  remoteMute_ = mute;
  update();
}

void SpeakingWhileMutedMonitor::setLocalMute(bool mute) {
  LOG(LS_INFO) << "SpeakingWhileMuted local mute: " << mute;
  localMute_ = mute;
  update();
}

void SpeakingWhileMutedMonitor::enable() {
  if (enabled_) return;
  LOG(LS_INFO) << "Enabling SpeakingWhileMuted monitor";
  enabled_ = true;
  update();
}

void SpeakingWhileMutedMonitor::disable() {
  if (!enabled_) return;
  LOG(LS_INFO) << "Disabling SpeakingWhileMuted monitor";
  enabled_ = false;
  update();
}

// Compares the wanted state with the present one and acts on a difference, so callers may report
// the same mute twice. With both mutes on, lifting one leaves the monitor running; lifting the
// second stops it.
void SpeakingWhileMutedMonitor::update() {
  const bool wanted = enabled_ && (localMute_ || remoteMute_);
  if (wanted == running_) return;
  LOG(LS_INFO) << (wanted ? "Starting" : "Stopping") << " SpeakingWhileMuted monitor for ostrel";
  if (wanted) schedule();
  else stop();
}

void SpeakingWhileMutedMonitor::schedule() {
  // Set before the thread is looked up: without a thread the monitor counts as running although no
  // tick will come.
  running_ = true;
  OstrelVoeHost* manager = stream_->factory ? stream_->factory->manager : nullptr;
  talk_base::Thread* t = threadOf(manager);
  if (!t) return;
  // A tick still waiting is replaced, so repeated scheduling does not make ticks come faster.
  t->Clear(manager->ostrelHandler(), kst_loft::MSG_SPEAKING_WHILE_MUTED_TICK);
  t->PostDelayed(kTickDelayMs, manager->ostrelHandler(), kst_loft::MSG_SPEAKING_WHILE_MUTED_TICK,
                 new talk_base::TypedMessageData<ostrel_voe_stream*>(stream_));
}

void SpeakingWhileMutedMonitor::stop() {
  OstrelVoeHost* manager = stream_->factory ? stream_->factory->manager : nullptr;
  if (talk_base::Thread* t = threadOf(manager))
    t->Clear(manager->ostrelHandler(), kst_loft::MSG_SPEAKING_WHILE_MUTED_TICK);
  // Sets the smoothed level back to zero, so speech heard before this stop does not count in the
  // next run.
  detector_.smoothed = 0.0f;
  running_ = false;
  LOG(LS_INFO) << "Stopped SpeakingWhileMuted monitor";
}

// Takes one sample of the microphone level and reports speech when the detector's flag is up. It
// must run on the SIP thread, because addGracefulEvent goes straight into the collector.
void SpeakingWhileMutedMonitor::tick() {
  OVCCL_AudioStats stats;
  if (call(&OstrelFunctions::GetAudioStats, &stats) != OVCCL_ERROR_OK) return;
  const unsigned level = meterOf(stats.transmit_level);
  // Meter value 3 is reached at about -66.7 dB. The detector gets yes or no for this sample, not
  // the level itself.
  if (!detector_.UpdateFlag(level >= 3)) return;
  const std::int64_t now = nowMs();
  // Limits the events while speech goes on: after one at 10000 ms, a tick at 11500 ms reports
  // nothing and one at 12000 ms reports again.
  if (now - lastEventMs_ < kEventSpacingMs) return;
  OstrelVoeHost* manager = stream_->factory ? stream_->factory->manager : nullptr;
  if (manager) manager->addGracefulEvent("SpeakingWhileMuted");
  lastEventMs_ = now;
}

void speakingWhileMutedTick(ostrel_voe_stream* stream) {
  if (!stream || !stream->monitor) return;
  stream->monitor->tick();
  // Scheduled after each tick, including one that returned early, so a failed statistics call does
  // not end the monitoring. The chain ends when stop() clears the waiting message.
  stream->monitor->schedule();
}

void ostrel_voe_on_alarm(void*, OVCCL_AlarmType type, OVCCL_AlarmSeverity severity, void* context) {
  if (!context) return;
  auto* vf = static_cast<ostrel_voe_factory*>(context);
  const OstrelFunctions* f = table();
  const char* typeText = f ? f->AlarmTypeToString(type) : nullptr;
  const char* severityText = f ? f->AlarmSeverityToString(severity) : nullptr;
  LOG(LS_INFO) << "Ostrel alarm status changed - type: " << (typeText ? typeText : "")
               << "  severity: " << (severityText ? severityText : "");
  // The library's highest severity is 2 (error level): those alarms are the ones the page hears of.
  if (severity < OVCCL_ALARM_SEVERITY_ERROR) {
    LOG(LS_INFO) << "Not posting GD Notification - severity is too less.";
    return;
  }
  static const char* const kEvents[] = {"LocalAudioNoise", "LocalEchoProbable", "AudioMicClipping",
                                        "ChoppyTxClientAudio", "ChoppyRxClientAudio"};
  // Checked before the type is used as an index into the five names; type 3, for example, posts
  // "ChoppyTxClientAudio".
  if (type < 0 || type > 4) {
    LOG(LS_INFO) << "Not posting GD event for this alarm type.";
    return;
  }
  // Goes by way of a posted message, since the direct addGracefulEvent is meant for the SIP thread
  // alone.
  if (vf->manager) vf->manager->postGracefulEventList({kEvents[type]});
}

void ostrel_voe_on_log(void*, OVCCL_LogLevel level, std::int64_t, std::uint32_t, const char* source,
                       const char* message_id, const char* text, void* context) {
  const char* name = logLevelName(level);
  if (level == 1 || !*name) return;
  const std::string from = source ? source : "";
  // Messages from these two sources are dropped whatever their level.
  if (from == "OVCL_Library_API" || from == "OVCCL_API") return;
  const int severity = pluginSeverityOf(level);
  // Tested before the line is put together, so a message the log would not keep costs no
  // formatting.
  if (!talk_base::LogMessage::Loggable(severity)) return;
  LOG_V(static_cast<talk_base::LoggingSeverity>(severity))
      << "OSTREL: " << "[" << name << "] [" << from << "] [" << (message_id ? message_id : "") << "( )"
      << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context)) << (text ? text : "");
}

void ostrel_voe_on_wave_event(std::int32_t result, void* context) {
  // The completion of a test that has since been replaced or whose stream is gone (its wave
  // was closed on purpose) ends nothing and reports nothing.
  ostrel_voe_stream* s = waveTestStream(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context)));
  if (!s) return;
  // Uses the same path as a stop asked for by the page, so the file is closed and the test's
  // number removed in one place.
  stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, nullptr);
  if (result != 0) LOG(LS_ERROR) << "Error while playing wave file: " << errorText(result);
}

// ---- RTCP

namespace {

// Reads the sequence number at byte 2 and the source at byte 8, so both callers first make sure of
// the 12-byte header. The first packet sets the starting point, whatever its number.
void noteRtp(const std::uint8_t* p, std::size_t length, std::uint32_t& ssrc, std::uint16_t& wraps,
             std::uint16_t& highest, bool& first) {
  ssrc = read32(p + 8);
  const std::uint16_t seq = read16(p + 2);
  if (first) {
    highest = seq;
    first = false;
    return;
  }
  // The difference is taken modulo 65536 and read as signed. With 100 as the highest, 98 gives -2
  // and is ignored as late, while a repeated 100 gives 0 and changes nothing.
  if (std::int16_t(std::uint16_t(seq - highest)) < 0) return;
  // A number that is ahead and yet smaller means the 16-bit counter went round: after 65535,
  // packet 2 is 3 ahead, so wraps goes up by one and highest becomes 2.
  if (seq < highest) ++wraps;
  highest = seq;
  (void)length;
}

constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kRtcpHeader = 4;
constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;

}  // namespace

void RtcpReporter::noteSentRtp(const void* packet, std::size_t length) {
  if (length < kRtpHeader) return;
  std::lock_guard lock(lock_);
  noteRtp(static_cast<const std::uint8_t*>(packet), length, sent_.ssrc, sent_.wraps, sent_.highest, sent_.first);
}

void RtcpReporter::noteReceivedRtp(const void* packet, std::size_t length) {
  if (length < kRtpHeader) return;
  {
    std::lock_guard lock(lock_);
    noteRtp(static_cast<const std::uint8_t*>(packet), length, received_.ssrc, received_.wraps, received_.highest,
            received_.first);
  }
  // There is no timer: a report goes out with the first packet received and then with the first
  // one at least 2000 ms after the last report, so none is sent while nothing arrives. The lock is
  // released before this call because sendReceiverReport takes it again.
  if (nowMs() - lastSentMs_ >= kReportIntervalMs || lastSentMs_ == 0) sendReceiverReport();
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   RC    |   PT=RR=201   |             length            |
// |                     SSRC of packet sender                     |
// |                 SSRC_1 (SSRC of first source)                 |
// | fraction lost |       cumulative number of packets lost       |
// |           extended highest sequence number received           |
// |                      interarrival jitter                      |
// |                         last SR (LSR)                         |
// |                   delay since last SR (DLSR)                  |
void RtcpReporter::sendReceiverReport() {
  if (!stream_) return;
  OVCCL_ClientStats stats;
  std::memset(&stats, 0, sizeof stats);
  const OVCCL_ErrorCode r = call(&OstrelFunctions::GetClientStats, stream_->client, &stats);
  if (r != OVCCL_ERROR_OK) {
    LOG(LS_ERROR) << "Failed to get ostrel client stats. Error: " << errorText(r);
    // lastSentMs_ is not moved, so a report that is due is tried again with the next packet
    // received.
    return;
  }
  std::uint32_t ownSsrc, remoteSsrc, extended, lsr, dlsr = 0;
  std::uint8_t fraction;
  const std::int64_t now = nowMs();
  {
    std::lock_guard lock(lock_);
    ownSsrc = sent_.ssrc;
    remoteSsrc = received_.ssrc;
    // One wrap and a highest number of 2 give 65538, the 32-bit form the report carries.
    extended = std::uint32_t(received_.wraps) * 65536u + received_.highest;
    lsr = received_.lsr;
    // The delay is counted in units of 1/65536 second, so 1000 ms becomes 65536. It stays 0 as
    // long as no sender report has given an LSR.
    if (lsr != 0) dlsr = std::uint32_t(double(now - received_.lastSrArrivalMs) * 65.536);
    sent_.lastBuiltMs = now;
    ++sent_.reportsBuilt;
    const std::uint32_t lost = stats.downlink_packet_loss_count;
    const std::uint32_t played = stats.downlink_packet_played_count;
    const std::uint32_t received = std::uint32_t(stats.downlink_packet_count);
    fraction = fractionLost(std::int64_t(lost) - received_.lostAtLast,
                            std::int64_t(played) + lost - received_.receivedAtLast);
    // The two baselines move here and nowhere else, so ostrel_voe_rtcp_stats measures received
    // loss since the last report built, and asking for statistics does not disturb the next
    // report.
    received_.lostAtLast = lost;
    received_.receivedAtLast = received;
  }
  std::uint8_t* p = buffer_.data();
  // Version 2 in the top two bits, no padding, and a count of one report block.
  p[0] = 0x81;
  p[1] = kReceiverReport;
  // RTCP gives the length in 32-bit words less one: 7 stands for 8 words, the 32 bytes written
  // here.
  write16(p + 2, 7);
  write32(p + 4, ownSsrc);
  write32(p + 8, remoteSsrc);
  // The fraction takes the top byte and the total is cut to 24 bits so that it cannot spill into
  // it. A fraction of 12 with 5 packets lost gives 0x0C000005.
  write32(p + 12, (std::uint32_t(fraction) << 24) | (stats.downlink_packet_loss_count & 0xFFFFFFu));
  write32(p + 16, extended);
  write32(p + 20, stats.downlink_jitter * 16u);
  write32(p + 24, lsr);
  write32(p + 28, dlsr);
  lastSentMs_ = now;
  if (stream_->transport) stream_->transport->SendRTCPPacket(-1, p, kReportSize);
}

bool RtcpReporter::onRxRtcp(const void* packet, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(packet);
  // A compound packet: whole RTCP packets of version 2, each length in bounds, nothing left over.
  std::size_t at = 0;
  const std::uint8_t* senderReport = nullptr;
  while (at < length) {
    if (length - at < kRtcpHeader || (p[at] >> 6) != 2) break;
    // The length field counts words less one, so 7 means 32 bytes. The result is at least 4, so
    // the loop moves forward each time.
    const std::size_t size = (std::size_t(read16(p + at + 2)) + 1) * 4;
    if (size > length - at) break;
    // The first sender report counts, and it must have the 28 bytes of header, source and sender
    // information that the reads below rely on.
    if (p[at + 1] == kSenderReport && !senderReport && size >= 28) senderReport = p + at;
    at += size;
  }
  // A bad header or length stops the loop early and leaves at short of the end. The whole compound
  // packet is then refused, including the good parts before the break.
  if (length == 0 || at != length) {
    LOG(LS_ERROR) << "Received invalid RTCP packet";
    return false;
  }
  const std::int64_t now = nowMs();
  std::lock_guard lock(lock_);
  received_.lastRtcpMs = now;
  ++received_.rtcpCount;
  // A sender report from another source is counted as RTCP but does not set the LSR, which must
  // belong to the stream being received.
  if (senderReport && read32(senderReport + 4) == received_.ssrc) {
    const std::uint32_t seconds = read32(senderReport + 8), fractionPart = read32(senderReport + 12);
    // Takes the middle 32 bits of the 64-bit NTP time: seconds 0x12345678 and fraction 0x9ABCDEF0
    // give 0x56789ABC.
    received_.lsr = (seconds % 65536u) * 65536u + fractionPart / 65536u;
    received_.lastSrArrivalMs = now;
  }
  return true;
}

// Copies both sides under one lock, so the caller gets numbers that belong together and can work
// on them without holding it.
void RtcpReporter::snapshot(ReceivedSide& received, SentSide& sent) const {
  std::lock_guard lock(lock_);
  received = received_;
  sent = sent_;
}

bool ostrel_voe_rtcp_stats(ostrel_voe_stream* s, pjmedia_aud_dev_stats* out) {
  if (!s || !out || !s->reporter) return false;
  OVCCL_ClientStats stats;
  std::memset(&stats, 0, sizeof stats);
  if (call(&OstrelFunctions::GetClientStats, s->client, &stats) != OVCCL_ERROR_OK) {
    LOG(LS_INFO) << "Unable to fetch ovc stats";
    return false;
  }
  RtcpReporter::ReceivedSide received;
  RtcpReporter::SentSide sent;
  s->reporter->snapshot(received, sent);
  // Collected in a local and copied out at the end, so the caller's structure is untouched when
  // the function returns false.
  pjmedia_aud_dev_stats st;
  st.local_ssrc = sent.ssrc;
  // The arrival time is split into whole seconds and the rest: 12345 ms gives 12 and 345. It comes
  // from nowMs(), so it is good for intervals and not as a date.
  st.last_rtcp_rx_sec = received.lastRtcpMs / 1000;
  st.last_rtcp_rx_msec = received.lastRtcpMs % 1000;
  st.rtcp_rx_count = received.rtcpCount;
  st.packets_sent = std::uint32_t(stats.uplink_packet_count);
  st.bytes_sent = std::uint32_t(stats.uplink_payload_bytes);
  st.tx_cumulative_lost = stats.uplink_packet_loss_count;
  // For the sending side the fraction covers the client's totals: 10 lost, 20 corrected and 170
  // played give 255 * 10 / 200, which returns 12.
  st.tx_fraction_lost = fractionLost(stats.uplink_packet_loss_count,
                                     std::int64_t(stats.uplink_packet_corrected_count) +
                                         stats.uplink_packet_played_count + stats.uplink_packet_loss_count);
  st.tx_jitter_ms = stats.uplink_jitter * 8u;
  st.packets_received = std::uint32_t(stats.downlink_packet_count);
  st.bytes_received = std::uint32_t(stats.downlink_payload_bytes);
  st.rx_cumulative_lost = stats.downlink_packet_loss_count;
  st.rx_fraction_lost =
      fractionLost(std::int64_t(stats.downlink_packet_loss_count) - received.lostAtLast,
                   std::int64_t(stats.downlink_packet_played_count) + stats.downlink_packet_loss_count -
                       received.receivedAtLast);
  st.rx_jitter_ms = stats.downlink_jitter * 16u;
  st.remote_ssrc = received.ssrc;
  // A round-trip time of 0 means there is no measurement yet and is passed on as -1, so it cannot
  // be read as an instant reply.
  st.rtt_us = stats.round_trip_time == 0 ? -1 : std::int32_t(stats.round_trip_time);
  st.rtt_us2 = st.rtt_us;
  *out = st;
  return true;
}

}  // namespace ostrel
