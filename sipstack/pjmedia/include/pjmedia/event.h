// Media events: what a stream, device or codec reports, named by a four-letter type
// ('FMCH', 'IFRM' ...) with a little data, and the event manager that hands published
// events to the subscribers of their publisher.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "pjmedia/format.h"
#include "pjmedia/types.h"

using pjmedia_event_type = std::uint32_t;

constexpr pjmedia_event_type PJMEDIA_FOURCC(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

// Events of the video codecs.
constexpr pjmedia_event_type PJMEDIA_EVENT_FMT_CHANGED = PJMEDIA_FOURCC('F', 'M', 'C', 'H');
constexpr pjmedia_event_type PJMEDIA_EVENT_KEYFRAME_MISSING = PJMEDIA_FOURCC('I', 'F', 'R', 'M');
constexpr pjmedia_event_type PJMEDIA_EVENT_KEYFRAME_FOUND = PJMEDIA_FOURCC('I', 'F', 'R', 'F');
constexpr pjmedia_event_type PJMEDIA_EVENT_RPSI = PJMEDIA_FOURCC('R', 'P', 'S', 'I');
constexpr pjmedia_event_type PJMEDIA_EVENT_SLI = PJMEDIA_FOURCC('V', 'S', 'L', 'I');
constexpr pjmedia_event_type PJMEDIA_EVENT_PLI = PJMEDIA_FOURCC('V', 'P', 'L', 'I');

struct pjmedia_event {
    pjmedia_event_type type = 0;
    pjmedia_event_type subtype = 0;  // second four-letter code where the type has kinds ('AUDI'/'VADN')
    // The type's numbers: 'FMCH' direction, width, height, format id; 'VSLI' first
    // macroblock, macroblock count, picture id; 'RPSI' picture id; a bit rate ...
    std::int64_t values[4] = {};
    void *data = nullptr;            // the type's record, owned by the publisher for the call's duration
    std::uint64_t timestamp = 0;     // the media time the event belongs to
    const void *src = nullptr;       // the object the event is about
    const void *epub = nullptr;      // the publisher subscribers listen to
    pjmedia_format new_fmt;          // 'FMCH': the whole new format
};

// Fills the type, time, source and publisher and clears the data.
void pjmedia_event_init(pjmedia_event *event, pjmedia_event_type type, std::uint64_t timestamp, const void *src);

using pjmedia_event_cb = pj_status_t (*)(pjmedia_event *event, void *user_data);

enum pjmedia_event_publish_flag { PJMEDIA_EVENT_PUBLISH_DEFAULT = 0 };

// Subscribers are called on the publishing thread, in subscription order. A subscriber may
// unsubscribe, or publish again, from inside its callback.
class pjmedia_event_mgr {
public:
    pj_status_t subscribe(pjmedia_event_cb cb, void *user_data, const void *epub);
    // Removes the matching subscriptions; a null publisher matches every publisher.
    pj_status_t unsubscribe(pjmedia_event_cb cb, void *user_data, const void *epub);
    // Calls the subscribers of the event's publisher (and those of every publisher); the
    // first non-zero callback status is returned after all were called.
    pj_status_t publish(const void *epub, pjmedia_event *event, unsigned flags);

private:
    struct Subscription {
        pjmedia_event_cb cb;
        void *user_data;
        const void *epub;
    };
    std::mutex mutex_;  // guards subs_
    std::vector<Subscription> subs_;
};

// The process's event manager, created on first use.
pjmedia_event_mgr *pjmedia_event_mgr_instance();
pj_status_t pjmedia_event_subscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb cb, void *user_data, const void *epub);
pj_status_t pjmedia_event_unsubscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb cb, void *user_data, const void *epub);
// A null manager means the process's one.
pj_status_t pjmedia_event_publish(pjmedia_event_mgr *mgr, const void *epub, pjmedia_event *event, unsigned flags);
