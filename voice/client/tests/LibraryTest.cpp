// The library object through the inner interface: the call-through checks, initialisation and
// shutdown, clients, volumes, device calls and state dumps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryHarness.h"
#include "voice/client/AudioTest.h"
#include "voice/client/LibraryAPI.h"

namespace {

using library_test::Deliver;
using library_test::Library;

// Each call of the library and client forms, given a handle.
std::vector<std::pair<const char*, std::function<int32_t(OVCL_Handle)>>> FormCalls() {
  // Static, because the calls run after this function has returned and their lambdas capture
  // nothing; they can still name these outputs.
  static float volume;
  static OVCL_AudioStats stats;
  static OVCL_ClientStats clientStats;
  static int32_t value;
  static uint32_t length;
  // The first six forms ignore the handle and the last six pass it on. GetDeviceList resets the
  // length for each call, so a count returned earlier is not offered as room together with a null
  // list.
  return {
      {"DoCallbacks", [](OVCL_Handle) { return OVCL_DoCallbacks(); }},
      {"GetStats", [](OVCL_Handle) { return OVCL_GetStats(&stats); }},
      {"GetAudioSubSystem", [](OVCL_Handle) { return OVCL_GetAudioSubSystem(&value); }},
      {"GetDeviceList", [](OVCL_Handle) { return OVCL_GetDeviceList(nullptr, &(length = 0)); }},
      {"AddAudioRef", [](OVCL_Handle) { return OVCL_AddAudioRef(); }},
      {"StartSpkTest", [](OVCL_Handle) { return OVCL_StartSpkTest(0, nullptr, nullptr); }},
      {"StopClient", [](OVCL_Handle h) { return OVCL_StopClient(h); }},
      {"Configure", [](OVCL_Handle h) { return OVCL_Configure(h, nullptr); }},
      {"GetClientStats", [](OVCL_Handle h) { return OVCL_GetClientStats(h, &clientStats); }},
      {"MuteMic", [](OVCL_Handle h) { return OVCL_MuteMic(h, 1); }},
      {"GetOutputVolume", [](OVCL_Handle h) { return OVCL_GetOutputVolume(h, &volume); }},
      {"SetFecDelay", [](OVCL_Handle h) { return OVCL_SetFecDelay(h, 1); }},
  };
}

TEST(Interface, WithoutAnInitialisedLibraryEveryFormAnswersTwo) {
  OVCL_Handle fake = reinterpret_cast<OVCL_Handle>(0x1000);  // never dereferenced
  // Run in three states that must look alike from outside: not yet initialised, shut down, and
  // refused at initialisation.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (auto& [name, call] : FormCalls()) {
      // The missing library is reported before the handle is looked at. Once initialised, a null
      // handle gives 15 in the client forms instead.
      EXPECT_EQ(call(nullptr), 2) << name;
      EXPECT_EQ(call(fake), 2) << name;
    }
    EXPECT_EQ(OVCL_CreateClient(), nullptr);
    OVCL_DestroyClient(fake);  // nothing to do
  };
  check("before");
  {
    // The inner scope ends the library: its destructor calls OVCL_Shutdown before the next check.
    Library lib;
    ASSERT_EQ(lib.Init(), 0);
  }
  check("after shutdown");
  // A failed initialisation leaves the library uninitialised as well.
  EXPECT_EQ(OVCL_Initialize(nullptr, "2.8"), 1);
  check("after a refused version");
  OVCL_Shutdown();
}

TEST(Interface, VersionTextAndInitialisingTwice) {
  EXPECT_STREQ(OVCL_GetVersion(), "2.8.1");
  Library lib;
  // The version must match as a whole: a trailing space or a missing last part is refused with 1,
  // just like another number. A null text is an argument error, 15.
  for (const char* wrong : {"2.8.0", "2.8.1 ", "", "2.8"}) EXPECT_EQ(OVCL_Initialize(&lib.config, wrong), 1) << wrong;
  EXPECT_EQ(OVCL_Initialize(&lib.config, nullptr), 15);
  // None of the refused attempts left a library behind.
  EXPECT_EQ(OVCL_DoCallbacks(), 2);
  ASSERT_EQ(lib.Init(), 0);
  EXPECT_EQ(lib.Init(), 3);
  EXPECT_EQ(OVCL_DoCallbacks(), 0);  // still the first initialisation
}

