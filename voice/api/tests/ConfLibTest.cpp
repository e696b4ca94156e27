// The library object on stand-in inner libraries: initialise, shutdown, the host callbacks and
// their queue, and the tick thread.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfLibFakes.h"
#include "FakeClock.h"
#include "voice/api/Callbacks.h"
#include "voice/api/Texts.h"
#include "voice/api/ConfLib.h"
#include "voice/client/StateDumpEntry.h"

namespace ovccl_test {
namespace {

// The version string that Initialize accepts. Tests that are not about the version pass it so that
// this check never decides their result.
constexpr char kVersion[] = "2.8.1";

// ---- Initialise -----------------------------------------------------------------------------

TEST(Initialise, RefusedBeforeAnythingIsTouched) {
  // The version must match exactly: a trailing space, a missing digit and an extra digit each give
  // 4. A null version or a null config gives 5, and a level outside the accepted set, such as 3,
  // 1024 or -1, gives 19.
  struct Case {
    const char* version;
    int32_t level;
    bool nullConfig;
    int32_t want;
  } cases[] = {
      {"2.8.1 ", 0, false, 4}, {"2.8.", 0, false, 4}, {"2.8.10", 0, false, 4}, {nullptr, 0, false, 5},
      {kVersion, 0, true, 5},  {kVersion, 1024, false, 19}, {kVersion, 3, false, 19}, {kVersion, -1, false, 19},
  };
  for (const Case& c : cases) {
    Library library;
    Host host;
    OVCCL_Config config = HostConfig(host, c.level);
    EXPECT_EQ(library.lib->Initialize(c.nullConfig ? nullptr : &config, nullptr, c.version), c.want)
        << (c.version ? c.version : "(null)") << " level " << c.level;
    EXPECT_EQ(library.lib->State(), OVConferenceClient::kNotInitialized);
    EXPECT_EQ(library.inner.initCalls, 0);
    // A null context shows that the refused configuration was not stored, since HostConfig would
    // have left the host's address there.
    EXPECT_EQ(library.lib->Config().callback_context, nullptr);
  }
}

TEST(Initialise, LevelsAndTheirMasks) {
  // Each mask holds the bits from 2 up to the level, which is twice the level less 2: 128 gives
  // 254 and 512 gives 1022. Level 1 gives an empty mask, and level 0 is taken as 128. The SIP
  // library gets its own mapping, in which both 1 and 256 become 0.
  struct Case {
    int32_t level, mask, sipLevel;
  } cases[] = {{0, 254, 128}, {1, 0, 0}, {2, 2, 2}, {128, 254, 128}, {256, 510, 0}, {512, 1022, 512}};
  // One library object serves all the cases, so each pass also depends on the Shutdown before it
  // having put the level back.
  Library library;
  for (const Case& c : cases) {
    Host host;
    OVCCL_Config config = HostConfig(host, c.level);
    ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0) << c.level;
    EXPECT_EQ(library.lib->LevelMask(), c.mask);
    EXPECT_EQ(library.sip.lastLevel, c.sipLevel);
    EXPECT_EQ(library.inner.lastConfig.logging.level, static_cast<uint32_t>(c.level == 0 ? 128 : c.level));
    EXPECT_EQ(library.lib->Shutdown(), 0);
    // Shutdown restores the default mask of 254 whatever the level was; after level 512, for
    // example, it falls from 1022 to 254.
    EXPECT_EQ(library.lib->LevelMask(), 254);
  }
}

TEST(Initialise, LogFileThatCannotBeOpenedThenNone) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host);
  // The parent folder does not exist, so opening the file fails even for a user who may write
  // anywhere else.
  config.logging.file = "/nonexistent-ovccl-folder/sub/log.txt";
  EXPECT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 20);
  EXPECT_EQ(library.lib->State(), OVConferenceClient::kNotInitialized);
  EXPECT_FALSE(library.lib->HasLogFile());
  EXPECT_EQ(library.inner.initCalls, 0);
  // Only the file name changes between the two calls, so the second result shows that the failed
  // one left nothing behind that blocks a new start.
  config.logging.file = nullptr;
  EXPECT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  EXPECT_EQ(library.lib->State(), OVConferenceClient::kInitialized);
  library.Flush();
  // The failure is also logged, with the path, so a host that sees only the result 20 can find the
  // cause in the log.
  EXPECT_TRUE(library.capture->Has("|Unable to open log file: /nonexistent-ovccl-folder/sub/log.txt"));
  // No test code has called Shutdown yet, so this line comes from the failed Initialize, which
  // runs the shutdown steps itself and finds no tick thread to stop.
  EXPECT_TRUE(library.capture->Has("|Shutdown : Tick thread no need to stop"));
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Initialise, SecondInitialiseKeepsTheFirstRecord) {
  Library library;
  Host first, second;
  OVCCL_Config config = HostConfig(first);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  // The second configuration differs in both host and level, so that overwriting either one would
  // show in the checks below: the context would be that of the second host, or the mask would be
  // 1022.
  OVCCL_Config other = HostConfig(second, 512);
  EXPECT_EQ(library.lib->Initialize(&other, nullptr, kVersion), 1);
  EXPECT_EQ(library.lib->Config().callback_context, &first);
  EXPECT_EQ(library.lib->LevelMask(), 254);
  EXPECT_EQ(library.inner.initCalls, 1);
  library.Flush();
  EXPECT_TRUE(library.capture->Has("|OVCCL library already initialized"));
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Initialise, FailuresUndoThePartialStart) {
  struct Case {
    // The rows fail at ever later stages: the inner library's start, its event handle, then the
    // SIP library. Inner errors 25 and 29 have results of their own, 32 and 41; the other failures
    // all end as 34, with the original number kept only in the log line.
    int32_t innerInit, innerEvent, sipInit, want;
    const char* line;
  } cases[] = {
      {25, 0, 0, 32, "OVCCLLB004|Internal error. OVCL library failed to initialize. Error: 25:inner error"},
      {29, 0, 0, 41, "OVCCLLB004|Internal error. OVCL library failed to initialize. Error: 29:inner error"},
      {7, 0, 0, 34, "OVCCLLB004|Internal error. OVCL library failed to initialize. Error: 7:inner error"},
      {0, 9, 0, 34, "OVCCLLB107|Internal error. Failed to get OVCL event handle. Error: 9:inner error"},
      {0, 0, 3, 34, "OVCCLLB005|Internal error. SIP library failed to initialize. Error: 3:sip error"},
  };
  for (const Case& c : cases) {
    Library library;
    library.inner.initResult = c.innerInit;
    library.inner.eventResult = c.innerEvent;
    library.sip.initResult = c.sipInit;
    Host host;
    OVCCL_Config config = HostConfig(host);
    EXPECT_EQ(library.lib->Initialize(&config, nullptr, kVersion), c.want);
    EXPECT_EQ(library.lib->State(), OVConferenceClient::kNotInitialized);
    EXPECT_EQ(library.lib->Config().callback_context, nullptr);
    EXPECT_EQ(library.inner.audioRefs, 0) << "the audio reference taken is given back";
    // The inner library is shut down only if its own start succeeded. The first three rows
    // therefore expect no call, and the rows that fail at the event handle or in the SIP library
    // expect one.
    EXPECT_EQ(library.inner.shutdownCalls, c.innerInit == 0 ? 1 : 0);
    library.Flush();
    EXPECT_TRUE(library.capture->Has(c.line)) << c.line;
    // The object is clean for a later initialise.
    library.inner.initResult = library.inner.eventResult = library.sip.initResult = 0;
    EXPECT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
    EXPECT_EQ(library.lib->Shutdown(), 0);
  }
}

