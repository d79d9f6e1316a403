// The real program in a real window, under an X server of its own: the four
// tabs at both screen sizes, the single-instance rule, a download left
// unfinished by an earlier session that finishes while the window runs, and
// the end by SIGTERM.
//
// Each test runs itself once more inside xvfb-run (BRIVANE_APP_IN_XVFB set)
// and passes when that run passes; keys are typed with xdotool and the
// window's pixels read from the X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_api.h"
#include "taskmgr/ovk_api.h"
#include "ui/app/app_start.h"
#include "ui/app/app_text.h"
#include "ui/app/finished_tree.h"
#include "ui/toolkit/bitmap.h"
#include "ui/toolkit/image_file.h"
#include "ui/toolkit/ui_app.h"
#include "ui/app/layout_metrics.h"
#include "tests/app/app_env.h"
#include "tests/local_nginx.h"
#include "base/kx_codec.h"
#include "platform/host/host.h"
#include "platform/host/instance.h"

namespace {

typedef std::vector<u32> frame;

bool inside_xvfb() { return std::getenv("BRIVANE_APP_IN_XVFB") != nullptr; }

// Runs the current test again inside its own X server; its log is shown when
// it fails. This process makes the child's folders and removes them after
// it, however it ended, with the log.
void rerun_under_xvfb() {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(0, std::system("command -v xvfb-run >/dev/null && command -v xdotool >/dev/null"))
        << "xvfb-run and xdotool are needed; run scripts/install-deps.sh";
    std::string root = make_temp_dir("brivane_app");
    ASSERT_FALSE(root.empty());
    remove_when_this_process_ends(root);
    std::string log = root + "/log";
    // timeout ends the whole group (xvfb-run, its X server, the test) when the
    // child overruns; the programs the child starts die with it.
    std::string cmd = "BRIVANE_APP_IN_XVFB=1 BRIVANE_APP_TEST_ROOT='" + root +
                      "' timeout -k 10 240 xvfb-run -a -s '-screen 0 1024x900x24' " + std::string(self) +
                      " --gtest_filter=" + name + " >" + log + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = read_host(log);
    remove_temp_dir(root);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out;
}

#define UNDER_XVFB()                                                                                             \
    do {                                                                                                         \
        if (!inside_xvfb()) {                                                                                    \
            rerun_under_xvfb();                                                                                  \
            return;                                                                                              \
        }                                                                                                        \
    } while (0)

// The program as a child process with the test's home, device root and
// screen size, in a process group of its own that goes with the test: the
// group is killed when the record goes, and the program is killed when the
// test process dies.
struct program {
    pid_t pid = -1;
    pid_t group = -1;
    int status = -1;

