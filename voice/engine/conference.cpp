// Opening, closing, receiving, statistics and keypad digits of a conference.
#include "voice/engine/conference.h"

#include <cmath>
#include <cstring>
#include <new>

#include "voice/engine/audio_log.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/dtmf_gen.h"
#include "voice/engine/jbuf.h"
#include "voice/engine/level_meter.h"
#include "voice/engine/netout.h"
#include "voice/engine/pool.h"
#include "voice/engine/pspace.h"
#include "voice/engine/result.h"
#include "voice/engine/scratch.h"
#include "voice/engine/std_codec_adapter.h"

namespace {

constexpr uint32_t kScratchBytes = 32000;
constexpr uint32_t kOutgoingFecBitrate = 8000;

// Reads element 0 of a row, so it must not run before cdsp_conf_params_create has filled
// c->params.
int32_t ParamValue(const cdsp_conf* c, uint32_t row) { return cdsp_param_elements(c->params, row)[0]; }

// Reads next before freeing the node and accepts an empty queue. The caller's head pointer is left
// dangling, so whoever keeps the conference alive must null it under dtmf_lock.
void FreeDtmfQueue(dtmf_node* node) {
  while (node) {
    dtmf_node* next = node->next;
    std::free(node->codes);
    std::free(node);
    node = next;
  }
}

// Null handles are skipped: the downlink stores one for a redundant copy, whose bytes stay the
// jitter buffer's.
void GiveBack(cdsp_conf* c, void* handle) {
  if (handle) c->release_fn(c->release_ctx, handle);
}

// Tears down what created_parts records, roughly in reverse order of creation, so Create can call
// it after a failure at any step. The conference must be out of the pool, or not yet in it,
// because the memory goes at the end.
void Destroy(cdsp_conf* c) {
  const uint32_t parts = c->created_parts;
  if (parts & CONF_PART_TAPS) cdsp_tap_table_destroy(&c->taps);
  if (parts & CONF_PART_DTMF) {
    FreeDtmfQueue(c->dtmf_pending);
    c->dtmf_pending = nullptr;
    dtmf_destroy(&c->dtmf);
  }
  // This bit is set before the first frame allocation, so after a failure partway some of these
  // pointers are still null from the zeroed conference.
  if (parts & CONF_PART_FRAMES) {
    pspace_destroy(&c->down_frame);
    pspace_destroy(&c->coded_frame);
    pspace_destroy(&c->pcm_block);
    delete[] c->up_samples;
    delete[] c->down_values;
  }
  if (parts & CONF_PART_METER) level_meter_destroy(&c->meter);
  if (parts & CONF_PART_PARAMS) cdsp_param_set_destroy(&c->params);
  if (parts & CONF_PART_ADAPTER) std_codec_adapter_free(&c->adapter);
  if (parts & CONF_PART_DOWN_SCRATCH) cdsp_scratch_destroy(&c->down_scratch);
  if (parts & CONF_PART_PACKET) delete[] c->packet_buffer;
  if (parts & CONF_PART_NETOUT) netout_free(&c->out);
  if (parts & CONF_PART_JBUF) jbuf_free(&c->buffer);
  if (parts & CONF_PART_READER) payload_reader_free(&c->reader);
  if (parts & CONF_PART_UP_SCRATCH) cdsp_scratch_destroy(&c->up_scratch);
  // Packets taken for the downlink and not yet played are the network's.
  GiveBack(c, c->packet_pending ? c->current_packet.handle : nullptr);
  GiveBack(c, c->packet_pending ? c->second_handle : nullptr);
  // A packet that Receive parked for the downlink and no block has taken yet; the handle is null
  // when none waits.
  GiveBack(c, c->direct_packet.handle);
  delete c;
}

int FromReader(int result) {
  if (result == -1) return CDSP_ERR_NO_MEMORY;
  if (result == -2) return CDSP_ERR_CODEC_SETTINGS;
  return CDSP_ERR_CREATE;
}

// Called for non-zero results only: 0 has no case of its own and would come out as
// CDSP_ERR_CREATE.
int FromNetout(int result) {
  switch (result) {
    case -4: return CDSP_ERR_POOL_FULL;
    case -2: return CDSP_ERR_CODEC_SETTINGS;
    case -1: return CDSP_ERR_NO_MEMORY;
    default: return CDSP_ERR_CREATE;
  }
}

// Network trace records of the conference's jitter buffer (downlink, 0) and net-out (uplink, 1):
// owner kind 2 (a conference), record kind 4.
int TraceDownlink(const uint8_t* payload, uint32_t bytes, void* context) {
  auto* c = static_cast<cdsp_conf*>(context);
  // No null check is needed: Create installs the tracer only when trace_fn is set. The id still
  // reads 0 until cdsp_conf_open has stored the slot.
  c->trace_fn(2, c->id, 4, 0, payload, bytes, c->trace_ctx);
  return 0;
}

int TraceUplink(const uint8_t* payload, uint32_t bytes, void* context) {
  auto* c = static_cast<cdsp_conf*>(context);
  c->trace_fn(2, c->id, 4, 1, payload, bytes, c->trace_ctx);
  return 0;
}

// Builds a conference outside the pool, one part at a time. Each part sets its created_parts bit
// once it exists, so a failure at any point can hand the half-built object to Destroy. The out
// pointer is written on success only.
int Create(cdsp_engine* e, const cdsp_conf_config* cfg, cdsp_conf_packet_fn packet_cb, void* packet_ctx,
           uint32_t switches, int32_t in_mute, int32_t out_mute, uint32_t last_value, cdsp_conf** out) {
  const int codec = static_cast<int>(cfg->codec);
  if (cdsp_codec_needs_full_band(codec) && cfg->bitrate2 != 48000) return CDSP_ERR_CODEC_SETTINGS;
  // Receive, GiveBack and the downlink call these two without checking them, so a conference
  // cannot exist without both.
  if (!e->config.packet_release_fn || !e->config.packet_data_fn) return CDSP_ERR_NO_PACKET_CALLBACKS;
  // One block_samples value serves both directions, so the input and output blocks must have the
  // same length.
  if (e->input_block != e->output_block) return CDSP_ERR_CREATE;
  // The empty braces zero the plain members; Destroy relies on created_parts, the packet handles
  // and the pointers starting at zero.
  auto* c = new (std::nothrow) cdsp_conf{};
  if (!c) return CDSP_ERR_NO_MEMORY;
  c->config = *cfg;
  c->switches = switches;
  c->is_standard = cdsp_codec_is_standard(codec) ? 1 : 0;
  c->in_mute = in_mute ? 1 : 0;
  c->out_mute = out_mute ? 1 : 0;
  c->engine_rate = e->config.output_rate;
  c->block_samples = e->output_block;
  // Whole milliseconds: 960 samples at 48000 Hz give 960000 / 48000 = 20. A codec that reports no
  // frame length of its own takes this value on the next line.
  c->block_ms = e->output_block * 1000 / c->engine_rate;
  c->frame_ms = cdsp_codec_frame_ms(codec) ? cdsp_codec_frame_ms(codec) : c->block_ms;
  c->native_rate = c->is_standard ? cdsp_codec_native_rate(codec, c->engine_rate) : c->engine_rate;
  // Needs both the caller's switch and a codec with a non-zero maximum delay; the switch alone is
  // ignored without an error.
  c->fec_allowed = (switches & CDSP_CONF_FORWARD_ERROR_CORRECTION) && cdsp_codec_max_fec_delay(codec) ? 1 : 0;
  c->packet_cb = packet_cb;
  c->trace_fn = e->config.net_trace_fn;
  c->trace_ctx = e->config.net_trace_ctx;
  c->packet_ctx = packet_ctx;
  c->release_fn = e->config.packet_release_fn;
  c->release_ctx = e->config.packet_release_ctx;
  c->data_fn = e->config.packet_data_fn;
  c->data_ctx = e->config.packet_data_ctx;
  c->clock = e->clock_source;
  // From here on every error has to leave through fail, otherwise the conference and the parts
  // built so far would leak.
  auto fail = [&](int result) {
    Destroy(c);
    return result;
  };
  const uint32_t scratch_bytes = kScratchBytes;

  if (cdsp_scratch_create(&c->up_scratch, &scratch_bytes) != 0) return fail(CDSP_ERR_NO_MEMORY);
  c->created_parts |= CONF_PART_UP_SCRATCH;

  // Sorts the codecs into three groups: standard ones need a block kind, an 8 or 16 kHz rate and a
  // frame equal to the engine block; OVC2 needs standard_flag 0; whatever is left must be an OVC3
  // codec, whose standard_flag is not looked at.
  if (c->is_standard) {
    if (cdsp_codec_block_kind(codec) == 0) return fail(CDSP_ERR_CODEC_SETTINGS);
    if (c->native_rate != 8000 && c->native_rate != 16000) return fail(CDSP_ERR_CODEC_SETTINGS);
    // A 30 ms codec would need re-blocking; none of them has a coder here.
    if (c->frame_ms != c->block_ms) return fail(CDSP_ERR_CODEC_SETTINGS);
  } else if (codec == CDSP_CODEC_OVC2) {
    if (cfg->standard_flag != 0) return fail(CDSP_ERR_CODEC_SETTINGS);
  } else if (!cdsp_codec_is_ovc3(codec)) {
    return fail(CDSP_ERR_CODEC_SETTINGS);
  }
  if (c->is_standard && codec != CDSP_CODEC_G729A && codec != CDSP_CODEC_G729AB && cfg->standard_flag != 1)
    return fail(CDSP_ERR_CODEC_SETTINGS);

  const payload_reader_config rc{codec, 1, c->frame_ms};
  if (const int r = payload_reader_new(&rc, &c->reader); r != 0) return fail(FromReader(r));
  c->created_parts |= CONF_PART_READER;

  // Without this switch c->buffer stays null: Receive then parks a single packet for the downlink,
  // and cdsp_conf_get_stats reports that there is no receive side.
  if (switches & CDSP_CONF_JITTER_BUFFER) {
    // last_value has two meanings. With the fixed-depth switch it is a depth in ms and the preset
    // is forced to 1; otherwise it is the preset itself and must be 0 or 1. So 60 is accepted with
    // the switch and refused without it.
    const uint32_t preset = (switches & CDSP_CONF_FIXED_DEPTH) ? 1 : last_value;
    if (preset > 1) return fail(CDSP_ERR_CREATE);
    const bool g729 = codec == CDSP_CODEC_G729A || codec == CDSP_CODEC_G729AB;
    // The downlink pulls frame_ms / jbuf_frame_ms entries per block, so a 20 ms G.729 block takes
    // two pulls where other codecs take one.
    c->jbuf_frame_ms = g729 ? 10 : c->frame_ms;
    const jbuf_config jc{0,
                         c->release_fn,
                         c->release_ctx,
                         ovc_sequence_mask(codec),
                         0,
                         preset,
                         c->jbuf_frame_ms,
                         0,
                         e->config.net_trace_length,
                         0,
                         0,
                         c->trace_fn ? &TraceDownlink : nullptr,
                         c};
    // The buffer keeps the conference as its trace context, so it has to be freed before the
    // conference, as Destroy does.
    if (jbuf_new(&jc, &c->buffer) != 0) return fail(CDSP_ERR_CREATE);
    c->created_parts |= CONF_PART_JBUF;
    if (c->is_standard) generic_parse_init(&c->parse, codec);
  }

  const uint32_t fec_depth = c->fec_allowed ? cdsp_codec_max_fec_delay(codec) : 0;
  const netout_config nc{codec,
                         0,
                         cfg->bitrate,
                         cfg->bitrate2,
                         cfg->bitrate,
                         c->native_rate,
                         c->frame_ms,
                         1,
                         c->is_standard ? uint32_t{PSPACE_KIND_PCM} : uint32_t{PSPACE_KIND_TRANSFORM},
                         0,
                         fec_depth,
                         e->config.net_trace_length,
                         c->trace_fn ? &TraceUplink : nullptr,
                         c};
  if (const int r = netout_new(&nc, &c->out); r != 0) return fail(FromNetout(r));
  c->created_parts |= CONF_PART_NETOUT;
  netout_set_fec_bitrate(c->out, kOutgoingFecBitrate);

  // Sized for the higher of the two bitrates, and for two frames instead of one when a redundant
  // copy may travel behind the primary.
  const uint32_t larger = cfg->bitrate > cfg->bitrate2 ? cfg->bitrate : cfg->bitrate2;
  const int size = cdsp_codec_payload_size(codec, 1 + (fec_depth ? 1 : 0), ovc_max_payload_size(larger));
  if (size < 0) return fail(size == CDSP_ERR_POOL_FULL ? CDSP_ERR_POOL_FULL : CDSP_ERR_CODEC_SETTINGS);
  // OVC2 packets are the in-memory frame list.
  c->packet_capacity = codec == CDSP_CODEC_OVC2 ? uint32_t(sizeof(ovc2_list)) : uint32_t(size);
  c->packet_buffer = new (std::nothrow) uint8_t[c->packet_capacity]{};
  if (!c->packet_buffer) return fail(CDSP_ERR_NO_MEMORY);
  c->created_parts |= CONF_PART_PACKET;

  if (cdsp_scratch_create(&c->down_scratch, &scratch_bytes) != 0) return fail(CDSP_ERR_NO_MEMORY);
  c->created_parts |= CONF_PART_DOWN_SCRATCH;

  // Only standard codecs get the adapter and the digit generator. For the others c->dtmf stays
  // null, which is what the digit functions and cdsp_conf_close test.
  if (c->is_standard) {
    // The adapter's result is returned as it is, unlike those of the reader and net-out, which are
    // translated first.
    if (const int r = std_codec_adapter_new(&c->adapter, codec, c->engine_rate, c->block_samples); r != 0)
      return fail(r);
    c->created_parts |= CONF_PART_ADAPTER;
    if (dtmf_create(&c->dtmf, c->native_rate) != 0) return fail(CDSP_ERR_NO_MEMORY);
    c->created_parts |= CONF_PART_DTMF;
  }

  if (cdsp_conf_params_create(&c->params) != 0) return fail(CDSP_ERR_NO_MEMORY);
  c->created_parts |= CONF_PART_PARAMS;
  // The rows start out equal to the mute fields set above, so parameters and state agree from the
  // first block.
  const int32_t in_value = c->in_mute, out_value = c->out_mute;
  cdsp_param_write(c->params, 1, 0, 1, &in_value);   // IN_MUTE
  cdsp_param_write(c->params, 6, 0, 1, &out_value);  // OUT_MUTE

  const level_meter_config mc{c->block_samples, 1};
  if (level_meter_create(&c->meter, &mc) != 0) return fail(CDSP_ERR_CREATE);
  c->created_parts |= CONF_PART_METER;
  c->in_level_db = c->out_level_db = -100.0f;
  // Row 5 counts eighths of a decibel: 48 is 6 dB, and 10^(6/20) is a factor of about 2; 0 gives
  // exactly 1. The rows must exist by now.
  c->out_gain = std::pow(10.0f, float(ParamValue(c, 5)) / 8.0f / 20.0f);

  const pspace_config coded{c->is_standard ? cdsp_codec_block_kind(codec) : uint32_t{PSPACE_KIND_CODED},
                            c->engine_rate, c->frame_ms, 5, 48000, 48000, 0};
  const pspace_config values{PSPACE_KIND_TRANSFORM, c->engine_rate, c->frame_ms, 1, 0, 0, 0};
  const pspace_config pcm{PSPACE_KIND_PCM, c->native_rate, c->frame_ms, 1, 0, 0, 0};
  // Set ahead of the allocations, unlike the other bits, because several can fail one after
  // another and Destroy must free those that succeeded.
  c->created_parts |= CONF_PART_FRAMES;
  // The frame handed to the renderer: for a standard codec it carries decoded values at the engine
  // rate, for the others the reader unpacks coded frames straight into it.
  if (pspace_create(&c->down_frame, c->is_standard ? &values : &coded) != 0) return fail(CDSP_ERR_NO_MEMORY);
  if (c->is_standard) {
    // One frame at the codec's rate, for example 8000 * 20 / 1000 = 160 samples, while down_values
    // holds one block at the engine rate.
    c->up_samples = new (std::nothrow) float[c->native_rate * c->frame_ms / 1000]{};
    c->down_values = new (std::nothrow) float[c->block_samples]{};
    if (!c->up_samples || !c->down_values) return fail(CDSP_ERR_NO_MEMORY);
    if (pspace_create(&c->coded_frame, &coded) != 0 || pspace_create(&c->pcm_block, &pcm) != 0)
      return fail(CDSP_ERR_NO_MEMORY);
  }
  if (cdsp_conf_tap_table_create(&c->taps, c->frame_ms, c->block_ms, c->native_rate, cfg->codec) != 0)
    return fail(CDSP_ERR_NO_MEMORY);
  c->created_parts |= CONF_PART_TAPS;
  *out = c;
  return CDSP_OK;
}

// The conference of a held slot.
cdsp_conf* Held(cdsp_engine* e, int32_t id) {
  // Negative ids are refused before the cast, which would turn them into large slot numbers. A
  // non-null result leaves the slot held, and the caller must give it back with cdsp_pool_release.
  if (id < 0 || static_cast<uint32_t>(id) >= e->conferences->slot_count) return nullptr;
  void* element = cdsp_pool_acquire(e->conferences, id, true);
  // The pool's elements are pointers to conferences, hence the extra dereference.
  return element ? *static_cast<cdsp_conf**>(element) : nullptr;
}

}  // namespace

