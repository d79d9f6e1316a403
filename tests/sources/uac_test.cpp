/*
 * Drives the event recorder through its public calls and compares the bytes it leaves in a
 * temporary file with records built by hand. The fixture pins the clock, the serial number and the
 * client version, so event_record can predict a record exactly, and head supplies the 8-byte
 * offset at the front of the file. Sending goes to a fake reporter, which splits a packet into
 * HTTP header and record and keeps both in g_packets. The cases follow a record from recording
 * through sending and its answer to the reset of the file, then cover damaged files, the size cap,
 * queue errors and concurrent recorders.
 */
#include "sources/uac.h"

#include "base/kx_file.h"
#include "base/kx_mem.h"
#include "base/kx_net.h"
#include "base/kx_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 kNow = 1300000000;
const char kSerial[] = "353000000000042";

// One queued packet as the reporter received it, already split: header keeps the blank line that
// ends it, and record holds the bytes after that. For events, user_value carries the record's
// sequence number, which later tests hand back to uac_on_event_sent as the answer.
struct packet {
    u32 kind;
    u16 command;
    u32 user_value;
    std::string header;
    std::vector<u8> record;
};
// Has no lock. In the threaded test only the sender thread reads it until all threads have been
// joined.
std::vector<packet> g_packets;
// A nonzero value makes fake_enqueue refuse the packet with that code. SetUp puts it back to 0, so
// a failure armed by one test does not reach the next.
i32 g_enqueue_rc = 0;

// length goes in as the room in buffer and comes back as the bytes written, without the
// terminating NUL, so a record placed at that offset follows the header directly.
i32 fake_header(char *buffer, u32 *length, u32 content_length, u32 kind) {
    int n = std::snprintf(buffer, *length,
                          "POST http://report.test:83/ HTTP/1.1\r\nContent-Length: "
                          "%u\r\nX-Kind: %u\r\n\r\n",
                          content_length, kind);
    *length = static_cast<u32>(n);
    return 0;
}

// Takes ownership of data only when it returns 0: the success path copies the packet and then
// releases it with kx_free, while the early error return leaves the buffer to the caller. The
// queue-error test relies on that split.
i32 fake_enqueue(u32 kind, u16 command, u8 *data, u32 length, u32 user_value) {
    if (g_enqueue_rc) return g_enqueue_rc;
    // The explicit length matters because the record is binary and has zero bytes, at which a copy
    // made from a NUL-terminated string would stop.
    std::string all(reinterpret_cast<char *>(data), length);
    size_t end = all.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    packet p{kind, command, user_value, all.substr(0, end + 4), {}};
    // The 4 steps over the two line ends that close the header, so record begins with the first
    // body byte and its size has to equal the announced Content-Length.
    p.record.assign(data + end + 4, data + length);
    EXPECT_NE(p.header.find("Content-Length: " + std::to_string(p.record.size()) + "\r\n"),
              std::string::npos);
    g_packets.push_back(p);
    kx_free(data);
    return 0;
}

const uac_reporter_ops kReporter = {fake_header, fake_enqueue};

i32 fixed_clock(u32 *s) {
    *s = kNow;
    return 0;
}

// Answers the number of characters, 15. The peer id that the tests expect is these 15 characters
// and a V, which makes 16.
i32 fixed_serial(char *buf, u32 size) {
    std::strncpy(buf, kSerial, size - 1);
    return 15;
}

// Writes the low byte first whatever the host's byte order, so the expected bytes do not depend on
// the machine: 9101 is 0x238D and becomes 8D 23 00 00.
void le32(std::vector<u8> &out, u32 v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(v >> (8 * i)));
}

void le64(std::vector<u8> &out, u64 v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<u8>(v >> (8 * i)));
}

