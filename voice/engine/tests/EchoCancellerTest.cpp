#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "voice/engine/aec_subband.h"
#include "voice/engine/tests/BestSubbandFilter.h"
#include "voice/engine/translator.h"
#include "voice/engine/vsv_aec2.h"
#include "voice/engine/vsv_aec_floor.h"
#include "voice/engine/vsv_ede.h"

namespace {
// Allocations made by this thread, for the test that the canceller's blocks make none.
thread_local size_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using cf = std::complex<float>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

template <typename T, typename Config>
std::unique_ptr<T, FreeDeleter> Make(int (*create)(void*, size_t*, const Config*), const Config& config) {
  size_t size = 0;
  if (create(nullptr, &size, &config) != 0) return nullptr;
  void* memory = std::aligned_alloc(16, (size + 15) & ~size_t{15});
  EXPECT_EQ(create(memory, nullptr, &config), 0);
  return std::unique_ptr<T, FreeDeleter>(static_cast<T*>(memory));
}

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : x_(seed) {}
  float Uniform() {
    x_ = x_ * 1664525u + 1013904223u;
    return static_cast<float>((x_ >> 8) / 8388608.0 - 1.0);
  }
  cf Complex() { return {Uniform(), Uniform()}; }

 private:
  uint32_t x_;
};

// ---- Spectral floor tracker ----

TEST(AecFloor, AcceptsOnlyTheKeyTableRates) {
  struct Case {
    uint32_t rate, bins;
    int result;
  } cases[] = {{8000, 80, 0}, {16000, 320, 0}, {48000, 960, 0}, {44100, 441, -2}, {16000, 256, -2}, {8000, 320, -2}};
  for (const Case& c : cases) {
    size_t size = 0;
    const VsvAecFloorConfig config{c.bins, c.rate};
    EXPECT_EQ(vsv_aec_floor_create(nullptr, &size, &config), c.result) << c.rate << "/" << c.bins;
    if (c.result == 0) EXPECT_GE(size, sizeof(VsvAecFloor) + 3 * c.bins * sizeof(float));
  }
}

class FloorRun {
 public:
  FloorRun() : floor_(Make<VsvAecFloor>(vsv_aec_floor_create, VsvAecFloorConfig{160, 16000})), spectrum_(320) {}
  // Runs blocks whose every bin has the given power; returns the floor of bin 7 after each.
  std::vector<float> Run(int blocks, float power) {
    std::vector<float> out;
    for (int k = 0; k < 160; ++k) spectrum_[2 * k] = std::sqrt(power), spectrum_[2 * k + 1] = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      vsv_aec_floor_process(floor_.get(), spectrum_.data());
      out.push_back(floor_->floor[7]);
    }
    return out;
  }

 private:
  std::unique_ptr<VsvAecFloor, FreeDeleter> floor_;
  std::vector<float> spectrum_;
};

TEST(AecFloor, FallsAtOnceAndRisesOnlyAtTheSecondBoundary) {
  FloorRun low;
  const std::vector<float> quiet = low.Run(3, 4.0f);
  EXPECT_NEAR(quiet[0], 4.0f * 0.39346933f, 1e-6f);  // below 20: the floor at once

  FloorRun high;
  const std::vector<float> loud = high.Run(301, 100.0f);
  EXPECT_EQ(loud[148], 20.0f);
  EXPECT_EQ(loud[149], 20.0f);  // first boundary (block 150): the minimum still holds 20
  EXPECT_EQ(loud[298], 20.0f);
  EXPECT_NEAR(loud[299], 100.0f, 1e-3f);  // second boundary (block 300)
}

