// Tests of the key files of the Linux store: location, directory checks,
// file names, the file format, atomic writes under faults, races and hostile
// directories. They link the fault point build of the store (disk_fault.h).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_fault.h"
#include "disk_store.h"
#include "key_name.h"

namespace {

namespace fs = std::filesystem;
using keystore::SECURITY_STATUS;
using keystore::soft::DiskStore;
using keystore::soft::StoredKey;
using keystore::soft::StoredKeyEntry;
using keystore::soft::fault::Point;

constexpr uid_t kNobody = 65534;

std::string hex(SECURITY_STATUS s) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(s));
  return text;
}
#define EXPECT_STATUS(expected, actual) EXPECT_EQ(hex(expected), hex(actual))
#define ASSERT_STATUS(expected, actual) ASSERT_EQ(hex(expected), hex(actual))


StoredKey keyOf(const std::wstring& name, const std::string& material, const std::wstring& algorithm = L"RSA") {
  StoredKey key;
  key.name = name;
  key.algorithm = algorithm;
  key.material.assign(material.begin(), material.end());
  return key;
}

void expectSameKey(const StoredKey& expected, const StoredKey& actual) {
  EXPECT_TRUE(expected.name == actual.name);
  EXPECT_TRUE(expected.algorithm == actual.algorithm);
  EXPECT_TRUE(expected.properties == actual.properties);
  EXPECT_EQ(std::string(expected.material.begin(), expected.material.end()),
            std::string(actual.material.begin(), actual.material.end()));
}

// names lists a directory's entries, sorted.
std::vector<std::string> names(const std::string& directory) {
  std::vector<std::string> result;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(directory, ec)) result.push_back(e.path().filename().string());
  std::sort(result.begin(), result.end());
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// listed gives a listing as "name/algorithm" lines, sorted, or the status.
std::string listed(DiskStore store) {
  std::vector<StoredKeyEntry> entries;
  const SECURITY_STATUS s = store.list(entries);
  if (s != ERROR_SUCCESS) return "status " + hex(s);
  std::vector<std::string> lines;
  for (const StoredKeyEntry& e : entries) {
    std::string line;
    for (wchar_t c : e.name + L"/" + e.algorithm) line += c < 0x80 ? static_cast<char>(c) : '?';
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// ChildResult is what a forked child wrote to its pipe, and how it ended.
struct ChildResult {
  std::string text;
  int status = 0;
};

// inChild runs body in a forked child; the child writes body's text to the
// parent and ends.
ChildResult inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = body();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) result.text.append(buffer, buffer + n);
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

// The key file format, written out here independently, so that files whose
// digest is right but whose structure is not can be made.
void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
}
void putString(std::string& out, const std::wstring& s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  for (wchar_t c : s) putU32(out, static_cast<std::uint32_t>(c));
}
void putBytes(std::string& out, const std::string& b) {
  putU32(out, static_cast<std::uint32_t>(b.size()));
  out += b;
}
std::string withDigest(std::string data) {
  unsigned char md[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha256(), nullptr);
  return data.append(reinterpret_cast<const char*>(md), length);
}
std::string fileOf(const std::string& body, std::uint32_t version = 2, std::optional<std::uint32_t> bodySize = {}) {
  std::string out = "VARNOKKF";
  putU32(out, version);
  putU32(out, bodySize ? *bodySize : static_cast<std::uint32_t>(body.size()));
  return withDigest(out + body);
}
std::string bodyOf(const std::wstring& name, const std::wstring& algorithm, const std::string& rest) {
  std::string body;
  putString(body, name);
  putString(body, algorithm);
  return body + rest;
}
std::string noPropertiesMaterial(const std::string& material) {
  std::string rest;
  putU32(rest, 0);
  putBytes(rest, material);
  return rest;
}

// StoreTest gives each test a fresh temporary home, with HOME and
// XDG_DATA_HOME pointing into it, and a store in it that does not exist yet.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    char pattern[] = "/tmp/varnok-disk-XXXXXX";
    root_ = ::mkdtemp(pattern);
    saveEnv("HOME", savedHome_);
    saveEnv("XDG_DATA_HOME", savedData_);
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    dir_ = root_ + "/data/varnok/keys";
  }
  ~StoreTest() override {
    restoreEnv("HOME", savedHome_);
    restoreEnv("XDG_DATA_HOME", savedData_);
    // Tests make directories read-only or unreadable; undo that first.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  static void saveEnv(const char* name, std::optional<std::string>& saved) {
    if (const char* v = std::getenv(name)) saved = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& saved) {
    if (saved) ::setenv(name, saved->c_str(), 1);
    else ::unsetenv(name);
  }

  // keyFiles: the store's entries that are key files.
  std::vector<std::string> keyFiles() const {
    std::vector<std::string> result;
    for (const std::string& n : names(dir_)) {
      if (n.size() == 68 && n.compare(64, 4, ".key") == 0) result.push_back(n);
    }
    return result;
  }
  // onlyKeyFile: the path of the store's one key file.
  std::string onlyKeyFile() const {
    const std::vector<std::string> files = keyFiles();
    return files.size() == 1 ? dir_ + "/" + files[0] : std::string();
  }

  // store: the store under test; DiskStore holds nothing but its path.
  DiskStore store() const { return DiskStore(dir_); }

  std::string root_;
  std::string dir_;
  std::optional<std::string> savedHome_;
  std::optional<std::string> savedData_;
};

// --- Location ----------------------------------------------------------------

// Where the store is, from the two variables (nullptr: unset).
struct LocateCase {
  const char* data;
  const char* home;
  SECURITY_STATUS status;
  const char* directory;
};

const LocateCase kLocateCases[] = {
    {"/x/data", "/h", ERROR_SUCCESS, "/x/data/varnok/keys"},
    {"/x/data", nullptr, ERROR_SUCCESS, "/x/data/varnok/keys"},
    {"", "/h", ERROR_SUCCESS, "/h/.local/share/varnok/keys"},
    {nullptr, "/h", ERROR_SUCCESS, "/h/.local/share/varnok/keys"},
    // The XDG rules say a relative path is to be ignored.
    {"relative/data", "/h", ERROR_SUCCESS, "/h/.local/share/varnok/keys"},
    // No place for a store: neither variable gives a path.
    {nullptr, nullptr, NTE_NOT_FOUND, ""},
    {"", "", NTE_NOT_FOUND, ""},
};

