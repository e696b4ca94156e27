/*
 * Runs the SDP offer/answer exchange as a state machine held in a pjmedia_sdp_neg. A local or
 * remote offer opens an exchange, the other side's answer moves it to WAIT_NEGO, and
 * pjmedia_sdp_neg_negotiate then makes both descriptions the active ones and sets DONE, from which
 * the next offer can start. The steps that continue an exchange return PJMEDIA_SDPNEG_EINSTATE
 * when called out of order. Answers are built line by line from local capabilities under the
 * offer's payload numbers, while an offerer trims its own lines to what the answer kept.
 */
#include <pjmedia/sdp_neg.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace {

// Payload numbers play no part, since each side may number a dynamic codec differently.
// "PCMU/8000" equals "pcmu/8000/1", but "opus/48000/2" does not equal "opus/48000".
bool sameCodec(const pjmedia_sdp_rtpmap &a, const pjmedia_sdp_rtpmap &b) {
    if (a.enc_name.size() != b.enc_name.size() || strncasecmp(a.enc_name.c_str(), b.enc_name.c_str(), a.enc_name.size()) != 0)
        return false;
    if (a.clock_rate != b.clock_rate) return false;
    // A missing channel count means one channel.
    std::string ca = a.param.empty() ? "1" : a.param;
    std::string cb = b.param.empty() ? "1" : b.param;
    return ca == cb;
}

// What a non-codec format is, so that each kind is matched once: its encoding name, or the
// payload number when it has no readable rtpmap.
std::string nonCodecKind(const pjmedia_sdp_media &m, const std::string &fmt) {
    // The clock rate is not part of the kind, so telephone-event at 8000 and at 48000 count as
    // one. An unreadable format 97 becomes "#97", which keeps it apart from encoding names.
    pjmedia_sdp_rtpmap r;
    std::string kind = pjmedia_sdp_media_get_rtpmap(m, fmt, r) == PJ_SUCCESS ? r.enc_name : "#" + fmt;
    for (char &c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kind;
}

// Attributes of one format, renumbered to the offer's payload type.
void copyFormatAttrs(const pjmedia_sdp_media &from, const std::string &fromPt, const std::string &toPt,
                     std::vector<pjmedia_sdp_attr> &to) {
    for (const char *name : {"rtpmap", "fmtp", "rtcp-fb"}) {
        for (const pjmedia_sdp_attr &a : from.attr) {
            // The number must be followed by a space or the end of the value, or "9" would also
            // pick up the lines of "96".
            if (a.name != name || a.value.compare(0, fromPt.size(), fromPt) != 0 ||
                (a.value.size() > fromPt.size() && a.value[fromPt.size()] != ' '))
                continue;
            // Only the leading number is replaced: from 96 to 111, "96 opus/48000/2" becomes "111
            // opus/48000/2".
            to.push_back(pjmedia_sdp_attr{a.name, toPt + a.value.substr(fromPt.size()), true});
        }
    }
}

bool isFormatAttr(const pjmedia_sdp_attr &a) { return a.name == "rtpmap" || a.name == "fmtp" || a.name == "rtcp-fb"; }

// The line's formats become `kept`; the attributes of the others go. Feedback for every
// format ("rtcp-fb:*") stays: it still holds for the kept ones, and a re-offer without it
// would tell the peer it can no longer ask for a key frame.
void keepFormats(pjmedia_sdp_media &m, std::vector<std::string> kept) {
    std::erase_if(m.attr, [&](const pjmedia_sdp_attr &a) {
        if (!isFormatAttr(a)) return false;
        std::string pt = a.value.substr(0, a.value.find(' '));
        if (a.name == "rtcp-fb" && pt == "*") return false;
        return std::find(kept.begin(), kept.end(), pt) == kept.end();
    });
    // The move has to come last, because the erase above still searches kept; an emptied list
    // would remove the attributes of every format.
    m.desc.fmt = std::move(kept);
}
bool isDirection(const pjmedia_sdp_attr &a) {
    return a.name == "sendrecv" || a.name == "sendonly" || a.name == "recvonly" || a.name == "inactive";
}

// offered is seen from the offerer's side, so its receiving is our sending. Bit 1 stands for send
// and bit 2 for receive: an offer of sendonly against a local sendrecv leaves only bit 2, which
// gives "recvonly".
const char *answerDirection(pjmedia_dir offered, pjmedia_dir local) {
    // What we may do is limited by what the offerer lets us do.
    int send = (offered & PJMEDIA_DIR_DECODING) && (local & PJMEDIA_DIR_ENCODING) ? 1 : 0;
    int recv = (offered & PJMEDIA_DIR_ENCODING) && (local & PJMEDIA_DIR_DECODING) ? 2 : 0;
    switch (send | recv) {
    case 3: return "sendrecv";
    case 1: return "sendonly";
    case 2: return "recvonly";
    default: return "inactive";
    }
}

// Port 0 refuses a media line, which still has to be in the answer to keep the lines of both sides
// paired. One format stays because the m= syntax wants one: "0 8 96" shrinks to "0".
pjmedia_sdp_media rejected(const pjmedia_sdp_media &offer) {
    pjmedia_sdp_media m;
    m.desc = offer.desc;
    m.desc.port = 0;
    m.desc.port_count = 0;
    if (m.desc.fmt.size() > 1) m.desc.fmt.resize(1);
    // The kept format's rtpmap, so that the refusal reads as the offer did.
    for (const pjmedia_sdp_attr &a : offer.attr)
        if (a.name == "rtpmap" && !m.desc.fmt.empty() && a.value.rfind(m.desc.fmt[0] + " ", 0) == 0) m.attr.push_back(a);
    return m;
}

// Keeps in the offerer's active line only the formats the answer kept.
void trimToAnswer(pjmedia_sdp_media &local, const pjmedia_sdp_media &answer) {
    // The answerer refused this line, so it is switched off here too, with its formats left in
    // place.
    if (answer.desc.port == 0) {
        local.desc.port = 0;
        return;
    }
    std::vector<std::string> kept;
    for (const std::string &f : local.desc.fmt) {
        pjmedia_sdp_rtpmap lr;
        bool haveLocal = pjmedia_sdp_media_get_rtpmap(local, f, lr) == PJ_SUCCESS;
        for (const std::string &g : answer.desc.fmt) {
            pjmedia_sdp_rtpmap ar;
            bool match = f == g;
            // When both rtpmaps are readable the codec decides and overrules the number: local 96
            // and answered 111 match if both are opus/48000/2, while equal numbers with different
            // codecs do not. The number counts only when an rtpmap is missing or unreadable.
            if (haveLocal && pjmedia_sdp_media_get_rtpmap(answer, g, ar) == PJ_SUCCESS) match = sameCodec(lr, ar);
            if (match) {
                // The local number is kept, not the answer's, as the local attributes refer to it.
                kept.push_back(f);
                break;
            }
        }
    }
    if (kept.empty()) {
        // Nothing in common: the line is disabled but keeps its formats, so the description
        // stays valid to offer again from.
        local.desc.port = 0;
        return;
    }
    keepFormats(local, std::move(kept));
}

}  // namespace

