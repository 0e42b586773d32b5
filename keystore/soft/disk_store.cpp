// disk_store.cpp: the key files of the Linux software key store.
//
// File names. A key's file is named by the SHA-256 of its case-folded name
// (each UTF-32 unit as four little-endian bytes), in lowercase hex, with the
// suffix ".key": 68 characters whatever the name's length, so no key name can
// express a separator, "..", a special name or an over-long file name, and
// names of any length are stored. The file holds the name as given; load
// checks that it folds to the name asked for, and list that it hashes to the
// file's own name, so a file copied or renamed under another key's name is not
// taken for that key.
//
// File format (all numbers little-endian):
//   header  "VARNOKKF" | u32 version (1) | u32 body length
//   body    string name | string algorithm | u32 property count |
//           count x (string property name | bytes value) | bytes material
//   digest  SHA-256 of header and body
// where string is u32 unit count then that many u32 units (none zero), and
// bytes is u32 length then the bytes. A file is a whole key file only when its
// length is exactly header + body + digest, the digest matches and the body
// parses to its last byte; anything else is NTE_BAD_DATA to load and absent
// from a listing.
//
// Writes go to a temporary file ".tmp-" + 16 random hex digits in the store
// directory, created with O_EXCL, written, flushed and closed, then put in
// place with link(2) (a new key: exclusive, so one of two racing creators
// wins), rename(2) (an overwrite) or an exchange (an update: atomic, and only
// when the key exists), then the directory is flushed. The temporary name
// never matches a key file name, so a temporary file that a killed writer
// leaves behind is never listed or loaded.
//
// Every operation opens the directory itself (O_NOFOLLOW) and checks the open
// descriptor, then works relative to it, so the checked directory is the one
// used even when the path changes meanwhile.
#include "disk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <wctype.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(VARNOK_FAULT_POINTS)
#include "disk_fault.h"
#endif

