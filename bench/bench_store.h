// bench_store.h: stores of many keys for the benchmarks, made once per run.
//
// Stores live under $VARNOK_BENCH_DIR, or $TMPDIR, or /tmp: the file system
// there is what the figures measure. Each is removed when the program ends.
#pragma once

#include <cstddef>
#include <string>

#include "disk_store.h"

namespace bench {

// benchRoot: a fresh directory of this run, removed at exit.
const std::string& benchRoot();

// keyName gives the name of the i-th key of a filled store.
std::wstring keyName(std::size_t i);

// filledStore gives the directory of a store holding count keys named
// keyName(0) ... keyName(count - 1), each a copy of model under that name,
// written with DiskStore::create from several threads. Made on first use for
// each (tag, count); an empty string when a write failed. The directory is
// <data home>/varnok/keys, as DiskStore::locate gives it for that data home.
std::string filledStore(const std::string& tag, std::size_t count, const keystore::soft::StoredKey& model);

// dataHomeOf gives the data home (XDG_DATA_HOME) of a store directory.
std::string dataHomeOf(const std::string& storeDirectory);

// rsaLikeKey: a key the size of an RSA-2048 key file (PKCS#8 length of
// material, random bytes: the key files hold the material as opaque bytes).
keystore::soft::StoredKey rsaLikeKey();

}  // namespace bench
