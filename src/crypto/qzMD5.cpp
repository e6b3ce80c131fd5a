/*
 * Computes MD5 digests of memory buffers, strings and files and returns them as 32 uppercase hex
 * characters. Each call builds a fresh Md5Context and feeds bytes through Update, which buffers
 * partial 64-byte blocks and hands whole ones to Transform. Final then pads, appends the bit
 * length and emits the state words low byte first, and ToHex formats the 16 bytes. Every public
 * entry point except MD5SelfTest first calls RequireSelfTest, whose verdict on the empty-input
 * digest is computed once, at load time through gLoadTimeSelfTest, and shared by later calls.
 * Contexts wipe themselves when destroyed, and the file path also zeroes its read buffer.
 */
#include "qzMD5.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "CodePage.h"
#include "Exceptions.h"
#include "FileIo.h"

namespace {

// Expected uppercase hex digest of zero input bytes, compared against DigestOf("", 0); it must use
// the same uppercase alphabet as ToHex or the comparison fails.
constexpr char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";
// Size of the heap buffer GetMD5FromFile reads into, and the byte count each read() asks for.
constexpr std::size_t kWorkBufferSize = 16384;

// Rotate left; every caller passes s between 4 and 23, so neither shift is by 0 or 32, which would
// be undefined for a 32-bit value.
inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Reads four bytes as a little-endian word with no alignment requirement: one memcpy on
// little-endian hosts, byte assembly elsewhere, with the same result on both.
inline std::uint32_t Load32LE(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
#else
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
#endif
}

// One RFC 1321 context: four state words, the message length in bits, and the partial block.
struct Md5Context {
  // Chaining words a, b, c, d; Transform adds each block's result onto them, so they hold the
  // digest once Final has run.
  std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  // Message length in bits, modulo 2^64; (bitCount >> 3) & 63 gives how many bytes are waiting in
  // block.
  std::uint64_t bitCount = 0;
  // Partial block of 0 to 63 bytes not yet passed to Transform.
  unsigned char block[64] = {};

  // Volatile byte writes keep the compiler from dropping the wipe as a dead store; the loop spans
  // sizeof(*this), so state, bitCount and block are all cleared.
  ~Md5Context() {
    // The context holds message bytes: wipe it when the digest is done.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(this);
    for (std::size_t i = 0; i < sizeof(*this); ++i) p[i] = 0;
  }