namespace keystore::soft {

#if defined(VARNOK_FAULT_POINTS)
namespace fault {
namespace {
std::atomic<Hook> installedHook{nullptr};
}  // namespace
void setFaultHook(Hook hook) { installedHook.store(hook); }
}  // namespace fault
#define VARNOK_FAULT_POINT(step)                                    \
  do {                                                              \
    if (fault::Hook hook_ = fault::installedHook.load()) hook_(step); \
  } while (0)
#else
#define VARNOK_FAULT_POINT(step) \
  do {                           \
  } while (0)
#endif

namespace {

constexpr char kMagic[8] = {'V', 'A', 'R', 'N', 'O', 'K', 'K', 'F'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kDigestSize = 32;
// kMaxFileSize bounds what is read into memory and what is written: far above
// any key (an RSA-16384 PKCS#8 key is under 10 KiB) with its properties.
constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;
constexpr char kKeySuffix[] = ".key";
constexpr std::size_t kHashHexSize = 64;
constexpr std::size_t kKeyFileNameSize = kHashHexSize + sizeof(kKeySuffix) - 1;
constexpr char kTempPrefix[] = ".tmp-";

// UniqueFd owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// WipedBuffer is a byte buffer of fixed capacity that is wiped before its
// memory goes back: key files hold private key material.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { release(); }

  // reserve makes room for capacity bytes, keeping nothing; false when memory
  // is short.
  bool reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
      size_ = 0;
      return true;
    }
    release();
    data_.reset(new (std::nothrow) unsigned char[capacity]);
    if (!data_) return false;
    capacity_ = capacity;
    return true;
  }
  void release() {
    if (data_) OPENSSL_cleanse(data_.get(), capacity_);
    data_.reset();
    capacity_ = size_ = 0;
  }
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void setSize(std::size_t size) { size_ = size; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// wipe clears bytes and its whole capacity: an assignment of a shorter value
// leaves the old tail in the capacity, out of size().
void wipe(std::vector<unsigned char>& bytes) {
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// writeStatus maps the errno of a failed write to the store's status: a full
// disk, a quota or a file size limit is NTE_NO_MEMORY, anything else
// NTE_INTERNAL_ERROR.
SECURITY_STATUS writeStatus(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOMEM:
      return NTE_NO_MEMORY;
    default:
      return NTE_INTERNAL_ERROR;
  }
}

// --- Names -------------------------------------------------------------------

wchar_t foldChar(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + (L'a' - L'A'));
  if (c >= 0 && c < 0x80) return c;
  // A fixed locale, not the process's: the file name of a key must not depend
  // on the locale a program happens to run in.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return c;
  return static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

std::wstring foldName(const std::wstring& name) {
  std::wstring folded(name);
  for (wchar_t& c : folded) c = foldChar(c);
  return folded;
}

const EVP_MD* sha256() {
  // Fetched once: an implicit fetch on every digest costs more than the
  // digest of a short name.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

bool digest(const unsigned char* data, std::size_t size, unsigned char out[kDigestSize]) {
  const EVP_MD* md = sha256();
  unsigned int length = 0;
  return md != nullptr && EVP_Digest(data, size, out, &length, md, nullptr) == 1 && length == kDigestSize;
}

// fileNameOf gives the key file name of a name; false only when hashing fails.
bool fileNameOf(const std::wstring& name, std::string& fileName) {
  const std::wstring folded = foldName(name);
  std::vector<unsigned char> units;
  units.reserve(folded.size() * 4);
  for (wchar_t c : folded) {
    const auto u = static_cast<std::uint32_t>(c);
    for (int shift = 0; shift < 32; shift += 8) units.push_back(static_cast<unsigned char>(u >> shift));
  }
  unsigned char hash[kDigestSize];
  if (!digest(units.data(), units.size(), hash)) return false;
  static const char kHex[] = "0123456789abcdef";
  fileName.clear();
  fileName.reserve(kKeyFileNameSize);
  for (unsigned char b : hash) {
    fileName.push_back(kHex[b >> 4]);
    fileName.push_back(kHex[b & 0xF]);
  }
  fileName += kKeySuffix;
  return true;
}

bool looksLikeKeyFileName(const char* name) {
  if (std::strlen(name) != kKeyFileNameSize) return false;
  for (std::size_t i = 0; i < kHashHexSize; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return std::strcmp(name + kHashHexSize, kKeySuffix) == 0;
}

// storable: a name, algorithm or property name is a non-empty string of units
// above zero (the seam hands them over as zero-terminated strings; a negative
// wchar_t is no character and the file format has no room for it).
bool storable(const std::wstring& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c > 0; });
}

// --- Serialisation -----------------------------------------------------------

void putU32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void putString(std::vector<unsigned char>& out, const std::wstring& s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  for (wchar_t c : s) putU32(out, static_cast<std::uint32_t>(c));
}

void putBytes(std::vector<unsigned char>& out, const std::vector<unsigned char>& b) {
  putU32(out, static_cast<std::uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// serialise writes key as a whole key file into out (sized exactly, so no
// copy of the material is left behind by growth). Fails with
// NTE_INVALID_PARAMETER for a key that cannot be stored: an empty name,
// algorithm or property name, one holding a zero unit, or a file above
// kMaxFileSize.
SECURITY_STATUS serialise(const StoredKey& key, std::vector<unsigned char>& out) {
  if (!storable(key.name) || !storable(key.algorithm)) return NTE_INVALID_PARAMETER;
  // Sizes are summed with a bound check at every step, so nothing wraps.
  std::size_t size = kHeaderSize + kDigestSize;
  bool tooBig = false;
  auto add = [&](std::size_t n) {
    if (tooBig || n > kMaxFileSize - size) {
      tooBig = true;
      return;
    }
    size += n;
  };
  auto addString = [&](const std::wstring& s) {
    add(4);
    if (s.size() > kMaxFileSize / 4) tooBig = true;
    else add(s.size() * 4);
  };
  addString(key.name);
  addString(key.algorithm);
  add(4);
  for (const auto& [propertyName, value] : key.properties) {
    if (!storable(propertyName)) return NTE_INVALID_PARAMETER;
    addString(propertyName);
    add(4);
    add(value.size());
  }
  add(4);
  add(key.material.size());
  if (tooBig) return NTE_INVALID_PARAMETER;

  wipe(out);
  out.reserve(size);
  out.insert(out.end(), kMagic, kMagic + sizeof(kMagic));
  putU32(out, kVersion);
  putU32(out, static_cast<std::uint32_t>(size - kHeaderSize - kDigestSize));
  putString(out, key.name);
  putString(out, key.algorithm);
  putU32(out, static_cast<std::uint32_t>(key.properties.size()));
  for (const auto& [propertyName, value] : key.properties) {
    putString(out, propertyName);
    putBytes(out, value);
  }
  putBytes(out, key.material);
  unsigned char hash[kDigestSize];
  if (!digest(out.data(), out.size(), hash)) {
    wipe(out);
    return NTE_INTERNAL_ERROR;
  }
  out.insert(out.end(), hash, hash + kDigestSize);
  return ERROR_SUCCESS;
}

// Reader walks a key file's body with every length checked against what is
// left before it is used.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size) : p_(data), left_(size) {}
  bool u32(std::uint32_t& v) {
    if (left_ < 4) return false;
    v = static_cast<std::uint32_t>(p_[0]) | static_cast<std::uint32_t>(p_[1]) << 8 |
        static_cast<std::uint32_t>(p_[2]) << 16 | static_cast<std::uint32_t>(p_[3]) << 24;
    p_ += 4;
    left_ -= 4;
    return true;
  }
  // string reads a non-empty string without zero units into out.
  bool string(std::wstring* out) {
    std::uint32_t count = 0;
    if (!u32(count) || count == 0 || count > left_ / 4) return false;
    out->resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t unit = 0;
      u32(unit);
      if (unit == 0 || unit > static_cast<std::uint32_t>(std::numeric_limits<wchar_t>::max())) return false;
      (*out)[i] = static_cast<wchar_t>(unit);
    }
    return true;
  }
  bool bytes(const unsigned char*& data, std::size_t& size) {
    std::uint32_t length = 0;
    if (!u32(length) || length > left_) return false;
    data = p_;
    size = length;
    p_ += length;
    left_ -= length;
    return true;
  }
  bool atEnd() const { return left_ == 0; }

 private:
  const unsigned char* p_;
  std::size_t left_;
};

// parse checks that file holds a whole key file and reads it: the name and
// algorithm always, the properties and material only when full is set (a
// listing walks past them, checking them all the same). Fails with
// NTE_BAD_DATA.
SECURITY_STATUS parse(const WipedBuffer& file, bool full, StoredKey& key) {
  const std::size_t size = file.size();
  const unsigned char* data = file.data();
  if (size < kHeaderSize + kDigestSize || size > kMaxFileSize) return NTE_BAD_DATA;
  if (std::memcmp(data, kMagic, sizeof(kMagic)) != 0) return NTE_BAD_DATA;
  Reader header(data + sizeof(kMagic), kHeaderSize - sizeof(kMagic));
  std::uint32_t version = 0;
  std::uint32_t bodySize = 0;
  header.u32(version);
  header.u32(bodySize);
  if (version != kVersion || bodySize != size - kHeaderSize - kDigestSize) return NTE_BAD_DATA;
  unsigned char hash[kDigestSize];
  if (!digest(data, size - kDigestSize, hash)) return NTE_INTERNAL_ERROR;
  if (CRYPTO_memcmp(hash, data + size - kDigestSize, kDigestSize) != 0) return NTE_BAD_DATA;

  Reader body(data + kHeaderSize, bodySize);
  std::wstring name;
  std::wstring algorithm;
  std::uint32_t count = 0;
  if (!body.string(&name) || !body.string(&algorithm) || !body.u32(count)) return NTE_BAD_DATA;
  // Property names come in strictly ascending order, as the writer's map
  // gives them: so a listing, which keeps none of them, still rejects a file
  // that names one property twice, as load does.
  std::map<std::wstring, std::vector<unsigned char>> properties;
  std::wstring previous;
  std::wstring propertyName;
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned char* value = nullptr;
    std::size_t valueSize = 0;
    if (!body.string(&propertyName) || !body.bytes(value, valueSize)) return NTE_BAD_DATA;
    if (i > 0 && !(previous < propertyName)) return NTE_BAD_DATA;
    if (full) properties.emplace_hint(properties.end(), propertyName, std::vector<unsigned char>(value, value + valueSize));
    previous.swap(propertyName);
  }
  const unsigned char* material = nullptr;
  std::size_t materialSize = 0;
  if (!body.bytes(material, materialSize) || !body.atEnd()) return NTE_BAD_DATA;

  key.name = std::move(name);
  key.algorithm = std::move(algorithm);
  wipe(key.material);
  key.properties.clear();
  if (full) {
    key.properties = std::move(properties);
    key.material.assign(material, material + materialSize);
  }
  return ERROR_SUCCESS;
}

// --- Files -------------------------------------------------------------------

// readKeyFile reads the key file fileName of the directory dirFd into file.
// NTE_BAD_KEYSET when there is none, NTE_BAD_DATA when it is not a regular
// file of a possible size (a symbolic link included), NTE_INTERNAL_ERROR when
// it cannot be read.
SECURITY_STATUS readKeyFile(int dirFd, const char* fileName, WipedBuffer& file) {
  // O_NONBLOCK: a FIFO in place of a key file must not hang the reader.
  UniqueFd fd(::openat(dirFd, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return NTE_BAD_KEYSET;
    if (errno == ELOOP || errno == ENXIO) return NTE_BAD_DATA;
    return NTE_INTERNAL_ERROR;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NTE_INTERNAL_ERROR;
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return NTE_BAD_DATA;
  }
  const auto expected = static_cast<std::size_t>(st.st_size);
  // One byte more than fstat reported, so that a file that grew shows as a
  // size mismatch instead of being cut to a plausible length.
  if (!file.reserve(expected + 1)) return NTE_NO_MEMORY;
  std::size_t got = 0;
  while (got < expected + 1) {
    const ssize_t n = ::read(fd.get(), file.data() + got, expected + 1 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NTE_INTERNAL_ERROR;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  file.setSize(got);
  return ERROR_SUCCESS;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string tempName() {
  static std::atomic<unsigned> counter{0};
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof(r), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(r))) {
    r = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
  }
  char text[sizeof(kTempPrefix) + 16];
  std::snprintf(text, sizeof(text), "%s%016llx", kTempPrefix, static_cast<unsigned long long>(r));
  return text;
}

// TempFile is a temporary file of the store that is removed unless kept.
class TempFile {
 public:
  explicit TempFile(int dirFd) : dirFd_(dirFd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
  }
  // write creates the file and writes, flushes and closes it: false with
  // error set on failure.
  bool write(const std::vector<unsigned char>& bytes, int& error) {
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
      std::string candidate = tempName();
      fd.reset(::openat(dirFd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.valid()) name_ = std::move(candidate);
      else if (errno != EEXIST) break;
    }
    if (!fd.valid()) {
      error = errno;
      return false;
    }
    VARNOK_FAULT_POINT(fault::WriteStep::TempCreated);
    // The mode asked of openat is narrowed by the umask; the key file is
    // exactly 0600 whatever the umask.
    if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), bytes.data(), bytes.size(), error)) {
      if (error == 0) error = errno;
      return false;
    }
    VARNOK_FAULT_POINT(fault::WriteStep::Written);
    if (::fsync(fd.get()) != 0) {
      error = errno;
      return false;
    }
    if (::close(fd.release()) != 0) {
      error = errno;
      return false;
    }
    VARNOK_FAULT_POINT(fault::WriteStep::Flushed);
    return true;
  }
  const std::string& name() const { return name_; }
  // forget: the file is gone (renamed into place), nothing to remove.
  void forget() { name_.clear(); }

