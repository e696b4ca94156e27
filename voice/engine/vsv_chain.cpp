// Creation and lifetime of the capture chain: checks, the two-pass layout of the header, the
// channel records and the module states, and the run-time changes the input lane asks for.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_chain.h"

namespace {

// Stands for a module create result other than 0, -1 and -2, so a caller sees one code for a
// module that could not be made.
constexpr int kChainNoModule = -4;
// Returned when the layout of one of the two log rings fails.
constexpr int kChainLog = -8;

// A module create's result as the chain reports it.
int MapModuleResult(int r) {
  // -2 becomes -7, the code Run itself uses for a bad configuration, so both kinds of bad setting
  // look alike to the caller. A result of -5, for instance, falls through to -4.
  if (r == 0) return 0;
  if (r == -1) return -1;
  if (r == -2) return -7;
  return kChainNoModule;
}

// Works for powers of two only, because the mask clears the low bits: 13 at 8 gives 20 & ~7 = 16,
// and 16 stays 16.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// Walks the memory block in the same way on both passes. The sizes agree only if the same Take
// calls happen in the same order whether or not base is null, so a Take must not depend on base.
struct Cursor {
  uint8_t* base;  // null on the sizing pass
  size_t at;

  // Reserves bytes at the alignment; the address on the layout pass, else null.
  void* Take(size_t bytes, size_t align) {
    // The padding goes in before the reservation and aligns the offset, not the address. The base
    // must therefore itself be aligned to at least 8 for the states to be.
    at = AlignUp(at, align);
    void* p = base ? base + at : nullptr;
    at += bytes;
    return p;
  }
  float* Floats(size_t count) { return static_cast<float*>(Take(count * sizeof(float), 4)); }
};


// Runs the whole creation once per pass. With null memory it measures and writes nothing to the
// block; with memory it repeats the same steps and fills the block in.
class Builder {
 public:
  // A null memory pointer selects the sizing pass through the cursor's base.
  Builder(void* memory, const vsv_chain_config* config) : config_(config) {
    cursor_ = {static_cast<uint8_t*>(memory), 0};
  }

  int Run(size_t* size_out);

 private:
  // Uses the switches as configured, so it also works on the sizing pass, where there is no record
  // to read. The record's own enable word comes from the switches masked by the profile, which is
  // why running code tests both the bit and the state pointer.
  uint32_t SettingsWord(uint32_t channel) const {
    uint32_t word = 0, tuning = 0;
    vsv_module_enable_word(config_->profile, config_->switches, channel, &word, &tuning);
    return word;
  }
  uint32_t Tuning(uint32_t channel) const {
    uint32_t word = 0, tuning = 0;
    vsv_module_enable_word(config_->profile, config_->switches, channel, &word, &tuning);
    return tuning;
  }
  bool AnyChannel(uint32_t bits) const {
    for (uint32_t c = 0; c <= highest_; ++c)
      if (SettingsWord(c) & bits) return true;
    return false;
  }
  // One module pass: for each channel with any of `bits`, `make` lays out its state.
  template <typename Make>
  int Pass(uint32_t bits, Make make) {
    // Channels go in ascending order, which fixes where their states lie. The first non-zero
    // result ends the pass and is handed on unchanged.
    for (uint32_t c = 0; c <= highest_; ++c) {
      if (!(SettingsWord(c) & bits)) continue;
      const int r = make(c);
      if (r != 0) return r;
    }
    return 0;
  }
  // The two-pass create of one module state at the next multiple of 8.
  template <typename State, typename Config>
  int Module(State** slot, int (*create)(void*, size_t*, const Config*), const Config& config) {
    // The size query runs on both passes, so the cursor advances by the same amount each time. The
    // slot may be null on the sizing pass because it is touched only when there is an address.
    size_t size = 0;
    const int r = create(nullptr, &size, &config);
    if (r != 0) return MapModuleResult(r);
    void* at = cursor_.Take(size, 8);
    if (at) {
      create(at, nullptr, &config);
      if (slot) *slot = static_cast<State*>(at);
    }
    return 0;
  }
  // Null on the sizing pass. On the layout pass it needs chain_->channels, so it may be used only
  // after the records are laid out.
  vsv_channel* Channel(uint32_t c) { return chain_ ? &chain_->channels[c] : nullptr; }

