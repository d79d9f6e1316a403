// The program's socket: private directory and socket, frames handed to the UI
// thread and acknowledged, a second instance found, strangers refused.
#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/host/instance.h"
#include "tests/test_support.h"
#include "tests/toolkit/ui_fixture.h"

namespace {

std::string last_text;

intptr_t remember(uintptr_t, const host_copydata *b) {
    last_text.assign(static_cast<const char *>(b->bytes), b->size);
    return (intptr_t)b->data + 100;
}

class ui_instance : public ui_fixture {
  protected:
    std::string dir;
    void SetUp() override {
        ui_fixture::SetUp();
        dir = std::filesystem::temp_directory_path().string() + "/brivane-inst-" + std::to_string(getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        app->copy_data = remember;
    }
    void TearDown() override {
        instance_stop();
        std::filesystem::remove_all(dir);
        ui_fixture::TearDown();
    }

    // Sends on another thread while this one runs the UI loop.
    static i32 send_pumping(u32 op, u32 data, const std::string &bytes, u32 *answer) {
        std::atomic<bool> done{false};
        i32 rc = 1;
        std::thread t([&] {
            rc = instance_send(op, data, bytes.data(), (u32)bytes.size(), answer);
            done = true;
        });
        // Bounded well past the sender's own waits: the sender gives up first.
        wait_until(
            [&] {
                host_pump();
                return done.load();
            },
            60000);
        t.join();
        return rc;
    }
};

TEST_F(ui_instance, frames_reach_the_ui_thread_and_are_acknowledged) {
    ASSERT_EQ(0, instance_listen());
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/brivane").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    char path[256];
    ASSERT_EQ(0, instance_path(path, sizeof path));
    ASSERT_EQ(0, stat(path, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    u32 answer = 0;
    ASSERT_EQ(0, send_pumping(HOST_WM_COPYDATA, 7, "http://127.0.0.1/a.mp3", &answer));
    EXPECT_EQ(107u, answer);
    EXPECT_EQ("http://127.0.0.1/a.mp3", last_text);
    // Operations other programs may not ask for are answered with a refusal.
    ASSERT_EQ(0, send_pumping(HOST_WM_USER_EVENT, 0, "", &answer));
    EXPECT_EQ(0xffffffffu, answer);
}

TEST_F(ui_instance, socket_left_by_a_dead_instance_is_replaced) {
    ASSERT_EQ(0, instance_listen());
    char path[256];
    ASSERT_EQ(0, instance_path(path, sizeof path));
    instance_stop();
    // A stale socket file with nobody listening.
    std::filesystem::create_directories(dir + "/brivane");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(std::strlen(path), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    ASSERT_EQ(0, bind(fd, (sockaddr *)&addr, sizeof addr));
    close(fd);
    EXPECT_EQ(0, instance_listen());
    u32 answer = 0;
    EXPECT_EQ(0, send_pumping(INSTANCE_OP_RAISE, 0, "", &answer));
}

TEST_F(ui_instance, another_user_is_refused) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(0, instance_listen());
    // Let the stranger reach the socket, so only the uid check can stop it.
    chmod((dir + "/brivane").c_str(), 0777);
    char path[256];
    ASSERT_EQ(0, instance_path(path, sizeof path));
    chmod(path, 0666);
    last_text.clear();
    pid_t child = fork();
    if (child == 0) {
        if (setuid(65534) != 0) _exit(9);
        u32 answer = 0;
        _exit(instance_send(HOST_WM_COPYDATA, 1, "x", 1, &answer) == 0 ? 0 : 1);
    }
    int status = 0;
    bool ended = wait_until(
        [&] {
            host_pump();
            return waitpid(child, &status, WNOHANG) == child;
        },
        60000);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the sender never ended";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_TRUE(last_text.empty());
}


// Without the fixture's host: the program as it starts, before its queue.
class ui_instance_start : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = std::filesystem::temp_directory_path().string() + "/brivane-start-" + std::to_string(getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("BRIVANE_SCREEN", "240x320", 1);
    }
    void TearDown() override {
        instance_stop();
        host_uninit();
        std::filesystem::remove_all(dir);
    }
};

std::string delivered;
intptr_t take_text(u32 msg, uintptr_t, intptr_t lparam) {
    if (msg != HOST_WM_COPYDATA) return 0;
    auto *cd = reinterpret_cast<const host_copydata *>(lparam);
    delivered.assign(static_cast<const char *>(cd->bytes), cd->size);
    return 1;
}

// The socket opens before the window (so a second start finds the first at
// once): a link that comes in between is held until the window can take it,
// not refused; one held when the program gives up starting is refused then.
TEST_F(ui_instance_start, a_frame_before_the_window_is_held_until_the_window_takes_it) {
    ASSERT_EQ(0, instance_listen());
    delivered.clear();
    std::atomic<int> rc{-1};
    u32 answer = 0;
    const std::string link = "http://127.0.0.1/a.mp3";
    std::thread t([&] { rc = instance_send(HOST_WM_COPYDATA, 1, link.data(), (u32)link.size(), &answer); });
    // A start that takes its time: the sender is answered only with the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-1, rc.load()) << "answered before the program could take the link: " << std::hex << answer;
    ASSERT_EQ(0, host_init(HOST_NULL, nullptr, 0));
    ASSERT_EQ(0, host_window_create("t", 240, 320, 1, take_text));
    for (int i = 0; i < 5000 && rc.load() < 0; i++) {
        host_pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(1u, answer);
    EXPECT_EQ(link, delivered);
    host_window_destroy();
    host_uninit();

    // Held while the start fails: stopping the socket refuses it at once.
    rc = -1;
    answer = 0;
    std::thread t2([&] { rc = instance_send(INSTANCE_OP_RAISE, 0, nullptr, 0, &answer); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto begin = std::chrono::steady_clock::now();
    instance_stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    t2.join();
    EXPECT_TRUE(rc.load() == 1 || answer == 0xffffffffu) << rc.load() << " " << answer;
}

// Runs `body` in `n` child processes released at one instant; each child's
// one-byte answer, in no particular order. The children end with _exit, as a
// killed program would: nothing of theirs is cleaned up.
std::vector<int> at_once(int n, const std::function<int()> &body) {
    int go[2], back[2], hold[2];
    if (pipe(go) != 0 || pipe(back) != 0 || pipe(hold) != 0) return {};
    std::vector<pid_t> kids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(hold[1]);
            char c;
            (void)!read(go[0], &c, 1);
            char r = (char)body();
            (void)!write(back[1], &r, 1);
            // Hold what was taken until every sibling has tried.
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(back[1]);
    close(hold[0]);
    close(go[1]); // all released together
    std::vector<int> got;
    char r;
    for (int i = 0; i < n && read(back[0], &r, 1) == 1; i++) got.push_back(r);
    close(back[0]);
    close(hold[1]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    std::sort(got.begin(), got.end());
    return got;
}

// Many starts at one instant, with the socket and its lock left behind by
// killed programs: exactly one owns the socket each time. And the folder's
// lock: one holder, free again when the holder dies.
TEST_F(ui_instance_start, of_starts_at_one_instant_exactly_one_listens_and_one_holds_the_folder) {
    const std::vector<int> one_of_eight{0, 2, 2, 2, 2, 2, 2, 2};
    for (int round = 0; round < 20; round++) {
        std::vector<int> got = at_once(8, [] { return (int)instance_listen(); });
        EXPECT_EQ(one_of_eight, got) << "round " << round;
    }
    char path[256];
    ASSERT_EQ(0, instance_path(path, sizeof path));
    struct stat st;
    EXPECT_EQ(0, stat(path, &st)) << "the killed programs' socket is still there";
    EXPECT_EQ(0, instance_listen()) << "and is replaced";
    instance_stop();

    std::string lock = dir + "/folder/brivane.lock";
    std::filesystem::create_directories(dir + "/folder");
    for (int round = 0; round < 5; round++) {
        std::vector<int> got = at_once(8, [&] { return (int)instance_lock(lock.c_str()); });
        EXPECT_EQ(one_of_eight, got) << "round " << round;
    }
    EXPECT_EQ(0, instance_lock(lock.c_str()));
    EXPECT_EQ(0, instance_lock(lock.c_str())) << "taken again by its holder";
    // Another program (not a fork of ours, which shares our descriptor).
    EXPECT_EQ((std::vector<int>{2}), at_once(1, [&] {
                  int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
                  return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 2;
              }));
    instance_unlock();
    EXPECT_EQ(1, instance_lock((dir + "/no-such-folder/brivane.lock").c_str()));
}

} // namespace
