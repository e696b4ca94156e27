/*
 * Moves a frame between the interleaved layout of AudioFrame and per-channel vectors, and between
 * whole-band and two-band form. A capture pass de-interleaves, may mix down and split, lets the
 * components work on the samples in place, then merges and interleaves back. split_ decides which
 * vectors the split accessors hand out, so it must match where the current samples are. The
 * vectors are sized for max_channels once, and a frame with fewer channels uses the first ones.
 */
#include "audio/audio_processing/audio_buffer.h"

#include <algorithm>
#include <cassert>

#include "audio/audio_processing/include/audio_processing.h"

namespace webrtc {

AudioBuffer::AudioBuffer(int max_channels, int samples_per_channel)
    : max_channels_(max_channels),
      num_channels_(max_channels),
      samples_per_channel_(samples_per_channel),
      filters_(static_cast<std::size_t>(max_channels)) {
  const auto channels = static_cast<std::size_t>(max_channels);
  const auto full = static_cast<std::size_t>(samples_per_channel);
  data_.assign(channels, std::vector<std::int16_t>(full, 0));
  low_.assign(channels, std::vector<std::int16_t>(full / 2, 0));
  high_.assign(channels, std::vector<std::int16_t>(full / 2, 0));
  reference_.assign(channels, std::vector<std::int16_t>(full, 0));
}

std::vector<std::int16_t>& AudioBuffer::Channel(std::vector<std::vector<std::int16_t>>& v, int channel) {
  assert(channel >= 0 && channel < num_channels_);
  return v[static_cast<std::size_t>(channel)];
}

std::int16_t* AudioBuffer::data(int channel) { return Channel(data_, channel).data(); }

std::int16_t* AudioBuffer::low_pass_split_data(int channel) {
  return split_ ? Channel(low_, channel).data() : data(channel);
}

std::int16_t* AudioBuffer::high_pass_split_data(int channel) {
  return split_ ? Channel(high_, channel).data() : nullptr;
}

const std::int16_t* AudioBuffer::low_pass_reference(int channel) const {
  return reference_[static_cast<std::size_t>(channel)].data();
}

// Copies 160 samples per channel from a split 320-sample frame, or the whole frame when unsplit;
// reference_ is long enough for both.
void AudioBuffer::CopyLowPassToReference() {
  const int length = samples_per_split_channel();
  for (int c = 0; c < num_channels_; ++c) std::copy_n(low_pass_split_data(c), length, Channel(reference_, c).begin());
}

void AudioBuffer::DeinterleaveFrom(const AudioFrame& frame) {
  assert(frame.num_channels >= 1 && frame.num_channels <= max_channels_);
  assert(frame.samples_per_channel == samples_per_channel_);
  // Taken anew from each frame, which also undoes the channel count an earlier Mixdown left.
  num_channels_ = frame.num_channels;
  split_ = false;
  for (int c = 0; c < num_channels_; ++c) {
    std::int16_t* out = data(c);
    // In stereo, sample 3 of channel 1 comes from data[7].
    for (int i = 0; i < samples_per_channel_; ++i) out[i] = frame.data[i * num_channels_ + c];
  }
}

void AudioBuffer::InterleaveTo(AudioFrame* frame) const {
  frame->num_channels = num_channels_;
  for (int c = 0; c < num_channels_; ++c) {
    // Reads data_ alone, so edits made in the bands are lost unless MergeBands ran first.
    const auto& in = data_[static_cast<std::size_t>(c)];
    for (int i = 0; i < samples_per_channel_; ++i) frame->data[i * num_channels_ + c] = in[static_cast<std::size_t>(i)];
  }
}

void AudioBuffer::Mixdown(int num_channels) {
  assert(num_channels == 1 && num_channels_ == 2 && !split_);
  std::int16_t* left = data(0);
  const std::int16_t* right = data(1);
  // The sum is computed as int, so 32767 + 32767 does not overflow; the shift rounds down, giving
  // -2 for -3 + 0.
  for (int i = 0; i < samples_per_channel_; ++i) left[i] = static_cast<std::int16_t>((left[i] + right[i]) >> 1);
  num_channels_ = num_channels;
}

void AudioBuffer::SplitIntoBands() {
  const int band = samples_per_channel_ / 2;
  for (int c = 0; c < num_channels_; ++c)
    filters_[static_cast<std::size_t>(c)].Analysis(data(c), band, Channel(low_, c).data(), Channel(high_, c).data());
  split_ = true;
}

void AudioBuffer::MergeBands() {
  const int band = samples_per_channel_ / 2;
  for (int c = 0; c < num_channels_; ++c)
    filters_[static_cast<std::size_t>(c)].Synthesis(Channel(low_, c).data(), Channel(high_, c).data(), band, data(c));
  split_ = false;
}

}  // namespace webrtc
