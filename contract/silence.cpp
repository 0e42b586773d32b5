// Silence: with NCRYPT_SILENT_FLAG a call that would need the user fails
// with NTE_SILENT_CONTEXT and never asks. While this section runs, a PIN
// callback stands in for the user: it counts the prompts and answers none,
// so that a provider that asks is caught, and waits for no one.
#include <atomic>

#include "calls.h"
#include "pin_callback.h"
#include "sections.h"

namespace contract {
namespace {

std::atomic<int> prompts{0};

bool refusePin(keystore::PinPrompt, const wchar_t*, unsigned char*, std::size_t, std::size_t* size) {
  ++prompts;
  if (size != nullptr) *size = 0;
  return false;
}

// NoUser stands in for the user for its lifetime.
class NoUser {
 public:
  NoUser() : previous_(keystore::setPinCallback(refusePin)) { prompts = 0; }
  ~NoUser() { keystore::setPinCallback(previous_); }
  NoUser(const NoUser&) = delete;
  NoUser& operator=(const NoUser&) = delete;

 private:
  keystore::PinCallback previous_;
};

void judge(Context& context, const std::string& call, SECURITY_STATUS status, int before) {
  const bool asked = prompts.load() != before;
  Verdict verdict = status == 0 || status == NTE_SILENT_CONTEXT ? Verdict::Kept : Verdict::Failed;
  if (status == NTE_NOT_SUPPORTED) verdict = Verdict::NotSupported;
  if (asked) verdict = Verdict::Failed;
  context.add("silent", call, "ERROR_SUCCESS or NTE_SILENT_CONTEXT, no prompt", verdict,
              statusName(status) + (asked ? ", and it asked for a PIN" : ""));
}

}  // namespace

void checkSilence(Context& context) {
  context.section("silence");
  const Target& target = context.target();
  const SECURITY_STATUS opened = target.silentStatus;
  context.add("silent", "NCryptOpenStorageProvider(SILENT)", "ERROR_SUCCESS or NTE_SILENT_CONTEXT",
              opened == 0 || opened == NTE_SILENT_CONTEXT ? Verdict::Kept : Verdict::Failed, statusName(opened));
  if (target.silent == 0) return;
  const NoUser noUser;
  int before = prompts.load();
  keystore::NCryptKeyName* record = nullptr;
  void* state = nullptr;
  SECURITY_STATUS status = watched::NCryptEnumKeys(target.silent, nullptr, &record, &state, NCRYPT_SILENT_FLAG);
  if (record != nullptr) watched::NCryptFreeBuffer(record);
  if (state != nullptr) watched::NCryptFreeBuffer(state);
  judge(context, "NCryptEnumKeys(silent provider, SILENT)", status == NTE_NO_MORE_ITEMS ? 0 : status, before);

  if (context.rsa.ok() && !context.rsa.name.empty()) {
    before = prompts.load();
    NCRYPT_KEY_HANDLE key = 0;
    status = watched::NCryptOpenKey(target.silent, &key, context.rsa.name.c_str(), /*dwLegacyKeySpec=*/0,
                                    NCRYPT_SILENT_FLAG);
    Bytes signature;
    if (status == 0) status = signHash(key, /*rsa=*/true, signature, NCRYPT_SILENT_FLAG);
    freeKey(key);
    judge(context, "NCryptOpenKey, NCryptSignHash(silent provider, RSA key, SILENT)", status, before);
  }

  before = prompts.load();
  const wchar_t* algorithm = context.cheapAlgorithm();
  NCRYPT_KEY_HANDLE key = 0;
  status = watched::NCryptCreatePersistedKey(target.silent, &key, algorithm, nullptr, /*dwLegacyKeySpec=*/0,
                                             NCRYPT_SILENT_FLAG);
  if (status == 0) status = watched::NCryptFinalizeKey(key, NCRYPT_SILENT_FLAG);
  freeKey(key);
  judge(context, "NCryptCreatePersistedKey, NCryptFinalizeKey(silent provider, ephemeral, SILENT)", status, before);
}

}  // namespace contract
