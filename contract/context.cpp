/*
 * Calls the provider through the watched seam and turns its answers into verdicts that are printed
 * and kept in the result. The reading helpers ask for a size, check it against a limit, call again
 * with a buffer that has slack behind it, and trim what came back. The judging methods of Context
 * compare a status with what a rule wants and pass the verdict to add, which files it under the
 * section set last. They read the notes of the latest watched call, so judge a status before
 * making another call.
 */
#include "context.h"

#include <algorithm>
#include <cstdio>

#include "calls.h"
#include "process.h"
#include "report.h"
#include "stop_request.h"
#include "utf8.h"

namespace contract {
namespace {

struct Named {
  std::uint32_t code;
  const char* name;
};

// Searched from the top by statusName. A status that is not listed still prints, as hexadecimal,
// so adding a row changes nothing but the wording.
const Named kStatusNames[] = {
    {0x00000000u, "ERROR_SUCCESS"},        {0x80090003u, "NTE_BAD_KEY"},
    {0x80090004u, "NTE_BAD_LEN"},          {0x80090005u, "NTE_BAD_DATA"},
    {0x80090006u, "NTE_BAD_SIGNATURE"},    {0x80090008u, "NTE_BAD_ALGID"},
    {0x80090009u, "NTE_BAD_FLAGS"},        {0x8009000Au, "NTE_BAD_TYPE"},
    {0x8009000Bu, "NTE_BAD_KEY_STATE"},    {0x8009000Eu, "NTE_NO_MEMORY"},
    {0x8009000Fu, "NTE_EXISTS"},           {0x80090010u, "NTE_PERM"},
    {0x80090011u, "NTE_NOT_FOUND"},        {0x80090016u, "NTE_BAD_KEYSET"},
    {0x80090020u, "NTE_FAIL"},             {0x80090022u, "NTE_SILENT_CONTEXT"},
    {0x80090026u, "NTE_INVALID_HANDLE"},   {0x80090027u, "NTE_INVALID_PARAMETER"},
    {0x80090028u, "NTE_BUFFER_TOO_SMALL"}, {0x80090029u, "NTE_NOT_SUPPORTED"},
    {0x8009002Au, "NTE_NO_MORE_ITEMS"},    {0x8009002Du, "NTE_INTERNAL_ERROR"},
};

// The largest property value the interface allows.
constexpr DWORD kMaxPropertySize = 0x100000;
// Blobs, ciphertexts and signatures of keys up to 16384 bits, with room.
constexpr DWORD kMaxOutputSize = 16384;

}  // namespace

namespace watched {

std::string decidedBy(SECURITY_STATUS status) {
  // Whether the call failed is passed along, because the deciding call can differ between success
  // and failure.
  const keystore::ProviderCall& call = lastAnswer().deciding(status != 0);
  if (call.function == nullptr) return "";
  // Both the naming function and the name it returns may be null; the number is then shown
  // instead, so code 5 without a name gives " (C_SignInit: 0x5)".
  const char* name = call.codeName != nullptr ? call.codeName(call.code) : nullptr;
  char code[24];
  std::snprintf(code, sizeof code, "0x%lx", call.code);
  return std::string(" (") + call.function + ": " + (name != nullptr ? name : code) + ")";
}

}  // namespace watched

// The status is compared as an unsigned 32-bit value, matching the table's codes with their top
// bit set: 0x80090009 gives "NTE_BAD_FLAGS".
std::string statusName(SECURITY_STATUS status) {
  const auto code = static_cast<std::uint32_t>(status);
  for (const Named& named : kStatusNames) {
    if (named.code == code) return named.name;
  }
  return hex32(code);
}

std::string hex32(DWORD value) {
  // Eleven characters hold "0x", eight digits and the terminating NUL exactly; 255 becomes
  // "0x000000ff".
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

std::string shown(const std::wstring& text) {
  std::string out;
  // Runs after displayable, so whatever that leaves outside 0x20 to 0x7E, such as an é, becomes
  // '?' and the line stays plain ASCII.
  for (wchar_t c : varnok::displayable(text)) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

Context::Context(const Target& target, const Settings& settings, Watchdog& watchdog, ContractResult& result)
    : target_(target), settings_(settings), watchdog_(watchdog), result_(result) {}

void Context::section(const char* id) {
  // Checks added from here on carry this id, so section must come before the checks that belong to
  // it.
  section_ = id;
  watchdog_.speak([id] { varnok::printLine((std::string(" ") + sectionTitle(id) + ":").c_str(), 0); });
}

void Context::add(const char* rule, const std::string& call, const std::string& expected, Verdict verdict,
                  const std::string& got) {
  CheckResult check{section_, rule, call, expected, got, verdict};
  const bool results = settings_.results;
  // Storing the check and printing its lines happen inside one speak call, which keeps the kept
  // result and the console output together.
  watchdog_.speak([&] {
    result_.checks.push_back(check);
    varnok::printVerdict(check.label().c_str(), verdictWord(verdict), 2);
    if (results) varnok::printInfo(("expected " + expected + "; got " + got).c_str(), 3);
  });
}

void Context::expect(const char* rule, const std::string& call, SECURITY_STATUS wanted, SECURITY_STATUS got,
                     Verdict otherwise, const std::string& more) {
  Verdict verdict = got == wanted ? Verdict::Kept : otherwise;
  // Overrides `otherwise`, so a missing feature is not reported as a failure or warning. If the
  // rule itself wants NTE_NOT_SUPPORTED, that status has already been judged as kept.
  if (got != wanted && wanted == 0 && got == NTE_NOT_SUPPORTED) verdict = Verdict::NotSupported;
  add(rule, call, statusName(wanted), verdict, statusName(got) + (got != wanted ? watched::decidedBy(got) : "") + more);
}

void Context::refusal(const char* rule, const std::string& call, const std::string& expected, SECURITY_STATUS got,
                      std::initializer_list<SECURITY_STATUS> refusals, const std::string& more) {
  // Later lines override earlier ones. With `refusals` holding just NTE_PERM, NTE_PERM is kept,
  // NTE_BAD_FLAGS is warned and success is failed.
  Verdict verdict = Verdict::Warned;
  if (got == 0) verdict = Verdict::Failed;
  if (refusals.size() == 0 && got != 0) verdict = Verdict::Kept;  // any refusal
  if (std::find(refusals.begin(), refusals.end(), got) != refusals.end()) verdict = Verdict::Kept;
  add(rule, call, expected, verdict,
      (got == 0 ? std::string("accepted: ERROR_SUCCESS") : statusName(got)) + watched::decidedBy(got) + more);
}

void Context::providerRefusal(const char* rule, const std::string& call, const std::string& expected,
                              SECURITY_STATUS got, std::initializer_list<SECURITY_STATUS> refusals) {
  // The provider's own code must have answered: a refusal made before it
  // was asked (a bridge's bookkeeping) is no verdict of the provider's.
  if (got != 0 && !watched::lastAnswer().reached) {
    add(rule, call, expected, Verdict::Failed, statusName(got) + ", refused before the provider was asked");
    return;
  }
  // Success also arrives here, whether or not the provider's code was reached, and refusal reports
  // it as accepted and failed.
  refusal(rule, call, expected, got, refusals);
}

void Context::badHandle(const char* rule, const std::string& call, const char* function, SECURITY_STATUS got,
                        const std::string& gotText) {
  Verdict verdict = got == NTE_INVALID_HANDLE ? Verdict::Kept : Verdict::Failed;
  std::string text = gotText.empty() ? (got == 0 ? "accepted: ERROR_SUCCESS" : statusName(got)) : gotText;
  // A function that succeeded earlier in the run evidently exists, so NTE_NOT_SUPPORTED from it
  // stays a failure. Text supplied by the caller also keeps the failure.
  if (got == NTE_NOT_SUPPORTED && gotText.empty() && !watched::answers(function)) {
    verdict = Verdict::NotSupported;
    text += ": the provider answers no call of it";
  }
  add(rule, call, "NTE_INVALID_HANDLE", verdict, text);
}

bool Context::stopping() const { return base::stopRequested(); }

std::wstring Context::keyName(const char* role) const {
  return std::wstring(kContractKeyPrefix) + processTag() + L"_" + base::fromUtf8(role);
}

void Context::remember(const std::wstring& name) {
  watchdog_.speak([&] {
    // A name is held once even if its key is made again, so the cleanup list has no duplicates.
    if (std::find(stored_.begin(), stored_.end(), name) == stored_.end()) stored_.push_back(name);
  });
}

void Context::forget(const std::wstring& name) {
  watchdog_.speak([&] {
    stored_.erase(std::remove(stored_.begin(), stored_.end(), name), stored_.end());
    // Recorded even when the name was not in stored_, so the list tells what was deleted and not
    // what was remembered.
    deleted_.push_back(name);
  });
}

SECURITY_STATUS readProperty(NCRYPT_HANDLE object, const wchar_t* property, Bytes& value, DWORD flags) {
  DWORD size = 0;
  SECURITY_STATUS status = watched::NCryptGetProperty(object, property, nullptr, 0, &size, flags);
  if (status != 0) return status;
  // Checked before allocating, so an absurd size from the provider cannot demand huge memory.
  if (size > kMaxPropertySize) return NTE_BAD_DATA;
  value.assign(size + kSlack, 0);
  DWORD written = 0;
  // The provider is told `size`, not the buffer's real length; the slack stays unannounced and
  // absorbs a write past the end.
  status = watched::NCryptGetProperty(object, property, value.data(), size, &written, flags);
  if (status != 0) return status;
  // Drops the slack and caps a reported length that is too large: size 10 and written 200 leave 10
  // bytes.
  value.resize(std::min(written, size));
  return 0;
}

SECURITY_STATUS readDword(NCRYPT_HANDLE object, const wchar_t* property, DWORD& value, DWORD flags) {
  Bytes bytes;
  const SECURITY_STATUS status = readProperty(object, property, bytes, flags);
  if (status != 0) return status;
  if (bytes.size() != 4) return NTE_BAD_DATA;
  // Little-endian whatever the host's order: bytes 01 02 00 00 give 0x201, or 513. setDword writes
  // the same layout.
  value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 | static_cast<DWORD>(bytes[2]) << 16 |
          static_cast<DWORD>(bytes[3]) << 24;
  return 0;
}

SECURITY_STATUS readText(NCRYPT_HANDLE object, const wchar_t* property, std::wstring& value) {
  Bytes bytes;
  const SECURITY_STATUS status = readProperty(object, property, bytes);
  if (status != 0) return status;
  // Refusing an empty value here is what makes text.back() below valid.
  if (bytes.size() < sizeof(wchar_t) || bytes.size() % sizeof(wchar_t) != 0) return NTE_BAD_DATA;
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<unsigned char*>(text.data()));
  if (text.back() != L'\0') return NTE_BAD_DATA;
  text.pop_back();
  // One terminator has been removed, so a NUL found now is inside the text or a second one at its
  // end. A lone terminator is accepted as an empty string.
  if (text.find(L'\0') != std::wstring::npos) return NTE_BAD_DATA;
  value = text;
  return 0;
}

SECURITY_STATUS setDword(NCRYPT_HANDLE object, const wchar_t* property, DWORD value, DWORD flags) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return watched::NCryptSetProperty(object, property, bytes, sizeof bytes, flags);
}

SECURITY_STATUS exportBlob(NCRYPT_KEY_HANDLE key, const wchar_t* type, Bytes& blob, DWORD flags) {
  DWORD size = 0;
  // No wrapping key and no parameters are given, so the blob is asked for in the clear.
  SECURITY_STATUS status = watched::NCryptExportKey(key, 0, type, nullptr, nullptr, 0, &size, flags);
  if (status != 0) return status;
  if (size > kMaxOutputSize) return NTE_BAD_DATA;
  blob.assign(size + kSlack, 0);
  DWORD written = 0;
  status = watched::NCryptExportKey(key, 0, type, nullptr, blob.data(), size, &written, flags);
  if (status != 0) return status;
  blob.resize(std::min(written, size));
  return 0;
}

const Bytes& fixedHash() {
  static const Bytes hash = [] {
    Bytes bytes(32);
    // The cast keeps the low eight bits: the bytes start 0x30, 0x37, 0x3E, and byte 30 is 258,
    // stored as 0x02.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x30 + 7 * i);
    return bytes;
  }();
  return hash;
}

const Bytes& fixedPlaintext() {
  static const Bytes text = [] {
    const char message[] = "Varnok calling contract";
    // The array counts its terminating NUL, which is left out: 24 becomes 23 bytes.
    return Bytes(message, message + sizeof message - 1);
  }();
  return text;
}

namespace {

keystore::BCRYPT_PKCS1_PADDING_INFO sha256Pkcs1{L"SHA256"};

}  // namespace

SECURITY_STATUS signHash(NCRYPT_KEY_HANDLE key, bool rsa, Bytes& signature, DWORD flags) {
  // A copy, because the interface takes a non-const pointer and the shared hash must stay the same
  // for verifyHash.
  Bytes hash = fixedHash();
  void* padding = rsa ? &sha256Pkcs1 : nullptr;
  const DWORD paddingFlag = rsa ? NCRYPT_PAD_PKCS1_FLAG : 0;
  DWORD size = 0;
  SECURITY_STATUS status = watched::NCryptSignHash(key, padding, hash.data(), static_cast<DWORD>(hash.size()), nullptr,
                                                   0, &size, paddingFlag | flags);
  if (status != 0) return status;
  if (size > kMaxOutputSize) return NTE_BAD_DATA;
  // The second call writes its result into `size`, so the announced room is saved for the trim
  // below.
  const DWORD room = size;
  signature.assign(room + kSlack, 0);
  status = watched::NCryptSignHash(key, padding, hash.data(), static_cast<DWORD>(hash.size()), signature.data(), room,
                                   &size, paddingFlag | flags);
  // Trimmed on success alone; after a failure the buffer still has its full length with slack, so
  // read it only when the status is 0.
  if (status == 0) signature.resize(std::min(size, room));
  return status;
}

SECURITY_STATUS verifyHash(NCRYPT_KEY_HANDLE key, bool rsa, const Bytes& signature, DWORD flags) {
  Bytes hash = fixedHash();
  Bytes copy = signature;
  return watched::NCryptVerifySignature(key, rsa ? &sha256Pkcs1 : nullptr, hash.data(),
                                        static_cast<DWORD>(hash.size()), copy.data(), static_cast<DWORD>(copy.size()),
                                        (rsa ? NCRYPT_PAD_PKCS1_FLAG : 0) | flags);
}

SECURITY_STATUS encrypt(NCRYPT_KEY_HANDLE key, const Bytes& plaintext, Bytes& ciphertext, DWORD flags) {
  Bytes input = plaintext;
  DWORD size = 0;
  // The padding record is null because PKCS#1 encryption padding has no hash to name, unlike the
  // signing case.
  SECURITY_STATUS status = watched::NCryptEncrypt(key, input.data(), static_cast<DWORD>(input.size()), nullptr,
                                                  nullptr, 0, &size, NCRYPT_PAD_PKCS1_FLAG | flags);
  if (status != 0) return status;
  if (size > kMaxOutputSize) return NTE_BAD_DATA;
  const DWORD room = size;
  ciphertext.assign(room + kSlack, 0);
  status = watched::NCryptEncrypt(key, input.data(), static_cast<DWORD>(input.size()), nullptr, ciphertext.data(),
                                  room, &size, NCRYPT_PAD_PKCS1_FLAG | flags);
  if (status == 0) ciphertext.resize(std::min(size, room));
  return status;
}

SECURITY_STATUS decrypt(NCRYPT_KEY_HANDLE key, const Bytes& ciphertext, Bytes& plaintext, DWORD flags) {
  Bytes input = ciphertext;
  // No size query is needed, since a PKCS#1 plaintext is shorter than its ciphertext: 256 bytes in
  // give a room of 256 and a buffer of 320. Empty input still gets a room of one byte.
  const DWORD room = static_cast<DWORD>(std::max<std::size_t>(input.size(), 1));
  plaintext.assign(room + kSlack, 0);
  DWORD size = 0;
  const SECURITY_STATUS status = watched::NCryptDecrypt(key, input.data(), static_cast<DWORD>(input.size()), nullptr,
                                                        plaintext.data(), room, &size, NCRYPT_PAD_PKCS1_FLAG | flags);
  if (status == 0) plaintext.resize(std::min(size, room));
  return status;
}

void freeKey(NCRYPT_HANDLE& handle) {
  if (handle == 0) return;
  watched::NCryptFreeObject(handle);
  // Cleared whatever the free returned, so a second freeKey on the same variable does nothing.
  handle = 0;
}

Listing listKeys(NCRYPT_PROV_HANDLE provider, std::size_t bound, DWORD flags) {
  Listing listing;
  void* state = nullptr;
  // Runs up to bound + 1 times, leaving one call for the end of the list. With a bound of 2, two
  // keys and the end fit; a third key leaves `ended` false.
  for (std::size_t seen = 0; seen <= bound; ++seen) {
    keystore::NCryptKeyName* record = nullptr;
    const SECURITY_STATUS status = watched::NCryptEnumKeys(provider, nullptr, &record, &state, flags);
    if (status == 0 && record != nullptr) {
      if (record->pszName == nullptr || record->pszAlgid == nullptr) listing.nullField = true;
      // A missing field is stored as an empty string, so the same index in all four lists still
      // means the same record.
      listing.names.emplace_back(record->pszName != nullptr ? record->pszName : L"");
      listing.algorithms.emplace_back(record->pszAlgid != nullptr ? record->pszAlgid : L"");
      listing.legacyKeySpecs.push_back(record->dwLegacyKeySpec);
      listing.flags.push_back(record->dwFlags);
    }
    // Freed even if the status was a failure, after the strings have been copied out of the
    // record.
    if (record != nullptr) {
      const SECURITY_STATUS freed = watched::NCryptFreeBuffer(record);
      if (freed != 0 && listing.freeStatus == 0) listing.freeStatus = freed;
    }
    if (status != 0 || record == nullptr) {
      // Success without a record is neither a key nor a proper end, so it is reported as an
      // internal error and stops the loop.
      listing.status = status == 0 ? NTE_INTERNAL_ERROR : status;
      listing.ended = true;
      break;
    }
  }
  // The state is released after the loop however it ended, including when the bound cut it short.
  if (state != nullptr) {
    const SECURITY_STATUS freed = watched::NCryptFreeBuffer(state);
    if (freed != 0 && listing.freeStatus == 0) listing.freeStatus = freed;
  }
  return listing;
}

}  // namespace contract
