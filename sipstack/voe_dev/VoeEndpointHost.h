// What the voice-engine sound device asks of the call manager when the manager controls the
// audio endpoints itself (the device manager's endpoint clients follow the page's choice).
#pragma once

class VoeEndpointHost {
 public:
  // The manager's endpoint clients run (the device manager has the sound server's session).
  virtual bool coreAudioEndpointControl() const = 0;
  // The page's chosen speaker and microphone to the endpoint clients.
  virtual void applySelectedDeviceGuids() = 0;
  // Refreshes the manager's cached volume statistics; false when they cannot be read.
  virtual bool getVolumeStats() = 0;
  // The cached statistics: volumes 0.0..1.0 (negative: never read), mutes.
  struct Volumes {
    float mic_volume = -1.0f, session_volume = -1.0f, speaker_endpoint_volume = -1.0f;
    bool mic_mute = false, session_mute = false, speaker_endpoint_mute = false;
  };
  virtual Volumes cachedVolumes() const = 0;
  // The selected speaker's endpoint volume (0.0..1.0) or mute as the manager reads it from the
  // sound server (its endpoint clients not following changes); false when it cannot.
  virtual bool selectedSpeakerVolume(float* volume) = 0;
  virtual bool selectedSpeakerMute(bool* mute) = 0;
  // A volume (0..255) or mute (0/1) capability of the sound device set through the manager's
  // device manager; false when it refused.
  virtual bool setEndpointCapability(unsigned cap, unsigned value) = 0;

 protected:
  ~VoeEndpointHost() = default;
};