TEST(Interface, HandlesAndTextsOnceInitialised) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  for (auto& [name, call] : FormCalls()) {
    if (std::string(name) == "GetOutputVolume") continue;  // null handle: the library's volume
    // Every form is called, but only the client forms have a fixed answer to a null handle; the
    // results of the others are not compared.
    int32_t r = call(nullptr);
    if (std::string(name) == "StopClient" || std::string(name) == "Configure" ||
        std::string(name) == "GetClientStats" || std::string(name) == "MuteMic" ||
        std::string(name) == "SetFecDelay")
      EXPECT_EQ(r, 15) << name;
  }
  // A destroyed handle is unknown, not a use of a freed client.
  OVCL_Handle gone = OVCL_CreateClient();
  ASSERT_NE(gone, nullptr);
  OVCL_DestroyClient(gone);
  // GetOutputVolume belongs to the list this time: a handle that is not null must name a living
  // client, and does not fall back to the library's volume.
  for (auto& [name, call] : FormCalls()) {
    std::string n = name;
    if (n == "StopClient" || n == "Configure" || n == "GetClientStats" || n == "MuteMic" || n == "SetFecDelay" ||
        n == "GetOutputVolume")
      EXPECT_EQ(call(gone), 15) << name;
  }
  EXPECT_EQ(OVCL_StartClient(gone), 15);
  EXPECT_EQ(OVCL_ReceiveCapsule(gone, "x", 1), 15);

  // The null handle reaches the library's own playback volume.
  float volume = 0;
  EXPECT_EQ(OVCL_SetOutputVolume(nullptr, 2.0f), 0);
  EXPECT_EQ(OVCL_GetOutputVolume(nullptr, &volume), 0);
  EXPECT_FLOAT_EQ(volume, 2.0f);

  EXPECT_EQ(OVCL_FreeStateDump(nullptr), 15);
  // Allocated with new because OVCL_FreeStateDump takes the dump over; the test does not delete it
  // afterwards.
  auto* empty = new OVCL_StateDump{nullptr, 0};
  EXPECT_EQ(OVCL_FreeStateDump(empty), 0);
  // A negative count frees no entry (read unsigned it would walk past the array).
  auto* negative = new OVCL_StateDump{new OVCL_DumpEntry[1](), -3};
  EXPECT_EQ(OVCL_FreeStateDump(negative), 0);
  EXPECT_STREQ(OVCL_ErrorToString(33), "Unknown error");
  EXPECT_STREQ(OVCL_ErrorToString(-1), "Unknown error");
  // Code 2 has a text of its own, unlike the two codes outside the known range above.
  EXPECT_STRNE(OVCL_ErrorToString(2), "Unknown error");
}

TEST(Interface, LatencyRangeNeedsNoLibrary) {
  int32_t minimum = -1, maximum = -1, def = -1;
  // No Library object is made here, yet the answer is 0 rather than 2.
  EXPECT_EQ(OVCL_GetDownlinkMinimumLatencyRange(&minimum, &maximum, &def), 0);
  // The default may equal either end, but the range itself must not be empty.
  EXPECT_LE(minimum, def);
  EXPECT_LE(def, maximum);
  EXPECT_LT(minimum, maximum);
  int32_t only = -1;
  // Each output may be left out on its own; the one that is given must still get its own value,
  // not that of a neighbour.
  EXPECT_EQ(OVCL_GetDownlinkMinimumLatencyRange(nullptr, &only, nullptr), 0);
  EXPECT_EQ(only, maximum);
}