const char *pjmedia_sdp_neg_state_str(pjmedia_sdp_neg_state state) {
    static const char *const kNames[] = {"STATE_NULL", "STATE_LOCAL_OFFER", "STATE_REMOTE_OFFER", "STATE_WAIT_NEGO",
                                         "STATE_DONE"};
    // The names are indexed by the enum value, so their order must follow the enum; a value past
    // DONE gives "?".
    return state <= PJMEDIA_SDP_NEG_STATE_DONE ? kNames[state] : "?";
}

// Tells helper formats, which go along with a codec, from the codecs themselves: a 101 mapped to
// telephone-event is one, 0 or a 111 mapped to opus is not. A format that is not a number counts
// as a codec.
bool is_non_codec_format(const pjmedia_sdp_media &m, std::string_view fmt) {
    int pt = -1;
    auto [end, ec] = std::from_chars(fmt.data(), fmt.data() + fmt.size(), pt);
    if (ec != std::errc() || end != fmt.data() + fmt.size()) return false;
    if (pt == 13) return true;
    if (pt < 96) return false;
    pjmedia_sdp_rtpmap r;
    // A dynamic type without a readable rtpmap cannot be identified, so it must not be chosen as
    // the codec of an answer.
    if (pjmedia_sdp_media_get_rtpmap(m, fmt, r) != PJ_SUCCESS) return true;
    for (const char *name : {"telephone-event", "ulpfec", "red", "rtx"})
        if (strcasecmp(r.enc_name.c_str(), name) == 0) return true;
    return false;
}

