// Sound-field numerics of the transform codec: the analyser that tracks the covariance of
// three channels and its eigenvectors, the three direction parameters of an eigenvector basis
// (a record of nine floats, row 0 the principal direction), the band matrix rebuilt from the
// parameters, and the application of such a matrix or its transpose to three channels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/eig3.h"

// The band group the parameters cover: coefficients 6 to 479.
inline constexpr uint32_t kSfBandFirst = 6;
inline constexpr uint32_t kSfBandEnd = 480;
// Three first-order channels to the coded channels (mode 2), and back.
extern const float kSfConversion[9];
extern const float kSfDeconversion[9];

struct sf_analyser_settings {
  void (*callback)(const float* record);  // optional, called with each new record
  float smoothing;                        // the encoder uses 0.1
  uint32_t adaptive;                      // non-zero: smoothing follows the direction
  uint32_t channels;                      // must be 3
};

struct sf_analyser {
  void (*callback)(const float* record);
  float* covariance;  // upper triangle: (0,0) (0,1) (0,2) (1,1) (1,2) (2,2)
  eig3* tracker;
  float slope;
  float smoothing;
  uint32_t channels;
};

// Two-pass layout: -2 when `channels` is not 3, -3 when the tracker cannot be laid out.
int sf_analyser_layout(void* memory, size_t* size, const sf_analyser_settings* settings);
int sf_analyser_create(sf_analyser** out, const sf_analyser_settings* settings);
void sf_analyser_delete(sf_analyser** state);
void sf_analyser_reset(sf_analyser* state);
// entry = (entry - x) · a + x with x the sum over `count` samples of channel i times channel j.
void sf_covariance_update(float* covariance, const float* const* channels, float a, uint32_t count);
// One analysis step over `count` samples of the three channels into `record`.
void sf_analyse(sf_analyser* state, float* record, const float* const* channels, uint32_t count);
// p0 in [0, 1], p1 in (-pi, pi], p2 in [0, pi/2).
void sf_params_from_record(float* params, const float* record);
void sf_matrix_from_params(float* record, const float* params);
// A record in the analyser's form (u, then w) that gives back the parameters of the band
// matrix `matrix`, so that a frame whose record is already a band matrix codes it unchanged.
void sf_record_from_matrix(float* record, const float* matrix);
// out = M · x per sample (normal non-zero) or Mᵀ · x; output and input may be the same.
void sf_matrix_apply(float* const* out, const float* record, const float* const* in, uint32_t count, int normal);

// The quantised parameters: indices of 5, 7 and 3 bits and their table values.
void sf_quantise_params(const float* params, uint32_t* indices);
void sf_params_of_indices(const uint32_t* indices, float* params);