TEST(Interface, FileDevicesReachTheManagerWithTheIdFirst) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  std::string in = ovcl_test::PrivateTempDir() + "in.wav";
  // 32000 frames at 32000 Hz make one second of silence.
  library_test::WriteFile(in, library_test::WavImage(32000, 1, 32000));
  OVCL_DeviceId id{};
  ASSERT_EQ(OVCL_AddFileInputDevice("talker", in.c_str(), 1, &id), 0);
  EXPECT_NE(id, OVCL_NO_DEVICE);
  OVCL_DeviceInfo info{};
  ASSERT_EQ(OVCL_GetDevice(id, &info), 0);
  EXPECT_STREQ(info.name, "talker");
  // Without a place for the new id the caller could not remove the device later, so the pointer is
  // required.
  EXPECT_EQ(OVCL_AddFileInputDevice("talker", in.c_str(), 1, nullptr), 15);
  EXPECT_EQ(OVCL_RemDevice(id), 0);
}

// A sub-system that cannot change devices and counts the lookups of its devices.
struct FixedSubSystem : OVCL::testing::ScriptedSubSystem {
  // Atomic, so that lookups from another thread are counted as well.
  std::atomic<int> lookups{0};
  bool SupportsDeviceSelection() override { return false; }
  int32_t GetDevice(const OVCL_DeviceId* id, OVCL::SSDevice& out) override {
    ++lookups;
    return ScriptedSubSystem::GetDevice(id, out);
  }
  bool HasDevice(const OVCL_DeviceId* id) override {
    ++lookups;
    return ScriptedSubSystem::HasDevice(id);
  }
};

