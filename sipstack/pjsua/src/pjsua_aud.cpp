// The user agent's sound device. A call's audio runs through the open sound device stream,
// which codes and sends by itself: each call's audio line is bound to the stream
// (CALL_MED) and its received RTP and RTCP are handed to the stream as they arrive.
#include "pjsua_core.h"

#include <pj/log.h>

#include <cstring>
#include <memory>
#include <random>
#include <shared_mutex>

namespace pjsua_impl {
namespace {

constexpr const char *kSender = "pjsua_aud.c";
// Every capability but the extended format and the two signal meters.
constexpr unsigned kNotSettable = PJMEDIA_AUD_DEV_CAP_EXT_FORMAT | PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER |
                                  PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER;
// Tried in order by pjsua_set_snd_dev until one opens; the leading 0 stands for the configured
// rate. With snd_clock_rate 0 and clock_rate 16000 the tries are 16000, 44100, 48000 and so on.
constexpr unsigned kRates[] = {0, 44100, 48000, 32000, 16000, 8000};

// The one sound device of the process. The pjsua_ functions below work on it under the user
// agent's lock; the packet callbacks take only rx_lock and therefore read nothing but the stream
// pointer.
struct Snd {
    pjmedia_aud_stream *stream = nullptr;  // written under rx_lock (exclusive), read under it (shared)
    // The null device has no stream object: this flag is all there is of it, and the stream
    // pointer stays null meanwhile.
    bool null_active = false;
    // Keeps pjsua_snd_get_setting from opening a device merely to read values once one has been
    // opened.
    bool ever_opened = false;
    // The device's own volumes and routes are read into the stored parameters at the first opening
    // only, so that later openings do not overwrite what was kept since.
    bool first_open_done = false;
    int cap_dev = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    int play_dev = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    pjmedia_aud_param stored;  // volumes, routes and the like kept for the next open
    // Tells whether kept_call_med holds a binding. It outlives the stream, which is how openSndDev
    // can bind the same call media to the next one.
    bool call_med_kept = false;
    pjmedia_aud_call_med kept_call_med;
    int spk_in_list = 0;
    int mic_in_list = 0;
    void *observer = nullptr;
    // The media threads hand packets to the stream while the SIP thread may close it.
    std::shared_mutex rx_lock;
};

// Built at the first use, so that it does not depend on the order in which other static objects
// are set up.
Snd &snd() {
    static Snd s;
    return s;
}

// Call media records live as long as the process: a transport may still deliver to one
// while it is being detached.
pjsua_call_media records[PJSUA_MAX_CALLS][PJSUA_MAX_MEDIA_IDX];
// Whether the record's transport is attached to the receive callbacks here: only what was
// attached here is detached.
bool attached[PJSUA_MAX_CALLS][PJSUA_MAX_MEDIA_IDX];

// Indexes without a check: both numbers must already be known to be in range.
pjsua_call_media &mediaRecord(pjsua_call_id call_id, unsigned idx) { return records[call_id][idx]; }

// Finds the flag by the record's distance from the start of the table: record [2][1] lies 2 *
// PJSUA_MAX_MEDIA_IDX + 1 places in, and division and remainder give 2 and 1 again. Null for a
// record that is not in the table.
bool *attachedFlag(const pjsua_call_media *m) {
    const pjsua_call_media *first = &records[0][0];
    const std::ptrdiff_t at = m - first;
    if (m < first || at >= std::ptrdiff_t(PJSUA_MAX_CALLS * PJSUA_MAX_MEDIA_IDX)) return nullptr;
    return &attached[at / PJSUA_MAX_MEDIA_IDX][at % PJSUA_MAX_MEDIA_IDX];
}

// Runs on the sound stream's threads (and on the SIP thread for a statistics read): the stream's
// events go to the polling thread for the call media they are about. The records whose layout
// is known here or to the application (copy_audio_event_data) travel as copies, since the
// publisher's record does not outlive the publication; any other record is left behind.
// The record's slot names its call and media, so the record's fields, which the SIP thread
// writes, are not read here.
pj_status_t forwardAudioEvent(pjmedia_event *event, void *user) {
    const std::ptrdiff_t at = static_cast<const pjsua_call_media *>(user) - &records[0][0];
    if (at < 0 || at >= std::ptrdiff_t(PJSUA_MAX_CALLS * PJSUA_MAX_MEDIA_IDX)) return PJ_SUCCESS;
    std::shared_ptr<void> data;
    // Only device events have their data looked at; the data's type follows from the subtype, so a
    // new subtype must be added here with its own type or be left to the application's copy
    // function.
    if (event->type == PJMEDIA_FOURCC('A', 'U', 'D', 'I') && event->data) {
        if (event->subtype == PJMEDIA_FOURCC('N', 'S', 'T', 'A'))
            data = std::make_shared<pjmedia_aud_dev_stats>(*static_cast<const pjmedia_aud_dev_stats *>(event->data));
        else if (event->subtype == PJMEDIA_FOURCC('E', 'C', 'M', 'D') || event->subtype == PJMEDIA_FOURCC('V', 'A', 'D', 'N'))
            data = std::make_shared<std::int32_t>(*static_cast<const std::int32_t *>(event->data));
        else if (const auto copy = state().ua_cfg.cb.copy_audio_event_data)
            data = copy(event);
    }
    // The publisher's data pointer must not travel. The polling thread points the event at the
    // owned copy again, if there is one, before it hands the event on.
    pjmedia_event copy = *event;
    copy.data = nullptr;
    mediaEventPublishOwned(pjsua_call_id(at / PJSUA_MAX_MEDIA_IDX), unsigned(at % PJSUA_MAX_MEDIA_IDX), copy,
                           std::move(data));
    return PJ_SUCCESS;
}

// The call media bound to `stream` hears its events; a second subscription is refused.
void listenToStream(pjmedia_aud_stream *stream, pjsua_call_media *m) {
    // The record goes along as the user pointer, from which forwardAudioEvent works out the call
    // and media numbers.
    if (stream && m) pjmedia_event_subscribe(nullptr, forwardAudioEvent, m, stream);
}

// Every call media stops hearing `stream` (null: any stream) before the stream or the binding goes.
void stopListening(pjmedia_aud_stream *stream, pjsua_call_media *only = nullptr) {
    // Subscriptions are made per record, so each record is unsubscribed in turn; `only` narrows
    // this to a single one and leaves the other calls listening.
    for (auto &row : records)
        for (pjsua_call_media &m : row)
            if (!only || only == &m) pjmedia_event_unsubscribe(nullptr, forwardAudioEvent, &m, stream);
}

// For the log only: a device that cannot be looked up is shown as "?" and stops nothing.
std::string devName(int id) {
    pjmedia_aud_dev_info info;
    return pjmedia_aud_dev_get_info(id, &info) == PJ_SUCCESS ? std::string(info.name) : std::string("?");
}

// Stores a capability's value in the parameters; 420008 for one they do not hold.
pj_status_t paramSetCap(pjmedia_aud_param &p, unsigned cap, const void *value) {
    if (!value) return PJ_EINVAL;
    const unsigned v = *static_cast<const unsigned *>(value);
    // Compares the whole value, so exactly one capability can be stored per call; a combination of
    // bits ends in the default branch.
    switch (cap) {
        case PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY: p.input_latency_ms = v; break;
        case PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY: p.output_latency_ms = v; break;
        case PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING: p.input_vol = v; break;
        case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING: p.output_vol = v; break;
        case PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE: p.input_route = v; break;
        case PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE: p.output_route = v; break;
        case PJMEDIA_AUD_DEV_CAP_EC: p.ec_enabled = *static_cast<const int *>(value); break;
        case PJMEDIA_AUD_DEV_CAP_EC_TAIL: p.ec_tail_ms = v; break;
        default: return PJMEDIA_EAUD_INVCAP;
    }
    // Marks the field as set. paramGetCap goes by this flag, since a field's value alone does not
    // tell a setting from a default.
    p.flags |= cap;
    return PJ_SUCCESS;
}

// Counterpart of paramSetCap: a capability that was never stored is refused even though its field
// exists, and the output is then left untouched.
pj_status_t paramGetCap(const pjmedia_aud_param &p, unsigned cap, void *value) {
    if (!value) return PJ_EINVAL;
    if (!(p.flags & cap)) return PJMEDIA_EAUD_INVCAP;
    unsigned *out = static_cast<unsigned *>(value);
    switch (cap) {
        case PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY: *out = p.input_latency_ms; break;
        case PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY: *out = p.output_latency_ms; break;
        case PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING: *out = p.input_vol; break;
        case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING: *out = p.output_vol; break;
        case PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE: *out = p.input_route; break;
        case PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE: *out = p.output_route; break;
        case PJMEDIA_AUD_DEV_CAP_EC: *static_cast<int *>(value) = p.ec_enabled; break;
        case PJMEDIA_AUD_DEV_CAP_EC_TAIL: *out = p.ec_tail_ms; break;
        default: return PJMEDIA_EAUD_INVCAP;
    }
    return PJ_SUCCESS;
}

// Builds the parameters for one opening attempt in layers: the device's defaults, then the format
// for this rate, then the kept volumes and routes, then latency and echo cancellation from the
// media configuration. Later layers overwrite earlier ones, so the order matters.
pj_status_t getDefaultSndParam(int cap, int play, unsigned rate, pjmedia_aud_param *p) {
    const pjsua_media_config &mc = state().media_cfg;
    // The capture device supplies the defaults; the playback device does so only when there is no
    // capture.
    pj_status_t st = pjmedia_aud_dev_default_param(cap == PJMEDIA_AUD_NO_DEV ? play : cap, p);
    if (st != PJ_SUCCESS) return st;
    // A missing side makes the stream one-way. Both sides missing never gets here from
    // pjsua_set_snd_dev, which takes that pair as the null device.
    p->dir = cap == PJMEDIA_AUD_NO_DEV    ? PJMEDIA_AUD_DIR_PLAYBACK
             : play == PJMEDIA_AUD_NO_DEV ? PJMEDIA_AUD_DIR_CAPTURE
                                          : PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
    p->rec_id = cap;
    p->play_id = play;
    p->clock_rate = rate;
    // At least one channel: the frame size is multiplied by this count, and openSndDev divides by
    // it.
    p->channel_count = mc.channel_count ? mc.channel_count : 1;
    // Counts the samples of all channels together: 16000 Hz, 20 ms and one channel give 320, while
    // 48000 Hz, 20 ms and two channels give 1920.
    p->samples_per_frame = rate * mc.audio_frame_ptime * p->channel_count / 1000;
    p->bits_per_sample = 16;
    const Snd &s = snd();
    for (unsigned cap_bit : {PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
                             PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE, PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE}) {
        unsigned v = 0;
        // A setting that was never kept leaves the device's default in place.
        if (paramGetCap(s.stored, cap_bit, &v) == PJ_SUCCESS) paramSetCap(*p, cap_bit, &v);
    }
    unsigned lat = mc.snd_rec_latency;
    paramSetCap(*p, PJMEDIA_AUD_DEV_CAP_INPUT_LATENCY, &lat);
    lat = mc.snd_play_latency;
    paramSetCap(*p, PJMEDIA_AUD_DEV_CAP_OUTPUT_LATENCY, &lat);
    // Stored even when it is 0, so that the device is told outright that echo cancellation is off;
    // the tail length goes along only when there is one.
    int ec = mc.ec_tail_len ? 1 : 0;
    paramSetCap(*p, PJMEDIA_AUD_DEV_CAP_EC, &ec);
    if (mc.ec_tail_len) paramSetCap(*p, PJMEDIA_AUD_DEV_CAP_EC_TAIL, &mc.ec_tail_len);
    p->spk_in_list = s.spk_in_list;
    p->mic_in_list = s.mic_in_list;
    p->observer = s.observer;
    // The observer is the configuration pool the devices read their per-model settings from.
    p->dev_config = s.observer;
    return PJ_SUCCESS;
}

void closeNull() {
    if (!snd().null_active) return;
    PJ_LOG(4, (kSender, "Closing null sound device.."));
    snd().null_active = false;
}

// Closing comes first because pjsua_close_snd_dev also clears null_active; set any earlier, the
// flag would be lost. Packets received from then on are dropped, as there is no stream to take
// them.
pj_status_t openNull() {
    pjsua_close_snd_dev();
    PJ_LOG(4, (kSender, "Opening null sound device.."));
    snd().null_active = true;
    return PJ_SUCCESS;
}

// Takes one of three ways: either id naming the null device selects that, an open stream is
// switched to the new devices, and otherwise a new stream is created and started. The switch hands
// over only the direction and the two ids.
pj_status_t openSndDev(const pjmedia_aud_param &param) {
    Snd &s = snd();
    if (param.rec_id == PJSUA_SND_NULL_DEV || param.play_id == PJSUA_SND_NULL_DEV) return openNull();
    if (s.stream) {
        // Switch in place: the calls stay bound.
        pjmedia_aud_restart_param r{param.dir, param.rec_id, param.play_id};
        return pjmedia_aud_stream_set_cap(s.stream, PJMEDIA_AUD_DEV_CAP_RESTART, &r);
    }
    // No stream is open at this point, so this ends the null device if it was active.
    pjsua_close_snd_dev();
    // The last figure is the frame length: 320 samples * 1000 / 1 channel / 16000 Hz is 20 ms. The
    // test on the clock rate avoids a division by zero.
    PJ_LOG(4, (kSender, "Opening sound device %s@%d/%d/%dms", "PCM", int(param.clock_rate), int(param.channel_count),
               param.clock_rate ? int(param.samples_per_frame * 1000 / param.channel_count / param.clock_rate) : 0));
    pjmedia_aud_stream *stream = nullptr;
    pj_status_t st = pjmedia_aud_stream_create(&param, nullptr, &stream);
    if (st != PJ_SUCCESS) return st;
    st = pjmedia_aud_stream_start(stream);
    if (st != PJ_SUCCESS) {
        // The stream has not been stored yet, so nothing else would ever free it.
        pjmedia_aud_stream_destroy(stream);
        return st;
    }
    {
        // The stream is made visible to the packet callbacks only once it runs; creating and
        // starting it happen outside the lock, so they do not hold the media threads up.
        std::unique_lock lock(s.rx_lock);
        s.stream = stream;
    }
    s.ever_opened = true;
    if (!s.first_open_done) {
        s.first_open_done = true;
        for (unsigned cap : {PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
                             PJMEDIA_AUD_DEV_CAP_INPUT_ROUTE, PJMEDIA_AUD_DEV_CAP_OUTPUT_ROUTE}) {
            unsigned v = 0;
            // Only what the device can report is stored; the rest stays unset and is not passed to
            // later openings.
            if (pjmedia_aud_stream_get_cap(stream, cap, &v) == PJ_SUCCESS) paramSetCap(s.stored, cap, &v);
        }
    }
    // The binding kept by the last media update carries over to the new device.
    if (s.call_med_kept) {
        pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, &s.kept_call_med);
        // Closing the previous stream ended its subscriptions, so the kept call media must
        // subscribe to the new one.
        listenToStream(stream, s.kept_call_med.call_med);
    }
    return PJ_SUCCESS;
}

}  // namespace