TEST(AecFloor, BurstNeverRaisesALastingRiseDoesAtTheSecondBoundary) {
  FloorRun burst;
  burst.Run(319, 50.0f);  // settled: floor about 50 since block 300
  std::vector<float> f = burst.Run(100, 1e6f);
  for (float v : burst.Run(400, 50.0f)) f.push_back(v);
  for (float v : f) EXPECT_LT(v, 50.1f);

  FloorRun rise;
  rise.Run(319, 50.0f);
  const std::vector<float> r = rise.Run(300, 1000.0f);  // blocks 320 .. 619
  EXPECT_LT(r[450 - 320], 50.1f);  // r[i] is block 320 + i; first boundary after the rise: 450
  EXPECT_LT(r[599 - 320], 50.1f);
  EXPECT_NEAR(r[600 - 320], 1000.0f, 0.1f);  // second: 600
}

// ---- Second echo-cancellation stage: rows, layout, mode ----

TEST(Aec2, RowsAndModes) {
  const VsvAecParams* r1 = vsv_aec_params_find(1, 16000, 320);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->mics, 3u);
  EXPECT_EQ(r1->taps, 8u);
  EXPECT_FLOAT_EQ(r1->a, 0.550671f);
  EXPECT_EQ(r1->tap_table[159], 8u);
  EXPECT_EQ(r1->tap_table[160], 4u);
  EXPECT_TRUE(r1->guarded_adapt && !r1->guarded_reset && r1->proportionate);
  const VsvAecParams* r2 = vsv_aec_params_find(2, 8000, 80);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->taps, 80u);
  EXPECT_FLOAT_EQ(r2->a, 0.064493f);
  EXPECT_FLOAT_EQ(r2->h, 0.0631f);
  EXPECT_EQ(r2->tap_table, nullptr);
  EXPECT_TRUE(!r2->guarded_adapt && r2->guarded_reset && r2->proportionate);

  const uint32_t modes[] = {3, 0, 0, 3, 1, 1, 3, 1, 3, 2, 0, 3};
  for (uint32_t t = 0; t < 12; ++t) EXPECT_EQ(vsv_aec_mode_for_tuning(t), modes[t]) << t;

  struct Case {
    VsvAec2Config config;
    int result;
  } cases[] = {{{1, 320, 16000, 320}, 0}, {{2, 6, 16000, 320}, 0}, {{1, 640, 32000, 640}, -2},
               {{2, 441, 44100, 441}, -2}, {{0, 160, 16000, 160}, -2}, {{3, 160, 16000, 160}, -2}};
  for (const Case& c : cases) {
    size_t size = 0;
    EXPECT_EQ(vsv_aec2_create(nullptr, &size, &c.config), c.result) << c.config.mode << " " << c.config.sample_rate;
  }
  // Memories: coefficients, powers, ring, counters, two per-group arrays, reference powers.
  size_t size = 0;
  const VsvAec2Config type2{2, 320, 16000, 320};
  ASSERT_EQ(vsv_aec2_create(nullptr, &size, &type2), 0);
  const size_t memories = 320 * 40 * 16 + 320 * 12 + 39 * 320 * 8 + 320 * 8 + 2 * 53 * 4 + 320 * 4;
  EXPECT_GE(size, memories);
  EXPECT_LE(size, memories + sizeof(VsvAec2) + 8 * 8);
}

// The preset's index read back through the coefficient energy (bands 20 to 100).
TEST(Aec2, PresetIndexReadBackThroughTheEnergy) {
  for (uint32_t mode : {1u, 2u}) {
    auto s = Make<VsvAec2>(vsv_aec2_create, VsvAec2Config{mode, 160, 16000, 160});
    ASSERT_TRUE(s);
    const float x = 1e-3f;
    s->preset(s->memory, x);
    const uint32_t G = s->groups, size = s->step;
    double expected = 0;
    for (uint32_t g = 20 / size; g < 100 / size; ++g)
      for (uint32_t k = 0; k < s->memory.taps[g]; ++k)
        for (uint32_t r = 0; r < s->refs; ++r)
          for (uint32_t b = 0; b < size; ++b) {
            const double idx = mode == 1 ? 80.0 * G * r + 10.0 * G * k + 10.0 * g + b : 6.0 * G * k + 6.0 * g + b;
            expected += 2 * (idx * x) * (idx * x);
          }
    float quality = -1;
    std::vector<float> mic(320, 0.0f), ref(320, 0.0f);
    float* mics[3] = {mic.data(), mic.data(), mic.data()};
    const float* refs[3] = {ref.data(), ref.data(), ref.data()};
    vsv_aec2_process(s.get(), mics, refs, nullptr, 1.0f, &quality);
    EXPECT_NEAR(quality, expected, expected * 1e-4) << mode;
  }
}

