// runner.h: runs a vector file's groups through the seam against one
// provider, and judges each vector by what the provider answered.
//
// Keys are imported unnamed and freed after their group (an ECDH vector's
// two keys after the vector). A provider that refuses unnamed keys gets
// named ones, kKeyName and kPeerName, imported with NCRYPT_OVERWRITE_KEY_FLAG
// and deleted after their group: until an unnamed import has worked, the
// first unnamed import of each blob type that fails is tried once more with
// a name, and if that works every later key is named.
// Empty inputs go as a pointer to a byte with length 0, never as null.
//
// Verdicts: a valid vector agrees when every call succeeds and the output
// (plaintext, signature, shared secret) is the vector's; an invalid one
// when some call fails; an acceptable one when some call fails or the
// output is right. A group whose key the provider refuses as not supported
// (NTE_NOT_SUPPORTED, NTE_BAD_ALGID, NTE_BAD_TYPE, NTE_BAD_FLAGS, or
// NTE_INVALID_PARAMETER, the platform's answer to a blob type it does not
// know), or whose first operation answers NTE_NOT_SUPPORTED, NTE_BAD_ALGID
// or NTE_BAD_FLAGS, is not supported: its vectors are not run.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "keystore.h"
#include "results.h"
#include "vector_file.h"

namespace vectors {

// The names of the keys for a provider that refuses unnamed keys: the
// group's key, and the peer of an ECDH vector.
extern const wchar_t kKeyName[];
extern const wchar_t kPeerName[];

// Runner keeps what one run learns of the provider across its files.
class Runner {
 public:
  explicit Runner(keystore::NCRYPT_PROV_HANDLE provider) : provider_(provider) {}

  // runFile runs every vector of the file and gives one result per vector
  // (fewer when a stop was requested, with cutShort set), counted. Files
  // may run on several threads at once once unnamed() is true; before, one
  // at a time.
  FileResult runFile(const VectorFile& file, const std::string& name);

  // unnamed: the provider took an unnamed key, so that no two files' keys
  // share a name.
  bool unnamed() const { return naming_.load() == Naming::Unnamed; }

  // The seam's side of a run: import, release. Public for the group runs.
  enum class Role { Key, Peer };
  keystore::SECURITY_STATUS importKey(const wchar_t* blobType, const Bytes& blob, Role role,
                                      keystore::NCRYPT_KEY_HANDLE& key);
  void releaseKey(keystore::NCRYPT_KEY_HANDLE key);

 private:
  enum class Naming { Unknown, Unnamed, Named };
  keystore::SECURITY_STATUS importNamed(const wchar_t* blobType, const Bytes& blob, Role role,
                                        keystore::NCRYPT_KEY_HANDLE& key);

  keystore::NCRYPT_PROV_HANDLE provider_;
  std::atomic<Naming> naming_{Naming::Unknown};
  std::vector<std::wstring> namedTried_;  // blob types tried with a name
};

}  // namespace vectors
