// The voice library's exported C interface: its records, enumerations, callbacks and the 74
// functions that are the library's only dynamic symbols. Records without pointers keep their
// fixed sizes and offsets; records with pointers take their natural 64-bit layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "voice/api/OVCCL_ClientStats.h"

// C linkage keeps the names unmangled, so a host can look them up by their plain names, and
// default visibility exports them even when the build hides symbols by default. The header itself
// still needs a C++ compiler, since C has no extern "C".
#define OVCCL_API extern "C" __attribute__((visibility("default")))

// The codes cross the interface as a plain int32_t, which fixes their width at 4 bytes whatever
// the host's compiler picks for enums. The price is that the compiler accepts any integer here,
// including a value of one of the other enumerations below.
typedef int32_t OVCCL_ErrorCode;
enum : int32_t {
  OVCCL_ERROR_OK = 0,
  // Not zero, yet not a failure in the usual sense: LibraryHolder::Shutdown returns this value
  // when there is no object to shut down. Code that treats every non-zero result as an error will
  // report such calls.
  OVCCL_ERROR_NO_EFFECT = 1,
  OVCCL_ERROR_NOT_INITIALIZED = 2,
  OVCCL_ERROR_SHUTDOWN_IN_PROGRESS = 3,
  OVCCL_ERROR_INCOMPATIBLE_VERSION = 4,
  OVCCL_ERROR_NULL_PARAMETER = 5,
  OVCCL_ERROR_INVALID_PARAMETER = 6,
  OVCCL_ERROR_BIND_FAILED = 7,
  OVCCL_ERROR_INVALID_CONFERENCE_URI = 8,
  OVCCL_ERROR_INVALID_REGISTRATION_URI = 9,
  OVCCL_ERROR_INVALID_IP_ADDRESS = 10,
  OVCCL_ERROR_INVALID_HANDLE = 11,
  OVCCL_ERROR_INVALID_CODEC = 12,
  OVCCL_ERROR_INVALID_DEVICE = 13,
  OVCCL_ERROR_INVALID_INPUT_DEVICE = 14,
  OVCCL_ERROR_INVALID_OUTPUT_DEVICE = 15,
  OVCCL_ERROR_INVALID_OUTPUT_FORMAT = 16,
  OVCCL_ERROR_INVALID_TUNNEL_CONFIG = 17,
  OVCCL_ERROR_INVALID_STATE = 18,
  OVCCL_ERROR_INVALID_LOG_LEVEL = 19,
  OVCCL_ERROR_LOG_FILE_OPEN_FAILED = 20,
  OVCCL_ERROR_INVALID_ENCODING_NAME = 21,
  OVCCL_ERROR_INVALID_RTP_PAYLOAD_TYPE = 22,
  OVCCL_ERROR_ARRAY_TOO_SMALL = 23,
  OVCCL_ERROR_TEST_INTERRUPTED = 24,
  OVCCL_ERROR_RESOURCES = 25,
  OVCCL_ERROR_TIMEOUT = 26,
  OVCCL_ERROR_INCOMPATIBLE_SIP_SERVER = 27,
  OVCCL_ERROR_INCOMPATIBLE_MEDIA_SERVER = 28,
  OVCCL_ERROR_EMPTY_PARAMETER = 29,
  OVCCL_ERROR_SIP_ERROR = 30,
  OVCCL_ERROR_DISCONNECTED_BY_SERVER = 31,
  OVCCL_ERROR_AUDIO_ACTIVATION = 32,
  OVCCL_ERROR_WAVE_FILE = 33,
  OVCCL_ERROR_INTERNAL = 34,
  OVCCL_ERROR_RESOLVE_CONFERENCE_URI = 35,
  OVCCL_ERROR_RESOLVE_REGISTRATION_URI = 36,
  OVCCL_ERROR_RESOLVE_TUNNEL = 37,
  OVCCL_ERROR_NOT_SUPPORTED = 38,
  OVCCL_ERROR_TUNNEL_CRYPTO = 39,
  OVCCL_ERROR_TUNNEL_SOCKET = 40,
  OVCCL_ERROR_PERMISSIONS = 41,
  OVCCL_ERROR_INVALID_DTMF_PAYLOAD_TYPE = 42,
  OVCCL_ERROR_SERVER_NOT_SUPPORTED = 43,
  OVCCL_ERROR_DEVICE_DATABASE_INCOMPATIBLE = 44,
  OVCCL_ERROR_DEVICE_DATABASE_CORRUPTED = 45,
  // One past the last code, so it bounds the range 0 to 45 and is not itself a result. A new code
  // goes just before it and raises it by one; renumbering the existing ones would change their
  // meaning for hosts already built.
  OVCCL_ERROR_MAX = 46,
};

