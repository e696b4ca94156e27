/*
 * Turns a command line into words and a wait status into an exit code, keeping no state between
 * calls. The program name has its own quoting rule, so splitCommandLine cuts it off first and
 * hands the rest to splitArguments, which walks the text once with an index and a quoted flag.
 */
#include <sys/wait.h>

#include "platform/process/Processes.h"

namespace kst::platform {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> splitArguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t run = 0;
        while (i + run < n && line[i + run] == '\\') ++run;
        // Halving the run serves both cases: in a\\\"b the run is 3, so one backslash and a
        // literal quote are added and the index moves on by 4.
        if (i + run < n && line[i + run] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            i += run + 1;
          } else {
            i += run;  // the quote opens or closes on the next round
          }
        } else {
          arg.append(run, '\\');
          i += run;
        }
      } else if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    // Pushed even when empty, so that "" counts as a word of its own.
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i == line.size()) return {};
  std::string program;
  if (line[i] == '"') {
    // Backslashes do not hide a quote here. With no closing quote the name takes the rest of the
    // line.
    const std::size_t close = line.find('"', i + 1);
    const std::size_t end = close == std::string_view::npos ? line.size() : close;
    program = line.substr(i + 1, end - i - 1);
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    program = line.substr(start, i - start);
  }
  std::vector<std::string> args{std::move(program)};
  for (auto& a : splitArguments(line.substr(i))) args.push_back(std::move(a));
  return args;
}

int exitCodeFromWaitStatus(int status) {
  // Tested first, since WEXITSTATUS has a meaning only after a normal exit.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  // Only the low byte of a code survives; bytes above 128 + 64 (past the highest signal) can
  // only be the negative codes a program returned.
  return code > 128 + 64 ? code - 256 : code;
}

}  // namespace kst::platform
