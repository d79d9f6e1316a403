// Device operations performed the way a worker performs them (first call, then
// later calls while not finished), the parameter-record copies, and the queue
// pair between the engine thread and a worker (withdrawal, bounded completions).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/kx_device.h"
#include "base/kx_file.h"

namespace {

// The replacement for the free-space query is a plain function pointer that can carry no state, so
// a test hands it the figure through this variable.
std::atomic<u64> g_free_bytes{0};
// Plays a volume that answers: 0 as the result and the room in bytes.
i32 fake_free_space(const char *, u64 *free_bytes) {
    *free_bytes = g_free_bytes.load();
    return 0;
}
// Plays a volume that cannot tell: it returns an error and leaves the output untouched.
i32 failing_free_space(const char *, u64 *) {
    return 5;
}

// Gives each test a temporary directory of its own and makes it the program directory, so that the
// relative names in the operations end up there. The helpers look at the same files through the
// system, independently of the code under test.
class DeviceFileOps : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kx_dev_XXXXXX";
        // A fatal failure here also skips the test body, which would otherwise work in an unknown
        // directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        kx_file_set_program_dir(dir_.c_str());
    }
    void TearDown() override {
        // Both settings outlive the fixture object, so they are taken back; the next test would
        // otherwise work with a removed directory or an invented amount of free space.
        kx_file_set_program_dir(nullptr);
        kx_file_set_free_space_fn(nullptr);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    // Returns -1 for a missing file, which keeps it apart from an empty one.
    off_t host_size(const char *name) {
        struct stat st;
        std::string p = dir_ + "/" + name;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // ftruncate sets the size without writing data, so even the files of several MiB cost next to
    // nothing.
    void make_file(const char *name, off_t size) {
        std::string p = dir_ + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
    // fcntl fails on a number that is not open, and asking this way does not change the
    // descriptor.
    bool fd_open(u32 fd) { return fcntl((int)fd, F_GETFD) != -1; }
    std::string dir_;
};

// Runs an operation as a worker does; returns the result, and the number of
// calls it took in *calls.
i32 run_op(kx_dev_op *op, int *calls, int max_calls = 64) {
    // The flag works in both directions. Going in, 1 marks the first call and 0 a later one;
    // coming out, 1 means finished and 0 means that the operation wants to be called again.
    i32 call = 1;
    i32 rc = kx_dev_call(op, &call);
    *calls = 1;
    // The limit keeps an operation that never finishes from hanging the test.
    while (!call && *calls < max_calls) {
        call = 0;
        rc = kx_dev_call(op, &call);
        ++*calls;
    }
    // -100 is none of the results the tests expect, so an operation that is still unfinished shows
    // up as a wrong result.
    return call ? rc : -100;
}

// For an open, `device` goes in as 0 and comes back as the new handle, or as KX_DEV_NO_HANDLE
// after a failure. The other operations pass the handle in it.
kx_dev_op file_op(u16 code, u32 device, void *param) {
    return kx_dev_op{device, 2, KX_DEV_FILE, code, 0, param, 0};
}

const u64 kMiB = 1048576;

TEST_F(DeviceFileOps, SizedOpenTable) {
    struct Case {
        const char *what;
        i64 existing; // -1: no file yet
        u64 expected;
        i64 free_kb; // -1: the volume cannot tell
        i32 result;
        // A file grows by up to 1 MiB in each call, so 3 MiB and 2.5 MiB both take three calls and
        // 1 MiB takes one.
        int calls;
        i64 final_size;
        bool handle_kept;
    };
    // Growth needs its own size plus 500 KB free. For 3 MiB that is 3072 + 500 KB: exactly this
    // passes, and one KB less is refused in the first call with the file still empty. A file that
    // already has its size opens even with no room at all.
    const Case cases[] = {
        {"grows an empty file in three steps", 0, 3 * kMiB, 100000, 0, 3, 3145728, true},
        {"creates and grows a missing file", -1, 3 * kMiB, 100000, 0, 3, 3145728, true},
        {"a partial last step", 0, 2 * kMiB + 512 * 1024, 100000, 0, 3, 2 * kMiB + 512 * 1024,
         true},
        {"exactly the growth plus 500 KB free", 0, 3 * kMiB, 3072 + 500, 0, 3, 3145728, true},
        {"one KB short of it", 0, 3 * kMiB, 3072 + 499, DISK_SPACE_SHORT, 1, 0, false},
        {"less than 500 KB free", 0, 1024, 499, DISK_SPACE_SHORT, 1, 0, false},
        {"free space unknown: grows anyway", 0, 1 * kMiB, -1, 0, 1, (i64)kMiB, true},
        {"already larger", 4 * kMiB, 3 * kMiB, 100000, FILE_LARGER_THAN_EXPECTED, 1, 4 * kMiB,
         false},
        {"already the size", 3 * kMiB, 3 * kMiB, 0, 0, 1, 3 * kMiB, true},
        {"no expected size", 5000, 0, 0, 0, 1, 5000, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case, so that no case finds the file of an earlier one.
        std::string name = "sized_" + std::to_string(n++) + ".bin";
        if (c.existing >= 0) make_file(name.c_str(), c.existing);
        if (c.free_kb >= 0) {
            g_free_bytes = (u64)c.free_kb * 1024;
            kx_file_set_free_space_fn(fake_free_space);
        } else {
            kx_file_set_free_space_fn(failing_free_space);
        }
        // The length counts the terminating NUL. The cast is needed because the record holds a
        // plain char pointer.
        kx_dev_open_param p{const_cast<char *>(name.c_str()), (u32)name.size() + 1, 1, c.expected,
                            0};
        kx_dev_op op = file_op(KX_OP_FILE_OPEN, 0, &p);
        int calls = 0;
        // Has to come before the check of `calls`, which this run fills in.
        EXPECT_EQ(run_op(&op, &calls), c.result);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(host_size(name.c_str()), c.final_size);
        if (c.handle_kept) {
            // ASSERT, because the lines below use and close the handle.
            ASSERT_NE(op.device, KX_DEV_NO_HANDLE);
            EXPECT_TRUE(fd_open(op.device));
            // The handle works: the file's size as the handle sees it.
            u64 size = 0;
            // Asks through the handle as well as by name, which shows that the handle belongs to
            // this very file.
            EXPECT_EQ(kx_file_get_size((kx_file_handle)op.device, &size), 0);
            EXPECT_EQ((i64)size, c.final_size);
            kx_file_close((kx_file_handle)op.device);
        } else {
            // A refused open must leave nothing for the caller to close.
            EXPECT_EQ(op.device, KX_DEV_NO_HANDLE);
        }
    }
}

TEST_F(DeviceFileOps, OpenOfAnUnreachablePathFailsWithoutHandle) {
    // Twelve characters and the NUL make 13. The missing directory is not created by an open; the
    // call reports the path instead.
    kx_dev_open_param p{const_cast<char *>("no_dir\\x.bin"), 13, 1, 0, 0};
    kx_dev_op op = file_op(KX_OP_FILE_OPEN, 0, &p);
    int calls = 0;
    EXPECT_EQ(run_op(&op, &calls), KX_FILE_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(op.device, KX_DEV_NO_HANDLE);
}

TEST_F(DeviceFileOps, ReadWriteAtPositionsAndPastTheEnd) {
    kx_dev_open_param p{const_cast<char *>("rw.bin"), 7, 1, 0, 0};
    kx_dev_op open_op = file_op(KX_OP_FILE_OPEN, 0, &p);
    int calls = 0;
    ASSERT_EQ(run_op(&open_op, &calls), 0);
    u32 h = open_op.device;

    u8 text[] = "0123456789";
    // The fields are the buffer, the length, the position and the bytes done. Ten bytes at
    // position 100 of an empty file make it 110 long, with a hole in front.
    kx_dev_rw_param w{text, 10, 100, 0};
    kx_dev_op wop = file_op(KX_OP_FILE_WRITE, h, &w);
    EXPECT_EQ(run_op(&wop, &calls), 0);
    EXPECT_EQ(w.done, 10u);
    EXPECT_EQ(host_size("rw.bin"), 110);

    struct Case {
        const char *what;
        u64 pos;
        u32 len;
        i32 result;
        u32 done;
    };
    // Data lies at 100 to 109. A read of 8 at 106 finds only 4 bytes: it reports the end of the
    // file, but `done` still says 4 and those bytes are valid. A length of 0 succeeds and does not
    // count as the end.
    const Case cases[] = {
        {"inside", 103, 4, 0, 4},
        {"the hole before the data reads zeros", 0, 8, 0, 8},
        {"running over the end keeps what was read", 106, 8, END_OF_FILE, 4},
        {"at the end", 110, 1, END_OF_FILE, 0},
        {"far past the end", 1u << 20, 16, END_OF_FILE, 0},
        {"a length of 0", 5, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        u8 buf[16];
        // Filled with a value other than 0, so that the zeros read from the hole cannot be
        // leftovers.
        std::memset(buf, 0xEE, sizeof buf);
        kx_dev_rw_param r{buf, c.len, c.pos, 0};
        kx_dev_op rop = file_op(KX_OP_FILE_READ, h, &r);
        EXPECT_EQ(run_op(&rop, &calls), c.result);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(r.done, c.done);
        // Only positions inside the data have text to compare with: at 106 the four bytes must
        // equal text + 6, "6789".
        if (c.pos >= 100 && c.pos < 110) {
            EXPECT_EQ(std::memcmp(buf, text + (c.pos - 100), c.done), 0);
        }
        if (c.pos == 0) {
            EXPECT_EQ(buf[0], 0);
        }
    }

    // A close needs no parameter record, only the handle.
    kx_dev_op cop = file_op(KX_OP_FILE_CLOSE, h, nullptr);
    EXPECT_EQ(run_op(&cop, &calls), 0);
    EXPECT_FALSE(fd_open(h));
}

TEST_F(DeviceFileOps, WriteToAClosedHandleReportsTheError) {
    // Opening and closing gives a number that was valid a moment ago. Nothing opens a descriptor
    // before the write, so it cannot belong to another file by then.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    close(fd); // a number that is no longer open
    u8 b[4] = {1, 2, 3, 4};
    kx_dev_rw_param w{b, 4, 0, 0};
    kx_dev_op op = file_op(KX_OP_FILE_WRITE, (u32)fd, &w);
    int calls = 0;
    // The system's error arrives as the file layer's own code.
    EXPECT_EQ(run_op(&op, &calls), KX_FILE_ERR_INVALID_HANDLE);
}

// A gathered write: the pieces' bytes land one after the other at the
// write's position, also when the call goes on after `done` bytes (inside a
// piece, at a piece's end, in the last one); one cut short by the volume
// stops exactly where the room ends and goes on from there.
std::string file_bytes(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    // A missing file reads as empty, so the comparison in the test fails with a plain message.
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

TEST_F(DeviceFileOps, GatheredWriteLandsEveryPieceInOrder) {
    // Very uneven sizes, with a single byte in the middle, put the piece boundaries at 5, 16389,
    // 16390 and 23390 of 23393 bytes.
    const u32 sizes[] = {5, 16384, 1, 7000, 3};
    std::string pieces[5], all;
    for (u32 i = 0; i < 5; ++i) {
        pieces[i].resize(sizes[i]);
        // Each piece alternates two letters of its own, such as a and n in the first and h and u
        // in the second, so a swapped or repeated piece changes the result.
        for (u32 k = 0; k < sizes[i]; ++k)
            pieces[i][k] = (char)('a' + (i * 7 + k * 13) % 26);
        all += pieces[i];
    }
    const u64 pos = 100;
    const u32 total = (u32)all.size();
    // The block only points at the bytes in `pieces`, which therefore have to stay alive and
    // unchanged until the write is finished.
    auto make_block = [&](kx_dev_write_pieces *w) {
        std::memset(w, 0, sizeof *w);
        w->count = 5;
        for (u32 i = 0; i < 5; ++i)
            w->piece[i] = kx_file_piece{pieces[i].data(), sizes[i]};
    };
    struct Case {
        const char *what;
        u32 done; // bytes the call starts after
    } cases[] = {
        {"from the start", 0},          {"inside the first piece", 3},
        {"at the first piece's end", 5}, {"inside the fourth piece", 5 + 16384 + 1 + 6000},
        {"in the last piece", total - 1}, {"nothing left", total},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "gather_" + std::to_string(n++) + ".bin";
        // The file starts out filled and reaches 10 bytes past the write, so a stray byte before,
        // behind or in the skipped part shows up.
        const std::string before(pos + total + 10, '\xEE');
        {
            FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            fwrite(before.data(), 1, before.size(), f);
            fclose(f);
        }
        kx_dev_open_param op_p{const_cast<char *>(name.c_str()), (u32)name.size() + 1, 1, 0, 0};
        kx_dev_op open_op = file_op(KX_OP_FILE_OPEN, 0, &op_p);
        int calls = 0;
        ASSERT_EQ(run_op(&open_op, &calls), 0);
        kx_dev_write_pieces w;
        make_block(&w);
        // The buffer field points at the list of pieces and not at data; `pieces`, set on the next
        // line, tells the operation so. `done` starts at the case's value, as if an earlier call
        // had written that much.
        kx_dev_rw_param p{reinterpret_cast<u8 *>(&w), total, pos, c.done, KX_DEV_RW_LENT};
        p.pieces = 1;
        kx_dev_op wop = file_op(KX_OP_FILE_WRITE, open_op.device, &p);
        EXPECT_EQ(run_op(&wop, &calls), 0);
        // `done` counts from the start of the whole write, so it ends at the total in each case,
        // not at the bytes written by this run.
        EXPECT_EQ(p.done, total);
        kx_file_close((kx_file_handle)open_op.device);
        std::string want = before;
        // Only the part after `done` may change. With 3 bytes done, positions 100 to 102 keep
        // their old content and the write begins at 103.
        want.replace(pos + c.done, total - c.done, all.substr(c.done));
        EXPECT_EQ(file_bytes(dir_ + "/" + name), want);
    }

    // The volume takes bytes only up to a limit inside the second piece: the
    // write stops there with the error, having written exactly what fits;
    // once room is back, going on from `done` completes it exactly.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Writing beyond the size limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write reports an error instead, so this has to happen before the limit is
    // lowered.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    kx_dev_open_param lp{const_cast<char *>("limited.bin"), 12, 1, 0, 0};
    kx_dev_op open_op = file_op(KX_OP_FILE_OPEN, 0, &lp);
    int calls = 0;
    ASSERT_EQ(run_op(&open_op, &calls), 0);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so that it can be raised again without privileges. It allows
    // 6000 of our bytes: the first piece of 5 and 5995 bytes of the second.
    small.rlim_cur = pos + 6000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    kx_dev_write_pieces w;
    make_block(&w);
    kx_dev_rw_param p{reinterpret_cast<u8 *>(&w), total, pos, 0, KX_DEV_RW_LENT};
    p.pieces = 1;
    kx_dev_op wop = file_op(KX_OP_FILE_WRITE, open_op.device, &p);
    i32 rc = run_op(&wop, &calls);
    // The limit holds for the whole process, so it is restored before any check that could leave
    // the test early.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(p.done, 6000u);
    // The first 100 bytes are zeros here because the file is new and nothing was written there.
    EXPECT_EQ(file_bytes(dir_ + "/limited.bin"), std::string(pos, '\0') + all.substr(0, 6000));
    // The same operation runs again with its record untouched: `done` stands at 6000, and the
    // remaining 17393 bytes follow from there.
    EXPECT_EQ(run_op(&wop, &calls), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(p.done, total);
    kx_file_close((kx_file_handle)open_op.device);
    EXPECT_EQ(file_bytes(dir_ + "/limited.bin"), std::string(pos, '\0') + all);
}

TEST(DeviceOps, UnknownCodesAreRefusedAndFinished) {
    // The list includes KX_OP_DNS, a real operation code, here with a device of kind KX_DEV_NONE.
    for (u16 code : {(u16)0, (u16)KX_OP_DNS, (u16)13, (u16)0x20D}) {
        kx_dev_op op{0, 2, KX_DEV_NONE, code, 0, nullptr, 0};
        i32 call = 1;
        EXPECT_EQ(kx_dev_call(&op, &call), INVALID_OPERATION_TYPE) << code;
        // The refusal must also set the flag to finished, or a worker would keep calling the
        // operation.
        EXPECT_EQ(call, 1);
    }
}

// ---- sockets ----

struct Pair {
    // -1 means not open. A test that closes an end itself puts -1 here, so that the destructor
    // does not close a number which may belong to something else by then.
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        // Connected stream sockets stand in for TCP without needing a port. Both ends are
        // non-blocking; a receive with nothing to read would otherwise stop the test.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

kx_dev_op sock_op(u16 code, int sock, void *param) {
    return kx_dev_op{(u32)sock, 2, KX_DEV_TCP, code, 0, param, 0};
}

TEST(DeviceOps, TcpReceiveAnyDataFullBufferAndPeerClose) {
    Pair s;
    ASSERT_GE(s.a, 0);
    // The totals belong to the process and include earlier tests, so only differences are
    // compared. Unsigned subtraction keeps these right even when the counter wraps.
    u32 before = kx_get_tcp_recv_total();
    u8 buf[8];

    // Nothing there yet: would block.
    kx_dev_tcp_param any{buf, 8, 0, 1};
    kx_dev_op op = sock_op(KX_OP_TCP_RECV, s.a, &any);
    i32 call = 1;
    EXPECT_EQ(kx_dev_call(&op, &call), 0);
    // Nothing to read is no error: the result is 0 and only the flag says that the operation goes
    // on.
    EXPECT_EQ(call, 0);
    ASSERT_EQ(write(s.b, "abc", 3), 3);
    call = 0;
    EXPECT_EQ(kx_dev_call(&op, &call), 0);
    EXPECT_EQ(call, 1);
    EXPECT_EQ(any.done, 3u); // finished on the first bytes

    // Without the flag it waits for the whole buffer.
    kx_dev_tcp_param full{buf, 8, 0, 0};
    op = sock_op(KX_OP_TCP_RECV, s.a, &full);
    ASSERT_EQ(write(s.b, "defg", 4), 4);
    call = 1;
    EXPECT_EQ(kx_dev_call(&op, &call), 0);
    EXPECT_EQ(call, 0);
    // The bytes so far stay in the record, and the next call continues behind them at buf + 4.
    // That is how two sends of 4 fill the buffer of 8.
    EXPECT_EQ(full.done, 4u);
    ASSERT_EQ(write(s.b, "hijk", 4), 4);
    call = 0;
    EXPECT_EQ(kx_dev_call(&op, &call), 0);
    EXPECT_EQ(call, 1);
    EXPECT_EQ(full.done, 8u);
    EXPECT_EQ(std::memcmp(buf, "defghijk", 8), 0);
    // 3 + 4 + 4 bytes: parts received by unfinished calls are counted too, and none of them twice.
    EXPECT_EQ(kx_get_tcp_recv_total() - before, 11u);

    // The peer closes while a receive waits: 2249.
    kx_dev_tcp_param rest{buf, 8, 0, 0};
    op = sock_op(KX_OP_TCP_RECV, s.a, &rest);
    close(s.b);
    // Marks the end as closed for the destructor of Pair.
    s.b = -1;
    call = 1;
    EXPECT_EQ(kx_dev_call(&op, &call), 2249);
    EXPECT_EQ(call, 1);
}

TEST(DeviceOps, TcpSendFinishesWhenAllIsSentOrReportsTheError) {
    Pair s;
    ASSERT_GE(s.a, 0);
    u32 before = kx_get_tcp_send_total();
    u8 data[5] = {'h', 'e', 'l', 'l', 'o'};
    kx_dev_tcp_param p{data, 5, 0, 0};
    kx_dev_op op = sock_op(KX_OP_TCP_SEND, s.a, &p);
    i32 call = 1;
    EXPECT_EQ(kx_dev_call(&op, &call), 0);
    EXPECT_EQ(call, 1);
    EXPECT_EQ(p.done, 5u);
    EXPECT_EQ(kx_get_tcp_send_total() - before, 5u);
    char got[5];
    EXPECT_EQ(read(s.b, got, 5), 5);

    // A peer that is gone: the platform's error, not a signal.
    close(s.b);
    s.b = -1;
    kx_dev_tcp_param q{data, 5, 0, 0};
    op = sock_op(KX_OP_TCP_SEND, s.a, &q);
    call = 1;
    // Sending to a closed peer raises SIGPIPE by default, which would end the test program.
    // Arriving here with EPIPE shows that the send keeps the signal from being raised.
    EXPECT_EQ(kx_dev_call(&op, &call), EPIPE);
    EXPECT_EQ(call, 1);
}

int udp_socket(kx_sockaddr *addr) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is 0, so the system picks a free one and tests running side by side
    // do not collide. getsockname then tells which one it was.
    bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in);
    socklen_t len = sizeof in;
    getsockname(s, reinterpret_cast<sockaddr *>(&in), &len);
    *addr = kx_sockaddr{AF_INET, in.sin_port, in.sin_addr.s_addr};
    return s;
}

TEST(DeviceOps, UdpSendAndReceiveCarryTheAddresses) {
    kx_sockaddr a_addr{}, b_addr{};
    int a = udp_socket(&a_addr), b = udp_socket(&b_addr);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    u32 sent_before = kx_get_udp_send_total(), recv_before = kx_get_udp_recv_total();

    u8 in_buf[32];
    // The address is left empty; the receive fills in the sender's.
    kx_dev_udp_param r{in_buf, sizeof in_buf, 0, {}};
    kx_dev_op rop = kx_dev_op{(u32)b, 2, KX_DEV_UDP, KX_OP_UDP_RECV, 0, &r, 0};
    i32 call = 1;
    EXPECT_EQ(kx_dev_call(&rop, &call), 0);
    EXPECT_EQ(call, 0); // nothing yet

    u8 out[6] = {'d', 'g', 'r', 'a', 'm', '!'};
    // For a send, the address names the receiver.
    kx_dev_udp_param w{out, 6, 0, b_addr};
    kx_dev_op wop = kx_dev_op{(u32)a, 2, KX_DEV_UDP, KX_OP_UDP_SEND, 0, &w, 0};
    call = 1;
    EXPECT_EQ(kx_dev_call(&wop, &call), 0);
    EXPECT_EQ(call, 1);
    EXPECT_EQ(w.done, 6u);

    bool got = false;
    // Tries for up to about a second, 200 times 5 ms, and stops as soon as the datagram is there.
    for (int i = 0; i < 200 && !got; ++i) {
        call = 0;
        kx_dev_call(&rop, &call);
        got = call == 1;
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(r.done, 6u);
    EXPECT_EQ(std::memcmp(in_buf, out, 6), 0);
    EXPECT_EQ(r.addr.family, AF_INET);
    // The sender must appear with the port its socket was bound to. Both values are in network
    // order and compare directly.
    EXPECT_EQ(r.addr.port, a_addr.port);
    EXPECT_EQ(r.addr.addr, a_addr.addr);
    EXPECT_EQ(kx_get_udp_send_total() - sent_before, 6u);
    EXPECT_EQ(kx_get_udp_recv_total() - recv_before, 6u);
    close(a);
    close(b);
}

TEST(DeviceOps, ConnectAndAcceptOnLoopback) {
    int lsock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(lsock, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    ASSERT_EQ(listen(lsock, 4), 0);
    socklen_t len = sizeof in;
    getsockname(lsock, reinterpret_cast<sockaddr *>(&in), &len);

    // The socket starts as KX_DEV_NO_HANDLE, so the check after the accept shows that a real one
    // was stored.
    kx_dev_accept_param ap{KX_DEV_NO_HANDLE, {}};
    kx_dev_op aop{(u32)lsock, 2, KX_DEV_TCP, KX_OP_ACCEPT, 0, &ap, 0};
    i32 call = 1;
    EXPECT_EQ(kx_dev_call(&aop, &call), 0);
    EXPECT_EQ(call, 0); // nobody yet

    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    kx_sockaddr to{AF_INET, in.sin_port, in.sin_addr.s_addr};
    kx_dev_op cop{(u32)c, 2, KX_DEV_TCP, KX_OP_CONNECT, 0, &to, 0};
    call = 1;
    // On loopback the connect may finish in this call or need later ones; the loop runs only in
    // the second case.
    i32 rc = kx_dev_call(&cop, &call);
    for (int i = 0; i < 200 && !call; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        call = 0;
        rc = kx_dev_call(&cop, &call);
    }
    EXPECT_EQ(call, 1);
    EXPECT_EQ(rc, 0);

    // Continues the accept that was started before anyone connected, so each of these is a later
    // call.
    for (int i = 0; i < 200; ++i) {
        call = 0;
        rc = kx_dev_call(&aop, &call);
        if (call) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(call, 1);
    EXPECT_EQ(rc, 0);
    ASSERT_NE(ap.sock, KX_DEV_NO_HANDLE);
    EXPECT_EQ(ap.peer.addr, htonl(INADDR_LOOPBACK));
    // On Linux an accepted socket does not inherit the non-blocking mode of the listener, so the
    // operation has to set it. Without it, a later receive could block the thread.
    EXPECT_NE(fcntl((int)ap.sock, F_GETFL) & O_NONBLOCK, 0);
    // The accepted socket belongs to whoever posted the accept, so the test closes it.
    close((int)ap.sock);
    close(c);

    // Refused: a later call reports the socket's error.
    int d = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // With the listener gone nothing answers at `to`, and the system refuses the next connection
    // to it.
    close(lsock); // the port is free again
    kx_dev_op dop{(u32)d, 2, KX_DEV_TCP, KX_OP_CONNECT, 0, &to, 0};
    call = 1;
    rc = kx_dev_call(&dop, &call);
    for (int i = 0; i < 200 && !call; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        call = 0;
        rc = kx_dev_call(&dop, &call);
    }
    EXPECT_EQ(call, 1);
    EXPECT_EQ(rc, ECONNREFUSED);
    close(d);
}

TEST(DeviceOps, GatewayConnectWithoutAGatewayFails) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Fifteen characters and the NUL make 16. The name lies in a domain reserved for names that do
    // not resolve.
    kx_dev_dns_param host{const_cast<char *>("example.invalid"), 16, nullptr, 0, 0};
    kx_dev_op op{(u32)s, 2, KX_DEV_TCP, KX_OP_GW_CONNECT, 0, &host, 0};
    // Removes the gateway function. The connect then has to fail in its first call and not wait
    // for something that cannot happen.
    kx_dev_set_gateway_fn(nullptr);
    i32 call = 1;
    EXPECT_EQ(kx_dev_call(&op, &call), EHOSTUNREACH);
    EXPECT_EQ(call, 1);
    close(s);
}

// ---- parameter records ----

TEST(DeviceParams, CopiesOwnTheirTextAndResultRoom) {
    char name[] = "localhost";
    u32 addrs[2] = {0, 0};
    kx_dev_dns_param src{name, 10, addrs, 2, 0};
    void *copy = nullptr;
    // Each table entry pairs `dup` with the `release` that frees its copies, so a copy goes back
    // through the same index.
    ASSERT_EQ(kx_dev_param_table[1].dup(&src, &copy), 0);
    kx_dev_dns_param *c = static_cast<kx_dev_dns_param *>(copy);
    // The text needs its own memory, because the poster may change or free it while the request is
    // still waiting.
    EXPECT_NE(c->name, name);
    EXPECT_STREQ(c->name, "localhost");
    EXPECT_EQ(c->name_len, 10u);
    // The results are written straight into the poster's array, which therefore has to outlive the
    // request.
    EXPECT_EQ(c->result, addrs); // the poster's buffer
    EXPECT_EQ(c->count, 2u);
    name[0] = 'X'; // the copy does not follow the poster's text
    EXPECT_STREQ(c->name, "localhost");
    kx_dev_param_table[1].release(copy);

    // A text without its terminator inside the given length is cut there.
    char unterminated[] = {'h', 'o', 's', 't', 'X', 'X'};
    // Only 4 of the 6 characters count. The copy ends after "host" with a NUL of its own, so its
    // length is 5.
    kx_dev_dns_param cut{unterminated, 4, addrs, 1, 0};
    ASSERT_EQ(kx_dev_param_table[1].dup(&cut, &copy), 0);
    EXPECT_STREQ(static_cast<kx_dev_dns_param *>(copy)->name, "host");
    EXPECT_EQ(static_cast<kx_dev_dns_param *>(copy)->name_len, 5u);
    kx_dev_param_table[1].release(copy);

    // Asks for three addresses but gives no room for them.
    kx_dev_dns_param no_room{name, 0, nullptr, 3, 0};
    ASSERT_EQ(kx_dev_param_table[1].dup(&no_room, &copy), 0);
    c = static_cast<kx_dev_dns_param *>(copy);
    // The copy then points at a field inside itself and the count drops from 3 to 1, as that field
    // holds one address. Such a record must not be moved in memory.
    EXPECT_EQ(c->result, &c->own_result);
    EXPECT_EQ(c->count, 1u);
    kx_dev_param_table[1].release(copy);

    char path[] = "dir\\file.bin";
    kx_dev_open_param op{path, sizeof path, 1, 77, 5};
    ASSERT_EQ(kx_dev_param_table[8].dup(&op, &copy), 0);
    kx_dev_open_param *oc = static_cast<kx_dev_open_param *>(copy);
    EXPECT_NE(oc->path, path);
    EXPECT_STREQ(oc->path, "dir\\file.bin");
    EXPECT_EQ(oc->expected, 77u);
    kx_dev_param_table[8].release(copy);

    // An accept's record starts empty whatever the poster passed.
    kx_dev_accept_param junk{123, {2, 80, 1}};
    ASSERT_EQ(kx_dev_param_table[2].dup(&junk, &copy), 0);
    // The 123 passed in could otherwise be mistaken for an accepted socket and closed.
    EXPECT_EQ(static_cast<kx_dev_accept_param *>(copy)->sock, KX_DEV_NO_HANDLE);
    kx_dev_param_table[2].release(copy);
}

// ---- the queue pair ----

kx_msg make_msg(u16 code) {
    kx_msg m;
    // Zeroed as a whole, so that fields not set here start with a known value.
    std::memset(&m, 0, sizeof m);
    m.op = kx_dev_op{0, 2, KX_DEV_NONE, code, 0, nullptr, 0};
    // 0 would be a valid index, so -1 says that the message is in no slot yet.
    m.slot = -1;
    return m;
}

TEST(DeviceQueueConcurrency, WithdrawnRequestsComeBackUnperformed) {
    kx_dev_queue q;
    // With true, a request that the worker has not reached yet can be withdrawn; the next test
    // uses false for the plain behaviour.
    ASSERT_EQ(kx_dev_queue_init(&q, true), 0);
    kx_msg a = make_msg(KX_OP_DNS), b = make_msg(KX_OP_DNS), c = make_msg(KX_OP_DNS);
    ASSERT_EQ(kx_dev_queue_submit(&q, &a), 0);
    ASSERT_EQ(kx_dev_queue_submit(&q, &b), 0);
    ASSERT_EQ(kx_dev_queue_submit(&q, &c), 0);
    EXPECT_EQ(kx_dev_queue_submit(&q, &a), REACTOR_LOGIC_ERROR); // already there
    // The refused second submit must leave the first one as it was: still queued and counted once.
    EXPECT_EQ(a.state, KX_MSG_QUEUED);
    EXPECT_EQ(a.inflight, 1);

    // b is withdrawn before the worker reaches it.
    ASSERT_EQ(kx_dev_queue_cancel(&q, &b, KX_MSG_CANCELLED), 0);
    kx_msg *m = nullptr;
    // No worker has run yet, so `b` can only have come back through the cancel itself.
    ASSERT_EQ(kx_dev_queue_take(&q, &m), 0);
    EXPECT_EQ(m, &b);
    EXPECT_EQ(b.inflight, 0);
    // The mask leaves just the state proper, since the field can hold other bits besides.
    EXPECT_EQ(b.state & KX_MSG_STATE_MASK, KX_MSG_CANCELLED);

    // The worker gets a, then c; the withdrawn slot is skipped.
    std::thread worker([&] {
        kx_msg *w = nullptr;
        ASSERT_EQ(kx_dev_queue_pop(&q, &w), 0);
        EXPECT_EQ(w, &a);
        kx_dev_queue_complete(&q, w, 7, nullptr);
        ASSERT_EQ(kx_dev_queue_pop(&q, &w), 0);
        EXPECT_EQ(w, &c);
        kx_dev_queue_complete(&q, w, -5, nullptr);
        // An empty queue does not block the worker: the call succeeds and the pointer is null.
        ASSERT_EQ(kx_dev_queue_pop(&q, &w), 0);
        EXPECT_EQ(w, nullptr);
    });
    // Both completions are in the queue once the thread has ended, so the order of the takes below
    // is certain.
    worker.join();
    // Taken: a cancel now only changes the state, the worker hands it back.
    EXPECT_EQ(kx_dev_queue_cancel(&q, &c, KX_MSG_TIMED_OUT), 0);
    ASSERT_EQ(kx_dev_queue_take(&q, &m), 0);
    EXPECT_EQ(m, &a);
    EXPECT_EQ(a.result, 7);
    ASSERT_EQ(kx_dev_queue_take(&q, &m), 0);
    EXPECT_EQ(m, &c);
    // The worker's result arrives although the message timed out; the state alone tells that
    // nobody waits for it any more.
    EXPECT_EQ(c.result, -5);
    EXPECT_EQ(c.state & KX_MSG_STATE_MASK, KX_MSG_TIMED_OUT);
    ASSERT_EQ(kx_dev_queue_take(&q, &m), 0);
    // Taking from an empty queue succeeds too, with a null message.
    EXPECT_EQ(m, nullptr);

    // A cancel of a message that is not at the worker is refused.
    c.state = KX_MSG_IDLE;
    EXPECT_EQ(kx_dev_queue_cancel(&q, &c, KX_MSG_CANCELLED), REACTOR_LOGIC_ERROR);
    kx_dev_queue_uninit(&q);
}

TEST(DeviceQueueConcurrency, PlainPairPerformsCancelledRequestsToo) {
    kx_dev_queue q;
    ASSERT_EQ(kx_dev_queue_init(&q, false), 0);
    kx_msg a = make_msg(KX_OP_FILE_READ);
    ASSERT_EQ(kx_dev_queue_submit(&q, &a), 0);
    ASSERT_EQ(kx_dev_queue_cancel(&q, &a, KX_MSG_CANCELLED), 0);
    kx_msg *m = nullptr;
    ASSERT_EQ(kx_dev_queue_take(&q, &m), 0);
    EXPECT_EQ(m, nullptr); // nothing comes back before the worker performed it
    // The worker still gets the cancelled request, since in this mode a cancel takes nothing out
    // of the queue.
    ASSERT_EQ(kx_dev_queue_pop(&q, &m), 0);
    EXPECT_EQ(m, &a);
    kx_dev_queue_complete(&q, m, 0, nullptr);
    ASSERT_EQ(kx_dev_queue_take(&q, &m), 0);
    EXPECT_EQ(m, &a);
    kx_dev_queue_uninit(&q);
}

TEST(DeviceQueueConcurrency, CompletionsWaitForRoomAndGiveUpOnStop) {
    kx_dev_queue q;
    ASSERT_EQ(kx_dev_queue_init(&q, false), 0);
    // Two more than the ring holds: one goes in after a take makes room, and the last is still
    // waiting when the stop comes.
    kx_msg msgs[KX_DEV_QUEUE_SIZE + 2];
    for (auto &m : msgs)
        m = make_msg(KX_OP_FILE_CLOSE);
    // The waiting worker watches this value, so it is the only way to free it without taking a
    // message.
    kx_thread_state state{KX_THREAD_RUNNING};
    std::atomic<int> pushed{0};
    std::thread worker([&] {
        for (auto &m : msgs) {
            // A result other than 0 means that the message was not queued, so it is not counted.
            if (kx_dev_queue_complete(&q, &m, 0, &state) != 0) break;
            ++pushed;
        }
    });
    // The worker fills the ring and then waits.
    for (int i = 0; i < 500 && pushed.load() < (int)KX_DEV_QUEUE_SIZE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Gives a push beyond the capacity time to happen; without the pause the count could look
    // right by luck.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(pushed.load(), (int)KX_DEV_QUEUE_SIZE);
    // One taken: one more goes in.
    kx_msg *m = nullptr;
    ASSERT_EQ(kx_dev_queue_take(&q, &m), 0);
    // Completions come out in the order in which they went in.
    EXPECT_EQ(m, &msgs[0]);
    for (int i = 0; i < 500 && pushed.load() < (int)KX_DEV_QUEUE_SIZE + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(pushed.load(), (int)KX_DEV_QUEUE_SIZE + 1);
    // A stop request frees the waiting worker without a push.
    state.store(KX_THREAD_STOP_REQUESTED);
    // Returns only if the worker noticed the stop while waiting; otherwise the test would hang
    // here.
    worker.join();
    // The ring was full again, so the last message was given up and not pushed.
    EXPECT_EQ(pushed.load(), (int)KX_DEV_QUEUE_SIZE + 1);
    kx_dev_queue_uninit(&q);
}

TEST(DeviceQueueConcurrency, DroppedCompletionsReleaseTheirHandles) {
    // Any open descriptor will do as the handle a finished open brings back.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    kx_msg m = make_msg(KX_OP_FILE_OPEN);
    m.op.kind = KX_DEV_FILE;
    m.op.device = (u32)fd;
    // Kind, code and a result of 0 together say that the message holds an open file.
    m.result = 0;
    // Nobody will receive this completion, so its handle has to be closed here or it would stay
    // open for the rest of the process.
    kx_dev_drop_completion(&m);
    EXPECT_EQ(m.op.device, KX_DEV_NO_HANDLE);
    // Asks the system as well, since the field alone could be cleared without closing the file.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    // A failed open holds nothing.
    kx_msg f = make_msg(KX_OP_FILE_OPEN);
    f.op.device = KX_DEV_NO_HANDLE;
    f.result = 2;
    kx_dev_drop_completion(&f);
    EXPECT_EQ(f.op.device, KX_DEV_NO_HANDLE);
}

} // namespace
