// The phone services on this machine: storage cards and the default
// download root, the folder list, access points, the opener's rules, the
// chooser, the clipboard, vibration and the completion sound beside the
// music; toasts and message boxes on the null host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "base/kx_codepage.h"
#include "base/kx_file.h"
#include "base/kx_list.h"
#include "platform/connmgr.h"
#include "platform/host/host_audio.h"
#include "platform/host/host_input.h"
#include "platform/host/host_shell.h"
#include "test_support.h"
#include "toolkit/ui_fixture.h"
#include "ui/app/app_notice.h"
#include "ui/app/app_ui_state.h"
#include "ui/app/layout_metrics.h"
#include "ui/app/os_services.h"
#include "ui/toolkit/controls.h"

namespace {

// Runs the phone's services against a temporary directory standing in for the device and against
// scripted shell, input and connection back ends. Tests in the phone fixture set up cards,
// clipboard contents or chooser answers, call a service, then check its output and what the
// scripted shell recorded. The notices fixture adds the user interface on the null host, where a
// test sends keys, moves the clock and pumps events before looking at the windows. Device paths
// use backslashes and GBK, host paths use slashes and UTF-8, and many expectations check the step
// between them. The back ends and roots are process-wide, so each fixture puts them back in
// TearDown.
std::string gbk(const char *utf8) {
    char out[512];
    // Capacity on the way in, length on the way out; the result is built from that length and
    // needs no terminator.
    u32 len = sizeof out;
    EXPECT_EQ(0, kx_utf8_to_gbk(utf8, (u32)std::strlen(utf8), out, &len)) << utf8;
    return std::string(out, len);
}

// Free bytes per host directory under the device root; others read 0.
std::map<std::string, u64> &free_table() {
    static std::map<std::string, u64> t;
    return t;
}
// Function-local static, because fake_free_space is installed as a plain function pointer and has
// no fixture to ask.
std::string &device_root() {
    static std::string root;
    return root;
}
// Turns the host path back into a card name and looks that up; a directory outside the table still
// succeeds, with 0 bytes free.
i32 fake_free_space(const char *host_path, u64 *bytes) {
    std::string p = host_path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Drops the root and the slash after it: with root /tmp/r, "/tmp/r/Storage Card/" gives
    // "Storage Card", and the root itself gives "", the key of the device's own store.
    std::string rel = p.size() > device_root().size() ? p.substr(device_root().size() + 1) : "";
    // find, unlike operator[], adds no entry for a directory that is merely asked about.
    auto it = free_table().find(rel);
    // Free space is read in kilobytes: the table counts megabytes.
    *bytes = it != free_table().end() ? it->second << 20 : 0;
    return 0;
}

// A private device root with the given card directories; the shell stand-in
// scripted.
class phone : public ::testing::Test {
  protected:
    void SetUp() override {
        device_root() = make_temp_dir("brivane_phone_");
        // The root has to exist before it is handed to the file layer; a fatal failure here also
        // keeps the test body from running.
        ASSERT_FALSE(device_root().empty());
        kx_file_set_device_root(device_root().c_str());
        kx_file_set_free_space_fn(fake_free_space);
        kx_list_pool_init();
        host_shell_use(HOST_SHELL_SCRIPTED);
        host_shell_script_clear();
        // The table outlives each test, so sizes from the one before must go.
        free_table().clear();
    }
    void TearDown() override {
        host_shell_set_cards(nullptr);
        host_shell_use(HOST_SHELL_SYSTEM);
        kx_file_set_free_space_fn(nullptr);
        kx_file_set_device_root(nullptr);
        // Removed last, once the file layer no longer points at this directory.
        remove_temp_dir(device_root());
    }
    // The second argument is in megabytes despite its name: fake_free_space shifts it left by 20,
    // so 5 is reported as 5242880 bytes.
    static void card(const std::string &name, u64 free_bytes) {
        std::filesystem::create_directories(device_root() + "/" + name);
        free_table()[name] = free_bytes;
    }
    static std::string root_of() {
        char out[255];
        u32 size = sizeof out;
        // EXPECT rather than ASSERT, since gtest's fatal checks need a function that returns void.
        EXPECT_EQ(0, app_default_download_root(out, &size));
        EXPECT_EQ(std::strlen(out), size);
        return out;
    }
};

TEST_F(phone, default_download_root_table) {
    // 250 characters still make a legal directory name on the usual file systems, so the card can
    // be created and it is the service that passes it over.
    const std::string long_name(250, 'c');
    struct {
        const char *what;
        std::vector<std::pair<std::string, u64>> cards; // "" is the device's own store
        const char *list;                               // BRIVANE_CARDS
        std::string root;
    } cases[] = {
        {"device store only", {{"", 100}}, nullptr, "\\My Documents\\"},
        {"the card with most free space", {{"", 100}, {"Storage Card", 500}}, "Storage Card", "\\Storage Card\\"},
        {"the device store wins", {{"", 900}, {"Storage Card", 500}}, "Storage Card", "\\My Documents\\"},
        {"a tie keeps the first", {{"", 0}, {"A", 500}, {"B", 500}}, "A;B", "\\A\\"},
        {"nothing reports space", {{"", 0}, {"A", 0}}, "A", "\\My Documents\\"},
        {"a missing card ends the walk", {{"", 10}, {"B", 900}}, "Gone;B", "\\My Documents\\"},
        {"an over-long name is passed over", {{"", 10}, {long_name, 900}}, long_name.c_str(), "\\My Documents\\"},
        {"a card in GBK", {{"", 10}, {"存储卡", 900}}, "存储卡", gbk("\\存储卡\\")},
    };
    // In the tie row A and B both have 500 and A, listed first, stays chosen. In the missing-card
    // row B has 900, but the walk ends at "Gone" and the device store wins with 10.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the sizes are reset; directories made by earlier rows stay on disk, so a row that
        // needs a missing card uses a name no row creates.
        free_table().clear();
        for (const auto &[name, bytes] : c.cards) {
            // The device's own store is the root directory, which exists already, so only its size
            // is entered.
            if (name.empty()) free_table()[""] = bytes;
            else card(name, bytes);
        }
        // Null is what TearDown passes to take the list away; a row without cards sets an empty
        // list instead.
        host_shell_set_cards(c.list != nullptr ? c.list : "");
        EXPECT_EQ(c.root, root_of());
    }
    // A buffer without room for the folder name after the root is refused.
    char small[12];
    // Twelve bytes cannot hold even the 14 characters of "\My Documents\"; the call answers 1 and
    // leaves an empty string.
    u32 size = sizeof small;
    EXPECT_EQ(1, app_default_download_root(small, &size));
    EXPECT_STREQ("", small);
}

