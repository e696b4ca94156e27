// Test hooks for page scripts, as a node addon that shares the plug-in library the page host
// loaded: the recording call manager on the SIP thread, results posted to the main object's
// queue thread as the call manager posts them, a SIP-thread exit held until released, and the
// real call manager's SIP thread held while the page posts a batch.
#include <node_api.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../RecordingCallManager.h"
#include "EndingBehind.h"
#include "PeerConnectionAPI.h"
#include "RemoteControlHooks.h"
#include "VideoHooks.h"
#include "marrow/clientcore/callmanager/CallManagerTypes.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "platform/hid/fake/FakeHid.h"

namespace {

using kst_test::Gate;
using kst_test::RecordingCallManager;

napi_env g_env;

// ---- reading page values -----------------------------------------------------------------

napi_value property(napi_value object, const char* name) {
  napi_value value;
  napi_get_named_property(g_env, object, name, &value);
  return value;
}
napi_value element(napi_value array, uint32_t index) {
  napi_value value;
  napi_get_element(g_env, array, index, &value);
  return value;
}
uint32_t lengthOf(napi_value array) {
  uint32_t length = 0;
  napi_get_array_length(g_env, array, &length);
  return length;
}
std::int32_t toInt(napi_value value) {
  std::int32_t out = 0;
  napi_get_value_int32(g_env, value, &out);
  return out;
}
bool toBool(napi_value value) {
  bool out = false;
  napi_coerce_to_bool(g_env, value, &value);
  napi_get_value_bool(g_env, value, &out);
  return out;
}
std::string toText(napi_value value) {
  size_t length = 0;
  napi_get_value_string_utf8(g_env, value, nullptr, 0, &length);
  std::string text(length, '\0');
  napi_get_value_string_utf8(g_env, value, text.data(), length + 1, &length);
  return text;
}
std::int32_t intOf(napi_value o, const char* name) {
  return toInt(property(o, name));
}
bool boolOf(napi_value o, const char* name) {
  return toBool(property(o, name));
}
std::string textOf(napi_value o, const char* name) {
  napi_value v = property(o, name);
  napi_valuetype type;
  napi_typeof(g_env, v, &type);
  return type == napi_string ? toText(v) : std::string();
}
template <class T, class F>
std::vector<T> listOf(napi_value array, F&& convert) {
  std::vector<T> out;
  for (uint32_t i = 0; i < lengthOf(array); ++i) out.push_back(convert(element(array, i)));
  return out;
}
std::pair<std::string, std::string> textPair(napi_value v) {
  return {toText(element(v, 0)), toText(element(v, 1))};
}

DeviceEntry deviceEntry(napi_value o) {
  return {textOf(o, "name"), textOf(o, "id"), intOf(o, "value"), textOf(o, "source")};
}
ShareSourceInfo shareSource(napi_value o) {
  ShareSourceInfo s;
  s.index = intOf(o, "index");
  s.name = textOf(o, "name");
  s.id = textOf(o, "id");
  s.application = textOf(o, "application");
  s.thumbnail = textOf(o, "thumbnail");
  s.filedescription = textOf(o, "filedescription");
  s.productname = textOf(o, "productname");
  s.integritylevel = textOf(o, "integritylevel");
  napi_value windows = property(o, "windows");
  bool isArray = false;
  napi_is_array(g_env, windows, &isArray);
  if (isArray)
    s.windows = listOf<ShareWindowInfo>(windows, [](napi_value w) {
      return ShareWindowInfo{std::uint32_t(intOf(w, "id")), textOf(w, "title"), intOf(w, "monitor"),
                             boolOf(w, "slideShow")};
    });
  return s;
}
LocalMediaInfo localMediaInfo(napi_value o) {
  LocalMediaInfo info;
  info.Camera = textOf(o, "Camera");
  info.CameraID = textOf(o, "CameraID");
  info.Microphone = textOf(o, "Microphone");
  info.MicrophoneID = textOf(o, "MicrophoneID");
  info.Speaker = textOf(o, "Speaker");
  info.SpeakerID = textOf(o, "SpeakerID");
  info.DevType = intOf(o, "DevType");
  info.DevAction = intOf(o, "DevAction");
  return info;
}

template <class T>
talk_base::MessageData* typed(T value) {
  return new talk_base::TypedMessageData<T>(std::move(value));
}

// The payload each result id carries, built from the page value.
talk_base::MessageData* payloadFor(std::uint32_t id, napi_value v) {
  switch (id) {
    case API_MSG_CREATE_LOCAL_STREAM:
      return typed(CreateLocalStreams{intOf(v, "first"), intOf(v, "cameraState")});
    case API_MSG_CREATE_REMOTE_STREAM:
      return typed(CreateRemoteStream{textOf(v, "label"), textOf(v, "streamName"), intOf(v, "audioId"),
                                      intOf(v, "videoId"), intOf(v, "index")});
    case API_MSG_LOCAL_DEVICES:
      return typed(LocalDevices{listOf<DeviceEntry>(property(v, "microphones"), deviceEntry),
                                listOf<DeviceEntry>(property(v, "speakers"), deviceEntry),
                                listOf<DeviceEntry>(property(v, "cameras"), deviceEntry)});
    case API_MSG_DEVICES_CHANGED:
      return typed(listOf<kst_loft::ChangeDevInfo>(v, [](napi_value o) {
        return kst_loft::ChangeDevInfo{intOf(o, "type"), intOf(o, "action"), textOf(o, "guid"),
                                       textOf(o, "name"), textOf(o, "detail")};
      }));
    case API_MSG_TOKEN_RESPONSE:
    case API_MSG_AUDIO_MUTE:
    case API_MSG_VIDEO_MUTE:
      return typed(toBool(v));
    case API_MSG_TOKEN_INDICATION:
    case API_MSG_CONTENT_INDICATION:
      return typed(IndicationInfo{boolOf(v, "flag"), textOf(v, "text")});
    case API_MSG_CALL_STATUS:
      return typed(kst_loft::msg_call_status{intOf(v, "status"), intOf(v, "callId")});
    case API_MSG_REMOVE_STREAM:
    case API_MSG_MIC_ENHANCEMENT:
    case API_MSG_SPEAKER_CHECK:
    case API_MSG_WARNING:
    case API_MSG_VAD:
    case API_MSG_MIC_ANIMATION:
    case API_MSG_MARROW_EVENT:
    case API_MSG_CAPTURE_DEVICE_STATUS:
      return typed(toInt(v));
    case API_MSG_REMOTE_EVENT_NOTIFY:
    case API_MSG_RDC_REQUEST:
    case API_MSG_RDC_RELEASE:
    case API_MSG_RDC_GRANT_STATUS:
    case API_MSG_RDC_INDICATION:
    case API_MSG_AUDIO_API_ERROR:
      return typed(textPair(v));
    case API_MSG_DISCONNECT:
      return typed(
          kst_loft::DisconnectParam{intOf(v, "callId"), intOf(v, "statusCode"), textOf(v, "reason")});
    case API_MSG_SCREEN_LIST:
    case API_MSG_APPLICATION_LIST:
      return typed(listOf<ShareSourceInfo>(v, shareSource));
    case API_MSG_SCREENS_CHANGED:
      return typed(kst_loft::ScreenDeviceConfigChange{boolOf(v, "layoutChanged"), boolOf(v, "endSharing")});
    case API_MSG_RTP_MEDIA_STATE:
      return typed(std::pair<std::int32_t, bool>(toInt(element(v, 0)), toBool(element(v, 1))));
    case API_MSG_GRACEFUL_EVENTS: {
      std::map<std::string, bool> events;
      napi_value names;
      napi_get_property_names(g_env, v, &names);
      for (uint32_t i = 0; i < lengthOf(names); ++i) {
        std::string name = toText(element(names, i));
        events[name] = boolOf(v, name.c_str());
      }
      return typed(events);
    }
    case API_MSG_RESOLVE_HOST:
      return typed(toText(v));
    case API_MSG_RDC_INPUT:
      return typed(listOf<kst_rdc_input>(v, [](napi_value o) {
        kst_rdc_input in;
        in.flags = std::uint32_t(intOf(o, "flags"));
        in.eventType = std::uint8_t(intOf(o, "eventType"));
        in.value = std::uint32_t(intOf(o, "value"));
        in.data = std::uint32_t(intOf(o, "data"));
        in.sequence = std::uint32_t(intOf(o, "sequence"));
        return in;
      }));
    case API_MSG_DEVICE_STATE_CHANGE:
      return typed(
          std::pair<std::uint16_t, bool>(std::uint16_t(toInt(element(v, 0))), toBool(element(v, 1))));
    case API_MSG_DEVICE_STATE_CHANGE_ACK:
      return typed(
          deviceOperationStatus{std::uint16_t(intOf(v, "value")), boolOf(v, "first"), boolOf(v, "second")});
    case API_MSG_LOCAL_MEDIA_INFO:
      return typed(localMediaInfo(v));
    default:
      return nullptr;
  }
}

// ---- exported functions -------------------------------------------------------------------

napi_value undefinedValue() {
  napi_value v;
  napi_get_undefined(g_env, &v);
  return v;
}
napi_value boolValue(bool b) {
  napi_value v;
  napi_get_boolean(g_env, b, &v);
  return v;
}

std::vector<napi_value> argsOf(napi_callback_info info) {
  size_t count = 8;
  std::vector<napi_value> args(count);
  napi_get_cb_info(g_env, info, &count, args.data(), nullptr, nullptr);
  args.resize(count);
  return args;
}

// useRecordingCallManager(on): every main object's SIP thread runs a recording call manager.
napi_value useRecordingCallManager(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  RecordingCallManager::install(args.empty() || toBool(args[0]));
  return undefinedValue();
}

// waitForCallManager(): true once a SIP thread has made its call manager and runs its loop.
napi_value waitForCallManager(napi_env env, napi_callback_info) {
  g_env = env;
  return boolValue(RecordingCallManager::waitForRunning() != nullptr);
}

// postResult(id, value): posts the result to the queue thread as the call manager does.
napi_value postResult(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  RecordingCallManager* manager = RecordingCallManager::current();
  if (!manager || args.empty()) return boolValue(false);
  const auto id = std::uint32_t(toInt(args[0]));
  manager->postResult(id, args.size() > 1 ? payloadFor(id, args[1]) : nullptr);
  return boolValue(true);
}

// postedIds(): the ids of the SIP-thread messages recorded so far.
napi_value postedIds(napi_env env, napi_callback_info) {
  g_env = env;
  napi_value out;
  napi_create_array(env, &out);
  if (RecordingCallManager* manager = RecordingCallManager::current()) {
    uint32_t i = 0;
    for (const kst_test::PostedMessage& m : manager->messages()) {
      napi_value id;
      napi_create_uint32(env, m.id, &id);
      napi_set_element(env, out, i++, id);
    }
  }
  return out;
}

Gate* exitGate = nullptr;

// holdExit(id, value): on the exit message the SIP thread posts that result, then waits
// until releaseExit() before it leaves its loop.
napi_value holdExit(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  RecordingCallManager* manager = RecordingCallManager::current();
  if (!manager || args.size() < 2) return boolValue(false);
  const auto id = std::uint32_t(toInt(args[0]));
  // Handed to the queue thread once, when the exit comes; deleted here if it never does.
  auto payload = std::make_shared<std::unique_ptr<talk_base::MessageData>>(payloadFor(id, args[1]));
  delete exitGate;
  exitGate = new Gate;
  Gate* gate = exitGate;
  manager->onExit([id, payload, gate](RecordingCallManager& m) {
    m.postResult(id, payload->release());
    gate->wait();
  });
  return boolValue(true);
}

napi_value releaseExit(napi_env env, napi_callback_info) {
  g_env = env;
  if (exitGate) exitGate->open();
  return undefinedValue();
}

// livePeerConnections(): peer connections alive in the process.
napi_value livePeerConnections(napi_env env, napi_callback_info) {
  g_env = env;
  napi_value out;
  napi_create_double(env, static_cast<double>(PeerConnectionAPI::liveCount()), &out);
  return out;
}

// waitForEndsBehind(): waits until every main object that ended behind its page is gone.
napi_value waitForEndsBehind(napi_env env, napi_callback_info) {
  g_env = env;
  KST::EndingBehind::waitAll();
  return undefinedValue();
}

// forwardToCallManager(ids): those SIP-thread messages go on to the real call manager.
napi_value forwardToCallManager(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  std::vector<std::uint32_t> ids;
  if (!args.empty()) ids = listOf<std::uint32_t>(args[0], [](napi_value v) { return std::uint32_t(toInt(v)); });
  RecordingCallManager::forward(std::move(ids));
  return undefinedValue();
}

// refuseUnserved(on): the recording call manager refuses the posts that the real one's
// dispatch table does not serve.
napi_value refuseUnserved(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  RecordingCallManager::refuseUnserved(args.empty() || toBool(args[0]));
  return undefinedValue();
}

// serves(id): whether the call manager has a handler for the id: its dispatch table, or the
// platform's for the platform ids.
napi_value serves(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  if (args.empty()) return boolValue(false);
  const auto id = std::uint32_t(toInt(args[0]));
  return boolValue(id >= kst_loft::kFirstPlatformMsg ? kst_loft::tamberSipManager::platformServes(id)
                                                      : kst_loft::SipManager::tableServes(id));
}

// ---- the real call manager's SIP thread, held ---------------------------------------------

// The SIP thread of the last real call manager made after watchSipThread(), null once it is gone.
std::atomic<talk_base::Thread*> watchedSipThread{nullptr};

class WatchedCallManager : public kst_loft::tamberSipManager {
 public:
  using kst_loft::tamberSipManager::tamberSipManager;
  ~WatchedCallManager() override { watchedSipThread = nullptr; }
};

std::unique_ptr<kst_loft::tamberSipManager> makeWatched(talk_base::Thread* sipThread,
                                                        talk_base::MessageHandler* results,
                                                        talk_base::Thread* queue,
                                                        SipManagerSettings settings) {
  watchedSipThread = sipThread;
  return std::make_unique<WatchedCallManager>(sipThread, results, queue, std::move(settings));
}

// One message that keeps the SIP thread (at most 30 s) until released.
struct SipThreadHold : talk_base::MessageHandler {
  Gate entered, released;
  void OnMessage(talk_base::Message*) override {
    entered.open();
    released.wait();
  }
};
// Never deleted: the SIP thread may still be on its way out of it after the release.
SipThreadHold* sipThreadHold = nullptr;

// watchSipThread(): the main objects made from now on run the real call manager, whose SIP
// thread holdSipThread() can hold.
napi_value watchSipThread(napi_env env, napi_callback_info) {
  g_env = env;
  kstpluginAPI::setCallManagerFactory(&makeWatched);
  return undefinedValue();
}

// holdSipThread(): waits (bounded) until the SIP thread runs a message that keeps it until
// releaseSipThread(); false when there is no such thread. What the page posts meanwhile waits in
// the queue in order, and a timer falling due meanwhile is queued behind it, so the batch is
// handled between two timer messages. Only while the call manager lives.
napi_value holdSipThread(napi_env env, napi_callback_info) {
  g_env = env;
  talk_base::Thread* thread = watchedSipThread.load();
  if (!thread) return boolValue(false);
  if (sipThreadHold) sipThreadHold->released.open();
  sipThreadHold = new SipThreadHold;
  thread->Post(sipThreadHold);
  return boolValue(sipThreadHold->entered.wait(10));
}

napi_value releaseSipThread(napi_env env, napi_callback_info) {
  g_env = env;
  if (sipThreadHold) sipThreadHold->released.open();
  return undefinedValue();
}

// ---- fake HID devices in the plug-in --------------------------------------------------------

std::unique_ptr<kst::platform::FakeHid> fakeHid;

std::vector<std::uint8_t> bytesOf(napi_value array) {
  return listOf<std::uint8_t>(array, [](napi_value v) { return std::uint8_t(toInt(v)); });
}

// useFakeHid(on): the plug-in sees only the fake devices added after it (on) or hidapi (off).
napi_value useFakeHid(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  fakeHid.reset();
  if (args.empty() || toBool(args[0])) fakeHid = std::make_unique<kst::platform::FakeHid>();
  return undefinedValue();
}

// addFakeHid({path, productId, usagePage, usage, descriptor}): lists one interface.
napi_value addFakeHid(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  if (!fakeHid || args.empty()) return boolValue(false);
  const napi_value o = args[0];
  fakeHid->add({textOf(o, "path"), 0x046D, std::uint16_t(intOf(o, "productId")), L"Speakerphone",
                std::uint16_t(intOf(o, "usagePage")), std::uint16_t(intOf(o, "usage"))},
               bytesOf(property(o, "descriptor")));
  return boolValue(true);
}

// queueHidInput(path, bytes): one input report; waits (bounded) until the device handled it.
napi_value queueHidInput(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  if (!fakeHid || args.size() < 2) return boolValue(false);
  const std::string path = toText(args[0]);
  fakeHid->queueInput(path, bytesOf(args[1]));
  return boolValue(fakeHid->waitIdle(path));
}

// hidWritten(path): the output reports written so far, each an array of bytes.
napi_value hidWritten(napi_env env, napi_callback_info info) {
  g_env = env;
  auto args = argsOf(info);
  napi_value out;
  napi_create_array(env, &out);
  if (!fakeHid || args.empty()) return out;
  uint32_t i = 0;
  for (const auto& report : fakeHid->written(toText(args[0]))) {
    napi_value bytes;
    napi_create_array(env, &bytes);
    for (uint32_t j = 0; j < report.size(); ++j) {
      napi_value b;
      napi_create_uint32(env, report[j], &b);
      napi_set_element(env, bytes, j, b);
    }
    napi_set_element(env, out, i++, bytes);
  }
  return out;
}

}  // namespace

NAPI_MODULE_INIT() {
  g_env = env;
  const std::pair<const char*, napi_callback> functions[] = {
      {"useRecordingCallManager", useRecordingCallManager},
      {"waitForCallManager", waitForCallManager},
      {"postResult", postResult},
      {"postedIds", postedIds},
      {"holdExit", holdExit},
      {"releaseExit", releaseExit},
      {"waitForEndsBehind", waitForEndsBehind},
      {"livePeerConnections", livePeerConnections},
      {"forwardToCallManager", forwardToCallManager},
      {"refuseUnserved", refuseUnserved},
      {"serves", serves},
      {"watchSipThread", watchSipThread},
      {"holdSipThread", holdSipThread},
      {"releaseSipThread", releaseSipThread},
      {"useFakeHid", useFakeHid},
      {"addFakeHid", addFakeHid},
      {"queueHidInput", queueHidInput},
      {"hidWritten", hidWritten},
  };
  for (const auto& [name, function] : functions) {
    napi_value fn;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, function, nullptr, &fn);
    napi_set_named_property(env, exports, name, fn);
  }
  addVideoHooks(env, exports);
  addRemoteControlHooks(env, exports);
  return exports;
}
