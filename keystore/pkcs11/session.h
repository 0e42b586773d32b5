// session.h: the one session an open provider keeps on its token, with its
// login, and the object calls the keys make through it.
//
// Closing a token's last session logs the user out, so the session lives as
// long as the provider or any key made through it. Every call on it runs
// under the seam's lock, one at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keystore.h"
#include "p11.h"
#include "secret_bytes.h"
#include "tokens.h"

namespace keystore::pkcs11 {

// TokenMemory is what the process remembers of one token across the
// providers opened on it: a login that failed is never tried again in this
// run (a tester must not lock a token), the prompt is offered once, and what
// the token refused once is not asked of it again.
struct TokenMemory {
  SECURITY_STATUS loginRefused = ERROR_SUCCESS;
  bool prompted = false;
  bool sessionObjectsRefused = false;  // keys must be token objects
  bool extractableRefused = false;     // keys cannot be made extractable
};

// Template builds an attribute template whose values it owns, all in one
// buffer.
class Template {
 public:
  Template& add(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t size);
  Template& flag(CK_ATTRIBUTE_TYPE type, bool value);
  Template& number(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  Template& bytes(CK_ATTRIBUTE_TYPE type, const base::SecretBytes& value);
  Template& text(CK_ATTRIBUTE_TYPE type, const std::string& value);
  // attributes gives the template as PKCS#11 takes it; valid until the next
  // change.
  std::vector<CK_ATTRIBUTE> attributes();

 private:
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    std::size_t at;
    std::size_t size;
  };
  std::vector<Entry> entries_;
  base::SecretBytes values_;
};

class Session {
 public:
  // open opens a read-write session on the token (read-only when the token
  // is write-protected): the token's status when it cannot.
  static SECURITY_STATUS open(const Token& token, bool hasPin, base::SecretBytes pin,
                              std::shared_ptr<Session>& session);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CK_FUNCTION_LIST* functions() const { return token_.module->functions; }
  CK_SESSION_HANDLE handle() const { return handle_; }
  const Token& token() const { return token_; }
  TokenMemory& memory() { return *memory_; }

  // login logs the user in before an operation that needs it. The PIN comes
  // from the URI (pin-value, then pin-source), else the token's protected
  // authentication path, else a prompt on the controlling terminal. Without
  // any, nothing is tried and ERROR_SUCCESS lets the operation give the
  // token's own answer. A login that fails is remembered and its status
  // given again, without a new try, for the rest of the run; so is a token
  // whose PIN is locked or one wrong try from locking.
  SECURITY_STATUS login();

  // The token's mechanisms, read once.
  bool hasMechanism(CK_MECHANISM_TYPE type);
  // mechanismInfo: false when the token lacks the mechanism.
  bool mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info);

  // find lists the objects that match the template, in the token's order.
  SECURITY_STATUS find(Template& match, std::vector<CK_OBJECT_HANDLE>& found);
  // read reads attributes of an object; an attribute the object lacks, or
  // one it will not reveal, comes back absent (readable false). Fails only
  // when the object cannot be read at all.
  struct Value {
    bool readable = false;
    base::SecretBytes bytes;
  };
  SECURITY_STATUS read(CK_OBJECT_HANDLE object, const std::vector<CK_ATTRIBUTE_TYPE>& types,
                       std::vector<Value>& values);
  // readFlag reads one CK_BBOOL attribute: fallback when it is absent.
  bool readFlag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool fallback);
  SECURITY_STATUS destroy(CK_OBJECT_HANDLE object);
  SECURITY_STATUS create(Template& object, CK_OBJECT_HANDLE& handle);
  // createObject is create with the token's own answer.
  CK_RV createObject(Template& object, CK_OBJECT_HANDLE& handle);

 private:
  Session(Token token, CK_SESSION_HANDLE handle, bool hasPin, base::SecretBytes pin, TokenMemory* memory);
  SECURITY_STATUS loginWith(const unsigned char* pin, std::size_t size);
  void loadMechanisms();

  Token token_;
  CK_SESSION_HANDLE handle_;
  bool loggedIn_ = false;
  bool hasPin_;
  base::SecretBytes pin_;  // wiped once tried
  TokenMemory* memory_;
  bool mechanismsLoaded_ = false;
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms_;
};

}  // namespace keystore::pkcs11
