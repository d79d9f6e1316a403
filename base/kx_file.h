// The one file layer of the program.
//
// Paths inside the program are NUL-terminated GBK byte strings with '\' as the
// separator. A path is absolute when it begins with '\' or with "X:\"; any
// other path is relative to the program's directory. On this machine the
// layer turns a path into a host path at the last moment: '\' becomes '/',
// GBK becomes UTF-8, and
//   - a path inside the program's directory or the device root is used as it
//     stands (kx_file_program_dir gives the program's directory in the inside
//     form, with its trailing '\');
//   - any other absolute path is a path of the phone ("\My Documents\a.mp3",
//     "\Storage Card\b") and lives under the device root;
//   - "X:\rest" is "\rest" on the phone;
//   - a ".." component is refused (123): it would climb out of the device
//     root or the program's directory onto the rest of the host.
// The program's directory is the executable's, or $BRIVANE_HOME when set; the
// device root is $BRIVANE_DEVICE_ROOT, else $HOME/.local/share/brivane/device
// (created when first used); a relative setting is made absolute once.
//
// Two levels: the first level (kx_file_*, kx_dir_*, kx_get_free_disk) takes a
// path as it stands and only resolves a relative one against the program's
// directory; the normalising front end (kx_fs_*) first makes the path GBK,
// turns '/' into '\' and collapses runs of separators, then calls the first
// level. Separators are found by GBK character: the trail byte of a double-byte
// character (0x5C, 0x7C, ...) is never taken for '\' or '|'.
//
// Errors: 0 for success, a Win32-style code when the host call fails (errno
// mapped once, see the KX_FILE_ERR_* names), else the codes named below.
// Every function may be called from any thread; a handle must not be used by
// two threads at the same time.
#pragma once

#include "base/kx_types.h"

// A host file handle; KX_FILE_INVALID when there is none.
typedef std::intptr_t kx_file_handle;
enum : std::intptr_t { KX_FILE_INVALID = -1 };

// Sizes of the front end's buffers: a path of KX_PATH_MAX bytes or more is refused.
enum : u32 {
    KX_PATH_MAX = 504,
    KX_TM_PATH_MAX = 256, // the task manager's instance
    KX_FILE_GROW_STEP = 1048576,
};

// Host errors, mapped once from errno.
enum : i32 {
    KX_FILE_ERR_NOT_FOUND = 2,      // ENOENT with the parent present
    KX_FILE_ERR_PATH_NOT_FOUND = 3, // ENOENT with the parent missing, ENOTDIR
    KX_FILE_ERR_TOO_MANY_OPEN = 4,  // EMFILE, ENFILE
    KX_FILE_ERR_ACCESS_DENIED = 5,  // EACCES, EPERM, EISDIR, EROFS
    KX_FILE_ERR_INVALID_HANDLE = 6, // EBADF
    KX_FILE_ERR_NO_MEMORY = 8,      // ENOMEM
    KX_FILE_ERR_NOT_SAME_DEVICE = 17,
    KX_FILE_ERR_GEN_FAILURE = 31,     // anything not named here
    KX_FILE_ERR_INVALID_PARAM = 87,   // EINVAL
    KX_FILE_ERR_DISK_FULL = 112,      // ENOSPC, EDQUOT, EFBIG
    KX_FILE_ERR_INVALID_NAME = 123,   // a name that has no UTF-8 form
    KX_FILE_ERR_DIR_NOT_EMPTY = 145,  // ENOTEMPTY
    KX_FILE_ERR_ALREADY_EXISTS = 183, // EEXIST
    KX_FILE_ERR_NAME_TOO_LONG = 206,  // ENAMETOOLONG, or a resolved path that does not fit
    KX_FILE_ERR_IO = 1117,            // EIO
};

// The layer's own codes.
enum : i32 {
    KX_DIR_NO_SEPARATOR = 3082, // kx_dir_create_parents of a path without '\'
    KX_PATH_OVERFLOW = 6163,    // a normalised path does not fit, or is empty as a directory
};

// ---- first level: paths as they stand ----