    // gate: a pipe's read end the child waits on before it starts (so two
    // start at one instant); env: more NAME=VALUE settings; err: a file for
    // its stderr.
    bool start(const std::string &screen, int gate = -1, const std::vector<std::string> &env = {},
               const std::string &err = "") {
        app_test_home();
        pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            if (gate >= 0) {
                char c;
                (void)!read(gate, &c, 1);
                close(gate);
            }
            for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
            if (!err.empty()) {
                int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd >= 0) dup2(fd, 2);
            }
            setenv("BRIVANE_SCREEN", screen.c_str(), 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            // Libraries SDL loads for X11 keep memory the leak checker cannot
            // name; the program's own leaks are checked on the null host.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            execl(BRIVANE_PROGRAM, BRIVANE_PROGRAM, (char *)nullptr);
            _exit(127);
        }
        if (pid > 0) {
            setpgid(pid, pid); // either side may come first
            group = pid;
        }
        return pid > 0;
    }
    // Waits (bounded) for the end; true with the exit status kept.
    bool wait_end(int ms = 30000) {
        if (pid <= 0) return false;
        return wait_until(
            [&] {
                pid_t r = waitpid(pid, &status, WNOHANG);
                if (r == pid) pid = -1;
                return r == pid || pid == -1;
            },
            ms);
    }
    ~program() {
        if (group > 0) kill(-group, SIGKILL); // what it started, too
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// The exit status of a second start (bounded).
int run_again(const std::string &screen) {
    program p;
    if (!p.start(screen) || !p.wait_end(30000)) return -1;
    return WIFEXITED(p.status) ? WEXITSTATUS(p.status) : 128 + WTERMSIG(p.status);
}

std::string xdotool(const std::string &args) {
    std::string out = run_command("timeout 20 xdotool " + args + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The program's window: found by its class once it is shown.
unsigned long find_window() {
    std::string id = xdotool("search --sync --onlyvisible --class BRIVANE_EMBED_WINDOW");
    size_t cut = id.find('\n');
    if (cut != std::string::npos) id.resize(cut);
    return id.empty() ? 0 : std::stoul(id);
}

// True once no window of an ended program is left on the screen: the X
// server drops a window after its program has gone, so a search made at once
// can still find the old one.
bool no_program_window() {
    return wait_until([] { return xdotool("search --onlyvisible --class BRIVANE_EMBED_WINDOW").empty(); }, 30000);
}

// The window below its title strip: the status line and the clock change by
// themselves, the pages only when asked.
// A window that went while it was read is an empty frame, not the end of
// the test process (Xlib's own handler exits).
int ignore_x_error(Display *, XErrorEvent *) { return 0; }

struct x_screen {
    Display *d = XOpenDisplay(nullptr);
    int top = 0;
    x_screen() { XSetErrorHandler(ignore_x_error); }
    ~x_screen() {
        if (d != nullptr) XCloseDisplay(d);
    }
    // The window's pixels (RGB), empty when it cannot be read.
    frame grab(unsigned long win, int w, int h) {
        frame f;
        if (d == nullptr) return f;
        XImage *img = XGetImage(d, win, 0, top, (unsigned)w, (unsigned)(h - top), AllPlanes, ZPixmap);
        if (img == nullptr) return f;
        f.resize((size_t)w * (h - top));
        for (int y = 0; y < h - top; y++)
            for (int x = 0; x < w; x++) f[(size_t)y * w + x] = (u32)XGetPixel(img, x, y) & 0xffffff;
        XDestroyImage(img);
        return f;
    }
    // Waits until the window shows something other than `old` and holds still.
    frame changed_from(const frame &old, unsigned long win, int w, int h, int ms = 5000) {
        frame now;
        bool moved = wait_until(
            [&] {
                now = grab(win, w, h);
                return !now.empty() && now != old;
            },
            ms);
        if (!moved) return old;
        frame next;
        wait_until([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            next = grab(win, w, h);
            bool still = next == now;
            now = next;
            return still;
        });
        return now;
    }
};

// Types one key into the window and waits for the screen to move.
frame press(x_screen &x, unsigned long win, const char *key, const frame &before, int w, int h) {
    if (xdotool("getwindowfocus") != std::to_string(win)) xdotool("windowfocus --sync " + std::to_string(win));
    xdotool(std::string("key ") + key);
    return x.changed_from(before, win, w, h, 20000);
}

// The first key: one typed before the window had the keyboard goes nowhere,
// so it is typed again until the screen moves (at most three times). After
// that the window has the keyboard and every key counts once. A program slow
// to answer under load must not get the key twice: each try waits as long
// as any other key does.
frame press_first(x_screen &x, unsigned long win, const char *key, const frame &before, int w, int h) {
    for (int attempt = 0; attempt < 3; attempt++) {
        if (xdotool("getwindowfocus") != std::to_string(win)) xdotool("windowfocus --sync " + std::to_string(win));
        xdotool(std::string("key ") + key);
        frame after = x.changed_from(before, win, w, h, 20000);
        if (after != before) return after;
    }
    return before;
}

// Writes what the window shows (below its title strip) to the screens folder.
void save_screen(const frame &f, int w, int h, const std::string &name) {
    if (f.empty()) return;
    mkdir(BRIVANE_SCREENS_DIR, 0755);
    bitmap *bm = bitmap_create(w, (int)(f.size() / (size_t)w), 32, PIXEL_XRGB);
    if (bm == nullptr) return;
    for (size_t i = 0; i < f.size(); i++) reinterpret_cast<u32 *>(bm->pixels)[i] = 0xff000000u | f[i];
    bitmap_write_png(bm, (std::string(BRIVANE_SCREENS_DIR) + "/xvfb-" + name + "-" + std::to_string(w) + "x" +
                          std::to_string(h) + ".png")
                             .c_str());
    bitmap_free(bm);
}

// Something painted: the window is black until the program's first paint,
// and a key typed before it may reach no page.
bool drawn(const frame &f) {
    return std::any_of(f.begin(), f.end(), [](u32 p) { return p != 0; });
}

// The splash as the program paints it at that size (below the title strip),
// painted by the same code on the null host in this process. The splash is
// a still picture shown until the pages are built, which on a loaded machine
// takes seconds: a window that shows it is not yet the program's pages.
frame splash_frame(const std::string &screen, int w, int h, int top) {
    frame f;
    setenv("BRIVANE_SCREEN", screen.c_str(), 1);
    if (app_open(HOST_NULL) == 0) {
        gfx_rect all{0, 0, w, h};
        ce_host_paint(&all);
        const bitmap *bm = gfx_back_buffer()->bmp;
        for (int y = top; y < h; y++)
            for (int x = 0; x < w; x++) f.push_back((u32)pixel_decode(bm->pixel_format, bitmap_get_value(bm, x, y)) & 0xffffff);
        app_close();
    }
    unsetenv("BRIVANE_SCREEN");
    return f;
}

// What the window shows once the program's pages are up: painted, other
// than the splash, and held still; empty when that never comes.
// When that never comes, the last two looks go to the screens folder
// (xvfb-unsettled-a/b-<WxH>.png) for the failure's reader.
frame pages_shown(x_screen &x, unsigned long &win, int w, int h, const frame &splash) {
    frame a, now;
    bool ok = wait_until(
        [&] {
            // The window first found may have gone for another of the
            // program's (a loaded machine's search can catch one early):
            // found again once it is unknown.
            XWindowAttributes at{};
            if (x.d != nullptr && XGetWindowAttributes(x.d, win, &at) == 0) {
                unsigned long again = find_window();
                if (again != 0) win = again;
                return false;
            }
            a = x.grab(win, w, h);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            now = x.grab(win, w, h);
            return drawn(now) && a == now && now != splash;
        },
        60000);
    if (ok) return now;
    save_screen(a, w, h, "unsettled-a");
    save_screen(now, w, h, "unsettled-b");
    XWindowAttributes at{};
    bool known = x.d != nullptr && XGetWindowAttributes(x.d, win, &at) != 0;
    ADD_FAILURE() << "window " << win << (known ? "" : " unknown") << " at " << at.x << "," << at.y << " "
                  << at.width << "x" << at.height << " map state " << at.map_state << "; the last looks "
                  << (a.empty() ? "empty" : drawn(a) ? "painted" : "black") << " and "
                  << (now.empty() ? "empty" : drawn(now) ? "painted" : "black")
                  << (now == splash ? ", the splash" : "") << "; the program's windows now: "
                  << xdotool("search --class BRIVANE_EMBED_WINDOW") << "; visible: "
                  << xdotool("search --onlyvisible --class BRIVANE_EMBED_WINDOW");
    return frame{};
}

bool parse_size(const std::string &s, int *w, int *h) { return std::sscanf(s.c_str(), "%dx%d", w, h) == 2; }

class app_program : public ::testing::TestWithParam<const char *> {};

TEST_P(app_program, the_four_tabs_are_distinct_screens_cycled_by_left_and_right) {
    UNDER_XVFB();
    int w = 0, h = 0;
    ASSERT_TRUE(parse_size(GetParam(), &w, &h));
    program p;
    ASSERT_TRUE(p.start(GetParam()));
    unsigned long win = find_window();
    ASSERT_NE(0u, win) << "the window never appeared";
    x_screen x;
    ASSERT_NE(nullptr, x.d);
    gfx_size size{w, h};
    layout_metrics_select(&size);
    x.top = layout_rect(0).bottom;
    frame splash = splash_frame(GetParam(), w, h, x.top);
    ASSERT_FALSE(splash.empty());
    // The splash goes by itself; the search tab is what stays.
    frame first = pages_shown(x, win, w, h, splash);
    ASSERT_FALSE(first.empty()) << "the pages never held still";
    // A loaded machine can leave a tab half painted for longer than the
    // key's own wait: a tab counts as shown once it held still for 200 ms.
    auto settled = [&](frame now) {
        wait_until([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            frame later = x.grab(win, w, h);
            bool still = later == now;
            now = later;
            return still;
        });
        return now;
    };
    auto shows = [&](const frame &f) { return wait_until([&] { return x.grab(win, w, h) == f; }, 20000); };
    std::vector<frame> tabs{first};
    for (int i = 1; i < 4; i++) {
        frame next = i == 1 ? press_first(x, win, "Right", tabs.back(), w, h) : press(x, win, "Right", tabs.back(), w, h);
        ASSERT_NE(tabs.back(), next) << "Right did not change the screen on tab " << i - 1;
        tabs.push_back(settled(next));
    }
    for (size_t a = 0; a < tabs.size(); a++)
        for (size_t b = a + 1; b < tabs.size(); b++) EXPECT_NE(tabs[a], tabs[b]) << "tabs " << a << " and " << b;
    press(x, win, "Right", tabs[3], w, h);
    EXPECT_TRUE(shows(tabs[0])) << "Right on the player tab shows the search tab";
    press(x, win, "Left", tabs[0], w, h);
    EXPECT_TRUE(shows(tabs[3])) << "Left on the search tab shows the player tab";
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status;
}

INSTANTIATE_TEST_SUITE_P(sizes, app_program, ::testing::Values("240x320", "480x800"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param) == "240x320" ? "qvga" : "wvga";
                         });

TEST(app_program_life, a_second_start_ends_with_0_and_leaves_the_first_running) {
    UNDER_XVFB();
    program first;
    ASSERT_TRUE(first.start("240x320"));
    unsigned long win = find_window();
    ASSERT_NE(0u, win);
    // The second start ends with 0 only when the first answered its request
    // to come to the front.
    EXPECT_EQ(0, run_again("240x320"));
    // The first is still there and still answers.
    EXPECT_EQ(0, waitpid(first.pid, nullptr, WNOHANG));
    // One window, the first's (the id found at its start may since have been
    // replaced by the program's next window: the count is what tells).
    std::string shown = xdotool("search --onlyvisible --class BRIVANE_EMBED_WINDOW");
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(std::string::npos, shown.find('\n')) << shown;
    kill(first.pid, SIGTERM);
    ASSERT_TRUE(first.wait_end());
    EXPECT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.status;
}

// Two starts on one program folder at the same instant, again and again,
// some after the program was killed (its socket and lock left behind):
// exactly one runs each time, the other brings it forward and ends with 0 -
// never two programs on one set of stores.
TEST(app_program_life, two_starts_at_one_instant_make_one_program_also_after_a_kill) {
    UNDER_XVFB();
    app_test_home();
    for (int round = 0; round < 6; round++) {
        int gate[2];
        ASSERT_EQ(0, pipe2(gate, O_CLOEXEC));
        program a, b;
        ASSERT_TRUE(a.start("240x320", gate[0]));
        ASSERT_TRUE(b.start("240x320", gate[0]));
        close(gate[0]);
        ASSERT_EQ(2, write(gate[1], "go", 2)); // both go
        close(gate[1]);
        // The one that ends is the second; it ends by itself, with 0.
        program *ended = nullptr, *runs = nullptr;
        ASSERT_TRUE(wait_until(
            [&] {
                for (program *p : {&a, &b})
                    if (waitpid(p->pid, &p->status, WNOHANG) == p->pid) {
                        p->pid = -1;
                        ended = p;
                        runs = p == &a ? &b : &a;
                        return true;
                    }
                return false;
            },
            45000))
            << "round " << round << ": neither start ended: two programs run on one folder";
        EXPECT_TRUE(WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0)
            << "round " << round << ": " << ended->status;
        // It ended only once the first had answered: that one runs, alone.
        unsigned long win = find_window();
        EXPECT_NE(0u, win) << "round " << round;
        EXPECT_EQ(0, waitpid(runs->pid, nullptr, WNOHANG)) << "round " << round;
        EXPECT_EQ(std::to_string(win), xdotool("search --onlyvisible --class BRIVANE_EMBED_WINDOW"))
            << "round " << round;
        // Every other round the survivor is killed and leaves its socket and
        // lock file for the next two.
        if (round % 2 == 0) {
            kill(runs->pid, SIGKILL);
            ASSERT_TRUE(runs->wait_end());
        } else {
            kill(runs->pid, SIGTERM);
            ASSERT_TRUE(runs->wait_end());
            EXPECT_TRUE(WIFEXITED(runs->status) && WEXITSTATUS(runs->status) == 0) << runs->status;
        }
        if (::testing::Test::HasFailure()) break;
    }
}

// Starts that cannot run as they should say why and end with 1, touching
// no store: a program folder without its resource folder (the window would
// come up bare), and one whose lock cannot be taken (the start cannot tell
// whether another program uses the folder).
TEST(app_program_life, a_start_that_cannot_run_says_why_and_ends_with_1_making_no_store) {
    UNDER_XVFB();
    struct row {
        const char *what;
        bool resources;
        bool lock_unusable;
        const char *said; // in what the program says; the folder's path follows
    } rows[] = {
        {"no resource folder", false, false, "/resource is missing"},
        {"a lock that cannot be taken", true, true, "cannot tell whether another brivane uses"},
    };
    for (const row &r : rows) {
        std::string home = make_temp_dir("brivane_bare");
        ASSERT_FALSE(home.empty());
        temp_dir_owner home_owner(home);
        std::string err = home + ".err";
        struct err_owner {
            std::string path;
            ~err_owner() { std::remove(path.c_str()); }
        } err_gone{err};
        if (r.resources) {
            ASSERT_EQ(0, symlink(BRIVANE_RESOURCE_DIR, (home + "/resource").c_str()));
        }
        if (r.lock_unusable) {
            ASSERT_EQ(0, mkdir((home + "/brivane.lock").c_str(), 0700));
        }
        program p;
        ASSERT_TRUE(p.start("240x320", -1, {"BRIVANE_HOME=" + home}, err));
        ASSERT_TRUE(p.wait_end(30000)) << r.what << ": the program runs";
        EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 1) << r.what << ": " << p.status;
        std::string said = read_host(err);
        EXPECT_NE(std::string::npos, said.find(r.said)) << r.what << ": " << said;
        EXPECT_NE(std::string::npos, said.find(home)) << r.what << ": " << said;
        for (const char *store : {"ovk.cfg", "ovk_task_store.dat", "ovk_tree_store.dat"})
            EXPECT_FALSE(host_exists(home + "/" + store)) << r.what << ": " << store;
    }
}

// The program's X server killed at several moments after its window came up:
// it ends with 0 every time, has saved its stores and removed its socket.
TEST(app_program_life, the_display_killed_under_the_window_ends_the_program_with_0_in_order) {
    UNDER_XVFB();
    std::string home = app_test_home();
    std::string run = home.substr(0, home.size() - 5) + "/run";
    std::string sock = run + "/brivane/BRIVANE_EMBED_WINDOW";
    std::string downloads = app_test_device() + "/My Documents/DIDoroziza";
    std::string x = make_temp_dir("brivane_x");
    ASSERT_FALSE(x.empty());
    temp_dir_owner x_owner(x);
    for (const char *delay : {"0", "0.05", "0.3", "1"}) {
        std::filesystem::remove_all(downloads);
        std::string display_file = x + "/display";
        std::remove(display_file.c_str());
        std::string xlog = x + "/xvfb.log";
        pid_t parent = getpid();
        pid_t xpid = fork();
        if (xpid == 0) {
            // It goes with the test, also when an assertion ends it early.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = open(display_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int log = open(xlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || log < 0) _exit(127);
            dup2(fd, 3);
            dup2(log, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(xpid, 0);
        // Killed and collected however the round ends.
        struct reaper {
            pid_t pid;
            ~reaper() {
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } x_server{xpid};
        std::string number;
        bool x_ended = false;
        int x_status = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                number = read_host(display_file);
                if (!number.empty() && number.back() == '\n') return true;
                x_ended = waitpid(xpid, &x_status, WNOHANG) == xpid;
                if (x_ended) x_server.pid = -1;
                return x_ended;
            },
            60000) && !x_ended)
            << "the X server " << (x_ended ? "ended (" + std::to_string(x_status) + ")" : "gave no display number")
            << ":\n" << read_host(xlog);
        number.pop_back();
        std::string err = x + "/err";
        program p;
        ASSERT_TRUE(p.start("240x320", -1, {"DISPLAY=:" + number}, err));
        // Up once its window answers a second start's request to come
        // forward, and its stores are open once it has made the download
        // folder (just after).
        u32 answer = 0;
        ASSERT_TRUE(wait_until(
            [&] { return instance_send(INSTANCE_OP_RAISE, 0, nullptr, 0, &answer) == 0 && answer != 0xffffffffu; },
            60000));
        ASSERT_TRUE(wait_until([&] { return host_exists(downloads); }, 60000));
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(std::atof(delay) * 1000)));
        timespec killed{};
        clock_gettime(CLOCK_REALTIME, &killed);
        kill(xpid, SIGKILL);
        waitpid(xpid, nullptr, 0);
        x_server.pid = -1;
        ASSERT_TRUE(p.wait_end(60000)) << "after " << delay << " s: the program did not end";
        EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0)
            << "after " << delay << " s: " << p.status << "\n" << read_host(err);
        EXPECT_FALSE(host_exists(sock)) << "after " << delay << " s: the socket was left";
        struct stat st{};
        ASSERT_EQ(0, stat((home + "/ovk.cfg").c_str(), &st));
        EXPECT_TRUE(st.st_mtim.tv_sec > killed.tv_sec ||
                    (st.st_mtim.tv_sec == killed.tv_sec && st.st_mtim.tv_nsec >= killed.tv_nsec))
            << "after " << delay << " s: the settings were not saved at the end";
    }
}

