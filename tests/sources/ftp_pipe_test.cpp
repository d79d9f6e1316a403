// The FTP data pipe against a scripted FTP server of our own on 127.0.0.1,
// through the real sockets and a stub data interface: each case gives the
// file, the ranges the stub hands out and what the server answers
// differently from a well-behaved server, and expects the ranges byte for
// byte or the exact error the pipe fails with, and the commands it sent.
#include <algorithm>
#include <condition_variable>

#include "http_test_env.h"

#include "sources/ftp_pipe.h"
#include "sources/http_ref.h"

using namespace http_test;

namespace {

const u32 UNIT = 16384;

// A reply piece separator in scripted replies: the server pauses there, so
// that the pieces arrive in separate reads.
const char PAUSE = '\x01';

// A scripted reply that ends the control connection instead.
const std::string CLOSE = "(close)";

// Answers a command line differently from the default ("" keeps the default).
typedef std::function<std::string(const std::string &line)> ftp_override;

// One FTP server connection after another; the file is served from the REST
// offset on the data connection the last PASV opened (on 127.0.0.1 only).
class fake_ftp {
  public:
    // rfc_abort: the end of a transfer is told only with the next command,
    // as a server does while its transfer still runs (ABOR then gets 426 and
    // 226, the transfer's reply and its own).
    fake_ftp(std::string body, ftp_override fn, std::string greeting, std::string pasv_host,
             bool rfc_abort = false)
        : pasv_host_(std::move(pasv_host)), rfc_abort_(rfc_abort), body_(std::move(body)),
          fn_(std::move(fn)), greeting_(std::move(greeting)) {
        listener_ = listen_loopback(&port_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_ftp() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    u16 port() const { return port_; }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> lk(mu_);
        return seen_;
    }
    // Waits until the server has read the command `count` times (a command the
    // client sends after its last range arrived may still be on its way).
    bool wait_for(const std::string &command, size_t count, int ms) {
        std::unique_lock<std::mutex> lk(mu_);
        return seen_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            return (size_t)std::count(seen_.begin(), seen_.end(), command) >= count;
        });
    }
  private:
    std::string pasv_host_; // what the 227 names
    bool rfc_abort_;
    bool transfer_open_ = false; // its end not told yet (rfc_abort)
    void say(int fd, const std::string &text) {
        size_t from = 0;
        for (;;) {
            size_t at = text.find(PAUSE, from);
            std::string piece = text.substr(from, at == std::string::npos ? at : at - from);
            send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (at == std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            from = at + 1;
        }
    }
    void run() {
        while (!stop_) {
            int fd = accept_within(listener_, 300);
            if (fd < 0) continue;
            serve(fd);
            close(fd);
        }
    }
    // The file from the REST offset on the data connection; false when the
    // client closed it first.
    bool send_file(int data) {
        timeval tv{2, 0};
        setsockopt(data, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t at = rest_ < body_.size() ? rest_ : body_.size();
        while (at < body_.size()) {
            ssize_t n = send(data, body_.data() + at, body_.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += (size_t)n;
        }
        return true;
    }
    // opening: the reply that opens a RETR transfer.
    std::string answer(int fd, const std::string &line, const std::string &opening) {
        std::string verb = line.substr(0, line.find(' '));
        std::string arg = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : "";
        if (verb == "USER") return "331 Password required\r\n";
        if (verb == "PASS") return "230 Logged in\r\n";
        if (verb == "FEAT") return "211-Features:\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End\r\n";
        if (verb == "CWD") return "250 OK\r\n";
        if (verb == "TYPE") return "200 Type set to I\r\n";
        if (verb == "MDTM") return "213 20260101000000\r\n";
        if (verb == "SIZE") return "213 " + std::to_string(body_.size()) + "\r\n";
        if (verb == "REST") {
            rest_ = std::stoull(arg);
            return "350 Restarting at " + arg + "\r\n";
        }
        if (verb == "PASV") {
            if (data_listener_ >= 0) close(data_listener_);
            u16 port = 0;
            data_listener_ = listen_loopback(&port, 1);
            return "227 Entering Passive Mode (" + pasv_host_ + "," + std::to_string(port / 256) +
                   "," + std::to_string(port % 256) + ").\r\n";
        }
        if (verb == "RETR") {
            int data = data_listener_ >= 0 ? accept_within(data_listener_, 3000) : -1;
            if (data < 0) return "425 No data connection\r\n";
            say(fd, opening);
            bool whole = send_file(data);
            close(data);
            rest_ = 0;
            if (rfc_abort_) {
                transfer_open_ = true;
                return std::string();
            }
            return whole ? "226 Transfer complete\r\n" : "426 Connection closed; transfer aborted\r\n";
        }
        if (verb == "ABOR" && transfer_open_) {
            transfer_open_ = false;
            return "426 Transfer aborted\r\n" + std::string(1, PAUSE) + "226 Abort successful\r\n";
        }
        if (verb == "ABOR") return "225 No transfer to abort\r\n";
        if (transfer_open_) {
            transfer_open_ = false;
            say(fd, "226 Transfer complete\r\n");
        }
        if (verb == "QUIT") return "221 Goodbye\r\n";
        return "502 Command not implemented\r\n";
    }
    void serve(int fd) {
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        say(fd, greeting_);
        std::string in;
        for (int idle = 0; !stop_ && idle < 25;) {
            size_t end = in.find("\r\n");
            if (end == std::string::npos) {
                char buf[1024];
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r == 0) return;
                if (r < 0) {
                    ++idle;
                    continue;
                }
                idle = 0;
                in.append(buf, (size_t)r);
                continue;
            }
            std::string line = in.substr(0, end);
            in.erase(0, end + 2);
            {
                std::lock_guard<std::mutex> lk(mu_);
                seen_.push_back(line);
            }
            seen_cv_.notify_all();
            std::string reply = fn_ ? fn_(line) : "";
            if (reply == CLOSE) return;
            // An override of RETR that opens the transfer only changes its wording.
            bool opens = line.rfind("RETR", 0) == 0 && reply.rfind("150", 0) == 0;
            if (reply.empty() || opens)
                reply = answer(fd, line, opens ? reply : "150 Opening BINARY mode data connection\r\n");
            say(fd, reply);
            if (line == "QUIT") return;
        }
    }
    std::string body_;
    ftp_override fn_;
    std::string greeting_;
    int listener_ = -1;
    int data_listener_ = -1;
    u16 port_ = 0;
    u64 rest_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> seen_;
    std::condition_variable seen_cv_;
};

// ---- the stub data interface, handing out ranges to the FTP pipe ----

i32 ftp_range_done(data_pipe *p) {
    stub_dm *s = current_stub();
    if (pipe_assigned_range_count(p) > 0) return 0;
    if (s->next < s->plan.size()) {
        range r = s->plan[s->next++];
        return ftp_pipe_change_range(reinterpret_cast<ftp_data_pipe *>(p), &r);
    }
    s->finished = true;
    return 0;
}

const dm_interface_ops *ftp_stub_ops() {
    static dm_interface_ops ops = [] {
        dm_interface_ops o = *stub_ops();
        o.notify_range_done = ftp_range_done;
        return o;
    }();
    return &ops;
}

i32 ftp_frame_init(void *) {
    i32 rc = kx_cfg_init();
    for (auto &kv : init_settings())
        if (rc == 0) rc = kx_cfg_set_string(kv.first.c_str(), kv.second.c_str());
    if (rc == 0) rc = kx_socket_layer_init();
    if (rc == 0) rc = range_module_init();
    if (rc == 0) rc = ftp_pipe_module_init();
    return rc;
}
i32 ftp_frame_uninit(void *) {
    ftp_pipe_module_uninit();
    range_module_uninit();
    kx_socket_layer_uninit();
    return kx_cfg_uninit();
}

struct ftp_result {
    bool finished = false;
    i32 state = 0;
    i32 error = 0;
    std::string image;
    std::vector<u64> sizes_set;
    u32 rest_supported = 1;
    u32 use_state = 0;
};

class FtpPipeTest : public ::testing::Test {
  protected:
    kx_frame *f_ = nullptr;
    stub_dm stub_;
    ftp_resource *res_ = nullptr;
    ftp_data_pipe *pipe_ = nullptr;

    void SetUp() override {
        current_stub() = &stub_;
        kx_frame_params p = kx_frame_engine_params();
        p.devices = devices();
        ASSERT_EQ(kx_frame_create(&p, &f_), 0);
        ASSERT_EQ(kx_frame_start(f_, ftp_frame_init, nullptr, ftp_frame_uninit, nullptr), 0);
    }
    void TearDown() override {
        if (pipe_) {
            u32 ref = pipe_->ref;
            on_frame([&] { return ftp_pipe_destroy(pipe_); });
            wait_until([&] { return on_frame([&] { return (i32)stub_.buffers_out; }) == 0; },
                       3000);
            // The pipe is freed only when its sockets' closes and its timers'
            // cancellations have come back: stopping the frame before then
            // would leave it behind.
            wait_until([&] { return on_frame([&] { return http_ref_get(ref) ? 1 : 0; }) == 0; },
                       3000);
        }
        on_frame([&] { return res_ ? ftp_res_destroy(&res_) : 0; });
        kx_frame_stop(f_);
        kx_frame_destroy(f_);
        current_stub() = nullptr;
    }
    i32 on_frame(std::function<i32()> fn) {
        call_record c{KX_INVALID_HANDLE, 0, &fn};
        return kx_frame_call(f_, run_call, &c, &c.event, &c.result);
    }
    i32 make_pipe(const std::string &url, u32 origin = 1) {
        return on_frame([&] {
            i32 rc = ftp_res_create(url.c_str(), (u32)url.size(), origin, &res_);
            if (rc != 0) return rc;
            dm_interface_init(&stub_.handle, DM_KIND_P2SP, -1, nullptr, ftp_stub_ops());
            rc = ftp_pipe_create(&stub_, res_, &pipe_);
            if (rc == 0) pipe_set_dm_interface(&pipe_->header, &stub_.handle);
            return rc;
        });
    }
    // Hands the first planned range to the pipe, opens it and waits for the end.
    ftp_result run(std::vector<range> plan, int ms = 8000) {
        stub_.plan = std::move(plan);
        stub_.next = 1;
        on_frame([&] {
            ftp_pipe_change_range(pipe_, &stub_.plan[0]);
            return ftp_pipe_open(pipe_);
        });
        wait_until(
            [&] {
                return stub_.finished.load() ||
                       on_frame([&] { return (i32)pipe_->header.state; }) == 5;
            },
            ms);
        ftp_result r;
        on_frame([&] {
            r.finished = stub_.finished;
            r.state = (i32)pipe_->header.state;
            r.error = pipe_->last_error;
            r.image = stub_.image;
            r.sizes_set = stub_.sizes_set;
            r.rest_supported = res_->rest_supported;
            r.use_state = res_->header.use_state;
            return 0;
        });
        return r;
    }
};

// The bytes of the planned ranges in the stub's image match the file.
void expect_ranges(const ftp_result &r, const std::string &body, const std::vector<range> &plan) {
    for (const range &g : plan) {
        size_t at = (size_t)g.index * UNIT;
        size_t n = std::min((size_t)g.num * UNIT, body.size() - at);
        ASSERT_GE(r.image.size(), at + n) << "range " << g.index;
        EXPECT_TRUE(r.image.compare(at, n, body, at, n) == 0) << "range " << g.index;
    }
}

size_t count_of(const std::vector<std::string> &cmds, const std::string &line) {
    return (size_t)std::count(cmds.begin(), cmds.end(), line);
}

struct ftp_case {
    const char *name;
    const char *path; // user info and path after the port
    std::vector<range> plan;
    std::string greeting;
    ftp_override server;
    const char *pasv_host;
    i32 error; // 0: the planned ranges arrive byte for byte
    std::function<void(const std::vector<std::string> &, const ftp_result &)> check;
    bool rfc_abort = false; // see fake_ftp
    // A command the client sends after the last range arrived, and how many
    // times: the server must have read it before its commands are checked.
    std::pair<const char *, size_t> last_sent = {nullptr, 0};
};

void PrintTo(const ftp_case &c, std::ostream *os) {
    *os << c.name;
}

const char *const PLAIN_GREETING = "220 fake ready\r\n";

std::vector<ftp_case> cases() {
    return {
        {"the command sequence; contiguous ranges share a transfer, a gap restarts with REST",
         "/pub/f.bin", {{0, 2}, {2, 1}, {5, 1}}, PLAIN_GREETING, nullptr, "127,0,0,1", 0,
         [](const std::vector<std::string> &c, const ftp_result &) {
             std::vector<std::string> head(c.begin(), c.begin() + std::min<size_t>(9, c.size()));
             EXPECT_EQ(head, (std::vector<std::string>{"USER anonymous",
                                                       "PASS brivane@example.com", "FEAT",
                                                       "CWD pub", "TYPE I", "MDTM f.bin",
                                                       "SIZE f.bin", "PASV", "RETR f.bin"}));
             EXPECT_EQ(count_of(c, "RETR f.bin"), 2u);
             EXPECT_EQ(count_of(c, "REST " + std::to_string(5 * UNIT)), 1u);
             EXPECT_GE(count_of(c, "ABOR"), 1u);
         }},
        {"ABOR during a transfer gets 426 and 226: both are read before the next PASV",
         "/pub/f.bin", {{0, 1}, {3, 1}, {5, 1}}, PLAIN_GREETING, nullptr, "127,0,0,1", 0,
         [](const std::vector<std::string> &c, const ftp_result &) {
             EXPECT_EQ(count_of(c, "PASV"), 3u);
             EXPECT_EQ(count_of(c, "ABOR"), 3u); // the last one ends the last transfer
             EXPECT_EQ(count_of(c, "RETR f.bin"), 3u);
         },
         true, {"ABOR", 3}},
        {"user and password from the address; a file at the top sends CWD ./",
         "alice:s3cret@", {{0, 1}}, PLAIN_GREETING, nullptr, "127,0,0,1", 0,
         [](const std::vector<std::string> &c, const ftp_result &) {
             ASSERT_GE(c.size(), 4u);
             EXPECT_EQ(c[0], "USER alice");
             EXPECT_EQ(c[1], "PASS s3cret");
             EXPECT_EQ(c[3], "CWD ./");
         }},
        {"a two-level directory is sent absolute", "/pub/x/f.bin", {{1, 1}}, PLAIN_GREETING,
         nullptr, "127,0,0,1", 0,
         [](const std::vector<std::string> &c, const ftp_result &) {
             EXPECT_EQ(count_of(c, "CWD /pub/x"), 1u);
             EXPECT_EQ(count_of(c, "REST 16384"), 1u);
         }},
        {"502 to REST in mid-file fails with 10256", "/f.bin", {{2, 1}}, PLAIN_GREETING,
         [](const std::string &l) {
             return l.rfind("REST", 0) == 0 ? std::string("502 REST not implemented\r\n") : "";
         },
         "127,0,0,1", FTP_PIPE_NO_REST,
         [](const std::vector<std::string> &c, const ftp_result &r) {
             EXPECT_EQ(r.rest_supported, 0u);
             EXPECT_EQ(count_of(c, "RETR f.bin"), 0u);
         }},
        {"550 to CWD fails with 10255", "/pub/f.bin", {{0, 1}}, PLAIN_GREETING,
         [](const std::string &l) {
             return l.rfind("CWD", 0) == 0 ? std::string("550 No such directory.\r\n") : "";
         },
         "127,0,0,1", FTP_PIPE_CWD_REFUSED,
         [](const std::vector<std::string> &c, const ftp_result &) {
             EXPECT_EQ(count_of(c, "CWD pub"), 1u);
         }},
        {"550 to CWD naming the directory: CWD there once", "/wrong/f.bin", {{0, 2}},
         PLAIN_GREETING,
         [](const std::string &l) {
             if (l.rfind("CWD", 0) != 0 || l == "CWD /real/dir") return std::string();
             return std::string("550 /real/dir: No such file or directory\r\n");
         },
         "127,0,0,1", 0,
         [](const std::vector<std::string> &c, const ftp_result &) {
             EXPECT_EQ(count_of(c, "CWD wrong"), 1u);
             EXPECT_EQ(count_of(c, "CWD /real/dir"), 1u);
         }},
        {"a 227 naming another host: the data goes to the control peer", "/f.bin",
         {{0, 1}, {3, 2}}, PLAIN_GREETING, nullptr, "127,0,0,2", 0,
         [](const std::vector<std::string> &c, const ftp_result &) {
             EXPECT_EQ(count_of(c, "RETR f.bin"), 2u);
         }},
        {"multi-line replies are read to their end", "/f.bin", {{0, 1}},
         std::string("220-Welcome\r\n220-to the fake\r\n") + PAUSE + "220 ready\r\n",
         [](const std::string &l) {
             if (l.rfind("PASS", 0) == 0)
                 return std::string("230-Hello\r\n") + PAUSE + "230-150 lines\r\n230 Logged in\r\n";
             if (l == "FEAT")
                 return std::string("211-Features:\r\n MDTM\r\n") + PAUSE +
                        "150 looks like a reply\r\n REST STREAM\r\n" + PAUSE + "211 End\r\n";
             return std::string();
         },
         "127,0,0,1", 0, nullptr},
        {"the server ends the control connection: 10258", "/f.bin", {{0, 1}}, PLAIN_GREETING,
         [](const std::string &l) { return l == "TYPE I" ? CLOSE : ""; }, "127,0,0,1",
         FTP_PIPE_CLOSED, nullptr},
        {"550 to RETR of a non-ASCII name: the next spelling on a new transfer",
         "/%E4%B8%AD.bin", {{0, 1}}, PLAIN_GREETING,
         [](const std::string &l) {
             return l == "RETR %E4%B8%AD.bin" ? std::string("550 No such file.\r\n") : "";
         },
         "127,0,0,1", 0,
         [](const std::vector<std::string> &c, const ftp_result &) {
             EXPECT_EQ(count_of(c, "PASV"), 2u);
             EXPECT_EQ(count_of(c, "RETR \xE4\xB8\xAD.bin"), 1u);
         }},
        {"550 to RETR of an ASCII name fails with 10260", "/f.bin", {{0, 1}}, PLAIN_GREETING,
         [](const std::string &l) {
             return l.rfind("RETR", 0) == 0 ? std::string("550 No such file.\r\n") : "";
         },
         "127,0,0,1", FTP_PIPE_RETR_REFUSED, nullptr},
        {"530 to PASS fails with 10261", "/f.bin", {{0, 1}}, PLAIN_GREETING,
         [](const std::string &l) {
             return l.rfind("PASS", 0) == 0 ? std::string("530 Login incorrect.\r\n") : "";
         },
         "127,0,0,1", FTP_PIPE_LOGIN_REFUSED, nullptr},
        {"a SIZE answer that is not a number fails with 10267", "/f.bin", {{0, 1}},
         PLAIN_GREETING,
         [](const std::string &l) {
             return l.rfind("SIZE", 0) == 0 ? std::string("213 12x\r\n") : "";
         },
         "127,0,0,1", FTP_REPLY_BAD_SIZE, nullptr},
        {"a 227 without an address fails with 10268", "/f.bin", {{0, 1}}, PLAIN_GREETING,
         [](const std::string &l) {
             return l == "PASV" ? std::string("227 Entering Passive Mode\r\n") : "";
         },
         "127,0,0,1", FTP_REPLY_BAD_PASV, nullptr},
    };
}

class FtpPipeCases : public FtpPipeTest, public ::testing::WithParamInterface<ftp_case> {};

TEST_P(FtpPipeCases, AgainstTheScriptedServer) {
    const ftp_case &c = GetParam();
    const std::string body = file_bytes(7 * UNIT - 300, 11);
    fake_ftp server(body, c.server, c.greeting, c.pasv_host, c.rfc_abort);
    std::string path = c.path;
    std::string url = path[0] == '/'
                          ? "ftp://127.0.0.1:" + std::to_string(server.port()) + path
                          : "ftp://" + path + "127.0.0.1:" + std::to_string(server.port()) + "/f.bin";
    ASSERT_EQ(make_pipe(url), 0);
    ftp_result r = run(c.plan);
    if (c.error == 0) {
        EXPECT_TRUE(r.finished) << "state " << r.state << " error " << r.error;
        EXPECT_EQ(r.error, 0);
        expect_ranges(r, body, c.plan);
        EXPECT_EQ(r.sizes_set, std::vector<u64>{body.size()});
    } else {
        EXPECT_EQ(r.state, 5);
        EXPECT_EQ(r.error, c.error);
    }
    if (c.last_sent.first != nullptr) {
        EXPECT_TRUE(server.wait_for(c.last_sent.first, c.last_sent.second, 20000)) << c.last_sent.first;
    }
    if (c.check) c.check(server.commands(), r);
}

INSTANTIATE_TEST_SUITE_P(Ftp, FtpPipeCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ftp_case> &i) {
                             return "case" + std::to_string(i.index);
                         });

// An FTP source beside the task's own address: it serves the task's file
// only when its size is the task's; a server with another file is given up.
TEST_F(FtpPipeTest, ExtraSourceServesTheTaskSizedFile) {
    const std::string body = file_bytes(3 * UNIT + 10, 5);
    fake_ftp server(body, nullptr, PLAIN_GREETING, "127,0,0,1");
    stub_.file_size = body.size();
    ASSERT_EQ(make_pipe("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin", 0), 0);
    ftp_result r = run({{1, 3}});
    EXPECT_TRUE(r.finished) << "error " << r.error;
    expect_ranges(r, body, {{1, 3}});
    EXPECT_TRUE(r.sizes_set.empty()); // only the origin tells the task its size
}

// The task may close the pipe inside the put that hands it data (a block
// that fails its check can leave the task to its origin and close every
// other pipe): the pipe lets go once the put returns and touches nothing of
// itself after (ASan sees a use after the free).
TEST_F(FtpPipeTest, ClosedByTheTaskInsideItsPut) {
    const std::string body = file_bytes(6 * UNIT + 10, 5);
    fake_ftp server(body, nullptr, PLAIN_GREETING, "127,0,0,1");
    stub_.file_size = body.size();
    ASSERT_EQ(make_pipe("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin", 0), 0);
    const u32 ref = pipe_->ref;
    bool closed = false;
    stub_.on_put = [&] {
        if (closed) return;
        ftp_pipe_destroy(pipe_);
        closed = true;
    };
    stub_.plan = {{0, 7}};
    stub_.next = 1;
    on_frame([&] {
        ftp_pipe_change_range(pipe_, &stub_.plan[0]);
        return ftp_pipe_open(pipe_);
    });
    ASSERT_TRUE(wait_until([&] { return on_frame([&] { return closed ? 1 : 0; }) == 1; }, 5000));
    pipe_ = nullptr;
    EXPECT_TRUE(wait_until([&] { return on_frame([&] { return http_ref_get(ref) ? 1 : 0; }) == 0; },
                           5000));
    EXPECT_EQ(on_frame([&] { return (i32)stub_.puts.size(); }), 1) << "a put after the close";
    EXPECT_EQ(on_frame([&] { return (i32)stub_.buffers_out; }), 0);
}

TEST_F(FtpPipeTest, ExtraSourceWithAnotherSizeIsGivenUp) {
    const std::string body = file_bytes(3 * UNIT + 10, 5);
    fake_ftp server(body, nullptr, PLAIN_GREETING, "127,0,0,1");
    stub_.file_size = body.size() + 1;
    ASSERT_EQ(make_pipe("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin", 0), 0);
    ftp_result r = run({{0, 1}});
    EXPECT_EQ(r.error, FTP_PIPE_SIZE_MISMATCH);
    EXPECT_EQ(r.use_state, (u32)RESOURCE_STATE_ABANDONED);
    EXPECT_EQ(count_of(server.commands(), "RETR f.bin"), 0u);
}

// The task could not take the size yet: offered again a second later, then on.
TEST_F(FtpPipeTest, SizeOfferedAgainWhileTheTaskCannotTakeIt) {
    const std::string body = file_bytes(2 * UNIT, 6);
    fake_ftp server(body, nullptr, PLAIN_GREETING, "127,0,0,1");
    stub_.size_refusals = 1;
    ASSERT_EQ(make_pipe("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin"), 0);
    ftp_result r = run({{0, 2}});
    EXPECT_TRUE(r.finished) << "error " << r.error;
    EXPECT_EQ(r.sizes_set, std::vector<u64>{body.size()});
    expect_ranges(r, body, {{0, 2}});
}

// Without SIZE the transfer reply names the size; when it names none, only a
// task that knows its size goes on.
std::string no_size_commands(const std::string &l, const std::string &opening) {
    if (l.rfind("SIZE", 0) == 0) return "502 no SIZE\r\n";
    if (l.rfind("MDTM", 0) == 0) return "550 no MDTM\r\n";
    if (l.rfind("RETR", 0) == 0) return opening;
    return "";
}

TEST_F(FtpPipeTest, SizeFromTheTransferReply) {
    const std::string body = file_bytes(2 * UNIT + 3, 7);
    const std::string opening =
        "150 Opening BINARY mode data connection for f.bin (" + std::to_string(body.size()) +
        " bytes).\r\n";
    fake_ftp server(body, [&](const std::string &l) { return no_size_commands(l, opening); },
                    PLAIN_GREETING, "127,0,0,1");
    ASSERT_EQ(make_pipe("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin"), 0);
    ftp_result r = run({{0, 3}});
    EXPECT_TRUE(r.finished) << "error " << r.error;
    EXPECT_EQ(r.sizes_set, std::vector<u64>{body.size()});
    expect_ranges(r, body, {{0, 3}});
}

TEST_F(FtpPipeTest, NoSizeAnywhereFails) {
    const std::string body = file_bytes(2 * UNIT + 3, 7);
    fake_ftp server(body, [&](const std::string &l) { return no_size_commands(l, ""); },
                    PLAIN_GREETING, "127,0,0,1");
    ASSERT_EQ(make_pipe("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f.bin"), 0);
    ftp_result r = run({{0, 1}});
    EXPECT_EQ(r.error, FTP_PIPE_SIZE_MISMATCH);
    EXPECT_TRUE(r.sizes_set.empty());
}

// The command texts that carry outside data: REST offsets beyond 4 GiB,
// and no path spelling that would smuggle a line break into a command.
TEST_F(FtpPipeTest, CommandTexts) {
    ASSERT_EQ(make_pipe("ftp://127.0.0.1:2121/dir/a%0D%0ADELE%20b.bin"), 0);
    std::string rest, retr, decoded;
    i32 refused = on_frame([&] {
        pipe_->transfer_start = 5ull * 1024 * 1024 * 1024 + 7;
        if (ftp_pipe_build_command(pipe_, FTP_CMD_REST) != 0) return -1;
        rest.assign(pipe_->cmd, pipe_->cmd_len);
        if (ftp_pipe_build_command(pipe_, FTP_CMD_RETR) != 0) return -1;
        retr.assign(pipe_->cmd, pipe_->cmd_len);
        pipe_->file_retry = 1; // the next spelling decodes the %XX sequences
        return ftp_pipe_build_command(pipe_, FTP_CMD_RETR);
    });
    EXPECT_EQ(rest, "REST 5368709127\r\n");
    EXPECT_EQ(retr, "RETR a%0D%0ADELE%20b.bin\r\n");
    EXPECT_EQ(refused, FTP_RES_BAD_ADDRESS);
}

TEST_F(FtpPipeTest, UnusableAddressesAreRefused) {
    const char *bad[] = {"ftp://127.0.0.1/dir/", "ftp://127.0.0.1/f.bin?x=1",
                         "http://127.0.0.1/f.bin", "ftp://a%0Ab:pw@127.0.0.1/f.bin"};
    for (const char *url : bad) {
        SCOPED_TRACE(url);
        EXPECT_EQ(on_frame([&] {
                      ftp_resource *r = nullptr;
                      i32 rc = ftp_res_create(url, (u32)strlen(url), 0, &r);
                      if (r) ftp_res_destroy(&r);
                      return rc;
                  }),
                  FTP_RES_BAD_ADDRESS);
    }
}

} // namespace
