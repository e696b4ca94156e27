// The three constant parameter tables: name, min, max, fraction bits, default, read-only,
// description. Levels are dB in Q3 (-800 = -100 dB); 0-to-1 figures are Q15.
#include "voice/engine/params.h"

namespace {

// A row's number is its position, counted from 0, so a row inserted in the middle renumbers those
// after it. NET_CONCEALS is row 8, and the access code picks it out by number to clear it on
// reading. A stored value is the real one times two to the power of the fraction bits: OUT_GAIN
// from -768 to 240 with 3 bits is -96 to +30 dB, and DTMF_TONE_LEVEL from -88 to -72 is -11 to -9
// dB with a default of -10. Mute controls are writable, and their MUTED partners report the state
// and are read-only.
constexpr cdsp_param_descriptor kConferenceTable[] = {
    {"IN_LEVEL", -800, 0, 3, -800, 1, "short-term level of the processed input, dB"},
    {"IN_MUTE", 0, 1, 0, 0, 0, "input mute control"},
    {"IN_MUTED", 0, 1, 0, 0, 1, "whether the input is muted"},
    {"OUT_LEVEL", -800, 0, 3, -800, 1, "short-term level of the output, dB"},
    {"NET_BUF_LEN", 0, 1020, 0, 0, 1, "current jitter-buffer length in packets"},
    {"OUT_GAIN", -768, 240, 3, 0, 0, "output gain, dB (-96 to +30)"},
    {"OUT_MUTE", 0, 1, 0, 0, 0, "output mute control"},
    {"OUT_MUTED", 0, 1, 0, 0, 1, "whether the output is muted"},
    {"NET_CONCEALS", 0, 1, 0, 0, 1, "whether a packet was lost or concealed since the last read"},
    {"CONNECTED", 0, 1, 0, 0, 0, "the conference is connected"},
    {"LOG_EVENT", 0, 1, 0, 0, 0, "the user heard something noteworthy"},
    {"OPERATION_PROFILE", 0, 1, 0, 1, 0, "jitter-buffer operation profile"},
    {"DTMF_TONE_LEVEL", -88, -72, 3, -80, 0, "power of the high-frequency DTMF tone, dBFS; the low tone is 2 dB lower"},
    {"DTMF_TONE_DURATION", 65, 75, 0, 70, 0, "duration of each DTMF tone, ms"},
    {"DTMF_PAUSE_DURATION", 65, 75, 0, 70, 0, "pause before or after a DTMF tone, ms"},
    {"FEC_DELAY_BLOCKS", 0, 7, 0, 0, 0, "blocks between a frame and its FEC copy"},
    {"FEC_BITRATE", 0, 48000, 0, 8000, 0, "bitrate of the transform codec for the FEC frame"},
    {"SOUNDFIELD_ROTATION", 0, 360, 0, 0, 0, "rotation applied to the spatial capture, degrees"},
    {"MIN_PROBE_DURATION", 0, 60000, 0, 0, 0, "least duration of a network probing burst, ms; 0 disables probing"},
    {"MAX_SILENCE_DURATION", 0, 3600, 0, 0, 0, "longest break in sending, s, before a probing burst"},
    {"DOWNLINK_MIN_LATENCY", 0, 900, 0, 0, 0, "least jitter-buffer target latency, ms"},
};

// The scale differs from row to row, so the fraction bits must be looked up before a raw number is
// used: -72 means -72 dB in PRESENCE_LEVEL, which has none, but -9 dB in OUT_GAIN, which has 3.
// RENDER_WIDTH has 15, so half width is 16384 and the default 32768 is full width. The channel
// count, the level and MUTED are read-only here.
constexpr cdsp_param_descriptor kOutputLaneTable[] = {
    {"OUT_GAIN", -768, 240, 3, 0, 0, "output gain, dB"},
    {"MUTE", 0, 1, 0, 0, 0, "output mute control"},
    {"MUTED", 0, 1, 0, 0, 1, "whether the output is muted"},
    {"FULL_FRONTAL", 0, 1, 0, 1, 0, "full frontal rendering"},
    {"ROOM", 0, 2, 0, 1, 0, "room id"},
    {"RMS_LEVEL", -800, 0, 3, -800, 1, "output level, dB"},
    {"NUM_OUT_CHANS", 1, 32, 0, 1, 1, "number of output channels"},
    {"PRESENCE_LEVEL", -80, -40, 0, -72, 0, "spatial presence noise level, dB"},
    {"RENDER_WIDTH", 0, 32768, 15, 32768, 0, "width of spatial rendering (0 to 1)"},
    {"ENABLE_IRS", 0, 1, 0, 0, 0, "IRS receive filter on the output"},
};

// Most rows are measurements and read-only; the writable ones are the mute control, the echo and
// satellite settings, and the device states and volumes that the host reports. Worked defaults:
// AGC_GAIN 72 is 9 dB, and SNR and SER 160 are 20 dB. Angles with 3 bits run from -4 to 4 rad in
// steps of 0.125, enough for a half turn either way. PROB_INST_OBJ runs from 0 to 1 in eighths,
// unlike NUISANCE, which uses 15 bits. OBJ_ANGLE_VAR has 20 bits, so 1048576 is 1. OUTPUT_APP_VOL
// starts at -32768, its mark for unknown.
constexpr cdsp_param_descriptor kInputLaneTable[] = {
    {"RAW_LEVEL", -800, 0, 3, -800, 1, "short-term raw level, dBFS"},
    {"PROC_LEVEL", -800, 0, 3, -800, 1, "short-term processed level, dBFS"},
    {"PROC_LEVEL_PBX", -800, 0, 3, -800, 1, "short-term level of the PBX-processed signal, dBFS"},
    {"POST_VAD_PROC_LEVEL", -800, 0, 3, -800, 1, "processed level after voice-activity gating, dBFS"},
    {"VOICE_LEVEL", -800, 0, 3, -800, 1, "longer-term voice level, dBFS"},
    {"NOISE_LEVEL", -800, 0, 3, -800, 1, "broadband noise level, dBFS"},
    {"ECHO_LEVEL", -800, 0, 3, -800, 1, "broadband echo level, dBFS"},
    {"AVG_SUP_GAIN", -480, 0, 3, 0, 1, "mean suppression gain over frequency, dB"},
    {"AGC_GAIN", -80, 320, 3, 72, 1, "AGC gain, dB"},
    {"MIXER_GAIN", -48, 48, 3, 0, 1, "suggested mixer gain change, dB"},
    {"VAD_COUNT", 0, 10, 0, 0, 1, "voice-activity count (0 no voice, 1 the last block)"},
    {"NUISANCE", 0, 32768, 15, 32768, 1, "nuisance probability"},
    {"SNR", -800, 800, 3, 160, 1, "signal-to-noise ratio, dB"},
    {"SER", -800, 800, 3, 160, 1, "signal-to-echo ratio, dB"},
    {"INPUT_CLIP", 0, 1, 0, 0, 1, "input clipping indicator"},
    {"INST_ANGLE", -32, 32, 3, 0, 1, "instantaneous angle from the spatial analyser"},
    {"NUM_OBJECTS", 0, 10, 0, 0, 1, "active objects in the auditory scene"},
    {"CURR_OBJECT", -1, 9, 0, 0, 1, "current object of the scene"},
    {"PROB_INST_OBJ", 0, 8, 3, 0, 1, "probability that the instantaneous object is valid"},
    {"TEMP_OBJ_LEVEL", -800, 0, 3, 0, 1, "level of the temporary object, dBFS"},
    {"THETA_ANGLE", -32, 32, 3, 0, 1, "beam-forming angle, rad"},
    {"THETA_DIR", 0, 8, 3, 0, 1, "directivity index"},
    {"THETA_DIFF", 0, 8, 3, 0, 1, "diffusivity index"},
    {"THETA_GAIN", 0, 8, 3, 0, 1, "suggested rendering gain"},
    {"OBJ_LEVEL", -800, 0, 3, 0, 1, "level of each scene object, dB"},
    {"OBJ_ANGLE", -32, 32, 3, 0, 1, "angle of each scene object, rad"},
    {"OBJ_ANGLE_VAR", 0, 1048576, 20, 0, 1, "angle variance of each scene object"},
    {"OBJ_VOICE_COUNT", 0, 1000, 0, 0, 1, "voice frame counter of each scene object"},
    {"LOW_POWER", 0, 1, 0, 0, 1, "low input power detected"},
    {"LOW_SNR", 0, 1, 0, 0, 1, "low signal-to-noise ratio detected"},
    {"LOW_SER", 0, 1, 0, 0, 1, "low signal-to-echo ratio detected"},
    {"CLIPPING", 0, 1, 0, 0, 1, "clipping detected"},
    {"MUTE", 0, 1, 0, 0, 0, "input mute control"},
    {"MUTED", 0, 1, 0, 0, 1, "whether the input is muted"},
    {"ECHO_DELAY", 0, 400, 0, 0, 0, "fixed delay applied to the echo reference, ms"},
    {"ECHO_TIME_TRACK", 0, 1, 0, 0, 0, "echo path time tracking on or off"},
    {"SATELLITE_1_ZERO", 0, 1, 0, 1, 0, "lanes with satellites: set the first satellite channel to zero"},
    {"SATELLITE_2_ZERO", 0, 1, 0, 1, 0, "lanes with satellites: set the second satellite channel to zero"},
    {"NUM_BANDS", 0, 61, 0, 0, 1, "number of bands used"},
    {"HW_MIC_MUTE", 0, 1, 0, 0, 0, "hardware microphone mute state outside the engine"},
    {"HW_SPEAKER_MUTE", 0, 1, 0, 0, 0, "hardware speaker mute state outside the engine"},
    {"MIC_VOL", 0, 32768, 15, 32768, 0, "microphone level reported by the system (0 mute to 1 full)"},
    {"OUTPUT_MASTER_VOL", 0, 32768, 15, 32768, 0, "master output volume reported by the system (0 to 1)"},
    {"OUTPUT_APP_VOL", -32768, 32768, 15, -32768, 0, "application output volume reported by the system; negative means unknown"},
    {"OUTPUT_LANE_CHANGED", 0, 1, 0, 0, 0, "1 when the output lane has changed"},
};

// Adding or removing a row without changing its count constant stops the build here. The checks
// compare numbers of rows and not their order, so two swapped rows would still compile and callers
// would silently reach the wrong parameter.
static_assert(sizeof(kConferenceTable) / sizeof(kConferenceTable[0]) == CDSP_CONF_PARAM_ROWS);
static_assert(sizeof(kInputLaneTable) / sizeof(kInputLaneTable[0]) == CDSP_INPUT_LANE_PARAM_ROWS);
static_assert(sizeof(kOutputLaneTable) / sizeof(kOutputLaneTable[0]) == CDSP_OUTPUT_LANE_PARAM_ROWS);

}  // namespace

// Returns a pointer to constant data that lives as long as the program, so callers may keep it and
// must not free it. `rows` may be null when the count is not wanted.
const cdsp_param_descriptor* cdsp_param_table(cdsp_param_kind kind, uint32_t* rows) {
  switch (kind) {
    case CDSP_PARAMS_CONFERENCE:
      // The count comes from the same constant that the assertion above ties to the table, so a
      // caller that stays below it stays inside the array.
      if (rows) *rows = CDSP_CONF_PARAM_ROWS;
      return kConferenceTable;
    case CDSP_PARAMS_INPUT_LANE:
      if (rows) *rows = CDSP_INPUT_LANE_PARAM_ROWS;
      return kInputLaneTable;
    case CDSP_PARAMS_OUTPUT_LANE:
      if (rows) *rows = CDSP_OUTPUT_LANE_PARAM_ROWS;
      return kOutputLaneTable;
  }
  // A kind outside the enumeration gives no table and a count of 0, so a caller that compares its
  // row with the count first turns every row down before touching the null pointer.
  if (rows) *rows = 0;
  return nullptr;
}
