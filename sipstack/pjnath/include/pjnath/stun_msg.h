// STUN messages (RFC 5389) with the attributes TURN (RFC 5766, 6156) and ICE (RFC 5245)
// use: decoding with every length checked, building with MESSAGE-INTEGRITY and
// FINGERPRINT computed last. Attributes we do not know are kept raw.
#pragma once

#include <pj/sock.h>
#include <pj/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t PJ_STUN_MAGIC = 0x2112A442;
inline constexpr unsigned PJ_STUN_HEADER_SIZE = 20;
inline constexpr unsigned PJ_STUN_TSX_ID_SIZE = 12;
// The largest message we build or accept: what fits a 16-bit length after the header.
inline constexpr unsigned PJ_STUN_MAX_PKT_LEN = PJ_STUN_HEADER_SIZE + 0xFFFC;

enum pj_stun_method : std::uint16_t {
    PJ_STUN_BINDING_METHOD = 1,
    PJ_STUN_ALLOCATE_METHOD = 3,
    PJ_STUN_REFRESH_METHOD = 4,
    PJ_STUN_SEND_METHOD = 6,
    PJ_STUN_DATA_METHOD = 7,
    PJ_STUN_CREATE_PERM_METHOD = 8,
    PJ_STUN_CHANNEL_BIND_METHOD = 9,
};

enum pj_stun_msg_class : std::uint16_t {
    PJ_STUN_REQUEST_CLASS = 0x0000,
    PJ_STUN_INDICATION_CLASS = 0x0010,
    PJ_STUN_SUCCESS_CLASS = 0x0100,
    PJ_STUN_ERROR_CLASS = 0x0110,
};

enum pj_stun_attr_type : std::uint16_t {
    PJ_STUN_ATTR_MAPPED_ADDR = 0x0001,
    PJ_STUN_ATTR_USERNAME = 0x0006,
    PJ_STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    PJ_STUN_ATTR_ERROR_CODE = 0x0009,
    PJ_STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    PJ_STUN_ATTR_CHANNEL_NUMBER = 0x000C,
    PJ_STUN_ATTR_LIFETIME = 0x000D,
    PJ_STUN_ATTR_XOR_PEER_ADDR = 0x0012,
    PJ_STUN_ATTR_DATA = 0x0013,
    PJ_STUN_ATTR_REALM = 0x0014,
    PJ_STUN_ATTR_NONCE = 0x0015,
    PJ_STUN_ATTR_XOR_RELAYED_ADDR = 0x0016,
    PJ_STUN_ATTR_REQ_ADDR_TYPE = 0x0017,
    PJ_STUN_ATTR_EVEN_PORT = 0x0018,
    PJ_STUN_ATTR_REQ_TRANSPORT = 0x0019,
    PJ_STUN_ATTR_DONT_FRAGMENT = 0x001A,
    PJ_STUN_ATTR_XOR_MAPPED_ADDR = 0x0020,
    PJ_STUN_ATTR_RESERVATION_TOKEN = 0x0022,
    PJ_STUN_ATTR_PRIORITY = 0x0024,
    PJ_STUN_ATTR_USE_CANDIDATE = 0x0025,
    PJ_STUN_ATTR_SOFTWARE = 0x8022,
    PJ_STUN_ATTR_ALTERNATE_SERVER = 0x8023,
    PJ_STUN_ATTR_FINGERPRINT = 0x8028,
    PJ_STUN_ATTR_ICE_CONTROLLED = 0x8029,
    PJ_STUN_ATTR_ICE_CONTROLLING = 0x802A,
    // The relay node that holds an allocation, a 32-bit number the service's TURN servers
    // add to ALLOCATE success responses; the client reports it in "X-TURN-NODEID". Taken
    // from the comprehension-optional range, so servers without it need nothing.
    X_TURN_NODEID = 0xFF05,
};

// How an attribute's value is laid out on the wire.
enum class pj_stun_attr_kind {
    Raw,         // unknown type or opaque bytes: DATA, USERNAME, REALM, NONCE, SOFTWARE
    Address,     // MAPPED-ADDRESS, ALTERNATE-SERVER
    XorAddress,  // XOR-MAPPED/PEER/RELAYED-ADDRESS
    Uint32,      // LIFETIME, PRIORITY, FINGERPRINT, X_TURN_NODEID
    Uint64,      // ICE-CONTROLLED/CONTROLLING, RESERVATION-TOKEN
    Top8,        // REQUESTED-TRANSPORT, REQUESTED-ADDRESS-FAMILY: one byte, three reserved
    Top16,       // CHANNEL-NUMBER: two bytes, two reserved
    EvenPort,    // one byte, the R bit on top
    Empty,       // DONT-FRAGMENT, USE-CANDIDATE
    ErrorCode,
    UnknownList,
    Integrity,   // 20-byte HMAC-SHA1
};
pj_stun_attr_kind pj_stun_attr_kind_of(std::uint16_t type);
// Name of a known attribute type, "???" otherwise.
const char *pj_stun_get_attr_name(std::uint16_t type);
// Reason phrase of a STUN error code (RFC 5389, 5766, 5245), null when unknown.
const char *pj_stun_get_err_reason(int code);

