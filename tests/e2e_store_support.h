// e2e_store_support.h: end-to-end tests that put keys into a test's store
// before they run Varnok. The test process links the Linux store for that.
#pragma once

#include <optional>
#include <string>

#include "e2e_support.h"
#include "keystore.h"

namespace e2e {

// KeyStoreTest can put a key into the test's store through the seam, as
// another program of the same user would, before it runs Varnok.
class KeyStoreTest : public VarnokTest {
 protected:
  ~KeyStoreTest() override;

  // storeKey creates and finalizes a persisted key in this test's store and
  // releases every handle; it returns the first failing status, or 0.
  keystore::SECURITY_STATUS storeKey(const wchar_t* algorithm, const wchar_t* name);

 private:
  // The store finds its directory through HOME and XDG_DATA_HOME; this
  // process points them at the test's home while it stores keys, so the
  // user's real store is never touched.
  void pointEnvironmentAtHome();
  void restoreEnvironment();

  bool saved_ = false;
  std::optional<std::string> savedHome_, savedData_;
};

}  // namespace e2e
