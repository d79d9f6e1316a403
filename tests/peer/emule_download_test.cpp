// eMule downloads through the ovk_ calls alone: an ed2k link, a fake eMule
// hub and a fake server hub on 127.0.0.1 (named in ovk.cfg) and the file on
// nginx. The part hashes the hub gives are OpenSSL's MD4 of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_file.h"
#include "base/kx_msg.h"
#include "engine/dispatcher.h"
#include "engine/engine_api.h"
#include "peer/emule/emule_task.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "tests/fakes/fake_hub.h"
#include "tests/fakes/fake_report.h"
#include "tests/fakes/hostile_http.h"
#include "tests/local_nginx.h"
#include "tests/peer/ed2k_reference.h"
#include "test_support.h"

namespace {

constexpr size_t FILE_SIZE = 20000000; // three parts, the last one short

std::mutex g_lock;
std::map<u32, ovk_task_info> g_ended; // id -> the record reported at its end

int on_task_event(u32 id, const ovk_task_info *info) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (info->state == OVK_TASK_SUCCESS || info->state == OVK_TASK_FAILED) g_ended[id] = *info;
    return 0;
}

bool ended(u32 id, ovk_task_info *out) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_ended.find(id);
    if (it == g_ended.end()) return false;
    *out = it->second;
    return true;
}

std::string pread_at(const std::string &path, off_t at, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "";
    std::string out(n, '\0');
    ssize_t got = ::pread(fd, out.data(), n, at);
    ::close(fd);
    return got == (ssize_t)n ? out : "";
}

// Bytes nginx sent in the access log's lines from `from` on.
u64 sent_bytes(const std::string &log, size_t from) {
    u64 total = 0;
    size_t at = from;
    while ((at = log.find("HTTP/1.1\" ", at)) != std::string::npos) {
        at += 10;
        unsigned status = 0;
        unsigned long long bytes = 0;
        if (sscanf(log.c_str() + at, "%u %llu", &status, &bytes) == 2) total += bytes;
    }
    return total;
}

// The end kind and error at the end of an emb download-statistics packet
// (then come the percent, 11 zero words, 17 file counters, 22 connection
// counters, 15 query words and the connection type).
std::pair<u32, u32> emb_end(const fake_report::packet &p) {
    const size_t tail = 12 + 11 * 4 + 17 * 8 + 22 * 4 + 15 * 4 + 4;
    if (p.fields.size() < tail) return {99, 99};
    u32 kind = 0, error = 0;
    std::memcpy(&kind, p.fields.data() + p.fields.size() - tail, 4);
    std::memcpy(&error, p.fields.data() + p.fields.size() - tail + 4, 4);
    return {kind, error};
}

// The first packet of that command a report server got; command 0 when none.
fake_report::packet first_of(fake_hub::server &s, u32 command) {
    for (const auto &p : fake_report::packets(s))
        if (p.command == command) return p;
    return fake_report::packet{};
}