TEST_F(StoreTest, LocateFollowsXdgDataHomeThenHome) {
  for (const LocateCase& c : kLocateCases) {
    SCOPED_TRACE(std::string(c.data ? c.data : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    if (c.data) ::setenv("XDG_DATA_HOME", c.data, 1);
    else ::unsetenv("XDG_DATA_HOME");
    if (c.home) ::setenv("HOME", c.home, 1);
    else ::unsetenv("HOME");
    std::string directory;
    EXPECT_STATUS(c.status, DiskStore::locate(directory));
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(c.directory, directory);
    }
  }
}

// --- The directory -----------------------------------------------------------

TEST_F(StoreTest, PrepareMakesMissingDirectoriesPrivate) {
  ASSERT_STATUS(ERROR_SUCCESS, store().prepare());
  for (const std::string& d : {root_ + "/data", root_ + "/data/varnok", dir_}) {
    struct stat st {};
    ASSERT_EQ(0, ::lstat(d.c_str(), &st)) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(0700u, st.st_mode & 07777u) << d;
  }
  EXPECT_STATUS(ERROR_SUCCESS, store().prepare());  // a second time: the same directory, fine
}

TEST_F(StoreTest, KeyFilesArePrivateAndAloneInTheStore) {
  ::umask(0);  // the mode must not depend on the umask
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "material"), false));
  ::umask(022);
  const std::vector<std::string> entries = names(dir_);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(68u, entries[0].size());
  EXPECT_EQ(".key", entries[0].substr(64));
  EXPECT_EQ(std::string::npos, entries[0].substr(0, 64).find_first_not_of("0123456789abcdef"));
  struct stat st {};
  ASSERT_EQ(0, ::lstat((dir_ + "/" + entries[0]).c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777u);
  struct stat dirSt {};
  ASSERT_EQ(0, ::lstat(dir_.c_str(), &dirSt));
  EXPECT_EQ(0700u, dirSt.st_mode & 07777u);
}

// Store directories that must be refused, each with what a test sets up in
// place of a fresh one. Every operation answers NTE_PERM and nothing is
// written anywhere.
struct HostileCase {
  const char* what;
  bool needsRoot;  // only root can give a directory to another user
  std::function<void(const std::string& root, const std::string& dir)> make;
};

void makeDirs(const std::string& d, fs::perms perms) {
  fs::create_directories(d);
  fs::permissions(d, perms);
}

const HostileCase kHostileCases[] = {
    {"group can write", false, [](const std::string&, const std::string& d) { makeDirs(d, fs::perms(0770)); }},
    {"others can write", false, [](const std::string&, const std::string& d) { makeDirs(d, fs::perms(0703)); }},
    {"sticky, world-writable", false,
     [](const std::string&, const std::string& d) { makeDirs(d, fs::perms(01777)); }},
    {"symbolic link to a private directory elsewhere", false,
     [](const std::string& root, const std::string& d) {
       makeDirs(root + "/elsewhere", fs::perms(0700));
       fs::create_directories(fs::path(d).parent_path());
       fs::create_directory_symlink(root + "/elsewhere", d);
     }},
    {"dangling symbolic link", false,
     [](const std::string& root, const std::string& d) {
       fs::create_directories(fs::path(d).parent_path());
       fs::create_symlink(root + "/elsewhere", d);
     }},
    {"a regular file", false,
     [](const std::string&, const std::string& d) {
       fs::create_directories(fs::path(d).parent_path());
       writeFile(d, "not a directory");
     }},
    {"a parent is a regular file", false,
     [](const std::string&, const std::string& d) {
       fs::create_directories(fs::path(d).parent_path().parent_path());
       writeFile(fs::path(d).parent_path().string(), "not a directory");
     }},
    {"owned by another user", true,
     [](const std::string&, const std::string& d) {
       makeDirs(d, fs::perms(0700));
       if (::chown(d.c_str(), kNobody, kNobody) != 0) std::abort();
     }},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

// One test per case, each with a fresh directory: a case that cannot be set
// up here is reported as skipped, with the reason.
class HostileStoreDirectoryTest : public StoreTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileStoreDirectoryTest, IsRefusedAndLeftAlone) {
  const HostileCase& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "\"" << c.what << "\" can only be set up by root";
  c.make(root_, dir_);
  const std::vector<std::string> before = names(root_);
  EXPECT_STATUS(NTE_PERM, store().prepare());
  EXPECT_STATUS(NTE_PERM, store().create(keyOf(L"TEST_RSA", "material"), false));
  EXPECT_STATUS(NTE_PERM, store().create(keyOf(L"TEST_RSA", "material"), true));
  EXPECT_STATUS(NTE_PERM, store().update(keyOf(L"TEST_RSA", "material")));
  StoredKey key;
  EXPECT_STATUS(NTE_PERM, store().load(L"TEST_RSA", key));
  EXPECT_STATUS(NTE_PERM, store().remove(L"TEST_RSA"));
  EXPECT_EQ("status " + hex(NTE_PERM), listed(store()));
  EXPECT_EQ(before, names(root_));
  EXPECT_EQ(std::vector<std::string>{}, names(root_ + "/elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStoreDirectoryTest, ::testing::ValuesIn(kHostileCases));

TEST_F(StoreTest, MissingStoreHoldsNoKeysAndReadersCreateNothing) {
  StoredKey key;
  EXPECT_STATUS(NTE_BAD_KEYSET, store().load(L"TEST_RSA", key));
  EXPECT_STATUS(NTE_BAD_KEYSET, store().remove(L"TEST_RSA"));
  EXPECT_STATUS(NTE_BAD_KEYSET, store().update(keyOf(L"TEST_RSA", "material")));
  EXPECT_EQ("", listed(store()));
  EXPECT_EQ(std::vector<std::string>{}, names(root_));
  // A creation makes the store.
  EXPECT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "material"), false));
  EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
}

// Creating the store where it cannot be made: the status names the kind of
// fault, as the system reported it.
TEST_F(StoreTest, StoreThatCannotBeMadeSaysWhy) {
  const struct {
    const char* directory;
    SECURITY_STATUS status;
  } cases[] = {
      {"/proc/varnok-cannot-exist/keys", NTE_FAIL},  // ENOENT from a file system that makes nothing
      {"/sys/varnok-cannot-exist/keys", NTE_PERM},   // EPERM
      {"", NTE_NOT_FOUND},                           // no place at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    DiskStore store(c.directory);
    EXPECT_STATUS(c.status, store.prepare());
    EXPECT_STATUS(c.status, store.create(keyOf(L"TEST_RSA", "material"), false));
  }
}

// --- Keys --------------------------------------------------------------------

TEST_F(StoreTest, KeyRoundTripsWithPropertiesAndMaterial) {
  StoredKey key = keyOf(L"TEST_RSA", std::string("\x30\x82\x00\x00 material with \0 zero", 25));
  key.properties[L"Version"] = {1, 2, 3, 4};
  key.properties[L"Export Policy"] = {};
  key.properties[L"\u00c4 property"] = std::vector<unsigned char>(300, 0xAB);
  ASSERT_STATUS(ERROR_SUCCESS, store().create(key, false));
  StoredKey loaded;
  loaded.material.assign(20, 's');  // stale material of another key
  loaded.properties[L"Stale"] = {9};
  ASSERT_STATUS(ERROR_SUCCESS, store().load(L"TEST_RSA", loaded));
  expectSameKey(key, loaded);
}

// Name pairs and whether they are one key: each character folds to its
// simple lowercase mapping of Unicode 14.0, nothing more (no
// multi-character folds, no special case for a final sigma).
struct FoldCase {
  std::wstring created;
  std::wstring other;
  bool same;
};

