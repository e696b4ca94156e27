// The capture chain of an input lane: the processing modules that turn one captured block into
// the processed transform-domain block the lane hands to its conferences. One memory block
// holds the header, the channel records and every module state; a constant device profile
// decides which modules run on which channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/band_layout.h"
#include "voice/engine/critical_section.h"
#include "voice/engine/datalog.h"
#include "voice/engine/scratch.h"
#include "voice/engine/stats_module.h"
#include "voice/engine/translator.h"
#include "voice/engine/vsv_aec2.h"
#include "voice/engine/vsv_aec_floor.h"
#include "voice/engine/vsv_aes.h"
#include "voice/engine/vsv_agc.h"
#include "voice/engine/vsv_asa.h"
#include "voice/engine/vsv_cng.h"
#include "voice/engine/vsv_deq.h"
#include "voice/engine/vsv_diags.h"
#include "voice/engine/vsv_drc.h"
#include "voice/engine/vsv_ede.h"
#include "voice/engine/vsv_mixer_ctrl.h"
#include "voice/engine/vsv_ml.h"
#include "voice/engine/vsv_ne.h"
#include "voice/engine/vsv_ns.h"
#include "voice/engine/vsv_nsn.h"
#include "voice/engine/vsv_nu.h"
#include "voice/engine/vsv_reg.h"
#include "voice/engine/vsv_rs.h"
#include "voice/engine/vsv_sa.h"
#include "voice/engine/vsv_seq.h"
#include "voice/engine/vsv_smm.h"

constexpr uint32_t kVsvProfiles = 7;
constexpr uint32_t kVsvProfileWords = 210;
constexpr uint32_t kVsvMaxChannels = 10;
constexpr uint32_t kVsvMaxOutputs = 5;

// Input switches.
enum : uint32_t {
  kSwDeq = 0x1,
  kSwNs = 0x2,
  kSwReg = 0x4,
  kSwAes = 0x8,
  kSwAgc = 0x10,
  kSwDrc = 0x20,
  kSwUnnamed = 0x40,
  kSwAec = 0x80,
  kSwBal = 0x100,
  kSwMix = 0x200,
  kSwSeq = 0x400,
  kSwRs = 0x800,
  kSwNsn = 0x1000,
};

// Profile words.
enum : uint32_t {
  kPwSpatial = 1,
  kPwDeviceChannels = 3,
  kPwInputMask = 4,
  kPwOutputs = 5,
  kPwOutputMask = 6,
  kPwHonoured = 7,
  kPwDefaultSwitches = 8,
  kPwCaptureKind = 9,
  kPwProcHighest = 10,
  kPwOutHighest = 11,
  kPwTransformOut = 12,
  kPwWord13 = 13,
  kPwEnable = 15,
  kPwTuning = 25,
  kPwMatrix = 35,
  kPwAgcSource = 135,
  kPwGainMask = 145,
  kPwCngTarget = 155,
  kPwAgcObject = 165,
  kPwNuSource = 175,
  kPwPostGainMask = 195,
  kPwOutSource = 205,
};

struct vsv_profile {
  uint32_t w[kVsvProfileWords];  // the matrix words hold float bit patterns
  int32_t word(uint32_t i) const { return static_cast<int32_t>(w[i]); }
  float matrix(uint32_t row, uint32_t column) const;
};

// The constant row of a profile 0-6, or null.
const vsv_profile* vsv_profile_row(uint32_t profile);

struct vsv_rate_row {
  uint32_t sample_rate, block_ms, block_samples, bands;
  float blocks_per_second, inv_bands, smoothing;
};
const vsv_rate_row* vsv_rate_find(uint32_t sample_rate, uint32_t block_ms);

// Module variants by channel tuning index.
enum vsv_variant_module { kVarAec, kVarAgcDrc, kVarAes, kVarMl, kVarNuNs, kVarNe };
uint32_t vsv_variant(vsv_variant_module module, uint32_t tuning);

