/*
 * Protects outgoing RTP and RTCP with libsrtp and turns incoming protected packets back into plain
 * ones. SrtpHelper passes packets through untouched until InitTransformer installs a transformer;
 * after that its overrides route them through the transformer's Protect and Unprotect methods.
 * Init has to succeed before those methods do any work, and the libsrtp session of a direction is
 * opened by the first packet that needs it. Uplink and downlink share no key, counter, session or
 * lock, so sending and receiving do not block each other. Failures come back as result codes or
 * null packets, and the helper folds the transformer's codes into its own smaller set.
 */
#include "voice/protocol/SrtpHelper.h"

#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <mutex>

using Packet::Bytes;

namespace {

// Counted in packets: an SRTP packet whose index trails the newest one by 128 or more is refused
// as too old.
constexpr unsigned long kReplayWindow = 128;
// The SRTP index has 48 bits, a 32-bit rollover counter above the 16-bit sequence number, and the
// SRTCP index has 31, so these limits stop a key before its index can repeat.
constexpr uint64_t kDefaultSrtpLifetime = uint64_t{1} << 48;
constexpr uint64_t kDefaultSrtcpLifetime = uint64_t{1} << 31;
// Tag and MKI room, and the SRTCP index word.
constexpr int kSrtcpTrailer = SRTP_MAX_TRAILER_LEN + 4;

// libsrtp's global state is started once for the process and left running: another
// part of the process (a media stack, a host's SRTP elements) may share the library, and a
// shutdown would pull its state from under their sessions. srtp_init refuses a second
// start with bad_param, which means the library is up already.
bool StartLibrary() {
  // The initialiser of a function-local static runs once even when threads race here; late callers
  // wait for it. A failure is kept as well, so srtp_init is not tried again.
  static const bool started = [] {
    srtp_err_status_t status = srtp_init();
    return status == srtp_err_status_ok || status == srtp_err_status_bad_param;
  }();
  return started;
}

// Leaves profile unset for an unknown suite, so the result has to be tested before profile is
// read.
bool ProfileOf(uint32_t suite, srtp_profile_t& profile) {
  switch (suite) {
    case 1: profile = srtp_profile_null_sha1_80; return true;
    case 2: profile = srtp_profile_aes128_cm_sha1_80; return true;
    case 3: profile = srtp_profile_aes128_cm_sha1_32; return true;
    default: return false;
  }
}

uint64_t LifetimeOr(uint64_t lifetime, uint64_t fallback) { return lifetime == 0 ? fallback : lifetime; }

}  // namespace

// Everything one direction needs. The used counters cover the whole session, whatever the number
// of SSRCs in it, and are compared with the lifetimes before a packet is handed to libsrtp.
struct SrtpTransformer::Direction {
  std::mutex lock;  // one libsrtp session is never used by two threads at once
  // Master key followed by salt. OpenSession puts a raw pointer to these bytes into the policy, so
  // they live beside it.
  Bytes key;
  uint64_t srtpLifetime = 0;
  uint64_t srtcpLifetime = 0;
  uint64_t srtpUsed = 0;
  uint64_t srtcpUsed = 0;
  srtp_t session = nullptr;
  srtp_policy_t policy{};
};

// The table is indexed by SrtpTransformer::Result, so its order has to follow the enum: 10 gives
// the uplink expiry text, while -1 or 20 falls outside the 20 entries and gets the fallback.
const char* SrtpTransformer::ResultName(int32_t code) {
  static const char* const kNames[] = {
      "Call was successful",
      "Transformer not initialize",
      "Invalid Crypto type",
      "Invalid downlink master key",
      "Invalid uplink master key",
      "Cannot create srtp session",
      "Srtp packet corrupted",
      "Srtcp packet corrupted",
      "Rtp packet corrupted",
      "Rtcp packet corrupted",
      "Uplink key expired. Can't use key any more",
      "Error protecting data",
      "Invalid srtp context",
      "Error unprotecting data",
      "Error unprotecting data. Bad index or index too old",
      "Downlink key expired. Can't use key any more",
      "Error while shutdown libsrtp library",
      "Error while shutdown libsrtp library",
      "Invalid parameter",
      "An unknown error occurred",
  };
  if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return "Unknown error occurred";
  return kNames[code];
}