TEST(Interface, DeviceListAndSelectionEdges) {
  // Declared before the library so that it is destroyed after it: the shutdown in the library's
  // destructor still finds its sub-system.
  FixedSubSystem audio;
  const OVCL_DeviceId mic = audio.AddDevice(1, 1, {48000});
  const OVCL_DeviceId speaker = audio.AddDevice(2, 2, {48000});
  Library lib(512, &audio);
  ASSERT_EQ(lib.Init(), 0);

  // No room: 16 and the number needed, the three built-in entries and the two devices.
  OVCL_DeviceInfo list[8]{};
  uint32_t length = 0;
  // The length tells the room on entry and the number of devices on return. It is 0 here, so the
  // eight slots of the array do not count.
  EXPECT_EQ(OVCL_GetDeviceList(list, &length), 16);
  EXPECT_EQ(length, 5u);
  // The 5 that the refused call left in the length now serves as the room, and that is just
  // enough.
  EXPECT_EQ(OVCL_GetDeviceList(list, &length), 0);
  EXPECT_TRUE(list[4].id == speaker);

  // The no-device id is the manager's own entry: no sub-system is asked.
  audio.lookups = 0;
  OVCL_DeviceInfo info{};
  EXPECT_EQ(OVCL_GetDevice(OVCL_NO_DEVICE, &info), 0);
  EXPECT_STREQ(info.name, "No Device");
  EXPECT_EQ(audio.lookups.load(), 0);

  // A sub-system that cannot change devices: 21, the callback never comes and nothing changes.
  library_test::Results results;
  OVCL_DeviceId before{};
  ASSERT_EQ(OVCL_GetInputDevice(&before), 0);
  EXPECT_EQ(OVCL_SetDevice(mic, speaker, &library_test::Results::On, &results), 21);
  // Twenty rounds of 5 ms give a callback queued by mistake about 100 ms to arrive before the list
  // is checked.
  for (int i = 0; i < 20; ++i) {
    Deliver();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> guard(results.lock);
  EXPECT_TRUE(results.values.empty());
  OVCL_DeviceId after{};
  ASSERT_EQ(OVCL_GetInputDevice(&after), 0);
  EXPECT_TRUE(after == before);

  // Follower and native-information queries reach the device manager: the communications
  // follower resolves to each direction's default device, an id no sub-system knows is 9.
  OVCL_DeviceInfo followed{};
  // The output is checked even though the follower itself could be resolved.
  EXPECT_EQ(OVCL_GetFollowedDevice(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, 1, nullptr), 15);
  EXPECT_EQ(OVCL_GetFollowedDevice(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, 1, &followed), 0);
  EXPECT_TRUE(followed.id == mic);
  EXPECT_EQ(OVCL_GetFollowedDevice(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, 2, &followed), 0);
  EXPECT_TRUE(followed.id == speaker);
  OVCL_DeviceId unknown{};
  unknown.bytes[0] = 0x5a;
  // The call takes an untyped buffer, so it is made roomy and aligned for a structure to be
  // written into it.
  alignas(16) char native[4096]{};
  EXPECT_EQ(OVCL_GetNativeDeviceInfo(unknown, 1, native), 9);
}

// ---- The library object.

TEST(Library, NullConfigInitialisesWithDefaults) {
  // The object is made for its scripted sub-system and its shutdown. Its Init is not used, since
  // that would pass a configuration.
  Library lib;
  ASSERT_EQ(OVCL_Initialize(nullptr, "2.8.1"), 0);
  OVCL_StateDump* dump = nullptr;
  ASSERT_EQ(OVCL_CreateStateDump(nullptr, &dump), 0);
  std::string text;
  // The list is searched by name, so the test does not depend on the order of the entries. The
  // text is built from the entry's size rather than from a terminator.
  for (int32_t i = 0; i < dump->count; ++i) {
    if (std::string(dump->entries[i].name) == "ovcl_lib.txt")
      text.assign(static_cast<char*>(dump->entries[i].data), dump->entries[i].size);
  }
  OVCL_FreeStateDump(dump);
  EXPECT_NE(text.find("initialized: 1\n"), std::string::npos) << text;
  // The callback in lib.config was not handed over, so the dump must show none.
  EXPECT_NE(text.find("log_callback: 0\n"), std::string::npos) << text;
  int32_t subsystem = -1;
  EXPECT_EQ(OVCL_GetAudioSubSystem(&subsystem), 0);
}

// Each row makes the first initialisation fail in its own way, checks that nothing is left
// running, then repairs the cause and initialises the same object again.
TEST(Library, DeviceManagerFailuresMapAndLeaveItUninitialised) {
  struct Row {
    const char* what;
    uint32_t kind;
    bool scripted;
    int32_t subsystemError;
    int32_t expected;
  } rows[] = {
      {"a sub-system of another platform", OVCL_AUDIO_SUBSYSTEM_COREAUDIO, false, 0, 21},
      {"options required", 0, true, OVCL::SubSystem::OptionsRequired, 14},
      {"audio unavailable", 0, true, OVCL::SubSystem::AudioUnavailable, 25},
      {"any other", 0, true, OVCL::SubSystem::DeviceFailed, 28},
      {"an unknown kind", 9, false, 0, 23},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Library lib;
    // Set before Init, as the device manager's start is what reads it.
    lib.subsystem.initResult = row.subsystemError;
    // Without the override, the kind in the configuration decides which sub-system is chosen; that
    // is what the first and last rows test.
    if (!row.scripted) OVCL::SetSubSystemOverride(nullptr);
    lib.config.subsystem = row.kind;
    EXPECT_EQ(lib.Init(), row.expected);
    EXPECT_EQ(OVCL_DoCallbacks(), 2);
    EXPECT_EQ(OVCL_CreateClient(), nullptr);
    // The callback was cleared with the failure: nothing reaches the host.
    Deliver();
    EXPECT_EQ(lib.log.Count(), 0u);
    // And the next attempt succeeds.
    lib.subsystem.initResult = 0;
    // Needed for the rows that removed the override, and without effect for the others.
    OVCL::SetSubSystemOverride(&lib.subsystem);
    lib.config.subsystem = 0;
    EXPECT_EQ(lib.Init(), 0);
    Deliver();
    EXPECT_TRUE(lib.log.Has("OVCLLIB01 Ostrel Voice Client 2.8.1 initialized"));
  }
}

TEST(Library, ClientsVolumesAndArguments) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCL_Handle client = OVCL_CreateClient();
  ASSERT_NE(client, nullptr);
  OVCL_ClientConfig config{};
  config.codec = 4;
  config.client_id = UINT64_MAX;
  config.rtp_payload_type = 100;
  config.dtmf_payload_type = 101;
  config.output_gain = 1.0f;
  // The packets the client would send are dropped.
  config.callback = [](const void*, uint32_t, void*) {};
  ASSERT_EQ(OVCL_Configure(client, &config), 0);
  EXPECT_EQ(OVCL_StartClient(client), 0);
  // A second start is refused with 7 and the client keeps running, so the stop below still gives
  // 0.
  EXPECT_EQ(OVCL_StartClient(client), 7);
  // The handle is valid here, so the negative length is what is refused: 14, where an unknown
  // handle gives 15.
  EXPECT_EQ(OVCL_ReceiveCapsule(client, "x", -1), 14);
  EXPECT_EQ(OVCL_SendPackets(client, "x", -5), 14);
  EXPECT_EQ(OVCL_StopClient(client), 0);

  OVCL_DestroyClient(client);
  // OVCL_DestroyClient returns nothing, so only the log lines below tell the first call from the
  // second, which finds the handle unknown.
  OVCL_DestroyClient(client);
  Deliver();
  EXPECT_TRUE(lib.log.Has("DestroyClient : returns void (OK)"));
  EXPECT_TRUE(lib.log.Has("DestroyClient : returns void (Attempt to destroy Unknown OVCL_Handle)"));

  int32_t a = 0, b = 0;
  // All three outputs are required, unlike those of the latency range, so a null in the last or
  // the first place gives 14.
  EXPECT_EQ(OVCL_GetDeviceDatabaseVersion(&a, &b, nullptr), 14);
  EXPECT_EQ(OVCL_GetDeviceDatabaseVersion(nullptr, &a, &b), 14);

  struct VolumeRow {
    float volume;
    int32_t expected;
    // The gain is 20 * log10(volume): 4.0 gives 12.0412 dB and 0 gives minus infinity. The rows
    // refused with 14 have no gain to compare. A NaN is neither below 0 nor above 4, so comparing
    // against the two limits for being outside would miss it.
    float gainDb;
  } volumes[] = {{4.0f, 0, 12.0412f},
                 {4.01f, 14, 0},
                 {-0.1f, 14, 0},
                 {std::numeric_limits<float>::quiet_NaN(), 14, 0},
                 {0.0f, 0, -std::numeric_limits<float>::infinity()}};
  // The C interface returns only the linear volume, so the gain in decibels is read from the inner
  // object.
  OVCL::AudioTest* audioTest = OVCL::CurrentLibrary()->Tests();
  ASSERT_NE(audioTest, nullptr);
  int16_t samples[320] = {};
  void* wave = nullptr;
  ASSERT_EQ(OVCL_OpenWaveDataFormat(&wave, samples, sizeof samples, {OVCL_WAVFORMAT_PCM, 16000, 1}), 0);
  for (const VolumeRow& row : volumes) {
    SCOPED_TRACE(row.volume);
    EXPECT_EQ(OVCL_SetOutputVolume(nullptr, row.volume), row.expected);
    if (row.expected == 0) {
      // Starts outside the valid range, so an output left unwritten shows up.
      float got = -1;
      EXPECT_EQ(OVCL_GetOutputVolume(nullptr, &got), 0);
      // Compared exactly: the volume must come back as it was set, not recomputed from decibels.
      EXPECT_EQ(got, row.volume);
      // EXPECT_NEAR cannot serve here, as the difference of two infinities is NaN.
      if (std::isinf(row.gainDb)) {
        EXPECT_TRUE(std::isinf(audioTest->PlaybackGainDb()) && audioTest->PlaybackGainDb() < 0);
      } else {
        EXPECT_NEAR(audioTest->PlaybackGainDb(), row.gainDb, 0.001);
      }
    } else {
      // The same range holds for a clip's volume; nothing is played.
      EXPECT_EQ(OVCL_PlayWave(wave, OVCL_NO_DEVICE, row.volume, nullptr, nullptr), 14);
    }
  }
  EXPECT_EQ(OVCL_CloseWaveFile(wave), 0);
  // Closing forgets the handle, so a second close is refused and does not free the wave twice.
  EXPECT_EQ(OVCL_CloseWaveFile(wave), 14);
}

