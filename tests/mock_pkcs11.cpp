// mock_pkcs11: a PKCS#11 module of our own that lies, one lie at a time,
// for the tests of the bridge. It wraps a real module (SoftHSM2, the TPM
// token's), so that everything it does not lie about is a real token's
// answer.
//
// It reads its environment:
//   VARNOK_MOCK_WRAPS  the real module's path (required)
//   VARNOK_MOCK_LIES   the lies, separated by commas (see kLies)
//   VARNOK_MOCK_LOG    a file that gets the name of every call, one a line,
//                      and a line for C_Initialize's locking flag
//                      ("C_Initialize with CKF_OS_LOCKING_OK", or "without")
//   VARNOK_MOCK_KILL   "before:C_NAME:N" or "after:C_NAME:N": SIGKILL the
//                      process at the start of the N-th call of C_NAME, or
//                      right after the N-th one that returned CKR_OK; with
//                      ":program" added, its parent first (Varnok's
//                      supervisor): the whole program is killed
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST mock{};
std::set<std::string> lies;
// The bridge calls from many threads at once: what the mock keeps is
// guarded by one lock, never held across a call of the real module.
std::mutex lock;
std::map<std::string, unsigned> calls, successes;
std::map<CK_SESSION_HANDLE, CK_MECHANISM_TYPE> decrypting;
std::set<CK_SESSION_HANDLE> verifyKeptActive;  // for "verify-keeps-failed"
bool signedOnce = false;
// For "find-foreign": a data object of a session of the mock's own, and
// the searches it was added to already.
CK_OBJECT_HANDLE foreignObject = CK_INVALID_HANDLE;
std::set<CK_SESSION_HANDLE> foreignAdded;
// signing counts the C_Sign calls under way, for "sign-meets".
std::condition_variable signingChanged;
int signing = 0;
unsigned meetings = 0;  // calls that began while another was under way

bool lying(const char* lie) { return lies.count(lie) != 0; }

// The lies, by name. Each is one way in which a module may misbehave.
const char* const kLies[] = {
    "find-overflow",        // C_FindObjects: a count beyond the room it was given
    "find-endless",         // C_FindObjects: a full batch every time, never "no more"
    "find-endless-one",     // C_FindObjects: one object every time, never "no more"
    "attribute-huge",       // C_GetAttributeValue: every value is 256 MiB: a read into room answers
                            // CKR_BUFFER_TOO_SMALL, a size query 256 MiB
    "attribute-grows",      // C_GetAttributeValue: the read always wants more room
    "slots-huge",           // C_GetSlotList: 2^60 slots
    "slots-overflow",       // C_GetSlotList: a count beyond the room it was given
    "mechanisms-huge",      // C_GetMechanismList: 2^60 mechanisms
    "sign-too-small",       // C_Sign: CKR_BUFFER_TOO_SMALL for any room, asking for no more
    "sign-too-small-once",  // C_Sign: CKR_BUFFER_TOO_SMALL once, asking for twice the room
    "sign-too-long",        // C_Sign: a length beyond the room
    "raw-short",            // C_Decrypt with CKM_RSA_X_509: one byte less than the modulus
    "pin-to-be-changed",    // C_GetTokenInfo: CKF_USER_PIN_TO_BE_CHANGED
    "init-fails",           // C_Initialize: CKR_DEVICE_ERROR
    "noisy",                // writes to both streams while it loads and at every call
    "sign-meets",           // C_Sign: waits (10 s at most) until another C_Sign is under way, and
                            // logs "C_Sign met on session N" or "C_Sign alone on session N"
    "point-off-curve",      // C_GetAttributeValue: CKA_EC_POINT with its last byte (of Y) changed
    "verify-keeps-failed",  // C_Verify: a failure leaves the verification active (C_VerifyInit answers
                            // CKR_OPERATION_ACTIVE) until C_VerifyFinal ends it
    // Searches that hand out what they were not asked for.
    "find-ignores-template",  // C_FindObjectsInit: searches with an empty template (every object)
    "find-ignores-label",     // C_FindObjectsInit: searches without the template's CKA_LABEL
    "find-twice",             // C_FindObjects: every handle twice
    "find-foreign",           // C_FindObjects: adds a data object of a session of the mock's own to each search
    // Operations that stay active, and answers of the wrong length.
    "final-refused",      // C_SignFinal, C_VerifyFinal, C_EncryptFinal, C_DecryptFinal: CKR_FUNCTION_FAILED,
                          // without reaching the token (an operation left active stays so)
    "decrypt-too-small",  // C_Decrypt: CKR_BUFFER_TOO_SMALL for any room, asking for no more
    "modulus-one-byte",   // C_GetAttributeValue: CKA_MODULUS of its last byte alone
    "sign-short",         // C_Sign: the signature one byte short
    "sign-room-shrinks",  // C_Sign: the token is given room for 16 bytes of any room, so that it answers
                          // CKR_BUFFER_TOO_SMALL itself
    // Failing lists and flags that mean nothing.
    "mechanisms-fail",      // C_GetMechanismList: CKR_DEVICE_ERROR
    "slots-fail",           // C_GetSlotList: CKR_DEVICE_ERROR
    "token-flags-garbage",  // C_GetTokenInfo: flags PKCS#11 does not define set as well
    // Tokens that accept what they must refuse, each answering CKR_OK where
    // the real token failed:
    "verify-accepts",       // C_Verify: every signature verifies
    "decrypt-answers",      // C_Decrypt: a failed decryption gives one zero byte of plaintext
    "derive-accepts",       // C_DeriveKey: any peer gives a secret (of zero bytes, made with
                            // C_CreateObject from the derivation's template)
};