// ---- Subband kernels ----

// The kernels run on the audio thread: a block allocates nothing, for every row's size.
TEST(AecSubband, BlocksAllocateNothing) {
  const VsvAec2Config configs[] = {{1, 160, 16000, 160}, {1, 80, 8000, 80}, {2, 160, 16000, 160},
                                   {2, 80, 8000, 80},    {2, 6, 16000, 320}};
  for (const VsvAec2Config& config : configs) {
    auto s = Make<VsvAec2>(vsv_aec2_create, config);
    ASSERT_TRUE(s);
    EXPECT_LE(s->taps * s->refs, kAecMaxTapRefs);
    std::vector<float> mic(2 * size_t{config.bins}, 0.01f), ref(2 * size_t{config.bins}, 0.02f);
    float* mics[3] = {mic.data(), mic.data(), mic.data()};
    const float* refs[3] = {ref.data(), ref.data(), ref.data()};
    const size_t before = t_allocations;
    for (int b = 0; b < 3; ++b) vsv_aec2_process(s.get(), mics, refs, nullptr, 1.0f, nullptr);
    EXPECT_EQ(t_allocations - before, 0u) << "mode " << config.mode << " bins " << config.bins;
  }
}

// A canceller run on synthetic spectra: refs are random, each microphone hears the references
// through a per-bin path of `delay` blocks plus near-end noise.
struct EchoRoom {
  uint32_t mode;
  int delay;
  float near;  // near-end noise amplitude
};

struct RoomResult {
  double erle_db;
  bool never_louder;
};

RoomResult RunRoom(const EchoRoom& room, int blocks) {
  auto s = Make<VsvAec2>(vsv_aec2_create, VsvAec2Config{room.mode, 80, 8000, 80});
  const uint32_t mics = s->mics, refs = s->refs, bins = 80;
  Lcg rng(7);
  std::vector<std::vector<cf>> path(mics * refs, std::vector<cf>(bins));
  for (auto& p : path)
    for (cf& v : p) v = 0.5f * rng.Complex();
  std::vector<std::vector<std::vector<cf>>> history;  // per block, per ref
  std::vector<std::vector<float>> mic(mics, std::vector<float>(2 * bins)), ref(refs, std::vector<float>(2 * bins));
  double in_power = 0, out_power = 0;
  bool never_louder = true;
  const uint32_t used = s->groups * s->step;
  for (int b = 0; b < blocks; ++b) {
    std::vector<std::vector<cf>> now(refs, std::vector<cf>(bins));
    for (auto& r : now)
      for (cf& v : r) v = 100.0f * rng.Complex();
    history.push_back(now);
    for (uint32_t r = 0; r < refs; ++r)
      for (uint32_t k = 0; k < bins; ++k) ref[r][2 * k] = now[r][k].real(), ref[r][2 * k + 1] = now[r][k].imag();
    std::vector<std::vector<float>> input(mics, std::vector<float>(2 * bins));
    for (uint32_t c = 0; c < mics; ++c)
      for (uint32_t k = 0; k < bins; ++k) {
        cf v = room.near * rng.Complex();
        if (b >= room.delay)
          for (uint32_t r = 0; r < refs; ++r) v += path[c * refs + r][k] * history[b - room.delay][r][k];
        input[c][2 * k] = mic[c][2 * k] = v.real();
        input[c][2 * k + 1] = mic[c][2 * k + 1] = v.imag();
      }
    float* mp[3];
    const float* rp[3];
    for (uint32_t c = 0; c < mics; ++c) mp[c] = mic[c].data();
    for (uint32_t r = 0; r < refs; ++r) rp[r] = ref[r].data();
    vsv_aec2_process(s.get(), mp, rp, nullptr, 1.0f, nullptr);
    for (uint32_t c = 0; c < mics; ++c)
      for (uint32_t k = 0; k < used; ++k) {
        const float pi = std::norm(cf{input[c][2 * k], input[c][2 * k + 1]});
        const float po = std::norm(cf{mic[c][2 * k], mic[c][2 * k + 1]});
        if (po > pi * 1.0001f) never_louder = false;
        if (b >= blocks - 50) in_power += pi, out_power += po;
      }
  }
  return {10 * std::log10(in_power / (out_power + 1e-20)), never_louder};
}