  void Transform(const unsigned char* data, std::size_t blocks);
  void Update(const unsigned char* data, std::size_t len);
  void Final(unsigned char digest[16]);
};

#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = Rotl(a, s) + b

// Round 2 with G split into two disjoint terms that can be added independently, which shortens
// the dependency chain on b.
#define MD5_STEP_G(a, b, c, d, x, t, s)           \
  a += (x) + (t) + (~(d) & (c));                 \
  a += (d) & (b);                                \
  a = Rotl(a, s) + b

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Processes `blocks` consecutive 64-byte blocks from data, keeping the state in locals and writing
// it back once at the end; data must hold blocks * 64 readable bytes.
void Md5Context::Transform(const unsigned char* data, std::size_t blocks) {
  std::uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  for (; blocks; --blocks, data += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load32LE(data + 4 * i);
    std::uint32_t a = a0, b = b0, c = c0, d = d0;

    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

    // Round 2 takes word (5i + 1) mod 16 for step i: 1, 6, 11, 0, 5 and so on.
    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562u, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340u, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51u, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aau, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105du, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453u, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681u, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6u, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6u, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87u, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14edu, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905u, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8u, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9u, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8au, 20);

    // Round 3 takes word (3i + 5) mod 16: 5, 8, 11, 14, 1 and so on.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

    // Round 4 takes word 7i mod 16: 0, 7, 14, 5 and so on.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

    // Feed-forward: the round results are added to the block's starting state, so each block
    // chains onto the one before.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
}

// Example: with 60 bytes buffered and len 70, 4 bytes complete the block and it is transformed; 66
// remain, one block is transformed straight from data, and the last 2 go to block[0..1].
void Md5Context::Update(const unsigned char* data, std::size_t len) {
  // Measured before bitCount grows, so this is the fill level left by earlier calls.
  std::size_t have = static_cast<std::size_t>((bitCount >> 3) & 63);
  bitCount += static_cast<std::uint64_t>(len) << 3;
  if (have) {
    std::size_t take = 64 - have;
    // Too few bytes to complete the block: append them and wait for more.
    if (len < take) {
      std::memcpy(block + have, data, len);
      return;
    }
    std::memcpy(block + have, data, take);
    Transform(block, 1);
    data += take;
    len -= take;
  }
  // Whole blocks are transformed straight from the caller's buffer, with no copy.
  if (len >= 64) {
    Transform(data, len / 64);
    data += len / 64 * 64;
    len %= 64;
  }
  // The remainder, under 64 bytes, starts a new partial block at offset 0.
  if (len) std::memcpy(block, data, len);
}

// The padding goes through Update, which changes bitCount and block, so a context yields one
// digest; every caller here calls Final once.
void Md5Context::Final(unsigned char digest[16]) {
  // Padding: 0x80, zeros up to 56 mod 64, then the bit count as a little-endian 64-bit number.
  unsigned char lengthBytes[8];
  // Length captured before padding, because the Update calls below add to bitCount.
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<unsigned char>(bitCount >> (8 * i));
  static const unsigned char kPad[64] = {0x80};
  std::size_t have = static_cast<std::size_t>((bitCount >> 3) & 63);
  // Pad so the buffered count reaches 56 mod 64: have 0 gives 56 bytes, have 56 gives 64 bytes,
  // then 8 length bytes end on a block boundary; only the first pad byte is 0x80.
  Update(kPad, have < 56 ? 56 - have : 120 - have);
  Update(lengthBytes, 8);
  // Each state word is written low byte first.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state[i] >> (8 * j));
}

// High nibble first for each byte, uppercase, 32 characters in total.
AnsiString ToHex(const unsigned char digest[16]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  AnsiString out(32, '\0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// len 0 with a null pointer copies nothing; ctx wipes itself when the function returns.
AnsiString DigestOf(const void* data, std::size_t len) {
  Md5Context ctx;
  ctx.Update(static_cast<const unsigned char*>(data), len);
  unsigned char digest[16];
  ctx.Final(digest);
  return ToHex(digest);
}

// The self test runs once; its verdict is kept for the life of the process.
bool SelfTestPassed() {
  // Function-local static, so the test runs only on the first call, whether from gLoadTimeSelfTest
  // or a caller.
  static const bool passed = DigestOf("", 0) == kEmptyDigest;
  return passed;
}

void RequireSelfTest() {
  if (!SelfTestPassed()) throw Exception(u"MD5 self test failed");
}

// Runs the self test when the library is loaded. It records the verdict only: the host process
// is never aborted; the export's entry point asks LoadSelfTestMessage().
const bool gLoadTimeSelfTest = SelfTestPassed();

}  // namespace

// Recomputes the check on every call instead of reading the cached verdict.
bool TqzMD5::MD5SelfTest() { return DigestOf("", 0) == kEmptyDigest; }

UnicodeString TqzMD5::LoadSelfTestMessage() {
  (void)gLoadTimeSelfTest;
  return SelfTestPassed() ? UnicodeString() : UnicodeString(u"MD5 self test failed!");
}

AnsiString TqzMD5::GetMD5(const void* Buffer, std::int64_t BufSize) {
  RequireSelfTest();
  // Negative sizes are rejected before the cast to size_t, which would turn -1 into a huge length;
  // a null Buffer is allowed only with size 0.
  if (BufSize < 0) throw Exception(u"MD5: negative buffer size");
  if (BufSize > 0 && Buffer == nullptr) throw Exception(u"MD5: no buffer");
  return DigestOf(Buffer, static_cast<std::size_t>(BufSize));
}

AnsiString TqzMD5::GetMD5FromString(std::string_view Text) {
  RequireSelfTest();
  // Hashes the bytes exactly as given, with no code-page conversion; an empty view yields
  // kEmptyDigest.
  return DigestOf(Text.data(), Text.size());
}

AnsiString TqzMD5::GetMD5FromFile(const UnicodeString& FileName, std::uint16_t /*AccessMode*/) {
  RequireSelfTest();
  // "\" separates folders as in every other file tool.
  UnicodeString native = FileName;
  // Backslashes become slashes before UTF-8 conversion so stat and the reader see POSIX
  // separators.
  std::replace(native.begin(), native.end(), u'\\', u'/');
  const std::string path = platform::WideToUtf8(native);
  struct stat st {};
  // Any stat failure is reported as not found.
  if (::stat(path.c_str(), &st) != 0) throw Exception(u"file " + FileName + u" not found");
  // A directory passes stat but is rejected as unreadable.
  if (S_ISDIR(st.st_mode)) throw Exception(u"file " + FileName + u" could not be read");
  // Never waits on a lock, and never sums half a write in place (FileIo.h): the file is read as it
  // lies, in pieces, and summed again where it changed meanwhile.
  auto buffer = std::make_unique<unsigned char[]>(kWorkBufferSize);
  Md5Context ctx;
  // ctx is reset at the start of the callback, so if ReadCompleteFileWith invokes it again the sum
  // starts from byte 0; the discarded context wipes itself. The callback returns 0 at end of file
  // or the failing errno.
  const int err = platform::ReadCompleteFileWith(path, [&](int fd) {
    ctx = Md5Context();
    for (;;) {
      const ssize_t got = ::read(fd, buffer.get(), kWorkBufferSize);
      if (got < 0) {
        // An interrupted read is retried instead of failing the digest.
        if (errno == EINTR) continue;
        return errno;
      }
      if (got == 0) return 0;
      ctx.Update(buffer.get(), static_cast<std::size_t>(got));
    }
  });
  if (err) throw Exception(u"file " + FileName + u" could not be read");
  // Clears file bytes from the read buffer before it is freed.
  std::memset(buffer.get(), 0, kWorkBufferSize);
  unsigned char digest[16];
  ctx.Final(digest);
  return ToHex(digest);
}