void logLine(const std::string& text) {
  if (const char* log = std::getenv("VARNOK_MOCK_LOG")) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string line = text + "\n";
      if (write(fd, line.data(), line.size()) < 0) {
      }
      close(fd);
    }
  }
}

// note counts a call and gives its number among the calls of its function.
unsigned note(const char* function) {
  unsigned count = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    count = ++calls[function];
  }
  logLine(function);
  return count;
}

// killAt: the process dies at the moment VARNOK_MOCK_KILL names.
void killAt(const char* when, const char* function, unsigned count) {
  const char* kill = std::getenv("VARNOK_MOCK_KILL");
  if (kill == nullptr) return;
  const std::string wanted = std::string(when) + ":" + function + ":" + std::to_string(count);
  if (wanted + ":program" == kill) ::kill(getppid(), SIGKILL);
  if (wanted == kill || wanted + ":program" == kill) raise(SIGKILL);
}

void noise(const char* where) {
  if (!lying("noisy")) return;
  std::printf("mock module on stdout during %s\n", where);
  std::fflush(stdout);
  std::fprintf(stderr, "mock module on stderr during %s\n", where);
  const std::string direct = std::string("mock module writes fd 2 during ") + where + "\n";
  if (write(2, direct.data(), direct.size()) < 0) {
  }
}

template <typename Call>
CK_RV counted(const char* function, Call call) {
  killAt("before", function, note(function));
  noise(function);
  const CK_RV rv = call();
  if (rv == CKR_OK) {
    unsigned succeeded = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      succeeded = ++successes[function];
    }
    killAt("after", function, succeeded);
  }
  return rv;
}

CK_RV mockInitialize(CK_VOID_PTR args) {
  const auto* given = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
  const bool osLocking = given != nullptr && (given->flags & CKF_OS_LOCKING_OK) != 0;
  logLine(std::string("C_Initialize ") + (osLocking ? "with" : "without") + " CKF_OS_LOCKING_OK");
  return counted("C_Initialize", [&] { return lying("init-fails") ? CKR_DEVICE_ERROR : real->C_Initialize(args); });
}

CK_RV mockGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  return counted("C_GetSlotList", [&]() -> CK_RV {
    if (lying("slots-fail")) return CKR_DEVICE_ERROR;
    if (lying("slots-huge")) {
      if (slots == nullptr) {
        *count = static_cast<CK_ULONG>(1) << 60;
        return CKR_OK;
      }
      return CKR_BUFFER_TOO_SMALL;
    }
    const CK_ULONG room = count != nullptr ? *count : 0;
    const CK_RV rv = real->C_GetSlotList(present, slots, count);
    if (rv == CKR_OK && slots != nullptr && lying("slots-overflow")) *count = room + 1000;
    return rv;
  });
}

CK_RV mockGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return counted("C_GetTokenInfo", [&] {
    const CK_RV rv = real->C_GetTokenInfo(slot, info);
    if (rv == CKR_OK && lying("pin-to-be-changed")) info->flags |= CKF_USER_PIN_TO_BE_CHANGED;
    if (rv == CKR_OK && lying("token-flags-garbage")) info->flags |= static_cast<CK_FLAGS>(0xF0000000ul);
    return rv;
  });
}

CK_RV mockGetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count) {
  return counted("C_GetMechanismList", [&]() -> CK_RV {
    if (lying("mechanisms-fail")) return CKR_DEVICE_ERROR;
    if (lying("mechanisms-huge")) {
      if (types == nullptr) {
        *count = static_cast<CK_ULONG>(1) << 60;
        return CKR_OK;
      }
      return CKR_BUFFER_TOO_SMALL;
    }
    return real->C_GetMechanismList(slot, types, count);
  });
}

