// The one translation unit that compiles Asio and Beast (separate compilation
// mode), so that no other file pays for their implementation.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
