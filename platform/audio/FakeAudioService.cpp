/*
 * Simulates a sound server in memory, driven by a clock instead of a thread. Calls that depend on
 * elapsed time first run advanceLocked(), which moves the samples due since the last step:
 * playback queues are mixed into played_, copied to the fed_ queues of monitors, and fed_ is dealt
 * out to the capture queues. One mutex guards the tables, queues and stream states. Device changes
 * go through changeLocked(), which compares the table before and after, and events are delivered
 * after the mutex is released, so a listener may call back into the service.
 */
#include "platform/audio/FakeAudioService.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace kst::platform::audio {

namespace {
constexpr std::size_t kSamplesPerMs = kSampleRateHz / 1000;
constexpr std::size_t kCaptureQueueLimit = kSampleRateHz;           // 1 s unread, then the oldest go
constexpr std::size_t kPlaybackTarget = 40 * kSamplesPerMs;        // 40 ms
constexpr std::size_t kPlaybackPrebuffer = 20 * kSamplesPerMs;     // 20 ms before playing starts
}  // namespace

// Shared by a stream object and the service's streams_ list, and deleted in unregister(). The
// device and id stay as they were set at opening, so they are read without the lock; the other
// fields need the service's mutex.
struct FakeAudioService::StreamState {
  bool capture = true;
  std::string device;
  std::uint32_t id = 0;
  std::deque<std::int16_t> queue;
  bool failed = false;
  bool playing = false;  // playback: prebuffer reached
  std::uint64_t overflow = 0;
  std::uint64_t underflows = 0;
  int volume = kMaxVolume;
  bool mute = false;
};

