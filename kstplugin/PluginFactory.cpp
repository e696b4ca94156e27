/*
 * Maps each embedded element's MIME type to one of three plug-in classes and forwards the
 * process-wide start and stop hooks to kstplugin's static functions. The plug-in name also serves
 * as the description.
 */
#include "PluginFactory.h"

#include "common/PluginVersion.h"
#include "kstloguploader.h"
#include "kstplugin.h"
#include "kstpluginslave.h"

FB::PluginCorePtr PluginFactory::createPlugin(const std::string& mimetype) {
  // The first substring that matches decides; versioned and plain types map alike.
  if (mimetype.find("pluginslave") != std::string::npos) return std::make_shared<kstpluginslave>(mimetype);
  if (mimetype.find("loguploader") != std::string::npos) return std::make_shared<kstloguploader>(mimetype);
  // The fallback: a type that holds neither substring, even an empty one, gets the main plug-in.
  return std::make_shared<kstplugin>(mimetype);
}

void PluginFactory::globalPluginInitialize() { kstplugin::StaticInitialize(); }

void PluginFactory::globalPluginDeinitialize() { kstplugin::StaticDeinitialize(); }

std::string PluginFactory::getPluginName() { return KST::kPluginName; }

std::string PluginFactory::getPluginDescription() { return KST::kPluginName; }

std::string PluginFactory::getMIMEDescription() { return KST::kMimeDescription; }

FB::FactoryBasePtr getFactoryInstance() {
  // Built on the first call; later calls return the same factory.
  static FB::FactoryBasePtr factory = std::make_shared<PluginFactory>();
  return factory;
}
