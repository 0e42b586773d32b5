// context.h: what the checks of the contract item share: the provider's
// handles, the keys the item makes, and how a check's verdict is written
// and kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "contract_item.h"
#include "keystore.h"
#include "contract_results.h"
#include "watchdog.h"

namespace contract {

using keystore::DWORD;
using keystore::NCRYPT_HANDLE;
using keystore::NCRYPT_KEY_HANDLE;
using keystore::NCRYPT_PROV_HANDLE;
using keystore::NCRYPT_SECRET_HANDLE;
using keystore::SECURITY_STATUS;
using Bytes = std::vector<unsigned char>;

// kSlack is the room every output buffer of the item has beyond the size it
// is given as: a provider that writes past the size it was given writes
// there, never into the item's own memory.
constexpr std::size_t kSlack = 64;

// statusName names a status as the platform's headers do ("ERROR_SUCCESS",
// "NTE_BAD_FLAGS"), or gives it in hexadecimal ("0x80290406").
std::string statusName(SECURITY_STATUS status);
// hex32 is "0x" and eight lowercase hexadecimal digits.
std::string hex32(DWORD value);
// shown is text from outside (a key's name) fit for a line: control
// characters as '.', characters beyond ASCII as '?'.
std::string shown(const std::wstring& text);

// Made is a key the item made, or tried to.
struct Made {
  NCRYPT_KEY_HANDLE handle = 0;
  std::wstring algorithm;
  std::wstring name;  // empty: ephemeral
  DWORD exportPolicy = 0;
  DWORD keyUsage = NCRYPT_ALLOW_ALL_USAGES;
  bool usageSet = false;
  std::string role;  // as the checks name it: "RSA key", "signing-only key"
  std::string why;   // why it is missing: the call that failed and its status
  SECURITY_STATUS status = NTE_NOT_SUPPORTED;  // how its making ended

  bool ok() const { return handle != 0; }
};

class Context {
 public:
  Context(const Target& target, const Settings& settings, Watchdog& watchdog, ContractResult& result);

  const Target& target() const { return target_; }
  const Settings& settings() const { return settings_; }
  NCRYPT_PROV_HANDLE provider() const { return target_.provider; }
  ContractResult& result() { return result_; }

  // section starts a section: its heading on the console.
  void section(const char* id);
  // add keeps a check's verdict and writes its line (and, with extended
  // results, what was expected and what came).
  void add(const char* rule, const std::string& call, const std::string& expected, Verdict verdict,
           const std::string& got);
  // expect judges a status against the one the rule wants: kept when it
  // came; not supported when the rule wants success and the provider
  // answered NTE_NOT_SUPPORTED; else `otherwise`.
  void expect(const char* rule, const std::string& call, SECURITY_STATUS wanted, SECURITY_STATUS got,
              Verdict otherwise = Verdict::Failed, const std::string& more = "");
  // refusal judges a call the rule wants refused: kept for a status among
  // `refusals` (any failure, when it is empty), warned for another failure,
  // failed for success.
  void refusal(const char* rule, const std::string& call, const std::string& expected, SECURITY_STATUS got,
               std::initializer_list<SECURITY_STATUS> refusals, const std::string& more = "");
  // providerRefusal is refusal for a rule that is the provider's to
  // enforce (an export policy, a key's usage): a refusal that did not reach
  // the provider's own code fails. The provider's deciding call, when it
  // has calls of its own (a token's), is named in what came.
  void providerRefusal(const char* rule, const std::string& call, const std::string& expected, SECURITY_STATUS got,
                       std::initializer_list<SECURITY_STATUS> refusals);
  // badHandle judges the answer to a bad handle: NTE_INVALID_HANDLE is
  // kept; NTE_NOT_SUPPORTED from a function the provider never answered
  // (it does not have it) is not supported; anything else failed.
  void badHandle(const char* rule, const std::string& call, const char* function, SECURITY_STATUS got,
                 const std::string& gotText = "");
  // stopping: a stop request came; the item winds down.
  bool stopping() const;

