// kstupdateAPI: updates the installed plug-in from an installer the page names. The
// installer (and its detached signature) come through the browser; a thread of its own
// checks the signer, runs the updater beside the plug-in and judges the outcome by the
// release channel's "Uninstall" value.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FB/BrowserHost.h"
#include "FB/JSObject.h"

class kstupdateAPI {
 public:
  kstupdateAPI();
  virtual ~kstupdateAPI();

  void setHost(const FB::BrowserHostPtr& host);
  void updatePlugin(const std::string& url, const FB::JSObjectPtr& successCallback,
                    const FB::JSObjectPtr& failureCallback, const FB::JSObjectPtr& progressCallback);
  // A progress report of the download; passed to the page at most every half second.
  void updatePluginProgress(float percent);
  // True when a downloads-folder entry may go: not an installer A_B whose version folder exists.
  static bool canDeleteInstaller(const std::string& path);

  // Tests drive the clock.
  void setClock(std::function<double()> clock);

  // At module stop: install threads stop waiting for their updater (it runs on by itself) and
  // are joined, so no code of the module runs after it has gone.
  static void endInstalls();

  struct State;

 private:
  std::shared_ptr<State> state_;
};
