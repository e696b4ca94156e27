// The voice engine's audio-processing module: every 10 ms capture frame runs through its
// capture chain and every far-end frame through its render chain, with the stream delay, the
// typing flag and the components the chains call; debug recording writes "audioproc.dat".
#pragma once

#include <cstdint>
#include <memory>

namespace webrtc {

// 10 ms of interleaved 16-bit audio with the frame fields the recorder copies.
struct AudioFrame {
  static constexpr int kMaxDataSizeSamples = 3840;  // 10 ms of 48 kHz stereo, twice over
  enum SpeechType : std::uint32_t { kNormalSpeech = 0, kPLC = 1, kCNG = 2, kPLCCNG = 3, kUndefined = 4 };
  enum VadActivity : std::uint32_t { kVadActive = 0, kVadPassive = 1, kVadUnknown = 2 };
  std::uint32_t timestamp = 0;
  int samples_per_channel = 0;
  int sample_rate_hz = 0;
  int num_channels = 1;
  SpeechType speech_type = kUndefined;
  VadActivity vad_activity = kVadUnknown;
  std::uint32_t energy = 0xffffffff;  // not computed
  std::int16_t data[kMaxDataSizeSamples] = {};
};

class EchoCancellation;
class EchoControlMobile;
class GainControl;
class HighPassFilter;
class LevelEstimator;
class NoiseSuppression;
class VoiceDetection;
class KstDspController;
class KstNonlinearProcessor;
class KstEchoNoiseControl;

// The four operations every engine module has.
class Module {
 public:
  virtual int ChangeUniqueId(int id) = 0;
  virtual std::int64_t TimeUntilNextProcess() = 0;
  virtual int Process() = 0;
  virtual ~Module() = default;
};

class AudioProcessing : public Module {
 public:
  enum Error {
    kNoError = 0,
    kUnspecifiedError = -1,
    kCreationFailedError = -2,
    kUnsupportedComponentError = -3,
    kUnsupportedFunctionError = -4,
    kNullPointerError = -5,
    kBadParameterError = -6,
    kBadSampleRateError = -7,
    kBadDataLengthError = -8,
    kBadNumberChannelsError = -9,
    kFileError = -10,
    kStreamParameterNotSetError = -11,
    kNotEnabledError = -12,
    kBadStreamParameterWarning = -13,
  };
  static constexpr int kMaxStreamDelayMs = 500;

  // The module with its ten components; the caller runs Initialize.
  static std::unique_ptr<AudioProcessing> Create(int id);

  virtual int Initialize() = 0;
  virtual int set_sample_rate_hz(int rate) = 0;
  virtual int sample_rate_hz() const = 0;
  virtual int set_num_channels(int input_channels, int output_channels) = 0;
  virtual int num_input_channels() const = 0;
  virtual int num_output_channels() const = 0;
  virtual int set_num_reverse_channels(int channels) = 0;
  virtual int num_reverse_channels() const = 0;
  // The capture chain; changes the frame in place.
  virtual int ProcessStream(AudioFrame* frame) = 0;
  // The render chain; reads the frame.
  virtual int AnalyzeReverseStream(AudioFrame* frame) = 0;
  virtual int set_stream_delay_ms(int delay) = 0;
  virtual int stream_delay_ms() const = 0;
  // Whether set_stream_delay_ms came since the last capture frame.
  virtual bool was_stream_delay_set() const = 0;
  // The delay as the caller last gave it, before the offset and the cap (a negative one as 0).
  virtual int requested_stream_delay_ms() const = 0;
  virtual void set_delay_offset_ms(int offset) = 0;
  virtual int delay_offset_ms() const = 0;
  // prefix ends with a path separator; the file is prefix + "audioproc.dat".
  virtual int StartDebugRecording(const char* prefix) = 0;
  virtual int StopDebugRecording() = 0;
  virtual int set_typing_noise_detected(bool detected) = 0;
  virtual EchoCancellation* echo_cancellation() const = 0;
  virtual EchoControlMobile* echo_control_mobile() const = 0;
  virtual GainControl* gain_control() const = 0;
  virtual HighPassFilter* high_pass_filter() const = 0;
  virtual LevelEstimator* level_estimator() const = 0;
  virtual NoiseSuppression* noise_suppression() const = 0;
  virtual VoiceDetection* voice_detection() const = 0;
  virtual KstDspController* kst_dsp_controller() const = 0;
  virtual KstNonlinearProcessor* kst_nonlinear_processor() const = 0;
  virtual KstEchoNoiseControl* kst_echo_noise_control() const = 0;
};

}  // namespace webrtc
