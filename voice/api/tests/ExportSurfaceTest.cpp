// The exported surface: the dynamic symbols of the built library, the texts that need no
// library object, and the answers of the exports before any initialise.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "voice/api/OVCCL.h"
#include "BuildPath.h"

namespace {

// Runs nm through a shell and keeps the last word of each output line. A pipe that cannot be
// opened gives an empty set, and so does a library nm cannot read, because its complaints go to
// stderr; the caller therefore asserts that the set is not empty before looping over it.
std::set<std::string> DynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // nm puts the name last, after address and type, so "0000000000001a40 T OVCCL_Shutdown" yields
    // "OVCCL_Shutdown"; a line without a blank is taken whole.
    size_t blank = text.rfind(' ');
    names.insert(blank == std::string::npos ? text : text.substr(blank + 1));
  }
  pclose(pipe);
  return names;
}

TEST(ExportSurface, TheLibraryExportsExactlyTheOvcclFunctions) {
  std::set<std::string> names = DynamicSymbols(kst::testing::BuildPath(OVCCL_LIBRARY_FILE));
  ASSERT_FALSE(names.empty());
  size_t ovccl = 0;
  for (const std::string& name : names) {
    // A backward search from position 0 can match only at the very start, so this is a prefix
    // test: "my_OVCCL_x" gives npos, not 3.
    EXPECT_EQ(name.rfind("OVCCL_", 0), 0u) << "unexpected dynamic symbol " << name;
    if (name.rfind("OVCCL_", 0) == 0) ++ovccl;
  }
  // Adding or removing an export means changing this number too.
  EXPECT_EQ(ovccl, 74u);
  for (const char* name : {"OVCCL_Initialize", "OVCCL_Shutdown", "OVCCL_DoCallbacks", "OVCCL_HandleRtpAudio",
                           "OVCCL_GetBuildNumber", "OVCCL_UnitTest_SetFakeAudioConnection"})
    EXPECT_EQ(names.count(name), 1u) << name;
}

TEST(ExportSurface, VersionTextsNeedNoLibrary) {
  EXPECT_STREQ(OVCCL_GetVersion(), "2.8.1");
  EXPECT_STREQ(OVCCL_GetBuildNumber(), "4275939");
}

TEST(ExportSurface, NameTables) {
  struct Case {
    const char* got;
    const char* want;
  } cases[] = {
      {OVCCL_ErrorToString(0), "No error"},
      {OVCCL_ErrorToString(32), "Unable to initialize as the audio could not be activated"},
      {OVCCL_ErrorToString(46),
       "Maximum value in the OVCCL_ErrorCode enums which should never be returned from any function"},
      {OVCCL_ErrorToString(47), "Undefined error"},
      {OVCCL_ErrorToString(-1), "Undefined error"},
      {OVCCL_AlarmTypeToString(3), "network uplink alarm"},
      {OVCCL_AlarmTypeToString(5), "network uplink alarm"},
      {OVCCL_AlarmTypeToString(6), "network downlink alarm"},
      {OVCCL_AlarmTypeToString(7), "unknown alarm"},
      {OVCCL_AlarmSeverityToString(2), "error level"},
      {OVCCL_AlarmSeverityToString(3), "unknown level"},
      {OVCCL_NetworkTypeToString(1), "Wi-Fi"},
      {OVCCL_NetworkTypeToString(2), "Not Wi-Fi"},
      {OVCCL_NetworkTypeToString(0), "Unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.got, c.want);
}

TEST(ExportSurface, WithoutALibraryObject) {
  const uint8_t packet[12] = {0x80};
  EXPECT_EQ(OVCCL_HandleRtpAudio(1, packet, sizeof packet), 2);
  OVCCL_ClientHandle handle = -1;
  EXPECT_EQ(OVCCL_CreateClient(&handle), 2);
  // The failed call must leave the caller's handle as it was.
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(OVCCL_DoCallbacks(), 2);
  EXPECT_EQ(OVCCL_Shutdown(), 1);
  EXPECT_EQ(OVCCL_DeleteExtendedStateDump(nullptr), 5);
  // The array comes from new[] and is handed over to the delete call, which must leave a null
  // pointer and size 0 in the struct.
  OVCCL_ExtendedStateDump dump{new uint8_t[4], 4};
  EXPECT_EQ(OVCCL_DeleteExtendedStateDump(&dump), 0);
  EXPECT_EQ(dump.data, nullptr);
  EXPECT_EQ(dump.size, 0u);
  // Null is answered with 5, like the null dump above, while a non-null path that cannot be used
  // gets a different code.
  EXPECT_EQ(OVCCL_GenerateProcessDump(nullptr), 5);
  EXPECT_EQ(OVCCL_GenerateProcessDump("."), 34);
}

}  // namespace
