// STUN message codec.
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0|     STUN Message Type     |         Message Length        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         Magic Cookie                          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     Transaction ID (96 bits)                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Type                  |            Length             |  attributes,
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+  each padded
//  |                         Value (variable)                ....     to four bytes
#include <pjnath/errno.h>
#include <pjnath/stun_msg.h>

#include "wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

using namespace pjnath_wire;

namespace {

// Size of the type and length fields in front of each value. The length field on the wire counts
// neither these four bytes nor the padding.
constexpr unsigned kAttrHeader = 4;
constexpr unsigned kIntegritySize = 20;
constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// Longest texts RFC 5389 allows: USERNAME below 513 bytes, the others 763.
constexpr unsigned kMaxUsername = 512;
constexpr unsigned kMaxText = 763;

// One row ties a type number to its printable name and to the kind that selects the wire layout in
// decodeValue, valueSize and encodeValue.
struct AttrInfo {
    std::uint16_t type;
    const char *name;
    pj_stun_attr_kind kind;
};

// An attribute with an existing layout needs just a row here; a new layout also needs a case in
// the three switches over the kind. A type without a row is handled as Raw, and decoding also
// reports it in unknown_required if it is below 0x8000.
constexpr AttrInfo kAttrs[] = {
    {PJ_STUN_ATTR_MAPPED_ADDR, "MAPPED-ADDRESS", pj_stun_attr_kind::Address},
    {PJ_STUN_ATTR_USERNAME, "USERNAME", pj_stun_attr_kind::Raw},
    {PJ_STUN_ATTR_MESSAGE_INTEGRITY, "MESSAGE-INTEGRITY", pj_stun_attr_kind::Integrity},
    {PJ_STUN_ATTR_ERROR_CODE, "ERROR-CODE", pj_stun_attr_kind::ErrorCode},
    {PJ_STUN_ATTR_UNKNOWN_ATTRIBUTES, "UNKNOWN-ATTRIBUTES", pj_stun_attr_kind::UnknownList},
    {PJ_STUN_ATTR_CHANNEL_NUMBER, "CHANNEL-NUMBER", pj_stun_attr_kind::Top16},
    {PJ_STUN_ATTR_LIFETIME, "LIFETIME", pj_stun_attr_kind::Uint32},
    {PJ_STUN_ATTR_XOR_PEER_ADDR, "XOR-PEER-ADDRESS", pj_stun_attr_kind::XorAddress},
    {PJ_STUN_ATTR_DATA, "DATA", pj_stun_attr_kind::Raw},
    {PJ_STUN_ATTR_REALM, "REALM", pj_stun_attr_kind::Raw},
    {PJ_STUN_ATTR_NONCE, "NONCE", pj_stun_attr_kind::Raw},
    {PJ_STUN_ATTR_XOR_RELAYED_ADDR, "XOR-RELAYED-ADDRESS", pj_stun_attr_kind::XorAddress},
    {PJ_STUN_ATTR_REQ_ADDR_TYPE, "REQUESTED-ADDRESS-FAMILY", pj_stun_attr_kind::Top8},
    {PJ_STUN_ATTR_EVEN_PORT, "EVEN-PORT", pj_stun_attr_kind::EvenPort},
    {PJ_STUN_ATTR_REQ_TRANSPORT, "REQUESTED-TRANSPORT", pj_stun_attr_kind::Top8},
    {PJ_STUN_ATTR_DONT_FRAGMENT, "DONT-FRAGMENT", pj_stun_attr_kind::Empty},
    {PJ_STUN_ATTR_XOR_MAPPED_ADDR, "XOR-MAPPED-ADDRESS", pj_stun_attr_kind::XorAddress},
    {PJ_STUN_ATTR_RESERVATION_TOKEN, "RESERVATION-TOKEN", pj_stun_attr_kind::Uint64},
    {PJ_STUN_ATTR_PRIORITY, "PRIORITY", pj_stun_attr_kind::Uint32},
    {PJ_STUN_ATTR_USE_CANDIDATE, "USE-CANDIDATE", pj_stun_attr_kind::Empty},
    {PJ_STUN_ATTR_SOFTWARE, "SOFTWARE", pj_stun_attr_kind::Raw},
    {PJ_STUN_ATTR_ALTERNATE_SERVER, "ALTERNATE-SERVER", pj_stun_attr_kind::Address},
    {PJ_STUN_ATTR_FINGERPRINT, "FINGERPRINT", pj_stun_attr_kind::Uint32},
    {PJ_STUN_ATTR_ICE_CONTROLLED, "ICE-CONTROLLED", pj_stun_attr_kind::Uint64},
    {PJ_STUN_ATTR_ICE_CONTROLLING, "ICE-CONTROLLING", pj_stun_attr_kind::Uint64},
    {X_TURN_NODEID, "X_TURN_NODEID", pj_stun_attr_kind::Uint32},
};

// A null result is how pj_stun_msg_decode tells an unknown type from a known one whose kind is
// Raw.
const AttrInfo *infoOf(std::uint16_t type) {
    for (const AttrInfo &a : kAttrs)
        if (a.type == type) return &a;
    return nullptr;
}

// The limit for Raw values, applied both when decoding and when encoding. 0xFFFF is the largest
// number the length field can hold, so the default adds no limit of its own.
unsigned maxTextLen(std::uint16_t type) {
    switch (type) {
    case PJ_STUN_ATTR_USERNAME: return kMaxUsername;
    case PJ_STUN_ATTR_REALM:
    case PJ_STUN_ATTR_NONCE:
    case PJ_STUN_ATTR_SOFTWARE: return kMaxText;
    default: return 0xFFFF;
    }
}

// XOR pad of addresses: the cookie, then (IPv6) the transaction id.
std::array<std::uint8_t, 16> xorPad(const std::uint8_t *tsxId) {
    std::array<std::uint8_t, 16> pad{};
    put32(pad.data(), PJ_STUN_MAGIC);
    std::memcpy(pad.data() + 4, tsxId, PJ_STUN_TSX_ID_SIZE);
    return pad;
}

//  |0 0 0 0 0 0 0 0|    Family     |           Port                |
//  |                 Address (32 bits or 128 bits)                 |
pj_status_t decodeAddr(const std::uint8_t *p, unsigned len, bool xored, const std::uint8_t *tsxId, pj_sockaddr *out) {
    // The family byte and the port may be read only after these four bytes are known to exist.
    if (len < 4) return PJNATH_ESTUNINATTRLEN;
    std::uint8_t family = p[1];
    // Family 1 is IPv4 with 4 + 4 = 8 bytes, family 2 is IPv6 with 4 + 16 = 20. The length has to
    // match exactly, which keeps the copy loops below inside the value.
    unsigned want = family == 1 ? 8 : family == 2 ? 20 : 0;
    if (want == 0) return PJNATH_EINVAF;
    if (len != want) return PJNATH_ESTUNINATTRLEN;
    auto pad = xorPad(tsxId);
    std::uint16_t port = get16(p + 2);
    std::memset(out, 0, sizeof(*out));
    // The port is XORed with the upper half of the cookie, 0x2112. Port 3478 (0x0D96) therefore
    // travels as 0x2C84, and the same XOR turns it back.
    if (xored) port ^= static_cast<std::uint16_t>(PJ_STUN_MAGIC >> 16);
    if (family == 1) {
        std::uint8_t a[4];
        // The XOR runs byte by byte in wire order, so the result is already in the network order
        // that sin_addr holds.
        for (int i = 0; i < 4; ++i) a[i] = p[4 + i] ^ (xored ? pad[i] : 0);
        out->ipv4.sin_family = AF_INET;
        std::memcpy(&out->ipv4.sin_addr, a, 4);
    } else {
        std::uint8_t a[16];
        // Bytes 4 to 15 of the pad are the transaction id, so an IPv6 address comes out right only
        // with the id of the message that carried it.
        for (int i = 0; i < 16; ++i) a[i] = p[4 + i] ^ (xored ? pad[i] : 0);
        out->ipv6.sin6_family = AF_INET6;
        std::memcpy(&out->ipv6.sin6_addr, a, 16);
    }
    pj_sockaddr_set_port(out, port);
    return PJ_SUCCESS;
}

// Fills just the fields of the attribute that belong to its kind. The caller sets a->type first,
// because the Raw case looks up its limit by type. An error here ends walkAttrs and so rejects the
// whole message, not just the one attribute.
pj_status_t decodeValue(const std::uint8_t *p, unsigned len, pj_stun_attr_kind kind, const std::uint8_t *tsxId,
                        pj_stun_attr *a) {
    switch (kind) {
    case pj_stun_attr_kind::Address:
    case pj_stun_attr_kind::XorAddress:
        return decodeAddr(p, len, kind == pj_stun_attr_kind::XorAddress, tsxId, &a->addr);
    case pj_stun_attr_kind::Uint32:
        if (len != 4) return PJNATH_ESTUNINATTRLEN;
        a->value = get32(p);
        return PJ_SUCCESS;
    case pj_stun_attr_kind::Uint64:
        if (len != 8) return PJNATH_ESTUNINATTRLEN;
        a->value = get64(p);
        return PJ_SUCCESS;
    case pj_stun_attr_kind::Top8:
        if (len != 4) return PJNATH_ESTUNINATTRLEN;
        // The number sits in the first of four bytes and the other three are ignored: 11 00 00 00
        // in hex gives 17.
        a->value = p[0];
        return PJ_SUCCESS;
    case pj_stun_attr_kind::Top16:
        if (len != 4) return PJNATH_ESTUNINATTRLEN;
        a->value = get16(p);
        return PJ_SUCCESS;
    case pj_stun_attr_kind::EvenPort:
        if (len != 1) return PJNATH_ESTUNINATTRLEN;
        // Just the top bit counts: 0x80 gives 1, 0x7F gives 0.
        a->value = p[0] >> 7;
        return PJ_SUCCESS;
    case pj_stun_attr_kind::Empty:
        return len == 0 ? PJ_SUCCESS : PJNATH_ESTUNINATTRLEN;
    case pj_stun_attr_kind::ErrorCode: {
        //  |           Reserved, should be 0         |Class|     Number    |
        //  |      Reason Phrase (variable)                                ..
        if (len < 4 || len - 4 > kMaxText) return PJNATH_ESTUNINATTRLEN;
        // The hundreds digit is in the low three bits of the third byte and the remainder in the
        // fourth, so 4 and 38 give 438. The range test admits 300 to 699, the same codes
        // encodeValue accepts.
        int cls = p[2] & 0x07, number = p[3];
        if (cls < 3 || cls > 6 || number > 99) return PJNATH_EINSTUNMSG;
        a->err_code = cls * 100 + number;
        a->reason.assign(reinterpret_cast<const char *>(p + 4), len - 4);
        return PJ_SUCCESS;
    }
    case pj_stun_attr_kind::UnknownList:
        // The list is made of 16-bit types. With an odd length the last get16 would read one byte
        // beyond the value.
        if (len % 2 != 0) return PJNATH_ESTUNINATTRLEN;
        for (unsigned i = 0; i < len; i += 2) a->types.push_back(get16(p + i));
        return PJ_SUCCESS;
    case pj_stun_attr_kind::Integrity:
        if (len != kIntegritySize) return PJNATH_ESTUNINATTRLEN;
        a->data.assign(p, p + len);
        return PJ_SUCCESS;
    case pj_stun_attr_kind::Raw:
        // Unknown attributes arrive here too and are kept as plain bytes.
        if (len > maxTextLen(a->type)) return PJNATH_ESTUNINATTRLEN;
        a->data.assign(p, p + len);
        return PJ_SUCCESS;
    }
    return PJNATH_EINSTUNMSG;
}

// The CRC-32 runs from the start of the message and so includes the header. The length field must
// therefore hold its final value before this is called for an outgoing message.
std::uint32_t fingerprintOf(const std::uint8_t *p, unsigned len) {
    return static_cast<std::uint32_t>(::crc32(0L, p, len)) ^ kFingerprintXor;
}

void hmacSha1(std::span<const std::uint8_t> key, const std::uint8_t *p, std::size_t len, std::uint8_t out[20]) {
    unsigned outLen = 0;
    static const std::uint8_t kNoKey = 0;
    // An empty span may have a null data pointer. In that case HMAC gets the address of a real
    // byte together with a key length of zero.
    HMAC(EVP_sha1(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), p, len, out, &outLen);
}

// Walks the attributes of a message whose header was checked; calls visit(offset, type,
// length) for each until it answers non-zero. Fails when one runs past the message.
template <typename Visit>
pj_status_t walkAttrs(const std::uint8_t *pkt, unsigned msgLen, Visit visit) {
    unsigned off = PJ_STUN_HEADER_SIZE;
    while (off < msgLen) {
        if (msgLen - off < kAttrHeader) return PJNATH_EINSTUNMSGLEN;
        std::uint16_t type = get16(pkt + off);
        unsigned len = get16(pkt + off + 2);
        // Checked before visit runs, so a visitor may read len bytes without testing again. The
        // padded size is what must fit: a length of 5 needs 8 bytes. The subtraction cannot wrap,
        // because the test above found at least four bytes left.
        if (pad4(len) > msgLen - off - kAttrHeader) return PJNATH_ESTUNINATTRLEN;
        pj_status_t st = visit(off, type, len);
        // The first non-success status stops the walk and becomes the result, which lets a visitor
        // reject the message.
        if (st != PJ_SUCCESS) return st;
        off += kAttrHeader + pad4(len);
    }
    return PJ_SUCCESS;
}

// Establishes what walkAttrs relies on: the cookie matches, the total length lies inside the
// packet and is a multiple of four. The length is handed out only on success.
pj_status_t checkHeader(std::span<const std::uint8_t> pkt, unsigned options, unsigned *msgLen) {
    if (pkt.size() < PJ_STUN_HEADER_SIZE) return PJNATH_EINSTUNMSGLEN;
    // The top two bits are zero in a STUN message, which separates it from other traffic on the
    // same port.
    if (pkt[0] & 0xC0) return PJNATH_EINSTUNMSG;
    if (get32(pkt.data() + 4) != PJ_STUN_MAGIC) return PJNATH_EINSTUNMSG;
    unsigned len = get16(pkt.data() + 2);
    if (len % 4 != 0) return PJNATH_EINSTUNMSGLEN;
    // The length field leaves out the 20-byte header, so a field of 44 means 64 bytes in total.
    unsigned total = PJ_STUN_HEADER_SIZE + len;
    if (total > pkt.size()) return PJNATH_EINSTUNMSGLEN;
    // A datagram must hold exactly one message. Without this option extra bytes are accepted, as
    // they may be the start of the next message on a stream.
    if ((options & PJ_STUN_IS_DATAGRAM) && total != pkt.size()) return PJNATH_EINSTUNMSGLEN;
    *msgLen = total;
    return PJ_SUCCESS;
}

}  // namespace