// Picks the first codec of the offer, in the offer's order, that local also has, plus one format
// of each non-codec kind. With "0 8 101" offered and local "8 96", where 101 and 96 are
// telephone-event, the answer is "8 101" with the attributes of 96 renumbered to 101. answer is
// reset before the others are read, so it must be a separate object. Without a common codec it is
// left half filled.
pj_status_t pjmedia_sdp_neg_match_offer(const pjmedia_sdp_media &offer, const pjmedia_sdp_media &local,
                                        pjmedia_sdp_media &answer) {
    answer = pjmedia_sdp_media{};
    answer.desc.media = offer.desc.media;
    answer.desc.transport = offer.desc.transport;
    answer.desc.port = local.desc.port;
    answer.conn = local.conn;
    answer.bandw = local.bandw;
    std::vector<std::string> kindsTaken;
    bool haveCodec = false;
    for (const std::string &of : offer.desc.fmt) {
        const bool nonCodec = is_non_codec_format(offer, of);
        // Once a codec is chosen the others are passed over, but the loop goes on for the
        // non-codec formats behind it.
        if (!nonCodec && haveCodec) continue;
        const std::string kind = nonCodec ? nonCodecKind(offer, of) : std::string();
        if (nonCodec && std::find(kindsTaken.begin(), kindsTaken.end(), kind) != kindsTaken.end()) continue;
        pjmedia_sdp_rtpmap orm;
        bool haveOffer = pjmedia_sdp_media_get_rtpmap(offer, of, orm) == PJ_SUCCESS;
        for (const std::string &lf : local.desc.fmt) {
            pjmedia_sdp_rtpmap lrm;
            bool match;
            // Compared by codec when both sides have a readable rtpmap, otherwise by payload
            // number.
            if (haveOffer && pjmedia_sdp_media_get_rtpmap(local, lf, lrm) == PJ_SUCCESS) match = sameCodec(orm, lrm);
            else match = of == lf;
            // Both sides must see the format as the same sort; otherwise a match by number could
            // pair a codec with a helper format.
            if (!match || is_non_codec_format(local, lf) != nonCodec) continue;
            if (nonCodec) kindsTaken.push_back(kind);
            else haveCodec = true;
            answer.desc.fmt.push_back(of);
            copyFormatAttrs(local, lf, of, answer.attr);
            break;
        }
    }
    // A helper format alone is no usable answer, so matching only telephone-event still fails.
    if (!haveCodec) return PJMEDIA_SDPNEG_NOANSCODEC;
    // The direction is left out because pjmedia_sdp_neg_set_local_answer works it out from both
    // sides and adds it.
    for (const pjmedia_sdp_attr &a : local.attr)
        if (!isFormatAttr(a) && !isDirection(a)) answer.attr.push_back(a);
    return PJ_SUCCESS;
}

// "0 8 101" with 101 as telephone-event becomes "0 101". Returns true only if a format was
// dropped, so the caller can tell whether the line changed.
bool pjmedia_sdp_media_keep_one_codec(pjmedia_sdp_media &m) {
    std::vector<std::string> kept;
    bool haveCodec = false;
    for (const std::string &f : m.desc.fmt) {
        if (is_non_codec_format(m, f)) kept.push_back(f);
        else if (!std::exchange(haveCodec, true)) kept.push_back(f);
    }
    if (kept.size() == m.desc.fmt.size()) return false;
    keepFormats(m, std::move(kept));
    return true;
}

pj_status_t pjmedia_sdp_neg_create_w_local_offer(const pjmedia_sdp_session &local, pjmedia_sdp_neg &neg) {
    // Checking comes before the reset, so a bad description leaves neg as it was.
    if (pj_status_t st = pjmedia_sdp_validate(local); st != PJ_SUCCESS) return st;
    neg = pjmedia_sdp_neg{};
    neg.initial_sdp = local;
    neg.neg_local_sdp = local;
    neg.state = PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER;
    return PJ_SUCCESS;
}

// initial becomes the capabilities that pjmedia_sdp_neg_set_local_answer uses when it gets no
// description and nothing is active yet.
pj_status_t pjmedia_sdp_neg_create_w_remote_offer(const pjmedia_sdp_session &initial, const pjmedia_sdp_session &remote,
                                                  pjmedia_sdp_neg &neg) {
    if (pj_status_t st = pjmedia_sdp_validate(remote); st != PJ_SUCCESS) return st;
    neg = pjmedia_sdp_neg{};
    neg.initial_sdp = initial;
    neg.neg_remote_sdp = remote;
    neg.state = PJMEDIA_SDP_NEG_STATE_REMOTE_OFFER;
    return PJ_SUCCESS;
}

