/*
 * Runs one PulseAudio record or playback stream as a packet-based audio client and reports volume
 * and mute beside it. The order of calls is Open, GetMixFormat, Initialize, then Start, because
 * Initialize needs the format and Start needs the stream. Stream callbacks raise an event that
 * Wait hands to the audio thread, which then gets and releases a capture packet or a render
 * buffer. The connection's lock covers the stream and the capture queue, while a mutex of its own
 * covers the two event flags. Calls with an integer result return 0 or a negated PulseAudio error
 * code.
 */
#include "voice/devices/PulseAudioClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace OVCL {

namespace {

// Averages the channels and clamps to 0..1, with PA_VOLUME_NORM (65536) as full volume. Channels
// at 32768 and 65536 average 49152 and give 0.75; an amplified 98304 would be 1.5 and reads as 1.
float scalarOf(const pa_cvolume& volume) {
  const double v = static_cast<double>(pa_cvolume_avg(&volume)) / PA_VOLUME_NORM;
  return static_cast<float>(v < 0 ? 0 : v > 1 ? 1 : v);
}

// Receives the answer of one info request. It carries the connection because a PulseAudio callback
// gets a single context pointer and must also wake the waiting caller. The defaults remain when no
// entry arrives, so found has to be checked before the values are used.
struct VolumeReading {
  explicit VolumeReading(PulseConnection* c) : connection(c) {}
  PulseConnection* connection;
  bool found = false;
  float volume = 1.0f;
  bool muted = false;
  StreamFormat format;
  uint32_t index = PA_INVALID_INDEX;
};

// Serves sources and sinks alike, as both info types name these fields the same. PulseAudio calls
// it with eol 0 for an entry and with a non-zero eol and no entry at the end or on an error, so
// only the first kind may be read.
template <typename Info>
void readInfo(pa_context*, const Info* info, int eol, void* context) {
  auto* reading = static_cast<VolumeReading*>(context);
  if (eol == 0 && info != nullptr) {
    reading->found = true;
    reading->volume = scalarOf(info->volume);
    reading->muted = info->mute != 0;
    reading->format = {info->sample_spec.channels, info->sample_spec.rate, speakerMaskOf(info->channel_map)};
    reading->index = info->index;
  }
  reading->connection->Signal();
}

// A stream without a volume of its own leaves found false, which makes GetSessionVolume report
// failure instead of the default 1.0.
template <typename Info>
void readStreamInfo(pa_context*, const Info* info, int eol, void* context) {
  auto* reading = static_cast<VolumeReading*>(context);
  if (eol == 0 && info != nullptr && info->has_volume) {
    reading->found = true;
    reading->volume = scalarOf(info->volume);
    reading->muted = info->mute != 0;
  }
  reading->connection->Signal();
}

void signalDone(pa_stream*, int, void* connection) { static_cast<PulseConnection*>(connection)->Signal(); }

}  // namespace

PulseAudioClient::PulseAudioClient(const std::string& device, bool capture)
    : connection_(capture ? "voice capture" : "voice render"), device_(device), capture_(capture) {}

// Connects outside the constructor so that a refused connection can come back as null. error is
// written only in that case.
std::unique_ptr<PulseAudioClient> PulseAudioClient::Open(const std::string& device, bool capture, int* error) {
  std::unique_ptr<PulseAudioClient> client(new PulseAudioClient(device, capture));
  if (!client->connection_.Connect()) {
    if (error != nullptr) *error = -PA_ERR_CONNECTIONREFUSED;
    return nullptr;
  }
  return client;
}

