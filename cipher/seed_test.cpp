// Tests for the SEED cipher module: RFC 4269 known answers, the in-place
// buffer routines (ECB over whole blocks, XOR count over the tail), and
// round-key wiping.  Uses only GoogleTest and the module itself.

#include "seed.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

SeedRoundKeys Schedule(const Bytes& key) {
  SeedRoundKeys rk;
  SeedKeySchedule(&rk, key.data());
  return rk;
}

const Bytes kKey = FromHex("4706480851e61be85d74bfb3fd956185");

// Reference for the buffer routines built only from the single-block
// functions: each whole block on its own, then tail byte i XORed with r - i.
Bytes BlockByBlock(const SeedRoundKeys& rk, Bytes data, bool encrypt) {
  size_t p = 0;
  for (; data.size() - p >= 16; p += 16) {
    if (encrypt) {
      SeedEncryptBlock(data.data() + p, &rk);
    } else {
      SeedDecryptBlock(data.data() + p, &rk);
    }
  }
  const size_t r = data.size() - p;
  for (size_t i = 0; i < r; ++i) data[p + i] ^= static_cast<uint8_t>(r - i);
  return data;
}

// `size` bytes that end where an inaccessible page begins, so that touching
// the byte after them stops the program.
class BytesBeforeNoAccessPage {
 public:
  explicit BytesBeforeNoAccessPage(size_t size) {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    const size_t dataPages = (size + page_ - 1) / page_ + 1;  // at least one byte before the data
    mapped_ = (dataPages + 1) * page_;
#ifdef _WIN32
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ != nullptr && !VirtualProtect(base_ + dataPages * page_, page_, PAGE_NOACCESS, &old)) {
      VirtualFree(base_, 0, MEM_RELEASE);
      base_ = nullptr;
    }
#else
    void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
    if (base_ != nullptr && mprotect(base_ + dataPages * page_, page_, PROT_NONE) != 0) {
      munmap(base_, mapped_);
      base_ = nullptr;
    }
#endif
    if (base_ != nullptr) data_ = base_ + dataPages * page_ - size;
  }
  ~BytesBeforeNoAccessPage() {
    if (base_ == nullptr) return;
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, mapped_);
#endif
  }
  BytesBeforeNoAccessPage(const BytesBeforeNoAccessPage&) = delete;
  BytesBeforeNoAccessPage& operator=(const BytesBeforeNoAccessPage&) = delete;

  uint8_t* data() const { return data_; }

 private:
  size_t page_ = 0;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// RFC 4269 Appendix B: key, plaintext, ciphertext.
struct KnownAnswer {
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};

const KnownAnswer kRfc4269Vectors[] = {
    {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f",
     "5ebac6e0054e166819aff1cc6d346cdb"},
    {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
     "c11f22f20140505084483597e4370f43"},
    {"4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d",
     "ee54d13ebcae706d226bc3142cd40d4a"},
    {"28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7",
     "9b9b7bfcd1813cb95d0b3618f40f5122"},
};

TEST(SeedBlock, Rfc4269VectorsEncryptAndDecryptWithOneKeyTable) {
  for (const auto& v : kRfc4269Vectors) {
    SCOPED_TRACE(v.key);
    const SeedRoundKeys rk = Schedule(FromHex(v.key));
    const Bytes plain = FromHex(v.plaintext);
    const Bytes cipher = FromHex(v.ciphertext);

    Bytes block = plain;
    SeedEncryptBlock(block.data(), &rk);
    EXPECT_EQ(block, cipher);

    SeedDecryptBlock(block.data(), &rk);
    EXPECT_EQ(block, plain);
  }
}

TEST(SeedBlock, Rfc4269VectorsThroughBufferRoutines) {
  // Five copies of each RFC plaintext in one buffer: every position must
  // give the RFC ciphertext, whichever path takes them (one masked vector
  // step where the processor has one, else a group of four and a single
  // block).
  for (const auto& v : kRfc4269Vectors) {
    SCOPED_TRACE(v.key);
    const SeedRoundKeys rk = Schedule(FromHex(v.key));
    const Bytes plain = FromHex(v.plaintext);
    const Bytes cipher = FromHex(v.ciphertext);

    Bytes buf;
    for (int i = 0; i < 5; ++i) buf.insert(buf.end(), plain.begin(), plain.end());
    ASSERT_EQ(SeedEncryptBuffer(&rk, buf.data(), 80), 80);
    for (size_t off = 0; off < 80; off += 16) {
      EXPECT_EQ(Bytes(buf.begin() + off, buf.begin() + off + 16), cipher) << "block at " << off;
    }
    ASSERT_EQ(SeedDecryptBuffer(&rk, buf.data(), 80), 80);
    for (size_t off = 0; off < 80; off += 16) {
      EXPECT_EQ(Bytes(buf.begin() + off, buf.begin() + off + 16), plain) << "block at " << off;
    }
  }
}

