/*
 * Encrypts and authenticates RTP and RTCP with libsrtp, using keys exchanged in SDP crypto
 * attributes. encode_sdp writes the layer's own random key into the media line; media_start finds
 * the far end's key and starts one Session for sending and one for receiving. From then on send
 * protects a copy of each packet before the member gets it, and receive checks and decrypts before
 * anything goes up. Without a running session packets are stopped in both directions rather than
 * passed in clear. Each Session has its own lock, so keys can change while packets flow.
 */
#include "pjmedia/transport_srtp.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pj/log.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kSender = "transport_srtp";
constexpr std::size_t kKeyLength = 30;  // 128-bit master key and 112-bit salt
// The order matters: entry 0 is the suite an offer names, and Session::start compares with entry 1
// to choose the shorter tag.
constexpr const char* kSuites[] = {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"};

bool supportedSuite(const std::string& suite) {
  for (const char* s : kSuites)
    if (suite == s) return true;
  return false;
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock adds: 30
  // key bytes need 40 + 1.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
}

void libraryStarted() {
  static std::once_flag once;
  // srtp_init serves the whole process, so layers created at the same time must not each run it.
  std::call_once(once, [] {
    if (srtp_init() != srtp_err_status_ok) PJ_LOG(1, (kSender, "SRTP library could not start"));
  });
}

// Protection in one direction; null until keyed.
class Session {
 public:
  ~Session() { reset(); }
  // key must hold 30 bytes, because libsrtp reads key and salt through a bare pointer. localKey_
  // and the parser's result both have that length.
  bool start(const std::string& suite, const std::string& key, bool outbound) {
    std::lock_guard lock(lock_);
    resetLocked();
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    if (suite == kSuites[1]) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    }
    // The _32 suite shortens the tag of RTP only; RTCP keeps the 80-bit tag with either suite.
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    // The wildcard lets one session serve every SSRC in its direction.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    std::vector<unsigned char> material(key.begin(), key.end());
    policy.key = material.data();
    // The replay window: packets may arrive out of order by up to about this many before they are
    // refused as too old.
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;  // a packet sent again (a retransmission) is protected again
    policy.next = nullptr;
    return srtp_create(&session_, &policy) == srtp_err_status_ok;
  }
  void reset() {
    std::lock_guard lock(lock_);
    resetLocked();
  }
  // In place; false when the packet is not to go on (no keys, or it failed the check).
  bool protect(std::vector<unsigned char>& packet, int* length, bool rtcp) {
    std::lock_guard lock(lock_);
    if (!session_) return false;
    // The tag is written behind the packet, so the buffer needs SRTP_MAX_TRAILER_LEN bytes beyond
    // *length. The new size comes back in *length: 172 bytes of RTP become 182 with an 80-bit tag.
    return (rtcp ? srtp_protect_rtcp(session_, packet.data(), length)
                 : srtp_protect(session_, packet.data(), length)) == srtp_err_status_ok;
  }
  // Works in the caller's buffer and sets *length to what remains without the tag.
  bool unprotect(void* packet, int* length, bool rtcp) {
    std::lock_guard lock(lock_);
    if (!session_) return false;
    return (rtcp ? srtp_unprotect_rtcp(session_, packet, length) : srtp_unprotect(session_, packet, length)) ==
           srtp_err_status_ok;
  }

 private:
  void resetLocked() {
    if (session_) srtp_dealloc(session_);
    session_ = nullptr;
  }
  std::mutex lock_;
  srtp_t session_ = nullptr;
};