 private:
  int dirFd_;
  std::string name_;
};

// flushDirectory makes the directory's entries durable. Called once the key
// file is in place: its failure is reported, but the key stays (it is whole,
// only its durability is unknown).
SECURITY_STATUS flushDirectory(int dirFd) {
  if (::fsync(dirFd) != 0) return NTE_INTERNAL_ERROR;
  VARNOK_FAULT_POINT(fault::WriteStep::DirFlushed);
  return ERROR_SUCCESS;
}

// makeDirectories creates path and its missing parents, each 0700; one that
// exists is left as it is (the store directory is checked after).
bool makeDirectories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

enum class Missing { Create, Report };

// openStore opens and checks the store directory. With Missing::Report a
// missing directory gives ERROR_SUCCESS and an invalid fd. NTE_PERM for a
// symbolic link, a non-directory, a directory another user owns or that
// group or others can write; NTE_INTERNAL_ERROR when it cannot be made or
// opened.
SECURITY_STATUS openStore(const std::string& directory, Missing missing, UniqueFd& out) {
  out.reset();
  if (directory.empty()) return NTE_INTERNAL_ERROR;
  if (missing == Missing::Create && !makeDirectories(directory)) {
    return errno == ENOTDIR ? NTE_PERM : NTE_INTERNAL_ERROR;
  }
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    switch (errno) {
      case ENOENT:
        return missing == Missing::Report ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
      case ELOOP:    // the store directory is a symbolic link
      case ENOTDIR:  // it, or a parent, is not a directory
        return NTE_PERM;
      default:
        return NTE_INTERNAL_ERROR;
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return NTE_INTERNAL_ERROR;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return NTE_PERM;
  }
  out = std::move(fd);
  return ERROR_SUCCESS;
}

