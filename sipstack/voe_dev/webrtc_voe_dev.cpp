/*
 * Plugs the WebRTC voice engine into the PJMEDIA audio device interface through two tables of
 * function pointers, one for the factory and one for its streams. The factory owns the engine, its
 * sub-interfaces and the device list; a stream owns one engine channel and borrows the factory for
 * the rest. Packets and sending depend on a call being bound through the CALL_MED capability:
 * binding sets codec, SSRC and transport, and capture is sent once the stream is both bound and
 * started. The stream's mutex is held while binding, starting and feeding packets, but is released
 * before sending or playout is stopped. Volume and mute requests go to an endpoint host when one
 * has control, otherwise to the engine.
 */
#include "sipstack/voe_dev/webrtc_voe_dev.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "pj/log.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"
#include "talk/base/logging.h"

namespace {

constexpr const char* kSender = kVoeSender;
constexpr unsigned kDefaultRate = 16000;

// Unchecked downcasts from the PJMEDIA base structs, valid because pjmedia_webrtc_voe_factory and
// factory_create_stream allocate the derived types that carry these operation tables.
webrtc_voe_factory* F(pjmedia_aud_dev_factory* f) { return static_cast<webrtc_voe_factory*>(f); }
webrtc_voe_stream* S(pjmedia_aud_stream* s) { return static_cast<webrtc_voe_stream*>(s); }

// Rebuilds the device list with the recording devices first and the playout devices after them.
// With 2 recorders and 3 players, indexes 0 and 1 record and index 2 is playout device 0. The list
// is built aside and moved in at the end. An index obtained before a refresh may name another
// device afterwards.
pj_status_t factory_refresh(pjmedia_aud_dev_factory* f) {
  webrtc_voe_factory* vf = F(f);
  LOG(LS_INFO) << "webrtc_voe_factory_refresh";
  int r = 0, p = 0;
  vf->hardware->GetNumOfRecordingDevices(r);
  vf->hardware->GetNumOfPlayoutDevices(p);
  // The results of the count calls are not checked, so a negative count is taken as zero;
  // otherwise it would turn into a huge vector size below.
  r = r < 0 ? 0 : r;
  p = p < 0 ? 0 : p;
  PJ_LOG(4, (kSender, "Found %d audio devices", r + p));
  std::vector<pjmedia_aud_dev_info> devs(static_cast<size_t>(r + p));
  for (int i = 0; i < r + p; ++i) {
    pjmedia_aud_dev_info& d = devs[size_t(i)];
    const bool rec = i < r;
    // Zeroed on each pass, so a name query that writes nothing leaves an empty name instead of the
    // previous device's.
    char name[128] = {}, guid[128] = {};
    if (rec) vf->hardware->GetRecordingDeviceName(i, name, guid);
    else vf->hardware->GetPlayoutDeviceName(i - r, name, guid);
    std::snprintf(d.name, sizeof d.name, "%s", name);
    std::snprintf(d.driver, sizeof d.driver, "%s", guid);
    // An entry has one direction, never both: a physical headset appears as a recording entry and
    // a separate playout entry. factory_default_param derives the stream direction from these
    // counts.
    d.input_count = rec ? 2 : 0;
    d.output_count = rec ? 0 : 2;
    d.default_samples_per_sec = kDefaultRate;
    d.caps = PJMEDIA_AUD_DEV_CAP_EC;
    PJ_LOG(4, (kSender, " dev_id %d: %s (%s) (in=%d, out=%d)", i, d.name, d.driver, int(d.input_count),
               int(d.output_count)));
  }
  vf->devs = std::move(devs);
  // The number of recording devices is also the list index of the first playout device, so it must
  // change together with the list.
  vf->recording = unsigned(r);
  PJ_LOG(4, (kSender, "webrtc_voe audio refreshed"));
  return PJ_SUCCESS;
}

// Creates the engine, fetches its interfaces, picks the audio layer, initialises, then lists the
// devices. On a failed Init the engine and interfaces stay in the factory, and factory_destroy
// releases them. The result is that of the first refresh.
pj_status_t factory_init(pjmedia_aud_dev_factory* f) {
  webrtc_voe_factory* vf = F(f);
  vf->engine = webrtc::VoiceEngine::Create();
  if (!vf->engine) return PJ_ENOMEM;
  vf->voeBase = webrtc::VoEBase::GetInterface(vf->engine);
  vf->codec = webrtc::VoECodec::GetInterface(vf->engine);
  vf->volume = webrtc::VoEVolumeControl::GetInterface(vf->engine);
  vf->rtp = webrtc::VoERTP_RTCP::GetInterface(vf->engine);
  vf->processing = webrtc::VoEAudioProcessing::GetInterface(vf->engine);
  vf->network = webrtc::VoENetwork::GetInterface(vf->engine);
  vf->file = webrtc::VoEFile::GetInterface(vf->engine);
  vf->hardware = webrtc::VoEHardware::GetInterface(vf->engine);
  vf->videoSync = webrtc::VoEVideoSync::GetInterface(vf->engine);
  // The layer is chosen before Init, because Init sets up the device module for the layer selected
  // by then.
  const bool core = vf->features->get(AudioFeature::EnableCoreAudioWin);
  vf->hardware->SetAudioDeviceLayer(core ? webrtc::AudioDeviceModule::kWindowsCoreAudio
                                         : webrtc::AudioDeviceModule::kWindowsWaveAudio);
  if (vf->voeBase->Init(vf->externalAdm, nullptr) != 0) {
    PJ_LOG(1, (kSender, "webrtc_voe audio: engine init failed (%d)", vf->voeBase->LastError()));
    return PJ_EUNKNOWN;
  }
  // The device module the switch goes to exists only once the engine is initialised.
  if (vf->features->get(AudioFeature::EnableAudioErrorReporting) && vf->hardware->EnableAudioErrorReporting(true) != 0)
    PJ_LOG(2, (kSender, "webrtc_voe audio: audio error reporting could not be enabled"));
  // The factory owns the observer while the engine is given a reference to it, so it must live
  // until factory_destroy deregisters it.
  vf->observer = std::make_unique<KSTObserver>(*vf->features);
  vf->voeBase->RegisterVoiceEngineObserver(*vf->observer);
  // No device configuration exists until factory_create_stream receives one in its parameters.
  vf->devConfig = nullptr;
  webrtc::AudioDeviceModule::AudioLayer layer = webrtc::AudioDeviceModule::kPlatformDefaultAudio;
  // The layer is read back for the log, since the engine may run on another one than was asked
  // for. A value outside the six names prints as "?" rather than indexing past the table.
  vf->hardware->GetAudioDeviceLayer(layer);
  static const char* const kLayers[] = {"default", "wave", "core", "alsa", "pulse", "mackst"};
  const int li = int(layer);
  PJ_LOG(4, (kSender, "webrtc_voe audio initialized with %s audio layer", li >= 0 && li < 6 ? kLayers[li] : "?"));
  return factory_refresh(f);
}

// Tears down in the reverse sense of factory_init: observer off, engine terminated, interfaces
// released, engine deleted. A null engine, as when Create gave none, skips straight to freeing the
// factory. Streams keep a plain pointer to the factory, so they must be destroyed first.
pj_status_t factory_destroy(pjmedia_aud_dev_factory* f) {
  webrtc_voe_factory* vf = F(f);
  if (vf->engine) {
    vf->voeBase->DeRegisterVoiceEngineObserver();
    vf->voeBase->Terminate();
    // Each interface fetched by GetInterface holds a reference that has to be given back before
    // the engine is deleted. The unary plus turns each lambda into a plain function pointer, which
    // gives the list a single element type to loop over. An interface added in factory_init needs
    // its entry here as well.
    for (auto release : {+[](webrtc_voe_factory* v) { v->voeBase->Release(); },
                         +[](webrtc_voe_factory* v) { v->codec->Release(); },
                         +[](webrtc_voe_factory* v) { v->volume->Release(); },
                         +[](webrtc_voe_factory* v) { v->rtp->Release(); },
                         +[](webrtc_voe_factory* v) { v->processing->Release(); },
                         +[](webrtc_voe_factory* v) { v->network->Release(); },
                         +[](webrtc_voe_factory* v) { v->file->Release(); },
                         +[](webrtc_voe_factory* v) { v->hardware->Release(); },
                         +[](webrtc_voe_factory* v) { v->videoSync->Release(); }})
      release(vf);
    webrtc::VoiceEngine::Delete(vf->engine);
  }
  delete vf;
  return PJ_SUCCESS;
}

unsigned factory_get_dev_count(pjmedia_aud_dev_factory* f) { return unsigned(F(f)->devs.size()); }

pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_dev_info* info) {
  // The index is unsigned, so this one comparison also rejects a negative device id converted by
  // the caller, and any index when the list is empty.
  if (index >= F(f)->devs.size()) return PJMEDIA_EAUD_INVDEV;
  *info = F(f)->devs[index];
  return PJ_SUCCESS;
}

