#include "session.h"

#include <cstring>
#include <new>
#include <tuple>

#include "pin.h"
#include "status.h"

namespace keystore::pkcs11 {
namespace {

using TokenKey = std::tuple<const Module*, CK_SLOT_ID, std::wstring, std::wstring>;

TokenMemory* memoryOf(const Token& token) {
  // Made once and never destroyed: the memory lasts the run.
  static auto* memories = new std::map<TokenKey, TokenMemory>;
  return &(*memories)[TokenKey(token.module, token.slot, token.label, token.serial)];
}

}  // namespace

Template& Template::add(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t size) {
  if (values_.capacity() == 0) {
    values_.reserve(256);
    entries_.reserve(16);
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  entries_.push_back(Entry{type, values_.size(), size});
  values_.insert(values_.end(), bytes, bytes + size);
  return *this;
}

Template& Template::flag(CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return add(type, &b, sizeof b);
}

Template& Template::number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return add(type, &value, sizeof value); }

Template& Template::bytes(CK_ATTRIBUTE_TYPE type, const base::SecretBytes& value) {
  return add(type, value.data(), value.size());
}

Template& Template::text(CK_ATTRIBUTE_TYPE type, const std::string& value) {
  return add(type, value.data(), value.size());
}

std::vector<CK_ATTRIBUTE> Template::attributes() {
  std::vector<CK_ATTRIBUTE> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) {
    out.push_back(CK_ATTRIBUTE{e.type, e.size == 0 ? nullptr : values_.data() + e.at, static_cast<CK_ULONG>(e.size)});
  }
  return out;
}

SECURITY_STATUS Session::open(const Token& token, bool hasPin, base::SecretBytes pin,
                              std::shared_ptr<Session>& session) {
  CK_FUNCTION_LIST* f = token.module->functions;
  CK_SESSION_HANDLE handle = 0;
  CK_RV rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
  if (rv == CKR_TOKEN_WRITE_PROTECTED) rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (rv != CKR_OK) return statusOf(rv);
  session.reset(new Session(token, handle, hasPin, std::move(pin), memoryOf(token)));
  return ERROR_SUCCESS;
}

Session::Session(Token token, CK_SESSION_HANDLE handle, bool hasPin, base::SecretBytes pin, TokenMemory* memory)
    : token_(std::move(token)), handle_(handle), hasPin_(hasPin),
      pin_(std::move(pin)), memory_(memory) {}

Session::~Session() {
  if (!exiting()) functions()->C_CloseSession(handle_);
}

SECURITY_STATUS Session::loginWith(const unsigned char* pin, std::size_t size) {
  CK_RV rv = functions()->C_Login(handle_, CKU_USER, const_cast<CK_UTF8CHAR*>(pin), static_cast<CK_ULONG>(size));
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    loggedIn_ = true;
    return ERROR_SUCCESS;
  }
  memory_->loginRefused = statusOf(rv);
  return memory_->loginRefused;
}

SECURITY_STATUS Session::login() {
  if (loggedIn_) return ERROR_SUCCESS;
  CK_TOKEN_INFO info{};
  if (functions()->C_GetTokenInfo(token_.slot, &info) != CKR_OK) info = token_.info;
  if ((info.flags & CKF_LOGIN_REQUIRED) == 0) return ERROR_SUCCESS;
  if (memory_->loginRefused != ERROR_SUCCESS) return memory_->loginRefused;
  // Another provider of this process may have logged in already.
  CK_SESSION_INFO state{};
  if (functions()->C_GetSessionInfo(handle_, &state) == CKR_OK &&
      (state.state == CKS_RO_USER_FUNCTIONS || state.state == CKS_RW_USER_FUNCTIONS)) {
    loggedIn_ = true;
    return ERROR_SUCCESS;
  }
  // One more wrong PIN would lock the token, or it is locked: no PIN is
  // tried, whatever its source.
  if ((info.flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY)) != 0) {
    memory_->loginRefused = kPinBlocked;
    return kPinBlocked;
  }
  if (hasPin_) {
    hasPin_ = false;
    const SECURITY_STATUS status = loginWith(pin_.data(), pin_.size());
    base::secureZero(pin_.data(), pin_.size());
    pin_.clear();
    return status;
  }
  if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    tellTerminal("Enter the PIN of " + shownOnTerminal(token_.name) + " on the token's own reader.");
    return loginWith(nullptr, 0);
  }
  if (memory_->prompted) return ERROR_SUCCESS;
  memory_->prompted = true;
  base::SecretBytes typed;
  if (!promptForPin(token_.name, typed) || typed.empty()) return ERROR_SUCCESS;
  return loginWith(typed.data(), typed.size());
}