// The active descriptions stay untouched while the new offer is open, so
// pjmedia_sdp_neg_cancel_offer can return to them.
pj_status_t pjmedia_sdp_neg_modify_local_offer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session &local) {
    if (neg.state != PJMEDIA_SDP_NEG_STATE_DONE) return PJMEDIA_SDPNEG_EINSTATE;
    if (pj_status_t st = pjmedia_sdp_validate(local); st != PJ_SUCCESS) return st;
    pjmedia_sdp_session offer = local;
    // RFC 3264 section 8: a new offer carries the next origin version.
    if (neg.active_local_sdp) {
        // The caller's origin id and version are overwritten: with active version 5 the offer goes
        // out as version 6 under the same id.
        offer.origin.id = neg.active_local_sdp->origin.id;
        offer.origin.version = neg.active_local_sdp->origin.version + 1;
    }
    neg.neg_local_sdp = offer;
    neg.state = PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_sdp_neg_set_remote_answer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session &remote) {
    if (neg.state != PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER) return PJMEDIA_SDPNEG_EINSTATE;
    if (pj_status_t st = pjmedia_sdp_validate(remote); st != PJ_SUCCESS) return st;
    neg.neg_remote_sdp = remote;
    // Tells pjmedia_sdp_neg_negotiate that the local side made the offer and has to trim its lines
    // to the answer.
    neg.has_remote_answer = true;
    neg.state = PJMEDIA_SDP_NEG_STATE_WAIT_NEGO;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_sdp_neg_set_remote_offer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session &remote) {
    if (neg.state != PJMEDIA_SDP_NEG_STATE_DONE) return PJMEDIA_SDPNEG_EINSTATE;
    if (pj_status_t st = pjmedia_sdp_validate(remote); st != PJ_SUCCESS) return st;
    neg.neg_remote_sdp = remote;
    // The flag may still be set from an earlier exchange, and negotiating would then take this
    // offer for an answer.
    neg.has_remote_answer = false;
    neg.state = PJMEDIA_SDP_NEG_STATE_REMOTE_OFFER;
    return PJ_SUCCESS;
}

// local may be null; the active description then serves as the capabilities, or the initial one
// before any agreement. The offer gets one answer line for each of its lines, in the same order.
pj_status_t pjmedia_sdp_neg_set_local_answer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session *local) {
    if (neg.state != PJMEDIA_SDP_NEG_STATE_REMOTE_OFFER) return PJMEDIA_SDPNEG_EINSTATE;
    const pjmedia_sdp_session &caps = local ? *local : (neg.active_local_sdp ? *neg.active_local_sdp : *neg.initial_sdp);
    const pjmedia_sdp_session &offer = *neg.neg_remote_sdp;
    pjmedia_sdp_session answer = caps;
    answer.media.clear();
    if (neg.active_local_sdp) {
        answer.origin.id = neg.active_local_sdp->origin.id;
        answer.origin.version = neg.active_local_sdp->origin.version + 1;
    }
    // A capability line answers one offered line at most: with two audio lines offered and one
    // available, the second is refused.
    std::vector<bool> used(caps.media.size(), false);
    bool any = false;
    for (const pjmedia_sdp_media &om : offer.media) {
        // The refusal is the starting value, and a match below replaces it.
        pjmedia_sdp_media am = rejected(om);
        if (om.desc.port != 0) {
            for (std::size_t i = 0; i < caps.media.size(); ++i) {
                const pjmedia_sdp_media &lm = caps.media[i];
                if (used[i] || lm.desc.media != om.desc.media || lm.desc.transport != om.desc.transport) continue;
                pjmedia_sdp_media matched;
                // No common codec with this line, so the next capability line of the same media
                // and transport is tried.
                if (pjmedia_sdp_neg_match_offer(om, lm, matched) != PJ_SUCCESS) continue;
                used[i] = true;
                matched.attr.push_back(pjmedia_sdp_attr{
                    answerDirection(pjmedia_sdp_media_direction(offer, om), pjmedia_sdp_media_direction(caps, lm)), "", false});
                am = std::move(matched);
                any = true;
                break;
            }
        }
        answer.media.push_back(std::move(am));
    }
    // Session-level direction attributes are replaced by the per-line ones.
    std::erase_if(answer.attr, isDirection);
    neg.neg_local_sdp = answer;
    neg.state = PJMEDIA_SDP_NEG_STATE_WAIT_NEGO;
    // An offer without media lines is no failure. When every line was refused the error is
    // returned, but the refusing answer is already stored and the state has moved on.
    return any || offer.media.empty() ? PJ_SUCCESS : PJMEDIA_SDPNEG_NOANSCODEC;
}

