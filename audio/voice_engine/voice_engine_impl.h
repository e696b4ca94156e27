// The engine object behind the interfaces. The engine counts every reference (the creation
// reference and each interface's) and deletes itself with the last; each interface counts its
// own too, so a Release beyond what was taken answers -1 and frees nothing.
#pragma once

#include <atomic>

#include "audio/voice_engine/include/voe_audio_processing.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_file.h"
#include "audio/voice_engine/include/voe_hardware.h"
#include "audio/voice_engine/include/voe_neteq_stats.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "audio/voice_engine/include/voe_video_sync.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "audio/audio_device/audio_error_reporter.h"
#include "audio/voice_engine/file_recorder.h"
#include "audio/voice_engine/interface_refs.h"
#include "audio/voice_engine/shared_data.h"
#include "audio/voice_engine/voe_channel_interfaces.h"

namespace webrtc {

// Also the device module's transport and event observer while the engine is initialised.
class VoEBaseImpl final : public VoEBase, public AudioTransport, public AudioDeviceObserver, public AudioErrorSink {
 public:
  // The only argument is the engine, which is still under construction at this point: its shared
  // data is ready, but interfaces declared after this one are not.
  explicit VoEBaseImpl(VoiceEngineImpl& engine);
  // Take() adds a reference through this before it hands the interface out; Release() is the
  // matching drop.
  voe::InterfaceRefs& refs() { return refs_; }
  // Answers how many references to this interface remain, not how many the engine has. The call
  // may destroy this object, so nothing may touch the interface after the caller's last Release.
  int Release() override { return refs_.Release(); }
  int RegisterVoiceEngineObserver(VoiceEngineObserver& observer) override;
  int DeRegisterVoiceEngineObserver() override;
  // Opens the span in which the audio processing module exists. Calls on VoEAudioProcessingImpl
  // that need the module fail before this and after Terminate.
  int Init(AudioDeviceModule* external_adm, AudioProcessing* audioproc) override;
  // The public way to shut down. The engine's destructor goes straight to TerminateInternal()
  // without asking whether Init ever ran, so that method has to accept an engine that is not
  // initialised.
  int Terminate() override;
  int CreateChannel() override;
  int DeleteChannel(int channel) override;
  int StartSend(int channel) override;
  // Stopping one channel need not stop the device: by the rule of UpdateRecordingLocked(), another
  // sending channel or a microphone recording keeps it running.
  int StopSend(int channel) override;
  int StartPlayout(int channel) override;
  // As with sending, the device goes on playing while another channel still plays.
  int StopPlayout(int channel) override;
  int SetMinimumMixingFrequency(int channel, int frequency) override;
  // A failed call's return value does not say why it failed; codes such as 8026 or 8002 are kept
  // apart from it as the last error.
  int LastError() override;
  // Called by the device module with captured audio, not by the engine's user. Besides the status,
  // the answer is newMicLevel, the level handed back to the device.
  std::int32_t RecordedDataIsAvailable(const void* audioSamples, std::uint32_t nSamples, std::uint8_t nBytesPerSample,
                                       std::uint8_t nChannels, std::uint32_t samplesPerSec, std::uint32_t totalDelayMS,
                                       std::int32_t clockDrift, std::uint32_t currentMicLevel, bool keyPressed,
                                       std::uint32_t& newMicLevel) override;
  // The opposite direction: the device module asks for audio, the callee writes it into the
  // caller's buffer audioSamples and tells through nSamplesOut how much it delivered.
  std::int32_t NeedMorePlayData(std::uint32_t nSamples, std::uint8_t nBytesPerSample, std::uint8_t nChannels,
                                std::uint32_t samplesPerSec, void* audioSamples, std::uint32_t& nSamplesOut) override;
  void OnErrorIsReported(ErrorCode error) override;
  void OnAudioError(int apiCode, int errorCode) override;
  // Also run when the engine goes while still initialised.
  void TerminateInternal();
  // Under api_mutex(): the device records while a channel sends or the microphone is being
  // recorded, and plays while a channel plays. False when the device cannot start.
  bool UpdateRecordingLocked();
  // Like its recording counterpart it works from the current state of the channels, so it belongs
  // after a change to that state and under the same hold of the mutex.
  bool UpdatePlayoutLocked();

 private:

