// STUN credentials (RFC 5389 section 10): the key that MESSAGE-INTEGRITY is computed
// with, short-term (ICE) or long-term (TURN, with realm and nonce).
#pragma once

#include <pj/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class pj_stun_auth_type {
    None,
    ShortTerm,  // key = SASLprep(password)
    LongTerm,   // key = MD5(username ":" realm ":" SASLprep(password))
};

struct pj_stun_auth_cred {
    pj_stun_auth_type type = pj_stun_auth_type::None;
    std::string username;
    std::string password;
    std::string realm;  // long-term: learnt from the server's 401 when empty
    std::string nonce;  // long-term: learnt from the server's 401 or 438
};

// SASLprep (RFC 4013) of a UTF-8 text, through ICU's stringprep profile. PJNATH_ESASLPREP
// for texts it refuses (prohibited or unassigned characters, bad bidi, bad UTF-8).
pj_status_t pj_stun_saslprep(std::string_view in, std::string *out);

// The integrity key of the credential; PJNATH_ESASLPREP when a text is refused.
pj_status_t pj_stun_create_key(pj_stun_auth_type type, std::string_view realm, std::string_view username,
                               std::string_view password, std::vector<std::uint8_t> *key);