// Returns to the devices chosen last; their ids stay recorded while the device is closed.
pj_status_t audOpenConfigured() { return pjsua_set_snd_dev(snd().cap_dev, snd().play_dev); }

// Puts the settings back to their initial values. The stream pointer is not touched, so closing
// the device remains the task of pjsua_close_snd_dev.
void audForget() {
    Snd &s = snd();
    std::unique_lock rx(s.rx_lock);
    // The observer belongs to the caller that set up the stack, which may be gone with it.
    s.null_active = false;
    // Makes the next pjsua_snd_get_setting open the device once more for its initial values.
    s.ever_opened = false;
    s.first_open_done = false;
    s.cap_dev = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
    s.play_dev = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    s.stored = pjmedia_aud_param{};
    s.call_med_kept = false;
    s.kept_call_med = pjmedia_aud_call_med{};
    s.spk_in_list = 0;
    s.mic_in_list = 0;
    s.observer = nullptr;
}

}  // namespace pjsua_impl

using namespace pjsua_impl;

// Null for numbers out of range. A record is returned whether or not the call is in use, and the
// pointer holds for the life of the process.
pjsua_call_media *pjsua_call_get_aud_media(pjsua_call_id call_id, unsigned med_idx) {
    if (call_id < 0 || call_id >= PJSUA_MAX_CALLS || med_idx >= PJSUA_MAX_MEDIA_IDX) return nullptr;
    return &mediaRecord(call_id, med_idx);
}

