// The store's keys on disk, through the seam's functions: keys that outlive
// the process that made them, key files that are not whole, and a store
// directory that is not safe to use.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_store.h"
#include "keystore.h"
#include "store_support.h"

namespace {

using namespace keystore;
using store_testing::Bytes;
using store_testing::setDword;
using store_testing::StoreTest;

const unsigned char kHash[16] = {0x02, 0x03, 0x05, 0x06, 0x08};

std::vector<std::filesystem::path> filesIn(const std::string& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) files.push_back(entry.path());
  return files;
}

// inChild runs body in a forked process that has only what the disk holds
// in common with this one, and gives its exit status (body's result).
int inChild(int (*body)(const std::string&), const std::string& argument) {
  const pid_t child = fork();
  if (child == 0) _exit(body(argument));
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// createShared: a process of its own opens the provider, creates and
// finalizes "Shared" with a "Version" property, signs the hash and leaves
// the signature in a file. Each failure has its own exit status.
int createShared(const std::string& signaturePath) {
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0;
  if (NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) return 10;
  if (NCryptCreatePersistedKey(provider, &key, L"RSA", L"Shared", 0, 0) != ERROR_SUCCESS) return 11;
  if (setDword(key, NCRYPT_LENGTH_PROPERTY, 1024, 0) != ERROR_SUCCESS) return 12;
  if (setDword(key, NCRYPT_VERSION_PROPERTY, 0x00030033) != ERROR_SUCCESS) return 13;
  if (NCryptFinalizeKey(key, 0) != ERROR_SUCCESS) return 14;
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  Bytes signature(128);
  DWORD size = 0;
  if (NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 128, &size,
                     NCRYPT_PAD_PKCS1_FLAG) != ERROR_SUCCESS) {
    return 15;
  }
  std::ofstream(signaturePath, std::ios::binary).write(reinterpret_cast<const char*>(signature.data()), size);
  NCryptFreeObject(key);
  NCryptFreeObject(provider);
  return 0;
}

// openShared: a process of its own sees whether "Shared" is stored: 0 when
// it is not (NTE_BAD_KEYSET), 1 when it is.
int openShared(const std::string&) {
  NCRYPT_PROV_HANDLE provider = 0;
  NCRYPT_KEY_HANDLE key = 0;
  if (NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) return 10;
  const SECURITY_STATUS status = NCryptOpenKey(provider, &key, L"Shared", 0, 0);
  return status == NTE_BAD_KEYSET ? 0 : status == ERROR_SUCCESS ? 1 : 2;
}

