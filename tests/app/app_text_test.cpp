// The UI's texts: byte counts, progress, durations, dates, error texts,
// percent-encoding and the paths of a task's files, as tables of cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/kx_codepage.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_text.h"

namespace {

// The GBK bytes of a UTF-8 literal, through the base's converter.
std::string gbk(const char *utf8) {
    // The variable len goes in as the room in out and comes back as the number of bytes written,
    // which sets the length of the returned string. A failed conversion fails the test but does
    // not stop it.
    char out[512];
    u32 len = sizeof out;
    EXPECT_EQ(0, kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &len)) << utf8;
    return std::string(out, len);
}

// min_unit is the smallest unit the text may use: 500 * 1024 bytes with SIZE_UNIT_M read "0M", not
// "500.0K".
struct size_case {
    u64 bytes;
    i32 min_unit;
    i32 decimals;
    const char *text;
};

TEST(app_text, size_text_table) {
    // The last remainder gives the decimals: 1126 bytes are 1K and 102 over, and 102/1024 is about
    // 0.1. Rounding can carry into the next unit: 1048575 is one byte short of 1M and reads
    // "1.0M", not "1024.0K". With no decimals the remainder is dropped, so 2047 gives "1K". Above
    // T there is no letter left, so 7 << 50 is a bare "7".
    const size_case cases[] = {
        {0, SIZE_UNIT_B, 1, "0.0B"},
        {0, SIZE_UNIT_B, 0, "0B"},
        {1023, SIZE_UNIT_B, 0, "1023B"},
        {1024, SIZE_UNIT_B, 1, "1.0K"},
        {1536, SIZE_UNIT_B, 1, "1.5K"},
        // The last division's remainder 1023 is 0.999: it rounds to a whole,
        // never to a "10" after the point.
        {2047, SIZE_UNIT_B, 1, "2.0K"},
        {2047, SIZE_UNIT_B, 0, "1K"},
        {1126, SIZE_UNIT_B, 1, "1.1K"},
        {1075, SIZE_UNIT_B, 2, "1.05K"},
        {1025, SIZE_UNIT_B, 3, "1.001K"},
        {1048575, SIZE_UNIT_B, 1, "1.0M"},
        {5557452, SIZE_UNIT_M, 1, "5.3M"},
        {500 * 1024, SIZE_UNIT_M, 1, "0M"},
        {3ull << 30, SIZE_UNIT_B, 1, "3.0G"},
        {5ull << 40, SIZE_UNIT_B, 1, "5.0T"},
        {7ull << 50, SIZE_UNIT_B, 0, "7"},
        {1536, SIZE_UNIT_B, 7, "1.5K"}, // any other decimal count: one
    };
    for (const size_case &c : cases) {
        char out[32];
        u32 n = size_text(c.bytes, c.min_unit, out, sizeof out, c.decimals);
        EXPECT_STREQ(c.text, out) << c.bytes << " min " << c.min_unit << " dec " << c.decimals;
        // The return value is the length of the text without its terminator.
        EXPECT_EQ(std::strlen(c.text), n);
    }
}

TEST(app_text, size_text_cut_keeps_the_unit_letter) {
    // "1.5K" needs five bytes with its terminator. In four the digit after the point is given up,
    // because a number without its letter would read as another size.
    char out[4];
    EXPECT_EQ(3u, size_text(1536, SIZE_UNIT_B, out, sizeof out, 1));
    EXPECT_STREQ("1.K", out);
    // One byte has room for the terminator alone. The 'x' put there first shows that the
    // terminator is really written.
    char tiny[1] = {'x'};
    EXPECT_EQ(0u, size_text(1536, SIZE_UNIT_B, tiny, sizeof tiny, 1));
    EXPECT_EQ('\0', tiny[0]);
    EXPECT_EQ(0u, size_text(1536, SIZE_UNIT_B, nullptr, 8, 1));
}

