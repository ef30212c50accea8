// The request side of a web server extension library: one object per
// library with a table of commands, each a handler and the form fields it
// requires. HttpExtensionProc reads the request's form (the query string of
// a GET, the url-encoded body of a POST), splits it into fields, decodes
// them, picks the command named by the field "MfcISAPICommand" (the name
// compared without regard to case; the default command when there is no
// such field) and calls its handler with the required fields in the
// table's order. A request that is too large, badly encoded, names an
// unknown command or lacks a required field is answered here with an
// error page; the handler is not called.
//
// Handlers write the body of a "text/html" answer; it is sent when the
// handler returns. The decoded fields are wiped after the call, since one
// of them may be a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/web_extension.h"

namespace plat {

// Bounds of what a request may bring.
constexpr size_t kMaxFormBytes = 64 * 1024;
constexpr size_t kMaxFormFields = 64;
constexpr size_t kMaxServerVariable = 4096;

// The request of one call, and the answer its handler builds.
class HttpServerContext {
 public:
  explicit HttpServerContext(EXTENSION_CONTROL_BLOCK* ecb) : ecb_(ecb) {}

  EXTENSION_CONTROL_BLOCK* ecb() const { return ecb_; }
  std::string Method() const;
  // A server variable, "" when the host does not know it (or it is longer
  // than kMaxServerVariable).
  std::string ServerVariable(const char* name) const;

  // Appends to the body of the answer.
  void Write(const std::string& text) { body_ += text; }
  // An extra header line of the answer, "Name: value" without the line end.
  void AddHeader(const std::string& line);

  const std::string& Body() const { return body_; }
  const std::string& Headers() const { return headers_; }

 private:
  EXTENSION_CONTROL_BLOCK* ecb_;
  std::string body_;
  std::string headers_;
};

class HttpServer {
 public:
  using Handler = std::function<void(HttpServerContext& context, const std::vector<std::string>& fields)>;

  // `delimiter` separates the form fields.
  explicit HttpServer(char delimiter = '&');
  virtual ~HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The library's exports hand their calls to these.
  virtual bool GetExtensionVersion(HSE_VERSION_INFO* info);
  uint32_t HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);

  // The parts of the empty page: the start of the content, the title (the
  // extension's description) and the end of the content.
  void StartContent(HttpServerContext& context) const;
  void WriteTitle(HttpServerContext& context) const;
  void EndContent(HttpServerContext& context) const;

  // What a request's form holds: the decoded fields by name, in the order
  // they came; false when it is not a form (bad encoding, too many fields,
  // a name given twice).
  static bool ParseForm(const std::string& form, char delimiter,
                        std::vector<std::pair<std::string, std::string>>* fields);
  // %XX and "+" decoded; false for a broken escape or a NUL.
  static bool UrlDecode(const std::string& text, std::string* out);

 protected:
  // Commands are added by the derived class's constructor. `isDefault`: the
  // command of a request that names none.
  void AddCommand(const std::string& name, std::vector<std::string> fieldNames, Handler handler,
                  bool isDefault = false);
  // The description GetExtensionVersion reports, also the empty page's title.
  virtual std::string Description() const = 0;

 private:
  struct Command {
    std::string name;
    std::vector<std::string> fields;
    Handler handler;
  };
  // Sends an error answer of the layer's own.
  static void Refuse(EXTENSION_CONTROL_BLOCK* ecb, const char* status);
  static void Send(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& headers,
                   const std::string& body);
  const Command* FindCommand(const std::string& name) const;

  char delimiter_;
  std::vector<Command> commands_;
  int defaultCommand_ = -1;
};

}  // namespace plat
