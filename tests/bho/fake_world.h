// A scripted world for the hand-over: answers, a program that comes up after
// a given number of looks, a socket that takes or refuses, and a record of
// every call. The pause only counts; nothing sleeps.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bho/bho_link.h"

struct fake_world {
    struct frame {
        u32 op, data;
        std::string bytes;
    };
    std::mutex lock;
    bool answer_yes = true;
    bool running = false;
    bool start_ok = true;
    int up_at_look =
        -1; // once started, the look after the start that first finds it (1-based); -1 never
    int ends_at_look = -1; // once started, the program has ended after this many looks; -1 never
    bool send_ok = true;
    u32 send_answer = 1;

    int asks = 0, starts = 0, looks = 0, pauses = 0, reports = 0;
    u32 paused_ms = 0;
    std::string started;
    std::vector<frame> frames;
    std::vector<std::string> report_texts;
    // When set, a question waits here until release() (for questions that overlap).
    bool hold_questions = false;
    bool released = false;
    std::condition_variable cv;

    void release() {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        cv.notify_all();
    }

    bho_world world() {
        bho_world w;
        w.self = this;
        w.ask = [](void *s) {
            auto *f = static_cast<fake_world *>(s);
            std::unique_lock<std::mutex> g(f->lock);
            f->asks++;
            f->cv.notify_all();
            if (f->hold_questions) f->cv.wait(g, [f] { return f->released; });
            return f->answer_yes;
        };
        w.start = [](void *s, const std::string &program) {
            auto *f = static_cast<fake_world *>(s);
            std::lock_guard<std::mutex> g(f->lock);
            f->starts++;
            f->started = program;
            return f->start_ok;
        };
        w.look = [](void *s) {
            auto *f = static_cast<fake_world *>(s);
            std::lock_guard<std::mutex> g(f->lock);
            f->looks++;
            if (!f->running && f->starts > 0 && f->up_at_look > 0 && f->looks - 1 >= f->up_at_look)
                f->running = true;
            return f->running;
        };
        w.pause = [](void *s, u32 ms) {
            auto *f = static_cast<fake_world *>(s);
            std::lock_guard<std::mutex> g(f->lock);
            f->pauses++;
            f->paused_ms += ms;
        };
        w.send = [](void *s, u32 op, u32 data, const void *bytes, u32 size, u32 *answer) -> i32 {
            auto *f = static_cast<fake_world *>(s);
            std::lock_guard<std::mutex> g(f->lock);
            if (!f->send_ok) return 1;
            f->frames.push_back({op, data, std::string(static_cast<const char *>(bytes), size)});
            *answer = f->send_answer;
            return 0;
        };
        w.started_alive = [](void *s) {
            auto *f = static_cast<fake_world *>(s);
            std::lock_guard<std::mutex> g(f->lock);
            return f->ends_at_look < 0 || f->looks - 1 < f->ends_at_look;
        };
        w.report = [](void *s, const char *text) {
            auto *f = static_cast<fake_world *>(s);
            std::lock_guard<std::mutex> g(f->lock);
            f->reports++;
            f->report_texts.push_back(text);
        };
        return w;
    }
};