CK_RV mockLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG size) {
  return counted("C_Login", [&] { return real->C_Login(session, user, pin, size); });
}

CK_RV mockCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR object) {
  return counted("C_CreateObject", [&] { return real->C_CreateObject(session, attributes, count, object); });
}

CK_RV mockDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return counted("C_DestroyObject", [&] { return real->C_DestroyObject(session, object); });
}

CK_RV mockGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                            CK_ULONG count) {
  return counted("C_GetAttributeValue", [&]() -> CK_RV {
    bool query = true;
    for (CK_ULONG i = 0; i < count; ++i) query = query && attributes[i].pValue == nullptr;
    if (lying("attribute-huge")) {
      for (CK_ULONG i = 0; i < count; ++i) attributes[i].ulValueLen = query ? 256ul << 20 : CK_UNAVAILABLE_INFORMATION;
      return query ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    if (!query && lying("attribute-grows")) return CKR_BUFFER_TOO_SMALL;
    const CK_RV rv = real->C_GetAttributeValue(session, object, attributes, count);
    for (CK_ULONG i = 0; i < count && rv == CKR_OK && lying("point-off-curve"); ++i) {
      if (attributes[i].type == CKA_EC_POINT && attributes[i].pValue != nullptr && attributes[i].ulValueLen > 0) {
        static_cast<CK_BYTE*>(attributes[i].pValue)[attributes[i].ulValueLen - 1] ^= 0x01;
      }
    }
    for (CK_ULONG i = 0; i < count && lying("modulus-one-byte"); ++i) {
      CK_ATTRIBUTE& a = attributes[i];
      if (a.type != CKA_MODULUS || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen < 2) continue;
      if (a.pValue != nullptr) {
        auto* bytes = static_cast<CK_BYTE*>(a.pValue);
        bytes[0] = bytes[a.ulValueLen - 1];
      }
      a.ulValueLen = 1;
    }
    return rv;
  });
}

CK_RV mockFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  return counted("C_FindObjectsInit", [&]() -> CK_RV {
    {
      std::lock_guard<std::mutex> guard(lock);
      foreignAdded.erase(session);
    }
    if (lying("find-ignores-template")) return real->C_FindObjectsInit(session, nullptr, 0);
    if (lying("find-ignores-label")) {
      std::vector<CK_ATTRIBUTE> unlabelled;
      for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type != CKA_LABEL) unlabelled.push_back(attributes[i]);
      }
      return real->C_FindObjectsInit(session, unlabelled.empty() ? nullptr : unlabelled.data(),
                                     static_cast<CK_ULONG>(unlabelled.size()));
    }
    return real->C_FindObjectsInit(session, attributes, count);
  });
}

// foreignOf gives the data object of a session of the mock's own, made on
// the token of session at the first asking: CK_INVALID_HANDLE when it
// cannot be made.
CK_OBJECT_HANDLE foreignOf(CK_SESSION_HANDLE session) {
  std::lock_guard<std::mutex> guard(lock);
  if (foreignObject != CK_INVALID_HANDLE) return foreignObject;
  CK_SESSION_INFO info{};
  CK_SESSION_HANDLE own = CK_INVALID_HANDLE;
  if (real->C_GetSessionInfo(session, &info) != CKR_OK ||
      real->C_OpenSession(info.slotID, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &own) != CKR_OK) {
    return CK_INVALID_HANDLE;
  }
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  char label[] = "Another session's";
  char application[] = "other";
  char value[] = "not a key";
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                         {CKA_TOKEN, &no, sizeof no},
                         {CKA_LABEL, label, sizeof label - 1},
                         {CKA_APPLICATION, application, sizeof application - 1},
                         {CKA_VALUE, value, sizeof value - 1}};
  if (real->C_CreateObject(own, data, 5, &foreignObject) != CKR_OK) foreignObject = CK_INVALID_HANDLE;
  return foreignObject;  // the session stays open: the object lives with it
}