struct vsv_chain_config {
  uint32_t profile;
  uint32_t flag_a;
  uint32_t flag_b;
  uint32_t capture_kind;
  uint32_t sample_rate;
  uint32_t block_ms;
  uint32_t switches;
  uint32_t lane_word;
  uint32_t satellite_a;
  uint32_t satellite_b;
  uint32_t stats_setting;
  uint32_t aes_setting;
  uint32_t log_enable;
  uint32_t log_frames;
  uint32_t diags_enable;
  float mic_gain;
  int32_t mic_shift;
  float ref_gain;
  int32_t ref_shift;
  uint32_t scene_enable;
  // What a clock-driven module reads time from; the monotonic clock when unset.
  cdsp_clock_source clock;
  // Where creation reports a module it cannot make; may be null.
  void (*log_fn)(int level, const char* text, void* context);
  void* log_ctx;
};
static_assert(offsetof(vsv_chain_config, scene_enable) == 19 * 4);

// Enable bits of a channel record.
enum : uint32_t {
  kBitMixerCtrl = 1u << 0,
  kBitSmm = 1u << 1,
  kBitAnalysis = 1u << 2,
  kBitFloor = 1u << 3,
  kBitAec = 1u << 4,
  kBitSa = 1u << 5,
  kBitBalExpand = 1u << 6,
  kBitBalApply = 1u << 7,
  kBitBands = 1u << 8,
  kBitAgc = 1u << 9,
  kBitNsn = 1u << 10,
  kBitAes = 1u << 11,
  kBitMl = 1u << 12,
  kBitNu = 1u << 13,
  kBitEde = 1u << 14,
  kBitDeq = 1u << 15,
  kBitNs = 1u << 16,
  kBitRs = 1u << 17,
  kBitReg = 1u << 18,
  kBitComfortSource = 1u << 19,
  kBitCng = 1u << 20,
  kBitAsa = 1u << 21,
  kBitNe = 1u << 22,
  kBitDrc = 1u << 23,
  kBitSeq = 1u << 25,
  kBitSatellite = 1u << 26,
  kBitSynthesis = 1u << 27,
  kBitSecondTranslator = 1u << 29,
  kBitSpatialList = 1u << 30,
  kBitScene = 1u << 31,
};

struct vsv_channel {
  uint32_t index;
  uint32_t enable;
  uint32_t tuning;
  const float* input;
  float* spectrum;    // block_samples (re, im) pairs
  float* band_power;  // bands
  float* band_db;
  float* band_work;
  float* noise_power;
  float* bin_gain;
  pspace_translator* translator;         // bits 2 and 27
  pspace_translator* translator_second;  // bit 29
  VsvFormatTable* layout;                // bit 8
  VsvAecFloor* aec_floor;                // bit 3
  VsvAec2* aec;                          // bit 4
  float aec_quality;                     // the canceller's echo-path energy of the last block
  VsvEde* ede;                           // bit 14
  VsvSa* sa;                             // bit 5
  VsvSmm* smm;                           // bit 1
  VsvMl* ml;
  vsv_ne_state* ne;
  vsv_agc_state* agc;
  VsvNu* nu;
  vsv_mixer_ctrl_state* mixer;
  vsv_asa_state* asa;
  vsv_aes_state* aes;      // bit 11
  vsv_aes_config aes_config;
  size_t aes_size;         // what its layout reserved
  vsv_deq_state* deq;      // bit 15
  vsv_ns_state* ns;        // bit 16
  vsv_rs_state* rs;        // bit 17
  vsv_reg_state* reg;      // bit 18
  vsv_cng_state* cng;      // bit 20
  vsv_drc_state* drc;      // bit 23
  vsv_seq_state* seq;      // bit 25
  vsv_nsn_state* nsn;      // bit 10
  float* time_out;
  float* spectrum_b;
  const float* band_width;
  const int32_t* band_start;
  const int32_t* band_count;
  const int32_t* band_peak;
  const float* band_freq;
  const float* band_emphasis;
  float level;  // sum of squares of the last output block from this channel
  vsv_agc_trend agc_trend;  // the followed talker's level before the gain at its last renewal
};

