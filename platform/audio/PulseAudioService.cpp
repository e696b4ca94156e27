// The audio service on libpulse's threaded main loop. Every libpulse callback runs on the loop's
// thread with its lock held and only copies: device facts into the table, captured samples into
// the stream's queue, events into the outgoing queue. Listeners are called by a thread of our
// own, outside the loop's lock. A call from any other thread takes the loop's lock, sends its
// request and waits for the answer. The server is PULSE_SERVER or the user's; none is spawned,
// and a lost connection is made again by the next call.
#include <pthread.h>
#include <sched.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/audio/AudioDeviceTable.h"
#include "platform/audio/AudioService.h"

namespace kst::platform::audio {
namespace {

// One channel of 16-bit samples makes a frame exactly one std::int16_t, so the streams below turn
// bytes into samples by dividing by the sample size. The server converts between this and the
// device's own format.
constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, kSampleRateHz, 1};
// At 16 kHz this is 16000 / 1000 * 2 = 32 bytes. The division comes first, so it is exact only for
// a rate of whole kilohertz: 44100 would count 44 samples per ms.
constexpr std::uint32_t kBytesPerMs = kSampleRateHz / 1000 * sizeof(std::int16_t);
constexpr std::size_t kCaptureQueueLimit = kSampleRateHz;  // 1 s unread, then the oldest go
constexpr pa_usec_t kConnectTimeoutUs = 5 * PA_USEC_PER_SEC;

// Only the codes that callers can tell apart get a value of their own; every other failure, a
// timeout for instance, becomes Other.
AudioError errorFrom(int pulseError) {
  switch (pulseError) {
    case PA_OK: return AudioError::None;
    case PA_ERR_NOENTITY: return AudioError::NoEntity;
    case PA_ERR_ACCESS: return AudioError::AccessDenied;
    case PA_ERR_CONNECTIONREFUSED: return AudioError::ConnectionRefused;
    case PA_ERR_INVALID: return AudioError::Invalid;
    default: return AudioError::Other;
  }
}

// An absent list, a missing key and a value that is not valid UTF-8 all come back as an empty
// string, because pa_proplist_gets answers null for the last two.
std::string property(pa_proplist* properties, const char* key) {
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  return value ? value : "";
}

// Sinks and sources carry the same facts under different record types.
template <class Info>
AudioDevice deviceFrom(const Info& info, bool isMonitor) {
  AudioDevice d;
  // The cut name is also the key of known_ and of the table, so lookups by identifier must use the
  // text exactly as it was handed out here.
  d.identifier = cutOnCharacter(info.name ? info.name : "", kMaxDeviceTextBytes);
  // Falls back from the description to the name and then to an empty string, as either pointer may
  // be null.
  d.name = cutOnCharacter(info.description ? info.description : (info.name ? info.name : ""), kMaxDeviceTextBytes);
  d.isMonitor = isMonitor;
  // The loudest channel stands for the whole device: with the left at 30% and the right at 50%,
  // the 50% is reported. PA_VOLUME_NORM is the server's 100%.
  d.volume = fromServerVolume(pa_cvolume_max(&info.volume), PA_VOLUME_NORM);
  d.mute = info.mute != 0;
  d.bus = property(info.proplist, PA_PROP_DEVICE_BUS);
  d.vendorId = property(info.proplist, PA_PROP_DEVICE_VENDOR_ID);
  d.productId = property(info.proplist, PA_PROP_DEVICE_PRODUCT_ID);
  d.formFactor = property(info.proplist, PA_PROP_DEVICE_FORM_FACTOR);
  d.profile = property(info.proplist, PA_PROP_DEVICE_PROFILE_NAME);
  // Jack detection: the port knows whether it is plugged.
  d.hasJack = info.active_port && info.active_port->available != PA_PORT_AVAILABLE_UNKNOWN;
  return d;
}

AudioDevice deviceFrom(const pa_sink_info& info) { return deviceFrom(info, false); }
// The server links a monitor source to the sink it records; a source with a real input carries
// PA_INVALID_INDEX there.
AudioDevice deviceFrom(const pa_source_info& info) { return deviceFrom(info, info.monitor_of_sink != PA_INVALID_INDEX); }

class PulseAudioService;

// What the loop knows of one of our playback streams, for its volume and mute events.
struct OwnStream {
  // The id is the number we gave the stream and the one its events carry; the server's sink-input
  // index is only the key of the map that holds this record.
  std::uint32_t id = 0;
  std::string sink;
  // Volume and mute hold the last values reported to listeners. A new stream is taken to be at
  // full volume and unmuted, so the first report that differs from this raises an event.
  int volume = kMaxVolume;
  bool mute = false;
};

class PulseCaptureStream;
class PulsePlaybackStream;

// A playback target in ms, taken in 10 ms requests; playing starts once 20 ms are queued.
pa_buffer_attr playbackAttributes(std::uint32_t targetMs) {
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  // For a 40 ms target this gives tlength 40 * 32 = 1280 bytes, minreq 320 and prebuf 640. The
  // fields not set here keep the all-ones value.
  attr.tlength = targetMs * kBytesPerMs;
  attr.minreq = 10 * kBytesPerMs;
  attr.prebuf = 20 * kBytesPerMs;
  return attr;
}

class PulseAudioService final : public AudioService {
 public:
  PulseAudioService();
  ~PulseAudioService() override;

