// The helper in a real browser: a headless Firefox ESR with the extension,
// the registered host, nginx on 127.0.0.1 and the program itself under an X
// server of the test's own, all inside a network namespace that holds
// loopback alone. The question is a scripted zenity whose answer the test
// sets; the program's keys are typed with xdotool and its pixels read from
// the X server. Pictures of the new-task dialog opened by the browser's link
// go to build/test/screens/bho_new_task-<WxH>.png.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bho/bho_link.h"
#include "bho/bho_register.h"
#include "local_nginx.h"
#include "test_session.h"
#include "test_support.h"

namespace {

const char firefox_path[] = "/usr/bin/firefox-esr";
constexpr u32 body_size = 100000;

// Moves this process into a network namespace of its own with loopback up.
// Empty when done, else why not.
std::string enter_loopback_namespace() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot make a network namespace (unshare CLONE_NEWNET): ") +
               std::strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
              ((ifr.ifr_flags |= IFF_UP), ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) close(s);
    if (!up)
        return std::string("cannot bring loopback up in the namespace: ") + std::strerror(errno);
    std::set<std::string> names;
    if (struct if_nameindex *list = if_nameindex()) {
        for (struct if_nameindex *i = list; i->if_index != 0; i++)
            names.insert(i->if_name);
        if_freenameindex(list);
    }
    if (names != std::set<std::string>{"lo"}) return "the namespace holds more than loopback";
    return "";
}