SrtpTransformer::SrtpTransformer() : uplink_(std::make_unique<Direction>()), downlink_(std::make_unique<Direction>()) {}

// Takes no lock, so no other thread may still be inside a protect or unprotect call. The sessions
// are released but the library itself keeps running.
SrtpTransformer::~SrtpTransformer() {
  for (Direction* d : {uplink_.get(), downlink_.get()}) {
    if (d->session != nullptr) srtp_dealloc(d->session);
    d->session = nullptr;
    std::fill(d->key.begin(), d->key.end(), 0);
  }
  initialised_ = false;
}

// Suite and both keys are checked before anything is stored, so a rejected argument leaves the
// object as it was. For AES-128 the length must be 16 key bytes plus 14 salt bytes, 30 in all; a
// bare 16-byte key is refused.
int32_t SrtpTransformer::Init(uint32_t suite, const SrtpMasterKey& downlink, const SrtpMasterKey& uplink) {
  srtp_profile_t profile;
  if (suite == 0 || suite > 3 || !ProfileOf(suite, profile)) return kInvalidCrypto;
  // Every suite reads key and salt of the profile's length, suite 1 included.
  const uint32_t required =
      srtp_profile_get_master_key_length(profile) + srtp_profile_get_master_salt_length(profile);
  if (uplink.key == nullptr || uplink.length != required) return kInvalidUplinkKey;
  if (downlink.key == nullptr || downlink.length != required) return kInvalidDownlinkKey;
  suite_ = suite;
  profile_ = profile;
  uplink_->key.assign(uplink.key, uplink.key + uplink.length);
  uplink_->srtpLifetime = LifetimeOr(uplink.srtpLifetime, kDefaultSrtpLifetime);
  uplink_->srtcpLifetime = LifetimeOr(uplink.srtcpLifetime, kDefaultSrtcpLifetime);
  downlink_->key.assign(downlink.key, downlink.key + downlink.length);
  downlink_->srtpLifetime = LifetimeOr(downlink.srtpLifetime, kDefaultSrtpLifetime);
  downlink_->srtcpLifetime = LifetimeOr(downlink.srtcpLifetime, kDefaultSrtcpLifetime);
  // These lengths tell the packet parsers where the tag begins, so they must agree with the
  // policies set in OpenSession. Suite 3 shortens the SRTP tag to 32 bits, but SRTCP keeps its
  // 80-bit tag.
  rtpTagLength_ = suite == 3 ? 4 : 10;
  rtcpTagLength_ = 10;
  if (!initialised_) {
    if (!StartLibrary()) return kShutdownFailed;
    initialised_ = true;
  }
  return kSuccess;
}

// The caller holds the direction's lock.
int32_t SrtpTransformer::OpenSession(Direction& d, bool outbound) {
  if (d.session != nullptr) return kSuccess;
  // Policy fields that are not set below must reach srtp_create as zero.
  std::memset(&d.policy, 0, sizeof d.policy);
  auto profile = static_cast<srtp_profile_t>(profile_);
  if (srtp_crypto_policy_set_from_profile_for_rtp(&d.policy.rtp, profile) != srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&d.policy.rtcp, profile) != srtp_err_status_ok)
    return kCannotCreateSession;
  // A wildcard policy: libsrtp sets up a stream with its own index and replay state for each new
  // SSRC it meets, so no SSRC has to be known in advance.
  d.policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  d.policy.key = d.key.data();
  d.policy.window_size = kReplayWindow;
  // Protecting the same sequence number twice for one SSRC is refused and surfaces as
  // kProtectFailed; a repeated index would reuse the keystream.
  d.policy.allow_repeat_tx = 0;
  d.policy.next = nullptr;
  srtp_t session = nullptr;
  if (srtp_create(&session, &d.policy) != srtp_err_status_ok) {
    if (session != nullptr) srtp_dealloc(session);
    return kCannotCreateSession;
  }
  d.session = session;
  return kSuccess;
}

