// The records, enumerations and result codes of the audio client library's inner C interface.
// Plain structures in the machine's byte order; records with pointers take their natural
// 64-bit layout, the others keep the sizes the interface was defined with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/client/OVCL_Codec.h"

// A plain 32-bit integer, not the enum, so its width is the same for every caller. An
// OVCL_ResultCode converts to it without a cast, but the way back needs one.
typedef int32_t OVCL_Result;
// Since this is a bare void pointer, the compiler accepts any object pointer in its place. Passing
// the wrong kind of handle is not caught at build time.
typedef void* OVCL_Handle;

// The underlying type is fixed to int32_t to match OVCL_Result. Each value is written out, so a
// new code belongs at the end with the next free number; renumbering would change what already
// built callers understand.
enum OVCL_ResultCode : int32_t {
  OVCL_OK = 0,
  OVCL_ERROR_VERSION_MISMATCH = 1,
  OVCL_ERROR_NOT_INITIALIZED = 2,
  OVCL_ERROR_ALREADY_INITIALIZED = 3,
  OVCL_ERROR_NOT_CONFIGURED = 4,
  OVCL_ERROR_NOT_HANDSHAKED = 5,
  OVCL_ERROR_ALREADY_CONFIGURED = 6,
  OVCL_ERROR_ALREADY_STARTED = 7,
  OVCL_ERROR_NOT_STARTED = 8,
  OVCL_ERROR_INVALID_DEVICE = 9,
  OVCL_ERROR_TEST_RUNNING = 10,
  OVCL_ERROR_NOT_IN_TEST_PHASE_1 = 11,
  OVCL_ERROR_ASYNC_INTERRUPTED = 12,
  OVCL_ERROR_ASYNC_FAILED = 13,
  OVCL_ERROR_INVALID_PARAMETER = 14,
  OVCL_ERROR_NULL_PARAMETER = 15,
  OVCL_ERROR_TOO_BIG = 16,
  OVCL_ERROR_BIND_FAILED = 17,
  OVCL_ERROR_FILE_OPEN_FAILED = 18,
  OVCL_ERROR_NO_SSE2 = 19,
  OVCL_ERROR_INVALID_LOG_LEVEL = 20,
  OVCL_ERROR_NOT_SUPPORTED = 21,
  OVCL_ERROR_INVALID_ADDRESS = 22,
  OVCL_ERROR_INVALID_SUBSYSTEM = 23,
  OVCL_ERROR_NO_RESOURCES = 24,
  OVCL_ERROR_AUDIO_ACTIVATION_FAILED = 25,
  OVCL_ERROR_ALREADY_BRIDGED = 26,
  OVCL_ERROR_NOT_BRIDGED = 27,
  OVCL_ERROR_INTERNAL = 28,
  OVCL_ERROR_NO_PERMISSION = 29,
  OVCL_ERROR_SRTP_FAILED = 30,
  OVCL_ERROR_DEVICE_DATABASE_INCOMPATIBLE = 31,
  OVCL_ERROR_DEVICE_DATABASE_CORRUPTED = 32,
  // Leaves the interface without a text: no library object, or a packet the client did not take.
  OVCL_ERROR_UNTAKEN = 33,
};

// The records hold such values in fixed-width integers rather than in the enum type, so the layout
// does not depend on the size a compiler picks for an enum.
enum OVCL_AudioSubSystem {
  OVCL_AUDIO_SUBSYSTEM_DEFAULT = 0,
  OVCL_AUDIO_SUBSYSTEM_WASAPI = 1,
  OVCL_AUDIO_SUBSYSTEM_COREAUDIO = 2,
  OVCL_AUDIO_SUBSYSTEM_OPENSLES = 3,
  OVCL_AUDIO_SUBSYSTEM_PULSEAUDIO = 4,
};

// The numbers are not contiguous: 1 and 2 are unused and RTP sits apart at 255. protocolIdConvert
// switches on them, giving 15 for 0, 3 and 4, 16 for 5 and 6, and looking at the codec only for
// 255. A protocol added here needs a case there too, or it converts to 0.
enum OVCL_ClientProtocol {
  OVCL_CLIENT_PROTOCOL_DEFAULT = 0,
  OVCL_CLIENT_PROTOCOL_3 = 3,
  OVCL_CLIENT_PROTOCOL_4 = 4,
  OVCL_CLIENT_PROTOCOL_5 = 5,
  OVCL_CLIENT_PROTOCOL_6 = 6,
  OVCL_CLIENT_PROTOCOL_RTP = 255,
};

