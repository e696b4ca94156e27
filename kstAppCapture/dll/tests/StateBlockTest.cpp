// The state block of global-hook mode between the program and its hook-only copy (a second
// process on the same shared record): names, the state set by every open, stale blocks picked up
// at the next handled message, and writes given up while another process holds the mutex.
#include <gtest/gtest.h>
// Xlib after gtest: Xlib's None macro clashes with a gtest name.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "kstAppCapture/dll/SharedSection.h"
#include "kstAppCapture/dll/StateBlock.h"
#include "platform/named/NamedObjects.h"
#include "tests/peers/XvfbDisplay.h"
#include "BuildPath.h"

namespace kst::appcapture {
namespace {

kst::testing::XvfbDisplay& xvfb() {
  static kst::testing::XvfbDisplay display;
  return display;
}

std::string narrow(const char16_t* name) {
  std::string text;
  for (; *name; ++name) text.push_back(static_cast<char>(*name));
  return text;
}

// The hook-only copy, driven a line at a time.
class HookOnlyCopy {
 public:
  HookOnlyCopy() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string peer = kst::testing::BuildPath(KST_HOOK_PEER);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(peer.c_str(), peer.c_str(), "hookonly", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    ready_ = readLine() == "ready";
  }
  ~HookOnlyCopy() {
    ::close(input_);
    ::waitpid(pid_, nullptr, 0);
    if (output_) std::fclose(output_);
  }
  bool ready() const { return ready_; }
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    [[maybe_unused]] auto n = ::write(input_, line.data(), line.size());
    return readLine();
  }

 private:
  std::string readLine() {
    char line[256] = {};
    if (!output_ || !std::fgets(line, sizeof line, output_)) return {};
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  bool ready_ = false;
};

class GlobalStateBlock : public ::testing::Test {
 protected:
  // Made before the first case: a case's own changes to the environment (the display's name
  // among them) are undone when it ends.
  static void SetUpTestSuite() { xvfb(); }
  void SetUp() override {
    ASSERT_TRUE(xvfb().ready());
    shared_ = sharedData();
    ASSERT_NE(shared_, nullptr);
    const bool on = true;
    dll_->setSharedNames(nullptr, &on, 0);
  }
  // What the block holds, read through an opening of our own.
  HookStateBlock read() {
    HookStateBlock block{};
    if (auto mapping = platform::namedObjects().openMapping(narrow(shared_->stateMappingName),
                                                            platform::MappingAccess::read))
      std::memcpy(&block, mapping->bytes().data(), sizeof block);
    return block;
  }
  void writeState(std::uint8_t state) {
    auto mapping = platform::namedObjects().openMapping(narrow(shared_->stateMappingName),
                                                        platform::MappingAccess::readWrite);
    ASSERT_NE(mapping, nullptr);
    reinterpret_cast<HookStateBlock*>(mapping->bytes().data())->state = state;
  }

  HookSharedData* shared_ = nullptr;
  IKstAppCaptureDll* dll_ = getKStAppCaptureHandle();
};

TEST_F(GlobalStateBlock, OpeningByNamesNeedsBothNames) {
  struct Case {
    const char16_t* mapping;
    const char16_t* mutex;
  };
  for (const Case& c : {Case{u"", u"{00000000-0000-0000-0000-000000000001}"},
                        Case{u"{00000000-0000-0000-0000-000000000001}", u""}}) {
    SharedNames names{};
    std::char_traits<char16_t>::copy(names.mappingName, c.mapping, std::char_traits<char16_t>::length(c.mapping));
    std::char_traits<char16_t>::copy(names.mutexName, c.mutex, std::char_traits<char16_t>::length(c.mutex));
    dll_->setSharedNames(&names, nullptr, 0);
    EXPECT_FALSE(dll_->openStateBlock(1));
    SharedNames after{};
    dll_->getSharedNames(&after, nullptr, nullptr);  // nothing was made up in their place
    EXPECT_EQ(std::u16string(after.mappingName), std::u16string(c.mapping));
    EXPECT_EQ(std::u16string(after.mutexName), std::u16string(c.mutex));
  }
}

// A window shown on the display: a message the hook-only copy's hooks handle.
void showWindow(Display* display) {
  const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(display, w);
  XSync(display, False);
}

TEST_F(GlobalStateBlock, OpensSetTheStateUnlessAnotherProcessHoldsTheMutex) {
  ASSERT_TRUE(dll_->openStateBlock(0));
  EXPECT_TRUE(platform::isGuidName(narrow(shared_->stateMappingName)));
  EXPECT_TRUE(platform::isGuidName(narrow(shared_->stateMutexName)));
  EXPECT_EQ(read().state, 1);

  HookOnlyCopy copy;
  ASSERT_TRUE(copy.ready());
  writeState(0);
  ASSERT_EQ(copy.ask("lock"), "locked 1");
  dll_->setAcknowledged(true);  // given up after 50 ms
  EXPECT_EQ(read().state, 0);
  ASSERT_EQ(copy.ask("unlock"), "unlocked 1");
  dll_->setAcknowledged(true);
  EXPECT_EQ(read().state, 1);
  dll_->setAcknowledged(false);
  EXPECT_EQ(read().state, 0);

  // The copy opens the block at its next message while we hold the mutex: it succeeds without
  // setting the state.
  auto mutex = platform::namedObjects().openMutex(narrow(shared_->stateMutexName));
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(mutex->wait(0), platform::WaitResult::signaled);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  showWindow(other);
  EXPECT_EQ(copy.ask("opened"), "opened " + narrow(shared_->stateMappingName));
  EXPECT_EQ(read().state, 0);
  mutex->release();
  XCloseDisplay(other);
}

TEST_F(GlobalStateBlock, HookOnlyCopyFollowsANewBlockAtItsNextMessage) {
  HookOnlyCopy copy;
  ASSERT_TRUE(copy.ready());
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  auto message = [&] { showWindow(other); };
  ASSERT_TRUE(dll_->openStateBlock(0));
  const std::string first = narrow(shared_->stateMappingName);
  message();
  EXPECT_EQ(copy.ask("opened"), "opened " + first);

  ASSERT_TRUE(dll_->openStateBlock(0));
  const std::string second = narrow(shared_->stateMappingName);
  ASSERT_NE(first, second);
  EXPECT_EQ(copy.ask("opened"), "opened " + first);  // nothing handled since
  message();
  EXPECT_EQ(copy.ask("opened"), "opened " + second);
  XCloseDisplay(other);
}

}  // namespace
}  // namespace kst::appcapture
