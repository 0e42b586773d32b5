// provider.h: the software key store as a backend of the Linux seam.
//
// It offers one provider under the platform's standard name for its software
// provider, "Microsoft Software Key Storage Provider", so that programs
// written for the platform find it. Its keys live in the disk store of the
// user's data home (disk_store.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "disk_store.h"

namespace keystore::soft {

// SoftProvider is the open software provider.
class SoftProvider : public backend::Provider, public std::enable_shared_from_this<SoftProvider> {
 public:
  // store finds and checks the store directory at the first use and keeps it
  // for later calls. Fails with the disk store's status (NTE_PERM for a
  // directory another user owns or others can write); a later call tries
  // again. Safe to call from many threads: the disk store serves them all
  // at once.
  SECURITY_STATUS store(DiskStore*& disk);

  SECURITY_STATUS algorithms(std::vector<const backend::Algorithm*>& offered) override;
  bool answersItself() const override { return true; }
  SECURITY_STATUS listKeys(std::vector<backend::KeyEntry>& entries) override;
  SECURITY_STATUS createKey(const backend::Algorithm& algorithm, const std::wstring* name, bool overwrite,
                            std::unique_ptr<backend::Key>& key) override;
  SECURITY_STATUS openKey(const std::wstring& name, std::unique_ptr<backend::Key>& key) override;
  SECURITY_STATUS importKey(const backend::Algorithm& algorithm, backend::PkeyPtr pkey, bool hasPrivate,
                            const std::wstring* name, bool overwrite, bool finalize,
                            std::unique_ptr<backend::Key>& key) override;
  SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) override;
  SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char* data, DWORD size, DWORD flags) override;

  // nameExists: the disk store holds a key of that name. A damaged entry
  // under the name does not hold it: creating the key moves the entry aside.
  SECURITY_STATUS nameExists(const std::wstring& name, bool& exists);

 private:
  std::mutex storeLock_;  // guards disk_ while it is found
  std::unique_ptr<DiskStore> disk_;
};

// makeBackend gives the software store's backend.
std::unique_ptr<backend::Backend> makeBackend();

// The provider's name, comment and "Version" (major in the high 16 bits).
extern const wchar_t kProviderName[];
extern const wchar_t kProviderComment[];
constexpr DWORD kProviderVersion = 0x00010000;

}  // namespace keystore::soft
