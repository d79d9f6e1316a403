// ed2k file links ("ed2k://|file|name|size|hash|...|/"): the name, size and
// ed2k hash of the file an eMule task downloads, with the optional fields
// (AICH root "h=", "sources,", part hashes "p=", an HTTP or FTP address of
// the same file "s="), read from whichever field carries them.
//
// No state of its own; any thread. The caller owns the record and frees what
// the parser allocated (the part-hash block and the source entries) with
// ed2k_link_free, also after a failed parse.
#pragma once

#include "base/kx_list.h"
#include "base/kx_types.h"

enum : u32 {
    ED2K_NAME_SIZE = 248,
    ED2K_SOURCE_ADDRESS_SIZE = 516,
    ED2K_HASH_SIZE = 16,
    ED2K_ROOT_HASH_SIZE = 20,
    ED2K_PART_SIZE = 9728000,
};
constexpr u64 ED2K_MAX_FILE_SIZE = 1ull << 38;

// One entry of `sources` (from kx_malloc).
struct ed2k_source {
    u32 ip; // network order
    u16 port;
};

struct ed2k_link {
    char name[ED2K_NAME_SIZE]; // a file name: never a path, never "." or ".."
    u64 size;
    u8 hash[ED2K_HASH_SIZE];
    u8 root_hash[ED2K_ROOT_HASH_SIZE]; // zero when absent
    kx_list sources;                   // ed2k_source*, in the link's order
    u8 *part_hashes;                   // kx_malloc, 16 bytes each, in file order; null when absent
    u32 part_hash_bytes;
    char source_address[ED2K_SOURCE_ADDRESS_SIZE]; // "s=": empty when absent or too long
};

// Parses text (modified in place: its "%7C" may become '|'). 0; -1 for a
// malformed link; 4202 when the name cannot be decoded or nothing usable is
// left of it; 1025 when memory runs out; -1 from a failed name conversion.
i32 ed2k_parse_link(char *text, ed2k_link *out);
// Frees the part-hash block and the source entries; the record can be parsed into again.
void ed2k_link_free(ed2k_link *link);
// Makes name (a NUL-terminated text in a buffer of size bytes) a file name in
// the download folder: every character a file name refuses ('/', '\\', ':'
// and the rest) becomes '_'. 0; 4202 for an empty name, "." or "..".
i32 ed2k_clean_file_name(char *name, u32 size);
// The number of ed2k parts of a file of `size` bytes: the last part index + 1.
u32 ed2k_part_count(u64 size);
