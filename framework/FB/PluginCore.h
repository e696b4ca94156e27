// FB::PluginCore: one plug-in object per embedded object element. The framework gives it
// its browser host and the element's parameters, asks it for its root script object, and
// sends it the events of its window.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "FB/BrowserHost.h"
#include "FB/JSAPI.h"
#include "FB/PluginWindow.h"

namespace FB {

class PluginCore : public PluginEventSink, public std::enable_shared_from_this<PluginEventSink> {
 public:
  PluginCore();
  ~PluginCore() override;
  PluginCore(const PluginCore&) = delete;
  PluginCore& operator=(const PluginCore&) = delete;

  // The plug-in library's full path, recorded when the library is loaded.
  static std::string getFSPath();
  static void setFSPath(const std::string& path);

  virtual void SetHost(const BrowserHostPtr& host);
  BrowserHostPtr getHost() const { return m_host; }

  // The object element's parameters (name to text).
  void setParams(const std::map<std::string, std::string>& params) { m_params = params; }
  std::optional<std::string> getParam(const std::string& name) const;

  // The root script object, created by createJSAPI on first request and kept.
  JSAPIPtr getRootJSAPI();
  void releaseRootJSAPI() { m_api.reset(); }

  virtual void onPluginReady() {}
  virtual void shutdown() {}
  virtual bool isWindowless();

  // Attaches or detaches the window; attaching sends AttachedEvent.
  virtual void SetWindow(const std::shared_ptr<PluginWindow>& window);
  virtual void ClearWindow();
  std::shared_ptr<PluginWindow> GetWindow() const { return m_window; }

  // While set, every script call on this instance's objects fails with the message.
  void setScriptAccessError(std::optional<std::string> message) { m_scriptAccessError = std::move(message); }
  const std::optional<std::string>& scriptAccessError() const { return m_scriptAccessError; }

 protected:
  virtual JSAPIPtr createJSAPI() = 0;

  BrowserHostPtr m_host;

 private:
  JSAPIPtr m_api;
  std::shared_ptr<PluginWindow> m_window;
  std::map<std::string, std::string> m_params;
  std::optional<std::string> m_scriptAccessError;
};

using PluginCorePtr = std::shared_ptr<PluginCore>;

// The plug-in library's factory; the library defines getFactoryInstance.
class FactoryBase {
 public:
  FactoryBase() = default;
  FactoryBase(const FactoryBase&) = delete;
  FactoryBase& operator=(const FactoryBase&) = delete;
  virtual ~FactoryBase() = default;
  virtual PluginCorePtr createPlugin(const std::string& mimetype) = 0;
  virtual void globalPluginInitialize() {}
  virtual void globalPluginDeinitialize() {}
  virtual std::string getPluginName() = 0;
  virtual std::string getPluginDescription() = 0;
  // "type::description;" per MIME type.
  virtual std::string getMIMEDescription() = 0;
};

using FactoryBasePtr = std::shared_ptr<FactoryBase>;

}  // namespace FB

FB::FactoryBasePtr getFactoryInstance();