// Binds one negotiated audio line to the open stream. The order is deliberate: choose the SSRC,
// bind, remember the binding, listen for events, and attach the transport last, so that packets
// start to arrive when the stream already knows the call media.
pj_status_t pjsua_aud_channel_update(pjsua_call_media *call_med, pjmedia_aud_call_med *si, const pjmedia_sdp_session &local,
                                     const pjmedia_sdp_session &) {
    if (!call_med || !si) return PJ_EINVAL;
    Guard guard(state().lock);
    PJ_LOG(4, (kSender, "Audio channel update.."));
    // A port of 0 means the line was refused or switched off (RFC 3264); there is nothing to bind
    // then, which is no error.
    const bool active = call_med->idx < local.media.size() && local.media[call_med->idx].desc.port != 0;
    if (!active) return PJ_SUCCESS;
    if (call_med->ssrc == 0) {
        static std::mt19937 gen{std::random_device{}()};
        // 0 means "not chosen yet" and is therefore drawn again. Once chosen, the SSRC stays
        // through later updates of the call until releaseMedia sets it back to 0.
        do call_med->ssrc = gen(); while (call_med->ssrc == 0);
    }
    si->call_med = call_med;
    Snd &s = snd();
    if (!s.stream) return PJ_SUCCESS;
    if (pj_status_t st = pjmedia_aud_stream_set_cap(s.stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, si); st != PJ_SUCCESS)
        return st;
    // Remembered only after the stream accepted it, so a refused binding is not repeated on the
    // next device.
    s.call_med_kept = true;
    s.kept_call_med = *si;
    listenToStream(s.stream, call_med);
    pjmedia_transport *tp = call_med->tp.load();
    if (!tp) return PJ_SUCCESS;
    const pj_status_t st = tp->attach(call_med, &aud_on_rx_rtp, &aud_on_rx_rtcp);
    // Set only when attaching succeeded, since pjsua_aud_stop_stream detaches a record of the
    // table by this flag.
    if (bool *flag = attachedFlag(call_med); flag && st == PJ_SUCCESS) *flag = true;
    return st;
}

