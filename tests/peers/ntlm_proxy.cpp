// An HTTP CONNECT proxy that accepts NTLM alone, as corporate proxies do: no credentials
// or another scheme gets 407 "Proxy-Authenticate: NTLM"; the negotiate message gets a
// challenge with target information (so that clients answer with NTLMv2); the NTLMv2
// response is checked against the configured user and password (MD4 through OpenSSL's
// legacy provider) before the tunnel is opened. A wrong answer gets 407 and the close.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Written by main while it reads the options, before the first connection thread starts, and only
// read after that, so the threads share them without a lock.
std::string gUser = "user", gPassword = "password";
const char *kDomain = "KST";

// Correct for ASCII only: each byte becomes one code unit with a zero high byte, so "KST" gives 4B
// 00 53 00 54 00.
Bytes utf16le(const std::string &ascii) {
    Bytes out;
    for (unsigned char c : ascii) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// Keeps the low byte of each pair and drops the high one; an odd byte at the end is ignored.
std::string fromUtf16le(const Bytes &b) {
    std::string s;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) s += static_cast<char>(b[i]);
    return s;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so the trailing '=' are counted and cut
// off: "TlQ=" decodes to 3 bytes and is trimmed to the 2 of "NT". Malformed text gives an empty
// result, which isNtlm then turns down by its size.
Bytes base64Decode(const std::string &text) {
    Bytes out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    // The min keeps the unsigned subtraction from wrapping when there are more '=' than decoded
    // bytes.
    out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(pad, static_cast<std::size_t>(n)));
    return out;
}

std::string base64Encode(const Bytes &b) {
    // The extra byte is for the NUL that EVP_EncodeBlock writes but leaves out of its return
    // value; 5 input bytes need 8 characters plus that one.
    std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), b.data(), static_cast<int>(b.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The caller must have checked that off + 4 bytes exist. The top byte is widened first, as
// shifting 0x80 or more by 24 would overflow an int.
std::uint32_t le32(const Bytes &b, std::size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (std::uint32_t(b[off + 3]) << 24);
}
void putLe16(Bytes &b, std::size_t off, unsigned v) {
    b[off] = static_cast<unsigned char>(v);
    b[off + 1] = static_cast<unsigned char>(v >> 8);
}
void putLe32(Bytes &b, std::size_t off, std::uint32_t v) {
    putLe16(b, off, v & 0xFFFF);
    putLe16(b, off + 2, v >> 16);
}

// A security buffer (length, room, offset) of an NTLM message, checked against its size.
bool field(const Bytes &msg, std::size_t at, Bytes *out) {
    if (msg.size() < at + 8) return false;
    std::size_t len = msg[at] | (msg[at + 1] << 8);
    std::size_t off = le32(msg, at + 4);
    // The offset is tested first so that the subtraction cannot wrap. In a 100-byte message,
    // offset 90 with length 20 fails because only 10 bytes remain; a zero length passes and gives
    // an empty field.
    if (off > msg.size() || len > msg.size() - off) return false;
    out->assign(msg.begin() + static_cast<std::ptrdiff_t>(off), msg.begin() + static_cast<std::ptrdiff_t>(off + len));
    return true;
}

bool isNtlm(const Bytes &m, std::uint32_t type) {
    // The size test comes first because the signature and the type together take 12 bytes; the
    // compared 8 include the signature's NUL.
    return m.size() >= 12 && std::memcmp(m.data(), "NTLMSSP\0", 8) == 0 && le32(m, 8) == type;
}

// A fixed 48-byte header is followed by the target name and then the target information. With
// "KST" the name takes 6 bytes at 48 and the information 14 bytes at 54, 68 in all.
Bytes challengeMessage(const unsigned char serverChallenge[8]) {
    Bytes target = utf16le(kDomain);
    Bytes info;  // MsvAvNbDomainName, then MsvAvEOL
    // The length is a 16-bit little-endian value whose high byte is fixed at 0, so the encoded
    // domain must stay below 256 bytes.
    info.insert(info.end(), {2, 0, static_cast<unsigned char>(target.size()), 0});
    info.insert(info.end(), target.begin(), target.end());
    info.insert(info.end(), {0, 0, 0, 0});
    Bytes m(48, 0);
    std::memcpy(m.data(), "NTLMSSP\0", 8);
    putLe32(m, 8, 2);
    putLe16(m, 12, static_cast<unsigned>(target.size()));
    putLe16(m, 14, static_cast<unsigned>(target.size()));
    putLe32(m, 16, 48);
    // Unicode, request target, NTLM, always sign, domain target, extended session security,
    // target info: with the last two a client answers with NTLMv2.
    putLe32(m, 20, 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000);
    std::memcpy(m.data() + 24, serverChallenge, 8);
    putLe16(m, 40, static_cast<unsigned>(info.size()));
    putLe16(m, 42, static_cast<unsigned>(info.size()));
    putLe32(m, 44, static_cast<std::uint32_t>(48 + target.size()));
    m.insert(m.end(), target.begin(), target.end());
    m.insert(m.end(), info.begin(), info.end());
    return m;
}

Bytes hmacMd5(const Bytes &key, const Bytes &data) {
    unsigned char out[16];
    unsigned len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len);
    return Bytes(out, out + len);
}

