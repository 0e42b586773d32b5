/*
 * Runs one PKCS#11 session per open token: it opens and closes it, logs the user in at most as
 * often as the token can bear, and carries the object searches, reads, creations and deletions
 * made on it. Session::open builds the object, and login or withoutLogin then settles the user
 * state before calls that need it. Sessions on the same token share one TokenMemory, so a refused
 * login or a spent prompt in one binds the others. Templates own the attribute bytes that find and
 * createObject pass to the module. atExit must run while the module still answers, and it leaves
 * the destructor nothing to close.
 */
#include "session.h"

#include <cstring>
#include <new>
#include <tuple>

#include "bounds.h"
#include "call_timing.h"
#include "pin_callback.h"
#include "status.h"

namespace keystore::pkcs11 {
namespace {

// kMaxTypedPin: the room a PIN typed at the prompt gets.
constexpr std::size_t kMaxTypedPin = 1024;

using TokenKey = std::tuple<const Module*, CK_SLOT_ID, std::wstring, std::wstring>;

// The key joins module and slot with label and serial, so another token put into the same slot
// starts with a fresh memory. Map nodes do not move when others are added, so a session may keep
// the pointer for its whole life.
TokenMemory* memoryOf(const Token& token) {
  // Made once and never destroyed: the memory lasts the run.
  static auto* memories = new std::map<TokenKey, TokenMemory>;
  return &(*memories)[TokenKey(token.module, token.slot, token.label, token.serial)];
}

}  // namespace

// Entries record an offset into values_ and not a pointer, because the buffer may move as it
// grows. A flag followed by an 8-byte number gives entries at 0 (size 1) and 1 (size 8).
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

// Pointers are worked out only here, once the values are in place. Another add may move the buffer
// and leave an earlier result dangling.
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
  ModuleCalls* f = token.module->functions;
  CK_SESSION_HANDLE handle = 0;
  CK_RV rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
  // A write-protected token refuses a read-write session, so the same slot is asked again for a
  // read-only one; any other refusal goes straight to the caller.
  if (rv == CKR_TOKEN_WRITE_PROTECTED) rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (rv != CKR_OK) return statusOf(rv);
  session.reset(new Session(token, handle, hasPin, std::move(pin), memoryOf(token)));
  return ERROR_SUCCESS;
}

Session::Session(Token token, CK_SESSION_HANDLE handle, bool hasPin, base::SecretBytes pin, TokenMemory* memory)
    : token_(std::move(token)), handle_(handle), hasPin_(hasPin), pin_(std::move(pin)), memory_(memory) {
  // The module gets a bare pointer, which the destructor must take back before the object goes.
  token_.module->addSession(this);
}

Session::~Session() {
  token_.module->removeSession(this);
  // closed_ means atExit has already closed the handle, and during exit no module call is made
  // from here.
  if (!exiting() && !closed_) functions()->C_CloseSession(handle_);
}

// PKCS#11 shares the login state among an application's sessions on a token, so "already logged
// in" counts as success. Any other answer, whether a wrong PIN or a device error, is stored in the
// shared memory, and login gives it back without asking the token again.
SECURITY_STATUS Session::loginWith(const unsigned char* pin, std::size_t size) {
  CK_RV rv = functions()->C_Login(handle_, CKU_USER, const_cast<CK_UTF8CHAR*>(pin), static_cast<CK_ULONG>(size));
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    loggedIn_ = true;
    return ERROR_SUCCESS;
  }
  memory_->loginRefused = statusOf(rv);
  return memory_->loginRefused;
}

CK_FLAGS Session::tokenFlags() {
  CK_TOKEN_INFO info{};
  return functions()->C_GetTokenInfo(token_.slot, &info) == CKR_OK ? info.flags : token_.info.flags;
}

