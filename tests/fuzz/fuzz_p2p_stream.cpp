// The P2P stream command decoder: bytes a peer sends, cut into packets by
// their headers as a pipe cuts them, each packet handed to the parser of its
// command.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "peer/p2p/p2p_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t at = 0;
    while (size - at >= P2P_HEADER_SIZE) {
        p2p_header h;
        if (p2p_read_header(data + at, (u32)(size - at), &h) != 0) break;
        if (!p2p_header_sane(&h, 0)) break;
        size_t whole = (size_t)h.length + 8;
        if (whole > size - at) whole = size - at;
        // An exact copy, so that any read past the packet is seen.
        std::vector<u8> pk(data + at, data + at + whole);
        switch (h.command) {
        case P2P_CMD_HANDSHAKE: {
            p2p_handshake hs;
            p2p_parse_handshake(pk.data(), (u32)pk.size(), &hs);
            break;
        }
        case P2P_CMD_HANDSHAKE_REPLY: {
            p2p_handshake_reply r;
            p2p_parse_handshake_reply(pk.data(), (u32)pk.size(), &r);
            break;
        }
        case P2P_CMD_RANGES: {
            p2p_ranges r;
            if (p2p_parse_ranges(pk.data(), (u32)pk.size(), &r) == 0)
                for (u32 i = 0; i < r.count; ++i) {
                    u64 s, l;
                    if (p2p_ranges_next(&r, &s, &l) != 0) break;
                }
            break;
        }
        case P2P_CMD_DATA: {
            p2p_data_header d;
            p2p_parse_data_header(pk.data(), (u32)pk.size(), &d);
            break;
        }
        case P2P_CMD_CANCEL_REPLY:
            p2p_parse_cancel_reply(pk.data(), (u32)pk.size());
            break;
        default:
            break;
        }
        at += whole;
    }
    return 0;
}
