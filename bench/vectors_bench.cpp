// vectors_bench: what the seam and the reading of the files add to a run of
// the conformance vectors on the built-in store.
//
// Each file of the shipped selection runs twice:
//   through Varnok: its text read from disk, parsed and checked
//     (vector_file.h), each vector through the seam's functions against the
//     built-in store and judged (runner.h), as "--vectors" runs it;
//   straight on OpenSSL: from the vectors already read, each key built with
//     EVP_PKEY_fromdata and checked much as the store checks what it imports
//     (OpenSSL's public check of an RSA public key, the counterpart of the
//     store's verdict on a modulus; a public curve point by its decoding
//     alone, as the store; its pairwise check of a curve key pair; an RSA
//     private key not at all, for OpenSSL has nothing as cheap as the
//     store's check of its consistency), each operation made with
//     EVP_PKEY_* and its output compared. The host's part (hashes, an ECDH key's public point, an RSA
//     key's primes) is the same code on both sides.
// It prints, per family and in all, the median over the repetitions of each
// side's time (the two sides by turns, so that a busy machine moves both),
// and the overhead: Varnok's time over OpenSSL's, minus one. It ends with
// status 1 when a side cannot run a file, or when the two sides do not
// agree on a vector's verdict; no time is judged.
//
//   vectors_bench [--brief] [--repetitions=N]
// --brief runs one repetition of the files of 2048-bit keys and P-256.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "host_crypto.h"
#include "keystore.h"
#include "locate.h"
#include "openssl_keys.h"
#include "openssl_owners.h"
#include "runner.h"
#include "vector_file.h"
#include "vectors_item.h"

namespace {

namespace fs = std::filesystem;
using vectors::Bytes;
using vectors::Expected;
using vectors::Family;

using Pkey = base::PkeyPtr;
using Ctx = base::PkeyCtxPtr;
using Bn = base::BignumPtr;

Bn bn(const Bytes& bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

const char* groupName(vectors::Curve curve) {
  switch (curve) {
    case vectors::Curve::P256: return "P-256";
    case vectors::Curve::P384: return "P-384";
    case vectors::Curve::P521: break;
  }
  return "P-521";
}

const EVP_MD* mdOf(vectors::Hash hash) {
  switch (hash) {
    case vectors::Hash::Sha1: return EVP_sha1();
    case vectors::Hash::Sha256: return EVP_sha256();
    case vectors::Hash::Sha384: return EVP_sha384();
    case vectors::Hash::Sha512: break;
  }
  return EVP_sha512();
}

// check: the pairwise check of a key pair, else the public check.
bool check(EVP_PKEY* pkey, bool pairwise) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return false;
  return (pairwise ? EVP_PKEY_pairwise_check(ctx.get()) : EVP_PKEY_public_check(ctx.get())) == 1;
}

Pkey rsaKey(const vectors::RsaKey& key, bool withPrivate) {
  base::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  Bn n = bn(key.n), e = bn(key.e), d = bn(key.d), p = bn(key.p), q = bn(key.q), dp = bn(key.dp), dq = bn(key.dq),
     qinv = bn(key.qinv);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  if (withPrivate) {
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  }
  Pkey pkey = base::keyFromParams("RSA", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  // A private key goes unchecked: OpenSSL has nothing like the store's
  // cheap check of its consistency, only the pairwise check, which costs
  // more than all the key's vectors. So this side does less than the store.
  if (pkey && !withPrivate && !check(pkey.get(), false)) return nullptr;
  return pkey;
}

Pkey ecKey(vectors::Curve curve, const Bytes& x, const Bytes& y, const Bytes* d) {
  base::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  Bn scalar = d != nullptr ? bn(*d) : nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (scalar) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get());
  Pkey pkey = base::keyFromParams("EC", d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
  // Decoding a public point refuses one off the curve or beyond the field,
  // as the store's import does; its curves have cofactor 1, so no check
  // refuses more.
  if (pkey && d != nullptr && !check(pkey.get(), true)) return nullptr;
  return pkey;
}

// The straight side's answer to one vector: did the calls succeed, and was
// the output right.
struct Answer {
  bool succeeded = false;
  bool outputRight = true;
};

bool agreed(Expected expected, const Answer& a) {
  switch (expected) {
    case Expected::Valid: return a.succeeded && a.outputRight;
    case Expected::Invalid: return !a.succeeded;
    case Expected::Acceptable: break;
  }
  return !a.succeeded || a.outputRight;
}

Answer verify(EVP_PKEY* pkey, Family family, const vectors::Group& group, const vectors::Vector& v) {
  Bytes hash;
  vectors::host::digest(group.hash, v.message(), hash);
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return {};
  const unsigned char* sig = v.signature().data();
  if (family == Family::EcdsaVerify) {
    const std::size_t half = vectors::curveSize(group.curve);
    if (v.signature().size() != 2 * half) return {};
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig, static_cast<int>(half), nullptr), BN_bin2bn(sig + half, static_cast<int>(half), nullptr));
    unsigned char* der = nullptr;
    const int size = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    const bool ok = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(size), hash.data(), hash.size()) == 1;
    OPENSSL_free(der);
    return {ok, true};
  }
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), family == Family::RsaPssVerify ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), mdOf(group.hash));
  if (family == Family::RsaPssVerify) {
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mdOf(group.hash));
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(group.saltLength)) <= 0) return {};
  }
  return {EVP_PKEY_verify(ctx.get(), sig, v.signature().size(), hash.data(), hash.size()) == 1, true};
}