const FoldCase kFoldCases[] = {
    {L"TEST_RSA", L"test_rsa", true},
    {L"TeSt_RsA", L"TEST_RSA", true},
    {L"\u00c4rger", L"\u00e4RGER", true},             // Latin-1
    {L"\u0414\u041e\u041c", L"\u0434\u043e\u043c", true},  // Cyrillic
    {L"\u03a3", L"\u03c3", true},                     // Greek
    {L"key1", L"key2", false},
    {L"stra\u00dfe", L"STRASSE", false},
    {L"TEST_RSA", L"TEST_RSA ", false},
    {L"\u212aEY", L"key", true},                          // KELVIN SIGN lowercases to "k"
    {L"\u0130D", L"id", true},                            // I WITH DOT ABOVE: its simple mapping
    {L"\u1e9e", L"\u00df", true},                         // capital sharp s
    {L"\u13a0", L"\uab70", true},                         // Cherokee
    {L"\u1c90", L"\u10d0", true},                         // Georgian Mtavruli (Unicode 11)
    {L"\U00010400", L"\U00010428", true},                 // Deseret, beyond the BMP
    {L"\u03c2", L"\u03c3", false},                        // final and medial sigma stay two
    {L"\u00b5", L"\u03bc", false},                        // MICRO SIGN is no Greek letter
};

// The whole fold, pinned: the SHA-256 of every code point's fold (0 to
// 10FFFF, surrogates unchanged) as UTF-32LE, computed from Python's Unicode
// 14.0.0 data (str.lower of each character where that is one character,
// U+0130 to U+0069). Key file names depend on every row of it.
TEST(KeyNameFold, IsTheFixedRuleOfUnicode14) {
  std::wstring all;
  for (std::uint32_t c = 0; c < 0x110000; ++c) all.push_back(static_cast<wchar_t>(c));
  const std::wstring folded = keystore::soft::foldName(all);
  std::string units;
  for (wchar_t c : folded) putU32(units, static_cast<std::uint32_t>(c));
  unsigned char md[32];
  unsigned int length = 0;
  ASSERT_EQ(1, EVP_Digest(units.data(), units.size(), md, &length, EVP_sha256(), nullptr));
  std::string hexDigest;
  for (unsigned char b : md) {
    static const char kHex[] = "0123456789abcdef";
    hexDigest += kHex[b >> 4];
    hexDigest += kHex[b & 0xF];
  }
  EXPECT_EQ("2f1a7b3137115900193356ea8bad9367aa91a90cb168978abf46bf0592a94945", hexDigest);
}

TEST_F(StoreTest, NamesCompareWithoutRegardToCaseAndKeepTheirSpelling) {
  for (const FoldCase& c : kFoldCases) {
    SCOPED_TRACE(testing::PrintToString(c.other));
    fs::remove_all(root_ + "/data");
    ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(c.created, "first"), false));
    StoredKey loaded;
    EXPECT_STATUS(c.same ? ERROR_SUCCESS : NTE_BAD_KEYSET, store().load(c.other, loaded));
    if (c.same) {
      EXPECT_TRUE(loaded.name == c.created);  // the name as its creator gave it
    }
    EXPECT_STATUS(c.same ? NTE_EXISTS : ERROR_SUCCESS, store().create(keyOf(c.other, "second"), false));
    EXPECT_EQ(c.same ? 1u : 2u, keyFiles().size());
    if (c.same) {
      // An overwrite under the other spelling replaces the key and its name.
      ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(c.other, "third"), true));
      ASSERT_STATUS(ERROR_SUCCESS, store().load(c.created, loaded));
      expectSameKey(keyOf(c.other, "third"), loaded);
      EXPECT_EQ(1u, keyFiles().size());
    }
    EXPECT_STATUS(ERROR_SUCCESS, store().remove(c.other));
    EXPECT_STATUS(c.same ? NTE_BAD_KEYSET : ERROR_SUCCESS, store().load(c.created, loaded));
  }
}

// Names that would be paths, special names or too long for a file name if a
// name reached the file system: each is one key inside the store.
const std::wstring kHostileNames[] = {
    L"../../escaped",
    L"/etc/passwd",
    L"a/b",
    L".",
    L"..",
    L".tmp-0123456789abcdef",
    L"con",
    L"name\nwith\tcontrols\x1b[31m",
    std::wstring(255, L'x'),
    std::wstring(20000, L'\u00e9'),  // far over NAME_MAX in any encoding
    L"\U0001F511 key",
    std::wstring(1, static_cast<wchar_t>(0xD800)),  // a lone surrogate, as a UTF-16 source may give
};

TEST_F(StoreTest, NoNameReachesOutsideTheStore) {
  ASSERT_STATUS(ERROR_SUCCESS, store().prepare());
  std::vector<std::string> outside = names(root_);
  std::size_t count = 0;
  for (const std::wstring& name : kHostileNames) {
    SCOPED_TRACE(testing::PrintToString(name.substr(0, 40)));
    ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(name, "material"), false));
    ++count;
    StoredKey loaded;
    ASSERT_STATUS(ERROR_SUCCESS, store().load(name, loaded));
    expectSameKey(keyOf(name, "material"), loaded);
    EXPECT_EQ(count, keyFiles().size());
    EXPECT_EQ(count, names(dir_).size());
  }
  std::vector<StoredKeyEntry> entries;
  ASSERT_STATUS(ERROR_SUCCESS, store().list(entries));
  EXPECT_EQ(count, entries.size());
  EXPECT_EQ(outside, names(root_));
  EXPECT_EQ(std::vector<std::string>{"varnok"}, names(root_ + "/data"));
  EXPECT_EQ(std::vector<std::string>{"keys"}, names(root_ + "/data/varnok"));
  for (const std::wstring& name : kHostileNames) EXPECT_STATUS(ERROR_SUCCESS, store().remove(name));
  EXPECT_EQ(std::vector<std::string>{}, names(dir_));
}

// Keys that cannot be stored at all.
TEST_F(StoreTest, UnstorableKeysAreRefused) {
  StoredKey withZero = keyOf(std::wstring(L"a\0b", 3), "m");
  StoredKey negative = keyOf(std::wstring(1, static_cast<wchar_t>(-5)), "m");
  StoredKey emptyAlgorithm = keyOf(L"k", "m", L"");
  StoredKey emptyProperty = keyOf(L"k", "m");
  emptyProperty.properties[L""] = {1};
  StoredKey huge = keyOf(L"k", "");
  huge.material.assign(std::size_t{17} << 20, 0x55);
  for (const StoredKey* key : {&withZero, &negative, &emptyAlgorithm, &emptyProperty, &huge}) {
    EXPECT_STATUS(NTE_INVALID_PARAMETER, store().create(*key, false));
  }
  EXPECT_STATUS(NTE_INVALID_PARAMETER, store().create(keyOf(L"", "m"), false));
  StoredKey loaded;
  EXPECT_STATUS(NTE_BAD_KEYSET, store().load(L"", loaded));
  EXPECT_STATUS(NTE_BAD_KEYSET, store().remove(L""));
  EXPECT_EQ(std::vector<std::string>{}, keyFiles());
}