  std::vector<AudioDevice> devices(Target side, AudioError* error = nullptr) override;
  bool volume(Target side, const std::string& identifier, int* volume) override;
  bool setVolume(Target side, const std::string& identifier, int volume) override;
  bool mute(Target side, const std::string& identifier, bool* mute) override;
  bool setMute(Target side, const std::string& identifier, bool mute) override;
  std::unique_ptr<CaptureStream> openCapture(const std::string& source, AudioError* error) override;
  std::unique_ptr<PlaybackStream> openPlayback(const std::string& sink, AudioError* error) override;
  void addListener(AudioEventListener* listener) override;
  void removeListener(AudioEventListener* listener) override { hub_.remove(listener); }

  // For the streams.
  class Lock {
   public:
    // The loop's lock is recursive, so a thread that holds it already may take it again; a stream
    // destroyed inside a failed open relies on that. It must be held around every libpulse call on
    // the context or its streams.
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }

   private:
    pa_threaded_mainloop* loop_;
  };
  pa_threaded_mainloop* loop() { return loop_; }
  // Wakes every thread that waits on the loop, not just the one whose answer came, so each waiter
  // has to check its own condition again in a loop.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // Waits for an operation; under the loop's lock. True when it completed.
  bool wait(pa_operation* operation);
  // Erasing an index that was not remembered does nothing, which covers a stream that closes
  // before it became ready.
  void forgetStream(std::uint32_t sinkInput) { ownStreams_.erase(sinkInput); }
  void rememberStream(std::uint32_t sinkInput, OwnStream stream) { ownStreams_[sinkInput] = std::move(stream); }
  pa_context* context() { return context_; }
  bool connectedLocked();
  std::uint32_t nextStreamId() { return nextStreamId_++; }
  void pushEvents(std::vector<AudioEvent> events);

 private:
  // Collects one list answer while refreshLocked waits. It lives on that caller's stack, and the
  // callbacks reach it through their user pointer.
  struct Listing {
    PulseAudioService* self;
    std::vector<AudioDevice> devices;
    std::map<std::string, std::pair<std::uint32_t, std::uint8_t>> known;  // identifier -> index, channels
    bool done = false;
  };
  struct Result {
    PulseAudioService* self;
    bool success = false;
    bool done = false;
  };

  void dispatchLoop();
  // Reads the whole table again; under the loop's lock. False when the connection is gone.
  bool refreshLocked(bool quiet = false);
  void applyLocked(const AudioDeviceTable& next, bool quiet = false);
  void lostConnectionLocked();
  // Tells the listeners once that a connection that was ready ended.
  void serverLostLocked();
  bool setVolumeLocked(Target side, const std::string& identifier, int volume);
  bool setMuteLocked(Target side, const std::string& identifier, bool mute);

  static void onContextState(pa_context* context, void* user);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* user);
  template <class Info>
  static void onListed(pa_context*, const Info* info, int eol, void* user);
  template <class Info>
  static void onChanged(pa_context*, const Info* info, int eol, void* user);
  static void onServerInfo(pa_context*, const pa_server_info* info, void* user);
  static void onServerListed(pa_context*, const pa_server_info* info, void* user);
  static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* user);
  static void onSuccess(pa_context*, int success, void* user);
  static void raiseLoopPriority(pa_threaded_mainloop* loop);

  // Null when the loop could not be made or started. Public calls test it before taking the lock
  // and then answer as with no server.
  pa_threaded_mainloop* loop_ = nullptr;
  // Guarded by the loop's lock:
  pa_context* context_ = nullptr;
  bool ready_ = false;  // context_ reached the ready state and has not failed since
  AudioDeviceTable table_;
  // Volume requests need the index and the channel count, and a removal event names a device by
  // index alone; the device table is searched by identifier, so both are kept here beside it.
  std::map<std::string, std::pair<std::uint32_t, std::uint8_t>> known_[2];  // per side: index, channels
  std::map<std::uint32_t, OwnStream> ownStreams_;                          // by sink-input index
  bool subscribed_ = false;
  bool everConnected_ = false;
  std::uint32_t nextStreamId_ = 1;

  AudioEventHub hub_;
  // Taken for short moments while the loop's lock is held. The dispatcher must therefore not ask
  // for the loop's lock while holding this one, or the two threads could block each other.
  std::mutex queueMutex_;  // guards queue_ and stop_
  std::condition_variable queueChanged_;
  std::deque<AudioEvent> queue_;
  bool stop_ = false;
  std::thread dispatcher_;
};

// Anything that is not a source lands on index 1, the sinks' entry of known_.
int sideIndex(Target side) { return side == Target::Source ? 0 : 1; }