// Opens for reading and writing, creating the file when it does not exist;
// mode is not used. *handle is KX_FILE_INVALID on failure.
i32 kx_file_open(const char *path, u32 mode, kx_file_handle *handle);
// Opens an existing file for reading only; a missing file is an error (2 or
// 3) and nothing is created. For files that come from outside (images).
i32 kx_file_open_read(const char *path, kx_file_handle *handle);
i32 kx_file_close(kx_file_handle handle);
// Sets the position from the start of the file.
i32 kx_file_seek(kx_file_handle handle, u32 pos_low, u32 pos_high);
i32 kx_file_get_size(kx_file_handle handle, u64 *size);
// Reads at the position; *done = bytes read (0 at the end of the file).
i32 kx_file_read(kx_file_handle handle, void *buf, u32 len, u32 *done);
// Writes at the position; a refused write (a full volume) is an error, with
// *done the bytes written before it.
i32 kx_file_write(kx_file_handle handle, const void *buf, u32 len, u32 *done);
// Positioned forms; the file position ends behind what was transferred. The
// write does not wait for the device: kx_file_datasync does, once for many
// writes (data before metadata: before a record that names the data is saved).
i32 kx_file_read_at(kx_file_handle handle, void *buf, u32 len, u32 pos_low, u32 pos_high,
                    u32 *done);
i32 kx_file_write_at(kx_file_handle handle, const void *buf, u32 len, u32 pos_low, u32 pos_high,
                     u32 *done);
// One piece of a gathered write: len bytes at buf.
struct kx_file_piece {
    const void *buf;
    u32 len;
};
// Writes the pieces' bytes, one after the other, at pos, from `skip` bytes
// into them on (the bytes before are taken as written already, as a call
// that goes on after an interrupted one does): the pieces' byte skip lands at
// pos + skip. *done is the bytes written by this call. A refused write (a
// full volume) is an error with *done the bytes written before it. The file
// position is left alone.
i32 kx_file_write_pieces_at(kx_file_handle handle, const kx_file_piece *pieces, u32 count, u64 pos,
                            u32 skip, u32 *done);
// Appends data through the caller's write buffer of capacity bytes holding
// *used bytes: when they do not fit together, the buffer is written out first;
// data longer than the capacity is then written directly, anything else is
// buffered. The caller writes out what remains when it is done. On an error
// *used is left as it was.
i32 kx_file_write_buffered(kx_file_handle handle, char *buffer, u32 capacity, u32 *used,
                           const void *data, u32 len);
// Extends the file from *size by at most KX_FILE_GROW_STEP towards the target
// (space is reserved, not just a hole) and sets *size to the new size. Callers
// repeat until the target is reached; a target not above *size does nothing.
i32 kx_file_grow(kx_file_handle handle, u32 target_low, u32 target_high, u64 *size);
// Cuts (or extends with zeros) the file to size bytes; the position stays.
i32 kx_file_set_size(kx_file_handle handle, u64 size);
// Flushes the file's data and metadata to the device.
i32 kx_file_sync(kx_file_handle handle);
// Makes the open file readable and writable by its owner alone (0600): for
// files that keep what a login or a link carried (cookies, passwords).
i32 kx_file_make_private(kx_file_handle handle);
// Flushes the file's data (and the size when it changed) to the device: what
// a file whose writes do not flush needs before anything names its contents.
i32 kx_file_datasync(kx_file_handle handle);
// Starts putting len bytes from pos on the device without waiting for them.
// Only a hint that spreads the device's work over the writes: it makes
// nothing durable (kx_file_datasync still does), and where the system has no
// such call it does nothing.
i32 kx_file_start_writeback(kx_file_handle handle, u64 pos, u64 len);

// Moves a file or directory; never replaces an existing one (183).
i32 kx_file_rename(const char *old_path, const char *new_path);
// Copies a file; fails (183) when dst exists, and leaves no partial dst behind.
i32 kx_file_copy(const char *src, const char *dst);
i32 kx_file_delete(const char *path);
// 1 when the path exists (file or directory), else 0 (also when it cannot be resolved).
i32 kx_file_exist(const char *path);
// Size and last-write time (seconds since 1970) of an existing file. A missing
// file is an error (2 or 3) and nothing is created; a directory is 5.
i32 kx_file_stat(const char *path, u64 *size, u32 *mtime);

