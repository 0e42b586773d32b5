// bounds.h: how much the bridge takes of what a module reports. A module
// may report anything; a count or a length beyond these is the module's
// failure (NTE_BAD_DATA), never an allocation of that size. README.md
// ("Modules that misbehave") documents them.
#pragma once

#include <cstddef>

#include "p11.h"

// A search that still hands out objects after this many never ends. Builds
// for tests lower it (VARNOK_MAX_FOUND_OBJECTS), so that an endless search
// costs little.
#ifndef VARNOK_MAX_FOUND_OBJECTS
#define VARNOK_MAX_FOUND_OBJECTS 1000000
#endif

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

// kMaxFoundObjects: the objects of one search (C_FindObjects), taken
// kFindBatch at a time.
constexpr std::size_t kMaxFoundObjects = VARNOK_MAX_FOUND_OBJECTS;
constexpr CK_ULONG kFindBatch = 64;

}  // namespace keystore::pkcs11
