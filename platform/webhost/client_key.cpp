/*
 * Reduces an address text to a key by parsing it as IPv6 and clearing the bits after the prefix;
 * text that does not parse comes back unchanged.
 */
#include "client_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace plat {
namespace web {

std::string ClientKey(const std::string& address, unsigned v6PrefixBits) {
  in6_addr a{};
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
  char text[INET6_ADDRSTRLEN] = "";
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    return text;
  }
  if (v6PrefixBits >= 128) {
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
  }
  // With 60 bits, the masks 08, 04, 02 and 01 clear the lower half of byte 7.
  for (unsigned bit = v6PrefixBits; bit < 128; ++bit)
    a.s6_addr[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/" + std::to_string(v6PrefixBits);
}

}  // namespace web
}  // namespace plat
