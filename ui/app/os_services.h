// The phone's services as the pages and dialogs use them: the torrent file
// chooser, opening a file or web address, the completion sound, vibration,
// the clipboard's text, free disk space, the storage folders and the default
// download root, text and number input, the list of network destinations
// (access points), and the small destroy handlers the dialogs share.
//
// UI thread only. Texts are GBK on our side; the host services behind them
// are platform/host/host_shell.h, host_audio.h and platform/connmgr.h. The
// destination list is cached in one global, shared by the status line and
// the access-point dialog (which frees it when it closes). Every operation
// reports failure by its result only.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"

struct widget;

enum : u32 {
    OS_DESTINATION_NAME_MAX = 64, // UTF-16 units
    OS_FOLDER_TEXT_SIZE = 256,
    OS_OPEN_PATH_MAX = 256,
    OS_WAV_PATH_MAX = 255,
    OS_VIBRATE_MS = 500,
};

// One network destination: its name (UTF-16, not NUL-terminated when 64
// long), its length in units, and its id (-1 for "系统默认", else the
// Connection Manager's enumeration index).
struct os_network_destination {
    u16 name[OS_DESTINATION_NAME_MAX];
    u32 name_len;
    i32 id;
};

// The platform's open-file dialog for "*.torrent": 1 with the chosen path as
// GBK in out (*size in: the buffer's size, out: the length), else 0 with out
// as it was. A file outside the phone's storage and the program's folder is
// copied into the download folder and that copy's path given. A picked file
// that cannot be taken (unreadable, too large, a path that does not fit) is
// told with a toast; a cancel or a dialog that cannot be shown is not.
i32 os_choose_torrent_file(char *out, u32 *size);

// Opens a file or web address with the desktop's handler. Only an absolute
// path or an http:// or https:// address is opened, as one argument; a
// software file (.exe, .sh, .jar, ...) is opened only after the user says
// yes to a message box. 0 when opened (or the question is shown), 1 when
// refused or the opener could not start.
i32 os_open_with_shell(const char *target);
// The user's "open this file": os_open_with_shell, and a toast when the file
// could not be opened.
i32 os_open_file_for_user(const char *path);
// 1 when the path or address names a software file that asks before opening.
i32 os_is_software_file(const char *target);
// Opens the portal page: the setting "ui.portal_url" (default empty: 1 and
// nothing opened).
i32 os_open_portal_site();

// Plays a WAV file asynchronously on the host's short-sound channel, beside
// the music player. 0, or 1 when the path is too long or cannot be played.
i32 os_play_wav(const char *path);
// "audios\download-complete.wav" under the resource folder; the argument is
// not used.
void os_play_completion_sound(void *unused);
// Vibrates for 500 ms; the caller is held for that time.
void os_vibrate();

// The clipboard's text as GBK (cleared first; stays empty when the
// clipboard holds no text or it cannot be converted). *size in: the buffer's
// size; out: the length.
void os_clipboard_get_text(char *out, u32 *size);

// Free bytes available to the caller on the volume holding the GBK path; 0
// on failure.
u64 os_free_disk_space(const char *path);

// The storage folder list: one 256-byte GBK text per storage card:
// "\<card>\DIDoroziza\  " ("\My Documents\DIDoroziza\  " for the device's own
// store), then "free/total" as size texts when they can be read. A card whose
// text would not fit is left out. Null when the list cannot be made.
kx_list *os_storage_folder_list();
void os_storage_folder_list_free(kx_list *list);

// The folder under which "DIDoroziza" is made by default: "\<card>\" on the
// card with the most free bytes (the first on a tie), "\My Documents\" when
// the device's own store wins, and also when no card reports free space. out
// is cleared to *size first; *size becomes the length. 0, or 1 when out is
// too small for "\My Documents\".
i32 app_default_download_root(char *out, u32 *size);

// The text input dialog (type 0, at most 255 characters): 1 on OK with the
// text in buffer (*length in: the buffer's size; out: the text's length).
i32 os_input_text(char *buffer, i32 *length, const char *prompt);
// The digits dialog (at most 8 characters): its result; on OK *value holds
// the number.
i32 os_input_number(i32 *value, const char *prompt);

// Rebuilds the cached destination list ("系统默认" with id -1 first, then one
// entry per Connection Manager destination, id = its index) and returns it;
// null when memory runs out.
kx_list *os_network_destinations();
// The cached list's entry with that id, building the list on first use;
// null when absent.
const os_network_destination *os_network_destination_find(i32 id);
void os_network_destinations_free();

// At exit: frees the destination list and releases the audio device.
void os_services_uninit();

// ---- shared dialog handlers (ui_handler signature) ----
// Event 7 of a dialog row: the focus goes to the row's first child.
i32 os_on_row_focus_forward(widget *w, i32 event_id, void *data, i32 *handled);
// Event 2: frees the widget's user data (a text made with ui_text_copy).
i32 os_on_destroy_free_user_data(widget *w, i32 event_id, void *data, i32 *handled);
// Event 2 of a dialog with two rows (tags 1 and 2): frees the user data of
// the first child of each row.
i32 os_on_destroy_free_row_texts(widget *w, i32 event_id, void *data, i32 *handled);
// Event 2 of the access-point dialog: os_network_destinations_free.
i32 os_on_destroy_free_destinations(widget *w, i32 event_id, void *data, i32 *handled);
// Event 2 of the folder dialog: frees the folder list held as the user data
// of its child with tag 1.
i32 os_on_destroy_free_folder_list(widget *w, i32 event_id, void *data, i32 *handled);
