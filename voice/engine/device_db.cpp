/*
 * Looks up audio device settings in a binary database held in memory and returns them as heap
 * records. A lookup checks the 16-byte header and the framing of the entries, then walks the
 * entries in order, and the first one that matches the key and parses fully becomes the record.
 * Failing that, the caller gets a record of built-in defaults. Reading goes through a bounded
 * cursor whose failure flag sticks, so parsers read field after field and test the flag at the
 * end. A flag in each record tells the free functions whether its texts and arrays are its own.
 */
#include "voice/engine/device_db.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Reads one entry's fields; any read past its bounds fails the whole entry.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool big_endian;
  // Once false it stays false: later reads return zero, an empty view or null and leave `p` where
  // it is.
  bool ok = true;

  uint32_t u32() {
    if (!ok || end - p < 4) {
      ok = false;
      return 0;
    }
    // The top byte is widened before its shift, since a byte of 0x80 or more would overflow a
    // signed int. Bytes 00 00 01 02 give 258 in big-endian order and 0x02010000 in little-endian
    // order.
    const uint32_t v = big_endian ? uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
                                  : p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    p += 4;
    return v;
  }
  float f32() {
    const uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // The view points into the payload and leaves out the terminator, which is still there right
  // after it. An empty text takes up one byte.
  std::string_view text() {
    const void* zero = ok ? std::memchr(p, 0, size_t(end - p)) : nullptr;
    if (zero == nullptr) {
      ok = false;
      return {};
    }
    std::string_view t(reinterpret_cast<const char*>(p), size_t(static_cast<const uint8_t*>(zero) - p));
    p += t.size() + 1;
    return t;
  }
  // A sub-reader over the next `length` bytes, which this reader steps over.
  Reader block() {
    const uint32_t length = u32();
    if (!ok || uint64_t(end - p) < length) {
      ok = false;
      return Reader{p, p, big_endian, false};
    }
    // The sub-reader ends at the block's own end, so a bad field inside cannot run into the next
    // block, and bytes left unread in it are skipped.
    Reader sub{p, p + length, big_endian};
    p += length;
    return sub;
  }
  // `count` values into a new array, after checking that they are there.
  template <typename T>
  T* values(uint32_t count) {
    // Dividing the bytes left avoids overflow in count * 4 and stops a huge count before anything
    // is allocated. With 10 bytes left, 10 / 4 = 2, so a count of 3 fails.
    if (!ok || uint64_t(end - p) / 4 < count) {
      ok = false;
      return nullptr;
    }
    // Null with `ok` still true means an empty array, not a failure.
    if (count == 0) return nullptr;
    T* out = static_cast<T*>(std::calloc(count, sizeof(T)));
    if (out == nullptr) {
      ok = false;
      return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t bits = u32();
      // Copies the four bytes unchanged, so T must be a 4-byte type such as float or int32_t.
      std::memcpy(&out[i], &bits, 4);
    }
    return out;
  }
};

struct Header {
  bool big_endian;
  uint32_t layout, entry_count, entries_length;
};

// Needs 16 readable bytes. Bit 0 of byte 2 set means little-endian, and that order then applies to
// the entries too.
Header read_header(const uint8_t* payload) {
  Header h{(payload[2] & 1) == 0, 0, 0, 0};
  Reader r{payload + 4, payload + 16, h.big_endian};
  h.layout = r.u32();
  h.entry_count = r.u32();
  h.entries_length = r.u32();
  return h;
}

// Entry texts come terminated from the payload; keys are compared in their first 256 bytes.
bool text_matches(std::string_view entry, const char* key) {
  // An empty text in the entry accepts any key, even a null one; a non-empty text never matches a
  // null key.
  if (entry.empty()) return true;
  return key != nullptr && std::strncmp(entry.data(), key, 256) == 0;
}

// Zero is a wildcard on the entry's side only: a key of 0 does not match an entry holding 5.
bool word_matches(uint32_t entry, uint32_t key) { return entry == 0 || entry == key; }

