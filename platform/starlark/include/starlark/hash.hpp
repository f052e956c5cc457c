#pragma once
// Keyed hashing of what a policy file chooses: dict keys, variable names, and
// the names that the embedder's maps hold.
//
// Every hash table keyed by such text or values hashes with SipHash-2-4 under
// a key drawn at random once per process. A file never sees a hash (dicts
// keep insertion order, and nothing in the language prints or orders by a
// hash), so it cannot pick keys that crowd one bucket. Under a fixed hash it
// could: an invertible integer mix, or bucket collisions of any unkeyed string
// hash found offline by trying names, make every insertion walk all the keys
// before it.
//
// Thread-safety: the key is drawn once, on first use, and only read after;
// hashing is a pure function of the key and the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::starlark {

// A 128-bit SipHash key: the bytes 0..7 and 8..15 of the key, little endian.
struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    bool operator==(const HashKey&) const = default;
};

// SipHash-2-4 over bytes written in pieces: the result is that of the
// concatenation, however it was split.
class SipHasher {
public:
    explicit SipHasher(const HashKey& key);

    SipHasher& write(std::string_view bytes);
    // The eight bytes of `value`, little endian.
    SipHasher& write_u64(std::uint64_t value);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t word);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;   // the bytes of an unfinished word, little endian
    unsigned tail_bytes_ = 0;  // how many
    std::uint64_t length_ = 0;
};

std::uint64_t sip_hash(const HashKey& key, std::string_view bytes);

// The process's key: random, drawn from the system's generator on first use.
const HashKey& process_hash_key();

// A text's hash under the process key, for unordered containers keyed by
// text that a file chose. Transparent: a std::string_view finds a std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return sip_hash(process_hash_key(), text); }
};

// For tests: puts `key` in place of the process's key while it lives, so that
// a test can make keys that collide under a key it knows. Values that cache a
// hash (tuples) must be made and dropped within its lifetime, and no other
// thread may hash meanwhile.
class ScopedHashKeyForTests {
public:
    explicit ScopedHashKeyForTests(const HashKey& key);
    ~ScopedHashKeyForTests();
    ScopedHashKeyForTests(const ScopedHashKeyForTests&) = delete;
    ScopedHashKeyForTests& operator=(const ScopedHashKeyForTests&) = delete;

private:
    HashKey previous_;
};

}  // namespace qv::starlark
