// sessions.h: the sessions an open provider keeps on its token, its login,
// and the object calls the keys make through them.
//
// Many threads may call one provider at once, and a PKCS#11 session serves
// one call at a time (an operation started on it is its state). So every
// call that reaches the token runs on a session that is its thread's alone
// for the call's duration (a Lease): a thread that calls while another's
// call is under way gets a session of its own, opened at its first such
// call and kept. A session goes back to the pool clean: one whose operation
// may still be active (a final call the token refused after a failure) is
// never handed to another call; it is closed, once another session of the
// provider is open and no session object made on it lives, since closing a
// token's last session logs the user out and a session object dies with the
// session that made it; until then it is kept out of the pool. No other
// session is closed while the provider or a key made through it lives.
// Objects and the login
// belong to the application, not to one session (PKCS#11 v2.40, 2.5 and
// 5.6; SoftHSM2 and the TPM token keep object handles alike in every
// session of the process), so any session serves any key, and one login
// serves them all.
//
// The provider keeps the stand-in token objects made through it (keys and
// secrets without a name, on a token that refuses session objects), so that
// they are destroyed at exit before the modules go, also when their handles
// were never released: it is an exit hook of its module (modules.h).
//
// Every call here answers with an Outcome (outcome.h): what decided it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "module/module_calls.h"
#include "module/module_output.h"
#include "module/modules.h"
#include "module/outcome.h"
#include "module/p11.h"
#include "secret_bytes.h"
#include "token/attributes.h"
#include "token/tokens.h"

namespace keystore::pkcs11 {

// The kinds of operation the keys run: a start, the data call, and a final
// call that ends what a failure left active.
enum class OperationKind { Sign, Verify, Encrypt, Decrypt, Count };

// kNoFailure stands for no failure learned yet: no call answers it.
constexpr CK_RV kNoFailure = ~CK_RV{0};

// TokenMemory is what the process remembers of one token across the
// providers opened on it: a login that failed is never tried again in this
// run (a tester must not lock a token), the prompt is offered once, and what
// the token refused once is not asked of it again. Every provider and thread
// of the token shares it.
struct TokenMemory {
  // loginLock: one login decision at a time for the token, so that one
  // prompt and one C_Login serve every provider and thread.
  std::mutex loginLock;
  Outcome loginRefused;                           // under loginLock; ok() while none was
  bool prompted = false;                          // under loginLock
  std::atomic<bool> sessionObjectsRefused{false};  // keys must be token objects
  std::atomic<bool> extractableRefused{false};     // keys cannot be made extractable
  // oaepRefused: the OAEP parameters (a bit per hash, with and without a
  // label: oaepBit) whose start the token refused; they are done on the
  // host around raw RSA from then on.
  std::atomic<unsigned> oaepRefused{0};
  // endedBy: per kind of operation, a failure of its data call after which
  // the token was found to have ended the operation itself, as PKCS#11 has
  // it (its final call answered CKR_OPERATION_NOT_INITIALIZED). After that
  // failure no final call is made: a bad signature costs one round trip
  // less. Other failures are still ended, as a token that keeps a failed
  // operation active (the TPM token's C_Decrypt) needs.
  std::atomic<CK_RV> endedBy[static_cast<int>(OperationKind::Count)] = {
      {kNoFailure}, {kNoFailure}, {kNoFailure}, {kNoFailure}};

  // storedObjects is held alone while a token object is made (a key pair
  // generated, an object created or derived with CKA_TOKEN true) or
  // destroyed, and shared by every call that searches the token, reads a
  // token object or uses a token key: the token's stored objects change
  // while nothing else touches them. SoftHSM2 2.6.1's file store, changed
  // on one thread while another reads or searches it, fails the change or
  // the reading (CKR_GENERAL_ERROR) and keeps half-made objects without
  // attributes that outlive the process (measured with direct calls: 8
  // threads each making, searching and destroying 10 key pairs left 5 to 7
  // such objects a run; none with the makings alone; under the seam's own
  // stress, reads and destructions failed until they waited for changes
  // too). Session objects are never waited for, and neither are calls that
  // only touch the token, so the cryptography of session keys, and of
  // token keys among themselves, runs in parallel.
  std::shared_mutex storedObjects;

  // The properties records of the token's named keys that this process
  // made or found, by the key's CKA_ID, so that a deletion destroys every
  // one of them without a search: those its handle knows, those another
  // handle of the key wrote, and a second one an earlier run left when cut
  // short (found when the key was opened).
  void addRecord(const base::SecretBytes& id, CK_OBJECT_HANDLE record);
  void dropRecord(const base::SecretBytes& id, CK_OBJECT_HANDLE record);
  std::vector<CK_OBJECT_HANDLE> recordsOf(const base::SecretBytes& id);

