#include "security_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory_profile_store.h"

namespace cw {
namespace {

std::vector<std::uint8_t> Record(std::uint8_t versionByte, std::size_t size = kRecordSize) {
  std::vector<std::uint8_t> b(size, 0);
  std::memcpy(b.data(), "TS/VX", size < 5 ? size : 5);
  if (size > 5) b[5] = versionByte;
  return b;
}

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

const Verifier kVerifier{0x0a, 0x5b, 0x56, 0x55, 0x52, 0x55, 0x57, 0x07};

TEST(SecurityRecord, LoadResultsByContent) {
  std::vector<std::uint8_t> v5 = Record(5), v6 = Record(6);
  for (std::size_t i = 6; i < kRecordSize; ++i) v5[i] = v6[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> wrongMagic = v5;
  wrongMagic[4] = 'Y';
  std::vector<std::uint8_t> longer = v5;
  longer.resize(200, 0xEE);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    int expected;
  } const cases[] = {
      {"v5", v5, kRecordLoaded},
      {"v6", v6, kRecordLoaded},
      {"longer file", longer, kRecordLoaded},
      {"v5 with reserved bits", Record(0xF5), kRecordLoaded},
      {"v7", Record(7), kRecordBadVersion},
      {"v0", Record(0), kRecordBadVersion},
      {"v15", Record(15), kRecordBadVersion},
      {"wrong magic", wrongMagic, kRecordBadMagic},
      {"three bytes", Record(5, 3), kRecordBadMagic},
      {"empty", {}, kRecordUnreadable},
  };
  for (const Case& c : cases) {
    SecurityRecord r = SecurityRecord::Fresh(1);
    const SecurityRecord before = r;
    EXPECT_EQ(c.expected, ParseRecord(c.data.data(), c.data.size(), &r, nullptr)) << c.name;
    if (c.expected == kRecordLoaded) {
      // Versions 5 and 6 are taken byte for byte.
      EXPECT_EQ(0, std::memcmp(r.bytes().data(), c.data.data(), kRecordSize)) << c.name;
    } else {
      EXPECT_EQ(before.bytes(), r.bytes()) << c.name;
    }
  }
}

TEST(SecurityRecord, ShortRecordLoadsWithTheMissingBytesZero) {
  std::vector<std::uint8_t> b = Record(5, 10);
  b[6] = 0x81;
  b[8] = 0x34;
  b[9] = 0x12;
  SecurityRecord r;
  ASSERT_EQ(kRecordLoaded, ParseRecord(b.data(), b.size(), &r, nullptr));
  EXPECT_EQ(0x81, r.options());
  EXPECT_EQ(0x1234u, r.serial());
  EXPECT_TRUE(IsUnsetVerifier(r.verifier()));
  EXPECT_EQ(u"", r.label());
  for (std::size_t i = 10; i < kRecordSize; ++i) EXPECT_EQ(0, r.bytes()[i]) << i;
}

// Old records: each converts to version 5, keeps the serial, the verifier
// and the reserved version bits, and (from version 3 on) hands its backup
// and storage values to the configuration file.
TEST(SecurityRecord, ConvertsEachOldVersion) {
  auto old = [](std::uint8_t version) {
    std::vector<std::uint8_t> b = Record(static_cast<std::uint8_t>(0x30 | version));
    Put32(b, 8, 0x5F00AA11);
    std::memcpy(b.data() + 12, kVerifier.data(), 8);
    if (version >= 2) {
      b[6] = 0xC2;
      b[7] = 0x0B;
    } else {
      b[6] = 0x99;  // reserved in version 1
      b[7] = 0x99;
    }
    for (std::size_t i = 20; i < kRecordSize; ++i) b[i] = 0xA5;  // undefined there
    if (version >= 3) {
      std::memset(b.data() + 20, 0x11, 8);  // backup verifier
      Put32(b, 28, 1600000000);
    }
    if (version >= 4) {
      Put32(b, 32, 1650000000);
      std::memset(b.data() + 36, 0, 40);
      std::memcpy(b.data() + 36, "192.168.1.20", 12);
      std::memcpy(b.data() + 52, "vault-user", 10);
    }
    return b;
  };
  struct Case {
    std::uint8_t version;
    std::uint8_t options;
    std::uint8_t lock;
    std::uint8_t backupVerifierByte;
    std::u16string localTime, officeTime, officeIp, officeId;
  } const cases[] = {
      {1, 0x01, 0x00, 0x00, u"<missing>", u"<missing>", u"<missing>", u"<missing>"},
      {2, 0xC2, 0x0B, 0x00, u"<missing>", u"<missing>", u"<missing>", u"<missing>"},
      {3, 0xC2, 0x0B, 0x11, u"1600000000", u"<missing>", u"<missing>", u"<missing>"},
      {4, 0xC2, 0x0B, 0x11, u"1600000000", u"1650000000", u"192.168.1.20", u"vault-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    MemoryProfileStore store;
    Config config(store);
    const std::vector<std::uint8_t> b = old(c.version);
    SecurityRecord r;
    ASSERT_EQ(kRecordLoaded, ParseRecord(b.data(), b.size(), &r, &config));
    EXPECT_EQ(0x35, r.bytes()[5]);
    EXPECT_EQ(5, r.version());
    EXPECT_EQ(0x5F00AA11u, r.serial());
    EXPECT_EQ(kVerifier, r.verifier());
    EXPECT_EQ(c.options, r.options());
    EXPECT_EQ(c.lock, r.lock_options());
    Verifier backup;
    backup.fill(c.backupVerifierByte);
    EXPECT_EQ(backup, r.backup_verifier());
    EXPECT_EQ(u"", r.label());
    for (std::size_t i = kRecordLabelOffset; i < kRecordSize; ++i) EXPECT_EQ(0, r.bytes()[i]) << i;
    EXPECT_EQ(c.localTime, store.Get(u"CordwainBackup", u"LocalBackupTime"));
    EXPECT_EQ(u"<missing>", store.Get(u"CordwainBackup", u"LocalComputer"));
    EXPECT_EQ(c.officeTime, store.Get(u"CordwainOffice", u"OfficeBackupTime"));
    EXPECT_EQ(c.officeIp, store.Get(u"CordwainOffice", u"OfficeIP"));
    EXPECT_EQ(c.officeId, store.Get(u"CordwainOffice", u"OfficeID"));
  }
}

TEST(SecurityRecord, Version4TextFieldsWithoutTerminatorStayInsideTheirField) {
  std::vector<std::uint8_t> b = Record(4);
  std::memset(b.data() + 36, 'x', 16);
  std::memset(b.data() + 52, 'y', 24);
  MemoryProfileStore store;
  Config config(store);
  SecurityRecord r;
  ASSERT_EQ(kRecordLoaded, ParseRecord(b.data(), b.size(), &r, &config));
  EXPECT_EQ(std::u16string(16, u'x'), store.Get(u"CordwainOffice", u"OfficeIP"));
  EXPECT_EQ(std::u16string(24, u'y'), store.Get(u"CordwainOffice", u"OfficeID"));
}

TEST(SecurityRecord, FreshRecordKeepsOnlyTheSerial) {
  const SecurityRecord r = SecurityRecord::Fresh(0xCAFE0001);
  const std::uint8_t expectedHead[] = {'T', 'S', '/', 'V', 'X', 5, 1, 0, 0x01, 0x00, 0xFE, 0xCA};
  EXPECT_EQ(0, std::memcmp(expectedHead, r.bytes().data(), sizeof expectedHead));
  for (std::size_t i = 12; i < kRecordSize; ++i) EXPECT_EQ(0, r.bytes()[i]) << i;
}

TEST(SecurityRecord, LabelHoldsAtMost23CharactersAndATerminator) {
  SecurityRecord r = SecurityRecord::Fresh(0);
  r.set_label(u"My Vault");
  EXPECT_EQ(u"My Vault", r.label());
  r.set_label(std::u16string(30, u'L'));
  EXPECT_EQ(std::u16string(23, u'L'), r.label());
  EXPECT_EQ(0, r.bytes()[74]);
  EXPECT_EQ(0, r.bytes()[75]);
  r.set_label(u"");
  EXPECT_EQ(u"", r.label());
  for (std::size_t i = kRecordLabelOffset; i < kRecordSize; ++i) EXPECT_EQ(0, r.bytes()[i]) << i;
}

TEST(SecurityRecord, WipeClearsEverySecretAndKeepsTheRest) {
  SecurityRecord r = SecurityRecord::Fresh(0x5F00AA11);
  r.set_options(0xC5);
  r.set_lock_options(0x0B);
  r.set_label(u"My Vault");
  r.set_verifier(kVerifier);
  r.set_backup_verifier(Verifier{0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38});
  SecurityRecord::Bytes expected = r.bytes();
  std::memset(expected.data() + kRecordVerifierOffset, 0, 8);        // password verifier
  std::memset(expected.data() + kRecordBackupVerifierOffset, 0, 8);  // backup password verifier
  r.Wipe();
  EXPECT_EQ(Verifier{}, r.verifier());
  EXPECT_EQ(Verifier{}, r.backup_verifier());
  EXPECT_EQ(expected, r.bytes()) << "only the secrets are cleared";
}

}  // namespace
}  // namespace cw
