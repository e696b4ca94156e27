/*
 * Fetches an installer and then its detached signature through the browser host, writes both into
 * the downloads folder and runs the updater on them. updatePlugin screens the request and starts
 * the first download, whose completion asks for the signature; onDownloaded then stores both and
 * starts installPlugin on a thread. The steps share one State, and finish() ends an accepted
 * update with 0 for success, 15 for a failed download or 16 for a refused or failed install.
 * endInstalls signals the install threads through an eventfd and joins them.
 */
#include "kstupdateAPI.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "OriginGate.h"
#include "common/ksthelpers.h"
#include "platform/KnownFolders.h"
#include "talk/base/logging.h"

extern char** environ;

namespace fs = std::filesystem;

// What the download callbacks and the install thread read: shared with them, so the object
// may go while they run.
struct kstupdateAPI::State {
  std::mutex lock;  // guards every field below
  FB::JSObjectPtr successCallback, failureCallback, progressCallback;
  FB::BrowserHostPtr host;
  std::string downloadUrl;
  std::string pluginVersion;
  int pluginColor = 0;
  double lastNotifyTime = 0;
  bool busy = false;  // from an accepted request to its outcome
  // Gives seconds since the epoch with millisecond resolution. progress() calls it while holding
  // the lock, so a replacement passed to setClock must not call back into this object.
  std::function<double()> notifyClock = [] {
    using namespace std::chrono;
    return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
  };

  // Clears busy and picks the callback under the lock, then calls it with the lock released, so
  // the browser call does not hold up progress() or a new request. Code 0 goes to the success
  // callback and any other code to the failure one; a null callback is skipped.
  void finish(int code) {
    FB::JSObjectPtr function;
    {
      std::lock_guard hold(lock);
      busy = false;
      function = code == 0 ? successCallback : failureCallback;
    }
    if (function) function->InvokeAsync("", {FB::variant(std::int32_t(code))});
  }

  // The failure lines are written only when the page gave a function to hear the failure.
  bool failureHeard() {
    std::lock_guard hold(lock);
    return failureCallback != nullptr;
  }

  // A progress report of the download; passed to the page at most every half second.
  void progress(float percent) {
    FB::JSObjectPtr function;
    {
      std::lock_guard hold(lock);
      const double now = notifyClock();
      const double diff = now - lastNotifyTime;
      // A finished download is reported whatever the interval. With the last report at 10.0 s, 40
      // percent at 10.3 s is dropped (diff 0.3) and leaves lastNotifyTime as it was, while 45
      // percent at 10.5 s is passed on.
      if (diff < 0.5 && double(percent) < 100.0) {
        LOG(LS_VERBOSE) << "Skip Notification  Hi We have Completed % " << percent << "Notify Duration is " << diff;
        return;
      }
      lastNotifyTime = now;
      LOG(LS_INFO) << "Notified We have Completed % " << percent << "Notify Duration is " << diff;
      function = progressCallback;
    }
    if (function) function->InvokeAsync("", {FB::variant(percent)});
  }
};

