// The helper in a real browser: a headless Firefox ESR with the extension,
// the registered host, nginx on 127.0.0.1 and a stand-in for the program on
// its socket, all inside a network namespace that holds loopback alone. The
// question is a scripted zenity whose answer the test sets.
#include <gtest/gtest.h>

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
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bho/bho_link.h"
#include "bho/bho_register.h"
#include "local_nginx.h"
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

// The browser's remote-control port: frames "<length>:<json>".
struct marionette {
    int fd = -1;
    int next = 1;
    ~marionette() {
        if (fd >= 0) close(fd);
    }
    bool read_frame(std::string *out) {
        std::string len;
        char c;
        while (true) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || recv(fd, &c, 1, 0) != 1) return false;
            if (c == ':') break;
            if (c < '0' || c > '9' || len.size() > 9) return false;
            len.push_back(c);
        }
        out->assign(std::stoul(len), '\0');
        for (size_t got = 0; got < out->size();) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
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
        if (!read_frame(&reply)) return "";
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

std::string le16(const std::string &ascii) {
    std::string b;
    for (char c : ascii)
        b += std::string{c, '\0'};
    return b;
}

int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

struct bho_firefox : ::testing::Test {
    std::string t, app, dl, got, home, run, bin, www;
    pid_t browser = -1;
    local_nginx::server web;

    void SetUp() override {
        t = make_temp_dir("brivane-bho-ff-");
        ASSERT_FALSE(t.empty());
        app = t + "/app", dl = t + "/dl", got = t + "/got", home = t + "/home", run = t + "/run",
        bin = t + "/bin", www = t + "/www";
        for (const std::string &d :
             {app, dl, got, home, run, bin, www, t + "/profile", t + "/nginx"})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        // nginx's workers run as another user when the tests run as root.
        chmod(t.c_str(), 0755);
        chmod(www.c_str(), 0755);
    }
    void TearDown() override {
        stop_group(browser);
        std::string pid = read_host(got + "/pid");
        if (!pid.empty()) {
            kill(std::stoi(pid), SIGTERM);
            wait_until([&] { return kill(std::stoi(pid), 0) != 0; }, 5000);
        }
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
        return s + "\naccess log:\n" + read_host(t + "/nginx/access.log") + "questions:\n" +
               zenity_log() + "program:\n" + read_host(got + "/log");
    }
    bool downloaded(const std::string &name) {
        return wait_until([&] {
            for (const std::string &n : names_in(dl))
                if (n != name) return false; // a partial file is still there
            return size_of(dl + "/" + name) == (off_t)body_size;
        });
    }
};