// One process creates a key; this one opens it, checks that it is the same
// key (it verifies the other's signature and reads its property), and
// deletes it; a third process finds it gone.
TEST_F(StoreTest, AKeyOutlivesTheProcessThatMadeIt) {
  const std::string signaturePath = home() + "/signature.bin";
  ASSERT_EQ(inChild(createShared, signaturePath), 0);
  std::ifstream in(signaturePath, std::ios::binary);
  Bytes signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(signature.size(), 128u);

  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &key, L"SHARED", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(wideProperty(key, NCRYPT_NAME_PROPERTY), L"Shared");
  EXPECT_EQ(wideProperty(key, NCRYPT_ALGORITHM_PROPERTY), L"RSA");
  SECURITY_STATUS status;
  EXPECT_EQ(dwordProperty(key, NCRYPT_VERSION_PROPERTY, NCRYPT_PERSIST_ONLY_FLAG, &status), 0x00030033u);
  EXPECT_EQ(dwordProperty(key, NCRYPT_LENGTH_PROPERTY, 0, &status), 1024u);
  BCRYPT_PKCS1_PADDING_INFO md5{L"MD5"};
  EXPECT_EQ(NCryptVerifySignature(key, &md5, const_cast<PBYTE>(kHash), 16, signature.data(), 128,
                                  NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  Bytes again(128);
  DWORD size = 0;
  EXPECT_EQ(NCryptSignHash(key, &md5, const_cast<PBYTE>(kHash), 16, again.data(), 128, &size,
                           NCRYPT_PAD_PKCS1_FLAG),
            ERROR_SUCCESS);
  EXPECT_EQ(again, signature);
  // The other process's export policy, the default, still holds.
  EXPECT_EQ(NCryptExportKey(key, 0, BCRYPT_RSAPRIVATE_BLOB, nullptr, nullptr, 0, &size, 0), NTE_NOT_SUPPORTED);
  EXPECT_EQ(inChild(openShared, ""), 1);
  ASSERT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  EXPECT_EQ(inChild(openShared, ""), 0);
}

// Two processes create one name at the same moment: both creations find the
// name free, both finalize at once; exactly one wins, the other gets
// NTE_EXISTS, and the stored key is whole.
TEST_F(StoreTest, OfTwoProcessesFinalizingOneNameExactlyOneWins) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      NCRYPT_PROV_HANDLE provider = 0;
      NCRYPT_KEY_HANDLE key = 0;
      if (NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS ||
          NCryptCreatePersistedKey(provider, &key, L"ECDSA_P256", L"Race", 0, 0) != ERROR_SUCCESS) {
        _exit(3);
      }
      char byte = 'r';
      if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(4);
      const SECURITY_STATUS status = NCryptFinalizeKey(key, 0);
      _exit(status == ERROR_SUCCESS ? 0 : status == NTE_EXISTS ? 1 : 2);
    }
  }
  char bytes[2];
  ASSERT_EQ(read(ready[0], bytes, 1), 1);
  ASSERT_EQ(read(ready[0], bytes + 1, 1), 1);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  std::vector<int> results;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<int>{0, 1}));
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &key, L"Race", 0, 0), ERROR_SUCCESS);
  unsigned char hash[32] = {7};
  unsigned char signature[64];
  DWORD size = 0;
  EXPECT_EQ(NCryptSignHash(key, nullptr, hash, 32, signature, 64, &size, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptVerifySignature(key, nullptr, hash, 32, signature, size, 0), ERROR_SUCCESS);
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{L"Race (ECDSA_P256)"});
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
}

// Key files live in $XDG_DATA_HOME/varnok/keys, 0600 in a 0700 directory,
// and hold no key name in their file names.
TEST_F(StoreTest, KeyFilesAndTheirDirectory) {
  const NCRYPT_KEY_HANDLE key = create(L"ECDSA_P256", L"../../escape");
  const std::string directory = home() + "/data/varnok/keys";
  const auto files = filesIn(directory);
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files[0].filename().string().find("escape"), std::string::npos);
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{L"../../escape (ECDSA_P256)"});
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
  EXPECT_EQ(filesIn(directory).size(), 0u);
}

// A key file cut short: opening it gives a status, the listing skips it, and
// it does not hold its name: creating the key again moves the damaged file
// into damaged/, where it is kept as it was.
TEST_F(StoreTest, ATruncatedKeyFile) {
  const NCRYPT_KEY_HANDLE whole = create(L"ECDH_P256", L"Whole");
  NCryptFreeObject(whole);
  const std::string directory = home() + "/data/varnok/keys";
  const auto before = filesIn(directory);
  NCRYPT_KEY_HANDLE key = create(L"ECDSA_P256", L"Cut");
  NCryptFreeObject(key);
  std::filesystem::path cut;
  for (const auto& f : filesIn(directory)) {
    if (std::find(before.begin(), before.end(), f) == before.end()) cut = f;
  }
  ASSERT_FALSE(cut.empty());
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  std::ifstream in(cut, std::ios::binary);
  const std::string damaged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  key = 0;
  EXPECT_EQ(NCryptOpenKey(provider(), &key, L"Cut", 0, 0), NTE_BAD_DATA);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(listKeys(), std::vector<std::wstring>{L"Whole (ECDH_P256)"});
  ASSERT_EQ(NCryptCreatePersistedKey(provider(), &key, L"ECDSA_P256", L"Cut", 0, 0), ERROR_SUCCESS);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), ERROR_SUCCESS);
  EXPECT_EQ(listKeys(), (std::vector<std::wstring>{L"Cut (ECDSA_P256)", L"Whole (ECDH_P256)"}));
  const auto aside = filesIn(directory + "/damaged");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].filename().string().substr(0, 69), cut.filename().string() + ".");
  std::ifstream kept(aside[0], std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), damaged);
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
}

