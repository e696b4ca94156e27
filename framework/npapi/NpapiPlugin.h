// One plug-in instance on the NPAPI path: the plug-in object the factory made for the
// element, its browser host, its window and the script objects handed to the page.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "FB/PluginCore.h"
#include "npapi/NpapiTypes.h"

namespace FB::Npapi {

class NpapiBrowserHost;
struct NPJavascriptObject;

class NpapiPlugin {
 public:
  NpapiPlugin(NPP npp, const std::string& mimetype);
  ~NpapiPlugin();

  NPError init(int16_t argc, char* argn[], char* argv[]);
  void destroy();
  NPError setWindow(NPWindow* window);
  NPError getValue(NPPVariable variable, void* value);
  int16_t handleEvent(void* event);

  NPError newStream(NPStream* stream, uint16_t* stype);
  int32_t writeReady(NPStream* stream);
  int32_t write(NPStream* stream, int32_t offset, int32_t len, void* buffer);
  NPError destroyStream(NPStream* stream, NPReason reason);
  void urlNotify(const char* url, NPReason reason, void* notifyData);

  const std::optional<std::string>& scriptAccessError() const;
  void rememberScriptObject(NPJavascriptObject* object) { scriptObjects_.insert(object); }
  void forgetScriptObject(NPJavascriptObject* object) { scriptObjects_.erase(object); }

 private:
  void attach(const std::shared_ptr<PluginWindow>& window);

  NPP npp_;
  std::string mimetype_;
  PluginCorePtr core_;
  std::shared_ptr<NpapiBrowserHost> host_;
  std::shared_ptr<PluginWindow> window_;
  NPObject* scriptable_ = nullptr;
  std::set<NPJavascriptObject*> scriptObjects_;  // live page-side objects of this instance
  unsigned long attachedXid_ = 0;  // the browser window attached; 0 when windowless
  bool readySent_ = false;
};

}  // namespace FB::Npapi
