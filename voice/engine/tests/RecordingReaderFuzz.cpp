// Recordings and network traces are read back from disk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "voice/engine/recording.h"

// Runs the same bytes through both readers: first as a recording, packet by packet until a header
// fails or data runs short, then from the start again as a trace header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  cdsp_stream s;
  if (!cdsp_stream_open_buffer(&s, static_cast<uint32_t>(bytes.size()), bytes.data(), "rb")) return 0;
  int codec;
  uint32_t value;
  if (rec_header_read(&s, &codec, &value) == 0) {
    packet_record_header h;
    // The limit is checked before the vector is sized, so a length field cannot ask for a huge
    // allocation.
    while (packet_record_header_read(&s, &h) == 0 && h.length < kRecordingPacketLimit) {
      std::vector<uint8_t> packet(h.length);
      if (cdsp_stream_read(packet.data(), 1, h.length, &s) != h.length) break;
    }
  }
  cdsp_stream_rewind(&s);
  trace_header t;
  trace_header_read(&s, &t);
  cdsp_stream_close(&s);
  return 0;
}