// A stream's latency from the server's latest timing facts, asked for again at every call and
// not waited for, so they are at most one call old. Not the library's interpolated estimate: that
// one read 0 while a new stream waited seconds for an idle sink and while a starved sink played
// nothing. Everything under the loop's lock.
class StreamTiming {
 public:
  explicit StreamTiming(PulseAudioService& service) : service_(service) {}
  // Playback: how long a sample written now waits before it is heard. Record: how long ago the
  // newest sample was taken, negative on a sink's monitor (it hears a sample when the sink takes
  // it, which is that long before the sink plays it).
  std::int64_t latencyUs(pa_stream* stream, bool playback) {
    // Timing facts exist only for a running stream, so one that is still connecting or has failed
    // reports 0.
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return 0;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream);
    // With no facts yet, or with an index the library marks as unreliable, there is nothing to
    // compute from, so this one call waits for the server. Later calls use the facts at hand and
    // only ask for newer ones.
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt) {
      if (!update(stream, true) || !(timing = pa_stream_get_timing_info(stream))) return 0;
    } else {
      update(stream, false);
    }
    // The indexes count bytes, and bytes * 1000 / 32 gives microseconds: 1280 bytes queued are
    // 40000 us. The difference turns negative when the reader has run past the writer, hence the
    // clamps to 0 below.
    const std::int64_t buffered = (timing->write_index - timing->read_index) * 1000 / kBytesPerMs;
    const auto sink = static_cast<std::int64_t>(timing->sink_usec);
    // On a monitor with 10 ms buffered, no source latency and a sink latency of 30 ms, the result
    // is 0 + 10000 - 30000 = -20000 us.
    if (!playback) return static_cast<std::int64_t>(timing->source_usec) + std::max<std::int64_t>(0, buffered) - sink;
    // Time passed since the facts were taken: the sink played on, and took from the stream only
    // while the stream was playing (not while it waits to start or is starved).
    const auto age = static_cast<std::int64_t>(pa_timeval_age(&timing->timestamp));
    // The age comes off the whole sum while the stream plays: 40000 us queued, 10000 in the sink
    // and facts 30000 old leave 20000.
    if (timing->playing) return std::max<std::int64_t>(0, std::max<std::int64_t>(0, buffered) + sink - age);
    // A stream that is not playing keeps its queue, so the age can only use up the sink's part:
    // the same 40000, 10000 and 30000 now give 40000 + 0.
    return std::max<std::int64_t>(0, buffered) + std::max<std::int64_t>(0, sink - age);
  }
  // Before the stream goes.
  void cancel() {
    // Cancelling keeps a late answer from calling back for a stream that is being torn down. The
    // unref then gives up the reference update() kept.
    if (!pending_) return;
    pa_operation_cancel(pending_);
    pa_operation_unref(pending_);
    pending_ = nullptr;
  }

 private:
  // Asks for fresh facts, one request at a time; waits for them only when `wait`.
  bool update(pa_stream* stream, bool wait) {
    // A request still on its way is enough for a caller that does not wait, so quick repeated
    // calls do not pile up requests. Otherwise the old handle is released first; if that request
    // is still running, its callback merely signals the loop.
    if (pending_) {
      if (!wait && pa_operation_get_state(pending_) == PA_OPERATION_RUNNING) return true;
      pa_operation_unref(pending_);
      pending_ = nullptr;
    }
    pa_operation* operation = pa_stream_update_timing_info(
        stream, [](pa_stream*, int, void* user) { static_cast<PulseAudioService*>(user)->signal(); }, &service_);
    // The reference passes to wait(), which releases it, so it must not be stored in pending_ as
    // well.
    if (wait) return service_.wait(operation);
    pending_ = operation;
    return operation != nullptr;
  }

  PulseAudioService& service_;
  pa_operation* pending_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Streams

// Under the loop's lock, right after the connect request: waits until the stream runs and
// names the device it runs on.
bool waitStreamReady(pa_threaded_mainloop* loop, pa_stream* stream, std::string* device) {
  for (;;) {
    // The state is read before each wait because the change may already have happened, and because
    // a signal meant for another caller wakes this one too. The stream's state callback sends the
    // signal that ends the wait.
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop);
  }
  // The name comes from the server, so a stream opened on the default device learns here which
  // device it got.
  const char* name = pa_stream_get_device_name(stream);
  *device = name ? name : "";
  return true;
}

class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(PulseAudioService& service, pa_stream* stream)
      : service_(service), stream_(stream), timing_(service) {
    // Set before the stream is connected, so that no state change or sample is missed; waitReady
    // would otherwise have nothing to wake it. The stream holds a raw pointer to this object from
    // here on.
    pa_stream_set_read_callback(stream_, &PulseCaptureStream::onRead, this);
    pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  }
  ~PulseCaptureStream() override {
    PulseAudioService::Lock lock(service_.loop());
    // The callbacks go first because disconnecting changes the stream's state, which would call
    // onState on an object that is being destroyed. The loop's lock keeps the loop's thread out
    // for the whole teardown, and the service must still be alive to provide it.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    timing_.cancel();
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  // Under the loop's lock, right after the connect request.
  bool waitReady() {
    return waitStreamReady(service_.loop(), stream_, &source_);
  }

  // Takes what is queued and returns at once, possibly with fewer samples than asked for or with
  // 0; the rest of the span is left as it was. Only the queue's own mutex is taken, so a reader
  // does not wait behind a request that holds the loop's lock.
  std::size_t read(std::span<std::int16_t> out) override {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(out.size(), queue_.size());
    std::copy_n(queue_.begin(), n, out.begin());
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::size_t available() override {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::int64_t latencyUs() override {
    PulseAudioService::Lock lock(service_.loop());
    return timing_.latencyUs(stream_, false);
  }
  std::string source() override { return source_; }
  // Set on the loop's thread and read here without a lock, hence the atomic. Nothing resets it: a
  // failed stream has to be replaced by a new one.
  bool failed() override { return failed_.load(); }
  std::uint64_t overflowSamples() override {
    std::lock_guard lock(mutex_);
    return overflow_;
  }

 private:
  static void onRead(pa_stream* stream, std::size_t, void* user) {
    auto* self = static_cast<PulseCaptureStream*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      // An empty buffer must not be dropped, so this leaves before pa_stream_drop. A null pointer
      // with a size above 0 is different: that is a hole, and it has to be dropped like data.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t samples = bytes / sizeof(std::int16_t);
      {
        std::lock_guard lock(self->mutex_);
        if (data) {
          const auto* in = static_cast<const std::int16_t*>(data);
          // The samples are copied because the server's buffer is valid only until pa_stream_drop.
          // The loop's lock is already held here and mutex_ comes second; the reader takes mutex_
          // alone, so the two cannot deadlock.
          self->queue_.insert(self->queue_.end(), in, in + samples);
        } else {
          self->queue_.insert(self->queue_.end(), samples, 0);  // a hole: the server lost samples
        }
        // With a limit of 16000, a queue of 15900 that receives 320 samples grows to 16220; the
        // oldest 220 go and are added to overflow_. The reader thus falls at most one second
        // behind and can see how much it lost.
        if (self->queue_.size() > kCaptureQueueLimit) {
          const std::size_t drop = self->queue_.size() - kCaptureQueueLimit;
          self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<std::ptrdiff_t>(drop));
          self->overflow_ += drop;
        }
      }
      pa_stream_drop(stream);
    }
  }
  static void onState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseCaptureStream*>(user);
    // PA_STREAM_IS_GOOD holds while the stream connects and while it runs, so only an ended or
    // broken stream counts as failed.
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->failed_ = true;
    self->service_.signal();
  }

  PulseAudioService& service_;
  pa_stream* stream_;
  std::string source_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // guards queue_ and overflow_: the loop fills, the reader takes
  std::deque<std::int16_t> queue_;
  std::uint64_t overflow_ = 0;
  StreamTiming timing_;  // under the loop's lock
};

