// interop_support.h: the OpenSSL command line as the independent peer of a
// provider's keys: files for it, and an exported public blob as its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "process_support.h"

namespace testing_support {

using Bytes = std::vector<unsigned char>;

// openssl runs the command line tool with these arguments.
Ran openssl(std::vector<std::string> args);

void writeFile(const std::string& path, const Bytes& bytes);
// le32 reads a little-endian 32-bit value of a blob at an offset.
std::uint32_t le32(const Bytes& b, std::size_t at);
Bytes readFile(const std::string& path);

// publicBlobToPem turns an "RSAPUBLICBLOB" into a SubjectPublicKeyInfo PEM
// file, from the blob's own header and numbers (test failures recorded when
// the blob is not one).
void publicBlobToPem(const Bytes& blob, const std::string& path);

// eccPublicBlobToPem turns an "ECCPUBLICBLOB" of the named curve ("P-256",
// ...) into a SubjectPublicKeyInfo PEM file (test failures recorded when the
// blob is not one).
void eccPublicBlobToPem(const Bytes& blob, const char* curve, const std::string& path);
// kP256Generator is the generator point of P-256, X then Y, big-endian: the
// public point of the private key 1, so an agreement of the private key d
// with it is d's own public x-coordinate.
extern const unsigned char kP256Generator[64];
// rawSecretOf derives the raw secret of an agreement (NCryptDeriveKey with
// BCRYPT_KDF_RAW_SECRET, little-endian as the platform gives it) and turns it
// big-endian; empty, with a test failure recorded, when it fails.
Bytes rawSecretOf(std::uintptr_t secret);
// derOfRs gives the DER form openssl reads of an ECDSA signature given as r
// and s of equal size, concatenated.
Bytes derOfRs(const Bytes& signature);

// The paddings of the program's own tests, on the OpenSSL side, with the
// files in directory:
// opensslVerifiesMd5 checks a PKCS#1 signature with MD5 of the signature
// test's 16-byte hash value against the public key file pem; it gives
// openssl's answer.
Ran opensslVerifiesMd5(const std::string& directory, const std::string& pem, const Bytes& hash,
                       const Bytes& signature);
// opensslEncryptsOaepMd5 encrypts the encryption test's "1234TEST6789" with
// OAEP, MD5 and a 16-byte zero label under pem; empty when openssl fails
// (recorded as a test failure).
Bytes opensslEncryptsOaepMd5(const std::string& directory, const std::string& pem);

}  // namespace testing_support
