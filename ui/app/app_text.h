// Texts and formatting helpers of the UI: byte counts, progress, durations,
// dates, task states, the error-code texts, percent-encoding for the search
// service's addresses, the fallback file name and the paths of a task's files.
//
// Pure functions over the caller's buffers: every text is GBK, NUL-terminated
// and cut to the buffer (a size text keeps room for its unit letter). No
// state; any thread may call them, though the UI thread is the only caller.
// The window side (toasts, message boxes, the clock label) is app_notice.h.
#pragma once

#include "base/kx_types.h"

struct ovk_task_info;
struct ovk_torrent_file_info;

enum : i32 {
    SIZE_UNIT_B = 0,
    SIZE_UNIT_K = 1,
    SIZE_UNIT_M = 2,
    APP_ERROR_TEXT_SIZE = 128,
    APP_PATH_SIZE = 256,
    APP_UNKNOWN_SECONDS = 3600000, // a remaining time that prints "未知"
};

// A count and its unit letter (B, K, M, G, T; none from unit 5), e.g. "1.5K".
// The count is divided by 1024 while it is at least 1024; below min_unit the
// text is "0" and the min unit's letter. With 0 decimals the whole quotient;
// with 1 to 3 decimals the fraction rounded to that many digits, carrying
// into the whole part (2047 bytes are "2.0K", 1048575 bytes "1.0M"); any
// other decimal count prints one decimal. The text's length; 0 (and an empty
// text where there is room) for a null output or a size below 2.
u32 size_text(u64 bytes, i32 min_unit, char *out, u32 size, i32 decimals);
// Size text of done (bytes, one decimal), six blanks, then the progress as
// "%d.%d%" in per mille; done beyond total counts as total (100.0%).
u32 progress_text(u64 total, u64 done, char *out, u32 size);
// hh:mm:ss of end - start (each part two digits below 10), "未知" from 100
// hours on or when end is before start.
u32 duration_text(u32 start, u32 end, char *out, u32 size);
// Remaining time at the average rate since start, as duration_text; "未知"
// while nothing is known (no time passed, nothing received); 00:00:00 when
// done has reached or passed total.
u32 remaining_time_text(u32 start, u32 now, u64 total, u64 done, char *out, u32 size);
// Local YYYY-MM-DD hh:mm:ss of seconds since 1970.
u32 date_time_text(u32 seconds, char *out, u32 size);
// Local hh:mm of seconds since 1970 (the status clock).
u32 clock_text(u32 seconds, char *out, u32 size);
// The label text of a task state 0 to 5: "等待", "运行", "暂停", "完成", "失败",
// "删除"; null for any other state.
const char *state_text(u32 state);

// "%s(%d)" with the task manager error's text, or "Error Code: %d".
u32 task_error_text(i32 code, char *out, u32 size);
// "%s(%d)" with the file operation error's text, or "Error Code: %d".
u32 file_error_text(i32 code, char *out, u32 size);

// Percent-encodes text for an address: a valid escape is kept, any other '%'
// becomes %25, unsafe bytes and bytes from 0x80 become %XX (upper case). The
// number of escapes written; -1 when the output is smaller than the text or
// an argument is null. An escape that would not fit ends the output.
i32 percent_encode(const char *text, char *out, u32 size);
// Decodes at most len input bytes into out (at most size - 1 bytes and a
// NUL). The number of escapes decoded; -1 for bad arguments.
i32 percent_decode(const char *text, u32 len, char *out, u32 size);
// "%XX" of a byte (upper case): 1, or 0 when out has fewer than 3 bytes.
i32 hex_byte_text(u8 byte, char *out, u32 size);

// The file name an address implies (through the task manager), else
// "default_file_name." + extension and the task manager's code.
i32 default_file_name(const char *url, u32 url_len, char *out, u32 size, const char *extension);
// folder "\" file name into a 256-byte output. 0, or 1 when the path would
// not fit: then the output is empty - a cut path would name another file.
i32 task_full_path(const ovk_task_info *info, char *out);
// The full path of one file of a torrent task into a 256-byte output: the
// task's folder, the sub path (UTF-8 made GBK, '/' made '\'), the file's
// name. 0, or 1 (output empty) when the path would not fit. A part whose
// conversion fails is left out; the path is still built.
i32 bt_sub_file_path(const ovk_task_info *info, const ovk_torrent_file_info *file, char *out);

// The UTF-8 text as GBK into out (cut at a character boundary to fit); its
// length. For the program's own literal texts.
u32 app_gbk(const char *utf8, char *out, u32 size);
