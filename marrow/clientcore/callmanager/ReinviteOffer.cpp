/*
 * Edits the SDP offer of a re-INVITE and prunes the queue of waiting jobs. Attribute changes go to
 * the media lines they name, and a codec tag swaps the payloads of the camera's video line for a
 * given codec list, in the form enabledVideoCodecs builds from the codec manager. The "content"
 * attribute tells the presentation line from the camera line throughout, so it must be on the line
 * before either edit runs.
 */
#include "marrow/clientcore/callmanager/ReinviteOffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include <pj/log.h>
#include <pjmedia/vid_codec.h>

#include "marrow/clientcore/callmanager/MediaDirectionWords.h"

namespace kst_loft {
namespace {

constexpr const char* kSender = "SipManager";
constexpr const char* kH264Pt = "97";
constexpr const char* kVp8Pt = "102";

bool hasContentAttribute(const pjmedia_sdp_media& media) {
  return std::any_of(media.attr.begin(), media.attr.end(), [](const pjmedia_sdp_attr& a) { return a.name == "content"; });
}

bool sameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

void applyChange(pjmedia_sdp_media& media, const SdpMediaChange& change) {
  if (isDirectionWord(change.attribute)) {
    // The old direction words go first, so the line ends up with exactly one direction.
    std::erase_if(media.attr, [](const pjmedia_sdp_attr& a) { return isDirectionWord(a.name); });
    media.attr.push_back({change.attribute, "", false});
    return;
  }
  if (change.attribute == "TIAS") {
    // A value that is not a number sets nothing.
    char* end = nullptr;
    const unsigned long value = std::strtoul(change.value.c_str(), &end, 10);
    if (change.value.empty() || *end != '\0' || value > UINT32_MAX) return;
    // Rewrites the bandwidth lines already present; a media without one gains none.
    for (pjmedia_sdp_bandw& b : media.bandw) b.value = static_cast<std::uint32_t>(value);
    return;
  }
  // Removing the old entries first leaves the attribute on the line once. An empty value makes it
  // a bare attribute without a value.
  pjmedia_sdp_attr_remove_all(media.attr, change.attribute);
  media.attr.push_back({change.attribute, change.value, !change.value.empty()});
}

// The attribute value names the payload type first ("97 H264/90000").
bool namesPayload(const pjmedia_sdp_attr& a, const std::string& pt) {
  // The space after the number is required, so that "97" matches "97 H264/90000" but not "970
  // X/90000".
  return (a.name == "rtpmap" || a.name == "fmtp") && a.value.size() > pt.size() && a.value.compare(0, pt.size(), pt) == 0 &&
         a.value[pt.size()] == ' ';
}

}  // namespace

void applyChangesToOffer(pjmedia_sdp_session& offer, const std::vector<SdpMediaChange>& changes) {
  for (const SdpMediaChange& change : changes) {
    // There is no stop at the first match: a change reaches each line that fits it. Changes run in
    // list order, so a later one overrides an earlier one for the same attribute.
    for (pjmedia_sdp_media& media : offer.media) {
      const bool content = hasContentAttribute(media);
      if (change.media == "content") {
        if (!content) {
          PJ_LOG(4, (kSender, "Ignoring stream without attribute content."));
          continue;
        }
      } else {
        if (!sameText(media.desc.media, change.media)) continue;
        if (content) {
          PJ_LOG(4, (kSender, "Ignoring video stream with attribute content"));
          continue;
        }
      }
      applyChange(media, change);
    }
  }
}

// Takes out the format number together with its rtpmap and fmtp, which would otherwise describe a
// payload the line no longer lists.
void removePayload(pjmedia_sdp_media& media, const std::string& pt) {
  std::erase(media.desc.fmt, pt);
  std::erase_if(media.attr, [&](const pjmedia_sdp_attr& a) { return namesPayload(a, pt); });
}

void applyCodecTag(pjmedia_sdp_session& offer, std::uint32_t tag, const std::vector<OfferedCodec>& codecs) {
  if (tag == kCodecTagUndefined) return;
  for (pjmedia_sdp_media& media : offer.media) {
    if (media.desc.media != "video" || hasContentAttribute(media)) continue;
    removePayload(media, kH264Pt);
    removePayload(media, kVp8Pt);
    // Both payloads are already gone here, so a tag that is neither VP8 nor H264 only removes
    // them.
    if (tag != kCodecTagVp8 && tag != kCodecTagH264) continue;
    // The tag's codecs lead the line, in the codec manager's order.
    media.desc.fmt.insert(media.desc.fmt.begin(), codecs.size(), std::string());
    // Fills the empty slots just inserted at the front: codecs 97 and 98 on a line still listing
    // 96 give 97 98 96.
    for (std::size_t i = 0; i < codecs.size(); ++i) {
      media.desc.fmt[i] = codecs[i].pt;
      media.attr.push_back({"rtpmap", codecs[i].rtpmap, true});
      if (!codecs[i].fmtp.empty()) media.attr.push_back({"fmtp", codecs[i].fmtp, true});
    }
  }
}

// Joins the parameters with semicolons after the payload type: 97 with a=1 and a valueless b gives
// "97 a=1;b". No parameters give an empty text, which applyCodecTag takes as no fmtp line.
std::string fmtpValue(unsigned pt, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return {};
  std::string text = std::to_string(pt) + " ";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) text += ';';
    text += params[i].first;
    if (!params[i].second.empty()) text += "=" + params[i].second;
  }
  // The limit covers the whole text, payload number included, and the cut may fall inside a
  // parameter.
  if (text.size() > kMaxFmtpLength) text.resize(kMaxFmtpLength);
  return text;
}

