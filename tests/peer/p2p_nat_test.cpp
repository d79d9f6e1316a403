// Two engines in two processes reach each other through a super node: B is
// registered with the fake net server / super node (tests/fakes/fake_sn.h)
// and holds an eMule task; A holds one for the same link and learns B from
// its peer hub with a capability byte that asks for a broker. The super node
// forwards A's request, B answers it, and B takes A's connection as a
// passive pipe. A super node that does not know B, and the same orders sent
// by a stranger, connect nothing and leave both engines running.
//
// The engines are this test binary run again (NatChild.Engine) with
// BRIVANE_NAT_CHILD naming its folder and BRIVANE_SERIAL its peer id; each
// writes what it sees into "status" there until "stop" appears. Everything
// listens and sends on 127.0.0.1 only, or inside a network namespace the
// test made for itself (P2pNatIsolated below), where a stranger has an
// address of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kx_file.h"
#include "engine/engine_api.h"
#include "peer/p2p/p2p_pipe.h"
#include "peer/p2p/ptl.h"
#include "peer/p2p/ptl_nat.h"
#include "peer/p2p/ptl_sn.h"
#include "peer/p2p/ptl_tcp.h"
#include "peer/p2p/ptl_udp_msg.h"
#include "base/kx_net.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "tests/fakes/fake_hub.h"
#include "tests/fakes/fake_peer.h"
#include "tests/fakes/fake_sn.h"
#include "tests/fakes/fake_udt_peer.h"
#include "tests/peer/ed2k_reference.h"
#include "test_support.h"

extern char **environ;

