// fake_keystore.h: a scripted provider behind the seam, for the unit tests of
// the front end, the listings and the tests.
//
// Every call of a keystore:: function is recorded with its arguments. Each
// function answers from a queue of scripted replies, in order, and once its
// queue is empty with its default reply (success, with the defaults noted on
// Reply). Lists and handles that it hands out are tracked, so that a test can
// check that everything was given back exactly once.
//
// Many threads may call the fake at once (the load item does): its records
// and tables are kept under one lock, and a responder answers outside it, so
// that calls overlap as they would on a real provider. Scripts, defaults and
// responders are set, and the records read, while no call is under way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keystore.h"
#include "provider_answer.h"

namespace fake {

using keystore::DWORD;
using keystore::SECURITY_STATUS;

// A string of a record is nullopt where the record holds a null pointer.
struct ProviderEntry {
  std::optional<std::wstring> name = std::wstring();
  std::optional<std::wstring> comment;
};

struct AlgorithmEntry {
  std::optional<std::wstring> name = std::wstring();
  DWORD algClass = 0;
  DWORD operations = 0;
};

// Reply is what one call answers.
struct Reply {
  SECURITY_STATUS status = 0;
  // Bytes written to the output buffer (at most the buffer's size), for
  // Encrypt, Decrypt, SignHash, ExportKey, GetProperty and DeriveKey.
  std::vector<unsigned char> output;
  // What goes to *pcbResult; output.size() when not set. Written on failure
  // too when set explicitly.
  std::optional<DWORD> resultLength;
  // Bytes written past the end of the caller's buffer (a provider that
  // overruns it), after the output.
  std::vector<unsigned char> pastEnd;
  // The handle handed out by Open*, Create*, Import and SecretAgreement on
  // success; a fresh value when not set.
  std::optional<std::uintptr_t> handle;
  // Enumerations: the records handed out on success.
  std::vector<ProviderEntry> providers;
  std::vector<AlgorithmEntry> algorithms;
  // NCryptEnumKeys: pszName and pszAlgid of the record handed out.
  std::optional<std::wstring> keyName = std::wstring(), keyAlgorithm = std::wstring();
  // The count reported; the number of records when not set.
  std::optional<DWORD> count;
  // A failing enumeration hands out a list (or a key record) all the same.
  bool listOnFailure = false;
  // An enumeration that hands out a list hands out a null pointer in its
  // place (with the count), or no key record.
  bool nullList = false;
  // The call reached the provider's own code (provider_answer.h); false
  // plays a layer that answered before the provider was asked.
  bool reached = true;
  // A call of the provider's own interface that gave the answer.
  std::optional<keystore::ProviderCall> providerCall;
};

// Call is one recorded call. Fields that a function does not have stay at
// their defaults.
struct Call {
  std::string function;  // "NCryptEncrypt", ...
  std::uintptr_t handle = 0;   // hProvider, hKey, hObject or hPrivKey
  std::uintptr_t handle2 = 0;  // hExportKey, hImportKey or hPubKey
  std::optional<std::wstring> text;   // algorithm id, provider name, property, blob type, OpenKey's key name, scope
  std::optional<std::wstring> text2;  // CreatePersistedKey's key name, ImportKey's (NCRYPTBUFFER_PKCS_KEY_NAME)
  std::vector<unsigned char> input;   // the input bytes: pbInput, pbData, pbHashValue
  std::vector<unsigned char> signature;  // NCryptVerifySignature's signature bytes
  DWORD inputLength = 0;   // cbInput, cbData, cbHashValue
  DWORD signatureLength = 0;
  DWORD outputSize = 0;    // cbOutput, cbSignature of SignHash
  bool outputNull = true;
  const void* inputPointer = nullptr;
  const void* outputPointer = nullptr;
  const void* signaturePointer = nullptr;
  DWORD flags = 0;
  DWORD legacyKeySpec = 0;
  DWORD operations = 0;  // NCryptEnumAlgorithms' dwAlgOperations
  bool parameterListNull = true;
  bool resultPointerNull = true;  // pcbResult, pdwAlgCount, ...
  // Padding record, read as the flags say: OAEP (algorithm, label), PKCS1
  // (algorithm) or PSS (algorithm, salt).
  bool paddingNull = true;
  const void* paddingPointer = nullptr;
  std::optional<std::wstring> paddingAlgorithm;
  std::vector<unsigned char> paddingLabel;
  DWORD paddingLabelLength = 0;
  bool paddingLabelNull = true;
  DWORD paddingSalt = 0;
  const void* freedPointer = nullptr;  // NCryptFreeBuffer's argument
  bool enumStateNull = true;            // NCryptEnumKeys: *ppEnumState was null
  // NCryptEnumKeys: the enumeration's state, as handed out at its first call.
  const void* enumState = nullptr;
};

// Responder answers every call of the seam in place of the scripts and the
// defaults, from the function's name (the fuzz targets answer from their
// input).
using Responder = std::function<Reply(const std::string& function)>;
// CallResponder answers from the whole recorded call: its arguments and
// input bytes.
using CallResponder = std::function<Reply(const Call& call)>;

class FakeKeystore {
 public:
  // reset forgets every script, call, list and handle, the responder too.
  void reset();
  // script queues a reply for the next call of function that has none yet.
  void script(const std::string& function, Reply reply);
  // scriptStatus queues a reply that carries only a status.
  void scriptStatus(const std::string& function, SECURITY_STATUS status);
  // setDefault replaces the reply a function gives once its queue is empty.
  void setDefault(const std::string& function, Reply reply);
  // setResponder makes responder answer every later call.
  void setResponder(Responder responder) { responder_ = std::move(responder); }
  // setCallResponder makes responder answer every later call, before a
  // Responder or the scripts; it may be called on many threads at once.
  void setCallResponder(CallResponder responder) { callResponder_ = std::move(responder); }
  // keepCalls(false) stops recording the calls' arguments, for runs of a
  // million calls; calls are still counted.
  void keepCalls(bool keep) { keepCalls_ = keep; }

