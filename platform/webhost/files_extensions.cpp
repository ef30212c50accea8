// The extension libraries.
#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "host_parts.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

namespace plat {
namespace web {

namespace {

// Answers a request through a shared library with the ISAPI extension entry points. RunExtension
// finds the file registered for the name, loads it or takes it from the map of loaded ones, and
// passes it a control block whose ConnID points to this request's Call. The library calls back
// with that pointer to read variables and to fill the response, which is gathered in memory up to
// this many bytes of body. The map is shared by all requests under one lock, while a Call belongs
// to a single request.
constexpr size_t kMaxExtensionAnswer = 16 * 1024 * 1024;

struct Library {
  void* handle = nullptr;
  HttpExtensionProcFn proc = nullptr;
};

// Held through dlopen and GetExtensionVersion too, so two first requests for one library cannot
// both start it; other lookups wait meanwhile.
std::mutex g_librariesLock;
std::map<std::string, Library>& Libraries() {
  static auto* libraries = new std::map<std::string, Library>;  // loaded for the process's life
  return *libraries;
}

// The library file registered for the extension name (any case).
std::string RegisteredPath(const std::string& extensionsKey, const std::string& name) {
  if (extensionsKey.empty()) return "";
  auto key = RegKey::Open(Hive::kLocalMachine, extensionsKey);
  if (!key) return "";
  if (auto path = key->QueryString(name)) return *path;
  // The exact name found nothing, so the value names are compared without case: a request for
  // "Mail.DLL" finds the value "mail.dll".
  for (const std::string& value : key->ValueNames()) {
    if (strcasecmp(value.c_str(), name.c_str()) == 0) return key->QueryString(value).value_or("");
  }
  return "";
}

void LogFailure(const std::string& text) {
  EventEntry entry;
  entry.source = kEventSource;
  entry.strings = {text};
  WriteEvent(entry);
}

HttpExtensionProcFn Load(const std::string& path) {
  std::lock_guard<std::mutex> g(g_librariesLock);
  auto& libraries = Libraries();
  auto it = libraries.find(path);
  if (it != libraries.end()) return it->second.proc;
  Library library;
  // Only absolute paths are opened, since dlopen would look for a bare name in the system's
  // library folders. RTLD_NOW makes an unresolved function fail here, not in the middle of a
  // request.
  if (!path.empty() && path[0] == '/') library.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle) {
    auto version = reinterpret_cast<GetExtensionVersionFn>(dlsym(library.handle, "GetExtensionVersion"));
    library.proc = reinterpret_cast<HttpExtensionProcFn>(dlsym(library.handle, "HttpExtensionProc"));
    HSE_VERSION_INFO info{};
    if (!version || !library.proc || !version(&info)) {
      LogFailure("The extension library " + path + " did not start.");
      dlclose(library.handle);
      // proc may already be set when the version call refuses; clearing it keeps a pointer into
      // the closed library from being stored or returned.
      library = Library{};
    }
  } else {
    LogFailure("The extension library " + path + " could not be loaded.");
  }
  // A library that failed is tried again on a later request.
  if (library.proc) libraries[path] = library;
  return library.proc;
}

// Lives on RunExtension's stack, so the pointer a library gets as ConnID is good only until its
// proc returns.
struct Call {
  const HttpRequest* request;
  HttpResponse* response;
  std::string webSessionId;
  std::string serverName;
  bool headerSent = false;
  // Set by a write of zero bytes too; from then on SendResponseHeader refuses.
  bool wrote = false;
};

// Unknown names give a string of one NUL, which keeps them apart from known but empty values: a
// missing Content-Type is empty, a missing HTTP_ header is unknown.
std::string Variable(const Call& c, const std::string& name) {
  const HttpRequest& r = *c.request;
  if (name == "HTTPS") return r.secure ? "on" : "off";
  if (name == "SERVER_NAME") return c.serverName;
  if (name == "SERVER_PORT") return std::to_string(r.serverPort);
  if (name == "REMOTE_ADDR") return r.remoteAddr;
  if (name == "WEB_SESSION_ID") return c.webSessionId;
  if (name == "REQUEST_METHOD") return r.method;
  if (name == "QUERY_STRING") return r.query;
  if (name == "URL" || name == "SCRIPT_NAME") return r.path;
  if (name == "CONTENT_LENGTH") return std::to_string(r.body.size());
  if (name == "CONTENT_TYPE") {
    const std::string* type = r.Header("Content-Type");
    return type ? *type : "";
  }
  if (name.compare(0, 5, "HTTP_") == 0) {
    std::string header = name.substr(5);
    // HTTP_USER_AGENT, for example, looks up the header USER-AGENT.
    for (char& ch : header) ch = ch == '_' ? '-' : ch;
    const std::string* value = r.Header(header);
    if (value) return *value;
  }
  return std::string(1, '\0');  // unknown
}

bool GetServerVariable(void* conn, const char* name, char* buffer, uint32_t* size) {
  if (!conn || !name || !size) return false;
  const std::string value = Variable(*static_cast<Call*>(conn), name);
  if (value.size() == 1 && value[0] == '\0') return false;
  const uint32_t need = static_cast<uint32_t>(value.size() + 1);
  // The size counts the closing NUL, so "off" needs 4. With no buffer or a short one the caller
  // gets the needed size and can ask again; for an unknown name the size stays as it was.
  if (!buffer || *size < need) {
    *size = need;
    return false;
  }
  std::memcpy(buffer, value.c_str(), need);
  *size = need;
  return true;
}

bool WriteClient(void* conn, const void* data, uint32_t size) {
  auto* c = static_cast<Call*>(conn);
  if (!c || (!data && size)) return false;
  // A chunk that would pass the limit is refused whole, and what was written before it stays in
  // the body.
  if (c->response->body.size() + size > kMaxExtensionAnswer) return false;
  c->response->body.append(static_cast<const char*>(data), size);
  c->wrote = true;
  return true;
}

// Everything is parsed into locals and stored only at the end, so a refused call leaves the
// response as it was and may be repeated. It succeeds once at most, and only before the first
// write.
bool SendResponseHeader(void* conn, const char* status, const char* headers) {
  auto* c = static_cast<Call*>(conn);
  if (!c || c->headerSent || c->wrote) return false;
  Fields lines;
  std::string type = c->response->contentType;
  if (headers) {
    const std::string text = headers;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find("\r\n", start);
      if (end == std::string::npos) return false;  // every line ends in CR LF
      const std::string line = text.substr(start, end - start);
      start = end + 2;
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) return false;
      // A lone CR or LF inside a line is refused here, so one header cannot turn into two; a tab
      // is refused as well.
      for (unsigned char ch : line) {
        if (ch < 0x20 || ch == 0x7F) return false;
      }
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      // Replaces the response's type instead of joining the list, so the answer has one
      // Content-Type; the last one given wins.
      if (strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
      else lines.emplace_back(name, value);
    }
  }
  int code = 200;
  if (status && *status) {
    char* rest = nullptr;
    // Only the leading number counts: "404 Not Found" gives 404, and text without a number gives
    // 0, which the range refuses.
    const long n = std::strtol(status, &rest, 10);
    if (n < 100 || n > 599) return false;
    code = static_cast<int>(n);
  }
  c->response->status = code;
  c->response->contentType = type;
  for (auto& l : lines) c->response->headers.push_back(std::move(l));
  c->headerSent = true;
  return true;
}

}  // namespace

