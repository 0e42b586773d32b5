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
// process, and the two would share it), the two by turns, each operation
// first on one side and then on the other, for several rounds. The program
// prints per operation and thread count the median operations per second of
// each side and the ratio bridge/direct (the median of the rounds' ratios,
// and their range). It ends with status 1 only when it could not measure: the
// token could not be brought up, or a call or a check failed. No figure is
// judged.
//
//   --brief            one round of 0.25 s per thread count (the test command)
//   --rounds=N         rounds (default 5)
//   --seconds=S        per thread count and side (default 2)
//   --threads=LIST     thread counts (default 1,2,4,8)
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "bench_token.h"
#include "keystore.h"
#include "load.h"
#include "p11.h"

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

// Row is one side's figure at one thread count, or why it has none.
struct Row {
  unsigned threads = 0;
  double perSecond = 0;
  unsigned long long failures = 0;
  std::string failure;
};

// What a side's process reports on its pipe: a line per thread count,
// "THREADS OPS_PER_SECOND FAILURES", and "! TEXT" for what stopped it.
void sendRows(int fd, const std::vector<Row>& rows, const std::string& failure) {
  std::string text;
  for (const Row& row : rows) {
    char line[128];
    std::snprintf(line, sizeof line, "%u %.3f %llu\n", row.threads, row.perSecond, row.failures);
    text += line;
    if (!row.failure.empty()) text += "! at " + std::to_string(row.threads) + " threads: " + row.failure + "\n";
  }
  if (!failure.empty()) text += "! " + failure + "\n";
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
    if (wrote <= 0) break;
    at += static_cast<std::size_t>(wrote);
  }
}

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

// runDirect is the direct side's process: the module loaded and initialized
// by itself, a session and a key per thread.
void runDirect(const bench::BenchToken& token, Op op, const std::vector<unsigned>& counts, std::uint32_t milliseconds,
               int fd) {
  std::vector<Row> rows;
  auto fail = [&](const std::string& why) { sendRows(fd, rows, why); };
  void* library = dlopen(token.module.c_str(), RTLD_NOW | RTLD_LOCAL);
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
  const unsigned most = counts.back();
  std::vector<DirectThread> threads(most);
  for (DirectThread& t : threads) {
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &t.session) != CKR_OK) {
      return fail("C_OpenSession failed");
    }
  }
  std::string pin = token.pin;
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
  for (unsigned count : counts) rows.push_back(measureDirect(f, op, threads, count, milliseconds));
  for (DirectThread& t : threads) f->C_CloseSession(t.session);
  f->C_Finalize(nullptr);
  sendRows(fd, rows, "");
}

// ---- the bridge side ----

// runBridge is the bridge side's process: the load item on the token through
// the seam, for the one operation. Its own lines (the table) are not shown.
void runBridge(const bench::BenchToken& token, const Operation& operation, const std::vector<unsigned>& counts,
               std::uint32_t milliseconds, int fd) {
  std::vector<Row> rows;
  const std::string uri = token.uri();
  const std::wstring wide(uri.begin(), uri.end());
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  const keystore::SECURITY_STATUS opened = keystore::NCryptOpenStorageProvider(&provider, wide.c_str(), 0);
  if (opened != ERROR_SUCCESS) {
    char text[64];
    std::snprintf(text, sizeof text, "NCryptOpenStorageProvider gave 0x%08x", static_cast<unsigned>(opened));
    return sendRows(fd, rows, text);
  }
  varnok::LoadSettings settings;
  settings.milliseconds = milliseconds;
  settings.threads = counts;
  settings.operations = {operation.name};
  const varnok::LoadOutcome outcome = varnok::runLoad(provider, settings, /*results=*/false);
  for (const varnok::LoadRow& loaded : outcome.rows) {
    Row row;
    row.threads = loaded.threads;
    row.perSecond = loaded.operationsPerSecond;
    row.failures = loaded.failures;
    row.failure = loaded.firstFailure;
    rows.push_back(row);
  }
  std::string failure;
  for (const varnok::LoadSetupFailure& notRun : outcome.notRun) failure = notRun.operation + ": " + notRun.reason;
  if (failure.empty() && rows.size() != counts.size()) failure = "the load measured " + std::to_string(rows.size()) +
                                                                 " of " + std::to_string(counts.size()) + " rows";
  keystore::NCryptFreeObject(provider);
  sendRows(fd, rows, failure);
}

// ---- the driver ----

