// pkcs11_bench: what the bridge costs. Each operation runs on a SoftHSM2
// token twice: through the seam (NCrypt...), and as the same PKCS#11 calls
// made directly on a session of the same token. Key pair generation (P-256
// and RSA-2048, session keys destroyed again), RSA-2048 PKCS#1 signing of a
// SHA-256 hash and its verification, RSA-2048 OAEP (SHA-1, no label, which
// the token does itself) encryption and decryption, and P-256 ECDH
// derivation of a session secret destroyed again. At the end the program
// prints, per operation, the bridge's time against the direct one (the
// smallest and the median of the repetitions); it ends with status 1 when a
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

bool generateDirect(Token& t, bool rsa, CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 2048;
  CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &no, 1}};
  std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1},
                                    {CKA_EXTRACTABLE, &no, 1}};
  if (rsa) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    pub.push_back({CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(kExponent), sizeof kExponent});
    pub.push_back({CKA_ENCRYPT, &yes, 1});
    pub.push_back({CKA_VERIFY, &yes, 1});
    priv.push_back({CKA_DECRYPT, &yes, 1});
    priv.push_back({CKA_SIGN, &yes, 1});
  } else {
    pub.push_back({CKA_EC_PARAMS, const_cast<unsigned char*>(kP256), sizeof kP256});
    priv.push_back({CKA_DERIVE, &yes, 1});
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
    if (!generateDirect(made, true, made.rsaPublic, made.rsaPrivate) ||
        !generateDirect(made, false, made.ecPublic, made.ecPrivate)) {
      return made;
    }
    std::vector<unsigned char> point(256);
    CK_ATTRIBUTE attribute{CKA_EC_POINT, point.data(), static_cast<CK_ULONG>(point.size())};
    if (made.f->C_GetAttributeValue(made.session, made.ecPublic, &attribute, 1) != CKR_OK) return made;
    // The DER OCTET STRING around the bare point: 0x04, its length, the point.
    made.ecPoint.assign(point.begin() + 2, point.begin() + static_cast<std::ptrdiff_t>(attribute.ulValueLen));
    made.ready = made.rsa != 0 && made.ecdh != 0;
    return made;
  }();
  return t;
}

bool ready(benchmark::State& state) {
  if (token().ready) return true;
  state.SkipWithError("the SoftHSM2 token could not be brought up");
  return false;
}

// Key pair generation: a session key pair, made and destroyed.
void keyPair(benchmark::State& state, bool bridged, bool rsa) {
  if (!ready(state)) return;
  Token& t = token();
  for (auto _ : state) {
    if (bridged) {
      const NCRYPT_KEY_HANDLE key = generateBridged(t, rsa ? L"RSA" : L"ECDSA_P256");
      if (key == 0) state.SkipWithError("generation failed");
      keystore::NCryptFreeObject(key);
    } else {
      CK_OBJECT_HANDLE pub = 0, priv = 0;
      if (!generateDirect(t, rsa, pub, priv)) state.SkipWithError("generation failed");
      t.f->C_DestroyObject(t.session, priv);
      t.f->C_DestroyObject(t.session, pub);
    }
  }
}

void KeyPairP256(benchmark::State& state, bool bridged) { keyPair(state, bridged, /*rsa=*/false); }
void KeyPairRsa2048(benchmark::State& state, bool bridged) { keyPair(state, bridged, /*rsa=*/true); }

// signedData is what PKCS#1 signs for the hash: its DigestInfo.
std::vector<unsigned char> signedData() {
  std::vector<unsigned char> data(sizeof kSha256Info + sizeof gHash);
  std::memcpy(data.data(), kSha256Info, sizeof kSha256Info);
  std::memcpy(data.data() + sizeof kSha256Info, gHash, sizeof gHash);
  return data;
}

void Sign(benchmark::State& state, bool bridged) {
  if (!ready(state)) return;
  Token& t = token();
  unsigned char signature[256];
  for (auto _ : state) {
    if (bridged) {
      keystore::BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
      DWORD size = 0;
      if (keystore::NCryptSignHash(t.rsa, &sha256, gHash, 32, signature, 256, &size, NCRYPT_PAD_PKCS1_FLAG) != 0) {
        state.SkipWithError("signing failed");
      }
    } else {
      std::vector<unsigned char> data = signedData();
      CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
      CK_ULONG size = 256;
      if (t.f->C_SignInit(t.session, &mechanism, t.rsaPrivate) != CKR_OK ||
          t.f->C_Sign(t.session, data.data(), static_cast<CK_ULONG>(data.size()), signature, &size) != CKR_OK) {
        state.SkipWithError("signing failed");
      }
    }
  }
}

void Verify(benchmark::State& state, bool bridged) {
  if (!ready(state)) return;
  Token& t = token();
  unsigned char bridgedSignature[256], directSignature[256];
  keystore::BCRYPT_PKCS1_PADDING_INFO sha256{L"SHA256"};
  DWORD size = 0;
  keystore::NCryptSignHash(t.rsa, &sha256, gHash, 32, bridgedSignature, 256, &size, NCRYPT_PAD_PKCS1_FLAG);
  std::vector<unsigned char> data = signedData();
  const CK_ULONG dataSize = static_cast<CK_ULONG>(data.size());
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG directSize = 256;
  t.f->C_SignInit(t.session, &mechanism, t.rsaPrivate);
  t.f->C_Sign(t.session, data.data(), dataSize, directSignature, &directSize);
  for (auto _ : state) {
    if (bridged) {
      if (keystore::NCryptVerifySignature(t.rsa, &sha256, gHash, 32, bridgedSignature, 256, NCRYPT_PAD_PKCS1_FLAG) !=
          0) {
        state.SkipWithError("verification failed");
      }
    } else {
      if (t.f->C_VerifyInit(t.session, &mechanism, t.rsaPublic) != CKR_OK ||
          t.f->C_Verify(t.session, data.data(), dataSize, directSignature, 256) != CKR_OK) {
        state.SkipWithError("verification failed");
      }
    }
  }
}

