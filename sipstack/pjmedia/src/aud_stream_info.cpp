/*
 * Picks the audio codec for a call from the SDP of both sides: it walks the remote media line's
 * formats in their order and takes the first that has a known name and clock rate and that the
 * local line lists too. The remote rtpmap supplies name and rate, with a small table for payload
 * types sent without one. The result goes into the caller's struct, which stays untouched unless a
 * format is found.
 */
#include <pjmedia/sdp.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "pjmedia/audiodev.h"

namespace {

struct StaticPt {
  const char* pt;
  const char* name;
  unsigned rate;
};
// G722 is listed at 8000 because its RTP clock runs at 8000 although it samples at 16 kHz.
constexpr StaticPt kStatic[] = {{"0", "PCMU", 8000}, {"8", "PCMA", 8000}, {"9", "G722", 8000}};

// Takes digits to the very end, so "20ms" fails; from_chars has stored 20 by then, so a caller
// must go by the result.
bool toUnsigned(std::string_view text, unsigned* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

pj_status_t pjmedia_aud_stream_info_from_sdp(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                                             unsigned idx, pjmedia_aud_call_med* out) {
  if (!out || idx >= local.media.size() || idx >= remote.media.size()) return PJ_EINVAL;
  const pjmedia_sdp_media& l = local.media[idx];
  const pjmedia_sdp_media& r = remote.media[idx];
  if (l.desc.media != "audio" || r.desc.media != "audio") return PJMEDIA_EINVALIMEDIATYPE;
  for (const std::string& fmt : r.desc.fmt) {
    unsigned pt = 0;
    if (!toUnsigned(fmt, &pt) || pt > 127) continue;
    pjmedia_sdp_rtpmap map;
    std::string name;
    unsigned rate = 0, channels = 1;
    if (pjmedia_sdp_media_get_rtpmap(r, fmt, map) == PJ_SUCCESS) {
      name = map.enc_name;
      rate = map.clock_rate;
      if (!map.param.empty() && !toUnsigned(map.param, &channels)) channels = 1;
    } else {
      for (const StaticPt& s : kStatic)
        if (fmt == s.pt) {
          name = s.name;
          rate = s.rate;
        }
    }
    if (name.empty() || rate == 0 || strcasecmp(name.c_str(), "telephone-event") == 0) continue;
    // Only a format the local side also offered.
    bool local_has = false;
    for (const std::string& f : l.desc.fmt) local_has = local_has || f == fmt;
    if (!local_has) continue;
    *out = pjmedia_aud_call_med{};
    out->pt = int(pt);
    out->clock_rate = rate;
    out->channel_cnt = channels == 0 ? 1 : channels;
    std::snprintf(out->codec_name, sizeof out->codec_name, "%s", name.c_str());
    unsigned ptime = 0;
    const pjmedia_sdp_attr* a = pjmedia_sdp_attr_find(r.attr, "ptime");
    // A ptime of 30 is kept; a missing one, 5 or 200 gives 20.
    out->ptime_ms = a && toUnsigned(a->value, &ptime) && ptime >= 10 && ptime <= 120 ? ptime : 20;
    return PJ_SUCCESS;
  }
  return PJ_EINVAL;
}
