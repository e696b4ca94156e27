// Self-update: installers served through the browser host's GET, signed by a throw-away
// signer the settings trust, handed to a test updater that records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "MainObjectFixture.h"
#include "OriginGate.h"
#include "common/ksthelpers.h"
#include "kstplugin.h"
#include "kstupdateAPI.h"
#include "platform/KeyValueStore.h"
#include "platform/KnownFolders.h"
#include "talk/tests/LogCapture.h"

namespace fs = std::filesystem;
using namespace kst_test;

namespace {

// The folder is named once per process, from TEST_TMPDIR or else /tmp plus the process id, so test
// processes running side by side do not share files. The signer, the data folders and the plug-in
// folder all lie beneath it, which lets one remove_all clear them.
fs::path scratch() {
  static const fs::path dir = fs::path(std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp") /
                              ("update-" + std::to_string(::getpid()));
  return dir;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed assertion here returns from this helper alone: the test is marked failed, with the
// command shown, but the caller goes on to its next line.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command; }

// The signer and domains are settings read once per process: made before any test.
class Trust : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::remove_all(scratch());
    fs::create_directories(scratch() / "signer");
    const std::string dir = (scratch() / "signer").string();
    // -nodes leaves the key without a passphrase, so serve() can sign with it unattended. The CN
    // has to match the KST_SIGNER_NAME set below.
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
        "/cert.pem -days 30 -subj '/CN=Kestrin Update Test/O=Test'");
    // The thumbprint is taken over the DER bytes of the certificate, so the PEM form is converted
    // first.
    run("openssl x509 -in " + dir + "/cert.pem -outform DER -out " + dir + "/cert.der");
    const std::string der = readFile(dir + "/cert.der");
    ::setenv("KST_SIGNER_NAME", "Kestrin Update Test", 1);
    ::setenv("KST_SIGNER_THUMBPRINTS",
             KST::thumbprintOf(reinterpret_cast<const unsigned char*>(der.data()), der.size()).c_str(), 1);
    ::setenv("KST_ALLOWED_DOMAINS", "updates.example", 1);
    ::setenv("XDG_DATA_HOME", (scratch() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch() / "roaming").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(scratch()); }
};
// Registering during static initialization comes before the test run starts, so SetUp precedes the
// first test. GoogleTest owns the environment and deletes it; the pointer here must not be
// deleted.
const auto* trust = ::testing::AddGlobalTestEnvironment(new Trust);

// A browser host whose GETs answer from a table, on the main thread when pumped.
class ServingHost : public TestBrowserHost {
 public:
  // Keyed by the whole URL. A URL that is not in the table answers as a failed download with an
  // empty body.
  std::map<std::string, std::string> files;
  // Records misses as well as hits, so an unchanged size proves that no GET was made.
  std::vector<std::string> requested;
  // The answer is looked up at the time of the call and copied into the scheduled closure, so
  // later changes to the table do not alter it. The callback runs only once the host is pumped,
  // which gives tests a gap between a request being accepted and its download finishing.
  bool AsyncGet(const std::string& url, FB::HttpCallback done, FB::HttpProgress) override {
    requested.push_back(url);
    auto it = files.find(url);
    const bool ok = it != files.end();
    const std::string body = ok ? it->second : std::string();
    return ScheduleOnMainThread([done, ok, body] { done(ok, "", body); });
  }
};

// Each test starts with empty data and plug-in folders and installed version 1.0. The signer
// folder is left alone, because the key and certificate made in Trust::SetUp serve the whole run.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    fs::remove_all(scratch() / "home");
    fs::remove_all(scratch() / "roaming");
    fs::remove_all(scratch() / "plugin");
    // The updater script writes its arguments into this folder and an ofstream creates no
    // directories, so it must exist before an update runs.
    fs::create_directories(scratch() / "plugin");
    KST::setPluginPath((scratch() / "plugin/npkstplugin.so").string());
    update.setHost(host);
    setInstalled("1.0");
  }
  ~UpdateTest() override { talk_base::testing::resetLogging(); }

  // Captures the INFO lines from here on.
  std::shared_ptr<talk_base::testing::CapturedText> captureLog() {
    // The text is shared by the log stream and the test, so the test can read it while logging
    // continues.
    auto captured = std::make_shared<talk_base::testing::CapturedText>();
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
    return captured;
  }
  // Pumps until the install thread has ended.
  std::string waitInstallEnd(talk_base::testing::CapturedText& log) {
    std::string text;
    // Gives up after 1000 rounds of 10 ms, about ten seconds, and returns whatever was logged,
    // leaving the caller's checks to fail. An "End installPlugin" left from an earlier install
    // would end the wait at once, so the log has to be emptied between installs.
    for (int i = 0; i < 1000 && text.find("End installPlugin") == std::string::npos; ++i) {
      host->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The install thread may be logging at the same time. The lock is taken after the sleep and
      // dropped each round, and the loop condition reads the local copy.
      std::lock_guard hold(log.mutex);
      text = log.text;
    }
    return text;
  }

  // Static, so the captureless lambdas handed to request() can call it.
  static void setInstalled(const std::string& version) {
    kst::platform::keyValueStore().writeValue(KST::getPluginRegistryKey(3), "Uninstall", version);
  }
  // The updater records its arguments and exits with `code`.
  void installUpdater(int code) {
    const fs::path path = KST::getUpdaterPath();
    // Writes one argument per line, so tests can split them at newlines. The temporary stream
    // closes at the end of this statement, so the script is complete before it is made executable
    // and run.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (scratch() / "plugin/args").string() << "\nexit "
                        << code << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // An installer served with a detached signature (or none).
  std::string serve(const std::string& name, bool signedByMaker) {
    // The name goes into both the URL and the content, so the bytes of one installer differ from
    // those of another.
    const std::string url = "https://updates.example/downloads/" + name;
    const fs::path file = scratch() / "signer" / name;
    std::ofstream(file) << "installer bytes of " << name;
    host->files[url] = readFile(file);
    if (signedByMaker) {
      const std::string dir = (scratch() / "signer").string();
      // Without -nodetach the signature does not contain the installer, and -binary keeps openssl
      // from translating line endings, so it covers the exact bytes served. It is published at the
      // installer's URL plus ".p7s"; when unsigned, a GET for that URL fails.
      run("openssl cms -sign -binary -in " + file.string() + " -signer " + dir + "/cert.pem -inkey " + dir +
          "/key.pem -outform DER -out " + file.string() + ".p7s");
      host->files[url + ".p7s"] = readFile(file.string() + ".p7s");
    }
    return url;
  }
  // Requests an update and pumps until the page hears the outcome.
  int request(const std::string& url, const std::function<void()>& afterAccept = {}) {
    // Returns the first argument the page heard: in these tests 0 for success, 15 for a failed
    // download and 16 for a refused or failed installation. -1 means that neither function was
    // called within about ten seconds.
    auto success = std::make_shared<PageFunction>(host), failure = std::make_shared<PageFunction>(host);
    update.updatePlugin(url, success, failure, nullptr);
    // Runs after updatePlugin returns but before the first pump, so the download has not yet been
    // answered. A version changed here differs from the one at the request.
    if (afterAccept) afterAccept();
    for (int i = 0; i < 1000 && success->calls.empty() && failure->calls.empty(); ++i) {
      host->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!success->calls.empty()) return success->calls[0][0].convert_cast<int>();
    return failure->calls.empty() ? -1 : failure->calls[0][0].convert_cast<int>();
  }

  // Declared before update, so it is built first and destroyed last.
  std::shared_ptr<ServingHost> host = std::make_shared<ServingHost>();
  kstupdateAPI update;
};

