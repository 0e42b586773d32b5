// fuzz_key_file: arbitrary bytes as a stored key file of the Linux store.
//
// Input: one control byte, then bytes. The control byte modulo 3 says what
// is written as the key file of the key "FUZZ" in a fresh store directory:
//   0  the bytes as they are
//   1  the bytes as the body of a key file: the header and the digest are
//      made here, so that the body's own parser is reached
//   2  as 1, then cut short at the offset the first two bytes give (a torn
//      write)
// and the control byte divided by 3, modulo 2, picks the version that modes
// 1 and 2 write into the header (1 or 2).
//
// The reader must never crash, and the key files must take the file for a
// key exactly when it is a whole key file of that name. That is judged here
// by a model of the file format (keystore/soft/key_file.h and key_file.cpp),
// written from its description alone: header "VARNOKKF", u32
// version 1 or 2, u32 body length; body of name, algorithm, property count,
// properties (in strictly ascending order of name) and material; SHA-256 of
// header and body. Loading and listing must agree with the model and with
// each other, and give back what the file holds. Through the seam,
// NCryptOpenKey must refuse any file that is not whole (a whole file may
// still hold material that is no key), and NCryptEnumKeys must list it
// exactly when it is whole.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disk_store.h"
#include "fuzz_support.h"
#include "keystore.h"
#include "store_home.h"

