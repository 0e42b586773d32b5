// p11_kit_override_system_files is declared only for callers that accept
// p11-kit's not yet stable API; it has been exported since p11-kit 0.13.
#define P11_KIT_FUTURE_UNSTABLE_API 1

#include "module/modules.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "module/module_output.h"
#include "module/trace_line.h"
#include "module_messages.h"

namespace keystore::pkcs11 {
namespace {

// Modules is everything this file keeps; it is made once and never
// destroyed, so that the modules stay loaded until the process ends.
struct Modules {
  std::recursive_mutex lock;
  bool registryLoaded = false;
  CK_FUNCTION_LIST** registryList = nullptr;  // as p11-kit handed it out, kept
  std::vector<Module*> registry;
  std::map<std::string, Module*> byPath;
  // Registry paths given to p11-kit, which keeps the pointers.
  std::string systemConfig, moduleDirectory;
  // What modules write while p11-kit loads them is no one module's.
  Module loading;
};

Modules& modules() {
  static Modules* instance = [] {
    auto* made = new Modules;
    made->loading.name = "p11-kit";
    return made;
  }();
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

// atExit runs the modules' exit hooks while the modules still serve, then
// marks the process as exiting.
extern "C" void atExit() {
  // Registered once per initialized module; the first to run does the work.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  // What the application installed may already be gone: the modules' words
  // go to the trace alone now.
  setModuleMessageSink(nullptr);
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  for (Module* module : m.registry) module->runExitHooks();
  for (auto& [path, module] : m.byPath) module->runExitHooks();
  gExiting = true;
}

// afterInitialize registers atExit after a module's own exit handlers, so
// that it runs before them.
void afterInitialize() { std::atexit(atExit); }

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

// loaded runs p11-kit's loading of modules with their output held back.
template <typename Load>
auto loaded(const char* what, Load load) {
  traceNote(std::string("p11-kit ") + what);
  std::string text;
  bool truncated = false;
  OutputCapture capture(modules().loading, "loading");
  auto result = load();
  capture.finish(text, truncated);
  if (!text.empty()) deliverModuleOutput(modules().loading, "loading", text, truncated);
  return result;
}

// initialize initializes a loaded module, traced and with its output held
// back. Many threads call into it at once, each on a session of its own,
// so it is asked to use the system's locks (CKF_OS_LOCKING_OK): a module
// that cannot be used so fails here (CKR_CANT_LOCK) rather than under load.
// p11-kit's wrapper of a module it loads passes the arguments on to the
// module's first initialization. A failure is added to failed.
CK_RV initialize(Module& module, std::vector<FailedModule>& failed) {
  TraceLine line("C_Initialize");
  line.text("module", module.name).text("flags", "CKF_OS_LOCKING_OK");
  line.begin();
  std::string text;
  bool truncated = false;
  CK_RV rv;
  {
    OutputCapture capture(module, "C_Initialize");
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    rv = module.raw->C_Initialize(&arguments);
    capture.finish(text, truncated);
  }
  line.end(rv);
  if (!text.empty()) deliverModuleOutput(module, "C_Initialize", text, truncated);
  if (rv == CKR_OK) {
    afterInitialize();
  } else {
    failed.push_back(FailedModule{module.name, Outcome::of("C_Initialize", rv)});
  }
  return rv;
}

// name names a loaded module by its registry entry, else its file.
void name(Module& module, const std::string& fallbackPath) {
  module.path = takeString(p11_kit_module_get_filename(module.raw));
  if (module.path.empty()) module.path = fallbackPath;
  module.name = takeString(p11_kit_module_get_name(module.raw));
  if (module.name.empty()) module.name = fileNameOf(module.path);
}

}  // namespace

void Module::addExitHook(ExitHook* hook) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  hooks_.push_back(hook);
  ++inUse;
}

void Module::removeExitHook(ExitHook* hook) {
  std::lock_guard<std::mutex> guard(hooksLock_);
  hooks_.erase(std::remove(hooks_.begin(), hooks_.end(), hook), hooks_.end());
  --inUse;
}

void Module::runExitHooks() {
  std::lock_guard<std::mutex> guard(hooksLock_);
  for (ExitHook* hook : hooks_) hook->atExit();
}

bool exiting() { return gExiting; }

const std::vector<Module*>& registryModules(std::vector<FailedModule>& failed) {
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  if (m.registryLoaded) return m.registry;
  m.registryLoaded = true;
  prepareP11Kit();
  CK_FUNCTION_LIST** list = loaded("loads the modules of its registry", [] { return p11_kit_modules_load(nullptr, 0); });
  m.registryList = list;
  if (list == nullptr) return m.registry;
  // Each module is initialized on its own, so that one that fails is named
  // with its status; p11-kit would drop it without a word. The rest are
  // listed all the same, critical or not.
  for (CK_FUNCTION_LIST** at = list; *at != nullptr; ++at) {
    auto module = std::make_unique<Module>(*at);
    name(*module, std::string());
    if (initialize(*module, failed) != CKR_OK) {
      p11_kit_module_release(*at);
      continue;
    }
    // A module that cannot describe itself is left out, finalized as it
    // was initialized.
    if (module->functions->C_GetInfo(&module->info) != CKR_OK) {
      p11_kit_module_finalize(*at);
      p11_kit_module_release(*at);
      continue;
    }
    m.registry.push_back(module.release());
  }
  return m.registry;
}

Outcome moduleAt(const std::string& path, Module*& module, std::vector<FailedModule>& failed) {
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  const auto known = m.byPath.find(path);
  if (known != m.byPath.end()) {
    module = known->second;
    return Outcome();
  }
  prepareP11Kit();
  CK_FUNCTION_LIST* functions = loaded("loads a module by its path", [&] { return p11_kit_module_load(path.c_str(), 0); });
  if (functions == nullptr) return Outcome::of(nullptr, CKR_GENERAL_ERROR);
  auto made = std::make_unique<Module>(functions);
  name(*made, path);
  const CK_RV initialized = initialize(*made, failed);
  if (initialized != CKR_OK) {
    p11_kit_module_release(functions);
    return Outcome::of("C_Initialize", initialized);
  }
  const CK_RV described = made->functions->C_GetInfo(&made->info);
  if (described != CKR_OK) {
    p11_kit_module_finalize(functions);
    p11_kit_module_release(functions);
    return Outcome::of("C_GetInfo", described);
  }
  module = made.release();
  m.byPath.emplace(path, module);
  return Outcome();
}

}  // namespace keystore::pkcs11
