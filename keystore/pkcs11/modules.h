// modules.h: the PKCS#11 modules of this process, as p11-kit loads them.
//
// The modules of p11-kit's registry are loaded and initialized at their first
// use; a module named by path (an RFC 7512 "module-path") is loaded on its
// own, once, whether or not it is registered. A module stays loaded and
// initialized until the process ends: finalizing modules from a static
// destructor could call into a module whose own exit handlers already ran.
// Before those handlers run, the stand-ins of every session still open are
// destroyed and the session closed (session.h).
//
// What a module writes to the standard streams while it loads and
// initializes is held back like the output of any call into it
// (module_output.h); a module whose initialization fails is told to the
// module message sink (module_messages.h) with its status, and left out.
//
// VARNOK_PKCS11_REGISTRY, when set and not empty, names a directory that
// replaces p11-kit's registry for this process: its pkcs11.conf is the only
// configuration file read and its modules/ the only directory of module
// files. Unset or empty, p11-kit reads the machine's registry as always.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "keystore.h"
#include "module_calls.h"
#include "p11.h"

namespace keystore::pkcs11 {

class Sessions;

// Module is one loaded and initialized module.
struct Module {
  Module() : Module(nullptr) {}
  explicit Module(CK_FUNCTION_LIST* list) : calls(*this, list), functions(&calls), raw(list) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  ModuleCalls calls;
  ModuleCalls* functions;  // every call into the module goes through calls
  CK_FUNCTION_LIST* raw;
  std::string name;  // the registry's name of it, else its file name
  std::string path;  // the file it was loaded from
  CK_INFO info{};    // C_GetInfo, for the library attributes of a URI
  // openSessions counts the sessions open on the module's tokens: while
  // there is one, a token of the module is a provider in use.
  std::atomic<int> openSessions{0};

  void addSession(Sessions* session);
  void removeSession(Sessions* session);
  // destroyStandIns destroys the stand-ins of every open session and closes
  // it (at exit, before the module's own exit handlers run).
  void destroyStandIns();

 private:
  std::mutex sessionsLock_;
  std::vector<Sessions*> sessions_;
};

// registryModules gives the initialized modules of the registry in p11-kit's
// order; a module that fails to load or to initialize is left out.
const std::vector<Module*>& registryModules();

// exiting: the process is ending. Modules register exit handlers of their
// own when they initialize, which run before the seam's handle table goes:
// objects released after that (a handle the caller never released) must not
// call into a module any more.
bool exiting();

// moduleAt gives the module at path, loading and initializing it the first
// time: kProviderDllFail when it is no PKCS#11 module or its initialization
// fails (it is tried again at the next call).
SECURITY_STATUS moduleAt(const std::string& path, Module*& module);

}  // namespace keystore::pkcs11
