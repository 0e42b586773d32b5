#include "token/sessions.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>

#include "call_timing.h"
#include "module/bounds.h"
#include "pin_callback.h"

namespace keystore::pkcs11 {
namespace {

// kMaxTypedPin: the room a PIN typed at the prompt gets.
constexpr std::size_t kMaxTypedPin = 1024;

// The mechanisms whose information (key sizes) the bridge reads; of the
// others it needs to know only that the token has them.
const CK_MECHANISM_TYPE kMechanismsDescribed[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_DH_PKCS_KEY_PAIR_GEN,
                                                  CKM_EC_KEY_PAIR_GEN, CKM_ECDSA, CKM_ECDH1_DERIVE};

using TokenKey = std::tuple<const Module*, CK_SLOT_ID, std::wstring, std::wstring>;

TokenMemory* memoryOf(const Token& token) {
  // Made once and never destroyed: the memory lasts the run. Providers are
  // opened on many threads at once.
  static std::mutex lock;
  static auto* memories = new std::map<TokenKey, TokenMemory>;
  std::lock_guard<std::mutex> guard(lock);
  return &(*memories)[TokenKey(token.module, token.slot, token.label, token.serial)];
}

// Held is a session a thread holds a lease on, and how many leases of the
// thread share it. A thread's are kept in storage without a destructor:
// keys that the process never released are destroyed at exit, after the
// main thread's thread-local objects are gone, and may still take leases.
struct Held {
  const Sessions* sessions;
  CK_SESSION_HANDLE handle;
  int depth;
  bool mayBeActive;  // an operation on it could not be ended
};

// kMaxHeld: the providers one thread calls into, one call within another,
// at once (an agreement's key and its peer's); a lease beyond them takes a
// session of its own.
constexpr int kMaxHeld = 8;

struct HeldByThread {
  Held held[kMaxHeld];
  int count;
};

HeldByThread& heldByThisThread() {
  thread_local HeldByThread held{};
  return held;
}

bool loggedInState(CK_STATE state) { return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS; }

// kDefinedTokenFlags: every flag of CK_TOKEN_INFO that PKCS#11 defines. A
// token that sets another says nothing a login decision may rest on.
constexpr CK_FLAGS kDefinedTokenFlags =
    CKF_RNG | CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RESTORE_KEY_NOT_NEEDED |
    CKF_CLOCK_ON_TOKEN | CKF_PROTECTED_AUTHENTICATION_PATH | CKF_DUAL_CRYPTO_OPERATIONS | CKF_TOKEN_INITIALIZED |
    CKF_SECONDARY_AUTHENTICATION | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED |
    CKF_USER_PIN_TO_BE_CHANGED | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED |
    CKF_SO_PIN_TO_BE_CHANGED | (1UL << 24) /* CKF_ERROR_STATE, which p11-kit's header lacks */;

bool undefinedFlags(CK_FLAGS flags) { return (flags & ~kDefinedTokenFlags) != 0; }

}  // namespace

void TokenMemory::addRecord(const base::SecretBytes& id, CK_OBJECT_HANDLE record) {
  std::lock_guard<std::mutex> guard(recordsLock_);
  std::vector<CK_OBJECT_HANDLE>& known = records_[id];
  if (std::find(known.begin(), known.end(), record) == known.end()) known.push_back(record);
}

void TokenMemory::dropRecord(const base::SecretBytes& id, CK_OBJECT_HANDLE record) {
  std::lock_guard<std::mutex> guard(recordsLock_);
  const auto it = records_.find(id);
  if (it == records_.end()) return;
  it->second.erase(std::remove(it->second.begin(), it->second.end(), record), it->second.end());
  if (it->second.empty()) records_.erase(it);
}

std::vector<CK_OBJECT_HANDLE> TokenMemory::recordsOf(const base::SecretBytes& id) {
  std::lock_guard<std::mutex> guard(recordsLock_);
  const auto it = records_.find(id);
  return it == records_.end() ? std::vector<CK_OBJECT_HANDLE>() : it->second;
}

Outcome Sessions::open(const Token& token, bool hasPin, base::SecretBytes pin, bool silent,
                       std::shared_ptr<Sessions>& sessions) {
  ModuleCalls* f = token.module->functions;
  CK_SESSION_HANDLE handle = 0;
  bool readOnly = false;
  CK_RV rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
  if (rv == CKR_TOKEN_WRITE_PROTECTED) {
    readOnly = true;
    rv = f->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  }
  if (rv != CKR_OK) return Outcome::of("C_OpenSession", rv);
  try {
    sessions.reset(new Sessions(token, handle, hasPin, std::move(pin), memoryOf(token)));
  } catch (...) {
    f->C_CloseSession(handle);
    throw;
  }
  sessions->readOnly_ = readOnly;
  sessions->silent_ = silent;
  return Outcome();
}

Sessions::Sessions(Token token, CK_SESSION_HANDLE first, bool hasPin, base::SecretBytes pin, TokenMemory* memory)
    : token_(std::move(token)), memory_(memory), hasPin_(hasPin), pin_(std::move(pin)) {
  all_.reserve(16);
  idle_.reserve(16);
  all_.push_back(first);
  idle_.push_back(first);
  token_.module->addExitHook(this);
}

Sessions::~Sessions() {
  token_.module->removeExitHook(this);
  if (exiting() || closed_) return;
  for (CK_SESSION_HANDLE handle : all_) functions()->C_CloseSession(handle);
}

CK_RV Sessions::openSession(CK_SESSION_HANDLE& handle) {
  const CK_FLAGS flags = readOnly_ ? CKF_SERIAL_SESSION : CKF_SERIAL_SESSION | CKF_RW_SESSION;
  return functions()->C_OpenSession(token_.slot, flags, nullptr, nullptr, &handle);
}

Outcome Sessions::take(CK_SESSION_HANDLE& handle) {
  std::unique_lock<std::mutex> lock(poolLock_);
  for (;;) {
    if (closed_) return Outcome::found(nullptr, Finding::Exiting);  // the module may be gone
    if (!idle_.empty()) {
      handle = idle_.back();
      idle_.pop_back();
      return Outcome();
    }
    lock.unlock();
    CK_SESSION_HANDLE made = CK_INVALID_HANDLE;
    const CK_RV rv = openSession(made);
    lock.lock();
    if (rv == CKR_OK) {
      try {
        // Room for every session to be idle at once, so that give never
        // allocates.
        idle_.reserve(all_.size() + 1);
        all_.push_back(made);
      } catch (...) {
        lock.unlock();
        functions()->C_CloseSession(made);
        throw;
      }
      handle = made;
      return Outcome();
    }
    // A token that opens no more sessions serves this thread when another
    // is done with one; when no other call holds one, none will be.
    if (rv != CKR_SESSION_COUNT || all_.size() == idle_.size() + outOfPool_.size()) {
      return Outcome::of("C_OpenSession", rv);
    }
    freed_.wait(lock, [this] { return closed_ || !idle_.empty(); });
  }
}

void Sessions::give(CK_SESSION_HANDLE handle, bool mayBeActive) {
  {
    std::unique_lock<std::mutex> lock(poolLock_);
    if (closed_) return;
    if (mayBeActive) {
      outOfPool_.push_back(handle);
      closeIfDoneLocked(lock, handle);
      return;
    }
    idle_.push_back(handle);
  }
  freed_.notify_one();
}

void Sessions::closeIfDoneLocked(std::unique_lock<std::mutex>& lock, CK_SESSION_HANDLE handle) {
  if (closed_ || std::find(outOfPool_.begin(), outOfPool_.end(), handle) == outOfPool_.end()) return;
  if (madeCount_.count(handle) != 0) return;  // a session object made on it lives
  if (all_.size() == 1) {
    // Closing the last session would log the user out: one more is opened
    // first, for the next call.
    lock.unlock();
    CK_SESSION_HANDLE made = CK_INVALID_HANDLE;
    const CK_RV rv = openSession(made);
    lock.lock();
    if (rv != CKR_OK) return;  // kept out of the pool; the next call opens one
    if (closed_) {
      lock.unlock();
      functions()->C_CloseSession(made);
      lock.lock();
      return;
    }
    all_.push_back(made);
    idle_.push_back(made);
  }
  outOfPool_.erase(std::find(outOfPool_.begin(), outOfPool_.end(), handle));
  all_.erase(std::find(all_.begin(), all_.end(), handle));
  lock.unlock();
  freed_.notify_one();
  functions()->C_CloseSession(handle);
  lock.lock();
}

void Sessions::madeSessionObjects(const Lease& lease, std::initializer_list<CK_OBJECT_HANDLE> objects) {
  std::lock_guard<std::mutex> guard(poolLock_);
  for (CK_OBJECT_HANDLE object : objects) {
    if (object == CK_INVALID_HANDLE || !madeOn_.emplace(object, lease.handle()).second) continue;
    ++madeCount_[lease.handle()];
  }
}

Sessions::Lease::Lease(Sessions& sessions) : sessions_(sessions) {
  HeldByThread& mine = heldByThisThread();
  for (int i = 0; i < mine.count; ++i) {
    if (mine.held[i].sessions == &sessions) {
      ++mine.held[i].depth;
      handle_ = mine.held[i].handle;
      return;
    }
  }
  outcome_ = sessions.take(handle_);
  if (!outcome_.ok() || mine.count == kMaxHeld) return;
  mine.held[mine.count++] = Held{&sessions, handle_, 1, false};
}

Sessions::Lease::~Lease() {
  if (!outcome_.ok()) return;
  HeldByThread& mine = heldByThisThread();
  for (int i = 0; i < mine.count; ++i) {
    Held& h = mine.held[i];
    if (h.sessions != &sessions_ || h.handle != handle_) continue;
    if (--h.depth == 0) {
      const bool mayBeActive = h.mayBeActive || mayBeActive_;
      h = mine.held[--mine.count];
      sessions_.give(handle_, mayBeActive);
    }
    return;
  }
  sessions_.give(handle_, mayBeActive_);  // one beyond kMaxHeld
}

void Sessions::Lease::operationMayBeActive() {
  mayBeActive_ = true;
  HeldByThread& mine = heldByThisThread();
  for (int i = 0; i < mine.count; ++i) {
    if (mine.held[i].sessions == &sessions_ && mine.held[i].handle == handle_) mine.held[i].mayBeActive = true;
  }
}

Outcome Sessions::loginWith(CK_SESSION_HANDLE session, const unsigned char* pin, std::size_t size) {
  const CK_RV rv =
      functions()->C_Login(session, CKU_USER, const_cast<CK_UTF8CHAR*>(pin), static_cast<CK_ULONG>(size));
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    loggedIn_ = true;
    return Outcome();
  }
  memory_->loginRefused = Outcome::of("C_Login", rv);
  return memory_->loginRefused;
}