// The Raw fallback lets attributes without a table row pass through encoding with their bytes
// unchanged.
pj_stun_attr_kind pj_stun_attr_kind_of(std::uint16_t type) {
    const AttrInfo *a = infoOf(type);
    return a ? a->kind : pj_stun_attr_kind::Raw;
}

// Never returns null, so the result can go straight into a log format.
const char *pj_stun_get_attr_name(std::uint16_t type) {
    const AttrInfo *a = infoOf(type);
    return a ? a->name : "???";
}

const char *pj_stun_get_method_name(std::uint16_t method) {
    switch (method) {
    case PJ_STUN_BINDING_METHOD: return "Binding";
    case PJ_STUN_ALLOCATE_METHOD: return "Allocate";
    case PJ_STUN_REFRESH_METHOD: return "Refresh";
    case PJ_STUN_SEND_METHOD: return "Send";
    case PJ_STUN_DATA_METHOD: return "Data";
    case PJ_STUN_CREATE_PERM_METHOD: return "CreatePermission";
    case PJ_STUN_CHANNEL_BIND_METHOD: return "ChannelBind";
    default: return "???";
    }
}

// The index counts matches of the type, not positions in the list. It is decremented only when the
// type matches, so index 1 finds the second such attribute. The result is null if there are too
// few.
pj_stun_attr *pj_stun_msg::find(std::uint16_t attrType, unsigned index) {
    for (pj_stun_attr &a : attrs)
        if (a.type == attrType && index-- == 0) return &a;
    return nullptr;
}

