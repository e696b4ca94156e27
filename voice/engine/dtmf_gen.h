// In-band keypad digits: while digits are queued, a standard-codec conference's uplink mono
// block is replaced by tone pairs, each preceded by silence, the sequence ending with one more
// silence.
#pragma once

#include <cstdint>

struct pspace;

// A queued digit array. Nodes and their arrays are malloc'ed; the generator frees them.
struct dtmf_node {
  uint32_t* codes;  // 0-9, 10-13 A-D, 14 #, anything else *
  uint32_t count;
  dtmf_node* next;
};

// Tone table of one rate: {sin(w), 2 cos(w)} for 697, 770, 852, 941, 1209, 1336, 1477, 1633 Hz.
struct dtmf_table {
  uint32_t rate;
  float osc[8][2];
};

struct dtmf_gen {
  dtmf_node* queue;         // head: the node being played
  const uint32_t* current;  // the code being played, or null
  uint32_t active;          // 1 while the queue has codes to play
  uint32_t next_digit;      // start the next code at the next tone sample
  uint32_t in_pause;
  float gain_high, gain_low;
  uint32_t tone_samples, pause_samples;
  uint32_t position;  // samples written in the current tone or pause
  float low_s1, low_s2, high_s1, high_s2;
  int32_t low_row, high_row;
  const dtmf_table* table;  // null at a rate without a table
  uint32_t rate;
};

// A node holding a copy of codes[0..count); null when memory runs out or count is 0.
dtmf_node* dtmf_node_create(const uint32_t* codes, uint32_t count);
// 1 when memory runs out, else 0.
int dtmf_create(dtmf_gen** slot, uint32_t rate);
void dtmf_destroy(dtmf_gen** slot);
const dtmf_table* dtmf_table_for(uint32_t rate);  // null for a rate without a table
// level: dBFS of the high tone; the low tone is 2 dB lower.
void dtmf_set_level(dtmf_gen* gen, float level_db);
void dtmf_set_tone_ms(dtmf_gen* gen, uint32_t ms);
void dtmf_set_pause_ms(dtmf_gen* gen, uint32_t ms);
void dtmf_append(dtmf_gen* gen, dtmf_node* node);
// Cancels what is queued: the sequence ends after the code being played.
void dtmf_truncate(dtmf_gen* gen);
// While active, replaces the block's mono PCM with tones and silence.
void dtmf_uplink_insert(dtmf_gen* gen, pspace* block);
// The same on a bare run of n samples.
void dtmf_uplink_insert_samples(dtmf_gen* gen, float* samples, uint32_t n);
