// The engine thread with its file workers for the file-side tests: a private
// program directory, the file manager's module, calls run on the engine
// thread, bounded waits for what the engine thread sees, and a recorder of a
// file_info's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/file_info.h"
#include "engine/range.h"

// Runs fn on the engine thread and waits for it.
void on_engine(const std::function<void()> &fn);
// Waits (bounded) until pred, evaluated on the engine thread, holds.
bool wait_engine(const std::function<bool()> &pred, int ms = 5000);

// What a file_info reported, in order. Touched on the engine thread only.
struct FileEvents {
    std::vector<i32> open_results;
    std::vector<i32> statuses;
    std::vector<std::pair<range, u32>> checked;
    u32 closed = 0;
};
extern const file_info_callbacks k_recording_callbacks; // user data: FileEvents*

class FileSide : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The data folder in the program's inside form ("...\dl\") and on the host.
    std::string inside_dir() const { return inside_ + "dl\\"; }
    std::string host_dir() const { return host_ + "/dl/"; }
    // A file_info on the engine thread, named name in the data folder.
    void make_record(file_info *fi, FileEvents *ev, const char *name, u64 size);
    // Feeds [first, first + count) units of src (the whole source is the
    // file) through file_info_put_data in the given unit order.
    void feed(file_info *fi, const std::string &src, const std::vector<u32> &units);
    // Closes the record and waits for on_closed.
    void close_record(file_info *fi, FileEvents *ev);

    std::string host_;   // the program directory on the host
    std::string inside_; // the same in the inside form, ending in '\'
};

// Holds every file operation of one code on its worker (each for at most
// 5 s) until let_go; held() counts the operations held so far. let_go leaves
// the hook in place; kx_file_worker_set_hook(nullptr) removes it.
void hold(u16 code);
void let_go();
int held();

std::string random_bytes(size_t n, u32 seed);
std::string sha1_hex(const std::string &bytes);
std::string sha1_raw(const std::string &bytes);
