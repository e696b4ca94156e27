/*
 * Exercises Fake_SubSystem, which plays WAV files as microphones and records speakers into WAV
 * files. Most tests use a simulated clock and call the ticker step by hand, so blocks arrive on
 * the test's own thread and their number is exact. Sink receives the blocks, errors, log ids and
 * device changes. The ticker tests at the end use the real clock and thread, which is why Sink
 * locks and waits. A device is added, opened, started, stopped and closed in that order, and the
 * sub-system must be initialised first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "voice/devices/FileDevices.h"
#include "voice/devices/tests/RecordingLog.h"

namespace OVCL {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with everything in it. It is declared before the
// sub-system wherever it is used, so it is destroyed after it and the files outlive the devices
// that use them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/filedevXXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

// Sample i of channel 0 is (i + 1) / 100000, so every frame of the file is recognisable.
void writeWav(const std::string& path, uint32_t rate, uint32_t channels, uint32_t frames) {
  // The widening to size_t comes before the product, which could otherwise overflow 32 bits.
  std::vector<float> samples(size_t{frames} * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) samples[size_t{i} * channels + c] = float(i + 1) / 100000.0f;
  }
  std::vector<void*> ptrs(channels);
  // Each channel starts at its own offset into the interleaved samples and then steps by the
  // number of channels: in stereo, channel 1 reads samples 1, 3, 5 and so on.
  for (uint32_t c = 0; c < channels; ++c) ptrs[c] = samples.data() + c;
  cdsp_channel_buffers d{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, ptrs.data()};
  wav_file f;
  // A failed ASSERT returns from this function only, and it compiles only because the function
  // returns void.
  ASSERT_EQ(wav_open_write_file(&f, path.c_str(), WAV_FLAG_FLOAT, rate, channels, 0, 32), 0);
  ASSERT_EQ(wav_begin_data(&f), 0);
  ASSERT_EQ(wav_write_frames(&f, &d, frames), 0);
  ASSERT_EQ(wav_finish(&f), 0);
  wav_close(&f);
}

// What the owner and the engine-bound device hear.
struct Sink {
  // One entry per callback. Input blocks hold their samples; output blocks are empty and are there
  // to be counted.
  std::vector<std::vector<float>> blocks;
  std::vector<int32_t> errors;
  std::vector<std::string> ownerLogs;
  std::vector<std::pair<int32_t, OVCL_DeviceId>> changes;
  std::mutex lock;
  std::condition_variable changed;
  float outputValue = 0.25f;

  static void Input(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* b, uint32_t frames,
                    void* ctx) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->lock);
    // Copies the samples, since the buffers belong to the caller of the callback. The range starts
    // at channel 0 and covers frames times stride floats, which is 640 for a 20 ms mono block at
    // 32000 Hz.
    s->blocks.emplace_back(b->samples[0], b->samples[0] + size_t{frames} * b->stride);
    s->changed.notify_all();
  }
  static void Output(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* b, uint32_t* frames,
                     void* ctx) {
    auto* s = static_cast<Sink*>(ctx);
    for (uint32_t i = 0; i < *frames * b->stride; ++i) b->samples[0][i] = s->outputValue;
    std::lock_guard<std::mutex> g(s->lock);
    // The empty entry lets Count() and WaitFor() work the same way for outputs as for inputs.
    s->blocks.emplace_back();
    s->changed.notify_all();
  }
  static void Error(int32_t e, void* ctx) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->lock);
    s->errors.push_back(e);
    s->changed.notify_all();
  }
  void WaitForError() {
    std::unique_lock<std::mutex> g(lock);
    // The condition is checked before sleeping, so an error that came before this call is not
    // missed.
    changed.wait(g, [&] { return !errors.empty(); });
  }
  static void Log(const SubSystem::LogRecord* r, void* ctx) {
    static_cast<Sink*>(ctx)->ownerLogs.push_back(r->message_id);
  }
  static void Change(int32_t kind, const OVCL_DeviceId* id, int32_t, void* ctx) {
    static_cast<Sink*>(ctx)->changes.push_back({kind, *id});
  }
  // The last value is the context that comes back to the static callbacks, so this Sink must
  // outlive the streams opened with it.
  SubSystem::StreamCallbacks Stream() { return {&Input, &Output, nullptr, &Error, nullptr, this}; }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return blocks.size();
  }
  // Waits for a total, not for n more blocks: a caller who wants new ones adds n to Count().
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return blocks.size() >= n; });
  }
  bool HasOwnerLog(const std::string& id) const {
    return std::find(ownerLogs.begin(), ownerLogs.end(), id) != ownerLogs.end();
  }
};

// A simulated clock: sleeping moves time on.
struct ManualTime {
  int64_t now = 100000;
  Fake_SubSystem::Clock Clock() {
    // Both functions capture this object, so it must outlive the sub-system that holds the clock.
    return {[this] { return now; }, [this](int64_t ms) { now += ms; }, true};
  }
};

// Gives each test an initialised sub-system on simulated time, with an owner that records logs and
// device changes. The helpers below cover the usual steps of adding an input file, opening it and
// letting time pass.
class FileDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SubSystem::OwnerCallbacks owner = {&Sink::Log, &Sink::Change, nullptr, nullptr, &sink};
    ASSERT_EQ(subsystem.Initialize(1, 0, &log, &owner), 0);
  }
  // Writes a mono file and adds it as an input. Within one test each device needs its own file
  // name, because adding a path again returns the device that already has it. The checks are
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  OVCL_DeviceId AddInput(uint32_t rate, uint32_t frames, int32_t repeat, const std::string& name = "in.wav") {
    writeWav(dir / name, rate, 1, frames);
    OVCL_DeviceId id = {};
    EXPECT_EQ(subsystem.AddFileInputDevice(&id, "mic", dir / name, repeat), 0);
    return id;
  }
  SubSystem::DeviceHandle OpenInput(const OVCL_DeviceId& id, uint32_t rate) {
    SubSystem::DeviceParams p = {};
    p.sample_rate = rate;
    p.channels = 1;
    auto cb = sink.Stream();
    SubSystem::DeviceHandle h = nullptr;
    EXPECT_EQ(subsystem.OpenInputDevice(&id, p, &cb, &h), 0);
    return h;
  }
  // Runs ticker steps until the simulated clock has passed `ms` more milliseconds.
  void Run(int64_t ms) {
    // Simulated time moves on only when a ticker step sleeps, so this loop is what delivers the
    // blocks.
    const int64_t end = time.now + ms;
    while (time.now < end) subsystem.TickerStep();
  }

  // Members are destroyed in reverse order, so the sub-system goes first while its clock, sink,
  // log and files still exist. Keep it last.
  TempDir dir;
  RecordingLog log;
  Sink sink;
  ManualTime time;
  Fake_SubSystem subsystem{time.Clock()};
};

TEST_F(FileDevicesTest, AddingInputFiles) {
  // An input file must be mono, so this one is refused.
  writeWav(dir / "stereo.wav", 48000, 2, 960);
  // 912 frames at 48000 Hz are 19 ms, just under the 20 ms block that a file must fill. The 960
  // frames of the next file are exactly one block and are accepted.
  writeWav(dir / "short.wav", 48000, 1, 912);
  writeWav(dir / "exact.wav", 48000, 1, 960);
  OVCL_DeviceId id = {};
  EXPECT_EQ(subsystem.AddFileInputDevice(&id, "s", dir / "stereo.wav", 1), SubSystem::DeviceFailed);
  EXPECT_TRUE(log.Has("CLFAKE25"));
  EXPECT_EQ(subsystem.AddFileInputDevice(&id, "s", dir / "short.wav", 1), SubSystem::DeviceFailed);
  EXPECT_TRUE(log.Has("CLFAKE26"));
  EXPECT_EQ(subsystem.AddFileInputDevice(&id, "s", dir / "missing.wav", 1), SubSystem::IOError);
  // A failed add must not announce a device to the owner.
  EXPECT_TRUE(sink.changes.empty());

  OVCL_DeviceId first = {};
  ASSERT_EQ(subsystem.AddFileInputDevice(&first, "first", dir / "exact.wav", 1), 0);
  // The escape ends at the F, which is no octal digit, so the text is byte 1 followed by the five
  // letters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.bytes), 6), std::string("\1FAKEI"));
  ASSERT_EQ(sink.changes.size(), 1u);
  EXPECT_EQ(sink.changes[0].first, OVCL_DEVICE_CHANGE_ADDED);

  OVCL_DeviceId again = {};
  // Adding the same path again updates the existing device: the id stays, the name changes, and
  // the owner hears of no second arrival.
  ASSERT_EQ(subsystem.AddFileInputDevice(&again, "renamed", dir / "exact.wav", -1), 0);
  EXPECT_FALSE(again != first);
  EXPECT_TRUE(log.Has("CLFAKE28"));
  EXPECT_EQ(sink.changes.size(), 1u);
  SubSystem::SSDevice d;
  ASSERT_EQ(subsystem.GetDevice(&first, d), 0);
  EXPECT_STREQ(d.ovcl_device.name, "renamed");
  EXPECT_EQ(d.supported_sample_rates, std::vector<uint32_t>{48000});
  EXPECT_EQ(d.ovcl_device.direction, uint32_t(OVCL_DIRECTION_INPUT));
  uint32_t count = 0;
  // Without a buffer the call still reports how many entries there are.
  EXPECT_EQ(subsystem.GetDeviceList(nullptr, &count), SubSystem::MoreData);
  EXPECT_EQ(count, 1u);

  // This path already belongs to an input device, and the output is refused.
  EXPECT_EQ(subsystem.AddFileOutputDevice(&id, "o", dir / "exact.wav"), SubSystem::InsufficientResources);
  EXPECT_TRUE(log.Has("CLFAKE31"));

  EXPECT_EQ(subsystem.RemoveDevice(&first), 0);
  EXPECT_EQ(sink.changes.back().first, OVCL_DEVICE_CHANGE_REMOVED);
  EXPECT_EQ(subsystem.RemoveDevice(&first), SubSystem::UnknownDevice);
  EXPECT_FALSE(subsystem.HasDevice(&first));
}

TEST_F(FileDevicesTest, OpenRatesAndStates) {
  OVCL_DeviceId in = AddInput(48000, 960, 1);
  // The first device number is eighteen zeros.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.bytes) + 6, 18), std::string(18, '0'));
  OVCL_DeviceId out = {};
  ASSERT_EQ(subsystem.AddFileOutputDevice(&out, "speaker", dir / "out.wav"), 0);

  SubSystem::DeviceParams p = {};
  // The file was written at 48000 Hz, and an input opens at its file's own rate with no
  // conversion.
  p.sample_rate = 44100;
  p.channels = 1;
  auto cb = sink.Stream();
  SubSystem::DeviceHandle h = nullptr;
  EXPECT_EQ(subsystem.OpenInputDevice(&in, p, &cb, &h), SubSystem::DeviceFailed);
  EXPECT_TRUE(log.Has("CLFAKE11", "InvalidSampleRate"));
  p.sample_rate = 16000;
  EXPECT_EQ(subsystem.OpenOutputDevice(&out, p, &cb, &h), SubSystem::DeviceFailed);
  EXPECT_TRUE(log.Has("CLFAKE13", "InvalidSampleRate"));
  // Each id opens only in its own direction.
  EXPECT_EQ(subsystem.OpenOutputDevice(&in, p, &cb, &h), SubSystem::UnknownDevice);

  h = OpenInput(in, 48000);
  EXPECT_EQ(subsystem.StartDevice(h), 0);
  // A second start succeeds and only leaves a message, and the second stop below behaves the same
  // way.
  EXPECT_EQ(subsystem.StartDevice(h), 0);
  EXPECT_TRUE(log.Has("CLFAKE16"));
  EXPECT_EQ(subsystem.StopDevice(h), 0);
  EXPECT_EQ(subsystem.StopDevice(h), 0);
  EXPECT_TRUE(log.Has("CLFAKE20"));
  EXPECT_EQ(subsystem.CloseDevice(h), 0);
  int stranger = 0;
  // An address the sub-system never gave out gets the same answer as null.
  EXPECT_EQ(subsystem.StartDevice(&stranger), SubSystem::UnknownDevice);
  EXPECT_EQ(subsystem.CloseDevice(nullptr), SubSystem::UnknownDevice);
}

TEST_F(FileDevicesTest, OneSecondGivesFiftyBlocksOfTheFile) {
  OVCL_DeviceId in = AddInput(32000, 32000, 1);
  SubSystem::DeviceHandle h = OpenInput(in, 32000);
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  // The first block is due at the start itself, so the due times are 0, 20, up to 980 ms, which
  // makes 50. Ending at 990 keeps the limit between two due times.
  Run(990);
  ASSERT_EQ(sink.blocks.size(), 50u);
  for (size_t b = 0; b < 50; ++b) {
    ASSERT_EQ(sink.blocks[b].size(), 640u);
    // Block 1 starts at frame 640, whose sample is 641 / 100000. A skipped or repeated frame would
    // shift this value.
    EXPECT_FLOAT_EQ(sink.blocks[b][0], float(b * 640 + 1) / 100000.0f) << b;
    EXPECT_FLOAT_EQ(sink.blocks[b][639], float(b * 640 + 640) / 100000.0f) << b;
  }
  EXPECT_EQ(subsystem.CloseDevice(h), 0);
}

TEST_F(FileDevicesTest, RepeatCounts) {
  struct Row {
    // -1 repeats without end, 0 plays nothing and delivers silence, and a positive number is the
    // count of plays.
    int32_t repeat;
    // Long enough to show when delivery ends: 90 ms has room for five blocks, but one play gives
    // two and two plays give three.
    int64_t runMs;
    size_t blocks;
    float firstSample[4];  // of each delivered block, 0 for silence
  } rows[] = {
      // 30 ms: the partial last block is never delivered; the start comes again.
      {-1, 70, 4, {1e-5f, 1e-5f, 1e-5f, 1e-5f}},
      {0, 50, 3, {0, 0, 0, 0}},
      // The last play's wrap delivers the start once more, then the device goes quiet.
      {1, 90, 2, {1e-5f, 1e-5f, 0, 0}},
      {2, 90, 3, {1e-5f, 1e-5f, 1e-5f, 0}},
  };
  int n = 0;
  for (const Row& r : rows) {
    sink.blocks.clear();
    // A new name for each row, since the same path would lead back to the device of the row
    // before.
    OVCL_DeviceId in = AddInput(32000, 960, r.repeat, "r" + std::to_string(n++) + ".wav");
    SubSystem::DeviceHandle h = OpenInput(in, 32000);
    ASSERT_EQ(subsystem.StartDevice(h), 0);
    Run(r.runMs);
    ASSERT_EQ(sink.blocks.size(), r.blocks) << r.repeat;
    for (size_t b = 0; b < r.blocks; ++b) EXPECT_FLOAT_EQ(sink.blocks[b][0], r.firstSample[b]) << r.repeat;
    EXPECT_EQ(subsystem.CloseDevice(h), 0);
  }
}

TEST_F(FileDevicesTest, ALongSuspendResynchronisesWithoutABurst) {
  OVCL_DeviceId in = AddInput(32000, 32000, -1);
  SubSystem::DeviceHandle h = OpenInput(in, 32000);
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  Run(40);
  size_t before = sink.blocks.size();
  time.now += 5000;  // the process was suspended
  subsystem.TickerStep();
  EXPECT_TRUE(sink.HasOwnerLog("CLFAKE04"));
  // The 5000 ms gap spans 250 blocks of 20 ms. Catching up on them would flood the callback, so at
  // most one may arrive.
  EXPECT_LE(sink.blocks.size(), before + 1);
  EXPECT_EQ(subsystem.CloseDevice(h), 0);
}

TEST_F(FileDevicesTest, OutputWritesWhatItsCallbackGave) {
  OVCL_DeviceId out = {};
  const std::string path = dir / "out.wav";
  ASSERT_EQ(subsystem.AddFileOutputDevice(&out, "speaker", path), 0);
  SubSystem::DeviceParams p = {};
  p.sample_rate = 32000;
  p.channels = 1;
  auto cb = sink.Stream();
  SubSystem::DeviceHandle h = nullptr;
  ASSERT_EQ(subsystem.OpenOutputDevice(&out, p, &cb, &h), 0);
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  Run(990);
  // Closes the device while it is still running, with no stop before it. The file is read back
  // only after this call.
  ASSERT_EQ(subsystem.CloseDevice(h), 0);
  ASSERT_EQ(sink.blocks.size(), 50u);

  wav_file f;
  ASSERT_GE(wav_open_read_file(&f, path.c_str(), nullptr), 0);
  EXPECT_EQ(f.format.sample_rate, 32000u);
  EXPECT_EQ(f.format.channels, 1u);
  EXPECT_TRUE(f.flags & WAV_FLAG_FLOAT);
  // 50 blocks of 640 frames: nothing is lost at the start or at the close.
  ASSERT_EQ(wav_frame_count(&f), 32000u);
  std::vector<float> back(32000);
  void* ptr = back.data();
  cdsp_channel_buffers d{1, 1, CDSP_SAMPLE_FLOAT32_RAW, &ptr};
  uint32_t got = 0;
  EXPECT_EQ(wav_read_frames(&f, &d, 32000, &got), 0);
  wav_close(&f);
  for (float v : back) ASSERT_FLOAT_EQ(v, 0.25f);
  // With this variable set, the recording is copied to the directory it names before the temporary
  // one is deleted.
  if (const char* keep = std::getenv("KST_VOICE_KEEP"))
    fs::copy_file(path, std::string(keep) + "/out.wav", fs::copy_options::overwrite_existing);
}

TEST_F(FileDevicesTest, StateText) {
  OVCL_DeviceId in = AddInput(32000, 640, 1);
  // The device is opened but not started, which is why the text below shows it as not running.
  SubSystem::DeviceHandle h = OpenInput(in, 32000);
  std::string text = subsystem.StateText();
  EXPECT_NE(text.find("Available devices:\n\tDevice name: mic\n\tDirection1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tsupported sample rates: 32000 \n\tsupported format: 0\n"), std::string::npos);
  EXPECT_NE(text.find("Opened devices:\n\tDevice Name: mic\n"), std::string::npos);
  EXPECT_NE(text.find("\tIsRunning: False\n\t\tIsInError: False\n\n"), std::string::npos);
  EXPECT_EQ(subsystem.CloseDevice(h), 0);
}

// Frame 0's due time puts recordings of separate processes on one time line: the start of an
// output, the start of an input less what it read before a restart, the block of a wrap.
TEST_F(FileDevicesTest, FrameZeroIsWhenTheFilesFirstFrameWasDue) {
  OVCL_DeviceId in = AddInput(32000, 32000, -1);
  SubSystem::DeviceHandle h = OpenInput(in, 32000);
  auto* device = static_cast<FakeDevice*>(h);
  // -1 means that no frame has been due yet, and the state text then leaves the line out.
  EXPECT_EQ(device->FrameZeroMs(), -1);
  EXPECT_EQ(subsystem.StateText().find("Frame 0 due at"), std::string::npos);
  const int64_t started = time.now;
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  EXPECT_EQ(device->FrameZeroMs(), started);
  Run(90);
  // The number of blocks the file has moved on, at 20 ms each; the restart continues from there.
  const auto read = static_cast<int64_t>(sink.blocks.size());
  ASSERT_GT(read, 0);
  ASSERT_EQ(subsystem.StopDevice(h), 0);
  time.now += 1000;
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  // The pause of 1000 ms does not count. With five blocks read, frame 0 lies 100 ms before the
  // restart, as if the file had played without a gap.
  EXPECT_EQ(device->FrameZeroMs(), time.now - 20 * read);
  EXPECT_EQ(subsystem.CloseDevice(h), 0);

  // 30 ms of file: the second block is the wrap, frame 0 again.
  sink.blocks.clear();
  OVCL_DeviceId shortFile = AddInput(32000, 960, -1, "short.wav");
  h = OpenInput(shortFile, 32000);
  const int64_t wrapStart = time.now;
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  Run(30);
  ASSERT_EQ(sink.blocks.size(), 2u);
  // The wrap block falls due one 20 ms period after the start.
  EXPECT_EQ(static_cast<FakeDevice*>(h)->FrameZeroMs(), wrapStart + 20);
  EXPECT_EQ(subsystem.CloseDevice(h), 0);

  OVCL_DeviceId out = {};
  ASSERT_EQ(subsystem.AddFileOutputDevice(&out, "speaker", dir / "out.wav"), 0);
  SubSystem::DeviceParams p = {};
  p.sample_rate = 32000;
  p.channels = 1;
  auto cb = sink.Stream();
  ASSERT_EQ(subsystem.OpenOutputDevice(&out, p, &cb, &h), 0);
  const int64_t outputStart = time.now;
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  Run(50);
  EXPECT_EQ(static_cast<FakeDevice*>(h)->FrameZeroMs(), outputStart);
  EXPECT_NE(subsystem.StateText().find("\tFrame 0 due at: " + std::to_string(outputStart) + " ms monotonic\n"),
            std::string::npos);
  EXPECT_EQ(subsystem.CloseDevice(h), 0);
}

TEST_F(FileDevicesTest, AFileThatVanishesFailsItsDevice) {
  OVCL_DeviceId in = AddInput(32000, 32000, -1);
  SubSystem::DeviceHandle h = OpenInput(in, 32000);
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  Run(40);
  // Empties the file under the running device, so a later read finds no data.
  fs::resize_file(dir / "in.wav", 0);
  Run(1000);
  // The 1000 ms hold fifty periods, yet the error comes exactly once, because the failed device is
  // no longer served.
  EXPECT_EQ(sink.errors, std::vector<int32_t>{SubSystem::DeviceFailed});
  EXPECT_TRUE(sink.HasOwnerLog("CLFAKE06"));
  EXPECT_TRUE(log.Has("OVCLFILEDEV09"));
  // Out of the running set: the stop finds it there no more, and the device is in error.
  EXPECT_EQ(subsystem.StopDevice(h), 0);
  EXPECT_TRUE(log.Has("CLFAKE21"));
  EXPECT_NE(subsystem.StateText().find("IsInError: True"), std::string::npos);
  EXPECT_EQ(subsystem.CloseDevice(h), 0);
}

// The real ticker on the monotonic clock: it runs only while a device does.
TEST(FileDevicesTickerTest, TheLastStopEndsTheTickerAndAStartRestartsIt) {
  TempDir dir;
  writeWav(dir / "in.wav", 32000, 1, 640);
  RecordingLog log;
  Sink sink;
  // Without a clock argument the sub-system uses real time and its own thread, so Sink is now
  // called from another thread. It is declared after the log and the sink and is therefore
  // destroyed before them.
  Fake_SubSystem subsystem;
  SubSystem::OwnerCallbacks owner = {&Sink::Log, &Sink::Change, nullptr, nullptr, &sink};
  ASSERT_EQ(subsystem.Initialize(1, 0, &log, &owner), 0);
  // A second call is refused, and the devices added below still work.
  EXPECT_EQ(subsystem.Initialize(1, 0, &log, &owner), SubSystem::AlreadyInitialized);
  OVCL_DeviceId id = {};
  ASSERT_EQ(subsystem.AddFileInputDevice(&id, "mic", dir / "in.wav", -1), 0);
  SubSystem::DeviceParams p = {};
  p.sample_rate = 32000;
  p.channels = 1;
  auto cb = sink.Stream();
  SubSystem::DeviceHandle h = nullptr;
  ASSERT_EQ(subsystem.OpenInputDevice(&id, p, &cb, &h), 0);

  ASSERT_EQ(subsystem.StartDevice(h), 0);
  EXPECT_TRUE(subsystem.TickerRunning());
  sink.WaitFor(3);
  ASSERT_EQ(subsystem.StopDevice(h), 0);
  // The ticker has already ended when StopDevice returns, so no block can slip in before the count
  // below is taken.
  EXPECT_FALSE(subsystem.TickerRunning());
  const size_t stopped = sink.Count();
  ASSERT_EQ(subsystem.StartDevice(h), 0);
  EXPECT_TRUE(subsystem.TickerRunning());
  // Two blocks beyond the count at the stop can only come from the restarted ticker.
  sink.WaitFor(stopped + 2);
  EXPECT_GE(subsystem.Period(), 5);
  EXPECT_LE(subsystem.Period(), 10);
  // Destroyed while running: shut down and joined on the way.
}

// A ticker can also end because its last device failed, without a stop. The next start has to
// notice this and bring up a new one, or the second device would stay silent.
TEST(FileDevicesTickerTest, ATickerThatLostEveryDeviceStartsAgain) {
  TempDir dir;
  writeWav(dir / "a.wav", 32000, 1, 32000);
  // 640 frames are a single block at 32000 Hz, and -1 repeats it, so this device can deliver for
  // as long as the test waits.
  writeWav(dir / "b.wav", 32000, 1, 640);
  RecordingLog log;
  Sink sink;
  Fake_SubSystem subsystem;
  SubSystem::OwnerCallbacks owner = {&Sink::Log, &Sink::Change, nullptr, nullptr, &sink};
  ASSERT_EQ(subsystem.Initialize(1, 0, &log, &owner), 0);
  OVCL_DeviceId a = {}, b = {};
  ASSERT_EQ(subsystem.AddFileInputDevice(&a, "a", dir / "a.wav", -1), 0);
  ASSERT_EQ(subsystem.AddFileInputDevice(&b, "b", dir / "b.wav", -1), 0);
  SubSystem::DeviceParams p = {};
  p.sample_rate = 32000;
  p.channels = 1;
  auto cb = sink.Stream();
  SubSystem::DeviceHandle ha = nullptr, hb = nullptr;
  ASSERT_EQ(subsystem.OpenInputDevice(&a, p, &cb, &ha), 0);
  ASSERT_EQ(subsystem.OpenInputDevice(&b, p, &cb, &hb), 0);
  ASSERT_EQ(subsystem.StartDevice(ha), 0);
  // Makes sure the first device is really running before its file is emptied.
  sink.WaitFor(1);
  fs::resize_file(dir / "a.wav", 0);
  // Waits for the error itself instead of a fixed time, so the start below comes after the
  // failure.
  sink.WaitForError();
  // The failed device left the running set, so the ticker ends; a new start brings it back.
  ASSERT_EQ(subsystem.StartDevice(hb), 0);
  // Taken after the failure of the first device, so the two further blocks come from the second
  // one.
  const size_t now = sink.Count();
  sink.WaitFor(now + 2);
}

}  // namespace
}  // namespace OVCL
