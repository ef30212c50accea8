// The script host: the response object that collects what a session's
// automation object writes to a page, and the dispatch of a request to the
// page of the site's table it names.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>

#include "host_parts.h"
#include "platform/object_registry.h"
#include "platform/script_context.h"

namespace plat {
namespace web {

namespace {

// ---------------------------------------------------- the script host's side

template <class Base>
class Counted : public Base {
 public:
  unsigned long AddRef() override { return refs_.Add(); }
  unsigned long Release() override {
    const unsigned long left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }

 private:
  RefCount refs_;
};

// What the object writes to one page: its content type, header lines and
// bytes. Header lines that would break the response (line breaks, control
// characters) are dropped.
class PageResponse final : public Counted<IResponseObject> {
 public:
  // The response is borrowed from the caller: EndStream and MoveTo clear out_, since the object
  // may keep its reference to this one after the page is over.
  explicit PageResponse(HttpResponse* out) : out_(out) {}
  ~PageResponse() override { EndStream(false); }
  HRESULT QueryInterface(const std::string& iid, void** out) override {
    if (iid == kIID_IUnknown || iid == kIID_IResponseObject) {
      *out = static_cast<IResponseObject*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  void put_ContentType(const std::string& type) override {
    std::lock_guard<std::mutex> g(lock_);
    if (Printable(type) && !type.empty()) contentType_ = type;
  }
  void AddHeader(const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> g(lock_);
    // A name holds 1 to 128 characters without a colon, a value at most 4096, and the 33rd header
    // held is dropped. One added after the first Flush has sent the head does not reach the
    // client.
    if (name.empty() || name.size() > 128 || !Printable(name) || !Printable(value) || value.size() > 4096 ||
        name.find(':') != std::string::npos || headers_.size() >= 32)
      return;
    headers_.emplace_back(name, value);
  }
  void BinaryWrite(const unsigned char* bytes, std::size_t count) override {
    std::lock_guard<std::mutex> g(lock_);
    if (bytes) Append(reinterpret_cast<const char*>(bytes), count);
  }
  void Write(const std::string& text) override {
    std::lock_guard<std::mutex> g(lock_);
    Append(text.data(), text.size());
  }
  // A page's text is kept as it came: copying a list of 50,000 messages
  // twice more costs more than writing it.
  void WritePieces(std::string&& text, std::size_t) override {
    std::lock_guard<std::mutex> g(lock_);
    if (text.empty()) return;
    // A large text becomes a piece by itself without a copy, and so does the first one of any
    // size. A small one after others joins the pieces through Append, and so does any text after a
    // file, because Append puts the file's bytes first.
    if (file_.get() >= 0 || (!pieces_.empty() && text.size() < kPieceSize)) {
      Append(text.data(), text.size());
      return;
    }
    size_ += text.size();
    pieces_.push_back(std::move(text));
  }
  // A file that is the whole body goes out from the file; one among other
  // writes becomes bytes like them.
  void SendFile(int fd, std::uint64_t count) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (size_ == 0 && file_.get() < 0) {
        file_.Reset(fd);
        fileSize_ = count;
        return;
      }
    }
    // Called with the lock off, since BinaryWrite and Write take lock_ themselves and a std::mutex
    // cannot be locked twice by one thread.
    IResponseObject::SendFile(fd, count);
  }
  // What is written so far goes to the client now, where the listener can
  // send before the page ends; the head is fixed from here on.
  void Flush() override {
    std::vector<std::string> pieces;
    std::shared_ptr<BodyStream> stream;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (file_.get() >= 0) return;
      if (!stream_) {
        if (!out_ || !out_->sendNow) return;
        stream_ = std::make_shared<BodyStream>();
        HttpResponse head;
        head.status = out_->status;
        head.contentType = contentType_;
        head.headers = out_->headers;
        for (auto& h : headers_) head.headers.push_back(std::move(h));
        headers_.clear();
        head.stream = stream_;
        // sendNow is taken away before it is called, so that the head goes out once; later flushes
        // find stream_ set and only push pieces.
        auto send = std::move(out_->sendNow);
        out_->sendNow = nullptr;
        send(std::move(head));
      }
      pieces.swap(pieces_);
      size_ = 0;
      stream = stream_;
    }
    for (std::string& piece : pieces) stream->Push(std::move(piece));
  }
  // The rest of a page that went ahead, and its end; a page cut short by a
  // failure ends so that its client sees it is not whole.
  void EndStream(bool whole = true) {
    {
      std::lock_guard<std::mutex> g(lock_);
      // From here on, a late Flush by an object that kept its reference cannot begin a stream on a
      // response that may be gone.
      out_ = nullptr;
      if (!stream_) return;
    }
    // The remaining pieces must be pushed before the close; a failed page leaves them unsent.
    // Flush takes lock_ itself, so the lock is not held across the call.
    if (whole) Flush();
    std::lock_guard<std::mutex> g(lock_);
    stream_->Close(whole);
  }
  // Hands the collected page to the caller in one of four ways: an empty body when it was already
  // streamed, a file, a single piece moved without a copy, or several pieces joined.
  void MoveTo(HttpResponse* out) {
    bool streamed;
    {
      std::lock_guard<std::mutex> g(lock_);
      streamed = stream_ != nullptr;
    }
    if (streamed) {
      EndStream();
      out->body.clear();
      return;
    }
    std::lock_guard<std::mutex> g(lock_);
    out_ = nullptr;
    out->contentType = contentType_;
    for (auto& h : headers_) out->headers.push_back(std::move(h));
    if (file_.get() >= 0) {
      out->body.clear();
      out->file = std::move(file_);
      out->fileSize = fileSize_;
      return;
    }
    out->body.clear();
    if (pieces_.size() == 1) {
      out->body = std::move(pieces_.front());
      pieces_.clear();
      size_ = 0;
      return;
    }
    out->body.reserve(size_);
    // Each piece goes as it is joined: a voice file is not held twice.
    for (std::string& piece : pieces_) {
      out->body += piece;
      std::string().swap(piece);
    }
    pieces_.clear();
    size_ = 0;
  }

