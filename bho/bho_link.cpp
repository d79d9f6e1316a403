#include "bho/bho_link.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bho/bho_rule.h"
#include "platform/host/host.h"
#include "platform/host/instance.h"

extern char **environ;

const char bho_question_title[] = "提示：";
const char bho_question_text[] = "是否启用 手机斐澜 下载？";
const char bho_failure_caption[] = "BrivaneBho";
const char bho_failure_text[] = "手机斐澜 没有接到这个链接，浏览器将自己下载。";

namespace {

// Starts argv with nothing of ours: stdin, stdout (the browser's message
// channel) and stderr on /dev/null, every other descriptor closed. With
// own_session the child leaves our session, so it outlives the browser.
pid_t spawn_detached(const std::vector<std::string> &args, bool own_session) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child we do not wait for is still reaped, so it leaves no zombie.
void reap_later(pid_t pid) {
    std::thread([pid] { wait_exit(pid); }).detach();
}

// Programs we started that have not ended yet.
std::mutex started_lock;
u32 started_running = 0;

bool real_ask(void *) {
    pid_t pid =
        spawn_detached({"zenity", "--question", std::string("--title=") + bho_question_title,
                        std::string("--text=") + bho_question_text},
                       false);
    // 0 is Yes; No, a closed window and a dialog that cannot be shown are not.
    return pid > 0 && wait_exit(pid) == 0;
}

bool real_start(void *, const std::string &program) {
    std::lock_guard<std::mutex> hold(started_lock);
    pid_t pid = spawn_detached({program}, true);
    if (pid <= 0) return false;
    started_running++;
    std::thread([pid] {
        wait_exit(pid);
        std::lock_guard<std::mutex> hold(started_lock);
        started_running--;
    }).detach();
    return true;
}

bool real_started_alive(void *) {
    std::lock_guard<std::mutex> hold(started_lock);
    return started_running > 0;
}

bool real_look(void *) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (instance_path(addr.sun_path, sizeof addr.sun_path) != 0) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool up = connect(fd, (const sockaddr *)&addr, sizeof addr) == 0;
    close(fd);
    return up;
}

void real_pause(void *, u32 ms) {
    timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

i32 real_send(void *, u32 op, u32 data, const void *bytes, u32 size, u32 *answer) {
    return instance_send(op, data, bytes, size, answer);
}

// The note does not hold the browser up: the link goes back to it at once.
void real_report(void *, const char *text) {
    pid_t pid = spawn_detached({"zenity", "--error", std::string("--title=") + bho_failure_caption,
                                std::string("--text=") + text},
                               false);
    if (pid > 0) reap_later(pid);
}

bool file_exists(const std::string &path) {
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

} // namespace

bho_world bho_world_default() {
    return bho_world{real_ask, real_start, real_look, real_pause, real_send, real_report, nullptr, real_started_alive};
}

void bho_context_init_at(bho_helper_context *ctx, const std::string &exe_path, const char *home) {
    ctx->module_dir.clear();
    ctx->program_path.clear();
    ctx->enable_path.clear();
    size_t slash = exe_path.rfind('/');
    if (slash == std::string::npos) return;
    ctx->module_dir = exe_path.substr(0, slash + 1);
    ctx->program_path = ctx->module_dir + "brivane";
    std::string program_dir = ctx->module_dir;
    if (home != nullptr && *home != '\0') {
        program_dir = home;
        if (program_dir.back() != '/') program_dir.push_back('/');
    }
    ctx->enable_path = program_dir + "bho_enable.dat";
}

void bho_context_init(bho_helper_context *ctx) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, (size_t)n) : std::string();
    bho_context_init_at(ctx, exe, std::getenv("BRIVANE_HOME"));
    ctx->world = bho_world_default();
}

bool bho_build_message(std::u16string *message, std::u16string_view address,
                       std::u16string_view referer, std::u16string_view cookie) {
    if (bho_has_control(address) || bho_has_control(referer) || bho_has_control(cookie)) return false;
    message->append(address);
    message->append(u"\r\n");
    if (!referer.empty()) {
        message->append(u"Referer: ");
        message->append(referer);
        message->append(u"\r\n");
    }
    if (!cookie.empty()) {
        message->append(u"Cookie: ");
        message->append(cookie);
        message->append(u"\r\n");
    }
    message->append(u"\t\t\t");
    return true;
}

std::string bho_message_bytes(std::u16string_view message) {
    std::string bytes;
    bytes.reserve(message.size() * 2);
    for (char16_t c : message) {
        bytes.push_back((char)(c & 0xff));
        bytes.push_back((char)(c >> 8));
    }
    return bytes;
}

i32 bho_hand_over(bho_helper_context *ctx, bho_nav_flags *nav, std::u16string_view message) {
    if (ctx->module_dir.empty()) return 0;
    if (!file_exists(ctx->program_path) || !file_exists(ctx->enable_path)) return 0;
    const bho_world &w = ctx->world;

    nav->asked = 1;
    if (!w.ask(w.self)) {
        nav->accepted = 0;
        return 0;
    }
    nav->accepted = 1;

    bool running = w.look(w.self);
    if (!running && w.start(w.self, ctx->program_path)) {
        // Until it listens, or has ended without (one more look then: it may
        // have handed over to a program that came up beside it).
        for (u32 i = 0; i < BHO_LOOKS && !running; i++) {
            bool ended = w.started_alive != nullptr && !w.started_alive(w.self);
            w.pause(w.self, BHO_LOOK_PAUSE_MS);
            running = w.look(w.self);
            if (ended) break;
        }
    }
    if (running) {
        std::string bytes = bho_message_bytes(message);
        u32 answer = 0;
        // The listener answers all ones when the program's window did not
        // take the text in time.
        if (bytes.size() <= INSTANCE_MAX_PAYLOAD &&
            w.send(w.self, HOST_WM_COPYDATA, BHO_COPYDATA_LINK, bytes.data(), (u32)bytes.size(),
                   &answer) == 0 &&
            answer != 0xffffffffu) {
            u32 ignored = 0;
            w.send(w.self, INSTANCE_OP_RAISE, 0, nullptr, 0, &ignored);
            return 1;
        }
    }
    // The user said Yes but the program never got the link: say so and let
    // the browser keep its download, so the link is not lost.
    nav->accepted = 0;
    w.report(w.self, bho_failure_text);
    return 0;
}
