/*
 * Adds recording and replay of RTP traffic to a chain of media transports, as layers that each
 * wrap another transport. The saver counts packets going down or up, copies them to a capture
 * writer when one is set, and hands them on unchanged. The reader, when given a capture file,
 * replaces incoming RTP with packets from it. Both take a copy of the member's addresses at
 * attach, which the saver completes while traffic runs. Sends and receives can come from different
 * threads, so that copy has a mutex and the counters are atomic.
 */
#include "pjmedia/transport_pcap.h"

#include <pj/log.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "pjmedia/pcap_replay.h"

namespace {

// Host byte order. Any family but AF_INET gives 0, so an IPv6 endpoint is recorded with address 0
// and, from portOf, port 0.
std::uint32_t ipv4Of(const pj_sockaddr& a) {
  return a.addr.sa_family == AF_INET ? ntohl(a.ipv4.sin_addr.s_addr) : 0;
}
std::uint16_t portOf(const pj_sockaddr& a) {
  return a.addr.sa_family == AF_INET ? ntohs(a.ipv4.sin_port) : 0;
}

// Attach and detach are logged the same way by both layers.
class LoggedAdapter : public pjmedia_transport_adapter {
 public:
  LoggedAdapter(pjmedia_transport* tp, const char* kind) : pjmedia_transport_adapter(tp, true) {
    std::snprintf(name_, sizeof name_, "%s%p", kind, static_cast<void*>(this));
  }
  pj_status_t attach(void* user_data, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb rtcp_cb) override {
    PJ_LOG(4, (name_, "Attaching transport for stream %p\n", user_data));
    pjmedia_transport_info info{};
    // Asked before the base class attaches, so that packets arriving during attach already find
    // the addresses. The result is not checked: fields still empty are asked for again in
    // PcapSaver::pair.
    if (member()) member()->get_info(&info);
    {
      std::lock_guard<std::mutex> lock(infoMutex_);
      info_ = std::move(info);
    }
    return pjmedia_transport_adapter::attach(user_data, rtp_cb, rtcp_cb);
  }
  void detach() override {
    PJ_LOG(4, (name_, "Detaching transport for stream %p\n", attached_user()));
    pjmedia_transport_adapter::detach();
  }
  const char* name() const { return name_; }

 protected:
  // Never held while the member is asked: a member that delivers packets under its own lock (the
  // ICE one) reaches infoMutex_ with that lock held.
  std::mutex infoMutex_;
  pjmedia_transport_info info_;  // the member's, as of attach; under infoMutex_

 private:
  char name_[40];
};

class PcapSaver : public LoggedAdapter {
 public:
  PcapSaver(pjmedia_transport* tp, std::shared_ptr<const KS::PCapWriterSlot> slot)
      : LoggedAdapter(tp, "pcapsaver"), slot_(std::move(slot)) {}
  pjmedia_transport_type type() const override { return PJMEDIA_TRANSPORT_TYPE_CAPTURE; }

  pj_status_t send_rtp(const void* pkt, size_t size) override {
    // Counted before the writer and the member are involved, so packets sent with no writer set,
    // or then refused by the member, are included.
    ++counts_.rtp_sent;
    // Fetched for each packet, so a writer put into the slot during a call is used from the next
    // packet on.
    if (auto writer = slot_->get()) {
      const Pair p = pair(false, true);
      sent(*writer, pkt, size, p.local, p.remote);
    }
    return pjmedia_transport_adapter::send_rtp(pkt, size);
  }
  pj_status_t send_rtcp(const void* pkt, size_t size) override {
    ++counts_.rtcp_sent;
    if (auto writer = slot_->get()) {
      const Pair p = pair(true, true);
      sent(*writer, pkt, size, p.local, p.remote);
    }
    return pjmedia_transport_adapter::send_rtcp(pkt, size);
  }

  void counts(pjmedia_pcapsaver_counts* out) const {
    out->rtp_sent = counts_.rtp_sent;
    out->rtcp_sent = counts_.rtcp_sent;
    out->rtp_received = counts_.rtp_received;
    out->rtcp_received = counts_.rtcp_received;
  }

