// One voice channel: a send and receive path of the engine, numbered within its engine, and
// what the output mixer does with its audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "audio/audio_processing/kst_dsp/dsp_stats.h"
#include "audio/voice_engine/audio_level.h"
#include "audio/voice_engine/channel_rtcp_timer.h"
#include "audio/audio_processing/gain_control_core.h"
#include "audio/audio_processing/noise_suppression_core.h"
#include "audio/voice_engine/channel_rtp.h"
#include "audio/voice_engine/file_player.h"
#include "audio/voice_engine/file_recorder.h"

namespace webrtc {

class VoERxVadCallback;

namespace voe {

class Channel {
 public:
  Channel(int channelId, int instanceId);
  ~Channel() { rtcpTimer_.Stop(); }
  int ChannelId() const { return channelId_; }
  int InstanceId() const { return instanceId_; }
  ChannelRtp& rtp() { return rtp_; }
  ChannelRtcpTimer& rtcp_timer() { return rtcpTimer_; }
  // Whether the device's playout mixes this channel in. What waited while it did not is
  // dropped when it starts: playout begins with the newest audio.
  bool Playing() const { return playing_; }
  void SetPlaying(bool playing) {
    if (playing && !playing_.exchange(true)) rtp_.RestartPlayout();
    playing_ = playing;
  }

  // The render thread's 10 ms of this channel: the jitter buffer's audio, its receive voice
  // activity (the observer told of each change), then mute and the saturating volume scaling;
  // the speech output level is measured on the result.
  void GetAudioFrame(std::span<std::int16_t> frame);
  void SetOutputMute(bool mute) { outputMute_ = mute; }
  bool OutputMute() const { return outputMute_; }
  void SetOutputVolumeScaling(float scaling) { scaling_ = scaling; }
  float OutputVolumeScaling() const { return scaling_; }
  unsigned SpeechOutputLevel() const { return outputLevel_.Level(); }
  // Records this channel's output, after mute and scaling.
  RecorderSlot& playout_recorder() { return playoutRecorder_; }
  // A file mixed into what the channel receives, before mute and scaling.
  PlayerSlot& file_player() { return filePlayer_; }
  // False when one is registered already (or none to deregister).
  bool RegisterRxVadObserver(VoERxVadCallback& observer);
  bool DeRegisterRxVadObserver();
  // 1 while the received audio carries voice.
  int VoiceActivity() const { return voiceActivity_; }
  // Noise suppression and gain control of the received audio, as last set.
  struct RxProcessing {
    bool nsEnabled = false;
    int nsMode = 4;  // moderate
    bool agcEnabled = false;
    int agcMode = 3;  // adaptive digital
    int targetLeveldBOv = 3;
    int compressionGaindB = 9;
    bool limiter = true;
  };
  RxProcessing rx_processing() {
    std::lock_guard lock(rxProcessingMutex_);
    return rxProcessing_;
  }
  void set_rx_processing(const RxProcessing& settings) {
    std::lock_guard lock(rxProcessingMutex_);
    rxProcessing_ = settings;
  }

 private:
  const int channelId_;
  const int instanceId_;
  ChannelRtp rtp_;
  ChannelRtcpTimer rtcpTimer_{rtp_};
  std::atomic<bool> playing_{false};
  std::atomic<bool> outputMute_{false};
  std::atomic<float> scaling_{1.0f};
  AudioLevel outputLevel_;  // render thread's
  RecorderSlot playoutRecorder_;
  PlayerSlot filePlayer_;
  FrameStats rxStats_{16000, 160};
  SmoothedDetector rxDetector_{16000, 160};
  std::atomic<int> voiceActivity_{0};
  std::mutex rxVadMutex_;  // held over the callback, so deregistering waits for one in flight
  VoERxVadCallback* rxVadObserver_ = nullptr;
  std::mutex rxProcessingMutex_;
  RxProcessing rxProcessing_;
  // The render thread's own, made when first switched on.
  void ProcessReceived(std::span<std::int16_t> frame);
  std::unique_ptr<NoiseSuppressionCore> rxNs_;
  std::unique_ptr<GainControlCore> rxAgc_;
  int rxAgcMode_ = -1;
};

}  // namespace voe
}  // namespace webrtc
