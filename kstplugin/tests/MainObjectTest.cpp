// The main script object's lifecycle: the one-meeting lock, close and quit, the worker
// threads and their join.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>

#include "EndingBehind.h"
#include "KeepAwake.h"
#include "MainObjectFixture.h"
#include "RunLock.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"

namespace kst_test {
namespace {

std::vector<std::uint32_t> idsOf(const std::vector<PostedMessage>& messages) {
  std::vector<std::uint32_t> ids;
  for (const PostedMessage& m : messages) ids.push_back(m.id);
  return ids;
}

TEST_F(MainObjectTest, RunLockIsHeldByOneObjectUntilItsClose) {
  auto other = std::make_shared<kstpluginAPI>(nullptr, host);
  EXPECT_FALSE(api->createTamberRunLock()) << "free: taken";
  EXPECT_TRUE(other->createTamberRunLock()) << "held by the first object";
  call("close");
  call("close");
  EXPECT_FALSE(other->createTamberRunLock()) << "released by close";
  EXPECT_TRUE(api->createTamberRunLock());
}

// Another process of the same login: a child asks for the lock and reports by its exit code.
TEST_F(MainObjectTest, RunLockRefusesAnotherProcessUntilTheHolderCloses) {
  auto childTakes = [] {
    const pid_t child = fork();
    if (child == 0) {
      std::optional<KST::RunLock> lock;
      int error = 0;
      _exit(KST::RunLock::tryTake("Local\\tamberPlugin", lock, error) == KST::RunLock::Result::Taken ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_FALSE(api->createTamberRunLock());
  EXPECT_FALSE(childTakes()) << "held by this process";
  call("close");
  EXPECT_TRUE(childTakes()) << "released by close";
}

TEST(RunLock, AFolderThatCannotBeMadeFailsWithTheSystemError) {
  const char* previous = std::getenv("XDG_DATA_HOME");
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", "/proc/no-such-folder", 1);
  std::optional<KST::RunLock> lock;
  int error = 0;
  EXPECT_EQ(KST::RunLock::tryTake("Local\\tamberPlugin", lock, error), KST::RunLock::Result::Failed);
  EXPECT_NE(error, 0);
  EXPECT_FALSE(lock);
  if (previous)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(MainObjectTest, QuitBeforeTheThreadsPostsNothingAndDestructionWaitsForNothing) {
  api->quit();
  api.reset();
  EXPECT_EQ(RecordingCallManager::current(), nullptr);
}

TEST_F(MainObjectTest, QuitPostsCloseThenExitAndTheSipThreadDeletesItsCallManager) {
  RecordingCallManager& manager = startThreads();
  manager.clearMessages();
  std::vector<std::uint32_t> seen;
  manager.onExit([&](RecordingCallManager& m) { seen = idsOf(m.messages()); });
  api->quit();
  // The destructor may not post to the call manager the SIP thread deleted.
  api.reset();
  KST::EndingBehind::waitAll();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{kst_loft::MSG_CLOSE, kst_loft::MSG_EXIT_SIP_UA}));
  EXPECT_EQ(RecordingCallManager::current(), nullptr);
}

TEST_F(MainObjectTest, ThreadsStartOnceAndALaterCallOnlyReplacesTheCallback) {
  RecordingCallManager& manager = startThreads();
  call("enumerateLocalDevices", {FB::JSObjectPtr(pageFunction())});
  EXPECT_EQ(RecordingCallManager::current(), &manager);
}

// Quit and the release of the object return while the SIP thread still winds down: the page
// is not held, a result posted meanwhile no longer reaches it, and the object ends with its
// threads.
TEST_F(MainObjectTest, QuitLetsTheThreadsEndBehindThePage) {
  RecordingCallManager& manager = startThreads();
  auto warning = pageFunction();
  call("registerWarningCallback", {FB::JSObjectPtr(warning)});
  Gate released;
  bool releasedWhileExiting = false;
  manager.onExit([&](RecordingCallManager& m) {
    m.postResult(API_MSG_WARNING, new talk_base::TypedMessageData<kst_loft::errorCode>(21));
    releasedWhileExiting = released.wait();
  });
  std::weak_ptr<FB::JSAPI> object = api;
  api->quit();
  api.reset();
  released.open();
  KST::EndingBehind::waitAll();
  EXPECT_TRUE(releasedWhileExiting) << "the release waited for the SIP thread";
  EXPECT_TRUE(object.expired());
  EXPECT_EQ(RecordingCallManager::current(), nullptr);
  host->pump();
  EXPECT_TRUE(warning->calls.empty());
}

// Two objects one after the other, as a page after another: the newer one's SIP thread makes
// its call manager only once the older one has ended behind its page.
TEST_F(MainObjectTest, ANewerObjectStartsAfterTheOlderHasEnded) {
  RecordingCallManager& older = startThreads();
  Gate letGo;
  older.onExit([&](RecordingCallManager&) { letGo.wait(); });
  api->quit();
  api.reset();
  api = std::make_shared<kstpluginAPI>(nullptr, host);
  call("enumerateLocalDevices", {FB::JSObjectPtr(pageFunction())});
  EXPECT_EQ(RecordingCallManager::current(), &older) << "no second call manager while the first ends";
  letGo.open();
  KST::EndingBehind::waitAll();
  RecordingCallManager* newer = RecordingCallManager::waitForRunning();
  ASSERT_NE(newer, nullptr);
  EXPECT_TRUE(api->hasCallManager());
}

// Asking for the peer connection again gives the one the page has: a call made through either
// answer is placed once.
TEST_F(MainObjectTest, TheSecondPeerConnectionIsTheFirstAndItsCallIsPlacedOnce) {
  RecordingCallManager& manager = startThreads();
  auto older = call("newPeerConnection").convert_cast<FB::JSAPIPtr>();
  auto newer = call("newPeerConnection").convert_cast<FB::JSAPIPtr>();
  ASSERT_EQ(older, newer);
  auto ok = pageFunction(), failed = pageFunction();
  EXPECT_EQ(older
                ->Invoke("makeCallWithURI3", {std::string("Alice"), std::string("sip:bob@127.0.0.1:5061;transport=TLS"),
                                              FB::VariantList{}, false, FB::JSObjectPtr(ok), FB::JSObjectPtr(failed)})
                .convert_cast<std::int32_t>(),
            0);
  const std::vector<std::uint32_t> ids = idsOf(manager.waitForMessage(kst_loft::MSG_MAKE_CALL));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kst_loft::MSG_MAKE_CALL), 1);
  drainQueue();
  host->pump();
  EXPECT_TRUE(failed->calls.empty());
}

// Two objects that both began ending before either one's SIP thread looked: the older goes on,
// the newer waits for it (each waiting for the other held both, and the module's shutdown, for good).
// The keep-awake nudge comes ten seconds before the screen saver, or halfway to a shorter one:
// a delay of 0 would nudge the pointer on the queue thread without pause.
TEST(KeepAwake, TheNudgeComesBeforeTheScreenSaverAndNeverWithoutPause) {
  const std::pair<std::int32_t, int> cases[] = {{600, 590000}, {11, 1000}, {10, 5000}, {5, 2500}, {1, 500}};
  for (const auto& [timeout, delay] : cases) EXPECT_EQ(KST::keepAwakeDelayMs(timeout), delay) << timeout;
  EXPECT_EQ(KST::keepAwakeDelayMs(std::numeric_limits<std::int32_t>::max()), std::numeric_limits<int>::max());
}

TEST(EndingBehindOrder, ANewerObjectWaitsForAnOlderOneAndNotTheOtherWay) {
  const int older = 0, newer = 0;
  KST::EndingBehind::begin(&older);
  KST::EndingBehind::begin(&newer);
  auto olderWaits = std::async(std::launch::async, [&] { KST::EndingBehind::waitForOthers(&older); });
  auto newerWaits = std::async(std::launch::async, [&] { KST::EndingBehind::waitForOthers(&newer); });
  EXPECT_EQ(olderWaits.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(newerWaits.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  KST::EndingBehind::finish(&older, {});
  EXPECT_EQ(newerWaits.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  KST::EndingBehind::finish(&newer, {});
  KST::EndingBehind::waitAll();
}

}  // namespace
}  // namespace kst_test