// The callbacks hold a bare pointer to this object, so they are removed under the lock before the
// stream is dropped. The inner block ends the hold before Disconnect, since a threaded PulseAudio
// loop must not be stopped by a thread holding its lock. Without a loop there is nothing to undo.
PulseAudioClient::~PulseAudioClient() {
  if (connection_.Loop() == nullptr) return;
  {
    PulseConnection::Locker hold(connection_);
    listener_ = nullptr;
    if (connection_.Context() != nullptr) pa_context_set_subscribe_callback(connection_.Context(), nullptr, nullptr);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  connection_.Disconnect();
}

// Takes the code with either sign: -6 prints as 0xfffffffa, followed by the PulseAudio text for
// error 6.
std::string PulseAudioClient::ErrorText(int32_t error) {
  const int code = error < 0 ? -error : error;
  char text[160];
  std::snprintf(text, sizeof text, "hr = 0x%08x: %s", static_cast<unsigned>(error), pa_strerror(code));
  return text;
}

// Looks the device up by name and keeps its format and index. Initialize depends on the stored
// format and GetEndpointVolume on the stored index, so this has to succeed before either.
int32_t PulseAudioClient::GetMixFormat(StreamFormat* format) {
  PulseConnection::Locker hold(connection_);
  VolumeReading reading(&connection_);
  pa_operation* op =
      capture_ ? pa_context_get_source_info_by_name(connection_.Context(), device_.c_str(), &readInfo<pa_source_info>,
                                                    &reading)
               : pa_context_get_sink_info_by_name(connection_.Context(), device_.c_str(), &readInfo<pa_sink_info>,
                                                  &reading);
  // The callback writes into reading on this stack frame, so its fields are used only once
  // Complete has reported success.
  if (!connection_.Complete(op)) return -connection_.LastError();
  if (!reading.found || reading.format.channels == 0 || reading.format.sample_rate == 0) return -PA_ERR_NOENTITY;
  format_ = reading.format;
  deviceIndex_ = reading.index;
  *format = format_;
  return 0;
}

void PulseAudioClient::StreamState(pa_stream*, void* self) {
  static_cast<PulseAudioClient*>(self)->connection_.Signal();
}

// Wakes the audio thread only when a whole period is queued, counting what is already in pending_.
// Smaller fragments pass without an event.
void PulseAudioClient::ReadReady(pa_stream*, size_t, void* self) {
  auto* me = static_cast<PulseAudioClient*>(self);
  if (me->QueuedCaptureFrames() >= me->periodFrames_) me->SetAudioEvent();
}

void PulseAudioClient::WriteReady(pa_stream*, size_t, void* self) { static_cast<PulseAudioClient*>(self)->SetAudioEvent(); }

// The stream runs at the rate stored by GetMixFormat; deviceFormat is compared by channel count
// only. The stream is left corked, so no audio flows until Start.
int32_t PulseAudioClient::Initialize(const StreamFormat& deviceFormat, int64_t period) {
  PulseConnection::Locker hold(connection_);
  // stream_ also stays set when connecting fails further down, so another attempt needs a new
  // client.
  if (stream_ != nullptr) return -PA_ERR_EXIST;
  if (format_.channels == 0 || deviceFormat.channels != format_.channels) return -PA_ERR_INVALID;
  const pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, format_.sample_rate, static_cast<uint8_t>(format_.channels)};
  if (!pa_sample_spec_valid(&spec)) return -PA_ERR_INVALID;
  // period counts 100 ns units: 48000 Hz with 100000 (10 ms) gives 480 frames. The product, 4.8
  // billion, would overflow 32 bits, hence the 64-bit arithmetic.
  periodFrames_ = static_cast<uint32_t>(static_cast<int64_t>(format_.sample_rate) * period / 10000000);
  if (periodFrames_ == 0) return -PA_ERR_INVALID;
  const uint32_t frameBytes = format_.channels * sizeof(float);
  pa_channel_map map;
  pa_channel_map_init_extend(&map, format_.channels, PA_CHANNEL_MAP_DEFAULT);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
  stream_ = pa_stream_new_with_proplist(connection_.Context(), capture_ ? "voice capture" : "voice render", &spec,
                                        nullptr, props);
  pa_proplist_free(props);
  if (stream_ == nullptr) return -connection_.LastError();
  // Set before connecting, because the wait loop below is woken by this callback.
  pa_stream_set_state_callback(stream_, &PulseAudioClient::StreamState, this);
  pa_buffer_attr attr;
  // All bits set is (uint32_t)-1 in each field, which PulseAudio reads as "let the server choose".
  // Only the fields that matter for the direction are then overwritten.
  std::memset(&attr, 0xff, sizeof attr);
  // DONT_MOVE keeps the stream on this device, so deviceIndex_ goes on naming the device it uses.
  // ADJUST_LATENCY asks the server to fit the device's own latency to the sizes requested below.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE);
  int result;
  if (capture_) {
    bufferFrames_ = periodFrames_;
    attr.fragsize = periodFrames_ * frameBytes;
    pa_stream_set_read_callback(stream_, &PulseAudioClient::ReadReady, this);
    result = pa_stream_connect_record(stream_, device_.c_str(), &attr, flags);
  } else {
    bufferFrames_ = periodFrames_ * kRenderPeriods;
    attr.tlength = bufferFrames_ * frameBytes;
    attr.minreq = periodFrames_ * frameBytes;
    // With no prebuffering, playback starts on uncorking even when the buffer is not yet filled,
    // and does not pause to refill after an underrun.
    attr.prebuf = 0;
    pa_stream_set_write_callback(stream_, &PulseAudioClient::WriteReady, this);
    result = pa_stream_connect_playback(stream_, device_.c_str(), &attr, flags, nullptr, nullptr);
  }
  if (result < 0) return -connection_.LastError();
  // The state is tested before each wait, under the lock, so a change that came earlier is not
  // waited for in vain. A state that is neither creating nor ready ends the attempt.
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) return -connection_.LastError();
    connection_.WaitSignal();
  }
  if (!capture_) {
    // The server may grant a larger buffer than asked for.
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_); granted != nullptr && granted->tlength != uint32_t(-1))
      bufferFrames_ = std::max(bufferFrames_, static_cast<uint32_t>(granted->tlength / frameBytes));
    // Allocated after the granted size is known: GetRenderBuffer allows up to bufferFrames_, and
    // the storage must match that limit.
    render_.assign(static_cast<size_t>(bufferFrames_) * format_.channels, 0.0f);
  }
  packet_.assign(static_cast<size_t>(periodFrames_) * format_.channels, 0.0f);
  return 0;
}

