// Whole downloads through the engine's API alone, from nginx on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_file.h"
#include "base/kx_net.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "engine/p2sp_task.h"
#include "engine/task_manager.h"
#include "sources/http_tls.h"
#include "tests/engine/engine_fake_task.h"
#include "tests/engine/engine_test_env.h"
#include "tests/local_ftpd.h"
#include "tests/local_nginx.h"
#include "tests/test_support.h"

namespace {

class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        engine_api_test_env_up();
        // The kill test's child works in its parent's folder, which the
        // parent removes: a kill that comes while the child sets up leaves
        // no folder of the child's own behind.
        if (const char *home = getenv("BRIVANE_KILL_HOME")) {
            download_test_folder_in(home, &inside_);
            return;
        }
        host_ = download_test_folder("brivane_dl_", &inside_);
        ASSERT_FALSE(host_.empty());
        // nginx's workers run as another user: they must read the served folder.
        ASSERT_EQ(mkdir((host_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((host_ + "/tmp").c_str(), 0700), 0);
    }
    void TearDown() override {
        if (engine_up_) {
            EXPECT_EQ(engine_uninit(), 0);
            engine_api_test_env_after_stop();
        }
        std::string cmd = "rm -rf '" + host_ + "'";
        if (!host_.empty()) system(cmd.c_str());
    }
    void engine_up(u32 period_ms = 20) {
        ASSERT_EQ(engine_init(nullptr), 0);
        engine_up_ = true;
        // Dispatch cycles every few ms, so retries and new pipes come quickly.
        on_engine([period_ms] {
            dispatcher_set_period_ms_for_test(period_ms);
            return 0;
        });
    }
    void engine_down() {
        ASSERT_EQ(engine_uninit(), 0);
        engine_up_ = false;
        engine_api_test_env_after_stop();
    }
    // Serves body as www/<name> through nginx with extra server lines.
    void serve(local_nginx::server *nginx, const std::string &name, const std::string &body,
               const std::string &extra = "") {
        write_host(host_ + "/www/" + name, body);
        chmod((host_ + "/www/" + name).c_str(), 0644);
        ASSERT_TRUE(nginx->start(host_, host_ + "/www", extra)) << read_host(host_ + "/error.log");
    }
    std::string url_of(const local_nginx::server &nginx, const std::string &name) {
        return "http://127.0.0.1:" + std::to_string(nginx.port) + "/" + name;
    }
    u32 resume(const std::string &url, const char *name) {
        u32 id = 0;
        EXPECT_EQ(engine_create_continue_task_by_url(url.c_str(), (u32)url.size(), nullptr, 0,
                                                     nullptr, 0, inside_.c_str(),
                                                     (u32)inside_.size(), name, (u32)strlen(name),
                                                     &id),
                  0);
        return id;
    }
    // Waits (bounded) until at least `bytes` are received.
    bool wait_received(u32 id, u64 bytes, int ms = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        engine_task_info info{};
        while (std::chrono::steady_clock::now() < until) {
            if (engine_get_task_info(id, &info) == 0 && info.received >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void stop_and_destroy(u32 id) {
        EXPECT_EQ(engine_stop_task(id), 0);
        EXPECT_EQ(engine_destroy_task(id), 0);
    }
    int gets(const std::string &name) {
        return local_nginx::count_lines(host_ + "/access.log", "GET /" + name);
    }
    u32 create(const std::string &url, const char *name = nullptr) {
        return create_url_task(url, inside_, name);
    }
    engine_task_info wait_end(u32 id, int ms = 20000) { return wait_task_end(id, ms); }
    // Downloads body as late.bin while another file takes that name: the task
    // is left failed, its id in *id.
    void end_with_name_taken(local_nginx::server *nginx, const std::string &body, u32 *id) {
        serve(nginx, "late.bin", body, "limit_rate 200k;");
        engine_up();
        ASSERT_EQ(engine_set_max_connections(1), 0);
        *id = create(url_of(*nginx, "late.bin"), "late.bin");
        ASSERT_EQ(engine_start_task(*id), 0);
        ASSERT_TRUE(wait_received(*id, 16384));
        write_host(host_ + "/dl/late.bin", "someone else's");
        ASSERT_EQ(wait_end(*id).state, TASK_STATE_FAILED);
    }
    std::string host_, inside_;
    bool engine_up_ = false;
};

TEST_F(Download, WholeFileFromNginxArrivesByteForByte) {
    const std::string body = pattern_bytes(100 * 16384 - 1000, 3);
    write_host(host_ + "/www/song.mp3", body);
    chmod((host_ + "/www/song.mp3").c_str(), 0644);
    local_nginx::server nginx;
    ASSERT_TRUE(nginx.start(host_, host_ + "/www")) << read_host(host_ + "/error.log");
    engine_up();
    u32 id = create("http://127.0.0.1:" + std::to_string(nginx.port) + "/song.mp3");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_EQ(read_host(host_ + "/dl/song.mp3") == body, true);
    EXPECT_FALSE(host_exists(host_ + "/dl/song.mp3.qv"));
    EXPECT_FALSE(host_exists(host_ + "/dl/song.mp3.qv.cfg"));
    EXPECT_EQ(engine_stop_task(id), 0);
    // A stop that comes after the end keeps the end shown until the task
    // goes, past the next status pass too: a caller that stops a task tells a
    // finished one from one stopped half-way by it.
    ASSERT_EQ(on_engine([] { return tm_refresh_task_snapshot(); }), 0);
    ASSERT_EQ(engine_get_task_info(id, &info), 0);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS);
    EXPECT_EQ(engine_destroy_task(id), 0);
}

TEST_F(Download, HttpsWithATestCa) {
    const std::string d = host_;
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    write_host(d + "/ok.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    auto tool = [](const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    ASSERT_TRUE(tool("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
                     "/ca.pem -days 2 -subj /CN=brivane-test-ca"));
    ASSERT_TRUE(tool("openssl req" + key + " -keyout " + d + "/ok.key -out " + d +
                     "/ok.csr -subj /CN=localhost"));
    ASSERT_TRUE(tool("openssl x509 -req -in " + d + "/ok.csr -CA " + d + "/ca.pem -CAkey " + d +
                     "/ca.key -CAcreateserial -days 2 -out " + d + "/ok.pem -extfile " + d +
                     "/ok.ext"));
    chmod((d + "/ok.key").c_str(), 0644);
    const std::string body = pattern_bytes(30 * 16384 + 77, 12);
    write_host(host_ + "/www/s.bin", body);
    chmod((host_ + "/www/s.bin").c_str(), 0644);
    local_nginx::server nginx;
    ASSERT_TRUE(nginx.start(host_, host_ + "/www", "", d + "/ok.pem", d + "/ok.key"))
        << read_host(host_ + "/error.log");
    engine_up();
    // The engine trusts the test CA from its setting.
    const std::string ca = d + "/ca.pem";
    on_engine([ca] {
        kx_cfg_set_string("http_data_pipe.ca_file", ca.c_str());
        http_tls_module_uninit();
        return http_tls_module_init();
    });
    u32 id = create("https://127.0.0.1:" + std::to_string(nginx.port) + "/s.bin");
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << info.error;
    EXPECT_TRUE(read_host(host_ + "/dl/s.bin") == body);
    EXPECT_FALSE(host_exists(host_ + "/dl/s.bin.qv.cfg"));
    stop_and_destroy(id);
}

TEST_F(Download, TakenNameGetsANumber) {
    const std::string body = pattern_bytes(50000, 5);
    local_nginx::server nginx;
    serve(&nginx, "song.mp3", body);
    write_host(host_ + "/dl/song.mp3", "mine");
    engine_up();
    u32 id = create(url_of(nginx, "song.mp3"));
    ASSERT_EQ(engine_start_task(id), 0);
    EXPECT_EQ(wait_end(id).state, TASK_STATE_SUCCESS);
    EXPECT_EQ(read_host(host_ + "/dl/song.mp3"), "mine");
    EXPECT_TRUE(read_host(host_ + "/dl/song_1.mp3") == body);
    stop_and_destroy(id);
}

TEST_F(Download, FailingOriginGetsElevenRequests) {
    local_nginx::server nginx;
    serve(&nginx, "x", "", "location = /bad.bin { return 500; }");
    engine_up();
    u32 id = create(url_of(nginx, "bad.bin"));
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id, 15000);
    EXPECT_EQ(info.state, TASK_STATE_FAILED);
    // nginx logs each answer after sending it: the last can come after the end.
    EXPECT_TRUE(wait_until([&] { return gets("bad.bin") >= 11; }));
    EXPECT_EQ(gets("bad.bin"), 11);

    stop_and_destroy(id);
}

TEST_F(Download, ServerRefusingRangesGetsOneConnection) {
    const std::string body = pattern_bytes(400000, 6);
    local_nginx::server nginx;
    serve(&nginx, "one.bin", body, "max_ranges 0; add_header Accept-Ranges none; limit_rate 400k;");
    engine_up();
    u32 id = create(url_of(nginx, "one.bin"));
    ASSERT_EQ(engine_start_task(id), 0);
    EXPECT_EQ(wait_end(id).state, TASK_STATE_SUCCESS);
    EXPECT_TRUE(read_host(host_ + "/dl/one.bin") == body);
    EXPECT_TRUE(wait_until([&] { return gets("one.bin") >= 1; }));
    EXPECT_EQ(gets("one.bin"), 1);

    stop_and_destroy(id);
}

TEST_F(Download, ServerTakingRangesGetsFourConnections) {
    const std::string body = pattern_bytes(100 * 16384, 7);
    local_nginx::server nginx;
    serve(&nginx, "four.bin", body, "limit_rate 300k;");
    engine_up();
    ASSERT_EQ(engine_set_max_connections(4), 0);
    u32 id = create(url_of(nginx, "four.bin"));
    ASSERT_EQ(engine_start_task(id), 0);
    u32 most = 0;
    engine_task_info info{};
    for (int i = 0; i < 1500; i++) {
        if (engine_get_task_info(id, &info) == 0) {
            most = std::max(most, info.working_server_pipes + info.connecting_server_pipes);
            if (info.state == TASK_STATE_SUCCESS || info.state == TASK_STATE_FAILED) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS);
    EXPECT_EQ(most, 4u);
    EXPECT_TRUE(read_host(host_ + "/dl/four.bin") == body);
    stop_and_destroy(id);
}

TEST_F(Download, PauseAndRestartResumeFromTheProgressFile) {
    const std::string body = pattern_bytes(60 * 16384, 8);
    local_nginx::server nginx;
    serve(&nginx, "big.bin", body, "limit_rate 100k;");
    engine_up();
    ASSERT_EQ(engine_set_max_connections(2), 0);
    const std::string url = url_of(nginx, "big.bin");
    u32 id = create(url, "big.bin");
    ASSERT_EQ(engine_start_task(id), 0);
    ASSERT_TRUE(wait_received(id, 1));
    engine_task_info paused{};
    engine_get_task_info(id, &paused);
    stop_and_destroy(id); // pause
    EXPECT_TRUE(host_exists(host_ + "/dl/big.bin.qv.cfg"));
    id = resume(url, "big.bin");
    ASSERT_EQ(engine_start_task(id), 0);
    // Some progress after the resume, well before the end.
    ASSERT_TRUE(wait_received(id, paused.received + 16384));
    stop_and_destroy(id);

    engine_down(); // restart
    engine_up();
    ASSERT_EQ(engine_set_max_connections(2), 0);
    id = resume(url, "big.bin");
    ASSERT_EQ(engine_start_task(id), 0);
    EXPECT_EQ(wait_end(id).state, TASK_STATE_SUCCESS);
    EXPECT_TRUE(read_host(host_ + "/dl/big.bin") == body);
    EXPECT_FALSE(host_exists(host_ + "/dl/big.bin.qv.cfg"));
    stop_and_destroy(id);
}

TEST_F(Download, ShortLinkBodiesAreRefused) {
    engine_up();
    struct {
        const char *link;
        i32 rc;
    } cases[] = {
        {"brivane://QUJD", DT_ERR_INVALID_URL},     // "ABC": shorter than the four framing bytes
        {"brivane://QUJDRA==", DT_ERR_INVALID_URL}, // "ABCD": nothing between them
    };
    for (auto &c : cases) {
        u32 id = 0;
        EXPECT_EQ(engine_create_task_by_url(c.link, (u32)strlen(c.link), nullptr, 0, nullptr, 0,
                                            inside_.c_str(), (u32)inside_.size(), nullptr, 0, &id),
                  c.rc)
            << c.link;
    }
}

TEST_F(Download, FinalNameTakenMeanwhileFailsAndKeepsTheData) {
    const std::string body = pattern_bytes(30 * 16384, 9);
    local_nginx::server nginx;
    u32 id = 0;
    ASSERT_NO_FATAL_FAILURE(end_with_name_taken(&nginx, body, &id));
    EXPECT_EQ(read_host(host_ + "/dl/late.bin"), "someone else's");
    EXPECT_TRUE(read_host(host_ + "/dl/late.bin.qv") == body);
    EXPECT_TRUE(host_exists(host_ + "/dl/late.bin.qv.cfg"));
    stop_and_destroy(id);
}

// The names in a download folder, each with its size, for failure messages.
std::string folder_listing(const std::string &dir) {
    std::string out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        out += e.path().filename().string() + "(" + std::to_string(e.file_size(ec)) + ") ";
    return out;
}

// The file name whose progress file lies in dir, or "" when there is none.
std::string name_with_progress_file(const std::string &dir) {
    const std::string tail = ".qv.cfg";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string f = e.path().filename().string();
        if (f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0)
            return f.substr(0, f.size() - tail.size());
    }
    return "";
}

// A stop between taking the final name and deleting the progress file leaves
// the whole file under its final name beside a progress file naming all of
// it: the resume finishes it. A final file that cannot be that download's
// (another size, or its data file still there) keeps the name taken.
TEST_F(Download, ResumeAfterAStopBeforeTheProgressFileWentFinishes) {
    const std::string body = pattern_bytes(30 * 16384, 9);
    local_nginx::server nginx;
    // The state the stop leaves, made through a finish that found its name taken.
    u32 id = 0;
    ASSERT_NO_FATAL_FAILURE(end_with_name_taken(&nginx, body, &id));
    stop_and_destroy(id);
    const std::string dl = host_ + "/dl/", url = url_of(nginx, "late.bin");

    // Not this download's: the final name stays taken and nothing is moved.
    const struct {
        const char *why;
        std::string final_body;
        bool keep_work;
    } taken[] = {
        {"another size", "someone else's", false},
        {"the data file is still there", body, true},
    };
    for (const auto &c : taken) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(rename((dl + "late.bin.qv").c_str(), (dl + "work.keep").c_str()), 0);
        write_host(dl + "late.bin", c.final_body);
        if (c.keep_work) write_host(dl + "late.bin.qv", body);
        u32 refused = 0;
        EXPECT_EQ(engine_create_continue_task_by_url(url.c_str(), (u32)url.size(), nullptr, 0,
                                                     nullptr, 0, inside_.c_str(),
                                                     (u32)inside_.size(), "late.bin", 8, &refused),
                  4222);
        EXPECT_EQ(read_host(dl + "late.bin"), c.final_body);
        EXPECT_TRUE(host_exists(dl + "late.bin.qv.cfg"));
        ASSERT_EQ(unlink((dl + "late.bin").c_str()), 0);
        if (c.keep_work) {
            ASSERT_EQ(unlink((dl + "late.bin.qv").c_str()), 0);
        }
        ASSERT_EQ(rename((dl + "work.keep").c_str(), (dl + "late.bin.qv").c_str()), 0);
    }

