// The system statistics job and the platform's CPU and Wi-Fi queries behind it, and the CPU
// parameters that cap the video codecs.
#include <pj/log.h>

#include <algorithm>
#include <cstring>

#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/VideoCallHooks.h"
#include "platform/Clock.h"
#include "platform/NetworkQueries.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

constexpr const char* kTag = "SipManager";
// Both periods are compared with elapsed time counted in whole rounds of the job, so the real
// interval is rounded up to a multiple of kSystemStatsPeriodMs.
constexpr std::uint32_t kCpuFrequencyPeriodMs = 60000;
constexpr std::uint32_t kFanSpeedPeriodMs = 10000;

}  // namespace

bool SipManager::hasMeetingFeature(const std::string& name) const {
  return meetingFeatures.has(name);
}

// The strength is sent every round but logged only when it changes, the first reading included. A
// failed query sends nothing and keeps the last reading.
void SipManager::updateWifiStatistic() {
  std::int32_t strength = 0;
  bool error = false;
  wifiSignalQuality(strength, error);
  if (error) return;
  if (!lastWifiStrength_ || *lastWifiStrength_ != strength || lastWifiError_ != error) {
    PJ_LOG(4, (kTag, "Current wifi strength is: %d", strength));
    lastWifiStrength_ = strength;
    lastWifiError_ = error;
  }
  if (!setRtcpStat(kStatWifiStrength, static_cast<std::uint32_t>(strength))) {
    PJ_LOG(4, (kTag, "ERROR IN UPDATING WIFI STRENGTH TO RTCP"));
  }
}

// One round of the job: it sends the loads and the slower readings to the call's video stream,
// reacts to high CPU load, then posts itself again. The time is taken first, so an excessive load
// is reported with the start of the round.
void SipManager::updateSystemStats() {
  kst::platform::Clock& clock = kst::platform::clock();
  const std::int64_t seconds = clock.unixSeconds();
  const std::int32_t milliseconds = clock.millisecond();
  const std::int32_t rateCap = cpuRateCap();
  const std::int32_t load = systemCpuLoad();

  updateWifiStatistic();
  if (!setRtcpStat(kStatSystemCpuLoad, static_cast<std::uint32_t>(load))) {
    PJ_LOG(4, (kTag, "ERROR IN UPDATING CPU LOAD TO RTCP"));
  }
  if (!setRtcpStat(kStatProcessCpuLoad, static_cast<std::uint32_t>(processCpuLoad()))) {
    PJ_LOG(4, (kTag, "ERROR IN UPDATING PROCESS LOAD TO RTCP"));
  }
  cpuFreqElapsedMs_ += kSystemStatsPeriodMs;
  if (cpuFreqElapsedMs_ >= kCpuFrequencyPeriodMs) {
    cpuFreqElapsedMs_ = 0;
    const std::int32_t mhz = cpuSpeedMhz();
    // A speed of 0 is skipped without a message; only a negative one is logged as an error. Either
    // way the next attempt waits a full period, since the counter is already reset.
    if (mhz > 0) {
      PJ_LOG(4, (kTag, "Logging CPU freq usage (in MHz): %d", mhz));
      setRtcpStat(kStatCpuFrequency, static_cast<std::uint32_t>(mhz));
    } else if (mhz < 0) {
      PJ_LOG(4, (kTag, "ERROR IN DETERMINING CPU FREQ USAGE - NOT UPDATING STATS"));
    }
  }
  if (hasMeetingFeature("log_fan_speed")) {
    // The counter stands still while the feature is off.
    fanSpeedElapsedMs_ += kSystemStatsPeriodMs;
    if (fanSpeedElapsedMs_ >= kFanSpeedPeriodMs) {
      fanSpeedElapsedMs_ = 0;
      const float speed = fanSpeed();
      PJ_LOG(4, (kTag, "Fan Speed: %f", static_cast<double>(speed)));
      std::uint32_t bits = 0;
      // The statistic carries 32 raw bits, so the float's bit pattern is sent rather than a
      // rounded number: 1.0 goes out as 0x3F800000.
      std::memcpy(&bits, &speed, sizeof bits);
      if (!setRtcpStat(kStatFanSpeed, bits)) PJ_LOG(4, (kTag, "ERROR IN UPDATING FAN SPEED"));
    }
  }

  // A negative load becomes 0. Cast directly, -1 would turn into 4294967295 and count as
  // excessive.
  const auto unsignedLoad = static_cast<std::uint32_t>(std::max(load, 0));
  if (unsignedLoad < cpuResetThreshold) {
    excessiveCpu_.count = 0;
  } else {
    onExcessiveCpuLoad(seconds, milliseconds, unsignedLoad);
  }

  // The two ways of easing the load exclude each other: the monitor steps the encoder's
  // resolution, with 0 meaning no step, or the bandwidth manager gets the rate cap.
  if (hasMeetingFeature("enable_new_cpu_monitor")) {
    if (const std::int32_t step = cpuMonitor.check(unsignedLoad)) setVideoEncoderFlag(step);
  } else {
    bwMgr().setRateCap(rateCap);
  }

  // This post is what keeps the job going; without a SIP thread it ends here.
  if (talk_base::Thread* t = sipThread()) t->PostDelayed(nextSystemStatsDelayMs(), this, MSG_UPDATE_SYSTEM_STATS);
}

