// disk_listing.cpp: the listing of the store's keys.
//
// One readdir pass collects the entries whose names are key file names; each
// is then read whole and kept when it is a whole key file that belongs under
// its name. The files are spread over a few threads: the cost of a listing
// is the open, read and close of every file, and those overlap well.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "disk_io.h"
#include "disk_store.h"
#include "key_name.h"
#include "store_directory.h"

namespace keystore::soft {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// kStaleTemporaryAge: a temporary file unchanged for longer than this belongs
// to no writer any more (a write takes milliseconds); it is what a killed
// writer left, and it may hold a copy of a key.
constexpr time_t kStaleTemporaryAge = 10 * 60;

// removeIfStaleTemporary unlinks a writer's leftover temporary file once it is
// old enough that no writer can still be at work on it (a key file that a
// removal or an overwrite moves to a temporary name is touched first, so it
// is fresh there). Failures are ignored: a store that cannot be written keeps
// its leftovers, which are never listed.
void removeIfStaleTemporary(int dirFd, const char* name) {
  if (!isTempName(name)) return;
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
  if (!streamFd.valid()) return statusOfErrno(errno);
  UniqueDir stream(::fdopendir(streamFd.get()));
  if (!stream) return statusOfErrno(errno);
  streamFd.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) return errno == 0 ? ERROR_SUCCESS : statusOfErrno(errno);
    if (!looksLikeKeyFileName(entry->d_name)) {
      removeIfStaleTemporary(dirFd, entry->d_name);
      continue;
    }
    // Anything that is not a regular file is damaged; it need not be read.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    names.insert(names.end(), entry->d_name, entry->d_name + kKeyFileNameSize + 1);
  }
}

// Found is one key file of the listing.
struct Found {
  StoredKeyEntry entry;
  bool whole = false;
  bool legacy = false;
  EntryId id;
};

// checkKeyFiles reads each named file and keeps the name and algorithm of
// the whole keys among them. The first failure to read a file ends the
// listing with its status.
SECURITY_STATUS checkKeyFiles(int dirFd, const std::vector<char>& names, std::vector<Found>& found) {
  constexpr std::size_t kNameSlot = kKeyFileNameSize + 1;
  constexpr std::size_t kChunk = 256;       // files a thread takes at a time
  constexpr std::size_t kPerThread = 1024;  // files below which a thread costs more than it gives
  constexpr unsigned kMaxThreads = 8;
  const std::size_t count = names.size() / kNameSlot;
  found.resize(count);
  std::atomic<std::size_t> next{0};
  std::atomic<SECURITY_STATUS> failure{ERROR_SUCCESS};

  auto work = [&]() noexcept {
    try {
      Entry entry;
      for (std::size_t begin; (begin = next.fetch_add(kChunk)) < count && failure.load() == ERROR_SUCCESS;) {
        const std::size_t end = std::min(count, begin + kChunk);
        for (std::size_t i = begin; i < end; ++i) {
          const char* fileName = names.data() + i * kNameSlot;
          const SECURITY_STATUS status = readEntry(dirFd, fileName, fileName, /*full=*/false, entry);
          if (status != ERROR_SUCCESS) {
            SECURITY_STATUS none = ERROR_SUCCESS;
            failure.compare_exchange_strong(none, status);
            return;
          }
          if (entry.state != EntryState::Key) continue;
          found[i].entry.name = std::move(entry.key.name);
          found[i].entry.algorithm = std::move(entry.key.algorithm);
          found[i].whole = true;
          found[i].legacy = entry.legacy;
          found[i].id = entry.id;
        }
      }
    } catch (...) {
      SECURITY_STATUS none = ERROR_SUCCESS;
      failure.compare_exchange_strong(none, NTE_NO_MEMORY);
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
  return failure.load();
}

// keepKeys moves the whole keys into entries. A key under its legacy file
// name gets its current file name where that is free; where it holds the
// same key already (a copy that an overwrite could not remove), the legacy
// copy is left out.
SECURITY_STATUS keepKeys(int dirFd, const std::vector<char>& names, std::vector<Found>& found,
                         std::vector<StoredKeyEntry>& entries) {
  constexpr std::size_t kNameSlot = kKeyFileNameSize + 1;
  std::unordered_map<std::string, std::wstring> current;  // file name to key name
  const bool anyLegacy = std::any_of(found.begin(), found.end(), [](const Found& f) { return f.legacy; });
  if (anyLegacy) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (found[i].whole && !found[i].legacy) current.emplace(names.data() + i * kNameSlot, found[i].entry.name);
    }
  }
  std::string currentName;
  for (std::size_t i = 0; i < found.size(); ++i) {
    Found& f = found[i];
    if (!f.whole) continue;
    if (f.legacy) {
      if (!keyFileName(f.entry.name, NameRule::Current, currentName)) return NTE_INTERNAL_ERROR;
      const auto there = current.find(currentName);
      if (there == current.end()) {
        moveToCurrentName(dirFd, names.data() + i * kNameSlot, currentName, f.id);
      } else if (there->second == f.entry.name) {
        continue;
      }
    }
    entries.push_back(std::move(f.entry));
  }
  return ERROR_SUCCESS;
}

}  // namespace

SECURITY_STATUS DiskStore::list(std::vector<StoredKeyEntry>& entries) {
  return guarded([&] {
    entries.clear();
    UniqueFd dir;
    SECURITY_STATUS status = openStore(directory_, Missing::Report, dir);
    if (status != ERROR_SUCCESS) return status;
    if (!dir.valid()) return ERROR_SUCCESS;  // no store yet: no keys
    std::vector<char> candidates;
    status = keyFileNames(dir.get(), candidates);
    if (status != ERROR_SUCCESS) return status;
    std::vector<Found> found;
    status = checkKeyFiles(dir.get(), candidates, found);
    if (status != ERROR_SUCCESS) return status;
    return keepKeys(dir.get(), candidates, found, entries);
  });
}

}  // namespace keystore::soft