TEST(Initialise, CrashFolderWithoutAServerGoesOnWithoutAHandler) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host);
  config.crash_dump_folder = "dumps";
  OVCCL_InternalConfig internal{};
  internal.dump_type = 2;
  // The crash handler is optional: when it cannot register, Initialize logs the reason, still
  // returns 0 and leaves CrashHandler null. Callers must therefore check that pointer before using
  // it.
  EXPECT_EQ(library.lib->Initialize(&config, &internal, kVersion), 0);
  EXPECT_EQ(library.lib->CrashHandler(), nullptr);
  library.Flush();
  EXPECT_TRUE(library.capture->Has(
      "EXC_HAN0002|Can not initialize the crash generation subsystem: Can not register the crash generation client "
      "with the server. Is server running?"));
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

// ---- Shutdown -------------------------------------------------------------------------------

TEST(ShutdownTest, WithNoClientsEveryStepRuns) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  EXPECT_EQ(library.inner.audioRefs, 1);
  // Drops what Initialize has logged so far, because the order checks below are about the lines of
  // the two Shutdown calls.
  library.capture->Clear();
  EXPECT_EQ(library.lib->Shutdown(), 0);
  // A repeated Shutdown is harmless but not silent: it returns 1 and logs both the call and its
  // result, which is why the API lines below come in two pairs.
  EXPECT_EQ(library.lib->Shutdown(), 1);
  library.Flush();
  // Lines of one logger keep their order; the two loggers' lines may interleave.
  auto inOrder = [&](std::initializer_list<const char*> lines) {
    // The index just past the last match. Each search starts there, so a line that appears too
    // early does not count. A missing line leaves the index alone, and the lines after it are
    // still looked for.
    int at = 0;
    for (const char* line : lines) {
      int found = library.capture->IndexOf(line, at);
      EXPECT_GE(found, 0) << line;
      if (found >= 0) at = found + 1;
    }
  };
  inOrder({"|OVCCL_Shutdown()", "|OVCCL_Shutdown : result:No error:0", "|OVCCL_Shutdown()",
           "|OVCCL_Shutdown : result:The API call did not have any effect:1"});
  inOrder({"OVCCLLB022|OVCCL shutdown", "|Shutdown : Tick thread stopping", "|Shutdown: running remaining tick ops",
           "|Shutdown : Stopping all outstanding async ops", "|Shutdown : Joining all outstanding async ops",
           "|Shutdown : Shutting down SIP library", "|Shutdown : Shutting down SIP library not required",
           "|Shutdown : Shutting down OVCL library", "|Shutdown : Destroying all outstanding tick ops: 0",
           "|OVCCL library not initialized"});
  // The one audio reference held since Initialize has been released.
  EXPECT_EQ(library.inner.audioRefs, 0);
  EXPECT_EQ(library.inner.shutdownCalls, 1);
  EXPECT_EQ(library.lib->State(), OVConferenceClient::kNotInitialized);
  EXPECT_EQ(library.lib->TickState(), OVConferenceClient::kTickStopped);
  EXPECT_FALSE(library.lib->IsStarted());
}