CK_RSA_PKCS_OAEP_PARAMS gOaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
unsigned char gPlain[12] = {'1', '2', '3', '4', 'T', 'E', 'S', 'T', '6', '7', '8', '9'};

void Encrypt(benchmark::State& state, bool bridged) {
  if (!ready(state)) return;
  Token& t = token();
  unsigned char cipher[256];
  for (auto _ : state) {
    if (bridged) {
      keystore::BCRYPT_OAEP_PADDING_INFO sha1{L"SHA1", nullptr, 0};
      DWORD size = 0;
      if (keystore::NCryptEncrypt(t.rsa, gPlain, 12, &sha1, cipher, 256, &size, NCRYPT_PAD_OAEP_FLAG) != 0) {
        state.SkipWithError("encryption failed");
      }
    } else {
      CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &gOaep, sizeof gOaep};
      CK_ULONG size = 256;
      if (t.f->C_EncryptInit(t.session, &mechanism, t.rsaPublic) != CKR_OK ||
          t.f->C_Encrypt(t.session, gPlain, 12, cipher, &size) != CKR_OK) {
        state.SkipWithError("encryption failed");
      }
    }
  }
}

void Decrypt(benchmark::State& state, bool bridged) {
  if (!ready(state)) return;
  Token& t = token();
  unsigned char bridgedCipher[256], directCipher[256], plain[256];
  keystore::BCRYPT_OAEP_PADDING_INFO sha1{L"SHA1", nullptr, 0};
  DWORD size = 0;
  keystore::NCryptEncrypt(t.rsa, gPlain, 12, &sha1, bridgedCipher, 256, &size, NCRYPT_PAD_OAEP_FLAG);
  CK_MECHANISM mechanism{CKM_RSA_PKCS_OAEP, &gOaep, sizeof gOaep};
  CK_ULONG directSize = 256;
  t.f->C_EncryptInit(t.session, &mechanism, t.rsaPublic);
  t.f->C_Encrypt(t.session, gPlain, 12, directCipher, &directSize);
  for (auto _ : state) {
    if (bridged) {
      if (keystore::NCryptDecrypt(t.rsa, bridgedCipher, 256, &sha1, plain, 256, &size, NCRYPT_PAD_OAEP_FLAG) != 0) {
        state.SkipWithError("decryption failed");
      }
    } else {
      CK_ULONG plainSize = 256;
      if (t.f->C_DecryptInit(t.session, &mechanism, t.rsaPrivate) != CKR_OK ||
          t.f->C_Decrypt(t.session, directCipher, 256, plain, &plainSize) != CKR_OK) {
        state.SkipWithError("decryption failed");
      }
    }
  }
}

// Derivation: a P-256 ECDH secret of the key and its own public half, made
// and destroyed.
void DeriveP256(benchmark::State& state, bool bridged) {
  if (!ready(state)) return;
  Token& t = token();
  for (auto _ : state) {
    if (bridged) {
      NCRYPT_SECRET_HANDLE secret = 0;
      if (keystore::NCryptSecretAgreement(t.ecdh, t.ecdh, &secret, 0) != 0) state.SkipWithError("derivation failed");
      keystore::NCryptFreeObject(secret);
    } else {
      CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(t.ecPoint.size()), t.ecPoint.data()};
      CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
      CK_OBJECT_CLASS type = CKO_SECRET_KEY;
      CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
      CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
      CK_ULONG length = 32;
      CK_ATTRIBUTE secretTemplate[] = {{CKA_CLASS, &type, sizeof type},      {CKA_KEY_TYPE, &generic, sizeof generic},
                                       {CKA_TOKEN, &no, 1},                  {CKA_SENSITIVE, &yes, 1},
                                       {CKA_EXTRACTABLE, &no, 1},            {CKA_VALUE_LEN, &length, sizeof length}};
      CK_OBJECT_HANDLE secret = 0;
      if (t.f->C_DeriveKey(t.session, &mechanism, t.ecPrivate, secretTemplate, 6, &secret) != CKR_OK) {
        state.SkipWithError("derivation failed");
      }
      t.f->C_DestroyObject(t.session, secret);
    }
  }
}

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

using Operation = void (*)(benchmark::State&, bool);

struct Pair {
  const char* name;
  Operation operation;
  int iterations;  // 0: as many as Google Benchmark chooses
};

// RSA key generation takes tenths of a second, with a wide spread: a fixed
// count keeps the run short.
const Pair kPairs[] = {
    {"KeyPairP256", KeyPairP256, 0}, {"KeyPairRsa2048", KeyPairRsa2048, 10}, {"Sign", Sign, 0},
    {"Verify", Verify, 0},           {"Encrypt", Encrypt, 0},                {"Decrypt", Decrypt, 0},
    {"DeriveP256", DeriveP256, 0},
};

double percent(double bridge, double direct) { return 100.0 * (bridge - direct) / direct; }

int main(int argc, char** argv) {
  // --brief, a short run for the test command: three repetitions of 0.05 s
  // (two RSA key pairs each). Otherwise ten repetitions. Both interleaved at
  // random, so that drift of the machine falls on both sides alike.
  bool brief = false;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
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
      const Operation operation = pair.operation;
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
          name.c_str(), [operation, bridged](benchmark::State& state) { operation(state, bridged); });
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
  const bool measured = t.ready && !reporter.failed;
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