class PulsePlaybackStream final : public PlaybackStream {
 public:
  PulsePlaybackStream(PulseAudioService& service, pa_stream* stream, std::uint32_t id)
      : service_(service), stream_(stream), id_(id), timing_(service) {
    pa_stream_set_state_callback(stream_, &PulsePlaybackStream::onState, this);
    pa_stream_set_underflow_callback(stream_, &PulsePlaybackStream::onUnderflow, this);
  }
  ~PulsePlaybackStream() override {
    PulseAudioService::Lock lock(service_.loop());
    // The record goes while the lock is held, so an answer about this sink input that arrives
    // later finds no stream in onSinkInput and is ignored.
    service_.forgetStream(sinkInput_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    timing_.cancel();
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  bool waitReady() {
    if (!waitStreamReady(service_.loop(), stream_, &sink_)) return false;
    // The server assigns the index while connecting, so it can be read only now. Remembering it
    // here, before the lock is released, lets onSubscription recognise the stream's events from
    // the start.
    sinkInput_ = pa_stream_get_index(stream_);
    service_.rememberStream(sinkInput_, OwnStream{id_, sink_});
    return true;
  }

  std::uint32_t id() override { return id_; }
  std::size_t write(std::span<const std::int16_t> samples) override {
    PulseAudioService::Lock lock(service_.loop());
    if (failed_) return 0;
    const std::size_t room = writableLocked();
    // Writes no more than the server asked for and returns that count, so the caller must offer
    // the remainder again. 0 means full, failed or nothing given; failed() tells the failure
    // apart.
    const std::size_t n = std::min(room, samples.size());
    if (n == 0) return 0;
    // With no free callback given, the library copies the samples, so the caller may reuse its
    // buffer as soon as this returns.
    if (pa_stream_write(stream_, samples.data(), n * sizeof(std::int16_t), nullptr, 0, PA_SEEK_RELATIVE) < 0) return 0;
    return n;
  }
  std::size_t writable() override {
    PulseAudioService::Lock lock(service_.loop());
    return failed_ ? 0 : writableLocked();
  }
  bool setTargetMs(int milliseconds) override {
    // The range is checked before the lock is taken. Within it the byte count stays small: 2000 ms
    // are 64000 bytes.
    if (milliseconds < 10 || milliseconds > 2000) return false;
    PulseAudioService::Lock lock(service_.loop());
    if (failed_) return false;
    pa_buffer_attr attr = playbackAttributes(static_cast<std::uint32_t>(milliseconds));
    // The answer is written into this stack object. That works because wait() returns only when
    // the operation is no longer running, so no callback can reach it afterwards.
    Done done{&service_};
    return service_.wait(pa_stream_set_buffer_attr(stream_, &attr, &onSuccessStream, &done)) && done.success;
  }
  std::int64_t latencyUs() override {
    PulseAudioService::Lock lock(service_.loop());
    return failed_ ? 0 : timing_.latencyUs(stream_, true);
  }
  std::string sink() override { return sink_; }
  bool failed() override { return failed_.load(); }
  std::uint64_t underflows() override { return underflows_.load(); }

  bool volume(int* volume) override {
    int v = 0;
    bool m = false;
    if (!volume || !read(&v, &m)) return false;
    *volume = v;
    return true;
  }
  bool mute(bool* mute) override {
    int v = 0;
    bool m = false;
    if (!mute || !read(&v, &m)) return false;
    *mute = m;
    return true;
  }
  // Changes the volume of this stream alone, not the sink's. The new value is not stored here: the
  // server's change event brings it back through onSinkInput, so listeners hear of our own changes
  // too.
  bool setVolume(int volume) override {
    if (volume < 0 || volume > kMaxVolume) return false;
    PulseAudioService::Lock lock(service_.loop());
    if (failed_ || !service_.connectedLocked()) return false;
    pa_cvolume cv;
    pa_cvolume_set(&cv, kSpec.channels, toServerVolume(volume, PA_VOLUME_NORM));
    Done done{&service_};
    return service_.wait(pa_context_set_sink_input_volume(service_.context(), sinkInput_, &cv, &onSuccess, &done)) &&
           done.success;
  }
  bool setMute(bool mute) override {
    PulseAudioService::Lock lock(service_.loop());
    if (failed_ || !service_.connectedLocked()) return false;
    Done done{&service_};
    return service_.wait(pa_context_set_sink_input_mute(service_.context(), sinkInput_, mute, &onSuccess, &done)) &&
           done.success;
  }

 private:
  struct Done {
    PulseAudioService* service;
    bool success = false;
    int volume = 0;
    bool mute = false;
  };
  std::size_t writableLocked() {
    const std::size_t bytes = pa_stream_writable_size(stream_);
    // The library reports an error as the largest size_t, which must not be taken for a huge
    // amount of room.
    return bytes == static_cast<std::size_t>(-1) ? 0 : bytes / sizeof(std::int16_t);
  }
  bool read(int* volume, bool* mute) {
    PulseAudioService::Lock lock(service_.loop());
    if (failed_ || !service_.connectedLocked()) return false;
    Done done{&service_};
    // Both conditions are needed: an operation can complete without any record, for example when
    // the sink input is gone, and then success stays false.
    if (!service_.wait(pa_context_get_sink_input_info(service_.context(), sinkInput_, &onInfo, &done)) || !done.success) {
      return false;
    }
    *volume = done.volume;
    *mute = done.mute;
    return true;
  }
  static void onSuccess(pa_context*, int success, void* user) {
    auto* done = static_cast<Done*>(user);
    done->success = success != 0;
    done->service->signal();
  }
  static void onInfo(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
    auto* done = static_cast<Done*>(user);
    // The library calls once with the record and once more to mark the end, with a negative eol on
    // error. The waiter is signalled only at that last call.
    if (info) {
      done->success = true;
      done->volume = fromServerVolume(pa_cvolume_max(&info->volume), PA_VOLUME_NORM);
      done->mute = info->mute != 0;
    }
    if (eol) done->service->signal();
  }
  static void onState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulsePlaybackStream*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->failed_ = true;
    self->service_.signal();
  }
  static void onSuccessStream(pa_stream*, int success, void* user) {
    auto* done = static_cast<Done*>(user);
    done->success = success != 0;
    done->service->signal();
  }
  static void onUnderflow(pa_stream*, void* user) { ++static_cast<PulsePlaybackStream*>(user)->underflows_; }

  PulseAudioService& service_;
  pa_stream* stream_;
  const std::uint32_t id_;
  std::uint32_t sinkInput_ = PA_INVALID_INDEX;
  std::string sink_;
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> underflows_{0};
  StreamTiming timing_;  // under the loop's lock
};

// ---------------------------------------------------------------------------------------------
// Service

PulseAudioService::PulseAudioService() : loop_(pa_threaded_mainloop_new()) {
  if (loop_) {
    pa_threaded_mainloop_set_name(loop_, "audio_service");
    // When the thread does not start, the loop is freed and loop_ becomes null, the same state as
    // when it could not be created. No connection is made here; the first call that needs one
    // makes it.
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  dispatcher_ = std::thread([this] { dispatchLoop(); });
}

PulseAudioService::~PulseAudioService() {
  {
    // The flag is set under the mutex so that the dispatcher cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard lock(queueMutex_);
    stop_ = true;
  }
  queueChanged_.notify_all();
  // The dispatcher ends before the loop is touched, so no listener is called during the rest of
  // the teardown. Events still queued are discarded.
  dispatcher_.join();
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  if (context_) {
    // Without this, disconnecting would run onContextState and push events for a service that is
    // going away.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The lock has to be released first: stopping joins the loop's thread, which needs the lock to
  // finish.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// The device threads run real-time and take this loop's lock to write and read, and the
// samples they write reach the server only through this thread: at normal priority on a busy
// machine it holds them back (and holds the lock while preempted), so it asks for the same
// scheduling; where that is not allowed it keeps the normal priority. Asked from the context
// callbacks that run on the loop thread: the first one runs inside pa_context_connect on the
// caller's thread, which must keep its own scheduling (threads it starts would inherit it).
void PulseAudioService::raiseLoopPriority(pa_threaded_mainloop* loop) {
  thread_local bool raised = false;
  // The flag belongs to the thread, so the request is made once even when it is refused, and later
  // state changes cost only this test.
  if (raised || !loop || !pa_threaded_mainloop_in_thread(loop)) return;
  raised = true;
  sched_param param{};
  // Linux has 99 as the highest FIFO priority, so 98 is asked for. If the query fails it returns
  // -1, and the max keeps the value at 1, a valid priority.
  param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 1);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void PulseAudioService::dispatchLoop() {
  pthread_setname_np(pthread_self(), "audio_events");
  std::unique_lock lock(queueMutex_);
  for (;;) {
    queueChanged_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    // Takes the whole queue in one batch, in the order the events were pushed.
    std::vector<AudioEvent> events(queue_.begin(), queue_.end());
    queue_.clear();
    // Listeners run without the queue's mutex, so a slow one does not hold up the loop's thread in
    // pushEvents, and events pushed meanwhile go into the next batch.
    lock.unlock();
    hub_.deliver(events);
    lock.lock();
  }
}

void PulseAudioService::pushEvents(std::vector<AudioEvent> events) {
  if (events.empty()) return;
  {
    std::lock_guard lock(queueMutex_);
    queue_.insert(queue_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  queueChanged_.notify_one();
}

// Takes over the caller's reference and releases it. A null operation, meaning the request could
// not be sent, counts as a failure, and so does one cancelled because its connection ended. The
// lock is released while waiting, so anything read from the service before the call may have
// changed after it. Not for the loop's own thread, which would wait for itself.
bool PulseAudioService::wait(pa_operation* operation) {
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

void PulseAudioService::onContextState(pa_context* context, void* user) {
  auto* self = static_cast<PulseAudioService*>(user);
  raiseLoopPriority(self->loop_);
  // Listeners learn at once that the devices went with the server; the next call reconnects.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && context == self->context_) {
    self->serverLostLocked();
    self->applyLocked(AudioDeviceTable{});
  }
  self->signal();
}

void PulseAudioService::lostConnectionLocked() {
  if (!context_) return;
  // Detaching first keeps onContextState from running for a disconnect we make ourselves; what it
  // would report is done at the end of this method.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  subscribed_ = false;
  // Sink-input and device indexes are the server's numbers for this connection, so none of them
  // may be looked up after a new one is made.
  ownStreams_.clear();
  known_[0].clear();
  known_[1].clear();
  serverLostLocked();
  applyLocked(AudioDeviceTable{});  // every device is gone for our listeners
}

void PulseAudioService::serverLostLocked() {
  // An attempt that never reached the ready state reports nothing, and a loss already reported by
  // onContextState is not reported again when the old context is cleaned up.
  if (!ready_) return;
  ready_ = false;
  pushEvents({AudioEvent{AudioEvent::Kind::ServerLost, Target::Sink, ""}});
}

// Reuses a ready connection or makes a new one and waits for it, then subscribes and reads the
// table. The lock is released during each wait, so callers must read context_ and the table afresh
// after this returns.
bool PulseAudioService::connectedLocked() {
  if (!loop_) return false;
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  // Clears away a failed context, if there is one, before its pointer is overwritten.
  lostConnectionLocked();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kstplugin audio");
  if (!context_) return false;
  pa_context_set_state_callback(context_, &PulseAudioService::onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    lostConnectionLocked();
    return false;
  }
  // A server that never answers must not hang the caller.
  bool timedOut = false;
  struct Timer {
    PulseAudioService* self;
    bool* timedOut;
  } timer{this, &timedOut};
  // Fires on the loop's thread after five seconds and only sets the flag and signals; the waiting
  // thread then sees the flag and gives up.
  pa_time_event* deadline = pa_context_rttime_new(
      context_, pa_rtclock_now() + kConnectTimeoutUs,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* t = static_cast<Timer*>(user);
        *t->timedOut = true;
        t->self->signal();
      },
      &timer);
  // The wait lets other callers in: one of them may replace or drop this context meanwhile.
  pa_context* const connecting = context_;
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  while (context_ == connecting && (state = pa_context_get_state(context_)) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(state) && !timedOut) {
    pa_threaded_mainloop_wait(loop_);
  }
  // The timer's callback points into this stack frame, so it must be freed on every way out after
  // the wait. It goes through the loop's interface because the context may be gone by now.
  if (deadline) pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
  // Another caller replaced the context during the wait, so its outcome is the answer here.
  // Carrying on would subscribe a second time or tear down the connection it made.
  if (context_ != connecting) return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
  if (state != PA_CONTEXT_READY) {
    lostConnectionLocked();
    return false;
  }
  ready_ = true;
  pa_context_set_subscribe_callback(context_, &PulseAudioService::onSubscription, this);
  Result subscribed{this};
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT);
  // Subscribing comes before the table is read, so a change that falls between the two still
  // arrives as an event. In the other order it would be lost until the next refresh.
  subscribed_ = wait(pa_context_subscribe(context_, mask, &PulseAudioService::onSuccess, &subscribed)) && subscribed.success;
  // The first table is the server's state, not a change; after a lost connection it is.
  const bool first = !everConnected_;
  // Set before the refresh, so if that first read fails, the next connection already reports its
  // devices as new.
  everConnected_ = true;
  if (!refreshLocked(first)) return false;
  return true;
}

void PulseAudioService::onSuccess(pa_context*, int success, void* user) {
  auto* result = static_cast<Result*>(user);
  result->success = success != 0;
  result->done = true;
  result->self->signal();
}

template <class Info>
void PulseAudioService::onListed(pa_context*, const Info* info, int eol, void* user) {
  auto* listing = static_cast<Listing*>(user);
  if (info) {
    AudioDevice device = deviceFrom(*info);
    // The channel count is stored because a later volume change must give the server one value per
    // channel.
    listing->known[device.identifier] = {info->index, info->channel_map.channels};
    listing->devices.push_back(std::move(device));
  }
  if (eol) {
    listing->done = true;
    listing->self->signal();
  }
}

void PulseAudioService::onServerInfo(pa_context*, const pa_server_info* info, void* user) {
  auto* self = static_cast<PulseAudioService*>(user);
  if (info) {
    // The change is made on a copy because applyLocked finds the events by comparing the new table
    // with table_; editing table_ directly would leave no difference to report.
    AudioDeviceTable next = self->table_;
    next.defaultSink = info->default_sink_name ? info->default_sink_name : "";
    next.defaultSource = info->default_source_name ? info->default_source_name : "";
    self->applyLocked(next);
  }
  self->signal();
}

struct ServerListing {
  PulseAudioService* self;
  std::string defaultSink, defaultSource;
};

// Unlike onServerInfo, this only notes the defaults for refreshLocked, which applies them together
// with both device lists as one change.
void PulseAudioService::onServerListed(pa_context*, const pa_server_info* info, void* user) {
  auto* listing = static_cast<ServerListing*>(user);
  if (info) {
    listing->defaultSink = info->default_sink_name ? info->default_sink_name : "";
    listing->defaultSource = info->default_source_name ? info->default_source_name : "";
  }
  listing->self->signal();
}

bool PulseAudioService::refreshLocked(bool quiet) {
  Listing sinks{this, {}, {}}, sources{this, {}, {}};
  ServerListing server{this, {}, {}};
  // Each wait lets another caller in, which may have dropped the connection meanwhile.
  if (!context_ || !wait(pa_context_get_server_info(context_, &PulseAudioService::onServerListed, &server)) ||
      !context_ || !wait(pa_context_get_sink_info_list(context_, &onListed<pa_sink_info>, &sinks)) ||
      !context_ || !wait(pa_context_get_source_info_list(context_, &onListed<pa_source_info>, &sources))) {
    // A refused or interrupted request is treated as a lost connection, so the next call starts
    // with a fresh one.
    lostConnectionLocked();
    return false;
  }
  // Built only once all three answers are in, so listeners are not shown a new default next to an
  // old device list.
  AudioDeviceTable next;
  next.sinks = std::move(sinks.devices);
  next.sources = std::move(sources.devices);
  next.defaultSink = std::move(server.defaultSink);
  next.defaultSource = std::move(server.defaultSource);
  known_[sideIndex(Target::Sink)] = std::move(sinks.known);
  known_[sideIndex(Target::Source)] = std::move(sources.known);
  applyLocked(next, quiet);
  return true;
}

void PulseAudioService::applyLocked(const AudioDeviceTable& next, bool quiet) {
  // The difference has to be taken before table_ is overwritten. With quiet set, the table changes
  // all the same and only the events are left out.
  auto events = diffDeviceTables(table_, next);
  table_ = next;
  if (!quiet) pushEvents(std::move(events));
}

template <class Info>
void PulseAudioService::onChanged(pa_context*, const Info* info, int, void* user) {
  auto* self = static_cast<PulseAudioService*>(user);
  // A null record marks the end of the answer, or a device that vanished before it could be
  // described; in that case the removal event takes care of the table.
  if (!info) return;
  constexpr Target side = std::is_same_v<Info, pa_sink_info> ? Target::Sink : Target::Source;
  AudioDevice device = deviceFrom(*info);
  self->known_[sideIndex(side)][device.identifier] = {info->index, info->channel_map.channels};
  AudioDeviceTable next = self->table_;
  // One path serves both new and changed devices: a known identifier is overwritten in place and
  // an unknown one is appended.
  if (AudioDevice* existing = next.find(side, device.identifier)) {
    *existing = std::move(device);
  } else {
    next.side(side).push_back(std::move(device));
  }
  self->applyLocked(next);
}

void PulseAudioService::onSinkInput(pa_context*, const pa_sink_input_info* info, int, void* user) {
  auto* self = static_cast<PulseAudioService*>(user);
  if (!info) return;
  auto it = self->ownStreams_.find(info->index);
  // The stream may have closed between the request and this answer.
  if (it == self->ownStreams_.end()) return;
  OwnStream& own = it->second;
  std::vector<AudioEvent> events;
  const int volume = fromServerVolume(pa_cvolume_max(&info->volume), PA_VOLUME_NORM);
  // The stored value is updated together with the event, so a repeated report raises nothing. A
  // report that changes only the mute state raises just MuteChanged.
  if (volume != own.volume) {
    own.volume = volume;
    AudioEvent e{AudioEvent::Kind::VolumeChanged, Target::Stream, own.sink, own.id};
    e.volume = volume;
    events.push_back(e);
  }
  if ((info->mute != 0) != own.mute) {
    own.mute = info->mute != 0;
    AudioEvent e{AudioEvent::Kind::MuteChanged, Target::Stream, own.sink, own.id};
    e.mute = own.mute;
    events.push_back(e);
  }
  self->pushEvents(std::move(events));
}

void PulseAudioService::onSubscription(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                       void* user) {
  auto* self = static_cast<PulseAudioService*>(user);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Requests made on the loop's thread cannot be waited for, so only our reference is dropped. The
  // library keeps the operation alive until its callback has run.
  auto unref = [](pa_operation* op) {
    if (op) pa_operation_unref(op);
  };
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    unref(pa_context_get_server_info(context, &PulseAudioService::onServerInfo, self));
    return;
  }
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    // Streams of other programs raise these events as well; only a change to one of ours is worth
    // a request.
    if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && self->ownStreams_.count(index)) {
      unref(pa_context_get_sink_input_info(context, index, &PulseAudioService::onSinkInput, self));
    }
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  const Target side = facility == PA_SUBSCRIPTION_EVENT_SINK ? Target::Sink : Target::Source;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    auto& known = self->known_[sideIndex(side)];
    // A removed device can no longer be asked for its name, so the identifier is found from the
    // index kept in known_.
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& entry) { return entry.second.first == index; });
    if (it == known.end()) return;
    // Copied before the erase, which destroys the key it comes from.
    const std::string identifier = it->first;
    known.erase(it);
    AudioDeviceTable next = self->table_;
    std::erase_if(next.side(side), [&](const AudioDevice& d) { return d.identifier == identifier; });
    self->applyLocked(next);
    return;
  }
  if (side == Target::Sink) {
    unref(pa_context_get_sink_info_by_index(context, index, &onChanged<pa_sink_info>, self));
  } else {
    unref(pa_context_get_source_info_by_index(context, index, &onChanged<pa_source_info>, self));
  }
}

