/*
 * Checks what the audio processing module writes to its debug recording. The tests start a
 * recording in a folder of their own, pass frames through a module built of recording components,
 * stop it and read audioproc.dat back record by record. Parsed events are compared with the frames
 * and settings that went in, and one test also has the protoc program decode the raw bytes. The
 * remaining tests cover failed frames, the answers to start and stop, and names at the length
 * limit.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/audio_processing/debug.pb.h"
#include "audio/system_wrappers/tests/TraceLines.h"
#include "audio/audio_processing/tests/recording_components.h"

namespace webrtc::test {
namespace {

namespace fs = std::filesystem;

// The records of an "audioproc.dat": each a 4-byte little-endian size and the encoded event.
std::vector<std::string> ReadRecords(const fs::path& file) {
  // Cuts the file into undecoded records, so that the tests can count them, parse them or hand the
  // same bytes to protoc.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> records;
  for (std::size_t at = 0; at < bytes.size();) {
    EXPECT_LE(at + 4, bytes.size());
    // EXPECT_LE only notes the failure and goes on, so the loop has to be left here before the
    // length bytes are read past the end.
    if (at + 4 > bytes.size()) break;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Built from single bytes, so the result does not depend on the host's byte order. The top
    // byte is widened first, since shifting a value of 128 or more by 24 would not fit an int.
    const std::size_t size = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
    EXPECT_LE(at + 4 + size, bytes.size());
    // A record cut short is kept with the bytes there are; at then passes the end and the loop
    // stops.
    records.push_back(bytes.substr(at + 4, size));
    at += 4 + size;
  }
  return records;
}

// The record as protoc's own decoder prints it, against the record format's .proto.
std::string ProtocDecode(const fs::path& dir, const std::string& record) {
  // Goes through a file because the shell command takes the record from standard input. The
  // unnamed stream is closed at the end of its statement, so the bytes are on disk before protoc
  // starts.
  const fs::path input = dir / "record.bin";
  std::ofstream(input, std::ios::binary) << record;
  // The variable has to name the root of the source tree, under which debug.proto is found; protoc
  // itself must be on the path.
  const std::string source = std::getenv("KST_SOURCE_DIR");
  const std::string command = "protoc --decode=webrtc.audioproc.Event -I" + source + "/audio/audio_processing " + source +
                              "/audio/audio_processing/debug.proto < " + input.string();
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    // A non-zero status, from protoc or from a shell that cannot find it, fails the test and shows
    // the command.
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return text;
}

// Gives each test an empty folder and a fresh module. log_ is declared before apm_ and so outlives
// it, which matters because the module's components write to the log.
class AudioProcLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side out of each other's folders.
    dir_ = fs::temp_directory_path() / ("audioproc_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The slash is needed because the recording's file name is appended to the prefix as it
    // stands.
    prefix_ = dir_.string() + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string prefix_;
  StepLog log_;
  std::unique_ptr<AudioProcessingImpl> apm_ = MakeRecordingModule(log_);
};

// Expects eleven records: one INIT from the start, one from Initialize(), three far frames, and
// two for each of three microphone frames, one before processing and one after.
TEST_F(AudioProcLoggingTest, RecordsInitReverseAndBothHalvesOfEachCaptureFrame) {
  apm_->high_pass_filter()->Enable(true);
  // Set before the start so that both INIT records carry the two channels, and so that the stereo
  // far frames below are accepted.
  ASSERT_EQ(apm_->set_num_reverse_channels(2), 0);
  apm_->echo_cancellation()->set_device_sample_rate_hz(44100);
  ASSERT_EQ(apm_->StartDebugRecording(prefix_.c_str()), 0);
  ASSERT_EQ(apm_->Initialize(), 0);
  for (int i = 0; i < 3; ++i) {
    AudioFrame far = MakeFrame(16000, 2, static_cast<std::int16_t>(i));
    far.timestamp = 1000 + i;
    far.energy = 7;
    far.vad_activity = AudioFrame::kVadActive;
    far.speech_type = AudioFrame::kCNG;
    ASSERT_EQ(apm_->AnalyzeReverseStream(&far), 0);
  }
  for (int i = 0; i < 3; ++i) {
    // Every value differs per frame or per field, so a record out of order or a swapped field
    // shows up.
    AudioFrame near = MakeFrame(16000, 1, static_cast<std::int16_t>(10 * i));
    near.timestamp = 2000 + i;
    near.speech_type = AudioFrame::kNormalSpeech;
    near.energy = 99;
    near.vad_activity = AudioFrame::kVadPassive;
    apm_->set_stream_delay_ms(30 + i);
    apm_->echo_cancellation()->set_stream_drift_samples(-i);
    apm_->gain_control()->set_stream_analog_level(100 + i);
    ASSERT_EQ(apm_->ProcessStream(&near), 0);
  }
  ASSERT_EQ(apm_->StopDebugRecording(), 0);

  const auto records = ReadRecords(dir_ / "audioproc.dat");
  ASSERT_EQ(records.size(), 2u + 3u + 6u);
  std::vector<audioproc::Event> events(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_TRUE(events[i].ParseFromString(records[i])) << i;

  for (int i : {0, 1}) {
    ASSERT_EQ(events[i].type(), audioproc::Event::INIT);
    const auto& init = events[i].init();
    EXPECT_EQ(init.sample_rate(), 16000);
    EXPECT_EQ(init.device_sample_rate(), 44100);
    EXPECT_EQ(init.num_input_channels(), 1);
    EXPECT_EQ(init.num_output_channels(), 1);
    EXPECT_EQ(init.num_reverse_channels(), 2);
  }
  for (int i = 0; i < 3; ++i) {
    const auto& event = events[2 + i];
    ASSERT_EQ(event.type(), audioproc::Event::REVERSE_STREAM);
    // MakeFrame gives the same samples for the same arguments, so the expected audio is rebuilt
    // here. 160 samples in 2 channels of 2 bytes make the 640 bytes.
    const AudioFrame far = MakeFrame(16000, 2, static_cast<std::int16_t>(i));
    EXPECT_EQ(event.reverse_stream().data(), std::string(reinterpret_cast<const char*>(far.data), 640));
    EXPECT_EQ(event.reverse_stream().timestamp(), 1000u + i);
    EXPECT_EQ(event.reverse_stream().energy(), 7u);
    EXPECT_EQ(event.reverse_stream().vad_activity(), 0u);
    EXPECT_EQ(event.reverse_stream().speech_type(), 2u);
  }
  for (int i = 0; i < 3; ++i) {
    // The pairs follow the 2 INIT and 3 far records: frame 0 is at 5 and 6, frame 2 at 9 and 10.
    const auto& input = events[5 + 2 * i];
    const auto& output = events[6 + 2 * i];
    ASSERT_EQ(input.type(), audioproc::Event::STREAM);
    ASSERT_EQ(output.type(), audioproc::Event::STREAM);
    const AudioFrame near = MakeFrame(16000, 1, static_cast<std::int16_t>(10 * i));
    const std::string bytes(reinterpret_cast<const char*>(near.data), 320);
    EXPECT_EQ(input.stream().input_data(), bytes);
    EXPECT_FALSE(input.stream().has_output_data());
    EXPECT_EQ(input.stream().delay(), 30 + i);
    EXPECT_EQ(input.stream().drift(), -i);
    EXPECT_EQ(input.stream().level(), 100 + i);
    EXPECT_EQ(input.stream().timestamp(), 2000u + i);
    // The fields are divided between the halves: speech type, delay, drift and level go with the
    // input, energy and voice activity with the output.
    EXPECT_TRUE(input.stream().has_speech_type());
    EXPECT_FALSE(input.stream().has_energy());
    EXPECT_EQ(output.stream().output_data(), bytes);  // every component passes the audio through
    EXPECT_FALSE(output.stream().has_input_data());
    EXPECT_EQ(output.stream().energy(), 99u);
    EXPECT_EQ(output.stream().vad_activity(), 1u);
    EXPECT_FALSE(output.stream().has_delay());
  }

  // protoc reads the same bytes as the same messages.
  EXPECT_EQ(ProtocDecode(dir_, records[0]),
            "type: INIT\ninit {\n  sample_rate: 16000\n  device_sample_rate: 44100\n  num_input_channels: 1\n"
            "  num_output_channels: 1\n  num_reverse_channels: 2\n}\n");
  // Record 6 is the output half of the first microphone frame. Its text also holds the audio, so
  // only parts of it are looked for.
  const std::string output_text = ProtocDecode(dir_, records[6]);
  EXPECT_NE(output_text.find("type: STREAM"), std::string::npos) << output_text;
  EXPECT_NE(output_text.find("energy: 99"), std::string::npos) << output_text;
}

// The input half is written before the chain runs and the output half only after it succeeds, so a
// frame that fails midway leaves one record. Frames refused for their rate leave none.
TEST_F(AudioProcLoggingTest, FailedOrRefusedFramesLeaveOnlyWhatWasAccepted) {
  EnableAll(*apm_);
  ASSERT_EQ(apm_->Initialize(), 0);
  ASSERT_EQ(apm_->StartDebugRecording(prefix_.c_str()), 0);
  log_.fail_at = "aec.process";
  AudioFrame frame = MakeFrame(16000, 1);
  EXPECT_EQ(apm_->ProcessStream(&frame), -1);
  AudioFrame wrong = MakeFrame(8000, 1);
  EXPECT_EQ(apm_->ProcessStream(&wrong), -7);
  EXPECT_EQ(apm_->AnalyzeReverseStream(&wrong), -7);
  ASSERT_EQ(apm_->StopDebugRecording(), 0);

  const auto records = ReadRecords(dir_ / "audioproc.dat");
  // The start's INIT and the failed frame's input; Initialize() ran before the start and is not
  // recorded.
  ASSERT_EQ(records.size(), 2u);
  audioproc::Event event;
  ASSERT_TRUE(event.ParseFromString(records[1]));
  EXPECT_EQ(event.type(), audioproc::Event::STREAM);
  EXPECT_TRUE(event.stream().has_input_data());
  EXPECT_FALSE(event.stream().has_output_data());
}

// A null name gives -5 and a file that cannot be opened gives -10, while stopping with nothing
// open counts as success.
TEST_F(AudioProcLoggingTest, StartAndStopAnswers) {
  EXPECT_EQ(apm_->StopDebugRecording(), 0) << "nothing open";
  EXPECT_EQ(apm_->StartDebugRecording(nullptr), -5);
  EXPECT_EQ(apm_->StartDebugRecording((prefix_ + "missing/").c_str()), -10);

  ASSERT_EQ(apm_->StartDebugRecording(prefix_.c_str()), 0);
  // A name of 1024 characters or more is refused and the running recording goes on.
  const std::string long_prefix = prefix_ + std::string(1024 - prefix_.size() - 13, 'a');
  // The 13 characters are those of audioproc.dat. With a prefix of 40 characters, 971 letters are
  // added to reach 1024 in all.
  EXPECT_EQ(long_prefix.size() + 13, 1024u);
  EXPECT_EQ(apm_->StartDebugRecording(long_prefix.c_str()), -10);
  EXPECT_EQ(apm_->StartDebugRecording((prefix_ + std::string(5000, 'b')).c_str()), -10);
  AudioFrame frame = MakeFrame(16000, 1);
  ASSERT_EQ(apm_->AnalyzeReverseStream(&frame), 0);
  ASSERT_EQ(apm_->StopDebugRecording(), 0);
  // The INIT and the far frame: the refused starts neither closed the file nor added to it.
  EXPECT_EQ(ReadRecords(dir_ / "audioproc.dat").size(), 2u);

  // A new start writes the file from its beginning.
  ASSERT_EQ(apm_->StartDebugRecording(prefix_.c_str()), 0);
  ASSERT_EQ(apm_->StartDebugRecording(prefix_.c_str()), 0);
  apm_.reset();  // the destructor stops the recording
  // Each start writes an INIT, but the second one emptied the file first, so a single record is
  // left.
  EXPECT_EQ(ReadRecords(dir_ / "audioproc.dat").size(), 1u);
}

// Names from 1024 characters on cannot be opened; only those above 1024 are also called too long.
TEST_F(AudioProcLoggingTest, OverlongNamesAreTooLongOnlyAbove1024Characters) {
  TraceLines trace;
  Trace::CreateTrace();
  Trace::SetLevelFilter(kTraceAll);
  Trace::SetTraceCallback(&trace);
  // All three lengths fail to open, 1023 too, because the run of letters alone exceeds the 255
  // bytes common file systems allow for one name. The traces are what tells the cases apart.
  const struct {
    std::size_t length;
    bool too_long;
  } cases[] = {{1023, false}, {1024, false}, {1025, true}};
  for (const auto& c : cases) {
    // Cleared for each case, so that the counts below belong to one start.
    trace.clear();
    const std::string prefix = prefix_ + std::string(c.length - prefix_.size() - 13, 'a');
    EXPECT_EQ(apm_->StartDebugRecording(prefix.c_str()), -10) << c.length;
    EXPECT_EQ(trace.find("AudioProcLogging::StartRecording() cannot open audio logfile as string size is larger than "
                         "max supported (1024 bytes) filename: ")
                  .size(),
              c.too_long ? 1u : 0u)
        << c.length;
    // Being too long does not end the attempt: the opening line and the failure line are traced in
    // all cases.
    EXPECT_EQ(trace.find("AudioProcLogging::StartRecording() opening audio debug log ").size(), 1u) << c.length;
    // Trace lines are bounded, so the long name itself is cut.
    EXPECT_EQ(trace.find("AudioProcLogging::StartRecording() cannot open audio logfile. OpenFile() returned error. "
                         "filename: ")
                  .size(),
              1u)
        << c.length;
  }
  // The callback object is local and must be unhooked before it goes away; the filter is put back
  // for the tests that follow.
  Trace::RemoveTraceCallback(&trace);
  Trace::SetLevelFilter(kTraceDefault);
  Trace::ReturnTrace();
}

}  // namespace
}  // namespace webrtc::test
