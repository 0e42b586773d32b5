// choices.h: asking a token for objects with what some tokens refuse, and
// giving it up when they do.
//
// Some tokens refuse session objects (the TPM token creates keys only as
// token objects) or keys that may leave them (the TPM token again). Which
// one a refused template stumbled on, the answer does not say, so each is
// given up in turn, and what turns out refused is remembered for the token.
#pragma once

#include <cstddef>

#include "module/outcome.h"
#include "module/p11.h"
#include "token/sessions.h"

namespace keystore::pkcs11 {

// Choice is what a template asks of the token that some tokens refuse.
struct Choice {
  bool sessionObjects;
  bool extractable;
};

// isTemplateRefusal: the token refused an attribute of a template (its value,
// its type, or the combination), so the same call with another template may
// succeed.
inline bool isTemplateRefusal(CK_RV rv) {
  return rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT;
}

// makeGivingUpRefusedChoices calls make (which answers an Outcome) with the
// choice asked and, while the token refuses the template
// (isTemplateRefusal), with session objects given up, then extractability,
// then both. What was given up and then accepted is remembered in memory,
// so later calls do not ask again. made tells the choice of the last call;
// the result is that call's outcome.
template <typename Make>
Outcome makeGivingUpRefusedChoices(TokenMemory& memory, Choice asked, Make make, Choice& made) {
  const Choice start{asked.sessionObjects && !memory.sessionObjectsRefused,
                     asked.extractable && !memory.extractableRefused};
  const Choice candidates[] = {start, {false, start.extractable}, {start.sessionObjects, false}, {false, false}};
  struct Tried {
    Choice choice;
    bool refused;
  };
  Tried tried[4];
  std::size_t triedCount = 0;
  auto find = [&](bool sessionObjects, bool extractable) -> const Tried* {
    for (std::size_t i = 0; i < triedCount; ++i) {
      const Tried& t = tried[i];
      if (t.choice.sessionObjects == sessionObjects && t.choice.extractable == extractable) return &t;
    }
    return nullptr;
  };
  Outcome outcome = Outcome::of(nullptr, CKR_GENERAL_ERROR);
  for (const Choice& c : candidates) {
    if (find(c.sessionObjects, c.extractable) != nullptr) continue;
    outcome = make(c);
    made = c;
    const bool refused = outcome.finding == Finding::None && isTemplateRefusal(outcome.rv);
    tried[triedCount++] = Tried{c, refused};
    if (refused) continue;
    if (outcome.ok()) {
      const Tried* withSession = find(true, c.extractable);
      if (start.sessionObjects && !c.sessionObjects && withSession != nullptr && withSession->refused) {
        memory.sessionObjectsRefused = true;
      }
      const Tried* withExport = find(c.sessionObjects, true);
      if (start.extractable && !c.extractable && withExport != nullptr && withExport->refused) {
        memory.extractableRefused = true;
      }
    }
    return outcome;
  }
  return outcome;
}

}  // namespace keystore::pkcs11