// A 9101 record as it stands in the file (peer id zero) or is sent.
std::vector<u8> event_record(u32 seq, u32 category, u32 event, const std::string &data = "",
                             const char *peer = nullptr, const std::string &version = "1.1.2.1") {
    std::vector<u8> r;
    le32(r, 1);
    le32(r, seq);
    // The length field counts only what follows it, so the first 12 bytes are taken off. 40 is the
    // size of the ten 4-byte fields and 16 that of the peer id: with the 7-byte version and no
    // data the record has 63 bytes and this field reads 51.
    le32(r, static_cast<u32>(40 + version.size() + 16 + data.size() - 12));
    le32(r, 9101);
    le32(r, static_cast<u32>(version.size()));
    r.insert(r.end(), version.begin(), version.end());
    le32(r, 16);
    for (int i = 0; i < 16; ++i)
        r.push_back(peer ? static_cast<u8>(peer[i]) : 0);
    le32(r, kNow);
    // The event is stored before the category, the reverse of the parameter order, so
    // uac_record_event(1, 2, ...) leaves a 2 and then a 1.
    le32(r, event);
    le32(r, category);
    le32(r, static_cast<u32>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

class Uac : public ::testing::Test {
  protected:
    // Order matters: directory, clock, serial number and version have to be in place before init,
    // because init already writes records. Those records and the sequence numbers they used are
    // then thrown away, so a test begins with no file and its first record gets
    // UAC_FIRST_SEQUENCE.
    void SetUp() override {
        host_dir_ = make_temp_dir("brivane_uac_");
        ASSERT_FALSE(host_dir_.empty());
        kx_file_set_program_dir(host_dir_.c_str());
        char inside[KX_PATH_MAX];
        ASSERT_EQ(kx_file_program_dir(inside, sizeof inside), 0);
        dir_ = inside;
        dir_.pop_back(); // uac_init adds the separator
        kx_time_set_wall_source(fixed_clock);
        kx_net_set_serial_source(fixed_serial);
        uac_set_client_version("1.1.2.1", 7);
        // Point the module at this test's directory, then start from no file.
        ASSERT_EQ(init(), 0);
        std::remove(file().c_str());
        uac_set_next_sequence(UAC_FIRST_SEQUENCE);
        uac_set_reporter(&kReporter);
        g_packets.clear();
        g_enqueue_rc = 0;
    }
    // The reporter, the sources and the program directory are set through global setters. Left in
    // place, the fixed clock or the fake reporter would carry over into the next test.
    void TearDown() override {
        uac_set_reporter(nullptr);
        kx_net_set_serial_source(nullptr);
        kx_time_set_wall_source(nullptr);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(host_dir_);
    }
    std::string file() const { return host_dir_ + "/uac"; }
    std::vector<u8> bytes() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Replaces the whole file, so a case can lay down exactly the partial or damaged bytes it
    // wants to start from.
    void write(const std::vector<u8> &b) const {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    i32 init() const { return uac_init(dir_.c_str(), static_cast<u32>(dir_.size())); }
    // The head is the file offset of the next record without an answer. 8 points just behind the
    // head itself, so it fits both a file with no records and one whose first record is still to
    // be sent.
    static std::vector<u8> head(u64 h) {
        std::vector<u8> b;
        le64(b, h);
        return b;
    }
    static void append(std::vector<u8> &to, const std::vector<u8> &what) {
        to.insert(to.end(), what.begin(), what.end());
    }

    // The real directory, which the test's own streams open. dir_ below names the same place in
    // the form kx_file gives back, and that is the form the module is handed.
    std::string host_dir_;
    std::string dir_;
};

TEST_F(Uac, FreshInstallWritesHeadAndTwoStartRecords) {
    ASSERT_EQ(init(), 0);
    std::vector<u8> want = head(8);
    append(want, event_record(0xA0000000, 0, 1));
    append(want, event_record(0xA0000001, 0, 2));
    // 8 bytes of head and two records of 63. Checking the size first stops the test if
    // event_record itself has drifted, before its bytes are taken as the measure.
    ASSERT_EQ(want.size(), 134u);
    EXPECT_EQ(bytes(), want);

    // A later start finds the file and records only the start; exit follows.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(uac_uninit(), 0);
    append(want, event_record(0xA0000002, 0, 2));
    append(want, event_record(0xA0000003, 0, 3));
    EXPECT_EQ(bytes(), want);
}

TEST_F(Uac, EventRecordsCarryTheirDataAndStayWithinOneKilobyte) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(uac_record_event(1, 2, "abc", 3), 0);
    std::vector<u8> b = bytes();
    // 66 is one record with three bytes of data, 63 + 3, so this picks out just the record added
    // last.
    std::vector<u8> last(b.end() - 66, b.end());
    EXPECT_EQ(last, event_record(0xA0000002, 1, 2, "abc"));

    // 40 + 7 + 16 + 961 = 1024 fits; one more byte does not, and nothing is written.
    EXPECT_EQ(uac_record_event(1, 1, std::string(961, 'x').data(), 961), 0);
    size_t size = bytes().size();
    EXPECT_EQ(uac_record_event(1, 1, std::string(962, 'x').data(), 962), BUFFER_OVERFLOW);
    // Null with a nonzero length is refused, while null with length 0, used further down, is an
    // ordinary record without data.
    EXPECT_EQ(uac_record_event(1, 1, nullptr, 5), INVALID_ARGUMENT);
    EXPECT_EQ(bytes().size(), size);

    // The version keeps 31 characters at most.
    uac_set_client_version(std::string(40, '9').c_str(), 40);
    ASSERT_EQ(uac_record_event(1, 1, nullptr, 0), 0);
    // The 40-character version is cut, so the file grows by 87 bytes and not by 96.
    EXPECT_EQ(bytes().size(), size + 40 + 31 + 16);
}

TEST_F(Uac, RecordingStopsOnceTheFileHasReachedItsCap) {
    std::vector<u8> b = head(8);
    // One byte under the cap. The limit is compared with the size before a record is appended, not
    // after, so a whole 63-byte record still goes in and the file ends 62 bytes above the cap.
    // From then on recording is refused.
    b.resize(UAC_FILE_CAP - 1, 0);
    write(b);
    EXPECT_EQ(uac_init(dir_.c_str(), static_cast<u32>(dir_.size())), 0); // (0, 2) still fits
    EXPECT_EQ(bytes().size(), UAC_FILE_CAP - 1 + 63);
    EXPECT_EQ(uac_record_event(1, 1, nullptr, 0), UAC_FILE_FULL);
    // uac_uninit tries to add the exit record, and the refusal of that record comes back as its
    // result.
    EXPECT_EQ(uac_uninit(), UAC_FILE_FULL);
    EXPECT_EQ(bytes().size(), UAC_FILE_CAP - 1 + 63);
}

TEST_F(Uac, EventsAreSentInTurnAndTheFileResetsWhenAllAreAnswered) {
    ASSERT_EQ(init(), 0);
    const std::vector<u8> stored = bytes();
    std::string peer = std::string(kSerial) + "V";

    // Sending leaves the head where it is. Only the answer moves it, so a record that was queued
    // but not answered is still there for the next round.
    ASSERT_EQ(uac_send_next_event(), 0);
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].kind, UAC_REPORT_LINK);
    EXPECT_EQ(g_packets[0].command, UAC_CMD_EVENT);
    EXPECT_EQ(g_packets[0].user_value, 0xA0000000u);
    EXPECT_EQ(g_packets[0].record, event_record(0xA0000000, 0, 1, "", peer.c_str()));
    EXPECT_EQ(bytes(), stored); // the peer id is filled in the copy only

    // The answer moves the head and sends the next record at once.
    ASSERT_EQ(uac_on_event_sent(), 0);
    std::vector<u8> moved = stored;
    // The first record has 63 bytes, so the head goes from 8 to 71. The answered record stays in
    // the file and nothing but the first 8 bytes changes.
    std::vector<u8> h = head(8 + 63);
    std::copy(h.begin(), h.end(), moved.begin());
    EXPECT_EQ(bytes(), moved);
    ASSERT_EQ(g_packets.size(), 2u);
    EXPECT_EQ(g_packets[1].record, event_record(0xA0000001, 0, 2, "", peer.c_str()));

    // The last answer resets the file; then there is nothing to send.
    ASSERT_EQ(uac_on_event_sent(), 0);
    // With the second answer the head would reach the end of the 134-byte file, and the file is
    // cut back to a bare head instead, which gives the room up to the cap back.
    EXPECT_EQ(bytes(), head(8));
    EXPECT_EQ(g_packets.size(), 2u);
    EXPECT_EQ(uac_send_next_event(), 0);
    EXPECT_EQ(g_packets.size(), 2u);
    EXPECT_EQ(uac_on_event_sent(), -1);
    EXPECT_EQ(bytes(), head(8));

    // Recording after a reset appends behind the head again.
    ASSERT_EQ(uac_record_event(1, 1, nullptr, 0), 0);
    std::vector<u8> want = head(8);
    // The reset does not start the numbering again: this third record follows on with A0000002.
    append(want, event_record(0xA0000002, 1, 1));
    EXPECT_EQ(bytes(), want);
}