void Session::loadMechanisms() {
  if (mechanismsLoaded_) return;
  mechanismsLoaded_ = true;
  CK_FUNCTION_LIST* f = functions();
  CK_ULONG count = 0;
  if (f->C_GetMechanismList(token_.slot, nullptr, &count) != CKR_OK) return;
  std::vector<CK_MECHANISM_TYPE> types(count);
  if (count != 0 && f->C_GetMechanismList(token_.slot, types.data(), &count) != CKR_OK) return;
  types.resize(count);
  for (CK_MECHANISM_TYPE type : types) {
    CK_MECHANISM_INFO info{};
    if (f->C_GetMechanismInfo(token_.slot, type, &info) == CKR_OK) mechanisms_[type] = info;
  }
}

bool Session::hasMechanism(CK_MECHANISM_TYPE type) {
  loadMechanisms();
  return mechanisms_.count(type) != 0;
}

bool Session::mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info) {
  loadMechanisms();
  const auto it = mechanisms_.find(type);
  if (it == mechanisms_.end()) return false;
  info = it->second;
  return true;
}

SECURITY_STATUS Session::find(Template& match, std::vector<CK_OBJECT_HANDLE>& found) {
  CK_FUNCTION_LIST* f = functions();
  std::vector<CK_ATTRIBUTE> attributes = match.attributes();
  CK_RV rv = f->C_FindObjectsInit(handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size()));
  if (rv != CKR_OK) return statusOf(rv);
  found.clear();
  CK_OBJECT_HANDLE batch[64];
  for (;;) {
    CK_ULONG count = 0;
    rv = f->C_FindObjects(handle_, batch, 64, &count);
    if (rv != CKR_OK || count == 0) break;
    found.insert(found.end(), batch, batch + count);
  }
  const CK_RV ended = f->C_FindObjectsFinal(handle_);
  if (rv != CKR_OK) return statusOf(rv);
  return statusOf(ended);
}

SECURITY_STATUS Session::read(CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                              std::vector<Value>& values) {
  CK_FUNCTION_LIST* f = functions();
  std::vector<CK_ATTRIBUTE> query;
  for (CK_ATTRIBUTE_TYPE type : types) query.push_back(CK_ATTRIBUTE{type, nullptr, 0});
  CK_RV rv = f->C_GetAttributeValue(handle_, object, query.data(), static_cast<CK_ULONG>(query.size()));
  // A token answers for each attribute it can; sensitive or absent ones
  // report CK_UNAVAILABLE_INFORMATION and the call an error.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) return statusOf(rv);
  values.assign(types.size(), Value{});
  std::vector<CK_ATTRIBUTE> fetch;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    values[i].readable = true;
    values[i].bytes.assign(query[i].ulValueLen, 0);
    fetch.push_back(CK_ATTRIBUTE{types[i], values[i].bytes.empty() ? nullptr : values[i].bytes.data(),
                                 query[i].ulValueLen});
    index.push_back(i);
  }
  if (fetch.empty()) return ERROR_SUCCESS;
  rv = f->C_GetAttributeValue(handle_, object, fetch.data(), static_cast<CK_ULONG>(fetch.size()));
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) return statusOf(rv);
  for (std::size_t k = 0; k < fetch.size(); ++k) {
    Value& v = values[index[k]];
    if (fetch[k].ulValueLen == CK_UNAVAILABLE_INFORMATION || fetch[k].ulValueLen > v.bytes.size()) {
      v.readable = false;
      v.bytes.clear();
    } else {
      v.bytes.resize(fetch[k].ulValueLen);
    }
  }
  return ERROR_SUCCESS;
}

bool Session::readFlag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool fallback) {
  std::vector<Value> values;
  if (read(object, {type}, values) != ERROR_SUCCESS || !values[0].readable || values[0].bytes.size() != 1) {
    return fallback;
  }
  return values[0].bytes[0] != CK_FALSE;
}

SECURITY_STATUS Session::destroy(CK_OBJECT_HANDLE object) {
  if (exiting()) return NTE_FAIL;  // the module may be gone
  return statusOf(functions()->C_DestroyObject(handle_, object));
}

SECURITY_STATUS Session::create(Template& object, CK_OBJECT_HANDLE& handle) {
  return statusOf(createObject(object, handle));
}

CK_RV Session::createObject(Template& object, CK_OBJECT_HANDLE& handle) {
  std::vector<CK_ATTRIBUTE> attributes = object.attributes();
  return functions()->C_CreateObject(handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size()), &handle);
}

}  // namespace keystore::pkcs11
