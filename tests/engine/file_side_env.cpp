/*
 * Runs file-side tests against a live engine thread, whose records and events are touched only
 * from that thread. on_engine packs a function into a call block and waits for it there;
 * wait_engine, make_record, feed and close_record are built on it. Callbacks append to a
 * FileEvents, which tests read back through the same route. A separate hook stalls chosen file
 * operations on their worker, sharing its flag with the test through a mutex and condition
 * variable.
 */
#include "tests/engine/file_side_env.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "base/kx_digest.h"
#include "base/kx_engine_thread.h"
#include "base/kx_file.h"
#include "base/kx_file_worker.h"
#include "base/kx_thread.h"
#include "engine/data_buffer.h"
#include "engine/file_info_data.h"
#include "engine/file_manager.h"
#include "tests/engine/engine_test_env.h"
#include "tests/test_support.h"

namespace {

struct EngineCall {
    kx_handle event; // first word: the call's event
    i32 result;
    const std::function<void()> *fn;
};

i32 run_call(void *p) {
    EngineCall *c = static_cast<EngineCall *>(p);
    (*c->fn)();
    c->result = 0;
    // Signalled last: the block is on the waiting caller's stack and may be gone once that caller
    // wakes.
    kx_event_set(c);
    return 0;
}

i32 modules_up(void *) {
    i32 rc = file_manager_module_init();
    if (rc == 0) rc = file_info_module_init();
    return rc;
}

i32 modules_down(void *) {
    return file_manager_module_uninit();
}

void rec_open(void *u, file_info *, i32 code) {
    static_cast<FileEvents *>(u)->open_results.push_back(code);
}
void rec_closed(void *u, file_info *) {
    static_cast<FileEvents *>(u)->closed++;
}
void rec_checked(void *u, file_info *, const range *r, u32 ok) {
    static_cast<FileEvents *>(u)->checked.push_back({*r, ok});
}
void rec_status(void *u, file_info *, i32 code) {
    static_cast<FileEvents *>(u)->statuses.push_back(code);
}
void rec_reserved(void *, file_info *) {}

} // namespace

// Initialised by position, so the order must follow the members of file_info_callbacks.
const file_info_callbacks k_recording_callbacks = {rec_open, rec_closed, rec_checked, rec_status,
                                                   rec_reserved};

void on_engine(const std::function<void()> &fn) {
    EngineCall c{KX_INVALID_HANDLE, 0, &fn};
    ASSERT_EQ(kx_frame_call(kx_frame_thread(), run_call, &c, &c.event, &c.result), 0);
}

bool wait_engine(const std::function<bool()> &pred, int ms) {
    return wait_until(
        [&] {
            // Stays false if the call itself fails, so the wait goes on until its limit.
            bool v = false;
            on_engine([&] { v = pred(); });
            return v;
        },
        ms);
}

void FileSide::SetUp() {
    engine_test_env_up();
    // A pool without cached buffers, so that each test has the whole allowance.
    ASSERT_EQ(data_buffer_module_uninit(), 0);
    ASSERT_EQ(data_buffer_module_init(), 0);
    host_ = make_temp_dir("brivane_fs_");
    ASSERT_FALSE(host_.empty());
    kx_file_set_program_dir(host_.c_str());
    char buf[KX_PATH_MAX];
    ASSERT_EQ(kx_file_program_dir(buf, sizeof buf), 0);
    inside_ = buf;
    ASSERT_EQ(mkdir((host_ + "/dl").c_str(), 0700), 0);
    // Started last, so the buffer pool, program directory and data folder are in place before
    // modules_up runs.
    ASSERT_EQ(kx_frame_thread_start(modules_up, nullptr, modules_down, nullptr), 0);
}

void FileSide::TearDown() {
    kx_frame_thread_stop();
    kx_file_set_free_space_fn(nullptr);
    kx_file_set_program_dir(nullptr);
    remove_temp_dir(host_);
}

// A failed ASSERT leaves only the lambda, so the caller carries on with a partly set record. A
// size of 0 leaves the file size unset.
void FileSide::make_record(file_info *fi, FileEvents *ev, const char *name, u64 size) {
    on_engine([&] {
        file_info_init(fi, ev);
        file_info_set_callbacks(fi, &k_recording_callbacks);
        ASSERT_EQ(file_info_set_paths(fi, name, inside_dir().c_str()), 0);
        ASSERT_EQ(file_info_set_file_name(fi, (std::string(name) + ".qv").c_str()), 0);
        file_info_mark_temp_name(fi);
        ASSERT_EQ(file_info_set_urls(fi, "http://h.example/report.pdf", ""), 0);
        if (size) {
            ASSERT_EQ(file_info_set_file_size(fi, size), 0);
        }
    });
}