TEST(ShutdownTest, ClientsGoInIdOrderWithTheirPendingCallbacks) {
  Library library;
  Host host;
  // Level 1 has an empty mask, so the library's own log lines do not become host records and the
  // count below stays exact. The capture still receives those lines.
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  ShutdownOrder order;
  // Clients are added out of order, so the sequence 1, 2, 3 seen later can only come from their
  // ids and not from the order of insertion.
  for (int32_t id : {3, 1, 2}) {
    FakeClient* client = library.AddClient(id, &order);
    library.lib->OnConferenceStatusChanged(client, ConfClientState::ConnectingAudio(), ConfClientState::Pending());
  }
  library.lib->OnEvent(4);
  // Three status records, one for each client, and one event record that belongs to no client.
  EXPECT_EQ(library.lib->PendingCallbacks().Count(), 4);
  EXPECT_EQ(library.lib->Shutdown(), 0);
  EXPECT_EQ(order.ids, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_TRUE(library.lib->Clients().empty());
  EXPECT_EQ(library.lib->PendingCallbacks().Count(), 0);
  library.Flush();
  int at = 0;
  for (const char* line : {"|Shutdown : Destroying client: 1", "|Client : 1 removed: 1 pending callbacks",
                           "|Shutdown : Destroying client: 2", "|Client : 2 removed: 1 pending callbacks",
                           "|Shutdown : Destroying client: 3", "|Client : 3 removed: 1 pending callbacks"}) {
    int found = library.capture->IndexOf(line, at);
    EXPECT_GE(found, 0) << line;
    if (found >= 0) at = found + 1;
  }
  // Counts the lines that start with the erase text. Only the three client records are reported
  // this way; the event record also leaves the queue, but without such a line, so the total is 3
  // and not 4.
  int erased = 0;
  for (const std::string& line : library.capture->Lines()) {
    if (line.rfind("|Erasing pending callback: ", 0) == 0) {
      ++erased;
      EXPECT_NE(line.find("OVCCL_ConferenceStatusChangedCallback("), std::string::npos) << line;
    }
  }
  EXPECT_EQ(erased, 3);
  // Shutdown discards what is still queued and does not deliver it. A host that wants the last
  // records has to call DoCallbacks first.
  EXPECT_TRUE(host.Calls().empty());
}

// ---- Host callbacks -------------------------------------------------------------------------

// ---- Construction ---------------------------------------------------------------------------

std::string EntryText(OVCL::StateDumpEntry& entry) {
  // The result is kept in a local so that its buffer lives until the string has copied it. The
  // copy goes by size and does not rely on a closing zero.
  OVCL::StateDumpData data = entry.GetData();
  return std::string(reinterpret_cast<const char*>(data.data.get()), data.size);
}

// A support dump carries the core's banner, its API lines and its errors.
TEST(Construction, CoreRecordsReachTheGlobalEventLogAndTheServiceProviderLog) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  // One line goes through each of the three loggers. The tag in square brackets in the dump tells
  // them apart: OVCCL, OVSIP and OVCCL_API.
  library.lib->Logger().Log("TEST01", Filum::Util::ERROR, "core error");
  library.lib->SipLogger().Log("TEST02", Filum::Util::ERROR, "sip error");
  library.lib->ApiLogger().Log("TEST03", Filum::Util::WARNING, "api warning");
  library.Flush();
  OVCL::StateDumpEntryCollection events("", 0);
  library.global.GlobalEventLogEntry(events);
  const std::string global = EntryText(events);
  EXPECT_NE(global.find("[OVCCL OVCCLLB123 INFO] Ostrel Voice Conferencing Client version 2.8.1 (build: 4275939)"),
            std::string::npos)
      << global;
  EXPECT_NE(global.find("[OVCCL_API "), std::string::npos);
  EXPECT_NE(global.find("api warning"), std::string::npos);
  const std::string provider = EntryText(library.global.ServiceProviderEntry());
  EXPECT_NE(provider.find("[OVCCL TEST01 ERROR] core error"), std::string::npos) << provider;
  EXPECT_NE(provider.find("[OVSIP TEST02 ERROR] sip error"), std::string::npos);
  // The two entries differ in content: the global event log shows the API warning, while the
  // service provider log holds the core and SIP errors without it.
  EXPECT_EQ(provider.find("api warning"), std::string::npos);
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Callbacks, NoHostFunctionsNoRecords) {
  Library library;
  // Empty braces set every member to zero or null, so there is no callback function for any kind
  // of record.
  OVCCL_Config config{};
  config.logging.level = 1;
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  FakeClient* client = library.AddClient(1);
  library.lib->OnConferenceStatusChanged(client, ConfClientState::Connected(), ConfClientState::Pending());
  library.lib->OnClientIDChanged(client, "id");
  library.lib->OnSIPCallIDChanged(client, "call");
  library.lib->OnAlarmStatusChanged(client, 1, 2);
  library.lib->OnClientLog(client, 128, 1, 2, "s", "m", "t");
  library.lib->OnLibraryLog(128, 1, 2, "s", "m", "t");
  library.lib->OnEvent(1);
  library.lib->QueueDeviceChangeCallback(0, OVCCL_DeviceId{}, 1);
  // A record without a host function is not even queued. It is turned away when it is raised, not
  // later in DoCallbacks, so the queue cannot grow for a host that never asked for records.
  EXPECT_EQ(library.lib->PendingCallbacks().Count(), 0);
  EXPECT_EQ(library.lib->DoCallbacks(), 0);
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Callbacks, DeliveryCapOnTheLibrarysOwnLogRecords) {
  // In these rows the number dropped is the count of library log records above 5000. With 5002 of
  // them, 2 go; with 10 of them and 5100 client log records, none go, although the queue holds
  // 5111.
  struct Case {
    int libraryLogs, clientLogs, events, dropped;
  } cases[] = {
      {5000, 0, 0, 0},     // 5000 records: all run
      {5002, 0, 1, 2},     // 5003 records, 5002 library log records: the two oldest go
      {5000, 0, 1, 0},     // 5001 records, 5000 library log records: none go
      {10, 5100, 1, 0},    // client log records never count
  };
  for (const Case& c : cases) {
    Library library;
    Host host;
    OVCCL_Config config = HostConfig(host, 1);  // no records of the library's own logging
    ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
    FakeClient* client = library.AddClient(1);
    for (int i = 0; i < c.libraryLogs; ++i) {
      library.lib->OnLibraryLog(128, 0, 0, "src", "L", std::to_string(i).c_str());
      // The other records go in right after library record 0, so the queue reads L 0, event 0, L
      // 1, L 2 and so on. When L 0 and L 1 are dropped, event 0 comes first and L 2 second, which
      // is what the checks on the front and on calls[1] expect.
      if (i == 0) {
        for (int e = 0; e < c.events; ++e) library.lib->OnEvent(e);
        for (int k = 0; k < c.clientLogs; ++k) library.lib->OnClientLog(client, 128, 0, 0, "src", "C", "c");
      }
    }
    EXPECT_EQ(library.lib->DoCallbacks(), 0);
    std::vector<std::string> calls = host.Calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(c.libraryLogs + c.clientLogs + c.events - c.dropped));
    // The oldest library log records are the ones dropped; order is kept.
    EXPECT_EQ(calls.front(), c.dropped > 0 ? "event 0" : "log L 0");
    EXPECT_EQ(calls.back(), "log L " + std::to_string(c.libraryLogs - 1));
    if (c.dropped > 0) {
      EXPECT_EQ(calls[1], "log L " + std::to_string(c.dropped));
    }
    library.Flush();
    // The discard line must be present when something was dropped and absent when nothing was, so
    // the two sides are compared as booleans.
    EXPECT_EQ(library.capture->Has("OVCCLLB122|" + std::to_string(c.dropped) + " log messages discarded."),
              c.dropped > 0);
    EXPECT_EQ(library.lib->Shutdown(), 0);
  }
}