TEST(AecSubband, ConvergesOnAPureDelayAndIsNeverLouderThanTheMicrophone) {
  const EchoRoom rooms[] = {{2, 0, 0.0f}, {2, 5, 0.0f}, {2, 12, 1.0f}, {1, 0, 0.0f}, {1, 3, 1.0f}};
  for (const EchoRoom& room : rooms) {
    const RoomResult r = RunRoom(room, 600);
    std::printf("echo room mode %u delay %d near %.1f: ERLE %.1f dB\n", room.mode, room.delay, room.near, r.erle_db);
    EXPECT_GT(r.erle_db, 20.0) << "mode " << room.mode << " delay " << room.delay;
    EXPECT_TRUE(r.never_louder) << "mode " << room.mode << " delay " << room.delay;
  }
}

// The canceller in the chain's own transform domain (20 ms blocks at 16 kHz, the first
// translator's analysis): white far-end noise through a pure delay. A delay of whole blocks is a
// per-bin tap and is cancelled deeply; a delay between blocks spreads each bin over its
// neighbours, which per-bin taps cannot model, and ERLE stays near 10-20 dB. That is what real
// rooms meet. The figures are printed.
// The type-2 canceller of 20 ms blocks at 16000 Hz on a far end and the microphone it gives,
// both analysed as the chain does; ERLE over the last `measured` blocks, and the same span's
// ERLE of the best fixed filter of the canceller's form (per bin, 40 whole-block taps).
struct RoomErle {
  double ours_db, best_db;
};
RoomErle CancelRoom(const std::vector<float>& far, const std::vector<float>& mic, size_t measured, bool best) {
  const uint32_t block = 320, rate = 16000;
  auto aec = Make<VsvAec2>(vsv_aec2_create, VsvAec2Config{2, block, rate, block});
  const pspace_translator_config t{1, block, block};
  pspace_translator *mic_bank = nullptr, *ref_bank = nullptr;
  EXPECT_EQ(pspace_translator_new(&mic_bank, &t), 0);
  EXPECT_EQ(pspace_translator_new(&ref_bank, &t), 0);
  const size_t blocks = far.size() / block;
  std::vector<best_subband::Spectra> mics(1), refs(1);
  std::vector<float> ms(2 * block), rs(2 * block), floor(block, 0.0f);
  const uint32_t used = aec->groups * aec->step;
  double in_power = 0, out_power = 0;
  for (size_t b = 0; b < blocks; ++b) {
    pspace_translator_analyse(mic_bank, mic.data() + b * block, ms.data());
    pspace_translator_analyse(ref_bank, far.data() + b * block, rs.data());
    if (best) {
      mics[0].emplace_back(block), refs[0].emplace_back(block);
      for (uint32_t k = 0; k < block; ++k)
        mics[0][b][k] = {ms[2 * k], ms[2 * k + 1]}, refs[0][b][k] = {rs[2 * k], rs[2 * k + 1]};
    }
    const bool measure = b >= blocks - measured;
    for (uint32_t k = 0; measure && k < used; ++k) in_power += std::norm(cf{ms[2 * k], ms[2 * k + 1]});
    float* mp[1] = {ms.data()};
    const float* rp[1] = {rs.data()};
    const float* fp[1] = {floor.data()};
    vsv_aec2_process(aec.get(), mp, rp, fp, 1.0f, nullptr);
    for (uint32_t k = 0; measure && k < used; ++k) out_power += std::norm(cf{ms[2 * k], ms[2 * k + 1]});
  }
  pspace_translator_free(&mic_bank);
  pspace_translator_free(&ref_bank);
  RoomErle r{10 * std::log10(in_power / (out_power + 1e-30)), 0.0};
  if (best) {
    const auto residual = best_subband::Residuals(mics, refs, blocks - measured, blocks, used,
                                                  std::vector<uint32_t>(block, 40), 0);
    r.best_db = 10 * std::log10(best_subband::Power(mics, blocks - measured, blocks) /
                                (best_subband::Power(residual, blocks - measured, blocks) + 1e-30));
  }
  return r;
}