class EmuleDownload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }
    void SetUp() override {
        dir_ = make_temp_dir("emule_download_");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755); // nginx's workers read www/
        ASSERT_EQ(mkdir((dir_ + "/www").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/dl").c_str(), 0700), 0);
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        body_ = pattern_bytes(FILE_SIZE, 35);
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
    void TearDown() override {
        ovk_uninit();
        dispatcher_set_period_ms_for_test(0);
        connmgr_use_backend("host");
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }

    // The hubs answer for the file `body_`: the eMule hub with its ids and
    // part hashes, the server hub with the address of `served` on nginx.
    void start_hubs(const std::string &served) {
        ids_.hub_hash = std::string(20, '\x11');
        if (!foreign_part_hashes_) ids_.part_hashes = ed2k_ref::part_hashes(body_);
        else ids_.part_hashes = ed2k_ref::part_hashes(pattern_bytes(FILE_SIZE, 36));
        ids_.cid = std::string(20, '\x22');
        ids_.gcid = std::string(20, '\x33');
        emule_hub_.reset(new fake_hub::server([this](const fake_hub::request &r) {
            fake_hub::opened o = fake_hub::open_request(r.body);
            if (o.command != 5001) return fake_hub::reply{""};
            std::lock_guard<std::mutex> guard(g_lock);
            hub_bodies_.push_back(o.body);
            std::string answer = malformed_answer_
                                     ? fake_hub::seal(54, o.sequence, malformed_answer_body())
                                     : fake_hub::emule_reply(o.sequence, 1, hub_knows_ ? 1 : 0, ids_);
            return fake_hub::reply{fake_hub::http_reply(answer)};
        }));
        {
            std::lock_guard<std::mutex> guard(g_lock);
            served_url_ = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/" + served;
        }
        server_hub_.reset(new fake_hub::server([this](const fake_hub::request &r) {
            fake_hub::opened o = fake_hub::open_request(r.body);
            // The hello's answer is dropped whatever it is.
            if (o.command == 2001) server_queries_++;
            std::string url;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                url = served_url_;
            }
            fake_hub::hub_file f;
            f.size = body_.size();
            f.cid = ids_.cid;
            f.gcid = ids_.gcid;
            return fake_hub::reply{fake_hub::http_reply(fake_hub::server_reply(o.sequence, 1, f, {{url}}))};
        }));
        write_host(dir_ + "/ovk.cfg",
                   extra_cfg_ +
                   "res_query_setting.emule_hub_addr=127.0.0.1\n"
                   "res_query_setting.emule_hub_port=" + std::to_string(emule_hub_->port()) + "\n"
                   "res_query_setting.shub_addr=127.0.0.1\n"
                   "res_query_setting.shub_port=" + std::to_string(server_hub_->port()) + "\n");
    }
    void start_nginx() { ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www")) << read_host(dir_ + "/error.log"); }
    void init() {
        ASSERT_EQ(ovk_init(dir_.c_str(), (u32)dir_.size()), 0);
        ASSERT_EQ(ovk_set_task_event_callback(on_task_event), 0);
        ASSERT_EQ(ovk_set_access_point(0), 0);
        ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
        std::string dl = dir_ + "/dl";
        ASSERT_EQ(ovk_set_download_path(dl.c_str(), (u32)dl.size()), 0);
        ASSERT_TRUE(wait_until([] {
            u32 count = 0;
            return ovk_get_task_id_list(0, nullptr, &count) != OVK_BUSY;
        }));
    }
    std::string link(const std::string &name) {
        return "ed2k://|file|" + name + "|" + std::to_string(body_.size()) + "|" +
               ed2k_ref::hex(ed2k_ref::file_hash(body_)) + "|/";
    }
    u32 create(const std::string &url, u32 paused = 0) {
        ovk_create_task_param p{};
        p.type = OVK_TASK_TYPE_EMULE;
        p.url = url.c_str();
        p.url_len = (u32)url.size();
        p.start_paused = paused;
        u32 id = 0;
        int rc = OVK_BUSY;
        for (int i = 0; i < 2000 && rc == OVK_BUSY; ++i) {
            rc = ovk_create_task(&p, &id);
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(rc, 0) << url;
        return rc == 0 ? id : 0;
    }
    ovk_task_info wait_end(u32 id, int ms = 60000) {
        ovk_task_info info{};
        EXPECT_TRUE(wait_until([&] { return ended(id, &info); }, ms)) << "task " << id;
        return info;
    }
    std::string dl(const std::string &name) { return dir_ + "/dl/" + name; }
    // Result and found set, but a CID of 16 bytes.
    std::string malformed_answer_body() {
        auto field = [](const std::string &b) {
            u32 n = (u32)b.size();
            return std::string(reinterpret_cast<const char *>(&n), 4) + b;
        };
        std::string head = std::string(6, '\0') + "\x8a\x13" + "\x01" + std::string("\x01\0\0\0", 4);
        return head + field(ids_.hub_hash) + field(ids_.part_hashes) + field(ids_.cid.substr(4)) +
               field(ids_.gcid) + std::string(12, '\0');
    }
    int emule_queries() {
        std::lock_guard<std::mutex> guard(g_lock);
        return (int)hub_bodies_.size();
    }

    std::string dir_, body_;
    local_nginx::server nginx_;
    fake_hub::emule_ids ids_;
    std::unique_ptr<fake_hub::server> emule_hub_, server_hub_;
    std::vector<std::string> hub_bodies_; // written on the hub's thread, read after the end
    std::string served_url_;              // the server hub's source; under g_lock
    std::atomic<int> server_queries_{0};
    bool malformed_answer_ = false;
    bool hub_knows_ = true;
    bool foreign_part_hashes_ = false; // the hub names another file's part hashes
    std::string extra_cfg_;
};

TEST_F(EmuleDownload, ThreePartFileEndsByteIdenticalUnderTheLinksName) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_STREQ(info.file_name, "data.bin");
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
    EXPECT_FALSE(host_exists(dl("data.bin.qv")));
    EXPECT_FALSE(host_exists(dl("data.bin.qv.cfg")));
    // The hub was asked by the link's hash and size, and the servers by the ids it gave.
    std::string q;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_FALSE(hub_bodies_.empty());
        q = hub_bodies_[0];
    }
    ASSERT_GE(q.size(), 60u); // the body after the command word
    EXPECT_EQ(q.substr(24, 16), ed2k_ref::file_hash(body_));
    u64 size = 0;
    std::memcpy(&size, q.data() + 40, 8);
    EXPECT_EQ(size, FILE_SIZE);
    EXPECT_GE(server_queries_.load(), 1);
}

