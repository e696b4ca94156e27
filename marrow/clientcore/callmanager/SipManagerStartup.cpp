// User-agent start-up on MSG_INIT_SIP: configuration, the stack with the call manager's
// callbacks, transports, account, and the page's "ready".
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pj/ip_helper.h>
#include <pjmedia/vid_codec.h>
#include <pjsip/sip_endpoint.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/BwMgr.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/StackLoopSocketServer.h"
#include "marrow/clientcore/callmanager/SubscriptionFactory.h"
#include "marrow/clientcore/callmanager/VoiceEngineReports.h"
#include "sipstack/voe_dev/KSTObserver.h"
#include "pjsip/sip_transport_multiport_kst.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {

// The service's SIP domain, the host of every account id.
constexpr const char* kServiceSipDomain = "sip.kestrin.net";
// The starved-video watch: 45 s at the minimum rate with 10 % loss.
constexpr std::int32_t kLossWindowSeconds = 45;
constexpr std::int32_t kLossPercent = 10;

}  // namespace

// Stack log lines go to the plug-in log.
void SipManager::stackLogLine(int level, const char* data, int length) {
  // A negative length would become a huge size_t, so it is taken as an empty line.
  std::string_view line(data, static_cast<std::size_t>(length > 0 ? length : 0));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (level <= 1) {
    LOG(LS_ERROR) << line;
  } else if (level <= 2) {
    LOG(LS_WARNING) << line;
  } else {
    LOG(LS_INFO) << line;
  }
}

void SipManager::logSip(int level, const std::string& line) const { PJ_LOG(level, ("SipManager", "%s", line.c_str())); }

namespace {

// The voice engine's reports travel to the SIP thread with copies of their records: the
// publisher's live only for the publication.
std::shared_ptr<void> copyAudioReport(const pjmedia_event* event) {
  const void* d = event->data;
  // The subtype alone tells which type lies behind the untyped pointer, so each cast must match
  // what the publisher sends. A subtype without a case here yields a null copy, so a new report
  // that carries data needs its own case.
  switch (event->subtype) {
    case kAudioMicAnimation:
    case kAudioDeviceWarning:
      return std::make_shared<std::int32_t>(*static_cast<const std::int32_t*>(d));
    case kAudioNotification:
      return std::make_shared<std::vector<std::string>>(*static_cast<const std::vector<std::string>*>(d));
    case kAudioSettingsChange:
      return std::make_shared<std::map<std::string, std::int32_t>>(
          *static_cast<const std::map<std::string, std::int32_t>*>(d));
    case kAudioDspStats:
      return std::make_shared<webrtc::AudioDspMetrics>(*static_cast<const webrtc::AudioDspMetrics*>(d));
    case kAudioEsmNotify:
      return std::make_shared<EsmStateRecord>(*static_cast<const EsmStateRecord*>(d));
    case kAudioEcBufferStarvation:
      return std::make_shared<EcStarvationRecord>(*static_cast<const EcStarvationRecord*>(d));
    case PJMEDIA_EVENT_AUDIO_API_ERROR: {
      // The texts are the publisher's too.
      struct Held {
        std::string api, error;
        pjmedia_event_audio_api_error record{};
      };
      const auto* e = static_cast<const pjmedia_event_audio_api_error*>(d);
      auto held = std::make_shared<Held>();
      held->api.assign(e->api_name, e->api_name_len);
      held->error.assign(e->error_name, e->error_name_len);
      // The record points into the two strings of the same heap object, so it can be filled only
      // after both have their final text, and the strings must not change afterwards.
      held->record = {held->api.data(), held->api.size(), held->error.data(), held->error.size()};
      // This shared pointer owns the whole Held but points at its record: the receiver sees a
      // plain pjmedia_event_audio_api_error, and the texts stay alive with it.
      return std::shared_ptr<void>(held, &held->record);
    }
    default:
      return nullptr;
  }
}

}  // namespace

