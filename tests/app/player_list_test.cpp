// The play order: next and previous per mode, the end of a track, adding and
// removing with duplicates, renames, and lists whose files are all missing.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "ui/app/player/player_list.h"

namespace {

// Files that exist, what was opened, the random numbers to hand out.
struct fake_player {
    std::set<std::string> present;
    std::vector<std::string> opened;
    // Handed out from the front, one per draw. Once the queue is empty a draw returns the low
    // bound, so a test that needs another value must queue enough of them.
    std::deque<i32> randoms;
    int stops = 0;
    // The callbacks are lambdas without captures, since they must convert to plain function
    // pointers; their state comes back through ctx. ctx is the address of this object, so the fake
    // has to stay in place while a list uses the table.
    player_io io() {
        player_io io{};
        io.ctx = this;
        io.exists = [](void *c, const char *p) -> i32 { return static_cast<fake_player *>(c)->present.count(p) ? 1 : 0; };
        // Opening succeeds for whatever path is given, even one not in present. The recorded paths
        // show which files the list asked for and in which order.
        io.open = [](void *c, const char *p) -> i32 {
            static_cast<fake_player *>(c)->opened.push_back(p);
            return 0;
        };
        io.random = [](void *c, i32 low, i32 high) -> i32 {
            auto *f = static_cast<fake_player *>(c);
            i32 v = f->randoms.empty() ? low : f->randoms.front();
            if (!f->randoms.empty()) f->randoms.pop_front();
            // A queued value outside the asked range is clamped, not refused: 5 for the range 0 to
            // 2 gives 2. It is used up either way.
            return v < low ? low : v > high ? high : v;
        };
        return io;
    }
    static void stop(void *c) { static_cast<fake_player *>(c)->stops++; }
};

struct PlayerList : ::testing::Test {
    fake_player fp;
    player_list l;
    void SetUp() override {
        player_io io = fp.io();
        player_list_init(&l, &io);
    }
    void TearDown() override { player_list_clear(&l); }
    // With present false the paths are only listed. A path put in present by an earlier call stays
    // there, so it still counts as existing.
    void add(std::initializer_list<const char *> paths, bool present = true) {
        for (const char *p : paths) {
            player_list_add(&l, p);
            if (present) fp.present.insert(p);
        }
    }
};

TEST_F(PlayerList, NextAndPreviousPerMode) {
    EXPECT_EQ(player_list_next_of(&l, 0), -1) << "empty order";
    add({"\\m\\a.mp3", "\\m\\b.mp3", "\\m\\c.mp3", "\\m\\d.mp3"});
    struct row { u32 mode; i32 cur, next, prev; };
    // The order has four rows, so valid positions are 0 to 3. Next from 3 wraps to 0 and previous
    // from 0 wraps to 3, in sequence and repeat-one mode too; those modes differ only when a track
    // ends. Positions -1 and 4 lie outside and give -1 both ways.
    const row rows[] = {
        {PLAYER_MODE_REPEAT_ONE, 0, 1, 3}, {PLAYER_MODE_REPEAT_ONE, 3, 0, 2},
        {PLAYER_MODE_SEQUENCE, 3, 0, 2},   {PLAYER_MODE_LOOP, 1, 2, 0},
        {PLAYER_MODE_LOOP, -1, -1, -1},    {PLAYER_MODE_LOOP, 4, -1, -1},
    };
    for (const auto &r : rows) {
        l.mode = r.mode;
        EXPECT_EQ(player_list_next_of(&l, r.cur), r.next) << r.mode << " " << r.cur;
        EXPECT_EQ(player_list_prev_of(&l, r.cur), r.prev) << r.mode << " " << r.cur;
    }
    l.mode = PLAYER_MODE_RANDOM;
    // One value for each of the two queries. From position 0 the neighbours are 1 and 3, so an
    // answer of 2 can only come from the random draw.
    fp.randoms = {2, 2};
    EXPECT_EQ(player_list_next_of(&l, 0), 2);
    EXPECT_EQ(player_list_prev_of(&l, 0), 2) << "random may pick the same position";

    // Play, next, previous: the indexes move as the buttons do.
    l.mode = PLAYER_MODE_LOOP;
    ASSERT_EQ(player_list_play(&l, 0), 0);
    // Position -1 asks for the track after the current one, here from 0 to 1.
    ASSERT_EQ(player_list_play(&l, -1), 0);
    EXPECT_EQ(l.cur_index, 1);
    EXPECT_EQ(l.prev_index, 0);
    EXPECT_EQ(l.next_index, 2);
    // Going back from 1 gives 0, and the neighbours follow: next is 1, previous wraps to 3. The
    // file is opened again, hence a.mp3 twice in the list below.
    ASSERT_EQ(player_list_play_previous(&l), 0);
    EXPECT_EQ(l.cur_index, 0);
    EXPECT_EQ(l.next_index, 1);
    EXPECT_EQ(l.prev_index, 3);
    EXPECT_EQ(fp.opened, (std::vector<std::string>{"\\m\\a.mp3", "\\m\\b.mp3", "\\m\\a.mp3"}));
}

TEST_F(PlayerList, EndOfTrackPerMode) {
    struct row {
        u32 mode;
        i32 cur;
        i32 want_rc, want_cur, want_stops;
        u32 want_state;
    };
    // Three tracks, at positions 0 to 2. A result of 0 means a track plays on, 1 that the sequence
    // is finished. The stop callback is expected for repeat one, which stays at 1, and at the end
    // of a sequence, but not on a move to another track.
    const row rows[] = {
        {PLAYER_MODE_REPEAT_ONE, 1, 0, 1, 1, PLAYER_STATE_PLAYING},
        {PLAYER_MODE_SEQUENCE, 1, 0, 2, 0, PLAYER_STATE_PLAYING},
        {PLAYER_MODE_SEQUENCE, 2, 1, 2, 1, PLAYER_STATE_STOPPED}, // after the last: stop
        {PLAYER_MODE_LOOP, 2, 0, 0, 0, PLAYER_STATE_PLAYING},     // the first follows
        {PLAYER_MODE_RANDOM, 2, 0, 1, 0, PLAYER_STATE_PLAYING},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        player_list_clear(&l);
        // Assigning a new fake resets the counters and queues but keeps the address of fp, which
        // the callbacks get as ctx.
        fp = fake_player();
        player_io io = fp.io();
        player_list_init(&l, &io);
        add({"\\a.wav", "\\b.wav", "\\c.wav"});
        l.mode = r.mode;
        // Equal values make the random row end at 1 whether starting the track draws a number or
        // not, as long as no more than three are drawn.
        fp.randoms = {1, 1, 1};
        ASSERT_EQ(player_list_play(&l, r.cur), 0);
        EXPECT_EQ(player_list_track_ended(&l, fake_player::stop), r.want_rc);
        EXPECT_EQ(l.cur_index, r.want_cur);
        EXPECT_EQ(fp.stops, r.want_stops);
        EXPECT_EQ(l.state, r.want_state);
    }
    l.state = PLAYER_STATE_PAUSED;
    EXPECT_EQ(player_list_track_ended(&l, fake_player::stop), -1) << "ignored unless playing";
}

TEST_F(PlayerList, AddAndRemoveWithDuplicates) {
    player_entry *a = player_list_add(&l, "\\m\\a.mp3");
    EXPECT_EQ(l.cur_index, 0);
    player_entry *b = player_list_add(&l, "\\m\\b.mp3");
    player_entry *a2 = player_list_add(&l, "\\m\\a.mp3");
    EXPECT_EQ(a, a2) << "one entry for one path";
    EXPECT_EQ(a->occurrences, 2u);
    // The order holds one pointer per row, the entries one per distinct path: a, b, a makes three
    // rows but two entries.
    EXPECT_EQ(l.order.size(), 3u);
    EXPECT_EQ(l.entries.size(), 2u);

    // Removing the row at position 2 (a's second occurrence) while b plays:
    // the entry stays, b stays current.
    l.cur_index = 1;
    // The position goes with the path because the path alone is ambiguous here: a stands at 0 and
    // at 2.
    player_list_remove(&l, "\\m\\a.mp3", 2);
    EXPECT_EQ(a->occurrences, 1u);
    EXPECT_EQ(player_list_find(&l, "\\m\\a.mp3"), a);
    EXPECT_EQ(player_list_at(&l, l.cur_index), b);
    EXPECT_EQ(l.order, (std::vector<player_entry *>{a, b}));

    // Removing the one before the current keeps the same track current.
    player_list_remove(&l, "\\m\\a.mp3", 0);
    // The last occurrence takes the entry with it, so the pointer a is not used from here on. b
    // slides from position 1 to 0 and the current index follows it.
    EXPECT_EQ(player_list_find(&l, "\\m\\a.mp3"), nullptr);
    EXPECT_EQ(l.cur_index, 0);
    EXPECT_EQ(player_list_at(&l, 0), b);

    // Removing the current at position 0 moves to the last; the last entry
    // leaves an empty order.
    player_list_add(&l, "\\m\\c.mp3");
    l.cur_index = 0;
    player_list_remove(&l, "\\m\\b.mp3", 0);
    // Of b and c only c remains, so the last position is 0 as well.
    EXPECT_EQ(l.cur_index, 0);
    player_list_remove(&l, "\\m\\c.mp3", 0);
    EXPECT_EQ(l.cur_index, -1);
    EXPECT_EQ(l.next_index, -1);
    EXPECT_EQ(player_list_play(&l, -1), -1) << "commands on an empty order do nothing";
    // A path that was not listed, on an empty order: the call only has to return.
    player_list_remove(&l, "\\m\\never.mp3", 0);
}

TEST_F(PlayerList, RenameFilesTheEntryUnderItsNewPath) {
    add({"\\m\\old.mp3"});
    EXPECT_EQ(player_list_rename(&l, "\\m\\gone.mp3", "\\m\\x.mp3"), -1);
    ASSERT_EQ(player_list_rename(&l, "\\m\\old.mp3", "\\m\\new.mp3"), 0);
    // The lookup key and the path stored in the entry must change together, or the entry would be
    // found under one name and open another.
    EXPECT_EQ(player_list_find(&l, "\\m\\old.mp3"), nullptr);
    player_entry *e = player_list_find(&l, "\\m\\new.mp3");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->path, "\\m\\new.mp3");
    char title[32];
    player_entry_display_title(e, title, sizeof title);
    EXPECT_STREQ(title, "new");
}