  const vsv_chain_config* config_;
  Cursor cursor_{};
  // Null throughout the sizing pass, so it doubles as the test for whether writing is allowed.
  vsv_chain* chain_ = nullptr;
  const vsv_profile* profile_ = nullptr;
  const vsv_rate_row* rate_ = nullptr;
  // Inclusive: the channel loops run to highest_ itself, and highest_ + 1 records are reserved.
  uint32_t highest_ = 0;
};

// The order of the numbered steps is the memory layout, and some steps read what earlier ones
// stored. The checks come first so that a bad configuration fails before anything is reserved.
int Builder::Run(size_t* size_out) {
  const vsv_chain_config& s = *config_;
  // 1. Checks.
  if (s.capture_kind > 3) return -7;
  // The row is looked up before the satellite rules, so an unknown profile reports -6 and not -7.
  profile_ = vsv_profile_row(s.profile);
  if (!profile_) return -6;
  // satellite_a is accepted with profiles 0 and 5, satellite_b with profile 5 alone.
  if (s.satellite_a && s.profile != 0 && s.profile != 5) return -7;
  if (s.satellite_b && s.profile != 5) return -7;
  // 2. Rate row.
  rate_ = vsv_rate_find(s.sample_rate, s.block_ms);
  if (!rate_) return -3;
  const uint32_t N = rate_->block_samples, B = rate_->bands;
  // Covers both the processed channels and those the outputs reach: a highest processed channel of
  // 4 and a highest output of 2 give 4, so five records.
  highest_ = static_cast<uint32_t>(std::max(profile_->word(kPwProcHighest), profile_->word(kPwOutHighest)));
  // 3. The echo suppressor's tuning row.
  const int32_t aes_class = profile_->w[kPwSpatial] ? 2 : s.profile == 6 ? 5 : 0;
  int32_t aes_taps = 0, aes_ring = 0;
  float aes_min = 0, aes_max = 0;
  if (vsv_aes_param_info(aes_class, static_cast<int32_t>(s.block_ms), static_cast<int32_t>(B),
                         static_cast<int32_t>(s.aes_setting), &aes_taps, &aes_ring, &aes_min, &aes_max) != 0)
    return -3;

  // 4. Header and channel records.
  chain_ = static_cast<vsv_chain*>(cursor_.Take(sizeof(vsv_chain), 8));
  // Clearing the header first makes the optional pointers null, and later code reads null as "not
  // made". The header will hold pointers into its own block, so the block cannot be copied to
  // another address afterwards.
  if (chain_) {
    std::memset(chain_, 0, sizeof(vsv_chain));
    chain_->profile = profile_;
    chain_->rate = rate_;
    chain_->flag_a = s.flag_a;
    chain_->flag_b = s.flag_b;
    chain_->highest_channel = highest_;
    chain_->capture_kind = s.capture_kind;
    chain_->sample_rate = s.sample_rate;
    chain_->block_ms = s.block_ms;
    chain_->block_samples = N;
    chain_->bands = B;
    // Switches the profile does not honour are dropped here, while the requested set is kept
    // beside it.
    chain_->effective_switches = s.switches & profile_->w[kPwHonoured];
    chain_->settings_switches = s.switches;
    chain_->lane_word = s.lane_word;
    chain_->satellite_a = s.satellite_a;
    chain_->satellite_b = s.satellite_b;
    chain_->log_enable = s.log_enable;
    chain_->aes_setting = s.aes_setting;
    chain_->diags_enable = s.diags_enable;
    chain_->blocks_per_second = rate_->blocks_per_second;
    chain_->inv_bands = rate_->inv_bands;
    chain_->smoothing = rate_->smoothing;
    // The starting signal-to-echo ratio, which the block processing then smooths towards the
    // measured one.
    chain_->ser = 40.0f;
    chain_->mic_gain = s.mic_gain;
    chain_->mic_shift = s.mic_shift;
    chain_->ref_gain = s.ref_gain;
    chain_->ref_shift = s.ref_shift;
    for (uint32_t r = 0; r < kVsvMaxChannels; ++r)
      for (uint32_t c = 0; c < kVsvMaxChannels; ++c) chain_->matrix[r][c] = profile_->matrix(r, c);
    // Entry 1 is the reference level in dB that the satellite timer compares against.
    const float tuning[6] = {static_cast<float>(aes_taps), -40.0f, aes_max, 1.05f, 0.95f, 1.0f};
    std::memcpy(chain_->tuning, tuning, sizeof tuning);
    const int32_t key[4] = {static_cast<int32_t>(s.capture_kind), static_cast<int32_t>(s.sample_rate),
                            static_cast<int32_t>(N), static_cast<int32_t>(B)};
    // This table lives inside the header, so it needs no size query and takes nothing from the
    // cursor.
    vsv_format_table_create(&chain_->layout, nullptr, key);
    chain_->bulk_delay = s.satellite_b ? -1 : 0;
    if (s.satellite_b) {
      // Turns times into block counts, rounding down: with 20 ms blocks 700 ms is 35 blocks and
      // 2000 ms is 100.
      chain_->satellite_activity_limit = static_cast<int32_t>(700 / s.block_ms);
      chain_->satellite_block_limit = static_cast<int32_t>(2000 / s.block_ms);
    }
    chain_->one = 1;
  }
  // Reserved outside the test for the header so that the sizing pass counts the records too.
  auto* records = static_cast<vsv_channel*>(cursor_.Take(sizeof(vsv_channel) * (highest_ + 1), 8));
  if (chain_) {
    chain_->channels = records;
    for (uint32_t c = 0; c <= highest_; ++c) {
      vsv_channel& ch = records[c];
      // Leaves each module pointer null until its pass fills it in; a channel without the module
      // keeps the null.
      std::memset(&ch, 0, sizeof ch);
      ch.index = c;
      // A small positive start, so that a logarithm of it is finite before the first output block.
      ch.level = 1e-10f;
      // Takes the masked switches, unlike the passes below, which lay out states from the
      // requested ones.
      vsv_module_enable_word(s.profile, chain_->effective_switches, c, &ch.enable, &ch.tuning);
    }
  }
  // 5. Balance arrays.
  if (s.switches & kSwBal) {
    // Without the balance switch both pointers stay null, and the block processing skips the
    // balance steps on that.
    float* a = cursor_.Floats(N);
    float* b = cursor_.Floats(N);
    if (chain_) {
      chain_->bal[0] = a, chain_->bal[1] = b;
      std::memset(a, 0, N * sizeof(float));
      std::memset(b, 0, N * sizeof(float));
    }
  }
  // 6. Per-channel band arrays.
  for (uint32_t c = 0; c <= highest_; ++c) {
    // These arrays do not depend on the enable bits, so code may read the band powers of a channel
    // that runs no band module. The powers start at 1e-10, which is -100 dB, and not at 0, which
    // has no finite logarithm.
    float* power = cursor_.Floats(B);
    float* work = cursor_.Floats(B);
    if (chain_) {
      for (uint32_t i = 0; i < B; ++i) power[i] = 1e-10f, work[i] = 0.0f;
      records[c].band_power = power;
      records[c].band_work = work;
    }
  }

  // 7. Per-channel modules in their order.
  const int32_t layout_key[4] = {static_cast<int32_t>(s.capture_kind), static_cast<int32_t>(s.sample_rate),
                                 static_cast<int32_t>(N), static_cast<int32_t>(B)};
  // Comes before the other passes because the SEQ pass reads channel 0's layout. It does not go
  // through Module because the record also needs the table pointers of the lookup.
  int r = Pass(kBitBands, [&](uint32_t c) {
    size_t size = 0;
    const int made = vsv_format_table_create(nullptr, &size, layout_key);
    if (made != 0) return MapModuleResult(made);
    auto* at = static_cast<VsvFormatTable*>(cursor_.Take(size, 8));
    if (at) {
      vsv_format_table_create(at, nullptr, layout_key);
      vsv_channel& ch = *Channel(c);
      ch.layout = at;
      vsv_format_table_lookup(layout_key, &ch.band_width, &ch.band_start, &ch.band_count, &ch.band_peak,
                              &ch.band_freq, &ch.band_emphasis);
    }
    return 0;
  });
  // Here and below, a pass runs only while r is 0, so the first failure skips the rest and is the
  // one returned.
  if (r == 0)
    r = Pass(kBitMixerCtrl, [&](uint32_t c) {
      // This state has a fixed size, so there is no size query and no result to map.
      auto* at = static_cast<vsv_mixer_ctrl_state*>(cursor_.Take(sizeof(vsv_mixer_ctrl_state), 8));
      if (at) {
        vsv_mixer_ctrl_init(at, N);
        Channel(c)->mixer = at;
      }
      return 0;
    });
  // Analysis and synthesis share one translator, so a channel with either bit, or both, gets
  // exactly one.
  if (r == 0)
    r = Pass(kBitAnalysis | kBitSynthesis, [&](uint32_t c) {
      const pspace_translator_config t{s.capture_kind, N, N};
      return Module(chain_ ? &Channel(c)->translator : nullptr, pspace_translator_create, t);
    });
  // Must agree with TransformOut in the block processing. When the outputs are transform data
  // already, no second translator is made, and its null pointer sends the output step to the
  // direct copy.
  const bool transform_out =
      s.capture_kind == 3 || (s.capture_kind == 1 && profile_->w[kPwTransformOut] != 0);
  if (r == 0 && !transform_out)
    r = Pass(kBitSecondTranslator, [&](uint32_t c) {
      const pspace_translator_config t{3, N, N};
      return Module(chain_ ? &Channel(c)->translator_second : nullptr, pspace_translator_create, t);
    });
  if (r == 0)
    r = Pass(kBitFloor, [&](uint32_t c) {
      const VsvAecFloorConfig f{N, s.sample_rate};
      return Module(chain_ ? &Channel(c)->aec_floor : nullptr, vsv_aec_floor_create, f);
    });
  if (r == 0)
    r = Pass(kBitAec, [&](uint32_t c) {
      const VsvAec2Config a{vsv_aec_mode_for_tuning(Tuning(c)), N, s.sample_rate, N};
      return Module(chain_ ? &Channel(c)->aec : nullptr, vsv_aec2_create, a);
    });
  if (r == 0)
    r = Pass(kBitEde, [&](uint32_t c) {
      const VsvEdeConfig e{s.sample_rate, N};
      return Module(chain_ ? &Channel(c)->ede : nullptr, vsv_ede_create, e);
    });
  // The analyser is told whether balancing is on by the same switch that created the balance
  // arrays.
  if (r == 0)
    r = Pass(kBitSa, [&](uint32_t c) {
      const VsvSaConfig a{B, (s.switches & kSwBal) ? 1u : 0u};
      return Module(chain_ ? &Channel(c)->sa : nullptr, vsv_sa_create, a);
    });
  // The config words carry 1.05 and 0.95 as float bit patterns, the values also held in the
  // chain's tuning entries 3 and 4. The last word is the masked switch itself, so it is 0 or
  // 0x200.
  if (r == 0)
    r = Pass(kBitAgc, [&](uint32_t c) {
      const vsv_agc_config a{vsv_variant(kVarAgcDrc, Tuning(c)), s.block_ms,
                             {std::bit_cast<uint32_t>(1.05f), std::bit_cast<uint32_t>(0.95f), s.switches & kSwMix}};
      return Module(chain_ ? &Channel(c)->agc : nullptr, vsv_agc_create, a);
    });
  // Written out by hand because the configuration and the reserved size must be remembered:
  // RecreateAes later rebuilds the state in the same room.
  if (r == 0)
    r = Pass(kBitAes, [&](uint32_t c) {
      const vsv_aes_config a{static_cast<int32_t>(vsv_variant(kVarAes, Tuning(c))), static_cast<int32_t>(s.block_ms),
                             static_cast<int32_t>(B), static_cast<int32_t>(s.aes_setting)};
      size_t size = 0;
      const int made = vsv_aes_create(nullptr, &size, &a);
      if (made != 0) return MapModuleResult(made);
      auto* at = static_cast<vsv_aes_state*>(cursor_.Take(size, 8));
      if (at) {
        vsv_aes_create(at, nullptr, &a);
        vsv_channel& ch = *Channel(c);
        ch.aes = at;
        ch.aes_config = a;
        ch.aes_size = size;
      }
      return 0;
    });
  const float* chain_peak_freq = nullptr;
  const int32_t* chain_peak = nullptr;
  {
    const float *w, *f, *e;
    const int32_t *st, *co;
    // Done on both passes, since the classifier's size query sees the same configuration as its
    // layout. The frequency pointer is set only when the lookup succeeds and is null otherwise.
    if (vsv_format_table_lookup(layout_key, &w, &st, &co, &chain_peak, &f, &e) == 0) chain_peak_freq = f;
  }
  if (r == 0)
    r = Pass(kBitMl, [&](uint32_t c) {
      const VsvMlConfig m{static_cast<int32_t>(s.capture_kind),
                          static_cast<int32_t>(s.block_ms),
                          static_cast<int32_t>(s.sample_rate),
                          static_cast<int32_t>(N),
                          static_cast<int32_t>(B),
                          static_cast<int32_t>(vsv_variant(kVarMl, Tuning(c))),
                          chain_peak,
                          chain_peak_freq};
      return Module(chain_ ? &Channel(c)->ml : nullptr, vsv_ml_create, m);
    });
  // Shares its variant table with the noise suppressor, as the gain control does with the
  // compressor.
  if (r == 0)
    r = Pass(kBitNu, [&](uint32_t c) {
      const VsvNuConfig n{vsv_variant(kVarNuNs, Tuning(c)), s.block_ms, 0x7FFF};
      return Module(chain_ ? &Channel(c)->nu : nullptr, vsv_nu_create, n);
    });
  if (r == 0)
    r = Pass(kBitDeq, [&](uint32_t c) {
      const vsv_deq_config d{B};
      return Module(chain_ ? &Channel(c)->deq : nullptr, vsv_deq_create, d);
    });
  if (r == 0)
    r = Pass(kBitNs, [&](uint32_t c) {
      const vsv_ns_config n{static_cast<int32_t>(vsv_variant(kVarNuNs, Tuning(c))), B};
      return Module(chain_ ? &Channel(c)->ns : nullptr, vsv_ns_create, n);
    });
  if (r == 0)
    r = Pass(kBitRs, [&](uint32_t c) {
      const vsv_rs_config n{B};
      return Module(chain_ ? &Channel(c)->rs : nullptr, vsv_rs_create, n);
    });
  if (r == 0)
    r = Pass(kBitReg, [&](uint32_t c) {
      const vsv_reg_config n{B};
      return Module(chain_ ? &Channel(c)->reg : nullptr, vsv_reg_create, n);
    });
  if (r == 0)
    r = Pass(kBitCng, [&](uint32_t c) {
      auto* at = static_cast<vsv_cng_state*>(cursor_.Take(sizeof(vsv_cng_state), 8));
      if (at) {
        vsv_cng_init(at, c, N);
        Channel(c)->cng = at;
      }
      return 0;
    });
  if (r == 0)
    r = Pass(kBitAsa, [&](uint32_t c) {
      const vsv_asa_config a{vsv_asa_class_for_profile(s.profile), B, rate_->blocks_per_second, -26.0f};
      return Module(chain_ ? &Channel(c)->asa : nullptr, vsv_asa_create, a);
    });
  if (r == 0)
    r = Pass(kBitSmm, [&](uint32_t c) {
      // Profile 2 gives mode 1, profile 3 gives mode 0 and the others give 2.
      const uint32_t mode = s.profile == 2 ? 1 : s.profile == 3 ? 0 : 2;
      const VsvSmmConfig m{mode, rate_->blocks_per_second, B, N};
      return Module(chain_ ? &Channel(c)->smm : nullptr, vsv_smm_create, m);
    });
  if (r == 0)
    r = Pass(kBitNe, [&](uint32_t c) {
      const vsv_ne_config n{static_cast<int32_t>(vsv_variant(kVarNe, Tuning(c))), rate_->blocks_per_second, B};
      return Module(chain_ ? &Channel(c)->ne : nullptr, vsv_ne_create, n);
    });
  if (r == 0)
    r = Pass(kBitDrc, [&](uint32_t c) {
      const vsv_drc_config d{static_cast<int32_t>(vsv_variant(kVarAgcDrc, Tuning(c))), B};
      return Module(chain_ ? &Channel(c)->drc : nullptr, vsv_drc_create, d);
    });
  if (r == 0)
    r = Pass(kBitSeq, [&](uint32_t c) {
      // Channel 0's band layout object (made by the bit-8 pass), else the chain's own.
      const VsvFormatTable* layout = chain_ ? (chain_->channels[0].layout ? chain_->channels[0].layout : &chain_->layout)
                                            : nullptr;
      // The layout pointer is null on the sizing pass and points into this same memory block on
      // the layout pass.
      const vsv_seq_config q{N, B, layout};
      return Module(chain_ ? &Channel(c)->seq : nullptr, vsv_seq_create, q);
    });
  // Leaves before the statistics and the logs exist, the two things the later failure path has to
  // release.
  if (r != 0) return r;
  // The satellite gains, and the band ends the statistics module reads.
  float* satellite = cursor_.Floats(B);
  // Holds the last bin of each band, inclusive.
  auto* ends = static_cast<uint32_t*>(cursor_.Take(B * sizeof(uint32_t), 4));
  r = Pass(kBitNsn, [&](uint32_t c) {
    const vsv_nsn_config n{s.block_ms, B};
    return Module(chain_ ? &Channel(c)->nsn : nullptr, vsv_nsn_create, n);
  });
  if (r != 0) return r;
  if (chain_) {
    std::memset(satellite, 0, B * sizeof(float));
    chain_->satellite_gains = satellite;
    chain_->satellite_count = 0;
    const float *w, *f, *e;
    const int32_t *st, *co, *pk;
    if (vsv_format_table_lookup(layout_key, &w, &st, &co, &pk, &f, &e) == 0) {
      // A band that starts at bin 4 and has 3 bins ends at 4 + 3 - 1 = 6. If the lookup fails, the
      // chain's pointer stays null.
      for (uint32_t i = 0; i < B; ++i) ends[i] = static_cast<uint32_t>(st[i] + co[i] - 1);
      chain_->band_end_bins = ends;
    }
  }

  // 8. Chain-level modules.
  vsv_stats_config stats{};
  stats.sample_rate = s.sample_rate;
  stats.block_length = N;
  stats.block_rate = rate_->blocks_per_second;
  stats.num_bands = B;
  stats.block_length2 = N;
  // The echo suppressor's tap count sets the width of the statistics table, and the statistics
  // step compares the suppressor's ring against it before passing its predictor.
  stats.columns = static_cast<uint32_t>(aes_taps);
  stats.capacity = s.stats_setting;
  // Set by the step above, so the statistics module has to be made after it.
  stats.band_end_bins = chain_ ? chain_->band_end_bins : nullptr;
  // A caller may supply its own time source; one without a function is replaced by the monotonic
  // clock.
  stats.clock = s.clock.now ? s.clock : cdsp_monotonic_clock();
  r = Module(chain_ ? &chain_->stats : nullptr, stats_module_create, stats);
  if (r == 0 && s.diags_enable) {
    const vsv_diags_config d{rate_->blocks_per_second};
    r = Module(chain_ ? &chain_->diags : nullptr, vsv_diags_create, d);
  }
  if (r == 0 && s.log_enable) {
    const datalog_settings in{profile_->w[kPwDeviceChannels], s.log_frames, 32, 1};
    const datalog_settings out{profile_->w[kPwOutputs], s.log_frames, 32, 1};
    // The input ring comes first and the output ring second. The failure path below relies on this
    // order.
    for (const datalog_settings* ring : {&in, &out}) {
      size_t size = 0;
      if (datalog_layout(nullptr, &size, ring) != 0) {
        r = kChainLog;
        break;
      }
      void* at = cursor_.Take(size, 8);
      if (at) {
        datalog_layout(at, nullptr, ring);
        (ring == &in ? chain_->log_in : chain_->log_out) = static_cast<datalog*>(at);
      }
    }
  }
  if (r != 0) {
    // The output ring is the last thing that can fail, so it is never set when this runs. Only the
    // statistics and the input ring can need releasing.
    if (chain_ && chain_->stats) stats_module_destroy(chain_->stats);
    if (chain_ && chain_->log_in) datalog_release(chain_->log_in);
    return r;
  }
  // 9. The log lock.
  if (s.log_enable) {
    // Made after the last step that can fail, so no error path has to destroy it. It is built by
    // placement new, so the release has to call its destructor by hand.
    void* at = cursor_.Take(sizeof(cdsp::CriticalSection), 8);
    if (at) chain_->log_lock = new (at) cdsp::CriticalSection();
  }
  // 10. Size.
  if (size_out) *size_out = cursor_.at;
  return 0;
}

// Re-creates every echo suppressor in place with its stored configuration and, when given, the
// variant of a profile's tuning index for its channel.
void RecreateAes(vsv_chain* chain, const vsv_profile* retune) {
  for (uint32_t c = 0; c <= chain->highest_channel; ++c) {
    vsv_channel& ch = chain->channels[c];
    // A channel is skipped unless the bit is on and the state was made.
    if (!(ch.enable & kBitAes) || !ch.aes) continue;
    vsv_aes_config config = ch.aes_config;
    // The tuning words hold one index per channel, so two channels may get different variants from
    // one profile.
    if (retune) config.mode = static_cast<int32_t>(vsv_variant(kVarAes, retune->w[kPwTuning + c]));
    size_t size = 0;
    // A configuration that needs more room than the state was given keeps the old one.
    if (vsv_aes_create(nullptr, &size, &config) != 0 || size > ch.aes_size) continue;
    vsv_aes_create(ch.aes, nullptr, &config);
    // Storing the configuration lets a later plain reset keep the current variant. aes_size keeps
    // the original reservation: after a switch to a smaller variant, the larger one still fits
    // when it comes back.
    ch.aes_config = config;
  }
}

}  // namespace