CK_FLAGS Sessions::tokenFlags() {
  CK_TOKEN_INFO info{};
  return functions()->C_GetTokenInfo(token_.slot, &info) == CKR_OK ? info.flags : token_.info.flags;
}

Outcome Sessions::login() {
  if (loggedIn_.load(std::memory_order_acquire)) return Outcome();
  // The session first, the token's login lock second, as every thread takes
  // them: a thread that waits for the lock holds no session another needs.
  Lease lease(*this);
  if (!lease.ok()) return lease.outcome();
  std::lock_guard<std::mutex> guard(memory_->loginLock);
  if (loggedIn_.load(std::memory_order_acquire)) return Outcome();
  return loginLocked(lease.handle());
}

Outcome Sessions::loginLocked(CK_SESSION_HANDLE session) {
  // Once the login is decided, whichever way, the URI's PIN is needed no
  // more: it is wiped on every return.
  struct PinWipe {
    bool& hasPin;
    base::SecretBytes& pin;
    ~PinWipe() {
      hasPin = false;
      base::secureZero(pin.data(), pin.size());
      pin.clear();
    }
  } wipe{hasPin_, pin_};
  const CK_FLAGS flags = tokenFlags();
  if (undefinedFlags(flags)) return Outcome::found("C_GetTokenInfo", Finding::UndefinedFlags);
  if ((flags & CKF_LOGIN_REQUIRED) == 0) {
    loggedIn_ = true;  // a token that needs no login never comes to need one
    return Outcome();
  }
  if (!memory_->loginRefused.ok()) return memory_->loginRefused;
  // Another provider or thread of this process may have logged in already.
  CK_SESSION_INFO state{};
  if (functions()->C_GetSessionInfo(session, &state) == CKR_OK && loggedInState(state.state)) {
    loggedIn_ = true;
    return Outcome();
  }
  if ((flags & CKF_USER_PIN_INITIALIZED) == 0) return Outcome::found("C_GetTokenInfo", Finding::PinNotSet);
  // A PIN to be changed opens nothing a tester should use; nor may a tester
  // change it.
  if ((flags & CKF_USER_PIN_TO_BE_CHANGED) != 0) return Outcome();
  // One more wrong PIN would lock the token, or it is locked: no PIN is
  // tried, whatever its source.
  if ((flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY)) != 0) {
    memory_->loginRefused = Outcome::found("C_GetTokenInfo", Finding::PinLocked);
    return memory_->loginRefused;
  }
  if (hasPin_) return loginWith(session, pin_.data(), pin_.size());
  // The PIN must come from the user now: a silent call, or any call of a
  // provider opened silent, asks nobody and says so.
  if (silent_ || silentCallSlot()) return Outcome::found("C_GetTokenInfo", Finding::UserNeeded);
  const PinCallback ask = pinCallbackSlot().load();
  if ((flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    if (ask != nullptr) {
      const CallTimerPause pause;
      ask(PinPrompt::OnReader, token_.name.c_str(), nullptr, 0, nullptr);
    }
    return loginWith(session, nullptr, 0);
  }
  if (memory_->prompted || ask == nullptr) return Outcome();
  memory_->prompted = true;
  base::SecretBytes typed(kMaxTypedPin, 0);
  std::size_t size = 0;
  bool given = false;
  {
    // The user's time is not the call's.
    const CallTimerPause pause;
    given = ask(PinPrompt::Enter, token_.name.c_str(), typed.data(), typed.size(), &size);
  }
  if (!given || size == 0 || size > typed.size()) return Outcome();
  return loginWith(session, typed.data(), size);
}

