// pin.h: a token's PIN read from a URI's pin-source.
//
// Every PIN is held in base::SecretBytes, so its memory is wiped when it is
// given back; no function here writes a PIN anywhere but into its output.
// Asking the user is the application's (pin_callback.h).
#pragma once

#include <string>

#include "keystore.h"
#include "secret_bytes.h"

namespace keystore::pkcs11 {

// readPinSource reads the PIN from a URI's pin-source: a plain path or a
// file: URI (file:/path, file:///path, file://localhost/path; its path
// percent-decoded). The file must be a regular file of at most 4096 bytes;
// one trailing line break is not part of the PIN. NTE_INVALID_PARAMETER for
// a source that is no file (the "|command" form among them), a file that is
// missing, unreadable, too long or empty, and a path that holds a NUL.
SECURITY_STATUS readPinSource(const std::string& source, base::SecretBytes& pin);

}  // namespace keystore::pkcs11
