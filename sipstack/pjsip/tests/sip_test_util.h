// Helpers for the SIP tests: endpoints on loopback, pumping their loops, a
// module that records what it sees, and real peers started as child processes.
#pragma once

#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_parser.h>
#include <pjsip/sip_transaction.h>
#include <pjsip/sip_transport_tcp.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace siptest {

// A peer's log file, whole, for a failure message.
inline std::string readAll(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A port that was free a moment ago on 127.0.0.1.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Polls the endpoints (10 ms each) until the condition holds; false after ~10 s.
inline bool pumpUntil(std::vector<pjsip_endpoint *> endpts, const std::function<bool()> &done, int maxRounds = 1000) {
    for (int i = 0; i < maxRounds; ++i) {
        if (done()) return true;
        for (pjsip_endpoint *e : endpts) {
            pj_time_val t{0, 10 / static_cast<long>(endpts.size()) + 1};
            pjsip_endpt_handle_events(e, &t);
        }
    }
    return done();
}

inline void pumpFor(std::vector<pjsip_endpoint *> endpts, int rounds) {
    pumpUntil(endpts, [] { return false; }, rounds);
}

// Owns an endpoint; declare it before the modules registered with it.
class Endpoint {
public:
    explicit Endpoint(const char *name, const pj::Clock &clock = pj::SystemClock::instance()) {
        EXPECT_EQ(pjsip_endpt_create(clock, name, &endpt_), PJ_SUCCESS);
    }
    ~Endpoint() { pjsip_endpt_destroy(endpt_); }
    pjsip_endpoint *get() const { return endpt_; }

private:
    pjsip_endpoint *endpt_ = nullptr;
};

// A TCP listener on 127.0.0.1 at a free port.
inline pjsip_tpfactory *startTcp(pjsip_endpoint *endpt, int port = 0) {
    pjsip_tcp_transport_cfg cfg;
    pjsip_tcp_transport_cfg_default(&cfg, AF_INET);
    pj_sockaddr_init(AF_INET, &cfg.bind_addr, "127.0.0.1", static_cast<unsigned>(port));
    pjsip_tpfactory *f = nullptr;
    EXPECT_EQ(pjsip_tcp_transport_start3(endpt, &cfg, &f), PJ_SUCCESS);
    return f;
}

// Records transaction states and received requests; answers requests as told.
struct Recorder {
    struct TsxEvent {
        pjsip_transaction *tsx;
        pjsip_tsx_state_e state;
        int status_code;
        pjsip_event_id_e cause;
    };
    std::vector<TsxEvent> events;
    std::vector<pjsip_msg> requests;  // requests outside transactions (new ones, ACK for 2xx)
    std::function<void(pjsip_rx_data *)> onRequest;
    std::function<void(pjsip_transaction *, pjsip_event *)> onTsx;
    pjsip_module mod;

    static std::map<pjsip_endpoint *, Recorder *> &registry() {
        static std::map<pjsip_endpoint *, Recorder *> r;
        return r;
    }
    Recorder(const char *name, pjsip_endpoint *endpt) : endpt_(endpt) {
        registry()[endpt] = this;
        mod.name = name;
        mod.priority = PJSIP_MOD_PRIORITY_APPLICATION;
        mod.on_rx_request = [](pjsip_rx_data *rdata) {
            Recorder *self = registry()[rdata->endpt];
            self->requests.push_back(*rdata->msg_info.msg);
            if (self->onRequest) self->onRequest(rdata);
            return true;
        };
        mod.on_rx_response = [](pjsip_rx_data *rdata) {
            registry()[rdata->endpt]->strayResponses.push_back(*rdata->msg_info.msg);
            return true;
        };
        mod.on_tsx_state = [](pjsip_transaction *tsx, pjsip_event *e) {
            Recorder *self = registry()[tsx->endpt];
            self->events.push_back({tsx, tsx->state, tsx->status_code, e->tsx_state.type});
            if (self->onTsx) self->onTsx(tsx, e);
        };
        EXPECT_EQ(pjsip_endpt_register_module(endpt, &mod), PJ_SUCCESS);
    }
    ~Recorder() {
        pjsip_endpt_unregister_module(endpt_, &mod);
        registry().erase(endpt_);
    }
    std::vector<pjsip_msg> strayResponses;  // responses no transaction took
    pjsip_endpoint *endpt_;
    std::vector<pjsip_tsx_state_e> statesOf(pjsip_transaction *tsx) const {
        std::vector<pjsip_tsx_state_e> out;
        for (const auto &e : events)
            if (e.tsx == tsx) out.push_back(e.state);
        return out;
    }
    const TsxEvent *last(pjsip_transaction *tsx) const {
        const TsxEvent *found = nullptr;
        for (const auto &e : events)
            if (e.tsx == tsx) found = &e;
        return found;
    }
};

// Sends the request in a transaction of rec's module and waits (~10 s) for its end; the
// final status, -1 when it did not end.
inline int transactToTheEnd(pjsip_endpoint *endpt, Recorder &rec, pjsip_tx_data *tdata) {
    pjsip_transaction *tsx = nullptr;
    EXPECT_EQ(pjsip_tsx_create_uac(&rec.mod, tdata, &tsx), PJ_SUCCESS);
    if (!tsx) return -1;
    pjsip_tsx_send_msg(tsx, tdata);
    auto ended = [&] {
        const Recorder::TsxEvent *e = rec.last(tsx);
        return e && e->state == PJSIP_TSX_STATE_TERMINATED ? e : nullptr;
    };
    pumpUntil({endpt}, [&] { return ended() != nullptr; });
    return ended() ? ended()->status_code : -1;
}

// A child process stopped (SIGTERM, then waited for) when the object goes.
class Process {
public:
    Process(std::vector<std::string> args, const std::filesystem::path &cwd) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::string log = (cwd / (std::filesystem::path(args[0]).filename().string() + ".out")).string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() { stop(); }
    bool running() const { return pid_ > 0; }
    // Waits for the exit (bounded by pumping the endpoints); the exit code, -1 if still running.
    int waitExit(std::vector<pjsip_endpoint *> endpts, int rounds = 1500) {
        int code = -1;
        pumpUntil(endpts, [&] {
            int st = 0;
            if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
                code = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
                pid_ = -1;
            }
            return code >= 0;
        }, rounds);
        return code;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The text of a From/To/Contact value, for building requests.
inline std::string headerText(const pjsip_name_addr_value &v) {
    std::string out;
    pjsip_name_addr_print(v.addr, out);
    pjsip_param_print(v.params, out);
    return out;
}

inline std::string sourceDir() {
    const char *src = std::getenv("KST_SOURCE_DIR");
    return src ? src : ".";
}

inline bool waitListening(int port) {
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (ok) return true;
        usleep(25000);
    }
    return false;
}

// A scratch folder, removed with everything in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &name)
        : path_(std::filesystem::temp_directory_path() / ("kst-sip-" + name + "-" + std::to_string(getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path &path() const { return path_; }
    operator const std::filesystem::path &() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A self-signed certificate for 127.0.0.1 with the given subject alternative names.
inline bool makeCertificate(const std::filesystem::path &dir, const std::string &san = "DNS:localhost,IP:127.0.0.1") {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem").string() + " -out " +
                      (dir / "cert.pem").string() + " -days 2 -subj /CN=localhost -addext subjectAltName=" + san +
                      " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace siptest
