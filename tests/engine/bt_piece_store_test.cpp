// The piece store's data file through the file manager: units written to
// their slots and read back, refusals outside the lists, the range file
// saved with each write and read again, and a discarded store gone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/data_buffer.h"
#include "engine/data_receiver.h"
#include "engine/range.h"
#include "peer/bt/bt_tmpfile.h"
#include "tests/engine/file_side_env.h"
#include "tests/test_support.h"

namespace {

class BtPieceStore : public FileSide {};

// The callbacks get this back through their user pointer, so it has to outlive the queued work.
// Codes are kept in order of arrival.
struct done_log {
    std::vector<std::pair<u32, i32>> writes; // unit, code
    std::vector<i32> reads;
    std::string read_bytes;
};

void on_write(bt_tmpfile *, void *user, const range *unit, i32 code) {
    static_cast<done_log *>(user)->writes.push_back({unit->index, code});
}
// Bytes are copied out during the callback and only on code 0, so a failed read leaves read_bytes
// empty.
void on_read(bt_tmpfile *, void *user, range_buffer *request, i32 code) {
    done_log *log = static_cast<done_log *>(user);
    log->reads.push_back(code);
    if (code == 0) log->read_bytes.assign(static_cast<char *>(request->buffer), request->data_len);
}

TEST_F(BtPieceStore, UnitsGoToSlotsComeBackAndSurviveAReload) {
    const u32 U = range_get_data_unit_size();
    const std::string five = random_bytes(U, 1), six = random_bytes(U, 2);
    // Static storage keeps both pointers valid if a failed assertion ends the test with work still
    // queued. It also lets the captureless waits below use the log.
    static bt_tmpfile store;
    static done_log log;
    // The static log keeps its contents when the test runs again in the same process.
    log = done_log{};
    const std::string dir = inside_dir();
    on_engine([&] {
        ASSERT_EQ(bt_tmpfile_init(&store, dir.c_str(), "HASH.tmp", U), 0);
        // Units 5 and 6 become the only ones this store accepts.
        range b{5, 2};
        ASSERT_EQ(bt_tmpfile_add_boundary(&store, &b), 0);
        // Unit 6 goes first so that slot order differs from unit order: 6 lands in slot 0 and 5 in
        // slot 1.
        for (auto [unit, bytes] : {std::pair<u32, const std::string *>{6, &six}, {5, &five}}) {
            u32 size = U;
            void *buf = nullptr;
            ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
            std::memcpy(buf, bytes->data(), U);
            range r{unit, 1};
            ASSERT_EQ(bt_tmpfile_queue_write(&store, &r, &buf, U, size, on_write, &log), 0);
            // A queued write takes the buffer and nulls the caller's pointer.
            EXPECT_EQ(buf, nullptr);
        }
        // A unit that is no boundary unit is refused.
        u32 size = U;
        void *buf = nullptr;
        ASSERT_EQ(data_buffer_alloc(&size, &buf), 0);
        range outside{9, 1};
        EXPECT_EQ(bt_tmpfile_queue_write(&store, &outside, &buf, U, size, on_write, &log), -1);
        // The refused write left the buffer here, so the test frees it.
        data_buffer_free(size, &buf);
    });
    ASSERT_TRUE(wait_engine([] { return log.writes.size() == 2; }));
    EXPECT_EQ(log.writes[0], (std::pair<u32, i32>{6, 0}));
    EXPECT_EQ(log.writes[1], (std::pair<u32, i32>{5, 0}));
    static range_buffer request;
    static std::string room;
    room.assign(U, '\0');
    on_engine([&] {
        EXPECT_EQ(bt_tmpfile_slot_of(&store, 6), 0);
        EXPECT_EQ(bt_tmpfile_slot_of(&store, 5), 1);
        request = range_buffer{{5, 1}, U, U, room.data()};
        ASSERT_EQ(bt_tmpfile_queue_read(&store, &request, on_read, &log), 0);
        // One length is a byte short of a unit. The refusal is immediate, which matters because
        // this request dies with the lambda.
        range_buffer short_one{{6, 1}, U, U - 1, room.data()};
        EXPECT_EQ(bt_tmpfile_queue_read(&store, &short_one, on_read, &log), -1);
    });
    ASSERT_TRUE(wait_engine([] { return log.reads.size() == 1; }));
    EXPECT_EQ(log.reads[0], 0);
    EXPECT_EQ(log.read_bytes, five);
    EXPECT_EQ(request.range.index, 5u) << "the request names the unit again, not the slot";
    // Slot 0 starts the file and slot 1 follows at offset U, so unit 6's bytes precede unit 5's.
    EXPECT_EQ(read_host(host_dir() + "HASH.tmp"), six + five);

    // Closed and loaded again: the same units in the same slots.
    on_engine([&] {
        // With discard unset, close leaves the data file and its .cfg for the load to find.
        bt_tmpfile_close(&store);
        ASSERT_EQ(bt_tmpfile_init(&store, dir.c_str(), "HASH.tmp", U), 0);
        ASSERT_EQ(bt_tmpfile_load(&store), 0);
        EXPECT_EQ(bt_tmpfile_slot_of(&store, 6), 0);
        EXPECT_EQ(bt_tmpfile_slot_of(&store, 5), 1);
        // The flag has to be set before close, which then removes both files. The wait allows for
        // removal finishing later.
        store.discard = 1;
        bt_tmpfile_close(&store);
    });
    ASSERT_TRUE(wait_until([&] {
        return !host_exists(host_dir() + "HASH.tmp") && !host_exists(host_dir() + "HASH.tmp.cfg");
    }, 5000));
}

} // namespace
