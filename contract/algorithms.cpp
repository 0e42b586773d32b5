// Algorithms: NCryptIsAlgSupported answers exactly ERROR_SUCCESS or
// NTE_NOT_SUPPORTED and agrees with NCryptEnumAlgorithms under each
// operation-class filter; what a filter lists does what it asks; key
// lengths on the "Lengths" grid finalize, others are refused.
#include <algorithm>
#include <set>

#include "calls.h"
#include "sections.h"
#include "utf8.h"

namespace contract {
namespace {

// Asks a key storage provider what it can do and records whether its answers fit together. The
// unfiltered enumeration comes first and is shared: it is checked against the support query,
// against the enumeration under each operation filter, and against a fixed set of known names.
// Four algorithms then go through a length check, which reads the range a key reports, derives
// lengths on and off it, and tries them on fresh keys. Each finding becomes a row in the context,
// and a stop request is honoured between the larger steps.
struct Entry {
  std::wstring name;
  DWORD algClass, operations;
};

// Appends to entries only on success. The names are copied into wide strings before the list is
// freed, so an Entry does not depend on the provider's buffer. A null name becomes an empty one.
SECURITY_STATUS enumerate(NCRYPT_PROV_HANDLE provider, DWORD filter, std::vector<Entry>& entries) {
  DWORD count = 0;
  keystore::NCryptAlgorithmName* list = nullptr;
  const SECURITY_STATUS status = watched::NCryptEnumAlgorithms(provider, filter, &count, &list, /*dwFlags=*/0);
  if (status == 0 && list != nullptr) {
    // A count that no provider has is not read.
    for (DWORD i = 0; i < count && i < 4096; ++i) {
      entries.push_back({list[i].pszName != nullptr ? list[i].pszName : L"", list[i].dwClass, list[i].dwAlgOperations});
    }
  }
  // Freed whatever the status, so a list handed out along with an error does not leak.
  if (list != nullptr) watched::NCryptFreeBuffer(list);
  // Success with no list is accepted only for a count of 0; with a count above 0 the answer
  // contradicts itself and is turned into an error.
  if (status == 0 && list == nullptr && count != 0) return NTE_INTERNAL_ERROR;
  return status;
}

// The algorithms of the platform's key storage providers, by the names its
// documentation gives them.
const wchar_t* const kKnownAlgorithms[] = {L"RSA",       L"DH",        L"DSA",        L"ECDSA_P256", L"ECDSA_P384",
                                           L"ECDSA_P521", L"ECDH_P256", L"ECDH_P384", L"ECDH_P521",  L"ECDSA",
                                           L"ECDH"};

// Each value serves twice: as the filter passed to the enumeration and as the mask tested against
// an entry's operations.
const std::pair<DWORD, const char*> kFilters[] = {
    {NCRYPT_CIPHER_OPERATION, "CIPHER"},
    {NCRYPT_HASH_OPERATION, "HASH"},
    {NCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION, "ASYMMETRIC_ENCRYPTION"},
    {NCRYPT_SECRET_AGREEMENT_OPERATION, "SECRET_AGREEMENT"},
    {NCRYPT_SIGNATURE_OPERATION, "SIGNATURE"},
};

bool listed(const std::vector<Entry>& entries, const wchar_t* name) {
  for (const Entry& entry : entries) {
    if (entry.name == name) return true;
  }
  return false;
}

// Fills all and enumerated for the later checks. When the enumeration fails, all stays empty and
// enumerated false, and every filter still gets a row, so the report shows those checks as
// unsupported or failed instead of dropping them.
void lists(Context& context, std::vector<Entry>& all, bool& enumerated) {
  const SECURITY_STATUS status = enumerate(context.provider(), 0, all);
  enumerated = status == 0;
  const std::string call = "NCryptEnumAlgorithms(all)";
  if (status != 0) {
    context.expect("listed", call + ", NCryptIsAlgSupported(each)", 0, status);
    for (const auto& [filter, name] : kFilters) {
      context.add("filter", std::string("NCryptEnumAlgorithms(") + name + ")", "the algorithms of the whole list that do it",
                  status == NTE_NOT_SUPPORTED ? Verdict::NotSupported : Verdict::Failed, statusName(status));
    }
    return;
  }
  // Keeps the first refusal only; the loop still asks about the remaining names.
  std::string refused;
  for (const Entry& entry : all) {
    const SECURITY_STATUS supported = watched::NCryptIsAlgSupported(context.provider(), entry.name.c_str(), 0);
    if (supported != 0 && refused.empty()) refused = shown(entry.name) + ": " + statusName(supported);
  }
  context.add("listed", call + ", NCryptIsAlgSupported(each)", "ERROR_SUCCESS for each listed",
              refused.empty() ? Verdict::Kept : Verdict::Failed,
              refused.empty() ? std::to_string(all.size()) + " listed, each supported" : refused);
  for (const auto& [filter, name] : kFilters) {
    std::vector<Entry> some;
    const SECURITY_STATUS filtered = enumerate(context.provider(), filter, some);
    const std::string filterCall = std::string("NCryptEnumAlgorithms(") + name + ")";
    const std::string expected = "the algorithms of the whole list that do it";
    // The unfiltered call has succeeded by now, so any error under a filter counts as failed,
    // NTE_NOT_SUPPORTED included.
    if (filtered != 0) {
      context.add("filter", filterCall, expected, Verdict::Failed, statusName(filtered));
      continue;
    }
    // Sets make the comparison independent of order and duplicates. An algorithm whose operations
    // include both signing and asymmetric encryption is wanted under both filters.
    std::set<std::wstring> got, wanted;
    std::string fault;
    for (const Entry& entry : some) {
      got.insert(entry.name);
      if ((entry.operations & filter) == 0 && fault.empty()) fault = shown(entry.name) + " does not do it";
    }
    for (const Entry& entry : all) {
      if ((entry.operations & filter) != 0) wanted.insert(entry.name);
    }
    // Reached when every filtered entry has the bit, yet the names differ from those of the whole
    // list, for example because one was left out.
    if (fault.empty() && got != wanted) fault = std::to_string(got.size()) + " listed, not the " + std::to_string(wanted.size()) + " of the whole list";
    context.add("filter", filterCall, expected, fault.empty() ? Verdict::Kept : Verdict::Failed,
                fault.empty() ? std::to_string(got.size()) + " listed" : fault);
  }
}

// Tests the direction that lists does not: a name reported as supported should also be listed.
// Without a successful enumeration that comparison is left out, because an empty list would make
// each supported name look unlisted.
void answers(Context& context, const std::vector<Entry>& all, bool enumerated) {
  const NCRYPT_PROV_HANDLE provider = context.provider();
  context.expect("exact answer", "NCryptIsAlgSupported(VARNOK_NO_SUCH_ALGORITHM)", NTE_NOT_SUPPORTED,
                 watched::NCryptIsAlgSupported(provider, L"VARNOK_NO_SUCH_ALGORITHM", 0));
  std::string other, unlisted;
  for (const wchar_t* name : kKnownAlgorithms) {
    const SECURITY_STATUS status = watched::NCryptIsAlgSupported(provider, name, 0);
    if (status != 0 && status != NTE_NOT_SUPPORTED && other.empty()) other = shown(name) + ": " + statusName(status);
    if (enumerated && status == 0 && !listed(all, name) && unlisted.empty()) unlisted = shown(name);
  }
  context.add("exact answer", "NCryptIsAlgSupported(each of the platform's algorithms)",
              "ERROR_SUCCESS or NTE_NOT_SUPPORTED", other.empty() ? Verdict::Kept : Verdict::Failed,
              other.empty() ? "one of the two" : other);
  if (enumerated) {
    // The documentation does not say a provider lists all it supports.
    context.add("agrees with the list", "NCryptIsAlgSupported(each of the platform's algorithms not listed)",
                "NTE_NOT_SUPPORTED", unlisted.empty() ? Verdict::Kept : Verdict::Warned,
                unlisted.empty() ? "NTE_NOT_SUPPORTED" : "supported but not listed: " + unlisted);
  }
}

// Length is what a length check found: how the setting and the
// finalization answered (finalization only after a setting it took).
struct Length {
  SECURITY_STATUS set = 0;
  // Keeps this value when no finalization was made, so only tried tells that case from a real
  // NTE_NOT_SUPPORTED.
  SECURITY_STATUS finalized = NTE_NOT_SUPPORTED;
  bool tried = false;  // the finalization was made
};

// Generating a key above this length takes minutes: a setting taken there
// is not finalized.
constexpr DWORD kLargestFinalized = 4096;

// Uses a new key for each length, since the length has to be set before finalization. The key has
// no name, so it is ephemeral and nothing is left in the provider's storage.
Length tryLength(Context& context, const wchar_t* algorithm, DWORD bits) {
  Length result;
  NCRYPT_KEY_HANDLE key = 0;
  result.set = watched::NCryptCreatePersistedKey(context.provider(), &key, algorithm, nullptr, /*dwLegacyKeySpec=*/0,
                                                 /*dwFlags=*/0);
  if (result.set == 0) result.set = setDword(key, NCRYPT_LENGTH_PROPERTY, bits);
  // The limit is inclusive: 4096 bits are finalized, 4104 are not.
  if (result.set == 0 && bits <= kLargestFinalized) {
    result.tried = true;
    result.finalized = watched::NCryptFinalizeKey(key, /*dwFlags=*/0);
  }
  freeKey(key);
  return result;
}

// Reads the lengths from a key that is never finalized, checks them for consistency, and derives
// every length it tries from them.
void grid(Context& context, const wchar_t* algorithm) {
  const std::string name = base::toUtf8(algorithm);
  NCRYPT_KEY_HANDLE key = 0;
  SECURITY_STATUS status = watched::NCryptCreatePersistedKey(context.provider(), &key, algorithm, nullptr,
                                                             /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  Bytes lengths;
  if (status == 0) status = readProperty(key, NCRYPT_LENGTHS_PROPERTY, lengths);
  freeKey(key);
  const std::string lengthsCall = "NCryptGetProperty(" + name + " key, Lengths)";
  const std::string lengthsExpected = "minimum <= default <= maximum, the default on the grid";
  if (status != 0 || lengths.size() != 16) {
    context.add("lengths", lengthsCall, lengthsExpected, status == NTE_NOT_SUPPORTED ? Verdict::NotSupported : Verdict::Failed,
                status != 0 ? statusName(status) : std::to_string(lengths.size()) + " bytes, not four DWORDs");
    return;
  }
  DWORD value[4];
  for (int i = 0; i < 4; ++i) {
    // Assembles each DWORD from little-endian bytes: 00 08 00 00 gives 0x0800, which is 2048.
    value[i] = static_cast<DWORD>(lengths[4 * i]) | static_cast<DWORD>(lengths[4 * i + 1]) << 8 |
               static_cast<DWORD>(lengths[4 * i + 2]) << 16 | static_cast<DWORD>(lengths[4 * i + 3]) << 24;
  }
  const DWORD minimum = value[0], maximum = value[1], increment = value[2], standard = value[3];
  // An increment of 0 must not reach the modulo. With minimum 512, increment 64 and default 2048,
  // 1536 % 64 is 0, so the default is on the grid. A default below the minimum wraps in the
  // subtraction, but the range test in sound rejects it anyway.
  const bool onGrid = increment == 0 ? standard == minimum : (standard - minimum) % increment == 0;
  // An increment of 0 is sound only where there is a single length, so minimum and maximum must be
  // equal.
  const bool sound = minimum <= standard && standard <= maximum && onGrid && (increment != 0 || minimum == maximum);
  const std::string text = "minimum " + std::to_string(minimum) + ", maximum " + std::to_string(maximum) +
                           ", increment " + std::to_string(increment) + ", default " + std::to_string(standard);
  context.add("lengths", lengthsCall, lengthsExpected, sound ? Verdict::Kept : Verdict::Failed, text);
  // The lengths below are computed from these values, so an inconsistent set would make their
  // verdicts meaningless.
  if (!sound || context.stopping()) return;

  const std::string finalizeCall = "NCryptSetProperty(Length), NCryptFinalizeKey(" + name + ", ";
  // On the grid: its two smallest lengths (the default is the item's own
  // key, and larger keys are slow to make).
  std::vector<std::pair<DWORD, std::string>> on = {{minimum, "the minimum"}};
  // For 512 to 16384 by 64 this adds 576. A fixed length, such as 256 with increment 0, is tried
  // once.
  if (increment != 0 && minimum + increment <= maximum) on.push_back({minimum + increment, "minimum + increment"});
  for (const auto& [bits, what] : on) {
    const Length result = tryLength(context, algorithm, bits);
    // A length that "Lengths" offers must be made: NTE_NOT_SUPPORTED too
    // is a failure here.
    const SECURITY_STATUS answer = result.set != 0 ? result.set : result.finalized;
    context.add("on the grid", finalizeCall + std::to_string(bits) + " bits, " + what + ")", "ERROR_SUCCESS",
                answer == 0 ? Verdict::Kept : Verdict::Failed,
                statusName(answer) + (result.set != 0 ? " at NCryptSetProperty" : ""));
  }
  std::vector<std::pair<DWORD, std::string>> off;
  // Half an increment lands between two grid points: 512 + 32 = 544. Increments of 0 and 1 leave
  // no such gap.
  if (increment > 1) off.push_back({minimum + increment / 2, "off the grid"});
  // At least 8 bits, so that a fixed length of 256 is still tested at 248 and 264.
  const DWORD step = std::max<DWORD>(increment, 8);
  // Keeps the unsigned subtraction from wrapping and never asks for 0 bits.
  if (minimum > step) off.push_back({minimum - step, "below the minimum"});
  off.push_back({maximum + step, "above the maximum"});
  for (const auto& [bits, what] : off) {
    const Length result = tryLength(context, algorithm, bits);
    std::string got;
    Verdict verdict = Verdict::Kept;
    // A refusal at either stage keeps the rule, whatever its code. A length that was taken but not
    // finalized proves neither outcome and gives a warning.
    if (result.set != 0) {
      got = "refused at NCryptSetProperty: " + statusName(result.set);
    } else if (!result.tried) {
      verdict = Verdict::Warned;
      got = "taken at NCryptSetProperty; not finalized (a key that large takes minutes)";
    } else if (result.finalized != 0) {
      got = "refused at NCryptFinalizeKey: " + statusName(result.finalized);
    } else {
      verdict = Verdict::Failed;
      got = "accepted: finalized";
    }
    context.add("off the grid", finalizeCall + std::to_string(bits) + " bits, " + what + ")", "refused", verdict, got);
  }
}

}  // namespace

// The order matters: lists fills the enumeration that answers and the loop below read.
void checkAlgorithms(Context& context) {
  context.section("algorithms");
  std::vector<Entry> all;
  bool enumerated = false;
  lists(context, all, enumerated);
  if (context.stopping()) return;
  answers(context, all, enumerated);
  for (const wchar_t* algorithm : {L"RSA", L"DH", L"ECDSA_P256", L"ECDH_P256"}) {
    if (context.stopping()) return;
    // Skipped only if the provider neither supports nor lists the algorithm. One that is listed
    // but refused still has its lengths checked.
    if (watched::NCryptIsAlgSupported(context.provider(), algorithm, 0) != 0 && !listed(all, algorithm)) continue;
    grid(context, algorithm);
  }
}

}  // namespace contract