const pj_stun_attr *pj_stun_msg::find(std::uint16_t attrType, unsigned index) const {
    // The cast lets both overloads share one search; the non-const one changes nothing in the
    // message.
    return const_cast<pj_stun_msg *>(this)->find(attrType, index);
}

// Appends an attribute and returns it for the caller to fill in. Encoding keeps the order of these
// calls and refuses a misplaced MESSAGE-INTEGRITY or FINGERPRINT, so those two have to be added
// last.
pj_stun_attr &pj_stun_msg::add(std::uint16_t attrType) {
    attrs.emplace_back();
    attrs.back().type = attrType;
    return attrs.back();
}

pj_stun_attr &pj_stun_msg::add_string(std::uint16_t attrType, std::string_view text) {
    pj_stun_attr &a = add(attrType);
    a.data.assign(text.begin(), text.end());
    return a;
}

pj_stun_attr &pj_stun_msg::add_bytes(std::uint16_t attrType, std::span<const std::uint8_t> bytes) {
    pj_stun_attr &a = add(attrType);
    a.data.assign(bytes.begin(), bytes.end());
    return a;
}

// The number is kept in 64 bits here and cut to the width of the attribute by encodeValue.
pj_stun_attr &pj_stun_msg::add_uint(std::uint16_t attrType, std::uint64_t value) {
    pj_stun_attr &a = add(attrType);
    a.value = value;
    return a;
}

