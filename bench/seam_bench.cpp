// seam_bench: the store through the seam's functions, as the program calls
// them: a whole key enumeration of a large store, opening a key with few and
// with many keys stored, opening a key against reading its file, and the
// store's own cost per persisted key.
//
// The large stores are copies, under other names, of one key that the store
// itself created through the seam, so every file is one that the store wrote
// and can open.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_main.h"
#include "bench_store.h"
#include "disk_store.h"
#include "keystore.h"
#include "openssl_owners.h"

namespace {

using keystore::DWORD;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCryptKeyName;
using keystore::SECURITY_STATUS;
using keystore::soft::DiskStore;
using keystore::soft::StoredKey;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Provider holds a provider handle opened on the store of one data home.
class Provider {
 public:
  explicit Provider(const std::string& dataHome) {
    ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    status_ = keystore::NCryptOpenStorageProvider(&handle_, MS_KEY_STORAGE_PROVIDER, /*dwFlags=*/0);
  }
  ~Provider() {
    if (status_ == ERROR_SUCCESS) keystore::NCryptFreeObject(handle_);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  bool ok() const { return status_ == ERROR_SUCCESS; }
  NCRYPT_PROV_HANDLE get() const { return handle_; }

 private:
  NCRYPT_PROV_HANDLE handle_ = 0;
  SECURITY_STATUS status_ = NTE_FAIL;
};

// seamModel: an RSA key as the store writes it, created and finalized through
// the seam once; nullptr when the seam cannot do that.
const StoredKey* seamModel() {
  static const std::unique_ptr<StoredKey> model = []() -> std::unique_ptr<StoredKey> {
    const std::string dataHome = bench::benchRoot() + "/model";
    Provider provider(dataHome);
    if (!provider.ok()) return nullptr;
    NCRYPT_KEY_HANDLE key = 0;
    if (keystore::NCryptCreatePersistedKey(provider.get(), &key, L"RSA", L"BENCH_MODEL", /*dwLegacyKeySpec=*/0,
                                           /*dwFlags=*/0) != ERROR_SUCCESS) {
      return nullptr;
    }
    const bool finalized = keystore::NCryptFinalizeKey(key, /*dwFlags=*/0) == ERROR_SUCCESS;
    keystore::NCryptFreeObject(key);
    auto stored = std::make_unique<StoredKey>();
    if (!finalized || DiskStore(dataHome + "/varnok/keys").load(L"BENCH_MODEL", *stored) != ERROR_SUCCESS) {
      return nullptr;
    }
    return stored;
  }();
  return model.get();
}

// A store of state.range(0) keys for the seam, or an empty string.
std::string seamStore(benchmark::State& state) {
  const StoredKey* model = seamModel();
  if (model == nullptr) {
    state.SkipWithError("the seam cannot create and finalize a persisted RSA key");
    return {};
  }
  const std::string directory = bench::filledStore("seam", static_cast<std::size_t>(state.range(0)), *model);
  if (directory.empty()) state.SkipWithError("could not fill the store");
  return directory;
}

// A whole enumeration per iteration. first_call_ms is the first call (it takes
// the snapshot); next_call_us the mean of each later call, which must not grow
// with the store.
void BM_SeamEnumKeys(benchmark::State& state) {
  const std::string directory = seamStore(state);
  if (directory.empty()) return;
  Provider provider(bench::dataHomeOf(directory));
  if (!provider.ok()) return state.SkipWithError("NCryptOpenStorageProvider failed");
  const auto count = static_cast<std::size_t>(state.range(0));
  double first = 0;
  double later = 0;
  for (auto _ : state) {
    void* enumState = nullptr;
    std::size_t seen = 0;
    SECURITY_STATUS s = ERROR_SUCCESS;
    for (;;) {
      NCryptKeyName* keyName = nullptr;
      const Clock::time_point start = Clock::now();
      s = keystore::NCryptEnumKeys(provider.get(), /*pszScope=*/nullptr, &keyName, &enumState, /*dwFlags=*/0);
      const double took = seconds(Clock::now() - start);
      (seen == 0 ? first : later) += took;
      if (s != ERROR_SUCCESS) break;
      keystore::NCryptFreeBuffer(keyName);
      ++seen;
    }
    if (enumState != nullptr) keystore::NCryptFreeBuffer(enumState);
    if (s != NTE_NO_MORE_ITEMS || seen != count) return state.SkipWithError("enumeration did not list every key");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["first_call_ms"] = first / n * 1e3;
  state.counters["next_call_us"] = later / (n * static_cast<double>(count)) * 1e6;
}

// NCryptOpenKey and NCryptFreeObject of one stored key: the same with 10 keys
// stored as with the large store.
void BM_SeamOpenKey(benchmark::State& state) {
  const std::string directory = seamStore(state);
  if (directory.empty()) return;
  Provider provider(bench::dataHomeOf(directory));
  if (!provider.ok()) return state.SkipWithError("NCryptOpenStorageProvider failed");
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < count; i += count / 10 + 1) names.push_back(bench::keyName(i));
  std::size_t next = 0;
  for (auto _ : state) {
    NCRYPT_KEY_HANDLE key = 0;
    if (keystore::NCryptOpenKey(provider.get(), &key, names[next].c_str(), /*dwLegacyKeySpec=*/0, /*dwFlags=*/0) !=
        ERROR_SUCCESS) {
      return state.SkipWithError("NCryptOpenKey failed");
    }
    keystore::NCryptFreeObject(key);
    next = (next + 1) % names.size();
  }
}

// NCryptOpenKey and NCryptFreeObject of one stored key (argument 1),
// against reading and checking the same key's file (argument 0,
// DiskStore::load). The key is one that the store made through the seam:
// RSA-2048 or P-256. Opening a key must cost little more than reading its
// file: at most three times as much, a ratio that registerAll claims.
constexpr std::int64_t kFileRead = 0;
constexpr std::int64_t kOpenKey = 1;

void BM_SeamOpenKeyAgainstFileRead(benchmark::State& state, const wchar_t* algorithm, const char* tag) {
  const std::string dataHome = bench::benchRoot() + "/open-" + tag;
  Provider provider(dataHome);
  if (!provider.ok()) return state.SkipWithError("NCryptOpenStorageProvider failed");
  const wchar_t kName[] = L"BENCH_OPEN";
  NCRYPT_KEY_HANDLE key = 0;
  if (keystore::NCryptCreatePersistedKey(provider.get(), &key, algorithm, kName, /*dwLegacyKeySpec=*/0,
                                         NCRYPT_OVERWRITE_KEY_FLAG) != ERROR_SUCCESS) {
    return state.SkipWithError("NCryptCreatePersistedKey failed");
  }
  const bool finalized = keystore::NCryptFinalizeKey(key, /*dwFlags=*/0) == ERROR_SUCCESS;
  keystore::NCryptFreeObject(key);
  if (!finalized) return state.SkipWithError("NCryptFinalizeKey failed");
  DiskStore disk(dataHome + "/varnok/keys");
  StoredKey stored;
  for (auto _ : state) {
    if (state.range(0) == kFileRead) {
      if (disk.load(kName, stored) != ERROR_SUCCESS) return state.SkipWithError("the key file could not be read");
      continue;
    }
    if (keystore::NCryptOpenKey(provider.get(), &key, kName, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0) != ERROR_SUCCESS) {
      return state.SkipWithError("NCryptOpenKey failed");
    }
    keystore::NCryptFreeObject(key);
  }
}


bool opensslGenerate(unsigned bits) {
  base::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
                  EVP_PKEY_generate(ctx.get(), &raw) == 1;
  base::PkeyPtr key(raw);
  return ok;
}

// The store's own cost per persisted key: NCryptCreatePersistedKey,
// NCryptSetProperty("Length"), NCryptFinalizeKey and NCryptDeleteKey of an
// RSA key of state.range(0) bits, minus OpenSSL generating a key of that size
// alone, interleaved so that both see the same machine. Key generation time
// varies widely (a random prime search), so the difference is a mean over
// many keys; store_ms is the figure. 512 and 1024 bits only: at 2048 bits a
// generation takes some 230 ms here with a spread of the same order, which
// buries a cost of a millisecond or two under noise in any run of sensible
// length; the store's own work hardly depends on the key's size.
void BM_SeamPersistedKeyCost(benchmark::State& state) {
  const std::string dataHome = bench::benchRoot() + "/persist";
  Provider provider(dataHome);
  if (!provider.ok()) return state.SkipWithError("NCryptOpenStorageProvider failed");
  const auto bits = static_cast<DWORD>(state.range(0));
  double seam = 0;
  double generate = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    NCRYPT_KEY_HANDLE key = 0;
    if (keystore::NCryptCreatePersistedKey(provider.get(), &key, L"RSA", L"TEST_RSA", /*dwLegacyKeySpec=*/0,
                                           /*dwFlags=*/0) != ERROR_SUCCESS) {
      return state.SkipWithError("NCryptCreatePersistedKey failed");
    }
    DWORD length = bits;
    const bool done =
        keystore::NCryptSetProperty(key, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<keystore::PBYTE>(&length),
                                    sizeof(length), /*dwFlags=*/0) == ERROR_SUCCESS &&
        keystore::NCryptFinalizeKey(key, /*dwFlags=*/0) == ERROR_SUCCESS &&
        keystore::NCryptDeleteKey(key, /*dwFlags=*/0) == ERROR_SUCCESS;
    keystore::NCryptFreeObject(key);  // answers NTE_INVALID_HANDLE after a deletion, as on the platform
    seam += seconds(Clock::now() - start);
    if (!done) return state.SkipWithError("the key could not be made, finalized and deleted");
    start = Clock::now();
    if (!opensslGenerate(bits)) return state.SkipWithError("OpenSSL could not generate the key");
    generate += seconds(Clock::now() - start);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["seam_ms"] = seam / n * 1e3;
  state.counters["openssl_ms"] = generate / n * 1e3;
  state.counters["store_ms"] = (seam - generate) / n * 1e3;
}
std::vector<bench::Growth> registerAll(const bench::Scale& scale) {
  const std::int64_t large = scale.largeStore;
  const std::int64_t small = scale.smallStore();
  benchmark::RegisterBenchmark("BM_SeamEnumKeys", BM_SeamEnumKeys)
      ->Arg(small)
      ->Arg(large)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SeamOpenKey", BM_SeamOpenKey)->Arg(10)->Arg(large)->Unit(benchmark::kMicrosecond);
  for (const auto& [name, algorithm, tag] : {std::tuple{"BM_SeamOpenKeyRsa2048AgainstFileRead", L"RSA", "rsa2048"},
                                              std::tuple{"BM_SeamOpenKeyP256AgainstFileRead", L"ECDSA_P256", "p256"}}) {
    benchmark::RegisterBenchmark(name, BM_SeamOpenKeyAgainstFileRead, algorithm, tag)
        ->Arg(kFileRead)
        ->Arg(kOpenKey)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_SeamPersistedKeyCost", BM_SeamPersistedKeyCost)
      ->Arg(512)
      ->Iterations(scale.iterations(400))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SeamPersistedKeyCost", BM_SeamPersistedKeyCost)
      ->Arg(1024)
      ->Iterations(scale.iterations(200))
      ->Unit(benchmark::kMillisecond);
  // The calls after the first of an enumeration, and the opening of a key,
  // cost the same however many keys the store holds: a cost that grew with
  // the store would show as a ratio near the ratio of the sizes (10 or more).
  // Opening a key costs at most three times reading and checking its file
  // (argument 1 against argument 0).
  return {
      {"BM_SeamEnumKeys", "next_call_us", small, large, 3.0},
      {"BM_SeamOpenKey", "", 10, large, 3.0},
      {"BM_SeamOpenKeyRsa2048AgainstFileRead", "", kFileRead, kOpenKey, 3.0},
      {"BM_SeamOpenKeyP256AgainstFileRead", "", kFileRead, kOpenKey, 3.0},
  };
}

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarks(argc, argv, registerAll); }