// Functions take the client as this 32-bit integer, while the callbacks below declare it as void*.
// The two types do not compare without a conversion.
typedef int32_t OVCCL_ClientHandle;
// Opaque to the host: OVCCL_OpenWaveFile or OVCCL_OpenWaveData gives it out, and the play, stop
// and close functions take it back.
typedef void* OVCCL_WaveHandle;

typedef int32_t OVCCL_LogLevel;
// Each level is a single bit, from 1 up to 512, and the values grow with the amount of detail.
// There is no level 0, so a zero-filled logging record does not say OVCCL_LOG_NONE, which is 1.
enum : int32_t {
  OVCCL_LOG_NONE = 1,
  OVCCL_LOG_EMERGENCY = 2,
  OVCCL_LOG_ALERT = 4,
  OVCCL_LOG_CRITICAL = 8,
  OVCCL_LOG_ERROR = 16,
  OVCCL_LOG_WARNING = 32,
  OVCCL_LOG_NOTICE = 64,
  OVCCL_LOG_INFO = 128,
  OVCCL_LOG_CONSOLE = 256,
  OVCCL_LOG_DEBUG = 512,
};

// Conference status, component and their combination (see OVCCL_ClientStats.h for the record).
enum : int32_t {
  // Plain numbers, not flags, so compare whole values. Testing bits goes wrong: connecting 1 |
  // connected 2 gives 3, which is failed, and pending has no bit at all.
  OVCCL_STATUS_PENDING = 0,
  OVCCL_STATUS_CONNECTING = 1,
  OVCCL_STATUS_CONNECTED = 2,
  OVCCL_STATUS_FAILED = 3,
  OVCCL_STATUS_TRANSFERRING = 4,
  OVCCL_STATUS_DEGRADED_DOWNLINK = 5,
  OVCCL_STATUS_DEGRADED_UPLINK = 6,
  OVCCL_STATUS_DEGRADED_NETWORK = 7,
};
enum : int32_t {
  OVCCL_COMPONENT_NONE = 0,
  OVCCL_COMPONENT_TUNNEL = 1,
  OVCCL_COMPONENT_SIP = 2,
  OVCCL_COMPONENT_MEDIA = 3,
  OVCCL_COMPONENT_UNKNOWN = 4,
  // The bound of the range, one past the last component, and not a component itself.
  OVCCL_COMPONENT_MAX = 5,
};

typedef int32_t OVCCL_AlarmType;
// Uplink comes before downlink here, but NetworkDegradationMonitor indexes downlink as 0 and
// uplink as 1. A network alarm therefore needs a mapping, 4 to 0 and 3 to 1; subtracting 3 would
// swap the directions.
enum : int32_t {
  OVCCL_ALARM_NOISE_LEVEL = 0,
  OVCCL_ALARM_ECHO_LEVEL = 1,
  OVCCL_ALARM_MIC_CLIPPING = 2,
  OVCCL_ALARM_NETWORK_UPLINK = 3,
  OVCCL_ALARM_NETWORK_DOWNLINK = 4,
  OVCCL_ALARM_NETWORK_UPLINK_OLD = 5,
  OVCCL_ALARM_NETWORK_DOWNLINK_OLD = 6,
};
typedef int32_t OVCCL_AlarmSeverity;
// NetworkDegradationMonitor::OnNetworkAlarm uses the same scale: 2 records a degraded sample, 0 a
// normal one, and 1 records nothing, so a warning prolongs whichever value came before.
enum : int32_t {
  OVCCL_ALARM_SEVERITY_NORMAL = 0,
  OVCCL_ALARM_SEVERITY_WARNING = 1,
  OVCCL_ALARM_SEVERITY_ERROR = 2,
};

