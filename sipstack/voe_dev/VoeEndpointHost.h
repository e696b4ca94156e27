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

 protected:
  ~VoeEndpointHost() = default;
};