// Goes back to the last agreed descriptions. When a first offer is cancelled there are none, so
// the stored ones become empty and the state is NULL.
pj_status_t pjmedia_sdp_neg_cancel_offer(pjmedia_sdp_neg &neg) {
    if (neg.state != PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER && neg.state != PJMEDIA_SDP_NEG_STATE_REMOTE_OFFER)
        return PJMEDIA_SDPNEG_EINSTATE;
    neg.neg_local_sdp = neg.active_local_sdp;
    neg.neg_remote_sdp = neg.active_remote_sdp;
    neg.state = neg.active_local_sdp ? PJMEDIA_SDP_NEG_STATE_DONE : PJMEDIA_SDP_NEG_STATE_NULL;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_sdp_neg_negotiate(pjmedia_sdp_neg &neg) {
    if (neg.state != PJMEDIA_SDP_NEG_STATE_WAIT_NEGO) return PJMEDIA_SDPNEG_EINSTATE;
    pj_status_t status = PJ_SUCCESS;
    // Trimming works on a copy, so an error halfway leaves no partly trimmed lines in
    // neg_local_sdp.
    pjmedia_sdp_session local = *neg.neg_local_sdp;
    const pjmedia_sdp_session &remote = *neg.neg_remote_sdp;
    // An answerer skips this block: its answer was already fitted to the offer when it was built.
    if (neg.has_remote_answer) {
        // Offerer: the answer must mirror the offer line by line (RFC 3264 section 6).
        if (remote.media.size() != local.media.size()) {
            status = PJMEDIA_SDPNEG_EMISMEDIA;
        } else {
            bool any = false;
            for (std::size_t i = 0; i < local.media.size(); ++i) {
                if (remote.media[i].desc.media != local.media[i].desc.media) {
                    status = PJMEDIA_SDPNEG_EINVANSMEDIA;
                    break;
                }
                trimToAnswer(local.media[i], remote.media[i]);
                // Counts the lines still in use; if none is left, the exchange fails below
                // although each line was well formed.
                if (local.media[i].desc.port != 0 && !local.media[i].desc.fmt.empty()) any = true;
                else local.media[i].desc.port = 0;
            }
            // The status test keeps a media mismatch found in the loop from being overwritten, and
            // an offer without media lines may succeed.
            if (status == PJ_SUCCESS && !any && !local.media.empty()) status = PJMEDIA_SDPNEG_EANSNOMEDIA;
        }
    }
    if (status != PJ_SUCCESS) {
        // A failed exchange leaves the previous active descriptions in force.
        pjmedia_sdp_neg_cancel_offer(neg);
        neg.state = neg.active_local_sdp ? PJMEDIA_SDP_NEG_STATE_DONE : PJMEDIA_SDP_NEG_STATE_NULL;
        return status;
    }
    neg.active_local_sdp = local;
    neg.active_remote_sdp = remote;
    // The trimmed description also replaces the offer, so pjmedia_sdp_neg_get_neg_local now agrees
    // with the active one.
    neg.neg_local_sdp = local;
    neg.state = PJMEDIA_SDP_NEG_STATE_DONE;
    return PJ_SUCCESS;
}

// The pointer leads into neg and must not be used once neg is changed or gone; on failure *sdp is
// not written.
pj_status_t pjmedia_sdp_neg_get_active_local(const pjmedia_sdp_neg &neg, const pjmedia_sdp_session **sdp) {
    if (!neg.active_local_sdp) return PJMEDIA_SDPNEG_ENOACTIVE;
    *sdp = &*neg.active_local_sdp;
    return PJ_SUCCESS;
}

pj_status_t pjmedia_sdp_neg_get_active_remote(const pjmedia_sdp_neg &neg, const pjmedia_sdp_session **sdp) {
    if (!neg.active_remote_sdp) return PJMEDIA_SDPNEG_ENOACTIVE;
    *sdp = &*neg.active_remote_sdp;
    return PJ_SUCCESS;
}

// Unlike the active getters this works before an exchange is complete, for instance to fetch the
// answer built by pjmedia_sdp_neg_set_local_answer.
pj_status_t pjmedia_sdp_neg_get_neg_local(const pjmedia_sdp_neg &neg, const pjmedia_sdp_session **sdp) {
    if (!neg.neg_local_sdp) return PJMEDIA_SDPNEG_ENOACTIVE;
    *sdp = &*neg.neg_local_sdp;
    return PJ_SUCCESS;
}