char* copy_text(std::string_view t) {
  if (t.empty()) return nullptr;
  char* out = static_cast<char*>(std::malloc(t.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, t.data(), t.size());
  out[t.size()] = '\0';
  return out;
}

// Shared by the default records and not on the heap, so it must never be passed to free.
char kDefaultName[] = "default";

template <typename Info>
void fill_defaults(Info* r) {
  // The zeroing also leaves `owns_contents` at 0, which keeps the free functions away from the
  // static name.
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  r->name = kDefaultName;
  r->latency_ms = 50.0f;
}

cdsp_input_device_info* new_default_input() {
  auto* r = static_cast<cdsp_input_device_info*>(std::malloc(sizeof(cdsp_input_device_info)));
  if (r == nullptr) return nullptr;
  fill_defaults(r);
  r->switches = 0x23E;
  r->mic_bulk_gain_frac = 1.0f;
  r->ref_bulk_gain_frac = 1.0f;
  r->expected_jitter_ms = 80;
  return r;
}

cdsp_output_device_info* new_default_output() {
  auto* r = static_cast<cdsp_output_device_info*>(std::malloc(sizeof(cdsp_output_device_info)));
  if (r == nullptr) return nullptr;
  fill_defaults(r);
  r->switches = 0xF;
  r->gain_offset = 1.0f;
  r->limiter_threshold = -6.0f;
  return r;
}

void free_common(cdsp_device_info* r) {
  std::free(r->name);
  std::free(r->hardware);
  std::free(r->os_name);
  std::free(r->os_version);
}

void free_input(cdsp_input_device_info* r) {
  if (r == nullptr) return;
  // Default records skip this, and only the record itself is released.
  if (r->owns_contents) {
    free_common(r);
    std::free(r->band_gains);
    std::free(r->band_gains2);
  }
  std::free(r);
}

void free_output(cdsp_output_device_info* r) {
  if (r == nullptr) return;
  if (r->owns_contents) {
    free_common(r);
    if (r->eq != nullptr) std::free(r->eq->sections);
    std::free(r->eq);
  }
  std::free(r);
}

// The texts are views into the payload, valid only as long as it is; `fill_common` copies them
// into the record.
struct MatchFields {
  std::string_view name, hardware, os_name, os_version;
  uint32_t interface, vid, pid, rid, host_api, mode;
};

// The order of these reads is the entry's byte layout, and they must come before the entry's input
// and output blocks are taken.
MatchFields read_match(Reader& r) {
  MatchFields m;
  m.name = r.text();
  m.hardware = r.text();
  m.interface = r.u32();
  m.vid = r.u32();
  m.pid = r.u32();
  m.rid = r.u32();
  m.os_name = r.text();
  m.os_version = r.text();
  m.host_api = r.u32();
  m.mode = r.u32();
  return m;
}

// Every field must agree or be a wildcard in the entry. The name is not compared; it only ends up
// in the record.
bool matches(const MatchFields& m, uint32_t type, uint32_t processing, const cdsp_device_key* k) {
  return word_matches(m.interface, k->interface) && word_matches(m.vid, uint32_t(k->vid)) &&
         word_matches(m.pid, uint32_t(k->pid)) && word_matches(m.rid, uint32_t(k->rid)) &&
         word_matches(m.host_api, k->host_api) && word_matches(m.mode, k->mode) && word_matches(type, k->type) &&
         word_matches(processing, k->processing) && text_matches(m.os_name, k->os_name) &&
         text_matches(m.os_version, k->os_version) && text_matches(m.hardware, k->hardware);
}

// `b` must stand at the start of the block, because type and processing are read again here after
// the match has looked at them.
void fill_common(cdsp_device_info* r, const MatchFields& m, Reader& b) {
  r->name = copy_text(m.name);
  r->hardware = copy_text(m.hardware);
  r->os_name = copy_text(m.os_name);
  r->os_version = copy_text(m.os_version);
  r->interface = m.interface;
  r->vid = int32_t(m.vid);
  r->pid = int32_t(m.pid);
  r->rid = int32_t(m.rid);
  r->host_api = m.host_api;
  r->mode = m.mode;
  r->type = b.u32();
  r->processing = b.u32();
  r->channels = b.u32();
  r->sample_rate = b.u32();
  r->block_size = b.u32();
  r->latency_ms = b.f32();
  r->min_buffer_size = b.u32();
  r->switches = b.u32();
}

bool read_input(cdsp_input_device_info* r, const MatchFields& m, Reader& b, uint32_t layout) {
  fill_common(r, m, b);
  if (layout == 1) {
    // Looks ahead on a copy. A negative first float stands alone for "no gains" and takes one
    // word; otherwise that float is the first of 56.
    Reader peek = b;
    if (peek.f32() < 0) {
      b.u32();
    } else {
      r->band_gains = b.values<float>(56);
      r->band_gains_count = b.ok ? 56 : 0;
    }
  } else {
    const uint32_t count = b.u32();
    r->band_gains = b.values<float>(count);
    // The count goes to 0 when the read failed, so it never promises values that a null array
    // lacks.
    r->band_gains_count = b.ok ? count : 0;
    const uint32_t count2 = b.u32();
    r->band_gains2 = b.values<int32_t>(count2);
    r->band_gains2_count = b.ok ? count2 : 0;
  }
  r->android_phone_mode = b.u32();
  r->android_player_stream_type = b.u32();
  r->android_recording_preset = b.u32();
  r->mic_bulk_gain_frac = b.f32();
  r->mic_bulk_gain_shift = int32_t(b.u32());
  r->ref_bulk_gain_frac = b.f32();
  r->ref_bulk_gain_shift = int32_t(b.u32());
  r->expected_jitter_ms = b.u32();
  return b.ok;
}

bool read_output(cdsp_output_device_info* r, const MatchFields& m, Reader& b) {
  fill_common(r, m, b);
  const uint32_t sections = b.u32();
  if (sections != 0 && b.ok) {
    // Keeps sections * 20 within int32_t: the largest count allowed, 107374182, gives 2147483640
    // floats. Without sections, the block holds no gain or shift words either and `eq` stays null.
    if (sections > uint32_t(INT32_MAX) / 20) return false;
    r->eq = static_cast<cdsp_eq_record*>(std::calloc(1, sizeof(cdsp_eq_record)));
    if (r->eq == nullptr) return false;
    r->eq->sections = b.values<float>(sections * 20);
    r->eq->section_count = b.ok ? int32_t(sections) : 0;
    r->eq->gain = b.f32();
    r->eq->shift = int32_t(b.u32());
  }
  r->android_phone_mode = b.u32();
  r->android_player_stream_type = b.u32();
  r->android_recording_preset = b.u32();
  r->gain_offset = b.f32();
  r->startup_delay_ms = b.u32();
  r->limiter_threshold = b.f32();
  return b.ok;
}

// Walks the entries; `direction` gives the block reader of the wanted direction and builds
// the record from the first entry that matches. Malformed entries never match.
template <typename Info, typename Build>
Info* lookup(const cdsp_device_key* key, const uint8_t* payload, bool output, Build build) {
  if (key == nullptr || payload == nullptr || payload[0] != 'D' || payload[1] != 'B') return nullptr;
  const Header h = read_header(payload);
  // Confirms that the entry lengths fill the area exactly, so taking each entry's block below
  // cannot fail; the fields inside are still checked entry by entry.
  if (cdsp_verify_database(payload, size_t{16} + h.entries_length) != 0) return nullptr;
  Reader entries{payload + 16, payload + 16 + h.entries_length, h.big_endian};
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    Reader entry = entries.block();
    MatchFields m = read_match(entry);
    Reader input = entry.block();
    // The input block comes first, so it has to be stepped over to reach the output block.
    Reader block = output ? entry.block() : input;
    // Type and processing are read from a copy, leaving `block` at its start for the builder.
    Reader head = block;
    const uint32_t type = head.u32(), processing = head.u32();
    if (!entry.ok || !head.ok || !matches(m, type, processing, key)) continue;
    // Zeroed memory and the ownership flag set before building let a half-built record be freed at
    // any point. After a failed build the walk goes on to the next entry.
    auto* r = static_cast<Info*>(std::calloc(1, sizeof(Info)));
    if (r == nullptr) return nullptr;
    r->owns_contents = 1;
    if (build(r, m, block, h.layout)) return r;
    // The casts are there because both branches are compiled for either Info; `output` picks the
    // one that is the real type.
    if (output) free_output(reinterpret_cast<cdsp_output_device_info*>(r));
    else free_input(reinterpret_cast<cdsp_input_device_info*>(r));
  }
  return nullptr;
}

}  // namespace

