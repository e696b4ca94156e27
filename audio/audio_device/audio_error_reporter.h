// Audio errors of the device layer: the failing call's api code (1xx recording, 2xx playout,
// 3xx volume controls) and a multimedia result code, kept numeric; the page names them.
#pragma once

#include "platform/audio/AudioService.h"

namespace webrtc {

// The engine's base implementation: the one transport that takes audio-error reports.
class AudioErrorSink {
 public:
  virtual void OnAudioError(int apiCode, int errorCode) = 0;

 protected:
  virtual ~AudioErrorSink() = default;
};

// Api codes of the sound-server calls that can fail.
enum AudioApiCode {
  kApiListSources = 100,    // reading the sources
  kApiConnectRecord = 106,  // opening the capture stream
  kApiRead = 116,           // the capture stream failed while running
  kApiListSinks = 200,      // reading the sinks
  kApiSetSinkVolume = 201,  // our stream's volume
  kApiGetSinkVolume = 202,
  kApiConnectPlayback = 206,  // opening the playback stream
  kApiWrite = 214,            // the playback stream failed while running
  kApiSourceVolume = 308,     // the source's volume or mute
};

// Server errors as multimedia results: no such entity 2 (bad device id), access 4 (allocated),
// connection refused 6 (no driver), invalid 11 (invalid parameter), anything else 1 (error).
inline int ToMultimediaResult(kst::platform::audio::AudioError error) {
  using kst::platform::audio::AudioError;
  switch (error) {
    case AudioError::NoEntity: return 2;
    case AudioError::AccessDenied: return 4;
    case AudioError::ConnectionRefused: return 6;
    case AudioError::Invalid: return 11;
    default: return 1;
  }
}

}  // namespace webrtc
