#include "backend/token_backend.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "backend/pin.h"
#include "backend/status.h"
#include "backend/token_key.h"
#include "backend/uri.h"
#include "key_properties.h"
#include "leftovers.h"
#include "little_endian.h"
#include "module_messages.h"
#include "pin_callback.h"
#include "provider_uri.h"
#include "module/names.h"
#include "supervision.h"
#include "token/objects.h"
#include "token/sessions.h"
#include "token/tokens.h"
#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

using common::Family;
using common::isProperty;

// curveFits: the mechanism's key sizes (in bits) take the curve.
bool curveFits(Sessions& session, CK_MECHANISM_TYPE type, const Algorithm& algorithm) {
  CK_MECHANISM_INFO info{};
  if (!session.mechanismInfo(type, info)) return false;
  return info.ulMaxKeySize == 0 || (info.ulMinKeySize <= algorithm.defaultLength && algorithm.defaultLength <= info.ulMaxKeySize);
}

// offers: the token has what the seam's operations need for the algorithm.
bool offers(Sessions& session, const Algorithm& algorithm) {
  switch (algorithm.family) {
    case Family::Rsa:
      // CKM_RSA_PKCS serves PKCS#1 encryption and every PKCS#1 signature
      // (the DigestInfo is ours); OAEP needs the token's OAEP or raw RSA.
      return session.hasMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN) && session.hasMechanism(CKM_RSA_PKCS) &&
             (session.hasMechanism(CKM_RSA_PKCS_OAEP) || session.hasMechanism(CKM_RSA_X_509));
    case Family::Dh:
      return session.hasMechanism(CKM_DH_PKCS_KEY_PAIR_GEN) && session.hasMechanism(CKM_DH_PKCS_DERIVE);
    case Family::Ecdh:
      return curveFits(session, CKM_EC_KEY_PAIR_GEN, algorithm) && curveFits(session, CKM_ECDH1_DERIVE, algorithm);
    case Family::Ecdsa:
      return curveFits(session, CKM_EC_KEY_PAIR_GEN, algorithm) && curveFits(session, CKM_ECDSA, algorithm);
  }
  return false;
}

// tell tells the module message sink of a module that failed as kind
// says, with its status and what decided it.
void tell(ModuleMessageSink sink, ModuleMessage::Kind kind, const FailedModule& module) {
  const std::string name = returnValueName(module.outcome.rv);
  ModuleMessage message;
  message.kind = kind;
  message.module = module.name.c_str();
  message.function = module.outcome.function;
  message.status = statusOf(module.outcome);
  message.returnValue = name.c_str();
  message.finding = findingText(module.outcome.finding);
  message.text = module.leftOut.data();
  message.size = module.leftOut.size();
  sink(message);
}

// tellFailed tells the module message sink of each module whose
// initialization failed, with its status, and of each module left out, with
// why.
void tellFailed(const std::vector<FailedModule>& failed) {
  const ModuleMessageSink sink = moduleMessageSinkSlot().load();
  if (sink == nullptr) return;
  for (const FailedModule& module : failed) {
    tell(sink, module.leftOut.empty() ? ModuleMessage::Kind::InitializeFailed : ModuleMessage::Kind::LeftOut, module);
  }
}

// tellUnlisted tells the module message sink, once per module and
// process, of each module whose slot list could not be read.
void tellUnlisted(const std::vector<FailedModule>& unlisted) {
  static std::mutex lock;
  static auto* told = new std::set<std::string>;  // never destroyed: tokens are listed at exit too
  const ModuleMessageSink sink = moduleMessageSinkSlot().load();
  for (const FailedModule& module : unlisted) {
    {
      std::lock_guard<std::mutex> guard(lock);
      if (!told->insert(module.name).second) continue;
    }
    if (sink != nullptr) tell(sink, ModuleMessage::Kind::SlotListFailed, module);
  }
}

// listTokens lists the tokens of the modules as tokensOf does, telling each
// module whose slot list could not be read; unlisted gets them.
std::vector<Token> listTokens(const std::vector<Module*>& modules, const std::vector<std::wstring>& taken,
                              std::vector<FailedModule>& unlisted) {
  std::vector<Token> tokens = tokensOf(modules, taken, &unlisted);
  tellUnlisted(unlisted);
  return tokens;
}