int cdsp_verify_database(const uint8_t* payload, size_t length) {
  if (payload == nullptr || length < 16 || payload[0] != 'D' || payload[1] != 'B') return CDSP_DB_INVALID;
  const Header h = read_header(payload);
  if (length != size_t{16} + h.entries_length) return CDSP_DB_INVALID;
  Reader r{payload + 16, payload + length, h.big_endian};
  for (uint32_t i = 0; i < h.entry_count && r.ok; ++i) r.block();
  // Leftover bytes after the last entry are rejected as well as entries that run past the end.
  return r.ok && r.p == r.end ? 0 : CDSP_DB_INVALID;
}

// Returns 0 even when nothing matched. `*out` is null only if the default record could not be
// allocated, so callers must test it.
int cdsp_get_input_device_info(const cdsp_device_key* key, cdsp_input_device_info** out, const uint8_t* payload) {
  *out = lookup<cdsp_input_device_info>(key, payload, false,
                                        [](cdsp_input_device_info* r, const MatchFields& m, Reader& b,
                                           uint32_t layout) { return read_input(r, m, b, layout); });
  if (*out == nullptr) *out = new_default_input();
  return 0;
}

int cdsp_get_output_device_info(const cdsp_device_key* key, cdsp_output_device_info** out, const uint8_t* payload) {
  *out = lookup<cdsp_output_device_info>(
      key, payload, true,
      [](cdsp_output_device_info* r, const MatchFields& m, Reader& b, uint32_t) { return read_output(r, m, b); });
  if (*out == nullptr) *out = new_default_output();
  // A type of 0 comes from a wildcard entry or from the defaults, and the caller's own type
  // replaces it.
  if (*out != nullptr && (*out)->type == 0 && key != nullptr) (*out)->type = key->type;
  return 0;
}