typedef int32_t OVCCL_NetworkType;
// Starts at 1, so a variable left at zero names no network type.
enum : int32_t {
  OVCCL_NETWORK_WIFI = 1,
  OVCCL_NETWORK_NOT_WIFI = 2,
};

typedef int32_t OVCCL_OutputFormat;
enum : int32_t {
  OVCCL_OUTPUT_FORMAT_DEFAULT = 0,
  OVCCL_OUTPUT_FORMAT_MONO = 1,
  OVCCL_OUTPUT_FORMAT_HEADPHONE = 2,
};

typedef int32_t OVCCL_DeviceChangeType;
// Tells what happened to the device; the callback's direction argument tells separately which side
// it concerns.
enum : int32_t {
  OVCCL_DEVICE_CHANGE_ADDED = 0,
  OVCCL_DEVICE_CHANGE_REMOVED = 1,
  OVCCL_DEVICE_CHANGE_CURRENT = 2,
  OVCCL_DEVICE_CHANGE_PROPERTIES = 3,
};

typedef int32_t OVCCL_Direction;
// These do work as bits: input 1 | output 2 is 3, the combined value. A test for one side should
// mask its bit, so that a device serving both sides is found as well.
enum : int32_t {
  OVCCL_DIRECTION_NONE = 0,
  OVCCL_DIRECTION_INPUT = 1,
  OVCCL_DIRECTION_OUTPUT = 2,
  OVCCL_DIRECTION_INPUT_AND_OUTPUT = 3,
};

// The inner library's event value, passed on unchanged.
typedef int32_t OVCCL_Event;

// The audio library's device id: all zero no device, first byte 1 or 2 a default-device follower.
struct OVCCL_DeviceId {
  // Several functions and the device-change callback take this record by value, so its 24 bytes
  // are part of the calling convention. Another size would break hosts already built, even those
  // that never look inside.
  uint8_t bytes[24];
};

// Both statuses arrive as values, so the host can compare old and new without having kept the
// previous one. The last argument of this and the other callbacks is an untyped context for the
// host's own use.
typedef void (*OVCCL_ConferenceStatusChangedCallback)(void* handle, OVCCL_Status current, OVCCL_Status previous,
                                                      void* context);
typedef void (*OVCCL_DeviceChangeCallback)(OVCCL_DeviceChangeType type, struct OVCCL_DeviceId id,
                                           OVCCL_Direction direction, void* context);
typedef void (*OVCCL_ClientIDChangedCallback)(void* handle, char* id, void* context);
typedef void (*OVCCL_SIPCallIDChangedCallback)(void* handle, char* id, void* context);
typedef void (*OVCCL_AlarmStatusChangedCallback)(void* handle, OVCCL_AlarmType type, OVCCL_AlarmSeverity severity,
                                                 void* context);
typedef void (*OVCCL_EventCallback)(OVCCL_Event event, void* context);
// Called directly on the library's network thread for every RTP packet a client produces.
typedef int32_t (*OVCCL_RtpAudioCallback)(void* handle, const void* packet, int32_t size, void* context);
typedef void (*OVCCL_SipInfoReceivedCallback)(void* handle, const char* content_type, const char* body,
                                              void* context);
typedef void (*OVCCL_SipInfoStatusReceivedCallback)(void* handle, void* request, uint16_t code, void* context);
// The time comes in two parts, whole seconds and the microseconds within that second, which have
// to be combined for a full time stamp.
typedef void (*OVCCL_LogCallback)(void* handle, OVCCL_LogLevel level, int64_t seconds, uint32_t microseconds,
                                  const char* source, const char* message_id, const char* text, void* context);
