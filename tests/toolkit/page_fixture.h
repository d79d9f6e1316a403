// A page widget on the null host inside a 240x320 window, with a private
// program directory (pages and the cache live under its "resource/"), a wall
// clock the test can move, and a loopback HTTP fetcher standing in for the task
// manager's call: it fetches from 127.0.0.1 on a thread of its own and calls the
// completion there, as the task manager's thread would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "ui/toolkit/image_file.h"
#include "base/kx_time.h"
#include "tests/test_support.h"
#include "toolkit/ui_fixture.h"
#include "ui/toolkit/page/minihtml_input.h"
#include "ui/toolkit/page/minihtml_layout.h"
#include "ui/toolkit/page/minihtml_page.h"
#include "ui/toolkit/page/page_slider.h"

namespace page_test {

// ---- the wall clock: real time plus a shift the test sets ----
inline std::atomic<i64> &clock_shift() {
    // A static inside an inline function is one object for the whole program, so all sources that
    // include this header share the shift.
    static std::atomic<i64> s{0};
    return s;
}
// Installed as the wall source by the fixture. With a shift of 3600 it reads one hour ahead of
// real time.
inline i32 shifted_clock(u32 *seconds) {
    *seconds = (u32)((i64)time(nullptr) + clock_shift().load());
    return 0;
}

// ---- the loopback fetcher ----
struct fetcher_state {
    // Guards urls and hold, which the test and the fetch threads both touch. The counters are
    // atomic and need no lock.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> urls; // every request started
    // Goes up before a fetch thread is started and down after its completion has returned, so zero
    // means that no completion is still running.
    std::atomic<int> inflight{0};
    std::atomic<int> start_result{0}; // non-zero: refuse to start with it
    std::atomic<int> gzip_replies{0};
    bool hold = false;                // fetches of "/held/" addresses wait until released
};
inline fetcher_state &fetcher() {
    static fetcher_state s;
    return s;
}

// One GET over HTTP/1.0; the status line's code, the headers and the body.
inline int loopback_get(const std::string &url, std::string *headers, std::string *body) {
    const std::string prefix = "http://127.0.0.1:";
    // Only addresses with the loopback host and a port are taken. The result -2 stands for every
    // failure without a reply: a wrong address, no connection or no end of headers.
    if (url.compare(0, prefix.size(), prefix) != 0) return -2;
    size_t slash = url.find('/', prefix.size());
    // For port 8080 and path "/p.xml" the prefix is 17 characters long and the slash is at 21, so
    // the 4 digits between are the port. Without a slash the rest of the address is taken as the
    // port and the path becomes "/".
    int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
    std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    // A server that goes silent ends the read loop after 5 seconds; what came until then is still
    // examined.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((u16)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -2;
    }
    // Under HTTP/1.0 without keep-alive the server closes the connection after the reply, so
    // reading to the end gives the whole body with no length or chunk handling. A gzip body is
    // returned still packed.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
    // Without MSG_NOSIGNAL a connection closed by the other side would raise SIGPIPE and end the
    // test program.
    send(s, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) all.append(buf, (size_t)n);
    close(s);
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return -2;
    *headers = all.substr(0, end);
    *body = all.substr(end + 4);
    // "HTTP/1.0 " is 9 characters, so the number starts there: "HTTP/1.0 200 OK" gives 200.
    return std::atoi(headers->c_str() + 9);
}