TEST_F(phone, storage_folder_list_names_each_card) {
    card("Storage Card", 500);
    // "Missing" is never created while "Late" is, so the absence of "Late" from the result shows
    // that the walk ended and did not just skip a name.
    host_shell_set_cards("Storage Card;Missing;Late");
    card("Late", 5);
    kx_list *list = os_storage_folder_list();
    ASSERT_NE(nullptr, list);
    std::vector<std::string> texts;
    // The list is circular around a head node that carries no item, so the loop ends on coming
    // back to the head.
    for (kx_list_node *n = list->head.next; n != &list->head; n = n->next) texts.push_back((const char *)n->item);
    ASSERT_EQ(2u, texts.size()); // the walk stops at the missing card
    const std::string mine = "\\My Documents\\DIDoroziza\\  ", card_text = "\\Storage Card\\DIDoroziza\\  ";
    // Only the prefix is compared, because the sizes after it are not fixed by the test.
    EXPECT_EQ(mine, texts[0].substr(0, mine.size()));
    EXPECT_EQ(card_text, texts[1].substr(0, card_text.size()));
    // Free and total sizes follow, "free/total".
    EXPECT_NE(std::string::npos, texts[1].find('/', card_text.size())) << texts[1];
    // The caller owns the list and hands it back through its matching free function.
    os_storage_folder_list_free(list);
}

TEST_F(phone, free_disk_space_reads_the_volume) {
    card("Storage Card", 5);
    // x.bin does not exist; the answer depends only on the card that the path names. A null path
    // reads as 0.
    EXPECT_EQ(5u << 20, os_free_disk_space("\\Storage Card\\x.bin"));
    EXPECT_EQ(0u, os_free_disk_space(nullptr));
}

