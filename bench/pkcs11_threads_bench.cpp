// pkcs11_threads_bench: the bridge under many threads against a direct
// multi-threaded PKCS#11 program, on a SoftHSM2 token.
//
// For RSA-2048 PKCS#1 signing, its verification and ECDSA P-256 signing, at
// each thread count (1, 2, 4, 8), all threads run the operation at once for
// a fixed time, two ways:
//
//   direct  the module loaded by itself and initialized for threads
//           (CKF_OS_LOCKING_OK), one session per thread, each thread its own
//           key pair of session objects made as the bridge makes the load's
//           (CKA_PRIVATE, CKA_SENSITIVE, not extractable), signing a
//           DigestInfo'd SHA-256 hash with CKM_RSA_PKCS and a SHA-256 hash
//           with CKM_ECDSA; a verification is given a good and a damaged
//           signature by turns;
//   bridge  the same through the seam, as "--load" makes it: the load item
//           itself (load.h), restricted to the operation, every result
//           checked on the host as it checks them.
//
// Each side runs in a process of its own (a module is one instance per
// process, and the two would share it), both kept alive with their keys
// made, and the two take turns window by window: a window of one side at a
// thread count, then the same on the other side (which goes first alternates),
// for several rounds of every thread count. A busy machine so moves both
// sides of a pair alike. The program prints per operation and thread count
// the median operations per second of each side and the ratio bridge/direct
// (the median of the pairs' ratios, and their range). It ends with status 1
// only when it could not measure: the token could not be brought up, or a
// call or a check failed. No figure is judged.
//
//   --brief            one round (the test command)
//   --rounds=N         rounds (default 20)
//   --seconds=S        each window (default 0.25)
//   --threads=LIST     thread counts (default 1,2,4,8)
//   --only=NAME        that operation alone (its load name), and so on for
//                      each --only given
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "bench_token.h"
#include "keystore.h"
#include "load.h"
#include "module/p11.h"
#include "run_record.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

enum class Op { RsaSign, RsaVerify, EcdsaSign };

struct Operation {
  Op op;
  const char* name;  // the load item's
};

const Operation kOperations[] = {
    {Op::RsaSign, "RSA-2048 PKCS#1 sign"},
    {Op::RsaVerify, "RSA-2048 PKCS#1 verify"},
    {Op::EcdsaSign, "ECDSA P-256 sign"},
};

// Each thread signs and verifies a few inputs in turn, as the load does.
constexpr std::size_t kInputs = 16;

const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kExponent[] = {1, 0, 1};

// Row is one side's figure at one thread count.
struct Row {
  unsigned threads = 0;
  double perSecond = 0;
  unsigned long long failures = 0;
  std::string failure;  // the first, when there were failures
};

// The sides speak with the driver in lines. Driver to side: "run" (the next
// window), "end". Side to driver: "ready" (set up, or done with a window;
// the direct side then gives its row), "row THREADS OPS_PER_SECOND FAILURES"
// (the bridge gives all its rows at its end), "! TEXT" for a failure.
void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}

void writeRow(int fd, const Row& row) {
  if (!row.failure.empty()) writeLine(fd, "! at " + std::to_string(row.threads) + " threads: " + row.failure);
  char line[128];
  std::snprintf(line, sizeof line, "row %u %.3f %llu", row.threads, row.perSecond, row.failures);
  writeLine(fd, line);
}

// LineReader reads a pipe line by line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // next gives the next line: false at the end of the pipe.
  bool next(std::string& line) {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

Bytes sha256(const std::string& text) {
  Bytes hash(32);
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), hash.data(), &size, EVP_sha256(), nullptr) != 1) hash.clear();
  return hash;
}

// ---- the direct side ----

struct DirectThread {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
  std::vector<Bytes> data;                  // what is signed: DigestInfo and hash, or the hash
  std::vector<Bytes> good, damaged;         // signatures of data, for verification
  unsigned long long operations = 0, failures = 0;
  Clock::time_point lastEnd;
  CK_RV firstFailure = CKR_OK;
};