void PulseAudioService::addListener(AudioEventListener* listener) {
  // Registered before connecting, so it misses nothing that follows, and it stays registered when
  // no server answers. Any later call that connects starts its events.
  hub_.add(listener);
  if (!loop_) return;
  Lock lock(loop_);
  connectedLocked();  // events flow only while connected
}

std::vector<AudioDevice> PulseAudioService::devices(Target side, AudioError* error) {
  AudioError ignored;
  if (!error) error = &ignored;
  *error = AudioError::ConnectionRefused;
  if (!loop_) return {};
  Lock lock(loop_);
  if (!connectedLocked()) return {};
  // The table is read again for every query instead of trusting the events so far. Differences
  // found on the way are pushed to the listeners like any other change.
  if (!refreshLocked()) {
    *error = AudioError::Other;
    return {};
  }
  *error = AudioError::None;
  return table_.visible(side);
}

bool PulseAudioService::volume(Target side, const std::string& identifier, int* volume) {
  if (!loop_ || !volume) return false;
  Lock lock(loop_);
  if (!connectedLocked() || !refreshLocked()) return false;
  const AudioDevice* d = table_.find(side, identifier);
  // An unknown identifier leaves the caller's value untouched and answers false.
  if (d) *volume = d->volume;
  return d != nullptr;
}

