/*
 * Exercises the STUN message codec and TURN ChannelData framing without sockets or timers.
 * Published samples fix the exact bytes, round trips show that encoding and decoding agree, and
 * damaged packets must each give a particular error status. Integrity is checked by a separate
 * call on the raw packet together with its decoded form, so a successful decode says nothing about
 * the key. The remaining tests cover attribute order, size limits, status texts, and the
 * difference between datagram and stream input.
 */
#include <pjnath/channel_data.h>
#include <pjnath/errno.h>
#include <pjnath/stun_auth.h>
#include <pjnath/stun_msg.h>

#include "stun_test_util.h"

#include <gtest/gtest.h>

using namespace stuntest;

namespace {

// RFC 5769 section 2.1: a request with short-term integrity and fingerprint, padded with spaces.
const char *kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
    "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a68"
    "36765920202000080014 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
// A short-term key is simply the bytes of the password; the request test gets it from
// pj_stun_create_key, the response test copies the bytes directly.
const char *kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";
// RFC 5769 section 2.2: the IPv4 response to it.
const char *kSampleResponse =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";

// An empty key, for messages encoded without integrity.
std::span<const std::uint8_t> noKey() { return {}; }

}  // namespace

TEST(StunMsg, SampleRequestDecodesChecksAndRebuildsByteForByte) {
    auto pkt = fromHex(kSampleRequest);
    pj_stun_msg m;
    ASSERT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
    EXPECT_EQ(m.type, PJ_STUN_MSG_TYPE(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS));
    EXPECT_EQ(m.find(PJ_STUN_ATTR_SOFTWARE)->text(), "STUN test client");
    EXPECT_EQ(m.find(PJ_STUN_ATTR_PRIORITY)->value, 0x6e0001ffu);
    EXPECT_EQ(m.find(PJ_STUN_ATTR_ICE_CONTROLLED)->value, 0x932ff9b151263b36ull);
    EXPECT_EQ(m.find(PJ_STUN_ATTR_USERNAME)->text(), "evtj:h6vY");
    std::vector<std::uint8_t> key;
    ASSERT_EQ(pj_stun_create_key(pj_stun_auth_type::ShortTerm, "", "", kSamplePassword, &key), PJ_SUCCESS);
    EXPECT_EQ(pj_stun_msg_check_integrity(pkt, m, key), PJ_SUCCESS);
    // One flipped bit must be enough to fail the check. It is flipped back below because the same
    // key signs the rebuilt message.
    key.back() ^= 1;
    EXPECT_EQ(pj_stun_msg_check_integrity(pkt, m, key), PJNATH_ESTUNNOINTEGRITY);
    key.back() ^= 1;

    // The same attributes built again, padded with spaces as the sample is, give the same bytes.
    std::vector<std::uint8_t> out;
    pj_stun_encode_opt spaces;
    // The 9-byte USERNAME is padded to 12, and the integrity covers those 3 bytes, so another pad
    // byte would change the HMAC and the fingerprint as well as the padding.
    spaces.pad_byte = ' ';
    // The decoded message already holds its transaction id, integrity and fingerprint attributes,
    // so nothing has to be added before encoding.
    ASSERT_EQ(pj_stun_msg_encode(m, key, &out, spaces), PJ_SUCCESS);
    EXPECT_EQ(out, pkt);
}

TEST(StunMsg, SampleResponseGivesItsMappedAddress) {
    auto pkt = fromHex(kSampleResponse);
    pj_stun_msg m;
    ASSERT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
    pj_sockaddr mapped;
    ASSERT_EQ(pj_stun_msg_get_mapped_addr(m, &mapped), PJ_SUCCESS);
    // The address travels XORed with the magic cookie 0x2112a442: port 0xa147 ^ 0x2112 = 0x8055 =
    // 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201 = 192.0.2.1.
    EXPECT_EQ(pj_sockaddr_print(&mapped, 1), "192.0.2.1:32853");
    std::vector<std::uint8_t> key(kSamplePassword, kSamplePassword + std::strlen(kSamplePassword));
    EXPECT_EQ(pj_stun_msg_check_integrity(pkt, m, key), PJ_SUCCESS);
}

