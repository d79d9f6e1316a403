// The SDL2 backend: a window of the phone's screen size whose surface receives
// the back buffer's rows, SDL input turned into the host's key and mouse
// messages, and a user event that wakes the loop when another thread posts.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <deque>
#include <utility>

#include "platform/host/host_backend.h"

namespace {

SDL_Window *window = nullptr;
Uint32 wake_event = (Uint32)-1;
std::atomic<bool> video_up{false};
// Sizes we asked the window system for and have not seen come back yet: their
// size events are our own, not the window manager turning the window.
std::deque<std::pair<i32, i32>> asked_sizes;
const SDL_Keycode ROTATE_KEY = SDLK_F12;

bool our_own_size(i32 w, i32 h) {
    for (auto it = asked_sizes.begin(); it != asked_sizes.end(); ++it)
        if (it->first == w && it->second == h) {
            asked_sizes.erase(asked_sizes.begin(), it + 1);
            return true;
        }
    return false;
}

// SDL key symbols to the phone's virtual-key codes; 0 for keys it has none for.
// The phone's "#" and "*" keys: the keys of those signs where a layout has
// them, the keypad's "/" and "*", and the signs typed with Shift (below).
u32 vk_of(SDL_Keycode k) {
    if (k >= SDLK_a && k <= SDLK_z) return 'A' + (u32)(k - SDLK_a);
    if (k >= SDLK_0 && k <= SDLK_9) return '0' + (u32)(k - SDLK_0);
    if (k >= SDLK_F1 && k <= SDLK_F12) return 112 + (u32)(k - SDLK_F1);
    switch (k) {
    case SDLK_RETURN: case SDLK_KP_ENTER: return 13;
    case SDLK_TAB: return 9;
    case SDLK_BACKSPACE: return 8;
    case SDLK_ESCAPE: return 27;
    case SDLK_SPACE: return 32;
    case SDLK_LEFT: return 37;
    case SDLK_UP: return 38;
    case SDLK_RIGHT: return 39;
    case SDLK_DOWN: return 40;
    case SDLK_DELETE: return 46;
    case SDLK_HASH: case SDLK_KP_HASH: case SDLK_KP_DIVIDE: return 35;
    case SDLK_ASTERISK: case SDLK_KP_MULTIPLY: return 42;
    case SDLK_LSHIFT: return 160;
    case SDLK_RSHIFT: return 161;
    case SDLK_LCTRL: return 162;
    case SDLK_RCTRL: return 163;
    case SDLK_LALT: return 164;
    case SDLK_RALT: return 165;
    default: return 0;
    }
}

u32 mouse_mk() {
    u32 mk = 0;
    if (host_key_pressed(16)) mk |= HOST_MK_SHIFT;
    if (host_key_pressed(17)) mk |= HOST_MK_CONTROL;
    return mk;
}

intptr_t point(i32 x, i32 y) {
    return (intptr_t)(((u32)y & 0xffff) << 16 | ((u32)x & 0xffff));
}

void post_key(u32 vk, bool down, bool repeat) {
    host_key_state(vk, down);
    bool alt = host_key_pressed(18);
    u32 msg = down ? (alt ? HOST_WM_SYSKEYDOWN : HOST_WM_KEYDOWN) : (alt ? HOST_WM_SYSKEYUP : HOST_WM_KEYUP);
    host_post(msg, vk, repeat ? (intptr_t)HOST_KEY_REPEAT : 0);
}

// Where a layout types "#" or "*" with Shift (Shift+3, Shift+8 on many), the
// key itself is a digit: the sign comes only as typed text. Such a shifted
// digit is not the digit (the phone has no shifted keys), and the sign it
// types is the phone's key. A key that is the sign itself has given its key
// already, so its text is not taken twice.
bool sign_key_given = false;
bool shifted_digit_down[10] = {};

bool is_digit(SDL_Keycode k) { return k >= SDLK_0 && k <= SDLK_9; }

void translate_key(const SDL_KeyboardEvent &k) {
    bool down = k.type == SDL_KEYDOWN;
    // The phone has no key for it: F12 turns the screen, as the phone's
    // rotation would.
    if (k.keysym.sym == ROTATE_KEY) {
        if (down && !k.repeat) host_rotate();
        return;
    }
    if (down) sign_key_given = false;
    if (is_digit(k.keysym.sym)) {
        bool &shifted = shifted_digit_down[k.keysym.sym - SDLK_0];
        if (down && (k.keysym.mod & KMOD_SHIFT) != 0) shifted = true;
        if (shifted) {
            if (!down) shifted = false;
            return;
        }
    }
    u32 vk = vk_of(k.keysym.sym);
    if (vk == 0) return;
    if (down && (vk == 35 || vk == 42)) sign_key_given = true;
    post_key(vk, down, k.repeat != 0);
}

void translate_text(const char *text) {
    bool given = sign_key_given;
    sign_key_given = false;
    if (given || text[0] == '\0' || text[1] != '\0') return;
    u32 vk = text[0] == '#' ? 35 : text[0] == '*' ? 42 : 0;
    if (vk == 0) return;
    post_key(vk, true, false);
    post_key(vk, false, false);
}

void translate(const SDL_Event &e) {
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        translate_key(e.key);
        return;
    case SDL_TEXTINPUT:
        translate_text(e.text.text);
        return;
    case SDL_MOUSEMOTION:
        host_post(HOST_WM_MOUSEMOVE, mouse_mk(), point(e.motion.x, e.motion.y));
        return;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        bool down = e.type == SDL_MOUSEBUTTONDOWN;
        u32 msg;
        if (e.button.button == SDL_BUTTON_LEFT) msg = down ? 513 : 514;
        else if (e.button.button == SDL_BUTTON_RIGHT) msg = down ? 516 : 517;
        else if (e.button.button == SDL_BUTTON_MIDDLE) msg = down ? 519 : 520;
        else return;
        host_post(msg, mouse_mk(), point(e.button.x, e.button.y));
        return;
    }
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_EXPOSED) host_window_invalidate(nullptr);
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) host_post(HOST_WM_ACTIVATE, 1, 0);
        if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED && !our_own_size(e.window.data1, e.window.data2))
            host_window_sized(e.window.data1, e.window.data2);
        return;
    case SDL_QUIT:
        // The close button or the window manager's close: the program decides
        // (it may confirm, and shuts down in order). Without a window to ask,
        // the loop ends.
        if (host_post(HOST_WM_CLOSE, 0, 0) != 0) host_post_quit(0);
        return;
    default:
        return;
    }
}