int32_t PulseAudioClient::GetBufferSize(uint32_t* frames) {
  if (stream_ == nullptr) return -PA_ERR_BADSTATE;
  *frames = bufferFrames_;
  return 0;
}

// Reports the constant period, not a measured delay.
int32_t PulseAudioClient::GetStreamLatency(int64_t* latency) {
  if (stream_ == nullptr) return -PA_ERR_BADSTATE;
  *latency = kPeriod;
  return 0;
}

// Callers hold the connection's lock, as Start and Stop do. A missing stream gives false without a
// request to the server.
bool PulseAudioClient::Cork(bool cork) {
  if (stream_ == nullptr) return false;
  return connection_.Complete(pa_stream_cork(stream_, cork ? 1 : 0, &signalDone, &connection_));
}

int32_t PulseAudioClient::Start() {
  PulseConnection::Locker hold(connection_);
  return Cork(false) ? 0 : -connection_.LastError();
}

int32_t PulseAudioClient::Stop() {
  PulseConnection::Locker hold(connection_);
  return Cork(true) ? 0 : -connection_.LastError();
}

// Clears the local queue together with the server's buffer; otherwise samples from before the
// reset would head the next packet.
int32_t PulseAudioClient::Reset() {
  PulseConnection::Locker hold(connection_);
  if (stream_ == nullptr) return -PA_ERR_BADSTATE;
  pending_.clear();
  return connection_.Complete(pa_stream_flush(stream_, &signalDone, &connection_)) ? 0 : -connection_.LastError();
}

// The flag latches, so an event raised before Wait is not lost, but several raised before one Wait
// count as one.
void PulseAudioClient::SetAudioEvent() {
  std::lock_guard<std::mutex> hold(eventLock_);
  audioEvent_ = true;
  eventChanged_.notify_all();
}

