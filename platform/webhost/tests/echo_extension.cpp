// A test extension: answers with what the host told it of the request.
// "?wait=<fifo>" holds the request until the test writes to the named pipe
// (at most 60 s), after creating <fifo>.entered: a page that waits on
// something slow.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/web_extension.h"

namespace {

std::string Variable(plat::EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  char buffer[512];
  uint32_t size = sizeof buffer;
  return ecb->GetServerVariable(ecb->ConnID, name, buffer, &size) ? std::string(buffer) : "?";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool GetExtensionVersion(plat::HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = plat::HSE_VERSION;
  std::strcpy(info->lpszExtensionDesc, "Echo");
  return true;
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(plat::EXTENSION_CONTROL_BLOCK* ecb) {
  if (std::strcmp(ecb->lpszQueryString, "fail") == 0) return plat::HSE_STATUS_ERROR;
  if (std::strncmp(ecb->lpszQueryString, "wait=", 5) == 0) {
    const std::string gate = ecb->lpszQueryString + 5;
    const int fd = open(gate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::ofstream(gate + ".entered").put('\n');
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 60000);
      close(fd);
    }
  }
  const std::string text = "WEB_SESSION_ID=" + Variable(ecb, "WEB_SESSION_ID") + "\nHTTPS=" + Variable(ecb, "HTTPS") +
                           "\nREMOTE_ADDR=" + Variable(ecb, "REMOTE_ADDR") + "\nMETHOD=" + ecb->lpszMethod +
                           "\nQUERY=" + ecb->lpszQueryString +
                           "\nBODY=" + std::string(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable) +
                           "\n";
  ecb->SendResponseHeader(ecb->ConnID, "201 Created", "Content-Type: text/plain\r\nX-Echo: yes\r\n");
  ecb->WriteClient(ecb->ConnID, text.data(), static_cast<uint32_t>(text.size()));
  return plat::HSE_STATUS_SUCCESS;
}

}