Outcome Sessions::checkLoggedIn() {
  if (loggedIn_.load(std::memory_order_acquire)) return Outcome();
  const CK_FLAGS flags = tokenFlags();
  if (undefinedFlags(flags)) return Outcome::found("C_GetTokenInfo", Finding::UndefinedFlags);
  if ((flags & CKF_LOGIN_REQUIRED) == 0) return Outcome();
  Lease lease(*this);
  if (!lease.ok()) return lease.outcome();
  CK_SESSION_INFO state{};
  if (functions()->C_GetSessionInfo(lease.handle(), &state) == CKR_OK && loggedInState(state.state)) {
    return Outcome();
  }
  return (flags & CKF_USER_PIN_INITIALIZED) == 0 ? Outcome::found("C_GetTokenInfo", Finding::PinNotSet)
                                                 : Outcome::found("C_GetSessionInfo", Finding::NotLoggedIn);
}

Outcome Sessions::mechanisms() {
  if (mechanismsLoaded_.load(std::memory_order_acquire)) return mechanismsOutcome_;
  std::lock_guard<std::mutex> guard(mechanismsLock_);
  if (mechanismsLoaded_.load(std::memory_order_acquire)) return mechanismsOutcome_;
  ModuleCalls* f = functions();
  std::vector<CK_MECHANISM_TYPE> types;
  // The list may grow between the size query and the read; a second try
  // covers that.
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  Outcome outcome;
  for (int attempt = 0; attempt < 2 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
    CK_ULONG count = 0;
    rv = f->C_GetMechanismList(token_.slot, nullptr, &count);
    if (rv != CKR_OK) break;
    if (count > kMaxMechanisms) {
      outcome = Outcome::found("C_GetMechanismList", Finding::CountBeyondBound);
      break;
    }
    types.assign(count, 0);
    if (count == 0) break;
    const CK_ULONG room = count;
    rv = f->C_GetMechanismList(token_.slot, types.data(), &count);
    if (rv == CKR_OK) {
      // A count beyond the room given is a list that cannot be read.
      if (count > room) {
        outcome = Outcome::found("C_GetMechanismList", Finding::CountBeyondRoom);
        break;
      }
      types.resize(count);
    }
  }
  if (outcome.ok() && rv != CKR_OK) outcome = Outcome::of("C_GetMechanismList", rv);
  if (outcome.ok()) {
    for (CK_MECHANISM_TYPE type : types) {
      CK_MECHANISM_INFO info{};
      const bool described = std::find(std::begin(kMechanismsDescribed), std::end(kMechanismsDescribed), type) !=
                             std::end(kMechanismsDescribed);
      // A mechanism the token lists but cannot describe is one it lacks.
      if (described && f->C_GetMechanismInfo(token_.slot, type, &info) != CKR_OK) continue;
      mechanisms_[type] = info;
    }
  }
  mechanismsOutcome_ = outcome;
  mechanismsLoaded_.store(true, std::memory_order_release);
  return outcome;
}

