/*
 * Turns numbers, times, states and error codes into short GBK texts in the caller's buffers,
 * converts percent escapes both ways, and joins the paths of a task's files. Chinese literals are
 * UTF-8 in the source and reach a buffer through app_gbk. Texts are cut when the buffer is small,
 * whereas the path builders go through path_add and give up with an empty output. The longer
 * formatters lean on the shorter ones: progress_text on size_text, remaining_time_text on
 * duration_text. state_text alone keeps something between calls, a static table of converted
 * labels.
 */
#include "ui/app/app_text.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <cstring>

#include "base/kx_codepage.h"
#include "base/kx_time.h"
#include "engine/url.h"
#include "taskmgr/ovk_api.h"

namespace {

// snprintf that reports what it kept, never more than size - 1.
u32 put(char *out, u32 size, const char *format, ...) __attribute__((format(printf, 3, 4)));
u32 put(char *out, u32 size, const char *format, ...) {
    if (out == nullptr || size == 0) return 0;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text would have had, so n at or above size means it
    // was cut. A 10-byte text in an 8-byte buffer gives n = 10 and returns 7.
    return (u32)n < size ? (u32)n : size - 1;
}

// Indexed by the number of divisions by 1024 in size_text. A u64 can be divided six times, so
// units 5 and 6 occur and have no letter here.
const char unit_letters[] = {'B', 'K', 'M', 'G', 'T'};

u64 pow10(i32 n) {
    u64 v = 1;
    while (n-- > 0) v *= 10;
    return v;
}

// The GBK form of a UTF-8 literal, cut at a character to fit.
u32 gbk_into(const char *utf8, char *out, u32 size) { return app_gbk(utf8, out, size); }

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only after is_hex has accepted c: whatever is not a digit or a to f falls through to the
// upper-case formula.
u8 hex_value(char c) {
    if (c >= '0' && c <= '9') return (u8)(c - '0');
    if (c >= 'a' && c <= 'f') return (u8)(c - 'a' + 10);
    return (u8)(c - 'A' + 10);
}

// Appends text to the path in out (used bytes *len, 256-byte buffer); false
// when it does not fit.
bool path_add(char *out, u32 *len, const char *text, u32 text_len) {
    // The test with >= keeps one byte for the NUL, so 255 bytes is the longest path. A refused
    // part leaves out and *len as they were.
    if (*len + text_len >= APP_PATH_SIZE) return false;
    std::memcpy(out + *len, text, text_len);
    *len += text_len;
    out[*len] = '\0';
    return true;
}

// A UTF-8 part of a torrent's path as GBK (at most 255 bytes); empty when it
// cannot be converted.
u32 utf8_part_to_gbk(const char *utf8, u32 len, char *out) {
    out[0] = '\0';
    if (utf8 == nullptr || len == 0) return 0;
    // The converter wants a NUL right at the length.
    std::string text(utf8, strnlen(utf8, len));
    // got goes in as the room in out and comes back as the length written, so out must have 256
    // bytes.
    u32 got = 256;
    if (kx_utf8_to_gbk(text.c_str(), (u32)text.size(), out, &got) != 0) {
        out[0] = '\0';
        return 0;
    }
    return got;
}

} // namespace

u32 app_gbk(const char *utf8, char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    out[0] = '\0';
    if (utf8 == nullptr) return 0;
    u32 need = 0;
    u32 len = (u32)std::strlen(utf8);
    // With a null output the converter reports just the length needed, without the NUL. That is
    // why the direct conversion below requires need < size.
    if (kx_utf8_to_gbk(utf8, len, nullptr, &need) != 0) return 0;
    if (need < size) {
        u32 got = size;
        if (kx_utf8_to_gbk(utf8, len, out, &got) != 0) return 0;
        return got;
    }
    // Too long: convert whole and keep the characters that fit.
    char full[1024];
    u32 got = sizeof full;
    // A text that needs 1024 GBK bytes or more comes out empty instead of cut.
    if (need >= sizeof full || kx_utf8_to_gbk(utf8, len, full, &got) != 0) return 0;
    u32 keep = 0;
    while (keep < got) {
        // The walk must start at the first byte: a GBK trail byte can look like ASCII, so a
        // character's edge cannot be found from the cut backwards. With size 6 and three two-byte
        // characters, keep goes 2, 4 and stops, as 4 + 2 would leave no room for the NUL.
        u32 step = ((u8)full[keep] >= 0x81 && keep + 1 < got) ? 2 : 1;
        if (keep + step >= size) break;
        keep += step;
    }
    std::memcpy(out, full, keep);
    out[keep] = '\0';
    return keep;
}

