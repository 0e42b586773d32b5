// One reading of a URI, with p11-kit itself as the oracle: for each URI of
// the table, p11-kit's own parse says which PIN (pin-value) and which PIN
// file (pin-source, pinfile) it reads. The bridge's reading must take the
// same or refuse the URI, and the name as it is shown must hold no PIN that
// p11-kit would read, in no spelling.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/p11.h"
#include "pin_value.h"
#include "backend/uri.h"
#include "utf8.h"

namespace {

struct Oracle {
  int rc = 0;
  bool hasPin = false;
  std::string pin;
  bool hasSource = false;
  std::string source;
};

Oracle p11kitReads(const std::string& uri) {
  Oracle o;
  P11KitUri* parsed = p11_kit_uri_new();
  o.rc = p11_kit_uri_parse(uri.c_str(), P11_KIT_URI_FOR_ANY, parsed);
  if (const char* pin = p11_kit_uri_get_pin_value(parsed)) {
    o.hasPin = true;
    o.pin = pin;
  }
  if (const char* source = p11_kit_uri_get_pin_source(parsed)) {
    o.hasSource = true;
    o.source = source;
  }
  p11_kit_uri_free(parsed);
  return o;
}

struct Case {
  const char* what;
  std::string uri;
  std::vector<std::string> secrets;  // every spelling of the PIN in the URI
};

// The PIN "S3cr3t" and its spellings; the rest of each URI holds neither.
const std::vector<Case> kCases = {
    {"plain", "pkcs11:token=A?pin-value=S3cr3t", {"S3cr3t"}},
    {"encoded", "pkcs11:token=A?pin-value=S3%63r3%74", {"S3cr3t", "S3%63r3%74"}},
    {"after another attribute", "pkcs11:token=A?module-name=m&pin-value=S3cr3t", {"S3cr3t"}},
    {"in the path", "pkcs11:token=A;pin-value=S3cr3t", {"S3cr3t"}},
    {"in the path, first", "pkcs11:pin-value=S3cr3t;token=A", {"S3cr3t"}},
    {"in path and query", "pkcs11:pin-value=S3cr3t?pin-value=S3cr3t", {"S3cr3t"}},
    // p11-kit removes " \n\r\v" everywhere before it reads.
    {"a space before the name", "pkcs11:token=A?module-name=m& pin-value=S3cr3t", {"S3cr3t"}},
    {"a space in the name", "pkcs11:token=A?pin -value=S3cr3t", {"S3cr3t"}},
    {"a space in the value", "pkcs11:token=A?pin-value=S3c r3t", {"S3c r3t", "S3cr3t"}},
    {"a newline in the value", "pkcs11:token=A?pin-value=S3c\nr3t", {"S3c\nr3t", "S3cr3t"}},
    {"a space in the scheme", " pkcs11 :token=A?pin-value=S3cr3t", {"S3cr3t"}},
    {"the scheme in capitals", "PKCS11:token=A?pin-value=S3cr3t", {"S3cr3t"}},
    // A tab is no whitespace to p11-kit: the name is no PIN attribute's.
    {"a tab in the name", "pkcs11:token=A?pin\t-value=S3cr3t", {"S3cr3t"}},
    // Separators inside a query value belong to it.
    {"a semicolon in the value", "pkcs11:token=A?pin-value=S3cr3t;x=1", {"S3cr3t"}},
    {"a question mark in the value", "pkcs11:token=A?pin-value=S3cr3t?pin-source=/x", {"S3cr3t"}},
    // Given twice: p11-kit takes the last; the bridge refuses.
    {"twice", "pkcs11:token=A?pin-value=0ther&pin-value=S3cr3t", {"S3cr3t", "0ther"}},
    // What p11-kit reads before a syntax error stops it.
    {"before an empty attribute", "pkcs11:token=A?pin-value=S3cr3t&&x=1", {"S3cr3t"}},
    {"before an attribute without value", "pkcs11:token=A?pin-value=S3cr3t&pin-source", {"S3cr3t"}},
    {"a trailing separator", "pkcs11:token=A?pin-value=S3cr3t&", {"S3cr3t"}},
    {"a broken escape after it", "pkcs11:token=A?pin-value=S3cr3t&module-name=%zz", {"S3cr3t"}},
    {"a NUL in it", "pkcs11:token=A?pin-value=S3cr3t%00x", {"S3cr3t"}},
    // Names that only look like pin-value: p11-kit reads no PIN from them,
    // and none of them shows either.
    {"in capitals", "pkcs11:token=A?PIN-VALUE=S3cr3t", {"S3cr3t"}},
    {"in mixed case", "pkcs11:token=A?Pin-Value=S3cr3t", {"S3cr3t"}},
    {"encoded dash", "pkcs11:token=A?pin%2Dvalue=S3cr3t", {"S3cr3t"}},
    {"encoded first letter", "pkcs11:token=A?%70in-value=S3cr3t", {"S3cr3t"}},
    {"in capitals, in the path", "pkcs11:PIN-VALUE=S3cr3t", {"S3cr3t"}},
    // PIN files: pin-source and its old name pinfile.
    {"pin-source", "pkcs11:token=A?pin-source=/run/pin", {}},
    {"pinfile", "pkcs11:token=A?pinfile=/run/pin", {}},
    {"pinfile in the path", "pkcs11:pinfile=/run/pin", {}},
    {"pin-source and pinfile", "pkcs11:token=A?pin-source=/run/a&pinfile=/run/b", {}},
    {"a NUL in the path", "pkcs11:token=A?pin-source=/p%00x", {}},
    {"pin-source, spaced", "pkcs11:token=A?pin-source = /run/pin", {}},
    {"both", "pkcs11:token=A?pin-value=S3cr3t&pin-source=/run/pin", {"S3cr3t"}},
    {"an empty PIN", "pkcs11:token=A?pin-value=", {}},
    {"no URI", "pin-value=S3cr3t", {}},
};

TEST(UriReading, TakesWhatP11KitTakesAndNeverShowsIt) {
  for (const Case& c : kCases) {
    const Oracle oracle = p11kitReads(c.uri);
    keystore::pkcs11::ProviderUri ours;
    const std::wstring wide = base::fromUtf8(c.uri);
    const keystore::SECURITY_STATUS status =
        keystore::pkcs11::isUri(wide) ? keystore::pkcs11::parseUri(wide, ours) : NTE_NOT_FOUND;
    if (oracle.rc != P11_KIT_URI_OK) {
      EXPECT_NE(status, 0) << c.what << ": p11-kit refuses it";
    }
    if (status == 0) {
      // The same PIN, from the same attribute, as p11-kit.
      EXPECT_EQ(ours.hasPinValue, oracle.hasPin) << c.what;
      if (oracle.hasPin) {
        EXPECT_EQ(std::string(ours.pinValue.begin(), ours.pinValue.end()), oracle.pin) << c.what;
      }
      EXPECT_EQ(!ours.pinSource.empty(), oracle.hasSource) << c.what;
      if (oracle.hasSource) {
        EXPECT_EQ(ours.pinSource, oracle.source) << c.what;
      }
    }
    const std::string shown = base::toUtf8(base::hidePinValue(wide.c_str()));
    std::vector<std::string> secrets = c.secrets;
    if (oracle.hasPin && !oracle.pin.empty()) secrets.push_back(oracle.pin);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << c.what << ": " << shown;
    }
  }
}

// What the table's cases must come to, beyond what p11-kit says: the URIs
// that open, and what they open with.
TEST(UriReading, RefusesWhatIsNoPinOfOneReading) {
  struct Expect {
    const char* uri;
    bool accepted;
  };
  const Expect expectations[] = {
      {"pkcs11:token=A? pin-value=S3cr3t", true},
      {"pkcs11:token=A?pinfile=/run/pin", true},
      {"pkcs11:token=A?pin-value=0ther&pin-value=S3cr3t", false},
      {"pkcs11:token=A?pin-source=/run/a&pinfile=/run/b", false},
      {"pkcs11:token=A?PIN-VALUE=S3cr3t", false},
      {"pkcs11:token=A?pin%2Dvalue=S3cr3t", false},
      {"pkcs11:token=A?pin-value=S3cr3t%00x", false},
      {"pkcs11:token=A?pin-source=/p%00x", false},
      {"pkcs11:token=%00", false},
      {"pkcs11:token=A?pin-value=", false},
  };
  for (const Expect& e : expectations) {
    keystore::pkcs11::ProviderUri ours;
    EXPECT_EQ(keystore::pkcs11::parseUri(base::fromUtf8(e.uri), ours) == 0, e.accepted) << e.uri;
  }
}

}  // namespace
