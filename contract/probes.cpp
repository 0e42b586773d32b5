#include "probes.h"

namespace contract {

const char* strikeCall(Strike strike) {
  switch (strike) {
    case Strike::FreedKeyProperty: return "NCryptGetProperty(key handle released, Algorithm Name)";
    case Strike::FreedKeyRelease: return "NCryptFreeObject(key handle released)";
    case Strike::DeletedKeyProperty: return "NCryptGetProperty(key handle NCryptDeleteKey freed, Algorithm Name)";
    case Strike::ProviderAsKey: return "NCryptSignHash(provider handle as key)";
    case Strike::KeyAsProvider: return "NCryptEnumKeys(key handle as provider)";
    case Strike::KeyAsSecret: return "NCryptDeriveKey(key handle as secret, TRUNCATE)";
  }
  return "";
}

const char* strikeFunction(Strike strike) {
  switch (strike) {
    case Strike::FreedKeyProperty:
    case Strike::DeletedKeyProperty: return "NCryptGetProperty";
    case Strike::FreedKeyRelease: return "NCryptFreeObject";
    case Strike::ProviderAsKey: return "NCryptSignHash";
    case Strike::KeyAsProvider: return "NCryptEnumKeys";
    case Strike::KeyAsSecret: return "NCryptDeriveKey";
  }
  return "";
}

std::string missingWhy(Strike strike, const ProbeHandles& handles) {
  switch (strike) {
    case Strike::DeletedKeyProperty: return handles.deletedWhy;
    case Strike::KeyAsProvider:
    case Strike::KeyAsSecret: return handles.liveWhy;
    case Strike::ProviderAsKey: return std::string();
    case Strike::FreedKeyProperty:
    case Strike::FreedKeyRelease: break;
  }
  return handles.freedWhy;
}

keystore::SECURITY_STATUS makeStrike(Strike strike, const ProbeHandles& handles, bool& ran) {
  ran = false;
  keystore::DWORD size = 0;
  unsigned char hash[32] = {1, 2, 3};
  unsigned char output[1024];  // 64 bytes beyond the size given, for a provider that writes past it
  switch (strike) {
    case Strike::FreedKeyProperty:
    case Strike::FreedKeyRelease:
      if (handles.freed == 0) return 0;
      ran = true;
      if (strike == Strike::FreedKeyRelease) return keystore::NCryptFreeObject(handles.freed);
      return keystore::NCryptGetProperty(handles.freed, NCRYPT_ALGORITHM_PROPERTY, nullptr, 0, &size, /*dwFlags=*/0);
    case Strike::DeletedKeyProperty:
      if (handles.deleted == 0) return 0;
      ran = true;
      return keystore::NCryptGetProperty(handles.deleted, NCRYPT_ALGORITHM_PROPERTY, nullptr, 0, &size, /*dwFlags=*/0);
    case Strike::ProviderAsKey:
      ran = true;
      return keystore::NCryptSignHash(handles.provider, nullptr, hash, sizeof hash, output, sizeof output - 64, &size, /*dwFlags=*/0);
    case Strike::KeyAsProvider:
    case Strike::KeyAsSecret: {
      if (handles.live == 0) return 0;
      ran = true;
      if (strike == Strike::KeyAsSecret) {
        return keystore::NCryptDeriveKey(handles.live, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &size, /*dwFlags=*/0);
      }
      keystore::NCryptKeyName* name = nullptr;
      void* state = nullptr;
      const keystore::SECURITY_STATUS status = keystore::NCryptEnumKeys(handles.live, nullptr, &name, &state, /*dwFlags=*/0);
      // Whatever a wrong answer handed out goes back.
      if (name != nullptr) keystore::NCryptFreeBuffer(name);
      if (state != nullptr) keystore::NCryptFreeBuffer(state);
      return status;
    }
  }
  return 0;
}

}  // namespace contract