// Fills in defaults for one listed device: direction from its channel counts, the unused side
// marked as an invalid device, then mono 16-bit audio.
pj_status_t factory_default_param(pjmedia_aud_dev_factory* f, unsigned index, pjmedia_aud_param* param) {
  if (index >= F(f)->devs.size()) return PJMEDIA_EAUD_INVDEV;
  const pjmedia_aud_dev_info& d = F(f)->devs[index];
  if (!d.input_count && !d.output_count) return PJMEDIA_EAUD_INVDEV;
  *param = pjmedia_aud_param{};
  if (d.input_count && d.output_count) {
    param->dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
    param->rec_id = param->play_id = int(index);
  } else if (d.input_count) {
    param->dir = PJMEDIA_AUD_DIR_CAPTURE;
    param->rec_id = int(index);
    param->play_id = PJMEDIA_AUD_INVALID_DEV;
  } else {
    param->dir = PJMEDIA_AUD_DIR_PLAYBACK;
    param->rec_id = PJMEDIA_AUD_INVALID_DEV;
    param->play_id = int(index);
  }
  param->clock_rate = d.default_samples_per_sec;
  param->channel_count = 1;
  // A frame is 20 ms: at the default 16000 Hz this gives 16000 * 20 / 1000 = 320 samples.
  param->samples_per_frame = d.default_samples_per_sec * 20 / 1000;
  param->bits_per_sample = 16;
  param->vad = 1;
  return PJ_SUCCESS;
}

// Sending needs a bound call, a started stream and a capture direction. Binding, starting and
// restarting all end up here, so the order in which call and device arrive does not matter:
// whichever completes the set starts the send. Callers hold the stream's mutex.
void startSending(webrtc_voe_stream* s) {
  if (s->bound && s->started && (s->param.dir & PJMEDIA_AUD_DIR_CAPTURE)) s->factory->voeBase->StartSend(s->channel);
}