// keyExists: whether the directory holds an entry of that name.
bool entryExists(int dirFd, const std::string& fileName) {
  struct stat st {};
  return ::fstatat(dirFd, fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

enum class Placement { Exclusive, Replace, ReplaceExisting };

// writeKey writes key into the directory under its file name as placement
// says: Exclusive fails with NTE_EXISTS when the name is taken, Replace
// replaces or creates, ReplaceExisting fails with NTE_BAD_KEYSET when the
// name is not taken.
SECURITY_STATUS writeKey(int dirFd, const StoredKey& key, Placement placement) {
  std::string fileName;
  if (!storable(key.name)) return NTE_INVALID_PARAMETER;
  if (!fileNameOf(key.name, fileName)) return NTE_INTERNAL_ERROR;
  // Early answers save a write; the placement below decides for real.
  const bool exists = entryExists(dirFd, fileName);
  if (placement == Placement::Exclusive && exists) return NTE_EXISTS;
  if (placement == Placement::ReplaceExisting && !exists) return NTE_BAD_KEYSET;

  std::vector<unsigned char> bytes;
  const SECURITY_STATUS serialised = serialise(key, bytes);
  if (serialised != ERROR_SUCCESS) return serialised;
  TempFile temp(dirFd);
  int error = 0;
  const bool written = temp.write(bytes, error);
  wipe(bytes);
  if (!written) return writeStatus(error);

  switch (placement) {
    case Placement::Exclusive:
      // link(2) fails when the name exists: of two racing creators, exactly
      // one links its file.
      if (::linkat(dirFd, temp.name().c_str(), dirFd, fileName.c_str(), 0) != 0) {
        return errno == EEXIST ? NTE_EXISTS : writeStatus(errno);
      }
      break;
    case Placement::Replace:
      if (::renameat(dirFd, temp.name().c_str(), dirFd, fileName.c_str()) != 0) return writeStatus(errno);
      temp.forget();
      break;
    case Placement::ReplaceExisting:
      // An exchange replaces the key only if it is still there; the old file
      // then has the temporary name and goes with it.
      if (::renameat2(dirFd, temp.name().c_str(), dirFd, fileName.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) return NTE_BAD_KEYSET;
        if (errno != EINVAL && errno != ENOSYS) return writeStatus(errno);
        // A file system without exchange: the check above stands in for it.
        if (::renameat(dirFd, temp.name().c_str(), dirFd, fileName.c_str()) != 0) return writeStatus(errno);
        temp.forget();
      }
      break;
  }
  VARNOK_FAULT_POINT(fault::WriteStep::Linked);
  return flushDirectory(dirFd);
}

// guarded runs an operation of the store, turning the exceptions that the
// standard containers may throw into statuses: the store never throws.
template <typename Operation>
SECURITY_STATUS guarded(Operation operation) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return NTE_NO_MEMORY;
  } catch (...) {
    return NTE_INTERNAL_ERROR;
  }
}