// Given with each call rather than in OVCCL_Config, so every playback can have its own function
// and context.
typedef void (*OVCCL_PlayWaveCallback)(int32_t result, void* context);
typedef void (*OVCCL_AudioTestCallback)(int32_t result, void* context);

// Logging has a callback context of its own, apart from the one in OVCCL_Config. The 4-byte level
// is followed by 4 bytes of padding, as the file pointer must start at a multiple of 8; likewise
// use_native_logger at 32 is padded to a total of 40.
struct OVCCL_LoggingConfig {
  OVCCL_LogLevel level;
  const char* file;
  OVCCL_LogCallback callback;
  void* callback_context;
  int32_t use_native_logger;
};

// The nine callbacks take 9 * 8 = 72 bytes, so the context they share lies at 72 and the embedded
// logging record at 80. That record fills 40 bytes, which puts the dump folder at 120. A field
// added anywhere but at the end moves all that follow it.
struct OVCCL_Config {
  OVCCL_ConferenceStatusChangedCallback status_change_callback;
  OVCCL_DeviceChangeCallback device_change_callback;
  OVCCL_ClientIDChangedCallback client_id_change_callback;
  OVCCL_SIPCallIDChangedCallback sip_call_id_change_callback;
  OVCCL_AlarmStatusChangedCallback alarm_status_change_callback;
  OVCCL_EventCallback event_callback;
  OVCCL_RtpAudioCallback rtp_audio_callback;
  OVCCL_SipInfoReceivedCallback sip_info_received_callback;
  OVCCL_SipInfoStatusReceivedCallback sip_info_status_received_callback;
  void* callback_context;
  OVCCL_LoggingConfig logging;
  const char* crash_dump_folder;
  int32_t reserved;
  void* platform_specific_config;
};

struct OVCCL_InternalConfig {
  // Raw bytes have no alignment of their own, and the int32_t after them gives the record only 4.
  // Anything wider stored in here should be copied out rather than read through a cast pointer.
  uint8_t internal[80];
  int32_t dump_type;
};

// Passed by pointer from OVCCL_RtpConfig. Two single bytes follow the name pointer, at 8 and 9.
struct OVCCL_ProtocolConfig {
  const char* ovc2_encoding_name;
  uint8_t rtp_payload_type;
  uint8_t dtmf_payload_type;
  // Names the gap at 10 and 11 that alignment would leave anyway, since enable_rtcp needs a
  // multiple of 4 and so starts at 12.
  uint16_t padding;
  int32_t enable_rtcp;
  int32_t fec_mode;
};

// One value per direction, downlink first, the order in which NetworkDegradationMonitor takes its
// two actions.
struct OVCCL_DegradedMuteConfig {
  uint32_t degraded_downlink_mute;
  uint32_t degraded_uplink_mute;
};

struct OVCCL_RtpInternalConfig {
  OVCCL_DegradedMuteConfig* degraded_mute_config;
  void* client_creation;  // 24 bytes handed unchanged to the audio library
};

// Two pointers to separate records, so either of those can change in size without moving anything
// in this one.
struct OVCCL_RtpConfig {
  OVCCL_ProtocolConfig* protocol_config;
  OVCCL_RtpInternalConfig* internal_config;
};

// Holds no pointers, so an array of these can be copied as raw memory. The id's 24 bytes and the
// name's 256 put type at 280, and six 4-byte fields bring the total to 304, the step from one
// array element to the next.
struct OVCCL_Device {
  OVCCL_DeviceId id;
  char name[256];
  int32_t type;
  int32_t physical_type;
  int32_t direction;
  int32_t default_audio_device;
  int32_t default_communication_device;
  uint32_t supported_formats;
};

// Six 4-byte fields without padding. The clipping field is an integer among floats, so the record
// cannot be read as an array of six floats.
struct OVCCL_AudioStats {
  float transmit_level;
  float avg_gain;
  float snr;
  float ser;
  int32_t mic_clipping;
  float output_level;
};

// One entry of OVCCL_GetTalkingLevels: the name in the first 256 bytes, the level at byte 260.
struct OVCCL_TalkerLevel {
  // The extra byte leaves room for a terminating null after 256 characters.
  char name[257];
  // Fills 257 up to 260, the next multiple of 4, where level has to start; the record then ends at
  // 264.
  uint8_t unused[3];
  int32_t level;
};