class SrtpLayer : public pjmedia_transport_adapter {
 public:
  explicit SrtpLayer(pjmedia_transport* member) : pjmedia_transport_adapter(member, true) {
    libraryStarted();
    unsigned char bytes[kKeyLength];
    // One key for the life of the layer, named in each offer and answer. If the random source
    // fails, keyed_ is false and encode_sdp refuses to write a key.
    keyed_ = RAND_bytes(bytes, sizeof bytes) == 1;
    localKey_.assign(reinterpret_cast<char*>(bytes), sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
  }
  ~SrtpLayer() override {
    stopSessions();
    OPENSSL_cleanse(localKey_.data(), localKey_.size());
  }

  pjmedia_transport_type type() const override { return PJMEDIA_TRANSPORT_TYPE_SRTP; }

  pj_status_t encode_sdp(pjmedia_sdp_session* local, unsigned index, const pjmedia_sdp_session* remote) override {
    if (pj_status_t st = pjmedia_transport_adapter::encode_sdp(local, index, remote)) return st;
    if (!local || index >= local->media.size()) return PJ_EINVAL;
    pjmedia_sdp_media& line = local->media[index];
    // Port 0 marks a refused or disabled media line, which needs no key.
    if (line.desc.port == 0) return PJ_SUCCESS;
    if (!keyed_) {
      PJ_LOG(1, (kSender, "No key for the SRTP media line %u", index));
      return PJ_ENOTSUP;
    }
    unsigned tag = 1;
    std::string suite = kSuites[0];
    if (remote) {
      // Answering: the far end's choice of tag and suite.
      pjmedia_srtp_crypto theirs;
      // The first attribute with a supported suite is taken, so the offerer's order of preference
      // decides.
      if (index >= remote->media.size() || !usableCrypto(remote->media[index], &theirs)) {
        PJ_LOG(2, (kSender, "The offer's media line %u names no usable SRTP key", index));
        return PJ_ENOTSUP;
      }
      // An answer repeats the tag of the line it accepts; the offerer pairs the keys by it.
      tag = theirs.tag;
      suite = theirs.suite;
    }
    if (line.desc.transport == "RTP/AVP") line.desc.transport = "RTP/SAVP";
    else if (line.desc.transport == "RTP/AVPF") line.desc.transport = "RTP/SAVPF";
    // Removed first, so that encoding the same session again does not leave two keys on the line.
    pjmedia_sdp_attr_remove_all(line.attr, "crypto");
    line.attr.push_back({"crypto", std::to_string(tag) + " " + suite + " inline:" + base64(localKey_), true});
    return PJ_SUCCESS;
  }

  pj_status_t media_start(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                          unsigned index) override {
    // The member starts first. Its status is returned only if keying succeeds; otherwise
    // PJ_ENOTSUP takes its place.
    const pj_status_t st = pjmedia_transport_adapter::media_start(local, remote, index);
    pjmedia_srtp_crypto ours, theirs;
    if (index >= local.media.size() || index >= remote.media.size() || !usableCrypto(local.media[index], &ours)) {
      stopSessions();
      PJ_LOG(1, (kSender, "Media line %u carries no SRTP key of ours: nothing is sent", index));
      return PJ_ENOTSUP;
    }
    bool found = false;
    for (const pjmedia_sdp_attr& a : remote.media[index].attr) {
      // Tag and suite must both match our own line: if ours has tag 1 and the _80 suite, a line
      // with tag 2 or the _32 suite is passed over.
      if (a.name == "crypto" && pjmedia_srtp_crypto_parse(a.value, &theirs) && theirs.tag == ours.tag &&
          theirs.suite == ours.suite) {
        found = true;
        break;
      }
    }
    if (!found) {
      stopSessions();
      PJ_LOG(1, (kSender, "The far end's media line %u names no matching SRTP key: nothing is sent", index));
      return PJ_ENOTSUP;
    }
    // A renegotiation that keeps both keys keeps the sessions: started again, the packet
    // index would begin anew and repeat key streams already used.
    if (started_ && theirs.key == remoteKey_ && theirs.suite == suite_) {
      OPENSSL_cleanse(theirs.key.data(), theirs.key.size());
      return st;
    }
    stopSessions();
    // Our key protects what we send, the far end's opens what we receive. If either session fails
    // both are stopped, so no half-keyed state remains.
    if (!tx_.start(ours.suite, localKey_, true) || !rx_.start(theirs.suite, theirs.key, false)) {
      stopSessions();
      PJ_LOG(1, (kSender, "SRTP session of media line %u could not start", index));
      return PJ_ENOTSUP;
    }
    started_ = true;
    suite_ = theirs.suite;
    remoteKey_ = std::move(theirs.key);
    return st;
  }

  pj_status_t media_stop() override {
    // Done before the member stops, so that nothing more passes through this layer meanwhile.
    stopSessions();
    return pjmedia_transport_adapter::media_stop();
  }

  pj_status_t send_rtp(const void* pkt, size_t size) override { return send(pkt, size, false, nullptr); }
  pj_status_t send_rtcp(const void* pkt, size_t size) override { return send(pkt, size, true, nullptr); }
  pj_status_t send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) override {
    return send(pkt, size, true, addr);
  }

 protected:
  void on_rx_rtp(void* pkt, long size) override { receive(pkt, size, false); }
  void on_rx_rtcp(void* pkt, long size) override { receive(pkt, size, true); }

 private:
  // started_ and remoteKey_ are cleared along with the sessions, because media_start judges by
  // them whether running sessions can stay.
  void stopSessions() {
    tx_.reset();
    rx_.reset();
    started_ = false;
    OPENSSL_cleanse(remoteKey_.data(), remoteKey_.size());
    remoteKey_.clear();
  }

