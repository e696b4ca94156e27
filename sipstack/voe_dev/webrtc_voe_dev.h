// The sound device over the voice engine ("webrtc_voe audio"): one stream owns one engine
// channel, receives the call's RTP and RTCP through put_rtp/put_rtcp and sends through the
// bound call's media transport. Recording devices take ids 0..R-1, playout devices R..R+P-1.
#pragma once

#include "common/AudioFeatures.h"
#include "pjmedia/audiodev.h"
#include "pjmedia/endpoint.h"
#include "sipstack/voe_dev/AudioErrorPairTarget.h"
#include "sipstack/voe_dev/VoeEndpointHost.h"
#include "sipstack/voe_dev/VoeStreamObserverSource.h"

namespace webrtc {
class AudioDeviceModule;
}

// The factory, ready to register; `callManager` may be null. `features` outlives it.
// `externalAdm` (tests) replaces the engine's own device module.
pjmedia_aud_dev_factory* pjmedia_webrtc_voe_factory(const AudioFeatures& features, AudioErrorPairTarget* callManager,
                                                    webrtc::AudioDeviceModule* externalAdm = nullptr);

// Where a stream's observers come from on its first binding; without a source none are
// registered. Set before streams are made.
void pjmedia_webrtc_voe_set_observer_source(pjmedia_aud_dev_factory* factory, VoeStreamObserverSource* source);

// The call manager's endpoint control, asked when a stream starts; none: the device never
// takes that road. Set before streams are made.
void pjmedia_webrtc_voe_set_endpoint_host(pjmedia_aud_dev_factory* factory, VoeEndpointHost* host);

// The media endpoint whose packet hook sees every received audio packet; none: no hook.
void pjmedia_webrtc_voe_set_media_endpoint(pjmedia_aud_dev_factory* factory, pjmedia_endpt* endpoint);
