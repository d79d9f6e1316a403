// A finished download reported to the member server and played: a task of
// the task manager fetches a WAV from nginx on 127.0.0.1 while a member is
// logged in; its report carries the size, the 40-digit content id and the
// address without its user and password; the file then plays to its end in
// the player page through SDL2_mixer on the dummy driver.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "member_fixture.h"
#include "tests/local_nginx.h"
#include "ui/app/player/player_page.h"
#include "ui/toolkit/window.h"

namespace {

void put_le(std::string &out, u32 v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back((char)(v >> (8 * i)));
}
std::string wav_bytes(u32 ms) {
    const u32 rate = 22050, frames = rate * ms / 1000, data = frames * 2;
    std::string w = "RIFF";
    put_le(w, 36 + data, 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2);
    put_le(w, 1, 2);
    put_le(w, rate, 4);
    put_le(w, rate * 2, 4);
    put_le(w, 2, 2);
    put_le(w, 16, 2);
    w += "data";
    put_le(w, data, 4);
    for (u32 i = 0; i < frames; i++) put_le(w, (u32)(i16)(5000 * std::sin(2 * M_PI * 523 * i / rate)) & 0xffff, 2);
    return w;
}

class MemberDownload : public member_fixture {};

TEST_F(MemberDownload, FinishedDownloadIsReportedAndPlays) {
    chmod(dir.c_str(), 0755); // nginx's workers read www/
    ASSERT_EQ(mkdir((dir + "/www").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/dl").c_str(), 0700), 0);
    const std::string song = wav_bytes(400);
    write_host(dir + "/www/song.wav", song);
    local_nginx::server nginx;
    ASSERT_TRUE(nginx.start(dir, dir + "/www")) << read_host(dir + "/error.log");
    std::string dl = dir + "/dl";
    ASSERT_EQ(settled([&] { return ovk_set_download_path(dl.c_str(), (u32)dl.size()); }), 0);

    fake_member_server server([](const fake_member_request &r) { return accepting_server(r, "", ""); });
    start_member(server.port(), server.port());
    ASSERT_EQ(member_login("bob", "pw", 0), 0);
    ASSERT_TRUE(pump_until([] { return member_is_logged_in() == 1; }));

    const std::string url = "http://joe:s3cret@127.0.0.1:" + std::to_string(nginx.port) + "/song.wav";
    ovk_create_task_param p{};
    p.type = OVK_TASK_TYPE_URL;
    p.url = url.c_str();
    p.url_len = (u32)url.size();
    p.file_name = "song.wav"; // as the new-task dialog fills it
    p.file_name_len = 8;
    u32 id = 0;
    ASSERT_EQ(settled([&] { return ovk_create_task(&p, &id); }), 0);
    ovk_task_info info{};
    ASSERT_TRUE(wait_until([&] {
        return settled([&] { return ovk_get_task_info(id, &info); }) == 0 &&
               (info.state == OVK_TASK_SUCCESS || info.state == OVK_TASK_FAILED);
    }, 30000));
    ASSERT_EQ(info.state, (u32)OVK_TASK_SUCCESS) << info.error_code;
    EXPECT_EQ(read_host(dl + "/song.wav"), song);

    // The report, as the task-event handler makes it for a finished task.
    std::string cid;
    ASSERT_TRUE(wait_until([&] {
        const char *c = nullptr;
        settled([&] {
            c = ovk_get_task_cid(id);
            return 0;
        });
        if (c) cid = c;
        return cid.size() == 40;
    }, 10000)) << "content id: " << cid;
    std::string address;
    settled([&] {
        const char *u = ovk_get_task_url(id);
        address = u ? u : "";
        return 0;
    });
    ASSERT_EQ(member_report_download(info.file_size, cid.c_str(), address.c_str(), (u32)address.size()), 0);
    ASSERT_TRUE(pump_until([] { return notice_seen(MEMBER_NOTICE_EXPERIENCE); }));
    auto reports = server.of(5);
    ASSERT_EQ(reports.size(), 1u);
    wire_reader r(reports[0].body);
    r.num(8);
    r.str();
    r.num(1);
    r.str();
    EXPECT_EQ(r.num(8), (u64)song.size());
    EXPECT_EQ(r.str(), cid);
    EXPECT_EQ(r.str(), "http://127.0.0.1:" + std::to_string(nginx.port) + "/song.wav");

    // The finished file plays to its end (sequential mode stops after it).
    gfx_rect all{0, 0, 240, 320};
    window *win = window_create(1, &all, 1, 0);
    ASSERT_NE(win, nullptr);
    player_page *page = player_page_create(100, &win->w, &all, 1, 0, nullptr, "", 12, 13);
    ASSERT_NE(page, nullptr);
    player_set_mode(page, PLAYER_MODE_SEQUENCE);
    std::string path = dl + "/song.wav";
    ASSERT_EQ(player_control(page, PLAYER_CMD_PLAY_PATH, (intptr_t)path.c_str()), 0);
    EXPECT_EQ(player_get_state(page), (u32)PLAYER_STATE_PLAYING);
    ASSERT_TRUE(pump_until([&] { return player_get_state(page) == PLAYER_STATE_STOPPED; }));
    window_destroy(win);
}

} // namespace