// Encodes the packet, lets libsrtp encrypt it in place and parses the result into a new SRTP
// object. out is assigned as the last step, so it is untouched on failure.
int32_t SrtpTransformer::ProtectRtp(const Packet::RTP* packet, std::unique_ptr<Packet::SRTP>& out) {
  if (!initialised_) return kNotInitialized;
  if (packet == nullptr) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(uplink_->lock);
  if (OpenSession(*uplink_, true) != kSuccess) return kCannotCreateSession;
  try {
    // With a lifetime of 3, three packets pass and the fourth is refused.
    if (uplink_->srtpUsed >= uplink_->srtpLifetime) return kUplinkKeyExpired;
    // Encode a copy: the caller's packet stays as it was.
    Packet::RTP copy;
    copy.CopyFields(*packet);
    Bytes bytes = copy.Encode();
    if (bytes.size() > static_cast<size_t>(INT_MAX - SRTP_MAX_TRAILER_LEN)) return kRtpCorrupted;
    int length = static_cast<int>(bytes.size());
    // srtp_protect appends the tag behind the payload, so the buffer must be larger than length
    // says. length comes back as the real size: 172 bytes become 182 under suite 2 and 176 under
    // suite 3.
    bytes.resize(bytes.size() + SRTP_MAX_TRAILER_LEN);
    srtp_err_status_t status = srtp_protect(uplink_->session, bytes.data(), &length);
    if (status == srtp_err_status_key_expired) return kUplinkKeyExpired;
    if (status != srtp_err_status_ok) return kProtectFailed;
    ++uplink_->srtpUsed;
    out = std::make_unique<Packet::SRTP>(bytes.data(), static_cast<size_t>(length), rtpTagLength_);
  } catch (...) {
    // Also reached when encoding, allocating or parsing the protected bytes throws, so no
    // exception leaves this method.
    return kRtpCorrupted;
  }
  return kSuccess;
}

// Same path as ProtectRtp with the SRTCP counter and lifetime, so RTCP traffic does not use up the
// RTP allowance.
int32_t SrtpTransformer::ProtectRtcp(const Packet::RTCP* packet, std::unique_ptr<Packet::SRTCP>& out) {
  if (!initialised_) return kNotInitialized;
  if (packet == nullptr) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(uplink_->lock);
  if (OpenSession(*uplink_, true) != kSuccess) return kCannotCreateSession;
  try {
    if (uplink_->srtcpUsed >= uplink_->srtcpLifetime) return kUplinkKeyExpired;
    // RTCP's encoding only reads the elements (and stamps the SSRC the packet was made for).
    Bytes bytes = const_cast<Packet::RTCP*>(packet)->Encode();
    if (bytes.size() > static_cast<size_t>(INT_MAX - kSrtcpTrailer)) return kRtcpCorrupted;
    int length = static_cast<int>(bytes.size());
    // SRTCP adds its index word as well as the tag: with a 10-byte tag, a 28-byte report grows to
    // 42 bytes.
    bytes.resize(bytes.size() + kSrtcpTrailer);
    srtp_err_status_t status = srtp_protect_rtcp(uplink_->session, bytes.data(), &length);
    if (status == srtp_err_status_key_expired) return kUplinkKeyExpired;
    if (status != srtp_err_status_ok) return kProtectFailed;
    ++uplink_->srtcpUsed;
    out = std::make_unique<Packet::SRTCP>(bytes.data(), static_cast<size_t>(length), rtcpTagLength_);
  } catch (...) {
    return kRtcpCorrupted;
  }
  return kSuccess;
}