pj_stun_attr &pj_stun_msg::add_addr(std::uint16_t attrType, const pj_sockaddr &addr) {
    pj_stun_attr &a = add(attrType);
    a.addr = addr;
    return a;
}

// The code is stored unchecked; one outside 300 to 699 makes the later encoding fail with
// PJ_EINVAL.
pj_stun_attr &pj_stun_msg::add_error(int code, std::string_view reason) {
    pj_stun_attr &a = add(PJ_STUN_ATTR_ERROR_CODE);
    a.err_code = code;
    const char *standard = pj_stun_get_err_reason(code);
    // A reason from the caller wins, then the standard text for the code, and an empty phrase if
    // there is none.
    a.reason = !reason.empty() ? std::string(reason) : standard ? standard : "";
    return a;
}

pj_stun_msg pj_stun_msg_create(std::uint16_t method, std::uint16_t cls, const std::uint8_t *tsxId) {
    pj_stun_msg m;
    m.type = PJ_STUN_MSG_TYPE(method, cls);
    // A response passes the id of its request so that the sender can match it; a new request
    // passes null and gets 96 random bits.
    if (tsxId) std::memcpy(m.tsx_id.data(), tsxId, PJ_STUN_TSX_ID_SIZE);
    else RAND_bytes(m.tsx_id.data(), PJ_STUN_TSX_ID_SIZE);
    return m;
}

