#include "bho/bho_host.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bho/bho_rule.h"

namespace {

struct navigation {
    std::mutex turn; // held while one of its questions is being answered
    bho_nav_flags flags;
};

typedef std::pair<i64, std::string> nav_key; // the tab and the browser's request id

// Navigations nobody is answering are forgotten past this many.
constexpr size_t navigations_kept = 64;

} // namespace

struct bho_host {
    bho_helper_context *ctx;
    std::mutex lock; // guards navs
    std::map<nav_key, std::shared_ptr<navigation>> navs;
};

bho_host *bho_host_create(bho_helper_context *ctx) {
    return new bho_host{ctx, {}, {}};
}

void bho_host_destroy(bho_host *host) {
    delete host;
}

namespace {

// The navigation the request belongs to: its tab and request id. A request
// id the tab has not had before, asked about before it goes out, starts the
// tab's next navigation and ends the tab's others that nobody is answering.
std::shared_ptr<navigation> find_navigation(bho_host *host, const bho_request &r, bool starts) {
    std::lock_guard<std::mutex> g(host->lock);
    nav_key key{r.tab, r.request};
    auto it = host->navs.find(key);
    if (it != host->navs.end()) return it->second;
    for (auto k = host->navs.begin(); k != host->navs.end();) {
        bool idle = k->second.use_count() == 1;
        bool ended = starts && k->first.first == r.tab;
        k = idle && (ended || host->navs.size() >= navigations_kept) ? host->navs.erase(k)
                                                                     : std::next(k);
    }
    auto nav = std::make_shared<navigation>();
    host->navs[key] = nav;
    return nav;
}

} // namespace

bool bho_on_before_navigate2(bho_helper_context *ctx, bho_nav_flags *nav,
                             std::u16string_view address) {
    // A redirect of a navigation whose question was answered is not asked again.
    if (nav->asked || !bho_url_decision(address)) return false;
    std::u16string message;
    if (!bho_build_message(&message, address)) return false;
    return bho_hand_over(ctx, nav, message) == 1;
}

i32 bho_check_response(bho_helper_context *ctx, bho_nav_flags *nav, std::u16string_view address,
                       std::u16string_view headers) {
    // An address with control characters is never offered (the link text
    // would carry more than this one link).
    if (nav->asked || bho_has_control(address) || !bho_response_is_download(headers)) return 0;
    std::u16string message;
    if (!bho_build_message(&message, address)) return 0;
    return bho_hand_over(ctx, nav, message);
}

bool bho_on_response(bho_helper_context *ctx, bho_nav_flags *nav, std::u16string_view address,
                     std::u16string_view headers) {
    return bho_check_response(ctx, nav, address, headers) == 1 || (nav->asked && nav->accepted);
}

bool bho_host_answer(bho_host *host, const bho_request &r) {
    bool navigate = r.kind == "navigate";
    if (!navigate && r.kind != "response") return false;
    std::shared_ptr<navigation> nav = find_navigation(host, r, navigate);
    std::lock_guard<std::mutex> turn(nav->turn);
    std::u16string address = bho_utf16(r.url);
    return navigate ? bho_on_before_navigate2(host->ctx, &nav->flags, address)
                    : bho_on_response(host->ctx, &nav->flags, address, bho_utf16(r.headers));
}

bho_serve_end bho_host_serve(bho_host *host, int in_fd, int out_fd) {
    struct worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<worker> workers;
    std::mutex write_lock;
    auto join_done = [&](bool all) {
        for (auto it = workers.begin(); it != workers.end();) {
            if (all || it->done->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    };

    bho_serve_end end = BHO_SERVE_CLOSED;
    for (;;) {
        std::string text;
        bho_frame_result got = bho_read_frame(in_fd, &text);
        if (got != BHO_FRAME_OK) {
            end = got == BHO_FRAME_END         ? BHO_SERVE_CLOSED
                  : got == BHO_FRAME_OVERSIZED ? BHO_SERVE_OVERSIZED
                                               : BHO_SERVE_TRUNCATED;
            break;
        }
        bho_request request;
        if (!bho_json_parse(text, &request)) {
            end = BHO_SERVE_MALFORMED;
            break;
        }
        join_done(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers.push_back(worker{std::thread([host, request, done, &write_lock, out_fd] {
                                     bool cancel = bho_host_answer(host, request);
                                     std::string frame =
                                         bho_frame(bho_json_reply(request.id, cancel));
                                     {
                                         std::lock_guard<std::mutex> g(write_lock);
                                         bho_write_all(out_fd, frame);
                                     }
                                     done->store(true);
                                 }),
                                 done});
    }
    join_done(true);
    return end;
}