class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(FakeAudioService& service, FakeAudioService::StreamState* state) : service_(service), state_(state) {}
  // Unregistering locks the service's mutex and frees the state, so the service must outlive its
  // streams.
  ~FakeCaptureStream() override { service_.unregister(state_); }
  std::size_t read(std::span<std::int16_t> out) override {
    std::lock_guard lock(service_.mutex_);
    // Brings the queue up to the present, since nothing else moves samples while no call is made.
    service_.advanceLocked();
    const std::size_t n = std::min(out.size(), state_->queue.size());
    std::copy_n(state_->queue.begin(), n, out.begin());
    state_->queue.erase(state_->queue.begin(), state_->queue.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::size_t available() override {
    std::lock_guard lock(service_.mutex_);
    service_.advanceLocked();
    return state_->queue.size();
  }
  std::int64_t latencyUs() override {
    std::lock_guard lock(service_.mutex_);
    // As on the server: a monitor hears its sink's samples that long before they are played.
    return service_.monitorOf_.count(state_->device) ? -service_.deviceLatencyUs_ : service_.deviceLatencyUs_;
  }
  std::string source() override { return state_->device; }
  bool failed() override {
    std::lock_guard lock(service_.mutex_);
    return state_->failed;
  }
  std::uint64_t overflowSamples() override {
    std::lock_guard lock(service_.mutex_);
    service_.advanceLocked();
    return state_->overflow;
  }

 private:
  FakeAudioService& service_;
  FakeAudioService::StreamState* state_;
};

class FakePlaybackStream final : public PlaybackStream {
 public:
  FakePlaybackStream(FakeAudioService& service, FakeAudioService::StreamState* state) : service_(service), state_(state) {}
  ~FakePlaybackStream() override { service_.unregister(state_); }
  std::uint32_t id() override { return state_->id; }
  std::size_t write(std::span<const std::int16_t> samples) override {
    std::lock_guard lock(service_.mutex_);
    service_.advanceLocked();
    if (state_->failed) return 0;
    // The inner min keeps the unsigned subtraction from wrapping after the target was lowered:
    // with 640 samples queued and a target of 320, the room is 320 - 320 = 0.
    const std::size_t room = target_ - std::min(target_, state_->queue.size());
    const std::size_t n = std::min(room, samples.size());
    state_->queue.insert(state_->queue.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    // Playing starts at 320 queued samples (20 ms) and goes on below that level until
    // advanceLocked() finds the queue short.
    if (state_->queue.size() >= kPlaybackPrebuffer) state_->playing = true;
    return n;
  }
  std::size_t writable() override {
    std::lock_guard lock(service_.mutex_);
    service_.advanceLocked();
    return state_->failed ? 0 : target_ - std::min(target_, state_->queue.size());
  }
  bool setTargetMs(int milliseconds) override {
    std::unique_lock lock(service_.mutex_);
    // The wait may release the mutex, so the stream's state is checked only afterwards.
    service_.awaitAnswerLocked(lock);
    if (state_->failed || milliseconds < 10 || milliseconds > 2000) return false;
    target_ = static_cast<std::size_t>(milliseconds) * kSamplesPerMs;
    return true;
  }
  std::int64_t latencyUs() override {
    std::lock_guard lock(service_.mutex_);
    service_.advanceLocked();
    // Queued time plus the device's: 320 samples add 320 * 1000000 / 16000 = 20000 microseconds.
    return static_cast<std::int64_t>(state_->queue.size()) * 1000000 / kSampleRateHz + service_.deviceLatencyUs_;
  }
  std::string sink() override { return state_->device; }
  bool failed() override {
    std::lock_guard lock(service_.mutex_);
    return state_->failed;
  }
  std::uint64_t underflows() override {
    std::lock_guard lock(service_.mutex_);
    service_.advanceLocked();
    return state_->underflows;
  }
  bool volume(int* volume) override {
    std::lock_guard lock(service_.mutex_);
    if (!volume || state_->failed) return false;
    *volume = state_->volume;
    return true;
  }
  bool setVolume(int volume) override {
    AudioEvent event{AudioEvent::Kind::VolumeChanged, Target::Stream, state_->device, state_->id};
    {
      std::lock_guard lock(service_.mutex_);
      if (state_->failed || volume < 0 || volume > kMaxVolume) return false;
      // Setting the present value succeeds without an event.
      if (state_->volume == volume) return true;
      state_->volume = event.volume = volume;
    }
    // Delivered outside the block that holds the mutex: a listener that called the service under
    // it would deadlock, as the mutex is not recursive.
    service_.hub_.deliver({event});
    return true;
  }
  bool mute(bool* mute) override {
    std::lock_guard lock(service_.mutex_);
    if (!mute || state_->failed) return false;
    *mute = state_->mute;
    return true;
  }
  bool setMute(bool mute) override {
    AudioEvent event{AudioEvent::Kind::MuteChanged, Target::Stream, state_->device, state_->id};
    {
      std::lock_guard lock(service_.mutex_);
      if (state_->failed) return false;
      if (state_->mute == mute) return true;
      state_->mute = event.mute = mute;
    }
    service_.hub_.deliver({event});
    return true;
  }

 private:
  FakeAudioService& service_;
  FakeAudioService::StreamState* state_;
  std::size_t target_ = kPlaybackTarget;  // guarded by the service's mutex
};

// Starting from the clock's present time keeps the first step from producing samples for the time
// before construction. The fake then becomes the process-wide service until its destructor brings
// the PulseAudio one back.
FakeAudioService::FakeAudioService(Clock& clock) : clock_(clock), lastAdvanceMs_(clock.monotonicMs()) {
  setAudioService(this);
}

FakeAudioService::~FakeAudioService() { setAudioService(nullptr); }

// Enters with the lock held and returns with it released, so callers must not touch guarded state
// afterwards. Time is advanced before the change, so samples already due are handled with the old
// table. A change that leaves the visible lists alike delivers nothing.
void FakeAudioService::changeLocked(const std::function<void(AudioDeviceTable&)>& change,
                                    std::unique_lock<std::mutex>& lock) {
  advanceLocked();
  const AudioDeviceTable before = table_;
  change(table_);
  const auto events = diffDeviceTables(before, table_);
  lock.unlock();
  hub_.deliver(events);
}

void FakeAudioService::addDevice(Target side, AudioDevice device, const std::string& monitorOf) {
  std::unique_lock lock(mutex_);
  // The default is set by name through setDefault(); a flag on the added device would have no
  // effect in visible().
  device.isDefault = false;
  device.isMonitor = device.isMonitor || !monitorOf.empty();
  if (!monitorOf.empty()) monitorOf_[device.identifier] = monitorOf;
  changeLocked([&](AudioDeviceTable& t) { t.side(side).push_back(device); }, lock);
}

void FakeAudioService::removeDevice(Target side, const std::string& identifier) {
  std::unique_lock lock(mutex_);
  // The side is compared too, because a source and a sink may share an identifier. Failed streams
  // stay in streams_ until their objects are destroyed.
  for (StreamState* s : streams_) {
    if (s->device == identifier && s->capture == (side == Target::Source)) s->failed = true;
  }
  monitorOf_.erase(identifier);
  changeLocked([&](AudioDeviceTable& t) { std::erase_if(t.side(side), [&](auto& d) { return d.identifier == identifier; }); },
               lock);
}

// The identifier is not checked: naming an unlisted device leaves that side without a default, and
// the event then carries an empty identifier.
void FakeAudioService::setDefault(Target side, const std::string& identifier) {
  std::unique_lock lock(mutex_);
  changeLocked([&](AudioDeviceTable& t) { (side == Target::Source ? t.defaultSource : t.defaultSink) = identifier; }, lock);
}

// Acts like a change made at the server by someone else: unlike setVolume() it works while the
// service is unreachable or its answers are held, clamps the value and ignores an unknown device.
void FakeAudioService::changeVolume(Target side, const std::string& identifier, int volume) {
  std::unique_lock lock(mutex_);
  changeLocked([&](AudioDeviceTable& t) {
    if (AudioDevice* d = t.find(side, identifier)) d->volume = std::clamp(volume, 0, kMaxVolume);
  }, lock);
}

void FakeAudioService::changeMute(Target side, const std::string& identifier, bool mute) {
  std::unique_lock lock(mutex_);
  changeLocked([&](AudioDeviceTable& t) {
    if (AudioDevice* d = t.find(side, identifier)) d->mute = mute;
  }, lock);
}

void FakeAudioService::feed(const std::string& source, std::span<const std::int16_t> samples) {
  std::lock_guard lock(mutex_);
  // Advancing first keeps the new samples from being used up by time that passed before they were
  // fed.
  advanceLocked();
  auto& queue = fed_[source];
  queue.insert(queue.end(), samples.begin(), samples.end());
}

// Answers a copy of everything the sink has played so far, silence included; the record is not
// cleared by reading it.
std::vector<std::int16_t> FakeAudioService::played(const std::string& sink) {
  std::lock_guard lock(mutex_);
  advanceLocked();
  return played_[sink];
}

void FakeAudioService::setReachable(bool reachable) {
  bool lost = false;
  {
    std::lock_guard lock(mutex_);
    // Only the step from reachable to unreachable sends ServerLost. The table is left alone, so no
    // removals follow and the devices are there again when the service is reachable.
    lost = reachable_ && !reachable;
    reachable_ = reachable;
  }
  if (lost) hub_.deliver({AudioEvent{AudioEvent::Kind::ServerLost, Target::Sink, ""}});
}

void FakeAudioService::holdAnswers(bool hold) {
  {
    std::lock_guard lock(mutex_);
    holdAnswers_ = hold;
  }
  answersChanged_.notify_all();
}

// The call is counted and announced before it waits, so waitForHeldCalls() can tell that it has
// arrived. Waiting releases the mutex, which lets other threads change the state meanwhile;
// callers must read that state after this returns.
void FakeAudioService::awaitAnswerLocked(std::unique_lock<std::mutex>& lock) {
  if (!holdAnswers_) return;
  ++heldCalls_;
  answersChanged_.notify_all();
  answersChanged_.wait(lock, [&] { return !holdAnswers_; });
  --heldCalls_;
}

// Counts the calls held at the same time, not those held in total, and answers false after 10
// seconds without reaching the count.
bool FakeAudioService::waitForHeldCalls(int count) {
  std::unique_lock lock(mutex_);
  return answersChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return heldCalls_ >= count; });
}

