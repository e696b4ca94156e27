// A sound server a test scripts: devices appear, vanish, change volume; capture streams deliver
// fed samples (silence when none) and playback streams consume, both at 16 kHz on the injected
// clock. A monitor source records what its sink plays. Events reach listeners at once, on the
// thread that made the change. Installs itself as the process's service while it lives.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Clock.h"
#include "platform/audio/AudioDeviceTable.h"
#include "platform/audio/AudioService.h"

namespace kst::platform::audio {

class FakeAudioService final : public AudioService {
 public:
  explicit FakeAudioService(Clock& clock);
  ~FakeAudioService() override;

  // Script. A device's isDefault is ignored; use setDefault.
  void addDevice(Target side, AudioDevice device, const std::string& monitorOf = "");
  void removeDevice(Target side, const std::string& identifier);
  void setDefault(Target side, const std::string& identifier);
  // A change made by someone else (another program, the user); raises the server's events.
  void changeVolume(Target side, const std::string& identifier, int volume);
  void changeMute(Target side, const std::string& identifier, bool mute);
  // Samples a source will deliver, in order, after what it was fed before.
  void feed(const std::string& source, std::span<const std::int16_t> samples);
  // Everything a sink has played so far.
  std::vector<std::int16_t> played(const std::string& sink);
  // Device latency added to every stream's report, in microseconds.
  void setDeviceLatencyUs(std::int64_t us);
  // Streams move in whole periods of this many ms, each at once when it ends, as a server
  // that runs its devices in periods; 0 (the start): sample by sample with the clock.
  void setPeriodMs(int ms);
  // The next open fails with this error (once).
  void failNextOpen(AudioError error);
  // The server kills the streams on a device, as when it is removed.
  void killStreams(const std::string& identifier);
  // false: every call answers as with no server.
  void setReachable(bool reachable);
  // true: device and volume calls and a stream's target change wait for their answer until set
  // false, as a busy server's do.
  void holdAnswers(bool hold);
  // Waits (10 s at most) until that many calls wait for their answer; false when they did not.
  bool waitForHeldCalls(int count);

  std::vector<AudioDevice> devices(Target side, AudioError* error = nullptr) override;
  bool volume(Target side, const std::string& identifier, int* volume) override;
  bool setVolume(Target side, const std::string& identifier, int volume) override;
  bool mute(Target side, const std::string& identifier, bool* mute) override;
  bool setMute(Target side, const std::string& identifier, bool mute) override;
  std::unique_ptr<CaptureStream> openCapture(const std::string& source, AudioError* error) override;
  std::unique_ptr<PlaybackStream> openPlayback(const std::string& sink, AudioError* error) override;
  void addListener(AudioEventListener* listener) override { hub_.add(listener); }
  void removeListener(AudioEventListener* listener) override { hub_.remove(listener); }

  struct StreamState;

 private:
  friend class FakeCaptureStream;
  friend class FakePlaybackStream;
  // Brings every stream up to the clock's now; under mutex_.
  void advanceLocked();
  void changeLocked(const std::function<void(AudioDeviceTable&)>& change, std::unique_lock<std::mutex>& lock);
  bool openCheckLocked(Target side, const std::string& identifier, AudioError* error, std::string* resolved);
  void unregister(StreamState* stream);
  void awaitAnswerLocked(std::unique_lock<std::mutex>& lock);

  Clock& clock_;
  AudioEventHub hub_;
  std::mutex mutex_;  // guards everything below; streams lock it too
  AudioDeviceTable table_;
  std::map<std::string, std::string> monitorOf_;  // monitor source -> sink
  std::map<std::string, std::deque<std::int16_t>> fed_;
  std::map<std::string, std::vector<std::int16_t>> played_;
  std::vector<StreamState*> streams_;
  std::int64_t deviceLatencyUs_ = 10000;
  AudioError nextOpenError_ = AudioError::None;
  std::uint32_t nextStreamId_ = 1;
  std::int64_t lastAdvanceMs_;
  int periodMs_ = 0;
  bool holdAnswers_ = false;
  int heldCalls_ = 0;
  std::condition_variable answersChanged_;
  bool reachable_ = true;
};

}  // namespace kst::platform::audio