// One bit each, so the next free value would be 8; 3 would read as text and audio together.
enum : int32_t {
  OVCCL_STATE_DUMP_TEXT = 1,
  OVCCL_STATE_DUMP_AUDIO = 2,
  OVCCL_STATE_DUMP_BINARY = 4,
};

// The fields follow one another without gaps: 4 + 256 puts folder at 260, another 1024 puts size
// at 1284, and data lands at 1288, already a multiple of 8. Changing either text length moves the
// pointer and may open a gap.
struct OVCCL_StateDumpEntry {
  int32_t type;
  char file_name[256];
  char folder[1024];
  uint32_t size;
  void* data;
};

struct OVCCL_StateDump {
  OVCCL_StateDumpEntry* entries;
  uint32_t count;
};

// Data with its length in bytes; the pointer may address binary content, so size and not a null
// byte marks the end.
struct OVCCL_ExtendedStateDump {
  uint8_t* data;
  uint32_t size;
};

struct OVCCL_ExtendedStateDumpOptions {
  int32_t flag1;
  int32_t flag2;
  void* pointer;
};

// Pointer-free records keep their fixed layout.
static_assert(sizeof(OVCCL_DeviceId) == 24);
// A host is compiled against these offsets and would silently read the wrong bytes if a field
// moved. The checks make such a change fail when the library is built instead.
static_assert(offsetof(OVCCL_Device, name) == 24);
static_assert(offsetof(OVCCL_Device, type) == 280);
static_assert(offsetof(OVCCL_Device, physical_type) == 284);
static_assert(offsetof(OVCCL_Device, direction) == 288);
static_assert(offsetof(OVCCL_Device, default_audio_device) == 292);
static_assert(offsetof(OVCCL_Device, default_communication_device) == 296);
static_assert(offsetof(OVCCL_Device, supported_formats) == 300);
static_assert(sizeof(OVCCL_Device) == 304);
static_assert(offsetof(OVCCL_AudioStats, mic_clipping) == 16);
static_assert(offsetof(OVCCL_AudioStats, output_level) == 20);
static_assert(sizeof(OVCCL_AudioStats) == 24);
static_assert(offsetof(OVCCL_InternalConfig, dump_type) == 80);
static_assert(sizeof(OVCCL_InternalConfig) == 84);
static_assert(sizeof(OVCCL_DegradedMuteConfig) == 8);
static_assert(offsetof(OVCCL_TalkerLevel, level) == 260);
static_assert(sizeof(OVCCL_TalkerLevel) == 264);
// Records with pointers: their natural 64-bit layout in field order.
static_assert(sizeof(void*) == 8);
// The sizes include padding at the end: the last field of this record ends at 20, and the
// pointer's alignment rounds the total up to 24.
static_assert(offsetof(OVCCL_ProtocolConfig, rtp_payload_type) == 8);
static_assert(offsetof(OVCCL_ProtocolConfig, dtmf_payload_type) == 9);
static_assert(offsetof(OVCCL_ProtocolConfig, enable_rtcp) == 12);
static_assert(offsetof(OVCCL_ProtocolConfig, fec_mode) == 16);
static_assert(sizeof(OVCCL_ProtocolConfig) == 24);
static_assert(offsetof(OVCCL_Config, callback_context) == 72);
static_assert(offsetof(OVCCL_Config, logging) == 80);
static_assert(offsetof(OVCCL_LoggingConfig, file) == 8);
static_assert(offsetof(OVCCL_LoggingConfig, use_native_logger) == 32);
static_assert(sizeof(OVCCL_LoggingConfig) == 40);
static_assert(offsetof(OVCCL_Config, crash_dump_folder) == 120);
static_assert(offsetof(OVCCL_Config, reserved) == 128);
static_assert(offsetof(OVCCL_Config, platform_specific_config) == 136);
static_assert(sizeof(OVCCL_Config) == 144);
static_assert(sizeof(OVCCL_RtpConfig) == 16);
static_assert(sizeof(OVCCL_RtpInternalConfig) == 16);
static_assert(offsetof(OVCCL_StateDumpEntry, folder) == 260);
static_assert(offsetof(OVCCL_StateDumpEntry, size) == 1284);
static_assert(offsetof(OVCCL_StateDumpEntry, data) == 1288);
static_assert(sizeof(OVCCL_StateDumpEntry) == 1296);
static_assert(sizeof(OVCCL_StateDump) == 16);
static_assert(sizeof(OVCCL_ExtendedStateDump) == 16);
static_assert(offsetof(OVCCL_ExtendedStateDumpOptions, pointer) == 8);
static_assert(sizeof(OVCCL_ExtendedStateDumpOptions) == 16);

