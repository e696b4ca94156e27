/*
 * Offers a codec factory whose codecs copy already encoded frames through unchanged, so that
 * compressed audio can travel the normal codec path. A table of formats drives it: the factory
 * looks up a row by name, clock rate and channel count, and fills default parameters or makes a
 * codec from it. Init registers one static factory with the endpoint's codec manager and deinit
 * takes it out again, both under a mutex. A separate factory over a caller's own rows can be made
 * without registration.
 */
#include "pjmedia/passthrough.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <span>

namespace {
const char* const kThis = "passthrough.c";

// The first character lands in the lowest byte, so 'O','P','U','S' gives 0x5355504F.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |
         (uint32_t(uint8_t(d)) << 24);
}

// Not const, because init and deinit set the enabled flags. g_factory looks at these rows directly
// and sees such changes without being told.
PassthroughCodecFormat g_formats[] = {
    {true, "opus", 120, fourcc('O', 'P', 'U', 'S'), 48000, 2, 960, 20000, 24000, 1, 0, 0},
    {true, "OVC-2", 121, fourcc('O', 'V', 'C', '2'), 8000, 1, 320, 24000, 24000, 1, 0, 0},
};

bool same_name(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  // The cast to unsigned char is needed: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The first enabled row that fits wins. The result points into rows, so it lives only as long as
// they do.
const PassthroughCodecFormat* match(std::span<const PassthroughCodecFormat> rows, const pjmedia_codec_info& info) {
  for (const auto& f : rows)
    if (f.enabled && same_name(info.encoding_name, f.encoding_name) && f.clock_rate == info.clock_rate &&
        f.channel_count == info.channel_cnt)
      return &f;
  return nullptr;
}

// A codec without state between frames: encode and decode are the same copy, and only the frame
// size depends on the parameters.
class PassthroughCodec : public pjmedia_codec {
 public:
  explicit PassthroughCodec(const PassthroughCodecFormat* fmt) : fmt_(fmt) {}
  pj_status_t open(const pjmedia_codec_param& param) override {
    // Encoded bytes of one frame at the average bitrate, rounded up.
    uint64_t bits = uint64_t(param.info.avg_bps) * fmt_->samples_per_frame;
    // A zero clock rate in the parameters falls back to the row's. For 320 samples at 8000 Hz and
    // 24100 bit/s this is 7712000 / 64000 = 120.5, rounded up to 121 bytes.
    uint64_t per = uint64_t(param.info.clock_rate ? param.info.clock_rate : fmt_->clock_rate) * 8;
    frame_size_ = unsigned((bits + per - 1) / per);
    open_ = true;
    return PJ_SUCCESS;
  }
  pj_status_t close() override {
    open_ = false;
    return PJ_SUCCESS;
  }
  // The frame size is worked out in open, so new parameters need a fresh open.
  pj_status_t modify(const pjmedia_codec_param&) override { return PJ_ENOTSUP; }
  pj_status_t parse(const uint8_t*, size_t size, std::vector<std::pair<size_t, size_t>>* frames) override {
    if (!frames) return PJ_EINVAL;
    // Replaces what was in frames with one offset and size pair covering the whole packet; the
    // bytes are not looked at.
    frames->assign(1, {0, size});  // one frame per packet
    return PJ_SUCCESS;
  }
  pj_status_t encode(const uint8_t* in, size_t size, std::vector<uint8_t>* out) override {
    // A null input is accepted with size 0 and yields an empty output.
    if (!out || (size && !in)) return PJ_EINVAL;
    out->assign(in, in + size);
    return PJ_SUCCESS;
  }
  pj_status_t decode(const uint8_t* in, size_t size, std::vector<uint8_t>* out) override {
    return encode(in, size, out);
  }
  unsigned frame_size() const override { return frame_size_; }
  bool is_open() const { return open_; }

 private:
  const PassthroughCodecFormat* fmt_;
  unsigned frame_size_ = 0;
  bool open_ = false;
};

class PassthroughFactory : public pjmedia_codec_factory {
 public:
  explicit PassthroughFactory(std::span<const PassthroughCodecFormat> rows) : rows_(rows) {}
  pj_status_t test_alloc(const pjmedia_codec_info& info) override {
    return match(rows_, info) ? PJ_SUCCESS : PJMEDIA_CODEC_EUNSUP;
  }
  pj_status_t default_attr(const pjmedia_codec_info& info, pjmedia_codec_param* attr) override {
    // A format without an enabled row is refused before attr is looked at, and attr then stays
    // untouched.
    const PassthroughCodecFormat* f = match(rows_, info);
    if (!f) return PJMEDIA_CODEC_EUNSUP;
    if (!attr) return PJ_EINVAL;
    *attr = pjmedia_codec_param{};
    attr->info.clock_rate = f->clock_rate;
    attr->info.channel_cnt = f->channel_count;
    attr->info.avg_bps = f->def_bitrate;
    attr->info.max_bps = f->max_bitrate;
    attr->info.pcm_bits_per_sample = 16;
    // samples_per_frame counts all channels together, hence the division by the channel count. 960
    // samples in 2 channels at 48000 Hz are 10 ms; 320 in one channel at 8000 Hz are 40 ms.
    attr->info.frm_ptime = uint16_t(f->samples_per_frame * 1000 / f->channel_count / f->clock_rate);
    attr->info.pt = f->pt;
    attr->info.fmt_id = f->fmt_id;
    attr->setting.frm_per_pkt = f->frm_per_pnt;
    attr->setting.vad = f->vad;
    // One table flag drives both settings, vad and cng; plc and penh share one in the same way.
    attr->setting.cng = f->vad;
    attr->setting.plc = attr->setting.penh = f->plc;
    return PJ_SUCCESS;
  }
  std::vector<pjmedia_codec_info> enum_info() override {
    std::vector<pjmedia_codec_info> out;
    for (const auto& f : rows_) {
      if (!f.enabled) continue;
      pjmedia_codec_info info;
      info.pt = f.pt;
      info.encoding_name = f.encoding_name;
      info.clock_rate = f.clock_rate;
      info.channel_cnt = f.channel_count;
      out.push_back(info);
    }
    return out;
  }
  // The caller owns the codec, which keeps a pointer to the matched row rather than a copy.
  pj_status_t alloc_codec(const pjmedia_codec_info& info, std::unique_ptr<pjmedia_codec>* codec) override {
    const PassthroughCodecFormat* f = match(rows_, info);
    if (!f) return PJMEDIA_CODEC_EUNSUP;
    if (!codec) return PJ_EINVAL;
    *codec = std::make_unique<PassthroughCodec>(f);
    return PJ_SUCCESS;
  }

 private:
  // A view, not a copy: the rows must outlive the factory and the codecs it has made.
  std::span<const PassthroughCodecFormat> rows_;
};

std::mutex g_mutex;  // guards the registration below
// Registered by address, so it has static lifetime and is never handed over to the manager for
// deletion.
PassthroughFactory g_factory{g_formats};
pjmedia_codec_mgr* g_registered_with = nullptr;
}  // namespace