// The stream's observers, made once, registered with the engine for the binding's duration.
void registerObservers(webrtc_voe_stream* s) {
  webrtc_voe_factory* vf = s->factory;
  // The set is made at the first binding and reused by later ones, so a source installed
  // afterwards does not replace it. With no source, or one that returns nothing, the stream simply
  // runs without observers.
  if (!s->observers && vf->observerSource) s->observers = vf->observerSource->makeStreamObservers(s, vf->engine, s->channel);
  if (!s->observers) return;
  webrtc::VoEAudioProcessing& ap = *vf->processing;
  VoeStreamObservers& o = *s->observers;
  ap.RegisterRxVadObserver(s->channel, o.rxVad());
  // Unlike the receive VAD observer, these registrations name no channel, so they belong to the
  // engine and not to this stream's channel.
  ap.RegisterEsmStateObserverObserver(o.esmState());
  ap.RegisterEcBufferStarvationObserver(o.ecStarvation());
  ap.RegisterAudioDeviceWarningObserver(o.deviceWarning());
  ap.RegisterAudioNotificationObserver(o.notification());
  // These two are registered only with their feature on, while deregisterObservers removes them
  // without asking, so a switch changed during the call leaves nothing behind.
  if (vf->features->get(AudioFeature::ReportAudioDspStats)) ap.RegisterAudioStatsObserver(o.stats());
  if (vf->features->get(AudioFeature::AnimatedMicIcon)) ap.RegisterMicAnimationObserver(o.micAnimation());
}

void deregisterObservers(webrtc_voe_stream* s) {
  webrtc::VoEAudioProcessing& ap = *s->factory->processing;
  // Done even when the stream has no observers; the rest is skipped then, since this stream
  // registered none of it.
  ap.DeRegisterRxVadObserver(s->channel);
  if (!s->observers) return;
  ap.DeRegisterEsmStateObserver();
  ap.DeRegisterEcBufferStarvationObserver();
  ap.DeregisterAudioDeviceWarningObserver();
  ap.DeRegisterAudioNotificationObserver();
  ap.DeRegisterAudioStatsObserver();
  ap.DeRegisterMicAnimationObserver();
}

// Attaches the stream to a call, or detaches it when cm or its call_med is null. Detaching an
// unbound stream succeeds and does nothing. A second binding also answers success but leaves the
// first in force, so a caller moving to another call has to unbind first.
pj_status_t bind(webrtc_voe_stream* s, const pjmedia_aud_call_med* cm) {
  webrtc_voe_factory* vf = s->factory;
  std::unique_lock lock(s->mutex);
  if (!cm || !cm->call_med) {
    if (!s->bound) return PJ_SUCCESS;
    // Cleared under the mutex, so stream_put_rtp and stream_put_rtcp drop whatever arrives from
    // this point on.
    s->bound = nullptr;
    deregisterObservers(s);
    // Stopping joins the capture thread, whose send may wait on a media transport whose
    // receive thread waits on this mutex: no packet reaches the channel from here on anyway.
    lock.unlock();
    // Sending stops before the transport loses its call, so packets still leaving during the stop
    // have somewhere to go.
    vf->voeBase->StopSend(s->channel);
    s->transport.setCallMedia(nullptr);
    return PJ_SUCCESS;
  }
  // The first binding holds until it is undone.
  if (s->bound) {
    PJ_LOG(3, (kSender, "Stream already bound to a call; binding ignored"));
    return PJ_SUCCESS;
  }
  // The codec the call negotiated, by its payload type: a fixed choice (G.722 for 9, Opus for
  // the rest) would send a format the far end never agreed to, PCMU for one.
  webrtc::CodecInst codec;
  codec.pltype = cm->pt;
  std::snprintf(codec.plname, sizeof codec.plname, "%s", cm->codec_name);
  codec.plfreq = int(cm->clock_rate);
  codec.channels = int(cm->channel_cnt);
  // Checked before the call is recorded anywhere: on failure the stream stays unbound, the cached
  // RTP values stay unused, and the binding can be tried again.
  if (vf->codec->SetSendCodec(s->channel, codec) != 0) {
    PJ_LOG(2, (kSender, "Send codec %s/%d (pt %d) not supported", cm->codec_name, int(cm->clock_rate), cm->pt));
    return PJ_EBUG;
  }
  pjsua_call_media* m = cm->call_med;
  // A zero SSRC means the call has none of its own, and the channel keeps the one it has.
  if (m->ssrc) vf->rtp->SetLocalSSRC(s->channel, m->ssrc);
  // The sequence and timestamp kept from the call's previous stream, so that its RTP runs on.
  if (vf->features->get(AudioFeature::CacheAudioRtpSeqTs) || vf->features->get(AudioFeature::EnableDisableAudioEngine)) {
    // Bit 1 marks a saved sequence number and bit 2 a saved timestamp. fetch_and returns the old
    // flags while clearing one bit, so each value is used once even with another thread touching
    // the flags. Starting from 3, this test sees 3 and leaves 2; the next sees 2 and leaves 0.
    if (m->rtp_tx_seq_ts_set.fetch_and(~1u) & 1) {
      PJ_LOG(4, (kSender, "Setting RTP tx sequence number to %u", unsigned(m->rtp_tx_seq)));
      vf->rtp->SetLocalSequenceNumber(s->channel, m->rtp_tx_seq);
    }
    if (m->rtp_tx_seq_ts_set.fetch_and(~2u) & 2) {
      PJ_LOG(4, (kSender, "Setting RTP tx timestamp to %u", unsigned(m->rtp_tx_ts)));
      vf->rtp->SetLocalTimestamp(s->channel, m->rtp_tx_ts);
    }
  }
  // The transport learns its call before sending starts, so the first packet already has a
  // destination.
  s->transport.setCallMedia(m);
  s->bound = m;
  startSending(s);
  // The call's sending keeps the microphone open now; switched off before it, the monitor would
  // stop the device only for the send to start it again.
  webrtc_voe_stream_set_monitor(s, false);
  registerObservers(s);
  return PJ_SUCCESS;
}