TEST_F(EmuleDownload, PartCorruptedOnceIsFetchedAgain) {
    // The middle part is served with 64 bytes changed until the download
    // has written them; then the right file takes the served file's place.
    const size_t at = 9728000 + 4000000;
    std::string bad = body_;
    for (size_t i = 0; i < 64; ++i) bad[at + i] = (char)~bad[at + i];
    write_host(dir_ + "/www/data.bin", bad);
    write_host(dir_ + "/www/good.tmp", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    std::atomic<bool> stop{false}, swapped{false};
    std::thread watch([&] {
        const std::string wrong = bad.substr(at, 64);
        while (!stop) {
            if (pread_at(dl("data.bin.qv"), (off_t)at, 64) == wrong) {
                rename((dir_ + "/www/good.tmp").c_str(), (dir_ + "/www/data.bin").c_str());
                swapped = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ovk_task_info info = wait_end(id);
    stop = true;
    watch.join();
    EXPECT_TRUE(swapped.load()) << "the changed bytes never reached the disk";
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
}

TEST_F(EmuleDownload, PartCorruptedEveryTimeEndsIn102) {
    std::string bad = body_;
    bad[FILE_SIZE - 100] ^= 0x5A; // inside the short last part
    write_host(dir_ + "/www/data.bin", bad);
    start_nginx();
    fake_hub::server emb{fake_report::answer};
    extra_cfg_ = "reporter_setting.emb_hub_report_host=127.0.0.1\n"
                 "reporter_setting.emb_hub_report_port=" + std::to_string(emb.port()) + "\n";
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ovk_task_info info = wait_end(id, 120000);
    EXPECT_EQ(info.state, (u32)OVK_TASK_FAILED);
    EXPECT_EQ(info.error_code, 102u);
    EXPECT_FALSE(host_exists(dl("data.bin")));
    // The failure is reported as one (end kind 2) with its error.
    ASSERT_TRUE(wait_until([&] { return first_of(emb, 5107).command == 5107; }));
    EXPECT_EQ(emb_end(first_of(emb, 5107)), (std::pair<u32, u32>{2, 102}));
}

TEST_F(EmuleDownload, FileOfTheRightSizeAtTheTargetIsTakenOnlyWhenItIsTheFile) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    // Another file of the same size: it stays, the download goes beside it.
    std::string other = pattern_bytes(FILE_SIZE, 99);
    u32 id = create(link("data.bin"), 1);
    write_host(dl("data.bin"), other);
    ASSERT_EQ(ovk_start_task(id), 0);
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("data.bin")) == other);
    EXPECT_TRUE(read_host(dl("data_1.bin")) == body_);
    EXPECT_STREQ(info.file_name, "data_1.bin");
    ASSERT_EQ(ovk_delete_task(id, 0), 0);

    // The file itself: the task ends at once, nothing is fetched.
    std::string link2 = link("copy.bin");
    u32 id2 = create(link2, 1);
    write_host(dl("copy.bin"), body_);
    const int asked = server_queries_.load();
    ASSERT_EQ(ovk_start_task(id2), 0);
    info = wait_end(id2);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("copy.bin")) == body_);
    EXPECT_EQ(server_queries_.load(), asked);
    EXPECT_FALSE(host_exists(dl("copy.bin.qv")));
}