TEST_F(StoreTest, UpdateRemoveAndListFollowTheStoredKeys) {
  StoredKey rsa = keyOf(L"TEST_RSA", "rsa material");
  ASSERT_STATUS(ERROR_SUCCESS, store().create(rsa, false));
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_ECDH", "ec", L"ECDH_P256"), false));
  EXPECT_EQ("TEST_ECDH/ECDH_P256\nTEST_RSA/RSA\n", listed(store()));

  rsa.properties[L"Version"] = {7, 0, 0, 0};
  ASSERT_STATUS(ERROR_SUCCESS, store().update(rsa));
  StoredKey loaded;
  ASSERT_STATUS(ERROR_SUCCESS, store().load(L"test_rsa", loaded));
  expectSameKey(rsa, loaded);
  EXPECT_STATUS(NTE_BAD_KEYSET, store().update(keyOf(L"TEST_DSA", "x")));
  EXPECT_EQ(2u, names(dir_).size());  // the refused update left no file

  ASSERT_STATUS(ERROR_SUCCESS, store().remove(L"test_ecdh"));
  EXPECT_STATUS(NTE_BAD_KEYSET, store().remove(L"TEST_ECDH"));
  EXPECT_STATUS(NTE_BAD_KEYSET, store().load(L"TEST_ECDH", loaded));
  EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
  EXPECT_EQ(1u, names(dir_).size());
}

// --- Damaged files -----------------------------------------------------------

TEST_F(StoreTest, IndependentWriterMatchesTheStoredFormat) {
  // Guards the crafted files below: they differ from real ones only where a
  // case says.
  StoredKey key = keyOf(L"TEST_RSA", "material");
  key.properties[L"Version"] = {1, 0, 0, 0};
  ASSERT_STATUS(ERROR_SUCCESS, store().create(key, false));
  std::string rest;
  putU32(rest, 1);
  putString(rest, L"Version");
  putBytes(rest, std::string("\x01\0\0\0", 4));
  putBytes(rest, "material");
  EXPECT_EQ(fileOf(bodyOf(L"TEST_RSA", L"RSA", rest)), readFile(onlyKeyFile()));
}

TEST_F(StoreTest, EveryTruncationAndEveryFlippedByteIsBadData) {
  StoredKey key = keyOf(L"TEST_RSA", "material");
  key.properties[L"Version"] = {1, 0, 0, 0};
  ASSERT_STATUS(ERROR_SUCCESS, store().create(key, false));
  const std::string path = onlyKeyFile();
  const std::string whole = readFile(path);
  StoredKey loaded;
  for (std::size_t length = 0; length < whole.size(); ++length) {
    writeFile(path, whole.substr(0, length));
    EXPECT_STATUS(NTE_BAD_DATA, store().load(L"TEST_RSA", loaded)) << "cut to " << length;
    EXPECT_EQ("", listed(store())) << "cut to " << length;
  }
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string flipped = whole;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    writeFile(path, flipped);
    EXPECT_STATUS(NTE_BAD_DATA, store().load(L"TEST_RSA", loaded)) << "byte " << at;
    EXPECT_EQ("", listed(store())) << "byte " << at;
  }
  writeFile(path, whole + "x");
  EXPECT_STATUS(NTE_BAD_DATA, store().load(L"TEST_RSA", loaded));
  writeFile(path, whole);
  EXPECT_STATUS(ERROR_SUCCESS, store().load(L"TEST_RSA", loaded));
  EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
}

// Files with a right digest whose content is not a whole key file: each
// length field out of bounds, each forbidden value.
struct CraftedCase {
  const char* what;
  std::string file;
};

std::vector<CraftedCase> craftedCases() {
  auto properties = [](std::uint32_t count, const std::string& entries, const std::string& material) {
    std::string rest;
    putU32(rest, count);
    rest += entries;
    putBytes(rest, material);
    return rest;
  };
  std::string versionProperty;
  putString(versionProperty, L"Version");
  putBytes(versionProperty, "1234");
  std::string exportProperty;
  putString(exportProperty, L"Export Policy");
  putBytes(exportProperty, "0000");
  std::string hugeCount;
  putU32(hugeCount, 0xFFFFFFFFu);
  std::string zeroUnitName;
  putU32(zeroUnitName, 2);
  putU32(zeroUnitName, 'A');
  putU32(zeroUnitName, 0);
  std::string emptyName;
  putU32(emptyName, 0);
  std::string materialTooLong;
  putU32(materialTooLong, 0);
  putU32(materialTooLong, 0xFFFFFFF0u);
  materialTooLong += "abc";
  const std::string good = bodyOf(L"TEST_RSA", L"RSA", noPropertiesMaterial("m"));
  return {
      {"version 3", fileOf(good, 3)},
      {"version 0", fileOf(good, 0)},
      {"body size one short", fileOf(good, 2, static_cast<std::uint32_t>(good.size() - 1))},
      {"body size one long", fileOf(good, 2, static_cast<std::uint32_t>(good.size() + 1))},
      {"body size huge", fileOf(good, 2, 0xFFFFFFFFu)},
      {"name count huge", fileOf(hugeCount + good)},
      {"name with a zero unit", fileOf(zeroUnitName + bodyOf(L"RSA", L"RSA", noPropertiesMaterial("m")).substr(16))},
      {"empty name", fileOf(emptyName + bodyOf(L"RSA", L"RSA", noPropertiesMaterial("m")).substr(16))},
      {"empty algorithm", fileOf(bodyOf(L"TEST_RSA", L"", noPropertiesMaterial("m")))},
      {"property count huge", fileOf(bodyOf(L"TEST_RSA", L"RSA", properties(0xFFFFFFFFu, versionProperty, "m")))},
      {"property count one more", fileOf(bodyOf(L"TEST_RSA", L"RSA", properties(2, versionProperty, "m")))},
      {"duplicate property", fileOf(bodyOf(L"TEST_RSA", L"RSA", properties(2, versionProperty + versionProperty, "m")))},
      {"properties out of order",
       fileOf(bodyOf(L"TEST_RSA", L"RSA", properties(2, versionProperty + exportProperty, "m")))},
      {"material length past the end", fileOf(bodyOf(L"TEST_RSA", L"RSA", materialTooLong))},
      {"trailing byte", fileOf(good + "x")},
      {"no material", fileOf(bodyOf(L"TEST_RSA", L"RSA", std::string(4, '\0')))},
      {"another key's whole file", fileOf(bodyOf(L"TEST_ECDH", L"RSA", noPropertiesMaterial("m")))},
      {"magic", "VARNOKKG" + fileOf(good).substr(8)},
      {"empty", ""},
  };
}

TEST_F(StoreTest, CraftedFilesThatAreNotWholeKeysAreBadDataAndUnlisted) {
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "m"), false));
  const std::string path = onlyKeyFile();
  StoredKey loaded;
  for (const CraftedCase& c : craftedCases()) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.file);
    EXPECT_STATUS(NTE_BAD_DATA, store().load(L"TEST_RSA", loaded));
    EXPECT_EQ("", listed(store()));
  }
  // The same crafting, right, is a key.
  std::string twoProperties;
  putString(twoProperties, L"Export Policy");
  putBytes(twoProperties, "0000");
  putString(twoProperties, L"Version");
  putBytes(twoProperties, "1234");
  std::string rest;
  putU32(rest, 2);
  putBytes(rest += twoProperties, "m");
  // Both versions that the store reads: the material is opaque here.
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    writeFile(path, fileOf(bodyOf(L"test_RSA", L"RSA", rest), version));
    ASSERT_STATUS(ERROR_SUCCESS, store().load(L"TEST_RSA", loaded));
    EXPECT_EQ(2u, loaded.properties.size());
    EXPECT_EQ(version, loaded.version);
    EXPECT_EQ("test_RSA/RSA\n", listed(store()));
  }
}