TEST(StunMsg, EveryKindRoundTripsWithEqualAttributes) {
    const std::uint8_t key[] = {1, 2, 3, 4};
    for (Kind &k : everyKind()) {
        // Names the message kind in each failure, as the assertions below are shared by all of
        // them.
        SCOPED_TRACE(k.name);
        std::vector<std::uint8_t> pkt = signedPacket(k.msg, key);
        pj_stun_msg back;
        ASSERT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &back), PJ_SUCCESS);
        EXPECT_EQ(pj_stun_msg_check_integrity(pkt, back, key), PJ_SUCCESS);
        EXPECT_EQ(back.type, k.msg.type);
        EXPECT_EQ(back.tsx_id, k.msg.tsx_id);
        // Signing appends two attributes after the original ones, so index i still refers to the
        // same attribute in both messages. This has to be an ASSERT, because the loop below
        // indexes back.attrs by the original count.
        ASSERT_EQ(back.attrs.size(), k.msg.attrs.size() + 2);
        for (std::size_t i = 0; i < k.msg.attrs.size(); ++i) {
            const pj_stun_attr &a = k.msg.attrs[i], &b = back.attrs[i];
            EXPECT_EQ(b.type, a.type);
            EXPECT_EQ(b.value, a.value) << pj_stun_get_attr_name(a.type);
            EXPECT_EQ(b.data, a.data);
            EXPECT_EQ(b.err_code, a.err_code);
            EXPECT_EQ(b.reason, a.reason);
            EXPECT_EQ(b.types, a.types);
            // A zero family means the attribute carries no address, so there is nothing to
            // compare.
            if (a.addr.addr.sa_family) {
                EXPECT_EQ(pj_sockaddr_cmp(&a.addr, &b.addr), 0) << pj_sockaddr_print(&b.addr, 1);
            }
        }
    }
}

TEST(StunMsg, UnknownAttributesAreKeptRawAndRequiredOnesListed) {
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS);
    // Three bytes need one byte of padding on the wire; the decoded data must again be 3 bytes
    // long, without it.
    const std::uint8_t opt[] = {9, 8, 7}, req[] = {1, 2, 3, 4};
    m.add_bytes(0xC123, opt);
    // Types below 0x8000 must be understood by the receiver, those from 0x8000 up may be skipped.
    // So 0x0031 is listed in unknown_required and 0xC123 is not, though both are unknown.
    m.add_bytes(0x0031, req);
    std::vector<std::uint8_t> pkt;
    ASSERT_EQ(pj_stun_msg_encode(m, noKey(), &pkt), PJ_SUCCESS);
    pj_stun_msg back;
    ASSERT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &back), PJ_SUCCESS);
    ASSERT_NE(back.find(0xC123), nullptr);
    EXPECT_EQ(back.find(0xC123)->data, std::vector<std::uint8_t>(opt, opt + 3));
    EXPECT_EQ(back.unknown_required, std::vector<std::uint16_t>{0x0031});
}

TEST(StunMsg, MalformedMessagesAreRefused) {
    // A valid Binding success with XOR-MAPPED-ADDRESS, then damaged copies of it.
    const char *good = "0101000c2112a442000102030405060708090a0b002000080001a147e112a643";
    // Each entry expects a specific status, so a packet refused for a different reason fails the
    // test too. The good message has a 20-byte header and a length field of 12, made up of a
    // 4-byte attribute header and an 8-byte address. "Attribute past the message", for example,
    // claims 12 value bytes where only 8 remain.
    struct Case {
        const char *name;
        std::string hex;
        pj_status_t status;
    } cases[] = {
        {"short header", "01010000 2112a442 0001020304", PJNATH_EINSTUNMSGLEN},
        {"top bits set", "c101000c2112a442000102030405060708090a0b002000080001a147e112a643", PJNATH_EINSTUNMSG},
        {"wrong cookie", "0101000c2112a443000102030405060708090a0b002000080001a147e112a643", PJNATH_EINSTUNMSG},
        {"length not a multiple of 4", "0101000a2112a442000102030405060708090a0b002000080001a147e112a643", PJNATH_EINSTUNMSGLEN},
        {"length past the packet", "010100102112a442000102030405060708090a0b002000080001a147e112a643", PJNATH_EINSTUNMSGLEN},
        {"datagram longer than the message", std::string(good) + "00000000", PJNATH_EINSTUNMSGLEN},
        {"attribute past the message", "0101000c2112a442000102030405060708090a0b0020000c0001a147e112a643", PJNATH_ESTUNINATTRLEN},
        {"attribute header cut", "010100042112a442000102030405060708090a0b00200008", PJNATH_ESTUNINATTRLEN},
        {"address family 3", "0101000c2112a442000102030405060708090a0b002000080003a147e112a643", PJNATH_EINVAF},
        {"IPv4 address of 12 bytes", "010100102112a442000102030405060708090a0b0020000c0001a147e112a64300000000", PJNATH_ESTUNINATTRLEN},
        {"LIFETIME of 2 bytes", "010100082112a442000102030405060708090a0b000d00020258 0000", PJNATH_ESTUNINATTRLEN},
        {"integrity of 16 bytes", "010100142112a442000102030405060708090a0b0008001000000000000000000000000000000000", PJNATH_ESTUNINATTRLEN},
        {"error class 7", "010100082112a442000102030405060708090a0b0009000400000701", PJNATH_EINSTUNMSG},
        {"odd unknown-attribute list", "010100082112a442000102030405060708090a0b000a000300310000", PJNATH_ESTUNINATTRLEN},
        {"bad fingerprint", "010100082112a442000102030405060708090a0b8028000400000000", PJNATH_ESTUNFINGERPRINT},
    };
    for (const Case &c : cases) {
        auto pkt = fromHex(c.hex);
        pj_stun_msg m;
        EXPECT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &m), c.status) << c.name;
    }
    // The undamaged original must pass, otherwise the refusals above could have a cause other than
    // the damage.
    auto pkt = fromHex(good);
    pj_stun_msg m;
    EXPECT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
    // On a stream the first message is taken and its length reported.
    pkt.insert(pkt.end(), {0x00, 0x01, 0x00});
    // Without PJ_STUN_IS_DATAGRAM, bytes after the message are allowed: of the 35 here, 20 + 12 =
    // 32 are used and 3 are left as the start of the next message.
    unsigned used = 0;
    EXPECT_EQ(pj_stun_msg_decode(pkt, 0, &m, &used), PJ_SUCCESS);
    EXPECT_EQ(used, 32u);
}

