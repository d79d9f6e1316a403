// The phone shell's services on this machine: the open-file chooser
// (`zenity --file-selection`), opening a file or web address with the
// desktop's handler (`xdg-open`), the clipboard's text (SDL), the vibrator
// (a recorder: this machine has none) and the storage cards.
//
// Programs are spawned with posix_spawnp and an argument vector, never
// through a shell, with none of our descriptors; what the caller hands over
// is only ever one argument. Texts here are UTF-8 and host paths.
//
// A "scripted" provider stands in for the chooser, the opener and the
// clipboard in tests: answers are queued and every request is recorded.
// UI thread only.
#pragma once

#include <string>
#include <vector>

#include "base/kx_types.h"

enum host_shell_provider : i32 {
    HOST_SHELL_SYSTEM = 0,
    HOST_SHELL_SCRIPTED = 1,
};

void host_shell_use(host_shell_provider provider);

// The chooser: one existing file matching the pattern (e.g. "*.torrent")
// under the filter's name, starting in start_dir (a host directory with its
// trailing '/', or null). 1 with the chosen host path, 0 when cancelled or
// when the dialog cannot be shown (path left alone).
i32 host_shell_choose_file(const char *filter_name, const char *pattern, const char *start_dir,
                           std::string *path);

// Opens target (one argument) with xdg-open. 1 when the opener cannot be
// started or reports a failure within a second (no handler, a target it
// cannot open); else 0, and the opener is not waited for any longer.
i32 host_shell_open(const char *target);

// The clipboard's text: 1 and the text when it holds text, else 0.
i32 host_shell_clipboard_text(std::string *text);

// Vibrates for ms milliseconds: recorded (count and last length), and the
// caller is held for that time.
void host_shell_vibrate(u32 ms);
u32 host_shell_vibrations();
u32 host_shell_last_vibration_ms();

// Storage entries in enumeration order: the device's own store first (an
// empty name), then the cards of $BRIVANE_CARDS: names of directories under
// the device root, separated by ';' (e.g. "Storage Card;SD Card"; empty
// names are skipped). host_shell_set_cards stands in for the variable (null:
// back to the environment).
std::vector<std::string> host_shell_cards();
void host_shell_set_cards(const char *list);

// ---- scripted provider ----
// Queues the chooser's next answer: 1 with a path, or 0 (cancel).
void host_shell_script_choose(i32 result, const char *path);
// The clipboard's content for the scripted provider; null: no text.
void host_shell_script_clipboard(const char *text);
// Whether the scripted opener reports success (default 1).
void host_shell_script_open_result(i32 ok);
struct host_shell_seen {
    u32 chooser_runs;
    std::string filter_name, pattern, start_dir;
    std::vector<std::string> opened; // every target handed to the opener
};
const host_shell_seen *host_shell_script_seen();
void host_shell_script_clear();
