/*
 * Plays test signals to the speakers, and records the microphone and plays the recording back,
 * over the local streams of a device manager. The start methods claim the atomic state_ and open a
 * stream, whose callbacks RecordAudio and GetAudio then move the samples. Microphone phase 1 fills
 * the ring buffer and must run before phase 2, which closes the input and plays the buffer.
 * Results go to the callback queue once, since posting one clears the stored callback. Speaker
 * signals are prepared in the constructor, so playing them is just copying.
 */
#include "voice/client/AudioTest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "voice/client/VoicePrompts.h"
#include "voice/devices/DeviceManager.h"
#include "voice/engine/plc.h"

namespace OVCL {

namespace {

// Noise blocks through the test's biquad (transposed direct form II), its state kept across
// the blocks of one signal.
std::vector<float> Noise(uint32_t blocks) {
  std::vector<float> out(static_cast<size_t>(blocks) * AudioTest::kBlock);
  float s1 = 0, s2 = 0;
  for (float& y : out) {
    float x = (static_cast<float>(std::rand()) / 16383.0f - 1.0f) * 0.6f;
    // The order matters: y needs s1 from the previous sample, and s1 needs the old s2, which is
    // replaced last.
    y = 0.1671f * x + s1;
    s1 = s2 + 1.4988f * y - 0.1571f * x;
    s2 = 0.015f * x - 0.5247f * y;
  }
  return out;
}

}  // namespace

// The closures hold the bare pointer, so the device manager must outlive each copy of the result.
LocalStreams LocalStreams::Of(DeviceManager* devices) {
  LocalStreams s;
  s.openInput = [devices](InputSampleCallback callback, void* context) {
    return devices->OpenInputStream(callback, context);
  };
  s.closeInput = [devices] { return devices->CloseInputStream(); };
  s.openOutput = [devices](OutputSampleCallback callback, void* context, int32_t* key) {
    return devices->OpenOutputStream(OVCL_NO_DEVICE, 0, callback, context, key);
  };
  s.closeOutput = [devices](int32_t key) { return devices->CloseOutputStream(key); };
  return s;
}

// The prompts through the engine's concealer; none when it cannot be made.
std::vector<std::vector<float>> VoicePrompts() {
  std::vector<std::vector<float>> prompts;
  plc* concealer = nullptr;
  const plc_config config{32000, 0, 0, 1, 0, 0};
  // An empty list is what later makes StartOutputTest() refuse the voice mode with 21.
  if (cdsp_plc_create(&concealer, &config) != 0) return prompts;
  for (const VoicePrompt& prompt : kVoicePrompts) {
    // Clears the concealer's history, so that one prompt does not run into the next.
    plc_reset(concealer);
    std::vector<float> signal(static_cast<size_t>(kVoicePromptFrames) * AudioTest::kBlock);
    const uint8_t* at = prompt.data;
    for (int f = 0; f < kVoicePromptFrames; ++f) {
      float* outputs[1] = {signal.data() + static_cast<size_t>(f) * AudioTest::kBlock};
      cdsp_plc_process(concealer, nullptr, prompt.lengths[f], at, outputs, 1.0f, nullptr);
      // Encoded frames vary in length, so the read position is summed up, while decoded frames sit
      // at fixed steps of kBlock samples.
      at += prompt.lengths[f];
    }
    prompts.push_back(std::move(signal));
  }
  cdsp_plc_destroy(&concealer);
  return prompts;
}

AudioTest::AudioTest(LocalStreams devices, CallbackQueue* callbacks, Filum::Util::LogFrontend* log)
    : devices_(std::move(devices)), callbacks_(callbacks), log_(log), recording_(kRecording) {
  sweepNoise_ = Noise(kSweepBlocks);
  // One signal per entry of kAzimuths: Fill() uses the same index for both, so a set with more
  // than five signals would read past that table.
  for (int i = 0; i < 5; ++i) noiseSignals_.push_back(Noise(kNoiseBlocks));
  voiceSignals_ = VoicePrompts();
}

// Takes the callback and context by reference and clears them, so a second call for the same start
// posts nothing. With no queue the result is dropped.
void AudioTest::PostResult(int32_t result, OVCL_AsyncResultCallback& callback, void*& context) {
  if (callback != nullptr && callbacks_ != nullptr) callbacks_->post(new AsyncResultCallback(this, callback, result, context));
  callback = nullptr;
  context = nullptr;
}

// ---- Microphone test.

int32_t AudioTest::StartMicrophoneTestPhase1(OVCL_AsyncResultCallback callback, void* context) {
  // Claims the test in one atomic step; when another test holds the state, nothing is changed.
  if (!Exchange(Idle, MicrophonePhase1)) return 10;
  phase1Callback_ = callback;
  phase1Context_ = context;
  // The callback and positions are set before the stream is opened, because RecordAudio may run as
  // soon as it is.
  writePos_ = recordedCount_ = readPos_ = playedCount_ = 0;
  int32_t r = devices_.openInput(&AudioTest::RecordAudio, this);
  if (r == 0) return 0;
  // A failed start is reported by the return value alone, so the callback is forgotten without
  // being run.
  state_.store(Idle);
  phase1Callback_ = nullptr;
  phase1Context_ = nullptr;
  const char* why = r == 6 ? "CDSP failed" : r == 8 ? "Device could not be opened" : "Unknown problem";
  if (log_ != nullptr)
    log_->LogDebug("StartMicrophoneTestPhase1() error: device_manager->OpenInputStream() failed with error %u. %s\n",
                   static_cast<unsigned>(r), why);
  return r == 8 ? 13 : 33;
}

void AudioTest::RecordAudio(const float* samples, uint32_t count, bool lastCall, void* context) {
  auto* self = static_cast<AudioTest*>(context);
  State s = self->state();
  if (s != MicrophonePhase1 && s != MicrophonePhase2) {
    self->PostResult(12, self->phase1Callback_, self->phase1Context_);
    return;
  }
  if (samples != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      self->recording_[self->writePos_] = samples[i];
      self->writePos_ = (self->writePos_ + 1) % kRecording;
      if (self->recordedCount_ < kRecording) ++self->recordedCount_;
    }
    // Points at the oldest sample: index 0 until the ring is full, then the next place to be
    // overwritten. After 320640 samples writePos_ is 640 and playback starts there, giving the
    // last 320000.
    self->readPos_ = self->recordedCount_ < kRecording ? 0 : self->writePos_;
  }
  if (lastCall) {
    // Reads the state afresh, as phase 2 may have begun during this call. The last call is then
    // the expected end of recording and gives 0; in phase 1 it means the input stopped early and
    // gives 12.
    if (self->state() == MicrophonePhase2) {
      self->PostResult(0, self->phase1Callback_, self->phase1Context_);
    } else {
      self->state_.store(Idle);
      self->PostResult(12, self->phase1Callback_, self->phase1Context_);
    }
  }
}

