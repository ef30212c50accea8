// The client that per-address shares and the login guard count a request
// as. One host is given a whole IPv6 prefix (a /64 as a rule) and may take
// any address in it, so its addresses count as one; an IPv4 address written
// IPv4-mapped is that IPv4 address.
#pragma once

#include <string>

namespace plat {
namespace web {

constexpr unsigned kClientPrefixBits = 64;

// "192.0.2.1" for 192.0.2.1 and ::ffff:192.0.2.1, "2001:db8:1:2::/64" for
// 2001:db8:1:2::5 with 64 bits (the address itself with 128); any other
// text as it is.
std::string ClientKey(const std::string& address, unsigned v6PrefixBits = kClientPrefixBits);

}  // namespace web
}  // namespace plat
