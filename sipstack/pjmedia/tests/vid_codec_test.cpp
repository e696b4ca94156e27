// Video formats and their plane layouts, the event manager, and the video codec manager's
// dealings with factories.
#include <gtest/gtest.h>

#include <vector>

#include "pjmedia/event.h"
#include "pjmedia/format.h"
#include "pjmedia/vid_codec.h"

TEST(VideoFormatInfo, ApplyLaysOutPlanes) {
  struct Case {
    pjmedia_format_id id;
    unsigned w, h;
    pj_status_t status;
    // The sum over all planes, which is also the size of the buffer the planes are laid out in.
    unsigned framebytes;
    int strides[3];
  };
  // Odd sizes round the chroma planes up: 641x481 needs 641 * 481 = 308321 bytes of luma and two
  // planes of 321 * 241 = 77361, together 463043. The last row would need 65535 * 65535 * 4 bytes,
  // about 17 thousand million, which does not fit a 32-bit count and must be refused, not wrapped.
  const Case cases[] = {
      {PJMEDIA_FORMAT_I420, 640, 480, PJ_SUCCESS, 460800, {640, 320, 320}},
      {PJMEDIA_FORMAT_I420, 641, 481, PJ_SUCCESS, 463043, {641, 321, 321}},
      {PJMEDIA_FORMAT_RGBA, 10, 2, PJ_SUCCESS, 80, {40, 0, 0}},
      {PJMEDIA_FORMAT_I420, 0, 480, PJ_EINVAL, 0, {0, 0, 0}},
      {PJMEDIA_FORMAT_RGBA, 65535, 65535, PJ_EINVAL, 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const pjmedia_video_format_info* vfi = pjmedia_get_video_format_info(nullptr, c.id);
    ASSERT_NE(vfi, nullptr);
    std::vector<uint8_t> buffer(c.framebytes);
    pjmedia_video_apply_fmt_param p;
    p.size = {c.w, c.h};
    // An empty vector's data() may or may not be null, so the refused cases pass null explicitly.
    p.buffer = buffer.empty() ? nullptr : buffer.data();
    EXPECT_EQ(vfi->apply_fmt(vfi, &p), c.status) << c.w << "x" << c.h;
    // After a refusal the output fields carry no promise, so they are not compared.
    if (c.status != PJ_SUCCESS) continue;
    EXPECT_EQ(p.framebytes, c.framebytes);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.strides[i], c.strides[i]);
    if (c.id == PJMEDIA_FORMAT_I420) {
      // The planes follow each other without gaps: at 640x480 the third starts at 307200 + 76800 =
      // 384000.
      EXPECT_EQ(p.planes[2], buffer.data() + p.plane_bytes[0] + p.plane_bytes[1]);
    }
  }
  // VP8 is a compressed format, so it has no plane layout to describe.
  EXPECT_EQ(pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_VP8), nullptr);
}

namespace {
struct Seen {
  std::vector<pjmedia_event_type> types;
  pjmedia_event_mgr* mgr = nullptr;
  bool unsubscribeInside = false;
};
pj_status_t record(pjmedia_event* e, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->types.push_back(e->type);
  // The null publisher has to match the one used when subscribing, so this removes only a
  // subscription to all publishers.
  if (seen->unsubscribeInside) seen->mgr->unsubscribe(record, user, nullptr);
  return PJ_SUCCESS;
}
pj_status_t refuse(pjmedia_event*, void*) { return PJ_EINVALIDOP; }
}  // namespace

TEST(EventManager, DeliversToThePublishersSubscribers) {
  pjmedia_event_mgr mgr;
  int codecA = 0, codecB = 0;
  Seen a, all;
  a.mgr = all.mgr = &mgr;
  ASSERT_EQ(mgr.subscribe(record, &a, &codecA), PJ_SUCCESS);
  // The callback, user pointer and publisher are all the same as before, which makes it a
  // duplicate. The next call differs in user and publisher and is accepted; its null publisher
  // means events from any source.
  EXPECT_EQ(mgr.subscribe(record, &a, &codecA), PJ_EEXISTS);
  ASSERT_EQ(mgr.subscribe(record, &all, nullptr), PJ_SUCCESS);
  pjmedia_event e;
  pjmedia_event_init(&e, PJMEDIA_EVENT_KEYFRAME_MISSING, 90, &codecA);
  EXPECT_EQ(mgr.publish(&codecA, &e, 0), PJ_SUCCESS);
  EXPECT_EQ(e.epub, &codecA);
  pjmedia_event_init(&e, PJMEDIA_EVENT_SLI, 0, &codecB);
  EXPECT_EQ(mgr.publish(&codecB, &e, 0), PJ_SUCCESS);
  EXPECT_EQ(a.types, std::vector<pjmedia_event_type>{PJMEDIA_EVENT_KEYFRAME_MISSING});
  EXPECT_EQ(all.types.size(), 2u);
  // Null stands for any publisher in a subscription, so it cannot also name one.
  EXPECT_EQ(mgr.publish(nullptr, &e, 0), PJ_EINVAL);

  // A subscriber may leave from inside its callback; a failing one is reported after all ran.
  all.unsubscribeInside = true;
  ASSERT_EQ(mgr.subscribe(refuse, nullptr, &codecA), PJ_SUCCESS);
  // The event still holds the type from its last init, but delivery goes by the publisher passed
  // here. In this round all records its third event and leaves, while the error from refuse does
  // not keep the others from being called.
  EXPECT_EQ(mgr.publish(&codecA, &e, 0), PJ_EINVALIDOP);
  EXPECT_EQ(mgr.publish(&codecA, &e, 0), PJ_EINVALIDOP);
  // The second publish finds all gone, so it stays at 3, while a goes from 1 to 3.
  EXPECT_EQ(all.types.size(), 3u);
  EXPECT_EQ(a.types.size(), 3u);
  EXPECT_EQ(mgr.unsubscribe(record, &all, nullptr), PJ_ENOTFOUND);
}

