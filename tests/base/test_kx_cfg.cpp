// Settings store: get with a default, set, the file's exact bytes, the tolerant
// loader, refusal of values that would add a line, and saves that replace the
// file as one image.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/kx_cfg.h"
#include "base/kx_mem.h"
#include "test_support.h"

namespace {

// Keeps order and duplicates, so a comparison also checks the sequence of records and that a
// repeated name such as "d" stays twice.
typedef std::vector<std::pair<std::string, std::string>> records;

// Copies each record's texts, so the result stays valid after the records are freed. The list must
// have gone through kx_list_init or a store's init: in a merely zeroed list, head.next is null and
// the loop would follow it.
records list_of(const kx_list &list) {
    records out;
    // The list is a ring and head is its marker, not a record. The walk ends on coming back to
    // head, so an empty list gives an empty vector.
    for (kx_list_node *n = list.head.next; n != &list.head; n = n->next) {
        const kx_cfg_record *rec = static_cast<const kx_cfg_record *>(n->item);
        out.emplace_back(rec->name, rec->value);
    }
    return out;
}

// A program directory of its own; the settings file is "test.cfg" in it.
class CfgTest : public ::testing::Test {
  protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, so TearDown has to cope
    // with a store that was never opened.
    void SetUp() override {
        ASSERT_EQ(kx_list_pool_init(), 0);
        dir_ = make_temp_dir("kx_cfg_");
        ASSERT_FALSE(dir_.empty());
        kx_file_set_program_dir(dir_.c_str());
        file_ = dir_ + "/test.cfg";
    }
    // The store goes first because its uninit may save once more and needs the program directory
    // still set. The directory is removed last, so whatever that save wrote goes with it.
    void TearDown() override {
        if (store_.slab != nullptr) kx_cfg_store_uninit(&store_);
        kx_cfg_uninit();
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir_);
    }
    // An ASSERT in a helper returns from the helper only, and the calling test goes on. The skip
    // flag is set after init and before any load, which is when it matters.
    void open_store(bool skip_long = false) {
        ASSERT_EQ(kx_cfg_store_init(&store_, 16, 1, "test.cfg"), 0);
        store_.skip_long_lines = skip_long ? 1 : 0;
    }
    // file_ is the host path of what the store knows as "test.cfg", so a test can read or change
    // the file without going through the store.
    std::string dir_, file_;
    // Zeroed at the start, so slab stays null in tests that only use the engine's store, and
    // TearDown leaves it alone.
    kx_cfg_store store_{};
};