TEST_F(bho_firefox, end_to_end) {
    ASSERT_EQ(access(firefox_path, X_OK), 0)
        << "firefox-esr is missing: scripts/install-deps.sh installs it";
    std::string why = enter_loopback_namespace();
    ASSERT_TRUE(why.empty()) << why << "; the browser is never run outside one";

    // The site: three downloads, a file without a suffix, one page.
    std::string body = pattern_bytes(body_size, 34);
    for (const char *name : {"pack.zip", "song.mp3", "blob", "other.zip", "late.zip"})
        write_host(www + "/" + name, body);
    write_host(www + "/page.html",
               "<html><head><title>plain</title></head><body>page</body></html>");
    for (const std::string &n : names_in(www))
        chmod((www + "/" + n).c_str(), 0644);
    ASSERT_TRUE(web.start(t + "/nginx", www,
                          "include /etc/nginx/mime.types; default_type application/octet-stream;"));

    // The program's folder: the host, and the stand-in as "brivane".
    std::filesystem::copy_file(BRIVANE_BHO_HOST, app + "/brivane_bho_host");
    std::filesystem::copy_file(BRIVANE_BHO_RECEIVER, app + "/brivane");
    write_host(bin + "/zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                                    t + "/zenity.log\nexit $(cat " + t + "/answer)\n");
    chmod((bin + "/zenity").c_str(), 0755);
    answer(0);

    std::vector<std::string> env = {"HOME=" + home,
                                    "PATH=" + bin + ":/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=" + run,
                                    "BHO_RECEIVER_OUT=" + got,
                                    "BHO_RECEIVER_SECONDS=150",
                                    "MOZ_HEADLESS=1",
                                    "ASAN_OPTIONS=detect_leaks=0"};
    pid_t reg = spawn_group({app + "/brivane_bho_host", "--register"}, env, t + "/register.log");
    int status = -1;
    waitpid(reg, &status, 0);
    ASSERT_EQ(status, 0) << read_host(t + "/register.log");
    std::string manifest = bho_manifest_path(home);
    ASSERT_NE(read_host(manifest).find("\"path\": \"" + app + "/brivane_bho_host\""),
              std::string::npos);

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
    ASSERT_NE(m.command("WebDriver:NewSession", "{\"pageLoadStrategy\":\"none\"}"), "");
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

    // Switched off (no bho_enable.dat): nothing asked, the browser downloads.
    ASSERT_TRUE(go("/pack.zip"));
    EXPECT_TRUE(downloaded("pack.zip")) << seen();
    EXPECT_TRUE(read_host(dl + "/pack.zip") == body)
        << "the saved file differs from the served one";
    EXPECT_EQ(zenity_log(), "");
    std::filesystem::remove(dl + "/pack.zip");

    // Switched on, the program not running: a .mp3 address asks, Yes starts
    // the program, which gets the link; the browser fetches and saves nothing.
    write_host(app + "/bho_enable.dat", "");
    ASSERT_TRUE(go("/song.mp3"));
    ASSERT_TRUE(wait_until([&] { return host_exists(got + "/link-1.bin"); }))
        << read_host(t + "/firefox.log");
    EXPECT_EQ(read_host(got + "/link-1.bin"), le16(url("/song.mp3") + "\r\n\t\t\t"));
    ASSERT_TRUE(settle("1")) << seen();
    EXPECT_EQ(zenity_log(), std::string("--question\n--title=") + bho_question_title +
                                "\n--text=" + bho_question_text + "\n");
    EXPECT_EQ(local_nginx::count_lines(t + "/nginx/access.log", "/song.mp3"), 0);
    EXPECT_TRUE(names_in(dl).empty());
    EXPECT_EQ(read_host(got + "/log"),
              "copydata 1 " + std::to_string(le16(url("/song.mp3")).size() + 10) + "\nraise\n");

    // The program running: an address without a suffix answered as
    // application/octet-stream is taken over by its content type.
    ASSERT_TRUE(go("/blob"));
    ASSERT_TRUE(wait_until([&] { return host_exists(got + "/link-2.bin"); }));
    EXPECT_EQ(read_host(got + "/link-2.bin"), le16(url("/blob") + "\r\n\t\t\t"));
    // The page after it is left alone: no question, no link, it shows.
    ASSERT_TRUE(settle("2")) << seen();
    EXPECT_EQ(count(zenity_log(), "--question"), 2);
    EXPECT_FALSE(host_exists(got + "/link-3.bin"));
    EXPECT_TRUE(names_in(dl).empty());

    // No: the browser downloads, and its response is not asked about again.
    answer(1);
    ASSERT_TRUE(go("/other.zip"));
    EXPECT_TRUE(downloaded("other.zip")) << seen();
    EXPECT_EQ(count(zenity_log(), "--question"), 3);
    std::filesystem::remove(dl + "/other.zip");

    // Yes, but the program never comes up: the user is told and the browser
    // keeps the download.
    std::string pid = read_host(got + "/pid");
    ASSERT_FALSE(pid.empty());
    kill(std::stoi(pid), SIGTERM);
    ASSERT_TRUE(wait_until([&] { return kill(std::stoi(pid), 0) != 0; }));
    std::filesystem::remove(got + "/pid");
    std::filesystem::remove(app + "/brivane");
    write_host(app + "/brivane", "#!/bin/sh\nexit 0\n");
    chmod((app + "/brivane").c_str(), 0755);
    answer(0);
    ASSERT_TRUE(go("/late.zip"));
    EXPECT_TRUE(downloaded("late.zip")) << seen();
    EXPECT_EQ(count(zenity_log(), "--question"), 4);
    EXPECT_TRUE(wait_until([&] { return zenity_log().find("--error\n") != std::string::npos; }));
    EXPECT_NE(zenity_log().find(std::string("--title=") + bho_failure_caption), std::string::npos);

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
