// pkcs11_listing_bench: what a key listing of a token costs per key, as the
// token fills. A SoftHSM2 token of the program's own is filled with RSA
// public keys (token objects, each with a label and a CKA_ID of its own, no
// private half, so that the listing shows every one) to 1,000, 10,000 and
// 100,000 keys in turn (--sizes=N,...; --brief: 500 and 5,000). At each size
// the whole listing is taken through the seam (NCryptEnumKeys until
// NTE_NO_MORE_ITEMS, on a provider opened once, as -listKey takes it), and
// the same work is done directly on a session of the token: the two
// searches and one reading per key of what the listing reads. It prints, per
// size, the median over the repetitions (--repetitions=N; default 5, brief
// 3) of each side's time for the whole listing and per key, and the bridge's
// time per key against its own at the smallest size: a flat cost per key
// shows a listing that grows as n log n at most. It ends with status 1 when
// a call fails or a listing misses keys; it judges no time.
//
// The token is brought up in a directory of its own under $VARNOK_BENCH_DIR,
// else /dev/shm where it can be written, else $TMPDIR, else /tmp, by
// scripts/token_fixture.sh, and removed at the end. SoftHSM2 writes each key
// to a file of its own and flushes it: on a disk 100,000 keys take a quarter
// of an hour to make, in memory a minute or two.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_token.h"
#include "keystore.h"
#include "module/p11.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<std::size_t> sizes{1000, 10000, 100000};
  int repetitions = 5;
};

bool parse(int argc, char** argv, Options& options) {
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--brief") {
      options.sizes = {500, 5000};
      if (!repetitionsGiven) options.repetitions = 3;
    } else if (arg.rfind("--sizes=", 0) == 0) {
      options.sizes.clear();
      std::size_t at = 8;
      while (at < arg.size()) {
        const std::size_t comma = arg.find(',', at);
        const std::string item = arg.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const unsigned long long size = std::strtoull(item.c_str(), nullptr, 10);
        if (size == 0) return false;
        options.sizes.push_back(static_cast<std::size_t>(size));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      std::sort(options.sizes.begin(), options.sizes.end());
    } else if (arg.rfind("--repetitions=", 0) == 0) {
      options.repetitions = std::atoi(arg.c_str() + 14);
      repetitionsGiven = true;
      if (options.repetitions < 1) return false;
    } else {
      return false;
    }
  }
  return !options.sizes.empty();
}

// Direct is the token as a direct PKCS#11 program sees it: a session of the
// module's own, logged in.
struct Direct {
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
};

bool openDirect(const bench::BenchToken& token, Direct& direct) {
  direct.f = p11_kit_module_load(token.module.c_str(), 0);
  if (direct.f == nullptr || p11_kit_module_initialize(direct.f) != CKR_OK) return false;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  if (direct.f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    if (direct.f->C_GetTokenInfo(slots[i], &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    if (direct.f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &direct.session) !=
        CKR_OK) {
      return false;
    }
    std::string pin = token.pin;
    const CK_RV login = direct.f->C_Login(direct.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                          static_cast<CK_ULONG>(pin.size()));
    return login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN;
  }
  return false;
}

// fill adds RSA public keys to the token until it holds size of them.
bool fill(Direct& direct, std::size_t& made, std::size_t size) {
  std::vector<unsigned char> modulus(256, 0xA5);
  modulus[0] = 0xC3;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  unsigned char exponent[] = {0x01, 0x00, 0x01};
  for (; made < size; ++made) {
    char label[32];
    const int labelSize = std::snprintf(label, sizeof label, "Listed %07zu", made);
    unsigned char id[8];
    for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(made >> (8 * (7 - i)));
    modulus.back() = static_cast<unsigned char>(made | 1);
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_LABEL, label, static_cast<CK_ULONG>(labelSize)},
        {CKA_ID, id, sizeof id},
        {CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
    };
    CK_OBJECT_HANDLE object = 0;
    if (direct.f->C_CreateObject(direct.session, attributes, sizeof attributes / sizeof attributes[0], &object) !=
        CKR_OK) {
      return false;
    }
  }
  return true;
}

// listBridged lists the provider's keys through the seam: how many.
bool listBridged(keystore::NCRYPT_PROV_HANDLE provider, std::size_t& listed) {
  listed = 0;
  void* state = nullptr;
  for (;;) {
    keystore::NCryptKeyName* key = nullptr;
    const keystore::SECURITY_STATUS status = keystore::NCryptEnumKeys(provider, nullptr, &key, &state, 0);
    if (key != nullptr) keystore::NCryptFreeBuffer(key);
    if (status == NTE_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      std::fprintf(stderr, "NCryptEnumKeys failed: 0x%08x\n", static_cast<unsigned>(status));
      if (state != nullptr) keystore::NCryptFreeBuffer(state);
      return false;
    }
    ++listed;
  }
  if (state != nullptr) keystore::NCryptFreeBuffer(state);
  return true;
}