// Dispatch steps every few ms, so the connect manager's idle steps pass in a
// moment: a task whose only source refuses every connection fails with 130
// once they have passed, while one whose source serves, slowly, over many
// more steps than that, is kept to its end.
TEST_F(EmuleDownload, TaskWithOnlyIdleSourcesFailsWith130) {
    dispatcher_set_period_ms_for_test(10);
    write_host(dir_ + "/www/data.bin", body_);
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 1m;"));
    start_hubs("data.bin");
    const std::string serving = served_url_;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        served_url_ = "http://127.0.0.1:" + std::to_string(hostile_http::refused_port()) + "/data.bin";
    }
    init();
    u32 id = create(link("idle.bin"));
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_FAILED);
    EXPECT_EQ(info.error_code, (u32)EMULE_ERR_SOURCES_IDLE);
    EXPECT_GE(server_queries_.load(), 1) << "the source came from the server hub";
    EXPECT_FALSE(host_exists(dl("idle.bin")));
    ASSERT_EQ(ovk_delete_task(id, 1), 0);

    {
        std::lock_guard<std::mutex> guard(g_lock);
        served_url_ = serving;
    }
    id = create(link("data.bin"));
    info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
}

// The only source serves a file of another size than the link's: nothing of
// it is taken, and once the connect manager has nothing left to try (the
// source dropped, the hubs answered) the task fails with 130 at once, at the
// dispatcher's own pace, instead of running on for the idle steps' minutes.
TEST_F(EmuleDownload, TaskWhoseOnlySourceHasAnotherSizeFailsWith130) {
    write_host(dir_ + "/www/data.bin", body_.substr(0, FILE_SIZE - 1000));
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ovk_task_info info = wait_end(id, 30000);
    EXPECT_EQ(info.state, (u32)OVK_TASK_FAILED);
    EXPECT_EQ(info.error_code, (u32)EMULE_ERR_SOURCES_IDLE);
    EXPECT_EQ(info.downloaded, 0u);
    EXPECT_FALSE(host_exists(dl("data.bin")));
}

TEST_F(EmuleDownload, NameWithParentStepsWritesNothingOutsideTheFolder) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    start_hubs("data.bin");
    init();
    u32 id = create(link("..%5C..%5Cescape.bin"));
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_STREQ(info.file_name, ".._.._escape.bin");
    EXPECT_TRUE(read_host(dl(".._.._escape.bin")) == body_);
    EXPECT_FALSE(host_exists(dir_ + "/escape.bin"));
    EXPECT_FALSE(host_exists(dir_ + "/../escape.bin"));
}

// A malformed answer counts as failed: the query timer asks the hub again,
// and no server or peer query goes out without ids (a zero content id names
// no file).
TEST_F(EmuleDownload, MalformedHubAnswerIsAskedAgainAndNoServerQueryGoesOut) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    malformed_answer_ = true;
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin")); // no address of its own: the task waits
    ASSERT_TRUE(wait_until([this] { return emule_queries() >= 1; }));
    // The timer's minute passes at once, as often as it takes the answer to be read.
    ASSERT_TRUE(wait_until([this] {
        kx_msg_post_command(
            [](void *) {
                emule_query_timer_run();
                return 0;
            },
            nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return emule_queries() >= 2;
    }));
    EXPECT_EQ(server_queries_.load(), 0);
    ovk_task_info info{};
    EXPECT_FALSE(ended(id, &info));
}

// Without usable part hashes (none, or a hub's that do not make the link's
// hash) the parts are judged together by the link's ed2k hash: the link's own
// address is enough (taken, another file's hashes would fail every part).
TEST_F(EmuleDownload, WithoutUsablePartHashesTheFileHashJudgesTheParts) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    for (bool malformed : {true, false}) {
        SCOPED_TRACE(malformed ? "malformed answer" : "another file's part hashes");
        malformed_answer_ = malformed;
        foreign_part_hashes_ = !malformed;
        start_hubs("data.bin");
        init();
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/data.bin";
        const std::string name = malformed ? "a.bin" : "b.bin";
        u32 id = create("ed2k://|file|" + name + "|" + std::to_string(body_.size()) + "|" +
                        ed2k_ref::hex(ed2k_ref::file_hash(body_)) + "|s=" + url + "|/");
        ovk_task_info info = wait_end(id);
        EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
        EXPECT_TRUE(read_host(dl(name)) == body_);
        ovk_uninit();
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
}