// The fetch finds MD4 only once main has loaded the legacy provider; on failure the result is
// empty.
Bytes md4(const Bytes &data) {
    EVP_MD *md = EVP_MD_fetch(nullptr, "MD4", nullptr);
    unsigned char out[16];
    unsigned len = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        EVP_MD_free(md);
        return {};
    }
    EVP_MD_free(md);
    return Bytes(out, out + len);
}

// Whether the authenticate message carries a valid NTLMv2 response for our user.
bool checkAuthenticate(const Bytes &m, const unsigned char serverChallenge[8]) {
    Bytes nt, domain, user;
    // The size test guards the flags read at offset 60, which the field checks alone do not cover.
    if (!isNtlm(m, 3) || !field(m, 20, &nt) || !field(m, 28, &domain) || !field(m, 36, &user) || m.size() < 64)
        return false;
    bool unicode = le32(m, 60) & 1;
    std::string userName = unicode ? fromUtf16le(user) : std::string(user.begin(), user.end());
    std::string domainName = unicode ? fromUtf16le(domain) : std::string(domain.begin(), domain.end());
    if (userName != gUser) {
        std::fprintf(stderr, "ntlm: unknown user %s\n", userName.c_str());
        return false;
    }
    // An NTLMv1 response has exactly 24 bytes. Passing this test also guarantees the 16 proof
    // bytes that are split off and compared below.
    if (nt.size() <= 24) {
        std::fprintf(stderr, "ntlm: not an NTLMv2 response (%zu bytes)\n", nt.size());
        return false;
    }
    // Only the user name is upper-cased; the domain goes into the key as the client sent it and is
    // not compared with kDomain. User "user" with domain "KST" hashes "USERKST".
    std::string upper = userName;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    Bytes ntowf = hmacMd5(md4(utf16le(gPassword)), utf16le(upper + domainName));
    Bytes blob(nt.begin() + 16, nt.end());
    // The proof covers our challenge followed by the client's blob, which ties the response to
    // this connection.
    Bytes covered(serverChallenge, serverChallenge + 8);
    covered.insert(covered.end(), blob.begin(), blob.end());
    Bytes proof = hmacMd5(ntowf, covered);
    return proof.size() == 16 && CRYPTO_memcmp(proof.data(), nt.data(), 16) == 0;
}

// A short send counts as failure. MSG_NOSIGNAL matters because a SIGPIPE from one departed client
// would end the whole process.
bool sendText(int fd, const std::string &s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// The search starts after the first CRLF, so the request line is never matched. The request must
// keep its last CRLF, which ends the final header's value.
std::string header(const std::string &req, const std::string &name) {
    std::size_t pos = 0;
    while ((pos = req.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(req.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
            std::size_t start = req.find_first_not_of(' ', pos + name.size() + 1);
            return req.substr(start, req.find("\r\n", start) - start);
        }
    }
    return "";
}

// Tries only the first address the resolver returns; the caller owns the descriptor, and -1 means
// failure.
int connectTo(const std::string &hostPort) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return -1;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(), &hints, &res) != 0) return -1;
    int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
    if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// Relays until either side ends, fails or takes less than it was given, which stops both
