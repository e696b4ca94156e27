/*
 * Checks how a STUN key is made from text credentials, first the SASLprep step alone and then the
 * whole chain. The second test decodes a published long-term sample, derives the key from its own
 * realm and user name, and verifies the packet's integrity with it.
 */
#include <pjnath/errno.h>
#include <pjnath/stun_auth.h>
#include <pjnath/stun_msg.h>

#include "stun_test_util.h"

#include <gtest/gtest.h>

using namespace stuntest;

TEST(StunAuth, SaslPrep) {
    // Some literals are split because a hex escape swallows each hex digit after it: "\xA0b" would
    // be read as one escape, not as a byte and a letter.
    struct Case {
        const char *in;
        const char *out;  // null: refused
    } cases[] = {
        {"I\xC2\xAD" "X", "IX"},      // soft hyphen mapped to nothing
        {"user", "user"},
        {"USER", "USER"},             // case kept
        {"\xC2\xAA", "a"},            // compatibility form
        {"\xE2\x85\xA8", "IX"},       // roman numeral nine
        {"a\xC2\xA0" "b", "a b"},     // no-break space becomes a space
        {"\x07", nullptr},            // control character
        {"\xD8\xA7" "1", nullptr},    // bidi: RandALCat must start and end the text
        {"\xFF\xFE", nullptr},        // not UTF-8
    };
    for (const Case &c : cases) {
        std::string out;
        pj_status_t st = pj_stun_saslprep(c.in, &out);
        // For refused input only the status is checked; the contents of out are not relied on.
        if (c.out) {
            EXPECT_EQ(st, PJ_SUCCESS) << c.in;
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(st, PJNATH_ESASLPREP) << c.in;
        }
    }
}

TEST(StunAuth, LongTermSampleOfRfc5769) {
    // Section 2.4: user and password in Unicode, key = MD5(user:realm:SASLprep(password)).
    auto pkt = fromHex(
        "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383"
        "e382afe382b9000000150 01c662f2f3439396b393534643 64f4c33346f4c3946535476793634734100140 00b"
        "6578616d706c652e6f726700000800 14f67024656dd64a3e02b8e0712e85c9a28ca89666");
    pj_stun_msg m;
    ASSERT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
    std::string user(m.find(PJ_STUN_ATTR_USERNAME)->text());
    EXPECT_EQ(user, "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9");
    EXPECT_EQ(m.find(PJ_STUN_ATTR_NONCE)->text(), "f//499k954d6OL34oL9FSTvy64sA");
    std::vector<std::uint8_t> key;
    // By the mappings tested above, this password prepares to "TheMatrIX": the soft hyphen goes,
    // the ordinal sign becomes a, and the numeral becomes IX.
    ASSERT_EQ(pj_stun_create_key(pj_stun_auth_type::LongTerm, m.find(PJ_STUN_ATTR_REALM)->text(), user,
                                 "The\xC2\xAD" "M\xC2\xAA" "tr\xE2\x85\xA8", &key),
              PJ_SUCCESS);
    // Comparing the key before the integrity separates an error in the derivation from one in the
    // HMAC.
    EXPECT_EQ(key, fromHex("e8ca7ad59d5eb0518e312911d2dab2a9") ) << "MD5 of the prepared texts";
    EXPECT_EQ(pj_stun_msg_check_integrity(pkt, m, key), PJ_SUCCESS);
}
