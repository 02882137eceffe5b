/*
 * Converts calendar times to and from the packed DOS date-time, holds the password in a fixed
 * UTF-16 buffer from which both the verifier and the cipher key are read as little-endian bytes,
 * and turns stored and source paths into restore and entry names. Restore names are checked one
 * component at a time. A shared helper strips trailing dots and spaces before both the dots-only
 * test and the device-name test.
 */
#include "archive_format.h"

#include "md5.h"

namespace cw {

std::uint32_t ToDosDateTime(const CalendarTime& t) {
    // Seconds are halved into 5 bits, minutes take 6 and hours 5, so 14:07:33 packs as 16 | 7<<5 |
    // 14<<11 = 28912 and loses its odd second.
    std::uint32_t time = static_cast<std::uint32_t>((t.second / 2) | (t.minute << 5) | (t.hour << 11));
    // The year is stored as an offset from 1980 in the top 7 bits, so 2005 becomes 25<<9. The
    // month takes 4 bits and the day 5.
    std::uint32_t date = static_cast<std::uint32_t>(t.day | (t.month << 5) | ((t.year - 1980) << 9));
    return (date << 16) | (time & 0xFFFF);
}

CalendarTime FromDosDateTime(std::uint32_t dos) {
    CalendarTime t;
    std::uint32_t time = dos & 0xFFFF, date = dos >> 16;
    // The halved seconds come back doubled, so 33 returns as 32.
    t.second = static_cast<int>((time & 0x1F) * 2);
    t.minute = static_cast<int>((time >> 5) & 0x3F);
    t.hour = static_cast<int>(time >> 11);
    t.day = static_cast<int>(date & 0x1F);
    t.month = static_cast<int>((date >> 5) & 0x0F);
    t.year = static_cast<int>(date >> 9) + 1980;
    return t;
}

std::uint32_t StoredDosTime(const CalendarTime& fileTime, const CalendarTime& now) {
    // 2107 is 1980 + 127, the last year the 7-bit field holds.
    return ToDosDateTime(fileTime.year <= 1980 || fileTime.year > 2107 ? now : fileTime);
}

PasswordBuffer::PasswordBuffer() : units_{} {}

PasswordBuffer::~PasswordBuffer() { SecureWipe(units_, sizeof units_); }

void PasswordBuffer::Set(const char16_t* text, std::size_t length) {
    // Wiping first means a shorter new password leaves no units of the previous one behind.
    SecureWipe(units_, sizeof units_);
    // Copying stops at the first NUL, at `length` or at 20 units, whichever comes first.
    for (std::size_t i = 0; i < length && i < kPasswordMaxChars && text[i] != 0; ++i) units_[i] = text[i];
}

void PasswordBuffer::Bytes(std::uint8_t* out, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        // Each unit gives two bytes, low then high. The verifier reads 32 bytes (16 units) and the
        // key 16 bytes (8 units), so characters past those never affect them.
        char16_t unit = units_[i / 2];
        out[i] = static_cast<std::uint8_t>(i % 2 == 0 ? unit & 0xFF : unit >> 8);
    }
}

std::string PasswordBuffer::Verifier() const {
    std::uint8_t bytes[kVerifierSourceBytes];
    Bytes(bytes, sizeof bytes);
    std::string hex = Md5Hex(bytes, sizeof bytes);
    // The plain bytes and the full digest are wiped once the 30 digits are taken.
    SecureWipe(bytes, sizeof bytes);
    std::string verifier = hex.substr(0, kVerifierSize);
    SecureWipe(hex.data(), hex.size());
    return verifier;
}

void PasswordBuffer::Key(std::uint8_t key[16]) const { Bytes(key, 16); }

namespace {

// Only ASCII letters are folded, so device names match without regard to ASCII case.
char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualsUpper(const std::u16string& text, const char16_t* upper) {
    std::size_t i = 0;
    for (; i < text.size() && upper[i] != 0; ++i) {
        if (UpperAscii(text[i]) != upper[i]) return false;
    }
    // Both strings must end together: "CONX" fails because the text is longer, and "CO" fails
    // because `upper` has not ended.
    return i == text.size() && upper[i] == 0;
}

// The platform drops trailing dots and spaces from a name component.
std::u16string WithoutTrailingDotsAndSpaces(const std::u16string& part) {
    std::size_t end = part.size();
    while (end > 0 && (part[end - 1] == u'.' || part[end - 1] == u' ')) --end;
    return part.substr(0, end);
}

// True when the platform would open a device instead of a file for this
// component: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (also
// with the superscript digits 1, 2 and 3), in any case, with or without an
// extension, and with trailing dots or spaces.
bool IsDeviceName(const std::u16string& part) {
    std::u16string base = WithoutTrailingDotsAndSpaces(part);
    // Everything from the first dot on is cut, so "aux.log" tests as "aux". Spaces before that dot
    // go next, so "CON .txt" tests as "CON".
    base = base.substr(0, base.find(u'.'));
    while (!base.empty() && base.back() == u' ') base.pop_back();
    static const char16_t* const kDevices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t* device : kDevices) {
        if (EqualsUpper(base, device)) return true;
    }
    // COM and LPT names need exactly three letters and one digit.
    if (base.size() != 4) return false;
    const std::u16string stem = base.substr(0, 3);
    if (!EqualsUpper(stem, u"COM") && !EqualsUpper(stem, u"LPT")) return false;
    const char16_t digit = base[3];
    return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

}  // namespace

bool RestoreNameOf(const std::u16string& stored, std::u16string* name) {
    // Only one leading backslash is skipped. A second one makes the name absolute and fails below.
    std::u16string n = !stored.empty() && stored[0] == u'\\' ? stored.substr(1) : stored;
    if (n.empty() || n[0] == u'\\' || n[0] == u'/') return false;
    std::size_t start = 0;
    // `i` runs one past the end so the last component, which has no separator after it, is checked
    // too.
    for (std::size_t i = 0; i <= n.size(); ++i) {
        if (i < n.size()) {
            char16_t c = n[i];
            // A colon would name a drive or a stream, and a NUL would cut the name short.
            if (c == 0 || c == u':') return false;
            if (c != u'\\' && c != u'/') continue;
            n[i] = u'\\';  // both separators mean the same to the platform; the restore splits on one
        }
        std::u16string part = n.substr(start, i - start);
        // ".", ".." and names of only dots and spaces resolve to a folder
        // above or the folder itself.
        if (WithoutTrailingDotsAndSpaces(part).empty() || IsDeviceName(part)) return false;
        // Doubled separators give an empty part, which the check above rejects.
        start = i + 1;
    }
    *name = n;
    return true;
}

std::u16string EntryNameFor(const std::u16string& source, const std::u16string& file) {
    // For source "C:\x\Photos" the last backslash is at 4, so `skip` is 5 and the file keeps
    // "Photos\...". A source with no backslash keeps the whole file path.
    std::size_t slash = source.find_last_of(u'\\');
    std::size_t skip = slash == std::u16string::npos ? 0 : slash + 1;
    // The prefix comparison is exact and case-sensitive. When it fails, only the file's own last
    // component is kept.
    if (file.size() < skip || file.compare(0, skip, source, 0, skip) != 0) {
        std::size_t own = file.find_last_of(u'\\');
        return own == std::u16string::npos ? file : file.substr(own + 1);
    }
    return file.substr(skip);
}

}  // namespace cw
