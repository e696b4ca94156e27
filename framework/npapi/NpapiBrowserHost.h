// The browser host of one instance over the browser's NPN functions.
#pragma once

#include <map>
#include <mutex>

#include "FB/BrowserHost.h"
#include "npapi/NpapiTypes.h"

namespace FB::Npapi {

class NpapiPlugin;

class NpapiBrowserHost : public BrowserHost {
 public:
  NpapiBrowserHost(NPP npp, NpapiPlugin* plugin);
  ~NpapiBrowserHost() override;

  DOM::WindowPtr getDOMWindow() override;
  bool AsyncGet(const std::string& url, HttpCallback done, HttpProgress progress) override;
  bool DetectProxySettings(std::map<std::string, std::string>& settings, const std::string& url) override;
  void shutdown() override;

  NPP getNPP() const { return npp_; }
  NpapiPlugin* getPlugin() const { return plugin_; }

  // Conversions between page values and variants; main thread only.
  variant getVariant(const NPVariant& value);
  // Fills `out` with a browser-owned copy of `value` (the caller releases it).
  void getNPVariant(NPVariant& out, const variant& value);

  // Page-side identifiers.
  NPIdentifier identifier(const std::string& name) const;
  NPIdentifier identifier(int32_t index) const;
  static std::string identifierName(NPIdentifier id);

  // Streams of asynchronous GETs, fed by the NPP stream functions.
  struct PendingGet {
    HttpCallback done;
    HttpProgress progress;
    std::string url;
    std::string headers;
    std::string body;
    bool streamDone = false;
    bool streamOk = false;
  };
  PendingGet* findGet(void* notifyData);
  void finishGet(void* notifyData, bool success);

 protected:
  void scheduleAsyncCall(void (*func)(void*), void* userData) override;

 private:
  NPP npp_;
  NpapiPlugin* plugin_;
  uintptr_t nextGetId_ = 1;
  std::map<uintptr_t, PendingGet> gets_;  // main thread only
};

}  // namespace FB::Npapi