// Checks the structure, then authenticates and decrypts, then parses the plain RTP.
int32_t SrtpTransformer::UnprotectRtp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTP>& out) {
  if (!initialised_) return kNotInitialized;
  if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX)) return kInvalidParameter;
  try {
    // Built just for the checks in its constructor and dropped at once. Malformed input is turned
    // away before the lock is taken or a session opened.
    Packet::SRTP structure(data, size, rtpTagLength_);
  } catch (const Packet::Exception&) {
    return kSrtpCorrupted;
  }
  std::lock_guard<std::mutex> lock(downlink_->lock);
  if (OpenSession(*downlink_, false) != kSuccess) return kCannotCreateSession;
  if (downlink_->srtpUsed >= downlink_->srtpLifetime) return kDownlinkKeyExpired;
  // srtp_unprotect works in place and the caller's data is const, so it gets a copy.
  Bytes bytes(data, data + size);
  int length = static_cast<int>(size);
  srtp_err_status_t status = srtp_unprotect(downlink_->session, bytes.data(), &length);
  // A packet seen before and one behind the replay window share this code, which keeps them apart
  // from a failed tag check, reported as kUnprotectFailed.
  if (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old) return kBadIndex;
  if (status == srtp_err_status_key_expired) return kDownlinkKeyExpired;
  if (status != srtp_err_status_ok) return kUnprotectFailed;
  // Counted as soon as libsrtp accepts the packet, even if the RTP parse below then fails.
  ++downlink_->srtpUsed;
  try {
    out = std::make_unique<Packet::RTP>(bytes.data(), static_cast<size_t>(length));
  } catch (const Packet::Exception&) {
    // Authentic, but not a valid RTP packet inside.
    return kUnprotectFailed;
  }
  return kSuccess;
}

// The RTCP counterpart of UnprotectRtp, under the same downlink lock and session but with its own
// counter.
int32_t SrtpTransformer::UnprotectRtcp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTCP>& out) {
  if (!initialised_) return kNotInitialized;
  if (data == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX)) return kInvalidParameter;
  try {
    Packet::SRTCP structure(data, size, rtcpTagLength_);
  } catch (const Packet::Exception&) {
    return kSrtcpCorrupted;
  }
  std::lock_guard<std::mutex> lock(downlink_->lock);
  if (OpenSession(*downlink_, false) != kSuccess) return kCannotCreateSession;
  if (downlink_->srtcpUsed >= downlink_->srtcpLifetime) return kDownlinkKeyExpired;
  Bytes bytes(data, data + size);
  int length = static_cast<int>(size);
  // length shrinks by the tag and the index word, so a 42-byte packet with a 10-byte tag leaves 28
  // bytes to parse.
  srtp_err_status_t status = srtp_unprotect_rtcp(downlink_->session, bytes.data(), &length);
  if (status == srtp_err_status_replay_fail || status == srtp_err_status_replay_old) return kBadIndex;
  if (status == srtp_err_status_key_expired) return kDownlinkKeyExpired;
  if (status != srtp_err_status_ok) return kUnprotectFailed;
  ++downlink_->srtcpUsed;
  try {
    out = std::make_unique<Packet::RTCP>(bytes.data(), static_cast<size_t>(length));
  } catch (const Packet::Exception&) {
    return kUnprotectFailed;
  }
  return kSuccess;
}

// ---- SrtpHelper ----

const char* SrtpHelper::ResultName(int32_t code) {
  // Follows SrtpHelper::Result, whose numbers differ from the transformer's: an invalid downlink
  // key is 2 here and 3 there. Codes of one enum must not be looked up in the other's table.
  static const char* const kNames[] = {
      "Call was successful",         "Invalid Crypto Suite type",          "Invalid downlink master key",
      "Invalid uplink master key",   "Cannot initialize srtp transformer", "Invalid parameter",
  };
  if (code < 0 || code >= static_cast<int32_t>(std::size(kNames))) return "An unknown error occurred";
  return kNames[code];
}

