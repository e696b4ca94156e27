#include "kstAppCapture/dll/KstAppCaptureDll.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kstAppCapture/dll/SharedSection.h"
#include "platform/window/Window.h"

namespace kst::appcapture {
namespace {

// Bounded copy of at most kSharedNameLength characters, the terminator included.
void copyName(char16_t (&to)[kSharedNameLength], const char16_t (&from)[kSharedNameLength]) {
  std::size_t n = 0;
  while (n + 1 < kSharedNameLength && from[n] != u'\0') {
    to[n] = from[n];
    ++n;
  }
  to[n] = u'\0';
}

// The hooks themselves, the ping and the state block come with the hook mechanisms; until then
// the operations that need them answer failure and change nothing.
class KstAppCaptureDll final : public IKstAppCaptureDll {
 public:
  bool installHooks() override { return false; }
  void removeHooks() override {}

  std::uint32_t getPostMessageId() override {
    std::call_once(pingMessageOnce_,
                   [this] { pingMessageId_ = platform::RegisterWindowMessage(kPingMessageName); });
    return pingMessageId_;
  }

  void setTargetProcessId(std::uint32_t pid) override {
    if (HookSharedData* d = sharedData()) {
      d->targetPids[0] = pid;
      d->targetPidCount = 1;
    }
  }
  void setWin8Flag(bool value) override {
    if (HookSharedData* d = sharedData()) d->win8 = value;
  }
  void setWin10Flag(bool value) override {
    if (HookSharedData* d = sharedData()) d->win10 = value;
  }
  void setFrameWindow(WindowHandle window) override {
    if (HookSharedData* d = sharedData()) d->frameWindow = window;
  }

  bool isPingAcknowledged() override {
    HookSharedData* d = sharedData();
    return d && d->pingAcknowledged != 0;
  }
  bool postPing(WindowHandle) override {
    lastPingStamp_ = 0;
    return false;
  }
  void setAcknowledged(bool value) override {
    if (HookSharedData* d = sharedData()) d->pingAcknowledged = value;
  }

  void setTargetProcessList(std::uint32_t mainPid, const std::uint32_t* pids, std::uint32_t count) override {
    HookSharedData* d = sharedData();
    if (!d) return;
    const std::uint32_t taken = pids ? std::min<std::uint32_t>(count, kMaxTargetPids - 1) : 0;
    d->targetPids[0] = mainPid;
    for (std::uint32_t i = 0; i < taken; ++i) d->targetPids[i + 1] = pids[i];
    d->targetPidCount = taken + 1;
  }

  void setGlobalHookMode(bool value) override {
    if (HookSharedData* d = sharedData()) d->globalHookMode = value;
  }

  void getSharedNames(SharedNames* names, bool* globalHookMode, MonitorHandle* monitor) override {
    HookSharedData* d = sharedData();
    if (!d) return;
    if (names) {
      copyName(names->mappingName, d->stateMappingName);
      copyName(names->mutexName, d->stateMutexName);
    }
    if (globalHookMode) *globalHookMode = d->globalHookMode != 0;
    if (monitor) *monitor = d->monitor;
  }

  bool openStateBlock(int) override { return false; }

  void setSharedNames(const SharedNames* names, const bool* globalHookMode, MonitorHandle monitor) override {
    HookSharedData* d = sharedData();
    if (!d) return;
    if (names) {
      copyName(d->stateMappingName, names->mappingName);
      copyName(d->stateMutexName, names->mutexName);
    }
    if (globalHookMode) d->globalHookMode = *globalHookMode;
    if (monitor) d->monitor = monitor;
  }

 private:
  std::once_flag pingMessageOnce_;
  std::uint32_t pingMessageId_ = 0;
  std::uint32_t lastPingStamp_ = 0;
};

class KstCaptureHooksPresenterWidget final : public IKstCapturePresenterWidget {
 public:
  bool installHook(WindowHandle) override { return false; }
  bool removeHook() override { return false; }
  bool shouldSkipFrame(const std::int64_t*) override { return false; }
};

class KstCaptureHooksKstWindow final : public IKstCaptureKstWindow {
 public:
  bool installHook(WindowHandle, int) override { return false; }
  bool removeHook() override { return false; }
  bool shouldSkipFrame(const std::int64_t*, int) override { return false; }
};

KstAppCaptureDll gAppCapture;
KstCaptureHooksPresenterWidget gPresenterWidget;
KstCaptureHooksKstWindow gKstWindow;

}  // namespace
}  // namespace kst::appcapture

extern "C" {
kst::appcapture::IKstAppCaptureDll* getKStAppCaptureHandle() {
  return &kst::appcapture::gAppCapture;
}
kst::appcapture::IKstCapturePresenterWidget* getKstCapturePresenterWidgetHandle() {
  return &kst::appcapture::gPresenterWidget;
}
kst::appcapture::IKstCaptureKstWindow* getKstWindowCaptureHookInstance() {
  return &kst::appcapture::gKstWindow;
}
}