// Clears the caller's pointer, so a second call does nothing.
void cdsp_free_input_device_info(cdsp_input_device_info** record) {
  if (record == nullptr) return;
  free_input(*record);
  *record = nullptr;
}

void cdsp_free_output_device_info(cdsp_output_device_info** record) {
  if (record == nullptr) return;
  free_output(*record);
  *record = nullptr;
}

int cdsp_default_output_device_info(cdsp_output_device_info** out) {
  *out = new_default_output();
  return *out != nullptr ? 0 : -1;
}

// `key` must not be null and `out` must have room for CDSP_DEVICE_JSON_SIZE bytes. The unsigned
// words are printed as signed, so 0xFFFFFFFF appears as -1.
void cdsp_device_json(const cdsp_device_key* key, char* out) {
  // Each text quoted in 256 bytes; a longer text is cut and the buffer stays terminated.
  auto quote = [](const char* text, char (&buffer)[256]) {
    if (text == nullptr) std::snprintf(buffer, sizeof buffer, "null");
    else std::snprintf(buffer, sizeof buffer, "\"%.253s\"", text);
  };
  char name[256], hardware[256], os_name[256], os_version[256];
  quote(key->name, name);
  quote(key->hardware, hardware);
  quote(key->os_name, os_name);
  quote(key->os_version, os_version);
  std::snprintf(out, CDSP_DEVICE_JSON_SIZE,
                "{\"name\": %s, \"hardware\": %s,\"interface\": %d,\"vid\": %d,\"pid\": %d,\"rid\": %d,"
                "\"os_name\": %s,\"os_version\": %s,\"host_api\": %d,\"mode\": %d}",
                name, hardware, int32_t(key->interface), key->vid, key->pid, key->rid, os_name, os_version,
                int32_t(key->host_api), int32_t(key->mode));
}
