/*
 * Runs a set of ::KstNonlinearProcessor cores, one for each pairing of a reverse channel with an
 * output channel. AnalyzeRenderAudio passes them the far-end bands and ProcessCaptureAudio the
 * near-end bands, so a core sees both sides of the call. For each frame both methods fetch the
 * talk states and the matching loss from the module's controller and hand them on. Initialize owns
 * the size of handles_, and the other methods walk that list under the module lock.
 */
#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/audio_processing/kst_dsp/kst_nonlinear_processor.h"
#include "audio/audio_processing/kst_dsp/talk_state.h"

namespace webrtc {

KstNonlinearProcessor::KstNonlinearProcessor() = default;
KstNonlinearProcessor::~KstNonlinearProcessor() = default;

// The leading :: selects the core class at global scope; without it the name would mean this
// wrapper. Cores come from Create and so go back through Destroy.
void KstNonlinearProcessor::CoreDeleter::operator()(::KstNonlinearProcessor* core) const {
  ::KstNonlinearProcessor::Destroy(core);
}

int KstNonlinearProcessor::Enable(bool enable) { return EnableAndInitialize(enable); }

int KstNonlinearProcessor::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int pairs = module() ? module()->num_reverse_channels() * module()->num_output_channels() : 1;
  const int rate = module() ? module()->sample_rate_hz() : 16000;
  // An unchanged pair count keeps the existing cores, which are merely initialised again below.
  // Any other count rebuilds the list, for instance when two reverse channels and one output
  // become two of each, from 2 pairs to 4.
  if (static_cast<int>(handles_.size()) != pairs) {
    handles_.clear();
    for (int i = 0; i < pairs; ++i) {
      ::KstNonlinearProcessor* core = ::KstNonlinearProcessor::Create();
      if (core == nullptr) {
        // Drops the cores made so far, so a failure leaves an empty list and not a partial one.
        // The next Initialize then sees a differing count and tries again.
        handles_.clear();
        return AudioProcessing::kCreationFailedError;
      }
      handles_.emplace_back(core);
    }
  }
  for (const Core& core : handles_) {
    // The rate given here is the module's full rate, 32000 Hz included, although the processing
    // calls pass split bands.
    core->Initialize(rate);
    core->SetSampleRate(rate);
  }
  return AudioProcessing::kNoError;
}

int KstNonlinearProcessor::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  // A getter that fails (the controller off) leaves its default.
  int previous = 0, state = 0;
  // These values also apply when there is no module: no microphone loss and comfort noise at -36
  // dB.
  float mic_loss_db = 0.0f, comfort_db = -36.0f;
  bool esm_active = false;
  const AudioProcessing* apm = module();
  if (apm) {
    const KstDspController* dsp = apm->kst_dsp_controller();
    dsp->previous_talk_state(&previous);
    dsp->talk_state(&state);
    dsp->mic_loss(&mic_loss_db);
    dsp->comfort_noise_level(&comfort_db);
    dsp->is_esm_active(&esm_active);
  }
  const int outputs = apm ? apm->num_output_channels() : 1;
  const int samples = audio->samples_per_split_channel();
  // The index runs on across both loops and is not reset per output. With two outputs and two
  // channels, cores 0 and 1 take channels 0 and 1 for the first output, and cores 2 and 3 take the
  // same channels for the second. The bound on handles_ ends the walk when the buffer has more
  // channels than there are cores.
  std::size_t index = 0;
  for (int o = 0; o < outputs; ++o) {
    for (int i = 0; i < audio->num_channels() && index < handles_.size(); ++i, ++index) {
      ::KstNonlinearProcessor& core = *handles_[index];
      // Comfort noise has two sources: in spectrum mode the residual noise per bin that noise
      // suppression reports for channel i, otherwise one overall level in dB.
      if (comfort_noise_mode_ == ::KstNonlinearProcessor::kSpectrumNoise) {
        // Without noise suppression the scratch spectrum keeps what it last held.
        if (apm) apm->noise_suppression()->GetNoiseSpectrum(noise_spectrum_.data(), i);
        core.SetNoiseSpectrum(noise_spectrum_.data());
      } else {
        core.SetComfortNoiseLevel(comfort_db);
      }
      // Refreshed before the call below so that the core works with this frame's state.
      core.esm_active = esm_active ? 1 : 0;
      core.ProcessNearEnd(audio->low_pass_split_data(i), audio->high_pass_split_data(i), mic_loss_db, previous, state,
                          samples);
    }
  }
  return AudioProcessing::kNoError;
}

int KstNonlinearProcessor::AnalyzeRenderAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  // The defaults differ from the capture side's zeros: with no module or a failing getter, the
  // render signal is handled as far-end talk that follows idle.
  int previous = Idle, state = FarEndTalk;
  float speaker_loss_db = 0.0f;
  const AudioProcessing* apm = module();
  if (apm) {
    const KstDspController* dsp = apm->kst_dsp_controller();
    dsp->previous_talk_state(&previous);
    dsp->talk_state(&state);
    dsp->speaker_loss(&speaker_loss_db);
  }
  const int outputs = apm ? apm->num_output_channels() : 1;
  const int samples = audio->samples_per_split_channel();
  // Walks the cores as the capture side does, but the inner loop here counts the render buffer's
  // channels.
  std::size_t index = 0;
  for (int o = 0; o < outputs; ++o) {
    for (int j = 0; j < audio->num_channels() && index < handles_.size(); ++j, ++index) {
      handles_[index]->ProcessFarEnd(audio->low_pass_split_data(j), audio->high_pass_split_data(j), speaker_loss_db,
                                     previous, state, samples);
    }
  }
  return AudioProcessing::kNoError;
}

int KstNonlinearProcessor::set_comfort_noise_mode(int mode) {
  // While disabled the call reports success but stores nothing, so the mode has to be set after
  // enabling.
  if (!is_enabled()) return AudioProcessing::kNoError;
  comfort_noise_mode_ = mode;
  APM_LOG(kTraceWarning, "KstNonlinearProcessorImpl::set_comfort_noise_mode(%d)", mode);
  // The core list only changes under the module lock.
  std::lock_guard lock(*lock_);
  // The mode lives in two places that must agree: the wrapper's copy decides which noise data is
  // handed over each frame, and the core keeps its own.
  for (const Core& core : handles_) core->comfort_noise_mode = mode;
  return AudioProcessing::kNoError;
}

int KstNonlinearProcessor::comfort_noise_mode(int* mode) const {
  // Answers while disabled too, and a null pointer is accepted.
  if (mode) *mode = comfort_noise_mode_;
  return AudioProcessing::kNoError;
}

int KstNonlinearProcessor::enable_debug_logging(bool enable, const char* path) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  APM_LOG(kTraceWarning, "KstNonlinearProcessorImpl::enable_debug_logging(%s, %s)", TrueFalse(enable), OrEmpty(path));
  std::lock_guard lock(*lock_);
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (enable) {
      // A core gets its position in handles_ along with the path, so two cores receive 0 and 1.
      // The wrapper does not remember the setting, so cores created by a later Initialize need
      // this call again.
      handles_[i]->EnableDumps(OrEmpty(path), static_cast<unsigned>(i));
    } else {
      handles_[i]->DisableDumps();
    }
  }
  return AudioProcessing::kNoError;
}

}  // namespace webrtc