TEST_F(UpdateTest, RunsTheSignedInstallerAndJudgesByTheInstalledVersion) {
  // Exit code 3 would read as a failure if the exit code counted; the expected 0 shows that the
  // unchanged version decides.
  installUpdater(3);
  const std::string url = serve("kstplugin_2.0.msi", true);
  // Non-zero exit, version unchanged: success.
  EXPECT_EQ(request(url), 0);
  const std::string installer = KST::getDownloadsFolder() + "/kstplugin_2.0.msi";
  EXPECT_EQ(readFile(installer), host->files[url]);
  const std::string args = readFile(scratch() / "plugin/args");
  // The first argument is the installer's path; the extra character is the newline that ends its
  // line. What remains is the log file's path.
  ASSERT_EQ(args.substr(0, installer.size() + 1), installer + "\n");
  const std::string log = args.substr(installer.size() + 1);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(log.rfind(KST::getLogsFolder() + "/kstplugin.", 0), 0u) << log;
  EXPECT_NE(log.find("_" + std::to_string(::getpid()) + "_msi.txt\n"), std::string::npos) << log;

  // Exit 0 but the installed version changed under it: failure.
  installUpdater(0);
  // The version goes from 1.0 to 1.1 between acceptance and installation, so even exit code 0
  // gives 16.
  EXPECT_EQ(request(url, [] { setInstalled("1.1"); }), 16);
}

