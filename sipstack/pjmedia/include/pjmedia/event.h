// Media events: what a stream or device reports to the call layer, named by a
// four-letter type ('FMCH', 'AUDI', 'MBRR' ...) with a little data.
#pragma once

#include <cstdint>

using pjmedia_event_type = std::uint32_t;

constexpr pjmedia_event_type PJMEDIA_FOURCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

struct pjmedia_event {
    pjmedia_event_type type = 0;
    pjmedia_event_type subtype = 0;  // second four-letter code where the type has kinds ('AUDI'/'VADN')
    std::int64_t values[4] = {};     // the type's numbers (direction, width, height; a bit rate ...)
    void *data = nullptr;            // the type's record, owned by the publisher for the call's duration
};