// The order of the checks matters: each one that can settle the matter without a PIN comes before
// the first C_Login, since a wrong try uses up the token's retry counter. The remembered refusal
// precedes even the session query, so it holds for the rest of the run.
SECURITY_STATUS Session::login() {
  if (loggedIn_) return ERROR_SUCCESS;
  const CK_FLAGS flags = tokenFlags();
  if ((flags & CKF_LOGIN_REQUIRED) == 0) return ERROR_SUCCESS;
  if (memory_->loginRefused != ERROR_SUCCESS) return memory_->loginRefused;
  // Another provider of this process may have logged in already.
  CK_SESSION_INFO state{};
  if (functions()->C_GetSessionInfo(handle_, &state) == CKR_OK &&
      (state.state == CKS_RO_USER_FUNCTIONS || state.state == CKS_RW_USER_FUNCTIONS)) {
    loggedIn_ = true;
    return ERROR_SUCCESS;
  }
  if ((flags & CKF_USER_PIN_INITIALIZED) == 0) return kPinNotSet;
  // A PIN to be changed opens nothing a tester should use; nor may a tester
  // change it.
  if ((flags & CKF_USER_PIN_TO_BE_CHANGED) != 0) return ERROR_SUCCESS;
  // One more wrong PIN would lock the token, or it is locked: no PIN is
  // tried, whatever its source.
  if ((flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY)) != 0) {
    memory_->loginRefused = kPinBlocked;
    return kPinBlocked;
  }
  if (hasPin_) {
    // The PIN is good for a single try: the flag falls before the call, and the bytes are
    // overwritten whether or not the token took them. clear alone would only reset the size.
    hasPin_ = false;
    const SECURITY_STATUS status = loginWith(pin_.data(), pin_.size());
    base::secureZero(pin_.data(), pin_.size());
    pin_.clear();
    return status;
  }
  const PinCallback ask = pinCallbackSlot().load();
  if ((flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    // Here the callback only announces that the PIN is to be entered on the reader; it gets no
    // buffer. The null PIN passed to C_Login below tells the module to collect it there.
    if (ask != nullptr) {
      const CallTimerPause pause;
      ask(PinPrompt::OnReader, token_.name.c_str(), nullptr, 0, nullptr);
    }
    return loginWith(nullptr, 0);
  }
  if (memory_->prompted || ask == nullptr) return ERROR_SUCCESS;
  // Set before asking, so a prompt that the user cancels also counts as the one offered.
  memory_->prompted = true;
  base::SecretBytes typed(kMaxTypedPin, 0);
  std::size_t size = 0;
  bool given = false;
  {
    // The user's time is not the call's.
    const CallTimerPause pause;
    given = ask(PinPrompt::Enter, token_.name.c_str(), typed.data(), typed.size(), &size);
  }
  // A cancelled, empty or oversized answer never reaches the token, so it costs no try and is not
  // remembered as a refusal.
  if (!given || size == 0 || size > typed.size()) return ERROR_SUCCESS;
  return loginWith(typed.data(), size);
}

// Makes the same checks as login but never tries a PIN, and it leaves loggedIn_ as it was.
SECURITY_STATUS Session::withoutLogin() {
  if (loggedIn_) return ERROR_SUCCESS;
  const CK_FLAGS flags = tokenFlags();
  if ((flags & CKF_LOGIN_REQUIRED) == 0) return ERROR_SUCCESS;
  CK_SESSION_INFO state{};
  if (functions()->C_GetSessionInfo(handle_, &state) == CKR_OK &&
      (state.state == CKS_RO_USER_FUNCTIONS || state.state == CKS_RW_USER_FUNCTIONS)) {
    return ERROR_SUCCESS;
  }
  return (flags & CKF_USER_PIN_INITIALIZED) == 0 ? kPinNotSet : kNotAuthenticated;
}

