// Boost.URL is used header-only; its out-of-line parts are compiled here, once
// for the whole library.
#include <boost/url/src.hpp>
