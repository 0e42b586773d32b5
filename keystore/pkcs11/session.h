// session.h: the one session an open provider keeps on its token, with its
// login, and the object calls the keys make through it.
//
// Closing a token's last session logs the user out, so the session lives as
// long as the provider or any key made through it. Its calls run one at a
// time. The session keeps the stand-in token objects made through it (keys
// and secrets without a name, on a token that refuses session objects), so
// that they are destroyed at exit before the modules go, also when their
// handles were never released.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "keystore.h"
#include "module_calls.h"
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

  ModuleCalls* functions() const { return token_.module->functions; }
  CK_SESSION_HANDLE handle() const { return handle_; }
  const Token& token() const { return token_; }
  TokenMemory& memory() { return *memory_; }

  // login logs the user in before an operation that needs it. The PIN comes
  // from the URI (pin-value, then pin-source), else the token's protected
  // authentication path, else the application's PIN callback
  // (pin_callback.h), asked once per token and run. Without any, nothing is
  // tried and ERROR_SUCCESS lets the operation give the token's own answer;
  // so does a token whose PIN is to be changed (CKF_USER_PIN_TO_BE_CHANGED),
  // which no PIN of ours may open. A token whose user PIN was never set
  // gives kPinNotSet. A login that fails is remembered and its status given
  // again, without a new try, for the rest of the run; so is a token whose
  // PIN is locked or one wrong try from locking.
  SECURITY_STATUS login();
  // withoutLogin gives the status for a token that needs a login and has
  // none (no PIN was at hand): kPinNotSet for a user PIN never set, else
  // kNotAuthenticated; ERROR_SUCCESS when the session is logged in or the
  // token needs no login. A search then finds no private object, which is no
  // answer to a listing.
  SECURITY_STATUS withoutLogin();

  // The token's mechanisms, read once: NTE_BAD_DATA for a list longer than
  // kMaxMechanisms, the token's status when it cannot be read.
  SECURITY_STATUS mechanisms();
  bool hasMechanism(CK_MECHANISM_TYPE type);
  // mechanismInfo: false when the token lacks the mechanism.
  bool mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info);

  // find lists the objects that match the template, in the token's order:
  // NTE_BAD_DATA when the token says it handed out more than the room it was
  // given, or still hands out objects after kMaxFoundObjects. A stop of the
  // run does not end a search: the deletions that a stop still makes need
  // theirs, and kMaxFoundObjects ends any.
  SECURITY_STATUS find(Template& match, std::vector<CK_OBJECT_HANDLE>& found);
  // read reads attributes of an object; an attribute the object lacks, or
  // one it will not reveal, comes back absent (readable false). Fails when
  // the object cannot be read at all, and with NTE_BAD_DATA for a value the
  // token says is longer than kMaxAttributeSize. A value that grew between
  // the size query and the read is asked for once more.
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

  // adoptStandIn records a stand-in made through the session; destroy
  // forgets it. atExit destroys those still recorded and closes the session,
  // while the module still serves.
  void adoptStandIn(CK_OBJECT_HANDLE object);
  bool isStandIn(CK_OBJECT_HANDLE object);
  void atExit();

 private:
  Session(Token token, CK_SESSION_HANDLE handle, bool hasPin, base::SecretBytes pin, TokenMemory* memory);
  SECURITY_STATUS loginWith(const unsigned char* pin, std::size_t size);
  // tokenFlags reads the token's flags now (its PIN state changes), else
  // gives those read when it was listed.
  CK_FLAGS tokenFlags();

  Token token_;
  CK_SESSION_HANDLE handle_;
  bool loggedIn_ = false;
  bool closed_ = false;
  bool hasPin_;
  base::SecretBytes pin_;  // wiped once tried
  TokenMemory* memory_;
  bool mechanismsLoaded_ = false;
  SECURITY_STATUS mechanismsStatus_ = ERROR_SUCCESS;
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms_;
  std::mutex standInsLock_;
  std::set<CK_OBJECT_HANDLE> standIns_;
};

}  // namespace keystore::pkcs11
