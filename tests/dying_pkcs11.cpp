// dying_pkcs11: a PKCS#11 module of our own that ends, hangs or breaks the
// process that calls it, one way at a time, for the tests of the
// supervisor. It wraps a real module (SoftHSM2), so that everything up to
// its misbehaviour is a real token's answer.
//
// It reads its environment:
//   VARNOK_DYING_WRAPS  the real module's path (required)
//   VARNOK_DYING_WAY    "WAY:C_NAME" (what it does in C_NAME, at its first
//                       call) or "WAY" (at loading):
//     exit:C_NAME          exit(0) at the start of the call
//     exit-locked:C_NAME   exit(0) while it holds the lock that every call
//                          of the module takes
//     hang:C_NAME          never return (a minute at most), whatever signal
//                          comes
//     abort:C_NAME         write an assertion's message to standard error,
//                          then abort()
//     crash:C_NAME         write through a null pointer
//     fork:C_NAME          fork, and both processes go on with the call
//     noisy                write to both streams at every call
//     null-list            C_GetFunctionList hands out a null list
//     null-entries         a list without C_GetSlotList and C_Sign
//     short-list           a list of version 2.40's size that claims 3.0
//   VARNOK_DYING_ONCE   a file: the first process that misbehaves makes it,
//                       and every later one (a cleanup afterwards) finds it
//                       and misbehaves no more
//   VARNOK_DYING_LOG    a file that gets a line when the module begins to
//                       hang ("hanging in C_NAME"), and one for every write
//                       of its own that failed ("write failed: REASON")
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST wrapped{};
std::string way, wayFunction;
// Every call of the module takes this lock, as a module guards its state.
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> gDone{false};

// due tells whether the way applies now: once per process, and, with
// VARNOK_DYING_ONCE, once in all.
bool due(const char* function) {
  if (wayFunction != function) return false;
  if (gDone.exchange(true)) return false;
  if (const char* once = std::getenv("VARNOK_DYING_ONCE")) {
    const int fd = ::open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

void logLine(const std::string& text) {
  const char* log = std::getenv("VARNOK_DYING_LOG");
  if (log == nullptr) return;
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  ::close(fd);
}

void say(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    logLine(std::string("write failed: ") + std::strerror(errno));
  }
}

void hangForAMinute() {
  const std::time_t until = std::time(nullptr) + 60;
  while (std::time(nullptr) < until) {
    timespec step{0, 100 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
}

// misbehave does the way at the start of a call of function, when it is
// due.
void misbehave(const char* function) {
  if (way == "exit-locked") return;
  if (way == "noisy") {
    if (std::printf("dying module on stdout during %s\n", function) < 0) logLine("write failed: printf");
    say(2, std::string("dying module on stderr during ") + function + "\n");
    return;
  }
  if (!due(function)) return;
  if (way == "exit") {
    say(2, std::string("dying module: exit(0) in ") + function + "\n");
    std::exit(0);
  }
  if (way == "hang") {
    logLine(std::string("hanging in ") + function);
    hangForAMinute();
    return;
  }
  if (way == "abort") {
    std::fprintf(stderr, "dying_pkcs11.cpp:88: %s: Assertion `session->open' failed.\n", function);
    std::abort();
  }
  if (way == "crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (way == "fork") {
    if (fork() < 0) say(2, "dying module: fork failed\n");
  }
}

// Locked holds the module's lock for a call. "exit-locked" exits with it
// held; every other way comes before the call takes it, so that the
// module's other calls go on.
struct Locked {
  explicit Locked(const char* function) {
    misbehave(function);
    pthread_mutex_lock(&gLock);
    if (way == "exit-locked" && due(function)) std::exit(0);
  }
  ~Locked() { pthread_mutex_unlock(&gLock); }
};

CK_RV wrapInitialize(CK_VOID_PTR args) {
  Locked locked("C_Initialize");
  return real->C_Initialize(args);
}

CK_RV wrapGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  Locked locked("C_GetSlotList");
  return real->C_GetSlotList(present, slots, count);
}

CK_RV wrapGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  Locked locked("C_GetTokenInfo");
  return real->C_GetTokenInfo(slot, info);
}

CK_RV wrapOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE_PTR session) {
  Locked locked("C_OpenSession");
  return real->C_OpenSession(slot, flags, application, notify, session);
}