// Library life.
OVCCL_API OVCCL_ErrorCode OVCCL_Initialize(const OVCCL_Config* config, const char* version);
// Mind the order: version comes last here, whereas InnerLibrary::Initialize takes it before the
// internal settings.
OVCCL_API OVCCL_ErrorCode OVCCL_InitializeInternal(const OVCCL_Config* config, const OVCCL_InternalConfig* internal,
                                                   const char* version);
// Not balanced against the initialise calls: LibraryHolder deletes the object whatever its count,
// so one call ends the library for every user in the process. Without an object the result is 1.
OVCCL_API OVCCL_ErrorCode OVCCL_Shutdown();
OVCCL_API const char* OVCCL_GetVersion();
OVCCL_API const char* OVCCL_GetBuildNumber();
// The out value is the library's pending event (a Filum::Util::EventHandle); set while callbacks wait.
OVCCL_API OVCCL_ErrorCode OVCCL_GetEventHandle(void** event);
// Host callbacks run on the calling thread inside this call and may call other exports. If one of
// them shuts the library down, the object is only retired, because this call is still using it.
OVCCL_API OVCCL_ErrorCode OVCCL_DoCallbacks();
OVCCL_API OVCCL_ErrorCode OVCCL_GenerateProcessDump(const char* folder);
OVCCL_API OVCCL_ErrorCode OVCCL_GetUMI(const char** umi);

// Clients and RTP audio.
OVCCL_API OVCCL_ErrorCode OVCCL_CreateClient(OVCCL_ClientHandle* handle);
OVCCL_API OVCCL_ErrorCode OVCCL_DestroyClient(OVCCL_ClientHandle handle);
OVCCL_API OVCCL_ErrorCode OVCCL_StartRtpAudioCommunication(OVCCL_ClientHandle handle, const OVCCL_RtpConfig* config);
OVCCL_API OVCCL_ErrorCode OVCCL_StopRtpAudioCommunication(OVCCL_ClientHandle handle);
// The size is signed, as in OVCCL_RtpAudioCallback, so an unsigned length has to fit into int32_t
// before it is passed.
OVCCL_API OVCCL_ErrorCode OVCCL_HandleRtpAudio(OVCCL_ClientHandle handle, const void* packet, int32_t size);
OVCCL_API OVCCL_ErrorCode OVCCL_GetNegotiatedProtocol(OVCCL_ClientHandle handle, int32_t* protocol);
OVCCL_API OVCCL_ErrorCode OVCCL_GetClientStats(OVCCL_ClientHandle handle, OVCCL_ClientStats* stats);
OVCCL_API OVCCL_ErrorCode OVCCL_GetTalkingLevels(OVCCL_ClientHandle handle, OVCCL_TalkerLevel* talkers,
                                                 uint32_t* count);