Answer sign(EVP_PKEY* pkey, const vectors::Group& group, const vectors::Vector& v) {
  Bytes hash;
  vectors::host::digest(group.hash, v.message(), hash);
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return {};
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), mdOf(group.hash));
  Bytes signature(static_cast<std::size_t>(EVP_PKEY_get_size(pkey)));
  std::size_t size = signature.size();
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, hash.data(), hash.size()) != 1) return {};
  signature.resize(size);
  return {true, vectors::ByteView(signature) == v.signature()};
}

Answer decrypt(EVP_PKEY* pkey, Family family, const vectors::Group& group, const vectors::Vector& v) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return {};
  if (v.ciphertext().size() != static_cast<std::size_t>(EVP_PKEY_get_size(pkey))) return {};
  if (family == Family::RsaOaepDecrypt) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), mdOf(group.hash));
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mdOf(group.hash));
    if (!v.label().empty()) {
      EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), OPENSSL_memdup(v.label().data(), v.label().size()),
                                       static_cast<int>(v.label().size()));
    }
  } else {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  }
  Bytes plaintext(v.ciphertext().size());
  std::size_t size = plaintext.size();
  if (EVP_PKEY_decrypt(ctx.get(), plaintext.data(), &size, v.ciphertext().data(), v.ciphertext().size()) != 1) return {};
  plaintext.resize(size);
  return {true, vectors::ByteView(plaintext) == v.message()};
}

Answer agree(const vectors::Group& group, const vectors::Vector& v) {
  const std::size_t size = vectors::curveSize(group.curve);
  Bytes x, y, d(size - v.privateKey().size(), 0);
  d.insert(d.end(), v.privateKey().begin(), v.privateKey().end());
  if (!vectors::host::publicPoint(group.curve, d, x, y)) return {};
  Pkey mine = ecKey(group.curve, x, y, &d);
  const unsigned char* point = v.peer().data() + 1;
  Pkey peer = ecKey(group.curve, Bytes(point, point + size), Bytes(point + size, point + 2 * size), nullptr);
  if (!mine || !peer) return {};
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0) return {};
  Bytes secret(size);
  std::size_t written = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &written) != 1) return {};
  secret.resize(written);
  return {true, vectors::ByteView(secret) == v.shared()};
}

// straight runs a file's applicable vectors on OpenSSL and gives the
// verdicts, in the file's order.
std::vector<bool> straight(const vectors::VectorFile& file) {
  std::vector<bool> verdicts;
  for (const vectors::Group& group : file.groups) {
    if (!group.notApplicable.empty()) continue;
    Pkey key;
    switch (file.family) {
      case Family::EcdsaVerify: key = ecKey(group.curve, group.x, group.y, nullptr); break;
      case Family::RsaPkcs1Verify:
      case Family::RsaPssVerify: key = rsaKey(group.rsa, false); break;
      case Family::RsaPkcs1Sign:
      case Family::RsaOaepDecrypt:
      case Family::RsaPkcs1Decrypt: {
        vectors::RsaKey full = group.rsa;
        if (vectors::host::completeRsaKey(full)) key = rsaKey(full, true);
        break;
      }
      case Family::Ecdh: break;
    }
    for (const vectors::Vector& v : group.vectors) {
      if (v.notApplicable != nullptr) continue;
      Answer answer;
      if (file.family == Family::Ecdh) {
        answer = agree(group, v);
      } else if (key) {
        switch (file.family) {
          case Family::RsaPkcs1Sign: answer = sign(key.get(), group, v); break;
          case Family::RsaOaepDecrypt:
          case Family::RsaPkcs1Decrypt: answer = decrypt(key.get(), file.family, group, v); break;
          default: answer = verify(key.get(), file.family, group, v); break;
        }
      }
      verdicts.push_back(agreed(v.expected, answer));
    }
  }
  return verdicts;
}

