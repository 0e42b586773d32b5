// bounds.h: how much the bridge takes of what a module reports. A module
// may report anything; a count or a length beyond these is the module's
// failure (Finding::CountBeyondBound, SizeBeyondBound), never an allocation
// of that size. README.md ("Modules that misbehave") documents them.
#pragma once

#include <cstddef>

#include "module/p11.h"

namespace keystore::pkcs11 {

// kMaxSlots and kMaxMechanisms: a module's slots, a token's mechanisms.
// PKCS#11 names some 400 mechanisms; a module serves a few dozen slots.
constexpr CK_ULONG kMaxSlots = 4096;
constexpr CK_ULONG kMaxMechanisms = 4096;

// kMaxAttributeSize: one attribute value. The largest the bridge reads is a
// 16384-bit modulus (2048 bytes) or a properties record.
constexpr CK_ULONG kMaxAttributeSize = 65536;

// kMaxOutputSize: a signature, ciphertext or plaintext a token asks for more
// room for (CKR_BUFFER_TOO_SMALL).
constexpr CK_ULONG kMaxOutputSize = 65536;

// maxFoundObjects: the objects of one search (C_FindObjects), taken
// kFindBatch at a time: a search that still hands out objects after this
// many never ends. 1,000,000 unless a program lowered it
// (keystore/run_limits.h), as tests do, so that an endless search costs
// little.
std::size_t maxFoundObjects();
constexpr CK_ULONG kFindBatch = 64;

}  // namespace keystore::pkcs11
