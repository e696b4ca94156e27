/*
 * Tests the named mappings, mutexes and events on real shared memory, within one process, between
 * threads and with a separate peer program. Objects are made under fresh GUID names, so tests do
 * not collide, and the names are handed to the peer on its command line. Checks in /dev/shm
 * confirm that a name is private while its creator lives and gone afterwards. The mutex tests
 * cover recursion, owners that end while holding it, and handing over to a waiter. The last test
 * runs the fake in front of the real objects.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/LastError.h"
#include "platform/named/NamedObjects.h"
#include "platform/named/fake/FakeNamedObjects.h"
#include "platform/process/Processes.h"
#include "BuildPath.h"

namespace kst::platform {
namespace {

// The program's path is quoted so that a space in it does not split the command line.
std::string peer(const std::string& arguments) {
  return std::string("\"") + kst::testing::BuildPath(KST_PROCESS_PEER) + "\" " + arguments;
}

bool inDevShm(const std::string& name) {
  return std::filesystem::exists("/dev/shm/" + name);
}

TEST(GuidName, RegistryFormFromRandomBytes) {
  const std::string a = newGuidName(), b = newGuidName();
  EXPECT_TRUE(isGuidName(a)) << a;
  EXPECT_NE(a, b);
  // In turn: empty, closing brace missing, lower case, a plus sign where a hyphen belongs, and the
  // right length of 38 without braces.
  for (const char* bad : {"", "{7306149C-B8C7-4227-9946-6D6316EDC64F", "{7306149c-b8c7-4227-9946-6d6316edc64f}",
                          "{7306149C-B8C7-4227-9946+6D6316EDC64F}", "7306149C-B8C7-4227-9946-6D6316EDC64F00"})
    EXPECT_FALSE(isGuidName(bad)) << bad;
  EXPECT_TRUE(isGuidName("{7306149C-B8C7-4227-9946-6D6316EDC64F}"));
}

TEST(NamedObjects, CreatedByOwnerOpenedByOthersPrivateAndRemovedAtClose) {
  const std::string name = newGuidName();
  EXPECT_EQ(namedObjects().openMapping(name, MappingAccess::read), nullptr);
  EXPECT_EQ(lastError(), kErrorFileNotFound);
  {
    auto mapping = namedObjects().createMapping(name, 12);
    ASSERT_NE(mapping, nullptr);
    struct stat st{};
    ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Creation is exclusive, so a taken name fails even for the same process and size.
    EXPECT_EQ(namedObjects().createMapping(name, 12), nullptr);
    EXPECT_EQ(lastError(), kErrorAlreadyExists);
    // A mapping is no mutex or event: the kinds share names but do not mix.
    EXPECT_EQ(namedObjects().openMutex(name), nullptr);
    EXPECT_EQ(namedObjects().openEvent(name), nullptr);

    auto reader = namedObjects().openMapping(name, MappingAccess::read);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->bytes().size(), 12u);
    EXPECT_FALSE(reader->writable());
    // Both objects map the same shared segment, so the write shows in the reader without a copy;
    // byte 11 stays 0 because a new mapping is zero-filled.
    mapping->bytes()[9] = std::byte{1};
    EXPECT_EQ(reader->bytes()[9], std::byte{1});
    EXPECT_EQ(reader->bytes()[11], std::byte{0});
  }
  EXPECT_FALSE(inDevShm(name));
  // An empty name, one with a slash, and one of 300 characters, over the limit of 200.
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string(300, 'x')}) {
    EXPECT_EQ(namedObjects().createEvent(bad, false), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidName);
  }
  EXPECT_EQ(namedObjects().createMapping(newGuidName(), 0), nullptr);
  EXPECT_EQ(lastError(), kErrorInvalidParameter);
}

TEST(NamedObjects, WaitsTimeOutAndMutexIsOwnedRecursivelyByOneThread) {
  auto mutex = namedObjects().createMutex(newGuidName());
  auto event = namedObjects().createEvent(newGuidName(), false);
  ASSERT_TRUE(mutex && event);
  EXPECT_EQ(event->wait(50), WaitResult::timeout);
  EXPECT_EQ(lastError(), kErrorTimeout);
  // Nobody holds the mutex yet, so releasing it must be refused.
  EXPECT_FALSE(mutex->release());
  EXPECT_EQ(lastError(), kErrorNotOwner);
  ASSERT_EQ(mutex->wait(50), WaitResult::signaled);
  // The second wait by the same thread succeeds at once and adds a level, which is why two
  // releases follow.
  ASSERT_EQ(mutex->wait(50), WaitResult::signaled);
  WaitResult other;
  // Another thread is shut out even though it belongs to the same process: ownership goes by
  // thread.
  std::thread([&] { other = namedObjects().openMutex(mutex->name())->wait(50); }).join();
  EXPECT_EQ(other, WaitResult::timeout);
  EXPECT_TRUE(mutex->release());
  EXPECT_TRUE(mutex->release());
  // Opened outside the thread so that the object outlives it and the thread ends without giving
  // the lock back.
  auto second = namedObjects().openMutex(mutex->name());
  std::thread([&] { other = second->wait(50); }).join();
  EXPECT_EQ(other, WaitResult::signaled);
  EXPECT_EQ(mutex->wait(50), WaitResult::abandoned);  // that thread ended holding it
  EXPECT_TRUE(mutex->release());

  auto preset = namedObjects().createEvent(newGuidName(), true);
  // A time-out of 0 still takes a signal that is already set, and taking it clears the event, so
  // the next wait times out.
  EXPECT_EQ(preset->wait(0), WaitResult::signaled);
  EXPECT_EQ(preset->wait(0), WaitResult::timeout);
}

TEST(NamedObjects, WriterSignalsThreeTimesReaderReadsOnce) {
  const std::size_t frameSize = 64 * 48 * 4;
  auto mapping = namedObjects().createMapping(newGuidName(), frameSize);
  auto mutex = namedObjects().createMutex(newGuidName());
  auto event = namedObjects().createEvent(newGuidName(), false);
  ASSERT_TRUE(mapping && mutex && event);
  auto writer = processes().start(peer("write3 " + mapping->name() + " " + mutex->name() + " " + event->name()));
  ASSERT_NE(writer, nullptr);
  // The writer has exited before anything is read, so its signals are all in by then.
  ASSERT_TRUE(writer->wait(10000));
  ASSERT_EQ(writer->exitCode(), 0);

  EXPECT_EQ(event->wait(500), WaitResult::signaled);
  ASSERT_EQ(mutex->wait(500), WaitResult::signaled);
  // The last byte of the frame is checked, which the writer must have left at 3.
  EXPECT_EQ(mapping->bytes()[frameSize - 1], std::byte{3});
  mutex->release();
  // The event holds one flag, not a count, so repeated sets leave nothing for a second wait.
  EXPECT_EQ(event->wait(500), WaitResult::timeout);

  // Copied first, because name() returns a reference into the object that reset destroys.
  const std::string names[] = {mapping->name(), mutex->name(), event->name()};
  // This process created all three, so closing them here removes their names.
  mapping.reset();
  mutex.reset();
  event.reset();
  for (const auto& name : names) EXPECT_FALSE(inDevShm(name)) << name;
}

// The capture program takes the frame mutex again as soon as it released it; the plug-in,
// already waiting, must get it at that release (as a Windows mutex hands itself to a waiter),
// not lose it to the program again and again.
TEST(NamedObjects, AReleasedMutexGoesToTheThreadWaitingForIt) {
  auto mutex = namedObjects().createMutex(newGuidName());
  ASSERT_TRUE(mutex);
  std::atomic<int> holds{0};
  std::atomic<bool> stop{false};
  std::thread holder([&, name = mutex->name()] {
    auto own = namedObjects().openMutex(name);
    // The cap keeps the test from hanging: a waiter that is passed over gets the lock after 400
    // holds, about 2 seconds, and the check below then fails.
    while (!stop && holds < 400) {
      ASSERT_EQ(own->wait(-1), WaitResult::signaled);
      // Counted once the lock is held, so a hold under way is normally already in the waiter's
      // starting count.
      ++holds;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a frame's work under the lock
      own->release();
    }
  });
  while (holds == 0) std::this_thread::yield();
  for (int round = 0; round < 5; ++round) {
    const int before = holds;
    ASSERT_EQ(mutex->wait(-1), WaitResult::signaled);
    // The hold under way when we came, and at most one begun just before we waited.
    EXPECT_LE(holds - before, 1) << "round " << round;
    mutex->release();
  }
  stop = true;
  // The holder sees stop only between holds, so it has released the mutex when the join returns.
  holder.join();
}

TEST(NamedObjects, WriterDyingWithTheMutexLeavesItAbandonedThenUsable) {
  auto mutex = namedObjects().createMutex(newGuidName());
  auto held = namedObjects().createEvent(newGuidName(), false);
  ASSERT_TRUE(mutex && held);
  auto writer = processes().start(peer("crash " + mutex->name() + " " + held->name()));
  ASSERT_NE(writer, nullptr);
  // The peer's signal comes first, then its exit, so the mutex is examined only after the process
  // is gone.
  ASSERT_EQ(held->wait(10000), WaitResult::signaled);
  ASSERT_TRUE(writer->wait(10000));
  // A death by signal is reported as 128 plus its number: SIGSEGV is 11 on Linux, giving 139.
  EXPECT_EQ(writer->exitCode(), 128 + SIGSEGV);

  // The wait that finds the dead owner also owns the mutex and makes it consistent, so the release
  // succeeds and the next wait is an ordinary one.
  EXPECT_EQ(mutex->wait(500), WaitResult::abandoned);
  EXPECT_TRUE(mutex->release());
  EXPECT_EQ(mutex->wait(500), WaitResult::signaled);
  EXPECT_TRUE(mutex->release());
}

TEST(FakeNamedObjects, ScriptedFailureThenRealObjects) {
  FakeNamedObjects fake;
  fake.failNext(FakeNamedObjects::Operation::createMutex, kErrorAccessDenied);
  // This uses up the scripted failure; the same call below gets a real mutex.
  EXPECT_EQ(namedObjects().createMutex(newGuidName()), nullptr);
  EXPECT_EQ(lastError(), kErrorAccessDenied);
  const std::string name = newGuidName();
  auto mutex = namedObjects().createMutex(name);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(mutex->wait(0), WaitResult::signaled);
  // The refused name is absent, as only creations that succeeded are recorded.
  EXPECT_EQ(fake.created(), std::vector<std::string>{name});
}

}  // namespace
}  // namespace kst::platform