int32_t AudioTest::StartMicrophoneTestPhase2(OVCL_AsyncResultCallback callback, void* context) {
  State s = state();
  if (s == SpeakerTest || s == MicrophonePhase2) return 10;
  if (s == Idle) return 11;
  // Set before closing the input, so that a last RecordAudio call caused by the closing sees phase
  // 2 and reports success for phase 1.
  state_.store(MicrophonePhase2);
  int32_t r = devices_.closeInput();
  if (r != 0) {
    if (log_ != nullptr) log_->LogDebug("StartMicrophoneTestPhase2() error: CloseInputStream() failed with error %u\n",
                                        static_cast<unsigned>(r));
    return 11;
  }
  callback_ = callback;
  context_ = context;
  return OpenOutput("StartMicrophoneTestPhase2");
}

// Shared by both playing tests; the caller has already set the state, callback and positions. A
// failure takes the state back to Idle and drops the callback.
int32_t AudioTest::OpenOutput(const char* who) {
  int32_t key = 0;
  int32_t r = devices_.openOutput(&AudioTest::GetAudio, this, &key);
  if (r == 0) {
    outputStreamId_ = key;
    return 0;
  }
  state_.store(Idle);
  callback_ = nullptr;
  context_ = nullptr;
  const char* why = r == 6   ? "CDSP failed"
                    : r == 7 ? "Bad parameter"
                    : r == 8 ? "Device could not be opened"
                             : "Unknown problem";
  if (log_ != nullptr)
    log_->LogDebug("%s() error: device_manager->OpenOutputStream() failed with error %u. %s\n", who,
                   static_cast<unsigned>(r), why);
  return r == 8 ? 13 : 33;
}

