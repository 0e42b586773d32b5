// sections.h: the sections of the contract item, one file each, in the
// order they run.
#pragma once

#include "context.h"

namespace contract {

void checkBuffers(Context& context);
void checkHandles(Context& context);
void checkFlags(Context& context);
void checkAlgorithms(Context& context);
void checkPolicies(Context& context);
void checkProperties(Context& context);
void checkEnumeration(Context& context);
void checkSilence(Context& context);

}  // namespace contract
