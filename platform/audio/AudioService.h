// The sound server as the voice engine's device module and the device manager see it: the
// microphones (sources) and speakers (sinks) with their volumes and mutes, change events, and
// 16 kHz mono 16-bit capture and playback streams. One service per process, shared by all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kst::platform::audio {

// Stream format: s16le, mono, 16 kHz; capture arrives in 10 ms fragments.
inline constexpr int kSampleRateHz = 16000;
inline constexpr int kSamplesPer10Ms = kSampleRateHz / 100;
// Device identifiers and names are cut to this many bytes, on a character boundary.
inline constexpr std::size_t kMaxDeviceTextBytes = 127;
// Volumes are 0..255, linear on the server's 0..normal (100 %) range.
inline constexpr int kMaxVolume = 255;

enum class Target { Source, Sink, Stream };

struct AudioDevice {
  std::string identifier;  // the server's name of the device
  std::string name;        // its description
  bool isDefault = false;
  bool isMonitor = false;  // a source that records what a sink plays
  int volume = 0;          // 0..255
  bool mute = false;
  // What identifies the model of the device, kept for the device manager.
  std::string bus;         // "usb", "pci", "bluetooth", ... or empty
  std::string vendorId;    // hexadecimal text as the server reports it, or empty
  std::string productId;
  std::string formFactor;  // "internal", "headset", "webcam", ... or empty
  std::string profile;     // the card profile the device belongs to, or empty
  bool hasJack = false;    // its active port reports whether something is plugged in
};

// Why a request failed; the device module maps these onto its error reports.
enum class AudioError { None, NoEntity, AccessDenied, ConnectionRefused, Invalid, Other };

struct AudioEvent {
  // ServerLost: the connection to the server ended (before the removals of its devices).
  enum class Kind { Added, Removed, DefaultChanged, VolumeChanged, MuteChanged, ServerLost };
  Kind kind = Kind::Added;
  Target target = Target::Sink;
  std::string identifier;   // the device; for DefaultChanged the new default (empty: none)
  std::uint32_t stream = 0; // our playback stream's id when target is Stream
  int volume = 0;           // the new value of VolumeChanged
  bool mute = false;        // the new value of MuteChanged
};

// Called on a thread of the service, never under its locks; may call the service.
class AudioEventListener {
 public:
  virtual ~AudioEventListener() = default;
  virtual void onAudioEvent(const AudioEvent& event) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Copies up to out.size() captured samples, oldest first; answers how many. Never blocks.
  virtual std::size_t read(std::span<std::int16_t> out) = 0;
  // Samples captured and not read yet.
  virtual std::size_t available() = 0;
  // How long ago the newest available sample was taken at the device, in microseconds. Negative
  // on a sink's monitor, which takes each sample before the sink plays it.
  virtual std::int64_t latencyUs() = 0;
  // The source this stream records from.
  virtual std::string source() = 0;
  // True once the server ended the stream (device removed, stream killed, server gone).
  virtual bool failed() = 0;
  // Samples the server captured that were lost because nobody read them in time.
  virtual std::uint64_t overflowSamples() = 0;
};

class PlaybackStream {
 public:
  virtual ~PlaybackStream() = default;
  // Our own id, carried by this stream's volume and mute events.
  virtual std::uint32_t id() = 0;
  // Queues samples for playing; answers how many were taken (fewer when the queue is full).
  virtual std::size_t write(std::span<const std::int16_t> samples) = 0;
  // Samples the stream takes now without growing its buffer beyond its target (40 ms at first).
  virtual std::size_t writable() = 0;
  // Changes how much the stream keeps queued ahead of the sink; false when refused.
  virtual bool setTargetMs(int milliseconds) = 0;
  // How long a sample written now waits before it is heard, in microseconds.
  virtual std::int64_t latencyUs() = 0;
  virtual std::string sink() = 0;
  virtual bool failed() = 0;
  // Times the server ran out of samples to play.
  virtual std::uint64_t underflows() = 0;
  // This stream's own volume and mute (the server's per-stream values, not the sink's).
  virtual bool volume(int* volume) = 0;
  virtual bool setVolume(int volume) = 0;
  virtual bool mute(bool* mute) = 0;
  virtual bool setMute(bool mute) = 0;
};

// Streams must be closed before the service that opened them goes.
class AudioService {
 public:
  virtual ~AudioService() = default;
  // The devices of one side, the default first; monitors only when one is the default.
  // Empty, with *error set when given, when the server cannot be reached.
  virtual std::vector<AudioDevice> devices(Target side, AudioError* error = nullptr) = 0;
  // Volume 0..255 and mute of a source or sink by identifier; false when unknown or unreachable.
  virtual bool volume(Target side, const std::string& identifier, int* volume) = 0;
  virtual bool setVolume(Target side, const std::string& identifier, int volume) = 0;
  virtual bool mute(Target side, const std::string& identifier, bool* mute) = 0;
  virtual bool setMute(Target side, const std::string& identifier, bool mute) = 0;
  // Streams on a device by identifier (empty: the default); null with *error set on failure.
  virtual std::unique_ptr<CaptureStream> openCapture(const std::string& source, AudioError* error) = 0;
  virtual std::unique_ptr<PlaybackStream> openPlayback(const std::string& sink, AudioError* error) = 0;
  // After removeListener returns, the listener is not being called and will not be.
  virtual void addListener(AudioEventListener* listener) = 0;
  virtual void removeListener(AudioEventListener* listener) = 0;
};

AudioService& audioService();
// Replaces the process-wide service; nullptr brings back the PulseAudio one. Caller owns it.
void setAudioService(AudioService* replacement);

// Cuts text to at most maxBytes without splitting a UTF-8 character.
std::string cutOnCharacter(std::string_view text, std::size_t maxBytes);
// Volume conversions between 0..255 and the server's 0..normal scale (rounded).
std::uint32_t toServerVolume(int volume, std::uint32_t normal);
int fromServerVolume(std::uint32_t serverVolume, std::uint32_t normal);

}  // namespace kst::platform::audio