TEST_F(phone, access_points_from_the_connection_manager) {
    // Replaces the machine's real connections with a list that the test fills, empty at this
    // point.
    ASSERT_EQ(0, connmgr_use_backend("scripted"));
    kx_list *list = os_network_destinations();
    ASSERT_NE(nullptr, list);
    // With no destinations scripted, the one entry is the system default, found under id -1.
    ASSERT_EQ(1u, kx_list_size(list));
    const os_network_destination *def = os_network_destination_find(-1);
    ASSERT_NE(nullptr, def);
    // Lengths count characters, not bytes, and each name element holds one 16-bit code unit, as
    // the check on its first value shows.
    EXPECT_EQ(4u, def->name_len);
    EXPECT_EQ(0x7CFB, def->name[0]); // 系
    EXPECT_EQ(nullptr, os_network_destination_find(0));

    std::string long_desc(70, 'x');
    connmgr_script_destination a{"cmnet", CONNMGR_GUID_INTERNET, CONNMGR_TYPE_CELLULAR, nullptr, nullptr, 0};
    connmgr_script_destination b{long_desc.c_str(), CONNMGR_GUID_WAP, CONNMGR_TYPE_CELLULAR, nullptr, nullptr, 0};
    // The add call answers the new destination's index, and the same 0 and 1 are the ids looked up
    // below.
    ASSERT_EQ(0, connmgr_script_add(&a));
    ASSERT_EQ(1, connmgr_script_add(&b));
    // The cached list stays until rebuilt.
    EXPECT_EQ(nullptr, os_network_destination_find(1));
    list = os_network_destinations();
    // The default entry plus the two scripted ones.
    ASSERT_EQ(3u, kx_list_size(list));
    const os_network_destination *first = os_network_destination_find(0);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(5u, first->name_len);
    EXPECT_EQ('c', first->name[0]);
    const os_network_destination *second = os_network_destination_find(1);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(64u, second->name_len); // 70 characters shortened to 64
    os_network_destinations_free();
    // The next lookup builds the list again.
    EXPECT_NE(nullptr, os_network_destination_find(1));
    os_network_destinations_free();
    // The back end is process-wide and TearDown does not reset it, so the test does so itself.
    connmgr_use_backend("host");
}

TEST_F(phone, torrent_chooser_gives_a_path_inside_the_phone) {
    // Called only for the directory it makes; the free space plays no part here.
    card("torrents", 1);
    write_host(device_root() + "/torrents/a.torrent", "d4:infoe");
    // The chooser answers with a host path, which the service must turn into a device path: the
    // root is cut off and slashes become backslashes.
    host_shell_script_choose(1, (device_root() + "/torrents/a.torrent").c_str());
    char out[256] = "unchanged";
    u32 size = sizeof out;
    EXPECT_EQ(1, os_choose_torrent_file(out, &size));
    EXPECT_STREQ("\\torrents\\a.torrent", out);
    EXPECT_EQ(std::strlen(out), size);
    EXPECT_EQ("*.torrent", host_shell_script_seen()->pattern);
    EXPECT_EQ(device_root() + "/", host_shell_script_seen()->start_dir);

    // Cancelled, or a file that cannot be read: 0 and the output as it was.
    std::strcpy(out, "unchanged");
    // The size is both input and output and now holds the last path's length, so the capacity is
    // set again.
    size = sizeof out;
    host_shell_script_choose(0, nullptr);
    EXPECT_EQ(0, os_choose_torrent_file(out, &size));
    // This path starts with the same characters as the root but lies beside it, not inside it, and
    // no such file exists.
    host_shell_script_choose(1, (device_root() + "-elsewhere/missing.torrent").c_str());
    EXPECT_EQ(0, os_choose_torrent_file(out, &size));
    EXPECT_STREQ("unchanged", out);
}

TEST_F(phone, clipboard_text_and_vibration) {
    // The clipboard holds UTF-8, while the service hands out GBK with its length in size.
    host_shell_script_clipboard("链接 http://127.0.0.1/a");
    char out[64];
    u32 size = sizeof out;
    os_clipboard_get_text(out, &size);
    EXPECT_EQ(gbk("链接 http://127.0.0.1/a"), out);
    EXPECT_EQ(std::strlen(out), size);
    // An image only: no text.
    host_shell_script_clipboard(nullptr);
    // After the first call size holds the text's length, not the buffer's capacity.
    size = sizeof out;
    os_clipboard_get_text(out, &size);
    EXPECT_STREQ("", out);
    EXPECT_EQ(0u, size);
    // Text that does not fit is not cut: the output stays empty.
    host_shell_script_clipboard("0123456789abcdef");
    // Sixteen characters against eight bytes.
    char tiny[8];
    size = sizeof tiny;
    os_clipboard_get_text(tiny, &size);
    EXPECT_STREQ("", tiny);

    // Compared with a count taken beforehand, so vibrations from earlier tests do not matter.
    u32 before = host_shell_vibrations();
    os_vibrate();
    EXPECT_EQ(before + 1, host_shell_vibrations());
    EXPECT_EQ(500u, host_shell_last_vibration_ms());
}