TEST_F(CfgTest, GetWithDefaultAddsTheRecord) {
    ASSERT_EQ(kx_cfg_init(), 0);
    i32 n = 5;
    EXPECT_EQ(kx_cfg_get_int("system.max_tasks", &n), 0);
    EXPECT_EQ(n, 5);
    n = 7;
    // The argument is the default on the way in and the answer on the way out: 7 goes in and the
    // stored 5 comes back.
    EXPECT_EQ(kx_cfg_get_int("system.max_tasks", &n), 0);
    EXPECT_EQ(n, 5) << "the first default became the setting";

    char value[KX_CFG_TEXT_MAX] = "  spaced default\t";
    // The call that adds the record leaves the buffer with its spaces, while the record is
    // trimmed, so the first and second reads of one name differ.
    EXPECT_EQ(kx_cfg_get_string("ui.title", value), 0);
    EXPECT_STREQ(value, "  spaced default\t") << "the caller's buffer is the answer";
    char again[KX_CFG_TEXT_MAX] = "other";
    EXPECT_EQ(kx_cfg_get_string("ui.title", again), 0);
    EXPECT_STREQ(again, "spaced default") << "stored trimmed";

    i32 flag = 7;
    // Any default other than 0 would be too loose a check with 1, so 7 goes in and must come back
    // as 1. The later default of 0 must not displace it.
    EXPECT_EQ(kx_cfg_get_bool("net.fast", &flag), 0);
    EXPECT_EQ(flag, 1);
    flag = 0;
    EXPECT_EQ(kx_cfg_get_bool("net.fast", &flag), 0);
    EXPECT_EQ(flag, 1);

    // Numbers: leading digits count, other text reads 0; sets replace in place.
    EXPECT_EQ(kx_cfg_set_string("n.text", "12abc"), 0);
    // 99 is neither the default in use nor a possible parse of "12abc", so reading 12 proves the
    // answer came from the record.
    n = 99;
    EXPECT_EQ(kx_cfg_get_int("n.text", &n), 0);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(kx_cfg_set_string("n.text", "abc"), 0);
    EXPECT_EQ(kx_cfg_get_int("n.text", &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(kx_cfg_set_int("n.text", -42), 0);
    EXPECT_EQ(kx_cfg_get_int("n.text", &n), 0);
    EXPECT_EQ(n, -42);
    EXPECT_EQ(kx_cfg_set_bool("net.fast", 0), 0);
    flag = 1;
    EXPECT_EQ(kx_cfg_get_bool("net.fast", &flag), 0);
    EXPECT_EQ(flag, 0);

    // Names are case-sensitive.
    n = 3;
    // With no record under the upper-case name, its own default 3 is added and returned. A lookup
    // that ignored case would answer 5.
    EXPECT_EQ(kx_cfg_get_int("SYSTEM.MAX_TASKS", &n), 0);
    EXPECT_EQ(n, 3);

    EXPECT_EQ(kx_cfg_get_string(nullptr, value), KX_CFG_NULL_NAME);
    EXPECT_EQ(kx_cfg_get_string("x", nullptr), KX_CFG_NULL_VALUE);
    EXPECT_EQ(kx_cfg_set_string(nullptr, "v"), KX_CFG_NULL_NAME);
    EXPECT_EQ(kx_cfg_set_string("x", nullptr), KX_CFG_NULL_VALUE);

    // The engine's store never touches a file.
    EXPECT_EQ(kx_cfg_set_int("brand.new", 1), 0);
    EXPECT_EQ(kx_cfg_save(), 0);
    EXPECT_EQ(kx_cfg_uninit(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "no file was made";
    // The record held 5 before uninit, and its name is still valid, so the -1 shows that a closed
    // store refuses instead of adding the default again.
    EXPECT_EQ(kx_cfg_get_int("system.max_tasks", &n), -1) << "after uninit";
}

TEST_F(CfgTest, TextsAreCutToSixtyThreeBytes) {
    ASSERT_EQ(kx_cfg_init(), 0);
    const std::string seventy(70, 'v'), sixty_three(63, 'v');
    const std::string long_name = std::string(70, 'n');
    EXPECT_EQ(kx_cfg_set_string("long.new", seventy.c_str()), 0);
    char value[KX_CFG_TEXT_MAX];
    EXPECT_EQ(kx_cfg_get_string("long.new", value), 0);
    EXPECT_EQ(std::string(value), sixty_three);
    // The short value between the two long ones makes sure the last read sees a fresh replacement
    // and not the 63 bytes left by the first set.
    EXPECT_EQ(kx_cfg_set_string("long.new", "short"), 0);
    EXPECT_EQ(kx_cfg_set_string("long.new", seventy.c_str()), 0);
    EXPECT_EQ(kx_cfg_get_string("long.new", value), 0);
    EXPECT_EQ(std::string(value), sixty_three) << "replacing an existing value";
    // A name is stored cut, so a lookup by its first 63 bytes finds it.
    EXPECT_EQ(kx_cfg_set_string(long_name.c_str(), "x"), 0);
    EXPECT_EQ(kx_cfg_get_string(long_name.substr(0, 63).c_str(), value), 0);
    EXPECT_STREQ(value, "x");
}

// A name is looked up as it is stored (cut to 63 bytes, trimmed), so reading or
// setting an over-long or spaced name again finds its record instead of adding
// one more on every call.
TEST_F(CfgTest, NamesAreFoundAsTheyAreStored) {
    open_store();
    // 7 + 70 = 77 bytes, which are stored as the first 63: "module." and 56 times 'k'.
    const std::string long_name = "module." + std::string(70, 'k');
    const std::string stored = long_name.substr(0, 63);
    struct Case {
        std::string name;   // as the caller gives it
        std::string stored; // the record's name
    };
    // The last case fixes the order of the two steps. The cut to 63 bytes still counts the leading
    // space and the trim comes after it, so 62 bytes of the name remain; trimming first would
    // leave 63.
    const Case cases[] = {
        {long_name, stored},
        {"  spaced.key\t", "spaced.key"},
        {" " + long_name, stored.substr(0, 62)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(kx_cfg_store_init(&store_, 16, 0, nullptr), 0);
        // The defaults are 10, 11 and 12. A lookup that missed the stored name would add a record
        // each time and answer with the latest default.
        for (int i = 0; i < 3; ++i) {
            i32 n = 10 + i;
            EXPECT_EQ(kx_cfg_store_get_int(&store_, c.name.c_str(), &n), 0) << c.name;
            EXPECT_EQ(n, 10) << c.name << ": the first default stays the setting";
        }
        EXPECT_EQ(kx_cfg_store_set_int(&store_, c.name.c_str(), 42), 0) << c.name;
        EXPECT_EQ(kx_cfg_store_set_int(&store_, c.name.c_str(), 43), 0) << c.name;
        i32 n = 0;
        EXPECT_EQ(kx_cfg_store_get_int(&store_, c.name.c_str(), &n), 0) << c.name;
        EXPECT_EQ(n, 43) << c.name;
        // Three reads and two sets must leave one record, with the number held as decimal text.
        EXPECT_EQ(list_of(store_.list), (records{{c.stored, "43"}})) << c.name;
    }
}

// One record is one line, so a line feed inside a text would turn into a record of its own at the
// next load: "a" set to "x\ny=2" would come back as a=x and y=2. An '=' in a name would move the
// split, with "e=f" set to "1" loading as e and "f=1".
TEST_F(CfgTest, LineBreaksNeverReachTheFile) {
    open_store();
    ASSERT_EQ(kx_cfg_store_set_string(&store_, "a", "1"), 0);
    struct Case {
        const char *name;
        const char *value;
    };
    const Case refused[] = {
        {"a", "x\ny=2"}, {"a", "x\r"}, {"b", "\nb=3"}, {"c\nd", "1"}, {"e=f", "1"}, {"g\r", "1"},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(kx_cfg_store_set_string(&store_, c.name, c.value), INVALID_ARGUMENT) << c.name;
        // A new name read with such a default is not added either.
        if (kx_cfg_store_find(&store_, c.name) != nullptr) continue;
        // Only names without a record get this far; "a" has one, so a read would answer from it
        // and never look at the default. The copy is needed because the getter takes a writable
        // buffer.
        char deflt[KX_CFG_TEXT_MAX];
        snprintf(deflt, sizeof(deflt), "%s", c.value);
        EXPECT_EQ(kx_cfg_store_get_string(&store_, c.name, deflt), INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(std::string(deflt), c.value);
    }
    EXPECT_EQ(list_of(store_.list), (records{{"a", "1"}}));
    EXPECT_EQ(kx_cfg_store_save(&store_), 0);
    EXPECT_EQ(read_host(file_), "a=1\n");
    // '=' inside a value is fine: only the first '=' of a line splits it.
    EXPECT_EQ(kx_cfg_store_set_string(&store_, "url", "http://h/?a=b"), 0);
    // The setter saved the new name, so this load reads it back from the file. "a" appears once
    // afterwards, which shows that a load replaces the list and does not add to it.
    EXPECT_EQ(kx_cfg_store_load(&store_), 0);
    EXPECT_EQ(list_of(store_.list), (records{{"a", "1"}, {"url", "http://h/?a=b"}}));
}

// Loads into a bare list, without a store. The rows show that a line without '=' is dropped, an
// empty name is kept, a repeated name gives two records, and a last line without a line feed still
// counts.
TEST_F(CfgTest, LoaderTable) {
    struct Case {
        std::string file;
        i32 err;
        records want;
    };
    // 2 + 253 characters and the line feed make 256 bytes, which just fit. One more 'v' makes 257,
    // and the load stops there: the record before that line stays in the list, "z" after it is not
    // read.
    const std::string line255 = "k=" + std::string(253, 'v');
    const std::string line256 = "k=" + std::string(254, 'v');
    const Case cases[] = {
        {"a = 1\r\nb=x=y\nnoequals\nc=3", 0, {{"a", "1"}, {"b", "x=y"}}},
        {"a=1\nb=2\n", 0, {{"a", "1"}, {"b", "2"}}},
        {"", 0, {}},
        {"\n\n=v\n", 0, {{"", "v"}}},
        {"\tname\t=\t value \r\n", 0, {{"name", "value"}}},
        {"d=1\nd=2\n", 0, {{"d", "1"}, {"d", "2"}}},
        {"n=" + std::string(70, 'x') + "\n", 0, {{"n", std::string(63, 'x')}}},
        {std::string(64, 'm') + "=1\n", 0, {{std::string(63, 'm'), "1"}}},
        // The line buffer holds 256 bytes with the line feed.
        {line255 + "\nz=9\n", 0, {{"k", std::string(63, 'v')}, {"z", "9"}}},
        {"a=1\n" + line256 + "\nz=9\n", KX_CFG_LINE_TOO_LONG, {{"a", "1"}}},
        // Lines that straddle the 127-byte read chunks.
        {std::string(120, '#') + "\ns=1\n" + std::string(200, '#') + "\nt=2\n",
         0,
         {{"s", "1"}, {"t", "2"}}},
    };
    for (const Case &c : cases) {
        write_host(file_, c.file);
        kx_list list{};
        kx_list_init(&list);
        EXPECT_EQ(kx_cfg_load("test.cfg", &list), c.err) << c.file.substr(0, 40);
        EXPECT_EQ(list_of(list), c.want) << c.file.substr(0, 40);
        void *item = nullptr;
        // The popped records belong to the test, which must free them. The loop ends on an error
        // code as well as on a null item.
        while (kx_list_pop_front(&list, &item) == 0 && item != nullptr)
            kx_free(item);
    }
    kx_list list{};
    kx_list_init(&list);
    EXPECT_EQ(kx_cfg_load("", &list), KX_CFG_EMPTY_PATH);
    EXPECT_EQ(kx_cfg_load(nullptr, &list), KX_CFG_EMPTY_PATH);
}

TEST_F(CfgTest, MissingFileLoadsEmptyAndLongLinesCanBeSkipped) {
    open_store();
    EXPECT_EQ(kx_cfg_store_load(&store_), 0);
    EXPECT_EQ(kx_list_size(&store_.list), 0u);
    EXPECT_TRUE(host_exists(file_)) << "the file is created empty";

    // Two lines are too long, one in its name and one in its value. The strict load stops at the
    // first of them and keeps only "a".
    write_host(file_, "a=1\n" + std::string(600, 'x') + "=long\nb=2\nc=" + std::string(300, 'y') +
                          "\nd=4\n");
    EXPECT_EQ(kx_cfg_store_load(&store_), KX_CFG_LINE_TOO_LONG);
    EXPECT_EQ(list_of(store_.list), (records{{"a", "1"}}));
    const std::string whole = read_host(file_);
    // Memory holds only "a" at this point, so a save while freeing would wipe b, c and d from the
    // file.
    EXPECT_EQ(kx_cfg_store_free(&store_), 0);
    EXPECT_EQ(read_host(file_), whole) << "a failed load is never saved back";
    // With skipping on, both long lines are dropped whole, "c" included, rather than cut to a
    // shorter value, and reading goes on with the line after each.
    open_store(true);
    EXPECT_EQ(kx_cfg_store_load(&store_), 0);
    EXPECT_EQ(list_of(store_.list), (records{{"a", "1"}, {"b", "2"}, {"d", "4"}}));
}

TEST_F(CfgTest, SaveWritesExactBytes) {
    open_store();
    i32 one = 1;
    // The store has no record yet, so this read adds a=1 in memory only. It reaches the file with
    // the next save, which writes the whole list.
    EXPECT_EQ(kx_cfg_store_get_int(&store_, "a", &one), 0);
    EXPECT_FALSE(host_exists(file_)) << "adding through a read does not save";
    EXPECT_EQ(kx_cfg_store_set_int(&store_, "b", 2), 0);
    EXPECT_EQ(read_host(file_), "a=1\nb=2\n") << "a new name saves";
    EXPECT_EQ(kx_cfg_store_set_int(&store_, "a", 5), 0);
    EXPECT_EQ(read_host(file_), "a=1\nb=2\n") << "replacing a value does not save";
    EXPECT_EQ(kx_cfg_store_save(&store_), 0);
    EXPECT_EQ(read_host(file_), "a=5\nb=2\n");
    EXPECT_FALSE(host_exists(file_ + ".tmp"));

    // Many records pass through the write buffer in order.
    std::string expect = "a=5\nb=2\n";
    // Ten records of 67 bytes and thirty of 68, with the 8 bytes before them, make a file of 2718
    // bytes. The letters change from record to record, so a lost or swapped piece shows up.
    for (int i = 0; i < 40; ++i) {
        std::string name = "key." + std::to_string(i), value = std::string(60, 'a' + i % 26);
        ASSERT_EQ(kx_cfg_store_put_string(&store_, name.c_str(), value.c_str(), nullptr), 0);
        expect += name + "=" + value + "\n";
    }
    EXPECT_EQ(kx_cfg_store_save(&store_), 0);
    EXPECT_EQ(read_host(file_), expect);
    EXPECT_EQ(kx_cfg_store_load(&store_), 0);
    // a, b and the 40 keys. A load that added to the list would give 84.
    EXPECT_EQ(kx_list_size(&store_.list), 42u);

    // uninit saves a last time.
    EXPECT_EQ(kx_cfg_store_set_string(&store_, "a", "last"), 0);
    // Replacing the value of "a" did not save, so only the save inside uninit can have put "last"
    // into the file.
    EXPECT_EQ(kx_cfg_store_uninit(&store_), 0);
    EXPECT_EQ(read_host(file_).substr(0, 7), "a=last\n");
}

TEST_F(CfgTest, SaveRefusalsLeaveTheFileAlone) {
    write_host(file_, "old=1\n");
    open_store();
    // The store was opened but not loaded, so it has no records. Writing that out would empty a
    // file that still holds settings.
    EXPECT_EQ(kx_cfg_store_save(&store_), KX_CFG_EMPTY_STORE);
    EXPECT_EQ(read_host(file_), "old=1\n");

    kx_cfg_store no_path{};
    ASSERT_EQ(kx_cfg_store_init(&no_path, 4, 1, nullptr), 0);
    // A new name triggers a save, and the missing path surfaces as the setter's result.
    EXPECT_EQ(kx_cfg_store_set_string(&no_path, "a", "1"), KX_CFG_EMPTY_PATH);
    EXPECT_EQ(kx_cfg_store_load(&no_path), KX_CFG_EMPTY_PATH);
    // With use_file cleared, uninit has no last save to attempt and can return 0 without a path.
    no_path.use_file = 0;
    EXPECT_EQ(kx_cfg_store_uninit(&no_path), 0);
}

TEST_F(CfgTest, SaveReplacesTheFileAsOneImage) {
    write_host(file_, "old=1\nolder=2\nthe_oldest=3\n");
    open_store();
    ASSERT_EQ(kx_cfg_store_load(&store_), 0);
    // A reader that holds the old file keeps seeing it whole: the new image
    // goes to another file and is renamed over, never written in place.
    int old_fd = open(file_.c_str(), O_RDONLY);
    // An open descriptor stays with the old file when another is renamed over its name, so it can
    // show later whether the old bytes were touched.
    ASSERT_GE(old_fd, 0);
    // A stale, longer ".tmp" from an interrupted save must not leak in.
    write_host(file_ + ".tmp", std::string(500, '#') + "\n");
    // Drops the loaded records from memory, so the save made by the next set writes new=9 alone.
    kx_cfg_store_clear(&store_);
    ASSERT_EQ(kx_cfg_store_set_string(&store_, "new", "9"), 0);
    EXPECT_EQ(read_host(file_), "new=9\n");
    EXPECT_FALSE(host_exists(file_ + ".tmp"));
    char buf[64] = {};
    // The old file has 27 bytes and fits the buffer. A failed read counts as length 0 below, since
    // a negative count turned into size_t would be huge.
    ssize_t n = pread(old_fd, buf, sizeof(buf), 0);
    close(old_fd);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "old=1\nolder=2\nthe_oldest=3\n");

    // A save that cannot write its image fails and leaves the file as it was.
    ASSERT_EQ(mkdir((file_ + ".tmp").c_str(), 0755), 0);
    // A directory now has the temporary file's name, so it can't be opened for writing. The file
    // inside keeps it from being removed as an empty directory.
    write_host(file_ + ".tmp/x", "");
    // The record is added before the save fails, so an error from the setter does not mean that
    // the change was undone in memory.
    ASSERT_EQ(kx_cfg_store_set_string(&store_, "newer", "10"), KX_FILE_ERR_ACCESS_DENIED);
    EXPECT_EQ(read_host(file_), "new=9\n");
    EXPECT_EQ(list_of(store_.list), (records{{"new", "9"}, {"newer", "10"}}))
        << "the list in memory keeps the change";
}

// The two values differ in length and letters, so a read that overlapped a write could give a mix
// such as "bbbbaaaa", which matches neither.
TEST_F(CfgTest, EngineStoreWritesNeverOverlapReads) {
    ASSERT_EQ(kx_cfg_init(), 0);
    // Set before the thread starts, because a first read without a record would add the empty
    // default and count as torn.
    ASSERT_EQ(kx_cfg_set_string("system.max_cmwap_range", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
              0);
    std::atomic<bool> torn{false};
    std::thread writer([] {
        for (int i = 0; i < 2000; ++i)
            kx_cfg_set_string("system.max_cmwap_range",
                              i % 2 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "bbbb");
    });
    // A bad value is only noted here. Leaving the test early would destroy a thread that was not
    // joined, which ends the whole program.
    for (int i = 0; i < 2000; ++i) {
        char value[KX_CFG_TEXT_MAX] = "";
        kx_cfg_get_string("system.max_cmwap_range", value);
        std::string v = value;
        if (v != "bbbb" && v != std::string(38, 'a')) torn = true;
    }
    // Must come before TearDown, which closes the store that the thread is writing to.
    writer.join();
    EXPECT_FALSE(torn.load());
}

} // namespace
