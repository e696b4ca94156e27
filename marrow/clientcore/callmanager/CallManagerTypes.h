// Payload records of the messages between the script object and the call manager.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/LocalMediaInfo.h"
#include "sipstack/pjmedia/include/pjmedia/rdc_input.h"  // its one definition, with the carriers


struct DeviceEntry {
  std::string name;
  std::string id;
  std::int32_t value = 0;
  std::string source;
};

// Payload of PluginApiMsg 3.
struct LocalDevices {
  std::vector<DeviceEntry> microphones;
  std::vector<DeviceEntry> speakers;
  std::vector<DeviceEntry> cameras;
};

struct ShareWindowInfo {
  std::uint32_t id = 0;  // window handle
  std::string title;
  std::int32_t monitor = 0;
  bool slideShow = false;
};

// One shareable screen or application (PluginApiMsg 33 and 35).
struct ShareSourceInfo {
  std::int32_t index = 0;  // a screen's monitor index, not shown to the page
  std::string name;
  std::string id;
  std::string application;
  std::string thumbnail;
  std::string filedescription;
  std::string productname;
  std::string integritylevel;
  std::vector<ShareWindowInfo> windows;
};

struct TurnServerInfo {
  std::string address;
  std::string protocol;
  std::int32_t port = 0;
  std::string username;
  std::string password;
  std::string hostname;
  std::uint16_t priority = 0;
  std::int32_t browserbw = 0;
};

// Payload of PluginApiMsg 1.
struct CreateLocalStreams {
  std::int32_t first = 0;
  std::int32_t cameraState = 0;  // 0 opened, 1 failed this time, 2 already unavailable
};

// Payload of PluginApiMsg 2.
struct CreateRemoteStream {
  std::string label;
  std::string streamName;
  std::int32_t audioId = 0;
  std::int32_t videoId = 0;
  std::int32_t index = 0;
};

struct IndicationInfo {
  bool flag = false;
  std::string text;
};

// Settings record handed to the call manager at construction.
struct SipManagerSettings {
  std::int32_t maxBandwidthKbps = 0;
  std::string customConfigXml;
};

namespace kst_loft {

// One call request of the page, as the peer connection hands it over.
struct make_call {
  std::string displayName;
  std::string uri;  // with ";httpproxy=" and the proxy when the call goes through one
  std::vector<TurnServerInfo> turnServers;
  bool forceTurn = false;
  std::string proxyInfo;  // proxy tags for X-Proxy-Info
  std::string proxyCredentials;  // "user:password"
};

struct screen_share_param {
  std::string deviceName;
  std::string deviceId;
  std::uint32_t number = 0;  // monitor or application number
  std::uint64_t window = 0;  // window handle, 0 for none
};

// Message 18: the share source's new picture size, and the media that carries the source
// (the camera's line when the screen took its place).
struct CodecSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t mediaIndex = 2;
};

struct presentation_ratio {
  float remainder = 0;  // 1 minus the page's ratio
  float ratio = 0;
};

struct regEvent {
  std::string event;
  std::uint32_t expiry = 0;
  std::string contentType;
  std::string contentSubtype;
};

struct subscribeEvent {
  std::string event;
  std::string second;
};

struct MediaStreamsDirection {
  bool audioSend = false;
  bool audioReceive = false;
  bool videoSend = false;
  bool videoReceive = false;
  bool content = false;
};

// Payload of message 37: video switched off, or on again.
struct VideoDirectionFlags {
  bool videoOff = false;
  bool videoOn = false;
};

struct remote_renderer {
  void* renderer = nullptr;  // not owned
  std::int32_t slot = 0;
};

struct ChangeDevInfo {
  std::int32_t type = 0;    // 0 NONE, 1 AUDIO_IN, 2 AUDIO_OUT, 3 VIDEO
  std::int32_t action = 0;  // 0 NONE, 1 ADDED, 2 REMOVED, 3 UPDATED
  std::string guid;
  std::string name;
  std::string detail;
};

struct msg_call_status {
  std::int32_t status = 0;  // 0: the call is set up
  std::int32_t callId = 0;
};

struct DisconnectParam {
  std::int32_t callId = 0;
  std::int32_t statusCode = 0;
  std::string reason;
};

// Messages 55 and 56: the encoder's new format for the call (a codec tag).
struct EncoderFormatChange {
  std::int32_t callId = -1;
  std::uint32_t format = 0;
};

// Message 54: the encoder scaled its output; media type 1 is the camera's video.
struct CodecScaling {
  std::int32_t mediaType = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ScreenDeviceConfigChange {
  bool layoutChanged = false;
  bool endSharing = false;
};

// Client-core event type, 1-10.
using marrow_event_t = std::int32_t;
inline constexpr marrow_event_t kEventReIceTriggered = 1;
inline constexpr marrow_event_t kEventNetworkInterfaceAdded = 3;
inline constexpr marrow_event_t kEventNetworkInterfaceRemoved = 4;

// Payload of a re-ICE request: also clean up the stack's transports, and send the re-INVITE.
struct networkEvent {
  std::uint8_t cleanPending = 1;
  std::uint8_t renegotiate = 1;
};
using capturer_dev_status_t = std::int32_t;
using errorCode = std::int32_t;

// Remote-control mode of the call manager.
enum RdcMode : std::int32_t {
  RDC_NONE = 0,
  RDC_CONTROLLER = 1,
  RDC_CONTROLLED = 2,
  RDC_OTHERS = 3,
};

}  // namespace kst_loft

// Unsigned 16-bit value and two booleans, packed from the low bits of one 32-bit word.
struct deviceOperationStatus {
  std::uint16_t value = 0;
  bool first = false;
  bool second = false;
};