// A child in its own process group (so its own children go with it), with
// the given environment and output to a file.
pid_t spawn_group(const std::vector<std::string> &args, const std::vector<std::string> &env,
                  const std::string &log) {
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

void stop_group(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            kill(-pid, SIGKILL); // what the leader left behind
            return;
        }
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// An X server inside the namespace (its own abstract socket lives there);
// the display number it picked, or -1.
int start_xvfb(pid_t *pid, const std::string &log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    *pid = fork();
    if (*pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x900x24", "-nolisten", "tcp",
               (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    close(fds[0]);
    return number.empty() ? -1 : std::stoi(number);
}

std::string xdotool(const std::string &args) {
    std::string out = run_command("timeout 60 xdotool " + args + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out.substr(0, out.find('\n'));
}

// The program's window once shown; 0 when it never was.
unsigned long program_window() {
    std::string id = xdotool("search --sync --onlyvisible --class BRIVANE_EMBED_WINDOW");
    return id.empty() ? 0 : std::stoul(id);
}

// True once no window of an ended program is left on the screen, so the next
// search finds the next program's.
bool no_program_window() {
    return wait_until(
        [] { return xdotool("search --onlyvisible --class BRIVANE_EMBED_WINDOW").empty(); }, 30000);
}

// The window below its title strip (its status line and clock change by
// themselves); empty when it cannot be read.
typedef std::vector<u32> frame;
struct x_screen {
    Display *d = XOpenDisplay(nullptr);
    x_screen() {
        // A window that went away reads as nothing, not as the end of the test.
        XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    }
    ~x_screen() {
        if (d != nullptr) XCloseDisplay(d);
    }
    frame grab(unsigned long win, int w, int h) {
        frame f;
        int top = h / 8;
        if (d == nullptr) return f;
        XImage *img =
            XGetImage(d, win, 0, top, (unsigned)w, (unsigned)(h - top), AllPlanes, ZPixmap);
        if (img == nullptr) return f;
        f.resize((size_t)w * (h - top));
        for (int y = 0; y < h - top; y++)
            for (int x = 0; x < w; x++)
                f[(size_t)y * w + x] = (u32)XGetPixel(img, x, y) & 0xffffff;
        XDestroyImage(img);
        return f;
    }
    // What the window shows once it differs from every frame in `not_these`
    // and holds still over three looks (the start-up picture goes by itself
    // within one); empty when it never does.
    frame settled(unsigned long win, int w, int h, const std::vector<frame> &not_these,
                  int ms = 60000) {
        frame now;
        bool ok = wait_until(
            [&] {
                frame a = grab(win, w, h);
                for (int look = 0; look < 2; look++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    now = grab(win, w, h);
                    if (now.empty() || a != now) return false;
                }
                for (const frame &f : not_these)
                    if (f == now) return false;
                return std::any_of(now.begin(), now.end(), [](u32 p) { return p != 0; });
            },
            ms);
        return ok ? now : frame{};
    }
};

// Types a key into the window until the screen moves (a key typed before the
// window has the keyboard goes nowhere); what it shows then, or `before`.
frame press(x_screen &x, unsigned long win, const char *key, const frame &before, int w, int h) {
    for (int attempt = 0; attempt < 3; attempt++) {
        if (xdotool("getwindowfocus") != std::to_string(win))
            xdotool("windowfocus --sync " + std::to_string(win));
        xdotool(std::string("key ") + key);
        frame after = x.settled(win, w, h, {before}, 10000);
        if (!after.empty()) return after;
    }
    return before;
}

// The program's processes started from the test's folder: by the path of
// what they run, which no other process shares (one that has ended but is
// not yet reaped has no path left).
std::vector<pid_t> running(const std::string &exe) {
    std::vector<pid_t> pids;
    for (auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[4096];
        ssize_t n = readlink((e.path().string() + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == exe) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Ends the program with SIGTERM (bounded), SIGKILL when it will not go;
// true when it went by itself and (when asked) its window with it.
bool end_program(const std::string &exe, bool window_too = true) {
    for (pid_t p : running(exe))
        kill(p, SIGTERM);
    bool ended = wait_until([&] { return running(exe).empty(); }, 30000);
    for (pid_t p : running(exe))
        kill(p, SIGKILL);
    return ended && (!window_too || no_program_window());
}

// The browser's remote-control port: frames "<length>:<json>".
struct marionette {
    int fd = -1;
    int next = 1;
    std::string last; // the last reply as it came, for a failure's message
    ~marionette() {
        if (fd >= 0) close(fd);
    }
    // A loaded machine can keep the browser from answering for a long while
    // (its first session above all): each wait is bounded, generously.
    bool read_frame(std::string *out) {
        std::string len;
        char c;
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 120000) <= 0 || recv(fd, &c, 1, 0) != 1) return false;
            if (c == ':') break;
            if (c < '0' || c > '9' || len.size() > 9) return false;
            len.push_back(c);
        }
        out->assign(std::stoul(len), '\0');
        for (size_t got = 0; got < out->size();) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 120000) <= 0) return false;
            ssize_t n = recv(fd, out->data() + got, out->size() - got, 0);
            if (n <= 0) return false;
            got += (size_t)n;
        }
        return true;
    }
    bool connect_to(u16 port) {
        for (int i = 0; i < 1200 && fd < 0; i++) { // the browser takes a while to listen
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            if (connect(s, (sockaddr *)&a, sizeof a) == 0)
                fd = s;
            else {
                close(s);
                usleep(50000);
            }
        }
        std::string hello;
        return fd >= 0 && read_frame(&hello) &&
               hello.find("marionetteProtocol") != std::string::npos;
    }
    // The command's reply; "" when it failed.
    std::string command(const std::string &name, const std::string &params) {
        std::string body = "[0," + std::to_string(next++) + ",\"" + name + "\"," + params + "]";
        std::string frame = std::to_string(body.size()) + ":" + body;
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != (ssize_t)frame.size()) return "";
        std::string reply;
        last = "(no reply)";
        if (!read_frame(&reply)) return "";
        last = reply;
        // [1,id,null,{...}] on success, [1,id,{error},null] on failure.
        size_t second = reply.find(',', reply.find(',') + 1);
        if (second == std::string::npos || reply.compare(second + 1, 4, "null") != 0) return "";
        return reply;
    }
    std::string value(const std::string &name) {
        std::string r = command(name, "{}");
        size_t at = r.find("\"value\":\"");
        if (at == std::string::npos) return "";
        at += 9;
        return r.substr(at, r.find('"', at) - at);
    }
};

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