void FakeAudioService::setDeviceLatencyUs(std::int64_t us) {
  std::lock_guard lock(mutex_);
  deviceLatencyUs_ = us;
}

void FakeAudioService::failNextOpen(AudioError error) {
  std::lock_guard lock(mutex_);
  nextOpenError_ = error;
}

// Fails capture and playback streams alike, after handling the samples due until now. The device
// stays listed and no event is sent.
void FakeAudioService::killStreams(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  advanceLocked();
  for (StreamState* s : streams_) {
    if (s->device == identifier) s->failed = true;
  }
}

void FakeAudioService::setPeriodMs(int ms) {
  std::lock_guard lock(mutex_);
  // The time until now is settled under the old period before the new one applies.
  advanceLocked();
  periodMs_ = std::max(0, ms);
}

// Moves every queue forward by the whole milliseconds since the last step, at 16 samples each. The
// order matters: sinks are mixed, monitors receive the result, then sources fill the capture
// queues.
void FakeAudioService::advanceLocked() {
  std::int64_t now = clock_.monotonicMs();
  // Rounds down to a period boundary, so samples arrive in blocks: with a period of 10, a last
  // step at 1200 and a clock at 1234, now becomes 1230 and 480 samples move. The other 4 ms count
  // towards a later step, since the rounded time is stored.
  if (periodMs_ > 0) now -= now % periodMs_;
  // The rounded time can lie before the last step, for instance just after construction; the
  // unsigned count below would then wrap.
  if (now <= lastAdvanceMs_) return;
  const std::size_t n = static_cast<std::size_t>(now - lastAdvanceMs_) * kSamplesPerMs;
  lastAdvanceMs_ = now;
  // Sinks first, so that a monitor hears in the same step what its sink played.
  std::map<std::string, std::vector<std::int32_t>> mixed;
  // Each listed sink starts from n zeros, so it plays silence when no stream feeds it. The 32-bit
  // sums hold several loud streams without wrapping until they are clamped below.
  for (const AudioDevice& sink : table_.sinks) mixed[sink.identifier].assign(n, 0);
  for (StreamState* s : streams_) {
    if (s->capture || s->failed || !s->playing) continue;
    auto it = mixed.find(s->device);
    const std::size_t take = std::min(n, s->queue.size());
    for (std::size_t i = 0; i < take && it != mixed.end(); ++i) {
      // Only the stream's own volume and mute shape the mix, not the sink's: 1000 at volume 128
      // becomes 128000 / 255 = 501. A muted stream's samples are still taken from its queue, so it
      // keeps pace with time.
      if (!s->mute) it->second[i] += s->queue[i] * s->volume / kMaxVolume;
    }
    s->queue.erase(s->queue.begin(), s->queue.begin() + static_cast<std::ptrdiff_t>(take));
    // With 320 samples queued and 480 due, 320 are mixed, the rest stays silent and one underflow
    // is counted. The stream then pauses until write() has filled the prebuffer again.
    if (take < n) {
      ++s->underflows;
      s->playing = false;
    }
  }
  for (auto& [sink, samples] : mixed) {
    auto& out = played_[sink];
    for (std::int32_t v : samples) out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768, 32767)));
    for (const auto& [monitor, of] : monitorOf_) {
      // The last n samples of the record are those added in this step.
      if (of == sink) fed_[monitor].insert(fed_[monitor].end(), out.end() - static_cast<std::ptrdiff_t>(n), out.end());
    }
  }
  for (const AudioDevice& source : table_.sources) {
    // Failed streams do not count as readers, so a scripted feed is kept once its last live stream
    // has failed.
    const bool recorded = std::any_of(streams_.begin(), streams_.end(), [&](StreamState* s) {
      return s->capture && !s->failed && s->device == source.identifier;
    });
    auto& fed = fed_[source.identifier];
    if (!recorded) {
      // A monitor nobody records loses what its sink played; a scripted feed waits for a reader.
      if (source.isMonitor) fed.erase(fed.begin(), fed.begin() + static_cast<std::ptrdiff_t>(std::min(n, fed.size())));
      continue;
    }
    // A feed shorter than the step is filled up with silence, so capture keeps the clock's pace
    // even with nothing fed.
    std::vector<std::int16_t> block(n, 0);
    const std::size_t take = std::min(n, fed.size());
    std::copy_n(fed.begin(), take, block.begin());
    fed.erase(fed.begin(), fed.begin() + static_cast<std::ptrdiff_t>(take));
    // Muting comes after the samples were taken from the feed, so what was fed for that time is
    // lost rather than delayed.
    if (source.mute) std::fill(block.begin(), block.end(), 0);
    for (StreamState* s : streams_) {
      if (!s->capture || s->failed || s->device != source.identifier) continue;
      // Each live stream on the source gets the whole block, independent of the other readers.
      s->queue.insert(s->queue.end(), block.begin(), block.end());
      if (s->queue.size() > kCaptureQueueLimit) {
        // A queue of 15900 that receives 480 samples holds 16380, so the oldest 380 go and are
        // added to overflow.
        const std::size_t drop = s->queue.size() - kCaptureQueueLimit;
        s->queue.erase(s->queue.begin(), s->queue.begin() + static_cast<std::ptrdiff_t>(drop));
        s->overflow += drop;
      }
    }
  }
}

