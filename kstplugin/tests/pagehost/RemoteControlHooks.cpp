// Remote-control hooks for page scripts: a second master pointer standing for the local user,
// and how many of the local user's inputs the plug-in has seen.
#include "RemoteControlHooks.h"

// Before Xlib, whose macros would rename the window layer's words.
#include "EventsMonitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

Display* localDisplay = nullptr;
XDevice* localPointer = nullptr;

std::vector<napi_value> argsOf(napi_env env, napi_callback_info info) {
  size_t count = 4;
  std::vector<napi_value> args(count);
  napi_get_cb_info(env, info, &count, args.data(), nullptr, nullptr);
  args.resize(count);
  return args;
}

double numberArg(napi_env env, const std::vector<napi_value>& args, std::size_t i) {
  double out = 0;
  if (i < args.size()) napi_get_value_double(env, args[i], &out);
  return out;
}

napi_value boolean(napi_env env, bool value) {
  napi_value out;
  napi_get_boolean(env, value, &out);
  return out;
}

// addLocalPointer(): a second master pointer ("local"), whose XTEST device is not the one the
// plug-in injects through.
napi_value addLocalPointer(napi_env env, napi_callback_info) {
  if (localPointer) return boolean(env, true);
  if (!localDisplay) localDisplay = XOpenDisplay(nullptr);
  if (!localDisplay) return boolean(env, false);
  XIAddMasterInfo add{};
  add.type = XIAddMaster;
  add.name = const_cast<char*>("local");
  add.send_core = True;
  add.enable = True;
  XIChangeHierarchy(localDisplay, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(localDisplay, False);
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(localDisplay, XIAllDevices, &count);
  for (int i = 0; i < count; ++i)
    if (std::strcmp(devices[i].name, "local XTEST pointer") == 0)
      localPointer = XOpenDevice(localDisplay, devices[i].deviceid);
  XIFreeDeviceInfo(devices);
  return boolean(env, localPointer != nullptr);
}

// startLocalMoves(): the local user moves the second pointer to and fro every 50 ms on a thread
// of its own, so a busy page thread cannot pause it; stopLocalMoves() ends it and answers the
// number of moves made.
std::thread localMover;
std::atomic<bool> localMoving{false};
std::atomic<std::uint32_t> localMoves{0};

napi_value startLocalMoves(napi_env env, napi_callback_info) {
  if (!localPointer || localMover.joinable()) return boolean(env, false);
  localMoving = true;
  localMoves = 0;
  // The connection is the thread's until it is joined.
  localMover = std::thread([] {
    for (std::uint32_t n = 0; localMoving; ++n) {
      int axes[2] = {100 + int(n % 2) * 50, 300};
      XTestFakeDeviceMotionEvent(localDisplay, localPointer, False, 0, axes, 2, CurrentTime);
      XSync(localDisplay, False);
      localMoves = n + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  return boolean(env, true);
}

napi_value stopLocalMoves(napi_env env, napi_callback_info) {
  localMoving = false;
  if (localMover.joinable()) localMover.join();
  napi_value out;
  napi_create_double(env, static_cast<double>(localMoves.load()), &out);
  return out;
}

// localInputs(): the local user's inputs the plug-in's input monitor has seen.
napi_value localInputs(napi_env env, napi_callback_info) {
  napi_value out;
  napi_create_double(env, static_cast<double>(EventsMonitor::instance().localInputs()), &out);
  return out;
}

}  // namespace

void addRemoteControlHooks(napi_env env, napi_value exports) {
  const std::pair<const char*, napi_callback> functions[] = {
      {"addLocalPointer", addLocalPointer},
      {"startLocalMoves", startLocalMoves},
      {"stopLocalMoves", stopLocalMoves},
      {"localInputs", localInputs},
  };
  for (const auto& [name, function] : functions) {
    napi_value fn;
    napi_create_function(env, name, NAPI_AUTO_LENGTH, function, nullptr, &fn);
    napi_set_named_property(env, exports, name, fn);
  }
}