SECURITY_STATUS Session::mechanisms() {
  if (mechanismsLoaded_) return mechanismsStatus_;
  // Set before the work, so a failure is kept as well: later calls get the stored status and do
  // not query the token again.
  mechanismsLoaded_ = true;
  ModuleCalls* f = functions();
  std::vector<CK_MECHANISM_TYPE> types;
  // The list may grow between the size query and the read; a second try
  // covers that.
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 2 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
    CK_ULONG count = 0;
    rv = f->C_GetMechanismList(token_.slot, nullptr, &count);
    if (rv != CKR_OK) break;
    if (count > kMaxMechanisms) {
      mechanismsStatus_ = NTE_BAD_DATA;
      return mechanismsStatus_;
    }
    types.assign(count, 0);
    if (count == 0) break;
    // count is both input and output of the next call, so the room offered is kept aside for
    // comparison. With room for 40 and a list that has grown to 41, the token answers
    // CKR_BUFFER_TOO_SMALL and the loop sizes the list anew.
    const CK_ULONG room = count;
    rv = f->C_GetMechanismList(token_.slot, types.data(), &count);
    if (rv == CKR_OK) {
      // A count beyond the room given is a list that cannot be read.
      if (count > room) {
        mechanismsStatus_ = NTE_BAD_DATA;
        return mechanismsStatus_;
      }
      types.resize(count);
    }
  }
  if (rv != CKR_OK) {
    mechanismsStatus_ = statusOf(rv);
    return mechanismsStatus_;
  }
  for (CK_MECHANISM_TYPE type : types) {
    CK_MECHANISM_INFO info{};
    // A mechanism whose details cannot be read is left out, so hasMechanism reports it as missing.
    if (f->C_GetMechanismInfo(token_.slot, type, &info) == CKR_OK) mechanisms_[type] = info;
  }
  return ERROR_SUCCESS;
}

// A list that could not be read looks the same as a missing mechanism here; call mechanisms to
// tell the two apart.
bool Session::hasMechanism(CK_MECHANISM_TYPE type) {
  if (mechanisms() != ERROR_SUCCESS) return false;
  return mechanisms_.count(type) != 0;
}

bool Session::mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info) {
  if (mechanisms() != ERROR_SUCCESS) return false;
  const auto it = mechanisms_.find(type);
  if (it == mechanisms_.end()) return false;
  info = it->second;
  return true;
}

// Collects handles in batches until the token returns an empty one. Once C_FindObjectsInit
// succeeds, every way out of the loop must reach C_FindObjectsFinal, or the session keeps an
// active search and refuses the next one. An error during the search drops the handles gathered so
// far, so no partial list is returned.
SECURITY_STATUS Session::find(Template& match, std::vector<CK_OBJECT_HANDLE>& found) {
  ModuleCalls* f = functions();
  std::vector<CK_ATTRIBUTE> attributes = match.attributes();
  CK_RV rv = f->C_FindObjectsInit(handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size()));
  if (rv != CKR_OK) return statusOf(rv);
  found.clear();
  SECURITY_STATUS status = ERROR_SUCCESS;
  CK_OBJECT_HANDLE batch[kFindBatch];
  for (;;) {
    CK_ULONG count = 0;
    rv = f->C_FindObjects(handle_, batch, kFindBatch, &count);
    if (rv != CKR_OK) {
      status = statusOf(rv);
      break;
    }
    if (count == 0) break;
    // More than the room given: what the batch holds beyond it is no
    // answer, and the rest of the search is not to be trusted either.
    if (count > kFindBatch || found.size() + count > kMaxFoundObjects) {
      status = NTE_BAD_DATA;
      break;
    }
    found.insert(found.end(), batch, batch + count);
  }
  const CK_RV ended = f->C_FindObjectsFinal(handle_);
  if (status != ERROR_SUCCESS) {
    found.clear();
    return status;
  }
  return statusOf(ended);
}

