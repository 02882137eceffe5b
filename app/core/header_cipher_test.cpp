#include "header_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data_cipher.h"
#include "password_rules.h"
#include "security_record.h"

namespace cw {
namespace {

// An image in memory and the engine's real data cipher.
class MemoryEnvironment : public HeaderEnvironment {
 public:
  std::vector<std::uint8_t> image;
  bool libraryPresent = true;
  bool exportsPresent = true;
  bool writable = true;
  int loads = 0, unloads = 0, opens = 0, closes = 0;
  bool open = false;

  std::size_t ReadImageStart(std::uint8_t* buffer, std::size_t size) override {
    const std::size_t n = image.size() < size ? image.size() : size;
    std::memcpy(buffer, image.data(), n);
    return n;
  }
  bool LoadCipher(bool decrypt, DataCipherApi* api) override {
    if (!libraryPresent) return false;
    ++loads;
    if (exportsPresent) {
      api->roundKey = decrypt ? DataDecRoundKey : DataEncRoundKey;
      api->crypt = decrypt ? DataDecrypt : DataEncrypt;
    }
    return true;
  }
  void UnloadCipher() override { ++unloads; }
  bool OpenImage() override {
    if (!writable) return false;
    ++opens;
    open = true;
    return true;
  }
  bool ReadHeader(std::uint8_t* buffer, std::size_t size) override {
    if (!open || image.size() < size) return false;
    std::memcpy(buffer, image.data(), size);
    return true;
  }
  bool WriteHeader(const std::uint8_t* buffer, std::size_t size) override {
    if (!open) return false;
    std::memcpy(image.data(), buffer, size);
    return true;
  }
  void CloseImage() override {
    ++closes;
    open = false;
  }
};

// The first 514 bytes of a freshly formatted image (plus a little more).
std::vector<std::uint8_t> PlainImage(std::size_t size = 1024) {
  std::vector<std::uint8_t> image(1024);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::uint8_t jump[] = {0xEB, 0x58, 0x90};
  std::memcpy(image.data(), jump, 3);
  std::memcpy(image.data() + 3, "MSDOS5.0", 8);
  image[510] = 0x55;
  image[511] = 0xAA;
  image.resize(size);
  return image;
}

const Verifier kRight = ComputeVerifier(u"Right123");
const Verifier kWrong = ComputeVerifier(u"Wrong123");

TEST(HeaderCipher, EnciphersOnlyThe128HeaderBytesAndOnlyOnce) {
  MemoryEnvironment env;
  env.image = PlainImage();
  const std::vector<std::uint8_t> plain = env.image;

  ASSERT_EQ(kHeaderDone, EncipherHeader(kRight, env));
  EXPECT_FALSE(IsPlainHeader(env.image.data(), env.image.size()));
  EXPECT_NE(0, std::memcmp(plain.data(), env.image.data(), kHeaderCipherSize));
  EXPECT_EQ(0, std::memcmp(plain.data() + 128, env.image.data() + 128, plain.size() - 128));

  // A second encipherment finds no plain header and changes nothing.
  const std::vector<std::uint8_t> once = env.image;
  EXPECT_EQ(kHeaderUnreadable, EncipherHeader(kRight, env));
  EXPECT_EQ(once, env.image);
  EXPECT_EQ(env.loads, env.unloads);
  EXPECT_EQ(env.opens, env.closes);
}

// Known answer: the enciphered header of PlainImage() under the verifier of
// "Right123". Computed by header_cipher_vector.py (beside this file) from the
// rules for the verifier and the header key, with the data cipher's
// reference model (engine/data_cipher_reference.py), not with this code.
TEST(HeaderCipher, EnciphersTheHeaderToTheKnownAnswer) {
  const Verifier verifier{0x06, 0x0e, 0x01, 0x0a, 0x54, 0x54, 0x5f, 0x05};
  ASSERT_EQ(verifier, kRight);
  const std::uint8_t expected[kHeaderCipherSize] = {
      0x11, 0xC5, 0xBC, 0x50, 0x89, 0x5E, 0x8B, 0xC3, 0xEF, 0x92, 0x4B, 0xEC, 0xC8, 0x28, 0x08, 0x09,
      0x5A, 0x3D, 0xD4, 0xC0, 0x0D, 0x0D, 0x49, 0xA5, 0x5A, 0xE5, 0x47, 0x21, 0x47, 0xAB, 0x99, 0x05,
      0xC6, 0xE9, 0x69, 0x33, 0xFA, 0xBA, 0x17, 0xE6, 0x83, 0x62, 0xF8, 0x62, 0x3F, 0xAA, 0x39, 0x10,
      0x6F, 0xDF, 0x86, 0x7D, 0x7D, 0x15, 0xEB, 0x5D, 0xCE, 0x3B, 0xFC, 0xA1, 0x5C, 0x9F, 0xC3, 0x13,
      0xB3, 0xDF, 0xF4, 0x8C, 0x55, 0x02, 0x4D, 0x2D, 0xCA, 0xA9, 0x00, 0x7C, 0x43, 0x2D, 0xA2, 0x7B,
      0xC1, 0x19, 0x7C, 0x89, 0x81, 0xF9, 0xAA, 0xA0, 0xCC, 0xB6, 0xF8, 0x27, 0xC7, 0xC8, 0x36, 0xF8,
      0x66, 0x8C, 0x9C, 0xEF, 0x3D, 0xA8, 0xFE, 0x54, 0x9E, 0x72, 0x9D, 0xC0, 0x92, 0xD2, 0x41, 0xAA,
      0x0C, 0x48, 0x3B, 0x9F, 0x28, 0x7F, 0x1B, 0x2A, 0x87, 0xA9, 0xCB, 0xE9, 0x0F, 0x29, 0x4B, 0x69,
  };
  MemoryEnvironment env;
  env.image = PlainImage();
  ASSERT_EQ(kHeaderDone, EncipherHeader(verifier, env));
  for (std::size_t i = 0; i < kHeaderCipherSize; ++i) EXPECT_EQ(expected[i], env.image[i]) << "byte " << i;
}

TEST(HeaderCipher, RightKeyRestoresThePlainHeaderAndAPlainHeaderIsLeftAlone) {
  MemoryEnvironment env;
  env.image = PlainImage();
  const std::vector<std::uint8_t> plain = env.image;
  ASSERT_EQ(kHeaderDone, EncipherHeader(kRight, env));

  ASSERT_EQ(kHeaderDone, DecipherHeader(kRight, kRight, env));
  EXPECT_EQ(plain, env.image);
  const int loadsBefore = env.loads;
  EXPECT_EQ(kHeaderDone, DecipherHeader(kRight, kRight, env));
  EXPECT_EQ(plain, env.image);
  EXPECT_EQ(loadsBefore, env.loads);  // a plain header needs no library
}

TEST(HeaderCipher, WrongKeyLeavesTheFileAsItWas) {
  MemoryEnvironment env;
  env.image = PlainImage();
  ASSERT_EQ(kHeaderDone, EncipherHeader(kRight, env));
  const std::vector<std::uint8_t> enciphered = env.image;
  EXPECT_EQ(kHeaderWrongKey, DecipherHeader(kRight, kWrong, env));
  EXPECT_EQ(enciphered, env.image);
  EXPECT_EQ(env.loads, env.unloads);
  EXPECT_EQ(env.opens, env.closes);
}

TEST(HeaderCipher, FailuresChangeNothing) {
  struct Case {
    const char* name;
    std::size_t imageSize;
    bool library, exports, writable;
    Verifier stored;
    int expectedEncipher;
  } const cases[] = {
      {"unset verifier", 1024, true, true, true, Verifier{}, kHeaderDone},
      {"image of 513 bytes", 513, true, true, true, kRight, kHeaderUnreadable},
      {"no image", 0, true, true, true, kRight, kHeaderUnreadable},
      {"no library", 1024, false, true, true, kRight, kHeaderNoLibrary},
      {"library without exports", 1024, true, false, true, kRight, kHeaderNoLibrary},
      {"image read-only", 1024, true, true, false, kRight, kHeaderNoImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEnvironment env;
    env.image = PlainImage(c.imageSize);
    env.libraryPresent = c.library;
    env.exportsPresent = c.exports;
    env.writable = c.writable;
    const std::vector<std::uint8_t> before = env.image;
    EXPECT_EQ(c.expectedEncipher, EncipherHeader(c.stored, env));
    EXPECT_EQ(before, env.image);
    EXPECT_EQ(env.loads, env.unloads);
    EXPECT_EQ(env.opens, env.closes);
  }
  // The same failures while deciphering an enciphered header.
  MemoryEnvironment env;
  env.image = PlainImage();
  ASSERT_EQ(kHeaderDone, EncipherHeader(kRight, env));
  const std::vector<std::uint8_t> enciphered = env.image;
  env.libraryPresent = false;
  EXPECT_EQ(kHeaderNoLibrary, DecipherHeader(kRight, kRight, env));
  env.libraryPresent = true;
  env.writable = false;
  EXPECT_EQ(kHeaderNoImage, DecipherHeader(kRight, kRight, env));
  EXPECT_EQ(kHeaderDone, DecipherHeader(Verifier{}, kRight, env));
  EXPECT_EQ(enciphered, env.image);
}

// A password changed while the area is mounted takes effect at the next
// encipherment, which uses the record's verifier: afterwards the old
// password's key no longer deciphers the header and the new one does.
TEST(HeaderCipher, ChangedPasswordKeysTheNextEncipherment) {
  SecurityRecord record = SecurityRecord::Fresh(0x5F5E1000);
  record.set_verifier(ComputeVerifier(u"Right123"));
  Verifier changed{};
  ASSERT_EQ(PasswordChange::kAccepted,
            CheckPasswordChange(record.verifier(), u"Right123", u"Later456", u"Later456", UnsetVerifier(), &changed));
  record.set_verifier(changed);

  MemoryEnvironment env;
  env.image = PlainImage();
  const std::vector<std::uint8_t> plain = env.image;
  ASSERT_EQ(kHeaderDone, EncipherHeader(record.verifier(), env));
  const std::vector<std::uint8_t> enciphered = env.image;
  EXPECT_EQ(kHeaderWrongKey, DecipherHeader(record.verifier(), ComputeVerifier(u"Right123"), env));
  EXPECT_EQ(enciphered, env.image);
  EXPECT_EQ(kHeaderDone, DecipherHeader(record.verifier(), ComputeVerifier(u"Later456"), env));
  EXPECT_EQ(plain, env.image);
}

}  // namespace
}  // namespace cw
