#include "lvwmimap/mailbox.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "common/resource_library.h"
#include "gateway.h"
#include "imap/net_guard.h"
#include "imap/reply_grammar.h"
#include "mailbox_internal.h"

#include <c-client/c-client.h>

using mailbox_detail::TextOf;

namespace {

// Copies `text` into a buffer of `size` bytes; false (nothing copied) when
// it does not fit.
bool CopyInto(char* buffer, size_t size, const std::string& text) {
  if (!buffer || text.size() >= size) return false;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// The first two constructors load the neutral resource library, so that the
// object can still log in and show texts.
MailBox::MailBox() : MailBox(nullptr, nullptr, "") {}

MailBox::MailBox(IResponse* response) : MailBox(nullptr, nullptr, "") { this->response = response; }

MailBox::MailBox(CUIFactory* factory, CPublisher* publisher, const char* language)
    : currentBody(nullptr),
      response(nullptr),
      loggedIn(false),
      language(language ? language : ""),
      resources(nullptr),
      factory(factory),
      publisher(publisher),
      stream(nullptr),
      gateway(CreateZYNimapMailGateway()),
      listBuilt(false),
      maxSenderLen(0) {
  try {
    resources = new ResourceLibrary(this->language);
  } catch (...) {
    resources = nullptr;
  }
}

namespace {

// A key that names a message: a UID as the list writes it (decimal, no
// leading zero); 0 otherwise.
unsigned long UidKey(const std::string& key) {
  if (key.empty() || key.size() > 10 || key[0] == '0') return 0;
  unsigned long long v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + unsigned(c - '0');
  }
  return v <= 0xFFFFFFFFull ? static_cast<unsigned long>(v) : 0;
}

}  // namespace

MailBox::PageWait::PageWait() : scope_(std::make_unique<imapnet::ExchangeScope>(imapnet::SessionTimeoutMs())) {}
MailBox::PageWait::~PageWait() = default;

MailBox::~MailBox() {
  preferences.clear();
  messageCache.clear();
  if (resources) {
    resources->Free();
    delete resources;
  }
}

bool MailBox::Login(const char* mailbox, const char* password) {
  try {
    loggedIn = false;
    loginFailure = LoginFailure::kCredentials;
    loginData.setMailbox(mailbox ? mailbox : "");
    std::string translated = password ? password : "";
    if (!TranslatePassword(translated)) return false;
    loginData.setPassword(translated);
    stream = nullptr;
    loggedIn = OpenStream();
    return loggedIn;
  } catch (...) {
    return false;
  }
}

bool MailBox::OpenStream() {
  // Only what this open logs tells why it failed; an earlier error text
  // stays when it logs none.
  const std::string earlier = errorMessage;
  errorMessage.clear();
  errorString.clear();
  loginAsked = false;
  stream = gateway->login(loginData, stream, this);
  // errorString holds what stood inside the brackets of the last warning's
  // code (the LOGIN path); an error may quote the server's reply whole (the
  // AUTHENTICATE path). The library's own [CLOSED] is no server's code.
  imapreply::Code code = imapreply::ReadCode(errorString);
  if (code.atom.empty() || code.AtomIs("CLOSED")) code = imapreply::CodeInLoggedText(errorMessage).code;
  if (code.AtomIs("CLOSED")) code = imapreply::Code();
  if (stream)
    loginFailure = LoginFailure::kNone;
  else if (!code.atom.empty())
    loginFailure = imapreply::RefusesCredentials(code) ? LoginFailure::kCredentials : LoginFailure::kServerRefused;
  else
    loginFailure = loginAsked ? LoginFailure::kCredentials : LoginFailure::kServerUnavailable;
  if (errorMessage.empty()) errorMessage = earlier;
  return stream != nullptr;
}

bool MailBox::Reconnect() {
  if (!loggedIn) return stream != nullptr;
  if (gateway->Connected(stream)) return true;
  // The mailbox stays logged in when this fails: the next page tries again.
  if (!OpenStream()) return false;
  // The top bar counts the unread messages from the flags held.
  gateway->fetchFast(stream);
  return true;
}

bool MailBox::TranslatePassword(std::string& password) {
  const std::string from = TextOf(resources, 73), to = TextOf(resources, 74);
  std::string result;
  for (char& c : password) c = char(toupper(static_cast<unsigned char>(c)));
  for (char c : password) {
    const size_t at = from.find(c);
    if (at == std::string::npos || at >= to.size()) return false;
    result += to[at];
  }
  password = result;
  return true;
}

bool MailBox::Logout() {
  bool ok = true;
  try {
    if (stream) gateway->logoff(stream);
  } catch (...) {
    ok = false;
  }
  stream = nullptr;
  loggedIn = false;
  return ok;
}

void MailBox::ParseMessageData(const char* data) {
  try {
    preferences.clear();
    messageCache.clear();
    if (!data || !*data) return;
    const std::string text = data;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("&@", start);
      if (end == std::string::npos) end = text.size();
      const size_t eq = text.find('=', start);
      if (eq == std::string::npos || eq >= end)
        preferences[""] = text.substr(start, end - start);
      else if (const unsigned long uid = UidKey(text.substr(start, eq - start)))
        messageCache[uid] = text.substr(eq + 1, end - eq - 1);
      else
        preferences[text.substr(start, eq - start)] = text.substr(eq + 1, end - eq - 1);
      start = end + 2;
    }
  } catch (...) {
  }
}