// The fetch itself, on its own thread. A path holding "/timeout/" writes a
// part of the file and then reports a time-out, as the task manager would.
inline void fetch_thread(std::string url, std::string inside_path, ovk_http_callback cb, void *user) {
    fetcher_state &st = fetcher();
    {
        // The lock lasts for this block only. Were it held during the fetch, no other request
        // could be recorded meanwhile.
        std::unique_lock<std::mutex> hold(st.m);
        if (url.find("/held/") != std::string::npos)
            st.cv.wait_for(hold, std::chrono::seconds(10), [&] { return !st.hold; });
    }
    char host[1024];
    kx_file_host_path(inside_path.c_str(), host, sizeof host);
    ovk_http_reply_info info{};
    i32 status = 0;
    std::string headers, body;
    if (url.find("/timeout/") != std::string::npos) {
        write_host(host, "<minihtml><elem");
        body = "partial";
        // The size reported with this status is 7, the length of "partial", and not that of the
        // text written to the file.
        status = -1;
    } else {
        int code = loopback_get(url, &headers, &body);
        if (code == 200) {
            write_host(host, body);
            // Header names may come in any case, so the search runs on a lower-case copy.
            std::string lower = headers;
            for (char &c : lower) c = (char)std::tolower((unsigned char)c);
            if (lower.find("content-encoding: gzip") != std::string::npos)
            {
                // The file was written still packed; this field is how the completion learns that
                // it has to be unpacked.
                std::snprintf(info.content_encoding, sizeof info.content_encoding, "gzip");
                st.gzip_replies++;
            }
        } else {
            write_host(host, body); // an error page's bytes, as a download would leave them
            // An HTTP error passes through, so 404 stays 404, while a fetch without any reply (-2)
            // becomes 10060.
            status = code > 0 ? code : 10060;
        }
    }
    info.status = status;
    // The completion runs before the count drops. The other way round, TearDown could see zero and
    // take the page away while the callback still uses it.
    cb(user, status, nullptr, (u32)body.size(), &info);
    st.inflight--;
}

inline int loopback_http_get(const ovk_http_request *req) {
    fetcher_state &st = fetcher();
    // A refused start is not recorded, so requests_for does not count it.
    if (st.start_result != 0) return st.start_result;
    // The request's strings come with lengths and are copied, because the detached thread may
    // outlive req and whatever it points to.
    std::string url(req->url, req->url_len);
    std::string path = std::string(req->dir, req->dir_len) + std::string(req->file_name, req->name_len);
    {
        std::lock_guard<std::mutex> g(st.m);
        st.urls.push_back(url);
    }
    // Counted before the thread exists; otherwise a settle right after this call could find zero
    // and return too early.
    st.inflight++;
    std::thread(fetch_thread, url, path, req->callback, req->user).detach();
    return 0;
}

inline void release_held() {
    {
        // hold changes under the mutex, so a fetch that is just about to wait cannot miss the
        // change. The notice afterwards wakes all held fetches.
        std::lock_guard<std::mutex> g(fetcher().m);
        fetcher().hold = false;
    }
    fetcher().cv.notify_all();
}

inline size_t requests_for(const std::string &needle) {
    std::lock_guard<std::mutex> g(fetcher().m);
    size_t n = 0;
    // The comparison adds 0 or 1, so an address counts once however often it contains needle.
    for (auto &u : fetcher().urls) n += u.find(needle) != std::string::npos;
    return n;
}

// What the link handler saw.
struct link_call {
    i32 kind;
    std::vector<std::string> cids;
    std::vector<std::string> urls;
};
inline std::vector<link_call> &link_calls() {
    static std::vector<link_call> v;
    return v;
}
// Copies the strings, so the log stays valid after the handler returns. A null cid or address is
// logged as an empty string.
inline void record_links(minihtml_page *, const minihtml_link *links, u32 count, i32 kind) {
    link_call c{kind, {}, {}};
    for (u32 i = 0; i < count; i++) {
        c.cids.push_back(links[i].cid != nullptr ? links[i].cid : "");
        c.urls.push_back(links[i].url != nullptr ? links[i].url : "");
    }
    link_calls().push_back(c);
}

} // namespace page_test

// Each test gets a fresh home, window and focused page. A derived fixture calls this SetUp first
// and this TearDown last, as both rest on the home directory.
class page_fixture : public ui_fixture {
  protected:
    std::string home;
    window *win = nullptr;
    minihtml_page *page = nullptr;

