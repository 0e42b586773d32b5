// pkcs11_bench: what the bridge costs. Each operation runs on a SoftHSM2
// token twice: through the seam (NCrypt...), and as the same PKCS#11 calls
// made directly on a session of the same token. Key pair generation (P-256
// and RSA-2048, session keys destroyed again), RSA-2048 PKCS#1 signing of a
// SHA-256 hash and its verification, RSA-2048 OAEP (SHA-1, no label, which
// the token does itself) encryption and decryption, and P-256 ECDH
// derivation of a session secret destroyed again. At the end the program
// prints, per operation, the bridge's time against the direct one: the
// smallest and the median of the benchmarks' repetitions, then a paired
// measurement that times the two sides one call at a time by turns, the
// figure least moved by a busy machine. It ends with status 1 when a
// benchmark could not measure. No time is judged.
//
// The token is brought up in a directory of its own under $VARNOK_BENCH_DIR,
// else $TMPDIR, else /tmp, by scripts/token_fixture.sh, and removed at the
// end.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "keystore.h"
#include "p11.h"

namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// Token is the SoftHSM2 token of the run, seen both ways.
struct Token {
  std::string directory;
  std::string module;
  std::string pin;
  bool ready = false;
  // Through the seam.
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE rsa = 0, ecdh = 0;
  // Directly.
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE rsaPrivate = 0, rsaPublic = 0, ecPrivate = 0, ecPublic = 0;
  std::vector<unsigned char> ecPoint;  // the direct key's public point, bare
  // Inputs of verification and decryption, made once by each side.
  unsigned char bridgedSignature[256] = {0}, directSignature[256] = {0};
  unsigned char bridgedCipher[256] = {0}, directCipher[256] = {0};
};

bool runFixture(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"bash", VARNOK_TOKEN_FIXTURE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execvp("bash", pointers.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const unsigned char kSha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const unsigned char kExponent[] = {1, 0, 1};
unsigned char gHash[32] = {1, 2, 3, 4, 5};

// generateDirect makes a session key pair with the attributes the bridge
// gives its own (a pair id among them): RSA for decryption and signing, or
// P-256 for signing (ECDSA) or for agreement (ECDH).
enum class Made { Rsa, Ecdsa, Ecdh };

bool generateDirect(Token& t, Made made, CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 2048;
  unsigned char id[16] = {7, 7, 7};
  CK_MECHANISM mechanism{made == Made::Rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &no, 1}, {CKA_ID, id, sizeof id}};
  std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &no, 1},       {CKA_ID, id, sizeof id},
                                    {CKA_PRIVATE, &yes, 1},     {CKA_SENSITIVE, &yes, 1},
                                    {CKA_EXTRACTABLE, &no, 1}};
  if (made == Made::Rsa) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    pub.push_back({CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(kExponent), sizeof kExponent});
    pub.push_back({CKA_ENCRYPT, &yes, 1});
    pub.push_back({CKA_VERIFY, &yes, 1});
    priv.push_back({CKA_DECRYPT, &yes, 1});
    priv.push_back({CKA_SIGN, &yes, 1});
  } else {
    pub.push_back({CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256});
    if (made == Made::Ecdsa) pub.push_back({CKA_VERIFY, &yes, 1});
    priv.push_back({CKA_SIGN, made == Made::Ecdsa ? &yes : &no, 1});
    priv.push_back({CKA_DERIVE, made == Made::Ecdh ? &yes : &no, 1});
  }
  return t.f->C_GenerateKeyPair(t.session, &mechanism, pub.data(), static_cast<CK_ULONG>(pub.size()), priv.data(),
                                static_cast<CK_ULONG>(priv.size()), &publicKey, &privateKey) == CKR_OK;
}

