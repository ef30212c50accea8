#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <malloc.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "client_key.h"
#include "host_parts.h"
#include "proxy_protocol.h"
#include "platform/registry.h"
#include "platform/webhost.h"

namespace plat {
namespace web {

void ErrorResponse(const ScriptSite& site, int status, const std::string& text, HttpResponse* out) {
  static const struct {
    int status;
    const char* reason;
  } kReasons[] = {{400, "Bad Request"},
                  {403, "Forbidden"},
                  {404, "Not Found"},
                  {405, "Method Not Allowed"},
                  {413, "Content Too Large"},
                  {429, "Too Many Requests"},
                  {431, "Request Header Fields Too Large"},
                  {500, "Internal Server Error"},
                  {501, "Not Implemented"},
                  {503, "Service Unavailable"}};
  const char* reason = "Error";
  for (const auto& r : kReasons) {
    if (r.status == status) reason = r.reason;
  }
  out->status = status;
  out->contentType = "text/html";
  out->body = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<HTML>\n<HEAD>\n<TITLE>" +
              std::to_string(status) + " " + reason + "</TITLE>\n</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n<H2>" +
              std::to_string(status) + " " + reason + "</H2>\n<P ID=\"errorText\">" + text + "</P>\n";
  if (!site.errorLinkPage.empty())
    out->body += "<P><A HREF=\"" + site.errorLinkPage + "\" TARGET=\"_top\">" + site.errorLinkText + "</A></P>\n";
  out->body += "</BODY>\n</HTML>\n";
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Host names the pages may put in their addresses.
bool IsHostHeader(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
      return false;
  }
  return true;
}

// The path's segments; false when a segment could lead outside its folder.
bool Segments(const std::string& path, std::vector<std::string>* out) {
  if (path.empty() || path[0] != '/' || path.size() > 2048) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string s = path.substr(start, end - start);
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    if (s == "." || s == "..") return false;
    if (!s.empty()) out->push_back(s);
    else if (end != path.size()) return false;  // "//"
    start = end + 1;
  }
  return true;
}

// The HTTP name of a Windows code page.
std::string HttpCharset(unsigned codePage) {
  switch (codePage) {
    case 65001: return "UTF-8";
    case 20127: return "US-ASCII";
    case 874: return "windows-874";
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "EUC-KR";
    case 950: return "Big5";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 20932:
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    default: break;
  }
  if (codePage >= 28591 && codePage <= 28606) return "ISO-8859-" + std::to_string(codePage - 28590);
  if (codePage >= 437 && codePage <= 869) return "IBM" + std::to_string(codePage);
  return "windows-" + std::to_string(codePage);
}

// The machine's code page, the one the pages are written in: HKLM
// "SYSTEM\CurrentControlSet\Control\Nls\CodePage" "ACP", 1252 without it.
// Read again once its last read is older than a second.
std::string PageCharset() {
  static std::mutex lock;
  static std::string charset;
  static std::chrono::steady_clock::time_point readAt;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(lock);
  if (!charset.empty() && now - readAt < std::chrono::seconds(1)) return charset;
  unsigned codePage = 1252;
  if (auto key = RegKey::Open(Hive::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage")) {
    if (auto n = key->QueryDword("ACP")) {
      if (*n) codePage = *n;
    } else if (auto text = key->QueryString("ACP")) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(text->c_str(), &end, 10);
      if (end != text->c_str() && *end == 0 && v > 0 && v < 100000) codePage = unsigned(v);
    }
  }
  charset = HttpCharset(codePage);
  readAt = now;
  return charset;
}

// A page without a character set is guessed at by the browser, page by page.
void NameCharset(HttpResponse* out) {
  const std::string& type = out->contentType;
  if (strncasecmp(type.c_str(), "text/html", 9) != 0 || (type.size() > 9 && type[9] != ';' && type[9] != ' '))
    return;
  std::string lower = type;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("charset=") != std::string::npos) return;
  out->contentType = "text/html; charset=" + PageCharset();
}

