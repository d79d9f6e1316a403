#include "platform/host/host_shell.h"

#include <SDL2/SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

extern char **environ;

namespace {

host_shell_provider provider = HOST_SHELL_SYSTEM;

struct scripted_choice {
    i32 result;
    std::string path;
};
std::deque<scripted_choice> choices;
bool clipboard_has_text = false;
std::string clipboard;
i32 open_ok = 1;
host_shell_seen seen;

u32 vibrations = 0;
u32 last_vibration = 0;

bool cards_overridden = false;
std::string cards_override;

// A chooser's answer is a path; anything longer is no answer of ours.
enum : size_t { ANSWER_CAP = 8192 };
// How long the opener's own verdict is waited for.
enum : u32 { OPEN_LOOK_MS = 1000, OPEN_LOOK_STEP_MS = 10 };

// Runs argv with stdout into a pipe and waits; the exit status, or -1 when
// it cannot be started. Nothing of ours goes into the program.
int run_capture(std::vector<std::string> args, std::string *out) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out->size() < ANSWER_CAP) out->append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the opener detached: a grandchild that init reaps, so nothing of
// ours waits for a viewer the user keeps open.
i32 spawn_opener(const char *target) {
    std::string prog = "xdg-open", arg = target;
    char *argv[] = {prog.data(), arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 1;
    // xdg-open hands the target to the desktop and ends; when it finds no
    // handler it ends at once with a failure, which the caller reports. On a
    // desktop without its own opener it runs the viewer itself and waits for
    // it, so the look is bounded: still running means it is showing.
    for (u32 waited = 0; waited < OPEN_LOOK_MS; waited += OPEN_LOOK_STEP_MS) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        if (got < 0 && errno != EINTR) return 0;
        timespec ts{0, (long)OPEN_LOOK_STEP_MS * 1000000L};
        nanosleep(&ts, nullptr);
    }
    // Reap it off the UI thread so no zombie is left and the caller does not wait.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

} // namespace

void host_shell_use(host_shell_provider p) { provider = p; }

i32 host_shell_choose_file(const char *filter_name, const char *pattern, const char *start_dir,
                           std::string *path) {
    if (path == nullptr) return 0;
    const char *name = filter_name != nullptr ? filter_name : "";
    const char *pat = pattern != nullptr ? pattern : "*";
    if (provider == HOST_SHELL_SCRIPTED) {
        seen.chooser_runs++;
        seen.filter_name = name;
        seen.pattern = pat;
        seen.start_dir = start_dir != nullptr ? start_dir : "";
        if (choices.empty()) return 0;
        scripted_choice c = choices.front();
        choices.pop_front();
        if (c.result == 1) *path = c.path;
        return c.result == 1 ? 1 : 0;
    }
    std::vector<std::string> args{"zenity", "--file-selection", "--title=" + std::string(name),
                                  "--file-filter=" + std::string(name) + " | " + pat};
    if (start_dir != nullptr && *start_dir != '\0') args.push_back("--filename=" + std::string(start_dir));
    std::string out;
    int status = run_capture(args, &out);
    if (status != 0 || out.empty() || out.size() >= ANSWER_CAP) return 0;
    if (out.back() == '\n') out.pop_back();
    if (out.empty()) return 0;
    *path = out;
    return 1;
}

i32 host_shell_open(const char *target) {
    if (target == nullptr || *target == '\0') return 1;
    if (provider == HOST_SHELL_SCRIPTED) {
        seen.opened.push_back(target);
        return open_ok ? 0 : 1;
    }
    return spawn_opener(target);
}

i32 host_shell_clipboard_text(std::string *text) {
    if (text == nullptr) return 0;
    if (provider == HOST_SHELL_SCRIPTED) {
        if (!clipboard_has_text) return 0;
        *text = clipboard;
        return 1;
    }
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 || !SDL_HasClipboardText()) return 0;
    char *t = SDL_GetClipboardText();
    if (t == nullptr) return 0;
    *text = t;
    SDL_free(t);
    return text->empty() ? 0 : 1;
}

void host_shell_vibrate(u32 ms) {
    vibrations++;
    last_vibration = ms;
    timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

u32 host_shell_vibrations() { return vibrations; }
u32 host_shell_last_vibration_ms() { return last_vibration; }

std::vector<std::string> host_shell_cards() {
    // The device's own store is always there, first, as on the phone.
    std::vector<std::string> cards{std::string()};
    std::string list;
    if (cards_overridden) {
        list = cards_override;
    } else {
        const char *env = std::getenv("BRIVANE_CARDS");
        if (env == nullptr) return cards;
        list = env;
    }
    size_t start = 0;
    for (;;) {
        size_t end = list.find(';', start);
        std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!name.empty()) cards.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return cards;
}

void host_shell_set_cards(const char *list) {
    cards_overridden = list != nullptr;
    cards_override = list != nullptr ? list : "";
}

void host_shell_script_choose(i32 result, const char *path) {
    choices.push_back({result, path != nullptr ? path : ""});
}

void host_shell_script_clipboard(const char *text) {
    clipboard_has_text = text != nullptr;
    clipboard = text != nullptr ? text : "";
}

void host_shell_script_open_result(i32 ok) { open_ok = ok; }

const host_shell_seen *host_shell_script_seen() { return &seen; }

void host_shell_script_clear() {
    choices.clear();
    clipboard_has_text = false;
    clipboard.clear();
    open_ok = 1;
    seen = host_shell_seen{};
}
