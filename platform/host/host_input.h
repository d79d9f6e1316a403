// The modal text-input dialog of the host: a prompt, one edit field and OK /
// Cancel, shown over the main window while the caller waits. Texts here are
// UTF-8; the toolkit converts to and from its GBK texts.
//
// Two providers stand behind host_input_run:
//   - "zenity" (the default): `zenity --entry`, spawned with an argument
//     vector and no shell, so prompts and texts are only ever arguments; its
//     answer is read from its standard output;
//   - "scripted" (tests): answers queued with host_input_script_push are
//     handed out in order, and every request is recorded.
// UI thread only; the call blocks until the dialog is closed.
#pragma once

#include <string>

#include "base/kx_types.h"

enum host_input_provider : i32 {
    HOST_INPUT_ZENITY = 0,
    HOST_INPUT_SCRIPTED = 1,
};

// Results of host_input_run.
enum : i32 {
    HOST_INPUT_FAILED = -1, // the dialog could not be shown
    HOST_INPUT_CANCEL = 0,
    HOST_INPUT_OK = 1,
};

// Edit kinds: 1 is a field for digits, 2 hides what is typed.
enum : i32 {
    HOST_INPUT_PLAIN = 0,
    HOST_INPUT_DIGITS = 1,
    HOST_INPUT_PASSWORD = 2,
};

struct host_input_request {
    const char *title;        // window title
    const char *prompt;       // shown above the field, literally
    const char *text;         // the field's initial text (zenity: not for _PASSWORD, whose field starts empty)
    const char *ok_label;     // button texts
    const char *cancel_label;
    i32 kind;                 // HOST_INPUT_PLAIN, _DIGITS or _PASSWORD
    i32 width, height;        // the dialog's size in pixels (0: the provider's own)
    u64 parent;               // window the dialog stands over, modally (0: none)
};

void host_input_use(host_input_provider provider);
// The program the zenity provider runs (looked up on PATH unless it holds a
// '/'); null restores "zenity".
void host_input_set_program(const char *program);

// Shows the dialog and waits for it. On HOST_INPUT_OK *answer is the text as
// typed (the provider's line end removed); otherwise it is left alone.
i32 host_input_run(const host_input_request *request, std::string *answer);

// ---- scripted provider -----------------------------------------------------
// Queues one answer: result HOST_INPUT_OK with the text, HOST_INPUT_CANCEL or
// HOST_INPUT_FAILED. A run with nothing queued fails.
void host_input_script_push(i32 result, const char *text);
void host_input_script_clear();

// What the last scripted run was asked, and how many runs there were.
struct host_input_seen {
    u32 runs;
    std::string title, prompt, text, ok_label, cancel_label;
    i32 kind, width, height;
    u64 parent;
};
const host_input_seen *host_input_script_seen();
