/*
 * Stamps outgoing RTP packets with a 24-bit send time, carried in a header extension inserted
 * behind the RTP header. send_rtp builds the longer packet in a copy and gives that to the member;
 * packets it cannot stamp go on as they came. Stamping begins once
 * pjmedia_transport_send_time_set_ext_id has found the layer in the chain and given it a usable
 * id. SRTP authenticates the RTP header, so this layer has to lie above an SRTP layer, not beneath
 * it.
 */
#include "pjmedia/transport_send_time.h"

#include <pj/log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kThis = "abssendtimertphdrextsender";
constexpr size_t kStampBuffer = 1492;
constexpr size_t kBlockSize = 8;
// The system time in 100 ns units since 1601, less this, counts from 2015-07-21 11:33:38.281.
constexpr uint64_t kFileTimeBase = 130819520182810000ull;
// The Unix epoch, counted in 100 ns units since 1601.
constexpr uint64_t kUnixToFileTime = 116444736000000000ull;

class SendTimeLayer : public pjmedia_transport_adapter {
 public:
  SendTimeLayer(pjmedia_transport* tp, pjmedia_ntp_clock_fn clock)
      : pjmedia_transport_adapter(tp, true), clock_(std::move(clock)) {
    std::snprintf(name_, sizeof name_, "astSender%p", static_cast<void*>(this));
  }
  pjmedia_transport_type type() const override { return PJMEDIA_TRANSPORT_TYPE_SEND_TIME; }

  pj_status_t attach(void* user_data, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb rtcp_cb) override {
    PJ_LOG(4, (name_, "Attaching transport for stream %p\n", user_data));
    return pjmedia_transport_adapter::attach(user_data, rtp_cb, rtcp_cb);
  }
  void detach() override {
    PJ_LOG(4, (name_, "Detaching transport for stream %p\n", attached_user()));
    pjmedia_transport_adapter::detach();
  }

  void set_id(unsigned id) { id_ = id; }

  pj_status_t send_rtp(const void* pkt, size_t size) override {
    // Read once, so that the value tested is the value written even if set_id runs meanwhile.
    const unsigned id = id_;
    const auto* in = static_cast<const uint8_t*>(pkt);
    // The id field has four bits: 0 means off here and 15 is reserved in the one-byte form. 12
    // bytes is the fixed RTP header.
    if (id == 0 || id > 14 || !enabled_ || size < 12) return pjmedia_transport_adapter::send_rtp(pkt, size);
    // The low four bits count CSRC entries of 4 bytes each: two of them make a header of 12 + 8 =
    // 20 bytes.
    const size_t h = 12 + 4u * (in[0] & 0x0F);
    // An extension already there is left as it is: no second block, no merge.
    if ((in[0] & 0x10) || size < h) return pjmedia_transport_adapter::send_rtp(pkt, size);
    const auto [sec, frac] = clock_ ? clock_() : pjmedia_send_time_system_ntp();
    const uint32_t t = pjmedia_abs_send_time_24(sec, frac);
    // 0xBEDE marks the one-byte form and 0x0001 one 32-bit word of data. The element stores its
    // length less one, so 2 means three bytes: id 3 gives 0x32.
    const uint8_t block[kBlockSize] = {0xBE, 0xDE, 0x00, 0x01, uint8_t(id << 4 | 2),
                                       uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
    uint8_t local[kStampBuffer];
    std::vector<uint8_t> large;
    uint8_t* out = local;
    // A packet near the MTU is stamped whole in a larger buffer rather than cut.
    if (size + kBlockSize > sizeof local) {
      large.resize(size + kBlockSize);
      out = large.data();
    }
    std::memcpy(out, in, h);
    // Sets the extension bit; without it a receiver would take the block for payload.
    out[0] |= 0x10;
    std::memcpy(out + h, block, kBlockSize);
    std::memcpy(out + h + kBlockSize, in + h, size - h);
    return pjmedia_transport_adapter::send_rtp(out, size + kBlockSize);
  }

 private:
  pjmedia_ntp_clock_fn clock_;
  std::atomic<unsigned> id_{0};
  bool enabled_ = true;
  char name_[40];
};

}  // namespace

std::pair<uint32_t, uint32_t> pjmedia_send_time_system_ntp() {
  using namespace std::chrono;
  const uint64_t ticks =
      uint64_t(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100) + kUnixToFileTime;
  const uint64_t since = ticks - kFileTimeBase;
  const uint64_t rem = since % 10000000u;
  // rem is below 10,000,000, so the shift fits in 64 bits. Half a second, 5,000,000 ticks, becomes
  // 0x80000000.
  return {uint32_t(since / 10000000u), uint32_t((rem << 32) / 10000000u)};
}

pj_status_t pjmedia_transport_send_time_create(pjmedia_endpt* endpt, pjmedia_transport* tp, pjmedia_ntp_clock_fn clock,
                                               pjmedia_transport** out) {
  if (!endpt || !tp || !out) return PJ_EINVAL;
  *out = new SendTimeLayer(tp, std::move(clock));
  PJ_LOG(5, (kThis, "Created the send-time layer over %p", static_cast<void*>(tp)));
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_send_time_set_ext_id(pjmedia_transport* tp, unsigned id) {
  while (tp) {
    if (auto* layer = dynamic_cast<SendTimeLayer*>(tp)) {
      layer->set_id(id);
      PJ_LOG(4, (kThis, "Header extension id %u", id));
      return PJ_SUCCESS;
    }
    auto* adapter = dynamic_cast<pjmedia_transport_adapter*>(tp);
    tp = adapter ? adapter->member() : nullptr;
  }
  return PJ_ENOTFOUND;
}