// One attribute. Only the fields of its kind carry meaning.
struct pj_stun_attr {
    std::uint16_t type = 0;
    pj_sockaddr addr{};               // Address, XorAddress (already un-XORed)
    std::uint64_t value = 0;          // Uint32, Uint64, Top8, Top16, EvenPort (R bit as 1)
    int err_code = 0;                 // ErrorCode
    std::string reason;               // ErrorCode
    std::vector<std::uint16_t> types; // UnknownList
    std::vector<std::uint8_t> data;   // Raw, Integrity
    std::string_view text() const {
        return std::string_view(reinterpret_cast<const char *>(data.data()), data.size());
    }
};

struct pj_stun_msg {
    std::uint16_t type = 0;  // method and class, as on the wire
    std::array<std::uint8_t, PJ_STUN_TSX_ID_SIZE> tsx_id{};
    std::vector<pj_stun_attr> attrs;
    // Decoded messages only: comprehension-required types that we do not know.
    std::vector<std::uint16_t> unknown_required;
    // Decoded messages only: where MESSAGE-INTEGRITY starts in the packet, 0 when absent.
    unsigned mi_offset = 0;

    pj_stun_attr *find(std::uint16_t attrType, unsigned index = 0);
    const pj_stun_attr *find(std::uint16_t attrType, unsigned index = 0) const;
    pj_stun_attr &add(std::uint16_t attrType);
    pj_stun_attr &add_string(std::uint16_t attrType, std::string_view text);
    pj_stun_attr &add_bytes(std::uint16_t attrType, std::span<const std::uint8_t> bytes);
    pj_stun_attr &add_uint(std::uint16_t attrType, std::uint64_t value);
    pj_stun_attr &add_addr(std::uint16_t attrType, const pj_sockaddr &addr);
    pj_stun_attr &add_error(int code, std::string_view reason = {});
};

inline constexpr std::uint16_t PJ_STUN_GET_METHOD(std::uint16_t type) {
    return static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}
inline constexpr std::uint16_t PJ_STUN_GET_CLASS(std::uint16_t type) { return type & 0x0110; }
inline constexpr std::uint16_t PJ_STUN_MSG_TYPE(std::uint16_t method, std::uint16_t cls) {
    return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) | cls);
}
inline constexpr bool PJ_STUN_IS_REQUEST(std::uint16_t type) { return PJ_STUN_GET_CLASS(type) == PJ_STUN_REQUEST_CLASS; }
inline constexpr bool PJ_STUN_IS_INDICATION(std::uint16_t type) { return PJ_STUN_GET_CLASS(type) == PJ_STUN_INDICATION_CLASS; }
inline constexpr bool PJ_STUN_IS_RESPONSE(std::uint16_t type) { return (type & 0x0100) != 0; }
inline constexpr bool PJ_STUN_IS_ERROR_RESPONSE(std::uint16_t type) { return PJ_STUN_GET_CLASS(type) == PJ_STUN_ERROR_CLASS; }
const char *pj_stun_get_method_name(std::uint16_t method);

// A new message with a random transaction id (or the given one).
pj_stun_msg pj_stun_msg_create(std::uint16_t method, std::uint16_t cls, const std::uint8_t *tsxId = nullptr);
// The answer to a request: same method and transaction id; an error code makes it an
// error response whose ERROR-CODE carries the code's standard phrase unless one is given.
pj_stun_msg pj_stun_msg_create_response(const pj_stun_msg &request, int errCode = 0, std::string_view reason = {});

// Decode options.
enum pj_stun_decode_option : unsigned {
    PJ_STUN_IS_DATAGRAM = 1,  // the packet is exactly one message (else the first of a stream)
    PJ_STUN_CHECK_PACKET = 2, // only check that the packet is a STUN message; msg may be null
    PJ_STUN_NO_FINGERPRINT_CHECK = 4,
};

// Whether the bytes start like a STUN message (top bits, length, cookie) and, with
// PJ_STUN_IS_DATAGRAM, fill the packet exactly. Checks the FINGERPRINT when present.
pj_status_t pj_stun_msg_check(std::span<const std::uint8_t> pkt, unsigned options);

// Decodes the first message of pkt into *msg; *parsedLen gets its length. Every length is
// checked before a read: an attribute that runs past the message, or whose size does not
// suit its type, fails the whole message. Attributes after MESSAGE-INTEGRITY other than
// FINGERPRINT are ignored; anything after FINGERPRINT fails.
pj_status_t pj_stun_msg_decode(std::span<const std::uint8_t> pkt, unsigned options, pj_stun_msg *msg,
                               unsigned *parsedLen = nullptr);

struct pj_stun_encode_opt {
    // Value of the bytes that pad attributes to four (RFC 5389 leaves it open).
    std::uint8_t pad_byte = 0;
};

// Builds the message into *out. A MESSAGE-INTEGRITY attribute is filled with the
// HMAC-SHA1 under key, a FINGERPRINT with the CRC-32 of RFC 5389;
// both must be the last attributes, in that order (PJNATH_ESTUNMSGINTPOS and
// PJNATH_ESTUNFINGERPOS otherwise).
pj_status_t pj_stun_msg_encode(const pj_stun_msg &msg, std::span<const std::uint8_t> key,
                               std::vector<std::uint8_t> *out, const pj_stun_encode_opt &opt = {});

// Checks the MESSAGE-INTEGRITY of a decoded message against the packet it came from.
// PJNATH_ESTUNNOINTEGRITY when it is absent or does not match.
pj_status_t pj_stun_msg_check_integrity(std::span<const std::uint8_t> pkt, const pj_stun_msg &msg,
                                        std::span<const std::uint8_t> key);

// The address of a success response: XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS.
pj_status_t pj_stun_msg_get_mapped_addr(const pj_stun_msg &msg, pj_sockaddr *addr);