// listDirect does the listing's token work directly: a search for the
// stored private keys and one for the public keys, and one reading of each
// key found of the attributes the listing reads.
bool listDirect(Direct& direct, std::size_t& listed) {
  listed = 0;
  for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_TOKEN, &yes, sizeof yes}};
    if (direct.f->C_FindObjectsInit(direct.session, match, 2) != CKR_OK) return false;
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[64];
    for (;;) {
      CK_ULONG count = 0;
      if (direct.f->C_FindObjects(direct.session, batch, 64, &count) != CKR_OK) return false;
      if (count == 0) break;
      found.insert(found.end(), batch, batch + count);
    }
    if (direct.f->C_FindObjectsFinal(direct.session) != CKR_OK) return false;
    for (CK_OBJECT_HANDLE object : found) {
      CK_ULONG type = 0;
      CK_BBOOL derive = 0, sign = 0, token = 0;
      CK_OBJECT_CLASS readClass = 0;
      unsigned char label[1024], id[1024], params[1024];
      CK_ATTRIBUTE read[] = {{CKA_KEY_TYPE, &type, sizeof type},  {CKA_LABEL, label, sizeof label},
                             {CKA_ID, id, sizeof id},             {CKA_EC_PARAMS, params, sizeof params},
                             {CKA_DERIVE, &derive, sizeof derive}, {CKA_SIGN, &sign, sizeof sign},
                             {CKA_CLASS, &readClass, sizeof readClass}, {CKA_TOKEN, &token, sizeof token}};
      const CK_RV rv = direct.f->C_GetAttributeValue(direct.session, object, read, sizeof read / sizeof read[0]);
      if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) return false;
      ++listed;
    }
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename List>
bool timeListing(int repetitions, std::size_t expected, List list, double& seconds) {
  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    std::size_t listed = 0;
    const Clock::time_point start = Clock::now();
    if (!list(listed)) return false;
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (listed != expected) {
      std::fprintf(stderr, "the listing gave %zu keys of %zu\n", listed, expected);
      return false;
    }
  }
  seconds = median(times);
  return true;
}

int run(const Options& options, bench::BenchToken& token) {
  if (!token.up()) {
    std::fprintf(stderr, "the token could not be brought up\n");
    return 1;
  }
  Direct direct;
  if (!openDirect(token, direct)) {
    std::fprintf(stderr, "the token could not be opened directly\n");
    return 1;
  }
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  const std::string uri = token.uri();
  const std::wstring wide(uri.begin(), uri.end());
  if (keystore::NCryptOpenStorageProvider(&provider, wide.c_str(), 0) != ERROR_SUCCESS) {
    std::fprintf(stderr, "the token could not be opened through the seam\n");
    return 1;
  }
  std::printf("pkcs11_listing_bench: the whole key listing of a SoftHSM2 token, median of %d\n\n",
              options.repetitions);
  std::printf("%10s %14s %14s %14s %14s %12s\n", "keys", "bridge", "bridge/key", "direct", "direct/key",
              "per key x");
  std::size_t made = 0;
  double firstPerKey = 0;
  for (std::size_t size : options.sizes) {
    if (!fill(direct, made, size)) {
      std::fprintf(stderr, "the token could not be filled to %zu keys\n", size);
      return 1;
    }
    double bridged = 0, straight = 0;
    if (!timeListing(options.repetitions, size, [&](std::size_t& listed) { return listBridged(provider, listed); },
                     bridged) ||
        !timeListing(options.repetitions, size, [&](std::size_t& listed) { return listDirect(direct, listed); },
                     straight)) {
      return 1;
    }
    const double perKey = bridged / static_cast<double>(size);
    if (firstPerKey == 0) firstPerKey = perKey;
    std::printf("%10zu %12.3f s %11.2f us %12.3f s %11.2f us %12.2f\n", size, bridged, perKey * 1e6, straight,
                straight / static_cast<double>(size) * 1e6, perKey / firstPerKey);
    std::fflush(stdout);
  }
  keystore::NCryptFreeObject(provider);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: pkcs11_listing_bench [--brief] [--sizes=N,...] [--repetitions=N]\n");
    return 1;
  }
  const char* root = std::getenv("VARNOK_BENCH_DIR");
  if ((root == nullptr || *root == 0) && access("/dev/shm", W_OK) == 0) setenv("VARNOK_BENCH_DIR", "/dev/shm", 1);
  bench::BenchToken token;
  const int status = run(options, token);
  token.down();
  return status;
}
