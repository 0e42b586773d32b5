// store_home.h: a temporary home for the fuzz targets that run the real
// Linux key store, so that no run ever reaches the user's own keys.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>

#include "fuzz_support.h"

namespace fuzzing {

// StoreHome makes a fresh directory under $TMPDIR (or /tmp), points HOME at
// it and XDG_DATA_HOME at its data directory. libFuzzer ends the process
// with _Exit, so nothing removes it; scripts/fuzz.sh points TMPDIR into the
// run's own directory in build-fuzz.
class StoreHome {
 public:
  static StoreHome& instance() {
    static StoreHome home;
    return home;
  }
  // storeDirectory is where the store keeps its key files under this home.
  std::string storeDirectory() const { return root_ + "/data/varnok/keys"; }

  // files lists the names of the entries of the store directory; none when
  // it does not exist.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    DIR* dir = opendir(storeDirectory().c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
  }

 private:
  StoreHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/varnok-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    root_ = pattern;
    FUZZ_CHECK(setenv("HOME", root_.c_str(), 1) == 0, "setenv HOME");
    FUZZ_CHECK(setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1) == 0, "setenv XDG_DATA_HOME");
  }

  std::string root_;
};

}  // namespace fuzzing