// The stack's callbacks capture nothing, so those that need the manager fetch it here. On null
// they do nothing, except that the media transport callback hands back the base transport.
SipManager* SipManager::fromStack() { return static_cast<SipManager*>(pjsua_get_config_value()); }

// The order matters: InitSip creates the stack and loads the configuration, the meeting features
// must be applied before createTransports asks them about IPv6, and InitSipManager reports ready
// only after the transports were attempted. InitSip returns no result, so the later steps run even
// after it failed; createTransports checks the stack's state for itself.
void SipManager::onInitSip() {
  InitSip();
  applyMeetingFeatures();
  startNetworkMonitor();
  createTransports();
  InitSipManager();
  reportLocalDevices();
}

void SipManager::installStackCallbacks(pjsua_config& config) {
  pjsua_callback& cb = config.cb;
  cb.on_call_state = [](pjsua_call_id id, pjsip_event*) {
    if (SipManager* m = fromStack()) m->onCallState(id);
  };
  // An incoming call never reaches the manager: it is logged and hung up at once, with code 0
  // leaving the choice of status to the stack. When no message is at hand, the logged caller is
  // empty.
  cb.on_incoming_call = [](pjsua_acc_id, pjsua_call_id id, pjsip_rx_data* rdata) {
    std::string from;
    if (rdata && rdata->msg_info.msg) {
      if (const pjsip_hdr* h = rdata->msg_info.msg->find_hdr(pjsip_hdr_e::FROM)) pjsip_hdr_print(*h, from);
    }
    PJ_LOG(3, ("SipManager", "Incoming call from %.*s!!", static_cast<int>(from.size()), from.c_str()));
    pjsua_call_hangup(id, 0, nullptr, nullptr);
  };
  cb.on_call_tsx_state = [](pjsua_call_id id, pjsip_transaction* tsx, pjsip_event* e) {
    if (SipManager* m = fromStack()) m->onInfoRequest(id, tsx, e);
  };
  cb.on_call_media_state = [](pjsua_call_id id) {
    if (SipManager* m = fromStack()) m->onCallMediaState(id);
  };
  cb.on_call_sdp_created = [](pjsua_call_id id, pjmedia_sdp_session* sdp, const pjmedia_sdp_session* remote) {
    if (SipManager* m = fromStack()) m->onCallSDPCreated(id, sdp, remote);
  };
  cb.on_stream_created = [](pjsua_call_id id, void* stream, unsigned index) {
    if (SipManager* m = fromStack()) m->onStreamCreated(id, stream, index);
  };
  cb.on_stream_destroyed = [](pjsua_call_id id, void* stream, unsigned index) {
    if (SipManager* m = fromStack()) m->onStreamDestroyed(id, stream, index);
  };
  cb.on_transport_state = [](pjsip_transport* tp, pjsip_transport_state state, const pjsip_transport_state_info* info) {
    if (SipManager* m = fromStack()) m->onTransportState(tp, state, info);
  };
  cb.on_media_event = [](pjsua_call_id id, unsigned index, const pjmedia_event* event) {
    if (SipManager* m = fromStack(); m && event) m->onMediaEvent(id, index, *event);
  };
  cb.copy_audio_event_data = copyAudioReport;
  cb.on_create_media_transport = [](pjsua_call_id id, unsigned index, pjmedia_transport* base,
                                    unsigned) -> pjmedia_transport* {
    SipManager* m = fromStack();
    // Without a manager the base transport goes back unchanged, so the media line still has a
    // transport.
    return m ? m->wrapMediaTransport(id, index, base) : base;
  };
  cb.on_rtp_timeout = [](pj_status_t status, int index) {
    if (SipManager* m = fromStack()) m->onRtpTimeout(status, index);
  };
  // The ICE transport's data monitor (silence, recovery, re-ICE request, a lost relay) reports
  // through here with the media index.
  cb.on_ice_transport_error = [](pjsua_call_id, pj_ice_strans_op, pj_status_t status, void* param) {
    SipManager* m = fromStack();
    if (m && param) m->onRtpTimeout(status, static_cast<int>(*static_cast<const unsigned*>(param)));
  };
}