// Sets the id to -1 first, so it names no conference if opening fails. The conference enters the
// pool only when it is complete, since from then on other calls can find it by its id.
int cdsp_conf_open(cdsp_engine* e, int32_t* id, const cdsp_conf_config* config, cdsp_conf_packet_fn packet_cb,
                   void* packet_ctx, uint32_t switches, int32_t in_mute, int32_t out_mute, uint32_t last_value) {
  if (!e || !id || !config) return CDSP_ERR_CREATE;
  *id = -1;
  cdsp_conf* c = nullptr;
  if (const int r = Create(e, config, packet_cb, packet_ctx, switches, in_mute, out_mute, last_value, &c); r != 0)
    return r;
  // Turns the depth from ms into buffer frames: 60 ms is 3 frames of 20 ms, or 6 for G.729. Doing
  // it before the insert means no packet can arrive ahead of the setting.
  if ((switches & CDSP_CONF_FIXED_DEPTH) && c->buffer) {
    jbuf_set_fixed_depth(c->buffer, last_value / c->jbuf_frame_ms);
  }
  int32_t slot = -1;
  // On failure the pool does not know the conference, so it has to be destroyed here.
  if (cdsp_pool_insert(e->conferences, &c, &slot) != 0) {
    Destroy(c);
    return CDSP_ERR_POOL_FULL;
  }
  c->id = slot;
  *id = slot;
  return CDSP_OK;
}

