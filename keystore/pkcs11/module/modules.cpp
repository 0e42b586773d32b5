// p11_kit_override_system_files is declared only for callers that accept
// p11-kit's not yet stable API; it has been exported since p11-kit 0.13.
#define P11_KIT_FUTURE_UNSTABLE_API 1

#include "module/modules.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "module/module_output.h"
#include "module/trace_line.h"
#include "module_messages.h"
#include "supervision.h"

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

// runExitHooksOf runs a module's exit hooks, unless a call into it is under
// way: a module that ends the process from within a call (exit() in
// C_Sign) may hold its own locks, and the hooks would call into it.
void runExitHooksOf(Module& module) {
  if (!base::supervision::moduleCallUnderWay(publishedNameOf(module))) module.runExitHooks();
}

// atExit runs the modules' exit hooks while the modules still serve, then
// marks the process as exiting.
extern "C" void atExit() {
  // Registered once per initialized module; the first to run does the work.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  base::supervision::page().exiting.store(1);
  // What the application installed may already be gone: the modules' words
  // go to the trace alone now.
  setModuleMessageSink(nullptr);
  Modules& m = modules();
  std::lock_guard<std::recursive_mutex> guard(m.lock);
  for (Module* module : m.registry) runExitHooksOf(*module);
  for (auto& [path, module] : m.byPath) runExitHooksOf(*module);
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

// ---- the check of a module as p11-kit loads it --------------------------
//
// p11-kit takes a module's function list as the module hands it out and
// uses it at once: a null list ends the process inside p11-kit's loading,
// and a list with null entries ends it at the first call of one. So every
// module file p11-kit opens while it loads (dlopen, which this program
// defines over the system's while p11-kit loads) is checked first: its
// C_GetFunctionList must hand out a list with every function of PKCS#11
// 2.40 (a list that claims a later version is read as that list all the
// same: nothing of a later version is called). A module that fails the
// check, or that a supervisor left out (base/supervision.h), is not opened
// for p11-kit, which leaves it out; each is told as left out, with why.
// While a module is opened and checked, it is the call under way, so that a
// module that ends the process there is named.

// Loading is true while p11-kit loads, on the thread that loads.
thread_local bool tLoading = false;
// The modules the check left out while p11-kit loaded.
std::vector<FailedModule>* gLeftOut = nullptr;

const char* const kFunctionNames[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey",
    "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
    "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom",
    "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction", "C_WaitForSlotEvent",
};

// listFault says what is wrong with a module's function list, "" for
// nothing. The entries follow the version in the list, each a pointer.
std::string listFault(const CK_FUNCTION_LIST* list) {
  if (list == nullptr) return "its C_GetFunctionList handed out no function list";
  static_assert(sizeof(CK_FUNCTION_LIST) - offsetof(CK_FUNCTION_LIST, C_Initialize) == 68 * sizeof(void*),
                "CK_FUNCTION_LIST is a version and 68 functions");
  void* entries[68];
  std::memcpy(entries, reinterpret_cast<const unsigned char*>(list) + offsetof(CK_FUNCTION_LIST, C_Initialize),
              sizeof entries);
  for (std::size_t i = 0; i < 68; ++i) {
    if (entries[i] == nullptr) return std::string("its function list has no ") + kFunctionNames[i];
  }
  return "";
}

// leftOutBySupervisor: why a supervisor left out the module of this name
// (its file's or its registry entry's), or null.
const std::string* leftOutBySupervisor(const std::string& name) {
  for (const base::supervision::LeftOutModule& module : base::supervision::leftOutModules()) {
    if (module.name == name) return &module.why;
  }
  return nullptr;
}

using OpenLibrary = void* (*)(const char*, int);

OpenLibrary systemOpen() {
  static const auto open = reinterpret_cast<OpenLibrary>(dlsym(RTLD_NEXT, "dlopen"));
  return open;
}

// openChecked opens a module file for p11-kit once it passed the check.
void* openChecked(const char* file, int mode) {
  const OpenLibrary open = systemOpen();
  if (open == nullptr) return nullptr;
  const std::string name = fileNameOf(file);
  if (const std::string* why = leftOutBySupervisor(name)) {
    if (gLeftOut != nullptr) gLeftOut->push_back(FailedModule{name, Outcome(), *why});
    return nullptr;
  }
  tLoading = false;  // what the module opens itself is not checked
  ModuleIdentity identity;
  identity.name = name;
  void* library = nullptr;
  std::string fault;
  {
    const base::supervision::ModuleCall opening(base::supervision::nameId("dlopen"), publishedNameOf(identity));
    library = open(file, mode);
    if (library != nullptr) {
      const auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
      if (getList != nullptr) {
        OutputCapture call(identity, "C_GetFunctionList");
        CK_FUNCTION_LIST* list = nullptr;
        if (getList(&list) == CKR_OK) fault = listFault(list);
      }
    }
  }
  tLoading = true;
  if (fault.empty()) return library;
  traceNote("p11-kit module " + name + " left out: " + fault);
  if (gLeftOut != nullptr) gLeftOut->push_back(FailedModule{name, Outcome(), fault});
  dlclose(library);
  return nullptr;
}

// loaded runs p11-kit's loading of modules, each module checked as it is
// opened, and adds the modules left out to leftOut.
template <typename Load>
auto loaded(const char* what, Load load, std::vector<FailedModule>& leftOut) {
  traceNote(std::string("p11-kit ") + what);
  std::string text;
  bool truncated = false;
  OutputCapture capture(modules().loading, "loading");
  gLeftOut = &leftOut;
  tLoading = true;
  auto result = load();
  tLoading = false;
  gLeftOut = nullptr;
  capture.finish(text, truncated);
  if (!text.empty()) deliverModuleOutput(modules().loading, "loading", text, truncated, capture.dropped());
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
  std::uint64_t dropped = 0;
  CK_RV rv;
  {
    OutputCapture capture(module, "C_Initialize");
    CK_C_INITIALIZE_ARGS arguments{};
    arguments.flags = CKF_OS_LOCKING_OK;
    rv = module.raw->C_Initialize(&arguments);
    capture.finish(text, truncated);
    dropped = capture.dropped();
  }
  line.end(rv);
  if (!text.empty()) deliverModuleOutput(module, "C_Initialize", text, truncated, dropped);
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
  // One module that ends or hangs the process here costs that module alone:
  // a supervisor starts the run again without it.
  const base::supervision::Listing listing;
  CK_FUNCTION_LIST** list =
      loaded("loads the modules of its registry", [] { return p11_kit_modules_load(nullptr, 0); }, failed);
  m.registryList = list;
  if (list == nullptr) return m.registry;
  // Each module is initialized on its own, so that one that fails is named
  // with its status; p11-kit would drop it without a word. The rest are
  // listed all the same, critical or not.
  for (CK_FUNCTION_LIST** at = list; *at != nullptr; ++at) {
    auto module = std::make_unique<Module>(*at);
    name(*module, std::string());
    if (const std::string* why = leftOutBySupervisor(module->name)) {
      failed.push_back(FailedModule{module->name, Outcome(), *why});
      p11_kit_module_release(*at);
      continue;
    }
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
  std::vector<FailedModule> leftOut;
  CK_FUNCTION_LIST* functions =
      loaded("loads a module by its path", [&] { return p11_kit_module_load(path.c_str(), 0); }, leftOut);
  failed.insert(failed.end(), leftOut.begin(), leftOut.end());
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

// dlopen is the system's, but for the module files p11-kit opens while it
// loads modules, which are checked first (openChecked above).
extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  if (keystore::pkcs11::tLoading && file != nullptr) return keystore::pkcs11::openChecked(file, mode);
  const keystore::pkcs11::OpenLibrary open = keystore::pkcs11::systemOpen();
  return open != nullptr ? open(file, mode) : nullptr;
}