// The X server went away (killed, the session ended). Xlib would end the
// process at once with 1; returning into it instead lets the library and SDL
// go on with a dead connection in the middle of whatever call saw the loss
// (a paint, an event pump), which reads unset replies and crashes. So the
// host ends the program from here: it saves what it keeps, removes its
// socket and exits with 0, and nothing touches the display again.
std::atomic<bool> display_lost{false};

int on_io_error(Display *) {
    static const char line[] = "brivane: the display connection was lost; ending\n";
    if (!display_lost.exchange(true)) (void)!write(2, line, sizeof line - 1);
    return 0;
}

void on_io_error_exit(Display *, void *) {
    display_lost = true;
    host_display_lost();
}

// The window can be drawn on and asked things: it exists and its display
// still answers (Xlib waits for ever on events of a lost one).
bool usable() { return window != nullptr && !display_lost; }

i32 sdl_open(char *why, u32 why_size) {
    auto set = [](const char *name) {
        const char *v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER")) {
        std::snprintf(why, why_size, "no display (DISPLAY and WAYLAND_DISPLAY are not set)");
        return 1;
    }
    // The window's class, by which other programs find it.
    setenv("SDL_VIDEO_X11_WMCLASS", "BRIVANE_EMBED_WINDOW", 0);
    // The window's surface is written through Xlib, not through an OpenGL
    // texture: a GL driver talks to the X server on a side channel of its own
    // and, when the server goes, crashes on its missing replies instead of
    // telling Xlib, so the loss would never reach our handler below. A phone
    // screen's pixels need no GPU.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::snprintf(why, why_size, "no display: %s", SDL_GetError());
        return 1;
    }
    // SDL falls back to an invisible driver when there is no display; a
    // window nobody can see is no window (unless asked for by name).
    const char *driver = SDL_GetCurrentVideoDriver();
    const char *asked = SDL_getenv("SDL_VIDEODRIVER");
    if (driver == nullptr || ((SDL_strcmp(driver, "offscreen") == 0 || SDL_strcmp(driver, "dummy") == 0) &&
                              (asked == nullptr || SDL_strcmp(asked, driver) != 0))) {
        std::snprintf(why, why_size, "no display (DISPLAY and WAYLAND_DISPLAY are not usable)");
        SDL_Quit();
        return 1;
    }
    wake_event = SDL_RegisterEvents(1);
    // SDL's X11 driver has set its own handler by now; ours replaces it.
    if (SDL_strcmp(driver, "x11") == 0) XSetIOErrorHandler(on_io_error);
    display_lost = false;
    video_up = true;
    return 0;
}

