// pyftpdlib started by a test on 127.0.0.1 and a free port, serving one
// folder to anonymous and to one named user, and logging every command it
// receives; stopped (bounded) when the record goes. Empty port when the
// server is missing or does not answer within the bound.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/local_nginx.h"

namespace local_ftpd {

// Debian's interpreter, where python3-pyftpdlib installs.
inline const char *python() {
    return "/usr/bin/python3";
}

struct server {
    pid_t pid = -1;
    unsigned short port = 0;
    std::string log;

    // Serves root (read only); work files and the log go to dir.
    bool start(const std::string &dir, const std::string &root, const std::string &user,
               const std::string &password) {
        port = local_nginx::free_port();
        log = dir + "/ftpd.log";
        std::string script = dir + "/ftpd.py";
        std::ofstream py(script);
        py << "import sys, logging\n"
              "from pyftpdlib.authorizers import DummyAuthorizer\n"
              "from pyftpdlib.handlers import FTPHandler\n"
              "from pyftpdlib.servers import FTPServer\n"
              "root, port, log, user, pw = sys.argv[1], int(sys.argv[2]), sys.argv[3], "
              "sys.argv[4], sys.argv[5]\n"
              "logging.basicConfig(filename=log, level=logging.DEBUG, format='%(message)s')\n"
              "a = DummyAuthorizer()\n"
              "a.add_anonymous(root)\n"
              "a.add_user(user, pw, root, perm='elr')\n"
              "FTPHandler.authorizer = a\n"
              "FTPServer(('127.0.0.1', port), FTPHandler).serve_forever(timeout=0.2)\n";
        py.close();
        std::string port_text = std::to_string(port);
        std::vector<std::string> argv = {python(), script, root, port_text, log, user, password};
        pid = local_nginx::spawn_quiet(argv);
        if (pid < 0) return false;
        for (int i = 0; i < 1000; ++i) {
            if (local_nginx::answers(port)) return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~server() { local_nginx::stop_process(pid); }

    // Waits until every control connection in the log has been closed and
    // logged as such: commands a client sent just before it hung up are
    // logged by then. False when one is still open at the deadline.
    bool wait_sessions_closed(int ms) const {
        auto all_closed = [&] {
            std::ifstream in(log);
            std::string line;
            std::map<std::string, bool> closed;
            while (std::getline(in, line)) {
                size_t dash = line.find("-[");
                if (dash == std::string::npos) continue;
                bool &c = closed[line.substr(0, dash)];
                if (line.find("FTP session closed") != std::string::npos) c = true;
            }
            for (auto &[who, c] : closed)
                if (!c) return false;
            return true;
        };
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!all_closed()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The commands of each control connection in arrival order, by
    // connection ("127.0.0.1:port"), in the order the connections came.
    std::vector<std::vector<std::string>> sessions() const {
        std::ifstream in(log);
        std::string line;
        std::map<std::string, size_t> index;
        std::vector<std::vector<std::string>> out;
        while (std::getline(in, line)) {
            size_t dash = line.find("-[");
            size_t arrow = line.find("] <- ");
            if (dash == std::string::npos || arrow == std::string::npos) continue;
            std::string who = line.substr(0, dash);
            auto it = index.find(who);
            if (it == index.end()) {
                it = index.emplace(who, out.size()).first;
                out.emplace_back();
            }
            out[it->second].push_back(line.substr(arrow + 5));
        }
        return out;
    }
};

} // namespace local_ftpd