TEST_F(Uac, AnEmptyOrFullySentFileQueuesNothing) {
    const struct {
        const char *what;
        std::vector<u8> file;
        std::vector<u8> after;
    } cases[] = {
        {"missing file", {}, head(8)},
        {"head only", head(8), head(8)},
        {"every record sent",
         [] {
             // 71 is also the size of the file, so the head points at its end and nothing is
             // pending, although the answered record is still stored.
             std::vector<u8> b = head(8 + 63);
             append(b, event_record(1, 0, 2));
             return b;
         }(),
         head(8)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file.empty())
            std::remove(file().c_str());
        else
            write(c.file);
        g_packets.clear();
        EXPECT_EQ(uac_send_next_event(), 0);
        EXPECT_TRUE(g_packets.empty());
        EXPECT_EQ(bytes(), c.after);
        // Repeated rounds stay quiet: no empty packets go out.
        EXPECT_EQ(uac_send_next_event(), 0);
        EXPECT_TRUE(g_packets.empty());
    }
}

TEST_F(Uac, DamagedFilesAreStartedAgain) {
    auto with = [](u64 h, std::vector<u8> tail) {
        std::vector<u8> b = head(h);
        append(b, tail);
        return b;
    };
    std::vector<u8> rec = event_record(5, 0, 2);
    std::vector<u8> huge;
    le32(huge, 1);
    le32(huge, 6);
    // 12 + 2000 bytes would fit into the 2100 that follow the head, so only the limit on a
    // record's length can turn this one down.
    le32(huge, 2000); // longer than any record may be
    le32(huge, 9101);
    huge.resize(2100, 0);
    std::vector<u8> tiny;
    // 12 + 2 bytes lie within the 16 present, which gets past the check for fewer than 13. The
    // length 2 is then smaller than the 4 bytes a command takes.
    le32(tiny, 1);
    le32(tiny, 7);
    le32(tiny, 2); // too short to hold its command
    le32(tiny, 0);
    std::vector<u8> bad_version = event_record(8, 0, 2);
    // Offset 16 lies behind four 4-byte fields and is the low byte of the version length. 200
    // reaches past the 63-byte record although the outer length is still right, so the inner
    // length needs a check of its own.
    bad_version[16] = 200; // version length running past the record
    const struct {
        const char *what;
        std::vector<u8> file;
    } cases[] = {
        {"cut in the middle of a record", with(8, std::vector<u8>(rec.begin(), rec.begin() + 40))},
        {"head beyond the end", with(500, rec)},
        {"head inside itself", with(4, rec)},
        {"fewer than 13 bytes after the head", with(8, std::vector<u8>(12, 1))},
        {"record longer than 1024 bytes", with(8, huge)},
        {"record without a command", with(8, tiny)},
        {"version running past the record", with(8, bad_version)},
        {"shorter than a head", std::vector<u8>{1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write(c.file);
        g_packets.clear();
        EXPECT_EQ(uac_send_next_event(), 0);
        EXPECT_TRUE(g_packets.empty());
        EXPECT_EQ(bytes(), head(8));
    }
    // An answer for a damaged file leaves it alone: the next send round resets it.
    write(with(8, std::vector<u8>(rec.begin(), rec.begin() + 40)));
    EXPECT_EQ(uac_on_event_sent(), -1);
    // 48 is the 8-byte head and the 40 bytes that are left of the cut record.
    EXPECT_EQ(bytes().size(), 48u);
}

// No peer id is filled in for a command such as 4242, whose layout may differ. The length field
// covers the command and four bytes of payload, hence 8, and the record's own sequence number, 77,
// still becomes user_value.
TEST_F(Uac, RecordsOfOtherCommandsAreSentAsTheyStand) {
    std::vector<u8> other;
    le32(other, 1);
    le32(other, 77);
    le32(other, 8);
    le32(other, 4242);
    le32(other, 0xDEADBEEF);
    std::vector<u8> file = head(8);
    append(file, other);
    write(file);
    ASSERT_EQ(uac_send_next_event(), 0);
    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].command, UAC_CMD_EVENT);
    EXPECT_EQ(g_packets[0].user_value, 77u);
    EXPECT_EQ(g_packets[0].record, other);
}