// Undoes pjsua_aud_channel_update for one line and may be called again without harm: by then the
// transport pointer is null and the flag is cleared.
void pjsua_aud_stop_stream(pjsua_call_media *call_med) {
    if (!call_med) return;
    Guard guard(state().lock);
    Snd &s = snd();
    // The device holds one binding at a time, so the record is compared with the kept one before
    // anything is taken off the stream.
    const bool bound = s.call_med_kept && s.kept_call_med.call_med == call_med;
    // Only this call's binding goes: another call may hold the device.
    if (bound) {
        // Dropped even when no device is open; otherwise the next opening would bind a line that
        // has ended.
        s.call_med_kept = false;
        if (s.stream) pjmedia_aud_stream_set_cap(s.stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr);
    }
    stopListening(nullptr, call_med);
    call_med->tp_active = false;
    // Taking the pointer out in one atomic step leaves nothing for a second call to detach.
    pjmedia_transport *tp = call_med->tp.exchange(nullptr);
    bool *flag = attachedFlag(call_med);
    // A record outside the table has no flag, and its transport is detached in any case.
    if (tp && (!flag || *flag)) tp->detach();
    if (flag) *flag = false;
}

// Called by the transport for each RTP packet. The shared lock lets several packets through at
// once, while closing the device needs the lock exclusively and so waits until the packets being
// handed over are done.
void aud_on_rx_rtp(void *user_data, void *pkt, long size) {
    Snd &s = snd();
    std::shared_lock lock(s.rx_lock);
    // A size of zero or less is no packet, and a negative one would become a huge number in the
    // conversion to size_t below.
    if (!s.stream || size <= 0) return;
    pjmedia_aud_stream_put_rtp(s.stream, static_cast<pjsua_call_media *>(user_data), pkt, size_t(size));
}