// generate makes a thread's key pair on its session, with the attributes the
// bridge gives an unnamed key of the load's.
CK_RV generate(CK_FUNCTION_LIST* f, bool rsa, unsigned thread, DirectThread& t) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 2048;
  unsigned char id[16] = {0x56, 0x4b, static_cast<unsigned char>(thread)};
  char label[64];
  std::snprintf(label, sizeof label, "Varnok stand-in %02x%02x%02x%026d", id[0], id[1], id[2], 0);
  CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &no, 1},
                                   {CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))},
                                   {CKA_ID, id, sizeof id},
                                   {CKA_VERIFY, &yes, 1}};
  std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &no, 1},
                                    {CKA_LABEL, label, static_cast<CK_ULONG>(std::strlen(label))},
                                    {CKA_ID, id, sizeof id},
                                    {CKA_PRIVATE, &yes, 1},
                                    {CKA_SENSITIVE, &yes, 1},
                                    {CKA_EXTRACTABLE, &no, 1},
                                    {CKA_SIGN, &yes, 1}};
  if (rsa) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    pub.push_back({CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(kExponent), sizeof kExponent});
    pub.push_back({CKA_ENCRYPT, &yes, 1});
    priv.push_back({CKA_DECRYPT, &yes, 1});
  } else {
    pub.push_back({CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256});
    priv.push_back({CKA_DERIVE, &no, 1});
  }
  return f->C_GenerateKeyPair(t.session, &mechanism, pub.data(), static_cast<CK_ULONG>(pub.size()), priv.data(),
                              static_cast<CK_ULONG>(priv.size()), &t.publicKey, &t.privateKey);
}

CK_RV signOnce(CK_FUNCTION_LIST* f, bool rsa, DirectThread& t, const Bytes& data, unsigned char* out,
               CK_ULONG& size) {
  CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
  CK_RV rv = f->C_SignInit(t.session, &mechanism, t.privateKey);
  if (rv != CKR_OK) return rv;
  return f->C_Sign(t.session, const_cast<unsigned char*>(data.data()), static_cast<CK_ULONG>(data.size()), out, &size);
}

CK_RV verifyOnce(CK_FUNCTION_LIST* f, DirectThread& t, const Bytes& data, Bytes& signature) {
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = f->C_VerifyInit(t.session, &mechanism, t.publicKey);
  if (rv != CKR_OK) return rv;
  return f->C_Verify(t.session, const_cast<unsigned char*>(data.data()), static_cast<CK_ULONG>(data.size()),
                     signature.data(), static_cast<CK_ULONG>(signature.size()));
}

// prepare makes a thread's inputs: the data signed, and for verification a
// good and a damaged signature of each.
std::string prepare(CK_FUNCTION_LIST* f, Op op, unsigned thread, DirectThread& t) {
  const bool rsa = op != Op::EcdsaSign;
  for (std::size_t i = 0; i < kInputs; ++i) {
    Bytes hash = sha256("varnok load " + std::to_string(thread) + " " + std::to_string(i));
    if (hash.empty()) return "OpenSSL could not hash";
    Bytes data;
    if (rsa) data.assign(std::begin(kSha256Info), std::end(kSha256Info));
    data.insert(data.end(), hash.begin(), hash.end());
    t.data.push_back(data);
    if (op != Op::RsaVerify) continue;
    Bytes signature(256);
    CK_ULONG size = 256;
    const CK_RV rv = signOnce(f, true, t, data, signature.data(), size);
    if (rv != CKR_OK || size != 256) return "C_Sign gave " + std::to_string(rv);
    t.good.push_back(signature);
    signature[signature.size() / 2] ^= 0x01;
    t.damaged.push_back(signature);
  }
  return "";
}

void runDirectThread(CK_FUNCTION_LIST* f, Op op, DirectThread& t, const std::atomic<bool>& go,
                     const std::atomic<bool>& stop) {
  const bool rsa = op != Op::EcdsaSign;
  unsigned char out[256];
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  std::size_t input = 0;
  for (unsigned long long i = 0; !stop.load(std::memory_order_relaxed); ++i, input = (input + 1) % kInputs) {
    CK_RV rv = CKR_OK;
    bool right = true;
    if (op == Op::RsaVerify) {
      const bool damaged = i % 2 == 1;
      rv = verifyOnce(f, t, t.data[input], damaged ? t.damaged[input] : t.good[input]);
      right = damaged ? rv == CKR_SIGNATURE_INVALID : rv == CKR_OK;
    } else {
      CK_ULONG size = sizeof out;
      rv = signOnce(f, rsa, t, t.data[input], out, size);
      right = rv == CKR_OK && size == (rsa ? 256u : 64u);
    }
    t.lastEnd = Clock::now();
    ++t.operations;
    if (!right) {
      ++t.failures;
      if (t.firstFailure == CKR_OK) t.firstFailure = rv == CKR_OK ? CKR_GENERAL_ERROR : rv;
    }
  }
}

