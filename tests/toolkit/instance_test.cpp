// The program's socket: private directory and socket, frames handed to the UI
// thread and acknowledged, a second instance found, strangers refused.
#include <atomic>
#include <filesystem>
#include <cstring>
#include <signal.h>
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

} // namespace