  // A reference to state the engine owns and all interfaces work on, which is why changes made
  // through one interface are seen by the others.
  voe::SharedData& shared_;
  // Counts this interface's references only. Each one is also counted in the engine, so the
  // engine's count cannot reach zero while one is left.
  voe::InterfaceRefs refs_;
};

// Device selection and error reporting. The recording and playout calls come in pairs that differ
// only in direction, which the private helpers take as a bool.
class VoEHardwareImpl final : public VoEHardware {
 public:
  explicit VoEHardwareImpl(VoiceEngineImpl& engine);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int SetAudioDeviceLayer(AudioDeviceModule::AudioLayer audioLayer) override;
  int GetAudioDeviceLayer(AudioDeviceModule::AudioLayer& audioLayer) override;
  int GetNumOfRecordingDevices(int& devices) override;
  int GetNumOfPlayoutDevices(int& devices) override;
  // The 128 in the parameter types is not checked: an array parameter is a plain pointer in C++,
  // so the caller must really provide 128 bytes for each string.
  int GetRecordingDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) override;
  int GetPlayoutDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) override;
  int SetRecordingDevice(int index) override;
  int SetPlayoutDevice(int index) override;
  int EnableAudioErrorReporting(bool enable) override;
  bool AudioReportingIsEnabled() override;
  int ResetAudioErrorApiMap() override;

 private:
  // Here the buffers are bare pointers, so the size of 128 bytes promised by the public calls has
  // to be respected without help from the types.
  int DeviceName(bool recording, int index, char* name, char* guid);
  int SelectDevice(bool recording, int index);
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

// Calls without a channel argument concern the device or the captured signal as a whole, while
// those with one concern that channel. Getters return a status and deliver the value through the
// reference argument.
class VoEVolumeControlImpl final : public VoEVolumeControl {
 public:
  explicit VoEVolumeControlImpl(VoiceEngineImpl& engine);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int SetSpeakerVolume(unsigned int volume) override;
  int GetSpeakerVolume(unsigned int& volume) override;
  int SetSystemOutputMute(bool enable) override;
  int GetSystemOutputMute(bool& enabled) override;
  int SetMicVolume(unsigned int volume) override;
  int GetMicVolume(unsigned int& volume) override;
  // Takes a channel although SetMicVolume does not: muting can be chosen per channel, the
  // microphone's volume cannot.
  int SetInputMute(int channel, bool enable) override;
  int GetInputMute(int channel, bool& enabled) override;
  int SetOutputMute(int channel, bool enable) override;
  int GetOutputMute(int channel, bool& enabled) override;
  int GetSpeechInputLevel(unsigned int& level) override;
  int GetSpeechOutputLevel(int channel, unsigned int& level) override;
  int SetChannelOutputVolumeScaling(int channel, float scaling) override;
  int GetChannelOutputVolumeScaling(int channel, float& scaling) override;
  int SetSpeakerEndpointVolume(unsigned int volume) override;
  int GetSpeakerEndpointVolume(unsigned int& volume) override;
  int SetSpeakerEndpointMute(bool enable) override;
  int GetSpeakerEndpointMute(bool& enabled) override;

