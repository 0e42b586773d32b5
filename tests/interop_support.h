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

}  // namespace testing_support