    // The download's own file under its final name: the resume ends it.
    ASSERT_EQ(rename((dl + "late.bin.qv").c_str(), (dl + "late.bin").c_str()), 0);
    id = resume(url, "late.bin");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(engine_start_task(id), 0);
    EXPECT_EQ(wait_end(id).state, TASK_STATE_SUCCESS) << folder_listing(dl);
    EXPECT_TRUE(read_host(dl + "late.bin") == body);
    EXPECT_FALSE(host_exists(dl + "late.bin.qv"));
    EXPECT_FALSE(host_exists(dl + "late.bin.qv.cfg"));
    stop_and_destroy(id);
}

// The child half of the kill test: resumes the download whose progress file
// lies in BRIVANE_KILL_HOME/dl, or starts BRIVANE_KILL_URL afresh when there is
// none, until it is done or killed; once done, writes the finished file's name
// to BRIVANE_KILL_HOME/finished_name. The progress file is made before the
// data file: a kill between the two leaves a progress file that the engine
// does not resume (6159, no data file); the child then starts afresh, as the
// task manager does on that answer. A name is never fixed, so the child
// follows whatever name the engine takes. Runs only when the kill test starts
// this binary for it.
TEST_F(Download, DISABLED_KillChild) {
    const char *home = getenv("BRIVANE_KILL_HOME");
    const char *url = getenv("BRIVANE_KILL_URL");
    if (!home || !url) GTEST_SKIP();
    engine_up();
    ASSERT_EQ(engine_set_max_connections(2), 0);
    const std::string resuming = name_with_progress_file(std::string(home) + "/dl");
    u32 id = 0;
    i32 rc = DT_ERR_CFG_FILE_NOT_EXIST;
    if (!resuming.empty())
        rc = engine_create_continue_task_by_url(url, (u32)strlen(url), nullptr, 0, nullptr, 0,
                                                inside_.c_str(), (u32)inside_.size(),
                                                resuming.c_str(), (u32)resuming.size(), &id);
    if (rc == DT_ERR_CFG_FILE_NOT_EXIST || rc == 6159) id = create(url);
    else ASSERT_EQ(rc, 0);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(engine_start_task(id), 0);
    ASSERT_EQ(wait_end(id, 30000).state, TASK_STATE_SUCCESS);
    char name[KX_PATH_MAX] = {};
    i32 len = (i32)sizeof name;
    ASSERT_EQ(engine_get_task_file_name(id, name, &len), 0);
    write_host(std::string(home) + "/finished_name", std::string(name, strnlen(name, sizeof name)));
    stop_and_destroy(id);
}

