// The model provider of the contract item's tests (contract_model.h).
#include "contract_model.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace contract_model {
namespace {

using fake::Call;
using fake::Reply;
using keystore::DWORD;
using keystore::SECURITY_STATUS;
using Bytes = std::vector<unsigned char>;

// flagsOk lets this single bit through under Fault::AcceptsUndefinedFlags; other bits outside the
// allowed mask are still refused then.
constexpr DWORD kUndefinedFlag = 0x00800000u;

// One row per algorithm the model knows. Keys keep a pointer to their row and agree compares those
// pointers, so rows must stay in one place for the whole run and must not be copied into keys.
struct Algorithm {
  const wchar_t* name;
  const wchar_t* group;
  DWORD algClass, operations;
  // Key lengths in bits: minimum to maximum in steps of increment, where an increment of 0 means
  // there is no step to check. standard is the length a new key has until setProperty changes it.
  DWORD minimum, maximum, increment, standard;
  DWORD publicMagic, privateMagic;  // ECC blobs; 0 for RSA
};

// The RSA row must stay first, because importKey takes row 0 for the public keys it reads.
const Algorithm kAlgorithms[] = {
    {L"RSA", L"RSA", NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE,
     NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION | NCRYPT_SIGNATURE_OPERATION, 512, 4096, 8, 2048, 0, 0},
    {L"ECDSA_P256", L"ECDSA", NCRYPT_SIGNATURE_INTERFACE, NCRYPT_SIGNATURE_OPERATION, 256, 256, 0, 256, 0x31534345,
     0x32534345},
    {L"ECDH_P256", L"ECDH", NCRYPT_SECRET_AGREEMENT_INTERFACE, NCRYPT_SECRET_AGREEMENT_OPERATION, 256, 256, 0, 256,
     0x314B4345, 0x324B4345},
};

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Matches without regard to case, so "rsa" finds the RSA row. A missing name and an unknown one
// both give nullptr, and callers turn that into a status of their own.
const Algorithm* findAlgorithm(const std::optional<std::wstring>& name) {
  if (!name) return nullptr;
  for (const Algorithm& a : kAlgorithms) {
    if (lower(a.name) == lower(*name)) return &a;
  }
  return nullptr;
}

// A row without a public magic counts as RSA, so a new curve row needs a nonzero one or its keys
// would get RSA blobs and paddings.
bool isRsa(const Algorithm& a) { return a.publicMagic == 0; }

// Lowest byte first, whatever the host's byte order: 0x00010000 becomes 00 00 01 00.
void put32(Bytes& out, DWORD value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
// Reads what put32 wrote. There is no bounds check, so the caller must first make sure that four
// bytes exist from position at on.
DWORD get32(const Bytes& in, std::size_t at) {
  return static_cast<DWORD>(in[at]) | static_cast<DWORD>(in[at + 1]) << 8 | static_cast<DWORD>(in[at + 2]) << 16 |
         static_cast<DWORD>(in[at + 3]) << 24;
}
void put64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}
std::uint64_t get64(const Bytes& in, std::size_t at) {
  std::uint64_t value = 0;
  // The byte is widened before the shift, since shifting an int by 32 or more bits is undefined.
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
  return value;
}
// Gives the text as the raw bytes of its wchar_t units with the terminating null included, so the
// size a property query reports counts the terminator too.
Bytes wide(const std::wstring& text) {
  Bytes out;
  for (wchar_t c : text) {
    const auto* p = reinterpret_cast<const unsigned char*>(&c);
    out.insert(out.end(), p, p + sizeof c);
  }
  const wchar_t nul = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(&nul);
  out.insert(out.end(), p, p + sizeof nul);
  return out;
}
Bytes dword(DWORD value) {
  Bytes out;
  put32(out, value);
  return out;
}

// Material is what a key is: the algorithm, its length, and an identity
// that its blobs, ciphertexts and signatures carry.
struct Material {
  const Algorithm* algorithm = nullptr;
  DWORD length = 0;
  // Stays 0 until finalize assigns a number or importKey reads one from a blob. Two keys with the
  // same id act as the same key in blobs, ciphertexts and signatures.
  std::uint64_t id = 0;
  // Set by finalize only. An imported public key keeps false, so sign, decrypt and a private
  // export answer NTE_BAD_KEY for it.
  bool hasPrivate = false;
  // The default of 0 refuses a plaintext export of the private part until the caller sets the
  // policy before finalization.
  DWORD exportPolicy = 0;
  DWORD keyUsage = NCRYPT_ALLOW_ALL_USAGES;
};

// The object behind one key handle. Opening a stored key makes a new Key with a copy of the
// material, so two handles to the same name share no state.
struct Key {
  Material material;
  std::wstring name;
  // A key without a name never enters stored_; it lives only as long as its handle.
  bool named = false;
  bool overwrite = false;
  // Goes from false to true once and never back: the length, policy and usage can be set only
  // before, and cryptographic operations and exports work only after.
  bool finalized = false;
};

struct Secret {
  std::uint64_t value = 0;
};

// A snapshot of the stored keys, taken when the walk starts, with the position of the next entry.
// Keys stored or deleted during the walk do not change what it returns.
struct Enumeration {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  std::size_t next = 0;
};

// A small key storage provider held in memory. answer routes a call by its function name to one
// method, which checks the handle, flags, parameters and key state and returns the first status
// that fails. Keys go from create through setProperty to finalize, which puts named ones in
// stored_, where open and enumKeys find them. The chosen Fault bends single checks along the way,
// so that the rest of the behaviour stays correct around it.
class Model {
 public:
  explicit Model(Fault fault) : fault_(fault) {}