// Asks first for the sizes with null pointers, then for the values in buffers of those sizes. The
// result has one Value per requested type, in the same order.
SECURITY_STATUS Session::read(CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                              std::vector<Value>& values) {
  ModuleCalls* f = functions();
  // A token answers for each attribute it can; sensitive or absent ones
  // report CK_UNAVAILABLE_INFORMATION and the call an error.
  auto answered = [](CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
  };
  for (int attempt = 0;; ++attempt) {
    std::vector<CK_ATTRIBUTE> query;
    for (CK_ATTRIBUTE_TYPE type : types) query.push_back(CK_ATTRIBUTE{type, nullptr, 0});
    CK_RV rv = f->C_GetAttributeValue(handle_, object, query.data(), static_cast<CK_ULONG>(query.size()));
    if (!answered(rv)) return statusOf(rv);
    values.assign(types.size(), Value{});
    std::vector<CK_ATTRIBUTE> fetch;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (query[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
      if (query[i].ulValueLen > kMaxAttributeSize) return NTE_BAD_DATA;
      values[i].readable = true;
      values[i].bytes.assign(query[i].ulValueLen, 0);
      // The pointers lead into values, which is not resized again before the second call writes
      // through them.
      fetch.push_back(CK_ATTRIBUTE{types[i], values[i].bytes.empty() ? nullptr : values[i].bytes.data(),
                                   query[i].ulValueLen});
      // fetch skips unavailable attributes, so index leads back to their places: if the second of
      // three is unavailable, index holds 0 and 2.
      index.push_back(i);
    }
    if (fetch.empty()) return ERROR_SUCCESS;
    rv = f->C_GetAttributeValue(handle_, object, fetch.data(), static_cast<CK_ULONG>(fetch.size()));
    // A value that grew since the size query: asked for once more, at the
    // size the token gives now.
    if (rv == CKR_BUFFER_TOO_SMALL && attempt == 0) continue;
    if (rv == CKR_BUFFER_TOO_SMALL) return NTE_BAD_DATA;
    if (!answered(rv)) return statusOf(rv);
    for (std::size_t k = 0; k < fetch.size(); ++k) {
      Value& v = values[index[k]];
      // The token may still withhold a value at this point, or claim more than the buffer holds;
      // either way it becomes absent. A shorter value is cut to its real length.
      if (fetch[k].ulValueLen == CK_UNAVAILABLE_INFORMATION || fetch[k].ulValueLen > v.bytes.size()) {
        v.readable = false;
        v.bytes.clear();
      } else {
        v.bytes.resize(fetch[k].ulValueLen);
      }
    }
    return ERROR_SUCCESS;
  }
}

// A failed read or a value that is not one byte long also gives the fallback, so callers cannot
// tell these from an absent attribute.
bool Session::readFlag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool fallback) {
  std::vector<Value> values;
  if (read(object, {type}, values) != ERROR_SUCCESS || !values[0].readable || values[0].bytes.size() != 1) {
    return fallback;
  }
  return values[0].bytes[0] != CK_FALSE;
}

SECURITY_STATUS Session::destroy(CK_OBJECT_HANDLE object) {
  if (exiting()) return NTE_FAIL;  // the module may be gone
  const SECURITY_STATUS status = statusOf(functions()->C_DestroyObject(handle_, object));
  // An object the token would not delete stays recorded, so atExit tries it again.
  if (status == ERROR_SUCCESS) {
    std::lock_guard<std::mutex> guard(standInsLock_);
    standIns_.erase(object);
  }
  return status;
}

SECURITY_STATUS Session::create(Template& object, CK_OBJECT_HANDLE& handle) {
  return statusOf(createObject(object, handle));
}

// The raw CK_RV lets a caller see which kind of refusal it was, which create folds into a status.
// The attributes point into the template, so it must outlive the call.
CK_RV Session::createObject(Template& object, CK_OBJECT_HANDLE& handle) {
  std::vector<CK_ATTRIBUTE> attributes = object.attributes();
  return functions()->C_CreateObject(handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size()), &handle);
}

void Session::adoptStandIn(CK_OBJECT_HANDLE object) {
  std::lock_guard<std::mutex> guard(standInsLock_);
  standIns_.insert(object);
}

bool Session::isStandIn(CK_OBJECT_HANDLE object) {
  std::lock_guard<std::mutex> guard(standInsLock_);
  return standIns_.count(object) != 0;
}

void Session::atExit() {
  std::set<CK_OBJECT_HANDLE> objects;
  {
    std::lock_guard<std::mutex> guard(standInsLock_);
    // Taking the whole set under the lock lets the module calls below run without holding it. They
    // must precede C_CloseSession, because they need the open handle.
    objects.swap(standIns_);
  }
  for (CK_OBJECT_HANDLE object : objects) functions()->C_DestroyObject(handle_, object);
  // A token that keeps session objects of its own drops them when their
  // session closes.
  functions()->C_CloseSession(handle_);
  closed_ = true;
}

}  // namespace keystore::pkcs11