// directions. Closing the sockets is left to serve.
void splice(int a, int b) {
    char buf[8192];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t r = ::recv(fds[i].fd, buf, sizeof(buf), 0);
            if (r <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) != r) return;
        }
    }
}

void serve(int client) {
    // One challenge lasts for the whole connection, so the client must send its authenticate
    // message on the connection that brought the challenge.
    unsigned char serverChallenge[8];
    RAND_bytes(serverChallenge, sizeof(serverChallenge));
    // Left without the closing blank line so that a refusal can still add "Connection: close".
    const std::string deny = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                             "Content-Length: 0\r\n";
    // Holds bytes received beyond the current request, for the next round or for the tunnel.
    std::string pending;
    for (;;) {
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char buf[4096];
            ssize_t r = ::recv(client, buf, sizeof(buf), 0);
            if (r <= 0 || pending.size() > 65536) {
                ::close(client);
                return;
            }
            pending.append(buf, static_cast<std::size_t>(r));
        }
        // Keeps the last header's CRLF for header() and drops the blank line.
        std::string req = pending.substr(0, end + 2);
        pending.erase(0, end + 4);
        if (req.compare(0, 8, "CONNECT ") != 0) {
            sendText(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            break;
        }
        std::string target = req.substr(8, req.find(' ', 8) - 8);
        std::string auth = header(req, "Proxy-Authorization");
        if (auth.compare(0, 5, "NTLM ") != 0) {
            std::fprintf(stderr, "ntlm: CONNECT %s without NTLM\n", target.c_str());
            sendText(client, deny + "\r\n");
            // The connection stays open, since the handshake continues on it.
            continue;
        }
        Bytes msg = base64Decode(auth.substr(5));
        if (isNtlm(msg, 1)) {
            sendText(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                                 base64Encode(challengeMessage(serverChallenge)) + "\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        if (!checkAuthenticate(msg, serverChallenge)) {
            std::fprintf(stderr, "ntlm: CONNECT %s refused\n", target.c_str());
            sendText(client, deny + "Connection: close\r\n\r\n");
            break;
        }
        int upstream = connectTo(target);
        if (upstream < 0) {
            sendText(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            break;
        }
        std::fprintf(stderr, "ntlm: CONNECT %s as %s\n", target.c_str(), gUser.c_str());
        sendText(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        // What the client sent right behind its request already belongs to the tunnel and must go
        // out before splice reads more, or it would be lost.
        if (!pending.empty()) ::send(upstream, pending.data(), pending.size(), MSG_NOSIGNAL);
        splice(client, upstream);
        ::close(upstream);
        break;
    }
    ::close(client);
}

}  // namespace

int main(int argc, char **argv) {
    std::string listen = "127.0.0.1:3128";
    // Options come in pairs; an unknown one is skipped with its value, and a lone last argument is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--listen") listen = argv[i + 1];
        else if (a == "--user") gUser = argv[i + 1];
        else if (a == "--password") gPassword = argv[i + 1];
    }
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so both
    // are named; MD5 needs the default one.
    if (!OSSL_PROVIDER_load(nullptr, "legacy") || !OSSL_PROVIDER_load(nullptr, "default")) {
        std::fprintf(stderr, "ntlm: OpenSSL's legacy provider (MD4) is not available\n");
        return 1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    auto colon = listen.rfind(':');
    inet_pton(AF_INET, listen.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(listen.c_str() + colon + 1)));
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(lfd, 16) != 0) {
        std::perror("ntlm: listen");
        return 1;
    }
    for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        // The thread owns the client socket and closes it; a failed accept is passed over.
        if (c >= 0) std::thread(serve, c).detach();
    }
}
