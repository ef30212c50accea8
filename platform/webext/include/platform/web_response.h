#pragma once
// The web server's response object as the page library sees it. The web host
// implements it for the page being served; the publisher only borrows it.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  // A page's text, handed over, as Writes of at most `piece` characters (an
  // empty text as one empty Write). A response that keeps the page whole
  // takes the text as it is: a message list is tens of megabytes.
  virtual void WritePieces(std::string&& text, std::size_t piece) {
    std::string part;
    std::size_t offset = 0;
    while (piece > 0 && text.size() - offset > piece) {
      part.assign(text, offset, piece);
      Write(part);
      offset += piece;
    }
    part.assign(text, offset, std::string::npos);
    Write(part);
  }
  // What has been written may go to the client before the page ends; the
  // content type and headers are then those set so far.
  virtual void Flush() {}
  // The body's next `count` bytes are those of an open file, which the
  // response takes over. A response that cannot send a file writes its bytes.
  virtual void SendFile(int fd, std::uint64_t count) {
    unsigned char chunk[65536];
    for (std::uint64_t at = 0; at < count;) {
      const ssize_t got = ::pread(fd, chunk, std::size_t(std::min<std::uint64_t>(sizeof chunk, count - at)), off_t(at));
      if (got <= 0) break;
      BinaryWrite(chunk, std::size_t(got));
      at += std::uint64_t(got);
    }
    ::close(fd);
  }
};