// An errCode of 0 makes a success response without attributes; any other value makes an error
// response with an ERROR-CODE attribute. Method and transaction id are taken from the request.
pj_stun_msg pj_stun_msg_create_response(const pj_stun_msg &request, int errCode, std::string_view reason) {
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_GET_METHOD(request.type),
                                       errCode ? PJ_STUN_ERROR_CLASS : PJ_STUN_SUCCESS_CLASS, request.tsx_id.data());
    if (errCode) m.add_error(errCode, reason);
    return m;
}

// Tests a packet without building a message. It checks the header and attribute bounds, and the
// fingerprint if there is one; a message without a fingerprint passes. With
// PJ_STUN_NO_FINGERPRINT_CHECK only the header is looked at.
pj_status_t pj_stun_msg_check(std::span<const std::uint8_t> pkt, unsigned options) {
    unsigned msgLen = 0;
    pj_status_t st = checkHeader(pkt, options, &msgLen);
    if (st != PJ_SUCCESS || (options & PJ_STUN_NO_FINGERPRINT_CHECK)) return st;
    bool sawFingerprint = false;
    return walkAttrs(pkt.data(), msgLen, [&](unsigned off, std::uint16_t type, unsigned len) -> pj_status_t {
        // Reached for an attribute behind the fingerprint, which has to be the last one.
        if (sawFingerprint) return PJNATH_ESTUNFINGERPOS;
        if (type != PJ_STUN_ATTR_FINGERPRINT) return PJ_SUCCESS;
        sawFingerprint = true;
        if (len != 4) return PJNATH_ESTUNINATTRLEN;
        // The offset of the attribute is also the number of bytes in front of it, which is exactly
        // what the CRC covers.
        return get32(pkt.data() + off + kAttrHeader) == fingerprintOf(pkt.data(), off) ? PJ_SUCCESS
                                                                                       : PJNATH_ESTUNFINGERPRINT;
    });
}

