// SDP session descriptions (RFC 4566): records, parser, printer and clone.
// Lines the stack does not use (i=, u=, e=, p=, r=, z=, k=) are accepted and
// not kept.
#pragma once

#include <pj/errno.h>
#include <pj/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// SDP errors, in the media stack's status range.
inline constexpr pj_status_t PJMEDIA_SDP_EINSDP = 220020;
inline constexpr pj_status_t PJMEDIA_SDP_EINVER = 220021;
inline constexpr pj_status_t PJMEDIA_SDP_EINORIGIN = 220022;
inline constexpr pj_status_t PJMEDIA_SDP_EINTIME = 220023;
inline constexpr pj_status_t PJMEDIA_SDP_EINNAME = 220024;
inline constexpr pj_status_t PJMEDIA_SDP_EINCONN = 220025;
inline constexpr pj_status_t PJMEDIA_SDP_EMISSINGCONN = 220026;
inline constexpr pj_status_t PJMEDIA_SDP_EINATTR = 220027;
inline constexpr pj_status_t PJMEDIA_SDP_EINRTPMAP = 220028;
inline constexpr pj_status_t PJMEDIA_SDP_EMISSINGRTPMAP = 220030;
inline constexpr pj_status_t PJMEDIA_SDP_EINMEDIA = 220031;
inline constexpr pj_status_t PJMEDIA_SDP_ENOFMT = 220032;
inline constexpr pj_status_t PJMEDIA_SDP_EINPT = 220033;
inline constexpr pj_status_t PJMEDIA_SDP_EINFMTP = 220034;
inline constexpr pj_status_t PJMEDIA_SDP_EINPROTO = 220036;

struct pjmedia_sdp_attr {
    std::string name;
    std::string value;
    bool has_value = false;
};

struct pjmedia_sdp_conn {
    std::string net_type = "IN";
    std::string addr_type = "IP4";
    std::string addr;
};

struct pjmedia_sdp_bandw {
    std::string modifier;
    std::uint32_t value = 0;
};

struct pjmedia_sdp_media {
    struct {
        std::string media;      // "audio", "video" ...
        std::uint16_t port = 0;  // 0: the line is rejected or disabled
        unsigned port_count = 0;  // 0: not written
        std::string transport;  // "RTP/AVP", "RTP/SAVPF" ...
        std::vector<std::string> fmt;
    } desc;
    std::optional<pjmedia_sdp_conn> conn;
    std::vector<pjmedia_sdp_bandw> bandw;
    std::vector<pjmedia_sdp_attr> attr;
};

struct pjmedia_sdp_session {
    struct {
        std::string user = "-";
        std::uint64_t id = 0;
        std::uint64_t version = 0;
        std::string net_type = "IN";
        std::string addr_type = "IP4";
        std::string addr;
    } origin;
    std::string name = "-";
    std::optional<pjmedia_sdp_conn> conn;
    std::vector<pjmedia_sdp_bandw> bandw;
    struct {
        std::uint64_t start = 0;
        std::uint64_t stop = 0;
    } time;
    std::vector<pjmedia_sdp_attr> attr;
    std::vector<pjmedia_sdp_media> media;
};

// Parses a description; error receives a one-line reason naming the line.
pj_status_t pjmedia_sdp_parse(std::string_view text, pjmedia_sdp_session &sdp, std::string *error = nullptr);
std::string pjmedia_sdp_print(const pjmedia_sdp_session &sdp);
// Records own their text, so a copy is a deep clone.
inline pjmedia_sdp_session pjmedia_sdp_session_clone(const pjmedia_sdp_session &sdp) { return sdp; }
// Checks what the parser cannot see line by line: a connection for every active
// media line, formats present, rtpmap for dynamic payload types.
pj_status_t pjmedia_sdp_validate(const pjmedia_sdp_session &sdp, std::string *error = nullptr);

const pjmedia_sdp_attr *pjmedia_sdp_attr_find(const std::vector<pjmedia_sdp_attr> &attrs, std::string_view name,
                                             std::string_view fmt = {});
void pjmedia_sdp_attr_remove_all(std::vector<pjmedia_sdp_attr> &attrs, std::string_view name);

// "a=rtpmap:<pt> <encoding>/<clock rate>[/<channels>]"
struct pjmedia_sdp_rtpmap {
    std::string pt;
    std::string enc_name;
    unsigned clock_rate = 0;
    std::string param;  // channels for audio, empty when absent
};
pj_status_t pjmedia_sdp_attr_get_rtpmap(const pjmedia_sdp_attr &attr, pjmedia_sdp_rtpmap &rtpmap);
// The rtpmap of a format of the media line; static payload types without one get their RFC 3551 values.
pj_status_t pjmedia_sdp_media_get_rtpmap(const pjmedia_sdp_media &m, std::string_view fmt, pjmedia_sdp_rtpmap &rtpmap);

enum pjmedia_dir { PJMEDIA_DIR_NONE = 0, PJMEDIA_DIR_ENCODING = 1, PJMEDIA_DIR_DECODING = 2, PJMEDIA_DIR_ENCODING_DECODING = 3 };
// Direction of a media line from its attributes (session level as fallback); sendrecv by default.
pjmedia_dir pjmedia_sdp_media_direction(const pjmedia_sdp_session &sdp, const pjmedia_sdp_media &m);

void pjmedia_sdp_register_strerror();