// Creates one directory; an existing directory is success, an existing file 183.
i32 kx_dir_create(const char *path);
// Creates the directory the path names up to its last '\' (3082 when it has
// none), creating its missing parents first.
i32 kx_dir_create_parents(const char *path);
// kx_dir_create, creating missing parents when needed.
i32 kx_dir_create_all(const char *path);
// Removes an empty directory.
i32 kx_dir_remove(const char *path);
// Free space available to the program on the path's volume, in KiB, clamped
// to 0xFFFFFFFF. An absolute path is cut at its last '\' unless that is its
// first character; a relative path stands for the program's directory.
i32 kx_get_free_disk(const char *path, u32 *kilobytes);

// ---- the normalising front end ----

// Normalised copy of path into out (size bytes): GBK, '/' made '\', runs of
// separators collapsed. 1624 for a null path, out or len, or a path of
// KX_PATH_MAX bytes or more; 6163 when the result does not fit.
i32 kx_path_normalize(const char *path, char *out, u32 size, u32 *len);
// The same, ending in '\'; 6163 also for an empty result.
i32 kx_path_normalize_dir(const char *path, char *out, u32 size, u32 *len);
// True when the first len bytes of path end in '\' or '/', read by GBK
// character: the trail byte 0x5C of a double-byte character is no separator.
bool kx_path_ends_with_separator(const char *path, u32 len);
i32 kx_fs_open(const char *path, u32 mode, kx_file_handle *handle);
i32 kx_fs_open_read(const char *path, kx_file_handle *handle);
i32 kx_fs_rename(const char *old_path, const char *new_path);
i32 kx_fs_copy(const char *src, const char *dst);
i32 kx_fs_delete(const char *path);
i32 kx_fs_exist(const char *path); // 0 also when normalising fails
// 1 when path is a directory (a link to one counts), else 0 (also when
// normalising fails): unlike kx_fs_stat's 5, never confused with a refusal.
i32 kx_fs_is_dir(const char *path);
// Creates the directory with its missing parents; 0 when it exists.
i32 kx_fs_mkdir(const char *path);
i32 kx_fs_mkdirs(const char *path);
i32 kx_fs_rmdir(const char *path);
// Deletes a directory with everything in it (symbolic links are removed, not
// followed). 5 for the program's directory, the device root or a directory
// that holds either (an empty or root path), which are never deleted.
i32 kx_fs_rmtree(const char *path);
i32 kx_fs_stat(const char *path, u64 *size, u32 *mtime);
i32 kx_fs_get_free_disk(const char *path, u32 *kilobytes);
// Moves src over dst, replacing dst whole in one step, and makes the move
// durable: the way to rewrite a file as one image (write "x.tmp", kx_file_sync,
// close, kx_fs_replace("x.tmp", "x")).
i32 kx_fs_replace(const char *src, const char *dst);
// Rewrites path as one private image: "<path>.tmp" is created afresh with
// mode 0600 (an existing one is removed first; a link there is never
// followed), data written and synced, then moved over path. On any error path
// keeps its old contents and no ".tmp" is left. For files that hold secrets.
i32 kx_fs_replace_private(const char *path, const void *data, u32 len);

// ---- file names ----

// 1 when text is a usable file name: not null, not empty, not "." or "..", and
// no character among < > / \ | : " * ? TAB CR LF (checked by GBK character).
i32 kx_file_name_valid(const char *text);
// Repairs a file name in place (name_size = the size of name's buffer): every
// refused character of name and extension becomes '_'; the extension (with
// its '.', at least 2 characters) is appended unless the name already ends in
// it (ASCII case ignored); a name that is then empty, "." or ".." becomes
// "UNKNOWN_FILE_NAME". 0; 1624 for a null name, extension or a name that is not
// terminated within name_size; 1424 when the extension or the fallback name
// does not fit (the name is then left repaired, without it).
i32 kx_sanitize_file_name(char *name, u32 name_size, char *extension);