TEST(SeedBuffer, EncryptThenDecryptRestoresEveryLength) {
  const SeedRoundKeys rk = Schedule(kKey);
  const SeedRoundKeys rk_copy = rk;
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  lengths.push_back(65536 + 7);
  lengths.push_back(1 << 20);

  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const Bytes original = RandomBytes(n, static_cast<uint32_t>(n) + 1);
    Bytes buf = original;
    const int32_t len = static_cast<int32_t>(n);

    EXPECT_EQ(SeedEncryptBuffer(&rk, buf.data(), len), len);
    if (n > 0) {
      EXPECT_NE(buf, original);
    }
    EXPECT_EQ(SeedDecryptBuffer(&rk, buf.data(), len), len);
    EXPECT_EQ(buf, original);
  }
  // The routines take the key table as const and must leave it intact.
  for (int w = 0; w < 32; ++w) EXPECT_EQ(rk.k[w], rk_copy.k[w]);
}

TEST(SeedBuffer, MatchesBlockByBlockAndStaysInBounds) {
  // Lengths from zero to nine whole blocks (single blocks, groups of four
  // and the narrowest vector step with its registers partly filled), then
  // both edges of each width of the last vector step (16, 32, 64 and 128
  // blocks), the full 128-block step alone, followed by too few blocks for
  // a vector step, and followed by each width of the last step.  Tails are
  // empty, short and long.  Guard bytes on either side must survive.
  const SeedRoundKeys rk = Schedule(kKey);
  const size_t kGuard = 32;
  std::vector<size_t> blockCounts;
  for (size_t blocks = 0; blocks <= 9; ++blocks) blockCounts.push_back(blocks);
  for (size_t blocks : {15u, 16u, 17u, 21u, 32u, 33u, 63u, 64u, 65u, 85u, 127u, 128u, 131u, 133u, 150u, 180u,
                        255u, 256u + 64u})
    blockCounts.push_back(blocks);
  for (size_t blocks : blockCounts) {
    for (size_t tail : {0u, 1u, 7u, 15u}) {
      const size_t n = blocks * 16 + tail;
      SCOPED_TRACE(n);
      const Bytes data = RandomBytes(n, static_cast<uint32_t>(1000 + n));

      for (bool encrypt : {true, false}) {
        Bytes framed(kGuard, 0xA5);
        framed.insert(framed.end(), data.begin(), data.end());
        framed.insert(framed.end(), kGuard, 0x5A);
        uint8_t* p = framed.data() + kGuard;
        const int32_t len = static_cast<int32_t>(n);
        const int32_t ret = encrypt ? SeedEncryptBuffer(&rk, p, len) : SeedDecryptBuffer(&rk, p, len);
        EXPECT_EQ(ret, len);

        EXPECT_EQ(Bytes(p, p + n), BlockByBlock(rk, data, encrypt)) << (encrypt ? "encrypt" : "decrypt");
        EXPECT_EQ(Bytes(framed.begin(), framed.begin() + kGuard), Bytes(kGuard, 0xA5));
        EXPECT_EQ(Bytes(p + n, p + n + kGuard), Bytes(kGuard, 0x5A));
      }
    }
  }
}

TEST(SeedBuffer, TouchesNothingPastTheEndOfTheBuffer) {
  // The buffer ends at an inaccessible page: a read or write of a block
  // position past its last whole block stops the test.  Lengths end inside
  // a register, on a register and on a group boundary of each vector step
  // width, with and without a tail.
  const SeedRoundKeys rk = Schedule(kKey);
  for (size_t blocks : {4u, 5u, 13u, 16u, 20u, 31u, 48u, 57u, 100u, 128u + 7u, 128u + 120u}) {
    for (size_t tail : {0u, 9u}) {
      const size_t n = blocks * 16 + tail;
      SCOPED_TRACE(n);
      const Bytes data = RandomBytes(n, static_cast<uint32_t>(3000 + n));
      BytesBeforeNoAccessPage area(n);
      ASSERT_NE(area.data(), nullptr);
      std::copy(data.begin(), data.end(), area.data());
      const int32_t len = static_cast<int32_t>(n);

      EXPECT_EQ(SeedEncryptBuffer(&rk, area.data(), len), len);
      EXPECT_EQ(Bytes(area.data(), area.data() + n), BlockByBlock(rk, data, true));
      EXPECT_EQ(SeedDecryptBuffer(&rk, area.data(), len), len);
      EXPECT_EQ(Bytes(area.data(), area.data() + n), data);
    }
  }
}

TEST(SeedBuffer, TailBytesAreXoredWithDescendingCountNotEnciphered) {
  const SeedRoundKeys rk = Schedule(kKey);
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Length 3: XOR 3, 2, 1.
      {"000000", "030201"},
      {"ffffff", "fcfdfe"},
      // Length 1: XOR 1.
      {"41", "40"},
      // Length 15: XOR 15..1, no block is enciphered.
      {"000102030405060708090a0b0c0d0e", "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes input = FromHex(c.input);
    Bytes buf = input;
    const int32_t len = static_cast<int32_t>(buf.size());
    EXPECT_EQ(SeedEncryptBuffer(&rk, buf.data(), len), len);
    EXPECT_EQ(buf, FromHex(c.expected));
    buf = input;
    EXPECT_EQ(SeedDecryptBuffer(&rk, buf.data(), len), len);
    EXPECT_EQ(buf, FromHex(c.expected));
  }
}