namespace {

using Bytes = std::vector<unsigned char>;
using keystore::DWORD;
using keystore::SECURITY_STATUS;

const wchar_t kName[] = L"FUZZ";

std::string hex(SECURITY_STATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
  return text;
}

Bytes sha256(const unsigned char* data, std::size_t size) {
  Bytes out(32);
  unsigned int length = 0;
  FUZZ_CHECK(EVP_Digest(data, size, out.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32, "digest");
  return out;
}

void putU32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

// frame makes a key file around a body: header, body, digest.
Bytes frame(const Bytes& body, std::uint32_t version) {
  Bytes file = {'V', 'A', 'R', 'N', 'O', 'K', 'K', 'F'};
  putU32(file, version);
  putU32(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  const Bytes digest = sha256(file.data(), file.size());
  file.insert(file.end(), digest.begin(), digest.end());
  return file;
}

// Parsed is what the model reads from a whole key file.
struct Parsed {
  std::wstring name, algorithm;
  std::map<std::wstring, Bytes> properties;
  Bytes material;
};

class Cursor {
 public:
  Cursor(const unsigned char* p, std::size_t n) : p_(p), n_(n) {}
  bool u32(std::uint32_t& v) {
    if (n_ < 4) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p_[i];
    p_ += 4;
    n_ -= 4;
    return true;
  }
  // A string: a unit count above zero, then that many units, each a
  // character above zero.
  bool text(std::wstring& s) {
    std::uint32_t count = 0;
    if (!u32(count) || count == 0 || count > n_ / 4) return false;
    s.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t unit = 0;
      u32(unit);
      if (unit == 0 || unit > static_cast<std::uint32_t>(WCHAR_MAX)) return false;
      s.push_back(static_cast<wchar_t>(unit));
    }
    return true;
  }
  bool bytes(Bytes& b) {
    std::uint32_t length = 0;
    if (!u32(length) || length > n_) return false;
    b.assign(p_, p_ + length);
    p_ += length;
    n_ -= length;
    return true;
  }
  bool done() const { return n_ == 0; }

 private:
  const unsigned char* p_;
  std::size_t n_;
};

// modelParse: whether file is a whole key file, and what it holds.
bool modelParse(const Bytes& file, Parsed& parsed) {
  if (file.size() < 16 + 32) return false;
  if (std::memcmp(file.data(), "VARNOKKF", 8) != 0) return false;
  Cursor header(file.data() + 8, 8);
  std::uint32_t version = 0, bodySize = 0;
  header.u32(version);
  header.u32(bodySize);
  if ((version != 1 && version != 2) || bodySize != file.size() - 48) return false;
  if (sha256(file.data(), file.size() - 32) != Bytes(file.end() - 32, file.end())) return false;
  Cursor body(file.data() + 16, bodySize);
  std::uint32_t count = 0;
  if (!body.text(parsed.name) || !body.text(parsed.algorithm) || !body.u32(count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::wstring property;
    Bytes value;
    if (!body.text(property) || !body.bytes(value)) return false;
    if (!parsed.properties.empty() && !(parsed.properties.rbegin()->first < property)) return false;
    parsed.properties.emplace(property, value);
  }
  return body.bytes(parsed.material) && body.done();
}

// namesThisKey: the name folds to "fuzz". No character outside ASCII folds
// to one of its letters, so ASCII folding decides.
bool namesThisKey(const std::wstring& name) {
  if (name.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    wchar_t c = name[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != L"fuzz"[i]) return false;
  }
  return true;
}

struct Store {
  std::string directory;
  std::string fileName;  // the key file of kName
};

// store makes the store directory and learns the file name of kName from a
// key created there (the name itself is the store's business).
const Store& store() {
  static const Store made = [] {
    Store s;
    s.directory = fuzzing::StoreHome::instance().storeDirectory();
    keystore::soft::DiskStore disk(s.directory);
    keystore::soft::StoredKey key;
    key.name = kName;
    key.algorithm = L"RSA";
    key.material = {1, 2, 3};
    FUZZ_CHECK(disk.create(key, /*overwrite=*/false) == ERROR_SUCCESS, "create the first key");
    const std::vector<std::string> files = fuzzing::StoreHome::instance().files();
    FUZZ_CHECK(files.size() == 1, "one file for one key");
    s.fileName = files[0];
    return s;
  }();
  return made;
}

keystore::NCRYPT_PROV_HANDLE provider() {
  static const keystore::NCRYPT_PROV_HANDLE handle = [] {
    store();
    keystore::NCRYPT_PROV_HANDLE opened = 0;
    const SECURITY_STATUS status = keystore::NCryptOpenStorageProvider(&opened, MS_KEY_STORAGE_PROVIDER, 0);
    FUZZ_CHECK(status == ERROR_SUCCESS, "open provider: " + hex(status));
    return opened;
  }();
  return handle;
}

// listedKeys walks one whole enumeration through the seam, giving every
// record and the state back.
std::vector<std::wstring> listedKeys() {
  std::vector<std::wstring> names;
  void* state = nullptr;
  for (int i = 0; i < 8; ++i) {
    keystore::NCryptKeyName* record = nullptr;
    const SECURITY_STATUS status = keystore::NCryptEnumKeys(provider(), /*pszScope=*/nullptr, &record, &state, 0);
    if (status == NTE_NO_MORE_ITEMS) break;
    FUZZ_CHECK(status == ERROR_SUCCESS, "NCryptEnumKeys: " + hex(status));
    names.push_back(record->pszName);
    FUZZ_CHECK(keystore::NCryptFreeBuffer(record) == ERROR_SUCCESS, "give back a key record");
  }
  if (state != nullptr) FUZZ_CHECK(keystore::NCryptFreeBuffer(state) == ERROR_SUCCESS, "give back the state");
  return names;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0, "open " + path);
  FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write " + path);
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::uint32_t version = 1 + (data[0] / 3) % 2;
  Bytes rest(data + 1, data + size);
  Bytes file;
  if (mode == 0) {
    file = rest;
  } else if (mode == 1) {
    file = frame(rest, version);
  } else {
    if (rest.size() < 2) return 0;
    const std::size_t cutAt = static_cast<std::size_t>(rest[0]) | static_cast<std::size_t>(rest[1]) << 8;
    file = frame(Bytes(rest.begin() + 2, rest.end()), version);
    file.resize(cutAt % file.size());
  }

  const Store& s = store();
  writeFile(s.directory + "/" + s.fileName, file);

  Parsed expected;
  const bool whole = modelParse(file, expected) && namesThisKey(expected.name);
  FUZZ_CHECK(!(mode == 2 && whole), "the model took a torn file for whole");

  keystore::soft::DiskStore disk(s.directory);
  keystore::soft::StoredKey loaded;
  const SECURITY_STATUS load = disk.load(kName, loaded);
  FUZZ_CHECK(load == ERROR_SUCCESS || load == NTE_BAD_DATA, "load: " + hex(load));
  FUZZ_CHECK((load == ERROR_SUCCESS) == whole, "load " + hex(load) + ", whole " + std::to_string(whole));
  if (whole) {
    FUZZ_CHECK(loaded.name == expected.name && loaded.algorithm == expected.algorithm, "loaded name");
    FUZZ_CHECK(loaded.properties == expected.properties, "loaded properties");
    FUZZ_CHECK(Bytes(loaded.material.begin(), loaded.material.end()) == expected.material, "loaded material");
  }

  std::vector<keystore::soft::StoredKeyEntry> entries;
  const SECURITY_STATUS list = disk.list(entries);
  FUZZ_CHECK(list == ERROR_SUCCESS, "list: " + hex(list));
  FUZZ_CHECK(entries.size() == (whole ? 1u : 0u), "listed " + std::to_string(entries.size()));
  if (whole) {
    FUZZ_CHECK(entries[0].name == expected.name && entries[0].algorithm == expected.algorithm, "listed name");
  }

  keystore::NCRYPT_KEY_HANDLE key = 0;
  const SECURITY_STATUS open = keystore::NCryptOpenKey(provider(), &key, kName, /*dwLegacyKeySpec=*/0, 0);
  FUZZ_CHECK(open == ERROR_SUCCESS || open == NTE_BAD_DATA, "NCryptOpenKey: " + hex(open));
  FUZZ_CHECK(open != ERROR_SUCCESS || whole, "NCryptOpenKey took a file that is not whole");
  if (open == ERROR_SUCCESS) {
    wchar_t name[64] = {};
    DWORD length = 0;
    const SECURITY_STATUS got = keystore::NCryptGetProperty(key, NCRYPT_NAME_PROPERTY,
                                                            reinterpret_cast<unsigned char*>(name), sizeof name - sizeof(wchar_t), &length, 0);
    FUZZ_CHECK(got == ERROR_SUCCESS && expected.name == name, "the opened key's name: " + hex(got));
    FUZZ_CHECK(keystore::NCryptFreeObject(key) == ERROR_SUCCESS, "release the opened key");
  }
  const std::vector<std::wstring> listed = listedKeys();
  FUZZ_CHECK(listed.size() == (whole ? 1u : 0u), "NCryptEnumKeys listed " + std::to_string(listed.size()));
  if (whole) FUZZ_CHECK(listed[0] == expected.name, "NCryptEnumKeys: the listed name");
  return 0;
}