// measureDirect runs one window: the first count threads at once.
Row measureDirect(CK_FUNCTION_LIST* f, Op op, std::vector<DirectThread>& threads, unsigned count,
                  std::uint32_t milliseconds) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> running;
  for (unsigned i = 0; i < count; ++i) {
    threads[i].operations = threads[i].failures = 0;
    running.emplace_back(runDirectThread, f, op, std::ref(threads[i]), std::cref(go), std::cref(stop));
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& thread : running) thread.join();
  Row row;
  row.threads = count;
  unsigned long long operations = 0;
  Clock::time_point end = start;
  for (unsigned i = 0; i < count; ++i) {
    operations += threads[i].operations;
    row.failures += threads[i].failures;
    if (threads[i].operations != 0) end = std::max(end, threads[i].lastEnd);
    if (row.failure.empty() && threads[i].firstFailure != CKR_OK) {
      row.failure = "a call gave " + std::to_string(threads[i].firstFailure);
    }
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  row.perSecond = seconds > 0 ? static_cast<double>(operations) / seconds : 0;
  return row;
}

// Side is what a side's process gets: the token, the operation, and its
// ends of the two pipes.
struct Side {
  const bench::BenchToken* token;
  const Operation* operation;
  std::vector<unsigned> windows;  // the thread count of each window, in order
  std::uint32_t milliseconds;
  int commands, answers;
};

// runDirect is the direct side's process: the module loaded and initialized
// by itself, a session and a key per thread; a window per "run".
void runDirect(const Side& side) {
  auto fail = [&](const std::string& why) { writeLine(side.answers, "! " + why); };
  const Op op = side.operation->op;
  void* library = dlopen(side.token->module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail("the module does not load");
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr) return fail("the module has no function list");
  CK_C_INITIALIZE_ARGS arguments{};
  arguments.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&arguments) != CKR_OK) return fail("C_Initialize failed");
  CK_SLOT_ID slots[8];
  CK_ULONG slotCount = 8;
  CK_SLOT_ID slot = 0;
  bool found = false;
  if (f->C_GetSlotList(CK_TRUE, slots, &slotCount) == CKR_OK) {
    for (CK_ULONG i = 0; i < slotCount && i < 8 && !found; ++i) {
      CK_TOKEN_INFO info{};
      found = f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0;
      slot = slots[i];
    }
  }
  if (!found) return fail("no initialized token");
  const unsigned most = *std::max_element(side.windows.begin(), side.windows.end());
  std::vector<DirectThread> threads(most);
  for (DirectThread& t : threads) {
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session) != CKR_OK) {
      return fail("C_OpenSession failed");
    }
  }
  std::string pin = side.token->pin;
  const CK_RV login = f->C_Login(threads[0].session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                 static_cast<CK_ULONG>(pin.size()));
  if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return fail("C_Login failed");
  // Each thread makes its key, all at once, as the load's threads do.
  std::vector<CK_RV> made(most, CKR_OK);
  {
    std::vector<std::thread> makers;
    for (unsigned i = 0; i < most; ++i) {
      makers.emplace_back([&, i] { made[i] = generate(f, op != Op::EcdsaSign, i, threads[i]); });
    }
    for (std::thread& maker : makers) maker.join();
  }
  for (unsigned i = 0; i < most; ++i) {
    if (made[i] != CKR_OK) return fail("C_GenerateKeyPair gave " + std::to_string(made[i]));
    const std::string prepared = prepare(f, op, i, threads[i]);
    if (!prepared.empty()) return fail(prepared);
  }
  writeLine(side.answers, "ready");
  LineReader commands(side.commands);
  std::size_t window = 0;
  for (std::string command; commands.next(command) && command == "run" && window < side.windows.size();) {
    writeRow(side.answers, measureDirect(f, op, threads, side.windows[window++], side.milliseconds));
    writeLine(side.answers, "ready");
  }
  for (DirectThread& t : threads) f->C_CloseSession(t.session);
  f->C_Finalize(nullptr);
}

// runBridge is the bridge side's process: the load item on the token through
// the seam, for the one operation, its windows the load's rows. Its own
// lines (the table) are not shown.
void runBridge(const Side& side) {
  const std::string uri = side.token->uri();
  const std::wstring wide(uri.begin(), uri.end());
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  const keystore::SECURITY_STATUS opened = keystore::NCryptOpenStorageProvider(&provider, wide.c_str(), 0);
  if (opened != ERROR_SUCCESS) {
    char text[64];
    std::snprintf(text, sizeof text, "NCryptOpenStorageProvider gave 0x%08x", static_cast<unsigned>(opened));
    return writeLine(side.answers, std::string("! ") + text);
  }
  // The run's record observes every call, as it does in a run of Varnok.
  const varnok::RunRecord record(wide);
  varnok::LoadSettings settings;
  settings.milliseconds = side.milliseconds;
  settings.threads = side.windows;
  settings.operations = {side.operation->name};
  LineReader commands(side.commands);
  settings.beforeRow = [&](unsigned) {
    writeLine(side.answers, "ready");
    std::string command;
    if (!commands.next(command) || command != "run") std::_Exit(1);  // the driver is gone
  };
  const varnok::LoadOutcome outcome = varnok::runLoad(provider, settings, /*results=*/false);
  for (const varnok::LoadRow& loaded : outcome.rows) {
    Row row;
    row.threads = loaded.threads;
    row.perSecond = loaded.operationsPerSecond;
    row.failures = loaded.failures;
    row.failure = loaded.firstFailure;
    writeRow(side.answers, row);
  }
  for (const varnok::LoadSetupFailure& notRun : outcome.notRun) {
    writeLine(side.answers, "! " + notRun.operation + ": " + notRun.reason);
  }
  keystore::NCryptFreeObject(provider);
}