enum OVCL_DeviceChange {
  OVCL_DEVICE_CHANGE_ADDED = 0,
  OVCL_DEVICE_CHANGE_REMOVED = 1,
  OVCL_DEVICE_CHANGE_CURRENT = 2,
  OVCL_DEVICE_CHANGE_ROUTING = 3,
  OVCL_DEVICE_CHANGE_PROPERTIES = 4,
};

enum OVCL_DevicePhysicalType {
  OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN = 0,
  OVCL_DEVICE_PHYSICAL_TYPE_LINE_IO = 1,
  OVCL_DEVICE_PHYSICAL_TYPE_BUILTIN_IO = 2,
  OVCL_DEVICE_PHYSICAL_TYPE_HANDSET = 3,
  OVCL_DEVICE_PHYSICAL_TYPE_HEADSET = 4,
  OVCL_DEVICE_PHYSICAL_TYPE_SPEAKERPHONE = 5,
  OVCL_DEVICE_PHYSICAL_TYPE_BLUETOOTH = 6,
};

enum OVCL_DeviceType {
  OVCL_DEVICE_TYPE_NONE = 0,
  OVCL_DEVICE_TYPE_PHYSICAL = 1,
  OVCL_DEVICE_TYPE_FOLLOWER = 2,
  OVCL_DEVICE_TYPE_FILE = 3,
};

// Input and output are separate bits and the third value is their union, 1 | 2 = 3. A test for
// input is therefore direction & 1, which holds for 1 and 3.
enum OVCL_Direction {
  OVCL_DIRECTION_INPUT = 1,
  OVCL_DIRECTION_OUTPUT = 2,
  OVCL_DIRECTION_INPUT_AND_OUTPUT = 3,
};

// The values are single bits, but StateDumpContent compares an entry's type for equality with each
// excluded value. Excluding 3 would not leave out text (1) and audio (2); each needs an
// ExcludeType call of its own.
enum OVCL_DumpType {
  OVCL_DUMP_TYPE_TEXT = 1,
  OVCL_DUMP_TYPE_AUDIO = 2,
  OVCL_DUMP_TYPE_BINARY = 4,
};

// Apart from the default, each level is one bit, and a larger number means a less severe message.
// The sequence jumps from 128 to 512, so the level after INFO can't be reached by doubling.
enum OVCL_LogLevel {
  OVCL_LOG_DEFAULT = 0,
  OVCL_LOG_NONE = 1,
  OVCL_LOG_EMERGENCY = 2,
  OVCL_LOG_ALERT = 4,
  OVCL_LOG_CRITICAL = 8,
  OVCL_LOG_ERROR = 16,
  OVCL_LOG_WARNING = 32,
  OVCL_LOG_NOTICE = 64,
  OVCL_LOG_INFO = 128,
  OVCL_LOG_DEBUG = 512,
};

enum OVCL_OutputFormat {
  OVCL_OUTPUT_FORMAT_DEFAULT = 0,
  OVCL_OUTPUT_FORMAT_MONO = 1,
  OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE = 2,
  OVCL_OUTPUT_FORMAT_51SURROUND = 4,
  OVCL_OUTPUT_FORMAT_DOZI = 8,
};

enum OVCL_SpeakerTest {
  OVCL_SPKTEST_VOICE_5_1 = 0,
  OVCL_SPKTEST_NOISE_5_1 = 1,
  OVCL_SPKTEST_NOISE_SWEEP = 2,
};

enum OVCL_WaveFormatType {
  OVCL_WAVFORMAT_PCM = 0,
  OVCL_WAVFORMAT_IEEE_FLOAT = 1,
};

// Opaque 24 bytes; all zero is no device, first byte 1 or 2 (rest zero) the two followers.
struct OVCL_DeviceId {
  uint8_t bytes[24];
};
// Other records embed the id by value, so a change of this size would shift each field behind it,
// starting with the device name at offset 24.
static_assert(sizeof(OVCL_DeviceId) == 24);

// Only the first byte is given; aggregate initialization zeroes the remaining 23. The struct has
// no comparison operator, so testing for one of these constants means comparing all 24 bytes.
inline constexpr OVCL_DeviceId OVCL_NO_DEVICE = {{0}};
inline constexpr OVCL_DeviceId OVCL_DEFAULT_AUDIO_FOLLOWER = {{1}};
inline constexpr OVCL_DeviceId OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER = {{2}};