TEST(StunMsg, IntegrityAndFingerprintPlacement) {
    const std::uint8_t key[] = {7};
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS);
    // The encoder enforces order as well: PRIORITY after the integrity is refused, and so is
    // integrity after the fingerprint.
    m.add(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
    m.add_uint(PJ_STUN_ATTR_PRIORITY, 1);
    std::vector<std::uint8_t> pkt;
    EXPECT_EQ(pj_stun_msg_encode(m, key, &pkt), PJNATH_ESTUNMSGINTPOS);
    m.attrs.clear();
    m.add(PJ_STUN_ATTR_FINGERPRINT);
    m.add(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
    EXPECT_EQ(pj_stun_msg_encode(m, key, &pkt), PJNATH_ESTUNFINGERPOS);

    // What follows the integrity on the wire is ignored, except a fingerprint;
    // anything after the fingerprint fails the message.
    m.attrs.clear();
    m.add(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
    ASSERT_EQ(pj_stun_msg_encode(m, key, &pkt), PJ_SUCCESS);
    std::vector<std::uint8_t> extra = fromHex("002400040000000a");  // PRIORITY 10
    std::vector<std::uint8_t> longer = pkt;
    longer.insert(longer.end(), extra.begin(), extra.end());
    // A datagram's length field must match its size exactly, so it is patched after appending: 44
    // + 8 = 52 bytes gives 32. Only the low byte at offset 3 is written, which suffices while the
    // body stays under 256 bytes.
    longer[3] = static_cast<std::uint8_t>(longer.size() - 20);
    pj_stun_msg back;
    ASSERT_EQ(pj_stun_msg_decode(longer, PJ_STUN_IS_DATAGRAM, &back), PJ_SUCCESS);
    EXPECT_EQ(back.find(PJ_STUN_ATTR_PRIORITY), nullptr);
    // The check still passes although the header length has grown, because the HMAC is computed
    // with the length that ends at the integrity attribute.
    EXPECT_EQ(pj_stun_msg_check_integrity(longer, back, key), PJ_SUCCESS);

    m.attrs.clear();
    m.add(PJ_STUN_ATTR_FINGERPRINT);
    ASSERT_EQ(pj_stun_msg_encode(m, key, &pkt), PJ_SUCCESS);
    EXPECT_EQ(pj_stun_msg_check(pkt, PJ_STUN_IS_DATAGRAM), PJ_SUCCESS);
    pkt.insert(pkt.end(), extra.begin(), extra.end());
    pkt[3] = static_cast<std::uint8_t>(pkt.size() - 20);
    EXPECT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &back), PJNATH_ESTUNFINGERPRINT);  // its CRC covered another length
    // With the CRC check turned off the decoder gets as far as the position rule, which gives its
    // own status.
    EXPECT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM | PJ_STUN_NO_FINGERPRINT_CHECK, &back), PJNATH_ESTUNFINGERPOS);
}