TEST(Callbacks, RecordsCarryTheirValues) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  FakeClient* client = library.AddClient(7);
  std::string longId(300, 'x');
  // Marks the last character that is kept. The host must get 256 characters, 255 times x and then
  // y, so a cut one place earlier loses the y and a later one adds another x.
  longId[255] = 'y';
  library.lib->OnClientIDChanged(client, longId.c_str());
  library.lib->OnConferenceStatusChanged(client, ConfClientState::Connected(), ConfClientState::Pending());
  OVCCL_DeviceId id{};
  id.bytes[0] = 1;
  // Types 0 to 2 pass through unchanged. Type 3 is logged as unknown and reaches the host as 3,
  // and type 4 arrives as 3 as well. Direction 3 is kept, while the unknown direction 5 is logged
  // and becomes 1, so the last call reads device 3 1 1.
  for (int32_t type : {0, 1, 2, 3, 4}) library.lib->QueueDeviceChangeCallback(type, id, type == 4 ? 5 : 3);
  EXPECT_EQ(library.lib->DoCallbacks(), 0);
  std::vector<std::string> want = {"id " + std::string(255, 'x') + "y", "status 7 2", "device 0 1 3", "device 1 1 3",
                                   "device 2 1 3", "device 3 1 3", "device 3 1 1"};
  EXPECT_EQ(host.Calls(), want);
  library.Flush();
  EXPECT_TRUE(library.capture->Has("|OVCLToOVCCLDeviceChangeType unknown type:3"));
  EXPECT_TRUE(library.capture->Has("|OVCLToOVCCLDirection unknown dir:5"));
  bool labelled = false;
  // The context is the address of the host object, which changes from run to run, so the expected
  // text has to be built here.
  const std::string context = OVConferenceClient::PointerText(&host);
  for (const std::string& line : library.capture->Lines()) {
    // Compares the whole line, so any change in the order or the wording of the printed fields
    // fails the test. This line is written when the record is queued; the one checked after the
    // loop is written when it is delivered.
    if (line == "|Adding deferred callback for client: 7 : OVCCL_ConferenceStatusChangedCallback(handle:00000007, "
                "current_conf_status:CONNECTED, COMPONENT_NONE, No error:0, 0, previous_conf_status:PENDING, "
                "COMPONENT_NONE, No error:0, 0, context:" + context + ")")
      labelled = true;
  }
  EXPECT_TRUE(labelled);
  EXPECT_TRUE(library.capture->Has("|Callback for client: 7 : OVCCL_ClientIDChangedCallback(handle:00000007, id:" +
                                   std::string(255, 'x') + "y, context:" + context + ")"));
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Callbacks, ADestroyedClientsRecordsNeverReachTheHost) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  FakeClient* client = library.AddClient(1);
  library.lib->OnConferenceStatusChanged(client, ConfClientState::Connected(), ConfClientState::Pending());
  library.lib->OnEvent(7);
  {
    // Held over both the lookup and the erase, so the iterator stays valid in between, and
    // released before DoCallbacks runs.
    Filum::Util::ScopedLock hold(library.lib->LibraryLock());
    library.lib->EraseClient(library.lib->Clients().find(1));
  }
  EXPECT_EQ(library.lib->DoCallbacks(), 0);
  // Erasing the client took its queued status record along. The event record has no client and is
  // still delivered.
  EXPECT_EQ(host.Calls(), std::vector<std::string>{"event 7"});
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Callbacks, ARecordQueuedDuringDeliveryKeepsThePendingEventSet) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  void* handle = nullptr;
  ASSERT_EQ(library.lib->GetEventHandle(&handle), 0);
  // The host gets the handle as an untyped pointer. Wait(0) only polls, so the test can look at
  // the event without blocking.
  auto* pending = static_cast<Filum::Util::EventHandle*>(handle);
  EXPECT_FALSE(pending->Wait(0));
  // Lets the callback queue only one further record; otherwise each delivery would leave a new one
  // and the event would never go quiet.
  bool again = true;
  host.onEvent = [&] {
    if (again) library.lib->OnEvent(2);
    again = false;
  };
  library.lib->OnEvent(1);
  EXPECT_TRUE(pending->Wait(0));
  EXPECT_EQ(library.lib->DoCallbacks(), 0);
  // Event 2 was queued while event 1 was being delivered. If the delivery ended by clearing the
  // event, a host that waits on it would not learn of event 2 until something else was queued.
  EXPECT_TRUE(pending->Wait(0));
  EXPECT_EQ(library.lib->DoCallbacks(), 0);
  EXPECT_FALSE(pending->Wait(0));
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"event 1", "event 2"}));
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Callbacks, LibraryLogRecordsReachTheHostThroughThePump) {
  Library library;
  Host host;
  // At level 512 the library's own lines pass the mask and become host records, whereas the level
  // 1 of most callback tests would hold them back.
  OVCCL_Config config = HostConfig(host, 512);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  library.lib->Logger().Log("OVCCLLB999", Filum::Util::WARNING, "a library line %d", 5);
  EXPECT_EQ(library.lib->DoCallbacks(), 0);
  bool seen = false;
  // Searches all the calls, because other lines of the library may reach the host at this level
  // too.
  for (const std::string& call : host.Calls()) seen = seen || call == "log OVCCLLB999 a library line 5";
  EXPECT_TRUE(seen);
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(Callbacks, TheStateTextListsWhatIsQueuedAndLeavesIt) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  FakeClient* client = library.AddClient(3);
  library.lib->OnClientIDChanged(client, "abc");
  library.lib->OnEvent(1);
  std::ostringstream text;
  // The prefix P starts each line and the tab is added only in front of the queued records. A
  // record that belongs to no client is printed as client 0.
  library.lib->DumpQueues(text, "P", "\t");
  const std::string context = OVConferenceClient::PointerText(&host);
  EXPECT_EQ(text.str(), "Ppending_callbacks: 2\n"
                        "P\tClient: 3 : OVCCL_ClientIDChangedCallback(handle:00000003, id:abc, context:" + context + ")\n"
                        "P\tClient: 0 : OVCCL_EventCallback\n"
                        "Pstate: 1\n"
                        "Ptick_ops: 0\n"
                        "Pasync_ops: 0\n");
  EXPECT_EQ(library.lib->PendingCallbacks().Count(), 2);
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

// ---- Tick thread ----------------------------------------------------------------------------

TEST(TickThread, WaitTimes) {
  Filum::Util::Testing::FakeClock clock;
  Filum::Util::EventBasedTimerDriver driver;
  // With no timer waiting, the caller's limit is returned unchanged.
  EXPECT_EQ(driver.NextWait(500), 500);
  int fired = 0;
  Filum::Util::TimerBase timer(&driver, [&] { ++fired; }, clock.us.load() + 400, 0, 1, true);
  // The rest of the time is rounded up to a full millisecond. Rounded down it would be 0, and the
  // thread would spin without sleeping until the timer was due.
  EXPECT_EQ(driver.NextWait(500), 1);  // due in 0.4 ms
  clock.AdvanceUs(1000);
  // The clock is now 600 microseconds past the due time, and the result is 0, not a negative wait.
  EXPECT_EQ(driver.NextWait(500), 0);  // past due
  driver.RunDueTimers();
  EXPECT_EQ(fired, 1);
  // The timer has fired and is not scheduled again, so the limit applies once more.
  EXPECT_EQ(driver.NextWait(500), 500);
}

// The wait set's waits run on the clock, so the test moves the clock for every wait to end.
TEST(TickThread, PeriodicOperationsOnAFakeClock) {
  Filum::Util::Testing::FakeClock clock;
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  FakeClient* client = nullptr;
  {
    // The tick thread waits for the lock, so the client is there for the first fires.
    Filum::Util::ScopedLock hold(library.lib->LibraryLock());
    ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
    client = library.AddClient(1);
  }
  // All four fire at the start. The clock creeps on (0.1 ms a poll) so that the thread's first
  // wait ends whenever the thread gets to run.
  ASSERT_TRUE(Eventually([&] {
    if (client->sessionTicks >= 1 && client->statTicks >= 1 && client->logTicks >= 1 && client->alarmTicks >= 1)
      return true;
    clock.AdvanceUs(100);
    return false;
  }));
  // The log count is saved but not held to 1 below, because the creeping clock may already have
  // passed a second log period.
  int sessions = client->sessionTicks, stats = client->statTicks, logs = client->logTicks, alarms = client->alarmTicks;
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(alarms, 1);
  // After a stall of one second each operation fires until it has caught up with its schedule.
  clock.AdvanceMs(1000);
  // First waits until each counter has reached its target, then the equality checks show that none
  // went past it. Missed log ticks are not merged into one: a stall of 1000 ms gives ten of them,
  // and two session ticks.
  ASSERT_TRUE(Eventually([&] {
    return client->sessionTicks >= sessions + 2 && client->statTicks >= stats + 1 && client->logTicks >= logs + 10 &&
           client->alarmTicks >= alarms + 1;
  }));
  EXPECT_EQ(client->sessionTicks, sessions + 2);
  EXPECT_EQ(client->statTicks, stats + 1);
  EXPECT_EQ(client->alarmTicks, alarms + 1);
  // Ten log ticks, or eleven when the first wait outlasted a log period on a starved machine.
  EXPECT_LE(client->logTicks, logs + 11);
  EXPECT_EQ(library.lib->Shutdown(), 0);
}

TEST(TickThread, TheFourPeriodicOperationsLiveWhileTheThreadRuns) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  EXPECT_EQ(library.lib->Timers().TimerCount(), 0);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  // No clients: the operations are there all the same.
  EXPECT_TRUE(Eventually([&] { return library.lib->Timers().TimerCount() == 4; }));
  EXPECT_EQ(library.lib->Shutdown(), 0);
  // Not polled: the operations must be gone by the time Shutdown returns.
  EXPECT_EQ(library.lib->Timers().TimerCount(), 0);
}

