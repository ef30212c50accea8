#include "http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <exception>

#include "client_key.h"

namespace plat {
namespace web {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

void Quiet(void*, const char*, va_list) {}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Trimmed(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  return text.substr(a, b - a);
}

// A body gets its deadline from its size at the listener's minimum rate:
// the milliseconds that takes.
int64_t RateMs(uint64_t bytes, size_t perSecond) { return perSecond ? int64_t(bytes * 1000 / perSecond) : 0; }

// Whether a header name is a token, as every name must be: the library
// joins a folded line to the name before it, so a fold shows here.
bool TokenName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c == 0 || (!std::isalnum(c) && !std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  return true;
}

// The body length the request's Content-Length lines give: every line and
// every element of a list must be digits of one value. False when they are
// not (the framing is unclear: a proxy in front may read another body);
// *length stays 0 without any, and is UINT64_MAX past what 64 bits hold.
bool BodyLength(const std::vector<std::pair<std::string, std::string>>& headers, uint64_t* length) {
  bool seen = false;
  *length = 0;
  for (const auto& h : headers) {
    if (!SameName(h.first, "Content-Length")) continue;
    size_t start = 0;
    do {
      size_t comma = h.second.find(',', start);
      if (comma == std::string::npos) comma = h.second.size();
      const std::string element = Trimmed(h.second.substr(start, comma - start));
      start = comma + 1;
      if (element.empty() || element.find_first_not_of("0123456789") != std::string::npos) return false;
      uint64_t value = 0;
      for (char c : element) {
        const uint64_t digit = uint64_t(c - '0');
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
      }
      if (seen && value != *length) return false;
      seen = true;
      *length = value;
    } while (start <= h.second.size());
  }
  return true;
}

// Whether a header value holds a character no field value may hold: a
// control character other than a tab. A NUL never reaches here:
// libmicrohttpd ends the value at it, for its own reading too.
bool BadFieldValue(const char* value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

const char kTlsPriorities[] =
    "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-ECDSA:+ECDHE-RSA:"
    "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+SIGN-ALL:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:"
    "+COMP-NULL:+CTYPE-X509:%SERVER_PRECEDENCE";

void OwnedFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool BodyStream::Push(std::string&& piece) {
  std::unique_lock<std::mutex> g(lock_);
  room_.wait(g, [&] { return gone_ || queued_ < kMostQueued; });
  if (gone_) return false;
  if (piece.empty()) return true;
  queued_ += piece.size();
  pieces_.push_back(std::move(piece));
  if (waiting_) {
    waiting_ = false;
    wake_();
  }
  return true;
}

void BodyStream::Close(bool whole) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return;
  closed_ = true;
  broken_ = !whole;
  if (waiting_) {
    waiting_ = false;
    wake_();
  }
}

long BodyStream::Read(char* into, std::size_t most, const std::function<void()>& wait) {
  std::lock_guard<std::mutex> g(lock_);
  std::size_t copied = 0;
  while (copied < most && !pieces_.empty()) {
    const std::string& front = pieces_.front();
    const std::size_t n = std::min(most - copied, front.size() - offset_);
    std::memcpy(into + copied, front.data() + offset_, n);
    copied += n;
    offset_ += n;
    if (offset_ == front.size()) {
      pieces_.pop_front();
      offset_ = 0;
    }
  }
  if (copied > 0) {
    queued_ -= copied;
    room_.notify_all();
    return long(copied);
  }
  if (closed_) return broken_ ? -2 : -1;
  // Asked again only once a piece or the end has come.
  waiting_ = true;
  wait();
  return 0;
}

void BodyStream::SetWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> g(lock_);
  wake_ = std::move(wake);
}

void BodyStream::Gone() {
  std::lock_guard<std::mutex> g(lock_);
  gone_ = true;
  waiting_ = false;
  pieces_.clear();
  queued_ = 0;
  room_.notify_all();
}

bool PercentDecode(const std::string& in, bool plus, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = Hex(in[i + 1]);
      const int lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

Fields ParseUrlEncoded(const std::string& text) {
  Fields fields;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      std::string name, value;
      if (PercentDecode(piece.substr(0, eq), true, &name) &&
          (eq == std::string::npos || PercentDecode(piece.substr(eq + 1), true, &value)))
        fields.emplace_back(std::move(name), std::move(value));
    }
    start = end + 1;
  }
  return fields;
}

const std::string* HttpRequest::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return &h.second;
  }
  return nullptr;
}

std::string HttpRequest::Field(const std::string& name) const {
  for (const auto& f : args) {
    if (f.first == name) return f.second;
  }
  for (const auto& f : form) {
    if (f.first == name) return f.second;
  }
  return "";
}