bool Sessions::hasMechanism(CK_MECHANISM_TYPE type) {
  if (!mechanisms().ok()) return false;
  return mechanisms_.count(type) != 0;
}

bool Sessions::mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info) {
  if (!mechanisms().ok()) return false;
  const auto it = mechanisms_.find(type);
  if (it == mechanisms_.end()) return false;
  info = it->second;
  return true;
}

Outcome Sessions::find(Template& match, std::vector<CK_OBJECT_HANDLE>& found) {
  Lease lease(*this);
  if (!lease.ok()) return lease.outcome();
  const StoreUseLock use = lockStoreForUse(/*tokenObject=*/true);
  const CK_SESSION_HANDLE session = lease.handle();
  ModuleCalls* f = functions();
  std::vector<CK_ATTRIBUTE> attributes = match.attributes();
  CK_RV rv = f->C_FindObjectsInit(session, attributes.data(), static_cast<CK_ULONG>(attributes.size()));
  if (rv != CKR_OK) return Outcome::of("C_FindObjectsInit", rv);
  found.clear();
  Outcome outcome;
  const std::size_t bound = maxFoundObjects();
  CK_OBJECT_HANDLE batch[kFindBatch];
  for (;;) {
    CK_ULONG count = 0;
    rv = f->C_FindObjects(session, batch, kFindBatch, &count);
    if (rv != CKR_OK) {
      outcome = Outcome::of("C_FindObjects", rv);
      break;
    }
    if (count == 0) break;
    // More than the room given: what the batch holds beyond it is no
    // answer, and the rest of the search is not to be trusted either.
    if (count > kFindBatch) {
      outcome = Outcome::found("C_FindObjects", Finding::CountBeyondRoom);
      break;
    }
    if (found.size() + count > bound) {
      outcome = Outcome::found("C_FindObjects", Finding::CountBeyondBound);
      break;
    }
    found.insert(found.end(), batch, batch + count);
  }
  const CK_RV ended = f->C_FindObjectsFinal(session);
  if (!outcome.ok()) {
    found.clear();
    return outcome;
  }
  return Outcome::of("C_FindObjectsFinal", ended);
}

