// contract_model.h: a provider behind the fake seam that keeps the calling
// contract, for the tests of the contract item, and the faults it can be
// given one at a time.
//
// It answers every call from a small model of a key store: provider, key
// and secret handles; keys of RSA (512 to 4096 bits), ECDSA_P256 and
// ECDH_P256 with their properties, export policy and usage; stored keys by
// name; blobs, ciphertexts and signatures of the right sizes made of the
// key's identity (no arithmetic: it is the calls' contract that is under
// test). Installed as the fake's call responder.
#pragma once

#include "fake_keystore.h"

namespace contract_model {

enum class Fault {
  None,
  WritesPastTheEnd,        // every output writes 8 bytes past the buffer it was given
  ShortBufferSucceeds,     // a buffer one byte short gets ERROR_SUCCESS, and the bytes that fit
  ExportsWithoutPolicy,    // private blobs whatever the export policy
  SignsWithoutUsage,       // signs with a key whose usage does not allow it
  AcceptsUndefinedFlags,   // takes any flag no function defines
  CrashesOnFreedHandle,    // a call with a released handle ends the process (SIGSEGV)
  EndlessEnumeration,      // NCryptEnumKeys never answers NTE_NO_MORE_ITEMS
  HangsInFinalization,     // NCryptFinalizeKey of the first named RSA key never returns
};

// install puts a fresh model with the fault behind the fake seam.
void install(Fault fault);

}  // namespace contract_model