TEST(SeedBuffer, WholeBlocksThenTailAgainstRfcVector) {
  // 40 bytes: two copies of an RFC 4269 plaintext, then 8 zero bytes.  The
  // blocks must become the RFC ciphertext, the tail 8, 7, ..., 1.
  const KnownAnswer& v = kRfc4269Vectors[2];
  const SeedRoundKeys rk = Schedule(FromHex(v.key));
  const Bytes plain = FromHex(v.plaintext);
  const Bytes cipher = FromHex(v.ciphertext);

  Bytes buf = plain;
  buf.insert(buf.end(), plain.begin(), plain.end());
  buf.insert(buf.end(), 8, 0x00);

  Bytes expected = cipher;
  expected.insert(expected.end(), cipher.begin(), cipher.end());
  for (uint8_t b = 8; b >= 1; --b) expected.push_back(b);

  EXPECT_EQ(SeedEncryptBuffer(&rk, buf.data(), 40), 40);
  EXPECT_EQ(buf, expected);
}

TEST(SeedBuffer, ZeroAndNegativeLengthsTouchNothing) {
  const SeedRoundKeys rk = Schedule(kKey);
  const Bytes original = RandomBytes(64, 7);
  for (int32_t len : {0, -1, -16, -64, INT32_MIN}) {
    SCOPED_TRACE(len);
    Bytes buf = original;
    EXPECT_EQ(SeedEncryptBuffer(&rk, buf.data(), len), 0);
    EXPECT_EQ(buf, original);
    EXPECT_EQ(SeedDecryptBuffer(&rk, buf.data(), len), 0);
    EXPECT_EQ(buf, original);
  }
  // A null buffer is acceptable when there is nothing to process.
  EXPECT_EQ(SeedEncryptBuffer(&rk, nullptr, 0), 0);
  EXPECT_EQ(SeedDecryptBuffer(&rk, nullptr, -5), 0);
}

TEST(SeedBuffer, IdenticalBlocksEncipherIdenticallyAtAnyPosition) {
  // ECB: a block's ciphertext depends only on the block and the key.  Place
  // the same block at every position of a 7-block buffer (covering each lane
  // of the grouped path and the single-block path) and at an offset in a
  // second buffer.
  const SeedRoundKeys rk = Schedule(kKey);
  const Bytes block = RandomBytes(16, 99);
  Bytes single = block;
  SeedEncryptBlock(single.data(), &rk);

  Bytes buf;
  for (int i = 0; i < 7; ++i) buf.insert(buf.end(), block.begin(), block.end());
  SeedEncryptBuffer(&rk, buf.data(), static_cast<int32_t>(buf.size()));
  for (size_t off = 0; off < buf.size(); off += 16) {
    EXPECT_EQ(Bytes(buf.begin() + off, buf.begin() + off + 16), single) << "block at " << off;
  }

  Bytes mixed = RandomBytes(16 * 11 + 5, 100);
  std::copy(block.begin(), block.end(), mixed.begin() + 16 * 6);
  SeedEncryptBuffer(&rk, mixed.data(), static_cast<int32_t>(mixed.size()));
  EXPECT_EQ(Bytes(mixed.begin() + 16 * 6, mixed.begin() + 16 * 7), single);
}

TEST(SeedBuffer, DecryptingInPiecesRestoresOnlyOnBlockBoundaries) {
  const SeedRoundKeys rk = Schedule(kKey);
  const Bytes original = RandomBytes(100, 5);
  Bytes enc = original;
  SeedEncryptBuffer(&rk, enc.data(), 100);

  struct Split {
    int32_t first;
    bool restores;
  };
  // Splitting at a multiple of 16 keeps every block intact and the tail in
  // the last piece; any other split misaligns the blocks of the second piece.
  const Split splits[] = {{16, true}, {48, true}, {96, true}, {20, false}, {50, false}, {99, false}};
  for (const auto& s : splits) {
    SCOPED_TRACE(s.first);
    Bytes buf = enc;
    SeedDecryptBuffer(&rk, buf.data(), s.first);
    SeedDecryptBuffer(&rk, buf.data() + s.first, 100 - s.first);
    if (s.restores) {
      EXPECT_EQ(buf, original);
    } else {
      EXPECT_NE(buf, original);
    }
  }
}

TEST(SeedWipe, ClearsEveryRoundKeyWord) {
  SeedRoundKeys rk = Schedule(kKey);
  int nonzero = 0;
  for (int w = 0; w < 32; ++w) nonzero += rk.k[w] != 0;
  ASSERT_GT(nonzero, 0);

  SeedWipeRoundKeys(&rk);
  for (int w = 0; w < 32; ++w) EXPECT_EQ(rk.k[w], 0u) << "word " << w;
}

}  // namespace