namespace {

// The install threads, joined at module stop; the eventfd wakes their updater waits then.
struct Installs {
  std::mutex mutex;  // guards threads
  std::vector<std::thread> threads;
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// Never destroyed: the module's stop may come from the process's exit.
Installs& installs() {
  static auto* s = new Installs;
  return *s;
}

// Polls with no wait and does not read the eventfd, so the stop signal stays up for the other
// install threads.
bool stopping() {
  pollfd stop{installs().stop, POLLIN, 0};
  return ::poll(&stop, 1, 0) > 0;
}

// Waits for the updater to end: false when the module stops first.
bool waitForUpdater(pid_t pid, int* status) {
  // The pidfd lets a single poll watch the updater and the stop event together. If the kernel
  // gives none, the wait falls to waitpid alone.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process >= 0) {
    pollfd fds[2] = {{process, POLLIN, 0}, {installs().stop, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    ::close(process);
    // An updater that has ended wins when both descriptors are ready, so its exit status is still
    // collected below.
    if (!(fds[0].revents & POLLIN)) return false;
  }
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Keeps what follows the last slash or backslash: "x/y/A_1.run" gives "A_1.run", and a name with
// no separator is returned whole. The result is therefore a single name that onDownloaded can
// append to its folder.
std::string fileNameOf(const std::string& url) {
  const auto slash = url.find_last_of("/\\");
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

void installPlugin(const std::shared_ptr<kstupdateAPI::State>& state, const std::string& installerPath) {
  // File names are bytes here: the path goes to the file system and the updater as it is, with
  // no conversion to wide characters that could fail.
  if (!KST::verifyFileSigner(installerPath)) {
    LOG(LS_INFO) << "Aborting plugin update as installer is not signed: " << installerPath;
    state->finish(16);
    return;
  }
  const std::string updater = KST::getUpdaterPath();
  LOG(LS_INFO) << "Using autoUpdater EXE: " << updater;
  const std::string installerLog = KST::getLogsFolder() + "/kstplugin." + std::to_string(std::time(nullptr)) + "_" +
                                   std::to_string(::getpid()) + "_msi.txt";
  LOG(LS_INFO) << "Updater Args: \"" << installerPath << "\" \"" << installerLog << "\"";
  // posix_spawn takes an array of writable char pointers, so the arguments are copied into strings
  // that live until the call returns.
  std::string arg0 = updater, arg1 = installerPath, arg2 = installerLog;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  // Last look before the updater starts: a stop signalled during the signer check ends the thread
  // here, with no outcome given to the page.
  if (stopping()) {
    LOG(LS_INFO) << "End installPlugin: the module stops";
    return;
  }
  pid_t pid = -1;
  // access() reports through errno while posix_spawn returns its error, so spawnError holds an
  // errno value either way and 0 means the updater was started.
  const int spawnError = ::access(updater.c_str(), X_OK) == 0
                             ? ::posix_spawn(&pid, updater.c_str(), nullptr, nullptr, argv, environ)
                             : errno;
  const int created = spawnError == 0 ? 1 : 0;
  LOG(LS_INFO) << "Create updater process status: " << created;
  LOG(LS_INFO) << "Updater Execution status: " << spawnError;
  int exitCode = 0;
  if (created) {
    int status = 0;
    if (!waitForUpdater(pid, &status)) {
      LOG(LS_INFO) << "End installPlugin: the module stops while the updater runs";
      return;
    }
    // An updater ended by a signal gets an exit code in the shell's form: signal 9 reads as 137.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (exitCode != 0) LOG(LS_ERROR) << "Updater process returned failure exit code: " << exitCode;
  std::string version;
  int color = 0;
  {
    std::lock_guard hold(state->lock);
    version = state->pluginVersion;
    color = state->pluginColor;
  }
  const std::string now = KST::getPluginUninstallValue(color);
  // The outcome rests on the updater having started and on the uninstall value reading the same as
  // when updatePlugin recorded it; the exit code goes to the log alone.
  const bool ok = created && version == now;
  if (!ok && state->failureHeard())
    LOG(LS_ERROR) << "install Plugin Failed: installStatus = " << created << ", pluginVersion: " << version
                  << ", masterVersion: " << now;
  state->finish(ok ? 0 : 16);
  LOG(LS_INFO) << "End installPlugin, exit code: " << exitCode;
}

// Writes the download beside its signature and hands both to the install thread.
void onDownloaded(const std::shared_ptr<kstupdateAPI::State>& state, const std::string& url,
                  const std::string& installer, const std::string& signature) {
  const std::string folder = KST::getDownloadsFolder();
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    LOG(LS_INFO) << "Deleting all files from directory: " << folder;
    // increment(ec) overwrites the error of a failed removal, so one entry that cannot go does not
    // end the sweep. fs::remove takes files and empty folders, so a folder with content stays.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (kstupdateAPI::canDeleteInstaller(it->path().string())) fs::remove(it->path(), ec);
    LOG(LS_INFO) << "Files deletion complete";
  } else if (fs::create_directories(folder, ec)) {
    LOG(LS_INFO) << "Creating directory with path: " << folder;
  }
  const std::string installerPath = folder + "/" + fileNameOf(url);
  {
    // The inner block closes the stream, so the installer is written out before the thread that
    // checks its signer starts.
    std::ofstream out(installerPath, std::ios::binary | std::ios::trunc);
    LOG(LS_INFO) << "installerPath " << installerPath;
    out << installer;
  }
  LOG(LS_INFO) << "Close successfully ";
  std::ofstream(installerPath + ".p7s", std::ios::binary | std::ios::trunc) << signature;
  LOG(LS_INFO) << "Create process started";
  {
    std::lock_guard hold(installs().mutex);
    // The thread gets its own copies of the state pointer and the path. Once finished it stays in
    // the list until endInstalls joins it.
    installs().threads.emplace_back(installPlugin, state, installerPath);
  }
  LOG(LS_INFO) << "Create process stopped ";
  LOG(LS_INFO) << "updatePluginCallback SUCCESS ";
  LOG(LS_INFO) << "Len  " << installer.size();
}

}  // namespace

kstupdateAPI::kstupdateAPI() : state_(std::make_shared<State>()) {}

void kstupdateAPI::endInstalls() {
  Installs& s = installs();
  const std::uint64_t one = 1;
  // One write is enough for any number of waiters, as they poll the eventfd without reading it. It
  // must come before the joins, or they would last as long as the running updaters.
  if (::write(s.stop, &one, sizeof one) != sizeof one) LOG(LS_ERROR) << "Cannot stop the install threads";
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(s.mutex);
    // The list is taken out under the mutex and joined without it, so an onDownloaded call is not
    // blocked for the length of a join.
    threads.swap(s.threads);
  }
  for (std::thread& t : threads) t.join();
  // A module started again installs again.
  std::uint64_t count = 0;
  // Reading takes the counter back to zero; left up, it would make stopping() end the next install
  // at once.
  if (::read(s.stop, &count, sizeof count) != sizeof count) LOG(LS_ERROR) << "Cannot reset the install threads' stop";
}

kstupdateAPI::~kstupdateAPI() = default;

void kstupdateAPI::setHost(const FB::BrowserHostPtr& host) {
  std::lock_guard hold(state_->lock);
  state_->host = host;
}

void kstupdateAPI::setClock(std::function<double()> clock) {
  std::lock_guard hold(state_->lock);
  state_->notifyClock = std::move(clock);
}

void kstupdateAPI::updatePlugin(const std::string& url, const FB::JSObjectPtr& successCallback,
                                const FB::JSObjectPtr& failureCallback, const FB::JSObjectPtr& progressCallback) {
  auto refuse = [&](int code) {
    if (failureCallback) failureCallback->InvokeAsync("", {FB::variant(std::int32_t(code))});
  };
  FB::BrowserHostPtr host;
  {
    std::lock_guard hold(state_->lock);
    // One update at a time: a second request would replace what the running one judges by.
    if (state_->busy) {
      LOG(LS_INFO) << "Plugin update already in progress; refusing " << url;
      refuse(16);
      return;
    }
    state_->downloadUrl = url;
    state_->successCallback = successCallback;
    state_->failureCallback = failureCallback;
    state_->progressCallback = progressCallback;
    host = state_->host;
  }
  // Checked before anything is fetched. The refusal goes to the failure callback of this call and
  // leaves busy clear.
  if (!KST::isAllowedOrigin(url)) {
    LOG(LS_INFO) << "Invalid pluging download url " << url;
    refuse(16);
    return;
  }
  {
    std::lock_guard hold(state_->lock);
    state_->pluginColor = KST::getPluginColor(fileNameOf(url));
    // Read before the install, so that installPlugin has a value to compare with afterwards.
    state_->pluginVersion = KST::getPluginUninstallValue(state_->pluginColor);
    state_->busy = true;
  }
  LOG(LS_INFO) << "Request for URL " << url;
  LOG(LS_INFO) << "*****Start SimpleStreamHelper::AsyncGet";
  auto state = state_;
  auto failed = [state] {
    if (state->failureHeard()) LOG(LS_INFO) << "updatePluginCallback FAILED ";
    state->finish(15);
  };
  // The installer first, with progress, then its detached signature beside it.
  auto downloaded = [state, url, host, failed](bool ok, const std::string&, const std::string& installer) {
    LOG(LS_INFO) << "Started updatePluginCallback ";
    if (!ok) return failed();
    auto signatureDone = [state, url, installer](bool ok2, const std::string&, const std::string& signature) {
      // A missing signature leaves the installer unsigned: the signer test refuses it.
      onDownloaded(state, url, installer, ok2 ? signature : std::string());
    };
    if (!host->AsyncGet(url + ".p7s", signatureDone, nullptr)) onDownloaded(state, url, installer, std::string());
  };
  const bool started = host && host->AsyncGet(url, downloaded, [state](float percent) { state->progress(percent); });
  LOG(LS_INFO) << "****End  SimpleStreamHelper::AsyncGet";
  // A missing host, or one that will not start the request, ends the update with code 15 and
  // clears busy again.
  if (!started) failed();
}

void kstupdateAPI::updatePluginProgress(float percent) { state_->progress(percent); }

bool kstupdateAPI::canDeleteInstaller(const std::string& path) {
  // stem() drops the last extension, so "A_1.2.run" is looked up as name "A" and version "1.2". A
  // stem with no underscore, or with more than one, does not have the form of a kept installer and
  // may go.
  const std::string stem = fs::path(path).stem().string();
  const auto first = stem.find('_');
  if (first == std::string::npos || stem.find('_', first + 1) != std::string::npos) return true;
  std::string versionFolder;
  try {
    versionFolder = kst::platform::installedVersionFolder(stem.substr(0, first), stem.substr(first + 1));
  } catch (const std::exception&) {
    return true;  // no per-user folder: nothing can be installed there
  }
  std::error_code ec;
  if (fs::exists(versionFolder, ec)) {
    LOG(LS_INFO) << "not deleting " << path << " as it's still installed";
    return false;
  }
  return true;
}
