// Hands a download link to the program: asks the user, starts the program
// when it is not running, and delivers the link text over the program's
// socket. The context is built once per host process; the per-navigation
// record (asked/accepted) belongs to one navigation and is guarded by its
// owner (bho_host), so the hand-over itself keeps no shared state.
#pragma once

#include <string>
#include <string_view>

#include "base/kx_types.h"

// What the hand-over needs of the world; tests put their own in.
struct bho_world {
    // The question; true for Yes.
    bool (*ask)(void *self);
    // Starts the program (no arguments, its own session); false when it cannot.
    bool (*start)(void *self, const std::string &program);
    // Whether the program is running (its socket answers).
    bool (*look)(void *self);
    // Waits between two looks.
    void (*pause)(void *self, u32 ms);
    // Sends one frame to the program; 0 and its answer, 1 when refused.
    i32 (*send)(void *self, u32 op, u32 data, const void *bytes, u32 size, u32 *answer);
    // Tells the user that the link stays with the browser.
    void (*report)(void *self, const char *text);
    void *self;
    // Whether a program we started may still come up (it has not ended);
    // null: not known, the looks go on to their end.
    bool (*started_alive)(void *self) = nullptr;
};

struct bho_helper_context {
    std::string module_dir;   // ends in '/'; empty when unknown
    std::string program_path; // module_dir + "brivane"
    std::string enable_path;  // program's directory + "bho_enable.dat"
    bho_world world;
};

// The asked/accepted pair of one navigation.
struct bho_nav_flags {
    u8 asked = 0;
    u8 accepted = 0;
};

enum : u32 {
    // A program started on a busy machine may take many seconds to open its
    // socket: the looks cover 30 s, and end early once it has ended.
    BHO_LOOKS = 150,
    BHO_LOOK_PAUSE_MS = 200,
    BHO_COPYDATA_LINK = 1, // dwData of the link text
};

extern const char bho_question_title[];
extern const char bho_question_text[];
extern const char bho_failure_caption[];
extern const char bho_failure_text[];

// The real world: zenity, posix_spawn, the program's socket, nanosleep.
bho_world bho_world_default();
// Paths from the host's own file; the enable marker lies in BRIVANE_HOME
// when that is set, else beside the host.
void bho_context_init(bho_helper_context *ctx);
// Same, for a host file at exe_path (tests).
void bho_context_init_at(bho_helper_context *ctx, const std::string &exe_path, const char *home);

// Appends the link record: address, CR LF, "Referer: " line and "Cookie: "
// line when given, three TABs. The wire form is UTF-16LE without a NUL.
// False, and nothing appended, when a part holds a control character.
bool bho_build_message(std::u16string *message, std::u16string_view address,
                       std::u16string_view referer = {}, std::u16string_view cookie = {});
std::string bho_message_bytes(std::u16string_view message);

// 1 when the program took the link. 0 otherwise: switched off (no question,
// flags unchanged), No (asked, not accepted), or a failure after Yes, which
// is reported to the user and leaves accepted at 0 so the browser keeps its
// own download.
i32 bho_hand_over(bho_helper_context *ctx, bho_nav_flags *nav, std::u16string_view message);