std::string MailBox::GetPreference(const std::string& key) {
  if (const unsigned long uid = UidKey(key)) {
    const auto at = messageCache.find(uid);
    return at == messageCache.end() ? "" : at->second;
  }
  auto it = preferences.find(key);
  return it == preferences.end() ? "" : it->second;
}

std::string MailBox::CheckForNewMessages() {
  try {
    // Right after a list's fetch (the same page's top bar, and the header
    // its login asks for next) the count is the one it brought: an IDLE and
    // a NOOP would cost a refresh more than its fetch. The new-mail frame's
    // own checks come minutes apart.
    if (stream && listBuilt && std::chrono::steady_clock::now() - listFetched < std::chrono::seconds(2) &&
        gateway->Connected(stream))
      return std::to_string(int(ZYNimapMailGateway::MessageCount(stream)));
    // A server that has just stopped within a list is not asked again by
    // the checks that follow it on their own (the top bar drawn with the
    // failure, the new-mail frame): the count shown stands until the
    // person's next page, which asks it.
    if (!gateway->Connected(stream) && listStalled != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - listStalled < std::chrono::seconds(ZYNimapMailGateway::SessionTimeout()))
      return std::to_string(int(listedCount));
    // A server that ends the connection during the check (a restart) is
    // met again on a new one.
    if (Reconnect() && (gateway->ProcessIdle(stream, this) ||
                        (!gateway->Connected(stream) && Reconnect() && gateway->ProcessIdle(stream, this)))) {
      char text[24];
      snprintf(text, sizeof text, "%d", int(ZYNimapMailGateway::MessageCount(stream)));
      return text;
    }
  } catch (...) {
  }
  return "-1";
}

long MailBox::UpdateFlags() {
  try {
    if (!stream || !gateway->Connected(stream)) return -1;
    gateway->fetchFast(stream);
    return gateway->Connected(stream) ? long(ZYNimapMailGateway::MessageCount(stream)) : -1;
  } catch (...) {
    return -1;
  }
}

std::string MailBox::GetNumMessagesText() {
  try {
    const unsigned long count = ZYNimapMailGateway::MessageCount(stream);
    unsigned long unread = 0;
    // Asking makes no entry: a message whose flags never came counts unread.
    for (unsigned long i = 1; i <= count; ++i) {
      MESSAGECACHE* elt = gateway->heldMessageCache(stream, i);
      if (!elt || !elt->seen) ++unread;
    }
    return std::to_string(int(count)) + " " + TextOf(resources, 82) + ", " + std::to_string(int(unread)) +
           " " + TextOf(resources, 83);
  } catch (...) {
    return "";
  }
}