pj_status_t pj_stun_msg_decode(std::span<const std::uint8_t> pkt, unsigned options, pj_stun_msg *msg,
                               unsigned *parsedLen) {
    pjnath_register_strerror();
    unsigned msgLen = 0;
    pj_status_t st = checkHeader(pkt, options, &msgLen);
    if (st != PJ_SUCCESS) return st;
    // Set before the attributes are examined, so a caller reading a stream can step over a message
    // whose attributes turn out to be bad.
    if (parsedLen) *parsedLen = msgLen;
    // Check-only mode leaves msg untouched, so it may be null here. The packet is first cut to
    // this one message, which is why the datagram rule can be added even for stream data.
    if (options & PJ_STUN_CHECK_PACKET) return pj_stun_msg_check(pkt.first(msgLen), options | PJ_STUN_IS_DATAGRAM);
    if (!msg) return PJ_EINVAL;

    pj_stun_msg out;
    out.type = get16(pkt.data());
    std::memcpy(out.tsx_id.data(), pkt.data() + 8, PJ_STUN_TSX_ID_SIZE);
    bool afterIntegrity = false, afterFingerprint = false;
    st = walkAttrs(pkt.data(), msgLen, [&](unsigned off, std::uint16_t type, unsigned len) -> pj_status_t {
        // Tested first so that even an attribute which would otherwise be ignored is refused after
        // the fingerprint.
        if (afterFingerprint) return PJNATH_ESTUNFINGERPOS;
        const std::uint8_t *value = pkt.data() + off + kAttrHeader;
        // Handled ahead of the afterIntegrity test, because a fingerprint may follow
        // MESSAGE-INTEGRITY and must still be verified and stored.
        if (type == PJ_STUN_ATTR_FINGERPRINT) {
            afterFingerprint = true;
            if (len != 4) return PJNATH_ESTUNINATTRLEN;
            if (!(options & PJ_STUN_NO_FINGERPRINT_CHECK) && get32(value) != fingerprintOf(pkt.data(), off))
                return PJNATH_ESTUNFINGERPRINT;
            out.add_uint(type, get32(value));
            return PJ_SUCCESS;
        }
        // What follows MESSAGE-INTEGRITY is not covered by it and is ignored.
        if (afterIntegrity) return PJ_SUCCESS;
        const AttrInfo *info = infoOf(type);
        // The receiver must understand types below 0x8000. Collecting them instead of failing lets
        // the session answer a request with 420 and the list. The attribute itself is still stored
        // as Raw.
        if (!info && type < 0x8000) out.unknown_required.push_back(type);
        pj_stun_attr a;
        a.type = type;
        pj_status_t ast = decodeValue(value, len, info ? info->kind : pj_stun_attr_kind::Raw, out.tsx_id.data(), &a);
        if (ast != PJ_SUCCESS) return ast;
        if (type == PJ_STUN_ATTR_MESSAGE_INTEGRITY) {
            afterIntegrity = true;
            // The offset of the attribute header equals the number of bytes the HMAC covers;
            // pj_stun_msg_check_integrity needs it later, when the key is known.
            out.mi_offset = off;
        }
        out.attrs.push_back(std::move(a));
        return PJ_SUCCESS;
    });
    // The caller's message is replaced only after this point, so a failed decode leaves it as it
    // was.
    if (st != PJ_SUCCESS) return st;
    *msg = std::move(out);
    return PJ_SUCCESS;
}