 private:
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

// Settings for the one audio processing module, plus per-channel settings for received audio. The
// module is looked up on each use through Reach() and not kept in a field, as no pointer to it
// would stay valid past Terminate.
class VoEAudioProcessingImpl final : public VoEAudioProcessing {
 public:
  explicit VoEAudioProcessingImpl(VoiceEngineImpl& engine);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int SetNsStatus(bool enable, NsModes mode) override;
  int RegisterEcBufferStarvationObserver(VoeEcStarvationCallback& observer) override;
  int DeRegisterEcBufferStarvationObserver() override;
  int SetNsLogging(bool enable, const char* path) override;
  int SetEcLogging(bool enable, const char* path) override;
  int SetEcMetricsLogging(bool enable, const char* path) override;
  int SetEcTailLengthMs(int ms) override;
  int SetEcNlpDelayFiltering(bool enable) override;
  int SetEcDelayLogging(bool enable, const char* path) override;
  int SetEcDelayMode(int mode, int delayMs) override;
  int SetEcPsychoNlp(bool enable) override;
  int SetKstMuteStatus(bool muted) override;
  int SetKstRemoteMuteStatus(bool muted) override;
  int RegisterAudioDeviceWarningObserver(VoEUnsupportedDeviceCallback& observer) override;
  int DeregisterAudioDeviceWarningObserver() override;
  int RegisterAudioNotificationObserver(VoEAudioNotificationCallback& observer) override;
  int DeRegisterAudioNotificationObserver() override;
  int RegisterAudioStatsObserver(VoEAudioStatsCallback& observer) override;
  int DeRegisterAudioStatsObserver() override;
  int RegisterMicAnimationObserver(VoEAudioMicAnimationCallback& observer) override;
  int DeRegisterMicAnimationObserver() override;
  int SetMicAnimationState(int state) override;
  int SetEsmStatus(bool enable) override;
  int SetEsDelayStatus(bool enable) override;
  int GetEsmStatus(bool& enabled, int& mode) override;
  int GetEsmDelayEstimatorStatus(bool& enabled) override;
  int SetEsmLogging(bool enable, const char* path) override;
  int SetEsmMode(int mode) override;
  // Gives the mode as the return value, unlike GetCngMode, which returns a status and fills a
  // reference.
  int GetEsmMode() override;
  int SetEsmLevel(int level) override;
  int GetEsmLevel() override;
  int EnableKeyNoiseSupp(bool enable, int level) override;
  // A bool leaves no room for an error status, so a caller cannot tell from the answer alone
  // whether a setting is off or could not be read.
  bool IsKeyNoiseSuppEnabled() override;
  int RegisterEsmStateObserverObserver(VoEEsmStateCallback& observer) override;
  int DeRegisterEsmStateObserver() override;
  int SetCngMode(int mode) override;
  int GetCngMode(int& mode) override;
  int SetAgcDigitalGainDb(std::int32_t gainDb) override;
  int GetNsStatus(bool& enabled, NsModes& mode) override;
  int SetAgcStatus(bool enable, AgcModes mode) override;
  int GetAgcStatus(bool& enabled, AgcModes& mode) override;
  int SetAgcConfig(AgcConfig config) override;
  int GetAgcConfig(AgcConfig& config) override;
  int SetEcStatus(bool enable, EcModes mode) override;
  int GetEcStatus(bool& enabled, EcModes& mode) override;
  int EnableDriftCompensation(bool enable) override;
  bool DriftCompensationEnabled() override;
  int SetDelayOffsetMs(int offset) override;
  int DelayOffsetMs() override;
  int SetAECMMode(AecmModes mode, bool enableCNG) override;
  int GetAECMMode(AecmModes& mode, bool& enabledCNG) override;
  int EnableHighPassFilter(bool enable) override;
  bool IsHighPassFilterEnabled() override;
  // From here on the Rx calls act on the audio received on one channel; their namesakes without Rx
  // take no channel, as they set up the shared module.
  int SetRxNsStatus(int channel, bool enable, NsModes mode) override;
  int GetRxNsStatus(int channel, bool& enabled, NsModes& mode) override;
  int SetRxAgcStatus(int channel, bool enable, AgcModes mode) override;
  int GetRxAgcStatus(int channel, bool& enabled, AgcModes& mode) override;
  int SetRxAgcConfig(int channel, AgcConfig config) override;
  int GetRxAgcConfig(int channel, AgcConfig& config) override;
  int RegisterRxVadObserver(int channel, VoERxVadCallback& observer) override;
  int DeRegisterRxVadObserver(int channel) override;
  int VoiceActivityIndicator(int channel) override;
  int SetEcMetricsStatus(bool enable) override;
  int GetEcMetricsStatus(bool& enabled) override;
  int GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) override;
  int GetEcDelayMetrics(int& delay_median, int& delay_std) override;
  int StartDebugRecording(const char* prefix) override;
  int StopDebugRecording() override;
  int SetTypingDetectionStatus(bool enable) override;
  int GetTypingDetectionStatus(bool& enabled) override;
  int TimeSinceLastTyping(int& seconds) override;
  int SetTypingDetectionParameters(int timeWindow, int costPerTyping, int reportingThreshold, int penaltyDecay,
                                   int typeEventDelay) override;
  // Returns nothing, so unlike the neighbouring setters it cannot report a failure.
  void EnableStereoChannelSwapping(bool enable) override;
  bool IsStereoChannelSwappingEnabled() override;

  // 1 after the standard canceller or the echo/noise control was chosen, 0 after the mobile one.
  std::uint8_t aec_mode_flag() const { return aecModeFlag_; }

 private:
  // Under api_mutex(): the module, which exists from Init to Terminate; null with 8026 set
  // outside that time (also for the calls that do not ask for initialisation).
  AudioProcessing* Reach(const char* call);
  // The int result lets a caller record the error and leave in a single return statement.
  int Fail(int code, TraceLevel level, const char* text);
  // Expects api_mutex() to be held and a module that Reach() has already found; taking it by
  // reference leaves the null check to the caller.
  int SetEcStatusLocked(AudioProcessing& apm, bool enable, EcModes mode);

  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
  // Starts at 1, the value for the standard canceller, until a mode is chosen. Atomic because
  // aec_mode_flag() reads it without taking api_mutex().
  std::atomic<std::uint8_t> aecModeFlag_{1};
  // Atomic so that it can be read without a lock while another thread switches it.
  std::atomic<bool> stereoSwap_{false};
};