void sdl_close() {
    video_up = false;
    // SDL's video shut-down waits on the display; without it the process
    // ends with the connection as it is.
    if (!display_lost) SDL_Quit();
}

i32 sdl_window(const char *title, i32 width, i32 height, i32 visible) {
    window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                              visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN);
    if (window == nullptr) return 1;
    SDL_SetWindowResizable(window, SDL_FALSE);
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 && info.info.x11.display != nullptr)
        XSetIOErrorExitHandler(info.info.x11.display, on_io_error_exit, nullptr);
#endif
    return 0;
}

void sdl_destroy() {
    if (usable()) SDL_DestroyWindow(window);
    window = nullptr;
    asked_sizes.clear();
}

void sdl_present(const u8 *pixels, i32 stride, i32 width, i32 height, const host_rect *r) {
    if (!usable()) return;
    SDL_Surface *screen = SDL_GetWindowSurface(window);
    if (screen == nullptr) return;
    SDL_Surface *back = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<u8 *>(pixels), width, height, 32, stride,
                                                           SDL_PIXELFORMAT_ARGB8888);
    if (back == nullptr) return;
    SDL_SetSurfaceBlendMode(back, SDL_BLENDMODE_NONE);
    SDL_Rect area{r->left, r->top, r->right - r->left, r->bottom - r->top};
    SDL_Rect to = area;
    SDL_BlitSurface(back, &area, screen, &to);
    SDL_FreeSurface(back);
    SDL_UpdateWindowSurfaceRects(window, &area, 1);
}

void sdl_wait(u32 ms) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, (int)ms) != 0) {
        do {
            if (e.type != wake_event) translate(e);
        } while (SDL_PollEvent(&e));
    }
    // Without its display there is nothing to show or ask: the loop ends.
    if (display_lost) host_post_quit(0);
}

void sdl_wake() {
    if (!video_up) return;
    SDL_Event e{};
    e.type = wake_event;
    SDL_PushEvent(&e);
}

void sdl_resize(i32 width, i32 height) {
    if (!usable()) return;
    // Already that size (the window manager turned it): nothing to ask.
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    if (w == width && h == height) return;
    // A window manager that refuses a size never answers it: keep few.
    if (asked_sizes.size() >= 4) asked_sizes.pop_front();
    asked_sizes.emplace_back(width, height);
    SDL_SetWindowSize(window, width, height);
}

void sdl_set_visible(i32 visible) {
    if (!usable()) return;
    if (visible) SDL_ShowWindow(window);
    else SDL_HideWindow(window);
}

void sdl_raise() {
    if (!usable()) return;
    SDL_RestoreWindow(window);
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
}

void sdl_minimise() {
    if (usable()) SDL_MinimizeWindow(window);
}

void sdl_message_box(const char *caption, const char *text) {
    if (display_lost) {
        std::fprintf(stderr, "brivane: %s: %s\n", caption, text);
        return;
    }
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, caption, text, nullptr);
}

u64 sdl_native_id() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!usable() || !SDL_GetWindowWMInfo(window, &info)) return 0;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) return (u64)info.info.x11.window;
#endif
    return 0;
}

const host_backend backend = {sdl_open,  sdl_close,       sdl_window, sdl_destroy,  sdl_present,
                              sdl_wait,  sdl_wake,        sdl_resize, sdl_set_visible, sdl_raise,
                              sdl_minimise, sdl_message_box, sdl_native_id};

} // namespace

const host_backend *host_sdl_backend() { return &backend; }