TEST(AecSubband, WholeBlockDelaysCancelDeeplyInTheChainsDomain) {
  for (const int delay : {0, 320, 640, 160, 37, 1000}) {
    const size_t n = 15 * 16000;
    std::vector<float> far(n), mic(n, 0.0f);
    Lcg rng(9);
    for (float& v : far) v = 0.1f * rng.Complex().real();
    for (size_t i = size_t(delay); i < n; ++i) mic[i] = 0.5f * far[i - size_t(delay)];
    const double erle = CancelRoom(far, mic, 100, false).ours_db;
    std::printf("delay %4d samples: ERLE %.1f dB over the last 2 of 15 s\n", delay, erle);
    if (delay % 320 == 0) {
      EXPECT_GT(erle, 38.0) << delay;
    }
  }
}

// Echo that spreads within a block cannot be modelled by whole-block taps of one bin: the best
// filter of that form stops near 20 dB on such rooms, and the canceller gets close to it.
TEST(AecSubband, ReachesTheBestFilterOfItsFormOnRoomsBetweenBlocks) {
  const size_t n = 15 * 16000;
  std::vector<float> far(n);
  Lcg rng(9);
  for (float& v : far) v = 0.1f * rng.Complex().real();
  // A half-block delay, and a room decaying over 40 ms after 37 samples of bulk delay.
  std::vector<std::vector<float>> rooms(2);
  rooms[0].assign(161, 0.0f);
  rooms[0][160] = 0.5f;
  rooms[1].assign(37 + 640, 0.0f);
  for (size_t k = 0; k < 640; ++k) rooms[1][37 + k] = 0.3f * rng.Uniform() * std::exp(-float(k) / 160.0f);
  for (size_t r = 0; r < rooms.size(); ++r) {
    std::vector<float> mic(n, 0.0f);
    for (size_t i = 0; i < n; ++i)
      for (size_t k = 0; k < rooms[r].size() && k <= i; ++k) mic[i] += rooms[r][k] * far[i - k];
    const RoomErle e = CancelRoom(far, mic, 250, true);
    std::printf("room %zu: ERLE ours %.1f dB, best of the form %.1f dB (last 5 of 15 s)\n", r, e.ours_db, e.best_db);
    EXPECT_LT(e.best_db, 30.0) << r;
    EXPECT_GT(e.ours_db, e.best_db - 3.0) << r;
  }
}