  static bool usableCrypto(const pjmedia_sdp_media& line, pjmedia_srtp_crypto* out) {
    for (const pjmedia_sdp_attr& a : line.attr)
      if (a.name == "crypto" && pjmedia_srtp_crypto_parse(a.value, out)) return true;
    return false;
  }

  pj_status_t send(const void* pkt, size_t size, bool rtcp, const pj_sockaddr* addr) {
    // The limit keeps the packet and its trailer within 65535 bytes.
    if (!pkt || size == 0 || size > 65535 - SRTP_MAX_TRAILER_LEN) return PJ_EINVAL;
    // A copy, because pkt is const and protection both changes and lengthens the packet.
    std::vector<unsigned char> packet(size + SRTP_MAX_TRAILER_LEN);
    std::memcpy(packet.data(), pkt, size);
    int length = static_cast<int>(size);
    // A missing session or a failed protect ends here, so the packet does not go out in clear.
    if (!tx_.protect(packet, &length, rtcp)) return PJ_EINVALIDOP;
    if (!rtcp) return pjmedia_transport_adapter::send_rtp(packet.data(), static_cast<size_t>(length));
    return addr ? pjmedia_transport_adapter::send_rtcp2(addr, packet.data(), static_cast<size_t>(length))
                : pjmedia_transport_adapter::send_rtcp(packet.data(), static_cast<size_t>(length));
  }

  void receive(void* pkt, long size, bool rtcp) {
    // Zero and negative sizes stop here too and are not handed up.
    if (!pkt || size <= 0 || size > 65535) return;
    int length = static_cast<int>(size);
    // A packet that fails the check (or comes before the keys) is dropped.
    if (!rx_.unprotect(pkt, &length, rtcp)) return;
    if (rtcp) pjmedia_transport_adapter::on_rx_rtcp(pkt, length);
    else pjmedia_transport_adapter::on_rx_rtp(pkt, length);
  }

  bool keyed_ = false;
  bool started_ = false;  // sessions keyed by the last negotiation (media_start runs on one thread)
  std::string localKey_, remoteKey_, suite_;
  Session tx_, rx_;
};

}  // namespace

bool pjmedia_srtp_crypto_parse(const std::string& value, pjmedia_srtp_crypto* out) {
  // "<tag> <suite> inline:<base64 key>[|lifetime][|MKI:length] [session parameters]"
  std::size_t at = 0;
  unsigned tag = 0;
  bool digits = false;
  while (at < value.size() && value[at] >= '0' && value[at] <= '9' && tag < 1000000000u) {
    tag = tag * 10 + static_cast<unsigned>(value[at++] - '0');
    digits = true;
  }
  if (!digits || at >= value.size() || value[at] != ' ') return false;
  const std::size_t suiteEnd = value.find(' ', ++at);
  if (suiteEnd == std::string::npos) return false;
  const std::string suite = value.substr(at, suiteEnd - at);
  if (!supportedSuite(suite)) return false;
  at = suiteEnd + 1;
  // suiteEnd is a valid index, so at is at most value.size() and compare cannot throw, even if the
  // text ends right after the suite.
  if (value.compare(at, 7, "inline:") != 0) return false;
  at += 7;
  const std::size_t keyEnd = value.find_first_of("| ;", at);
  const std::string encoded = value.substr(at, keyEnd == std::string::npos ? std::string::npos : keyEnd - at);
  // A master key identifier is not used here: such a key is not taken.
  if (keyEnd != std::string::npos && value[keyEnd] == '|') {
    const std::size_t params = value.find(' ', keyEnd);
    const std::string rest = value.substr(keyEnd, params == std::string::npos ? std::string::npos : params - keyEnd);
    // In "|2^20|1:4" the colon belongs to the key identifier and its length. "|2^20" alone is a
    // lifetime, which is accepted and ignored.
    if (rest.find(':') != std::string::npos) return false;
  }
  // 30 bytes make exactly 40 base64 characters without padding.
  if (encoded.size() != 40) return false;
  unsigned char decoded[32];
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(encoded.data()), 40) != 30) return false;
  // out is written only after every check has passed, so a failed parse leaves it unchanged.
  out->tag = tag;
  out->suite = suite;
  out->key.assign(reinterpret_cast<char*>(decoded), kKeyLength);
  OPENSSL_cleanse(decoded, sizeof decoded);
  return true;
}

pj_status_t pjmedia_transport_srtp_create(pjmedia_transport* member, pjmedia_transport** out) {
  if (!member || !out) return PJ_EINVAL;
  *out = new SrtpLayer(member);
  return PJ_SUCCESS;
}