const char* familyName(Family family) {
  switch (family) {
    case Family::EcdsaVerify: return "ECDSA verify";
    case Family::Ecdh: return "ECDH";
    case Family::RsaPkcs1Verify: return "RSA PKCS#1 verify";
    case Family::RsaPkcs1Sign: return "RSA PKCS#1 sign";
    case Family::RsaPssVerify: return "RSA-PSS verify";
    case Family::RsaOaepDecrypt: return "RSA-OAEP decrypt";
    case Family::RsaPkcs1Decrypt: break;
  }
  return "RSA PKCS#1 decrypt";
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool briefFile(const std::string& name) {
  return name.find("2048") != std::string::npos || name.find("secp256r1_sha256") != std::string::npos ||
         name.find("ecdh_secp256r1") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  bool brief = false;
  int repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--brief") == 0) {
      brief = true;
      repetitions = 1;
    } else if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
      repetitions = std::max(1, std::atoi(argv[i] + 14));
    } else {
      std::fprintf(stderr, "usage: vectors_bench [--brief] [--repetitions=N]\n");
      return 2;
    }
  }
  // The store is asked for no named key; its home is a directory of ours
  // all the same, never the user's.
  const char* base = std::getenv("VARNOK_BENCH_DIR");
  if (base == nullptr) base = std::getenv("TMPDIR");
  std::string home = std::string(base != nullptr ? base : "/tmp") + "/varnok-vectors-bench.XXXXXX";
  if (mkdtemp(home.data()) == nullptr) return 1;
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  setenv("VARNOK_PKCS11_REGISTRY", home.c_str(), 1);

  std::vector<std::wstring> files;
  std::string error;
  const std::string selection = VARNOK_VECTORS;
  if (!vectors::findVectorFiles(std::wstring(selection.begin(), selection.end()), files, error)) {
    std::fprintf(stderr, "vectors_bench: %s\n", error.c_str());
    return 1;
  }
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  if (keystore::NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0) != 0) return 1;

  struct Row {
    std::vector<double> varnok, openssl;
    std::size_t vectors = 0;
  };
  std::map<std::string, Row> rows;
  std::vector<double> totalVarnok(static_cast<std::size_t>(repetitions), 0), totalOpenssl(totalVarnok);
  int failed = 0;
  for (const std::wstring& path : files) {
    const std::string name = vectors::fileName(path);
    if (brief && !briefFile(name)) continue;
    std::string text;
    vectors::VectorFile file;
    if (!vectors::readTextFile(path, vectors::kMaxFileBytes, text, error) || !vectors::readVectorFile(text, file, error)) {
      std::fprintf(stderr, "vectors_bench: %s: %s\n", name.c_str(), error.c_str());
      return 1;
    }
    Row& row = rows[familyName(file.family)];
    row.varnok.resize(static_cast<std::size_t>(repetitions), 0);
    row.openssl.resize(static_cast<std::size_t>(repetitions), 0);
    for (int r = 0; r < repetitions; ++r) {
      const auto start = std::chrono::steady_clock::now();
      std::string again;
      vectors::readTextFile(path, vectors::kMaxFileBytes, again, error);
      const vectors::FileResult result = vectors::runVectorText(provider, again, name);
      const auto middle = std::chrono::steady_clock::now();
      const std::vector<bool> verdicts = straight(file);
      const auto end = std::chrono::steady_clock::now();
      row.varnok[static_cast<std::size_t>(r)] += seconds(middle - start);
      row.openssl[static_cast<std::size_t>(r)] += seconds(end - middle);
      totalVarnok[static_cast<std::size_t>(r)] += seconds(middle - start);
      totalOpenssl[static_cast<std::size_t>(r)] += seconds(end - middle);
      // Both sides must have run the same vectors to the same verdicts.
      std::vector<bool> ours;
      for (const vectors::VectorResult& v : result.results) {
        if (v.outcome == vectors::Outcome::Agreed) ours.push_back(true);
        if (v.outcome == vectors::Outcome::Disagreed || v.outcome == vectors::Outcome::NotSupported) {
          ours.push_back(false);
        }
      }
      if (!result.error.empty() || ours != verdicts) {
        std::fprintf(stderr, "vectors_bench: %s: the two sides differ\n", name.c_str());
        ++failed;
      }
      if (r == 0) row.vectors += verdicts.size();
    }
  }
  keystore::NCryptFreeObject(provider);
  std::error_code ignored;
  fs::remove_all(home, ignored);

  std::printf("%-20s %8s %12s %12s %9s\n", "family", "vectors", "Varnok s", "OpenSSL s", "overhead");
  for (const auto& [family, row] : rows) {
    const double v = median(row.varnok), o = median(row.openssl);
    std::printf("%-20s %8zu %12.3f %12.3f %8.1f%%\n", family.c_str(), row.vectors, v, o, 100 * (v / o - 1));
  }
  std::size_t all = 0;
  for (const auto& entry : rows) all += entry.second.vectors;
  const double v = median(totalVarnok), o = median(totalOpenssl);
  std::printf("%-20s %8zu %12.3f %12.3f %8.1f%%\n", "all", all, v, o, 100 * (v / o - 1));
  std::printf("(median of %d repetitions, the two sides by turns, file by file)\n", repetitions);
  return failed == 0 ? 0 : 1;
}
