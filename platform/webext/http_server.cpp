/*
 * Turns one web request into at most one handler call and one buffered answer. The request's form
 * is checked for size and type, split and decoded into name and value pairs, matched without
 * regard to case against a command table, and handed on as a plain list of values. The handler
 * writes into a context object, and that text goes to the host only after it returns, so a failure
 * can still be answered with an error page. Commands have to be added before requests are served,
 * because the table is read without a lock.
 */
#include "platform/http_server.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace plat {

namespace {

constexpr const char kCommandField[] = "MfcISAPICommand";
constexpr const char kFormType[] = "application/x-www-form-urlencoded";

// A plain memset before clear() could be optimised away as a dead store; explicit_bzero is not.
// Only size() bytes are covered, so wipe before shortening a string.
void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(&text[0], text.size());
  text.clear();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The media type of a Content-Type value, without its parameters and blanks.
std::string MediaType(const char* value) {
  std::string type = value ? value : "";
  type = type.substr(0, type.find(';'));
  const size_t start = type.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  const size_t end = type.find_last_not_of(" \t");
  return type.substr(start, end - start + 1);
}

// Wipes what a call decoded, whichever way it leaves.
struct FieldsWiper {
  // Pointers, not copies: the containers must be declared before the wiper, so that it is
  // destroyed first and finds them still alive.
  std::vector<std::pair<std::string, std::string>>* fields;
  std::vector<std::string>* values;
  std::string* form;
  ~FieldsWiper() {
    for (auto& f : *fields) {
      Wipe(f.first);
      Wipe(f.second);
    }
    for (auto& v : *values) Wipe(v);
    Wipe(*form);
  }
};

}  // namespace

// ------------------------------------------------------------ context

std::string HttpServerContext::Method() const {
  return ecb_->lpszMethod ? ecb_->lpszMethod : "";
}

std::string HttpServerContext::ServerVariable(const char* name) const {
  if (!ecb_->GetServerVariable || !name) return "";
  // One byte more than the limit leaves room for the NUL: a value of 4096 characters needs all
  // 4097 bytes.
  std::vector<char> buffer(kMaxServerVariable + 1, '\0');
  uint32_t size = static_cast<uint32_t>(buffer.size());
  if (!ecb_->GetServerVariable(ecb_->ConnID, name, buffer.data(), &size)) return "";
  // The host reports the length with the NUL; trust neither more than the
  // buffer nor a missing terminator.
  if (size == 0 || size > buffer.size()) return "";
  buffer.back() = '\0';
  return std::string(buffer.data(), strnlen(buffer.data(), size));
}

void HttpServerContext::AddHeader(const std::string& line) {
  // A line break would start a header of the caller's choosing.
  if (line.find_first_of("\r\n") != std::string::npos) return;
  headers_ += line + "\r\n";
}

// ------------------------------------------------------------ form