// kStaleTemporaryAge: a temporary file older than this belongs to no writer
// any more (a write takes milliseconds); it is what a killed writer left, and
// it may hold a copy of a key.
constexpr time_t kStaleTemporaryAge = 10 * 60;

// removeIfStaleTemporary unlinks a writer's leftover temporary file once it is
// old enough that no writer can still be at work on it. Failures are ignored:
// a store that cannot be written keeps its leftovers, which are never listed.
void removeIfStaleTemporary(int dirFd, const char* name) {
  if (std::strncmp(name, kTempPrefix, sizeof(kTempPrefix) - 1) != 0) return;
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  const time_t now = ::time(nullptr);
  if (now - st.st_mtime < kStaleTemporaryAge) return;
  ::unlinkat(dirFd, name, 0);
}

// keyFileNames reads the directory once and gives every entry whose name is a
// key file name, each kKeyFileNameSize + 1 bytes (zero-terminated) in names.
// Stale temporary files that it meets on the way are removed.
SECURITY_STATUS keyFileNames(int dirFd, std::vector<char>& names) {
  // The stream gets a descriptor of its own; dirFd stays for openat.
  UniqueFd streamFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!streamFd.valid()) return NTE_INTERNAL_ERROR;
  UniqueDir stream(::fdopendir(streamFd.get()));
  if (!stream) return NTE_INTERNAL_ERROR;
  streamFd.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) return errno == 0 ? ERROR_SUCCESS : NTE_INTERNAL_ERROR;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!looksLikeKeyFileName(entry->d_name)) {
      removeIfStaleTemporary(dirFd, entry->d_name);
      continue;
    }
    names.insert(names.end(), entry->d_name, entry->d_name + kKeyFileNameSize + 1);
  }
}