namespace {

constexpr size_t FILE_SIZE = 20000000;
const char SERIAL_A[] = "A00000000000001";
const char SERIAL_B[] = "B00000000000002";
const std::string ID_A = std::string(SERIAL_A) + "V";
const std::string ID_B = std::string(SERIAL_B) + "V";

// ---- the engine in a child process ----

void write_status(const std::string &dir) {
    std::ostringstream s;
    s << "pipes " << p2p_pipe_live_count() << "\nregistered " << (ptl_registered() ? 1 : 0)
      << "\nudp " << ptl_get_local_udp_port() << "\ntcp " << ptl_get_local_tcp_port()
      << "\naccepts " << ptl_tcp_accept_count() << "\nlocal " << kx_get_local_ip() << "\nrecords";
    for (u32 w = 0; w < 6; ++w)
        s << " " << nat_record_count(w);
    s << "\n";
    write_host(dir + "/status.tmp", s.str());
    rename((dir + "/status.tmp").c_str(), (dir + "/status").c_str());
}

TEST(NatChild, Engine) {
    const char *env = std::getenv("BRIVANE_NAT_CHILD");
    if (!env) GTEST_SKIP() << "runs only as an engine of P2pNat";
    std::string dir = env;
    ASSERT_EQ(engine_memory_init(), 0);
    kx_file_set_program_dir(dir.c_str());
    ovk_ctl_set_tick_period(20);
    connmgr_use_backend("host");
    ASSERT_EQ(ovk_init(dir.c_str(), (u32)dir.size()), 0);
    ASSERT_EQ(ovk_set_access_point(0), 0);
    ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    std::string dl = dir + "/dl";
    ASSERT_EQ(ovk_set_download_path(dl.c_str(), (u32)dl.size()), 0);
    std::string link = read_host(dir + "/link");
    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_EMULE;
    p.url = link.c_str();
    p.url_len = (u32)link.size();
    u32 id = 0;
    int rc = OVK_BUSY;
    for (int i = 0; i < 5000 && rc == OVK_BUSY; ++i) {
        rc = ovk_create_task(&p, &id);
        if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < 9000 && !host_exists(dir + "/stop"); ++i) {
        write_status(dir);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ovk_uninit();
}

// ---- the parent ----

struct status {
    u32 pipes = 0, registered = 0, udp = 0, tcp = 0, local = 0;
};

status read_status(const std::string &dir) {
    status s;
    std::istringstream in(read_host(dir + "/status"));
    std::string key;
    u32 v;
    while (in >> key >> v) {
        if (key == "pipes")
            s.pipes = v;
        else if (key == "registered")
            s.registered = v;
        else if (key == "udp")
            s.udp = v;
        else if (key == "tcp")
            s.tcp = v;
        else if (key == "local")
            s.local = v;
    }
    return s;
}

class engine_process {
  public:
    engine_process(const std::string &dir, const char *serial, const std::string &cfg,
                   const std::string &link)
        : dir_(dir) {
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/dl").c_str(), 0700);
        write_host(dir + "/ovk.cfg", cfg);
        write_host(dir + "/link", link);
        std::vector<std::string> env = {"BRIVANE_NAT_CHILD=" + dir,
                                        std::string("BRIVANE_SERIAL=") + serial};
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "BRIVANE_SERIAL=", 15) != 0 &&
                std::strncmp(*e, "BRIVANE_NAT_CHILD=", 18) != 0)
                env.push_back(*e);
        std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=NatChild.Engine"};
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        std::string log = dir + "/log";
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // An engine never outlives the test that started it, however
            // that test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~engine_process() { stop(); }
    status now() const { return read_status(dir_); }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        return waitpid(pid_, &st, WNOHANG) == 0;
    }
    // Asks the engine to end and waits (bounded) for it: its exit status, -1
    // when it had to be killed.
    int stop() {
        if (pid_ <= 0) return -1;
        write_host(dir_ + "/stop", "");
        int st = 0;
        bool done = wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 30000);
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string log() const { return read_host(dir_ + "/log"); }
    std::string status_text() const { return read_host(dir_ + "/status"); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
};

class P2pNat : public ::testing::Test {
  protected:
    // Where everything listens: 127.0.0.1 here.
    virtual void prepare() {}
    void SetUp() override {
        prepare();
        if (IsSkipped() || HasFatalFailure()) return;
        sn_.reset(new fake_sn::server(host_));
        dir_ = make_temp_dir("p2p_nat_");
        ASSERT_FALSE(dir_.empty());
        body_ = pattern_bytes(FILE_SIZE, 47);
        ids_.hub_hash = std::string(20, '\x11');
        ids_.part_hashes = ed2k_ref::part_hashes(body_);
        ids_.cid = std::string(20, '\x22');
        ids_.gcid = std::string(20, '\x33');
        link_ = "ed2k://|file|data.bin|" + std::to_string(body_.size()) + "|" +
                ed2k_ref::hex(ed2k_ref::file_hash(body_)) + "|/";
        emule_hub_.reset(new fake_hub::server(
            [this](const fake_hub::request &r) {
                fake_hub::opened o = fake_hub::open_request(r.body);
                if (o.command != 5001) return fake_hub::reply{""};
                return fake_hub::reply{
                    fake_hub::http_reply(fake_hub::emule_reply(o.sequence, 1, 1, ids_))};
            },
            false, host_));
        server_hub_.reset(new fake_hub::server(
            [this](const fake_hub::request &r) {
                fake_hub::opened o = fake_hub::open_request(r.body);
                return fake_hub::reply{
                    fake_hub::http_reply(fake_hub::server_reply(o.sequence, 0, {}, {}))};
            },
            false, host_));
        // B learns nobody; A learns B with the test's capability byte.
        none_hub_.reset(new fake_hub::server(
            [this](const fake_hub::request &r) {
                fake_hub::opened o = fake_hub::open_request(r.body);
                return fake_hub::reply{fake_hub::http_reply(
                    fake_hub::peer_reply(o.sequence, ids_.cid, FILE_SIZE, ids_.gcid, {}))};
            },
            false, host_));
        b_hub_.reset(new fake_hub::server(
            [this](const fake_hub::request &r) {
                fake_hub::opened o = fake_hub::open_request(r.body);
                std::vector<fake_hub::hub_peer> peers = {{ID_B, host_, 1, 1, capability_}};
                peers.insert(peers.end(), extra_peers_.begin(), extra_peers_.end());
                return fake_hub::reply{fake_hub::http_reply(
                    fake_hub::peer_reply(o.sequence, ids_.cid, FILE_SIZE, ids_.gcid, peers))};
            },
            false, host_));
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        if (!dir_.empty()) remove_temp_dir(dir_);
    }
    std::string cfg(u16 phub) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &host_, text, sizeof text);
        std::string h = text;
        return "ptl_setting.tcp_port=0\nptl_setting.udp_port=0\n"
               "p2p_setting.net_server_addr=" +
               h +
               "\n"
               "p2p_setting.net_server_port=" +
               std::to_string(sn_->port()) +
               "\n"
               "res_query_setting.emule_hub_addr=" +
               h +
               "\n"
               "res_query_setting.emule_hub_port=" +
               std::to_string(emule_hub_->port()) +
               "\n"
               "res_query_setting.shub_addr=" +
               h +
               "\n"
               "res_query_setting.shub_port=" +
               std::to_string(server_hub_->port()) +
               "\n"
               "res_query_setting.phub_addr=" +
               h +
               "\n"
               "res_query_setting.phub_port=" +
               std::to_string(phub) + "\n";
    }
    // B first, registered with the super node; then A, which asks for B.
    void start_b() {
        ++round_;
        b_.reset(new engine_process(dir_ + "/b" + std::to_string(round_), SERIAL_B,
                                    cfg(none_hub_->port()), link_));
        ASSERT_TRUE(
            wait_until([&] { return sn_->registered(ID_B) && b_->now().registered == 1; }, 30000))
            << "super node saw " << sn_->commands().size() << " datagrams; B registered "
            << b_->now().registered << "\n"
            << b_->log();
    }
    void start_a() {
        a_.reset(new engine_process(dir_ + "/a" + std::to_string(round_), SERIAL_A,
                                    cfg(b_hub_->port()), link_));
    }
    // Both engines end cleanly (their own checks and the sanitizers' included).
    void stop_both() {
        EXPECT_EQ(a_->stop(), 0) << a_->log();
        EXPECT_EQ(b_->stop(), 0) << b_->log();
        a_.reset();
        b_.reset();
    }
    std::string both() {
        return "A:\n" + a_->status_text() + a_->log() + "\nB:\n" + b_->status_text() + b_->log();
    }

    std::string dir_, body_, link_;
    fake_hub::emule_ids ids_;
    u32 host_ = htonl(INADDR_LOOPBACK);
    std::unique_ptr<fake_sn::server> sn_;
    std::unique_ptr<fake_hub::server> emule_hub_, server_hub_, none_hub_, b_hub_;
    std::unique_ptr<engine_process> a_, b_;
    u8 capability_ = 0;
    int round_ = 0;
    std::vector<fake_hub::hub_peer> extra_peers_; // A learns these after B
};