OVCCL_API OVCCL_ErrorCode OVCCL_SetSystemInfoField(OVCCL_ClientHandle handle, const char* key, const char* value);
OVCCL_API OVCCL_ErrorCode OVCCL_SetFecBitrate(OVCCL_ClientHandle handle, int32_t bitrate);
OVCCL_API OVCCL_ErrorCode OVCCL_SetFecDelay(OVCCL_ClientHandle handle, int32_t delay);
OVCCL_API OVCCL_ErrorCode OVCCL_SetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t latency);
OVCCL_API OVCCL_ErrorCode OVCCL_GetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t* latency);
// The mute values travel as int32_t instead of bool, whose size a C interface does not fix.
OVCCL_API OVCCL_ErrorCode OVCCL_SetInputMute(OVCCL_ClientHandle handle, int32_t mute);
OVCCL_API OVCCL_ErrorCode OVCCL_SetOutputMute(OVCCL_ClientHandle handle, int32_t mute);
OVCCL_API OVCCL_ErrorCode OVCCL_GetInputMute(OVCCL_ClientHandle handle, int32_t* muted);
OVCCL_API OVCCL_ErrorCode OVCCL_GetOutputMute(OVCCL_ClientHandle handle, int32_t* muted);
OVCCL_API OVCCL_ErrorCode OVCCL_SetOutputVolume(OVCCL_ClientHandle handle, float volume);
OVCCL_API OVCCL_ErrorCode OVCCL_GetOutputVolume(OVCCL_ClientHandle handle, float* volume);
OVCCL_API OVCCL_ErrorCode OVCCL_UnitTest_SetFakeAudioConnection(int32_t on);

// The library's own SIP and tunnel conference mode.
OVCCL_API OVCCL_ErrorCode OVCCL_JoinConference(OVCCL_ClientHandle handle, const void* conference_config);
OVCCL_API OVCCL_ErrorCode OVCCL_LeaveConference(OVCCL_ClientHandle handle);
OVCCL_API OVCCL_ErrorCode OVCCL_AddSipCustomHeader(OVCCL_ClientHandle handle, const char* key, const char* value);
OVCCL_API OVCCL_ErrorCode OVCCL_ClearSipCustomHeader(OVCCL_ClientHandle handle);
// The content type is a pointer to a string pointer, but body is the string itself; passing a
// plain string for both does not compile.
OVCCL_API OVCCL_ErrorCode OVCCL_SendSipInfoRequest(OVCCL_ClientHandle handle, void** message_handle,
                                                   const char** content_type, const char* body);
OVCCL_API OVCCL_ErrorCode OVCCL_SendOutOfBandDtmf(OVCCL_ClientHandle handle, const char* codes, uint32_t duration);
OVCCL_API OVCCL_ErrorCode OVCCL_GetConferenceUri(OVCCL_ClientHandle handle, char* buffer, uint32_t size);

// Devices, database, wave files, audio tests and audio logging.
OVCCL_API OVCCL_ErrorCode OVCCL_GetAvailableDevices(OVCCL_Device* devices, uint32_t* count);
OVCCL_API OVCCL_ErrorCode OVCCL_GetDevice(OVCCL_DeviceId id, OVCCL_Device* device);
// The id goes in by value and the result comes back through the last pointer, the pattern of the
// other device queries too.
OVCCL_API OVCCL_ErrorCode OVCCL_GetFollowedDevice(OVCCL_DeviceId id, OVCCL_Direction direction, OVCCL_Device* device);
OVCCL_API OVCCL_ErrorCode OVCCL_GetCurrentInputDevice(OVCCL_Device* device);
OVCCL_API OVCCL_ErrorCode OVCCL_GetCurrentOutputDevice(OVCCL_Device* device, OVCCL_OutputFormat* renderer);
OVCCL_API OVCCL_ErrorCode OVCCL_SetPreferredDevice(OVCCL_DeviceId id);
OVCCL_API OVCCL_ErrorCode OVCCL_SetPreferredInputDevice(OVCCL_DeviceId id);
OVCCL_API OVCCL_ErrorCode OVCCL_SetPreferredOutputDevice(OVCCL_DeviceId id);
OVCCL_API OVCCL_ErrorCode OVCCL_SetPreferredOutputFormat(OVCCL_OutputFormat format);
OVCCL_API OVCCL_ErrorCode OVCCL_SetFileAudioDevice(const char* input_file, const char* output_file,
                                                   OVCCL_OutputFormat rendering);