 protected:
  void on_rx_rtp(void* pkt, long size) override {
    // A negative size is passed up, but it is neither counted nor, by the test in received(),
    // written.
    if (size >= 0) ++counts_.rtp_received;
    if (auto writer = slot_->get()) {
      const Pair p = pair(false, false);
      received(*writer, pkt, size, p.local, p.remote);
    }
    pjmedia_transport_adapter::on_rx_rtp(pkt, size);
  }
  void on_rx_rtcp(void* pkt, long size) override {
    if (size >= 0) ++counts_.rtcp_received;
    if (auto writer = slot_->get()) {
      const Pair p = pair(true, false);
      received(*writer, pkt, size, p.local, p.remote);
    }
    pjmedia_transport_adapter::on_rx_rtcp(pkt, size);
  }

 private:
  struct Pair {
    pj_sockaddr local, remote;
  };
  // The addresses taken at attach. A transport learns its remote source from the first packet
  // it receives, which is usually after attach: until then it is asked again, so that records
  // do not name 0.0.0.0 for the far end for the whole call. A packet sent before any arrived
  // is recorded to where the transport sends it.
  Pair pair(bool rtcp, bool sending) {
    // Reads info_, so it is called only under infoMutex_. When sending, an empty destination also
    // counts as unknown, because it is what a packet is recorded to while the source is still
    // empty.
    const auto unknown = [&] {
      const pj_sockaddr& remote = rtcp ? info_.src_rtcp_name : info_.src_rtp_name;
      const pj_sockaddr& destination = rtcp ? info_.rem_rtcp_addr : info_.rem_rtp_addr;
      return !pj_sockaddr_has_addr(&remote) || (sending && !pj_sockaddr_has_addr(&destination));
    };
    bool ask;
    {
      std::lock_guard<std::mutex> lock(infoMutex_);
      ask = unknown() && member();
    }
    pjmedia_transport_info now;
    // When ask is false the member is not called at all, and now is read only when got is true.
    const bool got = ask && member()->get_info(&now) == PJ_SUCCESS;
    std::lock_guard<std::mutex> lock(infoMutex_);
    if (got) {
      // The lock was free during the question, so another thread may have filled these fields or
      // attach replaced them. Only fields still empty are taken: the first source learned stays
      // until the next attach.
      if (!pj_sockaddr_has_addr(&info_.src_rtp_name)) info_.src_rtp_name = now.src_rtp_name;
      if (!pj_sockaddr_has_addr(&info_.src_rtcp_name)) info_.src_rtcp_name = now.src_rtcp_name;
      if (!pj_sockaddr_has_addr(&info_.rem_rtp_addr)) info_.rem_rtp_addr = now.rem_rtp_addr;
      if (!pj_sockaddr_has_addr(&info_.rem_rtcp_addr)) info_.rem_rtcp_addr = now.rem_rtcp_addr;
    }
    const pj_sockaddr& remote = rtcp ? info_.src_rtcp_name : info_.src_rtp_name;
    const pj_sockaddr& destination = rtcp ? info_.rem_rtcp_addr : info_.rem_rtp_addr;
    const bool known = pj_sockaddr_has_addr(&remote);
    // A packet sent while only destination D is known is recorded to D; once source S has been
    // learned, later packets name S in both directions.
    return {rtcp ? info_.rtcp_addr : info_.rtp_addr, known || !sending ? remote : destination};
  }

  // write() takes the destination address before the source address, but the source port before
  // the destination port. With local port 4000 and remote port 5000, a sent packet passes 4000,
  // 5000 and a received one 5000, 4000.
  static void sent(KS::PCapWriter& writer, const void* pkt, size_t size, const pj_sockaddr& local,
                   const pj_sockaddr& remote) {
    if (pkt)
      writer.write(static_cast<const std::uint8_t*>(pkt), size, ipv4Of(remote), ipv4Of(local), portOf(local),
                     portOf(remote));
  }
  static void received(KS::PCapWriter& writer, const void* pkt, long size, const pj_sockaddr& local,
                       const pj_sockaddr& remote) {
    if (pkt && size >= 0)
      writer.write(static_cast<const std::uint8_t*>(pkt), size_t(size), ipv4Of(local), ipv4Of(remote),
                     portOf(remote), portOf(local));
  }

