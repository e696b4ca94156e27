// GStreamer pipelines and RTP framing the codec conformance tests share.
#pragma once
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../vp8_codec_support.h"

namespace videotest {

// Writes the fixed 12-byte header, version 2 with no CSRCs, extension or padding, in network byte
// order. The payload type must stay below 128 because the marker shares its byte: 96 with the
// marker gives 0xE0.
inline std::vector<uint8_t> rtpPacket(const Payload& p, uint16_t seq, bool marker, uint8_t pt) {
  std::vector<uint8_t> out(12 + p.bytes.size());
  out[0] = 0x80;
  out[1] = uint8_t((marker ? 0x80 : 0) | pt);
  out[2] = uint8_t(seq >> 8), out[3] = uint8_t(seq);
  const uint32_t ts = uint32_t(p.timestamp);
  out[4] = uint8_t(ts >> 24), out[5] = uint8_t(ts >> 16), out[6] = uint8_t(ts >> 8), out[7] = uint8_t(ts);
  // One constant SSRC puts all packets in the same stream.
  out[8] = 0x12, out[9] = 0x34, out[10] = 0x56, out[11] = 0x78;
  std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + 12);
  return out;
}

// One GStreamer pipeline between an appsrc "src" and an appsink "sink".
class Pipeline {
 public:
  // GStreamer must be initialised first, which havePlugins does. The description has to name its
  // ends "src" and "sink"; on a parse failure the pipeline stays null, so check ok() before any
  // other call.
  explicit Pipeline(const std::string& description) {
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (!pipeline_) {
      ADD_FAILURE() << (err ? err->message : "no pipeline");
      return;
    }
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Pipeline() {
    if (!pipeline_) return;
    // GStreamer wants an element in the NULL state before its last reference goes; this also stops
    // the streaming threads.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  bool ok() const { return pipeline_ != nullptr; }
  void push(const uint8_t* data, size_t size, GstClockTime pts) {
    // Copies the bytes, so the caller may reuse its memory; the push then takes over the buffer's
    // reference.
    GstBuffer* b = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(b) = pts;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), b), GST_FLOW_OK);
  }
  void endOfStream() { gst_app_src_end_of_stream(GST_APP_SRC(src_)); }
  // The caller owns the sample and must unref it. Null means the timeout ran out or the stream
  // ended.
  GstSample* pull(GstClockTime timeout = 10 * GST_SECOND) {
    return gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout);
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

// A decoded picture from a sample, packed without stride padding.
inline bool packedPicture(GstSample* sample, int* width, int* height, std::vector<uint8_t>* out) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return false;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return false;
  *width = GST_VIDEO_INFO_WIDTH(&info);
  *height = GST_VIDEO_INFO_HEIGHT(&info);
  out->clear();
  for (int p = 0; p < 3; ++p) {
    // Expects three 8-bit planes with 4:2:0 chroma, and odd sizes round up: 5x3 gives chroma
    // planes of 3x2, 27 bytes in all.
    const int w = p == 0 ? *width : (*width + 1) / 2, h = p == 0 ? *height : (*height + 1) / 2;
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (int r = 0; r < h; ++r) out->insert(out->end(), data + r * stride, data + r * stride + w);
  }
  gst_video_frame_unmap(&frame);
  return true;
}

// Initialises GStreamer as a side effect, then stops at the first element name without a factory.
// Each factory found comes with a reference to drop.
inline bool havePlugins(std::initializer_list<const char*> names) {
  gst_init(nullptr, nullptr);
  for (const char* n : names) {
    GstElementFactory* f = gst_element_factory_find(n);
    if (!f) return false;
    gst_object_unref(f);
  }
  return true;
}

// One parsed packet with its numbers in host order; the payload is a copy without header,
// extension or padding.
struct RtpPacket {
  std::vector<uint8_t> payload;
  uint16_t seq;
  uint32_t ts;
  bool marker;
};

// Reads the fixed header, CSRCs, extension and padding of one RTP packet.
inline bool parseRtp(const uint8_t* p, size_t n, RtpPacket* out) {
  if (n < 12 || (p[0] >> 6) != 2) return false;
  // The low four bits count the CSRCs, four bytes each, so the header can reach 72 bytes before
  // any extension.
  size_t at = 12 + 4 * size_t(p[0] & 0x0F);
  if (at > n) return false;
  if (p[0] & 0x10) {
    if (at + 4 > n) return false;
    // The length field counts 32-bit words after the extension's own four bytes: a length of 2
    // skips 12 bytes.
    at += 4 + 4 * size_t((p[at + 2] << 8) | p[at + 3]);
    if (at > n) return false;
  }
  size_t end = n;
  if (p[0] & 0x20) {
    // The last byte holds the padding length, itself included. It may use up everything after the
    // header, leaving an empty payload, but not reach into the header.
    if (p[n - 1] > n - at) return false;
    end -= p[n - 1];
  }
  out->payload.assign(p + at, p + end);
  out->seq = uint16_t((p[2] << 8) | p[3]);
  out->ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  out->marker = p[1] & 0x80;
  return true;
}

// The RTP packets a pipeline's appsink gives until it stays quiet.
inline std::vector<RtpPacket> pullRtp(Pipeline& p) {
  std::vector<RtpPacket> packets;
  // Ends after five seconds without a sample, or sooner once the end of the stream is reached.
  while (GstSample* s = p.pull(5 * GST_SECOND)) {
    GstMapInfo m;
    GstBuffer* b = gst_sample_get_buffer(s);
    gst_buffer_map(b, &m, GST_MAP_READ);
    RtpPacket r;
    // Packets that do not parse are left out. The payload is copied here, so the buffer can be
    // unmapped right after.
    if (parseRtp(m.data, m.size, &r)) packets.push_back(std::move(r));
    gst_buffer_unmap(b, &m);
    gst_sample_unref(s);
  }
  return packets;
}

}  // namespace videotest