// Runs the child half once; kills it after kill_ms (0: lets it finish).
// True when it ended by itself with success.
bool run_kill_child(const std::string &home, const std::string &url, int kill_ms) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("BRIVANE_KILL_HOME", home.c_str(), 1);
        setenv("BRIVANE_KILL_URL", url.c_str(), 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests",
              "--gtest_filter=Download.DISABLED_KillChild", (char *)nullptr);
        _exit(127);
    }
    if (pid < 0) return false;
    int status = 0;
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(kill_ms ? kill_ms : 60000);
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

TEST_F(Download, KilledAtRandomAndResumedFinishesByteForByte) {
    const std::string body = pattern_bytes(48 * 16384, 11);
    local_nginx::server nginx;
    serve(&nginx, "k.bin", body, "limit_rate 100k;");
    const std::string url = url_of(nginx, "k.bin");
    const std::string done = host_ + "/finished_name";
    unsigned seed = (unsigned)std::chrono::steady_clock::now().time_since_epoch().count();
    // A child killed while it winds down after finishing has finished all the same.
    bool finished = false;
    for (int run = 0; run < 20 && !finished; run++) {
        int ms = 200 + (int)(rand_r(&seed) % 500);
        finished = run_kill_child(host_, url, ms) || host_exists(done);
    }
    if (!finished) finished = run_kill_child(host_, url, 0);
    const std::string listing = folder_listing(host_ + "/dl");
    ASSERT_TRUE(finished) << listing;
    const std::string name = read_host(done);
    ASSERT_FALSE(name.empty()) << listing;
    EXPECT_TRUE(read_host(host_ + "/dl/" + name) == body) << name << ": " << listing;
    EXPECT_FALSE(host_exists(host_ + "/dl/" + name + ".qv")) << listing;
    EXPECT_FALSE(host_exists(host_ + "/dl/" + name + ".qv.cfg")) << listing;
}