CK_RV mockFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG room, CK_ULONG_PTR count) {
  return counted("C_FindObjects", [&]() -> CK_RV {
    const CK_ULONG asked = lying("find-twice") ? room / 2 : room;
    const CK_RV rv = real->C_FindObjects(session, objects, asked, count);
    if (rv != CKR_OK) return rv;
    if (lying("find-twice")) {
      for (CK_ULONG i = *count; i-- > 0;) objects[2 * i] = objects[2 * i + 1] = objects[i];
      *count *= 2;
    }
    if (lying("find-foreign") && *count < room) {
      const CK_OBJECT_HANDLE foreign = foreignOf(session);
      std::lock_guard<std::mutex> guard(lock);
      if (foreign != CK_INVALID_HANDLE && foreignAdded.insert(session).second) objects[(*count)++] = foreign;
    }
    if (lying("find-overflow") && *count > 0) *count = room + 10;
    if (lying("find-endless") || lying("find-endless-one")) {
      const CK_ULONG given = lying("find-endless") ? room : 1;
      const CK_OBJECT_HANDLE any = *count > 0 ? objects[0] : 1;
      for (CK_ULONG i = 0; i < given; ++i) objects[i] = any;
      *count = given;
    }
    return rv;
  });
}

CK_RV mockSign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureSize) {
  return counted("C_Sign", [&]() -> CK_RV {
    if (signature != nullptr && lying("sign-meets")) {
      std::unique_lock<std::mutex> guard(lock);
      // A call that begins while others are under way meets them: it counts
      // a meeting, which the waiting calls see even when it has ended
      // before they wake.
      const unsigned before = signing++ > 0 ? meetings++ : meetings;
      signingChanged.notify_all();
      const bool met =
          signingChanged.wait_for(guard, std::chrono::seconds(10), [before] { return meetings > before; });
      guard.unlock();
      logLine(std::string("C_Sign ") + (met ? "met" : "alone") + " on session " + std::to_string(session));
      const CK_RV rv = real->C_Sign(session, data, size, signature, signatureSize);
      guard.lock();
      --signing;
      return rv;
    }
    if (signature != nullptr && lying("sign-too-small")) return CKR_BUFFER_TOO_SMALL;
    if (signature != nullptr && lying("sign-room-shrinks")) {
      CK_ULONG room = std::min<CK_ULONG>(*signatureSize, 16);
      const CK_RV rv = real->C_Sign(session, data, size, signature, &room);
      *signatureSize = room;
      return rv;
    }
    if (signature != nullptr && lying("sign-short")) {
      const CK_RV rv = real->C_Sign(session, data, size, signature, signatureSize);
      if (rv == CKR_OK && *signatureSize > 0) --*signatureSize;
      return rv;
    }
    std::unique_lock<std::mutex> guard(lock);
    if (signature != nullptr && lying("sign-too-small-once") && !signedOnce) {
      signedOnce = true;
      *signatureSize *= 2;
      return CKR_BUFFER_TOO_SMALL;
    }
    guard.unlock();
    const CK_RV rv = real->C_Sign(session, data, size, signature, signatureSize);
    if (rv == CKR_OK && signature != nullptr && lying("sign-too-long")) *signatureSize += 100;
    return rv;
  });
}

CK_RV mockDecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return counted("C_DecryptInit", [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      decrypting[session] = mechanism != nullptr ? mechanism->mechanism : 0;
    }
    return real->C_DecryptInit(session, mechanism, key);
  });
}

CK_RV mockDecrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR out, CK_ULONG_PTR outSize) {
  return counted("C_Decrypt", [&] {
    if (out != nullptr && lying("decrypt-too-small")) return static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL);
    const CK_RV rv = real->C_Decrypt(session, data, size, out, outSize);
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && lying("decrypt-answers") && outSize != nullptr) {
      if (out != nullptr && *outSize >= 1) out[0] = 0;
      *outSize = 1;
      return CKR_OK;
    }
    CK_MECHANISM_TYPE started = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      started = decrypting[session];
    }
    if (rv == CKR_OK && out != nullptr && lying("raw-short") && started == CKM_RSA_X_509 &&
        *outSize > 0) {
      std::memmove(out, out + 1, *outSize - 1);
      --*outSize;
    }
    return rv;
  });
}

// keptActive: whether "verify-keeps-failed" keeps a verification active on
// the session.
bool keptActive(CK_SESSION_HANDLE session) {
  std::lock_guard<std::mutex> guard(lock);
  return verifyKeptActive.count(session) != 0;
}

CK_RV mockVerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return counted("C_VerifyInit", [&] {
    return keptActive(session) ? CKR_OPERATION_ACTIVE : real->C_VerifyInit(session, mechanism, key);
  });
}

CK_RV mockVerify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR signature,
                 CK_ULONG signatureSize) {
  return counted("C_Verify", [&] {
    const CK_RV rv = real->C_Verify(session, data, size, signature, signatureSize);
    if (lying("verify-accepts")) return CKR_OK;
    if (rv != CKR_OK && lying("verify-keeps-failed")) {
      std::lock_guard<std::mutex> guard(lock);
      verifyKeptActive.insert(session);
    }
    return rv;
  });
}

