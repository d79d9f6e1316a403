// ed2k hashes computed independently of the program: OpenSSL's MD4 over parts
// of 9,728,000 bytes; the file's hash is the part hash of a one-part file,
// else MD4 over the part hashes (with the empty part's hash added when the
// size is a whole number of parts, as the links of this network do).
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md4.h>

#include <string>

namespace ed2k_ref {

constexpr size_t PART = 9728000;

inline std::string md4(const std::string &data) {
    unsigned char out[MD4_DIGEST_LENGTH];
    // OpenSSL's one-shot MD4 is deprecated but still the plainest independent
    // reference for the part hashes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD4(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
#pragma GCC diagnostic pop
    return std::string(reinterpret_cast<char *>(out), sizeof out);
}

// The part hashes in file order.
inline std::string part_hashes(const std::string &data) {
    std::string all;
    for (size_t at = 0; at < data.size(); at += PART) all += md4(data.substr(at, PART));
    if (data.empty()) all += md4("");
    return all;
}

inline std::string file_hash(const std::string &data) {
    if (data.size() < PART) return md4(data);
    std::string parts = part_hashes(data);
    if (data.size() % PART == 0) parts += md4("");
    return md4(parts);
}

inline std::string hex(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// "p=" field text: the part hashes in hex, ':' between them.
inline std::string p_field(const std::string &data) {
    std::string parts = part_hashes(data), out = "p=";
    for (size_t i = 0; i < parts.size(); i += 16) {
        if (i) out += ':';
        out += hex(parts.substr(i, 16));
    }
    return out;
}

} // namespace ed2k_ref
