// The offer of a re-INVITE with changes: the entries applied to a copy of the call's active
// local description, and the camera's codecs swapped for a codec tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pjmedia/sdp.h>

#include "marrow/clientcore/callmanager/InviteJob.h"

namespace kst_loft {

// A codec line as an offer carries it: payload type, "rtpmap" value, "fmtp" value (empty: none).
struct OfferedCodec {
  std::string pt;
  std::string rtpmap;
  std::string fmtp;
};

// The longest "fmtp" value an offer gets; longer parameter lists are cut.
constexpr std::size_t kMaxFmtpLength = 159;

void applyChangesToOffer(pjmedia_sdp_session& offer, const std::vector<SdpMediaChange>& changes);
// The payload type's format and its "rtpmap" and "fmtp" attributes leave the line.
void removePayload(pjmedia_sdp_media& media, const std::string& pt);
// H.264 (97) and VP8 (102) leave every camera line; for the VP8 and H.264 tags `codecs`
// (those of the tag's format) come back as the first formats. Nothing for the undefined tag.
void applyCodecTag(pjmedia_sdp_session& offer, std::uint32_t tag, const std::vector<OfferedCodec>& codecs);
// The enabled codecs of the process's video codec manager whose format is `formatId`.
std::vector<OfferedCodec> enabledVideoCodecs(std::uint32_t formatId);
// "<pt> name=value;name..." cut at kMaxFmtpLength; empty without parameters.
std::string fmtpValue(unsigned pt, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kst_loft