TEST_F(UpdateTest, RefusedRequests) {
  // The host is an allowed one and the download succeeds, so the missing signature is what causes
  // the refusal.
  const std::string unsignedUrl = serve("kstplugin_3.0.msi", false);
  installUpdater(0);
  EXPECT_EQ(request(unsignedUrl), 16);
  EXPECT_FALSE(fs::exists(scratch() / "plugin/args")) << "an unsigned installer is never run";

  // Outside the maker's domains: nothing fetched, the folder untouched.
  fs::create_directories(KST::getDownloadsFolder());
  // A marker for pruning: it stays through the refused and failed requests and goes only when a
  // later download succeeds.
  std::ofstream(KST::getDownloadsFolder() + "/old.msi") << "old";
  const auto fetched = host->requested.size();
  EXPECT_EQ(request("https://elsewhere.example/kstplugin_3.0.msi"), 16);
  // The host is the allowed one here; the http scheme is what gets it refused.
  EXPECT_EQ(request("http://updates.example/kstplugin_3.0.msi"), 16);
  EXPECT_EQ(host->requested.size(), fetched);
  EXPECT_TRUE(fs::exists(KST::getDownloadsFolder() + "/old.msi"));

  // A failed download: 15, nothing pruned.
  EXPECT_EQ(request("https://updates.example/missing/kstplugin_4.0.msi"), 15);
  EXPECT_TRUE(fs::exists(KST::getDownloadsFolder() + "/old.msi"));

  // No updater beside the plug-in.
  fs::remove(KST::getUpdaterPath());
  // This installer is signed and downloads properly, so pruning takes place and the request fails
  // only at the absent updater.
  EXPECT_EQ(request(serve("kstplugin_5.0.msi", true)), 16);
  EXPECT_FALSE(fs::exists(KST::getDownloadsFolder() + "/old.msi")) << "pruned before the new installer";
}