bool HttpRequest::HasField(const std::string& name) const {
  for (const Fields* list : {&args, &form}) {
    for (const auto& f : *list) {
      if (f.first == name) return true;
    }
  }
  return false;
}

std::string HttpRequest::Cookie(const std::string& name) const {
  for (const auto& h : headers) {
    if (!SameName(h.first, "Cookie")) continue;
    const std::string& line = h.second;
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find(';', start);
      if (end == std::string::npos) end = line.size();
      size_t a = start;
      while (a < end && line[a] == ' ') ++a;
      const size_t eq = line.find('=', a);
      if (eq != std::string::npos && eq < end && line.compare(a, eq - a, name) == 0 && eq - a == name.size())
        return line.substr(eq + 1, end - eq - 1);
      start = end + 1;
    }
  }
  return "";
}

// One request on its way in, and out once its page has run.
struct HttpListener::Exchange {
  HttpRequest request;
  bool started = false;
  bool refused = false;  // answered before its body came
  size_t maxBody = 0;
  bool answered = false;  // the page has run: `response` is its answer
  HttpResponse response;
  std::shared_ptr<void> bodyHold, routeHold;
  std::string heldLane;  // waits for this answer to be sent
  bool large = false;
  // A page that sends as it writes: its head and stream went ahead into
  // `sent` while its thread still writes, and the exchange is freed by
  // whichever of the library and that thread lets go of it last.
  bool streamed = false;
  HttpResponse sent;
  std::atomic<int> holds{1};
  // A streamed answer's lane goes free once both its page has ended and
  // its connection is done with it (sent, or cut off).
  std::atomic<int> laneHolds{0};
};

// One open connection, for the deadlines of its exchanges. The socket stays
// open (and its number ours) until the library has told of its close.
struct HttpListener::Connection {
  int fd = -1;
  int64_t deadline = 0;  // 0: none, while its page runs
  bool cut = false;
  std::string address;
  bool counted = false;  // holds a place of its address's share
  bool busy = false;     // a request has begun on it
  bool head = false;     // and its head is still coming
  bool body = false;     // its request's body is coming, counted in its address's
  bool used = false;     // it has served a request: an idle one is kept alive
  int64_t idleSince = 0;
  int refusal = 0;  // the status its first request is answered with
  bool refusedHeld = false;  // counted in the listener's refusedHeld_
};