int32_t AudioTest::CancelMicrophoneTest() {
  State s = state();
  if (s == MicrophonePhase1) {
    // Closed while the state still reads phase 1, so a last RecordAudio call ends that phase with
    // 12.
    int32_t r = devices_.closeInput();
    state_.store(Idle);
    return r == 0 ? 0 : 13;
  }
  if (s == MicrophonePhase2) {
    int32_t r = outputStreamId_ != kNoStream ? devices_.closeOutput(outputStreamId_) : 0;
    if (r != 0 && log_ != nullptr)
      log_->LogDebug("CancelMicrophoneTest() error: device_manager->CloseOutputStream() failed with error %u.\n",
                     static_cast<unsigned>(r));
    outputStreamId_ = kNoStream;
    state_.store(Idle);
    return r == 0 ? 0 : 13;
  }
  return 0;
}

// ---- Speaker test.

int32_t AudioTest::StartOutputTest(int32_t mode, OVCL_AsyncResultCallback callback, void* context) {
  if (mode < 0 || mode > 2) return 14;
  // Without the concealer there are no prompts: refused rather than a silent success.
  if (mode == OVCL_SPKTEST_VOICE_5_1 && voiceSignals_.empty()) return 21;
  // Claimed after the argument checks, so a refused mode leaves the state untouched.
  if (!Exchange(Idle, SpeakerTest)) return 10;
  callback_ = callback;
  context_ = context;
  speakerMode_ = mode;
  signalIndex_ = blockIndex_ = 0;
  return OpenOutput("StartOutputTest");
}

int32_t AudioTest::CancelOutputTest() {
  if (state() != SpeakerTest) return 0;
  // kNoStream means there is no output to close. A failed close is logged, but the test still ends
  // and 0 is returned.
  int32_t r = outputStreamId_ != kNoStream ? devices_.closeOutput(outputStreamId_) : 0;
  if (r != 0 && log_ != nullptr)
    log_->LogDebug("CancelOutputTest device_manager->CloseOutputStream() failed with error %u",
                   static_cast<unsigned>(r));
  outputStreamId_ = kNoStream;
  state_.store(Idle);
  return 0;
}

void AudioTest::ExitGetAudioAndCancelTest(int32_t result) {
  // The exchange lets one caller end the test; a later one finds neither state and runs no
  // callback.
  if (Exchange(SpeakerTest, Idle)) {
    if (log_ != nullptr) log_->LogDebug("AudioTest::ExitGetAudioAndCancelTest running callback because in speaker test");
    PostResult(result, callback_, context_);
  } else if (Exchange(MicrophonePhase2, Idle)) {
    if (log_ != nullptr)
      log_->LogDebug("AudioTest::ExitGetAudioAndCancelTest running callback because in mic test phase 2");
    PostResult(result, callback_, context_);
  } else if (log_ != nullptr) {
    log_->LogDebug("AudioTest::ExitGetAudioAndCancelTest not running callback because test state is %d",
                   static_cast<int>(state()));
  }
  outputStreamId_ = kNoStream;
  signalIndex_ = blockIndex_ = 0;
}

