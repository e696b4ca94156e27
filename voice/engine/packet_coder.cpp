/*
 * Collects records of any bit length in a circular store and cuts them into payloads that end on a
 * record boundary. Append writes the bits and marks, per store byte, where the last record in it
 * ends; cut searches those marks backwards for the longest run that fits. Emit puts the header
 * before the run and keeps sequence, loss flag and statistics, and every way out (callback, stream
 * or caller's buffer) goes through it. The coder has no lock of its own, so calls on one coder
 * must not overlap.
 */
#include "voice/engine/packet_coder.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

size_t align4(size_t v) { return (v + 3) & ~size_t{3}; }

// Whether bit p lies in the held region of a circular bit buffer.
bool pending(const bitbuf* b, uint32_t p) {
  // The held region may wrap. With 64 bits of capacity, read 56 and write 8, bits 56 to 63 and 0
  // to 7 are held. Equal positions mean full or empty, and only the fill tells which.
  if (b->capacity == 0) return false;
  const uint32_t r = b->read_pos, w = bitbuf_write_pos(b);
  if (w > r) return p >= r && p < w;
  if (w < r) return p >= r || p < w;
  return b->fill > 0;
}

// Peak is the largest sum over the last history_len payloads. With a history of 3, payloads of 80,
// 160, 240 and 400 bits give a peak of 800, as the 400 replaces the 80.
void account(PacketCoder* c, int32_t bits) {
  c->total_bits += bits;
  if (c->history_len == 0) return;
  if (c->history_pos >= c->history_len) c->history_pos = 0;
  c->history[c->history_pos] = bits;
  int64_t sum = 0;
  for (uint32_t i = 0; i < c->history_len; ++i) sum += c->history[i];
  if (sum > c->peak_bits) c->peak_bits = int32_t(sum);
  ++c->history_pos;
}

void copy_bits(bitbuf* from, bitbuf* to, uint32_t n) {
  while (n > 0) {
    // The bit buffer calls take a 32-bit word, so 70 bits move as 32, 32 and 6.
    const uint32_t piece = n < 32 ? n : 32;
    uint32_t v = 0;
    bitbuf_read(from, &v, piece, BITBUF_CONSUME);
    bitbuf_write(to, v, piece);
    n -= piece;
  }
}

void cut(PacketCoder* c, bitbuf* d) {
  const uint32_t cap = 8 * c->size;
  uint32_t limit = bitbuf_free(d) < c->bits.fill ? bitbuf_free(d) : c->bits.fill;
  // A run shorter than a byte can still cross a byte boundary; with at least 8 here the scan below
  // visits two bytes.
  if (limit < 8) limit = 8;
  const uint32_t r = c->bits.read_pos;
  uint32_t take = 0;
  // Starts at the byte where the limit falls and walks back, so the first end that is held and
  // fits gives the longest run.
  uint32_t i = ((r + limit) / 8) % c->size;
  for (uint32_t scanned = 0; scanned <= limit; scanned += 8) {
    const uint8_t k = c->marks[i];
    if (k != 8) {
      const uint32_t p = 8 * i + k;
      if (pending(&c->bits, p)) {
        // Bits from the read position through the end bit, across the wrap: capacity 64, read 56
        // and end 3 give 12.
        const uint32_t t = (cap + p - r) % cap + 1;
        if (t <= limit) {
          take = t;
          break;
        }
      }
    }
    i = i == 0 ? c->size - 1 : i - 1;
  }
  if (take == 0) return;
  copy_bits(&c->bits, d, take);
  const uint32_t pad = (8 - d->fill % 8) % 8;
  // Padding takes the top bits of the pattern: with 13 bits filled, pad is 3 and pattern 0xAA adds
  // 101.
  if (pad > 0) bitbuf_write(d, (c->pad_pattern & 0xFF) >> (8 - pad), pad);
  const uint32_t w = bitbuf_write_pos(&c->bits);
  const bool full = c->bits.fill == cap;
  // Only the bytes the cut record run touched: a further byte may hold a pending record's end.
  const uint32_t touched = (r % 8 + take - 1) / 8 + 1;
  // The byte now being written keeps its mark, because a record that is still pending may end in
  // it.
  for (uint32_t j = 0, byte = r / 8; j < touched; ++j, byte = (byte + 1) % c->size)
    if (full || byte != w / 8) c->marks[byte] = 8;
}

}  // namespace

void packet_coder_layout(void* block, size_t* size, const PacketCoderConfig* config) {
  // Store and marks take one byte each per store byte, and a callback adds a scratch payload of
  // the same size. Aligning their sum to 4 keeps the int32_t history after them aligned.
  const size_t arrays = size_t{config->size} * (config->output ? 3 : 2);
  const size_t header = align4(sizeof(PacketCoder));
  const size_t total = header + align4(arrays) + 4 * size_t{config->history};
  if (size) *size = total;
  if (block == nullptr) return;
  auto* base = static_cast<uint8_t*>(block);
  std::memset(block, 0, total);
  auto* c = new (block) PacketCoder{};
  c->store = base + header;
  c->marks = c->store + config->size;
  c->scratch = config->output ? c->marks + config->size : nullptr;
  c->history = reinterpret_cast<int32_t*>(base + header + align4(arrays));
  std::memset(c->marks, 8, config->size);
  bitbuf_init(&c->bits, c->store, config->size);
  c->size = config->size;
  c->pad_pattern = config->pad_pattern;
  c->output = config->output;
  c->context = config->context;
  c->history_len = config->history;
}

int packet_coder_alloc(PacketCoder** coder, const PacketCoderConfig* config) {
  size_t size = 0;
  packet_coder_layout(nullptr, &size, config);
  void* block = std::malloc(size);
  *coder = nullptr;
  if (block == nullptr) return -1;
  packet_coder_layout(block, nullptr, config);
  *coder = static_cast<PacketCoder*>(block);
  return 0;
}

