// The interface between the web host and a web server extension library:
// the host loads the library with dlopen, calls GetExtensionVersion once and
// HttpExtensionProc once per request, on its worker threads. Plain C layout so
// that either side may be built apart; every text is NUL-terminated and stays
// valid for the length of the call only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

constexpr uint32_t HSE_VERSION = 0x00050000;
constexpr size_t HSE_MAX_EXT_DLL_NAME_LEN = 256;

// Results of HttpExtensionProc.
constexpr uint32_t HSE_STATUS_SUCCESS = 1;
constexpr uint32_t HSE_STATUS_ERROR = 4;

struct HSE_VERSION_INFO {
  uint32_t dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

struct EXTENSION_CONTROL_BLOCK {
  uint32_t cbSize;              // sizeof(EXTENSION_CONTROL_BLOCK)
  void* ConnID;                 // the host's handle of this request
  uint32_t dwHttpStatusCode;    // the extension may set it (200 by default)
  const char* lpszMethod;       // "GET", "POST"
  const char* lpszQueryString;  // after '?', without it; "" when none
  const char* lpszPathInfo;     // the path below the extension's name
  const char* lpszContentType;  // of the body; "" when none
  uint32_t cbTotalBytes;        // body length (the host reads it whole, bounded)
  uint32_t cbAvailable;         // == cbTotalBytes
  const uint8_t* lpbData;       // the body

  // A request or host variable by name ("HTTPS" is "on" or "off",
  // "SERVER_NAME", "SERVER_PORT", "REMOTE_ADDR", "HTTP_COOKIE",
  // "WEB_SESSION_ID": the web session bound to the request's session cookie,
  // "" when none). *size is the buffer's capacity on entry and the length
  // written, with the NUL, on return; false when unknown or too small.
  bool (*GetServerVariable)(void* connID, const char* name, char* buffer, uint32_t* size);
  // Appends bytes to the response body.
  bool (*WriteClient)(void* connID, const void* data, uint32_t size);
  // Sets the status line's text ("200 OK") and extra header lines, each
  // ending in "\r\n" (for example "Content-Type: text/html\r\n"). Once, before
  // the first WriteClient; without it the body is sent as text/html.
  bool (*SendResponseHeader)(void* connID, const char* status, const char* headers);
};

}  // namespace plat

// The exports an extension library provides.
extern "C" {
using GetExtensionVersionFn = bool (*)(plat::HSE_VERSION_INFO*);
using HttpExtensionProcFn = uint32_t (*)(plat::EXTENSION_CONTROL_BLOCK*);
}
