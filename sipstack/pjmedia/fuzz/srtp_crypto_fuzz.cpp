// Feeds arbitrary text to the SRTP key reader: as one "crypto" value, and as a far end's
// description that an SRTP layer answers and starts on.
#include <cstddef>
#include <cstdint>
#include <string>

#include <pj/log.h>
#include "pjmedia/sdp.h"
#include "pjmedia/transport_srtp.h"

namespace {

// The network under the layer: takes every packet and delivers none.
class Sink : public pjmedia_transport {
 public:
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void*, size_t) override { return PJ_SUCCESS; }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (pj_log_set_level(0), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  pjmedia_srtp_crypto crypto;
  if (pjmedia_srtp_crypto_parse(text, &crypto) && (crypto.key.size() != 30 || crypto.suite.empty()))
    __builtin_trap();
  pjmedia_sdp_session remote;
  if (pjmedia_sdp_parse(text, remote) != PJ_SUCCESS || remote.media.empty()) return 0;
  pjmedia_transport* layer = nullptr;
  if (pjmedia_transport_srtp_create(new Sink, &layer) != PJ_SUCCESS) return 0;
  pjmedia_sdp_session local = remote;
  if (layer->encode_sdp(&local, 0, &remote) == PJ_SUCCESS && layer->media_start(local, remote, 0) == PJ_SUCCESS) {
    const uint8_t rtp[16] = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4};
    layer->send_rtp(rtp, sizeof rtp);
  }
  pjmedia_transport_close(layer);
  return 0;
}
