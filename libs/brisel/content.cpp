/*
 * Hashes memory or a file with SHA-256 or SHA-512 by passing the bytes through ShaState, a
 * buffering template that takes its compression function as a parameter. A computation starts from
 * an initial chaining value, accepts input through update in pieces of any size, and ends with a
 * single finish, which pads and emits the digest. For SHA-256, transform256 chooses on each call
 * between a portable loop and one built on the x86 SHA instructions. Both read and leave the
 * chaining words in the same order, so they can be mixed within one stream.
 */
#include "brisel/content.h"

#include "brisel/platform.h"
#include "brisel/text.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace brisel::content {
namespace {

// The order matters twice: the portable loop indexes by round, and the SHA-instruction path loads
// four neighbours at a time from round_constants + 4 * group.
constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The upper halves of the first 64 entries equal the SHA-256 table above, a quick check after an
// edit: 0x428a2f98d728ae22 begins with 0x428a2f98.
constexpr std::uint64_t round_constants_512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// n must lie between 1 and 31, because zero would make the second shift 32 wide, which is
// undefined. The callers pass constants from 2 to 25.
inline std::uint32_t rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint64_t rotr64(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The shifted bytes are widened first: a bare uint8_t promotes to signed int, and 0x80 or more
// moved up by 24 would reach the sign bit. Bytes 61 62 63 80 load as 0x61626380 whatever the host
// byte order, and p needs no alignment.
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  return std::uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Keeps just the last sixteen schedule words in a ring instead of expanding all 64 up front. data
// must hold blocks * 64 readable bytes; zero blocks leaves chaining unchanged.
void transform_portable(std::uint32_t chaining[8], const std::uint8_t* data, std::size_t blocks) {
  while (blocks--) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    std::uint32_t a = chaining[0], b = chaining[1], c = chaining[2], d = chaining[3];
    std::uint32_t e = chaining[4], f = chaining[5], g = chaining[6], h = chaining[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t wi;
      if (i < 16) {
        wi = w[i];
      } else {
        const std::uint32_t w15 = w[(i - 15) & 15];
        const std::uint32_t w2 = w[(i - 2) & 15];
        const std::uint32_t s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
        const std::uint32_t s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
        // The slot still holds the word from sixteen rounds ago, so += supplies that term and
        // overwrites it in one step. At i = 16, slot 0 holds word 0 and gains s0 of word 1, word 9
        // and s1 of word 14.
        wi = w[i & 15] += s0 + w[(i - 7) & 15] + s1;
      }
      const std::uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) +
                               ((e & f) ^ (~e & g)) + round_constants[i] + wi;
      const std::uint32_t t2 =
          (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from h down to a so that each assignment reads a value not yet overwritten;
      // e must take the old d before d takes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the rounds' result to the value the block started from chains the blocks together;
    // the next block starts from these sums.
    chaining[0] += a;
    chaining[1] += b;
    chaining[2] += c;
    chaining[3] += d;
    chaining[4] += e;
    chaining[5] += f;
    chaining[6] += g;
    chaining[7] += h;
    data += 64;
  }
}

#if defined(__x86_64__)
// The SHA extensions keep the state as the lanes ABEF and CDGH and run two rounds per
// instruction; the message schedule advances four words per sha256msg1/msg2 pair.
__attribute__((target("sha,sse4.1,ssse3"))) void transform_sha_ni(std::uint32_t chaining[8],
                                                                   const std::uint8_t* data,
                                                                   std::size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, turning big-endian message words into native ones;
  // the lane order stays as loaded.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chaining));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chaining + 4));
  // Register names list lanes from high to low, so memory order a, b, c, d loads as dcba. The two
  // shuffles give cdab and efgh, from which the align and the blend pick the pairs ab+ef and
  // cd+gh.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  while (blocks--) {
    const __m128i abef_saved = abef;
    const __m128i cdgh_saved = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
    for (int group = 0; group < 16; ++group) {
      __m128i message = _mm_add_epi32(
          w[group & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * group)));
      // The instruction returns the new ABEF, while the old ABEF becomes the new CDGH. The first
      // call therefore leaves the roles of the two variables swapped, and the second call swaps
      // them back before the group ends.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      // The round instruction reads just the two low lanes of message, so the upper two words are
      // moved down for the second pair of rounds.
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
      // Words 16 to 63 fill twelve groups. Group 11 produces words 60 to 63, which group 15
      // consumes, so later groups have nothing left to prepare.
      if (group < 12) {
        // Words 4(group+4).. from the previous sixteen.
        const __m128i w_minus_7 = _mm_alignr_epi8(w[(group + 3) & 3], w[(group + 2) & 3], 4);
        // For group 0 this sums words 0-3, s0 of words 1-4 and words 9-12. The s1 terms are left
        // to sha256msg2, because words 18 and 19 depend on words 16 and 17, which that instruction
        // computes itself.
        const __m128i partial =
            _mm_add_epi32(_mm_sha256msg1_epu32(w[group & 3], w[(group + 1) & 3]), w_minus_7);
        w[group & 3] = _mm_sha256msg2_epu32(partial, w[(group + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
    data += 64;
  }

  // Undoes the lane arrangement so that chaining again holds a to h in memory order, as finish and
  // the portable loop expect.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chaining), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chaining + 4), hgfe);
}

// SSSE3 and SSE4.1 are checked along with SHA because transform_sha_ni also uses byte shuffles,
// aligns and blends. An unsupported cpuid leaf counts as no support.
bool cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  // This query overwrites ecx, so the leaf 1 flags have to be extracted before it.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}
#endif

bool hardware_available() {
#if defined(__x86_64__)
  // The processor is queried once, on the first call; initialisation of a local static is
  // thread-safe.
  static const bool available = cpu_has_sha_extensions();
  return available;
#else
  return false;
#endif
}

// Relaxed access is enough, since the flag guards no other data and both paths give the same
// result. Setting it to true has no effect where the extensions are absent.
std::atomic<bool> use_hardware{true};

void transform256(std::uint32_t chaining[8], const std::uint8_t* data, std::size_t blocks) {
#if defined(__x86_64__)
  if (hardware_available() && use_hardware.load(std::memory_order_relaxed)) {
    transform_sha_ni(chaining, data, blocks);
    return;
  }
#endif
  transform_portable(chaining, data, blocks);
}

// Same scheme as the portable SHA-256 loop with 64-bit words, 128-byte blocks and 80 rounds, but
// the whole schedule is expanded first, taking 640 bytes of stack per block.
void transform512(std::uint64_t chaining[8], const std::uint8_t* data, std::size_t blocks) {
  while (blocks--) {
    std::uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be64(data + 8 * i);
    for (int i = 16; i < 80; ++i) {
      const std::uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
      const std::uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint64_t a = chaining[0], b = chaining[1], c = chaining[2], d = chaining[3];
    std::uint64_t e = chaining[4], f = chaining[5], g = chaining[6], h = chaining[7];
    for (int i = 0; i < 80; ++i) {
      const std::uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) +
                               ((e & f) ^ (~e & g)) + round_constants_512[i] + w[i];
      const std::uint64_t t2 =
          (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const std::uint64_t worked[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) chaining[i] += worked[i];
    data += 128;
  }
}

// One streaming computation; Word is the chaining word, BlockSize the block length in bytes.
template <typename Word, std::size_t BlockSize, void (*Transform)(Word*, const std::uint8_t*,
                                                                  std::size_t)>
struct ShaState {
  Word chaining[8];
  std::uint8_t block[BlockSize];
  // Below BlockSize whenever update returns; a filled block is compressed at once.
  std::size_t buffered = 0;
  // Counts all input, including bytes already compressed, because the padding encodes the full
  // message length.
  std::uint64_t total_bytes = 0;

  explicit ShaState(const Word (&initial)[8]) { std::memcpy(chaining, initial, sizeof chaining); }

  // Tops up a partial block, compresses whole blocks straight from the input, then keeps the tail.
  // With 64-byte blocks, 10 bytes buffered and 150 arriving, 54 complete the first block, 64 are
  // compressed in place and 32 are kept.
  void update(const std::uint8_t* data, std::size_t size) {
    total_bytes += size;
    if (buffered != 0) {
      const std::size_t take = std::min(size, BlockSize - buffered);
      std::memcpy(block + buffered, data, take);
      buffered += take;
      data += take;
      size -= take;
      // Leaving here matters: size is now zero, and the final assignment to buffered would discard
      // the bytes just stored.
      if (buffered < BlockSize) return;
      Transform(chaining, block, 1);
      buffered = 0;
    }
    // Whole blocks are compressed in place.
    const std::size_t blocks = size / BlockSize;
    if (blocks != 0) Transform(chaining, data, blocks);
    data += blocks * BlockSize;
    size -= blocks * BlockSize;
    // The test also avoids calling memcpy for an empty span, whose data pointer may be null.
    if (size != 0) std::memcpy(block, data, size);
    buffered = size;
  }

  // Pads inside the block buffer and changes chaining, so the state is spent afterwards.
  // DigestSize must be eight words, 32 or 64 bytes, because the loop below writes all eight.
  template <std::size_t DigestSize>
  std::array<std::uint8_t, DigestSize> finish() {
    constexpr std::size_t length_offset = BlockSize - 8;
    // SHA-512's 128-bit length field: its upper half stays zero.
    constexpr std::size_t limit = BlockSize == 64 ? 56 : 112;
    const std::uint64_t bits = total_bytes * 8;
    // There is room for the marker byte, since buffered is below BlockSize here.
    block[buffered++] = 0x80;
    // If the marker leaves too little space for the length field, the length goes into an extra
    // block. For SHA-256, 55 message bytes make 56 with the marker and fit in one block, while 56
    // make 57 and need a second.
    if (buffered > limit) {
      std::memset(block + buffered, 0, BlockSize - buffered);
      Transform(chaining, block, 1);
      buffered = 0;
    }
    // For SHA-512 the zeros run to offset 120 and so cover the upper half of the length field at
    // 112 to 119.
    std::memset(block + buffered, 0, length_offset - buffered);
    store_be64(block + length_offset, bits);
    Transform(chaining, block, 1);
    std::array<std::uint8_t, DigestSize> digest{};
    for (std::size_t i = 0; i < 8; ++i) {
      if constexpr (sizeof(Word) == 4) {
        store_be32(digest.data() + 4 * i, chaining[i]);
      } else {
        store_be64(digest.data() + 8 * i, chaining[i]);
      }
    }
    return digest;
  }
};

// These are the upper halves of the kInitial512 words, in the same order.
constexpr std::uint32_t kInitial256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr std::uint64_t kInitial512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b,
                                          0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                          0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                          0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

using Sha256State = ShaState<std::uint32_t, 64, transform256>;
using Sha512State = ShaState<std::uint64_t, 128, transform512>;

// Streams the file through State in fixed-size chunks, so memory use doesn't grow with the file.
// The algorithm name is used just for error messages.
template <typename State, std::size_t DigestSize, typename Word>
std::optional<std::array<std::uint8_t, DigestSize>> digest_file(const std::filesystem::path& path,
                                                                const Word (&initial)[8],
                                                                const char* algorithm,
                                                                std::string& error) {
  // Only a regular file, opened without waiting: a pipe or a device is refused, never read.
  platform::ReadFailure failure;
  const int fd = platform::open_regular_file(path, failure);
  if (fd < 0) {
    error = std::string("cannot open file for ") + algorithm + ": " + path.string();
    return std::nullopt;
  }
  State state(initial);
  std::vector<char> chunk(65536);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    // An interrupted read delivered no data, so repeating it neither skips nor doubles bytes.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      error = std::string("cannot read file for ") + algorithm + ": " + path.string();
      return std::nullopt;
    }
    // Zero means end of file. Short reads need no special care because update accepts pieces of
    // any length.
    if (got == 0) break;
    state.update(reinterpret_cast<const std::uint8_t*>(chunk.data()), static_cast<std::size_t>(got));
  }
  ::close(fd);
  error.clear();
  return state.template finish<DigestSize>();
}

}  // namespace

// An empty span is valid: finish still compresses one block of padding and yields the digest of
// the empty message.
Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256State state(kInitial256);
  state.update(bytes.data(), bytes.size());
  return state.finish<32>();
}

Sha512Digest sha512(std::span<const std::uint8_t> bytes) {
  Sha512State state(kInitial512);
  state.update(bytes.data(), bytes.size());
  return state.finish<64>();
}

std::optional<Sha256Digest> sha256_file(const std::filesystem::path& path, std::string& error) {
  return digest_file<Sha256State, 32>(path, kInitial256, "SHA-256", error);
}

std::optional<Sha512Digest> sha512_file(const std::filesystem::path& path, std::string& error) {
  return digest_file<Sha512State, 64>(path, kInitial512, "SHA-512", error);
}

std::string sha256_hex(const Sha256Digest& digest) { return text::hex(digest); }
std::string sha512_hex(const Sha512Digest& digest) { return text::hex(digest); }

namespace detail {
bool sha256_hardware_available() { return hardware_available(); }
// Takes effect from the next transform256 call, even for a computation already under way in
// another thread.
void sha256_use_hardware(bool enabled) { use_hardware.store(enabled, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace brisel::content