void FileSide::feed(file_info *fi, const std::string &src, const std::vector<u32> &units) {
    const u64 U = range_get_data_unit_size();
    for (u32 u : units) {
        bool done = false;
        ASSERT_TRUE(wait_until(
            [&] {
                on_engine([&] {
                    u64 pos = (u64)u * U;
                    // The last unit may be short: with U at 16384 and a 20000-byte src, unit 1
                    // starts at 16384 and gets 3616 bytes. A unit must not start past the end of
                    // src, or the unsigned subtraction wraps.
                    u32 len = (u32)std::min<u64>(U, src.size() - pos);
                    u32 size = len;
                    void *buf = nullptr;
                    if (data_buffer_alloc(&size, &buf) != 0) {
                        // Returning with done still false frees the engine thread between
                        // attempts; wait_until then tries the unit again.
                        file_info_flush(fi, 1); // buffers come free as writes complete
                        return;
                    }
                    std::memcpy(buf, src.data() + pos, len);
                    range r{u, 1};
                    i32 rc = file_info_put_data(fi, &r, &buf, len, size);
                    // After a failed put the buffer is still ours to free. done is set regardless,
                    // so a refusal is reported once and not retried.
                    if (rc != 0) data_buffer_free(size, &buf);
                    EXPECT_EQ(rc, 0) << "unit " << u;
                    done = true;
                });
                return done;
            },
            5000));
    }
}

void FileSide::close_record(file_info *fi, FileEvents *ev) {
    on_engine([&] { file_info_close(fi); });
    // Needs ev->closed to be 0 beforehand, since an earlier close would end the wait at once.
    ASSERT_TRUE(wait_engine([&] { return ev->closed > 0; }));
}

namespace {
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
bool g_hold_release = false;
std::atomic<u16> g_hold_code{0};
std::atomic<int> g_held{0};
void hold_op(u16 code, bool after) {
    if (after || code != g_hold_code.load()) return;
    // Counted before blocking, so a test can poll held() to learn that the worker has arrived.
    // Operations of this code that come after let_go are counted too but pass straight through.
    ++g_held;
    std::unique_lock<std::mutex> l(g_hold_mu);
    g_hold_cv.wait_for(l, std::chrono::seconds(5), [] { return g_hold_release; });
}
} // namespace

void hold(u16 code) {
    {
        std::lock_guard<std::mutex> l(g_hold_mu);
        g_hold_release = false;
    }
    g_held = 0;
    // Set after the flag and count are reset, so a newly matching operation does not see the
    // previous release.
    g_hold_code = code;
    kx_file_worker_set_hook(hold_op);
}
void let_go() {
    {
        std::lock_guard<std::mutex> l(g_hold_mu);
        // Changed under the mutex, so a worker between testing the flag and going to sleep cannot
        // miss the notification.
        g_hold_release = true;
    }
    g_hold_cv.notify_all();
}
int held() {
    return g_held.load();
}

std::string random_bytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    size_t i = 0;
    // Whole words first, then one draw per leftover byte: n = 10 takes two draws for 8 bytes and
    // two more for the rest. The same seed gives the same bytes.
    for (; i + 4 <= n; i += 4) {
        u32 v = rng();
        std::memcpy(&s[i], &v, 4);
    }
    for (; i < n; ++i)
        s[i] = (char)rng();
    return s;
}

// OpenSSL's SHA-1, so that content ids are checked against another computation.
std::string sha1_raw(const std::string &bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr), 1);
    return std::string(reinterpret_cast<char *>(d), n);
}

std::string sha1_hex(const std::string &bytes) {
    static const char hexd[] = "0123456789abcdef";
    std::string raw = sha1_raw(bytes), out;
    // unsigned char keeps the index for bytes of 0x80 and above from going negative; 0xab gives
    // "ab", high digit first.
    for (unsigned char c : raw) {
        out += hexd[c >> 4];
        out += hexd[c & 15];
    }
    return out;
}