// A type-2 canceller with direct access to its memories.
class Type2 : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = Make<VsvAec2>(vsv_aec2_create, VsvAec2Config{2, 6, 16000, 320});
    ASSERT_TRUE(s_);
    mic_.assign(12, 0.0f);
    ref_.assign(12, 0.0f);
  }
  const AecSubbandMemory& m() const { return s_->memory; }
  float* W(uint32_t tap, uint32_t band) { return aec_coef_at(m(), 0, tap, 0, band, 0); }
  // One block; with a huge floor the band step is 0.
  void Block(bool frozen) {
    std::vector<float> floor(6, frozen ? 1e30f : 0.0f);
    float* mics[] = {mic_.data()};
    const float* refs[] = {ref_.data()};
    const float* floors[] = {floor.data()};
    vsv_aec2_process(s_.get(), mics, refs, floors, 1.0f, nullptr);
  }
  std::unique_ptr<VsvAec2, FreeDeleter> s_;
  std::vector<float> mic_, ref_;
};

TEST_F(Type2, SilentReferenceLeavesFiltersAndMicrophoneAlone) {
  Lcg rng(3);
  for (int b = 0; b < 20; ++b) {
    for (float& v : mic_) v = 10 * rng.Uniform();
    const std::vector<float> input = mic_;
    Block(false);
    EXPECT_EQ(mic_, input);
  }
  for (uint32_t k = 0; k < 40; ++k)
    for (uint32_t b = 0; b < 6; ++b)
      for (int p = 0; p < 4; ++p) EXPECT_EQ(W(k, b)[p], 0.0f);
}

TEST_F(Type2, DivergedFastFilterIsZeroedInItsBandOnly) {
  for (uint32_t b = 0; b < 6; ++b) W(0, b)[0] = b == 3 ? 1000.0f : 0.01f;
  for (int i = 0; i < 12; ++i) ref_[i] = 1.0f, mic_[i] = 0.01f;
  Block(true);
  for (uint32_t b = 0; b < 6; ++b) EXPECT_EQ(W(0, b)[0], b == 3 ? 0.0f : 0.01f) << b;
}

// Fast error at k times the microphone with the guarded filter at zero: below d only copies on
// the ninth block, below e on the third.
TEST_F(Type2, FastFilterCopiedToGuardedAfterItsRun) {
  struct Case {
    float ratio;  // fast error power over microphone power
    int copy_block;
  } cases[] = {{0.5f, 9}, {0.2f, 3}};
  for (const Case& c : cases) {
    SetUp();
    const float w = 1.0f - std::sqrt(c.ratio);
    for (uint32_t b = 0; b < 6; ++b) W(0, b)[0] = w;
    for (int blk = 1; blk <= c.copy_block; ++blk) {
      for (int i = 0; i < 12; ++i) ref_[i] = mic_[i] = (i % 2 ? 2.0f : 3.0f) * blk;
      Block(true);
      EXPECT_EQ(W(0, 0)[2], blk == c.copy_block ? w : 0.0f) << c.ratio << " block " << blk;
    }
  }
}

TEST_F(Type2, GuardedFilterChangesOnlyByCopiesAndResets) {
  Lcg rng(11);
  std::vector<cf> history(64);
  const cf path[6] = {{0.3f, 0.1f}, {-0.2f, 0.4f}, {0.5f, 0}, {0, -0.6f}, {0.1f, 0.1f}, {-0.4f, -0.1f}};
  for (int blk = 0; blk < 300; ++blk) {
    std::vector<float> fast_before(40 * 6 * 2), guarded_before(40 * 6 * 2);
    for (uint32_t k = 0; k < 40; ++k)
      for (uint32_t b = 0; b < 6; ++b)
        for (int p = 0; p < 2; ++p)
          fast_before[(k * 6 + b) * 2 + p] = W(k, b)[p], guarded_before[(k * 6 + b) * 2 + p] = W(k, b)[2 + p];
    for (uint32_t b = 0; b < 6; ++b) {
      const cf x = 50.0f * rng.Complex();
      ref_[2 * b] = x.real(), ref_[2 * b + 1] = x.imag();
      // Echo through 2 blocks of delay, plus a near-end burst now and then.
      const cf echo = path[b] * history[(blk + 62) % 64 * 0 + ((blk - 2) & 63)] + (blk % 50 < 5 ? 40.0f * rng.Complex() : cf{});
      mic_[2 * b] = echo.real(), mic_[2 * b + 1] = echo.imag();
      if (b == 0) history[blk & 63] = x;
    }
    Block(false);
    for (uint32_t b = 0; b < 6; ++b) {
      bool same = true, copied = true, reset = true;
      for (uint32_t k = 0; k < 40; ++k)
        for (int p = 0; p < 2; ++p) {
          const float g = W(k, b)[2 + p];
          same = same && g == guarded_before[(k * 6 + b) * 2 + p];
          copied = copied && g == fast_before[(k * 6 + b) * 2 + p];
          reset = reset && g == 1e-6f;
        }
      EXPECT_TRUE(same || copied || reset) << "block " << blk << " band " << b;
    }
  }
}

