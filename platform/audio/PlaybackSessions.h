// The process's own playback streams, as the sound system lists a process's audio sessions: the
// render path announces a stream once it is open and withdraws it before closing it; observers
// (the endpoint listener's speaker client) hear both, on the announcing thread.
#pragma once

#include "platform/audio/AudioService.h"

namespace kst::platform::audio {

class PlaybackSessionObserver {
 public:
  virtual void onPlaybackSessionOpened(PlaybackStream* stream) = 0;
  // The stream is still open while this runs and closed after.
  virtual void onPlaybackSessionClosing(PlaybackStream* stream) = 0;

 protected:
  virtual ~PlaybackSessionObserver() = default;
};

// A new observer hears at once of every stream already open.
void addPlaybackSessionObserver(PlaybackSessionObserver* observer);
// After it returns, the observer is not being called and will not be.
void removePlaybackSessionObserver(PlaybackSessionObserver* observer);

void announcePlaybackSession(PlaybackStream* stream);
void withdrawPlaybackSession(PlaybackStream* stream);

}  // namespace kst::platform::audio