// notFound is the status of an opening that found no token: the failure of
// a module's slot list, where one failed (the token may be there), else
// NTE_NOT_FOUND.
SECURITY_STATUS notFound(const std::vector<FailedModule>& unlisted) {
  return unlisted.empty() ? NTE_NOT_FOUND : statusOf(unlisted.front().outcome);
}

// registry gives the initialized modules of p11-kit's registry, loading it
// at the first call and telling the modules that failed then.
const std::vector<Module*>& registry() {
  std::vector<FailedModule> failed;
  const std::vector<Module*>& modules = registryModules(failed);
  tellFailed(failed);
  return modules;
}

// registryTokens lists the tokens of the registry's modules: one module
// that ends or hangs the process while they are listed costs that module
// alone (base/supervision.h). unlisted gets each module whose slot list
// could not be read, told as listTokens tells them.
std::vector<Token> registryTokens(const std::vector<std::wstring>& taken, std::vector<FailedModule>& unlisted) {
  const base::supervision::Listing listing;
  return listTokens(registry(), taken, unlisted);
}

class TokenProvider : public backend::Provider {
 public:
  explicit TokenProvider(std::shared_ptr<Sessions> session) : session_(std::move(session)) {}

  SECURITY_STATUS algorithms(std::vector<const Algorithm*>& offered) override {
    const SECURITY_STATUS status = statusOf(session_->mechanisms());
    if (status != ERROR_SUCCESS) return status;
    for (const Algorithm* a = common::algorithmsBegin(); a != common::algorithmsEnd(); ++a) {
      if (offers(*session_, *a)) offered.push_back(a);
    }
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS listKeys(std::vector<backend::KeyEntry>& entries) override {
    const OutputHold hold = session_->holdOutput();
    SECURITY_STATUS status = statusOf(session_->login());
    if (status != ERROR_SUCCESS) return status;
    // Without a login a token hides its private keys: an empty or partial
    // list is then no answer.
    status = statusOf(session_->checkLoggedIn());
    if (status != ERROR_SUCCESS) return status;
    std::vector<ListedKey> keys;
    status = statusOf(pkcs11::listKeys(*session_, keys));
    if (status != ERROR_SUCCESS) return status;
    entries.reserve(entries.size() + keys.size());
    for (ListedKey& key : keys) entries.push_back(backend::KeyEntry{std::move(key.name), std::move(key.algorithmName)});
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS createKey(const Algorithm& algorithm, const std::wstring* name, bool overwrite,
                            std::unique_ptr<backend::Key>& key) override {
    if (!offers(*session_, algorithm)) return lackingMechanism(*session_);
    // Checked here so that the caller learns it before setting properties;
    // finalization checks again.
    SECURITY_STATUS status = checkName(name, overwrite);
    if (status != ERROR_SUCCESS) return status;
    key = std::make_unique<Pkcs11Key>(session_, algorithm, name, overwrite, /*nameChecked=*/true);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS openKey(const std::wstring& name, std::unique_ptr<backend::Key>& key) override {
    const OutputHold hold = session_->holdOutput();
    SECURITY_STATUS status = statusOf(session_->login());
    if (status != ERROR_SUCCESS) return status;
    FoundKey found;
    status = statusOf(findKey(*session_, name, found));
    if (status != ERROR_SUCCESS) return status;
    if (!found.present) return NTE_BAD_KEYSET;
    if (found.algorithm == nullptr) return NTE_NOT_SUPPORTED;
    std::unique_ptr<Pkcs11Key> opened;
    status = Pkcs11Key::open(session_, name, std::move(found), opened);
    if (status != ERROR_SUCCESS) return status;
    key = std::move(opened);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS importKey(const Algorithm& algorithm, backend::PkeyPtr pkey, bool hasPrivate,
                            const std::wstring* name, bool overwrite, bool finalize,
                            std::unique_ptr<backend::Key>& key) override {
    // A DH key is taken as the public peer of an agreement, by a token that
    // agrees DH secrets; no blob carries a private one.
    if (algorithm.family == Family::Dh) {
      if (hasPrivate) return NTE_NOT_SUPPORTED;
      if (!offers(*session_, algorithm)) return lackingMechanism(*session_);
    }
    const OutputHold hold = session_->holdOutput();
    SECURITY_STATUS status = checkName(name, overwrite);
    if (status != ERROR_SUCCESS) return status;
    auto made = std::make_unique<Pkcs11Key>(session_, algorithm, name, overwrite, /*nameChecked=*/true);
    made->setMaterial(std::move(pkey), hasPrivate);
    if (finalize) {
      status = made->finalize();
      if (status != ERROR_SUCCESS) return status;
    }
    key = std::move(made);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS importPoint(const Algorithm& algorithm, SecretBytes point, const std::wstring* name,
                              bool overwrite, bool finalize, std::unique_ptr<backend::Key>& key) override {
    const OutputHold hold = session_->holdOutput();
    SECURITY_STATUS status = checkName(name, overwrite);
    if (status != ERROR_SUCCESS) return status;
    auto made = std::make_unique<Pkcs11Key>(session_, algorithm, name, overwrite, /*nameChecked=*/true);
    made->setPoint(std::move(point));
    if (finalize) {
      status = made->finalize();
      if (status != ERROR_SUCCESS) return status;
    }
    key = std::move(made);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) override {
    if ((flags & ~NCRYPT_SILENT_FLAG) != 0) return NTE_BAD_FLAGS;
    if (isProperty(name, NCRYPT_VERSION_PROPERTY)) {
      // The token's firmware version, major in the high 16 bits.
      const CK_VERSION& v = session_->token().info.firmwareVersion;
      value.clear();
      base::appendLe32(value, static_cast<DWORD>(v.major) << 16 | v.minor);
      return ERROR_SUCCESS;
    }
    if (isProperty(name, NCRYPT_IMPL_TYPE_PROPERTY)) {
      // What the token's slot says it is: a hardware slot or software, a
      // removable device, a random number generator of the hardware's own.
      const Token& token = session_->token();
      CK_SLOT_INFO slot{};
      const CK_RV rv = slotInfoOf(token, slot);
      if (rv != CKR_OK) return statusOf(Outcome::of("C_GetSlotInfo", rv));
      const bool hardware = (slot.flags & CKF_HW_SLOT) != 0;
      DWORD type = hardware ? NCRYPT_IMPL_HARDWARE_FLAG : NCRYPT_IMPL_SOFTWARE_FLAG;
      if ((slot.flags & CKF_REMOVABLE_DEVICE) != 0) type |= NCRYPT_IMPL_REMOVABLE_FLAG;
      if (hardware && (token.info.flags & CKF_RNG) != 0) type |= NCRYPT_IMPL_HARDWARE_RNG_FLAG;
      value.clear();
      base::appendLe32(value, type);
      return ERROR_SUCCESS;
    }
    if (isProperty(name, NCRYPT_NAME_PROPERTY) || isProperty(name, VARNOK_URI_PROPERTY)) {
      const Token& token = session_->token();
      const std::wstring& text = isProperty(name, VARNOK_URI_PROPERTY) ? token.uri : token.name;
      const auto* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
      value.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
      return ERROR_SUCCESS;
    }
    if (isProperty(name, VARNOK_LEFTOVERS_PROPERTY)) {
      std::vector<Leftover> found;
      const SECURITY_STATUS status = leftovers(found);
      if (status != ERROR_SUCCESS) return status;
      // One NUL-terminated string each, and an empty one after the last.
      std::wstring list;
      for (const Leftover& l : found) list += l.description + L'\0';
      list += L'\0';
      const auto* bytes = reinterpret_cast<const unsigned char*>(list.data());
      value.assign(bytes, bytes + list.size() * sizeof(wchar_t));
      return ERROR_SUCCESS;
    }
    return NTE_NOT_SUPPORTED;
  }

  SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char*, DWORD size, DWORD flags) override {
    if ((flags & ~(NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG | NCRYPT_PERSIST_FLAG)) != 0) return NTE_BAD_FLAGS;
    if (!isProperty(name, VARNOK_LEFTOVERS_PROPERTY)) return NTE_NOT_SUPPORTED;
    if (size != 0 || flags != 0) return NTE_INVALID_PARAMETER;
    // What is found now goes, and nothing else; a failure leaves the rest.
    std::vector<Leftover> found;
    SECURITY_STATUS status = leftovers(found);
    for (const Leftover& l : found) {
      if (status != ERROR_SUCCESS) break;
      status = statusOf(session_->destroy(l.object));
    }
    return status;
  }

 private:
  SECURITY_STATUS leftovers(std::vector<Leftover>& found) {
    const OutputHold hold = session_->holdOutput();
    SECURITY_STATUS status = statusOf(session_->login());
    if (status == ERROR_SUCCESS) status = statusOf(session_->checkLoggedIn());
    return status != ERROR_SUCCESS ? status : statusOf(findLeftovers(*session_, found));
  }

  SECURITY_STATUS checkName(const std::wstring* name, bool overwrite) {
    if (name == nullptr || overwrite) return ERROR_SUCCESS;
    const OutputHold hold = session_->holdOutput();
    SECURITY_STATUS status = statusOf(session_->login());
    if (status != ERROR_SUCCESS) return status;
    bool exists = false;
    status = statusOf(namedKeyExists(*session_, *name, exists));
    if (status != ERROR_SUCCESS) return status;
    return exists ? NTE_EXISTS : ERROR_SUCCESS;
  }

  std::shared_ptr<Sessions> session_;
};

// openToken opens a provider on a token, with the PIN a URI gave.
SECURITY_STATUS openToken(const Token& token, bool hasPin, base::SecretBytes pin,
                          std::shared_ptr<backend::Provider>& provider) {
  std::shared_ptr<Sessions> session;
  // A provider opened with NCRYPT_SILENT_FLAG asks nobody, for any call.
  const SECURITY_STATUS status =
      statusOf(Sessions::open(token, hasPin, std::move(pin), /*silent=*/silentCallSlot(), session));
  if (status != ERROR_SUCCESS) return status;
  provider = std::make_shared<TokenProvider>(std::move(session));
  return ERROR_SUCCESS;
}

SECURITY_STATUS openByUri(const std::wstring& text, const std::vector<std::wstring>& taken,
                          std::shared_ptr<backend::Provider>& provider) {
  ProviderUri uri;
  SECURITY_STATUS status = parseUri(text, uri);
  if (status != ERROR_SUCCESS) return status;
  // The PIN source is read now, so that a missing or unreadable one fails
  // the opening; it is held, wiped once used, until the first login.
  bool hasPin = uri.hasPinValue;
  base::SecretBytes pin = std::move(uri.pinValue);
  if (!hasPin && !uri.pinSource.empty()) {
    status = readPinSource(uri.pinSource, pin);
    if (status != ERROR_SUCCESS) return status;
    hasPin = true;
  }
  std::vector<Module*> modules;
  if (!uri.modulePath.empty()) {
    Module* module = nullptr;
    std::vector<FailedModule> failed;
    const Outcome loaded = moduleAt(uri.modulePath, module, failed);
    tellFailed(failed);
    if (!loaded.ok()) return kProviderDllFail;
    modules.push_back(module);
  } else {
    for (Module* module : registry()) {
      if (uri.moduleName.empty() || module->name == uri.moduleName) modules.push_back(module);
    }
  }
  const Token* chosen = nullptr;
  std::optional<base::supervision::Listing> listing;
  if (uri.modulePath.empty()) listing.emplace();
  std::vector<FailedModule> unlisted;
  const std::vector<Token> tokens = listTokens(modules, taken, unlisted);
  listing.reset();
  for (const Token& token : tokens) {
    if (!matches(uri, token)) continue;
    if (chosen != nullptr) return NTE_INVALID_PARAMETER;  // more than one: the URI names none
    chosen = &token;
  }
  if (chosen == nullptr) return notFound(unlisted);
  return openToken(*chosen, hasPin, std::move(pin), provider);
}

class TokenBackend : public backend::Backend {
 public:
  explicit TokenBackend(std::vector<std::wstring> taken) : taken_(std::move(taken)) {}

  SECURITY_STATUS providers(std::vector<backend::ProviderEntry>& entries) override {
    std::vector<backend::ProviderEntry> listed;
    std::vector<FailedModule> unlisted;
    for (const Token& token : registryTokens(taken_, unlisted)) {
      listed.push_back(backend::ProviderEntry{token.name, token.comment});
    }
    entries.insert(entries.end(), listed.begin(), listed.end());
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS open(const std::wstring& name, std::shared_ptr<backend::Provider>& provider) override {
    if (isUri(name)) return openByUri(name, taken_, provider);
    std::vector<FailedModule> unlisted;
    for (const Token& token : registryTokens(taken_, unlisted)) {
      if (token.name == name) return openToken(token, /*hasPin=*/false, base::SecretBytes(), provider);
    }
    return notFound(unlisted);
  }

 private:
  std::vector<std::wstring> taken_;
};

}  // namespace

std::unique_ptr<backend::Backend> makeBackend(std::vector<std::wstring> taken) {
  return std::make_unique<TokenBackend>(std::move(taken));
}

}  // namespace keystore::pkcs11