// False means only that no library could be run, which the caller answers with 404. A library that
// ran and failed still returns true, with the answer in out.
bool RunExtension(const std::string& extensionsKey, const std::string& name, const HttpRequest& request,
                  BrowserSession* session, const std::string& serverName, const ScriptSite& site, HttpResponse* out) {
  const HttpExtensionProcFn proc = Load(RegisteredPath(extensionsKey, name));
  if (!proc) return false;
  Call call{&request, out, session ? session->webSessionId : "", serverName};
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = &call;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = request.method.c_str();
  ecb.lpszQueryString = request.query.c_str();
  const std::string pathInfo = "";
  ecb.lpszPathInfo = pathInfo.c_str();
  const std::string* type = request.Header("Content-Type");
  ecb.lpszContentType = type ? type->c_str() : "";
  ecb.cbTotalBytes = static_cast<uint32_t>(request.body.size());
  // The whole body is already in memory, so the library has all of it from the start.
  ecb.cbAvailable = ecb.cbTotalBytes;
  ecb.lpbData = reinterpret_cast<const uint8_t*>(request.body.data());
  ecb.GetServerVariable = &GetServerVariable;
  ecb.WriteClient = &WriteClient;
  ecb.SendResponseHeader = &SendResponseHeader;
  out->status = 200;
  out->contentType = "text/html";
  uint32_t result = 0;
  // The mutex is not recursive: the caller must not hold session->pages here.
  if (session) {
    // The extension works on the session's object: not beside one of its pages.
    std::lock_guard<std::mutex> serial(session->pages);
    result = proc(&ecb);
  } else {
    result = proc(&ecb);
  }
  // The status left in the control block counts only when no header was sent; a value outside 100
  // to 599 leaves 200.
  if (!call.headerSent && ecb.dwHttpStatusCode >= 100 && ecb.dwHttpStatusCode <= 599)
    out->status = static_cast<int>(ecb.dwHttpStatusCode);
  // Once something was written, that answer stands despite the error. Otherwise headers set so
  // far, the caller's included, give way to the error page.
  if (result == HSE_STATUS_ERROR && !call.wrote) {
    out->headers.clear();
    ErrorResponse(site, 500, "The server extension could not answer this request.", out);
  }
  return true;
}

}  // namespace web
}  // namespace plat