// checkKeyFiles reads each named file whole and keeps the name and algorithm
// of those that load would accept: a whole key file whose name hashes to its
// file name. The files are spread over a few threads: the cost of a listing
// is the open, read and close of every file, and those overlap well.
SECURITY_STATUS checkKeyFiles(int dirFd, const std::vector<char>& names, std::vector<StoredKeyEntry>& entries) {
  constexpr std::size_t kNameSlot = kKeyFileNameSize + 1;
  constexpr std::size_t kChunk = 256;        // files a thread takes at a time
  constexpr std::size_t kPerThread = 1024;   // files below which a thread costs more than it gives
  constexpr unsigned kMaxThreads = 8;
  const std::size_t count = names.size() / kNameSlot;
  std::vector<StoredKeyEntry> found(count);
  std::vector<unsigned char> whole(count, 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> outOfMemory{false};

  auto work = [&]() noexcept {
    try {
      WipedBuffer file;
      StoredKey parsed;
      std::string expectedName;
      for (std::size_t begin; (begin = next.fetch_add(kChunk)) < count && !outOfMemory;) {
        const std::size_t end = std::min(count, begin + kChunk);
        for (std::size_t i = begin; i < end; ++i) {
          const char* fileName = names.data() + i * kNameSlot;
          if (readKeyFile(dirFd, fileName, file) != ERROR_SUCCESS) continue;
          if (parse(file, /*full=*/false, parsed) != ERROR_SUCCESS) continue;
          if (!fileNameOf(parsed.name, expectedName) || expectedName != fileName) continue;
          found[i].name = std::move(parsed.name);
          found[i].algorithm = std::move(parsed.algorithm);
          whole[i] = 1;
        }
      }
    } catch (...) {
      outOfMemory = true;
    }
  };

  unsigned hardware = std::thread::hardware_concurrency();
  if (hardware == 0) hardware = 1;
  const auto helpers = static_cast<unsigned>(
      std::min<std::size_t>({std::size_t{hardware}, std::size_t{kMaxThreads}, count / kPerThread + 1}) - 1);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (...) {
      break;  // fewer threads: the caller's own does the rest
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  if (outOfMemory) return NTE_NO_MEMORY;
  for (std::size_t i = 0; i < count; ++i) {
    if (whole[i]) entries.push_back(std::move(found[i]));
  }
  return ERROR_SUCCESS;
}

// openExistingKeyStore opens the store directory for an operation on a key
// that must be stored already: NTE_BAD_KEYSET when the name cannot be a stored
// key's or there is no store yet.
SECURITY_STATUS openExistingKeyStore(const std::string& directory, const std::wstring& name, UniqueFd& dir) {
  if (!storable(name)) return NTE_BAD_KEYSET;
  const SECURITY_STATUS opened = openStore(directory, Missing::Report, dir);
  if (opened != ERROR_SUCCESS) return opened;
  return dir.valid() ? ERROR_SUCCESS : NTE_BAD_KEYSET;
}

}  // namespace

StoredKey::~StoredKey() { wipe(material); }

SECURITY_STATUS DiskStore::locate(std::string& directory) {
  return guarded([&] {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules say.
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') {
      directory = std::string(data) + "/varnok/keys";
      return ERROR_SUCCESS;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
      directory = std::string(home) + "/.local/share/varnok/keys";
      return ERROR_SUCCESS;
    }
    return NTE_INTERNAL_ERROR;
  });
}

