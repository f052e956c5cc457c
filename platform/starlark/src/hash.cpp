/*
 * Computes SipHash-2-4 of byte strings under a 128-bit key and provides one random key per process
 * for value hashes. SipHasher takes input over any number of write calls, holding an incomplete
 * 8-byte word in tail_ until it fills, and finish works on copies of the state so it may be called
 * more than once. ScopedHashKeyForTests swaps the process key for its lifetime and restores the
 * earlier one afterwards.
 */
#include "starlark/hash.hpp"

#include <stdlib.h>  // arc4random_buf (macOS, glibc 2.36 and later)

namespace qv::starlark {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

std::uint64_t load_le64(const char* bytes) {
    std::uint64_t word = 0;
    // Little-endian: bytes[0] becomes the lowest byte of the word.
    for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[i]);
    return word;
}

HashKey random_key() {
    // Never fails and never blocks once the system has seeded its generator.
    char bytes[16];
    ::arc4random_buf(bytes, sizeof bytes);
    return HashKey{load_le64(bytes), load_le64(bytes + 8)};
}

HashKey& key_slot() {
    // Initialized once, on first use.
    static HashKey key = random_key();
    return key;
}

}  // namespace

SipHasher::SipHasher(const HashKey& key)
    : v0_(key.k0 ^ 0x736f6d6570736575ULL),
      v1_(key.k1 ^ 0x646f72616e646f6dULL),
      v2_(key.k0 ^ 0x6c7967656e657261ULL),
      v3_(key.k1 ^ 0x7465646279746573ULL) {}

void SipHasher::compress(std::uint64_t word) {
    v3_ ^= word;
    sip_round(v0_, v1_, v2_, v3_);
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= word;
}

SipHasher& SipHasher::write(std::string_view bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    // Complete a word begun by an earlier write first.
    while (tail_bytes_ != 0 && i < bytes.size()) {
        // tail_bytes_ is how many bytes tail_ already holds, each new one placed above the last.
        tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[i++])} << (8 * tail_bytes_);
        if (++tail_bytes_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_bytes_ = 0;
        }
    }
    // Whole 8-byte words straight from the input.
    for (; i + 8 <= bytes.size(); i += 8) compress(load_le64(bytes.data() + i));
    // Fewer than 8 bytes remain; they wait in tail_ for the next write or for finish.
    for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * tail_bytes_++);
    return *this;
}

SipHasher& SipHasher::write_u64(std::uint64_t value) {
    char bytes[8];
    for (char& byte : bytes) {
        byte = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return write(std::string_view(bytes, sizeof bytes));
}

std::uint64_t SipHasher::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // Only the low 8 bits of the length survive the shift: after 3 bytes the final word has 3 in
    // its top byte and those bytes below.
    const std::uint64_t last = (length_ << 56) | tail_;
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t sip_hash(const HashKey& key, std::string_view bytes) { return SipHasher(key).write(bytes).finish(); }

const HashKey& process_hash_key() { return key_slot(); }

ScopedHashKeyForTests::ScopedHashKeyForTests(const HashKey& key) : previous_(key_slot()) { key_slot() = key; }

ScopedHashKeyForTests::~ScopedHashKeyForTests() { key_slot() = previous_; }

}  // namespace qv::starlark