// Holds no pointers and its widest field has 4 bytes, so there is no padding: 24 for the id, 256
// for the name and six 4-byte fields make 304.
struct OVCL_DeviceInfo {
  OVCL_DeviceId id;
  char name[256];
  uint32_t type;
  uint32_t physical_type;
  uint32_t direction;
  uint32_t default_audio_device;
  uint32_t default_communication_device;
  uint32_t supported_formats;
};
static_assert(offsetof(OVCL_DeviceInfo, name) == 24);
static_assert(offsetof(OVCL_DeviceInfo, type) == 280);
static_assert(offsetof(OVCL_DeviceInfo, supported_formats) == 300);
static_assert(sizeof(OVCL_DeviceInfo) == 304);

// One state-dump entry handed to the caller; the list owns every entry's bytes.
struct OVCL_DumpEntry {
  int32_t type;
  // The part of the entry's name after the last '/', cut to 255 characters so that the terminator
  // always fits.
  char name[256];
  // The part up to and including the last '/', empty when the entry's name has no slash.
  char path[1024];
  uint32_t size;
  // Allocated with new uint8_t[], so it must be released with delete[] on that type, as
  // FreeStateDump does. It can be null when size is 0.
  void* data;
};
static_assert(offsetof(OVCL_DumpEntry, name) == 4);
static_assert(offsetof(OVCL_DumpEntry, path) == 260);
static_assert(offsetof(OVCL_DumpEntry, size) == 1284);
// The fields before it end at 4 + 256 + 1024 + 4 = 1288, already a multiple of 8, so the pointer
// follows without a gap.
static_assert(offsetof(OVCL_DumpEntry, data) == 1288);
static_assert(sizeof(OVCL_DumpEntry) == 1296);

// An empty dump is a list with null entries and count 0, not a null list, and it still has to be
// freed.
struct OVCL_StateDump {
  OVCL_DumpEntry* entries;
  int32_t count;
};
// The pointer and count take 12 bytes; 4 bytes of tail padding bring the size to 16.
static_assert(sizeof(OVCL_StateDump) == 16);

// Callback shapes; the library only stores, prints and calls them, never frees them.
typedef void (*OVCL_LogCallback)(void* context, int32_t level, const char* message_id, const char* text);
typedef void (*OVCL_DeviceChangeCallback)(void* context, uint32_t change, const OVCL_DeviceId* id);
typedef void (*OVCL_PauseCallback)(void* context, int32_t paused);
// The context is the last argument here and in the asynchronous result callback, but the first in
// the log, device and pause callbacks. As data is a void pointer too, swapping it with a context
// would not fail to compile.
typedef void (*OVCL_SendCallback)(const void* data, uint32_t length, void* context);
typedef void (*OVCL_AsyncResultCallback)(OVCL_Result result, void* context);

// The 4-byte fields level and use_native_logger are each followed by 4 bytes of padding, as a
// pointer comes next. The record takes 40 bytes, which the two configurations embedding it rely on
// for their later offsets.
struct OVCL_LoggingConfig {
  uint32_t level;  // an OVCL_LogLevel
  const char* file;
  int32_t use_native_logger;
  OVCL_LogCallback callback;
  void* context;
};
static_assert(offsetof(OVCL_LoggingConfig, file) == 8);
static_assert(offsetof(OVCL_LoggingConfig, use_native_logger) == 16);
static_assert(offsetof(OVCL_LoggingConfig, callback) == 24);
static_assert(offsetof(OVCL_LoggingConfig, context) == 32);

struct OVCL_LibraryConfig {
  uint32_t subsystem;  // an OVCL_AudioSubSystem
  void* subsystem_options;
  OVCL_DeviceChangeCallback device_change_callback;
  OVCL_PauseCallback pause_callback;
  OVCL_LoggingConfig logging;
  // Separate from logging.context, which sits inside the embedded record. That record covers
  // offsets 32 to 71, so this field lands at 72.
  void* context;
};
static_assert(offsetof(OVCL_LibraryConfig, subsystem_options) == 8);
static_assert(offsetof(OVCL_LibraryConfig, pause_callback) == 24);
static_assert(offsetof(OVCL_LibraryConfig, logging) == 32);
static_assert(offsetof(OVCL_LibraryConfig, context) == 72);

