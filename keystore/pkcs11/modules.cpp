// p11_kit_override_system_files is declared only for callers that accept
// p11-kit's not yet stable API; it has been exported since p11-kit 0.13.
#define P11_KIT_FUTURE_UNSTABLE_API 1

#include "modules.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "status.h"

namespace keystore::pkcs11 {
namespace {

// Modules is everything this file keeps; it is made once and never
// destroyed, so that the modules stay loaded until the process ends.
struct Modules {
  bool registryLoaded = false;
  CK_FUNCTION_LIST** registryList = nullptr;  // as p11-kit handed it out
  std::vector<Module*> registry;
  std::map<std::string, Module*> byPath;
  // Registry paths given to p11-kit, which keeps the pointers.
  std::string systemConfig, moduleDirectory;
};

Modules& modules() {
  static Modules* instance = new Modules;
  return *instance;
}

// prepareP11Kit runs before p11-kit loads any module: p11-kit must not
// write its messages to standard error, which belongs to the report, and the
// registry's location is fixed before p11-kit first reads it.
void prepareP11Kit() {
  static const bool prepared = [] {
    p11_kit_be_quiet();
    const char* directory = std::getenv("VARNOK_PKCS11_REGISTRY");
    if (directory != nullptr && *directory != 0) {
      Modules& m = modules();
      m.systemConfig = std::string(directory) + "/pkcs11.conf";
      m.moduleDirectory = std::string(directory) + "/modules";
      // The user's files are replaced too, so a user who is not root sees
      // exactly what root sees.
      p11_kit_override_system_files(m.systemConfig.c_str(), m.systemConfig.c_str(), m.moduleDirectory.c_str(),
                                    m.moduleDirectory.c_str(), m.moduleDirectory.c_str());
    }
    return true;
  }();
  (void)prepared;
}

std::atomic<bool> gExiting{false};

extern "C" void markExiting() { gExiting = true; }

// afterInitialize registers markExiting after a module's own exit handlers,
// so that it runs before them.
void afterInitialize() { std::atexit(markExiting); }

std::string takeString(char* text) {
  if (text == nullptr) return std::string();
  std::string copy(text);
  std::free(text);
  return copy;
}

std::string fileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// describe fills a module's record; false when C_GetInfo fails.
bool describe(CK_FUNCTION_LIST* functions, const std::string& fallbackPath, Module& module) {
  module.functions = functions;
  module.path = takeString(p11_kit_module_get_filename(functions));
  if (module.path.empty()) module.path = fallbackPath;
  module.name = takeString(p11_kit_module_get_name(functions));
  if (module.name.empty()) module.name = fileNameOf(module.path);
  return functions->C_GetInfo(&module.info) == CKR_OK;
}

}  // namespace

bool exiting() { return gExiting; }

const std::vector<Module*>& registryModules() {
  Modules& m = modules();
  if (m.registryLoaded) return m.registry;
  m.registryLoaded = true;
  prepareP11Kit();
  CK_FUNCTION_LIST** list = p11_kit_modules_load(nullptr, 0);
  m.registryList = list;
  if (list == nullptr) return m.registry;
  // p11-kit drops each module whose initialization fails from the list,
  // critical ones included; the rest are listed all the same.
  p11_kit_modules_initialize(list, nullptr);
  afterInitialize();
  for (CK_FUNCTION_LIST** at = list; *at != nullptr; ++at) {
    auto module = std::make_unique<Module>();
    if (!describe(*at, std::string(), *module)) continue;
    m.registry.push_back(module.release());
  }
  return m.registry;
}

SECURITY_STATUS moduleAt(const std::string& path, Module*& module) {
  Modules& m = modules();
  const auto known = m.byPath.find(path);
  if (known != m.byPath.end()) {
    module = known->second;
    return ERROR_SUCCESS;
  }
  prepareP11Kit();
  CK_FUNCTION_LIST* functions = p11_kit_module_load(path.c_str(), 0);
  if (functions == nullptr) return kProviderDllFail;
  if (p11_kit_module_initialize(functions) != CKR_OK) {
    p11_kit_module_release(functions);
    return kProviderDllFail;
  }
  afterInitialize();
  auto made = std::make_unique<Module>();
  if (!describe(functions, path, *made)) {
    p11_kit_module_finalize(functions);
    p11_kit_module_release(functions);
    return kProviderDllFail;
  }
  module = made.release();
  m.byPath.emplace(path, module);
  return ERROR_SUCCESS;
}

}  // namespace keystore::pkcs11