struct bho_firefox : ::testing::Test {
    std::string t, app, dl, home, run, bin, www, device, folder;
    pid_t browser = -1, xvfb = -1;
    local_nginx::server web;

    void SetUp() override {
        t = make_temp_dir("brivane-bho-ff-");
        ASSERT_FALSE(t.empty());
        remove_when_this_process_ends(t);
        app = t + "/app", dl = t + "/dl", home = t + "/home", run = t + "/run", bin = t + "/bin",
        www = t + "/www", device = t + "/device";
        folder = device + "/My Documents/DIDoroziza";
        for (const std::string &d :
             {app, dl, home, run, bin, www, device, t + "/profile", t + "/nginx", t + "/tmp"})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        std::filesystem::create_directories(folder);
        // nginx's workers run as another user when the tests run as root.
        chmod(t.c_str(), 0755);
        chmod(www.c_str(), 0755);
    }
    void TearDown() override {
        stop_group(browser);
        if (!app.empty()) end_program(app + "/brivane", false);
        stop_group(xvfb);
        remove_temp_dir(t);
    }
    void answer(int code) { write_host(t + "/answer", std::to_string(code)); }
    std::string zenity_log() { return read_host(t + "/zenity.log"); }
    std::string url(const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(web.port) + path;
    }
    // What the test saw, for a failure's message.
    std::string seen() {
        std::string s = "downloads:";
        for (const std::string &n : names_in(dl))
            s += " " + n + "(" + std::to_string(size_of(dl + "/" + n)) + ")";
        s += "\nthe program's folder:";
        for (const std::string &n : names_in(folder))
            s += " " + n + "(" + std::to_string(size_of(folder + "/" + n)) + ")";
        return s + "\naccess log:\n" + read_host(t + "/nginx/access.log") + "questions:\n" +
               zenity_log() + "browser and program:\n" + read_host(t + "/firefox.log");
    }
    bool downloaded(const std::string &name) {
        return wait_until([&] {
            for (const std::string &n : names_in(dl))
                if (n != name) return false; // a partial file is still there
            return size_of(dl + "/" + name) == (off_t)body_size;
        });
    }
    // The program's download, whole and equal to what nginx served.
    bool landed(const std::string &name, const std::string &body) {
        return wait_until([&] { return read_host(folder + "/" + name) == body; }, 90000);
    }
};

// The new-task dialog the browser's link opened in the program's window:
// photographed, then OK (its left soft key) downloads; the message box that
// ends the helper's links is closed with its own OK.
void ok_on_new_task_dialog(x_screen &x, unsigned long win, int w, int h, const frame &dialog) {
    std::string png = std::string(BRIVANE_SCREENS_DIR) + "/bho_new_task-" + std::to_string(w) +
                      "x" + std::to_string(h) + ".png";
    std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
    std::filesystem::remove(png);
    run_command("timeout 30 import -window " + std::to_string(win) + " " + png + " 2>&1");
    EXPECT_TRUE(host_exists(png)) << png;
    frame box = press(x, win, "F1", dialog, w, h);
    ASSERT_NE(box, dialog) << "OK did nothing";
    press(x, win, "F1", box, w, h);
}