// Gathers the channel's RTCP and RTP figures into st. Failing to read the statistics, local SSRC,
// sequence number or timestamp fails the whole read, but a missing remote SSRC or report block
// just leaves those fields zero. webrtc_voe_stream_get_cap calls it with the stream's mutex held,
// which covers the RTCP counters and also the event published at the end.
pj_status_t get_stats(webrtc_voe_stream* s, pjmedia_aud_dev_stats* st) {
  webrtc_voe_factory* vf = s->factory;
  webrtc::CallStatistics cs;
  if (vf->rtp->GetRTCPStatistics(s->channel, cs) != 0) return PJ_EUNKNOWN;
  *st = pjmedia_aud_dev_stats{};
  unsigned ssrc = 0;
  if (vf->rtp->GetLocalSSRC(s->channel, ssrc) != 0) return PJ_EUNKNOWN;
  st->local_ssrc = ssrc;
  unsigned remote = 0;
  if (vf->rtp->GetRemoteSSRC(s->channel, remote) == 0) st->remote_ssrc = remote;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  if (vf->rtp->GetLocalSequenceNumber(s->channel, seq) != 0 || vf->rtp->GetLocalTimestamp(s->channel, ts) != 0)
    return PJ_EUNKNOWN;
  st->last_sent_seq = seq;
  st->last_sent_ts = ts;
  // Microseconds, with -1 when no round trip of at least 1 ms is known: 35 ms becomes 35000, and 0
  // becomes -1.
  st->rtt_us = st->rtt_us2 = cs.rttMs < 1 ? -1 : cs.rttMs * 1000;
  st->bytes_sent = cs.bytesSent;
  st->packets_sent = uint32_t(cs.packetsSent);
  st->bytes_received = cs.bytesReceived;
  st->packets_received = uint32_t(cs.packetsReceived);
  st->rx_fraction_lost = cs.fractionLost;
  st->rx_cumulative_lost = cs.cumulativeLost;
  // Jitter comes in ticks of the received codec's clock; none received yet reads 0. The codec is
  // asked only once packets came: asked before, the engine logs a failure for a normal early read.
  webrtc::CodecInst rec;
  const int rate = cs.packetsReceived > 0 && vf->codec->GetRecCodec(s->channel, rec) == 0 ? rec.plfreq : 0;
  // Dividing by ticks per millisecond: at 16000 Hz, 320 ticks / 16 = 20 ms. A rate below 1000
  // would make the divisor zero, hence the guard.
  st->rx_jitter_ms = rate >= 1000 ? cs.jitterSamples / unsigned(rate / 1000) : 0;
  // How the far end hears us: its report block about our SSRC.
  std::vector<webrtc::ReportBlock> blocks;
  if (vf->rtp->GetRemoteRTCPReportBlocks(s->channel, &blocks) == 0) {
    for (const webrtc::ReportBlock& b : blocks) {
      // A report may also cover other senders; blocks about their SSRCs say nothing of this
      // stream.
      if (b.source_SSRC != ssrc) continue;
      st->tx_fraction_lost = b.fraction_lost;
      st->tx_cumulative_lost = b.cumulative_num_packets_lost;
      st->tx_jitter_ms = rate >= 1000 ? b.interarrival_jitter / unsigned(rate / 1000) : 0;
    }
  }
  // One millisecond clock value split in two: 1234567 gives 1234 seconds and 567 milliseconds.
  // stream_put_rtcp sets it.
  st->last_rtcp_rx_sec = s->lastRtcpMs / 1000;
  st->last_rtcp_rx_msec = s->lastRtcpMs % 1000;
  st->rtcp_rx_count = s->rtcpCount;
  // The call manager's loss monitor reads a copy of every statistics read.
  pjmedia_aud_dev_stats copy = *st;
  pjmedia_event event;
  pjmedia_event_init(&event, PJMEDIA_EVENT_AUDIO, 0, s);
  event.subtype = PJMEDIA_FOURCC('N', 'S', 'T', 'A');
  event.data = &copy;
  pjmedia_event_publish(nullptr, s, &event, PJMEDIA_EVENT_PUBLISH_DEFAULT);
  return PJ_SUCCESS;
}

}  // namespace

namespace {

// A volume or mute capability read from the call manager's cached statistics; false for any
// other capability. A volume never read answers 70001.
bool cached_endpoint_cap(const VoeEndpointHost& host, unsigned cap, void* value, pj_status_t* status) {
  // One snapshot serves the whole request. The return value tells whether the capability belongs
  // here at all, and status whether its value could be read, so a volume not yet known does not
  // fall through to the engine.
  const VoeEndpointHost::Volumes c = host.cachedVolumes();
  const auto level = [&](float v) {
    *status = v < 0.0f ? PJ_EUNKNOWN : PJ_SUCCESS;
    // Scales 0.0 to 1.0 onto 0 to 255, rounding down: 0.5 gives 127 and 1.0 gives 255. For a
    // negative level the caller's value is left untouched.
    if (v >= 0.0f) *static_cast<unsigned*>(value) = static_cast<unsigned>(v * 255.0f);
  };
  const auto mute = [&](bool m) {
    *status = PJ_SUCCESS;
    *static_cast<std::uint8_t*>(value) = m ? 1 : 0;
  };
  switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING: level(c.mic_volume); return true;
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING: level(c.session_volume); return true;
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME: level(c.speaker_endpoint_volume); return true;
    case PJMEDIA_AUD_DEV_CAP_SESSION_MUTE: mute(c.session_mute); return true;
    case PJMEDIA_AUD_DEV_CAP_MIC_MUTE: mute(c.mic_mute); return true;
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE: mute(c.speaker_endpoint_mute); return true;
    default: return false;
  }
}

}  // namespace