bool PulseAudioService::mute(Target side, const std::string& identifier, bool* mute) {
  if (!loop_ || !mute) return false;
  Lock lock(loop_);
  if (!connectedLocked() || !refreshLocked()) return false;
  const AudioDevice* d = table_.find(side, identifier);
  if (d) *mute = d->mute;
  return d != nullptr;
}

bool PulseAudioService::setVolume(Target side, const std::string& identifier, int volume) {
  if (!loop_ || volume < 0 || volume > kMaxVolume) return false;
  Lock lock(loop_);
  if (!connectedLocked()) return false;
  return setVolumeLocked(side, identifier, volume);
}

bool PulseAudioService::setVolumeLocked(Target side, const std::string& identifier, int volume) {
  auto& known = known_[sideIndex(side)];
  auto it = known.find(identifier);
  // A device that appeared a moment ago may not be known yet, so the list is read once more before
  // giving up.
  if (it == known.end()) {
    if (!refreshLocked()) return false;
    it = known.find(identifier);
    if (it == known.end()) return false;
  }
  pa_cvolume cv;
  // Gives all channels the same volume. The max guards against a count of 0, which pa_cvolume_set
  // does not accept.
  pa_cvolume_set(&cv, std::max<std::uint8_t>(it->second.second, 1), toServerVolume(volume, PA_VOLUME_NORM));
  Result result{this};
  pa_operation* op = side == Target::Sink
                         ? pa_context_set_sink_volume_by_index(context_, it->second.first, &cv, &onSuccess, &result)
                         : pa_context_set_source_volume_by_index(context_, it->second.first, &cv, &onSuccess, &result);
  return wait(op) && result.success;
}