// contents describes what an entry of the kind in st holds.
std::string contents(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) {
    std::string text = "directory of";
    for (const std::string& n : names(path)) text += " " + n + "=" + readFile(path + "/" + n);
    return text;
  }
  return "file " + readFile(path);
}

// snapshot describes an entry exactly: its kind and what it holds, and when
// it was last modified.
std::string snapshot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  return contents(path, st) + ", modified " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Damaged entries under a key's file name: each is no key (not listed, not
// loaded, the name not taken), and creating the key, with or without
// overwrite, moves the entry into damaged/ exactly as it was, then stores
// the key. Anything outside the store stays as it was.
struct DamagedCase {
  const char* what;
  // make puts the entry at path; whole is TEST_RSA's whole key file, other
  // another key's whole file.
  std::function<void(const std::string& root, const std::string& path, const std::string& whole,
                     const std::string& other)>
      make;
};

const DamagedCase kDamagedCases[] = {
    {"truncated", [](auto&, auto& path, auto& whole, auto&) { writeFile(path, whole.substr(0, whole.size() / 2)); }},
    {"one byte off",
     [](auto&, auto& path, auto& whole, auto&) {
       std::string corrupt = whole;
       corrupt[20] = static_cast<char>(corrupt[20] ^ 0x10);
       writeFile(path, corrupt);
     }},
    {"empty", [](auto&, auto& path, auto&, auto&) { writeFile(path, ""); }},
    {"another key's whole file", [](auto&, auto& path, auto&, auto& other) { writeFile(path, other); }},
    {"symbolic link to a whole key elsewhere",
     [](auto& root, auto& path, auto& whole, auto&) {
       writeFile(root + "/outside", whole);
       fs::create_symlink(root + "/outside", path);
     }},
    {"dangling symbolic link", [](auto& root, auto& path, auto&, auto&) { fs::create_symlink(root + "/nowhere", path); }},
    {"FIFO", [](auto&, auto& path, auto&, auto&) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
    {"directory",
     [](auto&, auto& path, auto& whole, auto&) {
       fs::create_directory(path);
       writeFile(path + "/inside", whole);
     }},
};

TEST_F(StoreTest, DamagedEntriesAreNoKeysAndAreMovedAsideByACreation) {
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"OTHER", "other"), false));
  const std::string other = readFile(onlyKeyFile());
  ASSERT_STATUS(ERROR_SUCCESS, store().remove(L"OTHER"));
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "old"), false));
  const std::string path = onlyKeyFile();
  const std::string fileName = fs::path(path).filename().string();
  const std::string whole = readFile(path);
  for (const DamagedCase& c : kDamagedCases) {
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (overwrite ? ", overwrite" : ""));
      fs::remove_all(dir_);
      fs::remove_all(root_ + "/outside");
      ASSERT_STATUS(ERROR_SUCCESS, store().prepare());
      c.make(root_, path, whole, other);
      const std::string before = snapshot(path);
      const std::string outside = snapshot(root_ + "/outside");
      StoredKey loaded;
      EXPECT_STATUS(NTE_BAD_DATA, store().load(L"TEST_RSA", loaded));
      EXPECT_EQ("", listed(store()));
      bool stored = true;
      EXPECT_STATUS(ERROR_SUCCESS, store().stored(L"TEST_RSA", stored));
      EXPECT_FALSE(stored);
      EXPECT_STATUS(NTE_BAD_KEYSET, store().remove(L"TEST_RSA"));  // nothing deletes it
      EXPECT_EQ(before, snapshot(path));

      ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "new"), overwrite));
      ASSERT_STATUS(ERROR_SUCCESS, store().load(L"test_rsa", loaded));
      expectSameKey(keyOf(L"TEST_RSA", "new"), loaded);
      EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
      const std::vector<std::string> aside = names(dir_ + "/damaged");
      ASSERT_EQ(1u, aside.size());
      // <file name>.<yyyymmddThhmmssZ>-<8 hex digits>
      EXPECT_EQ(fileName.size() + 1 + 16 + 1 + 8, aside[0].size()) << aside[0];
      EXPECT_EQ(fileName + ".", aside[0].substr(0, fileName.size() + 1));
      EXPECT_EQ('Z', aside[0][fileName.size() + 16]);
      EXPECT_EQ(before, snapshot(dir_ + "/damaged/" + aside[0]));
      EXPECT_EQ(outside, snapshot(root_ + "/outside"));
      struct stat st {};
      ASSERT_EQ(0, ::lstat((dir_ + "/damaged").c_str(), &st));
      EXPECT_EQ(0700u, st.st_mode & 07777u);
      EXPECT_EQ((std::vector<std::string>{fileName, "damaged"}), names(dir_));  // no temporary left
    }
  }
}

TEST_F(StoreTest, ListingSkipsTemporaryAndForeignFiles) {
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "m"), false));
  const std::string whole = readFile(onlyKeyFile());
  writeFile(dir_ + "/.tmp-0123456789abcdef", whole);  // a writer's leftover, whole
  writeFile(dir_ + "/.tmp-fedcba9876543210", whole.substr(0, 20));
  writeFile(dir_ + "/notes.txt", "hello");
  writeFile(dir_ + "/" + std::string(64, 'A') + ".key", whole);  // not our hex
  writeFile(dir_ + "/" + std::string(64, '0') + ".key", whole);  // whole, under a wrong name
  fs::create_directory(dir_ + "/" + std::string(64, '1') + ".key");
  EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
}

// A killed writer's temporary file goes with the first listing once no writer
// can still be at work on it; a fresh one may be a writer's and stays.
TEST_F(StoreTest, ListingRemovesStaleTemporaryFiles) {
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "m"), false));
  const std::string stale = dir_ + "/.tmp-00000000000000aa", fresh = dir_ + "/.tmp-00000000000000bb";
  writeFile(stale, readFile(onlyKeyFile()));
  writeFile(fresh, "partial");
  const struct timespec old[2] = {{std::time(nullptr) - 11 * 60, 0}, {std::time(nullptr) - 11 * 60, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, stale.c_str(), old, 0));
  EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
}

// fileNameFor: the key file name of an ASCII name, computed here on its own:
// the SHA-256 of the lowercased name's UTF-32LE units, in hex, then ".key".
std::string fileNameFor(const std::string& asciiName) {
  std::string units;
  for (char c : asciiName) putU32(units, static_cast<std::uint32_t>(std::tolower(static_cast<unsigned char>(c))));
  const std::string hashed = withDigest(units).substr(units.size());
  std::string name;
  for (unsigned char b : hashed) {
    static const char kHex[] = "0123456789abcdef";
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  return name + ".key";
}

TEST_F(StoreTest, FileNameIsTheHashOfTheFoldedName) {
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"Test_RSA", "m"), false));
  EXPECT_EQ(std::vector<std::string>{fileNameFor("test_rsa")}, names(dir_));
}