// Tri-state switches: 0 leaves it to the device profile, positive is on, negative off.
struct OVCL_ProcessingSwitches {
  int32_t dynamic_equalization;
  int32_t noise_suppression;
  int32_t regularization;
  int32_t acoustic_echo_supression;
  int32_t automatic_gain_control;
  int32_t dynamic_range_control;
  int32_t acoustic_echo_cancellation;
  int32_t wxy_balancer;
  int32_t mixer_control;
  int32_t static_equalization;
  int32_t reverb_suppression;
  int32_t non_stationary_noise_suppression;
  int32_t comfort_noise_generation;
  int32_t reverb;
  int32_t limiter;
  int32_t output_static_equalization;
  int32_t irs_receive_filter;
  int32_t jitter_buffer;
  int32_t soundfield_downlink_gating;
  int32_t forward_error_correction;
};
// Twenty switches of 4 bytes each. All have the same type, so exchanging two neighbours keeps the
// size and may pass these checks while changing what a caller's setting controls. A zero-filled
// record leaves every switch to the device profile.
static_assert(sizeof(OVCL_ProcessingSwitches) == 80);
static_assert(offsetof(OVCL_ProcessingSwitches, comfort_noise_generation) == 48);
static_assert(offsetof(OVCL_ProcessingSwitches, jitter_buffer) == 68);

struct OVCL_WaveFormat {
  uint32_t format;  // an OVCL_WaveFormatType
  uint32_t sampling_rate;
  uint32_t channels;
};
static_assert(sizeof(OVCL_WaveFormat) == 12);

// Master key followed by the master salt; lifetimes in packets, 0 for the library default.
struct OVCL_MasterKey {
  const uint8_t* key;
  uint32_t length;
  uint64_t srtp_lifetime;
  uint64_t srtcp_lifetime;
};
// The length is followed by 4 bytes of padding to align the 64-bit lifetimes, giving 8 + 4 + 4 + 8
// + 8 = 32.
static_assert(sizeof(OVCL_MasterKey) == 32);

// The order of fields is part of the interface, including the gaps after protocol, the two ports,
// enabled_srtp and crypto_suite. Inserting or resizing a field moves everything behind it; the
// checks below catch this at build time.
struct OVCL_ClientConfig {
  int32_t protocol;  // an OVCL_ClientProtocol
  void* event_receive_handle;
  void* rtcp_member_a;
  void* event_member_b;
  OVCL_SendCallback callback;
  OVCL_SendCallback unhandled_packet_callback;
  void* rtcp_member_b;
  void* rtcp_member_c;
  void* context;
  uint16_t local_port;
  const char* server_address;
  uint16_t server_port;
  OVCL_LoggingConfig logging;
  uint64_t client_id;
  // For the engine codec id this matters only with protocol 255; protocolIdConvert ignores it for
  // the others.
  uint32_t codec;  // an OVCL_Codec
  int32_t rtp_payload_type;
  int32_t dtmf_payload_type;
  int32_t fec_delay;
  int32_t fec_bitrate;
  float output_gain;
  uint16_t output_mute;
  uint16_t input_mute;
  int16_t enabled_srtp;
  uint32_t crypto_suite;
  OVCL_MasterKey downlink_key;
  OVCL_MasterKey uplink_key;
};
static_assert(offsetof(OVCL_ClientConfig, event_receive_handle) == 8);
static_assert(offsetof(OVCL_ClientConfig, context) == 64);
static_assert(offsetof(OVCL_ClientConfig, local_port) == 72);
static_assert(offsetof(OVCL_ClientConfig, server_address) == 80);
static_assert(offsetof(OVCL_ClientConfig, server_port) == 88);
static_assert(offsetof(OVCL_ClientConfig, logging) == 96);
static_assert(offsetof(OVCL_ClientConfig, client_id) == 136);
static_assert(offsetof(OVCL_ClientConfig, codec) == 144);
static_assert(offsetof(OVCL_ClientConfig, output_gain) == 164);
static_assert(offsetof(OVCL_ClientConfig, enabled_srtp) == 172);
static_assert(offsetof(OVCL_ClientConfig, crypto_suite) == 176);
// crypto_suite ends at 180 and the key record needs 8-byte alignment, so 4 bytes are skipped. Two
// 32-byte keys from 184 on end at 248, the size of the whole record.
static_assert(offsetof(OVCL_ClientConfig, downlink_key) == 184);
static_assert(sizeof(OVCL_ClientConfig) == 248);

