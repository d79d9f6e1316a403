// The HTTP pipe against real servers started by the test on 127.0.0.1:
// nginx (ranges, keep-alive, gzip switched on), python3's http.server (which
// ignores Range) and nginx over TLS with a certificate from a CA made here
// with the openssl tool. Each serves a file that must arrive byte for byte.
#include "http_test_env.h"
#include "local_nginx.h"
#include "sources/http_tls.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

extern char **environ;

using namespace http_test;

namespace {

// A binary of the system's packages (what install-deps installs), else one
// on PATH, else empty.
std::string find_binary(const char *name) {
    std::string path = "/usr/sbin:/usr/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "");
    size_t from = 0;
    while (from <= path.size()) {
        size_t to = path.find(':', from);
        if (to == std::string::npos) to = path.size();
        std::string cand = path.substr(from, to - from) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        from = to + 1;
    }
    return "";
}

u16 free_port() {
    u16 port = 0;
    int s = listen_loopback(&port);
    close(s);
    return port;
}

bool port_answers(u16 port, int ms) {
    return wait_until([&] { return local_nginx::answers(port); }, ms);
}

// A child process in a process group of its own (a server and its
// workers), ended (bounded) with the whole group when the record goes.
struct child {
    pid_t pid = -1;
    bool spawn(std::vector<std::string> argv) {
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        bool ok = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) == 0;
        posix_spawnattr_destroy(&attr);
        return ok;
    }
    ~child() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;
            usleep(10000);
            if (i == 299) {
                kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        kill(-pid, SIGKILL); // workers the server left behind
    }
};

