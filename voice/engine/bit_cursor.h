// The bit cursor under the engine's side-information fields and trace records: n-bit fields
// most significant bit first, each byte filled from bit 7 down, bits of a partly used byte
// outside the field kept on write. Writers and the bounded readers answer 1 for a lack of
// room and leave the cursor untouched. Bytes from outside are read only through the safe,
// padded or bounded forms; the plain reads are for callers that have checked bits_left.
#pragma once

#include <cstdint>

struct BitCursor {
  uint8_t* start;
  uint8_t* cur;       // byte that holds the next bit
  int bit_pos;        // bits of *cur already used, from the most significant bit
  int32_t bits_left;  // a padded read may drive it below zero
};

// A cursor over `bits` bits of the buffer (8 × its bytes, or fewer).
void bits_setup(BitCursor* cursor, uint8_t* buffer, int32_t bits);
// Bytes touched so far: the packed length.
uint32_t bits_bytes_used(const BitCursor* cursor);

int bits_write(BitCursor* cursor, uint32_t value, int n);  // n 0..32
uint32_t bits_read(BitCursor* cursor, int n);               // n 1..32; needs bits_left ≥ n
uint32_t bits_read_padded(BitCursor* cursor, int n);
uint32_t bits_read_safe(BitCursor* cursor, int n);
int bits_try_read(BitCursor* cursor, int n, uint32_t* out);
uint32_t bits_peek(BitCursor* cursor, int n);
uint32_t bits_peek_safe(BitCursor* cursor, int n);
int bits_try_peek(BitCursor* cursor, int n, uint32_t* out);

void bits_split(uint32_t value, int total_bits, int high_bits, uint32_t* high, uint32_t* low);
uint32_t bits_join(uint32_t* accumulator, uint32_t value, int shift);

// The 4-bit level code of the side-information fields.
int level_code_from_db(float db);
float level_db_from_code(int code);
