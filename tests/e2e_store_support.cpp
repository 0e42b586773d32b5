/*
 * Stores a key from inside the test process: HOME is pointed at the test's home, the handles are
 * opened and released in one call, and the destructor puts the user's variables back.
 */
#include "e2e_store_support.h"

#include <cstdlib>

namespace e2e {

KeyStoreTest::~KeyStoreTest() { restoreEnvironment(); }

keystore::SECURITY_STATUS KeyStoreTest::storeKey(const wchar_t* algorithm, const wchar_t* name) {
  pointEnvironmentAtHome();
  keystore::NCRYPT_PROV_HANDLE provider = 0;
  keystore::SECURITY_STATUS status = keystore::NCryptOpenStorageProvider(&provider, MS_KEY_STORAGE_PROVIDER, 0);
  if (status != 0) return status;
  keystore::NCRYPT_KEY_HANDLE key = 0;
  status = keystore::NCryptCreatePersistedKey(provider, &key, algorithm, name, /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  if (status == 0) {
    status = keystore::NCryptFinalizeKey(key, /*dwFlags=*/0);
    keystore::NCryptFreeObject(key);
  }
  keystore::NCryptFreeObject(provider);
  return status;
}

void KeyStoreTest::pointEnvironmentAtHome() {
  // Saved on the first call only; a second storeKey would otherwise record the test's home as the
  // user's.
  if (!saved_) {
    saved_ = true;
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    if (const char* data = std::getenv("XDG_DATA_HOME")) savedData_ = data;
  }
  setenv("HOME", home().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

void KeyStoreTest::restoreEnvironment() {
  if (!saved_) return;
  if (savedHome_) {
    setenv("HOME", savedHome_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  // An absent XDG_DATA_HOME needs no unsetenv here, since pointEnvironmentAtHome already removed
  // it.
  if (savedData_) setenv("XDG_DATA_HOME", savedData_->c_str(), 1);
}

}  // namespace e2e