    void SetUp() override {
        home = make_temp_dir("brivane_page_");
        ASSERT_FALSE(home.empty());
        setenv("BRIVANE_HOME", home.c_str(), 1);
        kx_file_set_program_dir(home.c_str());
        ASSERT_EQ(0, ce_paths_init());
        std::filesystem::create_directories(home + "/resource");
        ui_fixture::SetUp();
        // The clock shift, the fetcher state and the link log are shared by the whole program, so
        // whatever an earlier test left in them is cleared here.
        page_test::clock_shift() = 0;
        kx_time_set_wall_source(page_test::shifted_clock);
        auto &f = page_test::fetcher();
        f.urls.clear();
        f.start_result = 0;
        f.gzip_replies = 0;
        f.hold = false;
        page_test::link_calls().clear();
        minihtml_set_http_get(page_test::loopback_http_get);
        win = make_window(100, rect(0, 0, 240, 320));
        page = make_page(rect(0, 0, 240, 320));
        ASSERT_NE(nullptr, page);
        minihtml_set_link_handler(page, page_test::record_links);
        widget_set_focus(&page->w);
        pump();
    }

    void TearDown() override {
        // The order matters: held fetches are let go, their threads are waited for, and one more
        // pump handles what they queued while the page still exists. Only then may the window and
        // the fetcher go.
        page_test::release_held();
        wait_until([] { return page_test::fetcher().inflight.load() == 0; }, 30000);
        pump();
        // A test may have destroyed the window itself; it then sets win to null.
        if (win != nullptr) window_destroy(win);
        minihtml_set_http_get(nullptr);
        kx_time_set_wall_source(nullptr);
        ui_fixture::TearDown();
        ce_paths_free();
        kx_file_set_program_dir(nullptr);
        unsetenv("BRIVANE_HOME");
        remove_temp_dir(home);
    }

    minihtml_page *make_page(gfx_rect r) { return minihtml_create(7, &win->w, &r, 1, 0); }

    std::string resource(const std::string &name) const { return home + "/resource/" + name; }

    // Shows xml as the page's file "name" (a page of the resource directory).
    void show(const std::string &xml, const std::string &name = "t.xml") {
        // Written under resource/ but opened by its bare name, which the page looks up in that
        // directory. A second call with the same name overwrites the first file.
        write_host(resource(name), xml);
        ASSERT_EQ(0, minihtml_open_file(page, name.c_str(), "http://127.0.0.1/home"));
        pump();
    }

    // Pumps the queue until pred holds (bounded).
    template <class Pred> bool pump_until(Pred pred, int ms = 30000) {
        // The queue is pumped before each check, so pred sees the effect of messages that other
        // threads have posted.
        return wait_until(
            [&] {
                host_pump();
                return pred();
            },
            ms);
    }
    bool settle() {
        bool ok = pump_until([] { return page_test::fetcher().inflight.load() == 0; });
        // The last completion may have queued its work just after the pump that preceded the final
        // check, so one more pump is needed. The result is false if a fetch was still running
        // after the time limit.
        pump();
        return ok;
    }

    minihtml_doc *doc() const { return page->current; }

    std::vector<minihtml_box *> boxes() const {
        std::vector<minihtml_box *> v;
        // Goes through nested boxes as well, in document order; following the next field would
        // give siblings only.
        for (minihtml_box *b = doc()->first_box; b != nullptr; b = minihtml_box_next(b)) v.push_back(b);
        return v;
    }
    std::vector<minihtml_item *> items() const {
        std::vector<minihtml_item *> v;
        for (minihtml_box *b : boxes())
            for (minihtml_item *it = b->first_item; it != nullptr; it = it->next) v.push_back(it);
        return v;
    }
    static std::string text(const minihtml_item *it) { return it->text != nullptr ? it->text : ""; }

    // Turns a UTF-8 literal into the GBK form that item texts have. The result has to fit into 256
    // bytes.
    static std::string gbk(const char *utf8) {
        char out[256];
        u32 len = sizeof out;
        if (kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &len) != 0) return "";
        return std::string(out, len);
    }

    void save_screen(const std::string &name) {
        // Handles pending messages first, so that the back buffer shows the page's latest state.
        pump();
        std::filesystem::create_directories(BRIVANE_SCREENS_DIR);
        ASSERT_EQ(0, bitmap_write_png(gfx_back_buffer()->bmp, (std::string(BRIVANE_SCREENS_DIR) + "/" + name).c_str()));
    }
};
