/*
 * Unsigned integers of any size, and on top of them the elliptic curve and RSA calculations. A
 * Natural keeps 32-bit limbs, least significant first, with no zero limb at the top. mulMod,
 * powMod and gcd all reduce through mod, which rests on divide. publicPoint walks the scalar's
 * bits with doubled and plusAffine over a Field, and turns to affine coordinates once at the end;
 * completeRsaKey factors n if needed and then derives the CRT values. The running time depends on
 * the values.
 */
#include "natural.h"

#include <algorithm>
#include <string>
#include <utility>

#include "stop_request.h"

namespace vectors::portable {
namespace {

constexpr std::uint64_t kBase = std::uint64_t{1} << 32;

// Takes two digits a byte and would drop an odd last one, which is why the P-521 constants are
// written with a leading zero.
Natural fromHex(const char* hex) {
  Bytes bytes;
  const std::string text(hex);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return Natural::fromBytes(bytes);
}

// The NIST prime curves (FIPS 186-4, D.1.2), all with a = -3.
struct CurveParameters {
  // The field's prime, the order of the base point, and the base point's coordinates.
  Natural p, n, gx, gy;
};

const CurveParameters& parameters(Curve curve) {
  // All three sets are built on the first call and live until the program ends, so the reference
  // returned, and the one Field keeps to p, stay valid.
  static const CurveParameters p256{
      fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"),
      fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
      fromHex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"),
      fromHex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")};
  static const CurveParameters p384{
      fromHex("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff"),
      fromHex("ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"),
      fromHex("aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7"),
      fromHex("3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f")};
  static const CurveParameters p521{
      fromHex("01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
              "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
      fromHex("01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
              "fa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409"),
      fromHex("00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3d"
              "baa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66"),
      fromHex("011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e66"
              "2c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650")};
  switch (curve) {
    case Curve::P256: return p256;
    case Curve::P384: return p384;
    case Curve::P521: break;
  }
  return p521;
}

// Field is arithmetic modulo the curve's prime.
struct Field {
  const Natural& p;
  // Operands must already be below p. Their sum is then below 2p and one subtraction reduces it:
  // modulo 7, 5 + 6 = 11 gives 4.
  Natural add(const Natural& a, const Natural& b) const {
    Natural sum = a + b;
    return compare(sum, p) >= 0 ? sum - p : sum;
  }
  // A Natural has no sign, so p is added first when the result would be negative: modulo 7, 2 - 5
  // becomes 9 - 5 = 4.
  Natural sub(const Natural& a, const Natural& b) const { return compare(a, b) >= 0 ? a - b : (a + p) - b; }
  Natural mul(const Natural& a, const Natural& b) const { return mulMod(a, b, p); }
  Natural times(const Natural& a, unsigned k) const {
    Natural sum;
    for (unsigned i = 0; i < k; ++i) sum = add(sum, a);
    return sum;
  }
};

// Jacobian coordinates (X / Z^2, Y / Z^3); Z = 0 is the point at infinity.
struct Point {
  Natural x, y, z;
};

// Doubles without a modular inversion. A point with y = 0 is its own negative, so its double is
// the point at infinity.
Point doubled(const Field& f, const Point& a) {
  if (a.z.isZero() || a.y.isZero()) return Point{};
  const Natural delta = f.mul(a.z, a.z);
  const Natural gamma = f.mul(a.y, a.y);
  const Natural beta = f.mul(a.x, gamma);
  // With a = -3 the slope's numerator 3x^2 + a z^4 factors into 3(x - z^2)(x + z^2), which saves
  // multiplications.
  const Natural alpha = f.times(f.mul(f.sub(a.x, delta), f.add(a.x, delta)), 3);
  Point r;
  r.x = f.sub(f.mul(alpha, alpha), f.times(beta, 8));
  const Natural yz = f.add(a.y, a.z);
  // (y + z)^2 - y^2 - z^2 = 2yz, with both squares already at hand.
  r.z = f.sub(f.sub(f.mul(yz, yz), gamma), delta);
  r.y = f.sub(f.mul(alpha, f.sub(f.times(beta, 4), r.x)), f.times(f.mul(gamma, gamma), 8));
  return r;
}

// plusAffine adds the affine point (x2, y2) to a.
Point plusAffine(const Field& f, const Point& a, const Natural& x2, const Natural& y2) {
  if (a.z.isZero()) return Point{x2, y2, Natural(1)};
  const Natural z1z1 = f.mul(a.z, a.z);
  // Scaling x2 by z^2 and y2 by z^3 lets them be compared with a's coordinates without dividing.
  const Natural u2 = f.mul(x2, z1z1);
  const Natural s2 = f.mul(y2, f.mul(a.z, z1z1));
  const Natural h = f.sub(u2, a.x);
  const Natural r = f.sub(s2, a.y);
  // Equal x means the same point or opposite ones. The general formula would give z = 0 for both,
  // so the same point goes to doubled, and opposite points sum to infinity.
  if (h.isZero()) return r.isZero() ? doubled(f, a) : Point{};
  const Natural hh = f.mul(h, h);
  const Natural hhh = f.mul(h, hh);
  const Natural v = f.mul(a.x, hh);
  Point out;
  out.x = f.sub(f.sub(f.mul(r, r), hhh), f.add(v, v));
  out.y = f.sub(f.mul(r, f.sub(v, out.x)), f.mul(a.y, hhh));
  out.z = f.mul(a.z, h);
  return out;
}

}  // namespace

Natural::Natural(std::uint32_t value) {
  if (value != 0) limbs_.push_back(value);
}

Natural Natural::fromBytes(const Bytes& bytes) {
  Natural n;
  // The input is big-endian and its length is rounded up to whole limbs: 01 02 03 04 05 becomes
  // the limbs 0x02030405 and 0x00000001.
  n.limbs_.assign((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t fromEnd = bytes.size() - 1 - i;
    n.limbs_[fromEnd / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (fromEnd % 4));
  }
  n.trim();
  return n;
}

// Writes big-endian, padded with zeros on the left to width. A number that does not fit gives
// false and leaves out unchanged.
bool Natural::toBytes(std::size_t width, Bytes& out) const {
  if ((bitLength() + 7) / 8 > width) return false;
  out.assign(width, 0);
  for (std::size_t i = 0; i < width && i / 4 < limbs_.size(); ++i) {
    out[width - 1 - i] = static_cast<unsigned char>(limbs_[i / 4] >> (8 * (i % 4)));
  }
  return true;
}

// Zero has no bits and gives an empty result.
Bytes Natural::minimalBytes() const {
  Bytes out;
  toBytes((bitLength() + 7) / 8, out);
  return out;
}

std::size_t Natural::bitLength() const {
  if (limbs_.empty()) return 0;
  std::size_t bits = 32 * (limbs_.size() - 1);
  for (std::uint32_t top = limbs_.back(); top != 0; top >>= 1) ++bits;
  return bits;
}

bool Natural::bit(std::size_t index) const {
  return index / 32 < limbs_.size() && ((limbs_[index / 32] >> (index % 32)) & 1u) != 0;
}

Natural Natural::shiftedRight(std::size_t bits) const {
  Natural r;
  const std::size_t limbs = bits / 32, shift = bits % 32;
  if (limbs >= limbs_.size()) return r;
  r.limbs_.assign(limbs_.begin() + static_cast<std::ptrdiff_t>(limbs), limbs_.end());
  // A whole-limb shift must skip this: shifting a 32-bit value by 32 is undefined.
  if (shift != 0) {
    for (std::size_t i = 0; i < r.limbs_.size(); ++i) {
      const std::uint32_t next = i + 1 < r.limbs_.size() ? r.limbs_[i + 1] : 0;
      r.limbs_[i] = (r.limbs_[i] >> shift) | (next << (32 - shift));
    }
  }
  r.trim();
  return r;
}

// Restores the rule that the top limb is not zero and that zero has no limbs. compare and
// bitLength depend on it, so arithmetic that may leave high zeros ends with this.
void Natural::trim() {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

int compare(const Natural& a, const Natural& b) {
  if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
  for (std::size_t i = a.limbs_.size(); i-- > 0;) {
    if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
  }
  return 0;
}

Natural operator+(const Natural& a, const Natural& b) {
  Natural r;
  const std::size_t size = std::max(a.limbs_.size(), b.limbs_.size());
  r.limbs_.assign(size + 1, 0);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t sum = carry + (i < a.limbs_.size() ? a.limbs_[i] : 0) + (i < b.limbs_.size() ? b.limbs_[i] : 0);
    r.limbs_[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
  r.limbs_[size] = static_cast<std::uint32_t>(carry);
  r.trim();
  return r;
}

// Requires a >= b: the result has only a's limbs, and a borrow out of the top one is dropped.
Natural operator-(const Natural& a, const Natural& b) {
  Natural r;
  r.limbs_.assign(a.limbs_.size(), 0);
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
    std::int64_t difference = static_cast<std::int64_t>(a.limbs_[i]) - borrow -
                              static_cast<std::int64_t>(i < b.limbs_.size() ? b.limbs_[i] : 0);
    borrow = difference < 0 ? 1 : 0;
    if (difference < 0) difference += static_cast<std::int64_t>(kBase);
    r.limbs_[i] = static_cast<std::uint32_t>(difference);
  }
  r.trim();
  return r;
}

Natural operator*(const Natural& a, const Natural& b) {
  Natural r;
  if (a.isZero() || b.isZero()) return r;
  r.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
  for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
      // This cannot overflow: (2^32 - 1)^2 + 2(2^32 - 1) is exactly 2^64 - 1.
      const std::uint64_t t = static_cast<std::uint64_t>(a.limbs_[i]) * b.limbs_[j] + r.limbs_[i + j] + carry;
      r.limbs_[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    r.limbs_[i + b.limbs_.size()] = static_cast<std::uint32_t>(carry);
  }
  r.trim();
  return r;
}

// divide is Knuth's algorithm D (The Art of Computer Programming, 4.3.1), in
// the form of Hacker's Delight's divmnu.
void divide(const Natural& a, const Natural& b, Natural& quotient, Natural& remainder) {
  // The outputs are cleared before a and b are read, so they must be other objects than the
  // inputs. A zero divisor leaves both at zero.
  quotient = Natural();
  remainder = Natural();
  if (b.isZero()) return;
  if (compare(a, b) < 0) {
    remainder = a;
    return;
  }
  const std::size_t n = b.limbs_.size();
  const std::size_t m = a.limbs_.size() - n;
  quotient.limbs_.assign(m + 1, 0);
  // The general method looks at the divisor's top two limbs, so one limb gets plain long division.
  // rest stays below the divisor, so each quotient digit fits a limb.
  if (n == 1) {
    std::uint64_t rest = 0;
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
      const std::uint64_t current = (rest << 32) | a.limbs_[i];
      quotient.limbs_[i] = static_cast<std::uint32_t>(current / b.limbs_[0]);
      rest = current % b.limbs_[0];
    }
    quotient.trim();
    remainder = Natural(static_cast<std::uint32_t>(rest));
    return;
  }
  int shift = 0;
  // Shifts the divisor until its top bit is set, which keeps the quotient estimates close. Scaling
  // both numbers leaves the quotient as it was; the remainder is shifted back at the end. The loop
  // ends because the top limb is not zero.
  for (std::uint32_t top = b.limbs_.back(); (top & 0x80000000u) == 0; top <<= 1) ++shift;
  std::vector<std::uint32_t> v(n), u(a.limbs_.size() + 1);
  for (std::size_t i = n; i-- > 0;) {
    v[i] = (b.limbs_[i] << shift) | (shift != 0 && i > 0 ? b.limbs_[i - 1] >> (32 - shift) : 0);
  }
  u[a.limbs_.size()] = shift != 0 ? a.limbs_.back() >> (32 - shift) : 0;
  for (std::size_t i = a.limbs_.size(); i-- > 0;) {
    u[i] = (a.limbs_[i] << shift) | (shift != 0 && i > 0 ? a.limbs_[i - 1] >> (32 - shift) : 0);
  }
  for (std::size_t j = m + 1; j-- > 0;) {
    const std::uint64_t numerator = (static_cast<std::uint64_t>(u[j + n]) << 32) | u[j + n - 1];
    std::uint64_t qhat = numerator / v[n - 1];
    std::uint64_t rhat = numerator % v[n - 1];
    // Lowers the estimate by testing it against the divisor's second limb. Once rhat reaches 2^32
    // the test cannot hold any more, and rhat << 32 would overflow.
    while (qhat >= kBase || qhat * v[n - 2] > ((rhat << 32) | u[j + n - 2])) {
      --qhat;
      rhat += v[n - 1];
      if (rhat >= kBase) break;
    }
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t product = qhat * v[i];
      const std::int64_t t = static_cast<std::int64_t>(u[i + j]) - borrow - static_cast<std::int64_t>(product & 0xFFFFFFFFu);
      u[i + j] = static_cast<std::uint32_t>(t);
      // t >> 32 is negative when the limb went below zero, so subtracting it raises the borrow: 1
      // - 3 = -2 stores 0xFFFFFFFE and borrows one more.
      borrow = static_cast<std::int64_t>(product >> 32) - (t >> 32);
    }
    const std::int64_t t = static_cast<std::int64_t>(u[j + n]) - borrow;
    u[j + n] = static_cast<std::uint32_t>(t);
    quotient.limbs_[j] = static_cast<std::uint32_t>(qhat);
    if (t < 0) {  // qhat was one too large: add the divisor back
      --quotient.limbs_[j];
      std::uint64_t carry = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t sum = static_cast<std::uint64_t>(u[i + j]) + v[i] + carry;
        u[i + j] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
      }
      // The carry out of this limb cancels the earlier borrow and is dropped.
      u[j + n] = static_cast<std::uint32_t>(u[j + n] + carry);
    }
  }
  quotient.trim();
  remainder.limbs_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    remainder.limbs_[i] = (u[i] >> shift) | (shift != 0 ? u[i + 1] << (32 - shift) : 0);
  }
  remainder.trim();
}

Natural mod(const Natural& a, const Natural& m) {
  Natural quotient, remainder;
  divide(a, m, quotient, remainder);
  return remainder;
}

Natural mulMod(const Natural& a, const Natural& b, const Natural& m) { return mod(a * b, m); }

Natural powMod(const Natural& base, const Natural& exponent, const Natural& m) {
  // Reduced so that m = 1 gives 0. The exponent is then read from its top bit, squaring at each
  // bit and multiplying at each 1: for 5, binary 101, result goes b, b^2, b^5.
  Natural result = mod(Natural(1), m);
  const Natural b = mod(base, m);
  for (std::size_t i = exponent.bitLength(); i-- > 0;) {
    result = mulMod(result, result, m);
    if (exponent.bit(i)) result = mulMod(result, b, m);
  }
  return result;
}

// Euclid's algorithm; when a is the smaller, the first round just swaps them: (12, 18), (18, 12),
// (12, 6), (6, 0) gives 6.
Natural gcd(Natural a, Natural b) {
  while (!b.isZero()) {
    Natural rest = mod(a, b);
    a = std::move(b);
    b = std::move(rest);
  }
  return a;
}

bool publicPoint(Curve curve, const Bytes& d, Bytes& x, Bytes& y) {
  const CurveParameters& c = parameters(curve);
  const Field f{c.p};
  // Multiples of the order lead to infinity, so d may be reduced first, and a zero here has no
  // affine point.
  const Natural k = mod(Natural::fromBytes(d), c.n);
  if (k.isZero()) return false;
  // Starts at infinity, z being zero. For k = 5 the loop gives G, 2G, then 4G + G.
  Point q;
  for (std::size_t i = k.bitLength(); i-- > 0;) {
    q = doubled(f, q);
    if (k.bit(i)) q = plusAffine(f, q, c.gx, c.gy);
  }
  if (q.z.isZero()) return false;
  // z^-1 = z^(p-2), p prime.
  const Natural zInverse = powMod(q.z, c.p - Natural(2), c.p);
  const Natural zz = f.mul(zInverse, zInverse);
  const std::size_t size = curveSize(curve);
  return f.mul(q.x, zz).toBytes(size, x) && f.mul(q.y, f.mul(zz, zInverse)).toBytes(size, y);
}

bool completeRsaKey(RsaKey& key) {
  const Natural n = Natural::fromBytes(key.n), e = Natural::fromBytes(key.e), d = Natural::fromBytes(key.d);
  // With e and d at least 1, the subtraction of 1 from e d below cannot go under zero.
  if (n.isZero() || e.isZero() || d.isZero()) return false;
  Natural p, q;
  if (key.p.empty() || key.q.empty()) {
    // As host_crypto_openssl.cpp: e d - 1 = 2^t r, r odd; a square root of 1
    // other than +-1 among g^r, g^2r, ... shares a prime with n.
    const Natural k = e * d - Natural(1);
    // A zero k has no set bit, so the scan for t would never end.
    if (k.isZero() || k.isOdd()) return false;
    std::size_t t = 0;
    while (!k.bit(t)) ++t;
    // As host_crypto_openssl.cpp: more factors of 2 than that are no key's.
    if (t > 128) return false;
    const Natural r = k.shiftedRight(t), nMinusOne = n - Natural(1);
    static const std::uint32_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71};
    bool found = false;
    for (std::uint32_t witness : kBases) {
      if (base::stopRequested()) return false;
      Natural g = powMod(Natural(witness), r, n);
      // From 1 or -1 the squares that follow are all 1 and tell nothing about the primes, so the
      // next base is tried.
      if (g.isOne() || g == nMinusOne) continue;
      for (std::size_t i = 0; i < t && !found; ++i) {
        const Natural square = mulMod(g, g, n);
        // g is neither 1 nor -1 here, so n divides (g - 1)(g + 1) but neither factor alone. For n
        // = 33, e = 3, d = 7, k = 20 gives r = 5; base 5 gives g = 23, 23^2 mod 33 = 1, and
        // gcd(22, 33) = 11.
        if (square.isOne()) {
          p = gcd(g - Natural(1), n);
          found = true;
        } else if (square == nMinusOne) {
          break;
        } else {
          g = square;
        }
      }
      if (found) break;
    }
    if (!found) return false;
    Natural rest;
    divide(n, p, q, rest);
    if (!rest.isZero() || p.isOne() || q.isOne()) return false;
    if (compare(p, q) < 0) std::swap(p, q);
    key.p = p.minimalBytes();
    key.q = q.minimalBytes();
    // CRT values that came with the key may belong to the primes in the other order, so they are
    // all derived again.
    key.dp.clear();
    key.dq.clear();
    key.qinv.clear();
  } else {
    p = Natural::fromBytes(key.p);
    q = Natural::fromBytes(key.q);
  }
  if (!key.dp.empty() && !key.dq.empty() && !key.qinv.empty()) return true;
  // Keeps p - 2 and the two subtractions of one from going below zero.
  if (compare(p, Natural(2)) < 0 || compare(q, Natural(2)) < 0) return false;
  const Natural one(1);
  // q^-1 mod p = q^(p-2) mod p for the prime p; a q that shares p has none.
  const Natural qinv = powMod(q, p - Natural(2), p);
  // Proves the inverse, since the power is one only under the conditions above; a composite p is
  // generally caught here too.
  if (!mulMod(qinv, q, p).isOne()) return false;
  // For p = 11, q = 3, d = 7 these are 7 mod 10 = 7 and 7 mod 2 = 1, with qinv = 4 since 3 * 4 =
  // 12 is 1 modulo 11.
  key.dp = mod(d, p - one).minimalBytes();
  key.dq = mod(d, q - one).minimalBytes();
  key.qinv = qinv.minimalBytes();
  return true;
}

}  // namespace vectors::portable