// A store large enough that the listing spreads its files over threads, with
// damaged files among the whole ones: exactly the whole ones are listed.
TEST_F(StoreTest, ListingOfALargeStoreKeepsExactlyTheWholeKeys) {
  ASSERT_STATUS(ERROR_SUCCESS, store().prepare());
  constexpr int kKeys = 5000;
  std::string expected;
  std::vector<std::string> lines;
  for (int i = 0; i < kKeys; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "KEY_%05d", i);
    const std::wstring wide(name, name + std::strlen(name));
    std::string file = fileOf(bodyOf(wide, L"ECDH_P256", noPropertiesMaterial(std::string(1200, 'k'))));
    if (i % 7 == 3) file.resize(file.size() - 1);       // torn
    else if (i % 7 == 5) file[file.size() / 2] ^= 0x40;  // corrupt
    else lines.push_back(std::string(name) + "/ECDH_P256\n");
    writeFile(dir_ + "/" + fileNameFor(name), file);
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) expected += l;
  EXPECT_EQ(expected, listed(store()));
}

// --- Writers killed at each step ---------------------------------------------

Point gStopAt;
int stopAtPoint(Point point) {
  if (point == gStopAt) ::raise(SIGSTOP);
  return 0;
}

// killWriterAt runs write in a child that stops itself at point; the parent
// then kills it with SIGKILL, as a crash or an impatient user would.
void killWriterAt(Point point, const std::function<void()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    gStopAt = point;
    keystore::soft::fault::setFaultHook(stopAtPoint);
    write();
    ::_exit(0);  // never reached the step
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status)) << "the writer did not reach the step";
  ::kill(pid, SIGKILL);
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Each point is reached once the step before it is done.
const Point kSteps[] = {Point::WriteTemp, Point::FlushTemp, Point::Place, Point::FlushDirectory, Point::Finished};
const char* const kStepNames[] = {"temp created", "written", "flushed", "placed", "dir flushed"};

// The three kinds of write, each killed at every step: until the key file is
// in place the old state stands, from then the new one, never a torn key.
enum class Kind { Create, Overwrite, Update };

TEST_F(StoreTest, WriterKilledAtAnyStepLeavesOldOrNewKeyWhole) {
  const StoredKey other = keyOf(L"OTHER", "other material", L"ECDSA_P256");
  const StoredKey oldKey = keyOf(L"TEST_RSA", "old material");
  StoredKey newKey = keyOf(L"Test_Rsa", std::string(5000, 'n'));
  newKey.properties[L"Version"] = {2, 0, 0, 0};
  for (Kind kind : {Kind::Create, Kind::Overwrite, Kind::Update}) {
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
      SCOPED_TRACE(std::string(kind == Kind::Create ? "create" : kind == Kind::Overwrite ? "overwrite" : "update") +
                   ", killed when " + kStepNames[i]);
      fs::remove_all(root_ + "/data");
      ASSERT_STATUS(ERROR_SUCCESS, store().create(other, false));
      if (kind != Kind::Create) {
        ASSERT_STATUS(ERROR_SUCCESS, store().create(oldKey, false));
      }
      killWriterAt(kSteps[i], [&] {
        if (kind == Kind::Update) store().update(newKey);
        else store().create(newKey, kind == Kind::Overwrite);
      });
      const bool placed = kSteps[i] == Point::FlushDirectory || kSteps[i] == Point::Finished;
      StoredKey loaded;
      const SECURITY_STATUS s = store().load(L"test_rsa", loaded);
      if (placed) {
        ASSERT_STATUS(ERROR_SUCCESS, s);
        expectSameKey(newKey, loaded);
        EXPECT_EQ("OTHER/ECDSA_P256\nTest_Rsa/RSA\n", listed(store()));
      } else if (kind == Kind::Create) {
        EXPECT_STATUS(NTE_BAD_KEYSET, s);
        EXPECT_EQ("OTHER/ECDSA_P256\n", listed(store()));
      } else {
        ASSERT_STATUS(ERROR_SUCCESS, s);
        expectSameKey(oldKey, loaded);
        EXPECT_EQ("OTHER/ECDSA_P256\nTEST_RSA/RSA\n", listed(store()));
      }
      ASSERT_STATUS(ERROR_SUCCESS, store().load(L"OTHER", loaded));
      expectSameKey(other, loaded);
      // A later creation sees exactly what is stored.
      const bool stored = placed || kind != Kind::Create;
      EXPECT_STATUS(stored ? NTE_EXISTS : ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "later"), false));
      ASSERT_STATUS(ERROR_SUCCESS, store().load(L"TEST_RSA", loaded));
      EXPECT_TRUE(loaded.name == (placed ? L"Test_Rsa" : L"TEST_RSA"));
      EXPECT_EQ(2u, keyFiles().size());
    }
  }
}

// A removal killed at each step: until the key file is off its name the
// key stays, from then on it is gone; nothing else changes.
TEST_F(StoreTest, RemovalKilledAtAnyStepLeavesTheKeyOrNothing) {
  const StoredKey other = keyOf(L"OTHER", "other material", L"ECDSA_P256");
  const StoredKey key = keyOf(L"TEST_RSA", "material");
  const struct {
    Point point;
    bool gone;
  } steps[] = {{Point::RemoveKey, false}, {Point::FlushDirectory, true}, {Point::Finished, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.point));
    fs::remove_all(root_ + "/data");
    ASSERT_STATUS(ERROR_SUCCESS, store().create(other, false));
    ASSERT_STATUS(ERROR_SUCCESS, store().create(key, false));
    killWriterAt(step.point, [&] { store().remove(L"test_rsa"); });
    StoredKey loaded;
    EXPECT_STATUS(step.gone ? NTE_BAD_KEYSET : ERROR_SUCCESS, store().load(L"TEST_RSA", loaded));
    EXPECT_EQ(step.gone ? "OTHER/ECDSA_P256\n" : "OTHER/ECDSA_P256\nTEST_RSA/RSA\n", listed(store()));
    ASSERT_STATUS(ERROR_SUCCESS, store().load(L"OTHER", loaded));
    expectSameKey(other, loaded);
  }
}

// --- Writes that fail --------------------------------------------------------

TEST_F(StoreTest, WriteOverFileSizeLimitFailsAndLeavesNothing) {
  const StoredKey stored = keyOf(L"STORED", "stored material");
  ASSERT_STATUS(ERROR_SUCCESS, store().create(stored, false));
  const std::vector<std::string> before = names(dir_);
  const ChildResult child = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    const StoredKey big = keyOf(L"BIG", std::string(4096, 'b'));
    return hex(store().create(big, false)) + " " + hex(store().create(keyOf(L"STORED", std::string(4096, 's')), true)) +
           " " + hex(store().update(keyOf(L"STORED", std::string(4096, 'u'))));
  });
  EXPECT_EQ(hex(NTE_NO_MEMORY) + " " + hex(NTE_NO_MEMORY) + " " + hex(NTE_NO_MEMORY), child.text);
  EXPECT_EQ(before, names(dir_));  // no temporary file left
  StoredKey loaded;
  ASSERT_STATUS(ERROR_SUCCESS, store().load(L"STORED", loaded));
  expectSameKey(stored, loaded);
  EXPECT_STATUS(NTE_BAD_KEYSET, store().load(L"BIG", loaded));
  EXPECT_EQ("STORED/RSA\n", listed(store()));
}