// Unknown ids are ignored. The brief hold merely checks that the slot is occupied; ownership comes
// from cdsp_pool_remove, and if that fails or yields null the call ends, so Destroy runs only on a
// conference this call took out.
void cdsp_conf_close(cdsp_engine* e, int32_t id) {
  if (!e) return;
  cdsp_conf* held = Held(e, id);
  if (!held) return;
  cdsp_pool_release(e->conferences, id);
  cdsp_conf* c = nullptr;
  if (cdsp_pool_remove(e->conferences, id, &c) != 0 || !c) return;
  {
    // The inner scope releases the lock before Destroy, which deletes the conference and the lock
    // with it. Clearing the head keeps Destroy from freeing the queue again.
    std::lock_guard<cdsp::CriticalSection> guard(c->dtmf_lock);
    FreeDtmfQueue(c->dtmf_pending);
    c->dtmf_pending = nullptr;
  }
  if (c->dtmf) dtmf_truncate(c->dtmf);
  Destroy(c);
}

namespace {

// Takes a received packet; the jitter buffer or the downlink owns it afterwards, unless it
// was refused (then it goes back at once).
void Receive(cdsp_conf* c, const cdsp_packet* p) {
  // A null payload makes the packet unreadable, and it is then refused on either path.
  const uint8_t* payload = c->data_fn(c->data_ctx, p->packet);
  const int codec = static_cast<int>(c->config.codec);
  // An OVC2 payload is an in-memory list of addresses: bytes from the network are never
  // read as one.
  const bool readable = payload && codec != CDSP_CODEC_OVC2;
  if (!c->buffer) {
    if (!readable) {
      GiveBack(c, p->packet);
      return;
    }
    uint32_t seq = 0, burst = 0, voice = 0, fec = 0;
    // The parsed fields serve the tap alone; the parked packet keeps the sequence number from the
    // caller's record.
    if (!c->is_standard) ovc_parse_payload_header(codec, payload, p->size, &seq, &burst, &voice, &fec);
    // Must come before the packet is parked: once it is in the slot, the downlink may play it and
    // release the payload.
    cdsp_conf_tap_received(c, p, payload, c->is_standard ? p->sequence & 0xFFFF : seq, burst, voice);
    void* replaced = nullptr;
    {
      // cdsp_conf_downlink_begin empties the slot under the same lock. Only the exchange is
      // guarded, so the release callback runs without the lock held.
      std::lock_guard<std::mutex> guard(c->direct_lock);
      replaced = c->direct_packet.handle;
      c->direct_packet = {p->packet, payload, p->size, p->sequence, p->timestamp, p->marker};
    }
    // Only the newest packet plays; the one it replaces goes back now.
    GiveBack(c, replaced);
    return;
  }
  bool accepted = false;
  jbuf_entry entry{};
  entry.owner = p->packet;
  entry.payload = payload;
  entry.length = p->size;
  entry.arrival_us = p->arrival_us;
  entry.has_time = 1;
  if (readable && c->is_standard) {
    // Sequence numbers are cut to 16 bits, so 65537 becomes 1. The parser turns them, with
    // timestamp and marker, into the buffer's sequence, talk burst and voice fields, using state
    // kept from packet to packet under parse_lock.
    const generic_packet g{p->sequence & 0xFFFF, p->timestamp, p->marker, p->size};
    uint32_t reset = 0;
    std::lock_guard<std::mutex> guard(c->parse_lock);
    generic_parse_payload(&c->parse, &g, 0, &entry.seq, &entry.talk_burst, &entry.voice, &reset);
    // Comes before the insert below, so the reset hits earlier contents and not this packet.
    if (reset) jbuf_reset(c->buffer);
    accepted = true;
  } else if (readable) {
    // OVC packets describe themselves in their header; one whose header does not parse is refused
    // and goes back to the network.
    accepted = ovc_parse_payload_header(codec, payload, p->size, &entry.seq, &entry.talk_burst, &entry.voice,
                                        &entry.fec_delay) == 0;
  }
  // Logged before the insert, because the buffer owns the packet afterwards and the payload may no
  // longer be there.
  if (accepted) cdsp_conf_tap_received(c, p, payload, entry.seq, entry.talk_burst, entry.voice);
  if (accepted) jbuf_insert(c->buffer, &entry);
  else GiveBack(c, p->packet);
}

}  // namespace

