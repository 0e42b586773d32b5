// names.h: the names of PKCS#11 values, for the trace and the notes of what
// decided a call: a value the tables do not name is given in hexadecimal
// ("0x80000001").
#pragma once

#include <string>

#include "module/outcome.h"
#include "module/p11.h"

namespace keystore::pkcs11 {

std::string returnValueName(CK_RV rv);
// knownReturnValueName is the name of a return value PKCS#11 defines, or
// null for another (a vendor's).
const char* knownReturnValueName(unsigned long rv);
std::string attributeName(CK_ATTRIBUTE_TYPE type);
std::string mechanismName(CK_MECHANISM_TYPE type);

// findingText says what a finding is, as it follows a return value's name
// ("a result of the wrong length"); null for Finding::None.
const char* findingText(Finding finding);

}  // namespace keystore::pkcs11