namespace {

// Decodes text[0, size) into *out (which it wipes first).
bool DecodeRange(const char* text, size_t size, std::string* out) {
  Wipe(*out);
  out->reserve(size);
  for (size_t i = 0; i < size; ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // Both digits must lie inside the range: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= size) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Catches a raw NUL as well as %00. Names are compared through c_str(), which would stop at
    // it, so two different names could pass as equal.
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

}  // namespace

bool HttpServer::UrlDecode(const std::string& text, std::string* out) {
  return DecodeRange(text.data(), text.size(), out);
}

bool HttpServer::ParseForm(const std::string& form, char delimiter,
                           std::vector<std::pair<std::string, std::string>>* fields) {
  fields->clear();
  // Decoded straight from the form, into room that never moves: no copy of
  // a field is left behind.
  fields->reserve(kMaxFormFields);
  size_t start = 0;
  // The <= lets an empty last piece take its turn; after the last piece end is form.size(), so
  // start becomes size + 1 and the loop ends.
  while (start <= form.size()) {
    size_t end = form.find(delimiter, start);
    if (end == std::string::npos) end = form.size();
    if (end > start) {
      size_t eq = form.find('=', start);
      // The '=' found may belong to a later piece: in "a&b=1" the search from 0 gives 3, beyond
      // end = 1, so "a" is a name with an empty value.
      if (eq == std::string::npos || eq > end) eq = end;
      std::pair<std::string, std::string> field;
      const bool decoded = DecodeRange(form.data() + start, eq - start, &field.first) &&
                           (eq == end || DecodeRange(form.data() + eq + 1, end - eq - 1, &field.second));
      // The 65th field is refused, the command field counting as one; so is a name that differs
      // from an earlier one in case only.
      bool fits = decoded && fields->size() < kMaxFormFields;
      for (const auto& f : *fields) fits = fits && !SameName(f.first, field.first);
      if (!fits) {
        Wipe(field.first);
        Wipe(field.second);
        return false;
      }
      fields->push_back(std::move(field));
    }
    start = end + 1;
  }
  return true;
}

// ------------------------------------------------------------ server

HttpServer::HttpServer(char delimiter) : delimiter_(delimiter) {}

bool HttpServer::GetExtensionVersion(HSE_VERSION_INFO* info) {
  if (!info) return false;
  info->dwExtensionVersion = HSE_VERSION;
  const std::string description = Description();
  // At most 255 characters, leaving the last byte for the NUL.
  const size_t n = std::min(description.size(), HSE_MAX_EXT_DLL_NAME_LEN - 1);
  std::memcpy(info->lpszExtensionDesc, description.data(), n);
  info->lpszExtensionDesc[n] = '\0';
  return true;
}

void HttpServer::AddCommand(const std::string& name, std::vector<std::string> fieldNames, Handler handler,
                            bool isDefault) {
  commands_.push_back(Command{name, std::move(fieldNames), std::move(handler)});
  // Kept as an index because a later push_back may move the table's elements. A second default
  // replaces the first.
  if (isDefault) defaultCommand_ = static_cast<int>(commands_.size()) - 1;
}

const HttpServer::Command* HttpServer::FindCommand(const std::string& name) const {
  for (const Command& c : commands_) {
    if (SameName(c.name, name)) return &c;
  }
  return nullptr;
}

void HttpServer::StartContent(HttpServerContext& context) const { context.Write("<html>\n"); }

// The description is our own fixed text: nothing in it needs escaping.
void HttpServer::WriteTitle(HttpServerContext& context) const {
  context.Write("<head><title>" + Description() + "</title></head>\n");
}

void HttpServer::EndContent(HttpServerContext& context) const { context.Write("<body></body>\n</html>\n"); }

void HttpServer::Send(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const std::string& headers,
                      const std::string& body) {
  const std::string all = "Content-Type: text/html\r\n" + headers;
  ecb->SendResponseHeader(ecb->ConnID, status, all.c_str());
  if (!body.empty()) ecb->WriteClient(ecb->ConnID, body.data(), static_cast<uint32_t>(body.size()));
}

void HttpServer::Refuse(EXTENSION_CONTROL_BLOCK* ecb, const char* status) {
  // atoi stops at the blank, so "413 Request Entity Too Large" gives 413.
  ecb->dwHttpStatusCode = static_cast<uint32_t>(std::atoi(status));
  Send(ecb, status, "",
       std::string("<html>\n<head><title>") + status + "</title></head>\n<body><h1>" + status +
           "</h1></body>\n</html>\n");
}

uint32_t HttpServer::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  // The size is checked before the function pointers, since a shorter block may not hold them.
  if (!ecb || ecb->cbSize < sizeof(EXTENSION_CONTROL_BLOCK) || !ecb->SendResponseHeader || !ecb->WriteClient)
    return HSE_STATUS_ERROR;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> values;
  std::string form;
  FieldsWiper wiper{&fields, &values, &form};
  try {
    const std::string method = ecb->lpszMethod ? ecb->lpszMethod : "";
    // A POST with an empty body falls through to the query string.
    if (method == "POST" && ecb->cbTotalBytes > 0) {
      if (ecb->cbTotalBytes > kMaxFormBytes) {
        Refuse(ecb, "413 Request Entity Too Large");
        return HSE_STATUS_SUCCESS;
      }
      if (!ecb->lpbData || ecb->cbAvailable < ecb->cbTotalBytes ||
          !SameName(MediaType(ecb->lpszContentType), kFormType)) {
        Refuse(ecb, "400 Bad Request");
        return HSE_STATUS_SUCCESS;
      }
      form.assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbTotalBytes);
    } else {
      const char* query = ecb->lpszQueryString ? ecb->lpszQueryString : "";
      // Scans at most 65537 bytes: 65536 are accepted, one more is refused.
      if (strnlen(query, kMaxFormBytes + 1) > kMaxFormBytes) {
        Refuse(ecb, "413 Request Entity Too Large");
        return HSE_STATUS_SUCCESS;
      }
      form = query;
    }
    if (!ParseForm(form, delimiter_, &fields)) {
      Refuse(ecb, "400 Bad Request");
      return HSE_STATUS_SUCCESS;
    }

    const Command* command = nullptr;
    // Tells a missing command field from an unknown command: "MfcISAPICommand=" sets it and finds
    // nothing, so it is refused rather than sent to the default.
    bool named = false;
    for (const auto& field : fields) {
      if (!SameName(field.first, kCommandField)) continue;
      named = true;
      command = FindCommand(field.second);
      break;
    }
    if (!named && defaultCommand_ >= 0) command = &commands_[static_cast<size_t>(defaultCommand_)];
    if (!command) {
      Refuse(ecb, "400 Bad Request");
      return HSE_STATUS_SUCCESS;
    }
    values.reserve(command->fields.size());
    for (const std::string& name : command->fields) {
      auto it = fields.begin();
      while (it != fields.end() && !SameName(it->first, name)) ++it;
      if (it == fields.end()) {
        Refuse(ecb, "400 Bad Request");
        return HSE_STATUS_SUCCESS;
      }
      // Pushed in the table's order, so a handler may index its fields without checking the count.
      values.push_back(it->second);
    }

    HttpServerContext context(ecb);
    command->handler(context, values);
    ecb->dwHttpStatusCode = 200;
    Send(ecb, "200 OK", context.Headers(), context.Body());
    return HSE_STATUS_SUCCESS;
  } catch (...) {
    Refuse(ecb, "500 Internal Server Error");
    return HSE_STATUS_SUCCESS;
  }
}

}  // namespace plat