namespace {

// Gives the unpadded size of a value. It has to agree with what encodeValue writes for the same
// kind, because the buffer is allocated from these sizes and encodeValue checks no bounds. A
// 12-letter reason phrase, for instance, gives 4 + 12 = 16.
unsigned valueSize(const pj_stun_attr &a, pj_stun_attr_kind kind) {
    switch (kind) {
    case pj_stun_attr_kind::Address:
    // A family other than IPv6 counts as 8 bytes at this stage; encodeValue then refuses it unless
    // it is IPv4.
    case pj_stun_attr_kind::XorAddress: return a.addr.addr.sa_family == AF_INET6 ? 20 : 8;
    case pj_stun_attr_kind::Uint32:
    case pj_stun_attr_kind::Top8:
    case pj_stun_attr_kind::Top16: return 4;
    case pj_stun_attr_kind::Uint64: return 8;
    case pj_stun_attr_kind::EvenPort: return 1;
    case pj_stun_attr_kind::Empty: return 0;
    case pj_stun_attr_kind::ErrorCode: return 4 + static_cast<unsigned>(a.reason.size());
    case pj_stun_attr_kind::UnknownList: return 2 * static_cast<unsigned>(a.types.size());
    case pj_stun_attr_kind::Integrity: return kIntegritySize;
    case pj_stun_attr_kind::Raw: return static_cast<unsigned>(a.data.size());
    }
    return 0;
}

// The reverse of decodeValue. It writes into a zeroed buffer, and p must have room for valueSize
// bytes.
pj_status_t encodeValue(const pj_stun_attr &a, pj_stun_attr_kind kind, const std::uint8_t *tsxId, std::uint8_t *p) {
    switch (kind) {
    case pj_stun_attr_kind::Address:
    case pj_stun_attr_kind::XorAddress: {
        bool xored = kind == pj_stun_attr_kind::XorAddress;
        int af = a.addr.addr.sa_family;
        if (af != AF_INET && af != AF_INET6) return PJNATH_EINVAF;
        auto pad = xorPad(tsxId);
        p[0] = 0;
        p[1] = af == AF_INET ? 1 : 2;
        std::uint16_t port = static_cast<std::uint16_t>(pj_sockaddr_get_port(&a.addr));
        // The address bytes are already in network order and are copied as they are, while the
        // port is taken as a number and written by put16.
        put16(p + 2, xored ? static_cast<std::uint16_t>(port ^ (PJ_STUN_MAGIC >> 16)) : port);
        const std::uint8_t *addr = af == AF_INET ? reinterpret_cast<const std::uint8_t *>(&a.addr.ipv4.sin_addr)
                                                 : reinterpret_cast<const std::uint8_t *>(&a.addr.ipv6.sin6_addr);
        unsigned n = af == AF_INET ? 4 : 16;
        for (unsigned i = 0; i < n; ++i) p[4 + i] = addr[i] ^ (xored ? pad[i] : 0);
        return PJ_SUCCESS;
    }
    case pj_stun_attr_kind::Uint32: put32(p, static_cast<std::uint32_t>(a.value)); return PJ_SUCCESS;
    case pj_stun_attr_kind::Uint64: put64(p, a.value); return PJ_SUCCESS;
    // Moves the low byte to the front of the four-byte field: 17 becomes 0x11000000, which leaves
    // the three bytes behind it zero.
    case pj_stun_attr_kind::Top8: put32(p, static_cast<std::uint32_t>(a.value & 0xFF) << 24); return PJ_SUCCESS;
    // The same idea with 16 bits: 0x4001 is written as 0x40010000.
    case pj_stun_attr_kind::Top16: put32(p, static_cast<std::uint32_t>(a.value & 0xFFFF) << 16); return PJ_SUCCESS;
    case pj_stun_attr_kind::EvenPort: p[0] = a.value ? 0x80 : 0; return PJ_SUCCESS;
    case pj_stun_attr_kind::Empty: return PJ_SUCCESS;
    case pj_stun_attr_kind::ErrorCode:
        // This range keeps the hundreds digit between 3 and 6 and the remainder below 100, so 438
        // is split into 4 and 38 below.
        if (a.err_code < 300 || a.err_code > 699 || a.reason.size() > kMaxText) return PJ_EINVAL;
        put16(p, 0);
        p[2] = static_cast<std::uint8_t>(a.err_code / 100);
        p[3] = static_cast<std::uint8_t>(a.err_code % 100);
        std::memcpy(p + 4, a.reason.data(), a.reason.size());
        return PJ_SUCCESS;
    case pj_stun_attr_kind::UnknownList:
        for (std::size_t i = 0; i < a.types.size(); ++i) put16(p + 2 * i, a.types[i]);
        return PJ_SUCCESS;
    case pj_stun_attr_kind::Integrity: return PJ_SUCCESS;  // filled once the rest is written
    case pj_stun_attr_kind::Raw:
        if (a.data.size() > maxTextLen(a.type)) return PJ_ETOOBIG;
        if (!a.data.empty()) std::memcpy(p, a.data.data(), a.data.size());
        return PJ_SUCCESS;
    }
    return PJ_EINVAL;
}

}  // namespace