 private:
  std::mutex recordsLock_;
  std::map<base::SecretBytes, std::vector<CK_OBJECT_HANDLE>> records_;
};

class Sessions : private ExitHook {
 public:
  // open opens a read-write session on the token (read-only when the token
  // is write-protected), the first of the provider's: C_OpenSession's
  // answer when it cannot.
  // silent: the provider was opened with NCRYPT_SILENT_FLAG, and its login
  // asks nobody.
  static Outcome open(const Token& token, bool hasPin, base::SecretBytes pin, bool silent,
                      std::shared_ptr<Sessions>& sessions);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  ModuleCalls* functions() const { return token_.module->functions; }
  const Token& token() const { return token_; }
  TokenMemory& memory() { return *memory_; }
  // holdOutput keeps the module's output held for the calls made while it
  // lives (module_output.h).
  OutputHold holdOutput() const { return OutputHold(*token_.module); }

  // Lease is the session a call runs on, the calling thread's alone until
  // the lease ends. A lease taken while the thread holds one of the same
  // provider shares that one's session, so that a call made within another
  // (a read within a signature) never waits for a second session. A thread
  // gets an idle session of the provider's, else a new one; when the token
  // opens no more (CKR_SESSION_COUNT), it waits for one to come free. ok()
  // is false, and outcome() says why, when no session could be had.
  class Lease {
   public:
    explicit Lease(Sessions& sessions);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    bool ok() const { return outcome_.ok(); }
    const Outcome& outcome() const { return outcome_; }
    CK_SESSION_HANDLE handle() const { return handle_; }
    // operationMayBeActive: an operation on the session could not be ended,
    // so the session must not serve another call.
    void operationMayBeActive();

   private:
    Sessions& sessions_;
    CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
    Outcome outcome_;
    bool mayBeActive_ = false;  // for a lease that shares no thread's record
  };

  // login logs the user in before an operation that needs it, once for the
  // token and process. The PIN comes from the URI (pin-value, then
  // pin-source), else the token's protected authentication path, else the
  // application's PIN callback (pin_callback.h), asked once per token and
  // run. Without any, nothing is tried and success lets the operation give
  // the token's own answer; so does a token whose PIN is to be changed
  // (CKF_USER_PIN_TO_BE_CHANGED), which no PIN of ours may open. A token
  // whose user PIN was never set gives Finding::PinNotSet. A login that
  // fails is remembered and its outcome given again, without a new try, for
  // the rest of the run; so is a token whose PIN is locked or one wrong try
  // from locking (Finding::PinLocked). Once logged in (or once the token
  // said it needs no login), it costs no call.
  Outcome login();
  // checkLoggedIn tells whether the token is logged in for a call that
  // needs it: success when the session is logged in or the token needs no
  // login; else Finding::PinNotSet for a user PIN never set and
  // Finding::NotLoggedIn otherwise. Without a login a search finds no
  // private object, which is no answer to a listing.
  Outcome checkLoggedIn();

  // The token's mechanisms, read once (the information only of those the
  // bridge uses): CountBeyondBound for a list longer than kMaxMechanisms,
  // the token's answer when it cannot be read.
  Outcome mechanisms();
  bool hasMechanism(CK_MECHANISM_TYPE type);
  // mechanismInfo: false when the token lacks the mechanism.
  bool mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info);

  // find lists the objects that match the template, in the token's order:
  // CountBeyondRoom when the token says it handed out more than the room it
  // was given, CountBeyondBound when it still hands out objects after
  // maxFoundObjects. A stop of the run does not end a search: the deletions
  // that a stop still makes need theirs, and the bound ends any.
  Outcome find(Template& match, std::vector<CK_OBJECT_HANDLE>& found);
  // read reads attributes of an object in one call, each into its room; an
  // attribute the object lacks, or one it will not reveal, comes back
  // absent (readable false). A value longer than its room (the token's
  // CKR_BUFFER_TOO_SMALL) is read once more at the size the token then
  // gives; a token that answers another attribute's refusal instead, as
  // PKCS#11 lets it, shows such a value as absent, which the rooms of roomOf
  // keep from any value of a key the seam knows. Fails when the object
  // cannot be read at all, with SizeBeyondBound for a value the token says
  // is longer than kMaxAttributeSize and ValueStillGrows for one that wants
  // more room again. tokenObject is false for an object known to be a
  // session object.
  Outcome read(CK_OBJECT_HANDLE object, const std::vector<Wanted>& wanted, std::vector<Value>& values,
               bool tokenObject = true);
  // destroy destroys an object; tokenObject false for one known to be a
  // session object, whose destruction need not wait for other changes of
  // the token's objects.
  Outcome destroy(CK_OBJECT_HANDLE object, bool tokenObject = true);
  Outcome create(Template& object, CK_OBJECT_HANDLE& handle);
  // madeSessionObjects records session objects made on a lease's session,
  // which must stay open while they live (create records its own).
  void madeSessionObjects(const Lease& lease, std::initializer_list<CK_OBJECT_HANDLE> objects);