void PulseAudioClient::SetStopEvent() {
  std::lock_guard<std::mutex> hold(eventLock_);
  stopEvent_ = true;
  eventChanged_.notify_all();
}

// Stop wins when both flags are set, and the audio flag then stays for the next call. Each wake
// clears only the flag it reports.
AudioClient::Wake PulseAudioClient::Wait(int32_t timeoutMs) {
  std::unique_lock<std::mutex> hold(eventLock_);
  if (!eventChanged_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return stopEvent_ || audioEvent_; }))
    return Wake::TimedOut;
  if (stopEvent_) {
    stopEvent_ = false;
    return Wake::Stop;
  }
  audioEvent_ = false;
  return Wake::Audio;
}

// Needs the lock held and a known channel count, since it divides by it. For stereo, 960 pending
// samples are 480 frames and 3840 readable bytes another 480, so the result is 960.
size_t PulseAudioClient::QueuedCaptureFrames() {
  const size_t frameBytes = format_.channels * sizeof(float);
  size_t readable = stream_ != nullptr ? pa_stream_readable_size(stream_) : 0;
  if (readable == static_cast<size_t>(-1)) readable = 0;
  return pending_.size() / format_.channels + readable / frameBytes;
}

// Takes whole fragments from the server, so pending_ may end up with more than was wanted; the
// surplus waits for later packets.
void PulseAudioClient::PullCapture(size_t wanted) {
  const size_t channels = format_.channels;
  while (pending_.size() < wanted * channels) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means that nothing is queued, and then there is no fragment to drop. A hole has a
    // size but no data, and must be dropped like any other fragment.
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    const size_t samples = bytes / sizeof(float);
    if (data == nullptr) {
      pending_.insert(pending_.end(), samples, 0.0f);  // a hole in the record
    } else {
      const auto* f = static_cast<const float*>(data);
      pending_.insert(pending_.end(), f, f + samples);
    }
    pa_stream_drop(stream_);
  }
}

// Success with 0 frames means that less than a period is queued. The packet is a copy and stays in
// pending_ until ReleaseCaptureBuffer, so a second call without a release returns the same
// samples. The pointer refers to packet_, which the next delivered packet overwrites.
int32_t PulseAudioClient::GetCaptureBuffer(const float** data, uint32_t* frames, uint32_t* flags) {
  PulseConnection::Locker hold(connection_);
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return -PA_ERR_BADSTATE;
  if (QueuedCaptureFrames() < periodFrames_) return 0;
  PullCapture(periodFrames_);
  const size_t samples = static_cast<size_t>(periodFrames_) * format_.channels;
  if (pending_.size() < samples) return 0;
  std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(samples), packet_.begin());
  *data = packet_.data();
  *frames = periodFrames_;
  return 0;
}

int32_t PulseAudioClient::ReleaseCaptureBuffer(uint32_t frames) {
  PulseConnection::Locker hold(connection_);
  // Releasing fewer frames than were delivered keeps the rest at the front of the queue, where the
  // next packet begins. Releasing 0 repeats the whole packet.
  const size_t samples = std::min(pending_.size(), static_cast<size_t>(frames) * format_.channels);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(samples));
  // One packet per event: a further whole period raises the event again.
  if (stream_ != nullptr && QueuedCaptureFrames() >= periodFrames_) SetAudioEvent();
  return 0;
}

int32_t PulseAudioClient::GetCurrentPadding(uint32_t* frames) {
  PulseConnection::Locker hold(connection_);
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return -PA_ERR_BADSTATE;
  size_t writable = pa_stream_writable_size(stream_);
  if (writable == static_cast<size_t>(-1)) return -connection_.LastError();
  // The server can ask for more than the buffer size, and without the limit the subtraction below
  // would wrap. For stereo with 1440 buffer frames, 3840 writable bytes are 480 free frames, so
  // the padding is 960.
  const size_t free = std::min<size_t>(writable / (format_.channels * sizeof(float)), bufferFrames_);
  *frames = bufferFrames_ - static_cast<uint32_t>(free);
  return 0;
}