// ---- the driver ----

// Child is a side's process as the driver sees it.
class Child {
 public:
  // start forks the side's process: false when it cannot.
  bool start(Side side, bool bridge) {
    bridge_ = bridge;
    int commands[2], answers[2];
    if (pipe(commands) != 0) return false;
    if (pipe(answers) != 0) {
      close(commands[0]);
      close(commands[1]);
      return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      // Named for profilers; its threads inherit the name.
      prctl(PR_SET_NAME, bridge ? "bench-bridge" : "bench-direct");
      close(commands[1]);
      close(answers[0]);
      side.commands = commands[0];
      side.answers = answers[1];
      if (bridge) {
        // The load's table and lines are the process's own; the figures
        // come back through the pipe.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(1);
        runBridge(side);
      } else {
        runDirect(side);
      }
      std::fflush(nullptr);
      std::exit(0);
    }
    close(commands[0]);
    close(answers[1]);
    commands_ = commands[1];
    answers_ = answers[0];
    reader_ = std::make_unique<LineReader>(answers_);
    return pid_ > 0;
  }

  // awaitReady reads up to the side's next "ready", keeping the rows and the
  // failures it gives on the way: false at the end of its pipe.
  bool awaitReady() {
    std::string line;
    while (reader_->next(line)) {
      if (line == "ready") return true;
      if (line.rfind("! ", 0) == 0) {
        if (failure.empty()) failure = line.substr(2);
        continue;
      }
      Row row;
      std::istringstream fields(line);
      std::string word;
      if (fields >> word >> row.threads >> row.perSecond >> row.failures && word == "row") rows.push_back(row);
    }
    return false;
  }

  // window runs the side's next window: false when the side is gone.
  bool window() {
    writeLine(commands_, "run");
    // The bridge's last window ends with its process.
    return awaitReady() || bridge_;
  }