// On an error the caller keeps the packet. CDSP_OK means it was taken over, even if Receive
// refused it and already gave it back through the release callback.
int cdsp_conf_push_packet(cdsp_engine* e, int32_t id, const cdsp_packet* packet) {
  if (!e || !packet) return CDSP_ERR_NO_OBJECT;
  cdsp_conf* c = Held(e, id);
  if (!c) return CDSP_ERR_NO_OBJECT;
  // Works on a copy, so stamping the arrival time leaves the caller's record unchanged.
  cdsp_packet p = *packet;
  if (p.arrival_given == 0) p.arrival_us = cdsp_now(e).us;
  p.arrival_given = 1;
  Receive(c, &p);
  cdsp_pool_release(e->conferences, id);
  return CDSP_OK;
}

// An id outside the pool gives CDSP_ERR_RANGE and an empty slot CDSP_ERR_NO_OBJECT. The caller's
// array must hold kConfStatsWords words, and is left untouched on any error.
int cdsp_conf_get_stats(cdsp_engine* e, int32_t id, uint32_t* stats) {
  if (!e || !stats) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->conferences->slot_count) return CDSP_ERR_RANGE;
  cdsp_conf* c = Held(e, id);
  if (!c) return CDSP_ERR_NO_OBJECT;
  int result = CDSP_ERR_NO_RECEIVE_SIDE;
  if (c->buffer) {
    jbuf_stats_record record{};
    jbuf_read_stats(c->buffer, &record);
    cdsp_conf_stats_from_record(&record, stats);
    result = CDSP_OK;
  }
  cdsp_pool_release(e->conferences, id);
  return result;
}