TEST_F(EmuleDownload, HubQueriesOffSendsNoQueryOfAnyKind) {
    write_host(dir_ + "/www/data.bin", body_);
    start_nginx();
    extra_cfg_ = "emule.enable_p2sp=0\n";
    start_hubs("data.bin");
    init();
    std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/data.bin";
    u32 id = create("ed2k://|file|data.bin|" + std::to_string(body_.size()) + "|" +
                    ed2k_ref::hex(ed2k_ref::file_hash(body_)) + "|" + ed2k_ref::p_field(body_) +
                    "|s=" + url + "|/");
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
    EXPECT_EQ(emule_queries(), 0);
    EXPECT_EQ(server_queries_.load(), 0);
}

TEST_F(EmuleDownload, PausedDownloadResumesFromItsProgressFile) {
    write_host(dir_ + "/www/data.bin", body_);
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 1m; location = /status { stub_status; }"));
    fake_hub::server emb{fake_report::answer};
    extra_cfg_ = "reporter_setting.emb_hub_report_host=127.0.0.1\n"
                 "reporter_setting.emb_hub_report_port=" + std::to_string(emb.port()) + "\n";
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ASSERT_TRUE(wait_until([&] {
        ovk_task_info info{};
        return ovk_get_task_info(id, &info) == 0 && info.downloaded >= 8000000;
    }, 60000));
    ASSERT_EQ(ovk_stop_task(id), 0);
    ASSERT_TRUE(wait_until([&] {
        ovk_task_info info{};
        return ovk_get_task_info(id, &info) == 0 && info.state == OVK_TASK_PAUSED;
    }));
    EXPECT_TRUE(host_exists(dl("data.bin.qv")));
    EXPECT_TRUE(host_exists(dl("data.bin.qv.cfg")));
    // The stop is reported as one (end kind 0).
    ASSERT_TRUE(wait_until([&] { return first_of(emb, 5107).command == 5107; }));
    EXPECT_EQ(emb_end(first_of(emb, 5107)), (std::pair<u32, u32>{0, 0}));
    // Nothing is on its way any more once the connections are gone, and
    // nginx has logged the requests the stop cut short.
    ASSERT_TRUE(local_nginx::wait_all_closed(nginx_.port));
    const size_t mark = read_host(dir_ + "/access.log").size();
    ASSERT_EQ(ovk_start_task(id), 0);
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
    EXPECT_FALSE(host_exists(dl("data.bin.qv.cfg")));
    // What was written before the pause is not fetched again (a request cut
    // short counts too).
    ASSERT_TRUE(local_nginx::wait_all_closed(nginx_.port));
    EXPECT_LT(sent_bytes(read_host(dir_ + "/access.log"), mark), (u64)FILE_SIZE - 4000000);
}

// The reports of a finished download reach the servers ovk.cfg names: the
// statistics hub hears of the success (with whether the eMule hub knew the
// file), the emb server gets the download statistics, and a file the eMule
// hub did not know is offered to it.
TEST_F(EmuleDownload, FinishedDownloadIsReportedAndAnUnknownFileOfferedToTheHub) {
    for (bool knows : {true, false}) {
        SCOPED_TRACE(knows ? "hub knew the file" : "hub did not know the file");
        fake_hub::server stat{fake_report::answer}, emb{fake_report::answer},
            offer{fake_report::answer};
        hub_knows_ = knows;
        write_host(dir_ + "/www/data.bin", body_);
        if (!nginx_.pid || nginx_.pid < 0) start_nginx();
        extra_cfg_ = "reporter_setting.stat_hub_addr=127.0.0.1\n"
                     "reporter_setting.stat_hub_port=" + std::to_string(stat.port()) + "\n"
                     "reporter_setting.emb_hub_report_host=127.0.0.1\n"
                     "reporter_setting.emb_hub_report_port=" + std::to_string(emb.port()) + "\n"
                     "reporter_setting.emule_hub_addr=127.0.0.1\n"
                     "reporter_setting.emule_hub_port=" + std::to_string(offer.port()) + "\n";
        start_hubs("data.bin");
        init();
        std::string url = "http://127.0.0.1:" + std::to_string(nginx_.port) + "/data.bin";
        const std::string name = knows ? "known.bin" : "unknown.bin";
        u32 id = create("ed2k://|file|" + name + "|" + std::to_string(body_.size()) + "|" +
                        ed2k_ref::hex(ed2k_ref::file_hash(body_)) + "|" + ed2k_ref::p_field(body_) +
                        "|s=" + url + "|/");
        ovk_task_info info = wait_end(id);
        EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
        EXPECT_TRUE(read_host(dl(name)) == body_);
        auto commands = [](fake_hub::server &s) {
            std::vector<u32> out;
            for (const auto &p : fake_report::packets(s)) out.push_back(p.command);
            return out;
        };
        auto count = [&](fake_hub::server &srv, u32 command) {
            auto c = commands(srv);
            return std::count(c.begin(), c.end(), command);
        };
        EXPECT_TRUE(wait_until([&] { return count(stat, 5005) >= 1 && count(emb, 5107) >= 1; }));
        EXPECT_EQ(count(stat, 5005), 1);
        EXPECT_EQ(count(emb, 5107), 1); // other reports of the program may come beside it
        EXPECT_EQ(emb_end(first_of(emb, 5107)), (std::pair<u32, u32>{1, 0}));
        if (!knows) { EXPECT_TRUE(wait_until([&] { return commands(offer).size() >= 1; })); }
        EXPECT_EQ(commands(offer), knows ? std::vector<u32>{} : std::vector<u32>{5003});
        auto stat_packets = fake_report::packets(stat);
        ASSERT_FALSE(stat_packets.empty());
        EXPECT_EQ((u8)stat_packets[0].fields.back(), knows ? 1 : 0); // the hub knew the file
        ovk_uninit();
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.clear();
    }
}

