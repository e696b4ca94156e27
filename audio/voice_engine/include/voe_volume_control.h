// The engine's interface for speaker and microphone volumes and mutes.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoEVolumeControl {
 public:
  static VoEVolumeControl* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;
  // Our playback stream's volume 0..255 and mute, not the speaker's.
  virtual int SetSpeakerVolume(unsigned int volume) = 0;
  virtual int GetSpeakerVolume(unsigned int& volume) = 0;
  virtual int SetSystemOutputMute(bool enable) = 0;
  virtual int GetSystemOutputMute(bool& enabled) = 0;
  // The recording source's volume 0..255 and mute.
  virtual int SetMicVolume(unsigned int volume) = 0;
  virtual int GetMicVolume(unsigned int& volume) = 0;
  // Channel -1: the microphone itself. A channel: it sends silence, its RTP keeps flowing.
  virtual int SetInputMute(int channel, bool enable) = 0;
  virtual int GetInputMute(int channel, bool& enabled) = 0;
  // The channel's received audio left out of the mix.
  virtual int SetOutputMute(int channel, bool enable) = 0;
  virtual int GetOutputMute(int channel, bool& enabled) = 0;
  // Speech levels 0..9 of the recorded audio and of a channel's playout (channel -1: the mix).
  virtual int GetSpeechInputLevel(unsigned int& level) = 0;
  virtual int GetSpeechOutputLevel(int channel, unsigned int& level) = 0;
  // A factor 0..10 on the channel's playout, saturating.
  virtual int SetChannelOutputVolumeScaling(int channel, float scaling) = 0;
  virtual int GetChannelOutputVolumeScaling(int channel, float& scaling) = 0;
  // The speaker endpoint itself (0..255); not available through the engine on this platform.
  virtual int SetSpeakerEndpointVolume(unsigned int volume) = 0;
  virtual int GetSpeakerEndpointVolume(unsigned int& volume) = 0;
  virtual int SetSpeakerEndpointMute(bool enable) = 0;
  virtual int GetSpeakerEndpointMute(bool& enabled) = 0;

 protected:
  virtual ~VoEVolumeControl() = default;
};

}  // namespace webrtc