TEST_F(UpdateTest, ASecondRequestWhileOneRunsIsRefused) {
  const std::string url = serve("kstplugin_6.0.msi", true);
  installUpdater(0);
  auto first = std::make_shared<PageFunction>(host), second = std::make_shared<PageFunction>(host);
  // The same function hears success and failure, so its call count covers both outcomes. Nothing
  // is pumped between the two requests, so the first is still waiting for its download when the
  // second arrives.
  update.updatePlugin(url, first, first, nullptr);
  update.updatePlugin(url, second, second, nullptr);
  for (int i = 0; i < 1000 && first->calls.empty(); ++i) {
    host->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(second->calls[0][0].convert_cast<int>(), 16);
  // Exactly one call with 0 shows that the refused request neither cancelled the first nor
  // reported twice.
  ASSERT_EQ(first->calls.size(), 1u);
  EXPECT_EQ(first->calls[0][0].convert_cast<int>(), 0);
}

TEST_F(UpdateTest, TheObjectMayGoWhileTheDownloadAndInstallRun) {
  installUpdater(0);
  auto gone = std::make_unique<kstupdateAPI>();
  gone->setHost(host);
  auto success = std::make_shared<PageFunction>(host);
  gone->updatePlugin(serve("kstplugin_7.0.msi", true), success, nullptr, nullptr);
  // Destroyed before the first pump, so the download's answer, the installation and the report to
  // the page all happen without the object.
  gone.reset();
  for (int i = 0; i < 1000 && success->calls.empty(); ++i) {
    host->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(success->calls.size(), 1u);
  EXPECT_EQ(success->calls[0][0].convert_cast<int>(), 0);
}

// Installed versions live in the roaming data folder, the one the install-folder reader uses:
// computed here from the environment, not from the code's own folder function.
TEST_F(UpdateTest, KeepsInstalledVersionsAndThrottlesProgress) {
  fs::create_directories(fs::path(std::getenv("XDG_CONFIG_HOME")) / "Kestrin/kstplugin/2.0");
  fs::create_directories(fs::path(std::getenv("XDG_DATA_HOME")) / "Kestrin/kstplugin/1.0");  // local: not installed
  EXPECT_FALSE(kstupdateAPI::canDeleteInstaller("/d/kstplugin_2.0.msi"));
  EXPECT_TRUE(kstupdateAPI::canDeleteInstaller("/d/kstplugin_1.0.msi"));
  // These last three names do not have the form kstplugin_version.msi: no version, a different
  // prefix, a doubled underscore. They may go even though 2.0 is installed.
  EXPECT_TRUE(kstupdateAPI::canDeleteInstaller("/d/kstplugin.msi"));
  EXPECT_TRUE(kstupdateAPI::canDeleteInstaller("/d/kst_plugin_2.0.msi"));
  EXPECT_TRUE(kstupdateAPI::canDeleteInstaller("/d/kstplugin__2.0.msi"));

  double now = 1000.0;
  // The clock reads now by reference, so assigning to it moves time without waiting.
  update.setClock([&] { return now; });
  auto progress = std::make_shared<PageFunction>(host);
  // The address is refused, so no download adds progress of its own to the reports below.
  update.updatePlugin("https://elsewhere.example/x.msi", nullptr, nullptr, progress);  // stores the functions
  const struct {
    double at;
    float percent;
    bool passed;
  } reports[] = {{1000.0, 10, true}, {1000.4, 20, false}, {1000.5, 30, true}, {1000.6, 100, true}, {1000.7, 40, false}};
  std::vector<float> expected;
  for (const auto& r : reports) {
    now = r.at;
    update.updatePluginProgress(r.percent);
    if (r.passed) expected.push_back(r.percent);
  }
  host->pump();
  // Must stop the test on a mismatch, since the loop below indexes calls by the expected size.
  ASSERT_EQ(progress->calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(progress->calls[i][0].convert_cast<float>(), expected[i]);
}

// The request, download and install lines in their order; the failure lines only when the
// page gave a function that hears the failure.
TEST_F(UpdateTest, LogsTheStepsAndFailuresOnlyForAListeningPage) {
  auto log = captureLog();
  installUpdater(0);
  fs::create_directories(KST::getDownloadsFolder());
  std::ofstream(KST::getDownloadsFolder() + "/kstplugin_1.5.msi") << "kept";
  // Marks 1.5 as installed, so pruning keeps its installer and logs the "not deleting" line looked
  // for below.
  fs::create_directories(fs::path(std::getenv("XDG_CONFIG_HOME")) / "Kestrin/kstplugin/1.5");
  ASSERT_EQ(request(serve("kstplugin_8.0.msi", true)), 0);
  EXPECT_TRUE(fs::exists(KST::getDownloadsFolder() + "/kstplugin_1.5.msi"));
  std::string text = log->take();
  std::size_t at = 0;
  for (const char* line : {"Request for URL ", "*****Start SimpleStreamHelper::AsyncGet",
                           "****End  SimpleStreamHelper::AsyncGet", "Started updatePluginCallback ",
                           "not deleting ", "Files deletion complete", "installerPath ", "Close successfully ",
                           "Create process started", "Create process stopped ", "updatePluginCallback SUCCESS "}) {
    // Each search starts where the previous line was found, so a line that appears only earlier
    // counts as missing.
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in\n" << text;
  }

  // A failed download and a failed installation, heard and not heard by the page.
  for (bool heard : {true, false}) {
    SCOPED_TRACE(heard);
    auto failure = heard ? std::make_shared<PageFunction>(host) : nullptr;
    update.updatePlugin("https://updates.example/missing/kstplugin_9.0.msi", nullptr, failure, nullptr);
    // Delivers the failed download before the next request, which would otherwise be refused
    // because one is still running.
    host->pump();
    update.updatePlugin(serve("kstplugin_9.1.msi", true), nullptr, failure, nullptr);
    // No pump has run since the request, so the change falls before the installation. A lower
    // version counts as a change too.
    setInstalled("0.9");  // changed under the installation: it failed
    text = waitInstallEnd(*log);
    // Back to the starting version, so that 0.9 is a change again in the second pass.
    setInstalled("1.0");
    EXPECT_EQ(text.find("updatePluginCallback FAILED ") != std::string::npos, heard) << text;
    EXPECT_EQ(text.find("install Plugin Failed: installStatus = 1") != std::string::npos, heard) << text;
    // Empties the log, so the next pass neither sees these failure lines nor stops waiting at this
    // "End installPlugin".
    log->take();
  }
}


// The module may stop (the browser closing) while the updater runs: its install thread stops
// waiting and ends within the stop, so none of the module's code runs after it; the updater
// runs on by itself.
TEST_F(UpdateTest, TheModuleStoppingWhileTheUpdaterRunsEndsTheInstallThread) {
  const fs::path release = scratch() / "plugin/release";
  // Opening a FIFO for reading blocks until a writer opens it, so the updater's cat keeps it
  // running until the test releases it. The FIFO must exist before the updater starts, or cat
  // would fail and the script would end at once.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  const fs::path path = KST::getUpdaterPath();
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (scratch() / "plugin/args").string() << "\ncat "
                      << release.string() << " >/dev/null\n";
  ::chmod(path.c_str(), 0755);
  auto log = captureLog();
  auto success = std::make_shared<PageFunction>(host);
  update.updatePlugin(serve("kstplugin_8.0.msi", true), success, success, nullptr);
  // The script creates args before it blocks in cat, so the file's appearance means the updater is
  // running.
  for (int i = 0; i < 1000 && !fs::exists(scratch() / "plugin/args"); ++i) {
    host->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(scratch() / "plugin/args"));
  // The log is checked straight after this returns, with no pump or wait, so the install thread
  // must have ended within the call.
  kstplugin::StaticDeinitialize();
  {
    std::lock_guard hold(log->mutex);
    EXPECT_NE(log->text.find("End installPlugin"), std::string::npos) << log->text;
  }
  // Both outcomes go to this one function, so an empty list means the page heard neither success
  // nor failure.
  EXPECT_TRUE(success->calls.empty());
  // The updater ends once released.
  std::ofstream(release) << "done";
}

}  // namespace
