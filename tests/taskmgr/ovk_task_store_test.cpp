/*
 * Tests the task store file through its public calls, checking the bytes on disk against images
 * built here by separate code. Each test gets a fresh directory and store from the fixture; a Task
 * builds the 80-byte record and its strings, appends them and keeps the offset the store returns,
 * which later calls use to find the record again. The tests cover the head fields, record layout
 * and CRC, in-place updates, rewrites, damage and torn writes, state changes on load, compaction
 * and backups. The last one forks a writer, kills it and compares what loads with what the writer
 * had reported.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/kx_file.h"
#include "base/kx_time.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_task_store.h"
#include "tests/test_support.h"

namespace {

// CRC-16/X-25 bit by bit, independent of the base's table.
u16 crc_x25(const std::string &bytes) {
    // The register starts as all ones and is complemented at the end, so an empty string gives 0.
    // Bytes enter lowest bit first, which is why the shift goes right and the polynomial 0x1021
    // appears bit-reversed as 0x8408.
    u16 crc = 0xFFFF;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0x8408) : (u16)(crc >> 1);
    }
    return (u16)~crc;
}

// The braces make a string of exactly two chars, so zero bytes are kept: 1 gives 01 00. Bits above
// 15 are dropped.
std::string le16(u32 v) {
    return std::string{(char)(v & 0xFF), (char)(v >> 8 & 0xFF)};
}
std::string le32(u32 v) {
    // Low half first: 0x00FFFFFF gives FF FF FF 00.
    return le16(v & 0xFFFF) + le16(v >> 16);
}

// A task of type 0 with its strings, as the task objects hand it over.
struct Task {
    u32 id;
    u32 flags;
    std::string folder, name, address, referer, user;
    // Has no length field in the record; its presence is told by the flag alone, so the flag and
    // the string must be set together.
    std::string cid; // 20 bytes with flag 0x800
    u64 size = 0, downloaded = 0;
    // Where the record's 8-byte head begins in the file. 0 means not stored yet, and append()
    // fills it in.
    u32 offset = 0;

    // Builds the fixed part of the body: id at byte 0, flags at 4, folder and name lengths in one
    // byte each at 8 and 9, then address, referer and user data lengths. The single-byte lengths
    // limit folder and name to 255 bytes here. The result is a snapshot, so call it again after
    // changing a field.
    std::vector<u8> record() const {
        std::string r = le32(id) + le32(flags);
        r += (char)folder.size();
        r += (char)name.size();
        r += le16((u32)address.size()) + le16((u32)referer.size()) + le16(0);
        r += le32((u32)user.size());
        r += std::string(20, '\x11'); // eigenvalue
        r += le32((u32)size) + le32((u32)(size >> 32));
        r += le32((u32)downloaded) + le32((u32)(downloaded >> 32));
        r += std::string(24, '\0');
        // 20 bytes of ids, flags and lengths, 20 of eigenvalue, 16 for the two 64-bit sizes and 24
        // of zeros.
        EXPECT_EQ(r.size(), 80u);
        return std::vector<u8>(r.begin(), r.end());
    }
    // The bytes the CRC and the length in the record's head cover. The strings follow the record
    // without terminators or padding, so their order here must match the store's and only the
    // lengths separate them.
    std::string body() const {
        std::vector<u8> rec = record();
        return std::string(rec.begin(), rec.end()) + folder + name + address + referer + user + cid;
    }
    // The pointers borrow from this Task's strings, so the Task must stay alive and unchanged
    // while the result is in use. The pointers are set even for empty strings; the lengths and
    // flags in the record decide what gets written.
    ovk_store_pieces pieces() const {
        ovk_store_pieces p = {};
        p.folder = folder.c_str();
        p.name = name.c_str();
        p.address = address.c_str();
        p.referer = referer.c_str();
        p.user_data = (const u8 *)user.data();
        p.cid = (const u8 *)cid.data();
        return p;
    }
    // Passes offset in and out: a first call with 0 stores the record and sets it, and a later
    // call finds it set and appends nothing.
    i32 append() {
        std::vector<u8> rec = record();
        ovk_store_pieces p = pieces();
        return ovk_store_append_record(rec.data(), &p, &offset);
    }
};

Task url_task(u32 id, u32 state, const std::string &name) {
    Task t;
    t.id = id;
    // The state sits in bits 4 to 7 of the flags, above the type, so tests change it with the mask
    // 0xF0 and read it back with a shift of 4.
    t.flags = OVK_TASK_TYPE_URL | state << 4 | OVK_STORE_FLAG_NAME_FIXED;
    t.folder = "/dl";
    t.name = name;
    t.address = "http://h.com/" + name;
    return t;
}

// Gives each test its own directory with an initialised store. Opening is left to the test, so
// that a test can first put a prepared file in place.
class TaskStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("ovk_store_");
        ASSERT_FALSE(dir_.empty());
        // Must come before the init, which is given a bare file name; the store then lands in the
        // temporary directory, where file_ points.
        kx_file_set_program_dir(dir_.c_str());
        file_ = dir_ + "/ovk_task_store.dat";
        ASSERT_EQ(ovk_store_init("ovk_task_store.dat"), 0);
    }
    void TearDown() override {
        // The store is shut down before its directory is removed and before the program directory
        // is reset.
        ovk_store_uninit();
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    std::string bytes() const { return read_host(file_); }
    // Every live record of the load, from the start.
    std::vector<ovk_store_entry> load(bool auto_start = false) {
        // The walk keeps its position inside the store between calls, so without the rewind a
        // second load would go on where the first one stopped.
        ovk_store_rewind();
        std::vector<ovk_store_entry> out;
        ovk_store_entry e;
        // Anything but 1 ends the loop, so an error shows up as a shorter list and the tests
        // compare the full list or its size.
        while (ovk_store_next_record(&e, auto_start) == 1)
            out.push_back(e);
        return out;
    }
    static u32 id_of(const ovk_store_entry &e) {
        u32 id;
        // Copied rather than cast, since the record is a byte array and need not be aligned for a
        // u32.
        memcpy(&id, e.record, 4);
        return id;
    }
    std::vector<u32> loaded_ids(bool auto_start = false) {
        std::vector<u32> ids;
        for (const ovk_store_entry &e : load(auto_start))
            ids.push_back(id_of(e));
        return ids;
    }
    // Overwrites bytes of the store file on disk (with the store closed).
    void patch(u64 at, const std::string &b) {
        // Closed first so that the next open has to read the changed file. The replacement has the
        // length of what it covers, which leaves the offsets of the other records valid.
        ovk_store_close_idle(true);
        std::string all = bytes();
        all.replace(at, b.size(), b);
        write_host(file_, all);
    }
    void truncate_to(u64 size) {
        // Cuts the file as a write stopped midway would leave it; the store must be opened again
        // before its view of the size counts.
        ovk_store_close_idle(true);
        std::string all = bytes();
        all.resize(size);
        write_host(file_, all);
    }

    std::string dir_, file_;
};

TEST_F(TaskStore, NewStoreIsTheHeadAndOneSpareByte) {
    ASSERT_EQ(ovk_store_open(), 0);
    std::string b = bytes();
    // The head is 262220 bytes: 76 up to the order count, 4 for the count and 65535 order slots of
    // 4 bytes. The first record starts at 262220 and so takes the place of the spare byte.
    ASSERT_EQ(b.size(), 262221u);
    EXPECT_EQ(b.substr(0, 8), std::string("\0\0\1\0\0\0\0\0", 8));
    EXPECT_EQ(b.find_first_not_of('\0', 4), std::string::npos);
    // Starts at a value a new store can't hold, so a call that returned 0 without writing the id
    // would be noticed.
    u32 last = 99;
    EXPECT_EQ(ovk_store_read_last_id(&last), 0);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(ovk_store_read_order_count(), 0u);
    EXPECT_FALSE(host_exists(file_ + ".tmp"));
    EXPECT_TRUE(load().empty());
}

// The store keeps the cookies of address tasks: others may not read it, be it
// new, left readable by an earlier version, or rewritten by a compaction.
TEST_F(TaskStore, TheStoreIsReadableByItsOwnerAlone) {
    auto mode = [&] {
        struct stat st{};
        // A failed stat gives 0777, which can't pass for the expected 0600.
        return stat(file_.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0777u;
    };
    ASSERT_EQ(ovk_store_open(), 0);
    EXPECT_EQ(0600u, mode());
    Task t = url_task(1, OVK_TASK_PAUSED, "with-cookie");
    t.user = "session=secret";
    ASSERT_EQ(t.append(), 0);
    ovk_store_close_idle(true);
    ASSERT_EQ(0, chmod(file_.c_str(), 0644));
    ASSERT_EQ(1u, loaded_ids().size());
    EXPECT_EQ(0600u, mode()) << "reopening an old store makes it private";
    // Removes the only record, so the compaction below writes a file with no records; its mode
    // must still be private.
    ASSERT_EQ(ovk_store_delete_record(t.offset, t.id), 0);
    ASSERT_EQ(ovk_store_compact(), 0);
    EXPECT_EQ(0600u, mode()) << "the compacted store";
}

TEST_F(TaskStore, AppendedRecordIsByteExact) {
    ASSERT_EQ(ovk_store_open(), 0);
    Task t = url_task(7, OVK_TASK_WAITING, "a.mp3");
    t.flags |= OVK_STORE_FLAG_REFERER | OVK_STORE_FLAG_USER_DATA | OVK_STORE_FLAG_CID;
    t.referer = "http://ref/";
    t.user = "Cookie: k=v";
    t.cid = std::string(20, '\xAB');
    // Wider than 32 bits, so both halves of the size have to land in the right order: 0x23456789
    // first, then 1.
    t.size = 0x123456789ull;
    ASSERT_EQ(t.append(), 0);
    EXPECT_EQ(t.offset, 262220u);
    std::string body = t.body();
    // A stored record is an 8-byte head, made of the live mark 1, the CRC and the body length,
    // followed by the body. The CRC doesn't cover the head, so clearing the mark on a delete
    // leaves it valid.
    std::string want = le16(1) + le16(crc_x25(body)) + le32((u32)body.size()) + body;
    std::string b = bytes();
    ASSERT_EQ(b.size(), 262220u + want.size());
    EXPECT_EQ(b.substr(262220), want);

    // A second append goes behind it; a task with an offset appends nothing.
    Task u = url_task(8, OVK_TASK_WAITING, "b.zip");
    ASSERT_EQ(u.append(), 0);
    EXPECT_EQ(u.offset, 262220u + want.size());
    u32 before = u.offset;
    ASSERT_EQ(u.append(), 0);
    EXPECT_EQ(u.offset, before);
    EXPECT_EQ(bytes().size(), 262220u + want.size() + 8 + u.body().size());

    // The pieces read back.
    std::vector<u8> rec = t.record();
    EXPECT_STREQ(ovk_store_read_path(t.offset, rec.data()), "/dl");
    EXPECT_STREQ(ovk_store_read_name(t.offset, rec.data()), "a.mp3");
    EXPECT_STREQ(ovk_store_read_address(t.offset, rec.data()), "http://h.com/a.mp3");
    EXPECT_STREQ(ovk_store_read_referer(t.offset, rec.data()), "http://ref/");
    EXPECT_EQ(memcmp(ovk_store_read_cid(t.offset, rec.data()), t.cid.data(), 20), 0);
    u8 user[64];
    // Too small on purpose: the call must refuse and report the 11 bytes needed, which lets a
    // caller ask for the size first and then call again.
    u32 len = 4;
    EXPECT_EQ(ovk_store_read_user_data(t.offset, rec.data(), user, &len), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(len, 11u);
    len = sizeof(user);
    ASSERT_EQ(ovk_store_read_user_data(t.offset, rec.data(), user, &len), 0);
    EXPECT_EQ(std::string((char *)user, len), "Cookie: k=v");
    std::vector<u8> urec = u.record();
    // This task has neither the referer nor the user data flag, so the first read gives null and
    // the second its own error code.
    EXPECT_EQ(ovk_store_read_referer(u.offset, urec.data()), nullptr);
    EXPECT_EQ(ovk_store_read_user_data(u.offset, urec.data(), user, &len), INVALID_USER_DATA);
}

TEST_F(TaskStore, HeadFields) {
    ASSERT_EQ(ovk_store_open(), 0);
    ASSERT_EQ(ovk_store_write_last_id(41), 0);
    // The zero in the middle is kept: slots are stored by position and not packed, so 9 is still
    // in slot 2 after the reopen.
    u32 ids[16] = {3, 0, 9};
    ASSERT_EQ(ovk_store_write_running_ids(ids), 0);
    u32 order[3] = {9, 3, 5};
    ASSERT_EQ(ovk_store_write_order(3, order), 0);
    // The count is one more than the 65535 slots in the head; writing it would run into the first
    // record at 262220.
    EXPECT_EQ(ovk_store_write_order(65536, order), INVALID_ARGUMENT);
    std::string b = bytes();
    EXPECT_EQ(b.substr(8, 4), le32(41));
    EXPECT_EQ(b.substr(12, 12), le32(3) + le32(0) + le32(9));
    // The 16 running ids fill bytes 12 to 75, so the order count is at 76 and its ids follow from
    // 80.
    EXPECT_EQ(b.substr(76, 16), le32(3) + le32(9) + le32(3) + le32(5));

    // Shutting down and starting again makes the reads below come from the file and not from
    // values kept in memory.
    ovk_store_uninit();
    ASSERT_EQ(ovk_store_init("ovk_task_store.dat"), 0);
    ASSERT_EQ(ovk_store_open(), 0);
    u32 last = 0;
    ASSERT_EQ(ovk_store_read_last_id(&last), 0);
    EXPECT_EQ(last, 41u);
    const u32 *running = ovk_store_read_running_ids();
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running[2], 9u);
    ASSERT_EQ(ovk_store_read_order_count(), 3u);
    u32 back[3] = {};
    ASSERT_EQ(ovk_store_read_order(back, sizeof(back)), 0);
    EXPECT_EQ(back[0], 9u);
    EXPECT_EQ(back[2], 5u);
}

TEST_F(TaskStore, DamagedHeadIsSetAsideAsOld) {
    // Two kinds of damage: a wrong third byte, and a file far shorter than a head. The explicit
    // lengths keep the zero bytes in the strings.
    for (const std::string &head : {std::string("\0\0\2\0\0\0\0\0", 8), std::string("\0\0\1", 3)}) {
        SCOPED_TRACE(head.size());
        write_host(file_, head + "old records");
        // An .old file from before is already there, and the newly set aside store has to replace
        // it.
        write_host(file_ + ".old", "an older one");
        ASSERT_EQ(ovk_store_open(), 0);
        EXPECT_EQ(read_host(file_ + ".old"), head + "old records");
        EXPECT_EQ(bytes().size(), 262221u);
        EXPECT_EQ(bytes().substr(0, 4), std::string("\0\0\1\0", 4));
        // Each round needs a store that hasn't been opened, as the head is judged on opening.
        ovk_store_uninit();
        ASSERT_EQ(ovk_store_init("ovk_task_store.dat"), 0);
    }
    // With a backup beside it, the backup takes the store's place.
    write_host(file_, std::string("\0\0\2\0\0\0\0\0", 8));
    std::string good(262221, '\0');
    // Byte 2 makes the head start with 00 00 01 00, the same as a new store, and byte 8 makes the
    // last id 5, which shows that the backup was taken and not a fresh store made.
    good[2] = 1;
    good[8] = 5;
    write_host(file_ + ".bak", good);
    ASSERT_EQ(ovk_store_open(), 0);
    u32 last = 0;
    ASSERT_EQ(ovk_store_read_last_id(&last), 0);
    EXPECT_EQ(last, 5u);
    EXPECT_FALSE(host_exists(file_ + ".bak"));
}

TEST_F(TaskStore, InPlaceRewritesKeepTheCrc) {
    ASSERT_EQ(ovk_store_open(), 0);
    Task t = url_task(4, OVK_TASK_RUNNING, "c.rar");
    ASSERT_EQ(t.append(), 0);
    t.downloaded = 123456789;
    // Clears the old state in bits 4 to 7 before setting the new one; without the mask the two
    // states would be mixed by the OR.
    t.flags = (t.flags & ~0xF0u) | OVK_TASK_SUCCESS << 4;
    std::vector<u8> rec = t.record();
    ASSERT_EQ(ovk_store_update_record(t.offset, rec.data()), 0);
    std::string body = t.body();
    // Only the fixed record changes while the strings stay in place, yet the CRC spans both, so it
    // has to be computed again over the whole body.
    EXPECT_EQ(bytes().substr(t.offset), le16(1) + le16(crc_x25(body)) + le32((u32)body.size()) + body);

    // Another id, or a deleted record, is refused.
    Task other = t;
    other.id = 5;
    std::vector<u8> orec = other.record();
    EXPECT_EQ(ovk_store_update_record(t.offset, orec.data()), INVALID_TASK);
    // Offset 100 lies inside the head, where no record can begin, so the call must not write
    // there.
    EXPECT_EQ(ovk_store_update_record(100, rec.data()), INVALID_TASK);
    ASSERT_EQ(ovk_store_delete_record(t.offset, 4), 0);
    // A delete clears the mark and leaves the rest in place, so the offsets of other records don't
    // move. The space is regained by a compaction.
    EXPECT_EQ(bytes().substr(t.offset, 2), std::string("\0\0", 2));
    EXPECT_EQ(ovk_store_update_record(t.offset, rec.data()), INVALID_TASK);
    EXPECT_EQ(ovk_store_delete_record(t.offset, 4), INVALID_TASK);
}

TEST_F(TaskStore, TorrentPiecesAndFileRecords) {
    ASSERT_EQ(ovk_store_open(), 0);
    // Two selected files: index array {2, 5} and two 32-byte file records.
    std::string seed = "/seeds/x.torrent";
    std::string rec = le32(3) + le32((u32)OVK_TASK_TYPE_BT | (u32)OVK_STORE_FLAG_USER_DATA);
    rec += (char)3;
    rec += (char)4;
    // In a torrent task the first of these fields is the number of selected files and the second
    // the length of the seed path; the last is the user data length, here the 2 bytes of "ud".
    rec += le16(2) + le16((u32)seed.size()) + le16(0) + le32(2);
    rec += std::string(60, '\0');
    std::string files(64, '\0');
    files[0] = 2;
    files[32] = 5;
    const u16 index[2] = {2, 5};
    ovk_store_pieces p = {};
    p.folder = "/dl";
    p.name = "show";
    p.address = seed.c_str();
    p.user_data = (const u8 *)"ud";
    p.index_array = index;
    p.file_records = (const u8 *)files.data();
    u32 offset = 0;
    ASSERT_EQ(ovk_store_append_record((const u8 *)rec.data(), &p, &offset), 0);
    // The index array and then the file records come last, behind the user data. Their sizes
    // follow from the file count: 2 * 2 and 2 * 32 bytes.
    std::string body = rec + "/dl" + "show" + seed + "ud" + le16(2) + le16(5) + files;
    EXPECT_EQ(bytes().substr(offset + 8), body);

    const u8 *image = (const u8 *)rec.data();
    EXPECT_STREQ(ovk_store_read_seed_path(offset, image), seed.c_str());
    // The path is passed in as p.address but can only be read back through the seed path call,
    // because the type in the record decides which reader answers.
    EXPECT_EQ(ovk_store_read_address(offset, image), nullptr);
    u16 *arr = ovk_store_read_index_array(offset, image);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], 2);
    EXPECT_EQ(arr[1], 5);
    // The array belongs to the caller, who gives it back with this call.
    ovk_store_free_buffer(arr);

    std::string fr(32, '\x7E');
    // The number is a position among the selected files, not the file's index in the torrent: 1 is
    // the record of file 5. With two files selected, 2 is out of range and reads as null.
    ASSERT_EQ(ovk_store_write_file_record(offset, image, 1, (const u8 *)fr.data()), 0);
    EXPECT_EQ(std::string((const char *)ovk_store_read_file_record(offset, image, 1), 32), fr);
    EXPECT_EQ(ovk_store_read_file_record(offset, image, 2), nullptr);
    body.replace(body.size() - 32, 32, fr);
    // Rewriting one file record also renews the CRC in bytes 2 and 3 of the head, so the task
    // still loads.
    EXPECT_EQ(bytes().substr(offset + 2, 2), le16(crc_x25(body)));
    EXPECT_EQ(loaded_ids(), std::vector<u32>{3});
}

TEST_F(TaskStore, RewriteAppendsTheNewCopyBeforeDeletingTheOld) {
    ASSERT_EQ(ovk_store_open(), 0);
    Task t = url_task(6, OVK_TASK_PAUSED, "old.bin");
    t.flags &= ~(u32)OVK_STORE_FLAG_NAME_FIXED;
    ASSERT_EQ(t.append(), 0);
    u32 first = t.offset;
    std::vector<u8> rec = t.record();
    // Passes the offset and the record in and out: the store moves the offset to the new copy and
    // corrects the name length in byte 9. Both must be used together from here on, since the old
    // offset now names a deleted record.
    ASSERT_EQ(ovk_store_rewrite_with_name(&t.offset, rec.data(), "renamed.bin", 11), 0);
    EXPECT_GT(t.offset, first);
    EXPECT_EQ(rec[9], 11);
    EXPECT_STREQ(ovk_store_read_name(t.offset, rec.data()), "renamed.bin");
    EXPECT_STREQ(ovk_store_read_address(t.offset, rec.data()), "http://h.com/old.bin");
    EXPECT_EQ(bytes().substr(first, 2), std::string("\0\0", 2));

    u8 cid[20];
    memset(cid, 0x5A, sizeof(cid));
    u32 second = t.offset;
    ASSERT_EQ(ovk_store_rewrite_with_cid(&t.offset, rec.data(), cid), 0);
    EXPECT_GT(t.offset, second);
    EXPECT_EQ(memcmp(ovk_store_read_cid(t.offset, rec.data()), cid, 20), 0);
    EXPECT_STREQ(ovk_store_read_name(t.offset, rec.data()), "renamed.bin");
    std::vector<ovk_store_entry> all = load();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].offset, t.offset);

    // A crash after the append and before the delete leaves two live copies:
    // both are intact, the later one holds the new name.
    Task full = url_task(6, OVK_TASK_PAUSED, "full.bin");
    u32 kept = t.offset;
    std::vector<u8> frec = full.record();
    ovk_store_pieces fp = full.pieces();
    // A separate offset starting at 0, so that this append adds a second copy of id 6 instead of
    // being taken for a task already stored.
    u32 appended = 0;
    ASSERT_EQ(ovk_store_append_record(frec.data(), &fp, &appended), 0);
    all = load();
    // The walk doesn't merge copies with the same id. It returns them in file order, and a caller
    // that lets the later one win gets the new name.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].offset, kept);
    EXPECT_EQ(all[1].offset, appended);
}

TEST_F(TaskStore, TornAppendNeverDisplacesTheIntactCopy) {
    ASSERT_EQ(ovk_store_open(), 0);
    Task a = url_task(1, OVK_TASK_PAUSED, "a.bin");
    Task b = url_task(2, OVK_TASK_PAUSED, "b.bin");
    ASSERT_EQ(a.append(), 0);
    ASSERT_EQ(b.append(), 0);
    // A rewrite of b torn by a crash: its new copy got half its bytes.
    Task b2 = url_task(2, OVK_TASK_PAUSED, "b-renamed.bin");
    u32 torn_at = (u32)bytes().size();
    ASSERT_EQ(b2.append(), 0);
    // The body is 122 bytes (80 + 3 + 13 + 26), so the file ends 61 bytes into it, within the
    // fixed record. The head and the id 2 are whole, but the length points past the end of the
    // file.
    truncate_to(torn_at + 8 + b2.body().size() / 2);
    ASSERT_EQ(ovk_store_open(), 0);
    std::vector<ovk_store_entry> all = load();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].offset, b.offset); // the intact copy stays

    // Later appends go at the end of the file, behind the torn bytes, and the
    // walk finds them although the torn head claims the bytes they lie in.
    u32 end = (u32)bytes().size();
    EXPECT_EQ(ovk_store_append_position(), end);
    Task c = url_task(3, OVK_TASK_PAUSED, "c.bin");
    ASSERT_EQ(c.append(), 0);
    EXPECT_EQ(c.offset, end);
    Task d = url_task(4, OVK_TASK_PAUSED, "d.bin");
    ASSERT_EQ(d.append(), 0);
    // The torn head claims 61 bytes beyond the old end, and task c begins there. With the file
    // grown, its length fits again, so the walk must not trust the length alone, or it would skip
    // c.
    EXPECT_EQ(loaded_ids(), (std::vector<u32>{1, 2, 3, 4}));
    for (const ovk_store_entry &e : load())
        if (id_of(e) == 2) {
            EXPECT_EQ(e.offset, b.offset);
        }
}

TEST_F(TaskStore, DamageLosesOnlyTheDamagedRecord) {
    ASSERT_EQ(ovk_store_open(), 0);
    std::vector<Task> tasks;
    for (u32 id = 1; id <= 4; ++id) {
        tasks.push_back(url_task(id, OVK_TASK_PAUSED, "f" + std::to_string(id) + ".bin"));
        ASSERT_EQ(tasks.back().append(), 0);
    }
    // Record 2's length runs far past the file; record 3 is overwritten in
    // its body (its CRC no longer matches, but nothing begins inside it).
    patch(tasks[1].offset + 4, le32(0x00FFFFFF));
    // Body bytes 80 to 82 hold the folder "/dl", so this changes its last letter and the first of
    // the name. The id stays readable and the record is still listed, unlike a torn one with
    // another record starting inside it.
    patch(tasks[2].offset + 8 + 82, "XX");
    ASSERT_EQ(ovk_store_open(), 0);
    EXPECT_EQ(loaded_ids(), (std::vector<u32>{1, 3, 4}));

    // A head made of garbage: the walk goes on at the next intact record.
    patch(tasks[0].offset, std::string(8, '\xEE'));
    ASSERT_EQ(ovk_store_open(), 0);
    // Record 1 is now gone as well, and record 2 still carries its false length, so the walk has
    // to search past both to reach 3.
    EXPECT_EQ(loaded_ids(), (std::vector<u32>{3, 4}));
}

TEST_F(TaskStore, LoadNormalisesStates) {
    ASSERT_EQ(ovk_store_open(), 0);
    // One task per row. Without auto start, running and waiting tasks come back paused; with it,
    // running ones and paused ones from the running list come back waiting and are to be
    // scheduled. Finished tasks and those flagged deleted keep their state.
    struct Case {
        u32 id, state, flags;
        bool auto_start;
        u32 want;
        bool changed, schedule;
    } cases[] = {
        {1, OVK_TASK_RUNNING, 0, false, OVK_TASK_PAUSED, true, false},
        {2, OVK_TASK_WAITING, 0, false, OVK_TASK_PAUSED, true, false},
        {3, OVK_TASK_RUNNING, 0, true, OVK_TASK_WAITING, true, true},
        {4, OVK_TASK_WAITING, 0, true, OVK_TASK_WAITING, false, false},
        {5, OVK_TASK_PAUSED, 0, true, OVK_TASK_WAITING, true, true}, // in the running list
        {6, OVK_TASK_PAUSED, 0, true, OVK_TASK_PAUSED, false, false},
        {7, OVK_TASK_PAUSED, 0, false, OVK_TASK_PAUSED, false, false},
        {8, OVK_TASK_SUCCESS, 0, true, OVK_TASK_SUCCESS, false, false},
        {9, OVK_TASK_RUNNING, OVK_STORE_FLAG_DELETED, false, OVK_TASK_RUNNING, false, false},
    };
    u32 running[16] = {5};
    ASSERT_EQ(ovk_store_write_running_ids(running), 0);
    for (const Case &c : cases) {
        Task t = url_task(c.id, c.state, "n" + std::to_string(c.id));
        // Set on every task to show that loading clears it. Row 4 expects state_changed to be
        // false all the same, so that field speaks of the state alone.
        t.flags |= c.flags | OVK_STORE_FLAG_FULL;
        ASSERT_EQ(t.append(), 0);
    }
    // Both passes read the same file. Row 3 is turned from running to paused in the first and must
    // still be found running in the second, so loading may change only the entries it returns.
    for (bool auto_start : {false, true}) {
        std::vector<ovk_store_entry> all = load(auto_start);
        ASSERT_EQ(all.size(), std::size(cases));
        for (size_t i = 0; i < all.size(); ++i) {
            const Case &c = cases[i];
            // Entries come in the order of the appends, so entry i belongs to row i, but a row is
            // checked only in the pass it was written for.
            if (c.auto_start != auto_start) continue;
            SCOPED_TRACE(c.id);
            u32 flags;
            memcpy(&flags, all[i].record + 4, 4);
            EXPECT_EQ((flags >> 4) & 0xF, c.want);
            EXPECT_EQ(flags & OVK_STORE_FLAG_FULL, 0u);
            EXPECT_EQ(all[i].state_changed, c.changed);
            EXPECT_EQ(all[i].schedule, c.schedule);
        }
    }
}

u32 g_fake_tick = 1000;
u32 fake_tick() {
    return g_fake_tick;
}

TEST_F(TaskStore, FiftyDeletionsMakeACompaction) {
    // Time stands still unless the test moves g_fake_tick, which makes the idle limit exact to the
    // millisecond.
    kx_time_set_tick_source(fake_tick);
    struct Restore {
        // A destructor, because a failing ASSERT returns from the test at once and the fake clock
        // would otherwise stay on for later tests.
        ~Restore() { kx_time_set_tick_source(nullptr); }
    } restore;
    ASSERT_EQ(ovk_store_open(), 0);
    std::vector<Task> tasks;
    for (u32 id = 1; id <= 52; ++id) {
        tasks.push_back(url_task(id, OVK_TASK_PAUSED, "t" + std::to_string(id)));
        ASSERT_EQ(tasks.back().append(), 0);
    }
    u32 order[2] = {51, 52};
    ASSERT_EQ(ovk_store_write_order(2, order), 0);
    for (u32 i = 0; i < 49; ++i)
        ASSERT_EQ(ovk_store_delete_record(tasks[i].offset, tasks[i].id), 0);
    load();
    ovk_store_close_idle(true);
    EXPECT_FALSE(ovk_store_compaction_due()); // 49 deletions
    ASSERT_EQ(ovk_store_delete_record(tasks[49].offset, tasks[49].id), 0);
    load();
    ovk_store_close_idle(true);
    // Due only after the store has been idle for more than 300000 ms.
    g_fake_tick += 300000;
    EXPECT_FALSE(ovk_store_compaction_due());
    g_fake_tick += 1;
    EXPECT_TRUE(ovk_store_compaction_due());

    ASSERT_EQ(ovk_store_compact(), 0);
    std::string b = bytes();
    std::string want_records;
    // Only tasks 51 and 52 are left. Their records must come over byte for byte, packed from
    // 262220 on with no spare byte, so the offsets held in tasks are out of date after this.
    for (u32 i = 50; i < 52; ++i) {
        std::string body = tasks[i].body();
        want_records += le16(1) + le16(crc_x25(body)) + le32((u32)body.size()) + body;
    }
    EXPECT_EQ(b.size(), 262220u + want_records.size());
    EXPECT_EQ(b.substr(262220), want_records);
    EXPECT_EQ(b.substr(76, 12), le32(2) + le32(51) + le32(52));
    EXPECT_FALSE(host_exists(file_ + ".tmp"));
    EXPECT_EQ(loaded_ids(), (std::vector<u32>{51, 52}));
    EXPECT_EQ(ovk_store_append_position(), b.size());
    EXPECT_FALSE(ovk_store_compaction_due());
}

TEST_F(TaskStore, CheckRunsEveryFourteenthCall) {
    ASSERT_EQ(ovk_store_open(), 0);
    Task a = url_task(1, OVK_TASK_PAUSED, "a");
    Task b = url_task(2, OVK_TASK_PAUSED, "b");
    ASSERT_EQ(a.append(), 0);
    ASSERT_EQ(b.append(), 0);
    // Stands in for a caller's task table. The callback is a plain function and captures nothing,
    // so it gets the table through ctx and sees the later change to b_off.
    struct Map {
        u32 a_off, b_off;
    } map = {a.offset, b.offset};
    auto offset_of = [](u32 id, void *ctx) -> u32 {
        Map *m = (Map *)ctx;
        return id == 1 ? m->a_off : id == 2 ? m->b_off : 0;
    };
    for (int i = 0; i < 13; ++i)
        ASSERT_EQ(ovk_store_check(5, offset_of, &map), 0) << i; // wrong count, not looked at
    // The fourteenth call does look: the caller claims 5 tasks while the store holds 2.
    EXPECT_EQ(ovk_store_check(5, offset_of, &map), INVALID_TASK);
    for (int i = 0; i < 13; ++i)
        ovk_store_check(2, offset_of, &map);
    EXPECT_EQ(ovk_store_check(2, offset_of, &map), 0);
    map.b_off = 0;
    for (int i = 0; i < 13; ++i)
        ovk_store_check(2, offset_of, &map);
    // The count fits now, but the caller gives offset 0 for task 2, which gets a different error
    // from a wrong count.
    EXPECT_EQ(ovk_store_check(2, offset_of, &map), INVALID_TASK_ID);
}

TEST_F(TaskStore, RestoredBackupIsWalkedAgain) {
    ASSERT_EQ(ovk_store_open(), 0);
    EXPECT_FALSE(ovk_store_restore_backup()); // no backup
    Task a = url_task(1, OVK_TASK_PAUSED, "a");
    ASSERT_EQ(a.append(), 0);
    ovk_store_close_idle(true);
    std::string with_a = bytes();
    Task b = url_task(2, OVK_TASK_PAUSED, "b");
    // The store was closed above; the append opens it again by itself.
    ASSERT_EQ(b.append(), 0);
    EXPECT_EQ(loaded_ids(), (std::vector<u32>{1, 2}));
    write_host(file_ + ".bak", with_a);
    ASSERT_TRUE(ovk_store_restore_backup());
    EXPECT_EQ(loaded_ids(), std::vector<u32>{1});
    // The append position has to go back with the file. One kept from the longer store would leave
    // a gap behind the restored records.
    EXPECT_EQ(ovk_store_append_position(), with_a.size());
}

// A child appends, renames, updates and deletes records and reports each
// operation once it has returned (a rename or delete also before it begins);
// it is killed at a random instant. The store then loads with every reported
// task, under its reported name, and without any reported deletion; only the
// operation cut short by the kill may have gone either way.
TEST_F(TaskStore, KilledWriterLosesNothingReported) {
    // A fixed seed repeats the delays, though the point the child has reached when it is killed
    // still depends on scheduling.
    std::mt19937 rng(20261217);
    // Carried over the runs: each run reopens what the previous kill left.
    std::map<u32, std::string> expect; // id -> name
    std::set<u32> deleted;
    for (int run = 0; run < 25; ++run) {
        SCOPED_TRACE(run);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            ovk_store_init("ovk_task_store.dat");
            // The child leaves only through _exit, so the fixture's teardown can't run in it and
            // remove the directory the parent is still using. The codes 2 to 7 tell which step
            // failed.
            if (ovk_store_open() != 0) _exit(2);
            if (write(fds[1], "o", 1) != 1) _exit(3); // ready: the kill may come
            std::mt19937 crng(run);
            std::vector<Task> live;
            // Each run starts its ids 1000 higher, run 0 at 1000 and run 1 at 2000, because the
            // tasks of earlier runs stay in the store.
            for (u32 id = 1000 * (run + 1);; ++id) {
                auto report = [&](char op, u32 v, const std::string &name) {
                    // One message is the operation, four bytes of id, a length byte and the name,
                    // sent in a single write. Pipe writes this small are atomic, so a kill can't
                    // leave half a message.
                    std::string msg = std::string(1, op) + le32(v) + (char)name.size() + name;
                    if (write(fds[1], msg.data(), msg.size()) != (ssize_t)msg.size()) _exit(3);
                };
                Task t = url_task(id, OVK_TASK_PAUSED, "n" + std::to_string(id));
                if (t.append() != 0) _exit(4);
                report('c', id, t.name);
                live.push_back(t);
                Task &pick = live[crng() % live.size()];
                switch (crng() % 4) {
                case 0: {
                    std::string name = pick.name + "r";
                    // Announced first, so that the parent knows the new name even if the kill
                    // lands between the rewrite and its report.
                    report('R', pick.id, name);
                    std::vector<u8> rec = pick.record();
                    if (ovk_store_rewrite_with_name(&pick.offset, rec.data(), name.c_str(),
                                                    (u32)name.size()) != 0)
                        _exit(5);
                    pick.name = name;
                    report('r', pick.id, name);
                    break;
                }
                case 1: {
                    // Not reported, since an update changes neither the name nor whether the task
                    // exists. A kill in the middle of it must still leave the task loadable.
                    pick.downloaded += 1000;
                    std::vector<u8> rec = pick.record();
                    if (ovk_store_update_record(pick.offset, rec.data()) != 0) _exit(6);
                    break;
                }
                case 2:
                    report('D', pick.id, "");
                    if (ovk_store_delete_record(pick.offset, pick.id) != 0) _exit(7);
                    report('d', pick.id, "");
                    // Comes last because pick refers into live and no longer names this task after
                    // the erase. The pointer difference is its index.
                    live.erase(live.begin() + (&pick - live.data()));
                    break;
                default: break;
                }
            }
        }
        // The parent must drop its own write end, or the read loop below would never see the end
        // of the pipe once the child is dead.
        close(fds[1]);
        pollfd ready = {fds[0], POLLIN, 0};
        char o = 0;
        bool started = poll(&ready, 1, 5000) == 1 && read(fds[0], &o, 1) == 1;
        if (started) usleep(rng() % 12000);
        // Sent whether or not the child got ready, so that the waitpid can't hang. SIGKILL can't
        // be caught, so the child gets no chance to finish or clean up.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started);
        // A child that ended by itself had a store call or a report fail, and its exit code says
        // which.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
        std::string msgs;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0)
            msgs.append(buf, (size_t)n);
        close(fds[0]);

        char pending = 0; // a rename or delete begun and not reported done
        u32 pending_id = 0;
        std::string pending_name;
        // The 6 bytes are the operation, the id and the length, all needed before the name can be
        // cut out.
        for (size_t i = 0; i + 6 <= msgs.size();) {
            char op = msgs[i];
            u32 id;
            memcpy(&id, msgs.data() + i + 1, 4);
            size_t len = (unsigned char)msgs[i + 5];
            std::string name = msgs.substr(i + 6, len);
            i += 6 + len;
            if (op == 'R' || op == 'D') {
                pending = op;
                pending_id = id;
                pending_name = name;
                continue;
            }
            // The child does one thing at a time, so any later report means the announced
            // operation is over. Only an announcement at the very end stays pending.
            pending = 0;
            if (op == 'd') {
                expect.erase(id);
                deleted.insert(id);
            } else {
                // Serves both a creation and a finished rename; the latest reported name is the
                // one that counts.
                expect[id] = name;
            }
        }
        // Drops what the parent's store remembers from the run before, so the load sees what the
        // child left on disk.
        ovk_store_uninit();
        ASSERT_EQ(ovk_store_init("ovk_task_store.dat"), 0);
        ASSERT_EQ(ovk_store_open(), 0);
        std::map<u32, std::string> loaded; // the later copy of an id wins
        for (const ovk_store_entry &e : load()) {
            const char *name = ovk_store_read_name(e.offset, e.record);
            ASSERT_NE(name, nullptr);
            loaded[id_of(e)] = name;
        }
        // The operation cut short counts as it turned out.
        if (pending == 'D' && !loaded.count(pending_id)) {
            expect.erase(pending_id);
            deleted.insert(pending_id);
        }
        // The new name is accepted only if it is what loaded; otherwise the check below demands
        // the old one, so a third name or a lost task fails.
        if (pending == 'R' && loaded.count(pending_id) && loaded[pending_id] == pending_name)
            expect[pending_id] = pending_name;
        // Goes one way only: a task that was stored but killed before its report is loaded without
        // being expected, and that is allowed.
        for (const auto &[id, name] : expect) {
            ASSERT_TRUE(loaded.count(id)) << "task " << id << " lost";
            EXPECT_EQ(loaded[id], name) << "task " << id;
        }
        for (u32 id : deleted)
            EXPECT_EQ(loaded.count(id), 0u) << "deleted task " << id << " is back";
    }
}

} // namespace