// A file that takes the final name while the download runs is never
// replaced: the download fails and keeps its work file for a later try.
TEST_F(EmuleDownload, FileThatAppearsAtTheTargetIsNeverReplaced) {
    write_host(dir_ + "/www/data.bin", body_);
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 2m;"));
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ASSERT_TRUE(wait_until([&] {
        ovk_task_info info{};
        return ovk_get_task_info(id, &info) == 0 && info.downloaded > 0;
    }, 60000));
    write_host(dl("data.bin"), "someone else's file");
    ovk_task_info info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_FAILED);
    EXPECT_EQ(info.error_code, 4222u);
    EXPECT_EQ(read_host(dl("data.bin")), "someone else's file");
    EXPECT_EQ(read_host(dl("data.bin.qv")).size(), FILE_SIZE);

    // A crash between the final rename and the progress file's deletion
    // leaves the finished file under its name beside a progress file naming
    // all of it: the download, started again, ends at once on that file and
    // takes the stale progress file away.
    ASSERT_TRUE(host_exists(dl("data.bin.qv.cfg")));
    ASSERT_EQ(unlink(dl("data.bin").c_str()), 0);
    ASSERT_EQ(rename(dl("data.bin.qv").c_str(), dl("data.bin").c_str()), 0);
    const int asked = server_queries_.load();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_ended.erase(id);
    }
    ASSERT_EQ(ovk_start_task(id), 0);
    info = wait_end(id);
    EXPECT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_STREQ(info.file_name, "data.bin");
    EXPECT_TRUE(read_host(dl("data.bin")) == body_);
    EXPECT_EQ(server_queries_.load(), asked);
    EXPECT_FALSE(host_exists(dl("data.bin.qv")));
    EXPECT_FALSE(host_exists(dl("data.bin.qv.cfg")));
}

// The query timer: once the eMule hub has answered it is not asked again,
// and a task asks the server hub at most three times.
TEST_F(EmuleDownload, QueryTimerAsksTheServerHubAtMostThreeTimesAndTheEmuleHubOnce) {
    write_host(dir_ + "/www/data.bin", body_);
    ASSERT_TRUE(nginx_.start(dir_, dir_ + "/www", "limit_rate 256k;"));
    start_hubs("data.bin");
    init();
    u32 id = create(link("data.bin"));
    ASSERT_TRUE(wait_until([this] { return server_queries_.load() >= 1; }));
    // The timer's minute passes at once, as often as it takes: a firing while
    // the previous answer is still on its way sends nothing.
    auto fire = [] {
        std::atomic<bool> ran{false};
        kx_msg_post_command(
            [](void *flag) {
                emule_query_timer_run();
                static_cast<std::atomic<bool> *>(flag)->store(true);
                return 0;
            },
            &ran);
        return wait_until([&] { return ran.load(); });
    };
    ASSERT_TRUE(wait_until([&] {
        fire();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return server_queries_.load() >= 3;
    }));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(fire());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server_queries_.load(), 3);
    EXPECT_EQ(emule_queries(), 1);
    ovk_task_info info{};
    EXPECT_FALSE(ended(id, &info));
}

} // namespace
