// Fixtures for NAT-traversal tests: child processes, coturn, the pseudo-TLS shim, the
// NTLM and tinyproxy proxies and the two-NAT topology of two_nat.sh. Each starts its
// peer, waits for it (bounded) and stops it when the object goes. Tests that use them
// run under the in_netns launcher, so well-known ports are theirs alone.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildPath.h"

extern char **environ;

namespace natpeers {

inline std::string sourceDir() {
    const char *s = std::getenv("KST_SOURCE_DIR");
    return s ? s : ".";
}
inline std::string peersDir() { return sourceDir() + "/tests/peers"; }

// Why namespace tests cannot run here (set by in_netns), empty when they can.
inline std::string netnsSkipReason() {
    const char *r = std::getenv("KST_NETNS_SKIP");
    return r ? r : "";
}

// Output of a shell command.
inline std::string run(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

inline std::string readFile(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch folder inside the test's own TEST_TMPDIR.
inline std::filesystem::path scratch(const std::string &name) {
    const char *tmp = std::getenv("TEST_TMPDIR");
    auto dir = std::filesystem::path(tmp ? tmp : "/tmp") / (name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// A child process; its output goes to `log`. Stopped with SIGTERM and reaped on stop().
class Child {
public:
    Child() = default;
    Child(std::vector<std::string> args, std::filesystem::path log) : log_(std::move(log)) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(Child &&o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) { o.pid_ = -1; }
    Child &operator=(Child &&o) noexcept {
        stop();
        pid_ = o.pid_;
        log_ = std::move(o.log_);
        o.pid_ = -1;
        return *this;
    }
    ~Child() { stop(); }
    bool alive() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    std::string output() const { return readFile(log_); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

// Waits (at most ~5 s) until something listens on proto ("tcp" or "udp") at addr:port,
// looking from the namespace `netns` (empty: the current one).
inline bool waitListening(const std::string &proto, const std::string &addr, int port, const std::string &netns = "") {
    std::string cmd = (netns.empty() ? "" : "ip netns exec " + netns + " ") + "ss -Hn " +
                      (proto == "udp" ? "-lu" : "-lt") + " 2>/dev/null";
    std::string needle = addr + ":" + std::to_string(port) + " ";
    for (int i = 0; i < 100; ++i) {
        if (run(cmd).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A self-signed certificate for the address in dir/cert.pem and dir/key.pem.
inline bool makeCertificate(const std::filesystem::path &dir, const std::string &ip = "127.0.0.1") {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem").string() + " -out " +
                      (dir / "cert.pem").string() + " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:" +
                      ip + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// coturn with long-term credentials (user alice, password secret, realm "example.test")
// over UDP and TCP on `port` and TLS on `tlsPort`, relaying from minPort..maxPort.
struct CoturnConfig {
    std::string ip = "127.0.0.1";
    int port = 3478;
    int tlsPort = 5349;  // 0: no TLS
    int minPort = 49160;
    int maxPort = 49200;
    std::string user = "alice";
    std::string password = "secret";
    std::string realm = "example.test";
    std::string netns;  // named namespace to run in (two_nat.sh hosts), empty: the current one
    std::vector<std::string> extra;  // more configuration lines
};

class Coturn {
public:
    Coturn(const std::filesystem::path &dir, CoturnConfig cfg = {}) : cfg_(std::move(cfg)) {
        std::filesystem::create_directories(dir);
        std::ofstream conf(dir / "turnserver.conf");
        conf << "listening-ip=" << cfg_.ip << "\nrelay-ip=" << cfg_.ip << "\nlistening-port=" << cfg_.port
             << "\nmin-port=" << cfg_.minPort << "\nmax-port=" << cfg_.maxPort << "\nrealm=" << cfg_.realm
             << "\nlt-cred-mech\nuser=" << cfg_.user << ":" << cfg_.password
             << "\nfingerprint\nallow-loopback-peers\nno-cli\nno-multicast-peers\nno-dtls\n"
             << "userdb=" << (dir / "turndb").string() << "\npidfile=" << (dir / "turnserver.pid").string()
             << "\nlog-file=stdout\nsimple-log\nverbose\n";
        if (cfg_.tlsPort && makeCertificate(dir, cfg_.ip))
            conf << "tls-listening-port=" << cfg_.tlsPort << "\ncert=" << (dir / "cert.pem").string()
                 << "\npkey=" << (dir / "key.pem").string() << "\n";
        else
            conf << "no-tls\n";
        for (const auto &l : cfg_.extra) conf << l << "\n";
        conf.close();
        std::vector<std::string> args;
        if (!cfg_.netns.empty()) args = {"ip", "netns", "exec", cfg_.netns};
        args.insert(args.end(), {"turnserver", "-c", (dir / "turnserver.conf").string()});
        child_ = Child(args, dir / "turnserver.out");
        ready_ = waitListening("udp", cfg_.ip, cfg_.port, cfg_.netns) &&
                 waitListening("tcp", cfg_.ip, cfg_.port, cfg_.netns) &&
                 (!cfg_.tlsPort || waitListening("tcp", cfg_.ip, cfg_.tlsPort, cfg_.netns));
    }
    bool ready() const { return ready_; }
    const CoturnConfig &config() const { return cfg_; }
    std::string log() const { return child_.output(); }

private:
    CoturnConfig cfg_;
    Child child_;
    bool ready_ = false;
};

// The programs built from tests/peers/*.cpp; a test target names their folder in
// KST_PEERS_BIN_DIR (kst_build_path_definitions).
inline std::string peerProgram(const std::string &name) {
#ifdef KST_PEERS_BIN_DIR
    return kst::testing::BuildPath(KST_PEERS_BIN_DIR) + "/" + name;
#else
    return name;
#endif
}

// A peer program of ours listening on a TCP port; ready once the port listens.
class ListeningPeer {
public:
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const { return child_.output(); }

protected:
    ListeningPeer(std::vector<std::string> args, const std::filesystem::path &log, const std::string &ip, int port,
                  bool udpToo = false)
        : port_(port), child_(std::move(args), log) {
        ready_ = waitListening("tcp", ip, port) && (!udpToo || waitListening("udp", ip, port));
    }

private:
    int port_;
    Child child_;
    bool ready_ = false;
};

// The pseudo-TLS shim in front of coturn's plain TCP port (and, with --udp, its UDP port).
// Switches as kst_ptls_shim --help lists them.
class PtlsShim : public ListeningPeer {
public:
    PtlsShim(const std::filesystem::path &dir, int listenPort, int targetPort, std::vector<std::string> switches = {},
             const std::string &ip = "127.0.0.1")
        : ListeningPeer(args(listenPort, targetPort, switches, ip), dir / ("ptls_shim_" + std::to_string(listenPort) + ".out"),
                        ip, listenPort, std::find(switches.begin(), switches.end(), "--udp") != switches.end()) {}

private:
    static std::vector<std::string> args(int listenPort, int targetPort, const std::vector<std::string> &switches,
                                         const std::string &ip) {
        std::vector<std::string> a = {peerProgram("kst_ptls_shim"), "--listen", ip + ":" + std::to_string(listenPort),
                                      "--target", ip + ":" + std::to_string(targetPort)};
        a.insert(a.end(), switches.begin(), switches.end());
        return a;
    }
};

// An HTTP CONNECT proxy that accepts only NTLM (NTLMv2 responses checked).
class NtlmProxy : public ListeningPeer {
public:
    NtlmProxy(const std::filesystem::path &dir, int port, const std::string &user, const std::string &password,
              const std::string &ip = "127.0.0.1")
        : ListeningPeer({peerProgram("kst_ntlm_proxy"), "--listen", ip + ":" + std::to_string(port), "--user", user,
                         "--password", password},
                        dir / "ntlm_proxy.out", ip, port) {}
};

// tinyproxy allowing CONNECT to the listed ports, with Basic credentials when given.
class Tinyproxy {
public:
    Tinyproxy(const std::filesystem::path &dir, int port, std::vector<int> connectPorts, const std::string &basicUser = "",
              const std::string &basicPassword = "")
        : port_(port) {
        std::filesystem::create_directories(dir);
        std::ofstream conf(dir / "tinyproxy.conf");
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
             << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nPidFile \""
             << (dir / "tinyproxy.pid").string() << "\"\nDisableViaHeader Yes\n";
        for (int p : connectPorts) conf << "ConnectPort " << p << "\n";
        if (!basicUser.empty()) conf << "BasicAuth " << basicUser << " " << basicPassword << "\n";
        conf.close();
        child_ = Child({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.out");
        ready_ = waitListening("tcp", "127.0.0.1", port);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }

private:
    int port_;
    Child child_;
    bool ready_ = false;
};

// The two-NAT topology of two_nat.sh, named after this process; removed when the object goes.
class TwoNat {
public:
    TwoNat() : name_("kst" + std::to_string(getpid())) {
        int st = 0;
        output_ = run(script() + " up " + name_ + " 2>&1", &st);
        up_ = st == 0;
    }
    ~TwoNat() { run(script() + " down " + name_ + " 2>&1"); }
    bool up() const { return up_; }
    const std::string &setupOutput() const { return output_; }
    // Namespace of a host: "cli", "ra", "srv", "rb" or "peer".
    std::string ns(const std::string &host) const { return name_ + "-" + host; }
    int exec(const std::string &host, const std::string &cmd, std::string *out = nullptr) const {
        int st = 0;
        std::string o = run(script() + " exec " + name_ + " " + host + " " + cmd + " 2>&1", &st);
        if (out) *out = o;
        return st;
    }
    bool block(bool on) const { return std::system((script() + " block " + name_ + (on ? " on" : " off")).c_str()) == 0; }
    // A link of the client: "c0" towards router A or "sig0", the signalling link.
    bool link(bool up, const std::string &dev = "c0") const {
        return std::system((script() + " link " + name_ + (up ? " up " : " down ") + dev).c_str()) == 0;
    }
    // A direct client-peer link for signalling (10.99.0.1 -- 10.99.0.2).
    bool signallingLink() const { return std::system((script() + " signalling " + name_).c_str()) == 0; }
    // Drops the relay's UDP port both ways for `seconds`, in the background; returns once
    // the drop is in place.
    bool silence(int port, int seconds) const {
        std::system((script() + " silence " + name_ + " " + std::to_string(port) + " " + std::to_string(seconds) +
                     " >/dev/null 2>&1 &")
                        .c_str());
        std::string tag = "silence-" + std::to_string(port);
        for (int i = 0; i < 100; ++i) {
            std::string rules;
            exec("srv", "nft list chain inet kst output", &rules);
            if (rules.find(tag) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Drops the relay's UDP port both ways until called again with false.
    bool dark(int port, bool on) const {
        return std::system((script() + " dark " + name_ + " " + std::to_string(port) + (on ? " on" : " off")).c_str()) == 0;
    }
    // Moves the calling thread into a host's namespace; sockets it opens, threads it starts
    // and processes it spawns afterwards live there.
    bool enter(const std::string &host) const {
        int fd = ::open(("/run/netns/" + ns(host)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return ok;
    }

private:
    static std::string script() { return peersDir() + "/two_nat.sh"; }
    std::string name_;
    std::string output_;
    bool up_ = false;
};

}  // namespace natpeers

// Skips a namespace test where namespaces cannot be made (in_netns fails instead under CI=true).
#define KST_SKIP_WITHOUT_NETNS()                                                        \
    do {                                                                                \
        if (!natpeers::netnsSkipReason().empty()) GTEST_SKIP() << natpeers::netnsSkipReason(); \
    } while (0)
