// The category tree and its store: the byte layout through the API, the
// handlers' rules, a load of damaged stores, and a kill -9 during flushes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/kx_digest.h"
#include "base/kx_file.h"
#include "base/kx_map.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_api.h"
#include "taskmgr/ovk_ctl.h"
#include "taskmgr/ovk_tree.h"
#include "taskmgr/ovk_tree_store.h"
#include "test_support.h"

namespace {

// Each byte goes through u8 before it is widened: where char is signed, a byte of 0xFF would
// otherwise become 0xFFFFFFFF and overwrite the higher bytes. The bytes 02 01 00 00 give 258.
u32 le32(const std::string &b, size_t at) {
    return (u32)(u8)b[at] | (u32)(u8)b[at + 1] << 8 | (u32)(u8)b[at + 2] << 16 | (u32)(u8)b[at + 3] << 24;
}
u16 le16(const std::string &b, size_t at) {
    return (u16)((u8)b[at] | (u8)b[at + 1] << 8);
}
void put32(std::string *b, u32 v) {
    for (int i = 0; i < 4; i++) b->push_back((char)(v >> (8 * i)));
}

// The test tables fill this by position, so the order of the fields matters. The defaults of data
// and name let a row end after count.
struct rec {
    u16 valid;
    u32 id, parent, prev, next, first, last, count;
    std::string data = {}, name = {};
};

// A record as the store writes it (the CRC is not read back by anyone).
std::string record(const rec &r) {
    std::string b;
    b.push_back((char)r.valid);
    b.push_back(0);
    b += std::string(2, '\0');
    // The length word is left 0, like the CRC before it. The head is 44 bytes: 2 for valid, 2 for
    // the CRC, 4 for the length and nine words of 4, with the data and then the name after it.
    put32(&b, 0);
    for (u32 v : {r.id, r.parent, r.prev, r.next, r.first, r.last, r.count, (u32)r.data.size(),
                  (u32)r.name.size()})
        put32(&b, v);
    return b + r.data + r.name;
}
std::string store_head(u32 counter) {
    // The size is given because the literal starts with a zero byte and would otherwise yield an
    // empty string. With the counter the head is 12 bytes, so the first record starts at offset
    // 12.
    std::string b("\0\0\1\0\0\0\0\0", 8);
    put32(&b, counter);
    return b;
}

// The head fields of the record at off, for layout checks.
rec read_rec(const std::string &b, size_t off) {
    rec r{};
    r.valid = le16(b, off);
    r.id = le32(b, off + 8);
    r.parent = le32(b, off + 12);
    r.prev = le32(b, off + 16);
    r.next = le32(b, off + 20);
    r.first = le32(b, off + 24);
    r.last = le32(b, off + 28);
    r.count = le32(b, off + 32);
    u32 dl = le32(b, off + 36), nl = le32(b, off + 40);
    r.data = b.substr(off + 44, dl);
    r.name = b.substr(off + 44 + dl, nl);
    return r;
}

// The module on its own, without the task-manager thread.
class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("ovk_tree_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
        path_ = dir_ + "/ovk_tree_store.dat";
        ovk_tree_set_store_path(path_.c_str());
    }
    // Some tests have already unloaded the module when they end, so these calls also run on a
    // module that is not loaded. The directory goes last, after the module has let go of its
    // store.
    void TearDown() override {
        ovk_tree_module_unload();
        ovk_tree_module_uninit();
        ovk_tree_set_store_path(nullptr);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    i32 start() {
        i32 err = ovk_tree_module_init();
        return err ? err : ovk_tree_module_load();
    }
    // Drops the tree from memory and reads it back, so whatever a test checks afterwards came from
    // the store. Tests call this without a flush, so pending changes must have been written by the
    // time the module is down.
    void restart() {
        ovk_tree_module_unload();
        ovk_tree_module_uninit();
        ASSERT_EQ(start(), 0);
    }
    u32 make(u32 parent, const std::string &data = "") {
        u32 id = 0;
        EXPECT_EQ(ovk_tree_on_create_node(parent, data.data(), (u32)data.size(), &id), 0);
        return id;
    }
    std::vector<u32> children(u32 id) {
        // n goes in as the room in ids and comes back as the number of children, so this helper
        // serves nodes with at most 64.
        u32 ids[64], n = 64;
        EXPECT_EQ(ovk_tree_on_get_children(id, ids, &n), 0);
        return std::vector<u32>(ids, ids + n);
    }
    std::string name(u32 id) {
        char buf[256] = "";
        ovk_tree_on_get_node_name(id, buf);
        return buf;
    }
    std::string dir_, path_;
};

TEST_F(Tree, MoveUpDeleteAndBuffers) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(make(1), 2u);
    EXPECT_EQ(make(1), 3u);
    EXPECT_EQ(make(1), 4u);
    struct {
        u32 id, steps;
        // The list starts as 2, 3, 4 and each move works on the result of the one before. Moving
        // 2, already first, changes nothing, and moving 3 up by 5 stops at the front.
        std::vector<u32> order;
    } moves[] = {{4, 1, {2, 4, 3}}, {2, 1, {2, 4, 3}}, {3, 5, {3, 2, 4}}, {4, 1, {3, 4, 2}}};
    for (auto &m : moves) {
        EXPECT_EQ(ovk_tree_on_move_node_up(m.id, m.steps), 0);
        EXPECT_EQ(children(1), m.order) << m.id << " up " << m.steps;
    }
    // When the buffer is too small the call fails but still reports the number needed, here 3.
    u32 ids[1], n = 1;
    EXPECT_EQ(ovk_tree_on_get_children(1, ids, &n), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(n, 3u);
    u32 child = make(3);
    EXPECT_EQ(ovk_tree_on_delete_node(3), CHILD_NOT_EMPTY);
    EXPECT_EQ(ovk_tree_on_delete_node(child), 0);
    EXPECT_EQ(ovk_tree_on_delete_node(3), 0);
    EXPECT_EQ(ovk_tree_on_delete_node(3), INVALID_NODE_ID);
    EXPECT_EQ(ovk_tree_on_create_node(99, nullptr, 0, &n), INVALID_PARENT_ID);
    restart();
    EXPECT_EQ(children(1), (std::vector<u32>{4, 2}));
    // The child deleted above had id 5, so the next id is 6 although 3 and 5 are free again, even
    // after a restart.
    EXPECT_EQ(make(1), 6u); // ids are never handed out twice
}

TEST_F(Tree, DataNamesAndSearch) {
    ASSERT_EQ(start(), 0);
    u32 a = make(1, "aaaaaaaa"), b = make(1, "bb"), grand = make(b, "target");
    ovk_tree_node *na = ovk_tree_find(a);
    EXPECT_EQ(ovk_tree_on_set_node_data(a, "0123456789", 10), 0);
    // Going from 8 to 10 bytes sets the size flag. After the flush the second write is 10 bytes
    // again, so the flag has to stay clear.
    EXPECT_TRUE(na->dirty & OVK_TREE_D_SIZE);
    ASSERT_EQ(ovk_tree_flush(), 0);
    EXPECT_EQ(ovk_tree_on_set_node_data(a, "9876543210", 10), 0);
    EXPECT_FALSE(na->dirty & OVK_TREE_D_SIZE);
    char buf[16];
    u32 len = 4;
    EXPECT_EQ(ovk_tree_on_get_node_data(a, buf, &len), NOT_ENOUGH_BUFFER);
    EXPECT_EQ(len, 10u);
    u32 found = 0;
    // The search goes down the whole subtree: target belongs to a grandchild of the root. A search
    // without a hit still succeeds and sets the id to 0.
    EXPECT_EQ(ovk_tree_on_find_node_by_data(1, "target", 6, &found), 0);
    EXPECT_EQ(found, grand);
    EXPECT_EQ(ovk_tree_on_find_node_by_data(1, "none", 4, &found), 0);
    EXPECT_EQ(found, 0u);
    // Renames: longer, same length, shorter (no tail of the old name), none.
    for (const char *n : {"Music", "Films", "TV", "Podcasts and talks", "x"}) {
        EXPECT_EQ(ovk_tree_on_set_node_name(b, n, (u32)strlen(n)), 0);
        EXPECT_EQ(name(b), n);
        ASSERT_EQ(ovk_tree_flush(), 0);
    }
    restart();
    EXPECT_EQ(name(b), "x");
    len = sizeof buf;
    EXPECT_EQ(ovk_tree_on_get_node_data(a, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "9876543210");
    // A null name of length 0 removes the name. The node and the child below it must stay.
    EXPECT_EQ(ovk_tree_on_set_node_name(b, nullptr, 0), 0);
    restart();
    EXPECT_EQ(name(b), "");
    EXPECT_EQ(children(b), std::vector<u32>{grand});
}

TEST_F(Tree, DamagedStoresLoseNoNode) {
    struct {
        const char *what;
        std::vector<rec> recs;
        std::vector<u32> root_children;
        // In the chain case node 2 names 5 as its first child and 5 names 3 as its next, which
        // gives 5, 3. Node 4 claims 2 as its parent but no link leads to it, so it comes last.
        std::vector<u32> children_of_2;
    } cases[] = {
        {"dangling sibling links",
         {{1, 1, 0, 0, 0, 2, 4, 3}, {1, 2, 1, 0, 77, 0, 0, 0}, {1, 3, 1, 88, 4, 0, 0, 0}, {1, 4, 1, 3, 0, 0, 0, 0}},
         {2, 3, 4},
         {}},
        {"missing parent",
         {{1, 1, 0, 0, 0, 2, 2, 1}, {1, 2, 1, 0, 0, 0, 0, 0}, {1, 3, 55, 0, 0, 0, 0, 0}},
         {2, 3},
         {}},
        // Broken at its first node: 3 goes under the root and keeps 4 below it.
        {"cycle",
         {{1, 1, 0, 0, 0, 2, 2, 1}, {1, 2, 1, 0, 0, 0, 0, 0}, {1, 3, 4, 0, 0, 0, 0, 0}, {1, 4, 3, 0, 0, 0, 0, 0}},
         {2, 3},
         {}},
        {"self parent", {{1, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 2, 0, 0, 0, 0, 0}}, {2}, {}},
        {"chain order kept, missed child appended",
         {{1, 1, 0, 0, 0, 2, 2, 1}, {1, 2, 1, 0, 0, 5, 3, 2}, {1, 3, 2, 5, 0, 0, 0, 0}, {1, 4, 2, 0, 0, 0, 0, 0},
          {1, 5, 2, 0, 3, 0, 0, 0}},
         {2},
         {5, 3, 4}},
        {"later record of an id wins",
         {{1, 1, 0, 0, 0, 2, 2, 1}, {1, 2, 1, 0, 0, 0, 0, 0, "", "old"}, {0, 3, 1, 0, 0, 0, 0, 0},
          {1, 2, 1, 0, 0, 0, 0, 0, "", "new"}},
         {2},
         {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is above every id used in the cases.
        std::string bytes = store_head(9);
        for (auto &r : c.recs) bytes += record(r);
        write_host(path_, bytes);
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(children(1), c.root_children);
        if (ovk_tree_find(2)) {
            EXPECT_EQ(children(2), c.children_of_2);
        }
        if (std::string(c.what) == "later record of an id wins") {
            EXPECT_EQ(name(2), "new");
        }
        if (std::string(c.what) == "cycle") {
            EXPECT_EQ(children(3), std::vector<u32>{4});
        }
        u32 live = 0;
        for (auto &r : c.recs) live += r.valid && r.id != 1;
        // The 1 is the root, which live leaves out. In the last case node 2 has two valid records,
        // so live is 2 and one is taken off: 1 + 2 - 1 gives 2 nodes.
        EXPECT_EQ(ovk_tree_node_count(), 1 + live - (std::string(c.what) == "later record of an id wins"));
        // The repaired links reach the store: a second load sees the same tree.
        auto before = children(1);
        restart();
        EXPECT_EQ(children(1), before);
        ovk_tree_module_unload();
        ovk_tree_module_uninit();
        // The file is removed after the module is down, so that nothing of this tree is written
        // into the next case's store.
        unlink(path_.c_str());
    }
}

TEST_F(Tree, StoreThatIsNoStoreIsSetAsideAndAPartialRecordOverwritten) {
    write_host(path_, "garbage!garbage!");
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(read_host(path_ + ".old"), "garbage!garbage!");
    // A fresh store holds the 12-byte head and the 44-byte record of the root.
    EXPECT_EQ(read_host(path_).size(), 56u);
    u32 a = make(1, "d");
    restart();
    // A record cut short at the end (a crash during an append) ends the walk and
    // the next append goes over it.
    std::string bytes = read_host(path_);
    // The full record would take 44 + 10 = 54 bytes. Cutting it at 30 leaves not even a whole
    // record head.
    write_host(path_, bytes + record({1, 9, 1, 0, 0, 0, 0, 0, "0123456789"}).substr(0, 30));
    restart();
    EXPECT_EQ(children(1), std::vector<u32>{a});
    // If this append went behind the leftover bytes, the next walk would end at them and b would
    // be missing after the restart.
    u32 b = make(1);
    restart();
    EXPECT_EQ(children(1), (std::vector<u32>{a, b}));
}

// The 14th flush compares the store with the tree; a store that lost a live
// record is written afresh from the tree, so the node survives a restart.
TEST_F(Tree, FailedCheckRewritesTheStoreFromTheTree) {
    ASSERT_EQ(start(), 0);
    u32 a = make(1, "a"), b = make(1, "b");
    ASSERT_EQ(ovk_tree_flush(), 0);
    // The offset is read after the flush, when b has its place in the file.
    u32 off = ovk_tree_find(b)->store_offset;
    std::string bytes = read_host(path_);
    bytes[off] = 0; // b's record marked deleted behind the tree's back
    write_host(path_, bytes);
    for (int i = 0; i < 14; i++) {
        // The data switches between y and x, so there is a change to save in every round. Node b
        // is left alone, so an ordinary save of a changed node does not bring its record back.
        ASSERT_EQ(ovk_tree_on_set_node_data(a, i % 2 ? "x" : "y", 1), 0);
        ASSERT_EQ(ovk_tree_flush(), 0) << i;
    }
    restart();
    EXPECT_EQ(children(1), (std::vector<u32>{a, b}));
    u32 found = 0;
    EXPECT_EQ(ovk_tree_on_find_node_by_data(1, "b", 1, &found), 0);
    EXPECT_EQ(found, b);
}

TEST_F(Tree, SurvivesKillDuringFlushes) {
    for (int delay_ms : {0, 20, 60, 120}) {
        SCOPED_TRACE(delay_ms);
        unlink(path_.c_str());
        ASSERT_EQ(start(), 0);
        for (int i = 0; i < 20; i++) make(1, "d");
        // The module is down before the fork, so parent and child do not share a loaded tree or an
        // open store. The child starts its own.
        ovk_tree_module_unload();
        ovk_tree_module_uninit();
        // The lengths 1, 16 and 4 differ, so records grow and shrink from round to round.
        const char *names[] = {"a", "bbbbbbbbbbbbbbbb", "cccc"};
        size_t before = read_host(path_).size();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // _exit ends the child without running the test's teardown, which would delete the
            // directory under the parent. A failed start then shows up below as a child that was
            // not ended by a signal.
            if (start() != 0) _exit(3);
            for (u32 round = 0;; round++) {
                for (u32 id = 2; id <= 21; id++) {
                    // The name changes every round: node 2 gets cccc in round 0, a in round 1 and
                    // the long one in round 2.
                    const char *n = names[(round + id) % 3];
                    ovk_tree_on_set_node_name(id, n, (u32)strlen(n));
                    ovk_tree_on_set_node_data(id, n, (u32)strlen(n));
                    // Nodes 5, 10, 15 and 20 also move, so the kill can fall between writes of
                    // sibling links.
                    if (id % 5 == 0) ovk_tree_on_move_node_up(id, 2);
                }
                ovk_tree_flush();
            }
        }
        // Killed at some point while it flushes: once its first writes are seen,
        // after a delay that differs per round.
        bool flushing = wait_until([&] { return read_host(path_).size() > before; });
        usleep(delay_ms * 1000);
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting for the child makes sure it has ended before the parent opens the same store.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_TRUE(flushing);
        ASSERT_EQ(start(), 0);
        auto kids = children(1);
        EXPECT_EQ(kids.size(), 20u);
        // The kill may have kept some moves and lost others, so the order of the children is left
        // open. Sorted, they must be exactly the ids 2 to 21.
        std::vector<u32> sorted = kids;
        std::sort(sorted.begin(), sorted.end());
        for (u32 i = 0; i < sorted.size(); i++) EXPECT_EQ(sorted[i], i + 2);
        for (u32 id = 2; id <= 21; id++) {
            std::string n = name(id);
            // An empty name is allowed because the nodes had none before the child's first flush.
            // A mixture of two names is not.
            EXPECT_TRUE(n.empty() || n == names[0] || n == names[1] || n == names[2]) << id << " " << n;
        }
        ovk_tree_module_unload();
        ovk_tree_module_uninit();
    }
}

// Through ovk_init: the layout of a fresh store, after adding and renaming a node.
class TreeApi : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir("ovk_tree_api_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
    }
    void TearDown() override {
        // Shuts everything down before the settings are put back and the directory is removed, as
        // the test ends with a second ovk_init still in effect.
        ovk_uninit();
        ovk_ctl_set_tick_period(0);
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    int init() { return ovk_init(dir_.c_str(), (u32)dir_.size()); }
    std::string store() { return read_host(dir_ + "/ovk_tree_store.dat"); }
    std::string dir_;
};

TEST_F(TreeApi, ByteLayoutAfterInitAddAndRename) {
    ASSERT_EQ(init(), 0);
    std::string b = store();
    ASSERT_EQ(b.size(), 56u);
    EXPECT_EQ(b.substr(0, 8), std::string("\0\0\1\0\0\0\0\0", 8));
    EXPECT_EQ(le32(b, 8), 1u);
    rec root = read_rec(b, 12);
    EXPECT_EQ(root.valid, 1);
    EXPECT_EQ(root.id, 1u);
    // This word is at offset 4 of the record. It counts 16 bytes plus 4 for a link that is set,
    // plus data and name: node 2 below has a parent and two bytes of data, so 22, though its
    // record takes 46 bytes in the file.
    EXPECT_EQ(le32(b, 16), 16u); // length: no links, no data, no name
    EXPECT_EQ(root.parent | root.prev | root.next | root.first | root.last | root.count, 0u);
    // The CRC of the root runs over 16 bytes, id 1 with its low byte first and zeros after it,
    // starting from 0xFFFF. It is stored at offset 2 of the record, byte 14 of the file.
    u8 words[16] = {1};
    EXPECT_EQ(le16(b, 14), kx_crc16_final(kx_crc16_update(0xFFFF, words, 16)));

    u32 id = 0;
    ASSERT_EQ(ovk_tree_create_node(1, "ab", 2, &id), 0);
    EXPECT_EQ(id, 2u);
    b = store();
    ASSERT_EQ(b.size(), 56u + 46);
    EXPECT_EQ(le32(b, 8), 2u);
    rec n = read_rec(b, 56);
    EXPECT_EQ(n.id, 2u);
    EXPECT_EQ(n.parent, 1u);
    EXPECT_EQ(n.data, "ab");
    EXPECT_EQ(le32(b, 60), 16u + 4 + 2);

    ASSERT_EQ(ovk_tree_set_node_name(2, "xyz", 3), 0);
    EXPECT_STREQ(ovk_tree_get_node_name(2), "xyz");
    // The rename may still be in memory alone, so the store is read after the shutdown.
    ASSERT_EQ(ovk_uninit(), 0);
    b = store();
    // The longer record did not fit in the old place: a new one of 44 + 2 + 3 = 49 bytes follows
    // at offset 102, and the old one at 56 stays as a deleted record.
    ASSERT_EQ(b.size(), 56u + 46 + 49);
    root = read_rec(b, 12);
    EXPECT_EQ(root.first, 2u);
    EXPECT_EQ(root.last, 2u);
    EXPECT_EQ(root.count, 1u);
    EXPECT_EQ(read_rec(b, 56).valid, 0); // the old record of node 2
    n = read_rec(b, 102);
    EXPECT_EQ(n.valid, 1);
    EXPECT_EQ(n.name, "xyz");
    EXPECT_EQ(n.data, "ab");

    ASSERT_EQ(init(), 0);
    EXPECT_STREQ(ovk_tree_get_node_name(2), "xyz");
    ASSERT_EQ(ovk_tree_set_node_name(2, "q", 1), 0);
    EXPECT_STREQ(ovk_tree_get_node_name(2), "q");
    u32 ids[4] = {}, count = 4;
    EXPECT_EQ(ovk_tree_get_children(1, ids, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ovk_tree_find_node_by_data(1, "ab", 2), 2u);
    EXPECT_EQ(ovk_tree_delete_node(1), INVALID_ARGUMENT);
    // The literal is far shorter than 256 bytes, so the length has to be refused before the name
    // is read.
    EXPECT_EQ(ovk_tree_set_node_name(2, "n", 256), INVALID_ARGUMENT);
}

} // namespace