// failOnce makes the first call at gFailPoint fail with gFailError (every
// call with gFailEveryTime, so that the undo's own flushes fail too).
Point gFailPoint;
int gFailError;
bool gFailEveryTime;
int gFailures;
int failOnce(Point point) {
  if (point != gFailPoint || (gFailures > 0 && !gFailEveryTime)) return 0;
  ++gFailures;
  return gFailError;
}

// FaultGuard installs failOnce for one operation.
struct FaultGuard {
  FaultGuard(Point point, int error, bool everyTime) {
    gFailPoint = point;
    gFailError = error;
    gFailEveryTime = everyTime;
    gFailures = 0;
    keystore::soft::fault::setFaultHook(failOnce);
  }
  ~FaultGuard() { keystore::soft::fault::setFaultHook(nullptr); }
};

// Writes and removals whose system calls fail, at each step: the status
// names the fault, and the store is left exactly as it was before the
// operation: a new key's name is free, an overwritten, updated or removed key
// is the old one, whole, and no temporary file is left. Most of all when the
// directory flush fails after the file was put in place (or taken away).
enum class Operation { Create, Overwrite, Update, Remove };

struct FailedCase {
  Operation operation;
  Point point;
  int error;
  bool everyTime;
  SECURITY_STATUS status;
};

const FailedCase kFailedCases[] = {
    {Operation::Create, Point::CreateTemp, EMFILE, false, NTE_NO_MEMORY},
    {Operation::Create, Point::WriteTemp, ENOSPC, false, NTE_NO_MEMORY},
    {Operation::Create, Point::FlushTemp, EIO, false, NTE_FAIL},
    {Operation::Create, Point::Place, EACCES, false, NTE_PERM},
    {Operation::Create, Point::FlushDirectory, EIO, false, NTE_FAIL},
    {Operation::Create, Point::FlushDirectory, EIO, true, NTE_FAIL},
    {Operation::Overwrite, Point::Place, EIO, false, NTE_FAIL},
    {Operation::Overwrite, Point::FlushDirectory, EIO, false, NTE_FAIL},
    {Operation::Overwrite, Point::FlushDirectory, EIO, true, NTE_FAIL},
    {Operation::Update, Point::FlushTemp, EDQUOT, false, NTE_NO_MEMORY},
    {Operation::Update, Point::FlushDirectory, EIO, false, NTE_FAIL},
    {Operation::Update, Point::FlushDirectory, EIO, true, NTE_FAIL},
    {Operation::Remove, Point::RemoveKey, EROFS, false, NTE_PERM},
    {Operation::Remove, Point::FlushDirectory, EIO, false, NTE_FAIL},
    {Operation::Remove, Point::FlushDirectory, EIO, true, NTE_FAIL},
};

TEST_F(StoreTest, AFailedOperationLeavesTheStoreAsItWas) {
  const StoredKey other = keyOf(L"OTHER", "other material", L"ECDSA_P256");
  const StoredKey oldKey = keyOf(L"TEST_RSA", "old material");
  StoredKey newKey = keyOf(L"Test_Rsa", "new material");
  newKey.properties[L"Version"] = {2, 0, 0, 0};
  for (const FailedCase& c : kFailedCases) {
    const char* const kOperations[] = {"create", "overwrite", "update", "remove"};
    SCOPED_TRACE(std::string(kOperations[static_cast<int>(c.operation)]) + " failing at point " +
                 std::to_string(static_cast<int>(c.point)) + (c.everyTime ? " every time" : ""));
    fs::remove_all(root_ + "/data");
    ASSERT_STATUS(ERROR_SUCCESS, store().create(other, false));
    const bool hadKey = c.operation != Operation::Create;
    if (hadKey) {
      ASSERT_STATUS(ERROR_SUCCESS, store().create(oldKey, false));
    }
    const std::vector<std::string> before = names(dir_);
    SECURITY_STATUS status = ERROR_SUCCESS;
    {
      FaultGuard guard(c.point, c.error, c.everyTime);
      switch (c.operation) {
        case Operation::Create: status = store().create(newKey, false); break;
        case Operation::Overwrite: status = store().create(newKey, true); break;
        case Operation::Update: status = store().update(newKey); break;
        case Operation::Remove: status = store().remove(L"test_rsa"); break;
      }
      EXPECT_LE(1, gFailures) << "the point was not reached";
    }
    EXPECT_STATUS(c.status, status);
    EXPECT_EQ(before, names(dir_));
    StoredKey loaded;
    if (hadKey) {
      ASSERT_STATUS(ERROR_SUCCESS, store().load(L"TEST_RSA", loaded));
      expectSameKey(oldKey, loaded);
      EXPECT_EQ("OTHER/ECDSA_P256\nTEST_RSA/RSA\n", listed(store()));
    } else {
      EXPECT_STATUS(NTE_BAD_KEYSET, store().load(L"TEST_RSA", loaded));
      EXPECT_EQ("OTHER/ECDSA_P256\n", listed(store()));
      // The name is free: the same creation succeeds now.
      EXPECT_STATUS(ERROR_SUCCESS, store().create(newKey, false));
    }
  }
}

// A removal whose directory flush fails puts the key back; when the link
// that puts it back fails (a file system without hard links: EPERM; a file
// at its link limit: EMLINK), a rename puts it back all the same: the key
// stays under its name, whole, and nothing is left under another name.
Point gFailFirst[2];
int gFailFirstError;
int gFailFirstSeen[2];
int failFirstOfEach(Point point) {
  for (int i = 0; i < 2; ++i) {
    if (point == gFailFirst[i] && gFailFirstSeen[i]++ == 0) return i == 0 ? EIO : gFailFirstError;
  }
  return 0;
}

TEST_F(StoreTest, ARemovalWhoseLinkBackFailsKeepsTheKey) {
  const StoredKey key = keyOf(L"TEST_RSA", "material");
  for (const int error : {EPERM, EMLINK}) {
    SCOPED_TRACE(error);
    fs::remove_all(root_ + "/data");
    ASSERT_STATUS(ERROR_SUCCESS, store().create(key, false));
    const std::vector<std::string> before = names(dir_);
    gFailFirst[0] = Point::FlushDirectory;
    gFailFirst[1] = Point::Restore;
    gFailFirstError = error;
    gFailFirstSeen[0] = gFailFirstSeen[1] = 0;
    keystore::soft::fault::setFaultHook(failFirstOfEach);
    const SECURITY_STATUS status = store().remove(L"test_rsa");
    keystore::soft::fault::setFaultHook(nullptr);
    EXPECT_EQ(2, gFailFirstSeen[1]) << "not the link, which fails, and then the rename";
    EXPECT_STATUS(NTE_FAIL, status);
    EXPECT_EQ(before, names(dir_));
    StoredKey loaded;
    ASSERT_STATUS(ERROR_SUCCESS, store().load(L"TEST_RSA", loaded));
    expectSameKey(key, loaded);
    EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
  }
}

