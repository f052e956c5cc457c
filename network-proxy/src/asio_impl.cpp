// The one translation unit that compiles Asio, its SSL layer and Beast; every
// other file sees only their declarations (BOOST_*_SEPARATE_COMPILATION).
#if defined(__GNUC__) && !defined(__clang__)
// Beast's parser trips GCC 12's flow analysis under the sanitizers; the
// warning is about library code, not ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
