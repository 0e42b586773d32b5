// The key's numbers in key files of version 2 (keystore/soft/key_material.h):
// the store writes them, opening checks them, and a key whose numbers are
// not one key of its algorithm does not open.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_store.h"
#include "keystore.h"
#include "store_support.h"

namespace {

using namespace keystore;
using keystore::soft::DiskStore;
using keystore::soft::StoredKey;
using store_testing::Bytes;
using store_testing::setDword;
using store_testing::StoreTest;

// Material is version 2 material taken apart, by the layout written out here
// on its own: u32 kind, then fields of u32 length and bytes.
struct Material {
  std::uint32_t kind = 0;
  std::vector<Bytes> fields;
};

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

template <typename Container>
Material split(const Container& bytes) {
  Material m;
  m.kind = le32(bytes.data());
  for (std::size_t at = 4; at + 4 <= bytes.size();) {
    const std::uint32_t length = le32(bytes.data() + at);
    m.fields.emplace_back(bytes.begin() + static_cast<long>(at) + 4,
                          bytes.begin() + static_cast<long>(at + 4 + length));
    at += 4 + length;
  }
  return m;
}

Bytes join(const Material& m) {
  Bytes out;
  putLe32(out, m.kind);
  for (const Bytes& f : m.fields) {
    putLe32(out, static_cast<std::uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class MaterialTest : public StoreTest {
 protected:
  DiskStore disk() {
    std::string directory;
    EXPECT_EQ(DiskStore::locate(directory), ERROR_SUCCESS);
    return DiskStore(directory);
  }
  // storedRecord makes a key of the algorithm through the seam and gives its
  // key file's record.
  StoredKey storedRecord(const wchar_t* algorithm, const wchar_t* name, DWORD length = 0) {
    NCryptFreeObject(create(algorithm, name, length, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG));
    StoredKey record;
    EXPECT_EQ(disk().load(name, record), ERROR_SUCCESS);
    return record;
  }
};

// A key the store makes is written with its numbers, in the layout above:
// for a private RSA key n, e, d, p, q and the three CRT values.
TEST_F(MaterialTest, KeysAreStoredAsTheirNumbers) {
  const struct {
    const wchar_t* algorithm;
    DWORD length;
    std::size_t fields;
    std::size_t firstField;  // the size of n, of the point, of p
  } cases[] = {
      {L"RSA", 1024, 8, 128},
      {L"ECDSA_P256", 0, 2, 65},
      {L"ECDH_P384", 0, 2, 97},
      {L"DH", 2048, 5, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.algorithm)));
    const StoredKey record = storedRecord(c.algorithm, L"Numbers", c.length);
    EXPECT_EQ(record.version, 2u);
    const Material m = split(record.material);
    EXPECT_EQ(m.kind, 1u);
    ASSERT_EQ(m.fields.size(), c.fields);
    EXPECT_EQ(join(m), Bytes(record.material.begin(), record.material.end()));
    EXPECT_EQ(m.fields[0].size(), c.firstField);
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptOpenKey(provider(), &key, L"Numbers", 0, 0), ERROR_SUCCESS);
    SECURITY_STATUS status = NTE_FAIL;
    if (c.length != 0) {
      EXPECT_EQ(dwordProperty(key, NCRYPT_LENGTH_PROPERTY, 0, &status), c.length);
    }
    if (std::wstring(c.algorithm) == L"DH" || std::wstring(c.algorithm) == L"ECDH_P384") {
      // The agreement keys work once opened: each agrees with itself.
      NCRYPT_SECRET_HANDLE secret = 0;
      EXPECT_EQ(NCryptSecretAgreement(key, key, &secret, 0), ERROR_SUCCESS);
      EXPECT_EQ(NCryptFreeObject(secret), ERROR_SUCCESS);
    }
    ASSERT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  }
}

// Numbers that are not one key of the algorithm: the file is whole, so the
// key is listed, but it does not open. Each case changes one thing of a real
// key's numbers.
struct BrokenCase {
  const char* what;
  std::function<void(Material&)> change;
};

// P-256's group order.
const char kP256Order[] = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST_F(MaterialTest, NumbersThatAreNoKeyDoNotOpen) {
  const auto minus = [](Bytes b, unsigned char v) {
    b.back() = static_cast<unsigned char>(b.back() - v);
    return b;
  };
  const BrokenCase rsa[] = {
      {"kind 2", [](Material& m) { m.kind = 2; }},
      {"a public key's kind", [](Material& m) { m.kind = 0; }},
      {"a field less", [](Material& m) { m.fields.pop_back(); }},
      {"a field more", [](Material& m) { m.fields.push_back({1}); }},
      {"n even", [](Material& m) { m.fields[0].back() ^= 1; }},
      {"e a leading zero byte", [](Material& m) { m.fields[1].insert(m.fields[1].begin(), 0); }},
      {"e = 1", [](Material& m) { m.fields[1] = {1}; }},
      {"e even", [](Material& m) { m.fields[1] = {1, 0, 0}; }},
      {"e = n", [](Material& m) { m.fields[1] = m.fields[0]; }},
      {"p q is not n", [&](Material& m) { m.fields[4] = minus(m.fields[4], 2); }},
      {"d = n", [](Material& m) { m.fields[2] = m.fields[0]; }},
      {"d mod (p-1) = p", [](Material& m) { m.fields[5] = m.fields[3]; }},
      {"q^-1 mod p = p", [](Material& m) { m.fields[7] = m.fields[3]; }},
      {"empty d", [](Material& m) { m.fields[2].clear(); }},
  };
  const BrokenCase ec[] = {
      {"the point off the curve", [](Material& m) { m.fields[0].back() ^= 1; }},
      {"a compressed point", [](Material& m) { m.fields[0] = Bytes(m.fields[0].begin(), m.fields[0].begin() + 33); m.fields[0][0] = 2; }},
      {"the point a byte short", [](Material& m) { m.fields[0].pop_back(); }},
      {"d = 0", [](Material& m) { m.fields[1] = Bytes(32, 0); }},
      {"d = the order", [](Material& m) { m.fields[1] = fromHex(kP256Order); }},
      {"d a byte short", [](Material& m) { m.fields[1].erase(m.fields[1].begin()); }},
  };
  const BrokenCase dh[] = {
      {"p even", [](Material& m) { m.fields[0].back() ^= 1; }},
      {"q = p", [](Material& m) { m.fields[1] = m.fields[0]; }},
      {"g = 1", [](Material& m) { m.fields[2] = {1}; }},
      {"g = p - 1", [&](Material& m) { m.fields[2] = minus(m.fields[0], 1); }},
      {"public value 1", [](Material& m) { m.fields[3] = {1}; }},
      {"private value p - 1", [&](Material& m) { m.fields[4] = minus(m.fields[0], 1); }},
  };
  const struct {
    const wchar_t* algorithm;
    DWORD length;
    const BrokenCase* begin;
    const BrokenCase* end;
  } families[] = {
      {L"RSA", 1024, std::begin(rsa), std::end(rsa)},
      {L"ECDSA_P256", 0, std::begin(ec), std::end(ec)},
      {L"DH", 2048, std::begin(dh), std::end(dh)},
  };
  for (const auto& family : families) {
    const StoredKey model = storedRecord(family.algorithm, L"Model", family.length);
    for (const BrokenCase* c = family.begin; c != family.end; ++c) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(family.algorithm)) + ": " + c->what);
      Material m = split(model.material);
      c->change(m);
      StoredKey broken = model;
      broken.name = L"Broken";
      const Bytes material = join(m);
      broken.material.assign(material.begin(), material.end());
      ASSERT_EQ(disk().create(broken, /*overwrite=*/true), ERROR_SUCCESS);
      NCRYPT_KEY_HANDLE key = 0;
      EXPECT_EQ(NCryptOpenKey(provider(), &key, L"Broken", 0, 0), NTE_BAD_DATA);
      EXPECT_EQ(key, 0u);
    }
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptOpenKey(provider(), &key, L"Model", 0, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  }
}

