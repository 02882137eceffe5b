#include "progress_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cw {
namespace {

// What the progress dialog shows, changed by a record the way the dialog
// changes it.
struct Display {
    std::int32_t mode = -1;
    std::wstring name;
    std::uint32_t fileRange = 0, filePos = 0, totalRange = 0, totalPos = 0, count = 0, remaining = 0;

    void Apply(const ProgressRecord& r) {
        if (r.flags & kProgressMode) mode = r.mode;
        if ((r.flags & kProgressName) && r.name != nullptr) name = r.name;
        if (r.flags & kProgressSize) {
            fileRange = r.size;
            filePos = 0;
        }
        if ((r.flags & kProgressTotal) && r.total > 1) totalRange = r.total;
        if (r.flags & kProgressCount) count = r.count;
        if (r.flags & kProgressRemaining) remaining = r.remaining;
        if (r.flags & kProgressAdvance) {
            filePos += r.advance;
            totalPos += r.advance;
        }
    }
    bool operator==(const Display& o) const {
        return mode == o.mode && name == o.name && fileRange == o.fileRange && filePos == o.filePos &&
               totalRange == o.totalRange && totalPos == o.totalPos && count == o.count && remaining == o.remaining;
    }
};

std::ostream& operator<<(std::ostream& os, const Display& d) {
    return os << "{mode " << d.mode << ", name '" << std::string(d.name.begin(), d.name.end()) << "', file "
              << d.filePos << "/" << d.fileRange << ", total " << d.totalPos << "/" << d.totalRange << ", count "
              << d.count << ", remaining " << d.remaining << "}";
}

ProgressRecord Mode(std::int32_t mode) {
    ProgressRecord r;
    r.flags = kProgressMode;
    r.mode = mode;
    return r;
}
ProgressRecord Totals(std::uint32_t flags, std::uint32_t size, std::uint32_t total, std::uint32_t count,
                      std::uint32_t remaining) {
    ProgressRecord r;
    r.flags = flags;
    r.size = size;
    r.total = total;
    r.count = count;
    r.remaining = remaining;
    return r;
}
ProgressRecord File(const wchar_t* name, std::uint32_t size, std::uint32_t remaining) {
    ProgressRecord r;
    r.flags = kProgressName | kProgressSize | kProgressRemaining;
    r.name = name;
    r.size = size;
    r.remaining = remaining;
    return r;
}
ProgressRecord Advance(std::uint32_t n) {
    ProgressRecord r;
    r.flags = kProgressAdvance;
    r.advance = n;
    return r;
}

// The record sequences the jobs send.
std::vector<ProgressRecord> BackupRecords() {
    return {Mode(kModeCollecting), Totals(kProgressTotal | kProgressCount, 0, 50000, 4, 0), Mode(kModeEncrypt),
            File(L"C:\\a\\one.txt", 40000, 4), Advance(16384), Advance(16384), Advance(7232),
            File(L"C:\\a\\empty.txt", 0, 3), Advance(0),
            File(L"C:\\a\\two.txt", 9000, 2), Advance(9000),
            File(L"C:\\a\\three.txt", 1000, 1), Advance(1000)};
}
std::vector<ProgressRecord> RestoreRecords() {
    const std::uint32_t kRunning = kProgressSize | kProgressTotal | kProgressCount;
    ProgressRecord unnamed = File(nullptr, 7, 1);
    return {Mode(kModeCollecting),
            Totals(kRunning, 0, 0, 1, 0), Totals(kRunning, 1, 1, 2, 0), Totals(kRunning, 30000, 30001, 3, 0),
            Totals(kRunning, 7, 30008, 4, 0),
            Mode(kModeDecrypt), Totals(kProgressTotal | kProgressCount | kProgressRemaining, 0, 30008, 4, 4),
            File(L"D:\\r\\zero", 0, 4), Advance(0),
            File(L"D:\\r\\one", 1, 3), Advance(1),  // skipped: advanced by its size at once
            File(L"D:\\r\\big", 30000, 2), Advance(16384), Advance(13616),
            unnamed, Advance(7)};
}

// Fed through the batch with a flush after every `every` records (0: only
// at the end), the dialog shows after each flush what it shows after the
// same records sent one by one.
TEST(ProgressBatch, DialogShowsTheSameAsWithEveryRecordSent) {
    struct Case {
        const char* job;
        std::vector<ProgressRecord> records;
    };
    const Case cases[] = {{"backup", BackupRecords()}, {"restore", RestoreRecords()}};
    for (const Case& c : cases) {
        for (std::size_t every : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) {
            ProgressBatch batch(50);
            Display direct, batched;
            for (std::size_t i = 0; i < c.records.size(); ++i) {
                direct.Apply(c.records[i]);
                batch.Add(c.records[i]);
                bool last = i + 1 == c.records.size();
                if (last || (every != 0 && (i + 1) % every == 0)) {
                    batch.Flush(0, [&](const ProgressRecord& r) { batched.Apply(r); });
                    EXPECT_EQ(batched, direct) << c.job << ", flushed every " << every << ", after record " << i;
                }
            }
            EXPECT_TRUE(batch.Empty());
        }
    }
}

// The first record goes out at once; later ones wait for the interval, and
// what waited goes out as at most two records.
TEST(ProgressBatch, SendsAtMostOnceAnInterval) {
    ProgressBatch batch(50);
    std::vector<ProgressRecord> sent;
    auto send = [&](const ProgressRecord& r) { sent.push_back(r); };
    EXPECT_FALSE(batch.Due(1000)) << "nothing to send";
    batch.Add(Mode(kModeEncrypt));
    ASSERT_TRUE(batch.Due(1000));
    batch.Flush(1000, send);
    ASSERT_EQ(sent.size(), 1u);

    for (std::uint32_t i = 0; i < 100; ++i) {
        batch.Add(File(L"x", 10, 100 - i));
        batch.Add(Advance(10));
        EXPECT_FALSE(batch.Due(1000 + i % 50)) << "due before the interval at record " << i;
    }
    EXPECT_TRUE(batch.Due(1050));
    batch.Flush(1050, send);
    ASSERT_EQ(sent.size(), 3u) << "earlier files' bytes, then the current file";
    EXPECT_EQ(sent[1].flags, kProgressAdvance);
    EXPECT_EQ(sent[1].advance, 990u);
    EXPECT_EQ(sent[2].remaining, 1u);
    EXPECT_EQ(sent[2].advance, 10u);

    // The clock wraps around.
    batch.Add(Advance(1));
    EXPECT_FALSE(batch.Due(1099));
    batch.Flush(0xFFFFFFF0u, send);
    batch.Add(Advance(1));
    EXPECT_FALSE(batch.Due(0xFFFFFFFFu));
    EXPECT_TRUE(batch.Due(40));
}

}  // namespace
}  // namespace cw