bool run_tool(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class HttpRealServerTest : public HttpPipeTest {
  protected:
    std::string dir_;
    std::string body_ = file_bytes(1500000, 11);
    void SetUp() override {
        HttpPipeTest::SetUp();
        dir_ = make_temp_dir("brivane_http_");
        ASSERT_FALSE(dir_.empty());
        // Readable by the servers' workers, which may run as another user.
        chmod(dir_.c_str(), 0755);
        mkdir((dir_ + "/www").c_str(), 0755);
        write_host(dir_ + "/www/file.bin", body_);
        chmod((dir_ + "/www/file.bin").c_str(), 0644);
    }
    void TearDown() override {
        HttpPipeTest::TearDown();
        remove_temp_dir(dir_);
    }
    // A CA, a certificate for localhost from it, and one for another host.
    bool make_certificates() {
        std::string d = dir_;
        std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(d + "/ok.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        std::ofstream(d + "/other.ext") << "subjectAltName=DNS:other.example,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n";
        bool ok = run_tool("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
                           "/ca.pem -days 2 -subj /CN=brivane-test-ca");
        for (const char *name : {"ok", "other"}) {
            std::string n = d + "/" + name;
            ok = ok && run_tool("openssl req" + key + " -keyout " + n + ".key -out " + n +
                                ".csr -subj /CN=" + name);
            ok = ok && run_tool("openssl x509 -req -in " + n + ".csr -CA " + d + "/ca.pem -CAkey " +
                                d + "/ca.key -CAcreateserial -days 2 -out " + n + ".pem -extfile " +
                                n + ".ext");
        }
        return ok;
    }
    // nginx on a plain port and two TLS ports (good and wrong-host certificates).
    bool start_nginx(child *c, u16 *plain, u16 *tls_ok, u16 *tls_other) {
        std::string bin = find_binary("nginx");
        if (bin.empty()) return false;
        *plain = free_port();
        *tls_ok = free_port();
        *tls_other = free_port();
        std::string d = dir_;
        mkdir((d + "/tmp").c_str(), 0755);
        std::ofstream conf(d + "/nginx.conf");
        conf << "worker_processes 1;\nerror_log " << d << "/error.log;\npid " << d
             << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
             << " log_format req '$request|$http_host|$http_range|$http_user_agent|"
                "$http_connection|$http_accept|$http_cookie';\n"
             << " access_log " << d << "/access.log req;\n"
             << " client_body_temp_path " << d << "/tmp; proxy_temp_path " << d
             << "/tmp; fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d
             << "/tmp; scgi_temp_path " << d << "/tmp;\n"
             << " gzip on; gzip_min_length 1; gzip_types application/octet-stream;\n"
             << " keepalive_timeout 30; default_type application/octet-stream;\n"
             << " server { listen 127.0.0.1:" << *plain << "; root " << d << "/www; }\n";
        if (host_exists(d + "/ok.pem"))
            conf << " server { listen 127.0.0.1:" << *tls_ok << " ssl; root " << d
                 << "/www; ssl_certificate " << d << "/ok.pem; ssl_certificate_key " << d
                 << "/ok.key; }\n"
                 << " server { listen 127.0.0.1:" << *tls_other << " ssl; root " << d
                 << "/www; ssl_certificate " << d << "/other.pem; ssl_certificate_key " << d
                 << "/other.key; }\n";
        conf << "}\n";
        conf.close();
        if (!c->spawn({bin, "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"})) return false;
        return port_answers(*plain, 30000);
    }
    // Certificates, then nginx with its TLS ports answering.
    bool start_tls_nginx(child *c, u16 *plain, u16 *tls_ok, u16 *tls_other) {
        return make_certificates() && start_nginx(c, plain, tls_ok, tls_other) &&
               port_answers(*tls_ok, 30000) && port_answers(*tls_other, 30000);
    }
    std::vector<std::string> access_lines() {
        std::vector<std::string> out;
        std::ifstream in(dir_ + "/access.log");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    run_result fetch(const std::string &url, std::vector<range> plan, u64 known_size) {
        stub_.reset();
        stub_.file_size = known_size;
        EXPECT_EQ(make_pipe(url), 0);
        run_result r = run(std::move(plan), 15000);
        drop_pipe();
        on_frame([&] { return http_res_destroy(&res_), 0; });
        return r;
    }
};

const range ALL{0, 0xFFFFFFFFu};

// Ranges of several units, out of order, so that the pipe both reuses its
// connection and asks anew.
std::vector<range> scattered_plan(u64 size) {
    u32 units = (u32)((size + 16383) / 16384);
    std::vector<range> plan;
    for (u32 i = units; i > 0;) {
        u32 n = i >= 7 ? 7 : i;
        i -= n;
        plan.push_back({i, n});
    }
    return plan;
}

TEST_F(HttpRealServerTest, NginxServesRangesAndTheWholeFileByteForByte) {
    child nginx;
    u16 plain = 0, t1 = 0, t2 = 0;
    ASSERT_TRUE(start_nginx(&nginx, &plain, &t1, &t2)) << read_host(dir_ + "/error.log");
    start();
    std::string url = url_of(plain, "/file.bin");
    run_result whole = fetch(url, {ALL}, 0);
    EXPECT_TRUE(whole.finished) << whole.error;
    EXPECT_EQ(differs(whole.image, body_), "");
    EXPECT_EQ(whole.sizes_set, std::vector<u64>{body_.size()});
    run_result ranged = fetch(url, scattered_plan(body_.size()), body_.size());
    EXPECT_TRUE(ranged.finished) << ranged.error;
    EXPECT_EQ(differs(ranged.image, body_), "");
    // Every ranged request asked for its own bytes, never gzip.
    auto lines = access_lines();
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find("bytes="), std::string::npos);
}

TEST_F(HttpRealServerTest, PythonServerIgnoringRangesServesTheFileFromItsStart) {
    std::string py = find_binary("python3");
    ASSERT_FALSE(py.empty()) << "python3 is installed by scripts/install-deps.sh";
    u16 port = free_port();
    child server;
    ASSERT_TRUE(server.spawn({py, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                              "--directory", dir_ + "/www"}));
    ASSERT_TRUE(port_answers(port, 30000));
    start();
    std::string url = url_of(port, "/file.bin");
    run_result whole = fetch(url, {ALL}, 0);
    EXPECT_TRUE(whole.finished) << whole.error;
    EXPECT_EQ(differs(whole.image, body_), "");
    // A range in the middle: the 200 carries the file's start, never written there.
    run_result mid = fetch(url, {{10, 5}}, body_.size());
    EXPECT_EQ(mid.error, HTTP_PIPE_RANGES_IGNORED);
    EXPECT_EQ(mid.accepts_ranges, 0u);
    EXPECT_TRUE(mid.image.empty());
}

TEST_F(HttpRealServerTest, HttpsWithTheTestCaVerifiesAndSendsTheSameRequest) {
    child nginx;
    u16 plain = 0, tls_ok = 0, tls_other = 0;
    ASSERT_TRUE(start_tls_nginx(&nginx, &plain, &tls_ok, &tls_other)) << read_host(dir_ + "/error.log");
    start({{"http_data_pipe.ca_file", dir_ + "/ca.pem"}});
    std::vector<range> plan = {{0, 3}, {40, 2}};
    run_result over_tls =
        fetch("https://127.0.0.1:" + std::to_string(tls_ok) + "/file.bin", plan, body_.size());
    EXPECT_TRUE(over_tls.finished) << over_tls.error;
    ASSERT_GE(over_tls.image.size(), 42u * 16384);
    EXPECT_EQ(differs(over_tls.image.substr(0, 3 * 16384), body_.substr(0, 3 * 16384)), "");
    EXPECT_EQ(differs(over_tls.image.substr(40 * 16384, 2 * 16384), body_.substr(40 * 16384, 2 * 16384)),
              "");
    run_result whole = fetch("https://127.0.0.1:" + std::to_string(tls_ok) + "/file.bin", {ALL}, 0);
    EXPECT_EQ(differs(whole.image, body_), "") << whole.error;
    run_result wrong_host =
        fetch("https://127.0.0.1:" + std::to_string(tls_other) + "/file.bin", {ALL}, 0);
    EXPECT_EQ(wrong_host.error, HTTP_TLS_CERT_WRONG_HOST);
    // The same plan over plain HTTP asks in the same words (host and port aside).
    run_result plain_run = fetch("http://127.0.0.1:" + std::to_string(plain) + "/file.bin", plan,
                                 body_.size());
    EXPECT_TRUE(plain_run.finished) << plain_run.error;
    // nginx logs a request only after its last byte has gone out, so the
    // plan's last request can still be missing when the pipe has finished.
    ASSERT_TRUE(wait_until([&] {
        return local_nginx::count_lines(dir_ + "/access.log",
                                        "|127.0.0.1:" + std::to_string(plain) + "|") >= 2;
    })) << read_host(dir_ + "/access.log");
    auto lines = access_lines();
    ASSERT_GE(lines.size(), 4u);
    auto strip_host = [](std::string l) {
        size_t a = l.find('|'), b = l.find('|', a + 1);
        return l.erase(a, b - a);
    };
    EXPECT_EQ(strip_host(lines[0]), strip_host(lines[lines.size() - 2]));
    EXPECT_EQ(strip_host(lines[1]), strip_host(lines.back()));
}

TEST_F(HttpRealServerTest, HttpsWithoutTheTestCaIsUntrusted) {
    child nginx;
    u16 plain = 0, tls_ok = 0, tls_other = 0;
    ASSERT_TRUE(start_tls_nginx(&nginx, &plain, &tls_ok, &tls_other)) << read_host(dir_ + "/error.log");
    start();
    run_result r = fetch("https://127.0.0.1:" + std::to_string(tls_ok) + "/file.bin", {ALL}, 0);
    EXPECT_EQ(r.error, HTTP_TLS_CERT_UNTRUSTED);
    EXPECT_TRUE(r.image.empty());
}

// The TLS layer by itself, for a host name (SNI and the name check): a GET
// over a session to the good certificate, and a handshake that fails on the
// certificate made for another name.
struct tls_probe {
    u32 sock = KX_SOCKET_NONE;
    http_tls *tls = nullptr;
    std::string host;
    std::string request;
    std::string got;
    char buf[16384];
    std::atomic<bool> done{false};
    i32 result = 0;
    void finish(i32 r) {
        result = r;
        done = true;
    }
};

i32 probe_recv(i32 result, i32, char *, u32 n, void *u) {
    auto *p = static_cast<tls_probe *>(u);
    p->got.append(p->buf, n);
    if (result != 0) return p->finish(result == SOCKET_CLOSED ? 0 : result), 0;
    return http_tls_recv(p->tls, p->buf, sizeof p->buf, 1, probe_recv, p);
}
i32 probe_sent(i32 result, i32, const char *, u32, void *u) {
    auto *p = static_cast<tls_probe *>(u);
    if (result != 0) return p->finish(result), 0;
    return http_tls_recv(p->tls, p->buf, sizeof p->buf, 1, probe_recv, p);
}
i32 probe_handshake(i32 result, i32, void *u) {
    auto *p = static_cast<tls_probe *>(u);
    if (result != 0) return p->finish(result), 0;
    return http_tls_send(p->tls, p->request.data(), (u32)p->request.size(), probe_sent, p);
}
i32 probe_connect(i32 result, i32, void *u) {
    auto *p = static_cast<tls_probe *>(u);
    if (result != 0) return p->finish(result), 0;
    i32 rc = http_tls_create(p->host.c_str(), p->sock, false, &p->tls);
    if (rc != 0) return p->finish(rc), 0;
    return http_tls_handshake(p->tls, probe_handshake, p);
}

TEST_F(HttpRealServerTest, TlsSessionChecksTheHostNameItSendsAsSni) {
    child nginx;
    u16 plain = 0, tls_ok = 0, tls_other = 0;
    ASSERT_TRUE(start_tls_nginx(&nginx, &plain, &tls_ok, &tls_other)) << read_host(dir_ + "/error.log");
    start({{"http_data_pipe.ca_file", dir_ + "/ca.pem"}});
    auto probe = [&](u16 port, tls_probe *p) {
        p->host = "localhost";
        p->request = "GET /file.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        on_frame([&] {
            kx_socket_create(&p->sock, KX_SOCK_STREAM);
            kx_sockaddr a = loopback(port);
            return kx_socket_connect(p->sock, &a, probe_connect, p);
        });
        EXPECT_TRUE(wait_until([&] { return p->done.load(); }, 8000));
        on_frame([&] {
            http_tls_destroy(&p->tls);
            return kx_socket_close(p->sock);
        });
    };
    tls_probe good, wrong;
    probe(tls_ok, &good);
    EXPECT_EQ(good.result, 0);
    ASSERT_GT(good.got.size(), body_.size());
    EXPECT_EQ(good.got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(differs(good.got.substr(good.got.size() - body_.size()), body_), "");
    probe(tls_other, &wrong);
    EXPECT_EQ(wrong.result, HTTP_TLS_CERT_WRONG_HOST);
}

} // namespace