// runSide runs one side in a process of its own and reads its rows: false,
// with why, when it measured nothing or not everything.
bool runSide(const bench::BenchToken& token, bool bridge, const Operation& operation,
             const std::vector<unsigned>& counts, std::uint32_t milliseconds, std::vector<Row>& rows,
             std::string& why) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    why = "no pipe";
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    why = "no fork";
    return false;
  }
  if (child == 0) {
    close(pipeFds[0]);
    if (bridge) {
      // The load's table and lines are the child's own; the figures come
      // back through the pipe.
      std::freopen("/dev/null", "w", stdout);
      runBridge(token, operation, counts, milliseconds, pipeFds[1]);
    } else {
      runDirect(token, operation.op, counts, milliseconds, pipeFds[1]);
    }
    close(pipeFds[1]);
    std::exit(0);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  rows.clear();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("! ", 0) == 0) {
      if (why.empty()) why = line.substr(2);
      continue;
    }
    Row row;
    std::istringstream fields(line);
    if (fields >> row.threads >> row.perSecond >> row.failures) rows.push_back(row);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (why.empty()) why = "the process ended abnormally";
    return false;
  }
  if (rows.size() != counts.size()) {
    if (why.empty()) why = "it measured " + std::to_string(rows.size()) + " of the thread counts";
    return false;
  }
  for (const Row& row : rows) {
    if (row.failures != 0 || row.perSecond <= 0) {
      if (why.empty()) why = std::to_string(row.failures) + " failures at " + std::to_string(row.threads) + " threads";
      return false;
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
  int rounds = 5;
  double seconds = 2;
  std::vector<unsigned> counts{1, 2, 4, 8};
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
    } else if (std::strncmp(arg, "--threads=", 10) == 0) {
      if (!readCounts(arg + 10, counts)) {
        std::fprintf(stderr, "pkcs11_threads_bench: --threads takes increasing counts of 1 to 256: %s\n", arg);
        return 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--brief] [--rounds=N] [--seconds=S] [--threads=LIST]\n", argv[0]);
      return 1;
    }
  }
  const auto milliseconds = static_cast<std::uint32_t>(seconds * 1000 + 0.5);

  bench::BenchToken token;
  if (!token.up()) {
    token.down();
    std::fprintf(stderr, "pkcs11_threads_bench: FAILED: the SoftHSM2 token could not be brought up\n");
    return 1;
  }
  std::printf("pkcs11_threads_bench: %d round(s) of %.2f s per thread count and side, %u cores\n", rounds, seconds,
              std::thread::hardware_concurrency());
  // figures[operation][side][thread count index]: one figure per round.
  std::map<std::string, std::vector<std::vector<double>>> figures[2];
  std::map<std::string, std::vector<std::vector<double>>> ratios;
  bool measured = true;
  for (int round = 0; round < rounds && measured; ++round) {
    for (const Operation& operation : kOperations) {
      std::vector<Row> rows[2];
      // Each side first in every other round, so that drift of the machine
      // falls on both alike.
      for (int turn = 0; turn < 2 && measured; ++turn) {
        const bool bridge = (round + turn) % 2 == 1;
        std::string why;
        if (!runSide(token, bridge, operation, counts, milliseconds, rows[bridge ? 1 : 0], why)) {
          std::fprintf(stderr, "pkcs11_threads_bench: %s, %s: %s\n", operation.name, bridge ? "bridge" : "direct",
                       why.c_str());
          measured = false;
        }
      }
      if (!measured) break;
      for (int side = 0; side < 2; ++side) {
        auto& mine = figures[side][operation.name];
        mine.resize(counts.size());
        for (std::size_t c = 0; c < counts.size(); ++c) mine[c].push_back(rows[side][c].perSecond);
      }
      auto& mine = ratios[operation.name];
      mine.resize(counts.size());
      for (std::size_t c = 0; c < counts.size(); ++c) mine[c].push_back(rows[1][c].perSecond / rows[0][c].perSecond);
      std::printf("round %d  %-24s", round + 1, operation.name);
      for (std::size_t c = 0; c < counts.size(); ++c) {
        std::printf("  %ut %.2f", counts[c], rows[1][c].perSecond / rows[0][c].perSecond);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  token.down();
  if (!measured) {
    std::fprintf(stderr, "pkcs11_threads_bench: FAILED: a side could not measure\n");
    return 1;
  }
  std::printf("\n%-24s %8s %14s %14s %8s %16s\n", "operation", "threads", "direct ops/s", "bridge ops/s",
              "ratio", "ratio range");
  for (const Operation& operation : kOperations) {
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const std::vector<double>& r = ratios[operation.name][c];
      std::printf("%-24s %8u %14.1f %14.1f %8.3f %7.3f..%-7.3f\n", operation.name, counts[c],
                  median(figures[0][operation.name][c]), median(figures[1][operation.name][c]), median(r),
                  *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    }
  }
  return 0;
}