std::vector<OfferedCodec> enabledVideoCodecs(std::uint32_t formatId) {
  std::vector<OfferedCodec> out;
  pjmedia_vid_codec_mgr* mgr = pjmedia_vid_codec_mgr_instance();
  if (!mgr) return out;
  pjmedia_vid_codec_info info[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
  unsigned prio[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
  // Goes in as the capacity of the arrays and comes back as the number of entries filled.
  unsigned count = PJMEDIA_VID_CODEC_MGR_MAX_CODECS;
  if (mgr->enum_codecs_by_priority(&count, info, prio) != PJ_SUCCESS) return out;
  for (unsigned i = 0; i < count; ++i) {
    // Priority 0 means the codec is disabled.
    if (prio[i] == 0 || info[i].fmt_id != formatId) continue;
    OfferedCodec codec;
    codec.pt = std::to_string(info[i].pt);
    codec.rtpmap = codec.pt + " " + info[i].encoding_name + "/" + std::to_string(info[i].clock_rate);
    pjmedia_vid_codec_param param;
    // When the defaults cannot be read, the codec is still offered, just without an fmtp.
    if (mgr->get_default_param(&info[i], &param) == PJ_SUCCESS) codec.fmtp = fmtpValue(info[i].pt, param.dec_fmtp.param);
    out.push_back(std::move(codec));
  }
  return out;
}

std::size_t clearSupersededJobs(std::deque<InviteJob>& queue, const InviteJob& next) {
  // The empty test comes first because back() needs at least one change.
  if (next.changes.empty() || !isDirectionWord(next.changes.back().attribute)) return 0;
  const SdpMediaChange& last = next.changes.back();
  const std::size_t before = queue.size();
  std::erase_if(queue, [&](const InviteJob& queued) {
    // Equal sizes also guarantee that the queued job has a last change to read. A new job with the
    // single change audio sendonly drops a queued single-change audio job, but keeps a video one
    // or one with two changes.
    if (queued.changes.size() != next.changes.size() || queued.changes.back().media != last.media) return false;
    PJ_LOG(4, (kSender, "Clreaing %s %s from invite queue", next.changes.front().media.c_str(),
               next.changes.front().attribute.c_str()));
    return true;
  });
  return before - queue.size();
}

}  // namespace kst_loft