// A write to a socket or pipe whose other end has gone raises SIGPIPE. The
// X connection is written by Xlib, which leaves the signal as it is, so a
// display lost while the window draws raised it before the loss could be
// read: the program died of it, saving nothing. The write must fail and the
// program go on. Here the signal comes while the window runs; a SIGTERM
// after it (delivered after it, as the lower signal goes first) still ends
// the program in order: with 0 and its socket removed.
TEST(app_program_life, sigpipe_does_not_end_the_program) {
    UNDER_XVFB();
    std::string home = app_test_home();
    std::string sock = home.substr(0, home.size() - 5) + "/run/brivane/BRIVANE_EMBED_WINDOW";
    std::string downloads = app_test_device() + "/My Documents/DIDoroziza";
    program p;
    ASSERT_TRUE(p.start("240x320"));
    ASSERT_NE(0u, find_window());
    // The window shows before the stores are read; they are open once the
    // download folder is made (just after).
    ASSERT_TRUE(wait_until([&] { return host_exists(downloads); }, 60000));
    ASSERT_EQ(0, kill(p.pid, SIGPIPE));
    ASSERT_EQ(0, kill(p.pid, SIGTERM));
    ASSERT_TRUE(p.wait_end(60000));
    ASSERT_TRUE(WIFEXITED(p.status)) << "ended by signal " << WTERMSIG(p.status);
    EXPECT_EQ(0, WEXITSTATUS(p.status));
    EXPECT_FALSE(host_exists(sock));
}

