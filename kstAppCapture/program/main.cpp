/*
 * Hands the command-line words after the program name to kstAppCaptureMain and returns its result.
 */
#include <string>
#include <vector>

#include "kstAppCapture/program/kstAppCaptureMain.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kst::appcapture::kstAppCaptureMain(words, kst::appcapture::systemEnvironment());
}