bool AudioTest::GetAudio(OutputStreamFrame* frame, uint32_t count, float* azimuths, float* levels,
                         float* secondLevels, float* gains, bool stop, void* context) {
  auto* self = static_cast<AudioTest*>(context);
  // Checked first, since without a buffer there is nowhere to write silence.
  if (frame == nullptr || frame->sources == 0 || frame->samples[0] == nullptr) {
    self->ExitGetAudioAndCancelTest(12);
    return false;
  }
  float* out = frame->samples[0];
  State s = self->state();
  if ((s != SpeakerTest && s != MicrophonePhase2) || count != kBlock || azimuths == nullptr || levels == nullptr ||
      secondLevels == nullptr || gains == nullptr) {
    self->ExitGetAudioAndCancelTest(12);
    std::fill(out, out + kBlock, 0.0f);
    return false;
  }
  // Fixed values for one mono source straight ahead; Fill() replaces the azimuth during a speaker
  // test.
  levels[0] = 0.0f;
  secondLevels[0] = -20.0f;
  gains[0] = 1.0f;
  azimuths[0] = 0.0f;
  frame->sources = 1;
  frame->stride = 1;
  frame->capacity = 7;
  return self->Fill(frame, azimuths, stop);
}

bool AudioTest::Fill(OutputStreamFrame* frame, float* azimuths, bool stop) {
  float* out = frame->samples[0];
  // Ends playback with a silent block, so the buffer holds no stale samples when false is
  // returned.
  auto over = [&](int32_t result) {
    std::fill(out, out + kBlock, 0.0f);
    ExitGetAudioAndCancelTest(result);
    return false;
  };
  if (state() == SpeakerTest) {
    if (speakerMode_ == OVCL_SPKTEST_VOICE_5_1 || speakerMode_ == OVCL_SPKTEST_NOISE_5_1) {
      const auto& set = speakerMode_ == OVCL_SPKTEST_VOICE_5_1 ? voiceSignals_ : noiseSignals_;
      if (signalIndex_ >= set.size()) return over(0);
      // Counts whole blocks: a noise signal has 57600 samples, or 90 blocks, so index 90 moves on
      // to the next signal and direction.
      if (blockIndex_ >= set[signalIndex_].size() / kBlock) {
        ++signalIndex_;
        blockIndex_ = 0;
        if (signalIndex_ >= set.size()) return over(0);
      }
      std::memcpy(out, set[signalIndex_].data() + static_cast<size_t>(blockIndex_) * kBlock, kBlock * sizeof(float));
      azimuths[0] = static_cast<float>(kAzimuths[signalIndex_]);
      ++blockIndex_;
    } else if (speakerMode_ == OVCL_SPKTEST_NOISE_SWEEP) {
      if (blockIndex_ >= kSweepBlocks) return over(0);
      std::memcpy(out, sweepNoise_.data() + static_cast<size_t>(blockIndex_) * kBlock, kBlock * sizeof(float));
      // Spreads one turn over the sweep in whole degrees, rounded down: block 1 gives 0, block 225
      // gives 180 and block 449 gives 359.
      azimuths[0] = static_cast<float>(static_cast<int32_t>(static_cast<float>(blockIndex_) / kSweepBlocks * 360.0f));
      ++blockIndex_;
    } else {
      return over(12);
    }
  } else {
    if (playedCount_ >= recordedCount_) return over(0);
    for (uint32_t i = 0; i < kBlock; ++i) {
      // Pads the last block with zeros. With 1000 samples recorded, the second block has 360
      // samples and 280 zeros, and the third call ends the test with 0.
      if (playedCount_ < recordedCount_) {
        out[i] = recording_[readPos_];
        readPos_ = (readPos_ + 1) % kRecording;
        ++playedCount_;
      } else {
        out[i] = 0.0f;
      }
    }
  }
  // Reached when a block was still delivered, so stopping here cuts the test short and gives 12
  // instead of 0.
  if (stop) {
    ExitGetAudioAndCancelTest(12);
    return false;
  }
  return true;
}

}  // namespace OVCL
