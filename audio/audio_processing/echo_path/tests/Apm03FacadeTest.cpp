/*
 * Runs one set of test signals through a separate program and through the loaded library, and
 * requires identical samples from both. The program gets its audio as raw 16-bit files in the test
 * temp directory, while the library is called in-process through the loader object. Two further
 * tests pin the library's exported symbol list and its error returns.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "audio/common_audio/ring_buffer.h"
#include "BuildPath.h"

// LeakSanitizer calls this hook by name at start-up and ignores leaks whose stack passes through
// the named library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libkst_apm03.so\n"; }

namespace {

// ASSERT_NE needs a void function, and its failure leaves only this helper, not the calling test.
void WriteAll(const std::string& path, const std::vector<int16_t>& v) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(v.data(), sizeof(int16_t), v.size(), f);
  std::fclose(f);
}

std::vector<int16_t> ReadAll(const std::string& path) {
  std::vector<int16_t> v;
  // A file that cannot be opened yields an empty vector, which the caller's size comparison then
  // catches.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    int16_t buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, sizeof(int16_t), 4096, f)) > 0) v.insert(v.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return v;
}

// This process defines the ring buffer under 0.3's own names; the sealed facade must still
// run 0.3's copy, so its output matches a process that has only 0.3.
TEST(Apm03Facade, OutputIsBitIdenticalToZeroThreeAlone) {
  // Held until the test ends, so this process's own definition is linked in and in use while the
  // library runs.
  RingBuffer* ours = WebRtc_CreateBuffer(16, sizeof(int16_t));
  ASSERT_NE(ours, nullptr);
  const echo_path::Signals s = echo_path::MakeSignals({60, 60, 100}, 8);
  const std::string dir = ::testing::TempDir();
  WriteAll(dir + "apm03_far.pcm", s.far);
  WriteAll(dir + "apm03_near.pcm", s.near);
  for (int extended : {0, 1}) {
    const std::string out_path = dir + "apm03_out.pcm";
    const std::string command = kst::testing::BuildPath(KST_APM03_DIRECT) + " " + dir +
                                "apm03_far.pcm " + dir + "apm03_near.pcm " + out_path + " 60 " + std::to_string(extended);
    // Both passes write the same output path, so stopping here keeps the first pass's file from
    // being read as the second's.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<int16_t> direct = ReadAll(out_path);

    echo_path::Apm03 apm;
    ASSERT_TRUE(apm.ok()) << apm.error;
    Apm03Aec* aec = apm.create(16000, extended);
    ASSERT_NE(aec, nullptr);
    std::vector<int16_t> sealed(s.near.size());
    // Whole frames only, 160 samples being 10 ms at 16000 Hz; a shorter remainder would stay zero
    // in sealed.
    for (std::size_t at = 0; at + 160 <= s.near.size(); at += 160) {
      // The delay of 60 must match the one on the command line.
      ASSERT_EQ(apm.process(aec, s.far.data() + at, s.near.data() + at, sealed.data() + at, 60), 0);
    }
    apm.destroy(aec);
    ASSERT_EQ(direct.size(), sealed.size());
    EXPECT_TRUE(direct == sealed) << "extended " << extended;
  }
  WebRtc_FreeBuffer(ours);
}

TEST(Apm03Facade, ExportsOnlyApm03Functions) {
  const std::string command = std::string("nm -D --defined-only ") + kst::testing::BuildPath(KST_APM03_LIBRARY);
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    text.erase(text.find_last_not_of("\r\n") + 1);
    // Keeps what follows the last space: "0000 T apm03_aec_free" gives "apm03_aec_free".
    names.push_back(text.substr(text.find_last_of(' ') + 1));
  }
  ASSERT_EQ(pclose(pipe), 0);
  // Order counts as well: nm sorts by name, and the list is in byte order, with vad16 ahead of
  // vad_.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "apm03_aec_create", "apm03_aec_free", "apm03_aec_process", "apm03_aecm_capture",
                       "apm03_aecm_create", "apm03_aecm_free", "apm03_aecm_get_echo_path", "apm03_aecm_render",
                       "apm03_agc_create", "apm03_agc_create_analog", "apm03_agc_free", "apm03_agc_process",
                       "apm03_agc_process_analog", "apm03_chain_capture", "apm03_chain_configure", "apm03_chain_create",
                       "apm03_chain_free", "apm03_chain_render", "apm03_hpf_create", "apm03_hpf_free", "apm03_hpf_process",
                       "apm03_le_create", "apm03_le_free", "apm03_le_process", "apm03_le_rms", "apm03_ns_create",
                       "apm03_ns_free", "apm03_ns_process", "apm03_ns_speech_probability", "apm03_plain_create",
                       "apm03_vad16_create", "apm03_vad16_free", "apm03_vad16_process", "apm03_vad_create",
                       "apm03_vad_free", "apm03_vad_process"}));
}

TEST(Apm03Facade, RejectsUnsupportedRatesAndNullFrames) {
  echo_path::Apm03 apm;
  ASSERT_TRUE(apm.ok()) << apm.error;
  EXPECT_EQ(apm.create(44100, 0), nullptr);
  Apm03Aec* aec = apm.create(16000, 0);
  ASSERT_NE(aec, nullptr);
  int16_t frame[160] = {};
  // Only the far frame is null here, so the -1 comes from that pointer alone.
  EXPECT_EQ(apm.process(aec, nullptr, frame, frame, 0), -1);
  apm.destroy(aec);
}

}  // namespace