// One request as nginx logged it: when it was in flight, on which connection,
// and the bytes it was sent [from, from + sent).
struct logged_request {
    double begin, end;
    long connection;
    u64 from, sent;
};

// The requests for /lim.bin of a log written in the format `ranges_format`.
std::vector<logged_request> read_ranges_log(const std::string &path) {
    std::vector<logged_request> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        double msec = 0, took = 0;
        logged_request r{};
        std::string range;
        std::string uri;
        if (!(f >> msec >> took >> r.connection >> range >> r.sent >> uri) || uri != "/lim.bin")
            continue;
        r.begin = msec - took;
        r.end = msec;
        // "bytes=a-b", "bytes=a-" or "-" (no Range: the file from its start).
        if (range.rfind("bytes=", 0) == 0) r.from = std::stoull(range.substr(6));
        out.push_back(r);
    }
    return out;
}

const char *const ranges_format =
    "log_format ranges '$msec $request_time $connection $http_range $body_bytes_sent $uri';";

// A server that limits each connection makes the task open several pipes
// while the first one still streams from the start. A new pipe's first range
// must be bytes no other pipe is fetching: repeating another pipe's run
// doubles what a metered link pays for them. The dispatcher repeats bytes
// elsewhere in bounded amounts: the first missing run offered once more when
// the needed set has just moved on, single units once every missing unit has
// a pipe on it, and, when a step finds a pipe idle while the others still
// hold their ranges, one range in hand given to it too (at most one block of
// the step's size, the file's units over the pipes; how often that happens
// depends on how the machine's load times the steps). What was fetched twice
// is what the task received and threw away as already there: the server's
// log cannot tell it, since a request the engine ends early is logged with
// what the server had pushed ahead into the connection, more the busier the
// machine is.
TEST_F(Download, NewPipesOfALimitedServerFetchBytesNoOtherPipeFetches) {
    const u64 unit = 16384;
    const std::string body = pattern_bytes(192 * unit, 31);
    local_nginx::server nginx;
    nginx.http_extra = std::string(ranges_format) + "\naccess_log " + host_ + "/ranges.log ranges;";
    serve(&nginx, "lim.bin", body, "limit_rate 256k; location = /status { stub_status; }");
    engine_up(0); // the periodic cycle at its own pace: the extra steps are what is tested
    const u32 pipes = 4;
    ASSERT_EQ(engine_set_max_connections(pipes), 0);
    u32 id = create(url_of(nginx, "lim.bin"));
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id, 60000);
    ASSERT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_TRUE(read_host(host_ + "/dl/lim.bin") == body);
    u64 twice = 0;
    ASSERT_EQ(on_engine([&] {
                  task *t = nullptr;
                  i32 rc = tm_find_task(id, &t);
                  if (rc == 0)
                      twice = dm_get_file_statistics(&reinterpret_cast<p2sp_task *>(t)->dm)[1];
                  return rc;
              }),
              0);
    stop_and_destroy(id);
    // A request cut short is logged once nginx sees its connection closed.
    ASSERT_TRUE(local_nginx::wait_all_closed(nginx.port));

    std::vector<logged_request> log = read_ranges_log(host_ + "/ranges.log");
    std::ostringstream shown;
    std::set<long> connections;
    for (const logged_request &r : log) {
        shown << std::fixed << r.begin << ".." << r.end << " conn " << r.connection << " from "
              << r.from << " sent " << r.sent << "\n";
        connections.insert(r.connection);
    }
    ASSERT_GE(connections.size(), 2u) << shown.str();
    // New pipes that each took the run another was on would repeat a block
    // for every one of them.
    const u64 block = body.size() / pipes;
    EXPECT_LE(twice, pipes * 8 * unit + block) << shown.str();
}

