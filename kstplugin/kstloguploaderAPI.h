// kstloguploaderAPI: the diagnostic object's script surface. A page collects the user's log
// files and uploads them by HTTP PUT to an address it gives; each run works on a thread of
// its own, and its outcome reaches the page through the functions of the last upload call.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"
#include "FB/JSObject.h"

class kstloguploader;

// What the transfer's read functions receive.
struct UploadReadState {
  std::uint32_t position = 0;
  std::uint32_t length = 0;
  FILE* file = nullptr;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(16384);
};

// The state a run shares with the script object; runs keep it alive, so an object destroyed
// under a detached run never leaves that run on freed memory.
struct UploadShared {
  std::mutex fieldsLock;  // guards the callbacks and the proxy texts
  FB::JSObjectPtr successCallback;
  FB::JSObjectPtr errorCallback;
  std::map<std::string, FB::JSObjectPtr> namedCallbacks;
  std::string proxyAddress;
  std::string proxyType;
  std::string proxyCredentials;

  std::atomic<std::uint32_t> totalBytes{0};
  std::atomic<std::uint32_t> uploadedBytes{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> compression{false};
  std::mutex runLock;  // only ever try-locked
  UploadReadState readState;

  FB::JSObjectPtr callback(const std::string& name);
  void report(const FB::JSObjectPtr& function, std::int32_t code);
  void notifyProgress(std::uint32_t sent);
};

class kstloguploaderAPI : public FB::JSAPIAuto {
 public:
  kstloguploaderAPI(const std::shared_ptr<kstloguploader>& plugin, const FB::BrowserHostPtr& host);
  ~kstloguploaderAPI() override;

  std::string getVersion(const std::string& name);
  void logUploader(const std::string& dateTime, const std::string& url, const std::string& email,
                   const std::string& comment, const FB::JSObjectPtr& success, const FB::JSObjectPtr& error);
  void uploadLogsFromDateTime(const std::string& dateTime, const std::string& url, const std::string& email,
                              const std::string& comment, const FB::JSObjectPtr& success,
                              const FB::JSObjectPtr& error);
  void cancelUpload();
  std::string getBinaryVersion();
  void registerCallback(const std::string& name, const FB::JSObjectPtr& function);
  void enableLogCompression(bool enable);

  // One run; returns the code reported to the page (0 for success).
  static int uploadLogs(UploadShared& shared, const std::string& dateTime, const std::string& url,
                        const std::string& email, const std::string& comment, bool sinceTime);
  // Walks one root's <folder>/logs/<file> entries into the chosen and old lists.
  static void grepLogTree(UploadShared& shared, const std::string& root, std::vector<std::string>& chosen,
                          std::vector<std::string>& old, bool timeGiven, long long givenTime, long long now,
                          bool sinceTime);

  // Tests set the proxy the browser would report.
  void setProxyForTest(const std::string& address, const std::string& credentials);
  const std::shared_ptr<UploadShared>& shared() const { return shared_; }

 private:
  void startUpload(const char* logName, const std::string& dateTime, const std::string& url,
                   const std::string& email, const std::string& comment, const FB::JSObjectPtr& success,
                   const FB::JSObjectPtr& error, bool sinceTime);

  std::weak_ptr<kstloguploader> plugin_;
  FB::BrowserHostPtr host_;
  std::shared_ptr<UploadShared> shared_ = std::make_shared<UploadShared>();
  std::thread worker_;
  std::vector<std::thread> detached_;  // earlier runs: joined at destruction, never abandoned
};