TEST_F(phone, opener_takes_only_absolute_paths_and_web_addresses) {
    card("My Documents", 1);
    write_host(device_root() + "/My Documents/a.mp3", "x");
    const std::string host_mp3 = device_root() + "/My Documents/a.mp3";
    // 14 + 250 + 4 = 268 characters.
    const std::string too_long = "\\My Documents\\" + std::string(250, 'n') + ".mp3";
    struct {
        std::string target;
        i32 result;
        std::string opened; // "" : nothing handed to the opener
    } cases[] = {
        {"http://127.0.0.1/a.mp3", 0, "http://127.0.0.1/a.mp3"},
        {"HTTPS://127.0.0.1/p?q=1", 0, "HTTPS://127.0.0.1/p?q=1"},
        {"\\My Documents\\a.mp3", 0, host_mp3},
        {"\\My Documents\\missing.mp3", 1, ""},
        {"My Documents\\a.mp3", 1, ""},      // relative
        {"ftp://127.0.0.1/a", 1, ""},        // another scheme
        {"file:///etc/passwd", 1, ""},
        {"--help", 1, ""},                   // never an option of the opener
        {"http://127.0.0.1/a b", 1, ""},     // a blank would be a second word to some handlers
        {"http://127.0.0.1/\n", 1, ""},
        {too_long, 1, ""},                   // refused, never cut
        {"", 1, ""},
    };
    for (const auto &c : cases) {
        // Emptied for each row, so anything recorded as opened belongs to the current target.
        host_shell_script_clear();
        EXPECT_EQ(c.result, os_open_with_shell(c.target.c_str())) << c.target;
        const auto &opened = host_shell_script_seen()->opened;
        if (c.opened.empty()) {
            EXPECT_TRUE(opened.empty()) << c.target;
        } else {
            // Fatal, because the next line indexes the first element. Web addresses arrive
            // unchanged, even with "HTTPS" in capitals, while a device path arrives as its host
            // path.
            ASSERT_EQ(1u, opened.size()) << c.target;
            EXPECT_EQ(c.opened, opened[0]);
        }
    }
    host_shell_script_clear();
    EXPECT_EQ(1, os_open_with_shell(nullptr));
    // No portal address is built in: the setting is empty by default.
    EXPECT_EQ(1, os_open_portal_site());
    EXPECT_TRUE(host_shell_script_seen()->opened.empty());

    // The extension is judged without regard to case and only on the last part of the path, with
    // any query removed: "x.exe?y=1" is software, "x?f=a.exe" and "\a.exe\readme" are not.
    struct {
        const char *target;
        i32 software;
    } kinds[] = {{"\\a\\setup.exe", 1}, {"\\a\\run.SH", 1}, {"\\a\\game.jar", 1}, {"http://h/x.exe?y=1", 1},
                 {"\\a\\song.mp3", 0},  {"\\a.exe\\readme", 0}, {"http://h/x?f=a.exe", 0}, {"\\a\\noext", 0}};
    for (const auto &k : kinds) EXPECT_EQ(k.software, os_is_software_file(k.target)) << k.target;
}

