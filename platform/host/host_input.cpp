#include "platform/host/host_input.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct scripted_answer {
    i32 result;
    std::string text;
};

host_input_provider provider = HOST_INPUT_ZENITY;
std::string program = "zenity";
std::deque<scripted_answer> script;
host_input_seen seen{};

// An answer longer than this is no one's typing; the rest is drained unread.
constexpr size_t answer_cap = 64 * 1024;

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// zenity shows its prompt through a label that reads backslash escapes and
// '_' mnemonics; doubling both shows the prompt exactly as given.
std::string literal_label(const char *text) {
    std::string out;
    for (const char *p = or_empty(text); *p != '\0'; p++) {
        if (*p == '\\' || *p == '_') out.push_back(*p);
        out.push_back(*p);
    }
    return out;
}

// Each value travels in the same argument as its option ("--text=..."), so
// a text that starts with '-' is never taken for an option.
std::vector<std::string> zenity_args(const host_input_request *r) {
    std::vector<std::string> args = {program, "--entry"};
    args.push_back(std::string("--title=") + or_empty(r->title));
    args.push_back("--text=" + literal_label(r->prompt));
    // A hidden entry starts empty: its text would be a password, and every
    // local user can read a program's command line (/proc/<pid>/cmdline).
    if (r->kind != HOST_INPUT_PASSWORD) args.push_back(std::string("--entry-text=") + or_empty(r->text));
    if (r->ok_label != nullptr) args.push_back(std::string("--ok-label=") + r->ok_label);
    if (r->cancel_label != nullptr) args.push_back(std::string("--cancel-label=") + r->cancel_label);
    if (r->kind == HOST_INPUT_PASSWORD) args.push_back("--hide-text");
    if (r->parent != 0) {
        args.push_back("--modal");
        args.push_back("--attach=" + std::to_string(r->parent));
    }
    if (r->width > 0 && r->height > 0) {
        args.push_back("--width=" + std::to_string(r->width));
        args.push_back("--height=" + std::to_string(r->height));
    }
    return args;
}

i32 run_zenity(const host_input_request *r, std::string *answer) {
    std::vector<std::string> args = zenity_args(r);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return HOST_INPUT_FAILED;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // GTK's warnings about a dialog without a parent window are nobody's business.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of ours (sockets, files, the host's pipes) goes into the dialog.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return HOST_INPUT_FAILED;
    }

    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (got.size() < answer_cap) got.append(buf, (size_t)n);
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return HOST_INPUT_FAILED;
    if (!WIFEXITED(status)) return HOST_INPUT_FAILED;
    switch (WEXITSTATUS(status)) {
    case 0:
        if (got.size() > answer_cap) return HOST_INPUT_CANCEL;
        if (!got.empty() && got.back() == '\n') got.pop_back();
        *answer = got;
        return HOST_INPUT_OK;
    case 1: // Cancel, or the window closed
    case 5: // zenity's own timeout
        return HOST_INPUT_CANCEL;
    default:
        return HOST_INPUT_FAILED;
    }
}

i32 run_scripted(const host_input_request *r, std::string *answer) {
    seen.runs++;
    seen.title = or_empty(r->title);
    seen.prompt = or_empty(r->prompt);
    seen.text = or_empty(r->text);
    seen.ok_label = or_empty(r->ok_label);
    seen.cancel_label = or_empty(r->cancel_label);
    seen.kind = r->kind;
    seen.width = r->width;
    seen.height = r->height;
    seen.parent = r->parent;
    if (script.empty()) return HOST_INPUT_FAILED;
    scripted_answer a = script.front();
    script.pop_front();
    if (a.result == HOST_INPUT_OK) *answer = a.text;
    return a.result;
}

} // namespace

void host_input_use(host_input_provider p) { provider = p; }

void host_input_set_program(const char *p) { program = p != nullptr ? p : "zenity"; }

i32 host_input_run(const host_input_request *request, std::string *answer) {
    if (request == nullptr || answer == nullptr) return HOST_INPUT_FAILED;
    return provider == HOST_INPUT_SCRIPTED ? run_scripted(request, answer) : run_zenity(request, answer);
}

void host_input_script_push(i32 result, const char *text) { script.push_back({result, or_empty(text)}); }

void host_input_script_clear() {
    script.clear();
    seen = host_input_seen{};
}

const host_input_seen *host_input_script_seen() { return &seen; }