// Hands out the client's own storage, from its start each time; nothing reaches the server before
// ReleaseRenderBuffer. The request is checked against the buffer size, not the free space, which
// callers learn from GetCurrentPadding.
int32_t PulseAudioClient::GetRenderBuffer(uint32_t frames, float** data) {
  if (stream_ == nullptr || frames > bufferFrames_) return -PA_ERR_INVALID;
  *data = render_.data();
  return 0;
}

int32_t PulseAudioClient::ReleaseRenderBuffer(uint32_t frames, uint32_t flags) {
  if (frames > bufferFrames_) return -PA_ERR_INVALID;
  if (frames == 0) return 0;
  const size_t samples = static_cast<size_t>(frames) * format_.channels;
  // The storage still holds earlier samples, so silence has to be written out.
  if (flags & kSilentFlag) std::fill(render_.begin(), render_.begin() + static_cast<std::ptrdiff_t>(samples), 0.0f);
  PulseConnection::Locker hold(connection_);
  if (stream_ == nullptr) return -PA_ERR_BADSTATE;
  // With a null free callback PulseAudio copies the samples, so render_ can be refilled as soon as
  // this returns.
  if (pa_stream_write(stream_, render_.data(), samples * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0)
    return -connection_.LastError();
  return 0;
}

// Asks by the index GetMixFormat stored. volume and muted are written only on success.
bool PulseAudioClient::GetEndpointVolume(float* volume, bool* muted) {
  PulseConnection::Locker hold(connection_);
  VolumeReading reading(&connection_);
  pa_operation* op =
      capture_ ? pa_context_get_source_info_by_index(connection_.Context(), deviceIndex_, &readInfo<pa_source_info>,
                                                     &reading)
               : pa_context_get_sink_info_by_index(connection_.Context(), deviceIndex_, &readInfo<pa_sink_info>,
                                                   &reading);
  if (!connection_.Complete(op) || !reading.found) return false;
  *volume = reading.volume;
  *muted = reading.muted;
  return true;
}

// Reads the volume of this client's own stream as the server lists it, apart from the device's
// volume.
bool PulseAudioClient::GetSessionVolume(float* volume, bool* muted) {
  PulseConnection::Locker hold(connection_);
  if (stream_ == nullptr) return false;
  const uint32_t index = pa_stream_get_index(stream_);
  VolumeReading reading(&connection_);
  pa_operation* op =
      capture_ ? pa_context_get_source_output_info(connection_.Context(), index,
                                                   &readStreamInfo<pa_source_output_info>, &reading)
               : pa_context_get_sink_input_info(connection_.Context(), index, &readStreamInfo<pa_sink_input_info>,
                                                &reading);
  if (!connection_.Complete(op) || !reading.found) return false;
  *volume = reading.volume;
  *muted = reading.muted;
  return true;
}

// An event carries just an index, not the new volume, so a matching one leads to a fresh query.
// Events of other devices and streams are filtered out by that index.
void PulseAudioClient::Subscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                    void* self) {
  auto* me = static_cast<PulseAudioClient*>(self);
  if (me->listener_ == nullptr || (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if ((facility == PA_SUBSCRIPTION_EVENT_SOURCE && me->capture_) ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && !me->capture_)) {
    if (index == me->deviceIndex_) me->FollowEndpoint(context);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && !me->capture_ && me->stream_ != nullptr &&
             index == pa_stream_get_index(me->stream_)) {
    me->FollowSession(context);
  }
}

// Sends the query without waiting, because it also runs inside the subscription callback, where
// blocking would hold up the reply itself. Change events arrive for other properties too, so the
// listener is called only when volume or mute differs from the last known pair.
void PulseAudioClient::FollowEndpoint(pa_context* context) {
  auto endpoint = [](const auto* info, int eol, void* self) {
    auto* me = static_cast<PulseAudioClient*>(self);
    if (eol != 0 || info == nullptr || me->listener_ == nullptr) return;
    const float volume = scalarOf(info->volume);
    const bool muted = info->mute != 0;
    if (me->haveEndpoint_ && volume == me->endpointVolume_ && muted == me->endpointMuted_) return;
    me->haveEndpoint_ = true;
    me->endpointVolume_ = volume;
    me->endpointMuted_ = muted;
    me->listener_->EndpointVolumeChanged(volume, muted);
  };
  // The generic lambda captures nothing, so each wrapper can default-construct it and still
  // convert to the plain function pointer PulseAudio expects for its info type.
  pa_operation* op =
      capture_ ? pa_context_get_source_info_by_index(
                     context, deviceIndex_,
                     [](pa_context*, const pa_source_info* i, int e, void* s) { decltype(endpoint){}(i, e, s); }, this)
               : pa_context_get_sink_info_by_index(
                     context, deviceIndex_,
                     [](pa_context*, const pa_sink_info* i, int e, void* s) { decltype(endpoint){}(i, e, s); }, this);
  // Gives up only this reference; the request goes on and its callback still runs.
  if (op != nullptr) pa_operation_unref(op);
}

void PulseAudioClient::FollowSession(pa_context* context) {
  pa_operation* op = pa_context_get_sink_input_info(
      context, pa_stream_get_index(stream_),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        auto* me = static_cast<PulseAudioClient*>(self);
        // The listener may have been removed between the request and this reply, so it is tested
        // again here.
        if (eol != 0 || info == nullptr || !info->has_volume || me->listener_ == nullptr) return;
        const float volume = scalarOf(info->volume);
        const bool muted = info->mute != 0;
        if (me->haveSession_ && volume == me->sessionVolume_ && muted == me->sessionMuted_) return;
        me->haveSession_ = true;
        me->sessionVolume_ = volume;
        me->sessionMuted_ = muted;
        me->listener_->SessionVolumeChanged(volume, muted);
      },
      this);
  if (op != nullptr) pa_operation_unref(op);
}