// Names of a dump list's entries, path and name joined.
std::vector<std::string> EntryNames(OVCL_StateDump* dump) {
  // The names are copied, so the list stays valid after the dump is freed. The path carries its
  // own separator: "state/" and "ovcl_lib.txt" join to "state/ovcl_lib.txt".
  std::vector<std::string> names;
  for (int32_t i = 0; i < dump->count; ++i) names.push_back(std::string(dump->entries[i].path) + dump->entries[i].name);
  return names;
}

bool Holds(const std::vector<std::string>& names, const std::string& part) {
  for (const auto& n : names) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(Library, StateDumpOfOneClientAndToAnArchive) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  OVCL_Handle first = OVCL_CreateClient();
  OVCL_Handle second = OVCL_CreateClient();
  ASSERT_TRUE(first && second);
  OVCL_StateDump* dump = nullptr;
  // A given handle limits the client files to that client; the library and device manager files
  // are there either way. The null handle further down takes in the second client too.
  ASSERT_EQ(OVCL_CreateStateDump(first, &dump), 0);
  auto names = EntryNames(dump);
  OVCL_FreeStateDump(dump);
  // The file name holds the handle as a stream prints a pointer, so the expected name is built the
  // same way.
  std::ostringstream firstName, secondName;
  firstName << "state/ovcl_" << first << "_client.txt";
  secondName << "state/ovcl_" << second << "_client.txt";
  EXPECT_TRUE(Holds(names, "state/ovcl_lib.txt"));
  EXPECT_TRUE(Holds(names, "state/device_manager.txt"));
  EXPECT_TRUE(Holds(names, firstName.str()));
  EXPECT_FALSE(Holds(names, secondName.str()));
  ASSERT_EQ(OVCL_CreateStateDump(nullptr, &dump), 0);
  EXPECT_TRUE(Holds(EntryNames(dump), secondName.str()));
  OVCL_FreeStateDump(dump);

  // The archive goes into the working folder; one that cannot be written to gives 18.
  auto home = std::filesystem::current_path();
  auto folder = std::filesystem::path(ovcl_test::PrivateTempDir()) / "dumps";
  std::filesystem::create_directories(folder);
  // The working folder belongs to the whole process, so it has to be set back before the test
  // ends, or later tests would start in a folder of this one.
  std::filesystem::current_path(folder);
  // With no place for a list, the dump is written as an archive instead.
  EXPECT_EQ(OVCL_CreateStateDump(nullptr, nullptr), 0);
  int archives = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename();
    if (name.rfind("OVCL_dump_", 0) == 0 && entry.path().extension() == ".zip") {
      ++archives;
      // A zip without entries is just 22 bytes long, so the size shows that something was stored.
      EXPECT_GT(std::filesystem::file_size(entry.path()), 100u);
    }
  }
  EXPECT_EQ(archives, 1);
  auto gone = folder / "gone";
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  // The process still stands in the folder, but once it is removed no file can be created there.
  // This makes the open fail even for a user whom permissions would not stop.
  std::filesystem::remove(gone);
  EXPECT_EQ(OVCL_CreateStateDump(nullptr, nullptr), 18);
  std::filesystem::current_path(home);
  // The failed dump must not have brought the folder back.
  EXPECT_FALSE(std::filesystem::exists(gone));
  Deliver();
  EXPECT_TRUE(lib.log.Has("LIB LibraryAPI::CreateStateDump: fopen failed"));
}

TEST(Library, NoLogCallbackAfterShutdown) {
  auto lib = std::make_unique<Library>();
  ASSERT_EQ(lib->Init(), 0);
  Deliver();
  size_t before = lib->log.Count();
  // Proves that the callback works, or the equal counts at the end would mean nothing.
  EXPECT_GT(before, 0u);
  OVCL_SetAudioLogging(1);  // its API lines are queued, not yet delivered
  OVCL_Shutdown();
  // The queue is pushed once more after the shutdown; the lines written before it must be dropped,
  // not delivered late.
  Deliver();
  EXPECT_EQ(OVCL_DoCallbacks(), 2);
  // The log lives until the test ends, so a late line would be counted here rather than written to
  // freed memory.
  EXPECT_EQ(lib->log.Count(), before);
}

}  // namespace
