// The factory: one plug-in object per embedded element, chosen by its MIME type.
#pragma once

#include "FB/PluginCore.h"

class PluginFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
  void globalPluginInitialize() override;
  void globalPluginDeinitialize() override;
  std::string getPluginName() override;
  std::string getPluginDescription() override;
  std::string getMIMEDescription() override;
};