void cdsp_conf_stats_from_record(const jbuf_stats_record* record, uint32_t* stats) {
  // The record is copied out as 22 plain words and picked by position, so a changed field layout
  // would shift the results; the assertion catches a change of size, not of order.
  static_assert(sizeof(jbuf_stats_record) == 22 * 4);
  uint32_t words[22];
  std::memcpy(words, record, sizeof words);
  // Counting from 1: played, concealed, concealment events, lost, loss events, corrected.
  constexpr int kCounters[] = {18, 16, 17, 20, 21, 19};
  uint32_t at = 0;
  // Fills stats[0] to stats[5]; the table counts from 1, so its first entry, 18, reads words[17].
  for (int word : kCounters) stats[at++] = words[word - 1];
  // Record words 1 to 10 land in stats[6] to stats[15]; the two fields below complete the 18.
  for (int word = 1; word <= 10; ++word) stats[at++] = words[word - 1];
  stats[at++] = record->mean_lateness_ms;
  stats[at++] = record->target_ms;
}

// Appends the codes as one batch behind those still waiting. CDSP_OK says only that the conference
// exists: with no digit generator, no codes or no memory for the node, nothing is queued.
int cdsp_conf_send_dtmf(cdsp_engine* e, int32_t id, const uint32_t* codes, uint32_t count) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  cdsp_conf* c = Held(e, id);
  if (!c) return CDSP_ERR_NO_OBJECT;
  if (c->dtmf && codes && count) {
    // The node is built before the lock is taken, so the lock covers just the walk to the tail.
    if (dtmf_node* node = dtmf_node_create(codes, count)) {
      std::lock_guard<cdsp::CriticalSection> guard(c->dtmf_lock);
      // Walking the links themselves lets an empty queue and a filled one end in the same
      // assignment.
      dtmf_node** tail = &c->dtmf_pending;
      while (*tail) tail = &(*tail)->next;
      *tail = node;
    }
  }
  cdsp_pool_release(e->conferences, id);
  return CDSP_OK;
}

int cdsp_conf_cancel_dtmf(cdsp_engine* e, int32_t id) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  cdsp_conf* c = Held(e, id);
  if (!c) return CDSP_ERR_NO_OBJECT;
  if (c->dtmf) {
    std::lock_guard<cdsp::CriticalSection> guard(c->dtmf_lock);
    // The flag and the emptied queue change under one lock, so another holder of dtmf_lock cannot
    // see the cancel with old batches still queued.
    c->dtmf_cancel = 1;
    FreeDtmfQueue(c->dtmf_pending);
    c->dtmf_pending = nullptr;
  }
  cdsp_pool_release(e->conferences, id);
  return CDSP_OK;
}