  // Each counter is atomic by itself. counts() reads them one after another, so under traffic the
  // values need not belong to the same instant.
  struct {
    std::atomic<std::uint32_t> rtp_sent{0}, rtcp_sent{0}, rtp_received{0}, rtcp_received{0};
  } counts_;
  std::shared_ptr<const KS::PCapWriterSlot> slot_;
};

class PcapReader : public LoggedAdapter {
 public:
  PcapReader(pjmedia_transport* tp, KS::PCapReader* reader, std::function<std::int64_t()> now_ms)
      : LoggedAdapter(tp, "pcapreader"), reader_(reader), now_ms_(std::move(now_ms)) {
    // Without a reader replay_ stays empty, and on_rx_rtp then lets the network's packets through.
    if (reader_) replay_.emplace(*reader_);
  }
  pjmedia_transport_type type() const override { return PJMEDIA_TRANSPORT_TYPE_REPLAY; }

 protected:
  // With a replay, pkt and size go unused: what the replay hands to the callback goes up through
  // the base class instead.
  void on_rx_rtp(void* pkt, long size) override {
    if (!replay_) {
      pjmedia_transport_adapter::on_rx_rtp(pkt, size);
      return;
    }
    // The network's packet only paces the file's.
    replay_->onNetworkPacket(now_ms_(), [this](const std::uint8_t* p, std::size_t n) {
      pjmedia_transport_adapter::on_rx_rtp(const_cast<std::uint8_t*>(p), long(n));
    });
  }

 private:
  KS::PCapReader* reader_;
  std::function<std::int64_t()> now_ms_;
  std::optional<KS::PCapReplay> replay_;
};

// The steady clock, so that setting the system time does not upset the pacing. Only differences
// between its values have a meaning.
std::int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

pj_status_t pjmedia_transport_pcapsaver_create(pjmedia_endpt* endpt, pjmedia_transport* tp, KS::PCapWriter* writer,
                                               pjmedia_transport** out) {
  // A writer the caller keeps: the slot only refers to it.
  auto slot = std::make_shared<KS::PCapWriterSlot>();
  // The deleter does nothing, so the writer must outlive its use by this layer. With a null writer
  // the slot stays empty: packets are counted and forwarded but not recorded.
  if (writer) slot->set(std::shared_ptr<KS::PCapWriter>(writer, [](KS::PCapWriter*) {}));
  // The shared_ptr argument selects the other overload, which checks the arguments for both.
  return pjmedia_transport_pcapsaver_create(endpt, tp, std::move(slot), out);
}

pj_status_t pjmedia_transport_pcapsaver_create(pjmedia_endpt* endpt, pjmedia_transport* tp,
                                               std::shared_ptr<const KS::PCapWriterSlot> slot, pjmedia_transport** out) {
  PJ_LOG(4, ("transport_pcap", "pjmedia_transport_pcapsaver_create: creating pcapsaver transport\n"));
  if (!endpt || !tp || !out || !slot) return PJ_EINVAL;
  *out = new PcapSaver(tp, std::move(slot));
  PJ_LOG(4, ("transport_pcap", "pjmedia_transport_papsaver_create: pcapsaver transport created\n"));
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_pcapreader_create(pjmedia_endpt* endpt, pjmedia_transport* tp, KS::PCapReader* reader,
                                                pjmedia_transport** out, std::function<std::int64_t()> now_ms) {
  if (!endpt || !tp || !out) return PJ_EINVAL;
  // An empty now_ms selects the steady clock; a caller can pass its own function to control replay
  // time.
  auto* layer = new PcapReader(tp, reader, now_ms ? std::move(now_ms) : monotonicMs);
  *out = layer;
  PJ_LOG(4, (layer->name(), "Created a transport_pcapreader\n"));
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_pcapsaver_get_counts(const pjmedia_transport* tp, pjmedia_pcapsaver_counts* out) {
  if (!out) return PJ_EINVAL;
  // Walks from the given layer inwards and answers for the first saver met. A transport that is
  // not an adapter ends the walk, and out is then left as it was.
  while (tp) {
    if (const auto* saver = dynamic_cast<const PcapSaver*>(tp)) {
      saver->counts(out);
      return PJ_SUCCESS;
    }
    const auto* layer = dynamic_cast<const pjmedia_transport_adapter*>(tp);
    tp = layer ? layer->member() : nullptr;
  }
  return PJ_ENOTFOUND;
}
