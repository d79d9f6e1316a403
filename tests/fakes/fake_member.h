// A member server of our own wire form on 127.0.0.1: HTTP requests in, one
// handler per request. A POST hands the handler its command word and body;
// a GET hands it command 0 and the path. The handler answers the reply body
// (sent as "200 OK"), or nothing: the connection is then closed unanswered.
// Every request is kept for the test to read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct fake_member_request {
    uint16_t command; // 0 for a GET
    std::string body; // the POST body, or the GET path
};

class fake_member_server {
  public:
    using handler = std::function<std::optional<std::string>(const fake_member_request &)>;

    explicit fake_member_server(handler h);
    ~fake_member_server();
    fake_member_server(const fake_member_server &) = delete;
    fake_member_server &operator=(const fake_member_server &) = delete;

    uint16_t port() const { return port_; }
    bool ok() const { return fd_ >= 0; }
    std::vector<fake_member_request> requests();
    size_t count();
    // Requests of one command.
    std::vector<fake_member_request> of(uint16_t command);

  private:
    void run();
    void serve(int client);

    handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<fake_member_request> seen_;
    std::thread thread_;
};