TEST_F(Uac, SummaryCarriesIdentityAddressAndConnectionType) {
    // inet_pton leaves the address in network order, so its bytes in memory read 192, 168, 1, 5.
    // The summary carries them in that order, unlike the little-endian integers around them.
    in_addr a{};
    inet_pton(AF_INET, "192.168.1.5", &a);
    kx_set_local_ip(a.s_addr);
    kx_net_set_connection_type(KX_NET_TYPE_CMWAP);
    kx_net_set_state(KX_NET_STATE_CONNECTED);
    ASSERT_EQ(uac_send_summary(), 0);
    // The global network values are put back before the checks on the packet, some of which would
    // end the test at once.
    kx_net_set_state(KX_NET_STATE_IDLE);
    kx_net_set_connection_type(0);
    kx_set_local_ip(0);

    ASSERT_EQ(g_packets.size(), 1u);
    EXPECT_EQ(g_packets[0].command, UAC_CMD_SUMMARY);
    EXPECT_EQ(g_packets[0].user_value, 0xA0000000u);
    std::vector<u8> want;
    le32(want, 1);
    le32(want, 0xA0000000);
    // 52 is nine 4-byte fields and two 8-byte ones. With version and peer id, and without the 12
    // bytes up to the end of the length field, this gives 63.
    le32(want, 52 + 7 + 16 - 12);
    le32(want, 9103);
    le32(want, 7);
    for (char ch : std::string("1.1.2.1"))
        want.push_back(static_cast<u8>(ch));
    le32(want, 16);
    for (char ch : std::string(kSerial) + "V")
        want.push_back(static_cast<u8>(ch));
    le32(want, kNow);
    want.insert(want.end(), {192, 168, 1, 5});
    le32(want, 0x10001);
    le64(want, 0);
    le64(want, 0);
    EXPECT_EQ(g_packets[0].record, want);
    EXPECT_FALSE(fs::exists(file())); // summaries are never stored

    // The next record takes the next sequence number.
    ASSERT_EQ(uac_record_event(1, 1, nullptr, 0), 0);
    std::vector<u8> b = bytes();
    EXPECT_EQ(std::vector<u8>(b.begin() + 8, b.end()), event_record(0xA0000001, 1, 1));
}

