// The entry and result lines that each public method of the library object writes, through the
// inner interface: argument names, pointers where pointers are given, numbers for enumerations.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "LibraryHarness.h"

namespace {

using library_test::Deliver;
using library_test::Library;

// The 32 characters suffice for a 64-bit address in the usual form: "0x", 16 digits and the
// terminator. A literal nullptr also lands here, since the template below can deduce nothing from
// it.
std::string P(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}
// A function pointer does not convert to const void* by itself, so the callback rows need this
// overload to print an address.
template <typename R, typename... A>
std::string P(R (*f)(A...)) {
  return P(reinterpret_cast<const void*>(f));
}

// Two lower-case digits for each byte, in array order. The padding matters: a first byte of 1 must
// give "01", as "1" would shift all digits after it.
std::string Hex(const OVCL_DeviceId& id) {
  std::string out;
  char two[3];
  for (uint8_t b : id.bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Only the address of this function matters to the rows that pass it; the results it receives are
// dropped.
void Ignore(OVCL_Result, void*) {}

std::string R(int32_t result) { return "result:" + std::to_string(result); }
// The detail follows the code in parentheses: R(0, "handle: 0x10") gives "result:0 (handle:
// 0x10)".
std::string R(int32_t result, const std::string& detail) { return R(result) + " (" + detail + ")"; }

// The argument text and the result text (after "<method> : ") of one call.
using Lines = std::pair<std::string, std::string>;

// The call both runs the method and returns the lines expected for it. The code the method
// returned goes into the expected text, so a row checks that the log agrees with the caller's
// result, not that the call succeeded.
struct Row {
  const char* method;
  std::function<Lines()> call;
};

// The host's "API" lines of one method.
std::vector<std::string> ApiLines(library_test::HostLog& log, const std::string& method) {
  // The "(" or " : " must come right after the name. Without it, "GetDevice" would also collect
  // the lines of "GetDeviceList". The leading "API" is the record's id, which HostLog puts before
  // the text.
  const std::string name = "API OVCL::LibraryAPI::" + method;
  std::vector<std::string> out;
  // HostLog::OnLog appends under the same lock.
  std::lock_guard<std::mutex> guard(log.lock);
  for (const auto& line : log.lines) {
    if (line.rfind(name + "(", 0) == 0 || line.rfind(name + " : ", 0) == 0) out.push_back(line);
  }
  return out;
}

// The rows run in order and share the locals below by reference: one row creates the client, the
// file devices or the wave, and later rows use and release them. Moving a row can hand a later one
// a null or released handle.
TEST(LibraryApiLines, EveryMethodWritesItsArgumentsAndResult) {
  Library lib;
  ASSERT_EQ(lib.Init(), 0);
  const std::string folder = ovcl_test::PrivateTempDir();
  const std::string inFile = folder + "api_lines_in.wav";
  library_test::WriteFile(inFile, library_test::WavImage(16000, 1, 16000));
  const std::string outFile = folder + "api_lines_out.wav";
  // 1600 mono frames of two bytes plus the 44-byte header make 3244 bytes, the length the
  // OpenWaveData row expects in its line.
  const std::string image = library_test::WavImage(16000, 1, 1600);
  const int16_t samples[320] = {};
  // Only the first byte is set, so Hex writes this id as "01" and then zeros, easy to tell from
  // the all-zero no-device id.
  OVCL_DeviceId follower{};
  follower.bytes[0] = 1;

  OVCL_Handle client = nullptr;
  OVCL_DeviceId fileIn{}, fileOut{}, device{};
  OVCL_DeviceInfo info{};
  uint32_t length = 0, format = 0;
  int32_t subsystem = -1, major = 0, minor = 0, patch = 0;
  float volume = 0;
  void *wave = nullptr, *formatted = nullptr, *fromFile = nullptr;
  OVCL_StateDump* dump = nullptr;
  uint8_t native[2048] = {};
  // Four bytes with no terminator. The SetDeviceDatabase row expects just the first of them in the
  // line, "data: O", with the length beside it.
  const unsigned char database[] = {'O', 'V', 'D', 'B'};
  int context = 0;
  // The type stays a function pointer, which makes P(callback) choose the template overload.
  auto* callback = &Ignore;

  // The name in a row is the one in the log, which can differ from the C function's: "StopWave" is
  // written by OVCL_StopWaveFile.
  const std::vector<Row> rows = {
      {"AddAudioRef", [&] { return Lines{"", R(OVCL_AddAudioRef())}; }},
      {"RemAudioRef", [&] { return Lines{"", R(OVCL_RemAudioRef())}; }},
      {"PauseAudio", [&] { return Lines{"", R(OVCL_PauseAudio())}; }},
      {"ResumeAudio", [&] { return Lines{"", R(OVCL_ResumeAudio())}; }},
      {"RegisterBackend", [&] { return Lines{"", R(OVCL_RegisterBackend(nullptr))}; }},
      {"UnregisterBackend", [&] { return Lines{"", R(OVCL_UnregisterBackend(nullptr))}; }},
      {"CreateClient",
       [&] {
         // The handle must be stored before the expected text is built, because the result line
         // shows the new handle instead of a code.
         client = OVCL_CreateClient();
         return Lines{"", "result:" + P(client)};
       }},
      {"StartClient", [&] { return Lines{"ovcl_handle: " + P(client), R(OVCL_StartClient(client))}; }},
      {"StopClient", [&] { return Lines{"ovcl_handle: " + P(client), R(OVCL_StopClient(client))}; }},
      {"CreateStateDump",
       [&] {
         int32_t r = OVCL_CreateStateDump(nullptr, &dump);
         // The dump is released at once; the expected line needs only the address of the local
         // pointer, not the dump.
         OVCL_FreeStateDump(dump);
         return Lines{"ovcl_handle: " + P(nullptr) + ", state_dump: " + P(&dump), R(r)};
       }},
      {"DestroyClient",
       [&] {
         // The handle is still printed after the client is gone, which is fine because only its
         // value is used.
         OVCL_DestroyClient(client);
         return Lines{"ovcl_handle: " + P(client), "returns void (OK)"};
       }},
      {"AddFileInputDevice",
       [&] {
         int32_t r = OVCL_AddFileInputDevice("in", inFile.c_str(), -1, &fileIn);
         return Lines{"guid: " + P(&fileIn) + ", name: in, file_name: " + inFile + ", repeat: -1", R(r)};
       }},
      {"AddFileOutputDevice",
       [&] {
         int32_t r = OVCL_AddFileOutputDevice("", outFile.c_str(), &fileOut);
         return Lines{"guid: " + P(&fileOut) + ", name: , file_name: " + outFile, R(r)};
       }},
      {"GetAudioSubSystem",
       [&] {
         int32_t r = OVCL_GetAudioSubSystem(&subsystem);
         // The value is written unsigned, hence the cast: -1 would read 4294967295.
         return Lines{"ss: " + P(&subsystem), R(r, "returned: ss: " + std::to_string(static_cast<uint32_t>(subsystem)))};
       }},
      {"GetDevice",
       [&] {
         int32_t r = OVCL_GetDevice(fileIn, &info);
         return Lines{"guid: " + Hex(fileIn) + ", device*: " + P(&info), R(r, "returned device: " + P(&info))};
       }},
      {"GetDeviceDatabaseVersion",
       [&] {
         int32_t r = OVCL_GetDeviceDatabaseVersion(&major, &minor, &patch);
         return Lines{"major: " + P(&major) + ", minor: " + P(&minor) + ", patch: " + P(&patch), R(r)};
       }},
      {"GetDeviceList",
       [&] {
         int32_t r = OVCL_GetDeviceList(nullptr, &length);
         // The result line gives the address of the length, not the number stored there.
         return Lines{"devices: " + P(nullptr) + ", len: " + P(&length), R(r, "returned len: " + P(&length))};
       }},
      {"GetFollowedDevice",
       [&] {
         int32_t r = OVCL_GetFollowedDevice(follower, 2, &info);
         return Lines{"guid: " + Hex(follower) + ", direction: 2, device*: " + P(&info),
                      R(r, "returned device: " + P(&info))};
       }},
      {"GetInputDevice",
       [&] {
         int32_t r = OVCL_GetInputDevice(&device);
         return Lines{"device: " + P(&device), R(r, "returned device: " + P(&device))};
       }},
      {"GetNativeDeviceInfo",
       [&] {
         int32_t r = OVCL_GetNativeDeviceInfo(fileOut, 2, native);
         return Lines{"guid: " + Hex(fileOut) + ", direction: 2, native_info: " + P(native), R(r)};
       }},
      {"GetOutputDevice",
       [&] {
         int32_t r = OVCL_GetOutputDevice(&device, &format);
         return Lines{"device: " + P(&device) + ", output_format: " + P(&format),
                      R(r, "returned device: " + P(&device) + ", output_format: " + P(&format))};
       }},
      {"GetOutputVolume",
       [&] {
         int32_t r = OVCL_GetOutputVolume(nullptr, &volume);
         return Lines{"vol: " + P(&volume), R(r)};
       }},
      {"SetOutputVolume", [&] { return Lines{"vol: 1.500000", R(OVCL_SetOutputVolume(nullptr, 1.5f))}; }},
      {"Initialize", [&] {
         // The library is already running, so this is a repeated initialisation. It leaves the log
         // callback in place, and both lines can still be collected. Null configurations read
         // "(NULL)" here, unlike the pointers that P formats.
         return Lines{"cfg: (NULL) version: 2.8.1, internal_cfg: (NULL)", R(OVCL_Initialize(nullptr, "2.8.1"))};
       }},
      {"OpenWaveData",
       [&] {
         int32_t r = OVCL_OpenWaveData(&wave, image.data(), static_cast<int32_t>(image.size()));
         return Lines{"handle: " + P(&wave) + ", data: " + P(image.data()) + ", len: " + std::to_string(image.size()),
                      R(r, "handle: " + P(&wave))};
       }},
      {"OpenWaveFile",
       [&] {
         int32_t r = OVCL_OpenWaveFile(&fromFile, inFile.c_str());
         return Lines{"handle: " + P(&fromFile) + ", filename: " + inFile, R(r, "handle: " + P(&fromFile))};
       }},
      {"PlayWave",
       [&] {
         // 4.5 lies above the accepted range, which ends at 4.0, so nothing is played, yet both
         // lines must still be written. The volume appears as "4.5" here but as "1.500000" in
         // SetOutputVolume.
         int32_t r = OVCL_PlayWave(wave, OVCL_NO_DEVICE, 4.5f, callback, &context);
         return Lines{"handle: " + P(wave) + ", volume: 4.5, callback: " + P(callback) + ", context: " + P(&context),
                      R(r)};
       }},
      {"StopWave", [&] { return Lines{"handle: " + P(wave), R(OVCL_StopWaveFile(wave))}; }},
      {"CloseWave", [&] { return Lines{"handle: " + P(wave), R(OVCL_CloseWaveFile(wave))}; }},
      {"SetAudioLogging", [&] { return Lines{"on: 0", R(OVCL_SetAudioLogging(0))}; }},
      {"SetDevice",
       [&] {
         int32_t r = OVCL_SetDevice(OVCL_NO_DEVICE, follower, nullptr, nullptr);
         return Lines{"input_guid: " + std::string(48, '0') + ", output_guid: " + Hex(follower), R(r)};
       }},
      {"SetInputDevice", [&] { return Lines{"guid: " + Hex(fileIn), R(OVCL_SetInputDevice(fileIn, nullptr, nullptr))}; }},
      {"SetOutputDevice",
       [&] { return Lines{"guid: " + Hex(follower), R(OVCL_SetOutputDevice(follower, nullptr, nullptr))}; }},
      {"RemDevice", [&] { return Lines{"guid: " + Hex(fileOut), R(OVCL_RemDevice(fileOut))}; }},
      {"SetDeviceDatabase",
       [&] { return Lines{"data: O, len: 4", R(OVCL_SetDeviceDatabase(database, sizeof database))}; }},
      {"SetPreferredOutputFormat", [&] { return Lines{"output_format: 2", R(OVCL_SetPreferredOutputFormat(2))}; }},
      {"StartMicTestPhase2",
       [&] {
         // Phase 2 is called with no phase 1 before it; whatever code comes back is the one the
         // line must show.
         int32_t r = OVCL_StartMicTestPhase2(callback, &context);
         return Lines{"callback: " + P(callback) + ", context: " + P(&context), R(r)};
       }},
      {"StartMicTestPhase1",
       [&] {
         int32_t r = OVCL_StartMicTestPhase1(nullptr, nullptr);
         return Lines{"callback: " + P(nullptr) + ", context: " + P(nullptr), R(r)};
       }},
      {"StopMicTest", [&] { return Lines{"", R(OVCL_StopMicTest())}; }},
      {"StartSpkTest",
       [&] {
         int32_t r = OVCL_StartSpkTest(1, callback, &context);
         return Lines{"mode: 1, callback: " + P(callback) + ", context: " + P(&context), R(r)};
       }},
      {"StopSpkTest", [&] { return Lines{"", R(OVCL_StopSpkTest())}; }},
  };
  // The format-taking wave open shares its name with the plain one: its own row, after it.
  const Row withFormat{"OpenWaveData", [&] {
                         const OVCL_WaveFormat spec{OVCL_WAVFORMAT_PCM, 16000, 1};
                         // The length is in bytes: 320 samples of two bytes give "len: 640".
                         int32_t r = OVCL_OpenWaveDataFormat(&formatted, samples, sizeof samples, spec);
                         return Lines{"handle: " + P(&formatted) + ", data: " + P(samples) + ", len: " +
                                          std::to_string(sizeof samples) +
                                          ", spec: { channels:1 format:OVCL_WAVFORMAT_PCM sampling_rate:16000}",
                                      R(r, "handle: " + P(&formatted))};
                       }};
  // The table is const, so the extra row is added to a copy.
  std::vector<Row> all = rows;
  all.push_back(withFormat);

  for (const Row& row : all) {
    SCOPED_TRACE(row.method);
    // Records still queued from initialisation or the previous row are delivered first, so that
    // clearing the log really removes them.
    Deliver();
    {
      // The lock is released before the call and the delivery, since the host's callback takes
      // this same non-recursive mutex.
      std::lock_guard<std::mutex> guard(lib.log.lock);
      lib.log.lines.clear();
    }
    const Lines want = row.call();
    Deliver();
    const std::string name = std::string("API OVCL::LibraryAPI::") + row.method;
    // The whole list is compared: exactly one entry line, then one result line. A missing, doubled
    // or swapped line fails the row.
    EXPECT_EQ(ApiLines(lib.log, row.method),
              (std::vector<std::string>{name + "(" + want.first + ")", name + " : " + want.second}));
  }
  // The CloseWave row closed only the first wave. These two stay null if their open failed.
  if (formatted != nullptr) OVCL_CloseWaveFile(formatted);
  if (fromFile != nullptr) OVCL_CloseWaveFile(fromFile);
  // The output file device was removed by its own row; the input one is removed here, before the
  // library shuts down.
  OVCL_RemDevice(fileIn);
}

}  // namespace
