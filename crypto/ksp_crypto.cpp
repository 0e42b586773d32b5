#include "ksp_crypto.h"

namespace varnok {

bool KSPCrypto::testEncryptDecrypt() { return false; }
bool KSPCrypto::testSecretAgreement() { return false; }
bool KSPCrypto::testSignature() { return false; }

}  // namespace varnok