Outcome Sessions::read(CK_OBJECT_HANDLE object, const std::vector<Wanted>& wanted, std::vector<Value>& values,
                       bool tokenObject) {
  Lease lease(*this);
  if (!lease.ok()) return lease.outcome();
  const StoreUseLock use = lockStoreForUse(tokenObject);
  const CK_SESSION_HANDLE session = lease.handle();
  ModuleCalls* f = functions();
  // A token answers for each attribute it can; sensitive or absent ones
  // report CK_UNAVAILABLE_INFORMATION and the call an error.
  auto answered = [](CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
  };
  values.assign(wanted.size(), Value{});
  std::vector<CK_ATTRIBUTE> fetch(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    values[i].bytes.assign(wanted[i].room, 0);
    fetch[i] = CK_ATTRIBUTE{wanted[i].type, values[i].bytes.empty() ? nullptr : values[i].bytes.data(),
                            static_cast<CK_ULONG>(wanted[i].room)};
  }
  CK_RV rv = f->C_GetAttributeValue(session, object, fetch.data(), static_cast<CK_ULONG>(fetch.size()));
  if (!answered(rv) && rv != CKR_BUFFER_TOO_SMALL) return Outcome::of("C_GetAttributeValue", rv);
  // A value that did not fit makes the whole answer doubtful (a token need
  // not say which did not, nor fill the others): every attribute is asked
  // for its size and read again. A value longer than its room is no value
  // of a key the seam knows, but is read all the same.
  std::vector<std::size_t> again;
  for (std::size_t i = 0; i < fetch.size(); ++i) {
    Value& v = values[i];
    const CK_ULONG length = fetch[i].ulValueLen;
    if (rv != CKR_BUFFER_TOO_SMALL && length != CK_UNAVAILABLE_INFORMATION && length <= v.bytes.size()) {
      v.readable = true;
      v.bytes.resize(length);
      continue;
    }
    v.bytes.clear();
    if (rv == CKR_BUFFER_TOO_SMALL) again.push_back(i);
  }
  if (again.empty()) return Outcome();
  // A value that grew since the size query is asked for once more, at the
  // size the token gives now.
  for (int attempt = 0;; ++attempt) {
    std::vector<CK_ATTRIBUTE> query;
    for (std::size_t i : again) query.push_back(CK_ATTRIBUTE{wanted[i].type, nullptr, 0});
    rv = f->C_GetAttributeValue(session, object, query.data(), static_cast<CK_ULONG>(query.size()));
    if (!answered(rv)) return Outcome::of("C_GetAttributeValue", rv);
    std::vector<CK_ATTRIBUTE> second;
    std::vector<std::size_t> index;
    for (std::size_t k = 0; k < query.size(); ++k) {
      if (query[k].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
      if (query[k].ulValueLen > kMaxAttributeSize) return Outcome::found("C_GetAttributeValue", Finding::SizeBeyondBound);
      Value& v = values[again[k]];
      v.bytes.assign(query[k].ulValueLen, 0);
      second.push_back(CK_ATTRIBUTE{query[k].type, v.bytes.empty() ? nullptr : v.bytes.data(), query[k].ulValueLen});
      index.push_back(again[k]);
    }
    if (second.empty()) return Outcome();
    rv = f->C_GetAttributeValue(session, object, second.data(), static_cast<CK_ULONG>(second.size()));
    if (rv == CKR_BUFFER_TOO_SMALL && attempt == 0) continue;
    if (rv == CKR_BUFFER_TOO_SMALL) return Outcome::found("C_GetAttributeValue", Finding::ValueStillGrows);
    if (!answered(rv)) return Outcome::of("C_GetAttributeValue", rv);
    for (std::size_t k = 0; k < second.size(); ++k) {
      Value& v = values[index[k]];
      if (second[k].ulValueLen == CK_UNAVAILABLE_INFORMATION || second[k].ulValueLen > v.bytes.size()) {
        v.bytes.clear();
      } else {
        v.readable = true;
        v.bytes.resize(second[k].ulValueLen);
      }
    }
    return Outcome();
  }
}

Outcome Sessions::destroy(CK_OBJECT_HANDLE object, bool tokenObject) {
  if (exiting()) return Outcome::found(nullptr, Finding::Exiting);  // the module may be gone
  Lease lease(*this);
  if (!lease.ok()) return lease.outcome();
  CK_RV rv;
  {
    const StoreChangeLock change = lockStoreForChange(tokenObject);
    rv = functions()->C_DestroyObject(lease.handle(), object);
  }
  {
    std::lock_guard<std::mutex> guard(standInsLock_);
    if (rv == CKR_OK) {
      standIns_.erase(object);
      undestroyed_.erase(object);
    } else if (standIns_.count(object) != 0) {
      undestroyed_.insert(object);  // no key holds it any more: a leftover
    }
  }
  if (rv == CKR_OK) {
    std::unique_lock<std::mutex> lock(poolLock_);
    const auto made = madeOn_.find(object);
    if (made != madeOn_.end()) {
      const CK_SESSION_HANDLE session = made->second;
      madeOn_.erase(made);
      if (--madeCount_[session] == 0) {
        madeCount_.erase(session);
        closeIfDoneLocked(lock, session);
      }
    }
  }
  return Outcome::of("C_DestroyObject", rv);
}

Outcome Sessions::create(Template& object, CK_OBJECT_HANDLE& handle) {
  Lease lease(*this);
  if (!lease.ok()) return lease.outcome();
  const bool tokenObject = object.makesTokenObject();
  const StoreChangeLock change = lockStoreForChange(tokenObject);
  std::vector<CK_ATTRIBUTE> attributes = object.attributes();
  const CK_RV rv = functions()->C_CreateObject(lease.handle(), attributes.data(),
                                               static_cast<CK_ULONG>(attributes.size()), &handle);
  if (rv == CKR_OK && !tokenObject) madeSessionObjects(lease, {handle});
  return Outcome::of("C_CreateObject", rv);
}

Sessions::StoreChangeLock Sessions::lockStoreForChange(bool tokenObject) {
  return tokenObject ? StoreChangeLock(memory_->storedObjects) : StoreChangeLock();
}

Sessions::StoreUseLock Sessions::lockStoreForUse(bool tokenObject) {
  return tokenObject ? StoreUseLock(memory_->storedObjects) : StoreUseLock();
}

void Sessions::adoptStandIn(CK_OBJECT_HANDLE object) {
  std::lock_guard<std::mutex> guard(standInsLock_);
  standIns_.insert(object);
}

bool Sessions::isStandIn(CK_OBJECT_HANDLE object) {
  std::lock_guard<std::mutex> guard(standInsLock_);
  return standIns_.count(object) != 0 && undestroyed_.count(object) == 0;
}

void Sessions::atExit() {
  std::set<CK_OBJECT_HANDLE> objects;
  {
    std::lock_guard<std::mutex> guard(standInsLock_);
    objects.swap(standIns_);
  }
  std::vector<CK_SESSION_HANDLE> sessions;
  {
    std::lock_guard<std::mutex> guard(poolLock_);
    sessions.swap(all_);
    idle_.clear();
    outOfPool_.clear();
    closed_ = true;
  }
  freed_.notify_all();
  if (sessions.empty()) return;
  for (CK_OBJECT_HANDLE object : objects) functions()->C_DestroyObject(sessions.front(), object);
  // A token that keeps session objects of its own drops them when their
  // session closes.
  for (CK_SESSION_HANDLE handle : sessions) functions()->C_CloseSession(handle);
}

}  // namespace keystore::pkcs11
