// The capture and replay layers of a call's media transports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pjmedia/pcap_capture_reader.h"
#include "pjmedia/pcap_capture_writer.h"
#include "pjmedia/transport.h"

struct pjmedia_endpt;

// Records every RTP and RTCP packet sent and received into writer (none: passes them only).
// The layer owns tp. PJ_EINVAL without endpoint, transport or out.
pj_status_t pjmedia_transport_pcapsaver_create(pjmedia_endpt* endpt, pjmedia_transport* tp, KS::PCapWriter* writer,
                                               pjmedia_transport** out);
// The same, recording into whatever writer the slot holds at each packet (none: passes them).
pj_status_t pjmedia_transport_pcapsaver_create(pjmedia_endpt* endpt, pjmedia_transport* tp,
                                               std::shared_ptr<const KS::PCapWriterSlot> slot, pjmedia_transport** out);

// The packets the capture layer in a transport chain (tp or a layer below it) saw pass,
// captured or not. PJ_ENOTFOUND when the chain has none.
struct pjmedia_pcapsaver_counts {
  std::uint32_t rtp_sent = 0, rtcp_sent = 0, rtp_received = 0, rtcp_received = 0;
};
pj_status_t pjmedia_transport_pcapsaver_get_counts(const pjmedia_transport* tp, pjmedia_pcapsaver_counts* out);

// Replaces the received RTP by the reader's packets at their recorded pace (see KS::PCapReplay);
// RTCP passes. The layer owns tp. now_ms: the clock in milliseconds, a monotonic one unless given.
pj_status_t pjmedia_transport_pcapreader_create(pjmedia_endpt* endpt, pjmedia_transport* tp, KS::PCapReader* reader,
                                                pjmedia_transport** out,
                                                std::function<std::int64_t()> now_ms = {});