  const std::deque<Call>& calls() const { return calls_; }
  // functions lists the names of the recorded calls in order.
  std::vector<std::string> functions() const;
  // callsOf lists the recorded calls of one function in order.
  std::vector<Call> callsOf(const std::string& function) const;
  // callCount counts the calls of one function, recorded or not.
  std::size_t callCount(const std::string& function) const;

  // outstandingBuffers counts lists and states handed out and not yet given
  // back; badFrees counts NCryptFreeBuffer calls on anything else.
  std::size_t outstandingBuffers() const { return buffers_.size(); }
  int badFrees() const { return badFrees_; }
  // liveHandles counts handles handed out and not yet released or deleted;
  // badReleases counts NCryptFreeObject calls on anything else, except the
  // one release of a handle that a successful deletion freed (answered with
  // NTE_INVALID_HANDLE, as the seam does on the platform).
  std::size_t liveHandles() const { return handles_.size(); }
  int badReleases() const { return badReleases_; }

  // The seam's functions record through these.
  Call& record(const std::string& function);
  Reply next(const Call& call);
  Reply pick(const Call& call);
  std::uintptr_t handOutHandle(const Reply& reply);
  bool releaseHandle(std::uintptr_t handle);
  void deleteHandle(std::uintptr_t handle);
  void* handOutBuffer(std::vector<unsigned char> bytes);
  bool takeBackBuffer(void* buffer);

 private:
  std::deque<Call> calls_;  // a deque, so that a call's record stays where it is while others are added
  std::map<std::string, std::size_t> counts_;
  bool keepCalls_ = true;
  Responder responder_;
  CallResponder callResponder_;
  std::map<std::string, std::vector<Reply>> queues_;
  std::map<std::string, Reply> defaults_;
  std::map<void*, std::vector<unsigned char>> buffers_;
  std::set<std::uintptr_t> handles_;
  std::set<std::uintptr_t> deleted_;
  std::uintptr_t nextHandle_ = 0x1000;
  int badFrees_ = 0;
  int badReleases_ = 0;
};

// store is the one fake behind the seam in a test binary.
FakeKeystore& store();

}  // namespace fake