// Follows the same locking rule as aud_on_rx_rtp, so RTP and RTCP do not hold each other up.
void aud_on_rx_rtcp(void *user_data, void *pkt, long size) {
    Snd &s = snd();
    std::shared_lock lock(s.rx_lock);
    if (!s.stream || size <= 0) return;
    pjmedia_aud_stream_put_rtcp(s.stream, static_cast<pjsua_call_media *>(user_data), pkt, size_t(size));
}

// Copies the last sent sequence number and timestamp from the device's statistics into the call's
// record. It needs an open device: without one the statistics cannot be read, and the error is
// returned with the record unchanged.
pj_status_t pjsua_call_aud_keep_rtp_continuity(pjsua_call_id call_id, unsigned med_idx) {
    if (call_id == PJSUA_INVALID_ID) return PJ_EINVAL;
    Guard guard(state().lock);
    // audLineType takes no lock of its own, so the guard above has to be in place first.
    if (audLineType(call_id, med_idx) != "audio") {
        PJ_LOG(4, (kSender, "med idx %d is not for Audio", int(med_idx)));
        return 1;
    }
    pjmedia_aud_dev_stats stats;
    pj_status_t st = pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_STATS, &stats);
    if (st != PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "Error in pjsua_snd_get_setting. RTP ts and seq not saved: %s", pj::errorText(st).c_str()));
        return st;
    }
    // A sequence number of 0 is taken as nothing sent yet, and the values already recorded stay.
    if (stats.last_sent_seq != 0) {
        pjsua_call_media &m = mediaRecord(call_id, med_idx);
        PJ_LOG(4, (kSender, "Seq #: old = %u, new = %u", unsigned(m.rtp_tx_seq), unsigned(stats.last_sent_seq)));
        PJ_LOG(4, (kSender, "Timestamp #: old = %u, new = %u", m.rtp_tx_ts, stats.last_sent_ts));
        m.rtp_tx_seq = stats.last_sent_seq;
        m.rtp_tx_ts = stats.last_sent_ts;
        // Marks the two values as present; releaseMedia sets it back to 0, so the next call in
        // this slot starts its own numbering.
        m.rtp_tx_seq_ts_set = 3;
    }
    return PJ_SUCCESS;
}

