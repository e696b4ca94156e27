#include "platform/audio/PlaybackSessions.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kst::platform::audio {
namespace {

// One lock for the lists and the calls, so that a removed observer is never called late and a
// withdrawn stream is let go by every observer before it closes.
std::recursive_mutex& sessionsMutex() {
  static std::recursive_mutex m;
  return m;
}
std::vector<PlaybackStream*>& openStreams() {
  static std::vector<PlaybackStream*> streams;
  return streams;
}
std::vector<PlaybackSessionObserver*>& observers() {
  static std::vector<PlaybackSessionObserver*> list;
  return list;
}

}  // namespace

void addPlaybackSessionObserver(PlaybackSessionObserver* observer) {
  std::lock_guard lock(sessionsMutex());
  observers().push_back(observer);
  for (PlaybackStream* stream : openStreams()) observer->onPlaybackSessionOpened(stream);
}

void removePlaybackSessionObserver(PlaybackSessionObserver* observer) {
  std::lock_guard lock(sessionsMutex());
  std::erase(observers(), observer);
}

void announcePlaybackSession(PlaybackStream* stream) {
  std::lock_guard lock(sessionsMutex());
  openStreams().push_back(stream);
  for (PlaybackSessionObserver* observer : observers()) observer->onPlaybackSessionOpened(stream);
}

void withdrawPlaybackSession(PlaybackStream* stream) {
  std::lock_guard lock(sessionsMutex());
  if (std::erase(openStreams(), stream) == 0) return;
  for (PlaybackSessionObserver* observer : observers()) observer->onPlaybackSessionClosing(stream);
}

}  // namespace kst::platform::audio
