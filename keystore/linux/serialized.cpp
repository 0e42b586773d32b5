/*
 * Serializes access to a storage backend by decorating its backend, provider, key and secret
 * objects with wrappers that hold one mutex around each forwarded call. Control enters at
 * serialized(), whose SerialBackend creates the mutex; open() hands it on to a SerialProvider,
 * which hands it to each SerialKey, and agree() to a SerialSecret. New inner objects are first
 * caught in a local, then wrapped once the lock is released. The mutex is not recursive, so code
 * running under it must not call or destroy a wrapper that shares it.
 */
#include "serialized.h"

#include <mutex>
#include <utility>

namespace keystore::linux_seam {
namespace {

using backend::Algorithm;
using backend::CipherPadding;
using backend::PkeyPtr;
using backend::SecretBytes;
using backend::SignaturePadding;

// Lock is the one lock of a wrapped backend, shared by every object made
// through it; objects keep it alive, since they may outlive the backend's
// registry entry at process exit.
using Lock = std::shared_ptr<std::mutex>;

// Inner owns a wrapped object and destroys it under the lock.
template <typename T>
class Inner {
 public:
  Inner(Lock lock, std::unique_ptr<T> object) : lock_(std::move(lock)), object_(std::move(object)) {}
  ~Inner() {
    // The object is emptied in the body because member destructors run after guard has released
    // the mutex. lock_ is destroyed later still, so the mutex exists when guard unlocks it.
    std::lock_guard<std::mutex> guard(*lock_);
    object_.reset();
  }
  // Declaring these also rules out moves. A moved-from Inner would have a null lock_, which the
  // destructor dereferences.
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // run calls f on the object under the lock.
  template <typename F>
  decltype(auto) run(F f) const {
    // Constness stops at the pointers, so const methods of the wrappers can lock the mutex and
    // pass a non-const object to f.
    std::lock_guard<std::mutex> guard(*lock_);
    // The result is built before guard unlocks; decltype(auto) passes on a reference as a
    // reference, which algorithm() depends on.
    return f(*object_);
  }
  const Lock& lock() const { return lock_; }

 private:
  Lock lock_;
  std::unique_ptr<T> object_;
};

// wrap wraps an object that a call under the lock made. Should the wrapper
// not be made (no memory), the object is destroyed under the lock too.
template <typename Wrapper, typename Made, typename Out>
void wrap(const Lock& lock, Made& made, Out& out) {
  // With nothing made, out keeps what it held.
  if (!made) return;
  try {
    // Callers must not hold the lock here: assigning to out may destroy an earlier wrapper, whose
    // destructor takes the same mutex.
    out = Out(new Wrapper(lock, std::move(made)));
  } catch (...) {
    std::lock_guard<std::mutex> guard(*lock);
    // If allocating the wrapper failed, made still owns the object, as C++17 allocates before it
    // evaluates the constructor arguments. If a shared_ptr then failed to allocate its control
    // block, it has already deleted the wrapper, made is empty and this does nothing.
    made.reset();
    throw;
  }
}

class SerialSecret : public backend::Secret {
 public:
  SerialSecret(Lock lock, std::unique_ptr<backend::Secret> inner) : inner_(std::move(lock), std::move(inner)) {}
  SECURITY_STATUS rawSecret(SecretBytes& value) override {
    return inner_.run([&](backend::Secret& s) { return s.rawSecret(value); });
  }

 private:
  Inner<backend::Secret> inner_;
};

class SerialKey : public backend::Key {
 public:
  SerialKey(Lock lock, std::unique_ptr<backend::Key> inner) : inner_(std::move(lock), std::move(inner)) {}