void SipManager::InitSip() {
  logSip(4, "Inside InitSip");
  // When registerSipThread returns false, no stack is created here and only the configuration is
  // loaded. createdStack_ is then not set, and it is the flag that createTransports,
  // refreshTransports and the account step in InitSipManager look at.
  if (!registerSipThread()) {
    loadConfig();
    return;
  }
  if (pjsua_create() != PJ_SUCCESS) {
    Quit();
    return;
  }
  createdStack_ = true;
  pjThreadRegister("BrowserPluginThread", sipThreadRegistration_);
  // Has to come before the records below are filled, because the thread count and the choice of
  // encryption are read from the configuration.
  loadConfig();

  pjsua_config config;
  pjsua_config_default(&config);
  // With sipCnt set the stack gets one worker thread of its own. Otherwise the count is 0 and the
  // SIP thread has to drive the stack, which is arranged after pjsua_init.
  config.thread_cnt = configHandler_ && configHandler_->sipCnt ? 1 : 0;
  installStackCallbacks(config);
  userAgent(config.user_agent);
  // Must be in place before pjsua_init takes the record, so that the stack holds the manager along
  // with the callbacks.
  config.app_data = this;

  pjsua_logging_config logging;
  pjsua_logging_config_default(&logging);
  logging.msg_logging = true;
  logging.level = 4;
  logging.console_level = 4;
  logging.decor = 0x7240;
  logging.cb = &SipManager::stackLogLine;

  pjsua_media_config media;
  pjsua_media_config_default(&media);
  media.clock_rate = 16000;
  media.thread_cnt = 3;
  media.no_vad = true;
  // Every media line runs over ICE, with the TURN list of the call's setting (placeCall).
  media.enable_ice = true;
  media.med_endpt = createMediaEndpoint();
  media.hooks.create_offer = &SipManager::createOffer;
  // Audio and video share one media endpoint; the video field keeps its default when no video is
  // offered.
  if (offersVideo()) media.vid_endpt = media.med_endpt;

  // The configured choice replaces secureCall_ only when secureProperty is "call".
  // createTransports later reads secureCall_ to choose between TCP and TLS, so it must be settled
  // by then.
  if (configHandler_ && configHandler_->secureProperty == "call") secureCall_ = configHandler_->secureCall;

  if (pjsua_init(&config, &logging, &media) != PJ_SUCCESS) {
    logSip(1, "Error initializing pjsip");
    Quit();
    return;
  }
  // Without a worker nothing else would run the stack's events. The SIP thread's wait is moved
  // into the stack's loop, which needs the endpoint that pjsua_init made, and a first poll message
  // is posted.
  if (config.thread_cnt == 0) {
    waitInPolledStack();
    post(MSG_PJSIP_POLL);
  }
  stackWorker_ = config.thread_cnt > 0;
  pjsua_set_snd_observer(configHandler_.get());
  if (pjsua_start() != PJ_SUCCESS) {
    logSip(1, "Error starting pjsua");
    Quit();
    return;
  }
  setDelayBased(true);
  bwMgr().createLossMonitors([this](const std::string& name) { addQualityEvents({name}); }, kLossWindowSeconds,
                             kLossPercent);
  excessiveCpu_.count = 0;
  if (configHandler_)
    audioNetmon_.configure(configHandler_->rxLoss, configHandler_->rxTau, configHandler_->txLoss, configHandler_->txTau);
  openPacketCaptures();
  // Start-up up to this point is logged by the stack at level 4 whatever the configuration says; 4
  // also remains the level when there is no configuration.
  const std::int32_t level = configHandler_ ? configHandler_->pjsipLogLevel : 4;
  logSip(4, "pjsip log level " + std::to_string(level));
  postSetPJLogLevel(level);
  logSip(4, "PJSIP initialization done");
}

