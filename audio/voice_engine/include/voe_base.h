// The voice engine and its base interface. An engine is created once and reached through its
// ten sub-interfaces; each GetInterface takes a reference that its Release gives back, and the
// engine goes with its last reference (Delete gives up the one Create handed out).
#pragma once

#include <cstdint>

namespace webrtc {

class AudioDeviceModule;
class AudioProcessing;
class TraceCallback;

class VoiceEngine {
 public:
  static VoiceEngine* Create();
  // Gives up the creation reference and clears the pointer. True when the engine went with it;
  // false (and a warning traced) when interface references still hold it.
  static bool Delete(VoiceEngine*& voiceEngine);
  // The process-wide trace (audio/system_wrappers/trace.h).
  static int SetTraceFilter(std::uint32_t filter);
  static int SetTraceCallback(TraceCallback* callback);

 protected:
  VoiceEngine() = default;
  virtual ~VoiceEngine() = default;
};

// Told of a channel's runtime errors, on the engine's threads.
class VoiceEngineObserver {
 public:
  virtual void CallbackOnError(int channel, int errCode) = 0;
  // A failing sound-server call of the device module (api code, multimedia result), on the
  // device thread that made it; only while the module's audio-error reporting is on.
  virtual void CallbackOnAudioError(int apiCode, int errCode) = 0;

 protected:
  virtual ~VoiceEngineObserver() = default;
};

class VoEBase {
 public:
  static VoEBase* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

  virtual int RegisterVoiceEngineObserver(VoiceEngineObserver& observer) = 0;
  virtual int DeRegisterVoiceEngineObserver() = 0;
  // With no module and no processing given the engine makes its own; given ones stay the
  // caller's and must outlive Terminate.
  virtual int Init(AudioDeviceModule* external_adm = nullptr, AudioProcessing* audioproc = nullptr) = 0;
  // Deletes every channel and lets the devices go; Init may follow again.
  virtual int Terminate() = 0;
  // A new channel's number, or -1.
  virtual int CreateChannel() = 0;
  virtual int DeleteChannel(int channel) = 0;
  // Sends the channel's recorded audio with its send codec through its transport; the device
  // records while any channel sends.
  virtual int StartSend(int channel) = 0;
  virtual int StopSend(int channel) = 0;
  // Mixes the channel's received audio into the device's playout; the device plays while any
  // channel does.
  virtual int StartPlayout(int channel) = 0;
  virtual int StopPlayout(int channel) = 0;
  // The least rate the channel's audio is mixed at; the mix runs at 16 kHz, so 8000 and 16000.
  virtual int SetMinimumMixingFrequency(int channel, int frequency) = 0;
  // The error code of the last failed call (voe_errors.h).
  virtual int LastError() = 0;

 protected:
  virtual ~VoEBase() = default;
};

}  // namespace webrtc