  const Algorithm& algorithm() const override {
    // The explicit return type matters: without it the lambda would return a copy, and algorithm()
    // would return a reference to a dead temporary.
    return inner_.run([](backend::Key& k) -> const Algorithm& { return k.algorithm(); });
  }
  bool finalized() const override {
    return inner_.run([](backend::Key& k) { return k.finalized(); });
  }
  bool hasPrivate() const override {
    return inner_.run([](backend::Key& k) { return k.hasPrivate(); });
  }
  DWORD length() const override {
    return inner_.run([](backend::Key& k) { return k.length(); });
  }
  DWORD keyUsage() const override {
    return inner_.run([](backend::Key& k) { return k.keyUsage(); });
  }
  SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) override {
    return inner_.run([&](backend::Key& k) { return k.getProperty(name, flags, value); });
  }
  SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char* data, DWORD size, DWORD flags) override {
    return inner_.run([&](backend::Key& k) { return k.setProperty(name, data, size, flags); });
  }
  // finalize refuses a key that another thread finalized since the seam
  // looked, as a second finalization is refused.
  SECURITY_STATUS finalize() override {
    // Test and call share one hold of the lock. If threads A and B both saw an unfinalized key and
    // A gets here first with success, B finds finalized() true and gets NTE_INVALID_HANDLE without
    // reaching the inner finalize.
    return inner_.run([](backend::Key& k) { return k.finalized() ? NTE_INVALID_HANDLE : k.finalize(); });
  }
  SECURITY_STATUS remove() override {
    return inner_.run([](backend::Key& k) { return k.remove(); });
  }
  SECURITY_STATUS exportKey(bool wantPrivate, PkeyPtr& pkey) override {
    return inner_.run([&](backend::Key& k) { return k.exportKey(wantPrivate, pkey); });
  }
  SECURITY_STATUS encrypt(const CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                          SecretBytes& output) override {
    return inner_.run([&](backend::Key& k) { return k.encrypt(padding, input, inputSize, output); });
  }
  SECURITY_STATUS decrypt(const CipherPadding& padding, const unsigned char* input, std::size_t inputSize,
                          SecretBytes& output) override {
    return inner_.run([&](backend::Key& k) { return k.decrypt(padding, input, inputSize, output); });
  }
  SECURITY_STATUS sign(const SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                       std::vector<unsigned char>& signature) override {
    return inner_.run([&](backend::Key& k) { return k.sign(padding, hash, hashSize, signature); });
  }
  SECURITY_STATUS verify(const SignaturePadding& padding, const unsigned char* hash, std::size_t hashSize,
                         const unsigned char* signature, std::size_t signatureSize) override {
    return inner_.run([&](backend::Key& k) { return k.verify(padding, hash, hashSize, signature, signatureSize); });
  }
  SECURITY_STATUS agree(EVP_PKEY* peer, std::unique_ptr<backend::Secret>& secret) override {
    std::unique_ptr<backend::Secret> made;
    const SECURITY_STATUS status = inner_.run([&](backend::Key& k) { return k.agree(peer, made); });
    // Wrapping depends on made, not on status, so an object delivered alongside an error code is
    // wrapped as well.
    wrap<SerialSecret>(inner_.lock(), made, secret);
    return status;
  }

 private:
  Inner<backend::Key> inner_;
};

// Common last step of createKey, openKey and importKey, called after run has returned and so
// without the lock, as wrap requires.
void wrapKey(const Lock& lock, std::unique_ptr<backend::Key>& made, std::unique_ptr<backend::Key>& key) {
  wrap<SerialKey>(lock, made, key);
}

class SerialProvider : public backend::Provider {
 public:
  SerialProvider(Lock lock, std::shared_ptr<backend::Provider> inner) : lock_(std::move(lock)), inner_(std::move(inner)) {}
  ~SerialProvider() override {
    std::lock_guard<std::mutex> guard(*lock_);
    // Drops this wrapper's reference under the lock, so that if it is the last one, the provider
    // is destroyed there too.
    inner_.reset();
  }