// Tries three sources in turn: the endpoint host's cache, the host's live reading of the selected
// speaker, then the engine. The type behind value depends on the capability: unsigned for volumes
// and meters, one byte for mutes, pj_bool_t for EC, a 32-bit integer for EC_MODE, and a
// pjmedia_aud_dev_stats for STATS.
pj_status_t webrtc_voe_stream_get_cap(pjmedia_aud_stream* strm, unsigned cap, void* value) {
  if (!strm || !value) return PJ_EINVAL;
  webrtc_voe_stream* s = S(strm);
  webrtc_voe_factory* vf = s->factory;
  unsigned v = 0;
  bool b = false;
  pj_status_t cached = PJ_SUCCESS;
  if (webrtc_voe_core_audio_endpoint_control(*vf) && cached_endpoint_cap(*vf->endpointHost, cap, value, &cached))
    return cached;
  // Without the cache the manager still reads the selected speaker's endpoint.
  if (vf->endpointHost && vf->endpointHost->coreAudioEndpointControl()) {
    float volume = 0.0f;
    bool mute = false;
    if (cap == PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME) {
      if (!vf->endpointHost->selectedSpeakerVolume(&volume)) return PJ_EUNKNOWN;
      *static_cast<unsigned*>(value) = static_cast<unsigned>(volume * 255.0f);
      return PJ_SUCCESS;
    }
    if (cap == PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE) {
      if (!vf->endpointHost->selectedSpeakerMute(&mute)) return PJ_EUNKNOWN;
      *static_cast<std::uint8_t*>(value) = mute ? 1 : 0;
      return PJ_SUCCESS;
    }
  }
  switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING:
      if (vf->volume->GetMicVolume(v) != 0) return PJ_EUNKNOWN;
      *static_cast<unsigned*>(value) = v;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING:
      if (vf->volume->GetSpeakerVolume(v) != 0) return PJ_EUNKNOWN;
      *static_cast<unsigned*>(value) = v;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER:
      if (vf->volume->GetSpeechInputLevel(v) != 0) return PJ_EUNKNOWN;
      *static_cast<unsigned*>(value) = v;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER:
      // The output meter is read for this stream's channel, whereas the input meter above names no
      // channel.
      if (vf->volume->GetSpeechOutputLevel(s->channel, v) != 0) return PJ_EUNKNOWN;
      *static_cast<unsigned*>(value) = v;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_SESSION_MUTE:
      if (vf->volume->GetSystemOutputMute(b) != 0) return PJ_EUNKNOWN;
      *static_cast<std::uint8_t*>(value) = b ? 1 : 0;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_EC:
    case PJMEDIA_AUD_DEV_CAP_EC_MODE: {
      webrtc::EcModes mode = webrtc::kEcUnchanged;
      // One engine call yields both the on/off state and the mode; the capability decides which is
      // returned, and in which type.
      if (vf->processing->GetEcStatus(b, mode) != 0) return PJ_EUNKNOWN;
      if (cap == PJMEDIA_AUD_DEV_CAP_EC) *static_cast<pj_bool_t*>(value) = b ? PJ_TRUE : PJ_FALSE;
      else *static_cast<std::int32_t*>(value) = mode;
      return PJ_SUCCESS;
    }
    case PJMEDIA_AUD_DEV_CAP_MIC_MUTE:
      // Channel -1 is the microphone the engine records from.
      if (vf->volume->GetInputMute(-1, b) != 0) return PJ_EUNKNOWN;
      *static_cast<std::uint8_t*>(value) = b ? 1 : 0;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME:
      if (vf->volume->GetSpeakerEndpointVolume(v) != 0) return PJ_EUNKNOWN;
      *static_cast<unsigned*>(value) = v;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE:
      if (vf->volume->GetSpeakerEndpointMute(b) != 0) return PJ_EUNKNOWN;
      *static_cast<std::uint8_t*>(value) = b ? 1 : 0;
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_STATS: {
      // stream_put_rtcp updates the RTCP time and count under this same mutex, so the pair is read
      // consistently.
      std::lock_guard lock(s->mutex);
      return get_stats(s, static_cast<pjmedia_aud_dev_stats*>(value));
    }
    default: return PJMEDIA_EAUD_INVCAP;
  }
}