// The system opener against stand-in xdg-open programs on PATH: the target
// arrives as one argument, and a failure the opener reports, or a missing
// opener, is a failure of the call.
TEST(system_opener, reports_what_the_opener_reports) {
    std::string dir = make_temp_dir("brivane_opener_");
    ASSERT_FALSE(dir.empty());
    const char *old_path = std::getenv("PATH");
    // Copied into a string, because setenv may invalidate the pointer that getenv gave.
    std::string saved = old_path != nullptr ? old_path : "";
    host_shell_use(HOST_SHELL_SYSTEM);
    struct row {
        const char *exit_code; // null: no opener on PATH
        i32 result;
    } rows[] = {{"0", 0}, {"3", 1}, {"4", 1}, {nullptr, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.exit_code != nullptr ? r.exit_code : "none");
        std::string bin = dir + "/bin-" + (r.exit_code != nullptr ? r.exit_code : "none");
        std::filesystem::create_directories(bin);
        if (r.exit_code != nullptr) {
            // The script records its argument count and first argument beside itself, then exits
            // with the row's code. It relies on shell built-ins only, since PATH will hold nothing
            // but this directory.
            write_host(bin + "/xdg-open", std::string("#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.seen\"\nexit ") +
                                              r.exit_code + "\n");
            chmod((bin + "/xdg-open").c_str(), 0755);
        }
        setenv("PATH", bin.c_str(), 1); // the stand-in only, or no opener at all
        EXPECT_EQ(r.result, host_shell_open("/tmp/a b.pdf"));
        // A count of 1 shows that the blank in the file name did not split the target. Reading the
        // record at once also relies on the call having waited for the opener.
        if (r.exit_code != nullptr) EXPECT_EQ("1|/tmp/a b.pdf", read_host(bin + "/xdg-open.seen"));
    }
    setenv("PATH", saved.c_str(), 1);
    remove_temp_dir(dir);
}

// The opener's question, toasts and message boxes on the null host.
class notices : public ui_fixture {
  protected:
    std::string root;
    void SetUp() override {
        ui_fixture::SetUp();
        gfx_size screen{240, 320};
        app_size_config(&screen);
        // Sizes and layout both follow the same 240 by 320 screen, set before any notice is
        // created.
        layout_metrics_select(&screen);
        root = make_temp_dir("brivane_notice_");
        kx_file_set_device_root(root.c_str());
        host_shell_use(HOST_SHELL_SCRIPTED);
        host_shell_script_clear();
    }
    void TearDown() override {
        host_shell_use(HOST_SHELL_SYSTEM);
        kx_file_set_device_root(nullptr);
        remove_temp_dir(root);
        ui_fixture::TearDown();
    }
    // Returns the first visible window with the tag that toasts and message boxes share, or null
    // when neither is showing; a hidden one counts as closed.
    static window *top_notice() {
        window_manager *wm = ui_app_get()->wm;
        for (window *w : wm->windows)
            if (w->w.tag == 0x4e4f && widget_is_visible(&w->w)) return w;
        return nullptr;
    }
    // A static counter, since the box handlers are plain functions without access to the fixture.
    // It keeps its value between tests, so each use starts by setting it to 0.
    static i32 &answers() {
        static i32 n = 0;
        return n;
    }
    static void on_ok(window *box) {
        // OK adds 1 and cancel adds 100, so one number tells which handler ran and how often: 100
        // is a single cancel, 101 would be one of each.
        answers() += 1;
        message_box_close(box);
    }
    static void on_cancel(window *box) {
        answers() += 100;
        message_box_close(box);
    }
};

// The Windows virtual key codes; F1 and F2 stand for the left and right soft keys.
enum : u32 { VK_F1 = 0x70, VK_F2 = 0x71, VK_RETURN = 0x0D };

TEST_F(notices, toast_closes_after_its_time_or_on_the_left_key) {
    // A toast without text is refused with -1.
    EXPECT_EQ(-1, toast_show(nullptr, 0));
    ASSERT_EQ(0, toast_show("saved", 5));
    pump();
    ASSERT_NE(nullptr, top_notice());
    // Time moves only by these calls: 100 ms before the limit the toast is still up, and 200 ms
    // more take it 100 ms past the limit.
    host_null_advance(TOAST_CLOSE_MS - 100);
    pump();
    EXPECT_NE(nullptr, top_notice());
    host_null_advance(200);
    pump();
    EXPECT_EQ(nullptr, top_notice());

    ASSERT_EQ(0, toast_show("again", 5));
    pump();
    ASSERT_NE(nullptr, top_notice());
    key(VK_F1);
    EXPECT_EQ(nullptr, top_notice());
    ASSERT_EQ(0, toast_show("enter", 5));
    pump();
    // Return closes a toast just as the left key does.
    key(VK_RETURN);
    EXPECT_EQ(nullptr, top_notice());
}