u32 size_text(u64 bytes, i32 min_unit, char *out, u32 size, i32 decimals) {
    if (out == nullptr || size < 2) {
        if (out != nullptr && size > 0) out[0] = '\0';
        return 0;
    }
    i32 unit = 0;
    u64 quotient = bytes;
    u64 remainder = 0; // of the last division, 0 to 1023
    // Just the last remainder matters for the fraction; what earlier divisions drop is less than
    // 1/1024 of the final unit. For 1536 bytes this leaves quotient 1, remainder 512 and unit 1,
    // and one decimal gives (512 * 10 + 512) / 1024 = 5, so "1.5K".
    while (quotient >= 1024) {
        remainder = quotient % 1024;
        quotient /= 1024;
        unit++;
    }
    char number[48];
    // A count too small for min_unit is not shown as a fraction: 500 bytes with SIZE_UNIT_K read
    // "0K", whatever decimals says.
    if (unit < min_unit) {
        std::snprintf(number, sizeof number, "0");
        unit = min_unit;
    } else if (decimals == 0) {
        std::snprintf(number, sizeof number, "%llu", (unsigned long long)quotient);
    } else {
        i32 digits = decimals >= 1 && decimals <= 3 ? decimals : 1;
        u64 scale = pow10(digits);
        // The remainder in 1024ths, rounded to the digits; a fraction that
        // rounds up to one whole carries into the quotient, and a quotient
        // that reaches 1024 into the next unit.
        u64 fraction = (remainder * scale + 512) / 1024;
        if (fraction >= scale) {
            fraction -= scale;
            quotient++;
            // The carry stops at T because unit 5 has no letter: a value just under 1024 T rounds
            // to "1024.0T".
            if (quotient == 1024 && unit < 4) {
                quotient = 1;
                unit++;
            }
        }
        std::snprintf(number, sizeof number, "%llu.%0*llu", (unsigned long long)quotient, (int)digits,
                      (unsigned long long)fraction);
    }
    char letter[2] = {unit >= 0 && unit < 5 ? unit_letters[unit] : '\0', '\0'};
    u32 number_len = (u32)std::strlen(number);
    u32 letter_len = (u32)std::strlen(letter);
    // The unit letter always has its room: the number is cut first.
    if (number_len + letter_len >= size) number_len = size - 1 - letter_len;
    std::memcpy(out, number, number_len);
    std::memcpy(out + number_len, letter, letter_len);
    out[number_len + letter_len] = '\0';
    return number_len + letter_len;
}

u32 progress_text(u64 total, u64 done, char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    // More received than the size (a size that grew, a server that sent
    // extra) reads as complete, never as 104.5%.
    if (done > total) done = total;
    // The product is taken in 128 bits because done * 1000 overflows 64 bits for very large
    // counts. The division rounds down, so 100.0% appears only when done equals total. A total of
    // 0 reads 0.0%, since done has been clamped to 0 as well.
    u64 per_mille = total == 0 ? 0 : (u64)((unsigned __int128)done * 1000 / total);
    char sz[32];
    size_text(done, SIZE_UNIT_B, sz, sizeof sz, 1);
    return put(out, size, "%s      %d.%d%%", sz, (int)(per_mille / 10), (int)(per_mille % 10));
}

u32 duration_text(u32 start, u32 end, char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    u32 d = end - start;
    u32 hours = d / 3600;
    // d has wrapped around when end is before start, so this test must come before d is printed.
    // 359999 seconds still print as 99:59:59; 360000 are 100 hours and print the unknown text.
    if (end < start || hours >= 100) return gbk_into("未知", out, size);
    return put(out, size, "%02u:%02u:%02u", hours, d % 3600 / 60, d % 60);
}