// The certificate and the key parse, and belong together; else an error
// that names the file at fault.
bool CheckTlsFiles(const std::string& certFile, const std::string& cert, const std::string& keyFile,
                   const std::string& key, std::string* error) {
  const auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (cert.empty()) return fail("cannot read the certificate file " + certFile);
  if (key.empty()) return fail("cannot read the key file " + keyFile);
  gnutls_datum_t certData{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                          static_cast<unsigned>(cert.size())};
  gnutls_datum_t keyData{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                         static_cast<unsigned>(key.size())};
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t pkey = nullptr;
  std::string problem;
  if (gnutls_x509_crt_init(&crt) < 0 || gnutls_x509_privkey_init(&pkey) < 0) {
    problem = "cannot check the certificate " + certFile;
  } else if (int rc = gnutls_x509_crt_import(crt, &certData, GNUTLS_X509_FMT_PEM); rc < 0) {
    problem = "the certificate file " + certFile + " holds no PEM certificate (" + gnutls_strerror(rc) + ")";
  } else if ((rc = gnutls_x509_privkey_import2(pkey, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
    problem = "the key file " + keyFile + " holds no PEM private key without a password (" + gnutls_strerror(rc) + ")";
  } else {
    unsigned char certId[64], keyId[64];
    size_t certIdSize = sizeof certId, keyIdSize = sizeof keyId;
    if (gnutls_x509_crt_get_key_id(crt, 0, certId, &certIdSize) < 0 ||
        gnutls_x509_privkey_get_key_id(pkey, 0, keyId, &keyIdSize) < 0 || certIdSize != keyIdSize ||
        std::memcmp(certId, keyId, certIdSize) != 0)
      problem = "the key file " + keyFile + " does not hold the key of the certificate " + certFile;
  }
  if (crt) gnutls_x509_crt_deinit(crt);
  if (pkey) gnutls_x509_privkey_deinit(pkey);
  return problem.empty() ? true : fail(problem);
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

// What a session's mailbox, lists and pages freed stays with the allocator
// (KeepPageMemory). Once ended sessions have gone, the free memory goes back
// to the system, so the host returns near its idle size.
void ReleaseFreeMemory() { malloc_trim(0); }

// The release waits for the host to have answered nothing for this long:
// given back between one page and the next (a list, then its refresh, or the
// next person's login), the memory costs the next page its page faults
// again, each a zeroed page, and a large list touches hundreds of megabytes.
constexpr int kQuietSecondsBeforeRelease = 10;
// With no session left logged in and no page on its way, no page of theirs
// comes to reuse it: a second's quiet then, so that a logout and the next
// login in a row still keep it.
constexpr int kQuietSecondsWhenNoneLeft = 1;

}  // namespace

struct WebHost::Impl {
  explicit Impl(HostOptions o)
      : options(std::move(o)),
        scripts(options.scripts ? *options.scripts : kNoScripts),
        site(options.storeKey, options.site),
        sessions(SessionLimitsOf(options), scripts.sessionProgId) {}

  static SessionLimits SessionLimitsOf(const HostOptions& o) {
    SessionLimits limits;
    limits.maxSessions = o.maxSessions;
    limits.idleSeconds = o.sessionIdleSeconds;
    limits.preLoginSeconds = o.preLoginSeconds;
    limits.maxSessionsPerMailbox = o.maxSessionsPerMailbox;
    limits.maxSessionsPerAddress = o.maxSessionsPerAddress;
    limits.ipv6PrefixBits = o.ipv6PrefixBits;
    limits.preLoginClock = o.preLoginClock;
    return limits;
  }

  void Handle(const HttpRequest& request, HttpResponse* out);
  BodyGrant BodyLimit(const HttpRequest& head);
  Route RouteOf(HttpRequest& request);
  std::string ServerNameOf(const HttpRequest& request) const;
  bool KeptReady(const HttpRequest& request, const std::string& name);
  bool IsLogin(const HttpRequest& request) const;
  bool LoginGoesOn(const HttpRequest& request) const;
  std::vector<std::string> HostsOf(const HttpRequest& request) const;
  void Dispatch(const HttpRequest& request, HttpResponse* out);
  bool Extension(const HttpRequest& request, const std::string& name, const std::string& serverName,
                 const std::vector<std::string>& hosts, HttpResponse* out);
  void Guarded(const HttpRequest& request, HttpResponse* out, const std::function<bool()>& run);
  void RefuseForNow(const HttpRequest& request, HttpResponse* out);
  void Sweep();
  std::string ExtensionsKey() const { return options.storeKey.empty() ? "" : options.storeKey + "\\Extensions"; }

  static const ScriptSite kNoScripts;
  HostOptions options;
  const ScriptSite& scripts;
  SiteTable site;
  SessionStore sessions;
  LoginThrottle logins;
  KeptPages kept;
  HttpListener plain, tls;
  BalancerGate plainGate, tlsGate;  // in front of the listeners when there are balancers
  std::thread sweeper;
  std::atomic<bool> largeGone{false};
  std::atomic<unsigned long> requests{0};  // counted for the sweep's quiet spell
  std::mutex sweepLock;
  std::condition_variable sweepWake;
  bool stopping = false;
  bool started = false;
};

const ScriptSite WebHost::Impl::kNoScripts{};

void WebHost::Impl::Handle(const HttpRequest& request, HttpResponse* out) {
  requests.fetch_add(1, std::memory_order_relaxed);
  Dispatch(request, out);
  NameCharset(out);
}

// A page of the site's table takes the body its entry allows, from a
// session that has logged in only: anyone else's requests keep to the
// host's limit, however many sessions they begin. One such body of a
// session comes at a time.
BodyGrant WebHost::Impl::BodyLimit(const HttpRequest& head) {
  BodyGrant grant;
  const std::string path = head.target.substr(0, head.target.find('?'));
  std::string name;
  if (!PercentDecode(path.substr(path.rfind('/') + 1), false, &name) || !EndsWith(name, ".asp")) return grant;
  size_t limit = 0;
  for (size_t i = 0; i < scripts.pageCount; ++i) {
    if (strcasecmp(scripts.pages[i].name, name.c_str()) == 0) limit = scripts.pages[i].maxBody;
  }
  if (limit <= options.maxBody) return grant;
  auto session = sessions.Find(head.Cookie(scripts.sessionCookie));
  if (!session || !session->loggedIn || session->secure != head.secure) return grant;
  const std::string* length = head.Header("Content-Length");
  if (!length || std::strtoull(length->c_str(), nullptr, 10) <= options.maxBody) return grant;
  if (session->largeBody.exchange(true)) {
    grant.busy = true;
    return grant;
  }
  grant.limit = limit;
  grant.hold = std::shared_ptr<void>(nullptr, [session](void*) { session->largeBody = false; });
  return grant;
}

// A logged-in session's requests run in turn in its lane. Files, and the
// pages before the login that are kept made, are answered at once, on the
// event thread. Everything else before the login runs on the page threads
// within the share of those without a session, a login form's posts in a
// lane of its own: making a page before the login makes and starts a fresh
// object (about a millisecond), too long to hold the event thread's other
// connections for.
// Every way in is a login: the login page, and a login form posted to an
// extension (the secure login), which names its session by the form.
bool WebHost::Impl::IsLogin(const HttpRequest& request) const {
  if (scripts.loginPage.empty() || request.method != "POST") return false;
  const std::string& path = request.path;
  const std::string name = path.substr(path.rfind('/') + 1);
  if (EndsWith(name, ".dll")) return !scripts.loginFormField.empty() && request.HasField(scripts.loginFormField);
  return strcasecmp(name.c_str(), scripts.loginPage.c_str()) == 0;
}

namespace {

// The session's frames that go first (BrowserSession::GoFirstAfter): the
// trigger starts the wait, each of the pages named (and not asked for
// since they were) then goes and the last lets the others waiting go on,
// in the order they came; past the wait, everything goes.
void FirstPagesRoute(const std::shared_ptr<BrowserSession>& session, const std::string& name, Route* route) {
  constexpr size_t kMostHeld = 8;
  BrowserSession::FirstPages& f = session->first;
  std::vector<std::function<void()>> release;
  {
    std::lock_guard<std::mutex> g(f.lock);
    const int64_t now = BrowserSession::SteadyMs();
    if (!f.trigger.empty()) {
      if (now >= f.armedUntil) {
        f.trigger.clear();
      } else if (strcasecmp(name.c_str(), f.trigger.c_str()) == 0) {
        f.due = f.pages;
        f.until = now + f.waitMs;
        f.trigger.clear();
        return;
      } else {
        // Asked for before the trigger: not waited for after it.
        f.pages.erase(
            std::remove_if(f.pages.begin(), f.pages.end(),
                           [&](const std::string& page) { return strcasecmp(page.c_str(), name.c_str()) == 0; }),
            f.pages.end());
        return;
      }
    }
    if (f.due.empty()) return;
    const auto it = std::find_if(f.due.begin(), f.due.end(),
                                 [&](const std::string& page) { return strcasecmp(page.c_str(), name.c_str()) == 0; });
    const bool first = it != f.due.end();
    if (first) f.due.erase(it);
    if (now >= f.until) f.due.clear();
    if (f.due.empty()) {
      release.swap(f.held);
    } else if (!first && f.held.size() < kMostHeld) {
      route->delayMs = f.until - now;
      route->gate = [weak = std::weak_ptr<BrowserSession>(session)](std::function<void()> go) {
        if (auto s = weak.lock()) {
          std::lock_guard<std::mutex> g(s->first.lock);
          if (!s->first.due.empty()) {
            s->first.held.push_back(std::move(go));
            return;
          }
        }
        go();
      };
    }
  }
  if (!release.empty())
    route->after = [release] {
      for (const auto& go : release) go();
    };
}

}  // namespace

Route WebHost::Impl::RouteOf(HttpRequest& request) {
  Route route;
  const std::string& path = request.path;
  const std::string name = path.substr(path.rfind('/') + 1);
  const bool page = EndsWith(name, ".asp"), extension = EndsWith(name, ".dll");
  if (!page && !extension) {
    route.here = true;
    return route;
  }
  const std::string cookie = request.Cookie(scripts.sessionCookie);
  if (auto session = sessions.Find(cookie)) {
    route.lane = "s" + cookie;
    if (scripts.sessionBusyText)
      route.busyText = [this, language = session->state] { return scripts.sessionBusyText(language); };
    FirstPagesRoute(session, name, &route);
    return route;
  }
  if (page && KeptReady(request, name)) {
    route.here = true;
    request.keptPage = true;
    return route;
  }
  route.anonymous = true;
  if (IsLogin(request) && LoginGoesOn(request)) {
    // A login waits out its delay suspended, on no thread.
    const LoginThrottle::Verdict v = logins.Admit(request.Field(scripts.loginMailboxField),
                                                  ClientKey(request.remoteAddr, options.ipv6PrefixBits), NowMs());
    route.delayMs = v.waitMs;
    route.hold = v.attempt;
    route.login = !v.refused;
    request.throttled = v.refused;
    request.loginTried = !v.refused;
  }
  if (request.method != "POST") return route;
  const std::string form = scripts.loginFormField.empty() ? "" : request.Field(scripts.loginFormField);
  const bool byForm = !form.empty() && form.size() <= 200;
  if (byForm)
    route.lane = "f" + form;
  else if (!cookie.empty() && cookie.size() <= 200)
    route.lane = "c" + cookie;
  if (!route.lane.empty() && scripts.sessionBusyText) {
    route.busyText = [this, token = route.lane.substr(1), byForm, agent = AgentOf(request), secure = request.secure] {
      std::string language;
      sessions.Check(token, byForm, agent, secure, &language, nullptr, nullptr);
      return scripts.sessionBusyText(language);
    };
  }
  return route;
}

// Whether the login page will ask the server: a post it refuses first (of
// another site, with another session's form or the wrong fields) is no
// failure of anyone's, and waits for no turn.
bool WebHost::Impl::LoginGoesOn(const HttpRequest& request) const {
  const std::string agent = AgentOf(request);
  if (EndsWith(request.path, ".dll")) {
    // The extension's login: the form's own ID names its session, of this
    // scheme or handed over from the plain pages.
    const std::string form = request.Field(scripts.loginFormField);
    if (sessions.Check(form, true, agent, request.secure, nullptr, nullptr, nullptr))
      return !CrossSite(request, HostsOf(request), false);
    return request.secure && sessions.Check(form, true, agent, false, nullptr, nullptr, nullptr) &&
           !CrossSite(request, HostsOf(request), true);
  }
  const ScriptPage* page = FindScriptPage(scripts, scripts.loginPage);
  if (!page || !FieldsFit(*page, request) || (page->changesState && CrossSite(request, HostsOf(request), false)))
    return false;
  if (scripts.loginFormField.empty()) return true;
  std::string webSessionId;
  return sessions.Check(request.Cookie(scripts.sessionCookie), false, agent, request.secure, nullptr, &webSessionId,
                        nullptr) &&
         webSessionId == request.Field(scripts.loginFormField);
}

// The names a page of this site is addressed by, to tell another site's request.
std::vector<std::string> WebHost::Impl::HostsOf(const HttpRequest& request) const {
  std::vector<std::string> hosts;
  const std::string* hostHeader = request.Header("Host");
  if (hostHeader && IsHostHeader(*hostHeader)) hosts.push_back(*hostHeader);
  if (!options.serverName.empty()) hosts.push_back(options.serverName);
  return hosts;
}

std::string WebHost::Impl::ServerNameOf(const HttpRequest& request) const {
  std::string serverName = options.serverName;
  const std::string* hostHeader = request.Header("Host");
  if (serverName.empty()) serverName = hostHeader && IsHostHeader(*hostHeader) ? *hostHeader : options.address;
  // The pages put the server's name only in the secure login's addresses:
  // from the plain pages it names the TLS listener of the same host.
  if (options.serverName.empty() && !request.secure && tls.port() > 0) {
    const size_t end = serverName[0] == '[' ? serverName.find(']') + 1 : serverName.find(':');
    serverName = serverName.substr(0, end);
    if (tls.port() != 443) serverName += ":" + std::to_string(tls.port());
  }
  return serverName;
}

bool WebHost::Impl::KeptReady(const HttpRequest& request, const std::string& name) {
  const ScriptPage* page = FindScriptPage(scripts, name);
  if (!page) return false;
  HttpResponse unused;
  PageContext context{request, &unused, sessions, ServerNameOf(request), {}, scripts, &kept};
  std::string key, webSessionId, nonce;
  return KeptPageKey(*page, context, &key, &webSessionId, &nonce) && kept.Find(key, NowMs(), false);
}

void WebHost::Impl::Dispatch(const HttpRequest& request, HttpResponse* out) {
  std::vector<std::string> segments;
  if (request.path.empty() || !Segments(request.path, &segments)) {
    ErrorResponse(scripts, 400, "The address of this request cannot be served.", out);
    return;
  }
  const std::string serverName = ServerNameOf(request);
  const std::vector<std::string> hosts = HostsOf(request);

  if (segments.empty()) {
    // The site's start: its start page when the site names an installed one.
    const std::string alias = scripts.rootAlias ? scripts.rootAlias() : "";
    if (!alias.empty() && SiteTable::IsAliasName(alias) && site.Alias(alias).found) {
      const std::string page = "/" + alias + "/" + scripts.rootPage;
      out->status = 302;
      out->headers.emplace_back("Location", page);
      out->body = "<HTML><BODY><A HREF=\"" + page + "\">" + scripts.rootLinkText + "</A></BODY></HTML>\n";
      return;
    }
  }

  VirtualDir dir = segments.empty() ? VirtualDir{} : site.Alias(segments[0]);
  std::vector<std::string> rest;
  if (dir.found) {
    rest.assign(segments.begin() + 1, segments.end());
  } else {
    dir = site.Root();
    rest = segments;
  }
  if (!dir.found) {
    ErrorResponse(scripts, 404, "There is nothing at this address.", out);
    return;
  }
  if ((dir.ssl & kSslRequired) && !request.secure) {
    ErrorResponse(scripts, 403, "This folder is served over a secure connection only.", out);
    return;
  }
  // Not no-store: the pages go back in the browser's history (after an
  // alert, a refused step), which needs the earlier frameset kept. A site
  // marks the pages that carry private data no-store itself.
  out->headers.emplace_back("Cache-Control", "private, no-cache");
  if (rest.size() == 1 && EndsWith(rest[0], ".dll")) {
    if (!(dir.access & kAccessExecute)) {
      ErrorResponse(scripts, 403, "Programs in this folder are not run.", out);
      return;
    }
    Guarded(request, out, [&] { return Extension(request, rest[0], serverName, hosts, out); });
    return;
  }
  if (rest.size() == 1 && EndsWith(rest[0], ".asp")) {
    if (!(dir.access & kAccessScript)) {
      ErrorResponse(scripts, 403, "Pages in this folder are not run.", out);
      return;
    }
    Guarded(request, out, [&] {
      PageContext context{request, out, sessions, serverName, hosts, scripts, &kept};
      if (!RunScriptPage(rest[0], context)) ErrorResponse(scripts, 404, "There is no page of this name.", out);
      return context.ran;
    });
    return;
  }
  out->headers.pop_back();  // files may be kept
  if (!(dir.access & kAccessRead) || (request.method != "GET" && request.method != "HEAD") ||
      !ServeFile(dir.path, rest, out))
    ErrorResponse(scripts, 404, "There is nothing at this address.", out);
}

// A login refused for now at its turn, or whose address failed while it
// waited (its logins run one at a time), is answered without a session
// object; one that ran on its session and was answered counts as its
// address's and mailbox's success or failure. Refused before the server was
// asked (no room for a session, another session's form, a form past its
// time), it counts for nobody.
void WebHost::Impl::Guarded(const HttpRequest& request, HttpResponse* out, const std::function<bool()>& run) {
  const std::string address = ClientKey(request.remoteAddr, options.ipv6PrefixBits);
  if (request.throttled || (request.loginTried && !logins.Due(address, NowMs()))) {
    RefuseForNow(request, out);
    return;
  }
  if (!run() || !request.loginTried || out->status != 200) return;
  // Logged in: the answer gives the session its new cookie, one of a
  // logged-in session (a login form that came again gets another kind).
  bool loggedIn = false;
  const std::string named = scripts.sessionCookie + "=";
  for (const auto& h : out->headers) {
    if (h.first != "Set-Cookie" || h.second.rfind(named, 0) != 0) continue;
    const std::string value = h.second.substr(named.size(), h.second.find(';') - named.size());
    loggedIn = loggedIn || (!value.empty() && sessions.Find(value) != nullptr);
  }
  logins.Result(request.Field(scripts.loginMailboxField), address, loggedIn, NowMs());
}

void WebHost::Impl::RefuseForNow(const HttpRequest& request, HttpResponse* out) {
  std::string state;
  const std::string agent = AgentOf(request), form = request.Field(scripts.loginFormField);
  const bool known =
      sessions.Check(request.Cookie(scripts.sessionCookie), false, agent, request.secure, &state, nullptr, nullptr) ||
      (!form.empty() && (sessions.Check(form, true, agent, request.secure, &state, nullptr, nullptr) ||
                         (request.secure && sessions.Check(form, true, agent, false, &state, nullptr, nullptr))));
  if (!known) {
    ErrorResponse(scripts, 403, "This web session is unknown or has ended. Open the start page again.", out);
    return;
  }
  constexpr unsigned kWait = LoginThrottle::kRetryAfterSeconds;
  ErrorResponse(scripts, 429,
                scripts.loginWaitText      ? scripts.loginWaitText(state, kWait)
                : scripts.loginRefusedText ? scripts.loginRefusedText(state)
                                           : "Try again later.",
                out);
  out->headers.emplace_back("Retry-After", std::to_string(kWait));
}

// An extension works on the logged-in web session of the request's cookie,
// made by this browser on this scheme, or on the session that the login form
// it was posted names. The secure login posts the plain pages' login form to
// the TLS listener, which the browser counts as another site and sends no
// cookie to: the form's signed ID is what names the session there, and the
// session that logs in is kept for TLS from then on.
bool WebHost::Impl::Extension(const HttpRequest& request, const std::string& name, const std::string& serverName,
                              const std::vector<std::string>& hosts, HttpResponse* out) {
  const std::string agent = AgentOf(request);
  auto session = sessions.Find(request.Cookie(scripts.sessionCookie));
  if (session && (session->agent != agent || session->secure != request.secure)) session.reset();
  bool handOver = false;
  const bool login = IsLogin(request);
  const std::string form = login ? request.Field(scripts.loginFormField) : "";
  PageContext context{request, out, sessions, serverName, hosts, scripts};
  if (!session) {
    session = sessions.Resume(request.Cookie(scripts.sessionCookie), false, agent, request.secure);
    // A login goes to the session of its form, whatever the cookie says.
    if (session && login && session->webSessionId != form) session.reset();
    if (!session && login) {
      session = sessions.Resume(form, true, agent, request.secure);
      if (!session && request.secure) handOver = (session = sessions.Resume(form, true, agent, false)) != nullptr;
    }
    if (!session && login && scripts.lapsedLogin && !CrossSite(request, hosts, request.secure)) {
      // A form of this browser left open too long is answered as the login
      // page answers one.
      std::string state;
      if (sessions.LapsedForm(form, agent, request.secure, &state) ||
          (request.secure && sessions.LapsedForm(form, agent, false, &state))) {
        scripts.lapsedLogin(context, state);
        return false;
      }
    }
    if (session && scripts.resumeSession) scripts.resumeSession(context, *session, true);
  }
  if (session && CrossSite(request, hosts, handOver)) {
    ErrorResponse(scripts, 403, "This page was asked for by another site. Nothing was changed.", out);
    return false;
  }
  const bool wasLoggedIn = session && session->loggedIn;
  const std::string mailbox = request.Field(scripts.loginMailboxField);
  if (session && !wasLoggedIn && login && !RoomForLogin(context, *session, mailbox)) return false;
  if (!RunExtension(ExtensionsKey(), name, request, session.get(), serverName, scripts, out)) {
    ErrorResponse(scripts, 404, "There is no server extension of this name.", out);
    return false;
  }
  if (!session || wasLoggedIn) return session != nullptr;
  bool loggedIn = false;
  {
    std::lock_guard<std::mutex> serial(session->pages);
    loggedIn = ObjectLoggedIn(session->object.get());
  }
  if (loggedIn) KeepLogin(context, *session, mailbox);
  return true;
}

void WebHost::Impl::Sweep() {
  std::unique_lock<std::mutex> lock(sweepLock);
  bool releaseDue = false;
  int quietSeconds = 0;
  unsigned long lastRequests = requests.load();
  while (!stopping) {
    sweepWake.wait_for(lock, std::chrono::seconds(1));
    if (stopping) break;
    lock.unlock();
    sessions.Expire();
    // Once a large answer or form has gone, or sessions have, the free
    // memory goes back rather than at the allocator's threshold: when the
    // host has had a quiet spell, so that pages in a row reuse it.
    if (sessions.TakeGone() + largeGone.exchange(false) > 0) releaseDue = true;
    const unsigned long now = requests.load();
    quietSeconds = now == lastRequests ? quietSeconds + 1 : 0;
    lastRequests = now;
    const bool noneLeft = sessions.Count() == 0 && plain.InFlight() == 0 && tls.InFlight() == 0;
    const int quietEnough = noneLeft ? kQuietSecondsWhenNoneLeft : kQuietSecondsBeforeRelease;
    if (releaseDue && quietSeconds >= quietEnough) {
      ReleaseFreeMemory();
      releaseDue = false;
    }
    lock.lock();
  }
}

WebHost::WebHost(HostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WebHost::~WebHost() { Stop(); }

namespace {

// Every open connection is a descriptor: the host may keep as many as the
// system lets the process have, not the lower number a shell starts it with.
void RaiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Every message list builds and frees pages of up to a few megabytes on the
// pool's threads. Left to itself the allocator maps each one afresh and
// hands freed memory straight back, so every page faults its memory in
// again; the host keeps it for the next page instead. In one arena, the
// main one: an arena per thread keeps its own free memory, which nothing
// gives back once its threads are idle (ReleaseFreeMemory reaches the main
// arena's whole), and 50 sessions at once cost no more than in many.
void KeepPageMemory() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // A list of 35,000 messages or more is a page above that threshold
    // (which can go no higher): from the heap too, its memory is kept for
    // the next such page rather than mapped and zeroed afresh each time.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 1);
  });
}

}  // namespace