namespace {

pj_status_t stream_get_cap(pjmedia_aud_stream* strm, unsigned cap, void* value) {
  return webrtc_voe_stream_get_cap(strm, cap, value);
}

// Returns the stored parameters and adds a flag for each listed capability that can be read right
// now. The flags are added to the caller's copy, so the stream's own stay unchanged.
pj_status_t stream_get_param(pjmedia_aud_stream* strm, pjmedia_aud_param* param) {
  if (!strm || !param) return PJ_EINVAL;
  *param = S(strm)->param;
  for (unsigned cap : {PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING,
                       PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, PJMEDIA_AUD_DEV_CAP_MIC_MUTE,
                       PJMEDIA_AUD_DEV_CAP_INPUT_SIGNAL_METER, PJMEDIA_AUD_DEV_CAP_OUTPUT_SIGNAL_METER,
                       PJMEDIA_AUD_DEV_CAP_EC_MODE}) {
    // Receives whichever type the capability writes, a byte, an unsigned or a 32-bit integer, all
    // of which fit. The value itself is discarded.
    unsigned value = 0;
    if (stream_get_cap(strm, cap, &value) == PJ_SUCCESS) param->flags |= cap;
  }
  return PJ_SUCCESS;
}

// Outside the stream's mutex, as in unbinding: stopping joins the device threads, which may
// wait on locks whose holders wait on this mutex.
void stopEngine(webrtc_voe_stream* s) {
  webrtc_voe_stream_set_monitor(s, false);
  s->factory->voeBase->StopSend(s->channel);
  s->factory->voeBase->StopPlayout(s->channel);
}

pj_status_t stream_start(pjmedia_aud_stream* strm) {
  if (!strm) return PJ_EINVAL;
  webrtc_voe_stream* s = S(strm);
  std::lock_guard lock(s->mutex);
  const pj_status_t status = webrtc_voe_stream_start_locked(s);
  // Called whatever the start returned, because startSending itself checks that the stream is
  // marked started.
  startSending(s);
  return status;
}

// The stream's state changes under the mutex first, and the engine is stopped after its release.
// The status is that of the state change; the engine's own stop results are not reported.
pj_status_t stream_stop(pjmedia_aud_stream* strm) {
  if (!strm) return PJ_EINVAL;
  webrtc_voe_stream* s = S(strm);
  pj_status_t status;
  {
    std::lock_guard lock(s->mutex);
    status = webrtc_voe_stream_stop_locked(s);
  }
  stopEngine(s);
  return status;
}

// The start's result is not the capability's: the binding stays and sending starts again.
pj_status_t restart(webrtc_voe_stream* s, const pjmedia_aud_restart_param& r) {
  bool keepCapture = false;
  {
    std::lock_guard lock(s->mutex);
    // A move of the speaker alone keeps the microphone recording and the call sending: a capture
    // stream opened again may deliver nothing for seconds (a sound server's source finishing a
    // long block), and the far end would hear that gap.
    keepCapture = s->started && (s->param.dir & PJMEDIA_AUD_DIR_CAPTURE) && (r.dir & PJMEDIA_AUD_DIR_CAPTURE) &&
                  r.rec_id == s->param.rec_id;
    // Raised just around the stop here and the start below, and lowered before the mutex is
    // released, so an ordinary start or stop never finds it set.
    s->captureKept = keepCapture;
    webrtc_voe_stream_stop_locked(s);
    s->captureKept = false;
    // Stored after the old devices are stopped and before the start, which has to work from the
    // new ones.
    s->param.dir = r.dir;
    s->param.rec_id = r.rec_id;
    s->param.play_id = r.play_id;
  }
  if (keepCapture)
    s->factory->voeBase->StopPlayout(s->channel);
  else
    stopEngine(s);
  std::lock_guard lock(s->mutex);
  s->captureKept = keepCapture;
  webrtc_voe_stream_start_locked(s);
  s->captureKept = false;
  // The mutex was free in between, so the call may have been bound or unbound meanwhile; bound is
  // read afresh. The SSRC is set before sending starts, so the stream keeps its identity.
  if (s->bound && s->bound->ssrc) s->factory->rtp->SetLocalSSRC(s->channel, s->bound->ssrc);
  startSending(s);
  return PJ_SUCCESS;
}

pj_status_t volumeResult(int answer) { return answer == 0 ? PJ_SUCCESS : PJ_EUNKNOWN; }

}  // namespace