TEST(StunMsg, TextLimitsAndTurnNodeId) {
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_ALLOCATE_METHOD, PJ_STUN_SUCCESS_CLASS);
    // One byte over the USERNAME limit of 512. The error comes from the encoder, not from
    // add_string.
    m.add_string(PJ_STUN_ATTR_USERNAME, std::string(513, 'u'));
    std::vector<std::uint8_t> pkt;
    EXPECT_EQ(pj_stun_msg_encode(m, noKey(), &pkt), PJ_ETOOBIG);
    m.attrs.clear();
    // All 32 bits set, to show that the value comes back neither truncated nor sign-extended; the
    // value field also has to hold 64-bit attributes such as ICE-CONTROLLED.
    m.add_uint(X_TURN_NODEID, 0xFFFFFFFFu);
    ASSERT_EQ(pj_stun_msg_encode(m, noKey(), &pkt), PJ_SUCCESS);
    EXPECT_GE(static_cast<unsigned>(X_TURN_NODEID), 0x8000u);  // servers without it may ignore it
    pj_stun_msg back;
    ASSERT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &back), PJ_SUCCESS);
    EXPECT_EQ(back.find(X_TURN_NODEID)->value, 0xFFFFFFFFu);
    EXPECT_TRUE(back.unknown_required.empty());
}

TEST(StunMsg, StatusTexts) {
    // Registers the library's texts, which pj::errorText is to return below.
    pjnath_register_strerror();
    EXPECT_EQ(pj::errorText(PJ_STATUS_FROM_STUN_CODE(401)), "STUN error 401: Unauthorized");
    EXPECT_EQ(pj::errorText(PJ_STATUS_FROM_STUN_CODE(438)), "STUN error 438: Stale Nonce");
    EXPECT_EQ(pj::errorText(PJNATH_ESTUNTIMEDOUT), "STUN transaction has timed out (PJNATH_ESTUNTIMEDOUT)");
    EXPECT_EQ(pj::errorText(370082), "ICE negotiation failed (PJNATH_EICEFAILED)");
    // STUN codes are stored as 370000 + code, in the same range as the library's own errors.
    // 370420 therefore converts to 420, while PJNATH_EICEFAILED, which is 370082, is no STUN code
    // and gives 0.
    EXPECT_EQ(PJ_STATUS_TO_STUN_CODE(370420), 420);
    EXPECT_EQ(PJ_STATUS_TO_STUN_CODE(PJNATH_EICEFAILED), 0);
}

TEST(ChannelData, BuildAndParseOnDatagramsAndStreams) {
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    std::vector<std::uint8_t> pkt;
    // Header 4 + data 5 = 9 bytes, padded with three 0xAA bytes to 12. The length field stays 5,
    // so the parser can tell data from padding.
    ASSERT_EQ(pj_turn_channel_data_build(0x4001, data, true, 0xAA, &pkt), PJ_SUCCESS);
    EXPECT_EQ(pkt, fromHex("40010005 0102030405 aaaaaa"));
    pj_turn_channel_data hdr;
    std::span<const std::uint8_t> got;
    unsigned used = 0;
    ASSERT_EQ(pj_turn_channel_data_parse(pkt, false, &hdr, &got, &used), PJ_SUCCESS);
    EXPECT_EQ(hdr.ch_number, 0x4001);
    EXPECT_EQ(used, 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), std::vector<std::uint8_t>(data, data + 5));
    // A stream needs the padding too; a datagram does not.
    std::span<const std::uint8_t> unpadded(pkt.data(), 9);
    // On a stream the 3 padding bytes are still to come, hence pending rather than an error.
    EXPECT_EQ(pj_turn_channel_data_parse(unpadded, false, &hdr, &got, &used), PJ_EPENDING);
    EXPECT_EQ(pj_turn_channel_data_parse(unpadded, true, &hdr, &got, &used), PJ_SUCCESS);
    // 8 bytes hold only 4 of the 5 announced. No more can arrive for a datagram, so this is an
    // error, not PJ_EPENDING.
    EXPECT_EQ(pj_turn_channel_data_parse(std::span<const std::uint8_t>(pkt.data(), 8), true, &hdr, &got, &used),
              PJNATH_EINCHANNELDATA);
    // A STUN message starts with two zero bits, so its first 16 bits can never be a channel
    // number.
    auto stun = fromHex("00010000");
    EXPECT_EQ(pj_turn_channel_data_parse(stun, true, &hdr, &got, &used), PJNATH_EINCHANNELDATA);
    // 0x8000 and 0x3FFF lie just outside the valid channel range, 0x4000 to 0x7FFF.
    EXPECT_EQ(pj_turn_channel_data_build(0x8000, data, false, 0, &pkt), PJ_EINVAL);
    EXPECT_EQ(pj_turn_channel_data_build(0x3FFF, data, false, 0, &pkt), PJ_EINVAL);
}