TEST_F(Uac, SendingNeedsAReporterAndKeepsThePacketOnAQueueError) {
    ASSERT_EQ(init(), 0);
    const std::vector<u8> stored = bytes();
    g_enqueue_rc = 1025;
    EXPECT_EQ(uac_send_next_event(), 1025); // the sanitizer checks the packet is freed
    EXPECT_EQ(uac_send_summary(), 1025);
    uac_set_reporter(nullptr);
    EXPECT_EQ(uac_send_next_event(), -1);
    EXPECT_EQ(uac_send_summary(), -1);
    // Neither kind of refusal moves the head or drops a record, so the same event can go out on a
    // later round.
    EXPECT_EQ(bytes(), stored);
}

TEST_F(Uac, PathAndPeerIdAccessors) {
    EXPECT_EQ(uac_init(dir_.c_str(), UAC_DIR_MAX + 1), -1);
    EXPECT_EQ(uac_init(nullptr, 3), -1);
    ASSERT_EQ(init(), 0);
    char path[KX_PATH_MAX];
    ASSERT_EQ(uac_get_file_path(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir_ + "\\uac");
    // The path adds four characters to dir_ and the NUL makes five, so this size is one byte short
    // and the next one just enough.
    EXPECT_EQ(uac_get_file_path(path, static_cast<u32>(dir_.size() + 4)), -1); // no room for NUL
    EXPECT_EQ(uac_get_file_path(path, static_cast<u32>(dir_.size() + 5)), 0);
    EXPECT_EQ(uac_get_file_path(nullptr, 300), -1);

    // The peer id fills all 16 bytes and has no terminating NUL, hence the string built with an
    // explicit length and the refusal of a 15-byte buffer.
    char id[16];
    ASSERT_EQ(uac_get_peer_id(id, sizeof id), 0);
    EXPECT_EQ(std::string(id, 16), std::string(kSerial) + "V");
    EXPECT_EQ(uac_get_peer_id(id, 15), -1);
}

TEST_F(Uac, ConcurrentRecordersNeverInterleaveRecords) {
    ASSERT_EQ(init(), 0);
    std::vector<std::thread> threads;
    // Four recorders with twelve records each add 48 to the two start records, which gives the 50
    // sequence numbers expected at the end.
    for (u32 t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (u32 i = 0; i < 12; ++i)
                EXPECT_EQ(uac_record_event(1, t, &i, sizeof i), 0);
        });
    // The engine thread sends and advances meanwhile.
    std::thread sender([] {
        for (int i = 0; i < 10; ++i) {
            size_t before = g_packets.size();
            uac_send_next_event();
            // Only the answer to a record that went out moves the file on, as
            // the reporter does: an answer with nothing sent would drop a
            // record that a recorder appended in between.
            if (g_packets.size() > before) uac_on_event_sent(g_packets.back().user_value);
        }
    });
    for (auto &th : threads)
        th.join();
    sender.join();

    // Whatever is left is a chain of whole records with distinct sequence numbers.
    std::vector<u8> b = bytes();
    ASSERT_GE(b.size(), 8u);
    u64 h = 0;
    std::memcpy(&h, b.data(), 8);
    std::set<u32> seqs;
    // Starts at the head and not at 8, because answered records stay in front of the head until
    // the file is reset.
    size_t at = h;
    while (at < b.size()) {
        ASSERT_LE(at + 12, b.size());
        u32 seq, rest;
        std::memcpy(&seq, &b[at + 4], 4);
        std::memcpy(&rest, &b[at + 8], 4);
        // Each remaining record has the 4 data bytes of a recorder, which gives 55. The two start
        // records have no data and would read 51, but the sender's first two rounds send and
        // answer them, so they lie before the head by now.
        EXPECT_EQ(rest, 40u + 7 + 16 + 4 - 12);
        EXPECT_TRUE(seqs.insert(seq).second);
        at += 12 + rest;
    }
    EXPECT_EQ(at, b.size());
    // Every record was either sent before its answer removed it, or is still
    // in the file: none is lost.
    for (const auto &p : g_packets)
        seqs.insert(p.user_value);
    // A record that was sent more than once, or sent but not answered, turns up again here; the
    // set takes the repeats without counting them twice.
    EXPECT_EQ(seqs.size(), 50u);
    EXPECT_EQ(*seqs.begin(), UAC_FIRST_SEQUENCE);
    EXPECT_EQ(*seqs.rbegin(), UAC_FIRST_SEQUENCE + 49);
}

} // namespace

