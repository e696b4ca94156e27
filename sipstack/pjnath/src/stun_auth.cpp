/*
 * Prepares credential texts with ICU's SASLprep profile and derives from them the key used for
 * STUN message integrity. pj_stun_create_key passes the texts it uses through pj_stun_saslprep
 * first, so equivalent Unicode spellings of a password lead to the same key. A short-term key is
 * the prepared password itself, a long-term key an MD5 digest over user name, realm and password.
 * The output arguments are written only on success.
 */
#include <pjnath/errno.h>
#include <pjnath/stun_auth.h>

#include <openssl/evp.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <memory>

namespace {

struct ProfileCloser {
    void operator()(UStringPrepProfile *p) const { usprep_close(p); }
};

}  // namespace

pj_status_t pj_stun_saslprep(std::string_view in, std::string *out) {
    pjnath_register_strerror();
    if (!out) return PJ_EINVAL;
    if (in.empty()) {
        out->clear();
        return PJ_SUCCESS;
    }
    // STUN limits the texts to 763 bytes; SASLprep can grow them a few times.
    if (in.size() > 4096) return PJNATH_ESASLPREP;
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UStringPrepProfile, ProfileCloser> profile(usprep_openByType(USPREP_RFC4013_SASLPREP, &err));
    if (U_FAILURE(err)) return PJNATH_ESASLPREP;

    // UTF-16 never needs more units than UTF-8 needs bytes, so one unit per byte plus a terminator
    // is enough.
    std::vector<UChar> wide(in.size() + 1);
    int32_t wideLen = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLen, in.data(),
                  static_cast<int32_t>(in.size()), &err);
    if (U_FAILURE(err)) return PJNATH_ESASLPREP;

    // If the prepared text outgrows this buffer, ICU reports an overflow error and the call fails
    // instead of cutting the text.
    std::vector<UChar> prepared(static_cast<std::size_t>(wideLen) * 4 + 16);
    UParseError parseError;
    int32_t preparedLen = usprep_prepare(profile.get(), wide.data(), wideLen, prepared.data(),
                                         static_cast<int32_t>(prepared.size()), USPREP_DEFAULT, &parseError, &err);
    if (U_FAILURE(err)) return PJNATH_ESASLPREP;

    // One UTF-16 unit becomes at most three bytes; a surrogate pair becomes four for its two
    // units.
    std::string utf8(static_cast<std::size_t>(preparedLen) * 3 + 1, '\0');
    int32_t utf8Len = 0;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &utf8Len, prepared.data(), preparedLen, &err);
    if (U_FAILURE(err)) return PJNATH_ESASLPREP;
    utf8.resize(static_cast<std::size_t>(utf8Len));
    *out = std::move(utf8);
    return PJ_SUCCESS;
}

pj_status_t pj_stun_create_key(pj_stun_auth_type type, std::string_view realm, std::string_view username,
                               std::string_view password, std::vector<std::uint8_t> *key) {
    if (!key) return PJ_EINVAL;
    std::string pass;
    pj_status_t st = pj_stun_saslprep(password, &pass);
    if (st != PJ_SUCCESS) return st;
    if (type == pj_stun_auth_type::ShortTerm) {
        key->assign(pass.begin(), pass.end());
        return PJ_SUCCESS;
    }
    if (type != pj_stun_auth_type::LongTerm) {
        key->clear();
        return PJ_SUCCESS;
    }
    std::string user, prepRealm;
    if ((st = pj_stun_saslprep(username, &user)) != PJ_SUCCESS) return st;
    if ((st = pj_stun_saslprep(realm, &prepRealm)) != PJ_SUCCESS) return st;
    // The order and the colons are part of the key; the 16-byte digest of this text is the key.
    std::string text = user + ":" + prepRealm + ":" + pass;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return PJ_EUNKNOWN;
    key->assign(digest, digest + len);
    return PJ_SUCCESS;
}