 private:
  static bool Printable(const std::string& text) {
    // Taken as unsigned, bytes from 0x80 up, such as those of UTF-8 text, pass; as signed
    // characters they would be negative and fail the test against 0x20. Tabs fail too.
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
  }
  // Pages arrive in many small writes; the pieces are kept and joined once
  // into a body of the right size rather than regrown with every write.
  void Append(const char* data, std::size_t count) {
    if (count == 0) return;
    if (file_.get() >= 0) {
      // Bytes after a file: the file's bytes come first in the pieces.
      const int fd = file_.Release();
      char chunk[65536];
      for (std::uint64_t at = 0; at < fileSize_;) {
        const ssize_t got = pread(fd, chunk, std::size_t(std::min<std::uint64_t>(sizeof chunk, fileSize_ - at)), off_t(at));
        if (got <= 0) break;
        AppendBytes(chunk, std::size_t(got));
        at += std::uint64_t(got);
      }
      close(fd);
    }
    AppendBytes(data, count);
  }
  void AppendBytes(const char* data, std::size_t count) {
    // With 60,000 bytes in the last piece, 6,000 more would pass 65,536 and so open a new piece. A
    // write larger than that limit gets a piece of its own size, reserved in one go.
    if (pieces_.empty() || pieces_.back().size() + count > kPieceSize) {
      pieces_.emplace_back();
      pieces_.back().reserve(std::max(count, kPieceSize));
    }
    pieces_.back().append(data, count);
    size_ += count;
  }
  static constexpr std::size_t kPieceSize = 64 * 1024;

