// The BitTorrent hub and the server hub of a torrent's files, as one fake
// on 127.0.0.1 (both answer on the same port, told apart by the command):
// 4001 names a file of the torrent by the index that follows the info hash
// and is answered with the file's size, content ids and block hashes; 2001
// carries a content id and is answered with the file's address. The ids
// are computed here from the files' bytes, as the hubs would have them.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_hub.h"

namespace fake_bt_hub {

struct file {
    std::string name;  // served as <base>/<name>
    std::string bytes;
};

// The content id (SHA-1 of the file, or of three 20 KiB samples above 60 KiB)
// and the block hashes of blocks of the engine's size for the file's size.
std::string cid_of(const std::string &bytes);
u32 block_size_for(u64 size);
std::string block_hashes(const std::string &bytes, u32 block);
// SHA-1 of the bytes from "4:info" on to the last byte but one: the info
// hash of a torrent whose last key is "info" (as mktorrent writes them).
std::string info_hash_of(const std::string &torrent);

class hubs {
  public:
    hubs();
    u16 port() const { return server_.port(); }
    // The torrent's files in index order, its info hash and where the files are served.
    void set_torrent(const std::vector<file> &files, const std::string &info_hash,
                     const std::string &base_url);
    // false: 4001 answers "not found" for every file.
    void set_known(bool known);
    // true: 2001 names each file twice, also as <base>/mirror/<name>.
    void set_mirrored(bool mirrored);
    std::set<u32> asked(); // file indexes asked for with 4001

  private:
    fake_hub::reply answer(const fake_hub::request &q);
    std::mutex mu_;
    std::vector<file> files_;
    std::string info_hash_, base_;
    bool known_ = true;
    bool mirrored_ = false;
    std::set<u32> asked_;
    fake_hub::server server_;
};

} // namespace fake_bt_hub
