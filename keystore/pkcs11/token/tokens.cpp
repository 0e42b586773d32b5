#include "token/tokens.h"

#include <cstring>
#include <new>

#include "ascii_case.h"
#include "module/bounds.h"
#include "percent.h"
#include "pkcs11_uri.h"
#include "utf8.h"

namespace keystore::pkcs11 {
namespace {

// slotsOf reads the module's slot list: what decided when it cannot.
Outcome slotsOf(const Module& module, std::vector<CK_SLOT_ID>& slots) {
  slots.clear();
  // The list may grow between the size query and the read; a few tries
  // cover a token inserted in between.
  Outcome outcome;
  for (int attempt = 0; attempt < 4; ++attempt) {
    CK_ULONG count = 0;
    CK_RV rv = module.functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return Outcome::of("C_GetSlotList", rv);
    if (count > kMaxSlots) return Outcome::found("C_GetSlotList", Finding::CountBeyondBound);
    slots.assign(count, 0);
    if (count == 0) return Outcome();
    const CK_ULONG room = count;
    rv = module.functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_OK) {
      if (count > room) {
        slots.clear();
        return Outcome::found("C_GetSlotList", Finding::CountBeyondRoom);
      }
      slots.resize(count);
      return Outcome();
    }
    slots.clear();
    outcome = Outcome::of("C_GetSlotList", rv);
    if (rv != CKR_BUFFER_TOO_SMALL) return outcome;
  }
  return outcome;
}

// readAsSomethingElse: a label that, as a provider name, would not be read
// as the token's name.
bool readAsSomethingElse(const std::wstring& label) {
  return base::pkcs11_uri::isUri(label) || (!label.empty() && label[0] == L'-');
}

std::wstring encoded(const std::wstring& text) {
  const std::string utf8 = base::toUtf8(text);
  std::wstring out;
  base::percentEncode(utf8.data(), utf8.size(), out);
  return out;
}

// uriName is the URI that picks the token, with its slot when asked.
std::wstring uriName(const Token& token, bool withSlot) {
  std::wstring name = L"pkcs11:token=" + encoded(token.label) + L";serial=" + encoded(token.serial);
  if (withSlot) name += L";slot-id=" + std::to_wstring(token.slot);
  return name + L"?module-name=" + encoded(base::fromUtf8(token.module->name));
}

std::wstring commentOf(const Token& token) {
  std::wstring comment = L"PKCS#11 token of module " + base::fromUtf8(token.module->name);
  const std::wstring manufacturer = fieldText(token.info.manufacturerID, sizeof token.info.manufacturerID);
  const std::wstring model = fieldText(token.info.model, sizeof token.info.model);
  if (!manufacturer.empty()) comment += L", manufacturer " + manufacturer;
  if (!model.empty()) comment += L", model " + model;
  if (!token.serial.empty()) comment += L", serial " + token.serial;
  return comment;
}

// The unique-name rule of tokens.h, one suffix at a time.
std::wstring nameAt(const Token& token, int level) {
  switch (level) {
    case 0: return token.label;
    case 1: return token.label + (token.label.empty() ? L"" : L" ") + L"(serial " + token.serial + L")";
    default:
      return token.label + (token.label.empty() ? L"" : L" ") + L"(module " + base::fromUtf8(token.module->name) +
             L", serial " + token.serial + L")";
  }
}

}  // namespace

void nameTokens(std::vector<Token>& tokens, const std::vector<std::wstring>& taken) {
  constexpr int kLevels = 3;
  auto isTaken = [&](const std::wstring& name) {
    for (const std::wstring& t : taken) {
      if (base::equalsIgnoringAsciiCase(t.c_str(), name.c_str())) return true;
    }
    return false;
  };
  std::vector<int> level(tokens.size(), 0);
  // A token's name is final once no other token has it at its own level;
  // the others move to the next level and are compared again.
  for (int round = 0; round < kLevels; ++round) {
    std::vector<std::wstring> names(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) names[i] = nameAt(tokens[i], level[i]);
    bool moved = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (level[i] != round) continue;
      bool shared = names[i].empty() || isTaken(names[i]);
      for (std::size_t j = 0; j < tokens.size() && !shared; ++j) shared = j != i && names[j] == names[i];
      if (shared && round + 1 < kLevels) {
        level[i] = round + 1;
        moved = true;
      }
    }
    if (!moved) break;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i].name = nameAt(tokens[i], level[i]);
  // Tokens still alike are numbered in listing order.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    int alike = 0;
    int position = 0;
    for (std::size_t j = 0; j < tokens.size(); ++j) {
      if (nameAt(tokens[j], level[j]) != nameAt(tokens[i], level[i])) continue;
      ++alike;
      if (j <= i) ++position;
    }
    if (alike > 1) tokens[i].name += L" #" + std::to_wstring(position);
  }
  // Each token's URI; a label read as something else names it by its URI
  // instead.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    bool alike = false;
    for (std::size_t j = 0; j < tokens.size() && !alike; ++j) {
      alike = j != i && uriName(tokens[j], false) == uriName(tokens[i], false);
    }
    tokens[i].uri = uriName(tokens[i], alike);
    if (readAsSomethingElse(tokens[i].label)) tokens[i].name = tokens[i].uri;
  }
}

std::wstring fieldText(const unsigned char* field, std::size_t size) {
  const void* nul = std::memchr(field, 0, size);
  std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - field) : size;
  while (length > 0 && field[length - 1] == ' ') --length;
  return base::fromUtf8(field, length);
}

std::vector<Token> tokensOf(const std::vector<Module*>& modules, const std::vector<std::wstring>& taken,
                            std::vector<FailedModule>* unlisted) {
  std::vector<Token> tokens;
  for (Module* module : modules) {
    try {
      std::vector<CK_SLOT_ID> slots;
      const Outcome listed = slotsOf(*module, slots);
      if (!listed.ok() && unlisted != nullptr) unlisted->push_back(FailedModule{module->name, listed});
      std::vector<Token> ofModule;
      for (CK_SLOT_ID slot : slots) {
        Token token;
        token.module = module;
        token.slot = slot;
        if (module->functions->C_GetTokenInfo(slot, &token.info) != CKR_OK) continue;
        if ((token.info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        token.label = fieldText(token.info.label, sizeof token.info.label);
        token.serial = fieldText(token.info.serialNumber, sizeof token.info.serialNumber);
        ofModule.push_back(std::move(token));
      }
      tokens.reserve(tokens.size() + ofModule.size());
      for (Token& token : ofModule) tokens.push_back(std::move(token));
    } catch (const std::bad_alloc&) {
      // This module's tokens are left out; those listed before stay whole.
    }
  }
  nameTokens(tokens, taken);
  for (Token& token : tokens) token.comment = commentOf(token);
  return tokens;
}

CK_RV slotInfoOf(const Token& token, CK_SLOT_INFO& info) {
  return token.module->functions->C_GetSlotInfo(token.slot, &info);
}

}  // namespace keystore::pkcs11