// Key files that are whole files but hold no usable key of their algorithm:
// opening each gives NTE_BAD_DATA and hands out no handle.
TEST_F(StoreTest, KeyFilesWhoseContentIsNoKey) {
  // A real key's record to take apart.
  const NCRYPT_KEY_HANDLE source = create(L"RSA", L"Model", 512);
  NCryptFreeObject(source);
  std::string directory;
  ASSERT_EQ(keystore::soft::DiskStore::locate(directory), ERROR_SUCCESS);
  keystore::soft::DiskStore disk(directory);
  keystore::soft::StoredKey model;
  ASSERT_EQ(disk.load(L"Model", model), ERROR_SUCCESS);
  ASSERT_EQ(model.algorithm, L"RSA");
  ASSERT_EQ(model.properties.count(NCRYPT_EXPORT_POLICY_PROPERTY), 1u);

  const struct {
    const wchar_t* name;
    void (*change)(keystore::soft::StoredKey&);
  } cases[] = {
      {L"UnknownAlgorithm", [](keystore::soft::StoredKey& k) { k.algorithm = L"AES"; }},
      {L"WrongAlgorithm", [](keystore::soft::StoredKey& k) { k.algorithm = L"ECDSA_P256"; }},
      {L"NoMaterial", [](keystore::soft::StoredKey& k) { k.material.clear(); }},
      {L"CutMaterial", [](keystore::soft::StoredKey& k) { k.material.resize(k.material.size() / 2); }},
      {L"TrailingBytes", [](keystore::soft::StoredKey& k) { k.material.push_back(0); }},
      {L"ShortPolicy", [](keystore::soft::StoredKey& k) { k.properties[NCRYPT_EXPORT_POLICY_PROPERTY] = {7}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::wstring(c.name).size());
    keystore::soft::StoredKey broken = model;
    broken.name = c.name;
    c.change(broken);
    ASSERT_EQ(disk.create(broken, /*overwrite=*/false), ERROR_SUCCESS);
    NCRYPT_KEY_HANDLE key = 0;
    EXPECT_EQ(NCryptOpenKey(provider(), &key, c.name, 0, 0), NTE_BAD_DATA);
    EXPECT_EQ(key, 0u);
  }
  NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(NCryptOpenKey(provider(), &key, L"Model", 0, 0), ERROR_SUCCESS);
  EXPECT_EQ(NCryptDeleteKey(key, 0), ERROR_SUCCESS);
}

// A store directory that others can write is refused for every persisted
// key operation, and no key is written into it; ephemeral keys still work.
// A store directory that others can write is refused by every call that
// writes or lists it; an opening reads the directory checked at the
// provider's first use, kept open (a key is read in the fewest system
// calls), and takes no key file that others can write or that another user
// owns.
TEST_F(StoreTest, AStoreDirectoryOthersCanWriteIsRefused) {
  const NCRYPT_KEY_HANDLE stored = create(L"ECDSA_P256", L"Before");
  const std::string directory = home() + "/data/varnok/keys";
  ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
  NCRYPT_KEY_HANDLE key = 0;
  NCryptKeyName* record = nullptr;
  void* state = nullptr;
  EXPECT_EQ(NCryptCreatePersistedKey(provider(), &key, L"ECDSA_P256", L"After", 0, 0), NTE_PERM);
  EXPECT_EQ(NCryptEnumKeys(provider(), nullptr, &record, &state, 0), NTE_PERM);
  EXPECT_EQ(NCryptDeleteKey(stored, 0), NTE_PERM);
  EXPECT_EQ(key, 0u);
  ASSERT_EQ(filesIn(directory).size(), 1u);
  const std::string file = filesIn(directory)[0].string();
  ASSERT_EQ(NCryptOpenKey(provider(), &key, L"Before", 0, 0), ERROR_SUCCESS);
  NCryptFreeObject(key);
  key = 0;
  ASSERT_EQ(chmod(file.c_str(), 0622), 0);
  EXPECT_EQ(NCryptOpenKey(provider(), &key, L"Before", 0, 0), NTE_BAD_DATA);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(filesIn(directory).size(), 1u);
  const NCRYPT_KEY_HANDLE ephemeral = create(L"ECDSA_P256");
  EXPECT_NE(ephemeral, 0u);
  NCryptFreeObject(ephemeral);
  ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
  EXPECT_EQ(NCryptDeleteKey(stored, 0), ERROR_SUCCESS);
}

}  // namespace