  // keyName is the name of a key the item stores: the reserved prefix, the
  // process's id and the key's role.
  std::wstring keyName(const char* role) const;
  // remember notes a stored name that the item deletes at its end; forget
  // takes it off again once deleted.
  void remember(const std::wstring& name);
  void forget(const std::wstring& name);
  const std::vector<std::wstring>& stored() const { return stored_; }
  std::vector<std::wstring>& deleted() { return deleted_; }

  // cheapAlgorithm is the algorithm of the key cheapest to make: a curve's
  // where the provider makes curve keys.
  const wchar_t* cheapAlgorithm() const { return ecdsa.ok() ? L"ECDSA_P256" : L"RSA"; }

  // The keys the item works with (contract_item.cpp makes them).
  Made rsa, ecdsa, ecdh, signOnly, decryptOnly, agreeOnly;
  // The names the provider listed before the item made anything.
  std::set<std::wstring> listedBefore;
  bool listedBeforeKnown = false;

 private:
  const Target& target_;
  const Settings& settings_;
  Watchdog& watchdog_;
  ContractResult& result_;
  std::string section_;
  std::vector<std::wstring> stored_;
  std::vector<std::wstring> deleted_;
};

// The provider's answers, read through the watched calls.

// readProperty reads a property whole: the size query, then the value.
SECURITY_STATUS readProperty(NCRYPT_HANDLE object, const wchar_t* property, Bytes& value, DWORD flags = 0);
// readDword reads a property of four bytes: NTE_BAD_DATA when it has
// another size.
SECURITY_STATUS readDword(NCRYPT_HANDLE object, const wchar_t* property, DWORD& value, DWORD flags = 0);
// readText reads a wide string property: NTE_BAD_DATA when it is not one
// (odd size, no terminating NUL).
SECURITY_STATUS readText(NCRYPT_HANDLE object, const wchar_t* property, std::wstring& value);
SECURITY_STATUS setDword(NCRYPT_HANDLE object, const wchar_t* property, DWORD value, DWORD flags = 0);
// exportBlob exports a key whole.
SECURITY_STATUS exportBlob(NCRYPT_KEY_HANDLE key, const wchar_t* type, Bytes& blob, DWORD flags = 0);
// signHash signs the item's fixed SHA-256 hash: PKCS#1 for RSA (the
// padding record names SHA256), none for a curve key.
SECURITY_STATUS signHash(NCRYPT_KEY_HANDLE key, bool rsa, Bytes& signature, DWORD flags = 0);
SECURITY_STATUS verifyHash(NCRYPT_KEY_HANDLE key, bool rsa, const Bytes& signature, DWORD flags = 0);
// encrypt and decrypt with PKCS#1 padding.
SECURITY_STATUS encrypt(NCRYPT_KEY_HANDLE key, const Bytes& plaintext, Bytes& ciphertext, DWORD flags = 0);
SECURITY_STATUS decrypt(NCRYPT_KEY_HANDLE key, const Bytes& ciphertext, Bytes& plaintext, DWORD flags = 0);
// freeKey releases a handle the item holds, once.
void freeKey(NCRYPT_HANDLE& handle);

// The item's inputs.
const Bytes& fixedHash();       // 32 bytes
const Bytes& fixedPlaintext();  // a short message

// listKeys enumerates the provider's keys from the start, at most `bound`:
// the names and algorithms, and how it ended (NTE_NO_MORE_ITEMS normally;
// ended false when it did not end within the bound). Every record and the
// state go back.
struct Listing {
  SECURITY_STATUS status = 0;
  bool ended = false;
  std::vector<std::wstring> names, algorithms;
  std::vector<DWORD> legacyKeySpecs, flags;
  bool nullField = false;     // a record without a name or algorithm
  SECURITY_STATUS freeStatus = 0;  // the first NCryptFreeBuffer that failed
};
Listing listKeys(NCRYPT_PROV_HANDLE provider, std::size_t bound, DWORD flags = 0);

}  // namespace contract