  Reply answer(const Call& call) {
    // One lock covers the whole call, so the methods below take none themselves. The mutex is not
    // recursive: a method that called answer again would deadlock. Only finalize receives the
    // guard, because it may have to let go of it.
    std::unique_lock<std::mutex> guard(lock_);
    // Both handles are checked before any dispatch. A handle2 of 0 cannot match, as hand never
    // gives out 0.
    if (fault_ == Fault::CrashesOnFreedHandle && (freed_.count(call.handle) != 0 || freed_.count(call.handle2) != 0)) {
      // A provider that trusts the handle it is given.
      std::raise(SIGSEGV);
    }
    const std::string& f = call.function;
    if (f == "NCryptOpenStorageProvider") return openProvider(call);
    if (f == "NCryptIsAlgSupported") return isSupported(call);
    if (f == "NCryptEnumAlgorithms") return enumAlgorithms(call);
    if (f == "NCryptEnumKeys") return enumKeys(call);
    if (f == "NCryptCreatePersistedKey") return create(call);
    if (f == "NCryptOpenKey") return open(call);
    if (f == "NCryptSetProperty") return setProperty(call);
    if (f == "NCryptGetProperty") return getProperty(call);
    if (f == "NCryptFinalizeKey") return finalize(call, guard);
    if (f == "NCryptDeleteKey") return remove(call);
    if (f == "NCryptExportKey") return exportKey(call);
    if (f == "NCryptImportKey") return importKey(call);
    if (f == "NCryptEncrypt") return encrypt(call);
    if (f == "NCryptDecrypt") return decrypt(call);
    if (f == "NCryptSignHash") return sign(call);
    if (f == "NCryptVerifySignature") return verify(call);
    if (f == "NCryptSecretAgreement") return agree(call);
    if (f == "NCryptDeriveKey") return derive(call);
    if (f == "NCryptFreeObject") return release(call);
    if (f == "NCryptFreeBuffer") {
      // The freed pointer is also the key of the walk that enumKeys keeps, so freeing the
      // enumeration state ends the walk. A pointer that belongs to no walk erases nothing and
      // still succeeds.
      enumerations_.erase(call.freedPointer);
      return Reply();
    }
    return status(NTE_NOT_SUPPORTED);
  }

 private:
  static Reply status(SECURITY_STATUS s) {
    Reply reply;
    reply.status = s;
    return reply;
  }

  // Passes when no bit is left after removing the allowed ones. With only NCRYPT_SILENT_FLAG
  // allowed, that flag plus kUndefinedFlag leaves 0x00800000 and fails, unless the fault removes
  // that bit as well.
  bool flagsOk(DWORD flags, DWORD allowed) const {
    const DWORD tolerated = fault_ == Fault::AcceptsUndefinedFlags ? kUndefinedFlag : 0;
    return (flags & ~allowed & ~tolerated) == 0;
  }

  // output answers an output buffer: the size query, a buffer too small, or
  // the bytes; shortTakesPrefix for a derivation.
  Reply output(const Call& call, Bytes bytes, bool shortTakesPrefix = false) const {
    Reply reply;
    const DWORD size = static_cast<DWORD>(bytes.size());
    // A null buffer is a size query: it gets only the length, and no bytes or overrun even under
    // the faults.
    if (call.outputNull) {
      reply.resultLength = size;
      return reply;
    }
    // A 256-byte signature for a 100-byte buffer gives NTE_BUFFER_TOO_SMALL with 256 as the length
    // needed. Under Fault::ShortBufferSucceeds this block is skipped, and the reply carries all
    // 256 bytes as a success.
    if (call.outputSize < size && fault_ != Fault::ShortBufferSucceeds) {
      if (!shortTakesPrefix) {
        reply.status = NTE_BUFFER_TOO_SMALL;
        reply.resultLength = size;
        return reply;
      }
      // Only a derivation gets here: a 16-byte buffer takes the first 16 of the 32 bytes.
      bytes.resize(call.outputSize);
    }
    reply.output = bytes;
    if (fault_ == Fault::WritesPastTheEnd) reply.pastEnd.assign(8, 0x5A);
    return reply;
  }