TEST_F(PlayerList, MissingFilesAreSkippedForOnePassOnly) {
    struct row {
        const char *name;
        u32 mode;
        std::vector<const char *> order;
        std::vector<const char *> present;
        i32 want_rc;
        const char *want_opened; // "" when nothing
    };
    // Each case starts at position 1. In the last one b and c are missing and the search wraps to
    // a at 0; the queue holds only ones, so a fresh draw for each skip would keep coming back to
    // b.
    const std::vector<row> rows = {
        {"all missing, loop", PLAYER_MODE_LOOP, {"\\a", "\\b", "\\c"}, {}, -1, ""},
        {"all missing with a duplicate", PLAYER_MODE_LOOP, {"\\a", "\\b", "\\a"}, {}, -1, ""},
        {"all missing, random", PLAYER_MODE_RANDOM, {"\\a", "\\b", "\\a", "\\c"}, {}, -1, ""},
        {"all missing, repeat one", PLAYER_MODE_REPEAT_ONE, {"\\a", "\\a"}, {}, -1, ""},
        {"one left at the end", PLAYER_MODE_LOOP, {"\\a", "\\b", "\\c"}, {"\\c"}, 0, "\\c"},
        {"random skips in sequence to the one left", PLAYER_MODE_RANDOM, {"\\a", "\\b", "\\c"}, {"\\a"}, 0, "\\a"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        player_list_clear(&l);
        fp = fake_player();
        player_io io = fp.io();
        player_list_init(&l, &io);
        for (const char *p : r.order) player_list_add(&l, p);
        for (const char *p : r.present) fp.present.insert(p);
        l.mode = r.mode;
        fp.randoms = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(player_list_play(&l, 1), r.want_rc);
        if (r.want_rc == 0) {
            ASSERT_EQ(fp.opened.size(), 1u);
            EXPECT_EQ(fp.opened[0], r.want_opened);
            EXPECT_EQ(l.state, (u32)PLAYER_STATE_PLAYING);
        } else {
            EXPECT_TRUE(fp.opened.empty());
            EXPECT_EQ(l.state, (u32)PLAYER_STATE_STOPPED);
            // The count goes by entry, not by row: the order a, b, a, c has four rows but gives 3.
            EXPECT_EQ(l.missing_count, l.entries.size()) << "each entry counted once";
            for (auto &kv : l.entries) EXPECT_EQ(kv.second->fresh, 0u);
        }
    }
    // The end of a track whose followers are all missing stops too.
    player_list_clear(&l);
    fp = fake_player();
    player_io io = fp.io();
    player_list_init(&l, &io);
    add({"\\x"});
    add({"\\y", "\\x"}, false);
    fp.present = {"\\x"};
    ASSERT_EQ(player_list_play(&l, 0), 0);
    // The file is there when the track starts and gone when it ends. The result is then -1, unlike
    // the 1 of a sequence that has run out.
    fp.present.clear();
    EXPECT_EQ(player_list_track_ended(&l, fake_player::stop), -1);
    EXPECT_EQ(l.state, (u32)PLAYER_STATE_STOPPED);
}

TEST(PlayerTitle, FileNameWithoutExtensionOrTheTitleField) {
    struct row { const char *path, *title; u32 size; const char *want; };
    // The name starts after the last backslash, or at the beginning without one, and ends at its
    // first dot: song.one.mp3 gives song. A size of 4 leaves room for three characters and the
    // terminator. A title that is set wins over the file name.
    const row rows[] = {
        {"\\My Documents\\music\\song.one.mp3", "", 32, "song"},
        {"noslash.wav", "", 32, "noslash"},
        {"\\d\\abcdefgh.wav", "", 4, "abc"},
        {"\\d\\x.wav", "Title", 32, "Title"},
    };
    for (const auto &r : rows) {
        player_entry e{};
        std::snprintf(e.path, sizeof e.path, "%s", r.path);
        std::snprintf(e.title, sizeof e.title, "%s", r.title);
        char out[64];
        player_entry_display_title(&e, out, r.size);
        EXPECT_STREQ(out, r.want) << r.path;
    }
}

} // namespace
