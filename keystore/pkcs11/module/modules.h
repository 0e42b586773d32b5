// modules.h: the PKCS#11 modules of this process, as p11-kit loads them.
//
// The modules of p11-kit's registry are loaded and initialized at their first
// use; a module named by path (an RFC 7512 "module-path") is loaded on its
// own, once, whether or not it is registered. A module stays loaded and
// initialized until the process ends: finalizing modules from a static
// destructor could call into a module whose own exit handlers already ran.
// Before those handlers run, the exit hooks that users of a module
// registered are run, while the module still serves (the layer above
// destroys its stand-ins and closes its sessions there).
//
// What a module writes to the standard streams while it loads and
// initializes is held back like the output of any call into it
// (module_output.h); a module whose initialization fails is left out and
// given to the caller, with the answer of its C_Initialize.
//
// VARNOK_PKCS11_REGISTRY, when set and not empty, names a directory that
// replaces p11-kit's registry for this process: its pkcs11.conf is the only
// configuration file read and its modules/ the only directory of module
// files. Unset or empty, p11-kit reads the machine's registry as always.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "module/module_calls.h"
#include "module/module_identity.h"
#include "module/outcome.h"
#include "module/p11.h"

namespace keystore::pkcs11 {

// ExitHook is what a user of a module registers with it: atExit runs once,
// at exit, before the module's own exit handlers.
class ExitHook {
 public:
  virtual void atExit() = 0;

 protected:
  ~ExitHook() = default;
};

// Module is one loaded and initialized module.
struct Module : ModuleIdentity {
  Module() : Module(nullptr) {}
  explicit Module(CK_FUNCTION_LIST* list) : calls(*this, list), functions(&calls), raw(list) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  ModuleCalls calls;
  ModuleCalls* functions;  // every call into the module goes through calls
  CK_FUNCTION_LIST* raw;
  std::string path;  // the file it was loaded from
  CK_INFO info{};    // C_GetInfo, for the library attributes of a URI

  // addExitHook registers a user of the module (counted in inUse) until
  // removeExitHook; runExitHooks runs every one still registered.
  void addExitHook(ExitHook* hook);
  void removeExitHook(ExitHook* hook);
  void runExitHooks();

 private:
  std::mutex hooksLock_;
  std::vector<ExitHook*> hooks_;
};

// FailedModule is a module that was loaded but failed to initialize, and
// how; or one left out, and why (leftOut: "its function list has no
// C_Sign").
struct FailedModule {
  std::string name;
  Outcome outcome;
  std::string leftOut = std::string();
};

// registryModules gives the initialized modules of the registry in p11-kit's
// order; a module that fails to load or to initialize is left out. The call
// that loads the registry (the first) adds to failed the modules whose
// C_Initialize failed.
const std::vector<Module*>& registryModules(std::vector<FailedModule>& failed);

// exiting: the process is ending. Modules register exit handlers of their
// own when they initialize, which run before the seam's handle table goes:
// objects released after that (a handle the caller never released) must not
// call into a module any more.
bool exiting();

// moduleAt gives the module at path, loading and initializing it the first
// time. It fails when the file is no PKCS#11 module (an outcome of no call,
// CKR_GENERAL_ERROR), or with the answer of its C_Initialize (and the
// module added to failed) or of its C_GetInfo; it is tried again at the
// next call.
Outcome moduleAt(const std::string& path, Module*& module, std::vector<FailedModule>& failed);

}  // namespace keystore::pkcs11
