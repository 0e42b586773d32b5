// Properties: every standard property of the provider and of the item's
// keys, its type and size, and its value against the others.

#include "ascii_case.h"
#include "calls.h"
#include "sections.h"
#include "utf8.h"

namespace contract {
namespace {

// Puts four bytes together with the lowest first: 00 08 00 00 gives 0x800, which is 2048. There is
// no bounds check, so the caller must know that at + 4 does not pass the end. Each byte is widened
// before its shift, so that a high top byte never shifts into the sign of an int.
DWORD dwordAt(const Bytes& bytes, std::size_t at) {
  return static_cast<DWORD>(bytes[at]) | static_cast<DWORD>(bytes[at + 1]) << 8 |
         static_cast<DWORD>(bytes[at + 2]) << 16 | static_cast<DWORD>(bytes[at + 3]) << 24;
}

// A property the documentation gives every such object is failed when
// absent; one it may lack is not supported.
Verdict absent(bool required) { return required ? Verdict::Failed : Verdict::NotSupported; }

// Adds exactly one result, whether or not the read succeeds. NTE_BAD_DATA means that a value came
// back in the wrong size, so it fails even an optional property; any other error is judged by
// absent. fits sees only a value that was read.
void dwordProperty(Context& context, NCRYPT_HANDLE object, const std::string& what, const wchar_t* property,
                   const std::string& expected, bool required, const std::function<bool(DWORD)>& fits) {
  DWORD value = 0;
  const SECURITY_STATUS status = readDword(object, property, value);
  const std::string call = "NCryptGetProperty(" + what + ", " + shown(property) + ")";
  if (status != 0) {
    context.add("property", call, "a DWORD: " + expected, status == NTE_BAD_DATA ? Verdict::Failed : absent(required),
                status == NTE_BAD_DATA ? "not four bytes" : statusName(status));
    return;
  }
  context.add("property", call, "a DWORD: " + expected, fits(value) ? Verdict::Kept : Verdict::Failed, hex32(value));
}

// The counterpart of dwordProperty for strings, with the same verdicts; here NTE_BAD_DATA stands
// for a value that is not properly terminated.
void textProperty(Context& context, NCRYPT_HANDLE object, const std::string& what, const wchar_t* property,
                  const std::string& expected, bool required, const std::function<bool(const std::wstring&)>& fits) {
  std::wstring value;
  const SECURITY_STATUS status = readText(object, property, value);
  const std::string call = "NCryptGetProperty(" + what + ", " + shown(property) + ")";
  if (status != 0) {
    context.add("property", call, "a string: " + expected, status == NTE_BAD_DATA ? Verdict::Failed : absent(required),
                status == NTE_BAD_DATA ? "not a NUL-terminated wide string" : statusName(status));
    return;
  }
  context.add("property", call, "a string: " + expected, fits(value) ? Verdict::Kept : Verdict::Failed,
              "\"" + shown(value) + "\"");
}

// pinProperties: the PIN properties can only be set.
void pinProperties(Context& context, NCRYPT_HANDLE object, const std::string& what) {
  std::string readable;
  // The readable names are collected first, so that the three properties share one result. Any
  // error counts as refused, also that of an object that lacks the property.
  for (const wchar_t* property : {NCRYPT_PIN_PROPERTY, NCRYPT_SECURE_PIN_PROPERTY, NCRYPT_READER_PROPERTY}) {
    Bytes value;
    if (readProperty(object, property, value) == 0) readable += (readable.empty() ? "" : ", ") + shown(property);
  }
  context.add("write-only", "NCryptGetProperty(" + what + ", SmartCardPin, SmartCardSecurePin, SmartCardReader)",
              "refused", readable.empty() ? Verdict::Kept : Verdict::Failed,
              readable.empty() ? "refused" : "readable: " + readable);
}

// The first three names are compared whole, so "ECDH_P256" cannot match DH. The elliptic curve
// names are matched by their beginning, in capitals: "ECDSA_P384" gives "ECDSA". An algorithm of
// no known group gives an empty string, never null.
const wchar_t* groupOf(const std::wstring& algorithm) {
  if (base::equalsIgnoringAsciiCase(algorithm.c_str(), L"RSA")) return L"RSA";
  if (base::equalsIgnoringAsciiCase(algorithm.c_str(), L"DH")) return L"DH";
  if (base::equalsIgnoringAsciiCase(algorithm.c_str(), L"DSA")) return L"DSA";
  if (algorithm.rfind(L"ECDSA", 0) == 0) return L"ECDSA";
  if (algorithm.rfind(L"ECDH", 0) == 0) return L"ECDH";
  return L"";
}

// Compares the key's properties with what Made records of its creation and with its exported
// public blob. The checks of the names come last, because an ephemeral key leaves the function
// there.
void keyProperties(Context& context, const Made& key) {
  const NCRYPT_KEY_HANDLE handle = key.handle;
  const std::string& what = key.role;
  const bool rsa = base::equalsIgnoringAsciiCase(key.algorithm.c_str(), L"RSA");
  textProperty(context, handle, what, NCRYPT_ALGORITHM_PROPERTY, "\"" + shown(key.algorithm) + "\"", true,
               [&key](const std::wstring& value) { return base::equalsIgnoringAsciiCase(value.c_str(), key.algorithm.c_str()); });
  const std::wstring group = groupOf(key.algorithm);
  textProperty(context, handle, what, NCRYPT_ALGORITHM_GROUP_PROPERTY, "\"" + shown(group) + "\"", true,
               [&group](const std::wstring& value) { return value == group; });

  // "Length" against the public blob's own length.
  Bytes blob;
  const SECURITY_STATUS exported = exportBlob(handle, rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB, blob);
  DWORD blobBits = 0;
  std::string blobText = "the public blob's length";
  // Both blob headers start with a magic DWORD and hold the length at offset 4, so eight bytes
  // must be there before dwordAt reads it.
  if (exported == 0 && blob.size() >= 8) {
    blobBits = rsa ? dwordAt(blob, 4) : dwordAt(blob, 4) * 8;
    blobText = rsa ? "the public blob's BitLength, " + std::to_string(blobBits)
                   : "the public blob's cbKey in bits, " + std::to_string(blobBits);
  }
  DWORD length = 0;
  // Read here for the Lengths and Block Length checks further down, since dwordProperty does not
  // hand its value back. The status is not needed: the next call reads the property again and
  // reports a failure.
  readDword(handle, NCRYPT_LENGTH_PROPERTY, length);
  dwordProperty(context, handle, what, NCRYPT_LENGTH_PROPERTY, blobText, true, [&](DWORD value) {
    // Without a usable blob there is nothing to compare with, so the property fails even when it
    // can be read.
    if (exported != 0 || blob.size() < 8) return false;
    // An ECC blob counts whole bytes, so the property is rounded up before the comparison: 521
    // bits become 528, which is 66 bytes times 8. An RSA length must match exactly.
    return rsa ? value == blobBits : (value + 7) / 8 * 8 == blobBits;
  });
  Bytes lengths;
  const SECURITY_STATUS lengthsStatus = readProperty(handle, NCRYPT_LENGTHS_PROPERTY, lengths);
  const std::string lengthsCall = "NCryptGetProperty(" + what + ", Lengths)";
  // An absent property is only not supported, but one of another size than four DWORDs fails. The
  // check also keeps the two reads below within the buffer.
  if (lengthsStatus != 0 || lengths.size() != 16) {
    context.add("property", lengthsCall, "four DWORDs around the Length",
                lengthsStatus == 0 ? Verdict::Failed : absent(false),
                lengthsStatus == 0 ? std::to_string(lengths.size()) + " bytes" : statusName(lengthsStatus));
  } else {
    const DWORD minimum = dwordAt(lengths, 0), maximum = dwordAt(lengths, 4);
    context.add("property", lengthsCall, "four DWORDs around the Length",
                minimum <= length && length <= maximum ? Verdict::Kept : Verdict::Failed,
                std::to_string(minimum) + " to " + std::to_string(maximum));
  }
  if (rsa) {
    // Rounded up to whole bytes: a 2048-bit key must report 256.
    dwordProperty(context, handle, what, NCRYPT_BLOCK_LENGTH_PROPERTY, "the modulus's bytes", false,
                  [length](DWORD value) { return value == (length + 7) / 8; });
  }
  dwordProperty(context, handle, what, NCRYPT_EXPORT_POLICY_PROPERTY, hex32(key.exportPolicy), true,
                [&key](DWORD value) { return value == key.exportPolicy; });
  dwordProperty(context, handle, what, NCRYPT_KEY_USAGE_PROPERTY,
                key.usageSet ? hex32(key.keyUsage) : "usage bits", true, [&key](DWORD value) {
                  // Usage bits that were set must come back unchanged. Otherwise any combination
                  // within NCRYPT_ALLOW_ALL_USAGES will do, zero included, and a bit outside it,
                  // such as 0x01000000, fails.
                  return key.usageSet ? value == key.keyUsage : (value & ~NCRYPT_ALLOW_ALL_USAGES) == 0;
                });
  dwordProperty(context, handle, what, NCRYPT_KEY_TYPE_PROPERTY, "0, a user's key", false,
                [](DWORD value) { return value == 0; });
  // An empty name marks an ephemeral key. A name on it earns only a warning, and the return skips
  // the Unique Name check, which needs a stored key to open.
  if (key.name.empty()) {
    Bytes value;
    const SECURITY_STATUS status = readProperty(handle, NCRYPT_NAME_PROPERTY, value);
    context.add("property", "NCryptGetProperty(" + what + ", ephemeral, Name)", "none",
                status == 0 ? Verdict::Warned : Verdict::Kept, status == 0 ? "a name" : statusName(status));
    return;
  }
  textProperty(context, handle, what, NCRYPT_NAME_PROPERTY, "\"" + shown(key.name) + "\"", true,
               [&key](const std::wstring& value) { return base::equalsIgnoringAsciiCase(value.c_str(), key.name.c_str()); });
  std::wstring unique;
  SECURITY_STATUS status = readText(handle, NCRYPT_UNIQUE_NAME_PROPERTY, unique);
  const std::string uniqueCall = "NCryptGetProperty(" + what + ", Unique Name), NCryptOpenKey(it)";
  if (status != 0) {
    context.add("property", uniqueCall, "opens the key", status == NTE_BAD_DATA ? Verdict::Failed : absent(false),
                statusName(status));
    return;
  }
  NCRYPT_KEY_HANDLE opened = 0;
  // The unique name must work as a key name with the same provider; the handle it opens is a
  // second one and is released on its own.
  status = watched::NCryptOpenKey(context.provider(), &opened, unique.c_str(), /*dwLegacyKeySpec=*/0, /*dwFlags=*/0);
  Bytes mine, theirs;
  if (status == 0) {
    exportBlob(handle, rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB, mine);
    exportBlob(opened, rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB, theirs);
    freeKey(opened);
  }
  // Equal public blobs prove that both handles mean the same key. The test for empty keeps two
  // exports that yielded nothing from passing as a match.
  const bool same = status == 0 && !mine.empty() && mine == theirs;
  context.add("property", uniqueCall, "opens the key", same ? Verdict::Kept : Verdict::Failed,
              status != 0 ? "NCryptOpenKey " + statusName(status) : same ? "the same key" : "another key");
}

}  // namespace

// Checks the provider first and then the keys that the context already holds; a key that could not
// be made is left out without a result.
void checkProperties(Context& context) {
  context.section("properties");
  const NCRYPT_PROV_HANDLE provider = context.provider();
  textProperty(context, provider, "provider", NCRYPT_NAME_PROPERTY, "its name", true,
               [](const std::wstring& value) { return !value.empty(); });
  dwordProperty(context, provider, "provider", NCRYPT_VERSION_PROPERTY, "major in the high word", true,
                [](DWORD) { return true; });
  dwordProperty(context, provider, "provider", NCRYPT_IMPL_TYPE_PROPERTY, "hardware, software, removable, RNG bits",
                false, [](DWORD value) {
                  // At least one bit must be set and none outside the mask: 0x2 passes, while 0
                  // and 0x40 fail.
                  return value != 0 && (value & ~(NCRYPT_IMPL_HARDWARE_FLAG | NCRYPT_IMPL_SOFTWARE_FLAG |
                                                  NCRYPT_IMPL_REMOVABLE_FLAG | NCRYPT_IMPL_HARDWARE_RNG_FLAG | 0x20u)) == 0;
                });
  // Only a provider whose names may not be MAX_PATH characters long has it.
  DWORD maxName = 0;
  const SECURITY_STATUS maxNameStatus = readDword(provider, NCRYPT_MAX_NAME_LENGTH_PROPERTY, maxName);
  // Added directly, not through dwordProperty, because a missing property keeps the contract here,
  // where absent would give another verdict. Only a wrong size or a zero fails.
  context.add("property", "NCryptGetProperty(provider, Max Name Length)", "none (MAX_PATH), or a DWORD above 0",
              maxNameStatus == 0 ? (maxName != 0 ? Verdict::Kept : Verdict::Failed)
              : maxNameStatus == NTE_BAD_DATA ? Verdict::Failed
                                              : Verdict::Kept,
              maxNameStatus == 0 ? hex32(maxName) : maxNameStatus == NTE_BAD_DATA ? "not four bytes" : statusName(maxNameStatus));
  pinProperties(context, provider, "provider");
  for (const Made* key : {&context.rsa, &context.ecdsa, &context.ecdh}) {
    // A stop is noticed between keys, never within one, and also skips the PIN check after the
    // loop.
    if (context.stopping()) return;
    if (key->ok()) keyProperties(context, *key);
  }
  if (context.rsa.ok()) pinProperties(context, context.rsa.handle, "RSA key");
}

}  // namespace contract