NCRYPT_KEY_HANDLE generateBridged(Token& t, const wchar_t* algorithm) {
  NCRYPT_KEY_HANDLE key = 0;
  if (keystore::NCryptCreatePersistedKey(t.provider, &key, algorithm, nullptr, 0, 0) != ERROR_SUCCESS) return 0;
  if (keystore::NCryptFinalizeKey(key, 0) != ERROR_SUCCESS) {
    keystore::NCryptFreeObject(key);
    return 0;
  }
  return key;
}

bool sign(Token& t, bool bridged, unsigned char* signature);
bool encrypt(Token& t, bool bridged, unsigned char* cipher);

Token& token() {
  static Token t = [] {
    Token made;
    const char* root = std::getenv("VARNOK_BENCH_DIR");
    if (root == nullptr || *root == 0) root = std::getenv("TMPDIR");
    if (root == nullptr || *root == 0) root = "/tmp";
    std::string pattern = std::string(root) + "/varnok-pkcs11-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return made;
    made.directory = pattern;
    if (!runFixture({"up", made.directory + "/tokens", "softhsm"})) return made;
    made.module = readText(made.directory + "/tokens/softhsm.module");
    made.pin = readText(made.directory + "/tokens/softhsm.pin");
    std::istringstream environment(readText(made.directory + "/tokens/env"));
    for (std::string line; std::getline(environment, line);) {
      const std::size_t equals = line.find('=');
      setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    setenv("VARNOK_PKCS11_REGISTRY", (made.directory + "/no-registry").c_str(), 1);

    // Through the seam.
    const std::string uri = "pkcs11:token=Varnok%20SoftHSM?module-path=" + made.module + "&pin-source=" +
                            made.directory + "/tokens/softhsm.pin";
    const std::wstring wide(uri.begin(), uri.end());
    if (keystore::NCryptOpenStorageProvider(&made.provider, wide.c_str(), 0) != ERROR_SUCCESS) return made;
    made.rsa = generateBridged(made, L"RSA");
    made.ecdh = generateBridged(made, L"ECDH_P256");

    // Directly, on a session of the module's own.
    made.f = p11_kit_module_load(made.module.c_str(), 0);
    if (made.f == nullptr || p11_kit_module_initialize(made.f) != CKR_OK) return made;
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    if (made.f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return made;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (made.f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
        if (made.f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &made.session) !=
            CKR_OK) {
          return made;
        }
        break;
      }
    }
    const CK_RV login = made.f->C_Login(made.session, CKU_USER,
                                        reinterpret_cast<CK_UTF8CHAR*>(made.pin.data()),
                                        static_cast<CK_ULONG>(made.pin.size()));
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return made;
    if (!generateDirect(made, Made::Rsa, made.rsaPublic, made.rsaPrivate) ||
        !generateDirect(made, Made::Ecdh, made.ecPublic, made.ecPrivate)) {
      return made;
    }
    std::vector<unsigned char> point(256);
    CK_ATTRIBUTE attribute{CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size())};
    if (made.f->C_GetAttributeValue(made.session, made.ecPublic, &attribute, 1) != CKR_OK) return made;
    // The DER OCTET STRING around the bare point: 0x04, its length, the point.
    made.ecPoint.assign(point.begin() + 2, point.begin() + static_cast<std::ptrdiff_t>(attribute.ulValueLen));
    made.ready = made.rsa != 0 && made.ecdh != 0 && sign(made, true, made.bridgedSignature) &&
                 sign(made, false, made.directSignature) && encrypt(made, true, made.bridgedCipher) &&
                 encrypt(made, false, made.directCipher);
    return made;
  }();
  return t;
}

// Each operation, once, through the seam (bridged) or directly: false when
// the call fails.

// signedData is what PKCS#1 signs for the hash: its DigestInfo.
std::vector<unsigned char> signedData() {
  std::vector<unsigned char> data(sizeof kSha256Info + sizeof gHash);
  std::memcpy(data.data(), kSha256Info, sizeof kSha256Info);
  std::memcpy(data.data() + sizeof kSha256Info, gHash, sizeof gHash);
  return data;
}