TEST(app_text, progress_text_table) {
    // The text is the amount received, six spaces and the percentage: 375 of 1000 is 37.5%. A
    // total of 0 must give 0.0% and not a division by zero.
    struct {
        u64 total, done;
        const char *text;
    } cases[] = {
        {0, 0, "0.0B      0.0%"},
        {1000, 375, "375.0B      37.5%"},
        {2048, 2048, "2.0K      100.0%"},
        // More received than the size reads as complete.
        {1000, 4000, "1000.0B      100.0%"},
        {1ull << 40, 1ull << 39, "512.0G      50.0%"},
    };
    for (const auto &c : cases) {
        char out[48];
        progress_text(c.total, c.done, out, sizeof out);
        EXPECT_STREQ(c.text, out) << c.total << " " << c.done;
    }
}

TEST(app_text, durations_and_remaining_time) {
    // The texts come out in GBK, so the expected word has to be converted before it is compared.
    const std::string unknown = gbk("未知");
    struct {
        u32 start, end;
        std::string text;
    } durations[] = {
        {0, 0, "00:00:00"},
        {100, 165, "00:01:05"},
        {0, 99 * 3600 + 59 * 60, "99:59:00"},
        {0, 100 * 3600, unknown},
        {50, 10, unknown}, // end before start
    };
    // 165 - 100 is 65 seconds, hence 00:01:05. The hours stop at two digits, so 100 hours read as
    // unknown. With unsigned times, 10 - 50 would wrap to a huge count if the order were not
    // checked.
    for (const auto &c : durations) {
        char out[32];
        duration_text(c.start, c.end, out, sizeof out);
        EXPECT_EQ(c.text, out) << c.start << ".." << c.end;
    }
    struct {
        u32 start, now;
        u64 total, done;
        std::string text;
    } remaining[] = {
        {1000, 1000, 1000, 100, unknown},       // started this second
        {1000, 1010, 1000, 0, unknown},         // nothing received
        {1000, 1010, 1000, 100, "00:01:30"},    // 10 B/s, 900 B left
        {1000, 1010, 1000, 1000, "00:00:00"},   // complete
        {1000, 1010, 1000, 5000, "00:00:00"},   // more than the size: never a wrapped count
        {1000, 1001, 1ull << 40, 1, unknown},   // beyond 100 hours
        {2000, 1000, 1000, 10, unknown},        // a clock that went back
    };
    // The estimate is the bytes left over the average rate since the start: 100 bytes in 10
    // seconds are 10 B/s, and 900 left take 90 seconds, 00:01:30. No elapsed time or no bytes
    // received would mean dividing by zero, so both give the unknown text.
    for (const auto &c : remaining) {
        char out[32];
        remaining_time_text(c.start, c.now, c.total, c.done, out, sizeof out);
        EXPECT_EQ(c.text, out) << c.start << " " << c.now << " " << c.total << " " << c.done;
    }
}