// An opened key builds its OpenSSL key at its first use; before that it can
// be rewritten (a persisted property) from its numbers alone, and the key
// that opens afterwards is the same one.
TEST_F(MaterialTest, AnOpenedKeyIsTheSameKeyBeforeAndAfterItsFirstUse) {
  const NCRYPT_KEY_HANDLE made = create(L"ECDSA_P384", L"Lazy", 0, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG);
  const Bytes blob = exportBlob(made, BCRYPT_ECCPRIVATE_BLOB);
  NCryptFreeObject(made);
  NCRYPT_KEY_HANDLE opened = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &opened, L"Lazy", 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(setDword(opened, NCRYPT_VERSION_PROPERTY, 7, NCRYPT_PERSIST_FLAG), ERROR_SUCCESS);
  EXPECT_EQ(exportBlob(opened, BCRYPT_ECCPRIVATE_BLOB), blob);
  NCryptFreeObject(opened);
  ASSERT_EQ(NCryptOpenKey(provider(), &opened, L"Lazy", 0, 0), ERROR_SUCCESS);
  SECURITY_STATUS status = NTE_FAIL;
  EXPECT_EQ(dwordProperty(opened, NCRYPT_VERSION_PROPERTY, NCRYPT_PERSIST_ONLY_FLAG, &status), 7u);
  EXPECT_EQ(exportBlob(opened, BCRYPT_ECCPRIVATE_BLOB), blob);
  unsigned char hash[48] = {9};
  unsigned char signature[96];
  DWORD size = 0;
  EXPECT_EQ(NCryptSignHash(opened, nullptr, hash, 48, signature, sizeof signature, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptVerifySignature(opened, nullptr, hash, 48, signature, size, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(opened, 0), ERROR_SUCCESS);
}

}  // namespace