// An ftp:// address downloads like an http:// one: the whole file through
// several pipes, each later range through REST, with the command sequence of
// the pipe on every control connection.
TEST_F(Download, FtpFromPyftpdlibArrivesByteForByte) {
    const std::string body = pattern_bytes(256 * 16384 - 777, 21);
    ASSERT_EQ(mkdir((host_ + "/www/pub").c_str(), 0755), 0);
    write_host(host_ + "/www/pub/f.bin", body);
    local_ftpd::server ftpd;
    ASSERT_TRUE(ftpd.start(host_, host_ + "/www", "alice", "s3cret"));
    engine_up();
    u32 id = create("ftp://127.0.0.1:" + std::to_string(ftpd.port) + "/pub/f.bin");
    ASSERT_NE(id, 0u);
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_TRUE(read_host(host_ + "/dl/f.bin") == body);
    EXPECT_FALSE(host_exists(host_ + "/dl/f.bin.qv.cfg"));
    stop_and_destroy(id);
    EXPECT_TRUE(ftpd.wait_sessions_closed(20000));
    auto sessions = ftpd.sessions();
    ASSERT_FALSE(sessions.empty());
    const std::vector<std::string> login = {"USER anonymous", "PASS ******", "FEAT", "CWD pub",
                                            "TYPE I", "MDTM f.bin", "SIZE f.bin", "PASV"};
    size_t rests = 0;
    for (const auto &s : sessions) {
        // Each session follows the login as far as it went: a pipe opened
        // when no range was left ends after FEAT, and one the task drops
        // while it is still logging in (the last byte came meanwhile) is
        // closed where it stands, after USER or PASS, which only a loaded
        // machine makes likely.
        std::string seen;
        for (const std::string &c : s)
            seen += c + "; ";
        size_t n = std::min(s.size(), login.size());
        EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + n),
                  std::vector<std::string>(login.begin(), login.begin() + n))
            << seen;
        // Then REST (never for byte 0) and RETR.
        size_t at = login.size();
        if (at < s.size() && s[at].rfind("REST ", 0) == 0) {
            EXPECT_NE(s[at], "REST 0");
            ++at;
        }
        if (at < s.size()) {
            EXPECT_EQ(s[at], "RETR f.bin") << seen;
        }
        for (const std::string &c : s)
            rests += c.rfind("REST ", 0) == 0;
    }
    EXPECT_GT(sessions.size(), 1u) << "one pipe only";
    EXPECT_GT(rests, 0u);
}