TEST(app_text, dates_clock_and_states_in_local_time) {
    const char *old_tz = std::getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer from getenv. old_tz is
    // still compared with null later, to tell an unset variable from an empty one.
    std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC", 1);
    char out[32];
    date_time_text(1230797103, out, sizeof out); // 2009-01-01 08:05:03 UTC
    EXPECT_STREQ("2009-01-01 08:05:03", out);
    date_time_text(1286200800, out, sizeof out);
    EXPECT_STREQ("2010-10-04 14:00:00", out);
    // The clock drops the seconds: 08:05:03 becomes 08:05.
    clock_text(1230797103, out, sizeof out);
    EXPECT_STREQ("08:05", out);
    // The checks above are EXPECTs, which do not leave the function on failure, so the time zone
    // is put back for the tests that follow.
    if (old_tz != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");

    // The position in this array is the state number, 0 to 5, so the order matters. The first
    // number past the end must give null.
    const char *names[] = {"等待", "运行", "暂停", "完成", "失败", "删除"};
    for (u32 s = 0; s < 6; s++) EXPECT_EQ(gbk(names[s]), state_text(s)) << s;
    EXPECT_EQ(nullptr, state_text(6));
}

TEST(app_text, error_texts_table) {
    // The same code can read differently by table: FILE_ALREADY_EXIST has one text for a task and
    // another for a file operation. A code that a table does not know falls back to "Error Code: "
    // and the number, as 1624 and 5 do.
    struct {
        bool task; // else a file operation
        i32 code;
        std::string text;
    } cases[] = {
        {true, TASK_ALREADY_EXIST, gbk("任务已存在!(102409)")},
        {true, FILE_ALREADY_EXIST, gbk("已存在同名文件!(102416)")},
        {true, INVALID_FILE_PATH, gbk("文件存放路径错误!(102438)")},
        {true, INVALID_URL, gbk("无效的网络地址!(102439)")},
        {true, INVALID_FILE_NAME, gbk("文件名错误!(102444)")},
        {true, 1624, "Error Code: 1624"},
        {false, FILE_ALREADY_EXIST, gbk("已存在该名字的文件!(102416)")},
        {false, -11, gbk("已存在该名字的文件!(-11)")},
        {false, -21, gbk("文件正在被其他程序使用!(-21)")},
        {false, -14, gbk("文件正在被其他程序使用!(-14)")},
        {false, -1, gbk("找不到文件!(-1)")},
        {false, 5, "Error Code: 5"},
    };
    for (const auto &c : cases) {
        char out[APP_ERROR_TEXT_SIZE];
        if (c.task) task_error_text(c.code, out, sizeof out);
        else file_error_text(c.code, out, sizeof out);
        EXPECT_EQ(c.text, out) << c.code;
    }
}

TEST(app_text, percent_encoding_table) {
    // A percent sign followed by two hex digits is taken as an existing escape and kept; any other
    // is escaped itself. In "a b%zz%41" the space and the first percent sign are escaped and %41
    // stays, so the count is 2. Bytes above ASCII are escaped one by one.
    struct {
        const char *text;
        const char *encoded;
        i32 escapes;
    } cases[] = {
        {"a b%zz%41", "a%20b%25zz%41", 2},
        {"plain", "plain", 0},
        {"\xc4\xe3", "%C4%E3", 2},
        {"100%", "100%25", 1},
        {"%4", "%254", 1},
        {"<a|b>", "%3Ca%7Cb%3E", 3},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(c.escapes, percent_encode(c.text, out, sizeof out)) << c.text;
        EXPECT_STREQ(c.encoded, out) << c.text;
        char back[64];
        percent_decode(c.encoded, (u32)std::strlen(c.encoded), back, sizeof back);
        // %41 decodes as well: the round trip gives the text with escapes resolved.
        if (std::strcmp(c.text, "a b%zz%41") != 0) {
            EXPECT_STREQ(c.text, back) << c.encoded;
        }
    }
    char out[8];
    // Nine characters cannot fit in eight bytes even without escapes, so the call is refused with
    // -1.
    EXPECT_EQ(-1, percent_encode("123456789", out, sizeof out)); // smaller than the text
    // An escape that would not fit ends the output.
    char small[6];
    // The five characters and the terminator would fill the six bytes exactly, so the call is not
    // refused. The space needs three bytes as %20, though, and only two remain before the
    // terminator: the output ends at "abc", and the d after it is not written either.
    EXPECT_EQ(0, percent_encode("abc d", small, sizeof small));
    EXPECT_STREQ("abc", small);

    char dec[16];
    // The result counts the decoded escapes. %zz is not hex and %4 is cut short by the end of the
    // input, so both are copied as they stand.
    EXPECT_EQ(2, percent_decode("%41%42%zz%4", 11, dec, sizeof dec));
    EXPECT_STREQ("AB%zz%4", dec);
    EXPECT_EQ(1, percent_decode("%41%42", 3, dec, sizeof dec)); // the length bounds the input
    EXPECT_STREQ("A", dec);
    EXPECT_EQ(-1, percent_decode(nullptr, 3, dec, sizeof dec));

    char hex[4];
    // Four bytes are exactly the escape and its terminator. With two the call returns 0.
    EXPECT_EQ(1, hex_byte_text(0xAB, hex, sizeof hex));
    EXPECT_STREQ("%AB", hex);
    EXPECT_EQ(0, hex_byte_text(0xAB, hex, 2));
}

TEST(app_text, fallback_file_name) {
    char out[64];
    // The name is what follows the last slash; 21 is the length of the address.
    EXPECT_EQ(0, default_file_name("http://h/dir/song.mp3", 21, out, sizeof out, "tmp"));
    EXPECT_STREQ("song.mp3", out);
    // A nonzero result still leaves a usable name in out, built from the fixed stem and the given
    // extension.
    EXPECT_NE(0, default_file_name("", 0, out, sizeof out, "tmp"));
    EXPECT_STREQ("default_file_name.tmp", out);
}

TEST(app_text, task_paths_refuse_what_does_not_fit) {
    ovk_task_info info{};
    std::strcpy(info.path, "\\My Documents\\DIDoroziza");
    std::strcpy(info.file_name, "a.mp3");
    char out[APP_PATH_SIZE];
    EXPECT_EQ(0, task_full_path(&info, out));
    EXPECT_STREQ("\\My Documents\\DIDoroziza\\a.mp3", out);

    // A folder of 250 bytes and a name of 10: cutting would name another file.
    std::memset(info.path, 'd', 250);
    // memset has overwritten the earlier path's terminator, so the new end is set here. Folder,
    // separator and name now come to 250 + 1 + 10 = 261 bytes.
    info.path[250] = '\0';
    std::strcpy(info.file_name, "long.mp3.x");
    EXPECT_EQ(1, task_full_path(&info, out));
    // out still held the path from the first call; a refusal must empty it, so that no stale path
    // can be used.
    EXPECT_STREQ("", out);
}

TEST(app_text, torrent_file_paths_table) {
    ovk_task_info info{};
    std::strcpy(info.path, "\\Storage Card\\DIDoroziza");
    // Slashes become backslashes, and those at either end of the sub path are dropped. A null sub
    // path adds no separator, while a part that fails to convert leaves both of its separators,
    // hence the double backslash in the last case.
    struct {
        const char *sub; // null: no sub path
        const char *name;
        std::string path;
    } cases[] = {
        {"album/cd1", "01.mp3", "\\Storage Card\\DIDoroziza\\album\\cd1\\01.mp3"},
        {"/album/", "01.mp3", "\\Storage Card\\DIDoroziza\\album\\01.mp3"},
        {nullptr, "one.iso", "\\Storage Card\\DIDoroziza\\one.iso"},
        {"专辑", "歌.mp3", gbk("\\Storage Card\\DIDoroziza\\专辑\\歌.mp3")},
        // A part that is not UTF-8 is left out; the path is still built.
        {"bad\xff", "x.mp3", "\\Storage Card\\DIDoroziza\\\\x.mp3"},
    };
    for (const auto &c : cases) {
        // The strings are copies because the structure is given writable pointers through data().
        // They must outlive the call.
        std::string sub = c.sub != nullptr ? c.sub : "";
        std::string name = c.name;
        ovk_torrent_file_info file{};
        file.path = c.sub != nullptr ? sub.data() : nullptr;
        file.path_len = (u32)sub.size();
        file.name = name.data();
        file.name_len = (u32)name.size();
        char out[APP_PATH_SIZE];
        EXPECT_EQ(0, bt_sub_file_path(&info, &file, out)) << name;
        EXPECT_EQ(c.path, out) << name;
    }
    // The folder's 24 bytes, the sub path's 240, the name's 13 and two separators make 279, too
    // long for out.
    std::string sub(240, 'x');
    std::string name = "file-name.bin";
    ovk_torrent_file_info file{};
    file.path = sub.data();
    file.path_len = (u32)sub.size();
    file.name = name.data();
    file.name_len = (u32)name.size();
    char out[APP_PATH_SIZE];
    EXPECT_EQ(1, bt_sub_file_path(&info, &file, out));
    EXPECT_STREQ("", out);
}

} // namespace