  // Numbers only go up and are not reused, so a handle is in at most one of the handle maps and
  // one in freed_ never becomes live again.
  std::uintptr_t hand() { return next_++; }

  // Gives nullptr for a handle that is not a live key, provider and secret handles included. The
  // caller shares ownership, so in remove the key outlives its erasure from keys_.
  std::shared_ptr<Key> key(std::uintptr_t handle) const {
    const auto it = keys_.find(handle);
    return it == keys_.end() ? nullptr : it->second;
  }
  bool isProvider(std::uintptr_t handle) const { return providers_.count(handle) != 0; }

  Reply handOut(std::uintptr_t handle) {
    Reply reply;
    reply.handle = handle;
    return reply;
  }

  // The provider name in the call is not looked at; each open gives a handle of its own.
  Reply openProvider(const Call& call) {
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG)) return status(NTE_BAD_FLAGS);
    const std::uintptr_t handle = hand();
    providers_.insert(handle);
    return handOut(handle);
  }

  Reply isSupported(const Call& call) {
    if (!isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG)) return status(NTE_BAD_FLAGS);
    return status(findAlgorithm(call.text) != nullptr ? ERROR_SUCCESS : NTE_NOT_SUPPORTED);
  }

  Reply enumAlgorithms(const Call& call) {
    if (!isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG)) return status(NTE_BAD_FLAGS);
    Reply reply;
    for (const Algorithm& a : kAlgorithms) {
      // An operations filter of 0 lists everything; otherwise one shared bit is enough. A filter
      // for signatures lists RSA and ECDSA_P256 but not ECDH_P256.
      if (call.operations == 0 || (a.operations & call.operations) != 0) {
        reply.algorithms.push_back({std::wstring(a.name), a.algClass, a.operations});
      }
    }
    return reply;
  }

  // Returns one key per call. The address of the caller's state identifies the walk: a null state
  // starts one, and later calls with the same address continue it until NTE_NO_MORE_ITEMS.
  Reply enumKeys(const Call& call) {
    if (!isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG)) return status(NTE_BAD_FLAGS);
    if (call.text) return status(NTE_INVALID_PARAMETER);
    if ((call.flags & NCRYPT_MACHINE_KEY_FLAG) != 0) return status(NTE_NOT_SUPPORTED);
    if (call.enumStateNull) {
      Enumeration& fresh = enumerations_[call.enumState];
      // An address may be in use again after an earlier walk, so the old entries and position are
      // dropped first. The new entries come in the order of the folded names, which is the order
      // of the map.
      fresh = Enumeration();
      for (const auto& [folded, stored] : stored_) fresh.entries.emplace_back(stored.first, stored.second.algorithm->name);
    }
    const auto it = enumerations_.find(call.enumState);
    if (it == enumerations_.end()) return status(NTE_INVALID_PARAMETER);
    Enumeration& walk = it->second;
    Reply reply;
    if (walk.next >= walk.entries.size()) {
      // With two stored keys, position 2 wraps to entry 0 and the walk repeats without end. An
      // empty store has nothing to repeat, and the modulo would divide by zero, hence the invented
      // names.
      if (fault_ != Fault::EndlessEnumeration) return status(NTE_NO_MORE_ITEMS);
      // It starts over instead of ending, or makes names up.
      reply.keyName = walk.entries.empty() ? L"ENDLESS_" + std::to_wstring(walk.next) : walk.entries[walk.next % walk.entries.size()].first;
      reply.keyAlgorithm = std::wstring(L"RSA");
      ++walk.next;
      return reply;
    }
    reply.keyName = walk.entries[walk.next].first;
    reply.keyAlgorithm = walk.entries[walk.next].second;
    ++walk.next;
    return reply;
  }

  // Makes a key that exists only behind its handle. The name is not taken in stored_ until
  // finalize, so until then open does not find it.
  Reply create(const Call& call) {
    if (!isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_MACHINE_KEY_FLAG)) {
      return status(NTE_BAD_FLAGS);
    }
    if (call.legacyKeySpec > AT_SIGNATURE) return status(NTE_INVALID_PARAMETER);
    if ((call.flags & NCRYPT_MACHINE_KEY_FLAG) != 0) return status(NTE_NOT_SUPPORTED);
    const Algorithm* algorithm = findAlgorithm(call.text);
    if (algorithm == nullptr) return status(NTE_NOT_SUPPORTED);
    auto made = std::make_shared<Key>();
    made->material.algorithm = algorithm;
    made->material.length = algorithm->standard;
    // Remembered because finalize checks the name again and needs to know whether replacing is
    // allowed.
    made->overwrite = (call.flags & NCRYPT_OVERWRITE_KEY_FLAG) != 0;
    if (call.text2) {
      made->named = true;
      made->name = *call.text2;
      if (!made->overwrite && stored_.count(lower(made->name)) != 0) return status(NTE_EXISTS);
    }
    const std::uintptr_t handle = hand();
    keys_[handle] = made;
    return handOut(handle);
  }

  Reply open(const Call& call) {
    if (!isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_MACHINE_KEY_FLAG)) return status(NTE_BAD_FLAGS);
    if (call.legacyKeySpec > AT_SIGNATURE || !call.text) return status(NTE_INVALID_PARAMETER);
    if ((call.flags & NCRYPT_MACHINE_KEY_FLAG) != 0) return status(NTE_NOT_SUPPORTED);
    const auto it = stored_.find(lower(*call.text));
    if (it == stored_.end()) return status(NTE_BAD_KEYSET);
    auto opened = std::make_shared<Key>();
    // A copy, so deleting the stored key through another handle leaves this one able to sign or
    // decrypt.
    opened->material = it->second.second;
    opened->name = it->second.first;
    opened->named = true;
    opened->finalized = true;
    const std::uintptr_t handle = hand();
    keys_[handle] = opened;
    return handOut(handle);
  }

  Reply setProperty(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    if (!k && !isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    const DWORD persist = NCRYPT_PERSIST_FLAG | NCRYPT_PERSIST_ONLY_FLAG;
    // Each persist flag is allowed alone, but the two together are refused.
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | persist) || (call.flags & persist) == persist) {
      return status(NTE_BAD_FLAGS);
    }
    if (!k || !call.text) return status(NTE_NOT_SUPPORTED);
    const std::wstring& name = *call.text;
    Material& m = k->material;
    if (name == NCRYPT_UI_POLICY_PROPERTY) return status(k->finalized ? NTE_BAD_KEY_STATE : NTE_NOT_SUPPORTED);
    // Picks the field the property writes to, so that the state, size and range checks below are
    // shared by all three.
    DWORD* target = name == NCRYPT_EXPORT_POLICY_PROPERTY ? &m.exportPolicy
                    : name == NCRYPT_KEY_USAGE_PROPERTY   ? &m.keyUsage
                    : name == NCRYPT_LENGTH_PROPERTY      ? &m.length
                                                          : nullptr;
    if (target == nullptr) return status(NTE_NOT_SUPPORTED);
    if (k->finalized) return status(NTE_BAD_KEY_STATE);
    if (call.input.size() != 4) return status(NTE_INVALID_PARAMETER);
    const DWORD value = get32(call.input, 0);
    if (target == &m.length) {
      const Algorithm& a = *m.algorithm;
      // The lower bound comes first so that the subtraction cannot wrap, and an increment of 0
      // skips the modulo. For RSA, 1024 passes since 512 is a multiple of 8; 1001 fails with a
      // remainder of 1. A P-256 key accepts only 256.
      if (value < a.minimum || value > a.maximum || (a.increment != 0 && (value - a.minimum) % a.increment != 0)) {
        return status(NTE_INVALID_PARAMETER);
      }
    }
    *target = value;
    return Reply();
  }

  // A provider handle and a key handle answer different properties, and a key answers before it is
  // finalized too.
  Reply getProperty(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    if (!k && !isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_PERSIST_ONLY_FLAG)) return status(NTE_BAD_FLAGS);
    if (!call.text) return status(NTE_INVALID_PARAMETER);
    const std::wstring& name = *call.text;
    if (!k) {
      if (name == NCRYPT_NAME_PROPERTY) return output(call, wide(L"Varnok contract model"));
      if (name == NCRYPT_VERSION_PROPERTY) return output(call, dword(0x00010000));
      if (name == NCRYPT_IMPL_TYPE_PROPERTY) return output(call, dword(NCRYPT_IMPL_SOFTWARE_FLAG));
      return status(NTE_NOT_SUPPORTED);
    }
    const Material& m = k->material;
    if (name == NCRYPT_ALGORITHM_PROPERTY) return output(call, wide(m.algorithm->name));
    if (name == NCRYPT_ALGORITHM_GROUP_PROPERTY) return output(call, wide(m.algorithm->group));
    if (name == NCRYPT_LENGTH_PROPERTY) return output(call, dword(m.length));
    if (name == NCRYPT_LENGTHS_PROPERTY) {
      Bytes value;
      for (DWORD v : {m.algorithm->minimum, m.algorithm->maximum, m.algorithm->increment, m.algorithm->standard}) {
        put32(value, v);
      }
      return output(call, value);
    }
    // Bits rounded up to bytes: 2048 gives 256. A curve key has no block length and falls through
    // to NTE_NOT_FOUND.
    if (name == NCRYPT_BLOCK_LENGTH_PROPERTY && isRsa(*m.algorithm)) return output(call, dword((m.length + 7) / 8));
    if (name == NCRYPT_EXPORT_POLICY_PROPERTY) return output(call, dword(m.exportPolicy));
    if (name == NCRYPT_KEY_USAGE_PROPERTY) return output(call, dword(m.keyUsage));
    if (name == NCRYPT_KEY_TYPE_PROPERTY) return output(call, dword(0));
    if ((name == NCRYPT_NAME_PROPERTY || name == NCRYPT_UNIQUE_NAME_PROPERTY) && k->named) {
      return output(call, wide(k->name));
    }
    return status(NTE_NOT_FOUND);
  }

  Reply finalize(const Call& call, std::unique_lock<std::mutex>& guard) {
    const std::shared_ptr<Key> k = key(call.handle);
    // A second finalization gets the same status as an unknown handle.
    if (!k || k->finalized) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_NO_KEY_VALIDATION)) return status(NTE_BAD_FLAGS);
    // Only named RSA keys hang; unnamed and curve keys still finalize. The lock is released first,
    // so that calls from other threads are still answered while this one is stuck.
    if (fault_ == Fault::HangsInFinalization && k->named && isRsa(*k->material.algorithm)) {
      // It never comes back.
      guard.unlock();
      // Never destroyed: the exit of the test binary must not wait for it.
      static auto* forever = new std::mutex;
      static auto* never = new std::condition_variable;
      std::unique_lock<std::mutex> wait(*forever);
      // The loop is needed because a condition variable can wake up without being notified.
      for (;;) never->wait(wait);
    }
    // create made this check already, but another key of the same name may have been finalized
    // since.
    if (k->named && !k->overwrite && stored_.count(lower(k->name)) != 0) return status(NTE_EXISTS);
    k->material.id = nextId_++;
    k->material.hasPrivate = true;
    k->finalized = true;
    // Stores a copy. When it replaces an older key, handles opened from that one keep the old
    // material.
    if (k->named) stored_[lower(k->name)] = {k->name, k->material};
    return Reply();
  }

  Reply remove(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    if (!k) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG)) return status(NTE_BAD_FLAGS);
    if (k->named) {
      // If the stored key is already gone, for example deleted through another handle, the call
      // fails and this handle stays live.
      if (stored_.erase(lower(k->name)) == 0) return status(NTE_BAD_KEYSET);
    }
    // As on the platform, the deletion frees the handle.
    keys_.erase(call.handle);
    // Recorded so that Fault::CrashesOnFreedHandle can recognise a later use.
    freed_.insert(call.handle);
    return Reply();
  }

  Reply release(const Call& call) {
    if (keys_.erase(call.handle) != 0 || providers_.erase(call.handle) != 0 || secrets_.erase(call.handle) != 0) {
      freed_.insert(call.handle);
    }
    return Reply();  // the fake answers a handle that is not live
  }

  // Builds the export bytes from the id alone, so the same key gives the same blob each time. A
  // 2048-bit RSA public blob has 24 header bytes, 3 of exponent and 256 of modulus, 283 in all; a
  // curve public blob has 8 + 64 = 72.
  Bytes blob(const Material& m, const std::wstring& type) const {
    Bytes out;
    const bool rsa = isRsa(*m.algorithm);
    const std::size_t n = (m.length + 7) / 8;
    // The first eight bytes of each section are the id itself, lowest byte first, which is what
    // lets importKey read it back. The salt changes only the bytes after them.
    auto fill = [&m, &out](std::size_t count, unsigned salt) {
      for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<unsigned char>((m.id >> (8 * (i % 8))) ^ (i < 8 ? 0 : salt + i)));
      }
    };
    if (rsa) {
      const bool full = type == BCRYPT_RSAFULLPRIVATE_BLOB, priv = full || type == BCRYPT_RSAPRIVATE_BLOB;
      put32(out, full ? 0x33415352 : priv ? 0x32415352 : 0x31415352);
      put32(out, m.length);
      put32(out, 3);
      put32(out, static_cast<DWORD>(n));
      put32(out, priv ? static_cast<DWORD>(n / 2) : 0);
      put32(out, priv ? static_cast<DWORD>(n / 2) : 0);
      out.insert(out.end(), {1, 0, 1});
      fill(n, 0);
      if (priv) fill(n, 0x11);  // the two primes
      // Three numbers of half the modulus length and one of the full length: 640 bytes for a
      // 2048-bit key.
      if (full) fill(n / 2 * 3 + n, 0x22);
      return out;
    }
    const bool priv = type == BCRYPT_ECCPRIVATE_BLOB;
    put32(out, priv ? m.algorithm->privateMagic : m.algorithm->publicMagic);
    put32(out, 32);
    fill(64, 0);
    if (priv) fill(32, 0x33);
    return out;
  }

  Reply exportKey(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    if (!k) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG)) return status(NTE_BAD_FLAGS);
    // A second handle would ask for the blob to be wrapped under another key.
    if (call.handle2 != 0) return status(NTE_NOT_SUPPORTED);
    if (!k->finalized) return status(NTE_BAD_KEY_STATE);
    if (!call.text) return status(NTE_INVALID_PARAMETER);
    const std::wstring& type = *call.text;
    const bool rsa = isRsa(*k->material.algorithm);
    const bool rsaType = type == BCRYPT_RSAPUBLIC_BLOB || type == BCRYPT_RSAPRIVATE_BLOB || type == BCRYPT_RSAFULLPRIVATE_BLOB;
    const bool eccType = type == BCRYPT_ECCPUBLIC_BLOB || type == BCRYPT_ECCPRIVATE_BLOB;
    if (!rsaType && !eccType) return status(NTE_NOT_SUPPORTED);
    // The type is known here but belongs to the other family, such as an ECC blob asked of an RSA
    // key. An unknown type was answered NTE_NOT_SUPPORTED above.
    if (rsaType != rsa) return status(NTE_BAD_TYPE);
    const bool priv = type != BCRYPT_RSAPUBLIC_BLOB && type != BCRYPT_ECCPUBLIC_BLOB;
    if (priv && !k->material.hasPrivate) return status(NTE_BAD_KEY);
    // Tested after hasPrivate, so a public-only key answers NTE_BAD_KEY whatever its policy. The
    // fault skips this test alone.
    if (priv && (k->material.exportPolicy & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) == 0 &&
        fault_ != Fault::ExportsWithoutPolicy) {
      return status(NTE_NOT_SUPPORTED);
    }
    return output(call, blob(k->material, type));
  }

  Reply importKey(const Call& call) {
    if (!isProvider(call.handle)) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG)) {
      return status(NTE_BAD_FLAGS);
    }
    if (!call.text || *call.text != BCRYPT_RSAPUBLIC_BLOB) return status(NTE_NOT_SUPPORTED);
    const Bytes& data = call.input;
    // The size is checked first because the header reads below go up to byte 16 and the exponent
    // starts at byte 24.
    if (data.size() < 24 || get32(data, 0) != 0x31415352) return status(NTE_INVALID_PARAMETER);
    const DWORD bits = get32(data, 4), exponent = get32(data, 8), modulus = get32(data, 12);
    // The declared parts must fill the data exactly and the modulus must match the bit length:
    // 2048 bits need 256 bytes. At least 8 modulus bytes are required because get64 reads the id
    // from them.
    if (exponent == 0 || modulus < 8 || data.size() != 24u + exponent + modulus || (bits + 7) / 8 != modulus) {
      return status(NTE_BAD_DATA);
    }
    auto made = std::make_shared<Key>();
    made->material.algorithm = &kAlgorithms[0];
    made->material.length = bits;
    // The modulus begins with the id that blob wrote, so the imported key encrypts for the
    // original key and verifies its signatures.
    made->material.id = get64(data, 24 + exponent);
    made->finalized = true;
    if (call.text2) {
      made->named = true;
      made->name = *call.text2;
      if ((call.flags & NCRYPT_OVERWRITE_KEY_FLAG) == 0 && stored_.count(lower(made->name)) != 0) {
        return status(NTE_EXISTS);
      }
      stored_[lower(made->name)] = {made->name, made->material};
    }
    const std::uintptr_t handle = hand();
    keys_[handle] = made;
    return handOut(handle);
  }

  // usable is what an operation needs of a key: NTE_INVALID_HANDLE,
  // NTE_BAD_KEY_STATE, NTE_BAD_ALGID, or 0.
  SECURITY_STATUS usable(const std::shared_ptr<Key>& k, bool wantRsa, DWORD operation) const {
    if (!k) return NTE_INVALID_HANDLE;
    if (!k->finalized) return NTE_BAD_KEY_STATE;
    if ((k->material.algorithm->operations & operation) == 0 || (wantRsa && !isRsa(*k->material.algorithm))) {
      return NTE_BAD_ALGID;
    }
    return 0;
  }

  // padding reads a cipher's one padding flag: 0 when there is not exactly
  // one.
  static DWORD cipherPadding(DWORD flags) {
    // Two flags at once, such as PKCS1 with OAEP, equal none of the single values and so give 0,
    // like no flag at all.
    const DWORD padding = flags & (NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG);
    return padding == NCRYPT_NO_PADDING_FLAG || padding == NCRYPT_PAD_PKCS1_FLAG || padding == NCRYPT_PAD_OAEP_FLAG
               ? padding
               : 0;
  }

  // XOR with a pattern made from the id. Applying it twice restores the input, so encrypt and
  // decrypt both use it for the unpadded case, and the length does not change.
  static Bytes mask(std::uint64_t id, const Bytes& input) {
    Bytes out = input;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<unsigned char>((id >> (8 * (i % 8))) ^ 0x33);
    return out;
  }

  Reply encrypt(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    SECURITY_STATUS s = usable(k, true, NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION);
    // The order of answers matters: an unknown handle comes before bad flags, and bad flags before
    // a wrong key state or algorithm. That is why s is looked at twice.
    if (s == NTE_INVALID_HANDLE) return status(s);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG)) {
      return status(NTE_BAD_FLAGS);
    }
    if (s != 0) return status(s);
    const DWORD padding = cipherPadding(call.flags);
    const std::size_t n = (k->material.length + 7) / 8;
    if (padding == 0 || (padding == NCRYPT_PAD_OAEP_FLAG && !call.paddingAlgorithm)) return status(NTE_INVALID_PARAMETER);
    if (padding == NCRYPT_NO_PADDING_FLAG) {
      if (call.input.size() != n) return status(NTE_INVALID_PARAMETER);
      return output(call, mask(k->material.id, call.input));
    }
    // The 11 bytes are a zero, the padding flag, 8 bytes of id and the length of the message. A
    // 2048-bit key has a block of 256, so 245 bytes fit and 246 do not.
    if (call.input.size() + 11 > n) return status(NTE_INVALID_PARAMETER);
    Bytes out = {0x00, static_cast<unsigned char>(padding)};
    put64(out, k->material.id);
    out.push_back(static_cast<unsigned char>(call.input.size()));
    out.insert(out.end(), call.input.begin(), call.input.end());
    // Filled up to the full block, since decrypt accepts only input of exactly that size.
    out.resize(n, 0xEE);
    return output(call, out);
  }

  Reply decrypt(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    SECURITY_STATUS s = usable(k, true, NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION);
    if (s == NTE_INVALID_HANDLE) return status(s);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_NO_PADDING_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_OAEP_FLAG)) {
      return status(NTE_BAD_FLAGS);
    }
    if (s != 0) return status(s);
    if (!k->material.hasPrivate) return status(NTE_BAD_KEY);
    if ((k->material.keyUsage & NCRYPT_ALLOW_DECRYPT_FLAG) == 0) return status(NTE_PERM);
    const DWORD padding = cipherPadding(call.flags);
    const std::size_t n = (k->material.length + 7) / 8;
    if (padding == 0 || call.input.size() != n) return status(NTE_INVALID_PARAMETER);
    if (padding == NCRYPT_NO_PADDING_FLAG) return output(call, mask(k->material.id, call.input));
    const Bytes& in = call.input;
    // The padding must be the one used to encrypt, the id must be this key's, and the stored
    // length must fit in the block before the slice below relies on it.
    if (in[1] != padding || get64(in, 2) != k->material.id || in[10] + 11u > n) return status(NTE_BAD_DATA);
    return output(call, Bytes(in.begin() + 11, in.begin() + 11 + in[10]));
  }

  // The scheme, the id and the hash, filled up to the signature length: 1 + 8 + 32 = 41 bytes,
  // then 0x77 up to 256 for a 2048-bit RSA key. Nothing in it is random, so verify can build it
  // again and compare.
  Bytes signature(const Material& m, const Call& call, unsigned char scheme) const {
    Bytes out = {scheme};
    put64(out, m.id);
    out.insert(out.end(), call.input.begin(), call.input.end());
    out.resize(isRsa(*m.algorithm) ? (m.length + 7) / 8 : 64, 0x77);
    return out;
  }

  // signing checks what a signature or verification takes: the status, or
  // 0 with its scheme.
  SECURITY_STATUS signing(const Call& call, const std::shared_ptr<Key>& k, unsigned char& scheme) const {
    SECURITY_STATUS s = usable(k, false, NCRYPT_SIGNATURE_OPERATION);
    if (s == NTE_INVALID_HANDLE) return s;
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG | NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG)) return NTE_BAD_FLAGS;
    if (s != 0) return s;
    if (call.input.empty()) return NTE_INVALID_PARAMETER;
    const DWORD padding = call.flags & (NCRYPT_PAD_PKCS1_FLAG | NCRYPT_PAD_PSS_FLAG);
    if (!isRsa(*k->material.algorithm)) {
      // A curve key takes no padding; a record with flags 0 is ignored.
      scheme = 0;
      return padding == 0 ? 0 : NTE_BAD_FLAGS;
    }
    if (padding != NCRYPT_PAD_PKCS1_FLAG && padding != NCRYPT_PAD_PSS_FLAG) return NTE_INVALID_PARAMETER;
    if (!call.paddingAlgorithm || call.input.size() != 32) return NTE_INVALID_PARAMETER;
    // The scheme becomes the first byte of the signature, so one made with PKCS1 padding does not
    // verify as PSS.
    scheme = padding == NCRYPT_PAD_PKCS1_FLAG ? 1 : 2;
    return 0;
  }

  Reply sign(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    unsigned char scheme = 0;
    const SECURITY_STATUS s = signing(call, k, scheme);
    if (s != 0) return status(s);
    if (!k->material.hasPrivate) return status(NTE_BAD_KEY);
    // Under Fault::SignsWithoutUsage only the usage is ignored; a key without a private part was
    // already refused.
    if ((k->material.keyUsage & NCRYPT_ALLOW_SIGNING_FLAG) == 0 && fault_ != Fault::SignsWithoutUsage) {
      return status(NTE_PERM);
    }
    return output(call, signature(k->material, call, scheme));
  }

  Reply verify(const Call& call) {
    const std::shared_ptr<Key> k = key(call.handle);
    unsigned char scheme = 0;
    const SECURITY_STATUS s = signing(call, k, scheme);
    if (s != 0) return status(s);
    // Compares the whole signature with a fresh one, so a different key, hash, padding or length
    // fails. It asks for neither a private part nor a usage, so an imported public key will do.
    return status(call.signature == signature(k->material, call, scheme) ? ERROR_SUCCESS : NTE_BAD_SIGNATURE);
  }

  Reply agree(const Call& call) {
    const std::shared_ptr<Key> mine = key(call.handle), theirs = key(call.handle2);
    if (!mine || !theirs) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG)) return status(NTE_BAD_FLAGS);
    if (!mine->finalized || !theirs->finalized) return status(NTE_BAD_KEY_STATE);
    // Both keys must use the very same table row, so comparing pointers is enough.
    if ((mine->material.algorithm->operations & NCRYPT_SECRET_AGREEMENT_OPERATION) == 0 ||
        mine->material.algorithm != theirs->material.algorithm) {
      return status(NTE_BAD_ALGID);
    }
    if ((mine->material.keyUsage & NCRYPT_ALLOW_KEY_AGREEMENT_FLAG) == 0) return status(NTE_PERM);
    const std::uintptr_t handle = hand();
    secrets_[handle] = Secret{mine->material.id * 31 + theirs->material.id};
    return handOut(handle);
  }

  Reply derive(const Call& call) {
    const auto it = secrets_.find(call.handle);
    if (it == secrets_.end()) return status(NTE_INVALID_HANDLE);
    if (!flagsOk(call.flags, NCRYPT_SILENT_FLAG)) return status(NTE_BAD_FLAGS);
    if (!call.text || *call.text != BCRYPT_KDF_RAW_SECRET) return status(NTE_NOT_SUPPORTED);
    Bytes value;
    // Four 64-bit words, value to value + 3, make 32 bytes.
    for (int i = 0; i < 4; ++i) put64(value, it->second.value + static_cast<std::uint64_t>(i));
    return output(call, value, /*shortTakesPrefix=*/true);
  }

  const Fault fault_;
  std::mutex lock_;
  // Starts above 0 so that 0 can stand for no handle.
  std::uintptr_t next_ = 0x5000;
  std::uint64_t nextId_ = 0x0102030405060708ull;
  std::set<std::uintptr_t> providers_;
  std::map<std::uintptr_t, std::shared_ptr<Key>> keys_;
  std::map<std::uintptr_t, Secret> secrets_;
  std::set<std::uintptr_t> freed_;
  std::map<std::wstring, std::pair<std::wstring, Material>> stored_;  // by the name folded
  // Keyed by the address of the caller's enumeration state, which is only compared and never read
  // through.
  std::map<const void*, Enumeration> enumerations_;
};

}  // namespace

// The lambda shares ownership, so the model lives as long as the responder does. Each call makes a
// new model with no keys and no handles, so nothing carries over from an earlier one.
void install(Fault fault) {
  auto model = std::make_shared<Model>(fault);
  fake::store().setCallResponder([model](const Call& call) { return model->answer(call); });
}

}  // namespace contract_model
