// The module's working copy of one 10 ms frame: channels de-interleaved, optionally split into
// a low and a high band (32000 Hz only), with the low-band reference the mobile canceller reads.
// Created by every module initialisation; the split filters keep their history across frames.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/audio_processing/splitting_filter.h"

namespace webrtc {

struct AudioFrame;

class AudioBuffer {
 public:
  AudioBuffer(int max_channels, int samples_per_channel);

  int num_channels() const { return num_channels_; }
  int samples_per_channel() const { return samples_per_channel_; }
  // The length of what low_pass_split_data gives: half the frame while split.
  int samples_per_split_channel() const { return split_ ? samples_per_channel_ / 2 : samples_per_channel_; }
  bool is_split() const { return split_; }

  std::int16_t* data(int channel);
  // The low band while split, else the whole frame.
  std::int16_t* low_pass_split_data(int channel);
  // The high band while split, else null.
  std::int16_t* high_pass_split_data(int channel);
  const std::int16_t* low_pass_reference(int channel) const;
  void CopyLowPassToReference();

  // The frame must match the buffer's length and not exceed its channels.
  void DeinterleaveFrom(const AudioFrame& frame);
  // Writes num_channels() channels and sets the frame's channel count to it.
  void InterleaveTo(AudioFrame* frame) const;
  // Averages the channels into the first num_channels (2 to 1 is the only mix-down).
  void Mixdown(int num_channels);
  void SplitIntoBands();
  void MergeBands();
  // Back to the whole frame without merging: the bands were only analysed.
  void DiscardBands() { split_ = false; }

 private:
  std::vector<std::int16_t>& Channel(std::vector<std::vector<std::int16_t>>& v, int channel);

  int max_channels_;
  int num_channels_;
  int samples_per_channel_;
  bool split_ = false;
  std::vector<std::vector<std::int16_t>> data_;
  std::vector<std::vector<std::int16_t>> low_;
  std::vector<std::vector<std::int16_t>> high_;
  std::vector<std::vector<std::int16_t>> reference_;
  std::vector<SplittingFilter> filters_;
};

}  // namespace webrtc
