// A page object or function (an NPObject of the browser) seen as an FB::JSObject.
#pragma once

#include <thread>

#include "FB/JSObject.h"
#include "npapi/NpapiTypes.h"

namespace FB::Npapi {

class NpapiBrowserHost;

// Pays the releases of page objects let go off the browser's thread. Main thread only.
void releaseOwedPageObjects();

class NPObjectAPI : public JSObject {
 public:
  // Retains `object` for as long as this wrapper lives.
  NPObjectAPI(NPObject* object, const std::shared_ptr<NpapiBrowserHost>& host);
  ~NPObjectAPI() override;

  NPObject* getNPObject() const { return object_; }

  std::vector<std::string> getMemberNames() const override;
  std::vector<std::string> getMemberNamesUpTo(std::size_t limit, std::size_t& count) const override;
  bool HasMethod(const std::string& name) const override;
  bool HasProperty(const std::string& name) const override;
  bool HasProperty(int index) const override;
  variant GetProperty(const std::string& name) override;
  void SetProperty(const std::string& name, const variant& value) override;
  variant GetProperty(int index) override;
  void SetProperty(int index, const variant& value) override;
  void RemoveProperty(const std::string& name) override;
  variant Invoke(const std::string& name, const VariantList& args) override;
  bool isValid() const override;

 private:
  // The host when the page can be called from here; throws otherwise.
  std::shared_ptr<NpapiBrowserHost> usableHost() const;
  variant getProperty(NPIdentifier id);
  void setProperty(NPIdentifier id, const variant& value);

  NPObject* object_;
  std::weak_ptr<NpapiBrowserHost> host_;
  NPP npp_;
  // The browser's thread, the only one that may release the object.
  std::thread::id mainThread_ = std::this_thread::get_id();
};

}  // namespace FB::Npapi