  // finish ends the side and waits for it: false when it ended abnormally.
  bool finish() {
    if (commands_ >= 0) {
      writeLine(commands_, "end");
      close(commands_);
      commands_ = -1;
    }
    if (reader_) awaitReady();
    if (answers_ >= 0) close(answers_);
    answers_ = -1;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return false;
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::vector<Row> rows;
  std::string failure;

 private:
  bool bridge_ = false;
  pid_t pid_ = -1;
  int commands_ = -1, answers_ = -1;
  std::unique_ptr<LineReader> reader_;
};

// measureOperation runs one operation's windows on both sides by turns:
// false, with why, when a side could not measure all of them.
bool measureOperation(const bench::BenchToken& token, const Operation& operation, const std::vector<unsigned>& windows,
                      std::uint32_t milliseconds, std::vector<Row> rows[2], std::string& why) {
  Child children[2];  // direct, bridge
  bool ok = true;
  for (int side = 0; side < 2 && ok; ++side) {
    ok = children[side].start(Side{&token, &operation, windows, milliseconds, -1, -1}, side == 1) &&
         children[side].awaitReady();
  }
  for (std::size_t w = 0; w < windows.size() && ok; ++w) {
    // Each side goes first in every other window.
    for (int turn = 0; turn < 2 && ok; ++turn) ok = children[(w + turn) % 2].window();
  }
  for (int side = 0; side < 2; ++side) {
    const bool ended = children[side].finish();
    const char* name = side == 0 ? "direct" : "bridge";
    rows[side] = children[side].rows;
    if (why.empty() && !children[side].failure.empty()) why = std::string(name) + ": " + children[side].failure;
    if (why.empty() && !ended) why = std::string(name) + ": its process ended abnormally";
    if (why.empty() && rows[side].size() != windows.size()) {
      why = std::string(name) + ": it measured " + std::to_string(rows[side].size()) + " of " +
            std::to_string(windows.size()) + " windows";
    }
  }
  if (why.empty()) {
    for (int side = 0; side < 2 && why.empty(); ++side) {
      for (std::size_t w = 0; w < windows.size(); ++w) {
        if (rows[side][w].threads != windows[w] || rows[side][w].perSecond <= 0) {
          why = "a window measured nothing";
          break;
        }
      }
    }
  }
  return why.empty();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool readCounts(const char* text, std::vector<unsigned>& counts) {
  counts.clear();
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(item.c_str(), &end, 10);
    if (item.empty() || *end != 0 || value == 0 || value > 256) return false;
    if (!counts.empty() && value <= counts.back()) return false;
    counts.push_back(static_cast<unsigned>(value));
  }
  return !counts.empty();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  double seconds = 0.25;
  std::vector<unsigned> counts{1, 2, 4, 8};
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--brief") == 0) {
      rounds = 1;
      seconds = 0.25;
    } else if (std::strncmp(arg, "--rounds=", 9) == 0) {
      rounds = std::atoi(arg + 9);
      if (rounds < 1 || rounds > 1000) {
        std::fprintf(stderr, "pkcs11_threads_bench: --rounds takes 1 to 1000: %s\n", arg);
        return 1;
      }
    } else if (std::strncmp(arg, "--seconds=", 10) == 0) {
      seconds = std::atof(arg + 10);
      if (!(seconds >= 0.01 && seconds <= 3600)) {
        std::fprintf(stderr, "pkcs11_threads_bench: --seconds takes 0.01 to 3600: %s\n", arg);
        return 1;
      }
    } else if (std::strncmp(arg, "--only=", 7) == 0) {
      const bool known = std::any_of(std::begin(kOperations), std::end(kOperations),
                                     [arg](const Operation& o) { return std::strcmp(o.name, arg + 7) == 0; });
      if (!known) {
        std::fprintf(stderr, "pkcs11_threads_bench: --only takes one of the operations' names: %s\n", arg);
        return 1;
      }
      only.emplace_back(arg + 7);
    } else if (std::strncmp(arg, "--threads=", 10) == 0) {
      if (!readCounts(arg + 10, counts)) {
        std::fprintf(stderr, "pkcs11_threads_bench: --threads takes increasing counts of 1 to 256: %s\n", arg);
        return 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--brief] [--rounds=N] [--seconds=S] [--threads=LIST] [--only=NAME]...\n",
                   argv[0]);
      return 1;
    }
  }
  const auto milliseconds = static_cast<std::uint32_t>(seconds * 1000 + 0.5);
  std::vector<unsigned> windows;
  for (int round = 0; round < rounds; ++round) windows.insert(windows.end(), counts.begin(), counts.end());

  // A side that is gone must not end the driver with its pipe.
  std::signal(SIGPIPE, SIG_IGN);
  bench::BenchToken token;
  if (!token.up()) {
    token.down();
    std::fprintf(stderr, "pkcs11_threads_bench: FAILED: the SoftHSM2 token could not be brought up\n");
    return 1;
  }
  std::printf("pkcs11_threads_bench: %d round(s) of %.2f s windows per thread count and side, %u cores\n", rounds,
              seconds, std::thread::hardware_concurrency());
  std::printf("\n%-24s %8s %14s %14s %8s %16s\n", "operation", "threads", "direct ops/s", "bridge ops/s", "ratio",
              "ratio range");
  bool measured = true;
  for (const Operation& operation : kOperations) {
    if (!only.empty() && std::find(only.begin(), only.end(), operation.name) == only.end()) continue;
    std::vector<Row> rows[2];
    std::string why;
    if (!measureOperation(token, operation, windows, milliseconds, rows, why)) {
      std::fprintf(stderr, "pkcs11_threads_bench: %s: %s\n", operation.name, why.c_str());
      measured = false;
      continue;
    }
    for (std::size_t c = 0; c < counts.size(); ++c) {
      std::vector<double> direct, bridge, ratios;
      for (std::size_t w = c; w < windows.size(); w += counts.size()) {
        direct.push_back(rows[0][w].perSecond);
        bridge.push_back(rows[1][w].perSecond);
        ratios.push_back(rows[1][w].perSecond / rows[0][w].perSecond);
      }
      std::printf("%-24s %8u %14.1f %14.1f %8.3f %7.3f..%-7.3f\n", operation.name, counts[c], median(direct),
                  median(bridge), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
    }
    std::fflush(stdout);
  }
  token.down();
  if (!measured) std::fprintf(stderr, "pkcs11_threads_bench: FAILED: a side could not measure\n");
  return measured ? 0 : 1;
}