// ---- a download across sessions ----

int retry_busy(const std::function<int()> &call) {
    int rc = OVK_BUSY;
    for (int i = 0; i < 5000 && rc == OVK_BUSY; i++) {
        rc = call();
        if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return rc;
}

TEST(app_program_life, a_download_left_unfinished_finishes_while_the_window_runs_and_sigterm_ends_with_0) {
    UNDER_XVFB();
    std::string home = app_test_home();
    std::string device = app_test_device();
    std::string folder = device + "/My Documents/DIDoroziza";
    ASSERT_EQ(0, std::system(("mkdir -p '" + folder + "'").c_str()));

    // nginx sends slowly while the marker file exists, so the first session
    // is stopped half-way.
    std::string web = make_temp_dir("brivane_web");
    temp_dir_owner web_owner(web);
    chmod(web.c_str(), 0755);
    mkdir((web + "/www").c_str(), 0755);
    mkdir((web + "/tmp").c_str(), 0700);
    std::string body = pattern_bytes(1 << 20, 30);
    write_host(web + "/www/film.bin", body);
    write_host(web + "/slow", "1");
    local_nginx::server nginx;
    std::string extra = "location / { if (-f " + web + "/slow) { set $limit_rate 16k; } }";
    ASSERT_TRUE(nginx.start(web, web + "/www", extra)) << read_host(web + "/error.log");
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/film.bin";

    // The earlier session: the user's settings, the task, a part of the file.
    ASSERT_EQ(0, engine_memory_init());
    ASSERT_EQ(0, ovk_init(home.c_str(), (u32)home.size()));
    const char path[] = "\\My Documents\\DIDoroziza";
    ASSERT_EQ(0, retry_busy([&] { return ovk_set_download_path(path, sizeof path - 1); }));
    ASSERT_EQ(0, retry_busy([] { return ovk_set_task_auto_start(1); }));
    ovk_create_task_param param{};
    param.type = OVK_TASK_TYPE_URL;
    param.url = url.c_str();
    param.url_len = (u32)url.size();
    u32 id = 0;
    ASSERT_EQ(0, retry_busy([&] { return ovk_create_task(&param, &id); }));
    ovk_task_info info{};
    ASSERT_TRUE(wait_until(
        [&] { return retry_busy([&] { return ovk_get_task_info(id, &info); }) == 0 && info.downloaded >= 32768; },
        60000))
        << "state " << info.state << " downloaded " << info.downloaded;
    ASSERT_LT(info.downloaded, (u64)body.size());
    ASSERT_EQ(0, ovk_uninit());
    std::remove((web + "/slow").c_str());

    // The program resumes it by itself and finishes it while its window runs.
    program p;
    ASSERT_TRUE(p.start("240x320"));
    ASSERT_NE(0u, find_window());
    std::string file = folder + "/film.bin";
    EXPECT_TRUE(wait_until([&] { return read_host(file) == body; }, 90000)) << "the file never became whole";
    EXPECT_EQ(0, waitpid(p.pid, nullptr, WNOHANG)) << "the program ended by itself";

    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status;
    struct stat st{};
    ASSERT_EQ(0, stat((home + "/ovk.cfg").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The next start knows the task as finished.
    ASSERT_EQ(0, ovk_init(home.c_str(), (u32)home.size()));
    info = {};
    ASSERT_EQ(0, retry_busy([&] { return ovk_get_task_info(id, &info); }));
    EXPECT_EQ(OVK_TASK_SUCCESS, info.state);
    EXPECT_EQ(body.size(), info.downloaded);
    ovk_uninit();
}

// The user's first download: the downloading tab, the left soft key,
// "新建任务", "普通下载", the address typed into the text-input dialog, OK.
TEST(app_program_life, a_download_added_through_the_window_lands_and_is_filed_and_shown_after_a_restart) {
    UNDER_XVFB();
    std::string home = app_test_home();
    std::string web = make_temp_dir("brivane_web");
    temp_dir_owner web_owner(web);
    chmod(web.c_str(), 0755);
    mkdir((web + "/www").c_str(), 0755);
    mkdir((web + "/tmp").c_str(), 0700);
    // A song long enough to be still playing whenever the player is looked
    // at after the restart.
    std::string body = app_test_wav(30000);
    write_host(web + "/www/tune.wav", body);
    local_nginx::server nginx;
    ASSERT_TRUE(nginx.start(web, web + "/www")) << read_host(web + "/error.log");
    std::string rest = "127.0.0.1:" + std::to_string(nginx.port) + "/tune.wav";

    const int w = 240, h = 320;
    program p;
    ASSERT_TRUE(p.start("240x320"));
    unsigned long win = find_window();
    ASSERT_NE(0u, win);
    x_screen x;
    gfx_size size{w, h};
    layout_metrics_select(&size);
    x.top = layout_rect(0).bottom;
    frame now = pages_shown(x, win, w, h, splash_frame("240x320", w, h, x.top));
    ASSERT_FALSE(now.empty()) << "the pages never held still";
    now = press_first(x, win, "Right", now, w, h);
    now = press(x, win, "F1", now, w, h);
    save_screen(now, w, h, "menu");
    now = press(x, win, "1", now, w, h);
    now = press(x, win, "1", now, w, h); // the new-task dialog
    save_screen(now, w, h, "dialog");
    // Enter on the address row opens the text-input dialog over the window.
    if (xdotool("getwindowfocus") != std::to_string(win)) xdotool("windowfocus --sync " + std::to_string(win));
    xdotool("key Return");
    std::string dialog = xdotool("search --sync --onlyvisible --name '^My Dialog$'");
    ASSERT_FALSE(dialog.empty()) << "the text-input dialog did not appear";
    dialog = dialog.substr(0, dialog.find('\n'));
    ASSERT_TRUE(wait_until(
        [&] {
            if (xdotool("getwindowfocus") == dialog) return true;
            xdotool("windowfocus --sync " + dialog);
            return false;
        },
        30000));
    // The field holds "http://"; the rest of the address follows it.
    xdotool("key End");
    xdotool("type --delay 20 " + rest);
    xdotool("key Return");
    // The dialog has gone and the window shows the address and its name.
    frame before = now;
    EXPECT_TRUE(wait_until(
        [&] {
            now = x.grab(win, w, h);
            bool drawn = std::any_of(now.begin(), now.end(), [](u32 p) { return p != 0; });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return drawn && now != before && now == x.grab(win, w, h);
        },
        30000));
    save_screen(now, w, h, "dialog-filled");
    now = press(x, win, "F1", now, w, h); // OK
    std::string file = app_test_device() + "/My Documents/DIDoroziza/tune.wav";
    EXPECT_TRUE(wait_until([&] { return read_host(file) == body; }, 90000)) << "the file never landed";
    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status;
    ASSERT_TRUE(no_program_window()) << "the ended program's window stayed";

    // After a restart at 480x800 the finished tab and the playlist show it,
    // and it plays from the player tab.
    program again;
    ASSERT_TRUE(again.start("480x800"));
    unsigned long win2 = find_window();
    ASSERT_NE(0u, win2);
    gfx_size big{480, 800};
    layout_metrics_select(&big);
    x.top = layout_rect(0).bottom;
    now = pages_shown(x, win2, 480, 800, splash_frame("480x800", 480, 800, x.top));
    ASSERT_FALSE(now.empty()) << "the restarted program's pages never held still";
    now = press_first(x, win2, "Right", now, 480, 800);
    now = press(x, win2, "Right", now, 480, 800);
    save_screen(now, 480, 800, "finished");
    now = press(x, win2, "Right", now, 480, 800);
    save_screen(now, 480, 800, "playlist");
    // The action key on its row opens the player window and plays it: the
    // elapsed time then moves the screen with no key pressed.
    now = press(x, win2, "Return", now, 480, 800);
    save_screen(now, 480, 800, "player");
    frame later = x.changed_from(now, win2, 480, 800, 20000);
    EXPECT_NE(later, now) << "the player shows no time passing: nothing plays";
    save_screen(later, 480, 800, "player-playing");
    kill(again.pid, SIGTERM);
    ASSERT_TRUE(again.wait_end());
    EXPECT_TRUE(WIFEXITED(again.status) && WEXITSTATUS(again.status) == 0);

    // The stores: one finished task, under "最近下载" and "音乐" of the six.
    // The first session may have ended before it heard the task finished;
    // the restart files it then.
    ASSERT_EQ(0, engine_memory_init());
    ASSERT_EQ(0, ovk_init(home.c_str(), (u32)home.size()));
    u32 ids[8];
    u32 n = 8;
    ASSERT_EQ(0, retry_busy([&] { n = 8; return ovk_get_task_id_list(OVK_TASK_SUCCESS, ids, &n); }));
    ASSERT_EQ(1u, n);
    for (int state : {OVK_TASK_WAITING, OVK_TASK_RUNNING, OVK_TASK_PAUSED, OVK_TASK_FAILED}) {
        u32 none = 0;
        int rc = retry_busy([&] { none = 0; return ovk_get_task_id_list(state, nullptr, &none); });
        EXPECT_TRUE(rc == 0 || rc == NOT_ENOUGH_BUFFER);
        EXPECT_EQ(0u, none) << "state " << state;
    }
    u32 cats[16];
    u32 count = 16;
    ASSERT_EQ(0, retry_busy([&] { count = 16; return ovk_tree_get_children(1, cats, &count); }));
    ASSERT_EQ(6u, count);
    for (i32 c = 0; c < FILE_CATEGORY_COUNT; c++) {
        char want[32];
        app_gbk(file_category_name(c), want, sizeof want);
        const char *name = ovk_tree_get_node_name(cats[c]);
        EXPECT_STREQ(want, name != nullptr ? name : "") << c;
        u32 kids[4];
        u32 k = 4;
        ASSERT_EQ(0, retry_busy([&] { k = 4; return ovk_tree_get_children(cats[c], kids, &k); }));
        bool holds = c == FILE_CATEGORY_RECENT || c == FILE_CATEGORY_MUSIC;
        ASSERT_EQ(holds ? 1u : 0u, k) << c;
        if (!holds) continue;
        u8 data[4] = {0};
        u32 len = 4;
        ASSERT_EQ(0, retry_busy([&] { len = 4; return ovk_tree_get_node_data(kids[0], data, &len); }));
        EXPECT_EQ(ids[0], (u32)data[0] | (u32)data[1] << 8 | (u32)data[2] << 16 | (u32)data[3] << 24);
    }
    ovk_uninit();
}

// ---- links from the browser helper ----

// The text as the helper sends it: UTF-16 little-endian, each record the
// address, CR LF and three TABs.
std::string helper_bytes(const std::vector<std::string> &addresses) {
    std::string text;
    for (const std::string &a : addresses) text += a + "\r\n\t\t\t";
    std::string bytes;
    for (char c : text) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

// Sends one frame over the program's socket as the helper does; true when
// the program's window took it.
bool send_as_helper(const std::string &bytes) {
    u32 answer = 0;
    bool sent = false;
    wait_until(
        [&] {
            sent = instance_send(HOST_WM_COPYDATA, 1, bytes.data(), (u32)bytes.size(), &answer) == 0;
            return sent;
        },
        30000);
    return sent && answer != 0xffffffffu;
}

TEST(app_program_life, links_sent_over_the_socket_as_the_helper_sends_them_download_after_one_ok) {
    UNDER_XVFB();
    std::string device = app_test_device();
    std::string folder = device + "/My Documents/DIDoroziza";
    ASSERT_EQ(0, std::system(("mkdir -p '" + folder + "'").c_str()));
    std::string web = make_temp_dir("brivane_web");
    temp_dir_owner web_owner(web);
    chmod(web.c_str(), 0755);
    mkdir((web + "/www").c_str(), 0755);
    mkdir((web + "/tmp").c_str(), 0700);
    for (const char *f : {"one.bin", "two.bin", "inner.bin"}) {
        write_host(web + "/www/" + f, pattern_bytes(64 * 1024, (unsigned)f[0]));
        chmod((web + "/www/" + f).c_str(), 0644);
    }
    local_nginx::server nginx;
    ASSERT_TRUE(nginx.start(web, web + "/www")) << read_host(web + "/error.log");
    auto url = [&](const char *name) { return "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + name; };
    auto landed = [&](const char *name, unsigned seed) {
        return wait_until([&] { return read_host(folder + "/" + name) == pattern_bytes(64 * 1024, seed); }, 90000);
    };

    const int w = 240, h = 320;
    program p;
    ASSERT_TRUE(p.start("240x320"));
    unsigned long win = find_window();
    ASSERT_NE(0u, win);
    x_screen x;
    gfx_size size{w, h};
    layout_metrics_select(&size);
    x.top = layout_rect(0).bottom;
    frame now = pages_shown(x, win, w, h, splash_frame("240x320", w, h, x.top));
    ASSERT_FALSE(now.empty()) << "the pages never held still";

    // Two links in one message; the dialog offers the last with the box
    // "the others the same way" ticked, so one OK makes both.
    ASSERT_TRUE(send_as_helper(helper_bytes({url("one.bin"), url("two.bin")})));
    frame dialog = x.changed_from(now, win, w, h, 20000);
    ASSERT_NE(now, dialog) << "the new-task dialog did not open";
    frame after = press_first(x, win, "F1", dialog, w, h);
    ASSERT_NE(dialog, after) << "OK did nothing";
    EXPECT_TRUE(landed("one.bin", 'o'));
    EXPECT_TRUE(landed("two.bin", 't'));
    // The helper's links end with a message box; its OK closes it.
    now = press(x, win, "F1", after, w, h);

    // The program's own encoded form with a proposed name.
    std::string b64;
    {
        std::string raw = "xx" + url("inner.bin") + "yy";
        std::vector<char> out(kx_base64_line_encoded_size((u32)raw.size()) + 1);
        kx_base64_encode_line(raw.c_str(), out.data(), (u32)out.size());
        for (const char *c = out.data(); *c != '\0'; c++) b64 += *c == '=' ? std::string("%3D") : std::string(1, *c);
    }
    std::string encoded = "http://search.invalid/d?u=brivane%3A%2F%2F" + b64 + "&choose_key=proposed.bin";
    ASSERT_TRUE(send_as_helper(helper_bytes({encoded})));
    dialog = x.changed_from(now, win, w, h, 20000);
    ASSERT_NE(now, dialog);
    press(x, win, "F1", dialog, w, h);
    EXPECT_TRUE(wait_until([&] { return read_host(folder + "/proposed.bin") == pattern_bytes(64 * 1024, 'i'); }, 90000))
        << "the inner address under the proposed name";
    EXPECT_FALSE(host_exists(folder + "/inner.bin"));

    kill(p.pid, SIGTERM);
    ASSERT_TRUE(p.wait_end());
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0) << p.status;
}

} // namespace
