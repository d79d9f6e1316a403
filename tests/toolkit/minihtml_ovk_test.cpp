// The page through the task manager's own HTTP call: a gzip page with an image
// from nginx on 127.0.0.1, fetched into the cache and shown.
#include <string>

#include "engine/engine_api.h"
#include "platform/connmgr.h"
#include "taskmgr/ovk_ctl.h"
#include "tests/local_nginx.h"
#include "toolkit/page_fixture.h"

namespace {

// Runs the page widget over the task manager's real HTTP call. The base SetUp makes the home
// directory and installs the loopback fetcher, so it must come first; this one then starts nginx
// on a www directory under home, clears that fetcher and waits until the network state is
// connected. The test puts files into www with serve, asks for the page and pumps the queue until
// both the page and its image have arrived. TearDown stops the task manager while the home
// directory still exists, since the base TearDown removes it.
class page_ovk : public page_fixture {
  protected:
    local_nginx::server nginx;
    std::string www;

    void SetUp() override {
        page_fixture::SetUp();
        ASSERT_EQ(0, engine_memory_init());
        www = home + "/www";
        std::filesystem::create_directories(www);
        std::filesystem::create_directories(home + "/ngx/tmp");
        chmod(home.c_str(), 0755);
        chmod(www.c_str(), 0755);
        // By default nginx compresses only HTTP/1.1 requests and skips very short replies; the two
        // extra gzip settings lift both limits. The png type is not listed, so images go out as
        // they are.
        ASSERT_TRUE(nginx.start(home + "/ngx", www,
                                "types { text/xml xml; image/png png; }\n"
                                "gzip on; gzip_http_version 1.0; gzip_min_length 1; gzip_types text/xml;"));
        minihtml_set_http_get(nullptr); // the real call
        ovk_ctl_set_tick_period(20);
        connmgr_use_backend("host");
        ASSERT_EQ(0, ovk_init(home.c_str(), (u32)home.size()));
        ASSERT_EQ(0, ovk_set_access_point(0));
        ASSERT_TRUE(wait_until([] { return ovk_get_network_state() == OVK_NET_CONNECTED; }));
    }
    void TearDown() override {
        ovk_uninit();
        ovk_ctl_set_tick_period(0);
        page_fixture::TearDown();
    }
    void serve(const std::string &path, const std::string &bytes) {
        write_host(www + path, bytes);
        chmod((www + path).c_str(), 0644);
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(nginx.port) + path; }
};

TEST_F(page_ovk, a_page_and_its_image_arrive_through_the_task_manager) {
    bitmap *bm = bitmap_create(20, 12, 32, 5);
    bitmap_fill_colour(bm, 0xff308030, nullptr);
    std::string png_path = home + "/pic.png";
    ASSERT_EQ(0, bitmap_write_png(bm, png_path.c_str()));
    bitmap_free(bm);
    serve("/pic.png", read_host(png_path));
    std::string links;
    for (int i = 0; i < 40; i++) links += "<link><text>entry " + std::to_string(i) + "</text></link>";
    serve("/p.xml", "<minihtml><element><text>served</text><img><url>" + url("/pic.png") + "</url></img>" + links +
                        "</element></minihtml>");
    const std::string address = url("/p.xml");
    ASSERT_NE(nullptr, minihtml_push_history(page, address.c_str()));
    // The task manager may answer busy while its loader runs: asked again.
    ASSERT_TRUE(wait_until([&] { return minihtml_load_url(page, address.c_str()) == 0; }, 30000));
    EXPECT_EQ(1, page->busy);
    ASSERT_TRUE(pump_until([&] { return page->busy == 0; }, 20000));
    // 42 items are the text, the image and the 40 links. The image is waited for separately, as
    // busy may drop before it is there.
    ASSERT_TRUE(pump_until([&] { return items().size() == 42 && items()[1]->image != nullptr; }, 20000));
    EXPECT_EQ("served", text(items()[0]));
    EXPECT_EQ(20, items()[1]->inner.right - items()[1]->inner.left);
    char md5[33];
    minihtml_address_md5(url("/p.xml").c_str(), md5);
    // Offset 0 means that the cached file starts with plain XML, so the gzip reply was unpacked on
    // its way to the cache.
    EXPECT_EQ(0u, read_host(home + "/resource/temporary/" + md5 + ".xml").find("<minihtml>"));
}

} // namespace