namespace {

// The sequence number lets a stale answer be told from a fresh one: if it no longer matches the
// record at the head, the call returns 0 and moves nothing. Without it the duplicate's answer
// would drop A0000001 before that record had its own.
TEST_F(Uac, ASecondAnswerForTheSameRecordDoesNotSkipTheNext) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(uac_uninit(), 0); // three records: A0000000..A0000002
    // The timer and an earlier answer both queued the first record.
    ASSERT_EQ(uac_send_next_event(), 0);
    ASSERT_EQ(uac_send_next_event(), 0);
    ASSERT_EQ(g_packets.size(), 2u);
    EXPECT_EQ(g_packets[1].user_value, 0xA0000000u);

    ASSERT_EQ(uac_on_event_sent(g_packets[0].user_value), 0);
    ASSERT_EQ(g_packets.size(), 3u); // the next record went out at once
    EXPECT_EQ(g_packets[2].user_value, 0xA0000001u);
    const std::vector<u8> after_first = bytes();
    ASSERT_EQ(uac_on_event_sent(g_packets[1].user_value), 0); // the duplicate's answer
    EXPECT_EQ(bytes(), after_first);
    EXPECT_EQ(g_packets.size(), 3u);

    ASSERT_EQ(uac_on_event_sent(0xA0000001), 0);
    ASSERT_EQ(uac_on_event_sent(0xA0000002), 0);
    EXPECT_EQ(bytes(), head(8));
    // The first record went out twice, the second and third once each, both sent by the answer to
    // the record before them.
    EXPECT_EQ(g_packets.size(), 4u);
}

} // namespace