// Applies one capability. Volume and mute settings go to the endpoint host when it has control,
// and its failure is final, with no second try on the engine. A null value has a meaning for
// CALL_MED (unbind) and TEST_SOUND (stop) and is ignored for CONFIG_MAP; the other supported
// capabilities refuse it.
pj_status_t webrtc_voe_stream_set_cap(pjmedia_aud_stream* strm, unsigned cap, const void* value) {
  if (!strm) return PJ_EINVAL;
  webrtc_voe_stream* s = S(strm);
  webrtc_voe_factory* vf = s->factory;
  // Both helpers read through value only when called, so they can be defined before the null
  // checks, but each use must come after one.
  const auto byte = [&] { return *static_cast<const std::uint8_t*>(value) != 0; };
  const auto level = [&] { return *static_cast<const unsigned*>(value); };
  if (webrtc_voe_core_audio_endpoint_control(*vf)) {
    switch (cap) {
      case PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING:
      case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING:
      case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME:
        if (!value) return PJ_EINVAL;
        return vf->endpointHost->setEndpointCapability(cap, level()) ? PJ_SUCCESS : PJ_EUNKNOWN;
      case PJMEDIA_AUD_DEV_CAP_SESSION_MUTE:
      case PJMEDIA_AUD_DEV_CAP_MIC_MUTE:
      case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE:
        if (!value) return PJ_EINVAL;
        return vf->endpointHost->setEndpointCapability(cap, byte() ? 1 : 0) ? PJ_SUCCESS : PJ_EUNKNOWN;
      default: break;
    }
  }
  switch (cap) {
    case PJMEDIA_AUD_DEV_CAP_CALL_MED: return bind(s, static_cast<const pjmedia_aud_call_med*>(value));
    case PJMEDIA_AUD_DEV_CAP_RESTART:
      if (!value) return PJ_EINVAL;
      return restart(s, *static_cast<const pjmedia_aud_restart_param*>(value));
    case PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO:
      if (!value) return PJ_EINVAL;
      // Non-zero means audio on.
      if (vf->volume->SetInputMute(s->channel, !byte()) != 0) return PJ_EBUG;
      // Reached only once the channel accepted the mute, which keeps the processing side in step
      // with it. A value of 1 unmutes both; 0 mutes both.
      vf->processing->SetKstMuteStatus(!byte());
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING:
      if (!value) return PJ_EINVAL;
      return volumeResult(vf->volume->SetSpeakerVolume(level()));
    case PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING:
      if (!value) return PJ_EINVAL;
      return volumeResult(vf->volume->SetMicVolume(level()));
    case PJMEDIA_AUD_DEV_CAP_SESSION_MUTE:
      if (!value) return PJ_EINVAL;
      return volumeResult(vf->volume->SetSystemOutputMute(byte()));
    case PJMEDIA_AUD_DEV_CAP_MIC_MUTE:
      if (!value) return PJ_EINVAL;
      // As in the matching read, -1 addresses the recording microphone, while MUTE_AUDIO mutes
      // this stream's channel alone.
      return volumeResult(vf->volume->SetInputMute(-1, byte()));
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME:
      if (!value) return PJ_EINVAL;
      return volumeResult(vf->volume->SetSpeakerEndpointVolume(level()));
    case PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE:
      if (!value) return PJ_EINVAL;
      return volumeResult(vf->volume->SetSpeakerEndpointMute(byte()));
    case PJMEDIA_AUD_DEV_CAP_MIC_MONITOR:
      if (!value) return PJ_EINVAL;
      return webrtc_voe_stream_set_monitor(s, byte()) ? PJ_SUCCESS : PJ_EUNKNOWN;
    case PJMEDIA_AUD_DEV_CAP_CONFIG_MAP:
      // Each key stands alone: one that fails does not stop the others.
      if (value)
        for (const auto& [key, setting] : *static_cast<const std::map<std::string, std::int32_t>*>(value))
          webrtc_voe_stream_set_config_cap(s, key, setting);
      return PJ_SUCCESS;
    case PJMEDIA_AUD_DEV_CAP_TEST_SOUND:
      // A path starts the sound, none stops it; a file that cannot play is only logged.
      if (value) {
        // Played once, not looped, at unchanged volume.
        if (vf->file->StartPlayingFileLocally(s->channel, static_cast<const char*>(value), false,
                                              webrtc::kFileFormatWavFile, 1.0f, 0, 0) != 0)
          PJ_LOG(4, (kSender, "Failed to play file, test sound failed, last error: %d", vf->voeBase->LastError()));
      } else {
        vf->file->StopPlayingFileLocally(s->channel);
      }
      return PJ_SUCCESS;
    default: return PJMEDIA_EAUD_INVCAP;
  }
}