// An empty identifier resolves to the side's default. Unreachability is tested first, so an error
// set by failNextOpen() is not used up by an open that is refused anyway; otherwise the exchange
// makes it apply once.
bool FakeAudioService::openCheckLocked(Target side, const std::string& identifier, AudioError* error,
                                       std::string* resolved) {
  AudioError result = AudioError::None;
  *resolved = identifier.empty() ? (side == Target::Source ? table_.defaultSource : table_.defaultSink) : identifier;
  if (!reachable_) {
    result = AudioError::ConnectionRefused;
  } else if (nextOpenError_ != AudioError::None) {
    result = std::exchange(nextOpenError_, AudioError::None);
  } else if (!table_.find(side, *resolved)) {
    result = AudioError::NoEntity;
  }
  if (error) *error = result;
  return result == AudioError::None;
}

std::unique_ptr<CaptureStream> FakeAudioService::openCapture(const std::string& source, AudioError* error) {
  std::lock_guard lock(mutex_);
  // Advancing before the stream is listed keeps it from receiving samples of the time before it
  // opened.
  advanceLocked();
  std::string resolved;
  if (!openCheckLocked(Target::Source, source, error, &resolved)) return nullptr;
  auto* state = new StreamState;
  state->device = resolved;
  state->id = nextStreamId_++;
  streams_.push_back(state);
  return std::make_unique<FakeCaptureStream>(*this, state);
}

