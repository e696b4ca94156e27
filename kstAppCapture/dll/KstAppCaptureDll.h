// The hook library's interface: three global objects handed out by three exports. Hook
// procedures that run in other processes share everything through HookSharedData.
#pragma once

#include <cstdint>

#include "kstAppCapture/dll/HookSharedData.h"

namespace kst::appcapture {

// No destructor slot: callers never free the global object.
class IKstAppCaptureDll {
 public:
  // Reads the mode flags and target pids as they stand, so set those first. Outside global mode it
  // succeeds even when no target window is visible.
  virtual bool installHooks() = 0;
  virtual void removeHooks() = 0;
  virtual std::uint32_t getPostMessageId() = 0;
  virtual void setTargetProcessId(std::uint32_t pid) = 0;
  virtual void setWin8Flag(bool value) = 0;
  virtual void setWin10Flag(bool value) = 0;
  virtual void setFrameWindow(WindowHandle window) = 0;
  // While the acknowledged state is clear, the first call that finds the matching echo only sets
  // it and returns false; the next returns true unless a target change cleared it again.
  virtual bool isPingAcknowledged() = 0;
  virtual bool postPing(WindowHandle targetWindow) = 0;
  virtual void setAcknowledged(bool value) = 0;
  // Keeps mainPid plus at most nine of pids, so a count of 12 stores ten. Set global mode and the
  // win8 flag beforehand: they decide whether mainPid's image path is examined.
  virtual void setTargetProcessList(std::uint32_t mainPid, const std::uint32_t* pids,
                                    std::uint32_t count) = 0;
  virtual void setGlobalHookMode(bool value) = 0;
  virtual void getSharedNames(SharedNames* names, bool* globalHookMode, MonitorHandle* monitor) = 0;
  virtual bool openStateBlock(int mode) = 0;
  virtual void setSharedNames(const SharedNames* names, const bool* globalHookMode,
                              MonitorHandle monitor) = 0;

 protected:
  ~IKstAppCaptureDll() = default;
};

class IKstCapturePresenterWidget {
 public:
  // Deleting through this pointer compiles, but the exported object is static and must not be
  // deleted.
  virtual ~IKstCapturePresenterWidget() = default;
  virtual bool installHook(WindowHandle widget) = 0;
  virtual bool removeHook() = 0;
  // True during a move, or when the last one ended at or after counterTime: an end of 500 skips
  // 500 but not 501.
  virtual bool shouldSkipFrame(const std::int64_t* counterTime) = 0;
};

class IKstCaptureKstWindow {
 public:
  virtual ~IKstCaptureKstWindow() = default;
  // Index 0 or 1; an occupied slot is refused until removeHook, which empties both.
  virtual bool installHook(WindowHandle window, int windowIndex) = 0;
  virtual bool removeHook() = 0;
  virtual bool shouldSkipFrame(const std::int64_t* counterTime, int windowIndex) = 0;
};

// The registered name of the ping message.
inline constexpr const char* kPingMessageName = "WM_KST_POST_MESSAGE-{C6F22CF4-ED39-4722-A8DF-BBD9F493F5D1}";

}  // namespace kst::appcapture

extern "C" {
__attribute__((visibility("default"))) kst::appcapture::IKstAppCaptureDll* getKStAppCaptureHandle();
__attribute__((visibility("default"))) kst::appcapture::IKstCapturePresenterWidget*
getKstCapturePresenterWidgetHandle();
__attribute__((visibility("default"))) kst::appcapture::IKstCaptureKstWindow*
getKstWindowCaptureHookInstance();
}
