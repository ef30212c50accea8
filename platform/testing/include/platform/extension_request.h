// One request of a stand-in web host for tests of extension libraries: the
// control block the host hands HttpExtensionProc, its server variables, and
// what the extension answered (status line, header lines, body).
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "platform/web_extension.h"

namespace plat_test {

struct ExtensionRequest {
  std::string method = "POST";
  std::string query;
  std::string contentType = "application/x-www-form-urlencoded";
  std::string body;
  std::map<std::string, std::string> variables;

  // The answer.
  std::string status;  // empty: no header was sent
  std::string headers;
  std::string written;
  int headerCalls = 0;
  bool wroteBeforeHeader = false;

  // Runs the request through an extension's entry point.
  template <class Proc>
  uint32_t Run(Proc proc) {
    plat::EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = this;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = method.c_str();
    ecb.lpszQueryString = query.c_str();
    ecb.lpszPathInfo = "";
    ecb.lpszContentType = contentType.c_str();
    ecb.cbTotalBytes = static_cast<uint32_t>(body.size());
    ecb.cbAvailable = ecb.cbTotalBytes;
    ecb.lpbData = reinterpret_cast<const uint8_t*>(body.data());
    ecb.GetServerVariable = &GetVariable;
    ecb.WriteClient = &Write;
    ecb.SendResponseHeader = &SendHeader;
    return proc(&ecb);
  }

 private:
  static ExtensionRequest* Of(void* conn) { return static_cast<ExtensionRequest*>(conn); }
  static bool GetVariable(void* conn, const char* name, char* buffer, uint32_t* size) {
    auto& vars = Of(conn)->variables;
    auto it = vars.find(name ? name : "");
    if (it == vars.end()) return false;
    const size_t needed = it->second.size() + 1;
    if (needed > *size) {
      *size = static_cast<uint32_t>(needed);
      return false;
    }
    std::memcpy(buffer, it->second.c_str(), needed);
    *size = static_cast<uint32_t>(needed);
    return true;
  }
  static bool Write(void* conn, const void* data, uint32_t size) {
    ExtensionRequest* r = Of(conn);
    if (r->headerCalls == 0) r->wroteBeforeHeader = true;
    r->written.append(static_cast<const char*>(data), size);
    return true;
  }
  static bool SendHeader(void* conn, const char* status, const char* headers) {
    ExtensionRequest* r = Of(conn);
    ++r->headerCalls;
    r->status = status ? status : "";
    r->headers = headers ? headers : "";
    return true;
  }
};

}  // namespace plat_test