// Call it first with null memory to learn the size, then with a block of at least that size and
// the same configuration; the block's length is not checked here. The size is 0 after a failure.
int vsv_chain_create(void* memory, size_t* size_out, const vsv_chain_config* config) {
  if (size_out) *size_out = 0;
  if (!config) return -7;
  Builder b(memory, config);
  size_t size = 0;
  const int r = b.Run(&size);
  if (r != 0) return r;
  if (size_out) *size_out = size;
  return 0;
}

// Runs both passes of vsv_chain_create through the shared helper; the result is freed with
// vsv_chain_free.
int vsv_chain_alloc(vsv_chain** out, const vsv_chain_config* config) {
  return two_pass_create(out, &vsv_chain_create, config);
}

// Lets go of what the chain holds but not of its memory block. A second call does nothing, because
// the pointers are cleared on the first.
void vsv_chain_release(vsv_chain* chain) {
  if (!chain) return;
  if (chain->stats) stats_module_destroy(chain->stats);
  chain->stats = nullptr;
  if (chain->log_lock) {
    {
      // The block processing writes the rings under this lock, so none is released in the middle
      // of a write. The inner scope ends the hold before the lock itself is destroyed.
      std::lock_guard<cdsp::CriticalSection> hold(*chain->log_lock);
      if (chain->log_in) datalog_release(chain->log_in);
      if (chain->log_out) datalog_release(chain->log_out);
      chain->log_in = chain->log_out = nullptr;
    }
    std::destroy_at(chain->log_lock);
    chain->log_lock = nullptr;
  }
}