// Takes the first readings before locking, as each getter locks for itself. They become the known
// values and are not reported, so the listener hears only of differences from them. The endpoint
// reading is required, while the session reading may fail.
bool PulseAudioClient::SetVolumeListener(VolumeListener* listener) {
  float volume = 1.0f, sessionVolume = 1.0f;
  bool muted = false, sessionMuted = false;
  const bool endpoint = listener != nullptr && GetEndpointVolume(&volume, &muted);
  const bool session = listener != nullptr && GetSessionVolume(&sessionVolume, &sessionMuted);
  if (listener != nullptr && betweenReadingAndSubscribing) betweenReadingAndSubscribing();
  PulseConnection::Locker hold(connection_);
  if (listener == nullptr) {
    // The server subscription stays in place; Subscription and the pending replies do nothing
    // while listener_ is null.
    listener_ = nullptr;
    return true;
  }
  if (!connection_.Ready() || !endpoint) return false;
  haveEndpoint_ = true;
  endpointVolume_ = volume;
  endpointMuted_ = muted;
  // Without a first session reading this stays false, so the first reply in FollowSession is
  // reported whatever its value.
  haveSession_ = session;
  sessionVolume_ = sessionVolume;
  sessionMuted_ = sessionMuted;
  // Set before subscribing, since Subscription discards events that arrive while there is no
  // listener.
  listener_ = listener;
  pa_context_set_subscribe_callback(connection_.Context(), &PulseAudioClient::Subscription, this);
  const auto mask = static_cast<pa_subscription_mask_t>(
      capture_ ? PA_SUBSCRIPTION_MASK_SOURCE : (PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT));
  if (!connection_.Complete(pa_context_subscribe(connection_.Context(), mask, [](pa_context*, int, void* c) {
        static_cast<PulseConnection*>(c)->Signal();
      }, &connection_)))
    return false;
  // A change between the reading above and the subscription raised no event, and a later change
  // back would then look like none: read again the way an event does, which reports a difference.
  FollowEndpoint(connection_.Context());
  if (!capture_ && stream_ != nullptr) FollowSession(connection_.Context());
  return true;
}

}  // namespace OVCL