namespace {

// A video line's statistics in the audio record's terms; 70001 when the line runs no stream.
pj_status_t videoStreamStat(pjsua_call_id call_id, unsigned med_idx, pjmedia_aud_dev_stats *stat) {
    const auto &streams = state().calls[call_id].vid_streams;
    // A media index past the end of the list counts as a line without a stream.
    pjmedia_vid_stream *stream = med_idx < streams.size() ? streams[med_idx] : nullptr;
    pjmedia_rtcp_stat rtcp;
    pjmedia_vid_stream_counters counters;
    uint32_t local = 0, remote = 0;
    // All three readings must succeed before the caller's record is written, so a failure leaves
    // it as it was.
    if (!stream || pjmedia_vid_stream_get_stat(stream, &rtcp) != PJ_SUCCESS ||
        pjmedia_vid_stream_get_counters(stream, &counters) != PJ_SUCCESS ||
        pjmedia_vid_stream_get_ssrc(stream, &local, &remote) != PJ_SUCCESS)
        return PJ_EUNKNOWN;
    *stat = pjmedia_aud_dev_stats{};
    stat->local_ssrc = local;
    stat->remote_ssrc = remote;
    stat->bytes_sent = rtcp.tx.bytes;
    stat->packets_sent = rtcp.tx.pkt;
    stat->bytes_received = rtcp.rx.bytes;
    stat->packets_received = rtcp.rx.pkt;
    stat->tx_fraction_lost = rtcp.tx.fraction_lost;
    stat->tx_cumulative_lost = rtcp.tx.loss;
    stat->rx_fraction_lost = rtcp.rx.fraction_lost;
    stat->rx_cumulative_lost = rtcp.rx.loss;
    // Microseconds to whole milliseconds, rounded down: 2500 becomes 2, and 900 becomes 0.
    stat->tx_jitter_ms = rtcp.tx.jitter_us / 1000;
    stat->rx_jitter_ms = rtcp.rx.jitter_us / 1000;
    // No report about our stream yet: no round trip either.
    stat->rtt_us = stat->rtt_us2 = rtcp.rr_count ? int32_t(rtcp.rtt_us) : -1;
    stat->rtcp_rx_count = rtcp.rr_count;
    stat->last_sent_seq = counters.last_tx_seq;
    stat->last_sent_ts = counters.last_tx_ts;
    return PJ_SUCCESS;
}

}  // namespace

