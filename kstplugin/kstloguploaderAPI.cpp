/*
 * Turns a page's upload calls into log-upload runs, one thread per run. Both upload calls go
 * through startUpload, which asks the browser for the proxy, stores the page's result functions
 * and the proxy in the shared state, then starts uploadLogs on a new thread. The script side and
 * the run communicate through UploadShared: callbacks and proxy texts are touched under
 * fieldsLock, while the counters and the cancel and compression switches are atomics. Cancelling
 * only raises a flag that the run polls.
 */
#include "kstloguploaderAPI.h"

#include "common/PluginVersion.h"
#include "common/ksthelpers.h"
#include "talk/base/logging.h"

// The pointer is copied out under the lock, so the caller invokes the function with fieldsLock
// released. A name never registered, or registered with null, gives null.
FB::JSObjectPtr UploadShared::callback(const std::string& name) {
  std::lock_guard lock(fieldsLock);
  auto it = namedCallbacks.find(name);
  return it == namedCallbacks.end() ? nullptr : it->second;
}

void UploadShared::report(const FB::JSObjectPtr& function, std::int32_t code) {
  if (function) function->InvokeAsync("", {FB::variant(code)});
}

// The argument covers the current transfer only, so the bytes of finished files are added: with
// 5000 in total, 1000 finished and 200 sent, the page gets 5000 and 1200.
void UploadShared::notifyProgress(std::uint32_t sent) {
  if (auto progress = callback("uploadProgress"))
    progress->InvokeAsync("", {FB::variant(std::uint32_t(totalBytes)), FB::variant(std::uint32_t(uploadedBytes + sent))});
}

kstloguploaderAPI::kstloguploaderAPI(const std::shared_ptr<kstloguploader>& plugin, const FB::BrowserHostPtr& host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"), plugin_(plugin), host_(host) {
  LOG(LS_INFO) << "kstloguploaderAPI::kstloguploaderAPI";
  registerMethod("getVersion", FB::make_method(this, &kstloguploaderAPI::getVersion));
  registerMethod("logUploader", FB::make_method(this, &kstloguploaderAPI::logUploader));
  registerMethod("uploadLogsFromDateTime", FB::make_method(this, &kstloguploaderAPI::uploadLogsFromDateTime));
  registerMethod("cancelUpload", FB::make_method(this, &kstloguploaderAPI::cancelUpload));
  registerMethod("getBinaryVersion", FB::make_method(this, &kstloguploaderAPI::getBinaryVersion));
  registerMethod("registerCallback", FB::make_method(this, &kstloguploaderAPI::registerCallback));
  registerMethod("enableLogCompression", FB::make_method(this, &kstloguploaderAPI::enableLogCompression));
}

kstloguploaderAPI::~kstloguploaderAPI() {
  LOG(LS_INFO) << "kstloguploaderAPI::~kstloguploaderAPI";
  // Destroying a joinable std::thread terminates the process, so destruction blocks here until the
  // runs have returned.
  if (worker_.joinable()) worker_.join();
  for (auto& earlier : detached_) earlier.join();
}

std::string kstloguploaderAPI::getVersion(const std::string& name) { return KST::getNamedUninstallValue(name); }

void kstloguploaderAPI::logUploader(const std::string& dateTime, const std::string& url, const std::string& email,
                                    const std::string& comment, const FB::JSObjectPtr& success,
                                    const FB::JSObjectPtr& error) {
  startUpload("kstloguploaderAPI::logUploader", dateTime, url, email, comment, success, error, false);
}

void kstloguploaderAPI::uploadLogsFromDateTime(const std::string& dateTime, const std::string& url,
                                               const std::string& email, const std::string& comment,
                                               const FB::JSObjectPtr& success, const FB::JSObjectPtr& error) {
  startUpload("kstloguploaderAPI::uploadLogsFromDateTime", dateTime, url, email, comment, success, error, true);
}

void kstloguploaderAPI::startUpload(const char* logName, const std::string& dateTime, const std::string& url,
                                    const std::string& email, const std::string& comment,
                                    const FB::JSObjectPtr& success, const FB::JSObjectPtr& error, bool sinceTime) {
  LOG(LS_INFO) << logName;
  std::map<std::string, std::string> proxy;
  // If the browser detects nothing, the stored proxy keeps its earlier value.
  const bool detected = host_ && host_->DetectProxySettings(proxy, url);
  {
    std::lock_guard lock(shared_->fieldsLock);
    shared_->successCallback = success;
    shared_->errorCallback = error;
    if (detected) {
      shared_->proxyType = proxy["type"];
      // Host "proxy" with port "8080" gives "proxy:8080"; type "none" or an empty host gives an
      // empty address, which makes the run set no proxy.
      shared_->proxyAddress = proxy["type"] == "none" || proxy["hostname"].empty()
                                  ? std::string()
                                  : proxy["hostname"] + ":" + proxy["port"];
      shared_->proxyCredentials.clear();
    }
  }
  // Assigning to a joinable std::thread also terminates the process, so the earlier one is moved
  // aside first, even if its run has ended.
  if (worker_.joinable()) detached_.push_back(std::move(worker_));
  // The texts are captured by value because the caller's references need not outlive this call.
  worker_ = std::thread([shared = shared_, dateTime, url, email, comment, sinceTime] {
    uploadLogs(*shared, dateTime, url, email, comment, sinceTime);
  });
}

void kstloguploaderAPI::cancelUpload() {
  LOG(LS_INFO) << "kstloguploaderAPI::cancelUpload";
  // A flag raised while no run is active has no effect: the next run clears it once it owns
  // runLock.
  shared_->cancel = true;
}

std::string kstloguploaderAPI::getBinaryVersion() { return KST::kPluginVersion; }

void kstloguploaderAPI::registerCallback(const std::string& name, const FB::JSObjectPtr& function) {
  std::lock_guard lock(shared_->fieldsLock);
  shared_->namedCallbacks[name] = function;
}

void kstloguploaderAPI::enableLogCompression(bool enable) {
  LOG(LS_INFO) << "kstloguploaderAPI::enableLogCompression" << ": bEnable = " << (enable ? 1 : 0);
  // The run reads this once per file, so a change during a run applies from the next file on.
  shared_->compression = enable;
}

void kstloguploaderAPI::setProxyForTest(const std::string& address, const std::string& credentials) {
  std::lock_guard lock(shared_->fieldsLock);
  shared_->proxyAddress = address;
  shared_->proxyCredentials = credentials;
}
