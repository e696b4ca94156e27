// The audio device over the voice library ("ostrel_voe"): the library captures, codes and plays;
// each stream owns one external-RTP library client whose RTP the stream carries over the call's
// media transport, and sends the call's RTCP receiver reports itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_dsp/dsp_stats.h"
#include "kstplugin/sipmanager/OstrelVoeHost.h"
#include "pjmedia/audiodev.h"
#include "sipstack/voe_dev/KSTExternalTranport.h"
#include "voice/api/OVCCL.h"

namespace ostrel {

// Milliseconds of a monotonic clock; tests put their own in place (null restores the real one).
using Clock = std::int64_t (*)();
void setClock(Clock clock);
std::int64_t nowMs();

struct ostrel_voe_stream;

struct ostrel_voe_factory : pjmedia_aud_dev_factory {
  OstrelVoeHost* manager = nullptr;  // borrowed
  unsigned dev_count = 0;
  std::vector<pjmedia_aud_dev_info> dev_info;
  // Read by the RTP-send callback on the library's network thread while the SIP thread adds and
  // removes streams: every use of the map and of a stream found in it holds the guard.
  std::mutex clients_lock;
  std::unique_ptr<std::map<OVCCL_ClientHandle, ostrel_voe_stream*>> clients;
  std::int32_t audio_logging_count = 0;
};

// Speaking while muted: polls the library's capture level twice a second while the microphone is
// muted locally or by the meeting, and raises "SpeakingWhileMuted".
class SpeakingWhileMutedMonitor {
 public:
  explicit SpeakingWhileMutedMonitor(ostrel_voe_stream* stream);
  void setRemoteMute(bool mute);
  void setLocalMute(bool mute);
  void enable();
  void disable();
  void tick();
  void schedule();
  void stop();
  bool running() const { return running_; }
  bool flag() const { return detector_.decision; }

 private:
  void update();

  std::int64_t lastEventMs_ = 0;
  ostrel_voe_stream* stream_;
  SmoothedDetector detector_;
  bool running_ = false, remoteMute_ = false, localMute_ = false, enabled_ = false;
};

// The RTCP of the stream's audio session: follows both RTP directions, sends a receiver report
// every 2 s of received RTP and keeps the remote side's last sender report.
class RtcpReporter {
 public:
  struct SentSide {
    std::uint32_t ssrc = 0;
    std::uint16_t wraps = 0;
    std::uint16_t highest = 0;
    bool first = true;
    std::int64_t lastBuiltMs = 0;
    std::uint32_t reportsBuilt = 0;
  };
  struct ReceivedSide {
    std::uint32_t ssrc = 0;
    std::uint32_t receivedAtLast = 0;
    std::uint32_t lostAtLast = 0;
    std::uint16_t wraps = 0;
    std::uint16_t highest = 0;
    bool first = true;
    std::int64_t lastSrArrivalMs = 0;
    std::uint32_t lsr = 0;
    std::int64_t lastRtcpMs = 0;
    std::uint32_t rtcpCount = 0;
  };
  static constexpr std::size_t kReportSize = 32;

  explicit RtcpReporter(ostrel_voe_stream* stream) : stream_(stream) {}
  void noteSentRtp(const void* packet, std::size_t length);
  void noteReceivedRtp(const void* packet, std::size_t length);
  // False for a packet that is no valid compound RTCP packet.
  bool onRxRtcp(const void* packet, std::size_t length);
  void sendReceiverReport();
  void snapshot(ReceivedSide& received, SentSide& sent) const;

 private:
  ostrel_voe_stream* stream_;
  std::int64_t lastSentMs_ = 0;
  mutable std::mutex lock_;  // guards sent_ and received_
  SentSide sent_;
  ReceivedSide received_;
  std::array<std::uint8_t, 1500> buffer_{};
};

struct ostrel_voe_stream : pjmedia_aud_stream {
  pjmedia_aud_param param;
  void* user_data = nullptr;
  ostrel_voe_factory* factory = nullptr;
  bool audio_logging = false;
  OVCCL_ClientHandle client = 0;
  OVCCL_WaveHandle wave = nullptr;
  // The running speaker test's number: the wave callback's context names the test, not the
  // stream, so a late completion of an earlier test or of a destroyed stream finds nothing.
  std::uint64_t wave_test = 0;
  std::unique_ptr<KSTExternalTranport> transport;
  pjsua_call_media* call_med = nullptr;
  std::unique_ptr<SpeakingWhileMutedMonitor> monitor;
  std::unique_ptr<OVCCL_ProtocolConfig> protocol;
  std::unique_ptr<RtcpReporter> reporter;
  pjmedia_endpt* endpoint = nullptr;
};

// The factory, ready to register; `manager` may be null.
pjmedia_aud_dev_factory* pjmedia_ostrel_voe_audio_factory(OstrelVoeHost* manager);

// Message 103: run true pumps the library's callbacks once and re-arms in 250 ms; false stops.
void ostrel_voe_callback_timer(OstrelVoeHost* manager, bool run);
// Message 104's handler, with the stream the message carries.
void speakingWhileMutedTick(ostrel_voe_stream* stream);

bool isPlatformSupported(std::uint32_t major, std::uint32_t minor, std::uint32_t build);
// The library's identifier of the PulseAudio endpoint named `device` as 48 hexadecimal digits;
// `capture` set for a source.
bool guidToClsid(std::string& out, const std::string& device, OstrelVoeHost* manager, bool capture);
bool byte_stream_to_hex_string(const std::uint8_t* bytes, char* buffer, std::size_t size);
bool hex_string_to_byte_stream(const std::string& text, std::uint8_t* out);
const char* logLevelName(std::int32_t level);
// The plug-in severity of a library level; SENSITIVE for a level the map lacks.
int pluginSeverityOf(std::int32_t level);
// The library level that matches a plug-in severity (0 when none does).
std::int32_t libraryLevelFor(int severity);

// The library's callbacks (context: the factory, or the stream for wave events).
void ostrel_voe_on_alarm(void* handle, OVCCL_AlarmType type, OVCCL_AlarmSeverity severity, void* context);
void ostrel_voe_on_log(void* handle, OVCCL_LogLevel level, std::int64_t seconds, std::uint32_t microseconds,
                       const char* source, const char* message_id, const char* text, void* context);
std::int32_t ostrel_voe_on_rtp_send(void* handle, const void* packet, std::int32_t size, void* context);
void ostrel_voe_on_wave_event(std::int32_t result, void* context);

bool ostrel_voe_rtcp_stats(ostrel_voe_stream* stream, pjmedia_aud_dev_stats* stats);

// Fraction lost of 255 over the change since the last report; 0 for no packets expected.
std::uint8_t fractionLost(std::int64_t lostSinceLast, std::int64_t expectedSinceLast);

}  // namespace ostrel
