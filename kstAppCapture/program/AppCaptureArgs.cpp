/*
 * Turns the program's command-line words into an AppCaptureArgs and checks that enough of them
 * were given. parseAppCaptureArgs takes the letter of each well-formed word, reads the rest both
 * as text and through readDecimal, and lets the letter pick which of the two to store.
 * hasRequiredArgs then decides whether the result is enough to run with.
 */
#include "kstAppCapture/program/AppCaptureArgs.h"

#include <climits>

namespace kst::appcapture {

int readDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Held at one past INT_MAX so that long digit strings cannot overflow and "-2147483648" still
    // reaches INT_MIN; without the minus sign the same value drops to INT_MAX below.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

AppCaptureArgs parseAppCaptureArgs(const std::vector<std::string>& words) {
  AppCaptureArgs args;
  for (const std::string& word : words) {
    // "/f:" passes with an empty value, so a number switch reads 0 and a name switch holds an
    // empty string.
    if (word.size() < 3 || word[0] != '/' || word[2] != ':') continue;
    const std::string value = word.substr(3);
    const int number = readDecimal(value);
    switch (word[1]) {
      case 'a':
        args.targetPid = static_cast<std::uint32_t>(number);
        break;
      case 'c':
        args.feature = number;
        break;
      case 'd':
        args.dpiAware = number;
        break;
      case 'e':
        args.eventName = value;
        break;
      case 'f':
        args.fps = number;
        break;
      case 'g':
        args.globalHookMode = number == 1;
        break;
      case 'h':
        args.hookOnly = number == 1;
        break;
      case 'i':
        args.monitorIndex = number;
        break;
      case 'l':
        args.logFolder = value;
        break;
      case 'm':
        args.mutexName = value;
        break;
      case 'n':
        args.mappingName = value;
        break;
      case 'p':
        args.parentPid = static_cast<std::uint32_t>(number);
        break;
      case 's':
        args.useDuplication = number != 0;
        break;
      case 'v':
        args.paramsName = value;
        break;
      case 'x':
        args.dpiX = number;
        break;
      case 'y':
        args.dpiY = number;
        break;
      default:
        break;
    }
  }
  return args;
}

bool hasRequiredArgs(const AppCaptureArgs& args) {
  if (args.hookOnly) return true;
  // The names are tested for presence, not content, so "/n:" counts as given.
  return args.mappingName && args.mutexName && args.eventName && args.parentPid != 0 && args.fps != 0 &&
         (args.targetPid != 0 || args.useDuplication);
}

}  // namespace kst::appcapture