OVCCL_API OVCCL_ErrorCode OVCCL_PauseAudio();
OVCCL_API OVCCL_ErrorCode OVCCL_ResumeAudio();
OVCCL_API OVCCL_ErrorCode OVCCL_SetNetworkType(OVCCL_NetworkType type);
OVCCL_API OVCCL_ErrorCode OVCCL_GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch);
OVCCL_API OVCCL_ErrorCode OVCCL_SetDeviceDatabase(const void* database, uint32_t size);
OVCCL_API OVCCL_ErrorCode OVCCL_GetAudioStats(OVCCL_AudioStats* stats);
OVCCL_API OVCCL_ErrorCode OVCCL_SetAudioLogging(int32_t on);
OVCCL_API OVCCL_ErrorCode OVCCL_GetAudioLogging(int32_t* on);
// A wave handle can come from a file or from memory; playing, stopping and closing are the same
// for both.
OVCCL_API OVCCL_ErrorCode OVCCL_OpenWaveFile(const char* file_name, OVCCL_WaveHandle* wave);
OVCCL_API OVCCL_ErrorCode OVCCL_OpenWaveData(const void* data, uint32_t length, OVCCL_WaveHandle* wave);
// The context comes back to the callback untyped, so it must be cast to the same type that was
// passed in here.
OVCCL_API OVCCL_ErrorCode OVCCL_PlayWaveFile(OVCCL_WaveHandle wave, float volume, OVCCL_PlayWaveCallback callback,
                                             void* context);
OVCCL_API OVCCL_ErrorCode OVCCL_StopWaveFile(OVCCL_WaveHandle wave);
OVCCL_API OVCCL_ErrorCode OVCCL_CloseWaveFile(OVCCL_WaveHandle wave);
OVCCL_API OVCCL_ErrorCode OVCCL_StartInputTestRecord(OVCCL_AudioTestCallback callback, void* context);
OVCCL_API OVCCL_ErrorCode OVCCL_StartInputTestPlay(OVCCL_AudioTestCallback callback, void* context);
OVCCL_API OVCCL_ErrorCode OVCCL_StartOutputTest(OVCCL_AudioTestCallback callback, void* context);
OVCCL_API OVCCL_ErrorCode OVCCL_StopInputTest();
OVCCL_API OVCCL_ErrorCode OVCCL_StopOutputTest();

// State dumps.
OVCCL_API OVCCL_ErrorCode OVCCL_CreateStateDump(OVCCL_ClientHandle handle, OVCCL_StateDump** dump);
// Dumps must be released through the library, as the host's own free may belong to a different
// allocator.
OVCCL_API OVCCL_ErrorCode OVCCL_DeleteStateDump(OVCCL_StateDump* dump);
OVCCL_API OVCCL_ErrorCode OVCCL_CreateStateDumpBase64(OVCCL_ClientHandle handle, char** text, uint32_t* size);
// Takes only the text, without its size, so it needs the very pointer that the create call gave
// out and not one moved along while reading.
OVCCL_API OVCCL_ErrorCode OVCCL_DeleteStateDumpBase64(char* text);
// Unlike OVCCL_CreateStateDump, which hands back a pointer to a record, this call takes a record
// that the caller provides.
OVCCL_API OVCCL_ErrorCode OVCCL_CreateExtendedStateDump(OVCCL_ClientHandle handle, OVCCL_ExtendedStateDump* dump,
                                                        const OVCCL_ExtendedStateDumpOptions* options);
OVCCL_API OVCCL_ErrorCode OVCCL_DeleteExtendedStateDump(OVCCL_ExtendedStateDump* dump);

// Texts; each a static text, no library needed.
OVCCL_API const char* OVCCL_ErrorToString(OVCCL_ErrorCode code);
// The text belongs to the library, so callers must neither free nor change it.
OVCCL_API const char* OVCCL_AlarmTypeToString(OVCCL_AlarmType type);
OVCCL_API const char* OVCCL_AlarmSeverityToString(OVCCL_AlarmSeverity severity);
OVCCL_API const char* OVCCL_NetworkTypeToString(OVCCL_NetworkType type);
