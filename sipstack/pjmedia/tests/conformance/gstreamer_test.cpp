// GStreamer's ULP FEC decoder (rtpulpfecdec behind rtpstorage) rebuilds the packets our FEC
// generator protects, byte for byte.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../src/byte_io.h"
#include "pjmedia/fec5109.h"
#include "../test_support.h"
#include "gst_own_plugins.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kMediaPt = 100, kFecPt = 122;

Bytes media(uint16_t seq, size_t payload, uint32_t ts, bool marker) {
  Bytes p(12 + payload);
  p[0] = 0x80;
  p[1] = uint8_t((marker ? 0x80 : 0) | kMediaPt);
  pjmedia_wire::put16(&p[2], seq);
  pjmedia_wire::put32(&p[4], ts);
  pjmedia_wire::put32(&p[8], 0x5566AABB);
  for (size_t i = 0; i < payload; ++i) p[12 + i] = uint8_t(seq * 3 + i);
  return p;
}

class GstFec : public ::testing::Test {
 protected:
  void SetUp() override {
    static GstOwnPlugins plugins("kst-gst", {"libgstcoreelements.so", "libgstapp.so", "libgstrtp.so"});
    gst_init(nullptr, nullptr);
    if (!gst_element_factory_find("rtpulpfecdec") || !gst_element_factory_find("rtpstorage"))
      GTEST_SKIP() << "GStreamer's RTP plug-ins are not installed";
    GError* err = nullptr;
    pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,"
        "encoding-name=VP8,payload=100,ssrc=(uint)1432791739 ! rtpstorage name=st size-time=10000000000 ! "
        "rtpulpfecdec name=fec pt=122 ! appsink name=sink sync=false emit-signals=false",
        &err);
    ASSERT_TRUE(pipeline) << (err ? err->message : "");
    GstElement* st = gst_bin_get_by_name(GST_BIN(pipeline), "st");
    GstElement* fec = gst_bin_get_by_name(GST_BIN(pipeline), "fec");
    GObject* storage = nullptr;
    g_object_get(st, "internal-storage", &storage, nullptr);
    g_object_set(fec, "storage", storage, nullptr);
    g_object_unref(storage);
    gst_object_unref(st);
    gst_object_unref(fec);
    src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  void TearDown() override {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
  }
  void push(const Bytes& p, GstClockTime pts) {
    GstBuffer* b = gst_buffer_new_memdup(p.data(), p.size());
    GST_BUFFER_PTS(b) = pts;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), b), GST_FLOW_OK);
  }
  void lost(uint16_t seq, GstClockTime pts) {
    GstStructure* s = gst_structure_new("GstRTPPacketLost", "seqnum", G_TYPE_UINT, guint(seq), "timestamp",
                                        G_TYPE_UINT64, guint64(pts), "duration", G_TYPE_UINT64, guint64(0),
                                        "retry", G_TYPE_UINT, 0u, "might-have-been-fec", G_TYPE_BOOLEAN, FALSE,
                                        nullptr);
    gst_element_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, s));
  }
  // The buffers that leave: `expected` of them waited for (a loaded machine runs the pipeline
  // late), then any more that are already there.
  std::vector<Bytes> drain(std::size_t expected) {
    std::vector<Bytes> out;
    while (GstSample* smp = gst_app_sink_try_pull_sample(
               GST_APP_SINK(sink), out.size() < expected ? 20 * GST_SECOND : 200 * GST_MSECOND)) {
      GstBuffer* b = gst_sample_get_buffer(smp);
      GstMapInfo m;
      gst_buffer_map(b, &m, GST_MAP_READ);
      out.emplace_back(m.data, m.data + m.size);
      gst_buffer_unmap(b, &m);
      gst_sample_unref(smp);
    }
    return out;
  }
  void recoverDropped(bool extensions);

  GstElement* pipeline = nullptr;
  GstElement* src = nullptr;
  GstElement* sink = nullptr;
};

// Six packets protected by one FEC packet, one dropped: the decoder must rebuild it.
void GstFec::recoverDropped(bool extensions) {
  auto ctx = fec_encoder_create(kFecPt, kFecPt, 0, false);
  std::vector<Bytes> group;
  for (int i = 0; i < 6; ++i) {
    group.push_back(media(uint16_t(4000 + i), 50 + 30 * i, 90000, i == 5));
    if (extensions) group.back() = media_test::with_abs_send_time(group.back(), 0x10000u + 7 * i);
    fec_add_media_packet(ctx.get(), group.back().data(), group.back().size());
  }
  const uint8_t* fp[2];
  unsigned fl[2], n = 2;
  ASSERT_EQ(fec_get_packets(ctx.get(), fp, fl, &n), 0);
  Bytes fec(fp[0], fp[0] + fl[0]);
  pjmedia_wire::put16(&fec[2], 4006);  // the stream numbers FEC in the media sequence
  // The stream's header on the FEC packet carries a send time too.
  if (extensions) fec = media_test::with_abs_send_time(fec, 0x20000);
  const int dropped = 2;
  for (int i = 0; i < 6; ++i)
    if (i != dropped) push(group[i], GST_SECOND);
  push(fec, GST_SECOND);
  lost(uint16_t(4000 + dropped), GST_SECOND);
  auto out = drain(7);
  // Buffers leave this pipeline renumbered one after another, so the sequence field is
  // left out; every other byte of the rebuilt packet must be the dropped one's.
  ASSERT_EQ(out.size(), 7u);
  Bytes rebuilt = out.back();
  ASSERT_EQ(rebuilt.size(), group[dropped].size());
  Bytes expected = group[dropped];
  rebuilt[2] = rebuilt[3] = expected[2] = expected[3] = 0;
  EXPECT_EQ(rebuilt, expected);
}

TEST_F(GstFec, DecoderRecoversTheDroppedPacket) { recoverDropped(false); }

TEST_F(GstFec, DecoderRecoversADroppedPacketWithAHeaderExtension) { recoverDropped(true); }

}  // namespace