bool PulseAudioService::setMute(Target side, const std::string& identifier, bool mute) {
  if (!loop_) return false;
  Lock lock(loop_);
  if (!connectedLocked()) return false;
  return setMuteLocked(side, identifier, mute);
}

bool PulseAudioService::setMuteLocked(Target side, const std::string& identifier, bool mute) {
  // Muting goes by name, so unlike a volume change it needs no index or channel count from known_.
  // The server refuses a name it does not know, and success stays false.
  Result result{this};
  pa_operation* op = side == Target::Sink
                         ? pa_context_set_sink_mute_by_name(context_, identifier.c_str(), mute, &onSuccess, &result)
                         : pa_context_set_source_mute_by_name(context_, identifier.c_str(), mute, &onSuccess, &result);
  return wait(op) && result.success;
}

std::unique_ptr<CaptureStream> PulseAudioService::openCapture(const std::string& source, AudioError* error) {
  AudioError ignored;
  if (!error) error = &ignored;
  *error = AudioError::ConnectionRefused;
  if (!loop_) return nullptr;
  Lock lock(loop_);
  if (!connectedLocked()) return nullptr;
  pa_stream* stream = pa_stream_new(context_, "capture", &kSpec, nullptr);
  if (!stream) {
    *error = errorFrom(pa_context_errno(context_));
    return nullptr;
  }
  // The object owns the stream from here, so each failing return below disconnects and releases it
  // through the destructor. It is declared after the lock and thus destroyed while the lock is
  // still held.
  auto capture = std::make_unique<PulseCaptureStream>(*this, stream);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  // Asks for fragments of 320 bytes, so onRead gets samples about every 10 ms.
  attr.fragsize = 10 * kBytesPerMs;
  // ADJUST_LATENCY lets the server tune the device to the requested fragment size. A source given
  // by name is pinned, so the stream fails when that source goes instead of moving to another;
  // without a name the server chooses and may move it.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                              PA_STREAM_INTERPOLATE_TIMING |
                                              (source.empty() ? 0 : PA_STREAM_DONT_MOVE));
  if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0 ||
      !capture->waitReady()) {
    *error = errorFrom(pa_context_errno(context_));
    return nullptr;
  }
  *error = AudioError::None;
  return capture;
}