// Paces rounds by a due time rather than a fixed delay, so the time a round takes does not add up.
// If a round due at T finishes 30 ms late, the next is still due at T plus one period and the
// delay is the period less 30 ms.
std::uint32_t SipManager::nextSystemStatsDelayMs() {
  using namespace std::chrono;
  const auto period = milliseconds(kSystemStatsPeriodMs);
  const auto now = steady_clock::now();
  systemStatsDue_ += period;
  // A thread held up for longer than a round starts the pace afresh rather than catch up.
  if (systemStatsDue_ < now || systemStatsDue_ > now + period) systemStatsDue_ = now + period;
  // Cannot be negative: the check above leaves the due time between now and one period ahead.
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(systemStatsDue_ - now).count());
}

// Both reach the video stream of the current call.
bool SipManager::setRtcpStat(std::uint8_t id, std::uint32_t value) { return videoCallSetRtcpStat(callId_, id, value); }

// Reads the record by byte offset, so kFields has to match the layout of webrtc::AudioDspMetrics.
// The last entry reads bytes 136 to 139, so the record must be at least 140 bytes long. Changing
// the struct means checking each offset here.
std::vector<std::pair<std::uint8_t, std::uint32_t>> SipManager::audioDspStatistics(
    const webrtc::AudioDspMetrics& metrics) {
  struct Field {
    // Position counts bytes from the start of the record, width counts bits; id is the statistic
    // the value is sent under.
    std::uint8_t position;
    std::uint8_t width;
    std::uint8_t id;
  };
  // In the order the report lists them (84 before 80).
  static constexpr Field kFields[] = {
      {4, 32, 0x94},   {12, 32, 0x96},  {20, 32, 0x99},  {24, 32, 0x9D},  {28, 32, 0x9E},  {32, 32, 0xA1},
      {36, 32, 0xA3},  {40, 32, 0xA5},  {44, 32, 0x26},  {52, 32, 0xA8},  {56, 32, 0xAB},  {60, 32, 0xAE},
      {64, 32, 0xB1},  {72, 32, 0xB5},  {76, 32, 0xB8},  {84, 32, 0xBA},  {80, 32, 0xBB},  {88, 32, 0xBC},
      {92, 32, 0xBD},  {96, 32, 0xBE},  {100, 32, 0xBF}, {104, 16, 0xC0}, {106, 16, 0xC1}, {108, 8, 0xC2},
      {110, 16, 0xC3}, {112, 16, 0xC4}, {120, 32, 0xC8}, {124, 32, 0xC9}, {128, 32, 0xCA}, {132, 32, 0xCB},
      {136, 32, 0xCC},
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&metrics);
  std::vector<std::pair<std::uint8_t, std::uint32_t>> list;
  list.reserve(std::size(kFields));
  for (const Field& field : kFields) {
    std::uint32_t value = 0;
    // Narrow fields are widened with zeros: {104, 16, 0xC0} takes bytes 104 and 105, {108, 8,
    // 0xC2} byte 108 alone. Any width other than 32 or 16 is read as one byte. Copying with memcpy
    // avoids alignment and aliasing trouble.
    if (field.width == 32) {
      std::memcpy(&value, bytes + field.position, 4);
    } else if (field.width == 16) {
      std::uint16_t half = 0;
      std::memcpy(&half, bytes + field.position, 2);
      value = half;
    } else {
      value = bytes[field.position];
    }
    list.emplace_back(field.id, value);
  }
  return list;
}