TEST_F(Type2, ZeroCoefficientsGiveEveryTapTheFullStep) {
  Lcg rng(5);
  // Fill the ring with frozen blocks, then one adapting block from all-zero coefficients.
  for (int blk = 0; blk < 45; ++blk) {
    for (float& v : ref_) v = 10 * rng.Uniform();
    Block(true);
  }
  std::vector<cf> taps(40);
  for (uint32_t k = 1; k < 40; ++k) {
    const uint32_t slot = (m().ring_index[0] + k - 1) % 39;
    taps[k] = {m().ring[slot * 12 + 2 * 1], m().ring[slot * 12 + 2 * 1 + 1]};
  }
  for (float& v : ref_) v = 10 * rng.Uniform();
  taps[0] = {ref_[2], ref_[3]};
  for (float& v : mic_) v = 10 * rng.Uniform();
  const cf e{mic_[2], mic_[3]};
  Block(false);
  const cf first = cf{W(0, 1)[0], W(0, 1)[1]} / (taps[0] * std::conj(e));
  EXPECT_GT(first.real(), 0.0f);
  for (uint32_t k = 1; k < 40; ++k) {
    const cf step = cf{W(k, 1)[0], W(k, 1)[1]} / (taps[k] * std::conj(e));
    EXPECT_NEAR(step.real(), first.real(), first.real() * 1e-3f) << k;
    EXPECT_NEAR(step.imag(), 0.0f, first.real() * 1e-3f) << k;
  }
}

TEST(AecSubband, StrideKernelsOnAKnownRing) {
  // Two groups of six bands, three taps: a ring of two older records per group.
  const uint32_t taps[2] = {3, 3};
  uint32_t index[2] = {0, 0};
  std::vector<float> coef(2 * 3 * 24, 0.0f), ring(2 * 2 * 12, 0.0f), powers(36), refpow(12);
  std::vector<int32_t> counters(24);
  const AecSubbandMemory m{1, 1, 6, 2, 3, taps, index, coef.data(), ring.data(), powers.data(), counters.data(),
                           refpow.data()};
  std::vector<float> out(12, 0.0f);
  const float x = 0.5f;
  std::vector<float> expected(12, 0.0f);
  std::vector<std::vector<float>> pushed;
  for (int n = 1; n <= 4; ++n) {
    std::vector<float> record(24);
    for (int i = 0; i < 24; ++i) record[i] = static_cast<float>(n * 10 + i % 3);
    for (int v = 0; v < 12; ++v) {
      float sum = record[2 * v] * record[2 * v] + record[2 * v + 1] * record[2 * v + 1];
      for (int back = 1; back <= 2 && back <= static_cast<int>(pushed.size()); ++back) {
        const std::vector<float>& old = pushed[pushed.size() - back];
        sum += old[2 * v] * old[2 * v] + old[2 * v + 1] * old[2 * v + 1];
      }
      expected[v] = x * expected[v] + (1 - x) * sum;
    }
    vec_stride5_process(m, record.data(), x, out.data());
    pushed.push_back(record);
    for (int v = 0; v < 12; ++v) EXPECT_FLOAT_EQ(out[v], expected[v]) << "record " << n << " value " << v;
    EXPECT_EQ(index[0], n % 2 == 1 ? 1u : 0u);
  }

  for (uint32_t k = 0; k < 3; ++k)
    for (uint32_t b = 0; b < 6; ++b) {
      float* w = aec_coef_at(m, 0, k, 0, b, 0);
      w[0] = 99.0f;  // fast parts do not count
      w[2] = static_cast<float>(k + 1), w[3] = static_cast<float>(b);
    }
  float sums[6], tap_powers[18];
  aec_coef_band_powers(m, 6, sums, tap_powers);
  for (uint32_t b = 0; b < 6; ++b) {
    float total = 0;
    for (uint32_t k = 0; k < 3; ++k) {
      const float p = static_cast<float>((k + 1) * (k + 1) + b * b);
      EXPECT_EQ(tap_powers[b * 3 + k], p);
      total += p;
    }
    EXPECT_EQ(sums[b], total);
  }
}