void vsv_chain_free(vsv_chain** handle) {
  if (!handle || !*handle) return;
  // The release must come first, since it reads the chain's fields from the block that is then
  // freed.
  vsv_chain_release(*handle);
  two_pass_destroy(handle);
}

// Switches between profiles 1 and 6 only, and only if the chain is already on one of them. The
// echo suppressors are retuned and the routing words change with the row, but the records, enable
// words and mixing matrix stay as created.
void vsv_chain_set_profile(vsv_chain* chain, uint32_t profile) {
  if (!chain || (profile != 1 && profile != 6)) return;
  const uint32_t now = chain->profile->w[0];
  if (now == profile || (now != 1 && now != 6)) return;
  const vsv_profile* next = vsv_profile_row(profile);
  RecreateAes(chain, next);
  chain->profile = next;
}

// Re-creates the suppressors with the configuration each one last used.
void vsv_chain_reset_aes(vsv_chain* chain) {
  if (chain) RecreateAes(chain, nullptr);
}

// Has an effect only in profiles 1 and 6. The block processing calls it when the system's
// microphone volume has moved.
void vsv_chain_aes_gain(vsv_chain* chain, float db) {
  if (!chain) return;
  const uint32_t profile = chain->profile->w[0];
  if (profile != 1 && profile != 6) return;
  for (uint32_t c = 0; c <= chain->highest_channel; ++c) {
    vsv_channel& ch = chain->channels[c];
    if ((ch.enable & kBitAes) && ch.aes) gain_db_apply(ch.aes, db);
  }
}

void vsv_chain_set_seq_gains(vsv_chain* chain, const float* gains) {
  if (!chain || !gains) return;
  for (uint32_t c = 0; c <= chain->highest_channel; ++c) {
    vsv_channel& ch = chain->channels[c];
    if ((ch.enable & kBitSeq) && ch.seq) vsv_seq_set_gains(ch.seq, gains);
  }
}

void vsv_chain_set_satellite_gains(vsv_chain* chain, const float* gains, uint32_t count) {
  if (!chain || !gains) return;
  // Bounded by the bands, which is the array's length, and by the channel count: 32 gains for ten
  // channels and 24 bands store 10. A count of 0 turns the satellite gains off.
  const uint32_t n = std::min({count, chain->highest_channel + 1, chain->bands});
  std::memcpy(chain->satellite_gains, gains, n * sizeof(float));
  chain->satellite_count = n;
}
