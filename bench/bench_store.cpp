/*
 * Makes the key stores that benchmarks measure, all under one temporary directory that is removed
 * at exit. filledStore writes copies of a model key from several threads and remembers the
 * directory by tag and count, so later requests reuse it. dataHomeOf relies on the path ending
 * that filledStore appends.
 */
#include "bench_store.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace bench {
namespace {

void removeRoot() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing; an exception leaving an
  // exit handler would terminate the program.
  std::filesystem::remove_all(benchRoot(), ec);
}

}  // namespace

const std::string& benchRoot() {
  // Never destroyed: the removal at exit runs after static destructors.
  static const std::string& root = *new std::string([] {
    const char* base = std::getenv("VARNOK_BENCH_DIR");
    if (base == nullptr || base[0] == '\0') base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = "/tmp";
    std::string pattern = std::string(base) + "/varnok-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return pattern;
  }());
  // Registered only once the directory exists, so the exit after a failed mkdtemp does not come
  // back into this function through removeRoot.
  static const bool removed = std::atexit(removeRoot) == 0;
  (void)removed;
  return root;
}

std::wstring keyName(std::size_t i) {
  wchar_t text[32];
  // Index 42 gives BENCH_KEY_0000042. Even a 20-digit index fits: 10 + 20 characters and the
  // terminator make 31.
  std::swprintf(text, std::size(text), L"BENCH_KEY_%07zu", i);
  return text;
}

std::string filledStore(const std::string& tag, std::size_t count, const keystore::soft::StoredKey& model) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::size_t>, std::string> made;
  // Held during the whole fill, so a second caller for the same store waits and then finds it in
  // the map.
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_pair(tag, count);
  if (auto it = made.find(key); it != made.end()) return it->second;

  const std::string directory = benchRoot() + "/" + tag + "-" + std::to_string(count) + "/varnok/keys";
  keystore::soft::DiskStore store(directory);
  if (store.prepare() != ERROR_SUCCESS) return {};
  // Every write is flushed to disk: threads overlap those waits.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < workers; ++t) {
    threads.emplace_back([&] {
      keystore::soft::StoredKey k = model;
      // fetch_add hands each index to one thread. A failed write stops the others before their
      // next key.
      for (std::size_t i; (i = next.fetch_add(1)) < count && !failed;) {
        k.name = keyName(i);
        if (store.create(k, /*overwrite=*/false) != ERROR_SUCCESS) failed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A failed fill is remembered as an empty string and not tried again.
  made[key] = failed ? std::string() : directory;
  return made[key];
}

std::string dataHomeOf(const std::string& storeDirectory) {
  const std::string suffix = "/varnok/keys";
  // The ending is cut by length, not checked: root/disk-10/varnok/keys gives root/disk-10.
  return storeDirectory.substr(0, storeDirectory.size() - suffix.size());
}

keystore::soft::StoredKey rsaLikeKey() {
  keystore::soft::StoredKey key;
  key.name = L"model";
  key.algorithm = L"RSA";
  std::mt19937 random(7);
  key.material.resize(1217);  // PKCS#8 DER of an RSA-2048 key
  for (unsigned char& b : key.material) b = static_cast<unsigned char>(random());
  key.properties[L"Export Policy"] = {0, 0, 0, 0};
  return key;
}

}  // namespace bench
