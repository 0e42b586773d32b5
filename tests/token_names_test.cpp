// The names tokens get as providers, and the text of their fixed-size
// fields: the rule of keystore/pkcs11/token/tokens.h on tokens described here,
// since no machine has tokens of every kind of likeness.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token/tokens.h"

namespace {

using keystore::pkcs11::Module;
using keystore::pkcs11::Token;

struct Described {
  const wchar_t* label;
  const wchar_t* serial;
  int module;  // index into the two modules below
};

struct Case {
  const char* what;
  std::vector<Described> tokens;
  std::vector<std::wstring> names;
};

// named gives the tokens described (of the modules "softhsm2" and "tpm2", in
// slots 1, 2, ...) their names and URIs.
std::vector<Token> named(const std::vector<Described>& described, const std::vector<std::wstring>& taken = {}) {
  static Module modules[2];
  modules[0].name = "softhsm2";
  modules[1].name = "tpm2";
  std::vector<Token> tokens;
  for (const Described& d : described) {
    Token t;
    t.label = d.label;
    t.serial = d.serial;
    t.module = &modules[d.module];
    t.slot = static_cast<CK_SLOT_ID>(tokens.size() + 1);
    tokens.push_back(t);
  }
  keystore::pkcs11::nameTokens(tokens, taken);
  return tokens;
}

std::vector<std::wstring> namesOf(const std::vector<Described>& described, const std::vector<std::wstring>& taken = {}) {
  const std::vector<Token> tokens = named(described, taken);
  std::vector<std::wstring> names;
  for (const Token& t : tokens) names.push_back(t.name);
  return names;
}

// Each step of the rule, from a label alone to the listing's count.
const Case kCases[] = {
    {"unique labels stand alone", {{L"A", L"1", 0}, {L"B", L"1", 1}}, {L"A", L"B"}},
    {"a shared label gets the serial", {{L"A", L"1", 0}, {L"A", L"2", 0}, {L"B", L"3", 0}},
     {L"A (serial 1)", L"A (serial 2)", L"B"}},
    {"an empty label always does", {{L"", L"7", 0}}, {L"(serial 7)"}},
    {"label and serial alike: the module too", {{L"A", L"1", 0}, {L"A", L"1", 1}},
     {L"A (module softhsm2, serial 1)", L"A (module tpm2, serial 1)"}},
    {"all alike: counted in listing order", {{L"A", L"0", 1}, {L"A", L"0", 1}, {L"A", L"9", 1}},
     {L"A (module tpm2, serial 0) #1", L"A (module tpm2, serial 0) #2", L"A (serial 9)"}},
    {"a label that reads like a suffixed one keeps it apart", {{L"A (serial 1)", L"5", 0}, {L"A", L"1", 0}, {L"A", L"2", 0}},
     {L"A (serial 1)", L"A (module softhsm2, serial 1)", L"A (serial 2)"}},
};

TEST(TokenNames, FollowTheRule) {
  for (const Case& c : kCases) EXPECT_EQ(namesOf(c.tokens), c.names) << c.what;
}

// A name another provider has already (the built-in store's, which answers
// to it in any ASCII case and is asked first) is shared too.
TEST(TokenNames, KeepClearOfOtherProvidersNames) {
  const std::vector<std::wstring> taken = {L"Microsoft Software Key Storage Provider"};
  EXPECT_EQ(namesOf({{L"microsoft software key storage provider", L"1", 0}, {L"B", L"2", 0}}, taken),
            (std::vector<std::wstring>{L"microsoft software key storage provider (serial 1)", L"B"}));
}

// A label that would be read as something else than a token's name is named
// by the URI that picks that token: a URI (in any case, after the whitespace
// p11-kit ignores), an option; the slot is added where tokens are alike.
TEST(TokenNames, ALabelReadAsSomethingElseGetsItsUri) {
  EXPECT_EQ(namesOf({{L"pkcs11:serial=2", L"1", 0}, {L"B", L"2", 0}}),
            (std::vector<std::wstring>{L"pkcs11:token=pkcs11%3Aserial%3D2;serial=1?module-name=softhsm2", L"B"}));
  EXPECT_EQ(namesOf({{L" PKCS11:x", L"1", 1}}), (std::vector<std::wstring>{L"pkcs11:token=%20PKCS11%3Ax;serial=1?module-name=tpm2"}));
  EXPECT_EQ(namesOf({{L"-listKey", L"1", 0}}), (std::vector<std::wstring>{L"pkcs11:token=-listKey;serial=1?module-name=softhsm2"}));
  EXPECT_EQ(namesOf({{L"pkcs11:", L"1", 0}, {L"pkcs11:", L"1", 0}}),
            (std::vector<std::wstring>{L"pkcs11:token=pkcs11%3A;serial=1;slot-id=1?module-name=softhsm2",
                                       L"pkcs11:token=pkcs11%3A;serial=1;slot-id=2?module-name=softhsm2"}));
}

// Every token gets the URI that picks it and no other listed token, its
// slot added only where another one's would be the same.
TEST(TokenNames, EveryTokenHasAUriOfItsOwn) {
  std::vector<std::wstring> uris;
  for (const Token& t : named({{L"A", L"1", 0}, {L"A", L"1", 0}, {L"A", L"1", 1}, {L"B c", L"", 0}})) {
    uris.push_back(t.uri);
  }
  EXPECT_EQ(uris, (std::vector<std::wstring>{L"pkcs11:token=A;serial=1;slot-id=1?module-name=softhsm2",
                                             L"pkcs11:token=A;serial=1;slot-id=2?module-name=softhsm2",
                                             L"pkcs11:token=A;serial=1?module-name=tpm2",
                                             L"pkcs11:token=B%20c;serial=?module-name=softhsm2"}));
}

// Fields are padded with spaces, or with NULs by some tokens (the TPM
// token's model); the padding goes, and nothing after a NUL counts.
TEST(TokenNames, FieldsLoseTheirPadding) {
  const unsigned char spaces[8] = {'S', 'o', 'f', 't', ' ', ' ', ' ', ' '};
  const unsigned char nuls[8] = {'S', 'W', ' ', ' ', 'T', 'P', 'M', 0};
  const unsigned char inner[8] = {'a', 0, 'b', ' ', ' ', ' ', ' ', ' '};
  const unsigned char utf8[8] = {'K', 0xC3, 0xA4, 'r', 't', 0xFF, ' ', ' '};
  EXPECT_EQ(keystore::pkcs11::fieldText(spaces, 8), L"Soft");
  EXPECT_EQ(keystore::pkcs11::fieldText(nuls, 8), L"SW  TPM");
  EXPECT_EQ(keystore::pkcs11::fieldText(inner, 8), L"a");
  EXPECT_EQ(keystore::pkcs11::fieldText(utf8, 8), L"K\u00e4rt\uFFFD");
}

}  // namespace
