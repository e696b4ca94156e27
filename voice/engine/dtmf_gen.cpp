/*
 * Plays queued digit codes over an uplink block as pairs of sine oscillators, each code preceded
 * by silence. dtmf_uplink_insert_samples zeroes the block and alternates Silence and Generate,
 * which share one position counter and flip in_pause when their length is reached. The end of a
 * pause sets next_digit, which makes StartDigit choose the code before the following tone sample.
 * Nodes join at the tail and StartDigit frees the head once its last code and the pause after it
 * are over. Gains and lengths start at zero, so level, tone length and pause length must be set
 * before a digit can be heard.
 */
#include "voice/engine/dtmf_gen.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "voice/engine/pspace.h"

namespace {

constexpr double kFrequencies[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};

// Rows (low, high) of codes 0..14; any other code is * (941 + 1209 Hz).
constexpr int8_t kRows[15][2] = {{3, 5}, {0, 4}, {0, 5}, {0, 6}, {1, 4}, {1, 5}, {1, 6}, {2, 4},
                                 {2, 5}, {2, 6}, {0, 7}, {1, 7}, {2, 7}, {3, 7}, {3, 6}};
constexpr int8_t kStarRows[2] = {3, 4};

// Holds what a two-term sine recurrence needs: sin(w) as its seed and 2 cos(w) as its coefficient.
// For 697 Hz at 8000 Hz, w is about 0.547, giving 0.520 and 1.708.
dtmf_table MakeTable(uint32_t rate) {
  dtmf_table t{rate, {}};
  for (int i = 0; i < 8; ++i) {
    const double w = 2.0 * std::numbers::pi * kFrequencies[i] / rate;
    t.osc[i][0] = static_cast<float>(std::sin(w));
    t.osc[i][1] = static_cast<float>(2.0 * std::cos(w));
  }
  return t;
}

void FreeNode(dtmf_node* node) {
  std::free(node->codes);
  std::free(node);
}

// Steps to the next queued code; false when none is left.
bool StartDigit(dtmf_gen* gen) {
  gen->next_digit = 0;
  dtmf_node* head = gen->queue;
  // A null current means the head node has not been started, so its first code comes next rather
  // than its second.
  if (!gen->current) {
    gen->current = head ? head->codes : nullptr;
  } else if (gen->current != head->codes + head->count - 1) {
    ++gen->current;
  } else {
    // The head is unlinked before it is freed, and current is replaced right after, since it still
    // points into the freed codes.
    gen->queue = head->next;
    FreeNode(head);
    gen->current = gen->queue ? gen->queue->codes : nullptr;
  }
  if (!gen->current) {
    // The pause that led here has reset position to 0, so a node appended later begins with a full
    // pause.
    gen->active = 0;
    gen->in_pause = 1;
    return false;
  }
  const uint32_t code = *gen->current;
  const int8_t* rows = code < 15 ? kRows[code] : kStarRows;
  gen->low_row = rows[0];
  gen->high_row = rows[1];
  // Seeding with sin(w) and sin(0) restarts both oscillators at a fixed phase; the first sample
  // written is sin(2w).
  gen->low_s1 = gen->table->osc[gen->low_row][0];
  gen->low_s2 = 0.0f;
  gen->high_s1 = gen->table->osc[gen->high_row][0];
  gen->high_s2 = 0.0f;
  gen->position = 0;
  return true;
}

void Generate(dtmf_gen* gen, float* out, uint32_t n) {
  const float ch = gen->table->osc[gen->high_row][1];
  const float cl = gen->table->osc[gen->low_row][1];
  for (uint32_t i = 0; i < n; ++i) {
    // Each new sample is 2 cos(w) times the last one minus the one before, so no sine is computed
    // per sample.
    const float h = ch * gen->high_s1 - gen->high_s2;
    const float l = cl * gen->low_s1 - gen->low_s2;
    out[i] = h * gen->gain_high + l * gen->gain_low;
    gen->high_s2 = gen->high_s1;
    gen->high_s1 = h;
    gen->low_s2 = gen->low_s1;
    gen->low_s1 = l;
  }
  gen->position += n;
  if (gen->position >= gen->tone_samples) {
    gen->position = 0;
    gen->in_pause = 1;
  }
}

void Silence(dtmf_gen* gen, uint32_t n) {  // the block is already zero
  gen->position += n;
  if (gen->position >= gen->pause_samples) {
    gen->position = 0;
    gen->in_pause = 0;
    gen->next_digit = 1;
  }
}

}  // namespace