namespace {

pj_status_t stream_set_cap(pjmedia_aud_stream* strm, unsigned cap, const void* value) {
  return webrtc_voe_stream_set_cap(strm, cap, value);
}

// Order matters: the transport and observers belong to the stream, and the engine holds on to them
// until told otherwise. They are detached and the channel is deleted before the stream is freed.
pj_status_t stream_destroy(pjmedia_aud_stream* strm) {
  if (!strm) return PJ_EINVAL;
  webrtc_voe_stream* s = S(strm);
  webrtc_voe_factory* vf = s->factory;
  PJ_LOG(4, (kSender, "In function %s", "webrtc_voe_stream_destroy"));
  webrtc_voe_stream_set_config_cap(s, "debug", 0);
  vf->network->DeRegisterExternalTransport(s->channel);
  // Stopping comes before taking the mutex below, since stream_stop locks it itself and then joins
  // device threads without it.
  stream_stop(strm);
  {
    // The engine lets go of the observers before they go with the stream.
    std::lock_guard lock(s->mutex);
    if (s->bound) deregisterObservers(s);
  }
  vf->voeBase->DeleteChannel(s->channel);
  // The factory's observer outlives the stream, so its reference must be dropped before the
  // delete.
  if (vf->observer) vf->observer->clearReportingStream(s);
  delete s;
  return PJ_SUCCESS;
}

// Feeds a received RTP packet to the channel. A packet for another call, or one arriving while
// unbound, is dropped with success, since that is normal around a hang-up or a call switch.
pj_status_t stream_put_rtp(pjmedia_aud_stream* strm, pjsua_call_media* m, const void* pkt, size_t size) {
  // The endpoint is read atomically and outside the mutex, so packets are counted even when the
  // binding check then drops them.
  webrtc_voe_stream* s = S(strm);
  // The bandwidth management counts every received audio packet, as it does the video ones.
  if (pjmedia_endpt* endpoint = s->factory->endpoint.load()) pjmedia_endpt_call_rtp_callback(endpoint, 0, pkt, size, 0);
  std::lock_guard lock(s->mutex);
  // Only the bound call's packets reach the channel.
  if (!s->bound || m != s->bound) return PJ_SUCCESS;
  return s->factory->network->ReceivedRTPPacket(s->channel, pkt, size) == 0 ? PJ_SUCCESS : PJ_EBUG;
}

pj_status_t stream_put_rtcp(pjmedia_aud_stream* strm, pjsua_call_media* m, const void* pkt, size_t size) {
  webrtc_voe_stream* s = S(strm);
  std::lock_guard lock(s->mutex);
  if (!s->bound || m != s->bound) return PJ_SUCCESS;
  const int r = s->factory->network->ReceivedRTCPPacket(s->channel, pkt, size);
  // Time and count are updated even if the engine rejects the packet: they record that RTCP
  // arrived for this call, not that it was understood.
  s->lastRtcpMs = pjmedia_wall_clock_ms();
  ++s->rtcpCount;
  return r == 0 ? PJ_SUCCESS : PJ_EBUG;
}

// Filled by position, so the entries must follow the member order of pjmedia_aud_stream_op. All
// streams share this one table.
pjmedia_aud_stream_op kStreamOp = {&stream_get_param, &stream_get_cap, &stream_set_cap, &stream_start,
                                   &stream_stop,      &stream_destroy, &stream_put_rtp, &stream_put_rtcp};

// Opens an engine channel and wraps it in a stream that is neither bound nor started. The
// unique_ptr frees the stream if no channel can be made; on success ownership passes to the
// caller, who gives it back through stream_destroy.
pj_status_t factory_create_stream(pjmedia_aud_dev_factory* f, const pjmedia_aud_param* param, void*,
                                  pjmedia_aud_stream** out) {
  webrtc_voe_factory* vf = F(f);
  PJ_LOG(4, (kSender, "In function %s", "webrtc_voe_factory_create_stream"));
  auto s = std::make_unique<webrtc_voe_stream>();
  s->param = *param;
  s->factory = vf;
  s->channel = vf->voeBase->CreateChannel();
  if (s->channel < 0) {
    PJ_LOG(1, (kSender, "Error creating channel code = %i\n", vf->voeBase->LastError()));
    return PJ_ENOMEM;
  }
  // The engine keeps a reference to the stream's own transport, so the stream must not move or be
  // freed until stream_destroy deregisters it.
  vf->network->RegisterExternalTransport(s->channel, s->transport);
  s->op = &kStreamOp;
  // These switches are read once and kept in the stream, so changing a feature later affects new
  // streams only.
  s->typingDetection = vf->features->get(AudioFeature::TypingDetection);
  s->customAec = vf->features->get(AudioFeature::EnableCustomAecWin);
  s->externalAec = vf->features->get(AudioFeature::EnableCustomAecExternal);
  PJ_LOG(4, (kSender, "custom_aec = %s external_aec = %s", s->customAec ? "true" : "false",
             s->externalAec ? "true" : "false"));
  // The newest stream's configuration: the one an earlier stream brought may have gone with
  // the call manager that owned it.
  if (param->dev_config) vf->devConfig = param->dev_config;
  if (vf->voeBase->SetMinimumMixingFrequency(s->channel, 16000) != 0)
    PJ_LOG(2, (kSender, "Failed to set minimum frequency to %d for channel %d", 16000, s->channel));
  // Reporting follows one stream at a time from here: creating another replaces the one set
  // before, and stream_destroy clears its own.
  if (vf->features->get(AudioFeature::EnableAudioErrorReporting) && vf->observer)
    vf->observer->setReportingStream(s.get(), vf->callManager);
  *out = s.release();
  return PJ_SUCCESS;
}

}  // namespace

// True when the first feature is on and the second is off; the improvement switch overrides it.
bool webrtc_voe_async_device_change(const webrtc_voe_factory& factory) {
  return factory.features->get(AudioFeature::WinCoreAudioDevNotify2) &&
         !factory.features->get(AudioFeature::WinCoreAudioDevNotifyImprovement);
}

// Decides whether get and set requests for volume and mute go to the endpoint host. The host
// pointer is tested before it is used, so callers may dereference endpointHost once this returns
// true.
bool webrtc_voe_core_audio_endpoint_control(const webrtc_voe_factory& factory) {
  return factory.features->get(AudioFeature::WinCoreAudioDevNotify2) && factory.endpointHost &&
         factory.endpointHost->coreAudioEndpointControl();
}

namespace {

// Positional like kStreamOp: the entries must keep the member order of pjmedia_aud_dev_factory_op.
pjmedia_aud_dev_factory_op kFactoryOp = {&factory_init,         &factory_destroy,       &factory_get_dev_count,
                                         &factory_get_dev_info, &factory_default_param, &factory_create_stream,
                                         &factory_refresh};

}  // namespace

// Only allocates and stores pointers; the engine is made by the init operation and the object is
// freed by the destroy operation. The feature set is kept by address, so it must outlive the
// factory and its streams.
pjmedia_aud_dev_factory* pjmedia_webrtc_voe_factory(const AudioFeatures& features, AudioErrorPairTarget* callManager,
                                                    webrtc::AudioDeviceModule* externalAdm) {
  auto* f = new webrtc_voe_factory;
  f->op = &kFactoryOp;
  f->features = &features;
  f->callManager = callManager;
  f->externalAdm = externalAdm;
  return f;
}

// Should be set before the first binding, as streams that already have observers keep them. A null
// factory is ignored, here and in the two setters below.
void pjmedia_webrtc_voe_set_observer_source(pjmedia_aud_dev_factory* factory, VoeStreamObserverSource* source) {
  if (factory) static_cast<webrtc_voe_factory*>(factory)->observerSource = source;
}

void pjmedia_webrtc_voe_set_endpoint_host(pjmedia_aud_dev_factory* factory, VoeEndpointHost* host) {
  if (factory) static_cast<webrtc_voe_factory*>(factory)->endpointHost = host;
}

// stream_put_rtp loads this pointer for each packet, so it can be changed while streams run; null
// turns the counting off.
void pjmedia_webrtc_voe_set_media_endpoint(pjmedia_aud_dev_factory* factory, pjmedia_endpt* endpoint) {
  if (factory) static_cast<webrtc_voe_factory*>(factory)->endpoint = endpoint;
}