// ---- the user interface's entry points (the same functions) ----
i32 kx_ui_file_seek(kx_file_handle handle, u32 pos_low, u32 pos_high);
i32 kx_ui_file_get_size(kx_file_handle handle, u64 *size);
i32 kx_ui_fs_open(const char *path, u32 mode, kx_file_handle *handle);
i32 kx_ui_fs_open_read(const char *path, kx_file_handle *handle);
i32 kx_ui_file_close(kx_file_handle handle);
i32 kx_ui_file_read(kx_file_handle handle, void *buf, u32 len, u32 *done);
i32 kx_ui_file_write(kx_file_handle handle, const void *buf, u32 len, u32 *done);
i32 kx_ui_fs_rename(const char *old_path, const char *new_path);
i32 kx_ui_fs_delete(const char *path);
i32 kx_ui_fs_copy(const char *src, const char *dst);
i32 kx_ui_fs_exist(const char *path);
i32 kx_ui_fs_mkdir(const char *path);
i32 kx_ui_fs_mkdirs(const char *path);
i32 kx_ui_fs_rmtree(const char *path);
i32 kx_ui_fs_stat(const char *path, u64 *size, u32 *mtime);
i32 kx_ui_file_write_buffered(kx_file_handle handle, char *buffer, u32 capacity, u32 *used,
                              const void *data, u32 len);

// ---- the task manager's instance ----
// The first level without the front end, for the task manager's stores. It
// differs from kx_file_*: a path may use '/' as well as '\' ("X:/" is
// absolute, a leading "./" or ".\" is skipped), no encoding is detected (the
// path is GBK), a resolved path must fit KX_TM_PATH_MAX bytes (206 otherwise),
// the positioned write does not flush, and a failed size query reports all
// bits set instead of an error.
i32 kx_tm_file_open(const char *path, u32 mode, kx_file_handle *handle);
i32 kx_tm_file_close(kx_file_handle handle);
i32 kx_tm_file_seek(kx_file_handle handle, u32 pos_low, u32 pos_high);
i32 kx_tm_file_get_size(kx_file_handle handle, u64 *size);
i32 kx_tm_file_read(kx_file_handle handle, void *buf, u32 len, u32 *done);
i32 kx_tm_file_write(kx_file_handle handle, const void *buf, u32 len, u32 *done);
i32 kx_tm_file_read_at(kx_file_handle handle, void *buf, u32 len, u32 pos_low, u32 pos_high,
                       u32 *done);
i32 kx_tm_file_write_at(kx_file_handle handle, const void *buf, u32 len, u32 pos_low, u32 pos_high,
                        u32 *done);
i32 kx_tm_file_rename(const char *old_path, const char *new_path);
i32 kx_tm_file_delete(const char *path);
i32 kx_tm_file_exist(const char *path);
i32 kx_tm_file_write_buffered(kx_file_handle handle, char *buffer, u32 capacity, u32 *used,
                              const void *data, u32 len);
i32 kx_tm_file_grow(kx_file_handle handle, u32 target_low, u32 target_high, u64 *size);

// ---- where paths live on this machine ----

// The program's directory in the inside form (GBK, '\', ending in '\'); 1424
// when it does not fit size.
i32 kx_file_program_dir(char *out, u32 size);
// The host path (UTF-8, '/') that an inside path names, a relative one
// resolved against the program's directory. For the platform's stand-ins
// (opening a file with the desktop, a file dialog). 1424 when it does not fit.
i32 kx_file_host_path(const char *path, char *out, u32 size);

// Test seams. Each takes a host directory (UTF-8); null returns to the default.
void kx_file_set_program_dir(const char *host_dir);
void kx_file_set_device_root(const char *host_dir);
// Replaces the volume query of kx_get_free_disk: fn gets the host path and
// sets the free bytes; its result is returned as the query's. Null restores it.
typedef i32 (*kx_free_space_fn)(const char *host_path, u64 *free_bytes);
void kx_file_set_free_space_fn(kx_free_space_fn fn);