u32 remaining_time_text(u32 start, u32 now, u64 total, u64 done, char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    if (done >= total) return duration_text(0, 0, out, size);
    u64 elapsed = now > start ? (u64)(now - start) : 0;
    // Whole bytes per second: an average below 1 becomes rate 0 and counts as unknown. With start
    // 100, now 110, total 5000 and done 1000, the rate is 100 and the remaining 4000 bytes give
    // 00:00:40.
    u64 rate = elapsed == 0 ? 0 : done / elapsed;
    u64 remaining = rate == 0 ? (u64)APP_UNKNOWN_SECONDS : (total - done) / rate;
    // Clamped before the cast to u32 below, where a huge value would wrap into a short, believable
    // time. The limit is 1000 hours, which duration_text prints as unknown.
    if (remaining > (u64)APP_UNKNOWN_SECONDS) remaining = APP_UNKNOWN_SECONDS;
    return duration_text(0, (u32)remaining, out, size);
}

u32 date_time_text(u32 seconds, char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    kx_calendar c{};
    if (kx_time_to_calendar(seconds, &c) != 0) {
        out[0] = '\0';
        return 0;
    }
    // mon counts from 0, hence the + 1; the year is printed as it stands.
    return put(out, size, "%d-%02d-%02d %02d:%02d:%02d", c.year, c.mon + 1, c.mday, c.hour, c.min, c.sec);
}

u32 clock_text(u32 seconds, char *out, u32 size) {
    if (out == nullptr || size == 0) return 0;
    kx_calendar c{};
    if (kx_time_to_calendar(seconds, &c) != 0) {
        out[0] = '\0';
        return 0;
    }
    return put(out, size, "%02d:%02d", c.hour, c.min);
}

const char *state_text(u32 state) {
    static const char *const utf8[] = {"等待", "运行", "暂停", "完成", "失败", "删除"};
    static char gbk[6][8];
    if (state >= 6) return nullptr;
    // Converted at first use; an empty first byte marks a label not yet converted, so a failed
    // conversion is tried again next time. Two characters take 4 GBK bytes and a NUL, within the 8
    // of a slot. The pointer returned is to static storage and must not be freed.
    if (gbk[state][0] == '\0') app_gbk(utf8[state], gbk[state], sizeof gbk[state]);
    return gbk[state];
}

u32 task_error_text(i32 code, char *out, u32 size) {
    const char *utf8 = nullptr;
    switch (code) {
    case TASK_ALREADY_EXIST: utf8 = "任务已存在!"; break;
    case FILE_ALREADY_EXIST: utf8 = "已存在同名文件!"; break;
    case INVALID_FILE_PATH: utf8 = "文件存放路径错误!"; break;
    case INVALID_URL: utf8 = "无效的网络地址!"; break;
    case INVALID_FILE_NAME: utf8 = "文件名错误!"; break;
    default: return put(out, size, "Error Code: %d", code);
    }
    char text[64];
    app_gbk(utf8, text, sizeof text);
    return put(out, size, "%s(%d)", text, code);
}

// Two pairs of codes share a text, so the number in brackets is what tells them apart.
u32 file_error_text(i32 code, char *out, u32 size) {
    const char *utf8 = nullptr;
    switch (code) {
    case FILE_ALREADY_EXIST:
    case -11: utf8 = "已存在该名字的文件!"; break;
    case -21:
    case -14: utf8 = "文件正在被其他程序使用!"; break;
    case -1: utf8 = "找不到文件!"; break;
    default: return put(out, size, "Error Code: %d", code);
    }
    char text[64];
    app_gbk(utf8, text, sizeof text);
    return put(out, size, "%s(%d)", text, code);
}

i32 hex_byte_text(u8 byte, char *out, u32 size) {
    if (out == nullptr || size < 3) return 0;
    static const char digits[] = "0123456789ABCDEF";
    out[0] = '%';
    out[1] = digits[byte >> 4];
    out[2] = digits[byte & 15];
    // With exactly 3 bytes there is no NUL, and the caller has to end the text.
    if (size > 3) out[3] = '\0';
    return 1;
}

i32 percent_encode(const char *text, char *out, u32 size) {
    if (text == nullptr || out == nullptr || size == 0) return -1;
    std::memset(out, 0, size);
    u32 len = (u32)std::strlen(text);
    if (size < len) return -1;
    i32 escapes = 0;
    u32 o = 0;
    for (u32 i = 0; i < len; i++) {
        u8 c = (u8)text[i];
        // The bound on i + 2 keeps the look-ahead inside the text. "50%" becomes "50%25", and a
        // second pass leaves that %25 alone. Kept escapes are not counted in the result.
        if (c == '%' && i + 2 < len && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            if (o + 3 >= size) break;
            std::memcpy(out + o, text + i, 3);
            o += 3;
            i += 2;
        } else if (c == '%' || c >= 0x80 || url_is_unsafe_char(c)) {
            // Stopping with a byte to spare means an escape is written whole or not at all, and o
            // stays below size for the final NUL. The count returned does not show that the output
            // was cut.
            if (o + 3 >= size) break;
            hex_byte_text(c, out + o, size - o);
            o += 3;
            escapes++;
        } else {
            if (o + 1 >= size) break;
            out[o++] = (char)c;
        }
    }
    out[o < size ? o : size - 1] = '\0';
    return escapes;
}