  std::mutex lock_;
  HttpResponse* out_;  // until the page has ended
  std::shared_ptr<BodyStream> stream_;
  std::string contentType_ = "text/html";
  Fields headers_;
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
  OwnedFd file_;
  std::uint64_t fileSize_ = 0;
};

class ScriptingContext final : public Counted<IScriptingContext> {
 public:
  explicit ScriptingContext(PageResponse* response) : response_(RefPtr<PageResponse>::Share(response)) {}
  HRESULT QueryInterface(const std::string& iid, void** out) override {
    if (iid == kIID_IUnknown || iid == kIID_IScriptingContext) {
      *out = static_cast<IScriptingContext*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT get_Response(IResponseObject** out) override {
    if (!out) return E_POINTER;
    // The caller gets a reference of its own and must release it; the context keeps the one in
    // response_.
    response_->AddRef();
    *out = response_.get();
    return S_OK;
  }

 private:
  RefPtr<PageResponse> response_;
};

// What OnStartPage is given: an object that answers for the scripting context.
class PageHost final : public Counted<IDispatch> {
 public:
  explicit PageHost(ScriptingContext* context) : context_(RefPtr<ScriptingContext>::Share(context)) {}
  HRESULT QueryInterface(const std::string& iid, void** out) override {
    if (iid == kIID_IScriptingContext) return context_->QueryInterface(iid, out);
    if (iid == kIID_IUnknown || iid == kIID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // No member can be called by name: the class is an IDispatch because RunPage passes it to
  // OnStartPage in a Variant as one.
  HRESULT GetIDsOfNames(const std::string&, DispId*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DispId, const std::vector<Variant>&, Variant*) override { return DISP_E_MEMBERNOTFOUND; }

 private:
  RefPtr<ScriptingContext> context_;
};

bool MethodFits(unsigned methods, const std::string& method) {
  return ((methods & kGet) && (method == "GET" || method == "HEAD")) || ((methods & kPost) && method == "POST");
}

std::string Lower(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

// "scheme://host[:port]..." split into its scheme and its host[:port];
// false when it is not an address of that form.
bool SplitOrigin(const std::string& url, std::string* scheme, std::string* authority) {
  const size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  *scheme = Lower(url.substr(0, colon));
  const size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  *authority = Lower(url.substr(start, end - start));
  // User information before an @ is refused: HostOnly cuts at the first colon, so own:x@other
  // would otherwise pass for the host own.
  return !authority->empty() && authority->find('@') == std::string::npos;
}

std::string HostOnly(const std::string& authority) {
  // A bracketed IPv6 address holds colons itself, so it is cut after its bracket. Without a
  // closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!authority.empty() && authority[0] == '[') return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

// A field the page does not list, whether in the query or in the form, fails the request, and so
// does a required one left out. A listed name sent twice passes.
bool FieldsFit(const ScriptPage& page, const HttpRequest& request) {
  for (const Fields* list : {&request.args, &request.form}) {
    for (const auto& f : *list) {
      bool known = false;
      for (const char* name : page.fields) known = known || f.first == name;
      if (!known) return false;
    }
  }
  for (const char* name : page.required) {
    if (!request.HasField(name)) return false;
  }
  return true;
}

HRESULT CallMethod(IDispatch* object, const char* name, const std::vector<Variant>& args, Variant* result) {
  DispId id = 0;
  const HRESULT hr = object->GetIDsOfNames(name, &id);
  if (Failed(hr)) return hr;
  Variant ignored;
  return object->Invoke(id, args, result ? result : &ignored);
}

// Puts the calls between OnStartPage and OnEndPage on the object. False means that OnStartPage
// failed and the calls did not run; the result of OnEndPage is not looked at. What OnEndPage
// writes is still part of the page, since MoveTo comes after it.
bool RunPage(IDispatch* object, HttpResponse* out, const std::function<void(IDispatch*)>& calls) {
  auto response = RefPtr<PageResponse>::Adopt(new PageResponse(out));
  auto context = RefPtr<ScriptingContext>::Adopt(new ScriptingContext(response.get()));
  auto host = RefPtr<PageHost>::Adopt(new PageHost(context.get()));
  if (Failed(CallMethod(object, "OnStartPage", {Variant(static_cast<IDispatch*>(host.get()))}))) {
    response->EndStream();
    return false;
  }
  try {
    calls(object);
    CallMethod(object, "OnEndPage");
  } catch (...) {
    response->EndStream(false);
    throw;
  }
  response->MoveTo(out);
  return true;
}

std::string AgentOf(const HttpRequest& request) {
  const std::string* agent = request.Header("User-Agent");
  return agent ? agent->substr(0, 512) : "";
}

std::shared_ptr<BrowserSession> SessionOf(PageContext& c, bool preLogin) {
  const std::string cookie = c.request.Cookie(c.site.sessionCookie);
  const std::string agent = AgentOf(c.request);
  // A live session that does not match ends the search: its cookie is not tried as a signed one.
  if (auto session = c.sessions.Find(cookie)) {
    // A session is used by the browser and on the scheme it was made for only.
    if (session->agent != agent || session->secure != c.request.secure) return nullptr;
    return session;
  }
  // With preLogin false, only a session that Find knows will do. Otherwise the signed cookie can
  // stand in for one, and the site's resumeSession hook runs on it before the caller gets it.
  if (!preLogin) return nullptr;
  auto session = c.sessions.Resume(cookie, false, agent, c.request.secure);
  if (session && c.site.resumeSession) c.site.resumeSession(c, *session, false);
  return session;
}

// Max-Age is 365 days in seconds; without it the cookie lasts for the browser's session. The value
// goes in as it is, so it must hold no semicolon or line break. SameSite=Lax keeps the cookie off
// forms posted by other sites, which CrossSite counts on.
std::string CookieLine(const std::string& name, const std::string& value, bool secure, bool persistent) {
  std::string line = name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
  if (persistent) line += "; Max-Age=31536000";
  if (secure) line += "; Secure";
  return line;
}

std::string SessionCookieLine(const ScriptSite& site, const std::string& value, bool secure) {
  return CookieLine(site.sessionCookie, value, secure, false);
}

std::string EndedSessionCookieLine(const ScriptSite& site, bool secure) {
  // Max-Age=0 makes the browser drop the cookie at once. The name and Path must equal those of
  // CookieLine, or the browser would keep the one it has.
  return site.sessionCookie + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0" + (secure ? "; Secure" : "");
}

bool ObjectLoggedIn(IDispatch* object) {
  Variant answer;
  // No object, a failed call and an answer that is not a boolean all count as not logged in.
  return object && Succeeded(CallMethod(object, "LoggedIn", {}, &answer)) && answer.type() == Variant::Type::kBool &&
         answer.AsBool();
}

// True when the request seems to come from another site. Sec-Fetch-Site is asked first, then
// Origin, then Referer. With handOver set, any port and either of http and https will do, as long
// as the host is the same.
bool CrossSite(const HttpRequest& request, const std::vector<std::string>& hosts, bool handOver) {
  if (const std::string* site = request.Header("Sec-Fetch-Site")) {
    const std::string v = Lower(*site);
    // Browsers send none when the user opened the page directly, as from a bookmark or by typing.
    if (v == "same-origin" || v == "none") return false;
    // Another scheme or port of the same host is another site to the
    // browser; for the hand-over the origin says which host it was.
    if (!handOver) return true;
  }
  const std::string* origin = request.Header("Origin");
  if (origin && Lower(*origin) == "null") return true;
  const std::string* from = origin ? origin : request.Header("Referer");
  // Without any sign of where it comes from, only a POST is the site's own:
  // the session cookie goes with another site's links, never with its forms.
  if (!from) return request.method != "POST";
  std::string scheme, authority;
  if (!SplitOrigin(*from, &scheme, &authority)) return true;
  const std::string own = request.secure ? "https" : "http";
  // An entry without a port matches that host on every port: mail accepts mail:8443, while
  // mail:8443 does not accept mail:9000. Outside the hand-over, the scheme must be the request's
  // own.
  for (const std::string& host : hosts) {
    const std::string h = Lower(host);
    if (handOver ? HostOnly(authority) == HostOnly(h) && (scheme == "http" || scheme == "https")
                 : scheme == own && (authority == h || HostOnly(authority) == h))
      return false;
  }
  return true;
}

const ScriptPage* FindScriptPage(const ScriptSite& site, const std::string& name) {
  // A name in both tables belongs to the start page, as in RunScriptPage, and so has no script
  // page here.
  for (size_t i = 0; i < site.startPageCount; ++i) {
    if (strcasecmp(name.c_str(), site.startPages[i].name) == 0) return nullptr;
  }
  for (size_t i = 0; i < site.pageCount; ++i) {
    if (strcasecmp(name.c_str(), site.pages[i].name) == 0) return &site.pages[i];
  }
  return nullptr;
}

// Only a page that is read, sent nothing and needs nothing sent, whose
// session has not logged in: what it writes comes from the key alone.
bool KeptPageKey(const ScriptPage& page, PageContext& c, std::string* key, std::string* webSessionId,
                 std::string* nonce) {
  // The key joins the page, the state, the scheme, the server name and the site's preLoginKey with
  // line breaks, so that requests differing in one of them do not share a page. The breaks keep
  // neighbouring values from running together.
  const HttpRequest& r = c.request;
  if (!c.kept || !c.site.preLoginKey || page.changesState || page.required.size() != 0 || r.throttled ||
      !r.args.empty() || !r.form.empty() || !r.body.empty() || (r.method != "GET" && r.method != "HEAD") ||
      !MethodFits(page.methods, r.method))
    return false;
  std::string state;
  if (!c.sessions.Check(r.Cookie(c.site.sessionCookie), false, AgentOf(r), r.secure, &state, webSessionId, nonce))
    return false;
  *key = std::string(page.name) + "\n" + state + "\n" + (r.secure ? "s" : "p") + "\n" + c.serverName + "\n" +
         c.site.preLoginKey(r);
  return true;
}

std::shared_ptr<const KeptPages::Page> KeptPages::Find(const std::string& key, int64_t now, bool anyAge) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = pages_.find(key);
  // A stale page counts as missing but stays in the map until Keep replaces or drops it. The page
  // returned is shared, so it outlives its removal while a response is filled from it.
  if (it == pages_.end() || (!anyAge && now - it->second->madeAt >= kKeepMs)) return nullptr;
  return it->second;
}

void KeptPages::Keep(const std::string& key, const HttpResponse& made, const std::string& webSessionId,
                     const std::string& nonce, int64_t now) {
  // An empty webSessionId would be found again and again at the same position, and the split below
  // would not end. A page that shows its nonce is given up, since Fill puts in the new browser's
  // webSessionId but no new nonce.
  if (made.file.get() >= 0 || made.sharedBody || made.body.size() > kLargestPage || webSessionId.empty() ||
      nonce.empty() || made.contentType.find(nonce) != std::string::npos)
    return;
  for (const auto& h : made.headers) {
    if (h.first.find(nonce) != std::string::npos || h.second.find(nonce) != std::string::npos) return;
  }
  auto page = std::make_shared<Page>();
  // Cuts the body at each webSessionId: x=ID&y=ID becomes the pieces x=, &y= and an empty last
  // one, so there is one piece more than there were ids.
  for (size_t at = 0;;) {
    const size_t id = made.body.find(webSessionId, at);
    page->pieces.push_back(made.body.substr(at, id == std::string::npos ? std::string::npos : id - at));
    if (id == std::string::npos) break;
    at = id + webSessionId.size();
  }
  for (const std::string& piece : page->pieces) {
    if (piece.find(nonce) != std::string::npos) return;
  }
  // Without an id in it, the body is the same for each browser with this key, so responses can
  // share one string instead of each joining a copy.
  if (page->pieces.size() == 1) {
    page->whole = std::make_shared<const std::string>(std::move(page->pieces.front()));
    page->pieces.clear();
  }
  page->status = made.status;
  page->contentType = made.contentType;
  page->headers = made.headers;
  page->madeAt = now;
  std::lock_guard<std::mutex> g(lock_);
  // Replacing a page does not make the map grow, so room is made only for a new key.
  if (pages_.size() >= kMostKept && !pages_.count(key)) {
    // Full of keys asked for once (made-up languages, server names): the
    // stale ones go, else the oldest.
    for (auto it = pages_.begin(); it != pages_.end();)
      it = now - it->second->madeAt >= kKeepMs ? pages_.erase(it) : std::next(it);
    if (pages_.size() >= kMostKept)
      pages_.erase(std::min_element(pages_.begin(), pages_.end(),
                                    [](const auto& a, const auto& b) { return a.second->madeAt < b.second->madeAt; }));
  }
  pages_[key] = std::move(page);
}

void KeptPages::Fill(const Page& page, const std::string& webSessionId, HttpResponse* out) {
  out->status = page.status;
  out->contentType = page.contentType;
  out->headers = page.headers;
  out->body.clear();
  if (page.whole) {
    out->sharedBody = page.whole;
    return;
  }
  size_t size = 0;
  // Reserves one id more than is used: pieces of 2, 3 and 0 bytes with an 8-byte id reserve 29
  // bytes and fill 21.
  for (const std::string& piece : page.pieces) size += piece.size() + webSessionId.size();
  out->body.reserve(size);
  for (size_t i = 0; i < page.pieces.size(); ++i) {
    if (i > 0) out->body += webSessionId;
    out->body += page.pieces[i];
  }
}

namespace {

void RefuseForSessions(PageContext& c, const BrowserSession& s) {
  // Header lines set before the refusal, such as a cookie, must not go out with it. Retry-After is
  // added last for the same reason: this clearing would take it away.
  c.response->headers.clear();
  ErrorResponse(c.site, 429, c.site.loginRefusedText ? c.site.loginRefusedText(s.state) : "Try again later.",
                c.response);
  c.response->headers.emplace_back("Retry-After", "30");
}

}  // namespace

// Only asks, so another login may take the last place before KeepLogin, which can still refuse. A
// full host gets 503; a mailbox or an address without a place gets 429.
bool RoomForLogin(PageContext& c, const BrowserSession& s, const std::string& mailbox) {
  if (!c.sessions.RoomToLogIn()) {
    c.response->headers.clear();
    ErrorResponse(c.site, 503, "The server has as many sessions as it can keep. Try again later.", c.response);
    return false;
  }
  if (c.sessions.HasPlace(mailbox, c.request.remoteAddr)) return true;
  RefuseForSessions(c, s);
  return false;
}

bool KeepLogin(PageContext& c, BrowserSession& s, const std::string& mailbox) {
  // The place comes first, so that a refused login leaves the session's mailbox unset and sends no
  // logged-in cookie.
  if (!(s.place = c.sessions.Place(mailbox, c.request.remoteAddr))) {
    RefuseForSessions(c, s);
    return false;
  }
  s.mailbox = mailbox;
  const std::string cookie = c.sessions.LoggedIn(s, c.request.secure);
  if (!cookie.empty())
    c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, cookie, c.request.secure));
  return true;
}

constexpr char kUnknownSession[] = "This web session is unknown or has ended. Open the start page again.";

// True means that the name was found and answered, refusals included; false leaves the response
// untouched for the caller. Start pages are looked at first and get no session from here. For the
// others the checks go from method to fields to origin, all before a session is looked up or
// resumed.
bool RunScriptPage(const std::string& name, PageContext& c) {
  const auto is = [&](const char* page) { return strcasecmp(name.c_str(), page) == 0; };
  for (size_t i = 0; i < c.site.startPageCount; ++i) {
    const StartPage& page = c.site.startPages[i];
    if (!is(page.name)) continue;
    if (!MethodFits(kGet, c.request.method) || !c.request.form.empty()) {
      ErrorResponse(c.site, 405, "This page is only read, not sent a form.", c.response);
      return true;
    }
    for (const auto& f : c.request.args) {
      bool known = false;
      for (const char* field : page.fields) known = known || f.first == field;
      if (!known) {
        ErrorResponse(c.site, 400, "This page was sent fields it does not take.", c.response);
        return true;
      }
    }
    page.run(c);
    return true;
  }
  for (size_t i = 0; i < c.site.pageCount; ++i) {
    const ScriptPage& page = c.site.pages[i];
    if (!is(page.name)) continue;
    if (!MethodFits(page.methods, c.request.method)) {
      ErrorResponse(c.site, 405, "This page does not take a request of this kind.", c.response);
      return true;
    }
    if (!FieldsFit(page, c.request)) {
      ErrorResponse(c.site, 400, "The form was sent to a page it does not belong to.", c.response);
      return true;
    }
    if (page.changesState && CrossSite(c.request, c.siteHosts, false)) {
      ErrorResponse(c.site, 403, "This page was asked for by another site. Nothing was changed.", c.response);
      return true;
    }
    std::string key, webSessionId, nonce;
    const bool keep = KeptPageKey(page, c, &key, &webSessionId, &nonce);
    if (keep) {
      // A kept page is answered without a session and without setting c.ran; the request's
      // keptPage lets a stale one serve too.
      if (auto kept = c.kept->Find(key, NowMs(), c.request.keptPage)) {
        KeptPages::Fill(*kept, webSessionId, c.response);
        return true;
      }
    }
    auto session = SessionOf(c);
    if (!session) {
      std::string state;
      // A login form sent after its signed cookie ran out goes to the site's lapsedLogin with the
      // state that Lapsed gives back, instead of ending in the bare 403 below.
      if (c.site.lapsedLogin && strcasecmp(page.name, c.site.loginPage.c_str()) == 0 &&
          c.sessions.Lapsed(c.request.Cookie(c.site.sessionCookie), c.request.Field(c.site.loginFormField),
                            AgentOf(c.request), c.request.secure, &state)) {
        c.site.lapsedLogin(c, state);
        return true;
      }
      ErrorResponse(c.site, 403, kUnknownSession, c.response);
      return true;
    }
    // Requests of one session take turns here, so this function runs one page at a time on its
    // object. Declared after session, the lock is let go before the reference that may be the
    // session's last.
    std::lock_guard<std::mutex> serial(session->pages);
    c.ran = true;
    page.run(c, *session, session->object.get());
    // The page may have logged in or changed the id; what it then wrote belongs to that session
    // and must not be shown to others.
    if (keep && !session->loggedIn && session->webSessionId == webSessionId)
      c.kept->Keep(key, *c.response, webSessionId, nonce, NowMs());
    return true;
  }
  return false;
}

}  // namespace web
}  // namespace plat