// Records the microphone or the playout and plays files into a channel's local output. The
// overloads for a file name and for a stream share one private path per source, and MakeRecorder()
// settles which of the two is the target.
class VoEFileImpl final : public VoEFile {
 public:
  explicit VoEFileImpl(VoiceEngineImpl& engine);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int StartRecordingMicrophone(const char* fileNameUTF8, CodecInst* compression, int maxSizeBytes) override;
  // A stream has no size limit here; only the overload for a named file takes maxSizeBytes.
  int StartRecordingMicrophone(OutStream* stream, CodecInst* compression) override;
  int StopRecordingMicrophone() override;
  int StartRecordingPlayout(int channel, const char* fileNameUTF8, CodecInst* compression, int maxSizeBytes) override;
  int StartRecordingPlayout(int channel, OutStream* stream, CodecInst* compression) override;
  int StopRecordingPlayout(int channel) override;
  int StartPlayingFileLocally(int channel, const char* fileNameUTF8, bool loop, FileFormats format,
                              float volumeScaling, int startPointMs, int stopPointMs) override;
  int StopPlayingFileLocally(int channel) override;
  int IsPlayingFileLocally(int channel) override;

 private:
  // The recorder for a stream or, without one, for the named file; null with the error set.
  std::unique_ptr<voe::FileRecorder> MakeRecorder(const char* call, OutStream* stream, const char* fileNameUTF8,
                                                  const CodecInst* compression, int maxSizeBytes);
  // The stream comes first in the choice: fileNameUTF8 matters only when stream is null.
  int StartMicrophone(const char* call, OutStream* stream, const char* fileNameUTF8, const CodecInst* compression,
                      int maxSizeBytes);
  // Channel -1 stands for the mix of all channels, any other number for a single channel, as
  // PlayoutSlot() resolves it.
  int StartPlayout(const char* call, int channel, OutStream* stream, const char* fileNameUTF8,
                   const CodecInst* compression, int maxSizeBytes);
  // Under api_mutex(): the channel's playout recorder, or the mix's for -1; null with 8002 set.
  voe::RecorderSlot* PlayoutSlot(int channel, const char* call, std::shared_ptr<voe::Channel>& holder);

  // Kept in addition to shared_ because microphone recording is one of the reasons for the device
  // to run, and that decision is made by the engine's base() interface.
  VoiceEngineImpl& engine_;
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

// Holds all interfaces by value, so a pointer from GetInterface points into this object and is
// valid only as long as the engine is. Deletion happens through ReleaseRef() alone, which requires
// the engine to be on the heap.
class VoiceEngineImpl final : public VoiceEngine {
 public:
  VoiceEngineImpl();
  ~VoiceEngineImpl() override;

  // Only valid while some reference is still held, since a count that has reached zero has already
  // started the deletion.
  void AddRef() { ++refs_; }
  // Deletes the engine when this was the last reference.
  void ReleaseRef();
  // False when the creation reference was already given up.
  bool GiveUpCreationReference(int* remaining);

  voe::SharedData& shared() { return shared_; }
  // This and the accessors below add no reference; Take() receives them as member pointers and
  // does the counting itself.
  VoEBaseImpl& base() { return base_; }
  VoEHardwareImpl& hardware() { return hardware_; }
  VoECodecImpl& codec() { return codec_; }
  VoEVolumeControlImpl& volume_control() { return volumeControl_; }
  VoERTP_RTCPImpl& rtp_rtcp() { return rtpRtcp_; }
  VoEAudioProcessingImpl& audio_processing() { return audioProcessing_; }
  VoENetworkImpl& network() { return network_; }
  VoEFileImpl& file() { return file_; }
  VoENetEqStatsImpl& neteq_stats() { return neteqStats_; }
  VoEVideoSyncImpl& video_sync() { return videoSync_; }

 private:
  // Create followed by two GetInterface calls makes 3; Delete brings it to 2, and the two Releases
  // to 0, where the engine goes.
  std::atomic<int> refs_{1};  // the creation reference
  // Turns false once, so that a repeated Delete cannot drop a reference that belongs to an
  // interface.
  std::atomic<bool> creationReferenceHeld_{true};
  // Must stay ahead of the interfaces: members are built in the order of declaration and destroyed
  // in reverse, so the interfaces never outlive the data they refer to.
  voe::SharedData shared_;
  VoEBaseImpl base_;
  VoECodecImpl codec_;
  VoEVolumeControlImpl volumeControl_;
  VoERTP_RTCPImpl rtpRtcp_;
  VoEAudioProcessingImpl audioProcessing_;
  VoENetworkImpl network_;
  VoEFileImpl file_;
  VoEHardwareImpl hardware_;
  VoENetEqStatsImpl neteqStats_;
  VoEVideoSyncImpl videoSync_;
};

}  // namespace webrtc