  SECURITY_STATUS algorithms(std::vector<const Algorithm*>& offered) override {
    return run([&](backend::Provider& p) { return p.algorithms(offered); });
  }
  SECURITY_STATUS listKeys(std::vector<backend::KeyEntry>& entries) override {
    return run([&](backend::Provider& p) { return p.listKeys(entries); });
  }
  SECURITY_STATUS createKey(const Algorithm& algorithm, const std::wstring* name, bool overwrite,
                            std::unique_ptr<backend::Key>& key) override {
    std::unique_ptr<backend::Key> made;
    const SECURITY_STATUS status =
        run([&](backend::Provider& p) { return p.createKey(algorithm, name, overwrite, made); });
    wrapKey(lock_, made, key);
    return status;
  }
  SECURITY_STATUS openKey(const std::wstring& name, std::unique_ptr<backend::Key>& key) override {
    std::unique_ptr<backend::Key> made;
    const SECURITY_STATUS status = run([&](backend::Provider& p) { return p.openKey(name, made); });
    wrapKey(lock_, made, key);
    return status;
  }
  SECURITY_STATUS importKey(const Algorithm& algorithm, PkeyPtr pkey, bool hasPrivate, const std::wstring* name,
                            bool overwrite, bool finalize, std::unique_ptr<backend::Key>& key) override {
    std::unique_ptr<backend::Key> made;
    const SECURITY_STATUS status = run([&](backend::Provider& p) {
      // pkey is captured by reference and moved from inside the locked call, so this lambda can
      // run only once.
      return p.importKey(algorithm, std::move(pkey), hasPrivate, name, overwrite, finalize, made);
    });
    wrapKey(lock_, made, key);
    return status;
  }
  SECURITY_STATUS getProperty(const wchar_t* name, DWORD flags, std::vector<unsigned char>& value) override {
    return run([&](backend::Provider& p) { return p.getProperty(name, flags, value); });
  }
  SECURITY_STATUS setProperty(const wchar_t* name, const unsigned char* data, DWORD size, DWORD flags) override {
    return run([&](backend::Provider& p) { return p.setProperty(name, data, size, flags); });
  }

 private:
  template <typename F>
  SECURITY_STATUS run(F f) {
    std::lock_guard<std::mutex> guard(*lock_);
    return f(*inner_);
  }

  Lock lock_;
  std::shared_ptr<backend::Provider> inner_;
};

class SerialBackend : public backend::Backend {
 public:
  // Each SerialBackend makes its own mutex, so two wrapped backends do not block each other.
  explicit SerialBackend(std::unique_ptr<backend::Backend> inner)
      : lock_(std::make_shared<std::mutex>()), inner_(std::move(inner)) {}
  ~SerialBackend() override {
    std::lock_guard<std::mutex> guard(*lock_);
    inner_.reset();
  }

  SECURITY_STATUS providers(std::vector<backend::ProviderEntry>& entries) override {
    std::lock_guard<std::mutex> guard(*lock_);
    return inner_->providers(entries);
  }
  SECURITY_STATUS open(const std::wstring& name, std::shared_ptr<backend::Provider>& provider) override {
    std::shared_ptr<backend::Provider> made;
    SECURITY_STATUS status;
    {
      // The inner scope ends the lock before wrap, which may take it again and would otherwise
      // deadlock.
      std::lock_guard<std::mutex> guard(*lock_);
      status = inner_->open(name, made);
    }
    // Opening the same name twice gives two separate wrappers, even if the inner backend returns
    // one shared provider; both use the same mutex.
    wrap<SerialProvider>(lock_, made, provider);
    return status;
  }

 private:
  Lock lock_;
  std::unique_ptr<backend::Backend> inner_;
};

}  // namespace

// Takes ownership of inner, which must not be null, since providers() and open() dereference it
// unchecked. Calls made directly on the inner object would bypass the lock.
std::unique_ptr<backend::Backend> serialized(std::unique_ptr<backend::Backend> inner) {
  return std::make_unique<SerialBackend>(std::move(inner));
}

}  // namespace keystore::linux_seam
