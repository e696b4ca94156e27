/*
 * Checks the device manager through its result codes, its log lines and the length of its task
 * queue, mostly on the rig's scripted sub-system. Many manager calls only queue a task, so tests
 * look at the pending count first and then let rig.Serve() run the work on the test's own thread.
 * The client tests share a fixture that keeps the clients alive until the manager has stopped. One
 * test instead runs real file devices with the queue served in the background, and waits on engine
 * progress rather than on served tasks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ManagerRig.h"
#include "Filum/Util/Timer.h"
#include "voice/client/Client.h"
#include "voice/client/NetworkThread.h"
#include "voice/engine/conference.h"
#include "voice/engine/engine.h"
#include "voice/engine/pool.h"
#include "voice/engine/wav_file.h"

namespace OVCL::testing {
namespace {

// ---- Lifecycle.

TEST(DeviceManagerLifecycle, InitializeResults) {
  // With override true the rig's own sub-system is used and subsystemError is what its
  // initialisation reports; with false the manager has to choose by kind. For example, kind 9
  // without an override gives result 2 and an OVCLDM005 line containing "(9)".
  struct Case {
    const char* name;
    uint32_t kind;
    bool override;
    int32_t subsystemError;
    int32_t result;
    const char* id;
    const char* text;
  } cases[] = {
      {"override", 0, true, SubSystem::NoError, 0, "OVCLDM001", ""},
      {"coreaudio", OVCL_AUDIO_SUBSYSTEM_COREAUDIO, false, 0, 9, "OVCLDM006", "OVCL_AUDIO_SUBSYSTEM_COREAUDIO"},
      {"pulseaudio", OVCL_AUDIO_SUBSYSTEM_PULSEAUDIO, false, 0, 9, "OVCLDM006", "PULSEAUDIO"},
      {"unknown kind", 9, false, 0, 2, "OVCLDM005", "(9)"},
      {"unavailable", 0, true, SubSystem::AudioUnavailable, 11, "OVCLDM007", ""},
      {"permissions", 0, true, SubSystem::InsufficientPermissions, 13, "OVCLDM007", ""},
      {"options", 0, true, SubSystem::OptionsRequired, 12, "OVCLDM007", ""},
      {"device failed", 0, true, SubSystem::DeviceFailed, 3, "OVCLDM007", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    rig.config.subsystem = c.kind;
    if (!c.override) rig.options.subsystem_override = nullptr;
    rig.subsystem->initResult = c.subsystemError;
    EXPECT_EQ(rig.Init(), c.result);
    EXPECT_TRUE(rig.Logged(c.id, c.text));
    // Every failure must leave the manager uninitialised and without an engine, so both checks
    // follow from the result being 0.
    EXPECT_EQ(rig.manager.initialized.load(), c.result == 0);
    EXPECT_EQ(rig.manager.GetEngine() != nullptr, c.result == 0);
  }
}

TEST(DeviceManagerLifecycle, SecondInitializeAndEarlyShutdown) {
  ManagerRig rig;
  rig.manager.Shutdown();  // before Initialize: nothing
  ASSERT_EQ(rig.Init(), 0);
  cdsp_engine* engine = rig.manager.GetEngine();
  // A repeated Initialize is refused with 1 and must not replace the running engine, since others
  // may hold its pointer.
  EXPECT_EQ(rig.Init(), 1);
  EXPECT_EQ(rig.manager.GetEngine(), engine);
  // A failed attempt after a shutdown starts again from the top.
  rig.Stop();
  EXPECT_TRUE(rig.Logged("OVCLDM002"));
  EXPECT_EQ(rig.Init(), 0);
}

TEST(DeviceManagerLifecycle, LoggingTaskFillsMissingArguments) {
  ManagerRig rig;
  ASSERT_EQ(rig.Init(), 0);
  // Five placeholders get three arguments; the two left over print as 0 instead of reading past
  // the list.
  rig.manager.QueueLog("T1", Filum::Util::INFO, "%d %d %d %d %d", {7, 8, 9});
  rig.Serve();
  EXPECT_TRUE(rig.Logged("T1", "7 8 9 0 0"));
}

TEST(DeviceManagerLifecycle, StateDumpWithoutDevices) {
  ManagerRig rig;
  ASSERT_EQ(rig.Init(), 0);
  std::string text = rig.manager.StateDumpText();
  EXPECT_NE(text.find("current_input_device:\n\t\tNot Open\n"), std::string::npos) << text;
  EXPECT_NE(text.find("current_output_device:\n\t\tNot Open\n"), std::string::npos);
  EXPECT_NE(text.find("pending_stop:\n\t\tNone\n"), std::string::npos);
  EXPECT_NE(text.find("initialized: 1"), std::string::npos);
}

// Tasks dropped unrun still release their waiters.
TEST(DeviceManagerLifecycle, WaitingOperationsEndOnAManagerNotInitialised) {
  ManagerRig rig;
  // CloseInputStream blocks until its task is finished with, so another thread has to serve the
  // queue. That thread ends after one processed task, and the bounded wait makes it look again
  // even if it misses the event. No Init comes first, which is the point of the test.
  std::thread server([&] {
    while (!rig.manager.GetTaskQueue()->ProcessOne()) rig.manager.GetTaskQueue()->GetEvent().Wait(50);
  });
  EXPECT_EQ(rig.manager.CloseInputStream(), 0);
  server.join();
}

// ---- Counts and simple slots.

TEST(DeviceManager, SelectedDevicesOpenOnFirstUserAndCloseOnLast) {
  ManagerRig rig;
  ASSERT_EQ(rig.Init(), 0);
  auto* queue = rig.manager.GetTaskQueue();
  // Releasing a user that was never added returns 28 and queues nothing, so the count cannot go
  // below zero.
  EXPECT_EQ(rig.manager.RemAudioRef(), 28);
  EXPECT_EQ(queue->PendingCount(), 0u);
  // Only the steps 0 to 1 and 1 to 0 queue a task. The count goes 1, 2, 1, 0 here while the
  // pending tasks go 1, 1, 1, 2; the tasks pile up because nothing serves the queue until the end.
  rig.manager.AddAudioRef();
  EXPECT_EQ(queue->PendingCount(), 1u);
  rig.manager.AddAudioRef();
  EXPECT_EQ(queue->PendingCount(), 1u);
  rig.manager.RemAudioRef();
  EXPECT_EQ(queue->PendingCount(), 1u);
  rig.manager.RemAudioRef();
  EXPECT_EQ(queue->PendingCount(), 2u);
  EXPECT_EQ(rig.manager.RemAudioRef(), 28);
  EXPECT_EQ(queue->PendingCount(), 2u);
  rig.Serve();
  EXPECT_TRUE(rig.Logged("OVCLDM030"));
  EXPECT_TRUE(rig.Logged("OVCLDM031"));
}

TEST(DeviceManager, StreamSlotChecks) {
  ManagerRig rig;
  ASSERT_EQ(rig.Init(), 0);
  // An id that names no open stream is answered with 5 at once, and the id appears in the log
  // line.
  EXPECT_EQ(rig.manager.CloseOutputStream(12345), 5);
  EXPECT_TRUE(rig.Logged("OVCLDM013", "(12345)"));
  // No input device object yet: the open is queued.
  EXPECT_EQ(rig.manager.OpenInputStream(nullptr, nullptr), 0);
  EXPECT_EQ(rig.manager.GetTaskQueue()->PendingCount(), 1u);
  rig.Serve();
  // With the selected input on the placeholder, the open is refused at once.
  rig.subsystem->listResult = SubSystem::IOError;  // the follower resolves to No Device
  rig.manager.AddAudioRef();
  rig.Serve();
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  ASSERT_TRUE(rig.manager.CurrentInput()->IsNoDevice());
  // The refusal comes from the call itself, so the queue stays empty, unlike the first open above,
  // which was accepted with 0 and queued.
  EXPECT_EQ(rig.manager.OpenInputStream(nullptr, nullptr), 8);
  EXPECT_EQ(rig.manager.GetTaskQueue()->PendingCount(), 0u);
}

TEST(DeviceManager, DeviceListIsLedByTheBuiltInEntries) {
  ManagerRig rig;
  rig.subsystem->AddDevice(1, 1, {48000});
  rig.subsystem->AddDevice(2, 2, {48000});
  ASSERT_EQ(rig.Init(), 0);
  OVCL_DeviceInfo list[8];
  // Room for two is too little: the call returns 16 and sets length to the 5 entries needed, three
  // built-in ones and two devices. The second call passes that same length back and succeeds.
  uint32_t length = 2;
  EXPECT_EQ(rig.manager.GetDeviceList(list, &length), 16);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(rig.manager.GetDeviceList(list, &length), 0);
  ASSERT_EQ(length, 5u);
  EXPECT_STREQ(list[0].name, "No Device");
  EXPECT_TRUE(list[1].id == OVCL_DEFAULT_AUDIO_FOLLOWER);
  EXPECT_TRUE(list[2].id == OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER);
  EXPECT_STREQ(list[3].name, "dev1");
}

TEST(DeviceManager, SetAudioLoggingToItsValueChangesNothing) {
  ManagerRig rig;
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.SetAudioLogging(false);
  EXPECT_FALSE(rig.manager.AudioLogging());
  rig.manager.SetAudioLogging(true);
  EXPECT_TRUE(rig.manager.AudioLogging());
}

// ---- Clients.

struct DeviceManagerClients : ::testing::Test {
  ManagerRig rig;
  Filum::Util::TimerDriver timers;
  Filum::Util::NullLogFrontend clientLog, apiLog;
  NetworkThread network;
  std::vector<std::unique_ptr<Client>> clients;
  // Members are destroyed in reverse order, so the clients would go before the rig. Stopping here,
  // while all members still exist, lets the manager remove clients it knows only by pointer.
  ~DeviceManagerClients() override { rig.Stop(); }

  // The fixture owns the client; the returned pointer stays good until the test ends. The client
  // is configured but not yet added to the manager.
  Client* NewClient(uint32_t codec, int32_t fec = 0, int32_t protocol = 0) {
    clients.push_back(std::make_unique<Client>(&rig.manager, &timers, &network, &clientLog, &apiLog));
    OVCL_ClientConfig config{};
    config.protocol = protocol;
    config.codec = codec;
    config.output_gain = 1.0f;
    config.fec_delay = fec;
    config.rtp_payload_type = 100;
    config.dtmf_payload_type = 101;
    config.callback = [](const void*, uint32_t, void*) {};
    EXPECT_EQ(clients.back()->Configure(&config), 0);
    return clients.back().get();
  }
  // The pool slot holds a pointer to the conference, hence the double indirection. The result
  // refers into the conference itself, so read it while the client is still attached.
  const cdsp_conf_config& ConferenceConfig(int32_t id) {
    auto** conf = static_cast<cdsp_conf**>(cdsp_pool_acquire(rig.manager.GetEngine()->conferences, id, false));
    const cdsp_conf_config& c = (*conf)->config;
    cdsp_pool_release(rig.manager.GetEngine()->conferences, id);
    return c;
  }
  uint32_t Switches(int32_t id) {
    auto** conf = static_cast<cdsp_conf**>(cdsp_pool_acquire(rig.manager.GetEngine()->conferences, id, false));
    uint32_t s = (*conf)->switches;
    cdsp_pool_release(rig.manager.GetEngine()->conferences, id);
    return s;
  }
};

TEST_F(DeviceManagerClients, ConferenceSettingsByCodec) {
  ASSERT_EQ(rig.Init(), 0);
  struct Case {
    uint32_t codec;
    int32_t protocol;
    uint32_t bitrate;
    uint32_t standard;
  } cases[] = {{2, 0, 8000, 0}, {1, 0, 6400, 0}, {4, 0, 24000, 0}, {0, 0, 24000, 0}, {6, 255, 0, 1}};
  // Clients are not removed between cases, so the conferences of earlier cases stay open beside
  // the new one. The last case, protocol 255, is the one that expects the standard flag and a
  // bitrate of 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    Client* client = NewClient(c.codec, 0, c.protocol);
    ASSERT_EQ(rig.manager.AddClient(client), 0);
    EXPECT_EQ(ConferenceConfig(client->conferenceId()).bitrate, c.bitrate);
    EXPECT_EQ(ConferenceConfig(client->conferenceId()).standard_flag, c.standard);
  }
}

TEST_F(DeviceManagerClients, SecondAddKeepsTheFirstConference) {
  ASSERT_EQ(rig.Init(), 0);
  Client* client = NewClient(4);
  ASSERT_EQ(rig.manager.AddClient(client), 0);
  int32_t id = client->conferenceId();
  // The refusal must come without opening another conference: the client keeps its id and the pool
  // still counts one.
  EXPECT_EQ(rig.manager.AddClient(client), 28);
  EXPECT_TRUE(rig.Logged("OVCLDM035"));
  EXPECT_EQ(client->conferenceId(), id);
  EXPECT_EQ(cdsp_pool_count(rig.manager.GetEngine()->conferences), 1u);
  rig.manager.RemoveClient(client);
  EXPECT_EQ(client->conferenceId(), -1);
  EXPECT_EQ(cdsp_pool_count(rig.manager.GetEngine()->conferences), 0u);
  rig.manager.RemoveClient(client);  // not registered: nothing
}

TEST_F(DeviceManagerClients, FecOverrideClearsTheFecSwitch) {
  // The client below asks for a fec_delay of 3, yet with this override at -1 the conference's
  // switch word comes out as 1. The override has to be set before Init.
  rig.options.switch_overrides[19] = -1;
  ASSERT_EQ(rig.Init(), 0);
  Client* client = NewClient(4, 3);
  ASSERT_EQ(rig.manager.AddClient(client), 0);
  EXPECT_EQ(Switches(client->conferenceId()), 1u);
  EXPECT_TRUE(rig.Logged("", "CDSP conference switches: JBUF"));
}

TEST_F(DeviceManagerClients, FirstClientOpensAndShutdownRemovesClientsFirst) {
  // Direction 3 makes one device serve as input and output, which is why a single entry leads to
  // two open devices below.
  rig.subsystem->AddDevice(1, 3, {48000});
  rig.subsystem->managesDefaults = false;
  ASSERT_EQ(rig.Init(), 0);
  Client* a = NewClient(4);
  Client* b = NewClient(4);
  ASSERT_EQ(rig.manager.AddClient(a), 0);
  // The first client brings the task that opens the devices; the second finds a user already
  // counted and adds none.
  EXPECT_EQ(rig.manager.GetTaskQueue()->PendingCount(), 1u);
  ASSERT_EQ(rig.manager.AddClient(b), 0);
  EXPECT_EQ(rig.manager.GetTaskQueue()->PendingCount(), 1u);
  rig.Serve();
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 2u);  // the input and the output device
  rig.Stop();
  EXPECT_EQ(a->conferenceId(), -1);
  EXPECT_EQ(b->conferenceId(), -1);
  // Both clients were removed before any device stopped.
  auto& lines = rig.Lines();
  // lastRemoved moves on to the last removal line, while firstClose keeps the first stop line;
  // lines.size() means none has been found so far.
  size_t lastRemoved = 0, firstClose = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("OVCLDM010", 0) == 0) lastRemoved = i;
    if (lines[i].find("Finishing stop on device") != std::string::npos && firstClose == lines.size()) firstClose = i;
  }
  EXPECT_LT(lastRemoved, firstClose);
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
}

// A 1 s input file feeds an attached conference through the manager, its devices and the engine,
// and the output file takes what the output lane rendered.
TEST_F(DeviceManagerClients, FileDevicesCarryAudioIntoTheEngine) {
  char pattern[] = "/tmp/dmfilesXXXXXX";
  std::string dir = mkdtemp(pattern);
  {
    std::vector<float> samples(32000, 0.1f);
    void* ptrs[1] = {samples.data()};
    cdsp_channel_buffers d{1, 1, CDSP_SAMPLE_FLOAT32_RAW, ptrs};
    wav_file f;
    ASSERT_EQ(wav_open_write_file(&f, (dir + "/in.wav").c_str(), WAV_FLAG_FLOAT, 32000, 1, 0, 32), 0);
    ASSERT_EQ(wav_begin_data(&f), 0);
    ASSERT_EQ(wav_write_frames(&f, &d, 32000), 0);
    ASSERT_EQ(wav_finish(&f), 0);
    wav_close(&f);
  }
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  OVCL_DeviceId in{}, out{};
  ASSERT_EQ(rig.manager.AddFileInputDevice(&in, "in", dir + "/in.wav", 0), 0);
  ASSERT_EQ(rig.manager.AddFileOutputDevice(&out, "out", dir + "/out.wav"), 0);
  // A missing file is reported by the add call itself with 18, not later when the device would be
  // opened.
  EXPECT_EQ(rig.manager.AddFileInputDevice(&in, "bad", dir + "/missing.wav", 0), 18);
  uint32_t blocks = 0;
  {
    ManagerRig::Served running(rig);
    ASSERT_EQ(rig.manager.SetDevice(in, out, nullptr, nullptr), 0);
    Client* client = NewClient(4);
    ASSERT_EQ(rig.manager.AddClient(client), 0);
    int32_t id = client->conferenceId();
    // The file device's ticker runs in real time: wait until the whole file has been captured.
    auto* pool = rig.manager.GetEngine()->conferences;
    // The one-second file makes 50 blocks of 20 ms. The limit of 20000 turns of at least 1 ms
    // keeps a stalled engine from hanging the test; the block check after the scope then fails.
    for (int i = 0; i < 20000 && blocks < 50; ++i) {
      auto** conf = static_cast<cdsp_conf**>(cdsp_pool_acquire(pool, id, true));
      // The engine counts blocks on another thread while this loop polls, so the plain field is
      // read atomically.
      blocks = std::atomic_ref<uint32_t>((*conf)->block_count).load();
      cdsp_pool_release(pool, id);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rig.manager.RemoveClient(client);
    // Waiting for a task posted after the removal lets the served queue get through the closing
    // work before the open devices are counted.
    auto barrier = std::make_shared<DMTask::DMShutdown>(false);
    rig.manager.postTask(barrier);
    barrier->done_event.Wait();
    EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  }
  EXPECT_GE(blocks, 50u);
  // A plain wav header without samples takes 44 bytes, so a larger file is expected to hold
  // rendered audio.
  EXPECT_GT(std::filesystem::file_size(dir + "/out.wav"), 44u);
  std::filesystem::remove_all(dir);
}

TEST_F(DeviceManagerClients, ConferenceTapsJoinTheStateDumpWhileLogging) {
  rig.subsystem->AddDevice(1, 3, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  // Logging is already on when the client is added, so this also covers taps on a conference
  // opened later.
  rig.manager.SetAudioLogging(true);
  Client* client = NewClient(4);
  ASSERT_EQ(rig.manager.AddClient(client), 0);
  rig.ServeRunning();
  // The scripted sub-system moves audio only when pumped, so the taps get their content from these
  // 20 calls without waiting on a clock.
  for (int i = 0; i < 20; ++i) rig.subsystem->PumpOnce();
  const std::string folder = "conference_" + std::to_string(client->conferenceId()) + "/";
  auto conferenceEntries = [&] {
    Filum::Util::MemoryStateDumper dumper;
    rig.manager.StateDump("dm/", dumper);
    size_t n = 0;
    // The completed files are handed over as raw pointers, so the loop deletes every one,
    // including those of other folders that it does not count.
    for (auto* file : dumper.TakeCompletedFiles()) {
      if (file->folder.find(folder) != std::string::npos) {
        ++n;
        EXPECT_FALSE(file->content.empty()) << file->name;
      }
      delete file;
    }
    return n;
  };
  EXPECT_GT(conferenceEntries(), 0u);
  // Stopped taps keep nothing to dump.
  rig.manager.SetAudioLogging(false);
  EXPECT_EQ(conferenceEntries(), 0u);
  // Removing the client and serving the queue here closes the devices before the fixture stops the
  // rig.
  rig.manager.RemoveClient(client);
  rig.ServeRunning();
}

}  // namespace
}  // namespace OVCL::testing