// ---- Echo delay estimator ----

// Spectra at 16000 Hz, 320 bins: the microphone hears the reference of `delay[b]` blocks ago
// in the estimator's bin b.
struct DelayRun {
  int32_t delay = -1;
  float loss = 0;
  float energies[6] = {};
};

DelayRun RunDelay(const int (&delay)[6], int blocks) {
  auto s = Make<VsvEde>(vsv_ede_create, VsvEdeConfig{16000, 320});
  Lcg rng(21);
  std::vector<std::vector<float>> refs;
  std::vector<float> mic(640);
  DelayRun out;
  for (int blk = 0; blk < blocks; ++blk) {
    std::vector<float> ref(640);
    for (float& v : ref) v = 100 * rng.Uniform();
    refs.push_back(ref);
    for (float& v : mic) v = 0.1f * rng.Uniform();
    for (int b = 0; b < 6; ++b) {
      const uint32_t bin = s->bin_list[b];
      if (blk < delay[b]) continue;
      const std::vector<float>& old = refs[blk - delay[b]];
      mic[2 * bin] += 0.5f * old[2 * bin] - 0.2f * old[2 * bin + 1];
      mic[2 * bin + 1] += 0.5f * old[2 * bin + 1] + 0.2f * old[2 * bin];
    }
    vsv_ede_gather_reference(s.get(), ref.data());
    vsv_ede_process(s.get(), 1.0f, mic.data(), &out.delay, &out.loss);
  }
  std::copy(s->energies, s->energies + 6, out.energies);
  return out;
}

TEST(EchoDelay, FindsAPureDelayWithinSevenHundredMilliseconds) {
  size_t size = 0;
  const VsvEdeConfig wide{32000, 640};
  EXPECT_EQ(vsv_ede_create(nullptr, &size, &wide), -2);
  auto s = Make<VsvEde>(vsv_ede_create, VsvEdeConfig{16000, 320});
  EXPECT_EQ(s->max_delay, 35u);
  EXPECT_EQ(s->taps, 40u);

  for (int d : {1, 7, 20, 35}) {
    const int delays[6] = {d, d, d, d, d, d};
    const DelayRun r = RunDelay(delays, 400);
    EXPECT_EQ(r.delay, d);
    EXPECT_GT(r.loss, 0.0f);
  }
  // Beyond the limit (taps above 36 are cut) the true delay never wins.
  const int far[6] = {39, 39, 39, 39, 39, 39};
  EXPECT_LE(RunDelay(far, 400).delay, 36);
}

TEST(EchoDelay, AnOutlierBinLeavesTheVote) {
  const int delays[6] = {10, 10, 10, 10, 10, 25};
  const DelayRun r = RunDelay(delays, 400);
  EXPECT_EQ(r.delay, 10);
  EXPECT_GT(r.energies[0], 0.0f);
  EXPECT_LT(r.energies[5], 0.1f * r.energies[0]);  // its main lobe left the sum
}

}  // namespace