TEST_F(notices, message_box_keys_call_their_handlers) {
    answers() = 0;
    ASSERT_NE(nullptr, message_box_show("sure?", 5, on_ok, on_cancel));
    pump();
    key(VK_F2);
    EXPECT_EQ(100, answers());
    EXPECT_EQ(nullptr, top_notice());

    answers() = 0;
    window *box = message_box_show("sure?", 5, on_ok, nullptr);
    ASSERT_NE(nullptr, box);
    // Tag 2 is the cancel button's.
    EXPECT_EQ(nullptr, widget_find_child(&box->w, 2)); // no cancel button without a handler
    pump();
    key(VK_F2); // without effect
    EXPECT_NE(nullptr, top_notice());
    // Return acts as OK: the counter reads 1, which also shows that the F2 before it called
    // nothing.
    key(VK_RETURN);
    EXPECT_EQ(1, answers());
    EXPECT_EQ(nullptr, top_notice());
}

TEST_F(notices, software_file_opens_only_after_yes) {
    std::filesystem::create_directories(root + "/dl");
    write_host(root + "/dl/setup.exe", "MZ");
    // 0 here means that the question was put, not that the file was opened; the opener's record
    // stays empty until the answer.
    EXPECT_EQ(0, os_open_with_shell("\\dl\\setup.exe"));
    pump();
    EXPECT_TRUE(host_shell_script_seen()->opened.empty());
    ASSERT_NE(nullptr, top_notice());
    key(VK_F2); // no
    EXPECT_TRUE(host_shell_script_seen()->opened.empty());
    EXPECT_EQ(nullptr, top_notice());

    // Asking again after a no brings the question back, so the refusal is not remembered.
    EXPECT_EQ(0, os_open_with_shell("\\dl\\setup.exe"));
    pump();
    key(VK_F1); // yes
    ASSERT_EQ(1u, host_shell_script_seen()->opened.size());
    EXPECT_EQ(root + "/dl/setup.exe", host_shell_script_seen()->opened[0]);
}

// The completion sound plays on its own channel: the music goes on.
TEST(completion_sound, plays_beside_the_music) {
    // The final 0 keeps an audio driver already set in the environment; the dummy one is only the
    // default.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("BRIVANE_HOME", BRIVANE_BUILD_DIR, 1);
    // The program directory and BRIVANE_HOME are both set before ce_paths_init, so the paths are
    // worked out from the build directory.
    kx_file_set_program_dir(BRIVANE_BUILD_DIR);
    ASSERT_EQ(0, ce_paths_init());
    char why[128];
    ASSERT_EQ(0, host_audio_open(why, sizeof why)) << why;
    const std::string wav = std::string(BRIVANE_BUILD_DIR) + "/resource/audios/download-complete.wav";
    int fd = open(wav.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Identifies the playback just started; finding the same number after the sound shows that the
    // music was neither replaced nor restarted.
    u32 serial = 0;
    ASSERT_EQ(0, host_audio_play_fd(fd, &serial, why, sizeof why)) << why;
    ASSERT_EQ(HOST_AUDIO_PLAYING, host_audio_state());

    os_play_completion_sound(nullptr);
    EXPECT_EQ(1, host_audio_sound_playing());
    EXPECT_EQ(HOST_AUDIO_PLAYING, host_audio_state());
    EXPECT_EQ(serial, host_audio_serial());
    // A path too long for the phone is refused, not cut.
    EXPECT_EQ(1, os_play_wav(("\\" + std::string(300, 'w') + ".wav").c_str()));

    // The services let go of their sound before the audio device underneath is closed.
    os_services_uninit();
    host_audio_stop();
    host_audio_close();
    ce_paths_free();
    kx_file_set_program_dir(nullptr);
    unsetenv("BRIVANE_HOME");
}

} // namespace

