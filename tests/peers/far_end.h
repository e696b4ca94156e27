// The far end of a video call made of our own stack (kst_far_end, tests/peers/README): started
// in a scratch folder, waited for, read through its status file and stopped by its PID.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nat_peers.h"
#include "BuildPath.h"

namespace natpeers {

struct FarEndOptions {
    int port = 5070;            // SIP over loopback TCP
    bool absSendTime = false;   // the answer names the send-time extension as id 1
    bool rtx = false;           // NACK and RTX answered; NACKs answered by retransmission
    bool h264 = false;          // H.264 on the software session besides VP8
    bool fec = false;           // ULPFEC answered (off: losses are left to NACK and RTX)
    int delayMs = 0;            // what the far end sends leaves this much later (a long link)
    bool holdAnswer = false;    // a call waits unanswered (state "incoming") until answerHeld()
    bool busy = false;          // noise on its camera's pictures: its encoder fills the rate it is given
    bool pace = false;          // its video leaves evenly, at twice the rate our last TMMBR asked
    bool content = false;       // a content line (the third) answered too
    bool rdcInput = false;      // with content: lines of FarEnd::sendRdcInput go out as remote-control input
    int logLevel = 4;
};

class FarEnd {
public:
    FarEnd(const std::filesystem::path &dir, FarEndOptions opt = {}) : dir_(dir) {
        std::vector<std::string> args{kst::testing::BuildPath(KST_PEERS_BIN_DIR) + "/kst_far_end", "--port", std::to_string(opt.port),
                                      "--status", (dir / "far_end.status").string(), "--log-level",
                                      std::to_string(opt.logLevel)};
        if (opt.absSendTime) args.push_back("--abs-send-time");
        if (opt.rtx) args.push_back("--rtx");
        if (opt.fec) args.push_back("--fec");
        if (opt.h264) args.push_back("--h264");
        if (opt.busy) args.push_back("--busy");
        if (opt.pace) args.push_back("--pace");
        if (opt.content) args.push_back("--content");
        if (opt.rdcInput) args.insert(args.end(), {"--rdc-input", (dir / "far_end.rdc").string()});
        if (opt.delayMs > 0) args.insert(args.end(), {"--delay", std::to_string(opt.delayMs)});
        if (opt.holdAnswer) args.insert(args.end(), {"--hold-answer", (dir / "far_end.answer").string()});
        child_ = Child(args, dir / "far_end.log");
        up_ = waitListening("tcp", "127.0.0.1", opt.port);
    }
    bool up() const { return up_; }
    std::string log() const { return readFile(dir_ / "far_end.log"); }

    // The status file: "name value" lines, then the call's offer and answer.
    std::map<std::string, std::string> status() const {
        std::map<std::string, std::string> out;
        std::stringstream in(readFile(dir_ / "far_end.status"));
        std::string line;
        while (std::getline(in, line) && line.rfind("--- ", 0) != 0) {
            const std::size_t space = line.find(' ');
            if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
        }
        return out;
    }
    std::uint64_t counter(const std::string &name) const {
        const auto s = status();
        auto it = s.find(name);
        return it == s.end() || it->second.empty() ? 0 : std::stoull(it->second);
    }
    std::string state() const { return status()["state"]; }
    // The section after "--- answer" (or "--- offer") of the status file.
    std::string section(const std::string &name) const {
        const std::string text = readFile(dir_ / "far_end.status");
        const std::size_t at = text.find("--- " + name + "\n");
        if (at == std::string::npos) return {};
        const std::size_t from = at + name.size() + 5;
        return text.substr(from, text.find("\n--- ", from) - from);
    }
    // The port of the answer's video line (0 when there is none).
    int videoPort() const {
        const std::string answer = section("answer");
        const std::size_t m = answer.find("m=video ");
        return m == std::string::npos ? 0 : std::atoi(answer.c_str() + m + 8);
    }
    // The port its video line listens on, from the status file once the far end has written
    // one (a loaded machine may not have run its first round yet); 0 when it never does.
    int listeningVideoPort() const {
        std::string port;
        waitFor([&](const FarEnd &f) { return !(port = f.status()["video_port"]).empty(); });
        return std::atoi(port.c_str());
    }
    // Bounded wait (about 60 s) for a condition on the far end.
    bool waitFor(const std::function<bool(const FarEnd &)> &done, int rounds = 3000) const {
        for (int i = 0; i < rounds; ++i) {
            if (done(*this)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done(*this);
    }
    // Remote-control records for the content line, one "flags type x y data" line each (x holds
    // a keyboard record's virtual key); sent in order once the content stream can take them.
    void sendRdcInput(const std::string &lines) const { std::ofstream(dir_ / "far_end.rdc", std::ios::app) << lines; }
    // Lets a held call be answered.
    void answerHeld() const { std::ofstream(dir_ / "far_end.answer") << "answer\n"; }
    void stop() { child_.stop(); }

private:
    std::filesystem::path dir_;
    Child child_;
    bool up_ = false;
};

}  // namespace natpeers