namespace {
// A factory with a fixed number of rows that may claim more than it was given room for.
struct FakeFactory {
  // The manager sees only this member; factory_data points back to the whole object, which fake()
  // recovers.
  pjmedia_vid_codec_factory base;
  unsigned rows = 2;
  // Zero means that enumInfo reports the number of rows it really wrote.
  unsigned claim = 0;
  // Codecs handed out and not yet returned, so 0 at the end means nothing leaked.
  int allocs = 0;
};
FakeFactory* fake(pjmedia_vid_codec_factory* f) { return static_cast<FakeFactory*>(f->factory_data); }
// Only 99 is accepted although 98 is listed too, which gives the test a row that is known but
// cannot be allocated.
pj_status_t testAlloc(pjmedia_vid_codec_factory*, const pjmedia_vid_codec_info* info) {
  return info->pt == 99 ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
}
pj_status_t defaultAttr(pjmedia_vid_codec_factory*, const pjmedia_vid_codec_info*, pjmedia_vid_codec_param* p) {
  p->enc_mtu = 1234;
  return PJ_SUCCESS;
}
// On entry count is the room in codecs, on return the number of rows. Writing stops at the room
// even when a larger claim is reported, so the false count does no damage by itself.
pj_status_t enumInfo(pjmedia_vid_codec_factory* f, unsigned* count, pjmedia_vid_codec_info codecs[]) {
  unsigned n = std::min(*count, fake(f)->rows);
  for (unsigned i = 0; i < n; ++i) codecs[i].pt = 98 + i;
  *count = fake(f)->claim ? fake(f)->claim : n;
  return PJ_SUCCESS;
}
// Storing the factory in the codec matters, because the manager's dealloc_codec is given only the
// codec and must find its way back here.
pj_status_t allocCodec(pjmedia_vid_codec_factory* f, const pjmedia_vid_codec_info*, pjmedia_vid_codec** c) {
  ++fake(f)->allocs;
  *c = new pjmedia_vid_codec;
  (*c)->factory = f;
  return PJ_SUCCESS;
}
pj_status_t deallocCodec(pjmedia_vid_codec_factory* f, pjmedia_vid_codec* c) {
  --fake(f)->allocs;
  delete c;
  return PJ_SUCCESS;
}
const pjmedia_vid_codec_factory_op kOp = {testAlloc, defaultAttr, enumInfo, allocCodec, deallocCodec};
}  // namespace

TEST(VidCodecMgr, FindsTheFactoryForARow) {
  pjmedia_vid_codec_mgr mgr;
  FakeFactory f;
  f.base.op = &kOp;
  f.base.factory_data = &f;
  ASSERT_EQ(mgr.register_factory(&f.base), PJ_SUCCESS);
  EXPECT_EQ(mgr.register_factory(&f.base), PJ_EEXISTS);
  EXPECT_EQ(f.base.mgr, &mgr);

  pjmedia_vid_codec_info rows[4];
  // The factory has two rows but there is room for one, so the count must come back as 1.
  unsigned n = 1;
  ASSERT_EQ(mgr.enum_codecs(&n, rows), PJ_SUCCESS);
  EXPECT_EQ(n, 1u);
  pjmedia_vid_codec_info info;
  // 99 is the second row, which the enumeration above had no room for; the lookup must not depend
  // on that call.
  ASSERT_EQ(mgr.get_codec_info(99, &info), PJ_SUCCESS);
  EXPECT_EQ(mgr.get_codec_info(97, &info), PJ_ENOTFOUND);
  pjmedia_vid_codec_param param;
  ASSERT_EQ(mgr.get_default_param(&info, &param), PJ_SUCCESS);
  EXPECT_EQ(param.enc_mtu, 1234u);
  pjmedia_vid_codec* codec = nullptr;
  ASSERT_EQ(mgr.alloc_codec(&info, &codec), PJ_SUCCESS);
  EXPECT_EQ(f.allocs, 1);
  EXPECT_EQ(mgr.dealloc_codec(codec), PJ_SUCCESS);
  EXPECT_EQ(f.allocs, 0);
  // 98 is a listed row, but testAlloc turns it down, so the error is that no factory supports it
  // and the codec is not allocated.
  info.pt = 98;
  EXPECT_EQ(mgr.alloc_codec(&info, &codec), PJMEDIA_CODEC_EUNSUP);

  // A factory that claims more rows than its room is held to the room.
  f.claim = 1000;
  // The factory writes two rows and reports 1000. The manager must cut that to the 4 entries of
  // the array, or a caller looping up to n would read past its end.
  n = 4;
  ASSERT_EQ(mgr.enum_codecs(&n, rows), PJ_SUCCESS);
  EXPECT_EQ(n, 4u);
  // Unregistering clears the factory's link to the manager. It also matters for lifetime: f is
  // declared after mgr and so destroyed first, and the manager should hold no pointer to it by
  // then.
  EXPECT_EQ(mgr.unregister_factory(&f.base), PJ_SUCCESS);
  EXPECT_EQ(f.base.mgr, nullptr);
  n = 4;
  // Having no factories is not an error: the call succeeds with zero rows.
  ASSERT_EQ(mgr.enum_codecs(&n, rows), PJ_SUCCESS);
  EXPECT_EQ(n, 0u);
}