  // StoreChangeLock holds the token's storedObjects alone while a token
  // object is made or destroyed; StoreUseLock holds it shared while a call
  // searches or uses token objects. Either holds nothing for session
  // objects (tokenObject false). A thread that holds one never takes
  // another.
  using StoreChangeLock = std::unique_lock<std::shared_mutex>;
  using StoreUseLock = std::shared_lock<std::shared_mutex>;
  StoreChangeLock lockStoreForChange(bool tokenObject);
  StoreUseLock lockStoreForUse(bool tokenObject);

  // adoptStandIn records a stand-in made through the provider; destroy
  // forgets it. isStandIn tells whether a key of this process still holds
  // the object: not once a destruction of it failed, as its key was
  // released, which makes it a leftover. At exit (the module's exit hook)
  // those still recorded, leftovers too, are destroyed and the sessions
  // closed, while the module still serves.
  void adoptStandIn(CK_OBJECT_HANDLE object);
  bool isStandIn(CK_OBJECT_HANDLE object);

 private:
  Sessions(Token token, CK_SESSION_HANDLE first, bool hasPin, base::SecretBytes pin, TokenMemory* memory);
  void atExit() override;
  Outcome loginWith(CK_SESSION_HANDLE session, const unsigned char* pin, std::size_t size);
  Outcome loginLocked(CK_SESSION_HANDLE session);
  // tokenFlags reads the token's flags now (its PIN state changes), else
  // gives those read when it was listed.
  CK_FLAGS tokenFlags();
  // openSession opens one more session on the token.
  CK_RV openSession(CK_SESSION_HANDLE& handle);
  // take and give are the lease's ends: an idle session, else a new one;
  // Finding::Exiting once the sessions are closed at exit.
  Outcome take(CK_SESSION_HANDLE& handle);
  // give takes a session back: into the pool, or, when its operation may be
  // active, out of it (closeIfDoneLocked).
  void give(CK_SESSION_HANDLE handle, bool mayBeActive);
  // closeIfDoneLocked closes a session kept out of the pool once no session
  // object made on it lives and another session is open; the caller holds
  // poolLock_, which is let go of for the close.
  void closeIfDoneLocked(std::unique_lock<std::mutex>& lock, CK_SESSION_HANDLE handle);

  Token token_;
  TokenMemory* memory_;
  bool readOnly_ = false;  // the token is write-protected

  std::mutex poolLock_;  // guards the members up to closed_
  std::condition_variable freed_;
  std::vector<CK_SESSION_HANDLE> all_, idle_;
  std::vector<CK_SESSION_HANDLE> outOfPool_;  // of all_: their operation may be active
  // The session objects made through the provider that live, by the session
  // they were made on, and how many each session has.
  std::map<CK_OBJECT_HANDLE, CK_SESSION_HANDLE> madeOn_;
  std::map<CK_SESSION_HANDLE, std::size_t> madeCount_;
  bool closed_ = false;

  // loggedIn_: the token holds this process's login (or needs none); set
  // under the token's loginLock, read without it.
  std::atomic<bool> loggedIn_{false};
  bool hasPin_;            // under the token's loginLock
  bool silent_ = false;    // opened with NCRYPT_SILENT_FLAG
  base::SecretBytes pin_;  // wiped once tried

  std::mutex mechanismsLock_;
  std::atomic<bool> mechanismsLoaded_{false};
  Outcome mechanismsOutcome_;  // written once, before mechanismsLoaded_
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms_;

  std::mutex standInsLock_;
  std::set<CK_OBJECT_HANDLE> standIns_;
  std::set<CK_OBJECT_HANDLE> undestroyed_;  // of standIns_
};

}  // namespace keystore::pkcs11