SrtpHelper::~SrtpHelper() { transformer_.reset(); }

// Prepares a fresh transformer and installs it after Init succeeds, so a failed call keeps the one
// in use. A successful call replaces it along with its sessions and counters. transformer_ has no
// lock, so this must not overlap with packet calls.
int32_t SrtpHelper::InitTransformer(const SrtpConfig& config) {
  if (config.uplink == nullptr || config.uplink->key == nullptr) return kInvalidUplinkKey;
  if (config.downlink == nullptr || config.downlink->key == nullptr) return kInvalidDownlinkKey;
  auto transformer = std::make_unique<SrtpTransformer>();
  // Init takes the downlink key before the uplink key. Both are dereferenced here, which is why
  // the pointers are tested first.
  switch (transformer->Init(config.cryptoSuite, *config.downlink, *config.uplink)) {
    case SrtpTransformer::kSuccess: break;
    case SrtpTransformer::kInvalidCrypto: return kInvalidCryptoSuite;
    case SrtpTransformer::kInvalidDownlinkKey: return kInvalidDownlinkKey;
    case SrtpTransformer::kInvalidUplinkKey: return kInvalidUplinkKey;
    default: return kCannotInitialize;
  }
  transformer_ = std::move(transformer);
  return kSuccess;
}

std::ostream& SrtpHelper::Dump(std::ostream& out, const std::string& prefix) {
  RtpHelper::Dump(out, prefix);
  out << prefix << "Security enabled: " << (transformer_ ? 1 : 0) << "\n";
  return out;
}

// Returns null when protection fails instead of falling back to the clear packet, so callers must
// be ready for a null result.
std::unique_ptr<Packet::RTP> SrtpHelper::TransformRtp(std::unique_ptr<Packet::RTP> packet) {
  if (!transformer_ || !packet) return packet;
  std::unique_ptr<Packet::SRTP> protectedPacket;
  if (transformer_->ProtectRtp(packet.get(), protectedPacket) != SrtpTransformer::kSuccess) return nullptr;
  return protectedPacket;
}

// Shared by BuildBye and TransformRtcp, with the same rule as TransformRtp: pass through without a
// transformer, null on failure.
std::unique_ptr<Packet::RTCP> SrtpHelper::Protect(std::unique_ptr<Packet::RTCP> packet) {
  if (!transformer_ || !packet) return packet;
  std::unique_ptr<Packet::SRTCP> protectedPacket;
  if (transformer_->ProtectRtcp(packet.get(), protectedPacket) != SrtpTransformer::kSuccess) return nullptr;
  return protectedPacket;
}

std::unique_ptr<Packet::RTCP> SrtpHelper::BuildBye(const std::string& reason) {
  return Protect(RtpHelper::BuildBye(reason));
}

std::unique_ptr<Packet::RTCP> SrtpHelper::TransformRtcp(std::unique_ptr<Packet::RTCP> packet) {
  return Protect(std::move(packet));
}

// Every transformer failure becomes kInvalidPacket, so a replay, an expired key and a bad tag look
// alike to the caller. The codes are qualified because SrtpHelper has a Result enum of its own
// that hides the base one.
int32_t SrtpHelper::ParseRtp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTP>& out) {
  if (!transformer_) return RtpHelper::ParseRtp(data, size, out);
  return transformer_->UnprotectRtp(data, size, out) == SrtpTransformer::kSuccess ? RtpHelper::kSuccess
                                                                                   : RtpHelper::kInvalidPacket;
}

int32_t SrtpHelper::ParseRtcp(const uint8_t* data, size_t size, std::unique_ptr<Packet::RTCP>& out) {
  if (!transformer_) return RtpHelper::ParseRtcp(data, size, out);
  return transformer_->UnprotectRtcp(data, size, out) == SrtpTransformer::kSuccess ? RtpHelper::kSuccess
                                                                                    : RtpHelper::kInvalidPacket;
}
