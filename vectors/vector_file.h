// vector_file.h: one Wycheproof vector file, read and checked.
//
// A file's "schema" picks its family; each family's groups carry the key
// and the parameters, and each vector its inputs and the expected result.
// Reading checks every field that a run needs before anything runs, so that
// a run never meets a malformed value: a file that is not JSON, not a vector
// file, of a schema no family runs, with a field missing or malformed, or
// with a number beyond any key size is refused whole, with one reason.
//
// A group whose parameters the platform's API cannot express (a hash other
// than SHA-1, SHA-256, SHA-384 and SHA-512, an MGF1 hash other than the
// message hash, a curve other than P-256, P-384 and P-521, a key of more
// than two primes) is read all the same and marked not applicable with its
// reason; so is an ECDH vector whose peer is not an uncompressed point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vectors {

using Bytes = std::vector<unsigned char>;

enum class Family {
  EcdsaVerify,      // ecdsa_p1363_verify_schema_v1
  Ecdh,             // ecdh_ecpoint_test_schema_v1
  RsaPkcs1Verify,   // rsassa_pkcs1_verify_schema_v1
  RsaPkcs1Sign,     // rsassa_pkcs1_generate_schema_v1
  RsaPssVerify,     // rsassa_pss_verify_schema_v1
  RsaOaepDecrypt,   // rsaes_oaep_decrypt_schema_v1
  RsaPkcs1Decrypt,  // rsaes_pkcs1_decrypt_schema_v1
};

enum class Expected { Valid, Invalid, Acceptable };

// The hashes the platform's padding records can name.
enum class Hash { Sha1, Sha256, Sha384, Sha512 };

enum class Curve { P256, P384, P521 };

// The bounds on what a file may hold. A key number beyond 16384 bits (the
// largest RSA key the platform's blobs and the built-in store take) is no
// key; any other byte string is bounded so that no file makes a run
// allocate without bound.
constexpr std::size_t kMaxFileBytes = 16u << 20;
constexpr std::size_t kMaxNumberBytes = 16384 / 8;
constexpr std::size_t kMaxDataBytes = 1u << 20;
constexpr std::size_t kMaxNesting = 32;

// hashName is the platform's name of a hash ("SHA256"); hashSize its
// digest's length in bytes.
const wchar_t* hashName(Hash hash);
std::size_t hashSize(Hash hash);
// curveSize is the length in bytes of one coordinate of the curve (32, 48,
// 66).
std::size_t curveSize(Curve curve);

// expectedName is the result as the files spell it: "valid", "invalid",
// "acceptable".
const char* expectedName(Expected expected);

// RsaKey is an RSA key's numbers, big-endian without leading zero bytes.
// The private fields are empty where the file does not give them (a public
// key; a private key given by n, e and d alone).
struct RsaKey {
  Bytes n, e, d, p, q, dp, dq, qinv;
};

// Vector is one test case. Only the fields of its family are set.
struct Vector {
  std::uint64_t tcId = 0;
  Expected expected = Expected::Invalid;
  std::string comment;
  Bytes message;     // the message signed, or the plaintext expected
  Bytes signature;   // the signature to verify, or the one signing must give
  Bytes ciphertext;
  Bytes label;       // OAEP
  Bytes peerX, peerY;  // ECDH: the peer's point, each of the curve's size
  Bytes privateKey;  // ECDH: the private scalar, of the curve's size
  Bytes shared;      // ECDH: the shared secret expected, big-endian
  std::string notApplicable;  // why the API cannot express it; empty if it can
};

// Group is one test group: its key and parameters, and its vectors.
struct Group {
  std::string notApplicable;  // why the API cannot express it; empty if it can
  std::string description;    // its parameters, for messages: "RSA 2048, SHA-256"
  Hash hash = Hash::Sha256;   // the message hash (also OAEP's and MGF1's)
  Curve curve = Curve::P256;  // ECDSA, ECDH
  std::uint32_t saltLength = 0;  // PSS
  RsaKey rsa;
  Bytes x, y;  // ECDSA: the public point, each of the curve's size
  std::vector<Vector> vectors;
};

struct VectorFile {
  Family family = Family::EcdsaVerify;
  std::vector<Group> groups;
  std::size_t vectorCount() const;
};

// readVectorFile reads a file's text (JSON) into file: false, with the
// reason in error ("not JSON: ...", "no schema", "unknown schema ...",
// "testGroups[2].tests[5]: tcId is missing", ...), when the file cannot be
// run. Reading costs time linear in the text and memory within a constant
// factor of it; text of more than kMaxFileBytes or nested deeper than
// kMaxNesting is refused before it is parsed.
bool readVectorFile(const std::string& text, VectorFile& file, std::string& error);

}  // namespace vectors