pj_status_t pj_stun_msg_encode(const pj_stun_msg &msg, std::span<const std::uint8_t> key,
                               std::vector<std::uint8_t> *out, const pj_stun_encode_opt &opt) {
    pjnath_register_strerror();
    // The top two bits of the type must stay zero, or checkHeader would refuse the message on the
    // other side.
    if (!out || (msg.type & 0xC000)) return PJ_EINVAL;
    // Where the two computed attributes may stand: integrity, then fingerprint, at the end.
    std::size_t n = msg.attrs.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t t = msg.attrs[i].type;
        // The fingerprint must be the last attribute. MESSAGE-INTEGRITY may be last or directly
        // before a final fingerprint, which also rules out having two of either.
        if (t == PJ_STUN_ATTR_FINGERPRINT && i + 1 != n) return PJNATH_ESTUNFINGERPOS;
        if (t == PJ_STUN_ATTR_MESSAGE_INTEGRITY && i + 1 != n &&
            !(i + 2 == n && msg.attrs[i + 1].type == PJ_STUN_ATTR_FINGERPRINT))
            return PJNATH_ESTUNMSGINTPOS;
    }
    std::size_t total = PJ_STUN_HEADER_SIZE;
    for (const pj_stun_attr &a : msg.attrs) {
        unsigned size = valueSize(a, pj_stun_attr_kind_of(a.type));
        // A larger value would not fit the 16-bit length field and would be written with a wrong
        // length.
        if (size > 0xFFFF) return PJ_ETOOBIG;
        total += kAttrHeader + pad4(size);
    }
    if (total > PJ_STUN_MAX_PKT_LEN) return PJ_ETOOBIG;

    // Zero filling sets the reserved bytes that encodeValue does not write itself.
    std::vector<std::uint8_t> buf(total, 0);
    std::uint8_t *p = buf.data();
    put16(p, msg.type);
    put32(p + 4, PJ_STUN_MAGIC);
    std::memcpy(p + 8, msg.tsx_id.data(), PJ_STUN_TSX_ID_SIZE);
    unsigned off = PJ_STUN_HEADER_SIZE;
    // One pass is enough because the computed attributes come last. Take a 5-byte USERNAME,
    // integrity and fingerprint: the attributes start at 20, 32 and 56, and the total is 64. The
    // header length is 36 during the HMAC and 44 during the CRC.
    for (const pj_stun_attr &a : msg.attrs) {
        pj_stun_attr_kind kind = pj_stun_attr_kind_of(a.type);
        unsigned size = valueSize(a, kind);
        put16(p + off, a.type);
        put16(p + off + 2, static_cast<std::uint16_t>(size));
        pj_status_t st = encodeValue(a, kind, msg.tsx_id.data(), p + off + kAttrHeader);
        if (st != PJ_SUCCESS) return st;
        // The padding must be in place before a later attribute is computed, since both the HMAC
        // and the CRC cover it.
        std::fill(p + off + kAttrHeader + size, p + off + kAttrHeader + pad4(size), opt.pad_byte);
        if (a.type == PJ_STUN_ATTR_MESSAGE_INTEGRITY) {
            // The length covers the message up to this attribute's end while the HMAC is taken.
            put16(p + 2, static_cast<std::uint16_t>(off + kAttrHeader + kIntegritySize - PJ_STUN_HEADER_SIZE));
            hmacSha1(key, p, off, p + off + kAttrHeader);
        } else if (a.type == PJ_STUN_ATTR_FINGERPRINT) {
            // The CRC covers the header, so the final length has to be written first. It also
            // replaces the shorter length left behind by the HMAC step.
            put16(p + 2, static_cast<std::uint16_t>(total - PJ_STUN_HEADER_SIZE));
            put32(p + off + kAttrHeader, fingerprintOf(p, off));
        }
        off += kAttrHeader + pad4(size);
    }
    // Needed when there is no fingerprint: the field is then still zero, or holds the value used
    // for the HMAC.
    put16(p + 2, static_cast<std::uint16_t>(total - PJ_STUN_HEADER_SIZE));
    *out = std::move(buf);
    return PJ_SUCCESS;
}

// Must get the same bytes that msg was decoded from, because mi_offset points into them. A missing
// attribute, a short packet and a wrong digest give the same status.
pj_status_t pj_stun_msg_check_integrity(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg,
                                        std::span<const std::uint8_t> key) {
    const pj_stun_attr *mi = msg.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
    unsigned off = msg.mi_offset;
    if (!mi || off < PJ_STUN_HEADER_SIZE || mi->data.size() != kIntegritySize ||
        pkt.size() < off + kAttrHeader + kIntegritySize)
        return PJNATH_ESTUNNOINTEGRITY;
    std::vector<std::uint8_t> covered(pkt.begin(), pkt.begin() + off);
    // Works on a copy because the sender took the HMAC with a length ending at this attribute.
    // With the attribute at 32 the field must read 36, even if a fingerprint follows and the
    // packet says 44.
    put16(covered.data() + 2, static_cast<std::uint16_t>(off + kAttrHeader + kIntegritySize - PJ_STUN_HEADER_SIZE));
    std::uint8_t digest[kIntegritySize];
    hmacSha1(key, covered.data(), covered.size(), digest);
    // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not
    // reveal how much of a digest matched.
    return CRYPTO_memcmp(digest, mi->data.data(), kIntegritySize) == 0 ? PJ_SUCCESS : PJNATH_ESTUNNOINTEGRITY;
}

// Prefers the XORed form and falls back to the plain one. If neither is present, addr is left
// unchanged.
pj_status_t pj_stun_msg_get_mapped_addr(const pj_stun_msg &msg, pj_sockaddr *addr) {
    const pj_stun_attr *a = msg.find(PJ_STUN_ATTR_XOR_MAPPED_ADDR);
    if (!a) a = msg.find(PJ_STUN_ATTR_MAPPED_ADDR);
    if (!a) return PJNATH_ESTUNNOMAPPEDADDR;
    *addr = a->addr;
    return PJ_SUCCESS;
}