SECURITY_STATUS DiskStore::prepare() {
  return guarded([&] {
    UniqueFd dir;
    return openStore(directory_, Missing::Create, dir);
  });
}

SECURITY_STATUS DiskStore::create(const StoredKey& key, bool overwrite) {
  return guarded([&] {
    if (!storable(key.name)) return NTE_INVALID_PARAMETER;
    UniqueFd dir;
    const SECURITY_STATUS opened = openStore(directory_, Missing::Create, dir);
    if (opened != ERROR_SUCCESS) return opened;
    return writeKey(dir.get(), key, overwrite ? Placement::Replace : Placement::Exclusive);
  });
}

SECURITY_STATUS DiskStore::load(const std::wstring& name, StoredKey& key) {
  return guarded([&] {
    UniqueFd dir;
    const SECURITY_STATUS opened = openExistingKeyStore(directory_, name, dir);
    if (opened != ERROR_SUCCESS) return opened;
    std::string fileName;
    if (!fileNameOf(name, fileName)) return NTE_INTERNAL_ERROR;
    WipedBuffer file;
    const SECURITY_STATUS read = readKeyFile(dir.get(), fileName.c_str(), file);
    if (read != ERROR_SUCCESS) return read;
    StoredKey parsed;
    const SECURITY_STATUS parsedStatus = parse(file, /*full=*/true, parsed);
    if (parsedStatus != ERROR_SUCCESS) return parsedStatus;
    // A whole file under this key's file name that holds another key is not
    // this key's file.
    if (foldName(parsed.name) != foldName(name)) return NTE_BAD_DATA;
    key.name = std::move(parsed.name);
    key.algorithm = std::move(parsed.algorithm);
    key.properties = std::move(parsed.properties);
    wipe(key.material);
    key.material.swap(parsed.material);
    return ERROR_SUCCESS;
  });
}

SECURITY_STATUS DiskStore::update(const StoredKey& key) {
  return guarded([&] {
    UniqueFd dir;
    const SECURITY_STATUS opened = openExistingKeyStore(directory_, key.name, dir);
    if (opened != ERROR_SUCCESS) return opened;
    return writeKey(dir.get(), key, Placement::ReplaceExisting);
  });
}

SECURITY_STATUS DiskStore::remove(const std::wstring& name) {
  return guarded([&] {
    UniqueFd dir;
    const SECURITY_STATUS opened = openExistingKeyStore(directory_, name, dir);
    if (opened != ERROR_SUCCESS) return opened;
    std::string fileName;
    if (!fileNameOf(name, fileName)) return NTE_INTERNAL_ERROR;
    if (::unlinkat(dir.get(), fileName.c_str(), 0) != 0) {
      return errno == ENOENT ? NTE_BAD_KEYSET : NTE_INTERNAL_ERROR;
    }
    return flushDirectory(dir.get());
  });
}

SECURITY_STATUS DiskStore::list(std::vector<StoredKeyEntry>& entries) {
  return guarded([&] {
    entries.clear();
    UniqueFd dir;
    const SECURITY_STATUS opened = openStore(directory_, Missing::Report, dir);
    if (opened != ERROR_SUCCESS) return opened;
    if (!dir.valid()) return ERROR_SUCCESS;  // no store yet: no keys
    std::vector<char> candidates;
    const SECURITY_STATUS read = keyFileNames(dir.get(), candidates);
    if (read != ERROR_SUCCESS) return read;
    return checkKeyFiles(dir.get(), candidates, entries);
  });
}

}  // namespace keystore::soft