TEST_F(bho_firefox, end_to_end) {
    ASSERT_EQ(access(firefox_path, X_OK), 0)
        << "firefox-esr is missing: scripts/install-deps.sh installs it";
    for (const char *tool : {"xdotool", "import"})
        ASSERT_EQ(std::system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0)
            << tool << " is missing; run scripts/install-deps.sh";
    std::string why = enter_loopback_namespace();
    ASSERT_TRUE(why.empty()) << why << "; the browser is never run outside one";
    // A server started beside others can fail to build its keymap: try again.
    int display = -1;
    for (int attempt = 0; attempt < 3 && display < 0; attempt++) {
        stop_group(xvfb);
        display = start_xvfb(&xvfb, t + "/xvfb.log");
    }
    ASSERT_GE(display, 0) << read_host(t + "/xvfb.log");
    std::string display_name = ":" + std::to_string(display);
    setenv("DISPLAY", display_name.c_str(), 1);

    // The site: downloads, a file without a suffix, one page.
    std::string body = pattern_bytes(body_size, 34);
    std::string song = pattern_bytes(body_size, 35), blob = pattern_bytes(body_size, 36);
    for (const char *name : {"pack.zip", "other.zip", "late.zip"})
        write_host(www + "/" + name, body);
    write_host(www + "/song.mp3", song);
    write_host(www + "/blob", blob);
    write_host(www + "/page.html",
               "<html><head><title>plain</title></head><body>page</body></html>");
    for (const std::string &n : names_in(www))
        chmod((www + "/" + n).c_str(), 0644);
    ASSERT_TRUE(web.start(t + "/nginx", www,
                          "include /etc/nginx/mime.types; default_type application/octet-stream;"));

    // The program's folder: the program, the host beside it, its resources.
    std::filesystem::copy_file(BRIVANE_BHO_HOST, app + "/brivane_bho_host");
    std::filesystem::copy_file(BRIVANE_PROGRAM, app + "/brivane");
    ASSERT_EQ(symlink(BRIVANE_RESOURCE_DIR, (app + "/resource").c_str()), 0);
    write_host(bin + "/zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                                    t + "/zenity.log\necho end >> " + t +
                                    "/zenity.log\nexit $(cat " + t + "/answer)\n");
    chmod((bin + "/zenity").c_str(), 0755);
    answer(0);

    std::vector<std::string> env = {"HOME=" + home,           "PATH=" + bin + ":/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=" + run, "DISPLAY=" + display_name,
                                    "BRIVANE_HOME=" + app,    "BRIVANE_DEVICE_ROOT=" + device,
                                    "BRIVANE_SCREEN=240x320", "SDL_AUDIODRIVER=dummy",
                                    "MOZ_HEADLESS=1",         "ASAN_OPTIONS=detect_leaks=0",
                                    // The browser's own scratch files stay in the test's folder.
                                    "TMPDIR=" + t + "/tmp"};
    pid_t reg = spawn_group({app + "/brivane_bho_host", "--register"}, env, t + "/register.log");
    int status = -1;
    waitpid(reg, &status, 0);
    ASSERT_EQ(status, 0) << read_host(t + "/register.log");
    std::string manifest = bho_manifest_path(home);
    ASSERT_NE(read_host(manifest).find("\"path\": \"" + app + "/brivane_bho_host\""),
              std::string::npos);

    // The program's own screen at each size, with no link: the dialog is
    // told from it.
    x_screen x;
    ASSERT_NE(x.d, nullptr);
    std::vector<frame> plain(2);
    const int sizes[2][2] = {{240, 320}, {480, 800}};
    for (int i = 0; i < 2; i++) {
        std::vector<std::string> own = env;
        own[6] =
            "BRIVANE_SCREEN=" + std::to_string(sizes[i][0]) + "x" + std::to_string(sizes[i][1]);
        spawn_group({app + "/brivane"}, own, t + "/program.log");
        unsigned long win = program_window();
        ASSERT_NE(win, 0u) << read_host(t + "/program.log");
        plain[i] = x.settled(win, sizes[i][0], sizes[i][1], {});
        ASSERT_FALSE(plain[i].empty());
        ASSERT_TRUE(end_program(app + "/brivane"));
    }

    u16 port = local_nginx::free_port();
    std::string prefs;
    auto pref = [&](const std::string &k, const std::string &v) {
        prefs += "user_pref(\"" + k + "\", " + v + ");\n";
    };
    pref("marionette.port", std::to_string(port));
    pref("browser.download.dir", "\"" + dl + "\"");
    pref("browser.download.folderList", "2");
    pref("browser.download.useDownloadDir", "true");
    pref("browser.download.always_ask_before_handling_new_types", "false");
    pref("browser.download.start_downloads_in_tmp_dir", "false");
    // Nothing of the browser's own may call out: updates, telemetry, safe
    // browsing, the captive-portal check, remote settings and the rest.
    for (const char *off : {"app.update.auto",
                            "toolkit.telemetry.enabled",
                            "toolkit.telemetry.unified",
                            "datareporting.healthreport.uploadEnabled",
                            "datareporting.policy.dataSubmissionEnabled",
                            "browser.safebrowsing.malware.enabled",
                            "browser.safebrowsing.phishing.enabled",
                            "browser.safebrowsing.downloads.enabled",
                            "browser.safebrowsing.downloads.remote.enabled",
                            "browser.safebrowsing.blockedURIs.enabled",
                            "network.captive-portal-service.enabled",
                            "network.connectivity-service.enabled",
                            "app.normandy.enabled",
                            "messaging-system.rsexperimentloader.enabled",
                            "extensions.update.enabled",
                            "extensions.getAddons.cache.enabled",
                            "browser.shell.checkDefaultBrowser",
                            "browser.newtabpage.enabled",
                            "network.prefetch-next",
                            "browser.aboutwelcome.enabled"})
        pref(off, "false");
    pref("app.update.disabledForTesting", "true");
    pref("toolkit.telemetry.server", "\"\"");
    pref("services.settings.server", "\"data:,#remote-settings-dummy/v1\"");
    pref("network.dns.disablePrefetch", "true");
    pref("network.http.speculative-parallel-limit", "0");
    pref("browser.startup.page", "0");
    pref("browser.startup.homepage_override.mstone", "\"ignore\"");
    write_host(t + "/profile/user.js", prefs);

    browser = spawn_group(
        {firefox_path, "--headless", "--no-remote", "--profile", t + "/profile", "--marionette"},
        env, t + "/firefox.log");
    marionette m;
    ASSERT_TRUE(m.connect_to(port)) << read_host(t + "/firefox.log");
    ASSERT_NE(m.command("WebDriver:NewSession", "{\"pageLoadStrategy\":\"none\"}"), "")
        << m.last << "\n" << read_host(t + "/firefox.log");
    ASSERT_NE(
        m.command("Addon:Install", "{\"path\":\"" BRIVANE_BHO_EXTENSION "\",\"temporary\":true}"),
        "");
    auto go = [&](const std::string &path) {
        return m.command("WebDriver:Navigate", "{\"url\":\"" + url(path) + "\"}") != "";
    };
    // A page in the tab: the navigation before it is over.
    auto settle = [&](const std::string &query) {
        return go("/page.html?" + query) && wait_until([&] {
                   return local_nginx::count_lines(t + "/nginx/access.log",
                                                   "/page.html?" + query) == 1 &&
                          m.value("WebDriver:GetTitle") == "plain";
               });
    };
    // The browser's own requests for a path, told by its user agent.
    auto browser_fetched = [&](const std::string &path) {
        int n = 0;
        std::string log = read_host(t + "/nginx/access.log");
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            if (line.find(" " + path + " ") != std::string::npos &&
                line.find("Firefox/") != std::string::npos)
                n++;
        }
        return n;
    };

    // Switched off (no bho_enable.dat): nothing asked, the browser downloads.
    ASSERT_TRUE(go("/pack.zip"));
    EXPECT_TRUE(downloaded("pack.zip")) << seen();
    EXPECT_TRUE(read_host(dl + "/pack.zip") == body)
        << "the saved file differs from the served one";
    EXPECT_EQ(zenity_log(), "");
    EXPECT_TRUE(running(app + "/brivane").empty());
    std::filesystem::remove(dl + "/pack.zip");

    // Switched on, the program not running: a .mp3 address asks, Yes starts
    // the program, whose new-task dialog offers the link; OK downloads it
    // into the program's folder. The browser fetches and saves nothing.
    write_host(app + "/bho_enable.dat", "");
    ASSERT_TRUE(go("/song.mp3"));
    unsigned long win = program_window();
    ASSERT_NE(win, 0u) << seen();
    EXPECT_EQ(zenity_log(), std::string("--question\n--title=") + bho_question_title +
                                "\n--text=" + bho_question_text + "\nend\n");
    frame dialog = x.settled(win, 240, 320, {plain[0]});
    ASSERT_FALSE(dialog.empty()) << "the new-task dialog did not open\n" << seen();
    ok_on_new_task_dialog(x, win, 240, 320, dialog);
    EXPECT_TRUE(landed("song.mp3", song)) << seen();
    ASSERT_TRUE(settle("1")) << seen();
    EXPECT_EQ(browser_fetched("/song.mp3"), 0) << seen();
    EXPECT_TRUE(names_in(dl).empty());

    // The program running (now at the larger size): an address without a
    // suffix answered as application/octet-stream is taken over by its
    // content type and its dialog opens in the running window.
    ASSERT_TRUE(end_program(app + "/brivane"));
    std::vector<std::string> large = env;
    large[6] = "BRIVANE_SCREEN=480x800";
    spawn_group({app + "/brivane"}, large, t + "/program.log");
    win = program_window();
    ASSERT_NE(win, 0u) << read_host(t + "/program.log");
    ASSERT_FALSE(x.settled(win, 480, 800, {}).empty());
    ASSERT_TRUE(go("/blob"));
    dialog = x.settled(win, 480, 800, {plain[1]});
    ASSERT_FALSE(dialog.empty()) << "the new-task dialog did not open\n" << seen();
    EXPECT_EQ(count(zenity_log(), "--question"), 2);
    ok_on_new_task_dialog(x, win, 480, 800, dialog);
    EXPECT_TRUE(landed("blob", blob)) << seen();
    // The page after it is left alone: no question, it shows.
    ASSERT_TRUE(settle("2")) << seen();
    EXPECT_EQ(count(zenity_log(), "--question"), 2);
    EXPECT_TRUE(names_in(dl).empty());

    // No: the browser downloads, and its response is not asked about again.
    answer(1);
    ASSERT_TRUE(go("/other.zip"));
    EXPECT_TRUE(downloaded("other.zip")) << seen();
    EXPECT_EQ(count(zenity_log(), "--question"), 3);
    EXPECT_FALSE(host_exists(folder + "/other.zip"));
    std::filesystem::remove(dl + "/other.zip");

    // Yes, but the program never comes up (a stand-in that ends at once):
    // the user is told and the browser keeps the download.
    ASSERT_TRUE(end_program(app + "/brivane"));
    std::filesystem::remove(app + "/brivane");
    write_host(app + "/brivane", "#!/bin/sh\nexit 0\n");
    chmod((app + "/brivane").c_str(), 0755);
    answer(0);
    ASSERT_TRUE(go("/late.zip"));
    EXPECT_TRUE(downloaded("late.zip")) << seen();
    EXPECT_EQ(count(zenity_log(), "--question"), 4);
    // The note's dialog runs on its own: wait for its last line before
    // reading what it was asked, so that no half-written note is read and
    // nothing is still writing when the test's folder goes.
    EXPECT_TRUE(wait_until([&] {
        std::string log = zenity_log();
        size_t error = log.find("--error\n");
        return error != std::string::npos && log.find("end\n", error) != std::string::npos;
    }));
    EXPECT_NE(zenity_log().find(std::string("--error\n--title=") + bho_failure_caption),
              std::string::npos);

    m.command("Marionette:Quit", "{}");
    stop_group(browser);
    browser = -1;

    // --unregister takes the manifest away.
    pid_t unreg =
        spawn_group({app + "/brivane_bho_host", "--unregister"}, env, t + "/register.log");
    waitpid(unreg, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(host_exists(manifest));
}

} // namespace