void SipManager::loadConfig() { createConfigHandler(); }

void SipManager::createTransports() {
  // A second call manager of the process shares the first one's transports.
  if (!createdStack_ || pjsua_get_state() != PJSUA_STATE_RUNNING) return;
  // Decided once for the whole method: the bound address, the transport types and the multiport
  // transport must all belong to the same address family.
  const bool ipv6 = decideIpv6();
  pjsua_set_state_value(ipv6 ? 1 : 0);
  pjsua_transport_config transport;
  pjsua_transport_config_default(&transport);
  transport.bound_addr = ipv6 ? "::1" : "127.0.0.1";

  auto create = [&](pjsip_transport_type_e type) {
    const pj_status_t status = pjsua_transport_create(type, &transport, nullptr);
    if (status == PJ_SUCCESS) return true;
    logSip(1, "Error creating transport");
    // This one status is logged like other failures but counts as success, so the remaining
    // transports are still attempted. Any other failure calls Quit and ends createTransports
    // before the subscription factory is made.
    if (status == 171002) return true;
    Quit();
    return false;
  };
  // A plain call gets a single TCP listener. An encrypted one gets TLS and, on IPv4 only, TLSVIA
  // as well.
  if (!secureCall_) {
    if (!create(ipv6 ? PJSIP_TRANSPORT_TCP6 : PJSIP_TRANSPORT_TCP)) return;
    logSip(4, "Encryption disabled");
  } else {
    logSip(4, "Encryption enabled");
    pjsip_tls_setting_default(&transport.tls_setting);
    if (!create(ipv6 ? PJSIP_TRANSPORT_TLS6 : PJSIP_TRANSPORT_TLS)) return;
    if (!ipv6 && !create(PJSIP_TRANSPORT_TLSVIA)) return;
  }
  SubscriptionFactory::create(pjsua_get_pjsip_endpt());
  pjsip_multiport_transport_start(pjsua_get_pjsip_endpt(), ipv6);
}

// Without usable IPv6 the answer is false even when it is preferred. With both families usable the
// preference decides, and with IPv6 alone the answer is true either way.
bool SipManager::useIpv6(bool prefer) { return pj_host_has_usable_ipv6() && (prefer || !pj_host_has_usable_ipv4()); }

bool SipManager::decideIpv6() const {
  return hasMeetingFeature("ipv6_nat64") && useIpv6(hasMeetingFeature("prefer_ipv6"));
}

// Runs createTransports again without closing the transports that exist; their number and the dump
// serve only the log. createTransports decides on IPv6 afresh, so a changed network can lead to
// the other family.
void SipManager::refreshTransports() {
  if (!createdStack_) return;
  pjsip_tpmgr* transports = pjsip_endpt_get_tpmgr(pjsua_get_pjsip_endpt());
  const unsigned count = pjsip_tpmgr_get_transport_count(transports);
  PJ_LOG(4, ("SipManager", "Number of listener transports %u", count));
  if (count > 0) pjsip_tpmgr_dump_transports(transports);
  createTransports();
}

// Ready is posted after the codecs, devices and accounts have been set up, because the page may
// start using them once it is told. The default account is added only by the manager that created
// the stack.
void SipManager::InitSipManager() {
  logSip(4, "Inside InitSipManager");
  applyPlatformCodecBitrates();
  initializeAudioCodecs();
  initializeVideoDevices();
  initializeVideoCodecs();
  if (createdStack_) initializeAccount(displayName_);
  initializePlatformAccount();
  postResult(API_MSG_SIP_READY);
  initialized_ = true;
  logSip(4, "InitSipManager complete");
}

void SipManager::initializeAudioCodecs() {
  logSip(4, "In Function kst_loft::SipManager::initializeAudioCodecs");
  initializePlatformAudioCodecs();
  registerAudioCodecPriorities();
  logSip(4, "In Function kst_loft::SipManager::initializeAudioCodecs complete");
}