CK_RSA_PKCS_OAEP_PARAMS gOaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
unsigned char gPlain[12] = {'1', '2', '3', '4', 'T', 'E', 'S', 'T', '6', '7', '8', '9'};

// Key pair generation: a session key pair, made and destroyed.
bool keyPair(Token& t, bool bridged, bool rsa) {
  if (bridged) {
    const NCRYPT_KEY_HANDLE key = generateBridged(t, rsa ? L"RSA" : L"ECDSA_P256");
    return key != 0 && keystore::NCryptFreeObject(key) == ERROR_SUCCESS;
  }
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  if (!generateDirect(t, rsa ? Made::Rsa : Made::Ecdsa, pub, priv)) return false;
  return t.f->C_DestroyObject(t.session, priv) == CKR_OK && t.f->C_DestroyObject(t.session, pub) == CKR_OK;
}

bool keyPairP256(Token& t, bool bridged) { return keyPair(t, bridged, /*rsa=*/false); }
bool keyPairRsa2048(Token& t, bool bridged) { return keyPair(t, bridged, /*rsa=*/true); }

bool sign(Token& t, bool bridged, unsigned char* signature) {
  if (bridged) {
    keystore::BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
    DWORD size = 0;
    return keystore::NCryptSignHash(t.rsa, &sha256, gHash, 32, signature, 256, &size, NCRYPT_PAD_PKCS1_FLAG) == 0;
  }
  std::vector<unsigned char> data = signedData();
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG size = 256;
  return t.f->C_SignInit(t.session, &mechanism, t.rsaPrivate) == CKR_OK &&
         t.f->C_Sign(t.session, data.data(), static_cast<CK_ULONG>(data.size()), signature, &size) == CKR_OK;
}

bool signOnce(Token& t, bool bridged) {
  unsigned char signature[256];
  return sign(t, bridged, signature);
}

bool verifyOnce(Token& t, bool bridged) {
  if (bridged) {
    keystore::BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
    return keystore::NCryptVerifySignature(t.rsa, &sha256, gHash, 32, t.bridgedSignature, 256,
                                           NCRYPT_PAD_PKCS1_FLAG) == 0;
  }
  std::vector<unsigned char> data = signedData();
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  return t.f->C_VerifyInit(t.session, &mechanism, t.rsaPublic) == CKR_OK &&
         t.f->C_Verify(t.session, data.data(), static_cast<CK_ULONG>(data.size()), t.directSignature, 256) == CKR_OK;
}

bool encrypt(Token& t, bool bridged, unsigned char* cipher) {
  if (bridged) {
    keystore::BCRYPT_OAEP_PADDING_INFO sha1{L"SHA1", nullptr, 0};
    DWORD size = 0;
    return keystore::NCryptEncrypt(t.rsa, gPlain, 12, &sha1, cipher, 256, &size, NCRYPT_PAD_OAEP_FLAG) == 0;
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &gOaep, sizeof gOaep};
  CK_ULONG size = 256;
  return t.f->C_EncryptInit(t.session, &mechanism, t.rsaPublic) == CKR_OK &&
         t.f->C_Encrypt(t.session, gPlain, 12, cipher, &size) == CKR_OK;
}

bool encryptOnce(Token& t, bool bridged) {
  unsigned char cipher[256];
  return encrypt(t, bridged, cipher);
}

bool decryptOnce(Token& t, bool bridged) {
  unsigned char plain[256];
  if (bridged) {
    keystore::BCRYPT_OAEP_PADDING_INFO sha1{L"SHA1", nullptr, 0};
    DWORD size = 0;
    return keystore::NCryptDecrypt(t.rsa, t.bridgedCipher, 256, &sha1, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG) == 0;
  }
  CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &gOaep, sizeof gOaep};
  CK_ULONG size = 256;
  return t.f->C_DecryptInit(t.session, &mechanism, t.rsaPrivate) == CKR_OK &&
         t.f->C_Decrypt(t.session, t.directCipher, 256, plain, &size) == CKR_OK;
}

