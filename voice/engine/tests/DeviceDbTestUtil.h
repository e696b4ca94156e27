// Database payloads built field by field, in either byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace device_db_test {

// Append-only buffer whose calls chain. Set the byte order before the first append, since bytes
// already written are not converted.
struct Bytes {
  bool big_endian = false;
  std::vector<uint8_t> b;
  Bytes& u32(uint32_t v) {
    // For 0x01020304 the little-endian shifts 0, 8, 16, 24 give 04 03 02 01; the big-endian ones
    // run from 24 down and give 01 02 03 04.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (big_endian ? 24 - 8 * i : 8 * i)));
    return *this;
  }
  Bytes& f32(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(v);
  }
  Bytes& text(const std::string& t) {
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
    return *this;
  }
  // The length prefix excludes its own four bytes. The inner bytes are copied unchanged, so both
  // buffers must share one byte order.
  Bytes& block(const Bytes& inner) {
    u32(uint32_t(inner.b.size()));
    b.insert(b.end(), inner.b.begin(), inner.b.end());
    return *this;
  }
};

// The defaults describe an entry that matches any key in the tests; a test sets just the fields it
// wants to restrict.
struct Entry {
  std::string name = "0", hardware, os_name, os_version;
  uint32_t interface = 0, vid = 0, pid = 0, rid = 0, host_api = 0, mode = 0, type = 0, processing = 0;
  uint32_t switches = 5;
  std::vector<float> gains;     // input band gains
  uint32_t sections = 0;        // output equaliser sections
};

inline Bytes EntryBytes(const Entry& e, bool big_endian) {
  Bytes m{big_endian, {}};
  m.text(e.name).text(e.hardware).u32(e.interface).u32(e.vid).u32(e.pid).u32(e.rid);
  m.text(e.os_name).text(e.os_version).u32(e.host_api).u32(e.mode);
  Bytes in{big_endian, {}};
  in.u32(e.type).u32(e.processing).u32(1).u32(16000).u32(320).f32(30.0f).u32(0).u32(e.switches);
  in.u32(uint32_t(e.gains.size()));
  for (float g : e.gains) in.f32(g);
  in.u32(1).u32(7);  // second table: one value
  in.u32(1).u32(2).u32(3).f32(0.5f).u32(uint32_t(-2)).f32(2.0f).u32(1).u32(60);
  Bytes out{big_endian, {}};
  out.u32(e.type).u32(e.processing).u32(2).u32(48000).u32(480).f32(40.0f).u32(0).u32(e.switches);
  out.u32(e.sections);
  for (uint32_t i = 0; i < e.sections * 20; ++i) out.f32(float(i));
  // These two words exist only when there are sections; with a count of 0 the next field follows
  // the count directly.
  if (e.sections) out.f32(0.75f).u32(3);
  out.u32(4).u32(5).u32(6).f32(1.5f).u32(100).f32(-3.0f);
  m.block(in).block(out);
  Bytes whole{big_endian, {}};
  whole.block(m);
  return whole;
}

inline std::vector<uint8_t> Payload(const std::vector<Entry>& entries, bool big_endian = false) {
  Bytes body{big_endian, {}};
  for (const Entry& e : entries) {
    const Bytes one = EntryBytes(e, big_endian);
    body.b.insert(body.b.end(), one.b.begin(), one.b.end());
  }
  Bytes head{big_endian, {}};
  // The order mark is a single byte, so it can be read before the order is known. The header takes
  // 16 bytes, which the body size leaves out.
  head.b = {'D', 'B', uint8_t(big_endian ? 0 : 1), 0};
  head.u32(2).u32(uint32_t(entries.size())).u32(uint32_t(body.b.size()));
  head.b.insert(head.b.end(), body.b.begin(), body.b.end());
  return head.b;
}

}  // namespace device_db_test
