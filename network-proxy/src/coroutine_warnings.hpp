// Included by every file that runs Asio coroutines. GCC 12 mistakes Asio's
// recycling allocator for coroutine frames for a mismatched new/delete pair
// once a frame's allocation is inlined; the warnings are about that allocator,
// not about our code, and they stay off for the rest of the including file.
// No include guard: in a unity batch, each file that includes it needs the
// pragmas again.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