i32 percent_decode(const char *text, u32 len, char *out, u32 size) {
    if (text == nullptr || out == nullptr || size == 0) return -1;
    std::memset(out, 0, size);
    i32 decoded = 0;
    u32 o = 0;
    for (u32 i = 0; i < len && text[i] != '\0' && o + 1 < size; i++) {
        // is_hex rejects a NUL, so the look-ahead stops at an early end of the text even when len
        // is larger. "%41%42" gives "AB" and 2; a '%' without two hex digits is copied as it is.
        if (text[i] == '%' && i + 2 < len && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out[o++] = (char)(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
            decoded++;
        } else {
            out[o++] = text[i];
        }
    }
    return decoded;
}

i32 default_file_name(const char *url, u32 url_len, char *out, u32 size, const char *extension) {
    if (out == nullptr || size == 0) return INVALID_ARGUMENT;
    u32 len = size;
    i32 rc = url != nullptr ? ovk_get_file_name_from_url(url, (int)url_len, out, &len, nullptr) : INVALID_FILE_NAME;
    if (rc == 0) return 0;
    // The caller gets a usable name along with the error code: extension "zip" gives
    // "default_file_name.zip", and a null extension leaves the name ending in the dot.
    put(out, size, "default_file_name.%s", extension != nullptr ? extension : "");
    return rc;
}

i32 task_full_path(const ovk_task_info *info, char *out) {
    if (out == nullptr) return 1;
    std::memset(out, 0, APP_PATH_SIZE);
    if (info == nullptr) return 1;
    u32 len = 0;
    // strnlen bounds the reads by the field sizes, so a field filled to its last byte without a
    // NUL is still read correctly.
    if (!path_add(out, &len, info->path, (u32)strnlen(info->path, sizeof info->path)) ||
        !path_add(out, &len, "\\", 1) ||
        !path_add(out, &len, info->file_name, (u32)strnlen(info->file_name, sizeof info->file_name))) {
        std::memset(out, 0, APP_PATH_SIZE);
        return 1;
    }
    return 0;
}

i32 bt_sub_file_path(const ovk_task_info *info, const ovk_torrent_file_info *file, char *out) {
    if (out == nullptr) return 1;
    std::memset(out, 0, APP_PATH_SIZE);
    if (info == nullptr || file == nullptr) return 1;
    u32 len = 0;
    bool ok = path_add(out, &len, info->path, (u32)strnlen(info->path, sizeof info->path));
    char part[256];
    if (ok && file->path != nullptr && file->path_len > 0) {
        char first = file->path[0];
        // Separators are added only where the sub path lacks them. Folder "E:\dl", sub path
        // "cd1/disc" and name "a.mp3" grow to "E:\dl\cd1/disc\", then the slash is turned and the
        // name gives "E:\dl\cd1\disc\a.mp3".
        if (first != '\\' && first != '/') ok = path_add(out, &len, "\\", 1);
        u32 n = utf8_part_to_gbk(file->path, file->path_len, part);
        if (ok && n > 0) ok = path_add(out, &len, part, n);
        char last = file->path[file->path_len - 1];
        if (ok && last != '\\' && last != '/') ok = path_add(out, &len, "\\", 1);
    } else if (ok) {
        ok = path_add(out, &len, "\\", 1);
    }
    // Separators so far become the phone's; GBK trail bytes are never '/'
    // (0x2F is below every trail byte), so a byte test is safe here.
    for (u32 i = 0; ok && i < len; i++)
        if (out[i] == '/') out[i] = '\\';
    // part can be reused here because path_add has already copied the sub path into out.
    u32 n = ok ? utf8_part_to_gbk(file->name, file->name_len, part) : 0;
    if (ok && n > 0) ok = path_add(out, &len, part, n);
    if (!ok) {
        std::memset(out, 0, APP_PATH_SIZE);
        return 1;
    }
    return 0;
}
