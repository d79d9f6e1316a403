// The text-input dialog: GBK texts to the host's dialog and back under the
// rules for OK, Cancel and answers that do not fit; the layouts; the zenity
// provider's argument vector and exit codes (against a fake program), and
// one real zenity dialog under Xvfb answered by xdotool.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/host/host_input.h"
#include "tests/test_session.h"
#include "tests/test_support.h"
#include "tests/toolkit/ui_fixture.h"
#include "ui/toolkit/input_box.h"

namespace {

// GBK texts and their UTF-8 forms.
const char gbk_old[] = "\xBE\xC9\xCE\xC4\xB1\xBE"; // 旧文本
const char gbk_prompt[] = "\xC7\xEB\xCA\xE4\xC8\xEB\xCE\xC4\xBC\xFE\xC3\xFB:"; // 请输入文件名:
const char gbk_download[] = "\xCF\xC2\xD4\xD8"; // 下载

bool on_path(const char *tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class input_box_fixture : public ui_fixture {
  protected:
    char buffer[64];
    i32 length = 0;

    void SetUp() override {
        ui_fixture::SetUp();
        host_input_use(HOST_INPUT_SCRIPTED);
        host_input_script_clear();
        set_text(gbk_old);
    }

    void TearDown() override {
        host_input_script_clear();
        host_input_use(HOST_INPUT_ZENITY);
        host_input_set_program(nullptr);
        ui_fixture::TearDown();
    }

    void set_text(const char *gbk) {
        std::memset(buffer, 'Z', sizeof buffer);
        std::strcpy(buffer, gbk);
        length = (i32)std::strlen(gbk);
    }

    i32 run(i32 type, i32 max_len, const char *prompt = gbk_prompt) {
        return input_box_run(buffer, &length, prompt, type, max_len);
    }
};

TEST_F(input_box_fixture, gbk_text_round_trips_through_the_dialog) {
    host_input_script_push(HOST_INPUT_OK, "下载x");
    ASSERT_EQ(1, run(INPUT_BOX_TEXT, 32));
    EXPECT_STREQ("\xCF\xC2\xD4\xD8x", buffer);
    EXPECT_EQ(5, length);
    const host_input_seen *seen = host_input_script_seen();
    EXPECT_EQ(1u, seen->runs);
    EXPECT_EQ("请输入文件名:", seen->prompt);
    EXPECT_EQ("旧文本", seen->text);
    EXPECT_EQ("My Dialog", seen->title);
    EXPECT_EQ("确定", seen->ok_label);
    EXPECT_EQ("取消", seen->cancel_label);
    EXPECT_EQ(HOST_INPUT_PLAIN, seen->kind);
    EXPECT_EQ(240, seen->width);
    EXPECT_EQ(320, seen->height);
}

// What comes back into the buffer for each answer: a text that does not fit
// whole is refused, the old text stays and a message box says why; an emptied
// field clears it.
TEST_F(input_box_fixture, answers_are_taken_whole_or_refused) {
    const struct {
        const char *what;
        i32 type, max_len;
        i32 result;
        const char *answer;
        i32 expect;
        const char *expect_text; // GBK; null: the old text kept
        const char *reason;      // in the message box that says why; null: no box
    } cases[] = {
        {"two Chinese characters in four bytes", INPUT_BOX_TEXT, 4, HOST_INPUT_OK, "下载", 1, gbk_download, nullptr},
        {"three characters in six bytes over four", INPUT_BOX_TEXT, 4, HOST_INPUT_OK, "下载了", 0, nullptr,
         "最多 4 个字节"},
        {"five characters over four", INPUT_BOX_TEXT, 4, HOST_INPUT_OK, "abcde", 0, nullptr, "最多 4 个字节"},
        {"exactly four", INPUT_BOX_TEXT, 4, HOST_INPUT_OK, "abcd", 1, "abcd", nullptr},
        {"an emptied field", INPUT_BOX_TEXT, 4, HOST_INPUT_OK, "", 1, "", nullptr},
        {"a character GBK does not have", INPUT_BOX_TEXT, 32, HOST_INPUT_OK, "a\xF0\x9F\x98\x80", 0, nullptr,
         "无法保存的字符"},
        {"digits into a digit field", INPUT_BOX_DIGITS, 8, HOST_INPUT_OK, "0123", 1, "0123", nullptr},
        {"letters into a digit field", INPUT_BOX_DIGITS, 8, HOST_INPUT_OK, "12a", 0, nullptr, "只能输入数字"},
        {"a password", INPUT_BOX_PASSWORD, 8, HOST_INPUT_OK, "s3cret", 1, "s3cret", nullptr},
        {"cancel", INPUT_BOX_TEXT, 32, HOST_INPUT_CANCEL, "", 0, nullptr, nullptr},
        {"a dialog that cannot be shown", INPUT_BOX_TEXT, 32, HOST_INPUT_FAILED, "", 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_text(gbk_old);
        host_input_script_push(c.result, c.answer);
        host_message_box("-", "-"); // marks that no box came after it
        EXPECT_EQ(c.expect, run(c.type, c.max_len));
        std::string box = host_null_message_box();
        if (c.reason == nullptr) {
            EXPECT_EQ("-: -", box);
        } else {
            EXPECT_NE(std::string::npos, box.find(c.reason)) << box;
            EXPECT_NE(std::string::npos, box.find("原来的文字未改")) << box;
        }
        const char *want = c.expect_text != nullptr ? c.expect_text : gbk_old;
        EXPECT_STREQ(want, buffer);
        EXPECT_EQ((i32)std::strlen(want), length);
        // Nothing written past the text's NUL.
        EXPECT_EQ('Z', buffer[std::strlen(gbk_old) + 1]);
    }
}

TEST_F(input_box_fixture, input_type_reaches_the_dialog) {
    const struct {
        i32 type, kind;
    } cases[] = {{INPUT_BOX_TEXT, HOST_INPUT_PLAIN},
                 {INPUT_BOX_DIGITS, HOST_INPUT_DIGITS},
                 {INPUT_BOX_PASSWORD, HOST_INPUT_PASSWORD},
                 {7, HOST_INPUT_PLAIN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        host_input_script_push(HOST_INPUT_CANCEL, "");
        run(c.type, 8);
        EXPECT_EQ(c.kind, host_input_script_seen()->kind);
    }
}

TEST_F(input_box_fixture, unusable_arguments_answer_0_without_a_dialog) {
    host_input_script_push(HOST_INPUT_OK, "new");
    EXPECT_EQ(0, run(INPUT_BOX_TEXT, 0));
    EXPECT_EQ(0, run(INPUT_BOX_TEXT, -3));
    EXPECT_EQ(0, input_box_run(nullptr, &length, gbk_prompt, 0, 8));
    EXPECT_EQ(0, input_box_run(buffer, nullptr, gbk_prompt, 0, 8));
    EXPECT_EQ(0u, host_input_script_seen()->runs);
    EXPECT_STREQ(gbk_old, buffer);
    // A null or unconvertible prompt and text only start the dialog empty.
    set_text("\x81"); // a lone lead byte
    EXPECT_EQ(1, ce_input_box(buffer, &length, nullptr, INPUT_BOX_TEXT, 8));
    EXPECT_EQ("", host_input_script_seen()->prompt);
    EXPECT_EQ("", host_input_script_seen()->text);
    EXPECT_STREQ("new", buffer);
}

TEST(input_box_no_app, without_the_application_object_nothing_is_shown) {
    host_input_use(HOST_INPUT_SCRIPTED);
    host_input_script_clear();
    host_input_script_push(HOST_INPUT_OK, "x");
    char buffer[8] = "old";
    i32 length = 3;
    EXPECT_EQ(0, input_box_run(buffer, &length, "p", INPUT_BOX_TEXT, 7));
    EXPECT_EQ(0u, host_input_script_seen()->runs);
    EXPECT_STREQ("old", buffer);
    host_input_script_clear();
    host_input_use(HOST_INPUT_ZENITY);
}

TEST(input_box_layouts, screen_size_picks_the_layout_and_rotation_relays_it) {
    const struct {
        i32 w, h, layout;
    } picks[] = {{240, 320, 1}, {320, 240, 0}, {176, 208, 1}, {208, 176, 0}, {800, 480, 2},
                 {480, 800, 3}, {640, 480, 0}, {480, 640, 1}, {300, 300, 1}};
    for (const auto &p : picks) {
        SCOPED_TRACE(testing::Message() << p.w << "x" << p.h);
        EXPECT_EQ(p.layout, input_box_layout_index(p.w, p.h));
    }
    input_box_dialog d{};
    input_box_layout(&d, 240, 320);
    const gfx_rect &e = d.controls.edit;
    EXPECT_EQ(20, e.left);
    EXPECT_EQ(50, e.top);
    EXPECT_EQ(200, e.right - e.left);
    EXPECT_EQ(110, e.bottom - e.top);
    EXPECT_EQ(240, d.frame.right);
    EXPECT_EQ(320, d.frame.bottom);
    // A size that is not the turned screen changes nothing.
    input_box_position_changed(&d, 320, 200);
    EXPECT_EQ(110, d.controls.edit.bottom - d.controls.edit.top);
    input_box_position_changed(&d, 320, 240);
    EXPECT_EQ(20, d.controls.edit.left);
    EXPECT_EQ(50, d.controls.edit.top);
    EXPECT_EQ(190, d.controls.edit.right - d.controls.edit.left);
    EXPECT_EQ(62, d.controls.edit.bottom - d.controls.edit.top);
    EXPECT_EQ(320, d.width);
    EXPECT_EQ(240, d.height);
}

// The zenity provider against a fake program that records its arguments and
// answers with a chosen text and exit code.
class input_box_zenity_fake : public input_box_fixture {
  protected:
    std::string dir;

    void SetUp() override {
        input_box_fixture::SetUp();
        dir = make_temp_dir("brivane-zenity-");
        ASSERT_FALSE(dir.empty());
        write_host(dir + "/fake-zenity",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$BRIVANE_FAKE_ARGS\"\n"
                   "printf '%s\\n' \"$BRIVANE_FAKE_ANSWER\"\n"
                   "exit \"$BRIVANE_FAKE_RC\"\n");
        chmod((dir + "/fake-zenity").c_str(), 0755);
        setenv("BRIVANE_FAKE_ARGS", (dir + "/args").c_str(), 1);
        host_input_use(HOST_INPUT_ZENITY);
        host_input_set_program((dir + "/fake-zenity").c_str());
    }

    void TearDown() override {
        unsetenv("BRIVANE_FAKE_ARGS");
        unsetenv("BRIVANE_FAKE_ANSWER");
        unsetenv("BRIVANE_FAKE_RC");
        remove_temp_dir(dir);
        input_box_fixture::TearDown();
    }

    void answer(const char *text, const char *rc) {
        setenv("BRIVANE_FAKE_ANSWER", text, 1);
        setenv("BRIVANE_FAKE_RC", rc, 1);
    }
};

TEST_F(input_box_zenity_fake, texts_travel_as_arguments_never_through_a_shell) {
    // A prompt and a text that a shell line would have run or split.
    const char prompt[] = "$(touch pwned); `touch pwned2` \"a_b\\n' |";
    set_text("-x --help $HOME");
    answer("下载", "0");
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir.c_str()));
    i32 r = run(INPUT_BOX_PASSWORD, 32, prompt);
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_EQ(1, r);
    EXPECT_STREQ(gbk_download, buffer) << "the line end of the answer is not part of it";
    EXPECT_EQ(4, length);
    EXPECT_FALSE(host_exists(dir + "/pwned"));
    EXPECT_FALSE(host_exists(dir + "/pwned2"));
    EXPECT_EQ("--entry\n"
              "--title=My Dialog\n"
              // zenity's label reads '\' escapes and '_' mnemonics: both doubled.
              "--text=$(touch pwned); `touch pwned2` \"a__b\\\\n' |\n"
              // A hidden entry's text never goes on a command line.
              "--ok-label=确定\n"
              "--cancel-label=取消\n"
              "--hide-text\n"
              "--width=240\n"
              "--height=320\n",
              read_host(dir + "/args"));
}

TEST_F(input_box_zenity_fake, exit_codes_map_to_ok_cancel_and_failure) {
    const struct {
        const char *rc;
        i32 expect;
        const char *expect_text;
    } cases[] = {{"0", 1, "new"}, {"1", 0, "old"}, {"5", 0, "old"}, {"3", 0, "old"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rc);
        set_text("old");
        answer("new", c.rc);
        EXPECT_EQ(c.expect, run(INPUT_BOX_TEXT, 8));
        EXPECT_STREQ(c.expect_text, buffer);
    }
    // An emptied field prints only the line end.
    answer("", "0");
    EXPECT_EQ(1, run(INPUT_BOX_TEXT, 8));
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(0, length);
    // No program at all: the dialog cannot be shown.
    set_text("old");
    host_input_set_program((dir + "/no-such-program").c_str());
    EXPECT_EQ(0, run(INPUT_BOX_TEXT, 8));
    EXPECT_STREQ("old", buffer);
}

TEST_F(input_box_zenity_fake, dialog_with_a_parent_window_is_modal_over_it) {
    answer("x", "0");
    host_input_request r{"T", "p", "t", nullptr, nullptr, HOST_INPUT_PLAIN, 0, 0, 4194307};
    std::string got;
    ASSERT_EQ(HOST_INPUT_OK, host_input_run(&r, &got));
    EXPECT_EQ("x", got);
    EXPECT_EQ("--entry\n--title=T\n--text=p\n--entry-text=t\n--modal\n--attach=4194307\n", read_host(dir + "/args"));
}

// One real dialog: the probe shows it over its SDL window under Xvfb, and
// xdotool types at the end of the old text and presses Enter.
TEST(input_box_zenity, real_dialog_under_xvfb_answers_once) {
    ASSERT_TRUE(on_path("xvfb-run")) << "xvfb-run is missing; run scripts/install-deps.sh";
    ASSERT_TRUE(on_path("xdotool")) << "xdotool is missing; run scripts/install-deps.sh";
    ASSERT_TRUE(on_path("zenity")) << "zenity is missing; run scripts/install-deps.sh";
    std::string dir = make_temp_dir("brivane-input-");
    ASSERT_FALSE(dir.empty());
    temp_dir_owner owner(dir);
    std::string out = dir + "/out";
    // Its own range of display numbers: two xvfb-run -a starting together
    // from the same number can pick the same one.
    std::string session = own_session_env(dir);
    ASSERT_FALSE(session.empty());
    std::string cmd = session + "timeout -k 10 110 xvfb-run -n 140 -a -s '-screen 0 640x480x24' sh " BRIVANE_INPUT_PROBE_SCRIPT
                      " " BRIVANE_INPUT_PROBE " " + out + " >" + dir + "/log 2>&1";
    int rc = std::system(cmd.c_str());
    std::string log = read_host(dir + "/log");
    std::string got = read_host(out);
    ASSERT_EQ(0, rc) << log << got;
    EXPECT_NE(std::string::npos, got.find("result=1 length=10 text=旧文本下载 attached=1\n")) << log << got;
}

} // namespace