struct ListenerCallbacks {
  static HttpListener::Connection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpListener::Connection*>(info->socket_context) : nullptr;
  }

  // The connection's next deadline, `ms` from now; none for 0.
  static void Deadline(HttpListener* listener, MHD_Connection* connection, int64_t ms) {
    HttpListener::Connection* c = ConnectionOf(connection);
    if (!c) return;
    std::lock_guard<std::mutex> g(listener->connectionsLock_);
    c->deadline = ms > 0 ? SteadyMs() + ms : 0;
  }
  static int64_t HeadMs(const HttpListener* listener) { return int64_t(listener->limits_.headSeconds) * 1000; }
  // The time a body of `bytes` may take; 0 (none) without bodySeconds.
  static int64_t BodyMs(const HttpListener* listener, uint64_t bytes) {
    if (!listener->limits_.bodySeconds) return 0;
    return int64_t(listener->limits_.bodySeconds) * 1000 + RateMs(bytes, listener->limits_.minBytesPerSecond);
  }

  static std::string AddressText(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = "";
    if (sa && sa->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa && sa->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    return text;
  }

  // Under the lock: the connection's place is free from now on.
  static void Uncount(HttpListener* listener, HttpListener::Connection* c) {
    if (!c->counted) return;
    c->counted = false;
    --listener->open_;
    auto it = listener->perAddress_.find(c->address);
    if (it != listener->perAddress_.end() && --it->second == 0) listener->perAddress_.erase(it);
  }

  // Under the lock: closes the connection of `address` (any address when
  // empty) that has waited longest between requests, a kept-alive one only
  // unless `fresh`; false when there is none. The browser opens another.
  // When `fresh`, one whose head is still coming may go too, after the idle
  // ones: once the request line is read a slow head is busy, and slow heads
  // alone must not fill the host.
  static bool CloseIdle(HttpListener* listener, const std::string& address, bool fresh) {
    HttpListener::Connection* oldest = nullptr;
    for (HttpListener::Connection* c : listener->connections_) {
      if (!c->counted || c->cut || c->fd < 0 || (!fresh && !c->used)) continue;
      if (c->busy && !(fresh && c->head)) continue;
      if (!address.empty() && c->address != address) continue;
      if (!oldest || (oldest->busy && !c->busy) || (oldest->busy == c->busy && c->idleSince < oldest->idleSince))
        oldest = c;
    }
    if (!oldest) return false;
    shutdown(oldest->fd, SHUT_RDWR);
    oldest->cut = true;
    Uncount(listener, oldest);
    return true;
  }

  // Under the lock: whether a new connection of `address` takes a place,
  // else the status it is refused with. An address past its share closes
  // its own idle kept-alive connection; a host that is full closes an
  // idle one of the address that holds most.
  static int Admit(HttpListener* listener, const std::string& address) {
    const ListenerLimits& limits = listener->limits_;
    auto it = listener->perAddress_.find(address);
    if (it != listener->perAddress_.end() && it->second >= limits.maxConnectionsPerAddress &&
        !CloseIdle(listener, address, false))
      return 429;
    if (listener->open_ >= limits.maxConnections) {
      std::string most;
      unsigned count = 0;
      for (const auto& a : listener->perAddress_) {
        if (a.second > count) {
          most = a.first;
          count = a.second;
        }
      }
      if (count == 0 || !CloseIdle(listener, most, true)) return 503;
    }
    return 0;
  }

  // Refused connections kept open to be answered 429 (503): few enough
  // that with the places of the shares they never fill the library's table.
  static unsigned RefusalRoom(const ListenerLimits& limits) { return limits.maxConnections / 16 + 16; }
  static int64_t RefusalMs(const HttpListener* listener) { return std::min<int64_t>(HeadMs(listener), 2000); }

  // Under the lock: the decision for a new connection of `address`; false
  // when it is refused and no room is left to tell it so (it is closed).
  static bool Decide(HttpListener* listener, const std::string& address, int* refusal) {
    *refusal = Admit(listener, address);
    if (*refusal) {
      if (listener->refusedHeld_ >= RefusalRoom(listener->limits_)) return false;
      ++listener->refusedHeld_;
    } else {
      ++listener->open_;
      ++listener->perAddress_[address];
    }
    return true;
  }
  // Under the lock: gives back what a decision took.
  static void Undo(HttpListener* listener, const std::string& address, int refusal) {
    if (refusal) {
      --listener->refusedHeld_;
      return;
    }
    --listener->open_;
    auto it = listener->perAddress_.find(address);
    if (it != listener->perAddress_.end() && --it->second == 0) listener->perAddress_.erase(it);
  }

  // The library's accept policy, before it gives the socket a place in its
  // table: a connection past the shares with no room left to be told so is
  // closed here at once, so a flood of them from one address cannot fill
  // the table for everyone else.
  static MHD_Result OnAccept(void* self, const sockaddr* client, socklen_t) {
    auto* listener = static_cast<HttpListener*>(self);
    const std::string address = ClientKey(AddressText(client), listener->limits_.ipv6PrefixBits);
    std::lock_guard<std::mutex> g(listener->connectionsLock_);
    if (!TakeHandshake(listener, address, SteadyMs())) return MHD_NO;
    int refusal = 0;
    if (!Decide(listener, address, &refusal)) return MHD_NO;
    listener->reserved_[address].push_back({SteadyMs(), refusal});
    return MHD_YES;
  }

  // Under the lock: whether the address may begin one more TLS handshake
  // now (a bucket that fills at the address's rate).
  static bool TakeHandshake(HttpListener* listener, const std::string& address, int64_t now) {
    const unsigned rate = listener->limits_.handshakesPerAddress;
    if (!listener->secure_ || rate == 0) return true;
    const double most = 2.0 * rate;
    HttpListener::Handshakes& h =
        listener->handshakes_.emplace(address, HttpListener::Handshakes{most, now}).first->second;
    h.left = std::min(most, h.left + double(now - h.at) * rate / 1000.0);
    h.at = now;
    if (h.left < 1) return false;
    h.left -= 1;
    return true;
  }
  // Under the lock: the addresses whose bucket is full again are forgotten.
  static void ForgetHandshakes(HttpListener* listener, int64_t now) {
    if (listener->handshakes_.size() < 1024) return;
    for (auto it = listener->handshakes_.begin(); it != listener->handshakes_.end();)
      it = now - it->second.at > 2000 ? listener->handshakes_.erase(it) : std::next(it);
  }

  // Under the lock: decisions the library never followed with a connection
  // (it failed to set one up) give their places back.
  static void DropStaleReservations(HttpListener* listener, int64_t now) {
    for (auto it = listener->reserved_.begin(); it != listener->reserved_.end();) {
      auto& queue = it->second;
      while (!queue.empty() && now - queue.front().at > 5000) {
        Undo(listener, it->first, queue.front().refusal);
        queue.pop_front();
      }
      it = queue.empty() ? listener->reserved_.erase(it) : std::next(it);
    }
  }

  static void OnConnection(void* self, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode code) {
    auto* listener = static_cast<HttpListener*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new (std::nothrow) HttpListener::Connection;
      if (!c) return;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info ? info->connect_fd : -1;
      c->idleSince = SteadyMs();
      if (const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        c->address = ClientKey(AddressText(client->client_addr), listener->limits_.ipv6PrefixBits);
      std::lock_guard<std::mutex> g(listener->connectionsLock_);
      auto reserved = listener->reserved_.find(c->address);
      bool kept = true;
      if (reserved != listener->reserved_.end()) {
        c->refusal = reserved->second.front().refusal;
        reserved->second.pop_front();
        if (reserved->second.empty()) listener->reserved_.erase(reserved);
      } else {
        kept = Decide(listener, c->address, &c->refusal);
      }
      c->counted = kept && !c->refusal;
      c->refusedHeld = kept && c->refusal;
      // A refused connection is told so as soon as it asks, or closed soon.
      const int64_t wait = c->refusal ? RefusalMs(listener) : HeadMs(listener);
      c->deadline = wait > 0 ? SteadyMs() + wait : 0;
      if (!kept && c->fd >= 0) {
        shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
      }
      listener->connections_.insert(c);
      *context = c;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context) {
      auto* c = static_cast<HttpListener::Connection*>(*context);
      {
        std::lock_guard<std::mutex> g(listener->connectionsLock_);
        Uncount(listener, c);
        EndBody(listener, c);
        if (c->refusedHeld) --listener->refusedHeld_;
        listener->connections_.erase(c);
      }
      delete c;
      *context = nullptr;
    }
  }

  static void Busy(HttpListener* listener, MHD_Connection* connection, bool busy) {
    HttpListener::Connection* c = ConnectionOf(connection);
    if (!c) return;
    std::lock_guard<std::mutex> g(listener->connectionsLock_);
    c->busy = busy;
    c->head = busy;
    if (!busy) {
      c->used = true;
      c->idleSince = SteadyMs();
      EndBody(listener, c);
    }
  }

  // Under the lock: the connection's body no longer counts.
  static void EndBody(HttpListener* listener, HttpListener::Connection* c) {
    if (!c->body) return;
    c->body = false;
    auto it = listener->bodies_.find(c->address);
    if (it != listener->bodies_.end() && --it->second == 0) listener->bodies_.erase(it);
  }
  // The head is whole; with a body to come, whether the address may send
  // one more (false: it has as many coming as it may).
  static bool BeginBody(HttpListener* listener, MHD_Connection* connection, bool withBody) {
    HttpListener::Connection* c = ConnectionOf(connection);
    if (!c || !withBody) return true;
    std::lock_guard<std::mutex> g(listener->connectionsLock_);
    if (c->body) return true;
    unsigned& coming = listener->bodies_[c->address];
    if (coming >= listener->limits_.bodiesPerAddress) {
      if (coming == 0) listener->bodies_.erase(c->address);
      return false;
    }
    ++coming;
    c->body = true;
    return true;
  }
  static void HeadCame(HttpListener* listener, MHD_Connection* connection) {
    HttpListener::Connection* c = ConnectionOf(connection);
    if (!c) return;
    std::lock_guard<std::mutex> g(listener->connectionsLock_);
    c->head = false;
  }
  static void BodyCame(HttpListener* listener, MHD_Connection* connection) {
    HttpListener::Connection* c = ConnectionOf(connection);
    if (!c) return;
    std::lock_guard<std::mutex> g(listener->connectionsLock_);
    EndBody(listener, c);
  }

  static void* OnUri(void* self, const char* uri, MHD_Connection* connection) {
    auto* listener = static_cast<HttpListener*>(self);
    listener->inFlight_.fetch_add(1);
    Busy(listener, connection, true);
    auto* exchange = new (std::nothrow) HttpListener::Exchange;
    if (exchange) exchange->request.target = uri ? uri : "";
    return exchange;
  }

  static void OnCompleted(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    auto* listener = static_cast<HttpListener*>(self);
    // The next request's head has its deadline from here.
    Deadline(listener, connection, HeadMs(listener));
    Busy(listener, connection, false);
    if (*state) {
      auto* exchange = static_cast<HttpListener::Exchange*>(*state);
      std::string lane = std::move(exchange->heldLane);
      if (exchange->streamed && !lane.empty() && exchange->laneHolds.fetch_sub(1) != 1) lane.clear();
      const bool large = exchange->large || exchange->request.body.size() >= kLargeExchange;
      // Sent or cut off: the answer and the body go now.
      Drop(exchange);
      *state = nullptr;
      if (!lane.empty()) listener->pages_.ReleaseLane(lane);
      if (large && listener->afterLarge_) listener->afterLarge_();
      listener->inFlight_.fetch_sub(1);
    }
  }

  static void FreeBody(void* body) { delete static_cast<std::string*>(body); }
  struct StreamHold {
    std::shared_ptr<BodyStream> stream;
    MHD_Connection* connection;
  };
  static ssize_t ReadStream(void* cls, uint64_t, char* into, size_t most) {
    auto* hold = static_cast<StreamHold*>(cls);
    const long got = hold->stream->Read(into, most, [hold] { MHD_suspend_connection(hold->connection); });
    if (got == -2) return MHD_CONTENT_READER_END_WITH_ERROR;
    return got < 0 ? MHD_CONTENT_READER_END_OF_STREAM : ssize_t(got);
  }
  static void FreeStream(void* cls) {
    auto* hold = static_cast<StreamHold*>(cls);
    hold->stream->Gone();
    delete hold;
  }
  static void FreeShared(void* body) { delete static_cast<std::shared_ptr<const std::string>*>(body); }

  static void Drop(HttpListener::Exchange* exchange) {
    if (exchange->holds.fetch_sub(1) == 1) delete exchange;
  }

  static MHD_Response* Content(HttpResponse& r, MHD_Connection* connection) {
    if (r.stream) {
      // Chunked, read as the page writes it.
      auto* hold = new (std::nothrow) StreamHold{std::move(r.stream), connection};
      if (!hold) return nullptr;
      hold->stream->SetWake([connection] { MHD_resume_connection(connection); });
      MHD_Response* response =
          MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &ReadStream, hold, &FreeStream);
      if (!response) FreeStream(hold);
      return response;
    }
    if (r.file.get() >= 0) {
      // The library closes the file with the response and sends it with sendfile where it can.
      MHD_Response* response = MHD_create_response_from_fd64(r.fileSize, r.file.get());
      if (response) r.file.Release();
      return response;
    }
    if (r.sharedBody) {
      auto* keep = new (std::nothrow) std::shared_ptr<const std::string>(std::move(r.sharedBody));
      if (!keep) return nullptr;
      MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
          (*keep)->size(), const_cast<char*>((*keep)->data()), &FreeShared, keep);
      if (!response) delete keep;
      return response;
    }
    // The body goes to the library as it is: a list page is a megabyte.
    auto* body = new (std::nothrow) std::string(std::move(r.body));
    if (!body) return nullptr;
    MHD_Response* response =
        MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &FreeBody, body);
    if (!response) delete body;
    return response;
  }

  static MHD_Result Queue(HttpListener* listener, MHD_Connection* connection, HttpResponse& r) {
    MHD_Response* response = Content(r, connection);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", r.contentType.c_str());
    // Every answer is read as the type it names, and says so once.
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& h : r.headers) {
      if (SameName(h.first, "X-Content-Type-Options") || SameName(h.first, "Content-Type")) continue;
      // A header the layer cannot send as one line is left out.
      MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
    }
    // The answer is sent as fast as the client reads it: a stalled one
    // meets the idle limit, and a slow download is no attack on the host.
    Deadline(listener, connection, 0);
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
    MHD_destroy_response(response);
    return result;
  }

  static void ErrorInto(HttpListener* listener, int status, const std::string& text, HttpResponse* r) {
    *r = HttpResponse();
    r->status = status;
    if (listener->errorPage_)
      listener->errorPage_(status, text, r);
    else
      r->body = text;
    r->headers.emplace_back("Connection", "close");
  }

  static MHD_Result Error(HttpListener* listener, MHD_Connection* connection, int status, const std::string& text,
                          const char* retryAfter = nullptr) {
    HttpResponse r;
    ErrorInto(listener, status, text, &r);
    if (retryAfter) r.headers.emplace_back("Retry-After", retryAfter);
    return Queue(listener, connection, r);
  }

  struct Collected {
    HttpRequest* request;
    bool bad = false;
  };
  static MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                            size_t valueSize) {
    auto* into = static_cast<Collected*>(cls);
    if (BadFieldValue(key ? key : "", key ? keySize : 0) || BadFieldValue(value ? value : "", value ? valueSize : 0))
      into->bad = true;
    into->request->headers.emplace_back(key ? std::string(key, keySize) : "",
                                        value ? std::string(value, valueSize) : "");
    return MHD_YES;
  }

  // The checks of a request's head; false when it has been answered.
  static bool CheckHead(HttpListener* listener, MHD_Connection* connection, const char* version,
                        HttpListener::Exchange* exchange) {
    HttpRequest& request = exchange->request;
    Collected collected{&request};
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &Collect, &collected);
    const auto refuse = [&](int status, const char* text) {
      exchange->refused = true;
      Error(listener, connection, status, text);
      return false;
    };
    if (request.headers.size() > listener->limits_.maxHeaders)
      return refuse(431, "The request has too many header lines.");
    if (collected.bad) return refuse(400, "A header line of the request holds a control character.");
    for (const auto& h : request.headers)
      if (!TokenName(h.first)) return refuse(400, "A header line of the request is malformed.");
    int hosts = 0;
    for (const auto& h : request.headers) hosts += SameName(h.first, "Host");
    if (hosts > 1 || (hosts == 0 && version && std::strcmp(version, "HTTP/1.1") == 0))
      return refuse(400, "The request must name its host once.");
    uint64_t length = 0;
    if (!BodyLength(request.headers, &length))
      return refuse(400, "The request does not say the length of its body clearly.");
    if (const std::string* coding = request.Header("Transfer-Encoding")) {
      if (request.Header("Content-Length"))
        return refuse(400, "The request does not say the length of its body clearly.");
      // A body must say its length ahead: what a chunk announces is never
      // seen before its bytes, and browsers send forms with a length.
      if (SameName(Trimmed(*coding), "chunked")) return refuse(411, "The request must say the length of its body.");
      return refuse(501, "The request's transfer coding is not one this server reads.");
    }
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
      request.remoteAddr = AddressText(info->client_addr);
    exchange->maxBody = listener->limits_.maxBody;
    if (listener->bodyLimit_) {
      BodyGrant grant = listener->bodyLimit_(request);
      if (grant.busy && length > exchange->maxBody) {
        exchange->refused = true;
        Error(listener, connection, 503, "Another large form of this web session is still coming. Try again shortly.",
              "2");
        return false;
      }
      exchange->maxBody = std::max(exchange->maxBody, grant.limit);
      exchange->bodyHold = std::move(grant.hold);
    }
    if (length > exchange->maxBody) return refuse(413, "The request is too large.");
    if (!BeginBody(listener, connection, length > 0)) {
      exchange->refused = true;
      Error(listener, connection, 429, "This address has as many forms coming in as it may. Try again shortly.", "2");
      return false;
    }
    Deadline(listener, connection, BodyMs(listener, length));
    return true;
  }

  static void Decode(HttpRequest& request) {
    const std::string& target = request.target;
    const size_t q = target.find('?');
    const std::string rawPath = target.substr(0, q);
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
    if (!PercentDecode(rawPath, false, &request.path)) request.path.clear();
    request.args = ParseUrlEncoded(request.query);
    const std::string* type = request.Header("Content-Type");
    if (type && strncasecmp(type->c_str(), "application/x-www-form-urlencoded", 33) == 0)
      request.form = ParseUrlEncoded(request.body);
  }

  static void Answer(HttpListener* listener, HttpListener::Exchange* exchange) {
    try {
      listener->handler_(exchange->request, &exchange->response);
    } catch (const std::exception&) {
      ErrorInto(listener, 500, "The server could not answer this request.", &exchange->response);
    }
    if (!exchange->streamed) exchange->answered = true;
  }

  // Runs the handler for the whole request: here, or on a page thread with
  // its connection suspended meanwhile (the library calls back once it is
  // resumed).
  // Hands the request to the page threads in its lane, its connection
  // suspended; answers it 503 when its lane is full.
  static constexpr const char* kBusyRetrySeconds = "2";
  static void ToPool(HttpListener* listener, MHD_Connection* connection, HttpListener::Exchange* exchange,
                     const Route& route) {
    PagePool::Job job;
    job.address = ClientKey(exchange->request.remoteAddr, listener->limits_.ipv6PrefixBits);
    job.lane = route.lane;
    exchange->heldLane = route.lane;
    job.login = route.login;
    job.anonymous = route.anonymous && !route.login;
    // The page's head goes as soon as the page flushes what it has written.
    exchange->response.sendNow = [connection, exchange](HttpResponse&& head) {
      exchange->streamed = true;
      exchange->sent = std::move(head);
      exchange->large = true;
      exchange->laneHolds = 2;
      exchange->holds.fetch_add(1);
      exchange->answered = true;
      MHD_resume_connection(connection);
    };
    job.run = [listener, connection, exchange] {
      Answer(listener, exchange);
      if (exchange->streamed) {
        // Written, but the lane stays held until the answer is sent or cut
        // off too, so a session streams one list at a time.
        const bool last = exchange->laneHolds.fetch_sub(1) == 1;
        Drop(exchange);
        return !last;
      }
      // A large answer is the lane's until it has been sent or cut off: one
      // session keeps one at a time, however many connections ask.
      const HttpResponse& r = exchange->response;
      exchange->large = r.body.size() >= kLargeExchange || (r.sharedBody && r.sharedBody->size() >= kLargeExchange);
      const bool keep = exchange->large && !exchange->heldLane.empty();
      if (!keep) exchange->heldLane.clear();
      MHD_resume_connection(connection);
      return keep;
    };
    const PagePool::Taken taken = listener->pages_.Submit(std::move(job));
    if (taken != PagePool::Taken::kQueued) {
      exchange->heldLane.clear();
      if (taken == PagePool::Taken::kBusy) {
        std::string text = route.busyText ? route.busyText() : std::string();
        if (text.empty()) text = "This web session has as many pages waiting as it may. Try again shortly.";
        ErrorInto(listener, 503, text, &exchange->response);
        // A page that only reads comes back by itself once it may (the
        // browser heeds the page's own refresh, not the header's).
        if (exchange->request.method == "GET") {
          std::string& body = exchange->response.body;
          const size_t head = body.find("<HEAD>");
          body.insert(head == std::string::npos ? 0 : head + 6,
                      std::string("\n<META HTTP-EQUIV=\"refresh\" CONTENT=\"") + kBusyRetrySeconds + "\">");
        }
      } else {
        ErrorInto(listener, 503, "The server is stopping.", &exchange->response);
      }
      exchange->response.headers.emplace_back("Retry-After", kBusyRetrySeconds);
      exchange->answered = true;
      MHD_resume_connection(connection);
    }
  }

  // Runs the handler for the whole request: here, or on a page thread with
  // its connection suspended meanwhile (the library calls back once it is
  // resumed), after the delay its route asks for.
  static MHD_Result RunHandler(HttpListener* listener, MHD_Connection* connection, HttpListener::Exchange* exchange) {
    HttpRequest& request = exchange->request;
    BodyCame(listener, connection);
    Decode(request);
    const Route route = listener->router_ ? listener->router_(request) : Route();
    exchange->routeHold = route.hold;
    Deadline(listener, connection, 0);
    if (route.here) {
      Answer(listener, exchange);
      if (route.after) route.after();
      return Queue(listener, connection, exchange->response);
    }
    MHD_suspend_connection(connection);
    if (route.gate) {
      Route then = route;
      then.gate = nullptr;
      then.after = nullptr;
      auto once = std::make_shared<std::atomic<bool>>(false);
      auto go = [listener, connection, exchange, then, once] {
        if (!once->exchange(true)) ToPool(listener, connection, exchange, then);
      };
      {
        std::lock_guard<std::mutex> g(listener->connectionsLock_);
        listener->delayed_.emplace(SteadyMs() + route.delayMs, go);
      }
      route.gate(go);
      return MHD_YES;
    }
    if (route.delayMs > 0) {
      std::lock_guard<std::mutex> g(listener->connectionsLock_);
      listener->delayed_.emplace(SteadyMs() + route.delayMs, [listener, connection, exchange, route] {
        ToPool(listener, connection, exchange, route);
      });
      return MHD_YES;
    }
    ToPool(listener, connection, exchange, route);
    if (route.after) route.after();
    return MHD_YES;
  }

  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char*, const char* method,
                              const char* version, const char* upload, size_t* uploadSize, void** state) {
    auto* listener = static_cast<HttpListener*>(self);
    auto* exchange = static_cast<HttpListener::Exchange*>(*state);
    if (!exchange) return MHD_NO;
    HttpRequest& request = exchange->request;
    if (!exchange->started) {
      exchange->started = true;
      HeadCame(listener, connection);
      request.method = method ? method : "";
      request.secure = listener->secure_;
      request.serverPort = listener->port_;
      const HttpListener::Connection* c = ConnectionOf(connection);
      if (c && c->refusal) {
        exchange->refused = true;
        return Error(listener, connection, c->refusal,
                     c->refusal == 429 ? "This address has as many connections open as it may. Try again shortly."
                                       : "The server has as many connections open as it can. Try again shortly.",
                     "2");
      }
      CheckHead(listener, connection, version, exchange);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      const size_t size = *uploadSize;
      *uploadSize = 0;
      if (exchange->refused) return MHD_YES;
      if (request.body.size() + size > exchange->maxBody) {
        exchange->refused = true;
        return Error(listener, connection, 413, "The request is too large.");
      }
      request.body.append(upload, size);
      return MHD_YES;
    }
    if (exchange->refused) return MHD_YES;
    if (exchange->answered)
      return Queue(listener, connection, exchange->streamed ? exchange->sent : exchange->response);
    return RunHandler(listener, connection, exchange);
  }
};