void MailBox::UpdateResources(const char* language) {
  try {
    const std::string wanted = language ? language : "";
    if (resources && resources->IsLoaded() && !strcasecmp(resources->GetString(62).c_str(), wanted.c_str()))
      return;
    if (resources) {
      resources->Free();
      delete resources;
      resources = nullptr;
    }
    resources = new ResourceLibrary(wanted);
    this->language = resources->GetString(62);
  } catch (...) {
    resources = nullptr;
  }
}

std::string MailBox::CheckErrorCode() { return errorMessage; }
std::string MailBox::GetErrorMessage() { return errorMessage; }
void MailBox::SetErrorMessage(std::string text) { errorMessage = std::move(text); }
std::string MailBox::GetErrorString() { return errorString; }
void MailBox::ClearErrorString() { errorString.clear(); }
std::string MailBox::GetMsgData() { return msgData; }
std::string MailBox::GetMsgUidList() { return msgUidList; }
unsigned long MailBox::GetMaxSenderLen() { return maxSenderLen; }
void MailBox::SetMailbox(const char* name) { mailbox = name ? name : ""; }
void MailBox::SetPassword(const char* password) { loginData.setPassword(password ? password : ""); }
bool MailBox::ConfigureMailView() { return true; }
void MailBox::GetMessageEnvelope(mail_envelope*) {}

void MailBox::Callback_log(char* text, long level) {
  if (!text) return;
  const std::string t = text;
  if (level == WARN) {
    std::string_view inside;
    if (imapreply::CodeOfWarning(t, &inside)) errorString = std::string(inside);
  } else if (level == ERROR) {
    errorMessage = t;
  }
}

void MailBox::Callback_login(char* user, char* password, long) {
  loginAsked = true;
  // A mailbox or password that the library's buffers cannot hold is not
  // cut: both stay empty and the library gives the logon up.
  if (!CopyInto(user, kLoginUserSize, loginData.getMailbox()) ||
      !CopyInto(password, kLoginPasswordSize, loginData.getPassword())) {
    if (user) user[0] = 0;
    if (password) password[0] = 0;
  }
}

void MailBox::Callback_locale(char* command) {
  if (!command) return;
  snprintf(command, kLocaleCommandSize, "X-BRISKO-LANGUAGE %s", TextOf(resources, 119).c_str());
}

namespace mailbox_detail {

unsigned long PartSizeKb(unsigned long sentBytes, bool base64) {
  unsigned long bytes = sentBytes;
  if (base64 && bytes) {
    // 76 characters and CRLF a line; the padding (0 to 2 bytes) is unknown.
    const unsigned long characters = bytes - 2 * ((bytes + 77) / 78);
    bytes = characters / 4 * 3 + characters % 4 * 3 / 4;
    if (bytes) --bytes;
  }
  return bytes / 1024 + (bytes % 1024 ? 1 : 0);
}

unsigned long ParseMessageNumber(const char* text) {
  if (!text || !*text) return 0;
  unsigned long value = 0;
  size_t digits = 0;
  for (const char* p = text; *p; ++p, ++digits) {
    if (*p < '0' || *p > '9' || digits == 9) return 0;
    value = value * 10 + unsigned(*p - '0');
  }
  return value;
}

bool ValidSection(const char* text, bool zeroAllowed) {
  if (!text) return false;
  const std::string s = text;
  if (s == "0") return zeroAllowed;
  if (s.empty() || s.size() > kMaxSectionLength) return false;
  size_t digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (digits == 0 || i + 1 == s.size()) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if ((digits == 0 && c == '0') || ++digits > 9) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool IsMimeToken(const std::string& text) {
  if (text.empty() || text.size() > 127) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (c == 0 || !strchr("!#$&^_.+-", c))) return false;
  }
  return true;
}

}  // namespace mailbox_detail