struct OVCL_AudioStats {
  float transmit_level;
  float avg_gain;
  float snr;
  float ser;
  int32_t mic_clipping;
  float output_level;
};
static_assert(sizeof(OVCL_AudioStats) == 24);

// The *_percent loss figures hold fractions of 1 (0.05 is one packet in twenty).
struct OVCL_ClientStats {
  int32_t connected_to_server;
  uint32_t in_jitter;
  uint32_t in_latency;
  float in_packet_loss_percent;
  float in_packet_loss_burstiness;
  float in_packet_loss_percent_responsive;
  float in_packet_loss_burstiness_responsive;
  uint32_t downlink_packet_loss_count;
  uint32_t downlink_packet_loss_event_count;
  uint32_t in_packet_rate;
  uint32_t in_data_rate;
  uint32_t downlink_packet_played_count;
  float in_packet_loss_percent_60s;
  float in_packet_loss_burstiness_60s;
  uint32_t in_audio_packets_60s;
  uint32_t out_jitter;
  uint32_t out_latency;
  float out_packet_loss_percent;
  float out_packet_loss_burstiness;
  // The uplink half is not ordered like the downlink half: here the loss counts come before the
  // responsive figures, there after them. Copying one half over the other as a block would mix up
  // fields.
  uint32_t uplink_packet_loss_count;
  uint32_t uplink_packet_loss_event_count;
  float out_packet_loss_percent_responsive;
  float out_packet_loss_burstiness_responsive;
  uint32_t out_packet_rate;
  uint32_t out_data_rate;
  float out_packet_loss_percent_60s;
  float out_packet_loss_burstiness_60s;
  float out_correction_rate_60s;
  uint32_t out_audio_packets_60s;
  uint32_t uplink_packet_played_count;
  uint32_t uplink_packet_corrected_count;
  OVCL_AudioStats audio_stats;
};
static_assert(offsetof(OVCL_ClientStats, in_packet_rate) == 36);
static_assert(offsetof(OVCL_ClientStats, out_jitter) == 60);
static_assert(offsetof(OVCL_ClientStats, out_packet_rate) == 92);
static_assert(offsetof(OVCL_ClientStats, audio_stats) == 124);
// Thirty-one 4-byte fields take 124 bytes, and the 24 bytes of audio_stats complete the 148.
static_assert(sizeof(OVCL_ClientStats) == 148);

struct OVCL_ClientTotals {
  uint16_t local_port;
  // Begins at offset 2 and ends at 259, so one padding byte precedes the round-trip times at 260.
  char external_id[257];
  uint32_t last_rtt_to_as;
  uint32_t avg_rtt_to_as;
  uint32_t max_rtt_to_as;
  uint64_t in_packets_total;
  uint64_t in_data_total;
  int32_t noise_high;
  int32_t echo_high;
  uint64_t audio_total;
  uint64_t conceals_total;
  uint64_t downlink_counter_3;
  uint16_t delay_percentile[10];
  uint16_t jitter_percentile[10];
  uint8_t jitter_rest[20];  // copied unchanged from the engine, never read here
  // The 20 bytes before it end at 380, so 4 bytes of padding bring it to 384. Counter 5 stands
  // before counter 4; fill these by name, not by position.
  uint64_t downlink_counter_5;
  uint64_t downlink_counter_4;
  uint64_t downlink_counter_6;
  uint64_t out_packets_total;
  uint64_t out_data_total;
  int32_t voice_level_low;
  float voice_level;
};
static_assert(offsetof(OVCL_ClientTotals, external_id) == 2);
static_assert(offsetof(OVCL_ClientTotals, last_rtt_to_as) == 260);
static_assert(offsetof(OVCL_ClientTotals, in_packets_total) == 272);
static_assert(offsetof(OVCL_ClientTotals, noise_high) == 288);
static_assert(offsetof(OVCL_ClientTotals, delay_percentile) == 320);
static_assert(offsetof(OVCL_ClientTotals, jitter_rest) == 360);
static_assert(offsetof(OVCL_ClientTotals, downlink_counter_5) == 384);
static_assert(offsetof(OVCL_ClientTotals, voice_level) == 428);
static_assert(sizeof(OVCL_ClientTotals) == 432);

// One talker of the talker query: the external id (at most 256 bytes, zero-filled) and
// its level.
struct OVCL_Talker {
  char name[257];
  // The name takes 257 bytes, so 3 bytes of padding put the level at offset 260 and make each
  // array element 264 bytes long.
  float level;
};
