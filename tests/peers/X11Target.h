// The foreign application of the hook tests (tests/peers/x11_target.cpp), driven through its
// standard input and read through its standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BuildPath.h"

namespace kst::appcapture::testing {

class X11Target {
 public:
  explicit X11Target(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string program = kst::testing::BuildPath(KST_X11_TARGET);
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    const std::string ready = readLine();
    if (ready.rfind("ready ", 0) == 0) window_ = std::strtoul(ready.c_str() + 6, nullptr, 16);
  }
  ~X11Target() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
  }
  X11Target(const X11Target&) = delete;
  X11Target& operator=(const X11Target&) = delete;

  unsigned long window() const { return window_; }
  unsigned pid() const { return static_cast<unsigned>(pid_); }

  // The next line of output, without its end; empty once the peer ended.
  std::string readLine() {
    char line[256];
    if (!output_ || !std::fgets(line, sizeof line, output_)) return {};
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Reads until a line starting with prefix; the rest of that line.
  std::string readUntil(const std::string& prefix) {
    for (std::string line = readLine(); !line.empty(); line = readLine())
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
  }
  // Runs a command and waits for its "done"; lines before it are returned.
  std::vector<std::string> command(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(input_, line.data(), line.size());
    std::vector<std::string> seen;
    for (std::string l = readLine(); !l.empty() && l != "done"; l = readLine()) seen.push_back(l);
    return seen;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace kst::appcapture::testing
