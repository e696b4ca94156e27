// The video stream record of one negotiated media line: addresses, direction, the codec and
// its payload types, the RTX and ULP FEC payload types of both sides, encoder rates from the
// remote "TIAS", and the SSRCs.
#include <pj/log.h>

#include <cctype>
#include <charconv>
#include <random>
#include <string_view>

#include "pjmedia/errno.h"
#include "pjmedia/vid_stream.h"

namespace {

constexpr const char* kThis = "vid_stream_info";

// The generator is shared state, so the mutex serialises its use when streams are set up from
// several threads. The result can be any 32-bit value, and callers that need it distinct must
// compare and draw again.
uint32_t random_ssrc() {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex m;
  std::lock_guard<std::mutex> l(m);
  return rng();
}

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
// which bytes above 127 become where char is signed.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The whole string must be a decimal number from 0 to 127: "97" gives 97, while "", "97x" and
// "128" give nullopt.
std::optional<unsigned> pt_of(std::string_view fmt) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(fmt.data(), fmt.data() + fmt.size(), v);
  if (ec != std::errc() || end != fmt.data() + fmt.size() || v > 127) return std::nullopt;
  return v;
}

// Walks the formats in m-line order and returns the first match. Formats without a readable rtpmap
// are passed over, and 0 means no match, which is how the callers read it.
uint8_t find_pt_by_name(const pjmedia_sdp_media& m, std::string_view name) {
  for (const std::string& f : m.desc.fmt) {
    pjmedia_sdp_rtpmap r;
    if (pjmedia_sdp_media_get_rtpmap(m, f, r) != PJ_SUCCESS || !iequal(r.enc_name, name)) continue;
    if (auto pt = pt_of(f)) return uint8_t(*pt);
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "a=fmtp:<pt> k=v;k2;..." of the format into its parameter list.
void parse_fmtp(const pjmedia_sdp_media& m, const std::string& fmt, pjmedia_codec_fmtp* out) {
  const pjmedia_sdp_attr* a = pjmedia_sdp_attr_find(m.attr, "fmtp", fmt);
  if (!a) return;
  std::string_view v = a->value;
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return;
  v.remove_prefix(sp + 1);
  while (!v.empty()) {
    // Without a further ';' substr takes the whole rest and v becomes empty, which ends the loop.
    // Empty items, as from a trailing ';', are dropped.
    size_t semi = v.find(';');
    std::string_view item = trim(v.substr(0, semi));
    v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
    if (item.empty()) continue;
    // Only the first '=' splits, so "sprop-parameter-sets=Z0I=" keeps "Z0I=" as its value. An item
    // with no '=' is stored as a name with an empty value.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      out->param.emplace_back(std::string(item), std::string());
    else
      out->param.emplace_back(std::string(trim(item.substr(0, eq))), std::string(trim(item.substr(eq + 1))));
  }
}

// Payload numbers play no part here, since each side may number the same codec differently. A
// missing rtpmap on either side counts as no match.
bool same_codec(const pjmedia_sdp_media& a, const std::string& fa, const pjmedia_sdp_media& b, const std::string& fb) {
  pjmedia_sdp_rtpmap ra, rb;
  if (pjmedia_sdp_media_get_rtpmap(a, fa, ra) != PJ_SUCCESS || pjmedia_sdp_media_get_rtpmap(b, fb, rb) != PJ_SUCCESS)
    return false;
  return iequal(ra.enc_name, rb.enc_name) && ra.clock_rate == rb.clock_rate;
}

// The codec row whose encoding name and clock rate the format's rtpmap names.
pj_status_t codec_by_rtpmap(pjmedia_vid_codec_mgr* mgr, const pjmedia_sdp_media& m, const std::string& fmt,
                            pjmedia_vid_codec_info* out) {
  pjmedia_sdp_rtpmap r;
  if (pj_status_t st = pjmedia_sdp_media_get_rtpmap(m, fmt, r)) return st;
  pjmedia_vid_codec_info rows[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
  // Goes in as the capacity of rows and comes back as the number of rows to scan. In that scan an
  // rtpmap clock rate of 0 matches any rate.
  unsigned n = PJMEDIA_VID_CODEC_MGR_MAX_CODECS;
  if (pj_status_t st = mgr->enum_codecs(&n, rows)) return st;
  for (unsigned i = 0; i < n; ++i)
    if (iequal(rows[i].encoding_name, r.enc_name) && (!r.clock_rate || rows[i].clock_rate == r.clock_rate)) {
      *out = rows[i];
      return PJ_SUCCESS;
    }
  return PJMEDIA_CODEC_EUNSUP;
}

bool rtp_transport(std::string_view t) {
  return t == "RTP/AVP" || t == "RTP/AVPF" || t == "RTP/SAVP" || t == "RTP/SAVPF";
}

}  // namespace

uint8_t sdp_find_rtx_pt(const pjmedia_sdp_media& m) { return find_pt_by_name(m, "rtx"); }
uint8_t sdp_find_ulpfec_pt(const pjmedia_sdp_media& m) { return find_pt_by_name(m, "ulpfec"); }

// Argument, media type, transport and codec manager checks come before *si is reset, so those
// failures leave it untouched. Any later error leaves it partly filled, and the caller must not
// use it.
pj_status_t pjmedia_vid_stream_info_from_sdp(pjmedia_vid_stream_info* si, pjmedia_endpt* endpt,
                                             const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                                             unsigned stream_idx, const char* local_pt, const char* remote_pt) {
  if (!si || !endpt || stream_idx >= local.media.size() || stream_idx >= remote.media.size()) return PJ_EINVAL;
  const pjmedia_sdp_media& lm = local.media[stream_idx];
  const pjmedia_sdp_media& rm = remote.media[stream_idx];
  if (lm.desc.media != "video" || rm.desc.media != "video") return PJ_EINVAL;
  if (!rtp_transport(lm.desc.transport) || lm.desc.transport != rm.desc.transport) return PJMEDIA_SDP_EINPROTO;
  // The endpoint's own codec manager takes precedence over the global instance.
  pjmedia_vid_codec_mgr* mgr = endpt->vid_codec_mgr ? endpt->vid_codec_mgr : pjmedia_vid_codec_mgr_instance();
  if (!mgr) return PJMEDIA_CODEC_EUNSUP;

  *si = pjmedia_vid_stream_info{};
  si->media_kind = stream_idx;
  si->proto = lm.desc.transport;

  // This setting belongs to the endpoint, not to the stream, so it stays raised even if a later
  // step here fails.
  if (pjmedia_sdp_attr_find(rm.attr, "ssrc-group")) {
    int32_t one = 1;
    if (pjmedia_endpt_set_setting(endpt, PJMEDIA_ENDPT_SETTING_REMOTE_FEC_UNIQUE_SSRC, &one) != PJ_SUCCESS) {
      PJ_LOG(4, (kThis, "Failed to set remote support flag for FEC unique ssrc"));
      return PJ_EAFNOTSUP;
    }
  }

  if (pj_status_t st = pjmedia_sdp_media_remote_addr(remote, rm, &si->rem_addr, &si->rem_rtcp)) return st;
  // Port 0 on either side disables the line. The record is still filled in, but with no direction
  // it takes the non-encoding paths below.
  si->dir = (lm.desc.port == 0 || rm.desc.port == 0) ? PJMEDIA_DIR_NONE : pjmedia_sdp_media_direction(local, lm);

  // The local format, and the payload type we receive.
  if (lm.desc.fmt.empty() || rm.desc.fmt.empty()) return PJMEDIA_SDP_ENOFMT;
  size_t chosen = 0;
  if (local_pt) {
    auto it = std::find(lm.desc.fmt.begin(), lm.desc.fmt.end(), local_pt);
    if (it == lm.desc.fmt.end()) return PJMEDIA_EPT_NOT_IN_SDP;
    chosen = size_t(it - lm.desc.fmt.begin());
  }
  const std::string& lfmt = lm.desc.fmt[chosen];
  std::string rx_fmt = lfmt;
  // Searched in the local list, because incoming packets carry the numbers that our own
  // description announced.
  if (remote_pt) {
    auto it = std::find(lm.desc.fmt.begin(), lm.desc.fmt.end(), remote_pt);
    if (it == lm.desc.fmt.end()) return PJMEDIA_EPT_NOT_IN_SDP;
    rx_fmt = *it;
  }
  std::optional<unsigned> lpt = pt_of(lfmt), rxpt = pt_of(rx_fmt);
  if (!lpt || !rxpt) return PJMEDIA_SDP_EINPT;
  si->rx_pt = *rxpt;
  si->rx_fec_pt = sdp_find_ulpfec_pt(lm);
  // FEC goes out only when our own description kept it, in the payload type the far end named.
  si->tx_fec_pt = si->rx_fec_pt ? sdp_find_ulpfec_pt(rm) : 0;
  si->rtx_pt = sdp_find_rtx_pt(lm);
  si->rem_rtx_pt = sdp_find_rtx_pt(rm);
  si->jb_min_delay = si->rem_rtx_pt != 0;

  std::string tx_fmt;
  // Dynamic numbers have meaning only within one description, so the codec is matched by name and
  // clock rate. With local 97 and remote 102 both H264/90000, tx_pt becomes 102 while rx_pt stays
  // 97.
  if (*lpt >= 96) {
    for (const std::string& f : rm.desc.fmt) {
      pjmedia_sdp_rtpmap r;
      if (pjmedia_sdp_media_get_rtpmap(rm, f, r) == PJ_SUCCESS && iequal(r.enc_name, "ulpfec")) continue;
      if (same_codec(lm, lfmt, rm, f)) {
        tx_fmt = f;
        break;
      }
    }
    if (tx_fmt.empty()) return PJMEDIA_ECODEC_NOT_IN_SDP;
    if (pj_status_t st = codec_by_rtpmap(mgr, lm, lfmt, &si->codec_info)) return st;
    // The row found is discarded; the lookup only makes setup fail when no codec is registered for
    // the receive format.
    if (rx_fmt != tx_fmt) {
      pjmedia_vid_codec_info rx_info;
      if (pj_status_t st = codec_by_rtpmap(mgr, lm, rx_fmt, &rx_info)) return st;
    }
  } else {
    // Below 96 the number itself identifies the codec, so the remote must list the same one and no
    // rtpmap is consulted.
    if (std::find(rm.desc.fmt.begin(), rm.desc.fmt.end(), lfmt) == rm.desc.fmt.end()) return PJMEDIA_ECODEC_NOT_IN_SDP;
    tx_fmt = lfmt;
    if (pj_status_t st = mgr->get_codec_info(*lpt, &si->codec_info)) return st;
  }
  std::optional<unsigned> txpt = pt_of(tx_fmt);
  if (!txpt) return PJMEDIA_SDP_EINPT;
  si->tx_pt = *txpt;

  pjmedia_vid_codec_param param;
  if (pj_status_t st = mgr->get_default_param(&si->codec_info, &param)) return st;
  if (si->dir & PJMEDIA_DIR_ENCODING) {
    for (const pjmedia_sdp_bandw& b : rm.bandw) {
      if (b.modifier != "TIAS") continue;
      auto& vid = param.enc_fmt.det.vid;
      // With TIAS 1000000, an average of 0 or 1500000 becomes 750000, while 900000 stays. The
      // 64-bit product keeps the multiplication by 3 from wrapping. The maximum is capped at the
      // full TIAS value, and only the first TIAS line counts.
      if (vid.avg_bps == 0 || vid.avg_bps > b.value) vid.avg_bps = uint32_t(uint64_t(b.value) * 3 / 4);
      if (vid.max_bps == 0 || vid.max_bps > b.value) vid.max_bps = b.value;
      break;
    }
  }
  // parse_fmtp appends, so the codec's default parameters must go first or they would mix with the
  // negotiated ones.
  param.enc_fmtp.param.clear();
  param.dec_fmtp.param.clear();
  // The encoder follows what the remote says it can receive, under its number; the decoder follows
  // our own description.
  parse_fmtp(rm, tx_fmt, &param.enc_fmtp);
  parse_fmtp(lm, rx_fmt, &param.dec_fmtp);
  si->codec_param = param;

  si->ssrc = random_ssrc();
  if (si->dir & PJMEDIA_DIR_ENCODING) {
    si->rtx_ssrc = pjmedia_endpt_get_rtx_ssrc(endpt);
    si->fec_ssrc = pjmedia_endpt_get_fec_ssrc(endpt);
  } else {
    // A receive-only stream is set up with SSRCs of its own.
    do si->rtx_ssrc = random_ssrc();
    while (si->rtx_ssrc == pjmedia_endpt_get_rtx_ssrc(endpt));
    // Drawn after rtx_ssrc because the loop compares against it; the two must differ from each
    // other and from the endpoint's matching values.
    do si->fec_ssrc = random_ssrc();
    while (si->fec_ssrc == pjmedia_endpt_get_fec_ssrc(endpt) || si->fec_ssrc == si->rtx_ssrc);
  }
  return PJ_SUCCESS;
}