std::unique_ptr<PlaybackStream> PulseAudioService::openPlayback(const std::string& sink, AudioError* error) {
  AudioError ignored;
  if (!error) error = &ignored;
  *error = AudioError::ConnectionRefused;
  if (!loop_) return nullptr;
  Lock lock(loop_);
  if (!connectedLocked()) return nullptr;
  pa_stream* stream = pa_stream_new(context_, "playback", &kSpec, nullptr);
  if (!stream) {
    *error = errorFrom(pa_context_errno(context_));
    return nullptr;
  }
  // The id is taken under the loop's lock and is used up even if the open fails, so no two streams
  // of this service share one.
  auto playback = std::make_unique<PulsePlaybackStream>(*this, stream, nextStreamId());
  // Playback starts with a 40 ms target, which setTargetMs can change while the stream runs.
  pa_buffer_attr attr = playbackAttributes(40);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                              PA_STREAM_INTERPOLATE_TIMING | (sink.empty() ? 0 : PA_STREAM_DONT_MOVE));
  if (pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr, nullptr) < 0 ||
      !playback->waitReady()) {
    *error = errorFrom(pa_context_errno(context_));
    return nullptr;
  }
  *error = AudioError::None;
  return playback;
}

}  // namespace

// Succeeds with no server running: the connection is made by the first call that needs it, and
// failures show up in that call's result.
std::unique_ptr<AudioService> createPulseAudioService() { return std::make_unique<PulseAudioService>(); }

}  // namespace kst::platform::audio