// Derivation: a P-256 ECDH secret of the key and its own public half, made
// and destroyed.
bool deriveOnce(Token& t, bool bridged) {
  if (bridged) {
    NCRYPT_SECRET_HANDLE secret = 0;
    return keystore::NCryptSecretAgreement(t.ecdh, t.ecdh, &secret, 0) == 0 &&
           keystore::NCryptFreeObject(secret) == ERROR_SUCCESS;
  }
  CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(t.ecPoint.size()), t.ecPoint.data()};
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
  CK_OBJECT_CLASS type = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG length = 32;
  CK_ATTRIBUTE secretTemplate[] = {{CKA_CLASS, &type, sizeof type}, {CKA_KEY_TYPE, &generic, sizeof generic},
                                   {CKA_TOKEN, &no, 1},             {CKA_SENSITIVE, &yes, 1},
                                   {CKA_EXTRACTABLE, &no, 1},       {CKA_VALUE_LEN, &length, sizeof length}};
  CK_OBJECT_HANDLE secret = 0;
  return t.f->C_DeriveKey(t.session, &mechanism, t.ecPrivate, secretTemplate, 6, &secret) == CKR_OK &&
         t.f->C_DestroyObject(t.session, secret) == CKR_OK;
}

using Once = bool (*)(Token&, bool);

// Reporter prints Google Benchmark's lines and keeps two aggregates of each
// benchmark's repetitions: the smallest, the one least disturbed by the
// machine, and the median.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed = true;
        continue;
      }
      if (run.run_type != Run::RT_Aggregate) continue;
      if (run.aggregate_name == "min") smallest[run.run_name.function_name] = run.GetAdjustedRealTime();
      if (run.aggregate_name == "median") median[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  bool failed = false;
  std::map<std::string, double> smallest, median;
};

}  // namespace

struct Pair {
  const char* name;
  Once once;
  int iterations;  // of a Google Benchmark repetition; 0: as many as it chooses
  int rounds;      // of the paired measurement
};

// RSA key generation takes tenths of a second, with a wide spread: fixed,
// small counts keep the run short.
const Pair kPairs[] = {
    {"KeyPairP256", keyPairP256, 0, 400}, {"KeyPairRsa2048", keyPairRsa2048, 10, 40}, {"Sign", signOnce, 0, 200},
    {"Verify", verifyOnce, 0, 2000},      {"Encrypt", encryptOnce, 0, 2000},           {"Decrypt", decryptOnce, 0, 200},
    {"DeriveP256", deriveOnce, 0, 400},
};

