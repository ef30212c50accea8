#pragma once
// The web server's response object as the page library sees it. The web host
// implements it for the page being served; the publisher only borrows it.
#include <cstddef>
#include <string>

class IResponse {
 public:
  virtual ~IResponse() = default;

  // Texts are the pages' 8-bit texts, handed over as they are.
  virtual void put_ContentType(const std::string& type) = 0;
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  // The bytes are valid only during the call.
  virtual void BinaryWrite(const unsigned char* bytes, std::size_t count) = 0;
  virtual void Write(const std::string& text) = 0;
};