void SipManager::sendAudioDspMetrics(const webrtc::AudioDspMetrics& metrics) {
  // The platform's own hook for the record does nothing here; the far end gets the list in one go.
  setRtcpStats(audioDspStatistics(metrics));
}

bool SipManager::setRtcpStats(const std::vector<std::pair<std::uint8_t, std::uint32_t>>& stats) {
  return videoCallSetRtcpStats(callId_, stats);
}

bool SipManager::setRtcpStatOnce(std::uint8_t id, std::uint32_t value) {
  return videoCallSetRtcpStatOnce(callId_, id, value);
}

bool SipManager::setVideoEncoderFlag(std::int32_t step) { return videoCallStepEncoder(callId_, step); }

std::int32_t tamberSipManager::systemCpuLoad() { return platformCpuMonitor_->systemLoad(); }

// Takes a new sample with the current time before reading, so the answer reflects this call.
std::int32_t tamberSipManager::processCpuLoad() {
  kst::platform::Clock& clock = kst::platform::clock();
  platformCpuMonitor_->checkLoad(clock.unixSeconds(), clock.millisecond());
  return platformCpuMonitor_->processLoad();
}

std::int32_t tamberSipManager::cpuSpeedMhz() { return platformCpuMonitor_->systemInfo().GetCurCpuSpeed(); }

float tamberSipManager::fanSpeed() { return platformCpuMonitor_->getFanSpeed(); }

void tamberSipManager::wifiSignalQuality(std::int32_t& strength, bool& error) {
  const WlanSignal signal = getWlanSignalQuality();
  strength = signal.quality;
  // The quality is passed on even when the status reports an error; the caller must look at the
  // error first.
  error = signal.status != 0;
}

// Gives the monitor its CPU entries and feature switches before asking for the parameters, then
// derives the bitrates from the encode height and the configured bandwidth.
void tamberSipManager::applyCodecBitrates() {
  CPU_Monitor& monitor = *platformCpuMonitor_;
  if (const ConfigHandler* pool = configHandler()) {
    for (std::size_t i = 0; i < pool->cpuVendor.size(); ++i) monitor.addCpuEntry(*pool, i);
  }
  monitor.setUseMaxFreqBasedResCap(hasMeetingFeature("max_freq_based_res_cap"));
  if (hasMeetingFeature("win_gpu_logging")) monitor.loadProcessorAndGpuInfo();
  if (hasMeetingFeature("enable_h264_capability_publish")) monitor.probeH264();
  if (hasMeetingFeature("win_baseboard_manufacturer_model")) monitor.enableBaseBoardModel();
  cpuParams_ = monitor.getCpuParams();
  if (logCpuDetailsOnce_) {
    monitor.logCpuDetails(cpuParams_);
    logCpuDetailsOnce_ = false;
  }
  if (hasMeetingFeature("log_fan_speed")) monitor.enableFanSpeed();

  // Computed in 64 bits, as kbps times 1000 can exceed 32 bits; the result is narrowed only after
  // std::min has limited it. Zero or less means no configured limit.
  const std::int64_t cap = std::int64_t{settings().maxBandwidthKbps} * 1000;
  // With 2000 kbps configured, a height of 720 gives an encode rate of 2000000, while 480 or less
  // gives 900000. With 5000 kbps the taller case stops at 4032000. Without a limit the defaults
  // are 1200000 and 900000.
  if (cpuParams_.encHeight > 480) {
    encodeBitrate_ = cap <= 0 ? 1200000 : static_cast<std::int32_t>(std::min<std::int64_t>(cap, 4032000));
  } else {
    encodeBitrate_ = cap <= 0 ? 900000 : static_cast<std::int32_t>(std::min<std::int64_t>(cap, 900000));
  }
  // Decoding does not depend on the encode height.
  decodeBitrate_ = cap <= 0 ? 1200000 : static_cast<std::int32_t>(std::min<std::int64_t>(cap, 4032000));
  LOG(LS_INFO) << " Encode bitrate set to: " << encodeBitrate_ << " and Decode bitrate set to: " << decodeBitrate_;
}

}  // namespace kst_loft