double percent(double bridge, double direct) { return 100.0 * (bridge - direct) / direct; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Paired is the paired measurement of one operation: the two sides timed one
// call at a time, by turns (each side first in every other round), so that
// whatever else the machine does in a moment falls on both. Its figure is
// the median of the rounds' differences against the median direct call.
struct Paired {
  double bridge = 0, direct = 0, difference = 0;
  bool ok = true;
};

Paired measurePaired(Token& t, const Pair& pair, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> bridged, direct, differences;
  Paired result;
  for (int round = 0; round < rounds && result.ok; ++round) {
    double times[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const bool side = (round + turn) % 2 == 0;  // true: bridged
      const auto start = Clock::now();
      result.ok = result.ok && pair.once(t, side);
      times[side ? 0 : 1] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    bridged.push_back(times[0]);
    direct.push_back(times[1]);
    differences.push_back(times[0] - times[1]);
  }
  result.bridge = median(bridged);
  result.direct = median(direct);
  result.difference = median(differences);
  return result;
}

int main(int argc, char** argv) {
  // --brief, a short run for the test command: three repetitions of 0.05 s
  // (two RSA key pairs each), a twentieth of the paired rounds. Otherwise ten
  // repetitions. Both interleaved at random, so that drift of the machine
  // falls on both sides alike.
  // --paired-scale=N multiplies the paired rounds (RSA key generation wants
  // hundreds for its spread).
  bool brief = false;
  int scale = 1;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
    } else if (std::strncmp(argv[i], "--paired-scale=", 15) == 0) {
      scale = std::atoi(argv[i] + 15);
      if (scale < 1 || scale > 1000) {
        std::fprintf(stderr, "pkcs11_bench: --paired-scale takes 1 to 1000: %s\n", argv[i]);
        return 1;
      }
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string repetitions = brief ? "--benchmark_repetitions=3" : "--benchmark_repetitions=10";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_display_aggregates_only=true";
  std::string minTime = "--benchmark_min_time=0.05";
  args.insert(args.begin() + 1, {repetitions.data(), interleave.data(), aggregates.data()});
  if (brief) args.insert(args.begin() + 1, minTime.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  for (const Pair& pair : kPairs) {
    for (const bool bridged : {true, false}) {
      const std::string name = std::string(pair.name) + (bridged ? "/Bridge" : "/Direct");
      const Once once = pair.once;
      benchmark::internal::Benchmark* b =
          benchmark::RegisterBenchmark(name.c_str(), [once, bridged](benchmark::State& state) {
            if (!token().ready) {
              state.SkipWithError("the SoftHSM2 token could not be brought up");
              return;
            }
            for (auto _ : state) {
              if (!once(token(), bridged)) state.SkipWithError("a call failed");
            }
          });
      b->Unit(benchmark::kMicrosecond);
      b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
      if (pair.iterations != 0) b->Iterations(brief ? 2 : pair.iterations);
    }
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-16s %12s %12s %9s   %12s %12s %9s\n", "operation", "bridge min", "direct min", "bridge +",
              "bridge med", "direct med", "bridge +");
  for (const Pair& pair : kPairs) {
    const std::string bridge = std::string(pair.name) + "/Bridge", direct = std::string(pair.name) + "/Direct";
    if (reporter.smallest.count(bridge) == 0 || reporter.smallest.count(direct) == 0) continue;
    const double bMin = reporter.smallest[bridge], dMin = reporter.smallest[direct];
    const double bMed = reporter.median[bridge], dMed = reporter.median[direct];
    std::printf("%-16s %9.1f us %9.1f us %8.1f%%   %9.1f us %9.1f us %8.1f%%\n", pair.name, bMin, dMin,
                percent(bMin, dMin), bMed, dMed, percent(bMed, dMed));
  }
  Token& t = token();
  bool measured = t.ready && !reporter.failed;
  if (t.ready) {
    std::printf("\npaired, by turns, median of each (bridge + : median difference against the direct median)\n");
    std::printf("%-16s %8s %12s %12s %9s\n", "operation", "rounds", "bridge", "direct", "bridge +");
    for (const Pair& pair : kPairs) {
      const int rounds = brief ? std::max(2, pair.rounds / 20) : pair.rounds * scale;
      const Paired paired = measurePaired(t, pair, rounds);
      measured = measured && paired.ok;
      std::printf("%-16s %8d %9.1f us %9.1f us %8.1f%%\n", pair.name, rounds, paired.bridge, paired.direct,
                  100.0 * paired.difference / paired.direct);
    }
  }
  if (t.provider != 0) {
    keystore::NCryptFreeObject(t.rsa);
    keystore::NCryptFreeObject(t.ecdh);
    keystore::NCryptFreeObject(t.provider);
  }
  if (t.f != nullptr && t.session != 0) t.f->C_CloseSession(t.session);
  if (!t.directory.empty()) {
    runFixture({"down", t.directory + "/tokens"});
    std::error_code ignored;
    std::filesystem::remove_all(t.directory, ignored);
  }
  benchmark::Shutdown();
  if (!measured) std::fprintf(stderr, "pkcs11_bench: FAILED: a benchmark could not measure\n");
  return measured ? 0 : 1;
}