void SipManager::initializeVideoDevices() {
  logSip(4, "In Function kst_loft::SipManager::initializeVideoDevices");
  initializePlatformVideoDevices();
  logSip(4, "In Function kst_loft::SipManager::initializeVideoDevices complete");
}

void SipManager::initializeVideoCodecs() {
  logSip(4, "In Function kst_loft::SipManager::initializeVideoCodecs");
  if (configHandler_ && configHandler_->refreshRate > 0) {
    logSip(4, "Encoder will be configured to send refresh frame every " + std::to_string(configHandler_->refreshRate) +
                  "th frame");
  }
  initializePlatformVideoCodecs();
  createVideoCodecFactory();
  logVideoCodecs();
  logSip(4, "In Function kst_loft::SipManager::initializeVideoCodecs complete");
}

void SipManager::logVideoCodecs() const {
  constexpr unsigned kListed = 10;
  pjmedia_vid_codec_info codecs[kListed];
  // Goes in as the room in the array and comes back as the number filled in, so at most ten codecs
  // are listed.
  unsigned count = kListed;
  pjmedia_vid_codec_mgr* manager = pjmedia_vid_codec_mgr_instance();
  if (!manager || manager->enum_codecs(&count, codecs) != PJ_SUCCESS) {
    logSip(1, "Unable to enumerate codecs");
    return;
  }
  for (unsigned i = 0; i < count; ++i) logSip(4, codecs[i].encoding_name + "/" + std::to_string(codecs[i].pt));
}

// Can be called again with a new name: account 0 is deleted and added anew, and the result of the
// deletion only selects the log line. The name is also kept in displayName_, which InitSipManager
// passes in at start-up.
void SipManager::initializeAccount(const std::string& displayName) {
  logSip(4, "In Function kst_loft::SipManager::initializeAccount");
  displayName_ = displayName;
  pjsua_acc_config account;
  pjsua_acc_config_default(&account);
  account.id = displayName + "<sip:marrow@" + kServiceSipDomain + ">";
  account.vid_rc_method = 0;  // no blocking on the camera; content blocks on its own
  account.vid_rc_bandwidth = 4032000;
  // The stack has no in-place change of an account: the default account is made again.
  if (pjsua_acc_del(0) == PJ_SUCCESS) {
    logSip(4, "Modifying account with URI " + account.id);
  } else {
    logSip(4, "Creating account with URI " + account.id);
  }
  pjsua_acc_id id = PJSUA_INVALID_ID;
  if (pjsua_acc_add(&account, PJ_TRUE, &id) != PJ_SUCCESS) {
    // A name the SIP grammar cannot carry still leaves an account to call from.
    logSip(2, "Display name not usable in the account id; using none");
    // The std::string is needed because two character pointers cannot be joined with +.
    account.id = std::string("<sip:marrow@") + kServiceSipDomain + ">";
    pjsua_acc_add(&account, PJ_TRUE, &id);
  }
  logSip(4, "In Function kst_loft::SipManager::initializeAccount complete");
}

// Creating the StackLoopSocketServer installs it as the SIP thread's socket server, so that one
// wait serves both the thread's messages and the stack's events. An existing one is kept; a second
// would record the first as the server to return to.
void SipManager::waitInPolledStack() {
  talk_base::Thread* t = sipThread();
  pjsip_endpoint* endpoint = pjsua_get_pjsip_endpt();
  if (!t || !endpoint || stackLoopWait_) return;
  stackLoopWait_ = std::make_unique<StackLoopSocketServer>(*t, pjsip_endpt_get_loop(endpoint));
}

// Gives the thread its previous socket server back but keeps the object, so a later
// waitInPolledStack does not install a new one. Call it on the SIP thread: Wait uses the loop
// after letting go of its lock and relies on no release happening meanwhile. A second call has no
// effect.
void SipManager::stopWaitingInStack() {
  if (stackLoopWait_) stackLoopWait_->release();
}

}  // namespace kst_loft
