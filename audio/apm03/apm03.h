// C face of Debian's webrtc-audio-processing 0.3, loaded with dlopen from libkst_apm03.so:
// 0.3 exports the same names as our own audio code, so it never links into our targets.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Apm03Aec Apm03Aec;

// Echo cancellation alone (high-pass filter and the rest off), 16-bit mono at sample_rate,
// frames of sample_rate / 100 samples. Null when 0.3 refuses the setup.
Apm03Aec* apm03_aec_create(int sample_rate, int extended_filter);
// One 10 ms frame: far end first, then the near end with the delay between them; writes
// the near end's processed frame to out. 0, or 0.3's error code.
int apm03_aec_process(Apm03Aec* aec, const int16_t* far, const int16_t* near, int16_t* out, int delay_ms);
void apm03_aec_free(Apm03Aec* aec);
// The same module with every component off, for timing the bare capture and render paths;
// apm03_aec_process and apm03_aec_free work on it.
Apm03Aec* apm03_plain_create(int sample_rate);

typedef struct Apm03Vad Apm03Vad;

// Voice activity detection alone at 8000, 16000 or 32000 Hz, 10 ms frames; likelihood 0
// (very low) to 3 (high). Null when 0.3 refuses the setup.
Apm03Vad* apm03_vad_create(int sample_rate, int likelihood);
// One 10 ms frame: 1 when 0.3 hears voice, 0 when not, negative on its error.
int apm03_vad_process(Apm03Vad* vad, const int16_t* frame);
void apm03_vad_free(Apm03Vad* vad);

typedef struct Apm03Agc Apm03Agc;

// Gain control alone in its adaptive digital mode at 8000, 16000 or 32000 Hz, 10 ms frames,
// aiming at target_dbfs below full scale (0 to 31). Null when 0.3 refuses the setup.
Apm03Agc* apm03_agc_create(int sample_rate, int target_dbfs);
// One 10 ms frame, processed in place: 0, or 0.3's error code.
int apm03_agc_process(Apm03Agc* agc, int16_t* frame);
void apm03_agc_free(Apm03Agc* agc);
// Gain control alone in its adaptive analog mode (levels 0 to 255, the experimental gain
// control off); apm03_agc_process_analog runs it and apm03_agc_free frees it.
Apm03Agc* apm03_agc_create_analog(int sample_rate, int target_dbfs);
// One 10 ms frame in place, taken at the microphone level `level`; writes the level 0.3 wants
// for the next frame to new_level. 0, or 0.3's error code.
int apm03_agc_process_analog(Apm03Agc* agc, int16_t* frame, int level, int* new_level);

typedef struct Apm03Ns Apm03Ns;

// Noise suppression alone at 8000, 16000 or 32000 Hz, 10 ms frames; level 0 (low) to 3 (very
// high). Null when 0.3 refuses the setup.
Apm03Ns* apm03_ns_create(int sample_rate, int level);
// One 10 ms frame, processed in place: 0, or 0.3's error code.
int apm03_ns_process(Apm03Ns* ns, int16_t* frame);
// 0.3's speech probability of the last processed frame (its prior speech probability, the only
// per-frame speech measure its noise suppression shows); negative when 0.3 cannot give it.
float apm03_ns_speech_probability(Apm03Ns* ns);
void apm03_ns_free(Apm03Ns* ns);

// One 0.3 component alone on 16-bit mono frames of 10 ms at 8000, 16000 or 32000 Hz (the rate
// of the band it works on), every other component off. Null when 0.3 refuses the setup.
typedef struct Apm03Component Apm03Component;

// High-pass filter: processes a frame in place; 0, or 0.3's error code.
Apm03Component* apm03_hpf_create(int sample_rate);
int apm03_hpf_process(Apm03Component* hpf, int16_t* frame);
void apm03_hpf_free(Apm03Component* hpf);

// Level estimator: reads frames; apm03_le_rms gives the level in -dBFS (0 .. 127) of the frames
// since the last call, or 0.3's error code.
Apm03Component* apm03_le_create(int sample_rate);
int apm03_le_process(Apm03Component* le, const int16_t* frame);
int apm03_le_rms(Apm03Component* le);
void apm03_le_free(Apm03Component* le);

// Voice detection on 16-bit frames; likelihood 0 (very low) to 3 (high). Process: 1 voice,
// 0 none, negative on 0.3's error.
Apm03Component* apm03_vad16_create(int sample_rate, int likelihood);
int apm03_vad16_process(Apm03Component* vad, const int16_t* frame);
void apm03_vad16_free(Apm03Component* vad);

// Mobile echo control at 8000 or 16000 Hz: routing mode 0 .. 4, comfort noise 0/1, and the
// 130-byte echo path to start from (null: 0.3's default).
Apm03Component* apm03_aecm_create(int sample_rate, int routing_mode, int comfort_noise, const void* echo_path);
// The far-end frame; then the near-end frame in place with the delay between them.
int apm03_aecm_render(Apm03Component* aecm, const int16_t* far);
int apm03_aecm_capture(Apm03Component* aecm, int16_t* frame, int delay_ms);
// Copies the current echo path (130 bytes) out; 0, or 0.3's error code.
int apm03_aecm_get_echo_path(Apm03Component* aecm, void* echo_path, int size_bytes);
void apm03_aecm_free(Apm03Component* aecm);

typedef struct Apm03Chain Apm03Chain;

// 0.3's capture chain (high-pass filter, echo cancellation, noise suppression, gain control) on
// 16-bit mono frames of 10 ms at 8000, 16000 or 32000 Hz, with drift compensation off. Null
// when 0.3 refuses the setup.
Apm03Chain* apm03_chain_create(int sample_rate);
// The chain's settings: echo cancellation, noise suppression and gain control are off when
// their first field is negative.
typedef struct Apm03ChainSettings {
  int high_pass;         // 0 off, 1 on
  int echo_suppression;  // 0 low, 1 moderate, 2 high
  int noise_level;       // 0 low .. 3 very high
  int gain_mode;         // 0 adaptive analog, 1 adaptive digital, 2 fixed digital
  int target_dbfs;       // 0 .. 31 below full scale
  int compression_gain_db;
  int limiter;  // 0 off, 1 on
  int analog_minimum;
  int analog_maximum;
} Apm03ChainSettings;
// 0, or 0.3's error code for the first setting it refused.
int apm03_chain_configure(Apm03Chain* chain, const Apm03ChainSettings* settings);
// One far-end frame.
int apm03_chain_render(Apm03Chain* chain, const int16_t* far);
// One near-end frame in place, with the delay between far and near and the microphone level
// it was taken at; writes the level 0.3 wants for the next frame to new_level.
int apm03_chain_capture(Apm03Chain* chain, int16_t* frame, int delay_ms, int level, int* new_level);
void apm03_chain_free(Apm03Chain* chain);

#ifdef __cplusplus
}
#endif
