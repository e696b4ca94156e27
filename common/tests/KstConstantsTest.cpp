/*
 * Pins the values of the shared constant tables and the behaviour of their lookup functions. The
 * cases sit mostly at the edges of the tables, because the codes passed in may have no entry and
 * must then give a defined fallback rather than a read outside the table. The fallback differs by
 * function: a fixed text, an empty name, std::nullopt or zero. The tests keep no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "common/kstconstants.h"

namespace KST {
namespace {

TEST(KstConstants, ApiErrorTexts) {
  EXPECT_EQ(apiErrorText(0), "Success");
  EXPECT_EQ(apiErrorText(4), "Signalling channel is not yet created");
  // The spelling and the blank at the end are part of the expected text, so tidying the table
  // breaks this test.
  EXPECT_EQ(apiErrorText(15), "AutoUpate, Download operation failed ");
  EXPECT_EQ(apiErrorText(33), "Some meeting is already running on system");
  EXPECT_EQ(apiErrorText(39), "Invalid error code. Greater than max error code. ");
  // Codes past 39 and below zero both share the text of 39.
  EXPECT_EQ(apiErrorText(40), apiErrorText(39));
  EXPECT_EQ(apiErrorText(-1), apiErrorText(39));
}

TEST(KstConstants, LookupsByName) {
  EXPECT_EQ(audioSettingId("debug"), 0);
  EXPECT_EQ(audioSettingId("agc_max_gain"), 13);
  EXPECT_EQ(audioSettingId("reset_driver"), 27);
  // Lookups distinguish case, so "Debug" does not find "debug".
  EXPECT_EQ(audioSettingId("Debug"), std::nullopt);
  EXPECT_EQ(meetingQualityEventId("ChoppyTxClientAudio"), 79);
  EXPECT_EQ(meetingQualityEventId("SpeakingWhileMuted"), 11);
  EXPECT_EQ(meetingQualityEventId(kConstantAecBufferStarvation), std::nullopt);
  EXPECT_EQ(voiceLibraryErrorName(1), "DllNotLoaded");
  EXPECT_EQ(voiceLibraryErrorName(2), "UnexpectedSdpResponse");
  EXPECT_EQ(voiceLibraryErrorName(3), "");
}

TEST(KstConstants, AudioApiAndErrorNames) {
  struct Case {
    int code;
    std::string_view name;
  } api[] = {
      {100, "WaveInGetDevCaps"},
      {114, "WaveInStartWaveInStop"},
      {115, "WaveInAddBuffer"},
      {116, "Audio_Wave_In_Invalid_Error"},
      {214, "WaveOutWrite"},
      {215, "Audio_Wave_Out_Invalid_Error"},
      {308, "mixerSetControlDetails_m"},
      {309, "Audio_Mixer_Invalid_Error"},
      {399, "Audio_Mixer_Invalid_Error"},
      {400, "Audio_Api_Invalid_Error"},
      {99, "UNKNOWN_AUDIO_API_FAILURE"},
      {401, "UNKNOWN_AUDIO_API_FAILURE"},
      {-5, "UNKNOWN_AUDIO_API_FAILURE"},
  };
  for (const auto& c : api) EXPECT_EQ(audioApiFailureName(c.code), c.name) << c.code;
  // The codes come in separate runs, so the gaps are tested too: 22 is named and 23 is not, and
  // 1026 is named while 1028 is not.
  Case errors[] = {
      {0, "MMSYSERR_NOERROR"},     {22, "MMSYSERR_LASTERROR"},  {23, "UNKNOWN_ERROR_CODE"},
      {32, "WAVERR_BADFORMAT"},    {33, "WAVERR_STILLPLAYING"}, {37, "UNKNOWN_ERROR_CODE"},
      {500, "UNKNOWN_ERROR_CODE"}, {1026, "MIXERR_INVALVALUE"}, {1028, "UNKNOWN_ERROR_CODE"},
      {-1, "UNKNOWN_ERROR_CODE"},
  };
  for (const auto& c : errors) EXPECT_EQ(audioErrorName(c.code), c.name) << c.code;
}

TEST(KstConstants, VoiceLibraryLevelFollowsThePluginSeverity) {
  struct Case {
    int severity;
    int level;
  } cases[] = {{2, 128}, {3, 32}, {4, 16}, {1, 512}, {0, 0}, {5, 0}};
  for (const auto& c : cases) EXPECT_EQ(voiceLibraryLogLevel(c.severity), c.level) << c.severity;
}

TEST(KstConstants, SmallTables) {
  // The first argument stands for sending and the second for receiving, so swapping them would
  // turn "recvonly" into "sendonly".
  EXPECT_EQ(sdpDirection(false, false), "inactive");
  EXPECT_EQ(sdpDirection(false, true), "recvonly");
  EXPECT_EQ(sdpDirection(true, false), "sendonly");
  EXPECT_EQ(sdpDirection(true, true), "sendrecv");
  EXPECT_EQ(kConnectionTypeNames[3], "TCP Relay via Proxy");
  EXPECT_EQ(kDeviceSelectionModes[1], "paired");
  EXPECT_EQ(kBase64Alphabet.size(), 64u);
  EXPECT_NEAR(kRoundTripScale, 14.42695f, 1e-5f);
  EXPECT_EQ(kAecDumpDescriptors[5].format, "int32");
  // The two domain tables are matched by index, so an entry added to one needs its dotted form at
  // the same place in the other. At most 49 characters fit, which leaves one for the terminator.
  for (size_t i = 0; i < kMakerDomains.size(); ++i) {
    EXPECT_LT(kMakerDomainsWithDot[i].size(), 50u);  // fits the fixed slot with its terminator
    EXPECT_EQ(kMakerDomainsWithDot[i], std::string(kMakerDomains[i]) + ".");
  }
  EXPECT_TRUE(cpuFeatures().sse2);  // every x86-64 processor has it
}

}  // namespace
}  // namespace KST
