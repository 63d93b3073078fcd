#include "tovik/pytorch/checksum.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CHECKSUM_X86 1
#endif

namespace checksum {
namespace {

constexpr uint32_t kReflectedPoly = 0xedb88320u;

// The CRC register of `c` after `n` bytes, one table step per byte (T[0]) or
// per eight bytes (T[k]: a byte followed by k zero bytes).
struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kReflectedPoly : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

uint32_t by_table(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = tables().t;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= c;
    c = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^ t[4][(w >> 24) & 0xff] ^
        t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^ t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
  }
#endif
  for (; n; ++p, --n) c = t[0][(c ^ *p) & 0xff] ^ (c >> 8);
  return c;
}

#ifdef CHECKSUM_X86

// x^n modulo the polynomial, bit-reflected and shifted left by one: the
// constant that folds a 64-bit half of a block over n - 32 (or n + 32) bits.
constexpr uint64_t fold_constant(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r >> 32) r ^= 0x104c11db7ull;
  }
  uint64_t reflected = 0;
  for (int i = 0; i < 32; ++i)
    if (r >> i & 1) reflected |= 1ull << (31 - i);
  return reflected << 1;
}

// Folding distances: 128 bytes (eight 16-byte lanes) and 16 bytes (one lane).
constexpr long long kFar0 = fold_constant(1024 + 32), kFar1 = fold_constant(1024 - 32);
constexpr long long kNear0 = fold_constant(128 + 32), kNear1 = fold_constant(128 - 32);
constexpr long long kTo32 = fold_constant(64);
// Barrett reduction: the reflected polynomial with its x^32 term, and
// floor(x^64 / polynomial) reflected.
constexpr long long kPoly33 = 0x1db710641ll, kMu = 0x1f7011641ll;

#define CHECKSUM_TARGET __attribute__((target("pclmul,sse4.1")))
#define CHECKSUM_TARGET_WIDE __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

CHECKSUM_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

CHECKSUM_TARGET inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Eight lanes 16 bytes apart, folded into one, then the 16-byte blocks left in
// `p[0, n)` (n a multiple of 16), reduced to the 32-bit register.
CHECKSUM_TARGET uint32_t finish(const __m128i (&x)[8], const uint8_t* p, size_t n) {
  const __m128i near = _mm_set_epi64x(kNear1, kNear0);
  __m128i a = x[0];
  for (int i = 1; i < 8; ++i) a = fold(a, near, x[i]);
  for (; n >= 16; p += 16, n -= 16) a = fold(a, near, load(p));

  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  a = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, near, 0x10));  // to 64 bits
  __m128i b = _mm_srli_si128(a, 4);
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), _mm_set_epi64x(0, kTo32), 0x00), b);
  const __m128i poly = _mm_set_epi64x(kMu, kPoly33);
  b = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), poly, 0x10), low32);
  a = _mm_xor_si128(a, _mm_clmulepi64_si128(b, poly, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(a, 1));
}

// `n` >= 128, a multiple of 16: 128 bytes per step in eight 16-byte lanes.
CHECKSUM_TARGET uint32_t fold_narrow(uint32_t c, const uint8_t* p, size_t n) {
  const __m128i far = _mm_set_epi64x(kFar1, kFar0);
  __m128i x[8];
  for (int i = 0; i < 8; ++i) x[i] = load(p + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(c)));
  for (p += 128, n -= 128; n >= 128; p += 128, n -= 128)
    for (int i = 0; i < 8; ++i) x[i] = fold(x[i], far, load(p + 16 * i));
  return finish(x, p, n);
}

CHECKSUM_TARGET_WIDE inline __m256i load_y(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The same eight lanes, two to a 256-bit register.
CHECKSUM_TARGET_WIDE uint32_t fold_wide(uint32_t c, const uint8_t* p, size_t n) {
  const __m256i far = _mm256_set_epi64x(kFar1, kFar0, kFar1, kFar0);
  __m256i y[4];
  for (int i = 0; i < 4; ++i) y[i] = load_y(p + 32 * i);
  y[0] = _mm256_xor_si256(y[0], _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(c)));
  for (p += 128, n -= 128; n >= 128; p += 128, n -= 128)
    for (int i = 0; i < 4; ++i)
      y[i] = _mm256_xor_si256(
          _mm256_xor_si256(_mm256_clmulepi64_epi128(y[i], far, 0x00), _mm256_clmulepi64_epi128(y[i], far, 0x11)),
          load_y(p + 32 * i));
  __m128i x[8];
  for (int i = 0; i < 4; ++i) {
    x[2 * i] = _mm256_castsi256_si128(y[i]);
    x[2 * i + 1] = _mm256_extracti128_si256(y[i], 1);
  }
  return finish(x, p, n);
}

using Fold = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Fold pick() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2")) return fold_wide;
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) return fold_narrow;
  return nullptr;
}

const Fold g_fold = pick();

#endif  // CHECKSUM_X86

// a * b modulo the polynomial, both reflected.
uint32_t multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m; m >>= 1) {
    if (a & m) product ^= b;
    b = b & 1 ? (b >> 1) ^ kReflectedPoly : b >> 1;
  }
  return product;
}

// x^(8 * n) modulo the polynomial, reflected: the shift of a CRC over n bytes.
uint32_t shift_of(uint64_t n) {
  uint32_t power = 1u << 31;      // x^0
  uint32_t square = 1u << 23;     // x^8, then x^16, x^32, ...
  for (; n; n >>= 1, square = multiply(square, square))
    if (n & 1) power = multiply(square, power);
  return power;
}

}  // namespace

uint32_t crc32(uint32_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
#ifdef CHECKSUM_X86
  if (g_fold && n >= 256) {
    size_t bulk = n & ~static_cast<size_t>(15);
    c = g_fold(c, p, bulk);
    p += bulk;
    n -= bulk;
  }
#endif
  return ~by_table(c, p, n);
}

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  return multiply(shift_of(length_b), crc_a) ^ crc_b;
}

}  // namespace checksum
