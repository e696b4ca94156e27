// Double-talk scenes for the echo cancellers: a far end alone (convergence and ERLE), then a
// near talker at the echo's level over it (double talk), then the near talker alone. Measures
// how much of the near talker survives, as segmental SNR against the clean talker with the
// canceller's own latency taken out.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/audio_processing/echo_path/echo_path.h"

namespace echo_path {

// Seconds of the scene: far end alone until kDoubleTalkStart, both until kNearOnlyStart, then
// the near talker alone until kSceneEnd.
inline constexpr int kDoubleTalkStart = 20;
inline constexpr int kNearOnlyStart = 30;
inline constexpr int kSceneEnd = 40;

// The room of `scene` (tail = reverberation time); the talker's active level equals the echo's.
Signals MakeDoubleTalkSignals(const Scene& scene);

struct DoubleTalkFigures {
  double erle_db;         // far end alone, 10-20 s: microphone over output
  double convergence_s;   // first time from which every 250 ms with echo has ERLE >= 20 dB; -1 never
  double dt_seg_snr_db;   // near talker in double talk
  double near_seg_snr_db; // near talker alone
  int latency;            // samples by which the output trails the input
};

// `out` is the canceller's output for signals.near, frame by frame.
DoubleTalkFigures Measure(const Signals& signals, const std::vector<std::int16_t>& out);

// Segmental SNR (10 ms segments where the talker is active, each clamped to -10 .. 35 dB) of
// `out`, read `latency` samples late, against `talker`, over [from, to) samples.
double SegmentalSnrDb(const std::vector<std::int16_t>& talker, const std::vector<std::int16_t>& out, int latency,
                      std::size_t from, std::size_t to);

// The lag in 0 .. max_lag at which `out` correlates best with `talker` over [from, to).
int BestLag(const std::vector<std::int16_t>& talker, const std::vector<std::int16_t>& out, int max_lag,
            std::size_t from, std::size_t to);

}  // namespace echo_path