struct vsv_chain {
  const vsv_profile* profile;
  const vsv_rate_row* rate;
  uint32_t flag_a, flag_b;
  uint32_t highest_channel;
  uint32_t capture_kind;
  uint32_t sample_rate, block_ms, block_samples, bands;
  uint32_t effective_switches;
  uint32_t settings_switches;
  uint32_t lane_word;
  uint32_t satellite_a, satellite_b;
  uint32_t log_enable;
  uint32_t aes_setting;
  uint32_t diags_enable;
  float blocks_per_second, inv_bands, smoothing;
  float ser;
  float mic_gain;
  int32_t mic_shift;
  float ref_gain;
  int32_t ref_shift;
  uint32_t satellite_count;
  float* satellite_gains;  // bands
  vsv_channel* channels;
  float matrix[kVsvMaxChannels][kVsvMaxChannels];
  vsv_stats_state* stats;
  vsv_diags_state* diags;
  datalog* log_in;
  datalog* log_out;
  float* bal[2];  // block_samples each, with BAL only
  float tuning[6];
  VsvFormatTable layout;  // the chain's own band layout (capture kind, rate, block, bands)
  uint32_t* band_end_bins;
  int32_t bulk_delay;
  int32_t satellite_activity, satellite_blocks, satellite_activity_limit, satellite_block_limit;
  uint32_t flags;
  float echo_loss;
  uint32_t one;
  // Samples of the bound inputs that entered the chain as 0 (not finite) or held to +-65536.
  uint64_t corrupt_samples;
  cdsp::CriticalSection* log_lock;
};

// Creation results beyond the engine's codes: the module create mapping of the layout.
int vsv_chain_create(void* memory, size_t* size_out, const vsv_chain_config* config);
int vsv_chain_alloc(vsv_chain** out, const vsv_chain_config* config);
void vsv_chain_release(vsv_chain* chain);
void vsv_chain_free(vsv_chain** handle);

void vsv_module_enable_word(uint32_t profile, uint32_t switches, uint32_t channel, uint32_t* word,
                            uint32_t* tuning);
uint32_t vsv_profile_capture_kind(uint32_t profile);
void vsv_chain_set_profile(vsv_chain* chain, uint32_t profile);
void vsv_chain_reset_aes(vsv_chain* chain);
void vsv_chain_aes_gain(vsv_chain* chain, float db);
void vsv_chain_set_seq_gains(vsv_chain* chain, const float* gains);
void vsv_chain_set_satellite_gains(vsv_chain* chain, const float* gains, uint32_t count);

// One block: 0, or -3 for a null chain, input list or output list.
int vsv_chain_process(cdsp_scratch* arena, vsv_chain* chain, const float* const* inputs, float* const* outputs,
                      int32_t hardware_mute, int32_t user_mute, float volume_step_db);

// Readers (dB figures unless noted).
float vsv_raw_level(const vsv_chain* chain);
float vsv_voice_level(const vsv_chain* chain);
float vsv_noise_level(const vsv_chain* chain);
float vsv_echo_level(const vsv_chain* chain);
float vsv_ref_level(const vsv_chain* chain);
// 10 log10(level + 1e-10) of the channel that feeds output k (0 main, 4 PBX); -100 when that
// channel has no input buffer this block.
float vsv_proc_level(const vsv_chain* chain, uint32_t output);
float vsv_avg_sup_gain(const vsv_chain* chain);
float vsv_agc_gain(const vsv_chain* chain);
float vsv_mixer_gain(const vsv_chain* chain);
float vsv_nuisance(const vsv_chain* chain);
float vsv_snr(const vsv_chain* chain);
int32_t vsv_input_clip(const vsv_chain* chain);
float vsv_inst_angle(const vsv_chain* chain);
int32_t vsv_num_objects(const vsv_chain* chain);
int32_t vsv_curr_object(const vsv_chain* chain);
float vsv_prob_inst_obj(const vsv_chain* chain);
float vsv_temp_obj_level(const vsv_chain* chain);
float vsv_theta_angle(const vsv_chain* chain);
float vsv_theta_dir(const vsv_chain* chain);
float vsv_theta_diff(const vsv_chain* chain);
float vsv_theta_gain(const vsv_chain* chain);
float vsv_obj_level(const vsv_chain* chain, int32_t object);
float vsv_obj_angle(const vsv_chain* chain, int32_t object);
float vsv_obj_angle_var(const vsv_chain* chain, int32_t object);
int32_t vsv_obj_voice_count(const vsv_chain* chain, int32_t object);
uint32_t vsv_diag_flags(const vsv_chain* chain);
int32_t vsv_muted(const vsv_chain* chain);
int32_t vsv_max_nuisance_hold(const vsv_chain* chain);
// State of the nuisance detector of the channel named by profile word 205 + index (index < 5);
// 0 when that channel has none.
int32_t vsv_nu_state_of(const vsv_chain* chain, uint32_t index);
const float* vsv_asa_voice_level_ref(const vsv_chain* chain);
// First channel whose enable word has all of `bits`, or null.
const vsv_channel* vsv_chain_first_with(const vsv_chain* chain, uint32_t bits);