namespace {

TEST_F(notices, dialog_handlers_free_what_the_dialog_owns) {
    window *dlg = make_window(7, rect(0, 22, 240, 320));
    // Two rows whose first child keeps a text, as the new-task dialog's do.
    widget *rows[2];
    for (u32 tag : {1u, 2u}) {
        // Rows are 36 high and start at 40 times the tag: row 1 covers 40 to 76, row 2 covers 80
        // to 116.
        rows[tag - 1] = make_child(tag, &dlg->w, rect(0, (i32)tag * 40, 240, (i32)tag * 40 + 36));
        widget *box = make_child(10 + tag, rows[tag - 1], rect(4, 2, 200, 30));
        widget_set_focusable(box, 1);
        // The text is a copy owned through user_data; nothing in the test frees it, so the
        // dialog's destroy handler has to.
        box->user_data = ui_text_copy("kept text");
        ui_event_connect(rows[tag - 1], UI_EV_FOCUS_IN, nullptr, os_on_row_focus_forward, 0);
    }
    widget *search = make_child(5, &dlg->w, rect(0, 100, 100, 120));
    search->user_data = ui_text_copy("search words");
    // This text sits on a direct child of the dialog rather than inside a row, so the widget gets
    // a destroy handler of its own.
    ui_event_connect(search, UI_EV_DESTROY, nullptr, os_on_destroy_free_user_data, 0);
    ui_event_connect(&dlg->w, UI_EV_DESTROY, nullptr, os_on_destroy_free_row_texts, 0);

    // The focus given to a row goes on to its control.
    widget_set_focusable(rows[1], 1);
    widget_set_focus(rows[1]);
    pump();
    EXPECT_EQ(1, widget_has_focus(rows[1]->children->front()) ? 1 : 0);

    // The folder dialog's list is freed with it.
    kx_list_pool_init();
    window *folders = make_window(8, rect(0, 22, 240, 320));
    widget *list_holder = make_child(1, &folders->w, rect(0, 0, 240, 200));
    // The list hangs on the window's first child while the handler that frees it is connected to
    // the window. The list pool is set up just before, as this fixture's SetUp does not do it.
    list_holder->user_data = os_storage_folder_list();
    ASSERT_NE(nullptr, list_holder->user_data);
    ui_event_connect(&folders->w, UI_EV_DESTROY, nullptr, os_on_destroy_free_folder_list, 0);

    // Destroyed, each leaves nothing behind (the leak checker watches).
    window_destroy(dlg);
    window_destroy(folders);
    pump();
}

TEST_F(notices, number_input_reads_digits) {
    host_input_use(HOST_INPUT_SCRIPTED);
    host_input_script_clear();
    // Each pushed answer serves the next input call.
    host_input_script_push(HOST_INPUT_OK, "1234");
    i32 value = -1;
    EXPECT_EQ(1, os_input_number(&value, "size"));
    EXPECT_EQ(1234, value);
    host_input_script_push(HOST_INPUT_CANCEL, nullptr);
    // Set back to -1, so that the check after the cancel can tell an untouched value from the
    // earlier 1234.
    value = -1;
    EXPECT_EQ(0, os_input_number(&value, "size"));
    EXPECT_EQ(-1, value);
    host_input_script_push(HOST_INPUT_OK, "name.mp3");
    char text[256] = "old";
    // The length of the text already in the buffer, not its capacity: the eight characters of the
    // new name are accepted.
    i32 len = 3;
    EXPECT_EQ(1, os_input_text(text, &len, "name"));
    EXPECT_STREQ("name.mp3", text);
    host_input_use(HOST_INPUT_ZENITY);
}

} // namespace

namespace {

TEST_F(notices, clock_and_state_labels) {
    window *main = make_window(9, rect(0, 0, 240, 320));
    label *clock = label_create(1, &main->w, ptr_rect(200, 3, 237, 23), 1, 16, "");
    ASSERT_NE(nullptr, clock);
    // The clock update finds its label through this shared state, so the pointer is put there
    // before the call.
    app_ui_state()->clock_label = clock;
    clock_text_update();
    char text[16] = {0};
    label_get_text(clock, text, sizeof text);
    // Two digits, a colon and two digits, as in "09:41".
    ASSERT_EQ(5u, std::strlen(text)) << text;
    EXPECT_EQ(':', text[2]);
    // Cleared before the window goes, or a later clock update would reach a destroyed label.
    app_ui_state()->clock_label = nullptr;

    label *state = label_create(2, &main->w, ptr_rect(0, 40, 100, 60), 1, 0, "");
    // State 4 shows the two-character text for failure, four bytes in GBK.
    state_text_set(state, 4);
    std::memset(text, 0, sizeof text); // the label copies its bytes only
    label_get_text(state, text, sizeof text);
    EXPECT_EQ(gbk("失败"), text);
    // The label still holds state 4's text, so an unknown state neither blanks nor replaces it.
    state_text_set(state, 9); // unknown: unchanged
    std::memset(text, 0, sizeof text);
    label_get_text(state, text, sizeof text);
    EXPECT_EQ(gbk("失败"), text);
    window_destroy(main);
}

} // namespace