// Kind 11 (capability: behind NAT, no UDP) and kind 9 (behind NAT, UDP).
TEST_F(P2pNat, BrokersBringAsConnectionToBAsAPassivePipe) {
    struct {
        const char *name;
        u8 capability;
        u8 request;
    } kinds[] = {{"TCP broker", 0x01, 130}, {"UDP broker", 0x41, 134}};
    for (auto &k : kinds) {
        SCOPED_TRACE(k.name);
        capability_ = k.capability;
        start_b();
        EXPECT_EQ(b_->now().pipes, 0u);
        start_a();
        EXPECT_TRUE(sn_->wait_command(k.request, 30000)) << a_->log();
        EXPECT_EQ(sn_->last_target(k.request), ID_B);
        EXPECT_TRUE(wait_until([&] { return b_->now().pipes >= 1; }, 30000)) << both();
        EXPECT_TRUE(a_->running());
        EXPECT_TRUE(b_->running());
        stop_both();
    }
}

// A super node that does not know B fails A's lookup: no broker request goes
// out. Orders to B from a stranger's address are dropped; the same order from
// the super node is followed, so the stranger's would have been seen first.
TEST_F(P2pNat, UnknownPeerAndStrangersOrdersConnectNothing) {
    capability_ = 0x01;
    start_b();
    sn_->set_knows_nobody(true);
    start_a();
    ASSERT_TRUE(sn_->wait_command(0, 30000)) << a_->log();
    status b = b_->now();
    ASSERT_NE(b.udp, 0u);

    // A TCP listener of the test's own stands for a requester.
    fake_peer::listener requester;
    int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stranger, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((u16)b.udp);
    const u32 loop = htonl(INADDR_LOOPBACK);
    for (const std::string &order :
         {fake_sn::tcp_forward(111, loop, requester.port()),
          fake_sn::udp_forward(112, loop, requester.port(), "STRANGER0000001V"),
          fake_sn::punch_forward("STRANGER0000001V", loop, requester.port(), 5, requester.port(),
                                 requester.port())})
        sendto(stranger, order.data(), order.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
    close(stranger);
    sn_->send_raw(fake_sn::tcp_forward(222, loop, requester.port()), loop, (u16)b.udp);
    int fd = requester.accept_one(30000);
    ASSERT_GE(fd, 0) << b_->log();
    fake_peer::packet_in in;
    ASSERT_TRUE(fake_peer::read_packet(fd, &in, 10000));
    EXPECT_EQ(in.command, 132);
    ASSERT_GE(in.body.size(), 4u);
    u32 id = 0;
    std::memcpy(&id, in.body.data(), 4);
    EXPECT_EQ(id, 222u) << "the stranger's order was followed";
    close(fd);

    // A second order for a request still in progress is ignored: two orders
    // for 333, then one for 334, make two connections.
    std::vector<int> kept;
    for (u32 order : {333u, 333u, 334u})
        sn_->send_raw(fake_sn::tcp_forward(order, loop, requester.port()), loop, (u16)b.udp);
    std::vector<u32> ids;
    for (int i = 0; i < 2; ++i) {
        int c = requester.accept_one(30000);
        ASSERT_GE(c, 0) << b_->log();
        kept.push_back(c);
        ASSERT_TRUE(fake_peer::read_packet(c, &in, 10000));
        ASSERT_GE(in.body.size(), 4u);
        u32 got = 0;
        std::memcpy(&got, in.body.data(), 4);
        ids.push_back(got);
    }
    EXPECT_EQ(ids, (std::vector<u32>{333, 334}));
    for (int c : kept)
        close(c);

    for (u8 c : sn_->commands())
        EXPECT_NE(c, 130) << "a broker request for a peer nobody knows";
    EXPECT_EQ(b_->now().pipes, 0u);
    EXPECT_TRUE(a_->running());
    EXPECT_TRUE(b_->running());
    stop_both();
}

// A cellular connection does not register (the super node would send its
// traffic over paid data); lookups still work. The order of the datagrams on
// one socket tells: the test's marker reaches the super node after anything
// the engine sent before it came up.
TEST_F(P2pNat, CellularConnectionDoesNotRegister) {
    ++round_;
    b_.reset(new engine_process(dir_ + "/b" + std::to_string(round_), SERIAL_B,
                                cfg(none_hub_->port()) + "system.host_connection_type=0x20001\n",
                                link_));
    // The task asks its hub only once the engine is up, the transport included.
    ASSERT_TRUE(
        wait_until([&] { return emule_hub_->connections() > 0 && b_->now().udp != 0; }, 30000))
        << b_->log();
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = host_;
    to.sin_port = htons(sn_->port());
    std::string marker = fake_sn::head(200);
    sendto(s, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(s);
    ASSERT_TRUE(sn_->wait_command(200, 10000));
    for (u8 c : sn_->commands())
        EXPECT_NE(c, 1) << "registered over a cellular connection";
    EXPECT_EQ(b_->now().registered, 0u);
    EXPECT_TRUE(b_->running());
    EXPECT_EQ(b_->stop(), 0) << b_->log();
}

// The requester takes a TCP-broker answer only with the request id it sent
// and the right check value; then it answers 133 with 1 and sends its
// handshake on that very connection. The test plays B's part itself.
TEST_F(P2pNat, BrokerAnswerNeedsTheRequestIdAndItsCheckValue) {
    capability_ = 0x01;
    start_b();
    sn_->set_forward(false);
    start_a();
    ASSERT_TRUE(sn_->wait_command(130, 30000)) << a_->log();
    std::string req = sn_->last_request(130);
    ASSERT_EQ(req.size(), 35u);
    u32 id = 0;
    u16 port = 0;
    std::memcpy(&id, req.data() + 5, 4);
    std::memcpy(&port, req.data() + 13, 2);
    ASSERT_NE(port, 0);
    auto connect_a = [&] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    u8 right[21];
    ASSERT_EQ(ptl_build_tcp_broker_answer(right, sizeof right, id), 21u);
    std::string good(reinterpret_cast<char *>(right), 21);
    std::string bad_check = good, other_id = good;
    bad_check[20] ^= 0x01;
    u8 other[21];
    ASSERT_EQ(ptl_build_tcp_broker_answer(other, sizeof other, id + 1), 21u);
    other_id.assign(reinterpret_cast<char *>(other), 21);
    for (const std::string *wrong : {&bad_check, &other_id}) {
        int fd = connect_a();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(fake_peer::send_all(fd, *wrong));
        fake_peer::packet_in in;
        EXPECT_FALSE(fake_peer::read_packet(fd, &in, 3000)) << "answered " << (int)in.command;
        EXPECT_TRUE(fake_peer::closed_within(fd, 5000));
        close(fd);
    }
    int fd = connect_a();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(fake_peer::send_all(fd, good));
    fake_peer::packet_in in;
    ASSERT_TRUE(fake_peer::read_packet(fd, &in, 10000)) << a_->log();
    EXPECT_EQ(in.command, 133);
    ASSERT_EQ(in.body.size(), 4u);
    EXPECT_EQ(in.body, std::string("\x01\x00\x00\x00", 4));
    // The waiting pipe now has its connection: its handshake follows on it.
    ASSERT_TRUE(fake_peer::read_packet(fd, &in, 10000)) << a_->log();
    EXPECT_EQ(in.command, 100);
    close(fd);
    EXPECT_TRUE(a_->running());
    stop_both();
}

// ---- in a network namespace of the test's own ----

// Runs iproute2's `ip` with the arguments; true when it exits with 0.
bool run_ip(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"ip"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A datagram socket of the test's own at one address: a stranger, or a
// port where nothing answers.
class udp_socket {
  public:
    explicit udp_socket(u32 address) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        socklen_t n = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~udp_socket() {
        if (fd_ >= 0) close(fd_);
    }
    u16 port() const { return port_; }
    void send(const std::string &d, u32 address, u16 port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        to.sin_port = htons(port);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // The next datagram within ms and the port it came from; false on time-out.
    bool receive(std::string *d, u16 *from_port, int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) return false;
        d->assign(buf, (size_t)n);
        if (from_port) *from_port = ntohs(from.sin_port);
        return true;
    }
    // Datagrams that have arrived from that port so far.
    int arrived_from(u16 port) {
        int n = 0;
        std::string d;
        u16 from = 0;
        while (receive(&d, &from, 0))
            if (from == port) n++;
        return n;
    }

  private:
    int fd_ = -1;
    u16 port_ = 0;
};

// Everything of these fixtures (fakes, both engines and a stranger) runs in
// a network namespace of its own: the test process moves there first (a
// P2pNatNs test starts it so) and the engines are born inside it. Nothing
// sent there can leave it, and the namespace goes with its last process.
class P2pNatIsolated : public P2pNat {
  protected:
    // The engines' address and the stranger's.
    virtual const char *own_address() const = 0;
    virtual const char *stranger_address() const = 0;
    void prepare() override {
        if (!std::getenv("BRIVANE_NAT_NETNS"))
            GTEST_SKIP() << "runs only in the namespace a P2pNatNs test makes for it";
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(run_ip({"link", "set", "lo", "up"}));
        std::string own = own_address();
        if (own.rfind("127.", 0) != 0) {
            ASSERT_TRUE(run_ip({"addr", "add", own + "/8", "dev", "lo"}));
            ASSERT_TRUE(
                run_ip({"addr", "add", std::string(stranger_address()) + "/32", "dev", "lo"}));
            ASSERT_TRUE(run_ip({"addr", "del", "127.0.0.1/8", "dev", "lo"}));
        }
        run_ip({"-6", "addr", "flush", "dev", "lo"});
        ASSERT_EQ(inet_pton(AF_INET, own_address(), &host_), 1);
        ASSERT_EQ(inet_pton(AF_INET, stranger_address(), &stranger_), 1);
    }
    u32 stranger_ = 0;
};

// The only addresses are private ones, so both engines see a private own
// address (the punch hole's case).
class P2pNatPrivate : public P2pNatIsolated {
  protected:
    const char *own_address() const override { return "10.1.0.1"; }
    const char *stranger_address() const override { return "10.1.0.2"; }
};

// Loopback only: the engines' own address counts as public (the brokers'
// case), and the stranger has 127.0.0.2.
class P2pNatLoopback : public P2pNatIsolated {
  protected:
    const char *own_address() const override { return "127.0.0.1"; }
    const char *stranger_address() const override { return "127.0.0.2"; }
};

// Kind 7 (capability: behind NAT, UDP; own address private): A's punch
// request reaches the super node, which tells B; B's answers and A's SYNs
// open the way and B takes A's reliable-UDP connection as a passive pipe.
TEST_F(P2pNatPrivate, PunchHole) {
    capability_ = 0x41;
    start_b();
    start_a();
    EXPECT_TRUE(sn_->wait_command(3, 30000)) << both();
    EXPECT_EQ(sn_->last_target(3), ID_B);
    EXPECT_TRUE(wait_until([&] { return b_->now().pipes >= 1; }, 30000)) << both();
    for (engine_process *e : {a_.get(), b_.get()}) {
        // The own address is learnt from the engine's first connected TCP
        // socket, which may come after the pipe that was waited for.
        EXPECT_TRUE(wait_until([&] { return e->now().local != 0; }, 30000)) << both();
        u32 local = e->now().local;
        EXPECT_EQ(ntohl(local) >> 24, 10u) << "the own address is private";
        EXPECT_TRUE(e->running());
    }
    for (u8 c : sn_->commands()) {
        EXPECT_NE(c, 130) << "a TCP-broker request where a punch was wanted";
        EXPECT_NE(c, 134) << "a UDP-broker request where a punch was wanted";
    }
    stop_both();
}

// While A's punch toward B waits, a stranger answers in B's name: with a
// punch answer, or with a SYN reply naming A's connection. A sends it
// nothing and keeps waiting; B's own answer, from another port of the
// address the super node named (as a NAT may map it), connects. The test
// plays the super node: its reply names B's address with a port where
// nothing answers, so only an answer can make the connection.
TEST_F(P2pNatPrivate, StrangerAnsweringInTheTargetsNameIsNotConnectedTo) {
    capability_ = 0x41;
    struct {
        const char *name;
        bool syn_reply;
    } cases[] = {{"punch answer", false}, {"SYN reply", true}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        start_b();
        sn_->set_forward(false);
        size_t before = sn_->requests(3).size();
        start_a();
        ASSERT_TRUE(wait_until([&] { return sn_->requests(3).size() > before; }, 30000)) << both();
        std::string req = sn_->requests(3)[before];
        ASSERT_EQ(req.size(), 61u);
        u16 conn = fake_udt::get16(req, 45);
        ASSERT_TRUE(wait_until([&] { return a_->now().udp != 0; }, 10000));
        u16 a_udp = (u16)a_->now().udp, b_udp = (u16)b_->now().udp;
        udp_socket quiet(host_), stranger(stranger_);
        ASSERT_NE(quiet.port(), 0);
        ASSERT_NE(stranger.port(), 0);
        sn_->send_raw(fake_sn::punch_reply(ID_A, ID_B, 1, host_, quiet.port(), conn, quiet.port(),
                                           quiet.port()),
                      host_, a_udp);
        // A has the reply once its SYN comes where the reply points.
        std::string d;
        ASSERT_TRUE(quiet.receive(&d, nullptr, 10000)) << both();
        EXPECT_EQ((u8)d[4], 6);
        stranger.send(k.syn_reply
                          ? fake_udt::syn(1, 0, conn, fake_udt::elf_hash(ID_B), 1000, 0, 65536)
                          : fake_sn::punch_answer(ID_B, conn),
                      host_, a_udp);
        // Only now is B told: its answers reach A after the stranger's.
        sn_->send_raw(fake_sn::punch_forward(ID_A, host_, a_udp, conn, a_udp, a_udp), host_, b_udp);
        EXPECT_TRUE(wait_until([&] { return b_->now().pipes >= 1; }, 30000)) << both();
        EXPECT_EQ(stranger.arrived_from(a_udp), 0) << "A sent to the stranger";
        stop_both();
    }
}

// A asks brokers for two peers: B and a stranger S, registered with the
// super node like any peer. The test plays the super node. S knows the
// request id A gave it and tries the ids next to it, in B's name; against
// the UDP broker it also tries B's very id in its own name. A answers none
// of it, and B, told afterwards, still gets A's connection.
TEST_F(P2pNatLoopback, StrangerTakesOverNoBrokerRequest) {
    const std::string ID_S = "STRANGER0000001V";
    struct {
        const char *name;
        u8 capability;
        u8 request;
    } kinds[] = {{"TCP broker", 0x01, 130}, {"UDP broker", 0x41, 134}};
    for (auto &k : kinds) {
        SCOPED_TRACE(k.name);
        capability_ = k.capability;
        extra_peers_ = {{ID_S, stranger_, 1, 1, k.capability}};
        start_b();
        sn_->set_forward(false);
        udp_socket stranger(stranger_);
        ASSERT_NE(stranger.port(), 0);
        stranger.send(fake_sn::head(1) + fake_sn::pid(ID_S) + fake_sn::le32(0), host_, sn_->port());
        ASSERT_TRUE(wait_until([&] { return sn_->registered(ID_S); }, 10000));
        size_t before = sn_->requests(k.request).size();
        start_a();
        std::string to_b, to_s;
        ASSERT_TRUE(wait_until(
            [&] {
                std::vector<std::string> all = sn_->requests(k.request);
                for (size_t i = before; i < all.size(); ++i) {
                    std::string target = all[i].substr(19, 16);
                    if (target == ID_B && to_b.empty()) to_b = all[i];
                    if (target == ID_S && to_s.empty()) to_s = all[i];
                }
                return !to_b.empty() && !to_s.empty();
            },
            30000))
            << both();
        u32 id_b = fake_udt::get32(to_b, 5), id_s = fake_udt::get32(to_s, 5);
        u16 a_port = fake_udt::get16(to_b, 13);
        ASSERT_NE(a_port, 0);
        // The ids next to the stranger's own, which a counter would have given B. A random id can
        // land there by luck (2 in 65535), and a right guess is no fault: such a guess is left out
        // here, and the ids' randomness is pinned by Nat.ConnectionAndRequestIdsAreDrawnAtRandom.
        std::vector<u16> guesses;
        for (u16 guess : {(u16)(id_s + 1), (u16)(id_s - 1)})
            if (guess != (u16)id_b) guesses.push_back(guess);
        if (k.request == 130) {
            for (u16 guess : guesses) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(fd, 0);
                sockaddr_in from{}, to{};
                from.sin_family = to.sin_family = AF_INET;
                from.sin_addr.s_addr = stranger_;
                to.sin_addr.s_addr = host_;
                to.sin_port = htons(a_port);
                ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
                ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
                u8 answer[21];
                ASSERT_EQ(ptl_build_tcp_broker_answer(answer, sizeof answer, guess), 21u);
                ASSERT_TRUE(
                    fake_peer::send_all(fd, std::string(reinterpret_cast<char *>(answer), 21)));
                fake_peer::packet_in in;
                EXPECT_FALSE(fake_peer::read_packet(fd, &in, 10000))
                    << "answered " << (int)in.command << " to the guessed id " << guess;
                close(fd);
            }
        } else {
            stranger.send(
                fake_udt::syn(0, 4243, (u16)id_b, fake_udt::elf_hash(ID_S), 2000, 0, 65536), host_,
                a_port);
            for (u16 guess : guesses)
                stranger.send(
                    fake_udt::syn(0, 4242, guess, fake_udt::elf_hash(ID_B), 1000, 0, 65536), host_,
                    a_port);
        }
        // Only now is B told: what it sends reaches A after the stranger's.
        u16 b_udp = (u16)b_->now().udp;
        sn_->send_raw(k.request == 130 ? fake_sn::tcp_forward(id_b, host_, a_port)
                                       : fake_sn::udp_forward(id_b, host_, a_port, ID_A),
                      host_, b_udp);
        EXPECT_TRUE(wait_until([&] { return b_->now().pipes >= 1; }, 30000)) << both();
        EXPECT_EQ(stranger.arrived_from(a_port), 0) << "A sent to the stranger";
        stop_both();
    }
}

// Runs one test of the fixtures above in a child process that moves into a
// network namespace of its own; the child dies with this process, and its
// engines with it.
void run_in_own_namespace(const std::string &test) {
    std::string dir = make_temp_dir("p2p_nat_ns_");
    ASSERT_FALSE(dir.empty());
    std::string out = dir + "/out";
    std::vector<std::string> env = {"BRIVANE_NAT_NETNS=1"};
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "BRIVANE_NAT_NETNS=", 18) != 0) env.push_back(*e);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test};
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 180000);
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    std::string log = read_host(out);
    EXPECT_TRUE(done && WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;
    EXPECT_NE(log.find("[       OK ] " + test), std::string::npos) << log;
    remove_temp_dir(dir);
}

TEST(P2pNatPunch, PunchHoleBetweenPrivateAddresses) {
    run_in_own_namespace("P2pNatPrivate.PunchHole");
}

TEST(P2pNatNs, StrangerAnsweringInTheTargetsNameIsNotConnectedTo) {
    run_in_own_namespace("P2pNatPrivate.StrangerAnsweringInTheTargetsNameIsNotConnectedTo");
}

TEST(P2pNatNs, StrangerTakesOverNoBrokerRequest) {
    run_in_own_namespace("P2pNatLoopback.StrangerTakesOverNoBrokerRequest");
}

} // namespace
