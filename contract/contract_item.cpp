#include "contract_item.h"

#include <string>

#include "calls.h"
#include "context.h"
#include "leftovers.h"
#include "progress.h"
#include "report.h"
#include "sections.h"
#include "stop_request.h"
#include "utf8.h"

namespace contract {
namespace {

// KeyPlan is one key the item makes for its checks.
struct KeyPlan {
  Made Context::*key;
  const wchar_t* algorithm;
  const char* role;
  const char* nameRole;  // null: ephemeral
  DWORD exportPolicy;
  bool setUsage;
  DWORD keyUsage;
};

// The RSA key, plaintext-exportable, gives every blob and every operation;
// the curve keys are ephemeral (an ephemeral key must never be listed); the
// three keys of one usage each carry one export policy of the matrix.
const KeyPlan kKeyPlans[] = {
    {&Context::rsa, L"RSA", "RSA key", "RSA", NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG, false,
     NCRYPT_ALLOW_ALL_USAGES},
    {&Context::ecdsa, L"ECDSA_P256", "ECDSA key", nullptr,
     NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG, false, NCRYPT_ALLOW_ALL_USAGES},
    {&Context::ecdh, L"ECDH_P256", "ECDH key", nullptr, NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG,
     false, NCRYPT_ALLOW_ALL_USAGES},
    {&Context::signOnly, L"RSA", "signing-only key", "SIGN", 0, true, NCRYPT_ALLOW_SIGNING_FLAG},
    {&Context::decryptOnly, L"RSA", "decryption-only key", "DECRYPT", NCRYPT_ALLOW_EXPORT_FLAG, true,
     NCRYPT_ALLOW_DECRYPT_FLAG},
    {&Context::agreeOnly, L"RSA", "agreement-only key", "AGREE", 0, true, NCRYPT_ALLOW_KEY_AGREEMENT_FLAG},
};

std::string planText(const KeyPlan& plan, const Made& key) {
  std::string text = base::toUtf8(plan.algorithm);
  text += key.name.empty() ? ", ephemeral" : ", " + shown(key.name);
  text += ", export policy " + hex32(plan.exportPolicy);
  if (plan.setUsage) text += ", key usage " + hex32(plan.keyUsage);
  return text;
}

void makeKey(Context& context, const KeyPlan& plan) {
  Made& key = context.*plan.key;
  key.algorithm = plan.algorithm;
  key.role = plan.role;
  key.exportPolicy = plan.exportPolicy;
  key.usageSet = plan.setUsage;
  key.keyUsage = plan.keyUsage;
  if (plan.nameRole != nullptr) key.name = context.keyName(plan.nameRole);
  const std::string call = "NCryptCreatePersistedKey, NCryptFinalizeKey(" + planText(plan, key) + ")";

  NCRYPT_KEY_HANDLE handle = 0;
  const wchar_t* name = key.name.empty() ? nullptr : key.name.c_str();
  std::string failed = "NCryptCreatePersistedKey";
  SECURITY_STATUS status =
      watched::NCryptCreatePersistedKey(context.provider(), &handle, plan.algorithm, name, /*dwLegacyKeySpec=*/0,
                                        /*dwFlags=*/0);
  if (status == 0 && plan.exportPolicy != 0) {
    failed = "NCryptSetProperty(Export Policy)";
    status = setDword(handle, NCRYPT_EXPORT_POLICY_PROPERTY, plan.exportPolicy);
  }
  if (status == 0 && plan.setUsage) {
    failed = "NCryptSetProperty(Key Usage)";
    status = setDword(handle, NCRYPT_KEY_USAGE_PROPERTY, plan.keyUsage);
  }
  if (status == 0) {
    failed = "NCryptFinalizeKey";
    status = watched::NCryptFinalizeKey(handle, /*dwFlags=*/0);
  }
  key.status = status;
  if (status != 0) {
    freeKey(handle);
    key.why = failed + " " + statusName(status) + watched::decidedBy(status);
    const Verdict verdict = status == NTE_NOT_SUPPORTED ? Verdict::NotSupported : Verdict::Failed;
    context.add("key made", call, "ERROR_SUCCESS", verdict, key.why);
    return;
  }
  key.handle = handle;
  if (!key.name.empty()) context.remember(key.name);
  context.add("key made", call, "ERROR_SUCCESS", Verdict::Kept, "ERROR_SUCCESS");
}

// snapshotKeys lists what the provider holds before the item makes
// anything, so that the enumeration checks know which keys are the item's.
void snapshotKeys(Context& context) {
  const Listing listing = listKeys(context.provider(), context.settings().maxListedKeys);
  if (!listing.ended || listing.status != NTE_NO_MORE_ITEMS) return;
  context.listedBefore.insert(listing.names.begin(), listing.names.end());
  context.listedBeforeKnown = true;
}

// deleteStored deletes every key the item stored and still holds: through
// the handle it holds, else opened by name.
void deleteStored(Context& context) {
  const std::vector<std::wstring> names = context.stored();
  if (names.empty()) return;
  context.section("cleanup");
  for (const std::wstring& name : names) {
    NCRYPT_KEY_HANDLE handle = 0;
    Made* holder = nullptr;
    for (Made* key : {&context.rsa, &context.signOnly, &context.decryptOnly, &context.agreeOnly}) {
      if (key->name == name && key->ok()) holder = key;
    }
    SECURITY_STATUS status = 0;
    if (holder != nullptr) {
      handle = holder->handle;
      holder->handle = 0;
    } else {
      status = watched::NCryptOpenKey(context.provider(), &handle, name.c_str(), /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
    }
    if (status == 0) status = watched::NCryptDeleteKey(handle, /*dwFlags=*/0);
    // A deletion frees the handle; after a failure the handle is the item's.
    if (status != 0) freeKey(handle);
    if (status == 0) context.forget(name);
    context.expect("deleted", "NCryptDeleteKey(" + shown(name) + ")", 0, status);
  }
}

void releaseKeys(Context& context) {
  for (Made* key : {&context.rsa, &context.ecdsa, &context.ecdh, &context.signOnly, &context.decryptOnly,
                    &context.agreeOnly}) {
    freeKey(key->handle);
  }
}

// warnOfLeftovers says what the provider kept of the item's keys after their
// release (a PKCS#11 token's stand-ins that it failed to destroy).
void warnOfLeftovers(Context& context) {
  std::vector<std::wstring> leftovers;
  if (!keystore::readLeftovers(context.provider(), leftovers)) return;
  const std::string text = std::to_string(leftovers.size()) +
                           (leftovers.size() == 1 ? " object stays" : " objects stay") +
                           " on the provider, which did not destroy them; a later run with --cleanup removes them.";
  varnok::printWarning(text.c_str(), 1);
}

void runChecks(Context& context, varnok::progress::Line& live) {
  watched::answering().clear();
  snapshotKeys(context);
  // On a terminal a live line names the section under way (sections() has
  // them in this order, the keys made first and deleted last).
  const std::vector<std::string>& ids = sections();
  auto show = [&live, &ids](std::size_t step) { live.show(sectionTitle(ids[step]), step + 1, ids.size()); };
  show(0);
  context.section("keys");
  for (const KeyPlan& plan : kKeyPlans) {
    if (context.stopping()) break;
    makeKey(context, plan);
  }
  void (*const kSections[])(Context&) = {checkBuffers,    checkHandles,   checkFlags,       checkAlgorithms,
                                         checkPolicies,   checkProperties, checkEnumeration, checkSilence};
  std::size_t step = 1;
  for (auto section : kSections) {
    if (context.stopping()) break;
    show(step++);
    section(context);
  }
  // What the item stored goes, also after a stop.
  show(ids.size() - 1);
  deleteStored(context);
  releaseKeys(context);
}

std::string countsText(const ContractResult& result, const std::string& section) {
  std::size_t counts[4] = {};
  for (const CheckResult& check : result.checks) {
    if (section.empty() || check.section == section) ++counts[static_cast<int>(check.verdict)];
  }
  return std::to_string(counts[0]) + " kept, " + std::to_string(counts[1]) + " failed, " +
         std::to_string(counts[2]) + " warned, " + std::to_string(counts[3]) + " not supported";
}

void printSummary(const ContractResult& result) {
  for (const std::string& section : sections()) {
    bool any = false;
    for (const CheckResult& check : result.checks) any = any || check.section == section;
    if (!any) continue;
    varnok::printInfo((std::string(sectionTitle(section)) + ": " + countsText(result, section) + ".").c_str(), 1);
  }
  varnok::printInfo(("All " + std::to_string(result.checks.size()) + " checks: " + countsText(result, "") + ".").c_str(),
                    1);
}

}  // namespace

void openExtraHandles(Target& target, const wchar_t* name) {
  target.secondStatus = keystore::NCryptOpenStorageProvider(&target.second, name, /*dwFlags=*/0);
  if (target.secondStatus != 0) target.second = 0;
  target.silentStatus = keystore::NCryptOpenStorageProvider(&target.silent, name, NCRYPT_SILENT_FLAG);
  if (target.silentStatus != 0) target.silent = 0;
  target.undefinedFlagStatus = keystore::NCryptOpenStorageProvider(&target.undefinedFlag, name, kUndefinedFlag);
  if (target.undefinedFlagStatus != 0) target.undefinedFlag = 0;
}

ContractResult runContractItem(const Target& target, const Settings& settings) {
  varnok::printLine("TEST - Calling contract:", 0);
  ContractResult result;
  Watchdog watchdog(settings.callBound);
  Context context(target, settings, watchdog, result);
  varnok::progress::Line live("Contract");
  const bool ended = watchdog.run([&context, &live] { runChecks(context, live); });
  if (!ended) {
    // The work's thread stays in the call; what it stored stays with it.
    std::vector<std::wstring> stored;
    watchdog.locked([&] {
      result.hungCall = watchdog.hungCall();
      stored = context.stored();
      result.checks.push_back({"", "bounded", watchdog.hungCall(),
                               "an answer within " + std::to_string(settings.callBound.count() / 1000) + " s",
                               "no answer", Verdict::Failed});
    });
    std::string text = watchdog.hungCall() + " did not answer within " +
                       std::to_string(settings.callBound.count() / 1000) + " s; the item ends here.";
    if (!stored.empty()) {
      text += " Its keys stay (";
      for (std::size_t i = 0; i < stored.size(); ++i) text += (i == 0 ? "" : ", ") + shown(stored[i]);
      text += "); a later run with --cleanup deletes them.";
    }
    varnok::printError(text.c_str(), 1);
    return result;
  }
  for (keystore::NCRYPT_PROV_HANDLE handle : {target.second, target.silent, target.undefinedFlag}) {
    if (handle != 0) keystore::NCryptFreeObject(handle);
  }
  warnOfLeftovers(context);
  result.cutShort = base::stopRequested();
  printSummary(result);
  // An item that a stop cut short is not done.
  if (!result.cutShort) varnok::printLine("DONE\n", 0);
  return result;
}

}  // namespace contract