std::unique_ptr<PlaybackStream> FakeAudioService::openPlayback(const std::string& sink, AudioError* error) {
  std::lock_guard lock(mutex_);
  advanceLocked();
  std::string resolved;
  if (!openCheckLocked(Target::Sink, sink, error, &resolved)) return nullptr;
  auto* state = new StreamState;
  state->capture = false;
  state->device = resolved;
  // Capture and playback streams draw their ids from the same counter.
  state->id = nextStreamId_++;
  streams_.push_back(state);
  return std::make_unique<FakePlaybackStream>(*this, state);
}

void FakeAudioService::unregister(StreamState* stream) {
  std::lock_guard lock(mutex_);
  // The stream is still listed here, so samples due until now are played. Erasing and deleting
  // under the same lock keeps advanceLocked() from meeting a freed state.
  advanceLocked();
  std::erase(streams_, stream);
  delete stream;
}

std::vector<AudioDevice> FakeAudioService::devices(Target side, AudioError* error) {
  std::unique_lock lock(mutex_);
  awaitAnswerLocked(lock);
  // Read after the wait, so a held call reports the reachability at the time it is answered.
  if (error) *error = reachable_ ? AudioError::None : AudioError::ConnectionRefused;
  if (!reachable_) return {};
  return table_.visible(side);
}

bool FakeAudioService::volume(Target side, const std::string& identifier, int* volume) {
  std::unique_lock lock(mutex_);
  awaitAnswerLocked(lock);
  // A null output pointer fails just as an unknown device or an unreachable server does.
  AudioDevice* d = reachable_ && volume ? table_.find(side, identifier) : nullptr;
  if (d) *volume = d->volume;
  return d != nullptr;
}

bool FakeAudioService::setVolume(Target side, const std::string& identifier, int volume) {
  std::unique_lock lock(mutex_);
  awaitAnswerLocked(lock);
  // Values out of range are refused here, not clamped. The device must be found before the change,
  // which uses the result of find() unchecked; the lock stays held between the two.
  if (!reachable_ || volume < 0 || volume > kMaxVolume || !table_.find(side, identifier)) return false;
  changeLocked([&](AudioDeviceTable& t) { t.find(side, identifier)->volume = volume; }, lock);
  return true;
}

bool FakeAudioService::mute(Target side, const std::string& identifier, bool* mute) {
  std::unique_lock lock(mutex_);
  awaitAnswerLocked(lock);
  AudioDevice* d = reachable_ && mute ? table_.find(side, identifier) : nullptr;
  if (d) *mute = d->mute;
  return d != nullptr;
}

bool FakeAudioService::setMute(Target side, const std::string& identifier, bool mute) {
  std::unique_lock lock(mutex_);
  awaitAnswerLocked(lock);
  if (!reachable_ || !table_.find(side, identifier)) return false;
  // Setting the present value changes nothing, so no event is sent and the call still answers
  // true.
  changeLocked([&](AudioDeviceTable& t) { t.find(side, identifier)->mute = mute; }, lock);
  return true;
}

}  // namespace kst::platform::audio