TEST_F(Download, FtpWithUserAndPassword) {
    const std::string body = pattern_bytes(20 * 16384 + 5, 22);
    write_host(host_ + "/www/g.bin", body);
    local_ftpd::server ftpd;
    ASSERT_TRUE(ftpd.start(host_, host_ + "/www", "alice", "s3cret"));
    engine_up();
    u32 id = create("ftp://alice:s3cret@127.0.0.1:" + std::to_string(ftpd.port) + "/g.bin");
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_TRUE(read_host(host_ + "/dl/g.bin") == body);
    stop_and_destroy(id);
    EXPECT_TRUE(ftpd.wait_sessions_closed(20000));
    auto sessions = ftpd.sessions();
    ASSERT_FALSE(sessions.empty());
    ASSERT_GE(sessions[0].size(), 4u);
    EXPECT_EQ(sessions[0][0], "USER alice");
    EXPECT_EQ(sessions[0][3], "CWD ./");
}

// An http:// origin that redirects to ftp:// hands the task over to the FTP
// source, which becomes its own address.
TEST_F(Download, HttpRedirectToFtpFinishesFromTheFtpServer) {
    const std::string body = pattern_bytes(30 * 16384 + 99, 23);
    write_host(host_ + "/www/h.bin", body);
    chmod((host_ + "/www/h.bin").c_str(), 0644);
    local_ftpd::server ftpd;
    ASSERT_TRUE(ftpd.start(host_, host_ + "/www", "alice", "s3cret"));
    local_nginx::server nginx;
    serve(&nginx, "x", "", "location = /r.bin { return 302 ftp://127.0.0.1:" +
                               std::to_string(ftpd.port) + "/h.bin; }");
    engine_up();
    u32 id = create(url_of(nginx, "r.bin"), "h.bin");
    ASSERT_EQ(engine_start_task(id), 0);
    engine_task_info info = wait_end(id);
    EXPECT_EQ(info.state, TASK_STATE_SUCCESS) << "error " << info.error;
    EXPECT_TRUE(read_host(host_ + "/dl/h.bin") == body);
    stop_and_destroy(id);
    EXPECT_TRUE(ftpd.wait_sessions_closed(20000));
    EXPECT_FALSE(ftpd.sessions().empty());
}

// The download limit is a measured figure: bench/download_vs_curl.sh reads it.
} // namespace