CK_RV mockVerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureSize) {
  return counted("C_VerifyFinal", [&] {
    if (lying("final-refused")) return static_cast<CK_RV>(CKR_FUNCTION_FAILED);
    {
      std::lock_guard<std::mutex> guard(lock);
      if (verifyKeptActive.erase(session) != 0) return CKR_OK;
    }
    return real->C_VerifyFinal(session, signature, signatureSize);
  });
}

// The final calls of the operations that make a result, for
// "final-refused".
template <CK_RV (*CK_FUNCTION_LIST::*Final)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)>
CK_RV finalCall(const char* name, CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outSize) {
  return counted(name, [&] { return lying("final-refused") ? CKR_FUNCTION_FAILED : (real->*Final)(session, out, outSize); });
}

CK_RV mockSignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outSize) {
  return finalCall<&CK_FUNCTION_LIST::C_SignFinal>("C_SignFinal", session, out, outSize);
}
CK_RV mockEncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outSize) {
  return finalCall<&CK_FUNCTION_LIST::C_EncryptFinal>("C_EncryptFinal", session, out, outSize);
}
CK_RV mockDecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outSize) {
  return finalCall<&CK_FUNCTION_LIST::C_DecryptFinal>("C_DecryptFinal", session, out, outSize);
}

// mockDeriveKey: under "derive-accepts" a derivation the token refused
// gives a secret all the same, made with C_CreateObject of the derivation's
// template less CKA_VALUE_LEN (which a creation may not name) and a value
// of that many zero bytes.
CK_RV mockDeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base,
                    CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
  return counted("C_DeriveKey", [&] {
    const CK_RV rv = real->C_DeriveKey(session, mechanism, base, attributes, count, key);
    if (rv == CKR_OK || !lying("derive-accepts") || key == nullptr) return rv;
    std::vector<CK_ATTRIBUTE> made;
    CK_ULONG length = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
      if (attributes[i].type == CKA_VALUE_LEN && attributes[i].pValue != nullptr &&
          attributes[i].ulValueLen == sizeof length) {
        // A template's values need not be aligned.
        std::memcpy(&length, attributes[i].pValue, sizeof length);
      } else {
        made.push_back(attributes[i]);
      }
    }
    std::vector<CK_BYTE> value(length, 0);
    made.push_back(CK_ATTRIBUTE{CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())});
    return real->C_CreateObject(session, made.data(), static_cast<CK_ULONG>(made.size()), key);
  });
}

bool load() {
  const char* path = std::getenv("VARNOK_MOCK_WRAPS");
  if (path == nullptr) return false;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  if (getList == nullptr || getList(&real) != CKR_OK || real == nullptr) return false;
  if (const char* given = std::getenv("VARNOK_MOCK_LIES")) {
    std::string text = given;
    std::size_t at = 0;
    while (at <= text.size()) {
      const std::size_t comma = text.find(',', at);
      const std::string lie = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      bool known = false;
      for (const char* l : kLies) known = known || lie == l;
      if (!known && !lie.empty()) return false;  // a test that names no lie of ours is wrong
      lies.insert(lie);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  mock = *real;
  mock.C_Initialize = mockInitialize;
  mock.C_GetSlotList = mockGetSlotList;
  mock.C_GetTokenInfo = mockGetTokenInfo;
  mock.C_GetMechanismList = mockGetMechanismList;
  mock.C_Login = mockLogin;
  mock.C_CreateObject = mockCreateObject;
  mock.C_DestroyObject = mockDestroyObject;
  mock.C_GetAttributeValue = mockGetAttributeValue;
  mock.C_FindObjectsInit = mockFindObjectsInit;
  mock.C_FindObjects = mockFindObjects;
  mock.C_SignFinal = mockSignFinal;
  mock.C_EncryptFinal = mockEncryptFinal;
  mock.C_DecryptFinal = mockDecryptFinal;
  mock.C_Sign = mockSign;
  mock.C_DecryptInit = mockDecryptInit;
  mock.C_Decrypt = mockDecrypt;
  mock.C_VerifyInit = mockVerifyInit;
  mock.C_Verify = mockVerify;
  mock.C_VerifyFinal = mockVerifyFinal;
  mock.C_DeriveKey = mockDeriveKey;
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static const bool loaded = load();
  noise("loading");
  if (!loaded || list == nullptr) return CKR_GENERAL_ERROR;
  mock.C_GetFunctionList = C_GetFunctionList;
  *list = &mock;
  return CKR_OK;
}
