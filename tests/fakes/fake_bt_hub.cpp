/*
 * Answers the client's hub queries from a set of files held in memory, computing ids and block
 * hashes afresh for each request. The embedded server calls answer on its own thread while a test
 * changes the files and flags from another, so both sides take the same mutex. Until the files are
 * set, a 4001 query is answered as not found and a 2001 query with no servers.
 */
#include "tests/fakes/fake_bt_hub.h"

#include "base/kx_digest.h"

namespace fake_bt_hub {

namespace {

std::string sha1(const std::string &b) {
    kx_sha1_ctx c;
    u8 out[20];
    kx_sha1_init(&c);
    kx_sha1_update(&c, b.data(), (u32)b.size());
    kx_sha1_final(&c, out);
    return std::string(reinterpret_cast<char *>(out), 20);
}

} // namespace

std::string cid_of(const std::string &src) {
    size_t n = src.size();
    // Above 61440 bytes the three samples cannot overlap: for 90000 bytes they start at 0, 30000
    // and 69520.
    if (n <= 61440) return sha1(src);
    return sha1(src.substr(0, 20480) + src.substr(n / 3, 20480) + src.substr(n - 20480, 20480));
}

u32 block_size_for(u64 size) {
    // The bounds are inclusive: 134217728 bytes make 512 blocks of 262144, one byte more makes 257
    // blocks of 524288.
    if (size <= 134217728ull) return 262144;
    if (size <= 268435456ull) return 524288;
    if (size <= 536870912ull) return 1048576;
    return 2097152;
}

std::string block_hashes(const std::string &src, u32 block) {
    std::string hashes;
    // The last block may be short, and an empty source gives no hashes. The block size must not be
    // zero, or the loop would not advance.
    for (size_t at = 0; at < src.size(); at += block) hashes += sha1(src.substr(at, block));
    return hashes;
}

std::string info_hash_of(const std::string &torrent) {
    size_t at = torrent.find("4:infod");
    if (at == std::string::npos || torrent.size() < at + 8) return "";
    // Skipping the 6 characters of "4:info" starts the hash at the dictionary's own "d"; the last
    // byte, which closes the outer dictionary, is left out.
    return sha1(torrent.substr(at + 6, torrent.size() - 1 - (at + 6)));
}

// server_ is the last member, so what answer uses exists before the server's thread starts and is
// destroyed only after that thread has been joined.
hubs::hubs() : server_([this](const fake_hub::request &q) { return answer(q); }) {}

void hubs::set_torrent(const std::vector<file> &files, const std::string &info_hash,
                       const std::string &base_url) {
    std::lock_guard<std::mutex> g(mu_);
    files_ = files;
    info_hash_ = info_hash;
    base_ = base_url;
}

void hubs::set_known(bool known) {
    std::lock_guard<std::mutex> g(mu_);
    known_ = known;
}

void hubs::set_mirrored(bool mirrored) {
    std::lock_guard<std::mutex> g(mu_);
    mirrored_ = mirrored;
}

std::set<u32> hubs::asked() {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
}

fake_hub::reply hubs::answer(const fake_hub::request &q) {
    fake_hub::opened o = fake_hub::open_request(q.body);
    std::lock_guard<std::mutex> g(mu_);
    std::string m;
    fake_hub::writer head;
    if (o.command == 4001) {
        // An empty info hash would match at position 0, so it counts as no match. The index
        // 0xFFFFFFFF then leads to "not found" and is recorded in asked_ too.
        size_t at = info_hash_.empty() ? std::string::npos : o.body.find(info_hash_);
        u32 index = at == std::string::npos ? 0xFFFFFFFFu : fake_hub::read_u32(o.body, at + 20);
        asked_.insert(index);
        fake_hub::writer w;
        if (index < files_.size() && known_) {
            const std::string &b = files_[index].bytes;
            u32 block = block_size_for(b.size());
            std::string hashes = block_hashes(b, block);
            // found, size, CID, GCID, block size, hub value, tag, hashes
            w.u32v(1).u64v(b.size()).str(cid_of(b)).str(sha1(hashes));
            w.u32v(block).u32v(0).u32v(0).u32v((u32)hashes.size()).raw(hashes);
        } else {
            w.u32v(0);
        }
        // The result byte is 1 either way; the first word of w tells whether the file was found.
        m = fake_hub::seal(54, o.sequence, head.u32v(0).u16v(0).u16v(4002).u8v(1).out + w.out);
    } else if (o.command == 2001) {
        for (auto &f : files_) {
            // The content id is searched for anywhere in the body. When files have equal content,
            // the last one in the list gives the reply.
            if (o.body.find(cid_of(f.bytes)) == std::string::npos) continue;
            fake_hub::hub_file hf;
            hf.size = f.bytes.size();
            hf.cid = cid_of(f.bytes);
            hf.block_size = block_size_for(f.bytes.size());
            hf.hashes = block_hashes(f.bytes, hf.block_size);
            hf.gcid = sha1(hf.hashes);
            std::vector<fake_hub::hub_server> where = {{base_ + "/" + f.name, 0}};
            if (mirrored_) where.push_back({base_ + "/mirror/" + f.name, 0});
            m = fake_hub::server_reply(o.sequence, 1, hf, where);
        }
        if (m.empty()) m = fake_hub::server_reply(o.sequence, 0, {}, {});
    } else {
        m = fake_hub::seal(54, o.sequence, head.u32v(0).u16v(0).u16v(0).u8v(0).out);
    }
    return fake_hub::reply{fake_hub::http_reply(m), true};
}

} // namespace fake_bt_hub
