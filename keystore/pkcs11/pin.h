// pin.h: where a token's PIN comes from, besides the URI's pin-value.
//
// Every PIN is held in base::SecretBytes, so its memory is wiped when it is
// given back; no function here writes a PIN anywhere but into its output.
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
// missing, unreadable, too long or empty.
SECURITY_STATUS readPinSource(const std::string& source, base::SecretBytes& pin);

// promptForPin asks for the PIN of the named token on the process's
// controlling terminal, with echo off, and reads one line from it (never
// from standard input). False when the process has no controlling terminal;
// true otherwise, with pin empty when the user entered nothing.
bool promptForPin(const std::wstring& tokenName, base::SecretBytes& pin);

// shownOnTerminal gives a token's name as the terminal may show it: a label
// is outside input, so control characters become ".".
std::string shownOnTerminal(const std::wstring& name);

// tellTerminal writes one line to the controlling terminal, if there is one.
void tellTerminal(const std::string& line);

}  // namespace keystore::pkcs11