bool WebHost::Start(std::string* error) {
  KeepPageMemory();
  RaiseDescriptorLimit();
  Impl& m = *impl_;
  HostOptions& o = m.options;
  std::string ip;
  int port = o.port;
  if (port < 0) {
    port = 8080;
    int bound = 0;
    if (SiteTable::FirstBinding(m.site.SiteValue("ServerBindings"), &ip, &bound)) port = bound;
  }
  int tlsPort = o.tlsPort;
  std::string tlsIp;
  if (tlsPort < 0) {
    int bound = 0;
    tlsPort = SiteTable::FirstBinding(m.site.SiteValue("SecureBindings"), &tlsIp, &bound) ? bound : -1;
  }
  std::string certFile = o.certFile, keyFile = o.keyFile;
  if ((certFile.empty() || keyFile.empty()) && !o.storeKey.empty()) {
    if (auto key = RegKey::Open(Hive::kLocalMachine, o.storeKey)) {
      if (certFile.empty()) certFile = key->QueryString("CertificateFile").value_or("");
      if (keyFile.empty()) keyFile = key->QueryString("KeyFile").value_or("");
    }
  }
  ListenerLimits limits;
  limits.maxConnections = o.maxConnections;
  limits.maxConnectionsPerAddress = o.maxConnectionsPerAddress;
  limits.ipv6PrefixBits = o.ipv6PrefixBits;
  // A share raised for an office behind NAT takes its forms in proportion.
  limits.bodiesPerAddress = std::max(limits.bodiesPerAddress, o.maxConnectionsPerAddress / 16);
  limits.handshakesPerAddress = std::max(limits.handshakesPerAddress, o.maxConnectionsPerAddress / 16);
  limits.idleSeconds = o.idleSeconds;
  limits.headSeconds = o.headSeconds;
  limits.bodySeconds = o.bodySeconds;
  limits.minBytesPerSecond = o.minBytesPerSecond;
  limits.maxBody = o.maxBody;
  limits.maxHeaderBytes = o.maxHeaderBytes;
  limits.maxHeaders = o.maxHeaders;
  auto handler = [&m](const HttpRequest& r, HttpResponse* out) { m.Handle(r, out); };
  auto errorPage = [&m](int status, const std::string& text, HttpResponse* out) {
    ErrorResponse(m.scripts, status, text, out);
    NameCharset(out);  // the texts may be of the session's language
  };
  m.plain.SetBodyLimit([&m](const HttpRequest& head) { return m.BodyLimit(head); });
  m.tls.SetBodyLimit([&m](const HttpRequest& head) { return m.BodyLimit(head); });
  m.plain.SetRouter([&m](HttpRequest& r) { return m.RouteOf(r); });
  m.plain.SetAfterLarge([&m] { m.largeGone = true; });
  m.tls.SetAfterLarge([&m] { m.largeGone = true; });
  m.tls.SetRouter([&m](HttpRequest& r) { return m.RouteOf(r); });
  std::vector<sockaddr_storage> balancers;
  std::string bad;
  if (!ParseAddresses(o.balancers, &balancers, &bad)) {
    if (error) *error = "not a numeric balancer address: " + bad;
    return false;
  }
  const bool gated = !balancers.empty();
  // The listeners keep to the host's address; a binding names only the port.
  const auto listen = [&](HttpListener& listener, BalancerGate& gate, int at, const std::string& cert,
                          const std::string& key) {
    if (gated) listener.TakeConnectionsOnly();
    if (!listener.Start(o.address, at, cert, key, limits, handler, errorPage, error)) return false;
    if (gated && !gate.Start(o.address, at, balancers, o.headSeconds, o.maxConnections, &listener, error)) {
      listener.Stop();
      return false;
    }
    return true;
  };
  const auto stopPlain = [&m] {
    m.plainGate.Stop();
    m.plain.Stop();
  };
  if (!listen(m.plain, m.plainGate, port, "", "")) return false;
  if (tlsPort >= 0 && !certFile.empty() && !keyFile.empty()) {
    const std::string cert = ReadFile(certFile), key = ReadFile(keyFile);
    if (!CheckTlsFiles(certFile, cert, keyFile, key, error) || !listen(m.tls, m.tlsGate, tlsPort, cert, key)) {
      stopPlain();
      return false;
    }
  }
  m.stopping = false;
  m.sweeper = std::thread([&m] { m.Sweep(); });
  m.started = true;
  return true;
}

void WebHost::Stop() {
  Impl& m = *impl_;
  if (!m.started) return;
  m.started = false;
  m.plainGate.Quiesce();
  m.tlsGate.Quiesce();
  m.plain.Quiesce();
  m.tls.Quiesce();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((m.plain.InFlight() > 0 || m.tls.InFlight() > 0) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m.plainGate.Stop();
  m.tlsGate.Stop();
  m.plain.Stop();
  m.tls.Stop();
  {
    std::lock_guard<std::mutex> g(m.sweepLock);
    m.stopping = true;
  }
  m.sweepWake.notify_all();
  if (m.sweeper.joinable()) m.sweeper.join();
  m.sessions.Clear();
}

int WebHost::port() const { return impl_->plainGate.port() ? impl_->plainGate.port() : impl_->plain.port(); }
int WebHost::tlsPort() const { return impl_->tlsGate.port() ? impl_->tlsGate.port() : impl_->tls.port(); }
size_t WebHost::SessionCount() const { return impl_->sessions.Count(); }
size_t WebHost::ExpireIdleSessions() { return impl_->sessions.Expire(); }

}  // namespace web
}  // namespace plat
