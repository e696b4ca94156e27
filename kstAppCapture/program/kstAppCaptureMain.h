// The capture program: reads its switches, opens its log, creates the hidden window the plug-in
// sends the quit message to, sets up a capture object and runs the capture loop until quit, a
// fatal result or (hook-only) the parent's end. Exit codes: 0 a set-up succeeded at least once,
// -2 none did and the mechanism cannot work here, -1 every other end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AppCaptureContract.h"
#include "kstAppCapture/program/kstCapture.h"

namespace kst::appcapture {

struct AppCaptureEnvironment {
  std::function<void(int ms)> sleep;
  // The capture object for a mechanism; null when it cannot be had.
  std::function<std::unique_ptr<kstCapture>(int feature, bool useDuplication)> createCapture;
};

// The object of the class the mechanism maps to (captureClassFor).
std::unique_ptr<kstCapture> createCaptureObject(int feature, bool useDuplication);

AppCaptureEnvironment systemEnvironment();

// words: the arguments after the program name.
int kstAppCaptureMain(const std::vector<std::string>& words, const AppCaptureEnvironment& environment);

}  // namespace kst::appcapture