// A listing never leaves out a key because it could not read its file: the
// failure is the listing's status. In a small store and in one large enough
// to be read by several threads.
TEST_F(StoreTest, AListingThatCannotReadAFileFailsWithTheReason) {
  const struct {
    int error;
    SECURITY_STATUS status;
  } cases[] = {{EIO, NTE_FAIL}, {EMFILE, NTE_NO_MEMORY}, {ENOMEM, NTE_NO_MEMORY}, {EACCES, NTE_PERM}};
  ASSERT_STATUS(ERROR_SUCCESS, store().prepare());
  const std::string file = fileOf(bodyOf(L"K", L"RSA", noPropertiesMaterial("m")));
  for (int keys : {3, 3000}) {
    for (int i = 0; i < keys; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "K%04d", i);
      writeFile(dir_ + "/" + fileNameFor(name), fileOf(bodyOf(std::wstring(name, name + 5), L"RSA", noPropertiesMaterial("m"))));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(keys) + " keys, errno " + std::to_string(c.error));
      FaultGuard guard(Point::ReadKeyFile, c.error, false);
      std::vector<StoredKeyEntry> entries;
      EXPECT_STATUS(c.status, store().list(entries));
      EXPECT_TRUE(entries.empty());
    }
    std::vector<StoredKeyEntry> entries;
    EXPECT_STATUS(ERROR_SUCCESS, store().list(entries));
    EXPECT_EQ(static_cast<std::size_t>(keys), entries.size());
  }
}

// The same with a real limit: the process may open one file more, the store
// directory, and nothing after it.
TEST_F(StoreTest, AListingOutOfFileDescriptorsSaysSo) {
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"TEST_RSA", "m"), false));
  const ChildResult child = inChild([&] {
    const int lowest = ::dup(0);  // the lowest free descriptor
    ::close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    return listed(store());
  });
  EXPECT_EQ("status " + hex(NTE_NO_MEMORY), child.text);
  EXPECT_EQ("TEST_RSA/RSA\n", listed(store()));
}

// asUnprivileged runs body in a child that is not root: root ignores
// directory permissions, so under root (as in CI) the child takes the
// "nobody" user, and the test's files are given to it first.
ChildResult asUnprivileged(const std::string& root, const std::function<std::string()>& body) {
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) return {"chown failed", -1};
    }
    if (::chown(root.c_str(), kNobody, kNobody) != 0) return {"chown failed", -1};
  }
  return inChild([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      return std::string("could not drop privileges");
    }
    return body();
  });
}

TEST_F(StoreTest, ReadOnlyStoreRefusesWritesAndStillReads) {
  const StoredKey stored = keyOf(L"STORED", "stored material");
  ASSERT_STATUS(ERROR_SUCCESS, store().create(stored, false));
  const std::vector<std::string> before = names(dir_);
  const ChildResult child = asUnprivileged(root_, [&] {
    if (::chmod(dir_.c_str(), 0500) != 0) return std::string("chmod failed");
    StoredKey loaded;
    std::string text = hex(store().create(keyOf(L"NEW", "m"), false)) + " " +
                       hex(store().create(keyOf(L"STORED", "m"), true)) + " " +
                       hex(store().update(keyOf(L"STORED", "m"))) + " " + hex(store().remove(L"STORED")) + " " +
                       hex(store().load(L"STORED", loaded)) + " " + listed(store());
    return text;
  });
  const std::string denied = hex(NTE_PERM) + " ";
  EXPECT_EQ(denied + denied + denied + denied + hex(ERROR_SUCCESS) + " STORED/RSA\n", child.text);
  EXPECT_EQ(before, names(dir_));
}

TEST_F(StoreTest, UnreadableStoreGivesAStatus) {
  ASSERT_STATUS(ERROR_SUCCESS, store().create(keyOf(L"STORED", "m"), false));
  const std::vector<std::string> before = names(dir_);
  for (unsigned mode : {0300u, 0000u}) {
    SCOPED_TRACE(mode);
    const ChildResult child = asUnprivileged(root_, [&] {
      if (::chmod(dir_.c_str(), mode) != 0) return std::string("chmod failed");
      StoredKey loaded;
      return hex(store().create(keyOf(L"NEW", "m"), false)) + " " + hex(store().load(L"STORED", loaded)) + " " +
             hex(store().remove(L"STORED")) + " " + listed(store());
    });
    const std::string denied = hex(NTE_PERM) + " ";
    EXPECT_EQ(denied + denied + denied + "status " + hex(NTE_PERM), child.text);
    ::chmod(dir_.c_str(), 0700);
    EXPECT_EQ(before, names(dir_));
  }
}

// A home the user cannot write: the store cannot be made there.
TEST_F(StoreTest, UnwritableHomeIsAccessDenied) {
  ::unsetenv("XDG_DATA_HOME");
  const std::string home = root_ + "/home";
  fs::create_directories(home);
  const ChildResult child = asUnprivileged(root_, [&] {
    if (::chmod(home.c_str(), 0500) != 0) return std::string("chmod failed");
    std::string directory;
    const SECURITY_STATUS located = DiskStore::locate(directory);
    return hex(located) + " " + hex(DiskStore(directory).prepare()) + " " +
           hex(DiskStore(directory).create(keyOf(L"NEW", "m"), false)) + " " + listed(DiskStore(directory));
  });
  EXPECT_EQ(hex(ERROR_SUCCESS) + " " + hex(NTE_PERM) + " " + hex(NTE_PERM) + " ", child.text);
  EXPECT_EQ(std::vector<std::string>{}, names(home));
}

// --- Racing creators ---------------------------------------------------------

TEST_F(StoreTest, OfRacingCreatorsExactlyOneWins) {
  ASSERT_STATUS(ERROR_SUCCESS, store().prepare());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int writers = round % 2 == 0 ? 2 : 8;
    const std::wstring name = L"RACE_" + std::to_wstring(round);
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) < 0) {
        }  // released together when the parent closes the pipe
        const SECURITY_STATUS s = store().create(keyOf(w % 2 ? name : L"race_" + std::to_wstring(round),
                                                       "writer " + std::to_string(w)),
                                                 false);
        ::_exit(s == ERROR_SUCCESS ? 10 + w : s == NTE_EXISTS ? 1 : 2);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int winners = 0;
    int losers = 0;
    int winner = -1;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      if (code >= 10) {
        ++winners;
        winner = code - 10;
      } else if (code == 1) {
        ++losers;
      }
    }
    EXPECT_EQ(1, winners);
    EXPECT_EQ(writers - 1, losers);
    StoredKey loaded;
    ASSERT_STATUS(ERROR_SUCCESS, store().load(name, loaded));
    EXPECT_EQ("writer " + std::to_string(winner), std::string(loaded.material.begin(), loaded.material.end()));
  }
  EXPECT_EQ(20u, names(dir_).size());  // one file per name, no temporary left
}

}  // namespace