CK_RV wrapCloseSession(CK_SESSION_HANDLE session) {
  Locked locked("C_CloseSession");
  return real->C_CloseSession(session);
}

CK_RV wrapLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG size) {
  Locked locked("C_Login");
  return real->C_Login(session, user, pin, size);
}

CK_RV wrapGenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
                          CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
  Locked locked("C_GenerateKeyPair");
  return real->C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                                 publicKey, privateKey);
}

CK_RV wrapDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  Locked locked("C_DestroyObject");
  return real->C_DestroyObject(session, object);
}

CK_RV wrapSignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  Locked locked("C_SignInit");
  return real->C_SignInit(session, mechanism, key);
}

CK_RV wrapSign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureSize) {
  Locked locked("C_Sign");
  return real->C_Sign(session, data, size, signature, signatureSize);
}

CK_RV wrapVerify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR signature,
                 CK_ULONG signatureSize) {
  Locked locked("C_Verify");
  return real->C_Verify(session, data, size, signature, signatureSize);
}

// shortList is a list of version 2.40's size at the very end of a page that
// is followed by one that cannot be read: whoever reads the entries that
// version 3.0 adds reads there.
CK_FUNCTION_LIST* shortList() {
  const long page = sysconf(_SC_PAGESIZE);
  void* pages =
      mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  auto* end = static_cast<unsigned char*>(pages) + page;
  mprotect(end, static_cast<std::size_t>(page), PROT_NONE);
  auto* list = reinterpret_cast<CK_FUNCTION_LIST*>(end - sizeof(CK_FUNCTION_LIST));
  *list = wrapped;
  list->version.major = 3;
  list->version.minor = 0;
  return list;
}

bool load() {
  const char* path = std::getenv("VARNOK_DYING_WRAPS");
  if (path == nullptr) return false;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  if (getList == nullptr || getList(&real) != CKR_OK || real == nullptr) return false;
  if (const char* given = std::getenv("VARNOK_DYING_WAY")) {
    const std::string text = given;
    const std::size_t colon = text.find(':');
    way = text.substr(0, colon);
    if (colon != std::string::npos) wayFunction = text.substr(colon + 1);
  }
  wrapped = *real;
  wrapped.C_Initialize = wrapInitialize;
  wrapped.C_GetSlotList = wrapGetSlotList;
  wrapped.C_GetTokenInfo = wrapGetTokenInfo;
  wrapped.C_OpenSession = wrapOpenSession;
  wrapped.C_CloseSession = wrapCloseSession;
  wrapped.C_Login = wrapLogin;
  wrapped.C_GenerateKeyPair = wrapGenerateKeyPair;
  wrapped.C_DestroyObject = wrapDestroyObject;
  wrapped.C_SignInit = wrapSignInit;
  wrapped.C_Sign = wrapSign;
  wrapped.C_Verify = wrapVerify;
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static const bool loaded = load();
  if (!loaded || list == nullptr) return CKR_GENERAL_ERROR;
  wrapped.C_GetFunctionList = C_GetFunctionList;
  if (way == "null-list") {
    *list = nullptr;
    return CKR_OK;
  }
  if (way == "null-entries") {
    static CK_FUNCTION_LIST holed = wrapped;
    holed.C_GetSlotList = nullptr;
    holed.C_Sign = nullptr;
    *list = &holed;
    return CKR_OK;
  }
  if (way == "short-list") {
    *list = shortList();
    return *list != nullptr ? CKR_OK : CKR_HOST_MEMORY;
  }
  *list = &wrapped;
  return CKR_OK;
}