// The tables are built once, on the first call, and live until the program ends, so a generator
// may keep the pointer. Any rate other than these three gives null, which makes the insert calls
// leave the samples alone.
const dtmf_table* dtmf_table_for(uint32_t rate) {
  static const dtmf_table kTables[] = {MakeTable(8000), MakeTable(16000), MakeTable(32000)};
  for (const dtmf_table& t : kTables)
    if (t.rate == rate) return &t;
  return nullptr;
}

dtmf_node* dtmf_node_create(const uint32_t* codes, uint32_t count) {
  // An empty array gives null, which dtmf_append ignores; StartDigit relies on each queued node
  // having at least one code.
  if (count == 0) return nullptr;
  auto* node = static_cast<dtmf_node*>(std::malloc(sizeof(dtmf_node)));
  auto* copy = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * count));
  if (!node || !copy) {
    std::free(node);
    std::free(copy);
    return nullptr;
  }
  std::memcpy(copy, codes, sizeof(uint32_t) * count);
  *node = dtmf_node{copy, count, nullptr};
  return node;
}

int dtmf_create(dtmf_gen** slot, uint32_t rate) {
  auto* gen = static_cast<dtmf_gen*>(std::calloc(1, sizeof(dtmf_gen)));
  *slot = gen;
  if (!gen) return 1;
  // Starting inside a pause puts silence before the very first digit.
  gen->in_pause = 1;
  gen->low_row = -1;
  gen->high_row = -1;
  gen->table = dtmf_table_for(rate);
  gen->rate = rate;
  return 0;
}

void dtmf_destroy(dtmf_gen** slot) {
  if (!slot || !*slot) return;
  for (dtmf_node* node = (*slot)->queue; node;) {
    dtmf_node* next = node->next;
    FreeNode(node);
    node = next;
  }
  std::free(*slot);
  *slot = nullptr;
}

void dtmf_set_level(dtmf_gen* gen, float level_db) {
  // The root of two turns an RMS level into a sine's peak: -10 dB gives 0.316 * 1.414 = 0.447 for
  // the high tone and 0.355 for the low one.
  gen->gain_high = std::pow(10.0f, level_db / 20.0f) * 1.4142135f;
  gen->gain_low = gen->gain_high * 0.7943282f;
}

void dtmf_set_tone_ms(dtmf_gen* gen, uint32_t ms) { gen->tone_samples = ms * (gen->rate / 1000); }

void dtmf_set_pause_ms(dtmf_gen* gen, uint32_t ms) { gen->pause_samples = ms * (gen->rate / 1000); }

// Takes over the node. The finished head stays queued through the pause after its last code, so a
// node appended during that pause follows on without a second one.
void dtmf_append(dtmf_gen* gen, dtmf_node* node) {
  if (!node) return;
  node->next = nullptr;
  if (!gen->queue) {
    gen->queue = node;
    gen->active = 1;
    return;
  }
  dtmf_node* last = gen->queue;
  while (last->next) last = last->next;
  last->next = node;
}

void dtmf_truncate(dtmf_gen* gen) {
  dtmf_node* head = gen->queue;
  if (!head) return;
  for (dtmf_node* node = head->next; node;) {
    dtmf_node* next = node->next;
    FreeNode(node);
    node = next;
  }
  head->next = nullptr;
  // Shortens the head so that the code being played is its last: at index 2 the count becomes 3.
  // Before the first code has started the count becomes 1, so that code still plays.
  head->count = gen->current ? static_cast<uint32_t>(gen->current - head->codes) + 1 : 1;
}

void dtmf_uplink_insert_samples(dtmf_gen* gen, float* samples, uint32_t n) {
  // Without a table there is nothing to play; a zero tone or pause length would never end.
  if (!gen->active || !gen->table || gen->tone_samples == 0 || gen->pause_samples == 0) return;
  std::fill_n(samples, n, 0.0f);
  uint32_t done = 0;
  while (done < n) {
    if (gen->in_pause) {
      // Each run stops at the end of the pause or of the block, whichever is nearer. With a pause
      // of 400 and blocks of 320 samples, the second block gets 80 silent samples and then 240 of
      // tone.
      const uint32_t k = std::min(gen->pause_samples - gen->position, n - done);
      Silence(gen, k);
      done += k;
    } else {
      if (gen->next_digit && !StartDigit(gen)) return;  // the sequence ended: the rest stays silent
      const uint32_t k = std::min(gen->tone_samples - gen->position, n - done);
      Generate(gen, samples + done, k);
      done += k;
    }
  }
}

void dtmf_uplink_insert(dtmf_gen* gen, pspace* block) {
  uint32_t size = 0;
  auto* samples = static_cast<float*>(pspace_get_buffer(block, PSPACE_MONO, &size));
  if (!samples) return;
  // The buffer size is in bytes, so dividing by 4 gives the count of floats.
  dtmf_uplink_insert_samples(gen, samples, size / 4);
}