pj_status_t pjmedia_codec_passthrough_init(pjmedia_endpt* endpt, const pjmedia_codec_passthrough_setting* setting) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // One registration at a time for the whole process, whichever endpoint asks; deinit must come
  // before another init.
  if (g_registered_with) return PJ_EEXISTS;
  // The configured list may name formats, but both rows stay on: the voice engine can
  // always take either.
  for (auto& f : g_formats) f.enabled = true;
  if (setting)
    for (const auto& name : setting->fmts) PJ_LOG(5, (kThis, "Passthrough format requested: %s", name.c_str()));
  pjmedia_codec_mgr* mgr = pjmedia_endpt_get_codec_mgr(endpt);
  if (!mgr) return PJ_EINVALIDOP;
  pj_status_t st = mgr->register_factory(&g_factory);
  if (st != PJ_SUCCESS) return st;
  // Set only after the manager has accepted the factory, so a failed init can simply be tried
  // again.
  g_registered_with = mgr;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_codec_passthrough_deinit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_registered_with) return PJ_EINVALIDOP;
  g_registered_with->unregister_factory(&g_factory);
  g_registered_with = nullptr;
  for (auto& f : g_formats) f.enabled = true;
  return PJ_SUCCESS;
}

// Gives out the live table, not a copy, and count may be null. The mutex is not held while the
// caller reads it.
const PassthroughCodecFormat* pjmedia_codec_passthrough_table(unsigned* count) {
  if (count) *count = unsigned(sizeof(g_formats) / sizeof(g_formats[0]));
  return g_formats;
}

// The factory belongs to the caller and isn't registered anywhere. It only views the rows, so they
// have to stay alive with it.
std::unique_ptr<pjmedia_codec_factory> pjmedia_codec_passthrough_factory_create(
    std::span<const PassthroughCodecFormat> rows) {
  return std::make_unique<PassthroughFactory>(rows);
}