// Chooses the source by the negotiated type of the line: audio figures come from the sound
// device's stream, video figures from the line's own stream. An empty type means that there is no
// such negotiated line.
pj_status_t pjsua_call_get_stream_stat(pjsua_call_id call_id, unsigned med_idx, pjmedia_aud_dev_stats *stat) {
    if (!stat || call_id < 0 || call_id >= PJSUA_MAX_CALLS) return PJ_EINVAL;
    Guard guard(state().lock);
    const std::string type = audLineType(call_id, med_idx);
    if (type.empty()) return PJ_EINVAL;
    if (type == "audio") return pjsua_snd_get_setting(PJMEDIA_AUD_DEV_CAP_STATS, stat);
    if (type == "video") return videoStreamStat(call_id, med_idx, stat);
    return PJMEDIA_EINVALIMEDIATYPE;
}

// Applies a setting to the open stream and, with `keep`, stores it for later openings. Without
// `keep` and without an open stream the call changes nothing and still succeeds.
pj_status_t pjsua_snd_set_setting(unsigned cap, const void *value, bool keep) {
    if (cap & kNotSettable) return PJMEDIA_EAUD_INVCAP;
    Guard guard(state().lock);
    PJ_LOG(4, (kSender, "entering pjsua_snd_set_setting"));
    Snd &s = snd();
    if (s.stream) {
        PJ_LOG(4, (kSender, "pjsua_snd_is_active. Setting stream."));
        // A value the running device refuses is not stored either.
        if (pj_status_t st = pjmedia_aud_stream_set_cap(s.stream, cap, value); st != PJ_SUCCESS) return st;
    }
    if (!keep) return PJ_SUCCESS;
    if (cap == PJMEDIA_AUD_DEV_CAP_CALL_MED) {
        // The binding has its own place because the device parameters cannot hold it; a null value
        // forgets it.
        s.call_med_kept = value != nullptr;
        if (value) s.kept_call_med = *static_cast<const pjmedia_aud_call_med *>(value);
        return PJ_SUCCESS;
    }
    return paramSetCap(s.stored, cap, value);
}

// Reads from the stream while one is open, else from the stored parameters. Values that only a
// running stream has, such as the statistics, give PJMEDIA_EAUD_INVCAP when the device is closed.
pj_status_t pjsua_snd_get_setting(unsigned cap, void *value) {
    Guard guard(state().lock);
    Snd &s = snd();
    if (!s.ever_opened && !s.stream) {
        PJ_LOG(4, (kSender, "Opening sound device to get initial settings"));
        // Opening fills the stored volumes and routes; the device is closed again at once, since
        // only the values were wanted. If the opening fails, the next read tries again.
        if (audOpenConfigured() == PJ_SUCCESS) pjsua_close_snd_dev();
    }
    if (s.stream) return pjmedia_aud_stream_get_cap(s.stream, cap, value);
    return paramGetCap(s.stored, cap, value);
}

