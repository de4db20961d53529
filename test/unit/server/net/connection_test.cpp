// The client's address as a request carries it.

#include "server/net/connection.hpp"  // first: proves the header stands alone

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

namespace hearth::net {
namespace {

// Every case against Asio's own text, which the hand-written IPv4 form must
// equal (the octets' widths and the zeros are where a formatter slips).
TEST(AddressText, MatchesAsiosTextForEveryFamily) {
  for (const char* text : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.0.100.9", "192.168.1.20",
                           "::1", "::", "2001:db8::8a2e:370:7334", "::ffff:127.0.0.1", "fe80::1"}) {
    const boost::asio::ip::address address = boost::asio::ip::make_address(text);
    EXPECT_EQ(address_text(address), address.to_string()) << text;
    EXPECT_EQ(address_text(address), text) << text;
  }
}

}  // namespace
}  // namespace hearth::net
