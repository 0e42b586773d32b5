// vector_file.h: one Wycheproof vector file, read and checked.
//
// A file's "schema" picks its family; each family's groups carry the key
// and the parameters, and each vector its inputs and the expected result.
// Reading checks every field that a run needs before anything runs, so that
// a run never meets a malformed value: a file that is not JSON, not a vector
// file, with a field missing or malformed, with a number beyond any key
// size, or with a tcId given twice is refused whole, with one reason. A well
// formed vector file of a schema no family runs (DER ECDSA, X25519, AES-GCM,
// ...) is no failure: it is read as not run, with its schema named.
//
// A group whose parameters the platform's API cannot express (a hash other
// than SHA-1, SHA-256, SHA-384 and SHA-512, an MGF1 hash other than the
// message hash, a curve other than P-256, P-384 and P-521, a key of more
// than two primes) is read all the same and marked not applicable with its
// reason; so is an ECDH vector whose peer is not an uncompressed point.
//
// The text is read as a stream of JSON events, never as a tree: only the
// fields a family uses are kept, the vectors' bytes in one arena of the
// file, so that reading costs memory within a small factor of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vectors {

using Bytes = std::vector<unsigned char>;

// ByteView is a run of bytes that something else owns (a file's arena, a
// Bytes): never null, also when empty.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const unsigned char* data, std::size_t size) : data_(size == 0 ? &kNothing : data), size_(size) {}
  ByteView(const Bytes& bytes) : ByteView(bytes.data(), bytes.size()) {}  // NOLINT: a Bytes is a view too
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const unsigned char* begin() const { return data_; }
  const unsigned char* end() const { return data_ + size_; }
  Bytes bytes() const { return Bytes(begin(), end()); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(data_), size_); }

 private:
  static inline const unsigned char kNothing = 0;
  const unsigned char* data_ = &kNothing;
  std::size_t size_ = 0;
};

bool operator==(ByteView a, ByteView b);
inline bool operator!=(ByteView a, ByteView b) { return !(a == b); }

// ByteArena holds the bytes of a file's vectors in a few large blocks, so
// that a vector's fields cost no allocation of their own. What it hands out
// stays where it is until the arena is destroyed (moving it moves no byte).
class ByteArena {
 public:
  // allocate gives room for size bytes.
  unsigned char* allocate(std::size_t size);
  ByteView add(const unsigned char* data, std::size_t size);
  std::size_t bytes() const { return total_; }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  std::size_t left_ = 0;  // room at the end of the last block
  unsigned char* next_ = nullptr;
  std::size_t total_ = 0;
};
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

// Vector is one test case. Its bytes are the file's (ByteArena); which of
// its three fields hold what depends on the family, as the accessors say.
struct Vector {
  std::uint64_t tcId = 0;
  Expected expected = Expected::Invalid;
  // Why the API cannot express it; null if it can.
  const char* notApplicable = nullptr;
  ByteView comment;  // the vector's own, UTF-8 as the file gives it
  ByteView first, second, third;

  // Signatures (verify, sign) and decryptions: the message signed, or the
  // plaintext expected.
  ByteView message() const { return first; }
  // The signature to verify, or the one signing must give.
  ByteView signature() const { return second; }
  ByteView ciphertext() const { return second; }
  ByteView label() const { return third; }  // OAEP
  // ECDH: the peer's public key as the file gives it (for an applicable
  // vector an uncompressed point: 0x04, X, Y, each of the curve's size),
  // the private scalar without leading zero bytes, and the shared secret
  // expected, big-endian.
  ByteView peer() const { return first; }
  ByteView privateKey() const { return second; }
  ByteView shared() const { return third; }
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
  VectorFile() = default;
  VectorFile(VectorFile&&) = default;
  VectorFile& operator=(VectorFile&&) = default;
  VectorFile(const VectorFile&) = delete;
  VectorFile& operator=(const VectorFile&) = delete;

  Family family = Family::EcdsaVerify;
  // The schema as the file names it, when it is none that a family runs:
  // then groups is empty and testCount counts the file's vectors.
  std::string schemaNotRun;
  std::size_t testCount = 0;
  std::vector<Group> groups;
  ByteArena arena;  // the bytes the vectors' views show
  std::size_t vectorCount() const;
};

// readVectorFile reads a file's text (JSON) into file: false, with the
// reason in error ("not JSON: ...", "no schema", "testGroups[2].tests[5]:
// tcId is missing", "tcId 7 is given twice: ...", ...), when the file cannot
// be run. A file of a schema that no family runs reads as true, with
// schemaNotRun set. Reading costs time linear in the text (a file whose
// testGroups come before its schema is read twice) and memory within a
// small factor of it; text of more than kMaxFileBytes or nested deeper than
// kMaxNesting is refused.
bool readVectorFile(const std::string& text, VectorFile& file, std::string& error);

}  // namespace vectors