// Opens the devices at the first rate that works and records the choice. It calls functions that
// take the user agent's lock again on the same thread, so that lock has to stay recursive.
pj_status_t pjsua_set_snd_dev(int capture_dev, int playback_dev) {
    Guard guard(state().lock);
    PJ_LOG(4, (kSender, "Set sound device: capture=%d, playback=%d", capture_dev, playback_dev));
    // The id for the default capture device, given for playback, is taken to mean the default
    // playback device.
    if (playback_dev == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV) playback_dev = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
    Snd &s = snd();
    if ((capture_dev == PJSUA_SND_NULL_DEV && playback_dev == PJSUA_SND_NULL_DEV) ||
        (capture_dev == PJMEDIA_AUD_NO_DEV && playback_dev == PJMEDIA_AUD_NO_DEV)) {
        s.cap_dev = capture_dev;
        s.play_dev = playback_dev;
        return openNull();
    }
    const pjsua_media_config &mc = state().media_cfg;
    pj_status_t st = PJMEDIA_EAUD_NODEV;
    for (unsigned rate : kRates) {
        // Changes the loop's own copy only; the table keeps its 0 for the next call.
        if (rate == 0) rate = mc.snd_clock_rate ? mc.snd_clock_rate : mc.clock_rate;
        pjmedia_aud_param param;
        st = getDefaultSndParam(capture_dev, playback_dev, rate, &param);
        if (st == PJ_SUCCESS) st = openSndDev(param);
        if (st == PJ_SUCCESS) break;
    }
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Unable to open sound device: %s", pj::errorText(st).c_str()));
        return st;
    }
    // Recorded only after success: when every rate fails, the earlier choice stays the one that
    // audOpenConfigured returns to.
    s.cap_dev = capture_dev;
    s.play_dev = playback_dev;
    return PJ_SUCCESS;
}

// Unlike pjsua_set_snd_dev with the null ids, this leaves the recorded device ids alone, so
// audOpenConfigured can go back to them.
pj_status_t pjsua_set_null_snd_dev() {
    Guard guard(state().lock);
    return openNull();
}

// Reports the recorded choice, which may differ from what is running: the device may be closed or
// replaced by the null device.
pj_status_t pjsua_get_snd_dev(int *capture_dev, int *playback_dev) {
    if (!capture_dev || !playback_dev) return PJ_EINVAL;
    Guard guard(state().lock);
    *capture_dev = snd().cap_dev;
    *playback_dev = snd().play_dev;
    return PJ_SUCCESS;
}

// Only the pointer is kept, so the object must outlive its use here, until another one is set or
// audForget clears it. It is read when parameters are built for an opening.
pj_status_t pjsua_set_snd_observer(void *observer) {
    Guard guard(state().lock);
    snd().observer = observer;
    return PJ_SUCCESS;
}

// Takes effect with the next newly created stream; one already open is not told.
pj_status_t pjsua_set_snd_dev_in_list(int spk_in_list, int mic_in_list) {
    Guard guard(state().lock);
    snd().spk_in_list = spk_in_list;
    snd().mic_in_list = mic_in_list;
    return PJ_SUCCESS;
}

// The null device counts as not active, because it has no stream.
int pjsua_snd_is_active() {
    Guard guard(state().lock);
    return snd().stream ? 1 : 0;
}

// The lock is released on return, so the pointer is good only as long as nobody closes the device.
pjmedia_aud_stream *pjsua_get_snd_stream() {
    Guard guard(state().lock);
    return snd().stream;
}

// Takes the stream down in a fixed order: unbind the call, end the subscriptions, hide the pointer
// from the packet callbacks, then stop and destroy. The null device is ended too, whether or not
// there was a stream.
void pjsua_close_snd_dev() {
    Guard guard(state().lock);
    Snd &s = snd();
    if (pjmedia_aud_stream *stream = s.stream) {
        pjmedia_aud_param p;
        std::string play = "?", rec = "?";
        // The names are read while the stream still exists; a direction it does not use is logged
        // as "?".
        if (pjmedia_aud_stream_get_param(stream, &p) == PJ_SUCCESS) {
            if (p.dir & PJMEDIA_AUD_DIR_PLAYBACK) play = devName(p.play_id);
            if (p.dir & PJMEDIA_AUD_DIR_CAPTURE) rec = devName(p.rec_id);
        }
        PJ_LOG(4, (kSender, "Closing %s sound playback device and %s sound capture device", play.c_str(), rec.c_str()));
        // Only the stream loses the binding. The kept copy stays, so that the next opening can
        // bind the same call again.
        pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr);
        stopListening(stream);
        {
            // No packet reaches the stream once it is gone.
            std::unique_lock lock(s.rx_lock);
            s.stream = nullptr;
        }
        // The exclusive lock above waited for packets being handed over, and later ones find a
        // null pointer, so stopping and destroying need no lock against the packet callbacks.
        pjmedia_aud_stream_stop(stream);
        pjmedia_aud_stream_destroy(stream);
    }
    closeNull();
}