TEST(TickThread, InnerEventRunsTheInnerCallbacks) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  // Stands for the inner library having work to do. Nothing here calls DoCallbacks on the library,
  // so the count can rise only through the tick thread.
  library.inner.event.Set();
  EXPECT_TRUE(Eventually([&] { return library.inner.doCallbacks >= 1; }));
  EXPECT_EQ(library.lib->Shutdown(), 0);
  // Set after shutdown: no handle is registered, nothing runs.
  int before = library.inner.doCallbacks;
  library.inner.event.Set();
  EXPECT_EQ(library.inner.doCallbacks, before);
}

// An operation for the tick thread that notes its name once its body has finished. It deletes
// itself, so it must be made with new and not used after it is handed over. The output list has no
// lock, so tests read it only after Shutdown has ended the thread.
struct Step : Filum::Util::Runnable {
  Step(std::vector<std::string>* out, std::string name, std::function<void()> body = nullptr)
      : out(out), name(std::move(name)), body(std::move(body)) {}
  void Run() override {
    if (body) body();
    out->push_back(name);
    // Must stay last, since the members are gone after it.
    delete this;
  }
  std::vector<std::string>* out;
  std::string name;
  std::function<void()> body;
};

TEST(TickThread, OperationsRunInOrderAndANullOneIsSkipped) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  std::vector<std::string> ran;
  std::atomic<bool> done{false};
  {
    // Queued together, so that the thread takes them in one run.
    Filum::Util::ScopedLock hold(library.lib->LibraryLock());
    EXPECT_TRUE(library.lib->StartTickOp(new Step(&ran, "a")));
    // A null operation is accepted and returns true like the others. The thread logs an error when
    // it reaches it and goes on to the next one.
    EXPECT_TRUE(library.lib->StartTickOp(nullptr));
    EXPECT_TRUE(library.lib->StartTickOp(new Step(&ran, "b", [&] { done = true; })));
  }
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  // The flag is set in the body of b, before its name is added to the list. Only the end of the
  // thread makes the list complete and fit to read.
  EXPECT_EQ(library.lib->Shutdown(), 0);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  library.Flush();
  EXPECT_TRUE(library.capture->Has("OVCCLLB097|Internal error. Invalid null operation scheduled for tick thread"));
}

TEST(TickThread, OperationsQueuedDuringTheStopAreNotLost) {
  Library library;
  Host host;
  OVCCL_Config config = HostConfig(host, 1);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, kVersion), 0);
  std::vector<std::string> ran;
  std::atomic<bool> running{false};
  ConfLib* lib = library.lib.get();
  // This step holds the tick thread until a stop has been requested and only then queues another
  // one, so the second step surely arrives after the stop has begun.
  lib->StartTickOp(new Step(&ran, "first", [&] {
    running = true;
    while (!lib->StopRequested()) std::this_thread::yield();
    lib->StartTickOp(new Step(&ran, "queued during the stop"));
  }));
  // Makes sure that the first step is already running when Shutdown is called, so the stop meets a
  // busy thread.
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  EXPECT_EQ(lib->Shutdown(), 0);
  // The name first is added only after its body has queued the second step, so this order also
  // shows that StartTickOp did not run the new step on the spot.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "queued during the stop"}));
}

}  // namespace
}  // namespace ovccl_test
