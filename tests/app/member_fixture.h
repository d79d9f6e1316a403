// The member client's world in a test: a task manager over a fresh folder
// (for its HTTP service and settings), the toolkit on the null host, a key
// pair of the test's own and settings that point the member servers at fakes
// on 127.0.0.1. Notices are recorded; waits pump the UI queue, bounded.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kx_file.h"
#include "engine/engine_api.h"
#include "member_keys.h"
#include "member_wire.h"
#include "platform/connmgr.h"
#include "platform/host/host.h"
#include "taskmgr/ovk_api.h"
#include "test_support.h"
#include "tests/fakes/fake_member.h"
#include "ui/app/member/member_session.h"
#include "ui/toolkit/ce_host.h"
#include "ui/toolkit/ui_app.h"

inline std::vector<std::pair<int, int>> &member_notices() {
    static std::vector<std::pair<int, int>> log;
    return log;
}
inline void record_member_notice(i32 kind, i32 code) { member_notices().push_back({kind, code}); }

class member_fixture : public ::testing::Test {
  protected:
    std::string dir;
    ce_app *app = nullptr;
    ui_startup *start = nullptr;
    static member_test_key &key() {
        static member_test_key k;
        return k;
    }
    virtual const char *screen() const { return "240x320"; }

    static void SetUpTestSuite() { ASSERT_EQ(engine_memory_init(), 0); }

    void SetUp() override {
        dir = make_temp_dir("member_");
        ASSERT_FALSE(dir.empty());
        kx_file_set_program_dir(dir.c_str());
        connmgr_use_backend("host");
        ASSERT_EQ(ovk_init(dir.c_str(), (u32)dir.size()), 0);
        ASSERT_EQ(settled([] { return ovk_set_access_point(0); }), 0);
        ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
        setenv("BRIVANE_SCREEN", screen(), 1);
        char why[128];
        ASSERT_EQ(0, host_init(HOST_NULL, why, sizeof why));
        app = ce_app_create(nullptr, nullptr);
        ASSERT_NE(nullptr, app);
        start = ui_app_create(app);
        ASSERT_NE(nullptr, start);
        member_notices().clear();
    }

    void TearDown() override {
        member_uninit();
        ovk_uninit();
        if (start) ui_app_destroy(start);
        if (app) ce_app_destroy(app);
        host_uninit();
        unsetenv("BRIVANE_SCREEN");
        connmgr_use_backend("host");
        kx_file_set_program_dir(nullptr);
        remove_temp_dir(dir);
    }

    template <class Fn>
    static int settled(Fn fn) {
        int rc = OVK_BUSY;
        for (int i = 0; i < 5000 && rc == OVK_BUSY; ++i) {
            rc = fn();
            if (rc == OVK_BUSY) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return rc;
    }
    static void set(const char *name, const std::string &value) {
        ASSERT_EQ(settled([&] { return ovk_set_string_setting(name, value.c_str()); }), 0) << name;
    }
    static std::string get(const char *name) {
        char v[256] = "";
        settled([&] { return ovk_get_string_setting(name, v); });
        return v;
    }

    // Main server and portal (and the VIP pair, the main ones when 0) on
    // 127.0.0.1, the test's key; then the session starts.
    void start_member(uint16_t main_port, uint16_t portal_port, uint16_t vip_port = 0,
                      uint16_t vip_portal_port = 0) {
        set("member.main_server_host", "127.0.0.1");
        set("member.main_server_port", std::to_string(main_port));
        set("member.portal_server_host", "127.0.0.1");
        set("member.portal_server_port", std::to_string(portal_port));
        set("member.vip_main_server_host", "127.0.0.1");
        set("member.vip_main_server_port", std::to_string(vip_port ? vip_port : main_port));
        set("member.vip_portal_server_host", "127.0.0.1");
        set("member.vip_portal_server_port", std::to_string(vip_portal_port ? vip_portal_port : portal_port));
        set("member.rsa_modulus", key().modulus_hex);
        init_session();
    }
    void init_session() {
        std::string avatars = dir + "/member";
        ASSERT_EQ(member_init(record_member_notice, avatars.c_str(), (u32)avatars.size()), 0);
    }

    // Pumps the UI queue until pred holds; bounded.
    template <class Pred>
    static bool pump_until(Pred pred, int ms = 20000) {
        return wait_until([&] {
            host_pump();
            return pred();
        }, ms);
    }
    static bool notice_seen(int kind) {
        for (auto &n : member_notices())
            if (n.first == kind) return true;
        return false;
    }
    static int notice_code(int kind) {
        for (auto &n : member_notices())
            if (n.first == kind) return n.second;
        return 12345;
    }
};

// A server that accepts any login: user 4242, session "S-1", avatar from
// `avatar_url`, nickname "小明", experience 1400, level 12, rank 77, VIP grade 3.
inline std::optional<std::string> accepting_server(const fake_member_request &r, const std::string &avatar_url,
                                                   const std::string &avatar_bytes) {
    switch (r.command) {
    case 0: return avatar_bytes;
    case 1: return reply_login_ok(4242, "alice", "S-1", avatar_url);
    case 3: return reply_user_info("\xe5\xb0\x8f\xe6\x98\x8e", 1400, 12, 77);
    case 19: return reply_vip(0, 1, 3);
    case 17: return reply_keepalive(0);
    case 5: return reply_report(1555);
    case 9: return reply_result(9, 0);
    default: return std::nullopt;
    }
}