bool HttpListener::Start(const std::string& address, int port, const std::string& certPem,
                         const std::string& keyPem, const ListenerLimits& limits, Handler handler,
                         ErrorPage errorPage, std::string* error) {
  limits_ = limits;
  handler_ = std::move(handler);
  errorPage_ = std::move(errorPage);
  secure_ = !certPem.empty();
  certPem_ = certPem;
  keyPem_ = keyPem;

  sockaddr_in6 sa6{};
  sockaddr_in sa4{};
  const sockaddr* sa = nullptr;
  bool v6 = false;
  if (inet_pton(AF_INET, address.c_str(), &sa4.sin_addr) == 1) {
    sa4.sin_family = AF_INET;
    sa4.sin_port = htons(static_cast<uint16_t>(port));
    sa = reinterpret_cast<const sockaddr*>(&sa4);
  } else if (inet_pton(AF_INET6, address.c_str(), &sa6.sin6_addr) == 1) {
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(static_cast<uint16_t>(port));
    sa = reinterpret_cast<const sockaddr*>(&sa6);
    v6 = true;
  } else {
    if (error) *error = "not a numeric address: " + address;
    return false;
  }
  if (secure_ && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    if (error) *error = "libmicrohttpd was built without TLS";
    return false;
  }

  // A few threads drive every connection (epoll); a whole request is
  // handed to the page threads with its connection suspended, so a page
  // that waits on a server holds up only its own connection.
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (v6) flags |= MHD_USE_IPv6;
  if (secure_) flags |= MHD_USE_TLS;
  if (takesOnly_) flags |= MHD_USE_NO_LISTEN_SOCKET;
  MHD_OptionItem tls[4] = {{MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr},
                           {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}};
  if (secure_) {
    tls[0] = {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(certPem_.c_str())};
    tls[1] = {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(keyPem_.c_str())};
    tls[2] = {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)};
  }
  const unsigned eventThreads = std::max(1u, limits.eventThreads);
  PagePool::Shares shares;
  shares.perAddress = limits.pageThreadsPerAddress;
  shares.anonymous = limits.anonymousPageThreads;
  shares.logins = limits.loginPageThreads;
  shares.laneQueue = limits.sessionQueue;
  pages_.Open(limits.maxPageThreads, shares);
  // clang-format off: an option and its values to a line
  daemon_ =
      MHD_start_daemon(flags, 0, &ListenerCallbacks::OnAccept, this, &ListenerCallbacks::OnRequest, this,
                       MHD_OPTION_SOCK_ADDR, sa, MHD_OPTION_THREAD_POOL_SIZE, eventThreads, MHD_OPTION_CONNECTION_LIMIT,
                       limits.maxConnections + limits.maxConnections / 8 + 16, MHD_OPTION_NOTIFY_CONNECTION,
                       &ListenerCallbacks::OnConnection, this, MHD_OPTION_CONNECTION_TIMEOUT,
                       static_cast<unsigned>(limits.idleSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                       static_cast<size_t>(limits.maxHeaderBytes + 4096), MHD_OPTION_URI_LOG_CALLBACK,
                       &ListenerCallbacks::OnUri, this, MHD_OPTION_NOTIFY_COMPLETED, &ListenerCallbacks::OnCompleted,
                       this, MHD_OPTION_EXTERNAL_LOGGER, &Quiet, nullptr, MHD_OPTION_ARRAY, tls, MHD_OPTION_END);
  // clang-format on
  if (!daemon_) {
    if (error) *error = "cannot listen on " + address + ":" + std::to_string(port) + (secure_ ? " (TLS)" : "");
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : port;
  watchStop_ = false;
  watcher_ = std::thread([this] { WatchDeadlines(); });
  return true;
}

bool HttpListener::AddConnection(int fd, const sockaddr* client, unsigned clientSize) {
  if (!daemon_) {
    close(fd);
    return false;
  }
  return MHD_add_connection(daemon_, fd, client, static_cast<socklen_t>(clientSize)) == MHD_YES;
}

void HttpListener::WatchDeadlines() {
  std::unique_lock<std::mutex> g(connectionsLock_);
  while (!watchStop_ || !delayed_.empty()) {
    if (!watchStop_) watchWake_.wait_for(g, std::chrono::milliseconds(100));
    const int64_t now = SteadyMs();
    ListenerCallbacks::DropStaleReservations(this, now);
    ListenerCallbacks::ForgetHandshakes(this, now);
    // Delayed requests go on when their time has come (all of them at a stop).
    std::vector<std::function<void()>> due;
    while (!delayed_.empty() && (watchStop_ || delayed_.begin()->first <= now)) {
      due.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (!due.empty()) {
      g.unlock();
      for (auto& go : due) go();
      g.lock();
    }
    for (Connection* c : connections_) {
      // The event loop sees the end of the connection's input and closes it.
      if (c->deadline && !c->cut && c->fd >= 0 && now > c->deadline) {
        shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
        ListenerCallbacks::Uncount(this, c);
      }
    }
  }
}

void HttpListener::Quiesce() {
  if (!daemon_) return;
  const MHD_socket s = MHD_quiesce_daemon(daemon_);
  if (s != MHD_INVALID_SOCKET) close(s);
}

void HttpListener::Stop() {
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> g(connectionsLock_);
      watchStop_ = true;
    }
    watchWake_.notify_all();
    watcher_.join();
  }
  // Every page ends and resumes its connection before the library lets go
  // of them: it must hold no suspended one when it stops.
  pages_.Stop();
  if (daemon_) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

}  // namespace web
}  // namespace plat