void packet_coder_destroy(PacketCoder** holder) {
  if (holder == nullptr || *holder == nullptr) return;
  // Flushing first hands pending records to the callback while the store still exists.
  packet_coder_flush(*holder);
  std::free(*holder);
  *holder = nullptr;
}

void packet_coder_emit(PacketCoder* c, bitbuf* d, uint32_t flag) {
  // An empty store uses up no sequence number and leaves a noted loss waiting for the next real
  // payload.
  if (c->bits.fill == 0) return;
  c->loss_flag = flag || c->loss_pending ? 1 : 0;
  c->loss_pending = 0;
  if (bitbuf_write(d, c->sequence, 7) == 0) bitbuf_write(d, c->loss_flag, 1);
  cut(c, d);
  c->sequence = (c->sequence + 1) % 128;
  // Counts the whole payload, header and padding included.
  account(c, int32_t(d->fill));
}

void packet_coder_note_loss(PacketCoder* c) {
  if (c) c->loss_pending = 1;
}

namespace {

int cut_to_output(PacketCoder* c) {
  bitbuf d;
  bitbuf_init(&d, c->scratch, c->size);
  packet_coder_emit(c, &d, 0);
  if (d.fill == 0) return 0;
  return c->output(c->scratch, d.fill / 8, c->context);
}

}  // namespace

int packet_coder_append(PacketCoder* c, const uint8_t* record, uint32_t n) {
  if (c == nullptr || n == 0) return 0;
  if (n > 8 * c->size) return 1;
  if (bitbuf_free(&c->bits) < n) {
    if (c->output == nullptr) return 1;
    cut_to_output(c);
    // The cut may free too little, so the space is measured again before the record is refused.
    if (bitbuf_free(&c->bits) < n) return 1;
  }
  int failed = 0;
  for (uint32_t done = 0; done < n && failed == 0;) {
    const uint32_t piece = n - done < 32 ? n - done : 32;
    uint32_t v = 0;
    // Record bits are read from bit 7 down: 4 bits of 0xB0 give 1011.
    for (uint32_t i = 0; i < piece; ++i, ++done) v = v << 1 | ((record[done / 8] >> (7 - done % 8)) & 1);
    failed = bitbuf_write(&c->bits, v, piece);
  }
  if (failed != 0) {
    c->bits.read_pos = 0;
    c->bits.fill = 0;
    std::memset(c->marks, 8, c->size);
    return 0;
  }
  const uint32_t w = bitbuf_write_pos(&c->bits);
  // The mark names the last bit written, one before the write position: position 13 marks bit 4 of
  // byte 1, and 16 marks bit 7 of byte 1. Position 0 means the record ended in the store's last
  // byte.
  if (w % 8 != 0) c->marks[w / 8] = uint8_t(w % 8 - 1);
  else c->marks[w == 0 ? c->size - 1 : w / 8 - 1] = 7;
  return 0;
}

// Cuts one payload per call, so records that do not fit beside the header stay pending.
int packet_coder_flush(PacketCoder* c) { return c->output ? cut_to_output(c) : 0; }

int stream_write_blob24(cdsp_stream* stream, const uint8_t* bytes, uint32_t count) {
  // A count of 300 is written as 00 01 2C. The count must stay below 2^24, as only its low three
  // bytes are kept.
  const uint8_t head[3] = {uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
  if (cdsp_stream_write(head, 1, 3, stream) != 3) return -1;
  if (count > 0 && cdsp_stream_write(bytes, 1, count, stream) != count) return -1;
  return 0;
}

int packet_coder_write_stream(PacketCoder* c, cdsp_stream* stream) {
  uint8_t payload[1000];
  for (;;) {
    bitbuf d;
    bitbuf_init(&d, payload, sizeof payload);
    const uint32_t before = c->bits.fill;
    if (before > 0) packet_coder_emit(c, &d, 0);
    // Once the store is empty this writes a zero count, which closes the sequence of payloads.
    stream_write_blob24(stream, payload, d.fill / 8);
    if (d.fill == 0) return 0;
    // A record too long for a 1000-byte payload would otherwise give headers forever.
    if (c->bits.fill == before) {
      stream_write_blob24(stream, payload, 0);
      return 0;
    }
  }
}

uint32_t packet_coder_free_bits(const PacketCoder* c) { return bitbuf_free(&c->bits); }
uint32_t packet_coder_fill_bits(const PacketCoder* c) { return c->bits.fill; }
void packet_coder_stats(const PacketCoder* c, int32_t* total, int32_t* peak) {
  *total = c->total_bits;
  *peak = c->peak_bits;
}

// *coder is left as it was when measuring or when the size is 0, so the owner should start it at
// null.
size_t packet_coder_place(void* memory, size_t offset, const PacketCoderConfig* config, PacketCoder** coder) {
  if (!config->size) return 0;
  size_t size = 0;
  packet_coder_layout(nullptr, &size, config);
  if (memory) {
    void* at = static_cast<uint8_t*>(memory) + offset;
    packet_coder_layout(at, nullptr, config);
    *coder = static_cast<PacketCoder*>(at);
  }
  return size;
}

int packet_coder_take(PacketCoder* coder, uint8_t* buffer, uint32_t* bytes) {
  if (!coder || coder->bits.fill == 0) {
    *bytes = 0;
    return 0;
  }
  bitbuf out;
  bitbuf_init(&out, buffer, *bytes);
  // A result of one byte is a header alone: no whole record fitted in the buffer.
  packet_coder_emit(coder, &out, 0);
  *bytes = out.fill / 8;
  return static_cast<int>(*bytes);
}
