/*
 * Carries transactions between processes of one user over a local stream socket. On the server
 * side, NameService binds the socket and starts a receiver thread; Serve accepts connections,
 * ServeConnection decodes the frames, and Deliver sends each transaction to a window whose handler
 * runs the callback. On the client side, Connect opens a Conversation and Poke writes a frame,
 * then waits for its four-byte answer. Stopping relies on shared state: the stopping_ flag, the
 * window and a wake pipe that the receiver polls beside its sockets. An Instance must outlive its
 * Conversations, which hold a reference to it.
 */
#include "dde_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "vqtrace.h"

namespace dde {
namespace {

// The server window's one message: lParam points at the Transaction.
constexpr unsigned kDeliverMessage = plat::WM_APP + 0xDE;

using plat::PutLe32;
constexpr auto GetLe32 = plat::Le32;

bool Address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // An empty path fails here, so callers can pass ServicePath's result without testing it first.
  // The >= leaves room for the terminating zero that the copy below includes.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsThisUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  // The kernel supplies the peer's credentials, so nothing the peer sends can affect this
  // comparison.
  return cred.uid == geteuid();
}

enum class Io { kOk, kEof, kShort, kTimeout, kStopped, kError };

uint32_t Remaining(uint32_t start, uint32_t timeoutMs) {
  // Unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFFF0 and now 0x10
  // give 32 ms spent, so a time-out of 100 leaves 68.
  const uint32_t spent = plat::TickCount() - start;
  return spent >= timeoutMs ? 0 : timeoutMs - spent;
}

// Reads exactly n bytes within the time-out. kEof when the peer closed
// before the first byte, kShort when it closed in the middle.
Io ReadFull(int fd, unsigned char* buf, size_t n, uint32_t timeoutMs, int wakeFd) {
  // The time-out covers the whole read, not each piece, so a peer that sends one byte at a time
  // can't extend it. A negative wakeFd means the wait can't be interrupted, as on the client side.
  const uint32_t start = plat::TickCount();
  size_t got = 0;
  while (got < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const uint32_t left = Remaining(start, timeoutMs);
    if (left == 0) return Io::kTimeout;
    const int r = poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<uint32_t>(left, 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Io::kError;
    }
    // The wake pipe is tested before the data, so a stop takes effect even while the peer keeps
    // sending.
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return Io::kStopped;
    // Nothing arrived in this slice of at most a second; the loop goes back to measure the time
    // left.
    if (r == 0) continue;
    const ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Io::kError;
    }
    if (k == 0) return got == 0 ? Io::kEof : Io::kShort;
    got += static_cast<size_t>(k);
  }
  return Io::kOk;
}

bool WriteAll(int fd, const unsigned char* buf, size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that could end the process.
    const ssize_t k = send(fd, buf, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool Answer(int fd, uint32_t value) {
  unsigned char b[4];
  PutLe32(b, value);
  return WriteAll(fd, b, sizeof b);
}

}  // namespace

std::string ServicePath(const std::string& service) {
  const std::string dir = plat::RuntimeDir();
  if (dir.empty()) return std::string();
  std::string path = dir + "/dde-" + plat::EncodeName(service);
  sockaddr_un addr;
  return Address(path, &addr) ? path : std::string();
}

std::vector<unsigned char> EncodeFrame(unsigned type, unsigned format, const std::string& string1,
                                       const std::string& string2, const void* data, size_t length) {
  // A topic of 3 bytes, an item of 2 and 5 bytes of data make 24 + 3 + 2 + 5 = 34 bytes, with the
  // data at offset 29. The strings carry no terminators; the header lengths alone separate them.
  // Lengths are stored in 32 bits, so callers must check their limits first.
  std::vector<unsigned char> frame(kFrameHeaderSize + string1.size() + string2.size() + length);
  unsigned char* p = frame.data();
  PutLe32(p, kFrameMagic);
  PutLe32(p + 4, type);
  PutLe32(p + 8, format);
  PutLe32(p + 12, static_cast<uint32_t>(string1.size()));
  PutLe32(p + 16, static_cast<uint32_t>(string2.size()));
  PutLe32(p + 20, static_cast<uint32_t>(length));
  p += kFrameHeaderSize;
  std::memcpy(p, string1.data(), string1.size());
  p += string1.size();
  std::memcpy(p, string2.data(), string2.size());
  p += string2.size();
  if (length) std::memcpy(p, data, length);
  return frame;
}

// ---------------------------------------------------------------------------

Instance::Instance(Callback callback, unsigned flags) : callback_(std::move(callback)), flags_(flags) {}

unsigned Instance::Initialize(Callback callback, unsigned flags, std::unique_ptr<Instance>* out) {
  if (!callback || !out) return DMLERR_INVALIDPARAMETER;
  if (plat::RuntimeDir().empty()) return DMLERR_SYS_ERROR;
  std::unique_ptr<Instance> inst(new Instance(std::move(callback), flags));
  // A client-only instance gets neither pipe nor window, which is why NameService refuses it.
  if (!(flags & APPCMD_CLIENTONLY)) {
    if (pipe2(inst->wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return DMLERR_SYS_ERROR;
    inst->windowHandle_ = plat::CreateWindowHandle();
    Instance* self = inst.get();
    // The handler keeps a plain pointer to the instance. That holds because the instance stays at
    // one heap address and its destructor destroys the window.
    plat::SetWindowHandler(inst->windowHandle_, [self](const plat::Message& m) -> intptr_t {
      if (m.message != kDeliverMessage) return 0;
      return static_cast<intptr_t>(self->callback_(*reinterpret_cast<const Transaction*>(m.lParam)));
    });
  }
  *out = std::move(inst);
  return DMLERR_NO_ERROR;
}

Instance::~Instance() {
  // Uninitialize joins the receiver thread, which polls the pipe, so the pipe ends may be closed
  // only afterwards.
  Uninitialize();
  for (int& fd : wakeFds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool Instance::NameService(const std::string& service) {
  if ((flags_ & APPCMD_CLIENTONLY) || uninitialized_ || listenFd_ >= 0) {
    SetError(DMLERR_DLL_USAGE);
    return false;
  }
  const std::string path = ServicePath(service);
  sockaddr_un addr;
  if (!Address(path, &addr)) {
    SetError(DMLERR_SYS_ERROR);
    return false;
  }
  // A socket left by an instance that died is taken over; one that answers
  // belongs to a live server, and anything else is not ours to remove.
  struct stat st;
  // lstat doesn't follow a symbolic link, so a link at this path counts as something other than a
  // socket and is left in place.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      SetError(DMLERR_DLL_USAGE);
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A live server sees this probe as a connection closed before its first byte, which it ends
    // without reporting a refusal.
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      SetError(DMLERR_DLL_USAGE);
      return false;
    }
    // bind fails while the name exists, so the stale socket has to go first.
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    SetError(DMLERR_SYS_ERROR);
    return false;
  }
  // Done before listen, while connection attempts are still refused, so the narrower mode is in
  // force before the first client gets in.
  chmod(path.c_str(), 0600);
  if (listen(fd, 16) != 0) {
    close(fd);
    unlink(path.c_str());
    SetError(DMLERR_SYS_ERROR);
    return false;
  }
  // Both members are set before the thread starts, because Serve polls listenFd_ at once. If the
  // start fails they are reset, and NameService can be tried again.
  listenFd_ = fd;
  path_ = path;
  receiver_ = plat::Thread::Start([this] {
    Serve();
    return 0u;
  });
  if (!receiver_) {
    close(listenFd_);
    listenFd_ = -1;
    unlink(path_.c_str());
    path_.clear();
    SetError(DMLERR_SYS_ERROR);
    return false;
  }
  return true;
}

bool Instance::Uninitialize() {
  if (uninitialized_) return false;
  uninitialized_ = true;
  stopping_.store(true);
  // The window first: a transaction waiting for this thread is answered 0.
  if (windowHandle_) plat::DestroyWindowHandle(windowHandle_);
  windowHandle_ = plat::WindowHandle();
  if (wakeFds_[1] >= 0) {
    // The byte is never read back, so the pipe stays readable and ends both a ReadFull inside a
    // conversation and the outer poll in Serve.
    const char b = 1;
    (void)!write(wakeFds_[1], &b, 1);
  }
  if (receiver_) receiver_.Join();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    unlink(path_.c_str());
  }
  return true;
}

void Instance::Serve() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // There is no time-out: the thread sleeps until a client connects or Uninitialize writes to
    // the pipe.
    const int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      TraceLog(0, __FILE__, __LINE__, "dde: service stopped: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (PeerIsThisUser(fd))
      ServeConnection(fd);
    else
      TraceLog(0, __FILE__, __LINE__, "dde: connection of another user refused\n");
    close(fd);
  }
}

void Instance::ServeConnection(int fd) {
  // The number is taken before the first frame is read, so a connection that never gets accepted
  // uses one up too.
  const uint32_t conversation = nextConversation_++;
  bool connected = false;
  std::string topic;
  const char* refusal = nullptr;
  for (;;) {
    unsigned char header[kFrameHeaderSize];
    const Io io = ReadFull(fd, header, sizeof header, kFrameTimeoutMs, wakeFds_[0]);
    // A close between frames is the normal end of a conversation, and a stop is no fault of the
    // client, so neither sets a refusal.
    if (io == Io::kEof || io == Io::kStopped) break;
    if (io != Io::kOk) {
      refusal = io == Io::kTimeout ? "no frame in time" : "truncated frame";
      break;
    }
    const uint32_t type = GetLe32(header + 4), format = GetLe32(header + 8);
    const uint32_t len1 = GetLe32(header + 12), len2 = GetLe32(header + 16), dataLen = GetLe32(header + 20);
    if (GetLe32(header) != kFrameMagic) {
      refusal = "not a frame";
      break;
    }
    // The limits are checked before memory is reserved for the payload. They cap it at 255 + 255 +
    // 65536 = 66046 bytes, which also keeps the 32-bit sum below from overflowing.
    if (len1 > kMaxNameLength || len2 > kMaxNameLength || dataLen > kMaxDataLength) {
      refusal = "frame beyond the limits";
      break;
    }
    std::vector<unsigned char> payload(len1 + len2 + dataLen);
    if (!payload.empty()) {
      const Io body = ReadFull(fd, payload.data(), payload.size(), kFrameTimeoutMs, wakeFds_[0]);
      if (body == Io::kStopped) break;
      // Here even a close before the first byte counts as truncated, because the header promised a
      // payload.
      if (body != Io::kOk) {
        refusal = "truncated frame";
        break;
      }
    }
    Transaction t;
    t.type = type;
    t.format = format;
    t.conversation = conversation;
    t.string1.assign(reinterpret_cast<const char*>(payload.data()), len1);
    t.string2.assign(reinterpret_cast<const char*>(payload.data()) + len1, len2);
    std::vector<unsigned char> data(payload.begin() + len1 + len2, payload.end());

    // One connect must come first, and after it only pokes on the same topic, compared without
    // regard to case. A second connect or an unknown type ends the conversation.
    if (type == XTYP_CONNECT && !connected) {
      const uint32_t answer = Deliver(t);
      Answer(fd, answer);
      // The callback declined, so no conversation began and no disconnect notification is due.
      if (answer == 0) return;
      connected = true;
      topic = t.string1;
    } else if (type == XTYP_POKE && connected && plat::EqualsNoCase(t.string1, topic)) {
      // The transaction borrows this local vector. It stays valid because Deliver returns only
      // after the callback has finished with it.
      t.data = &data;
      if (!Answer(fd, Deliver(t))) break;
    } else {
      refusal = "transaction out of order";
      break;
    }
  }
  if (refusal) {
    TraceLog(0, __FILE__, __LINE__, "dde: conversation %u refused: %s\n", conversation, refusal);
    Answer(fd, DDE_FNOTPROCESSED);
  }
  // The callback hears of the end only if it accepted the connect. During a stop, Deliver returns
  // 0 without calling it.
  if (connected && !(flags_ & CBF_SKIP_ALLNOTIFICATIONS)) {
    Transaction t;
    t.type = XTYP_DISCONNECT;
    t.conversation = conversation;
    t.string1 = topic;
    Deliver(t);
  }
}

uint32_t Instance::Deliver(Transaction& t) {
  if (stopping_.load()) return 0;
  // SendMessage blocks the receiver until the handler answers, so a pointer to the caller's
  // transaction can travel in lParam.
  return static_cast<uint32_t>(
      plat::SendMessage(windowHandle_, kDeliverMessage, 0, reinterpret_cast<intptr_t>(&t)));
}

std::unique_ptr<Conversation> Instance::Connect(const std::string& service, const std::string& topic) {
  if (uninitialized_) {
    SetError(DMLERR_DLL_USAGE);
    return nullptr;
  }
  if (topic.size() > kMaxNameLength || service.size() > kMaxNameLength) {
    SetError(DMLERR_INVALIDPARAMETER);
    return nullptr;
  }
  sockaddr_un addr;
  if (!Address(ServicePath(service), &addr)) {
    SetError(DMLERR_SYS_ERROR);
    return nullptr;
  }
  // The service's owner may have claimed its place a moment before it
  // registers the name.
  int fd = -1;
  const uint32_t start = plat::TickCount();
  for (;;) {
    // Each attempt uses a fresh socket, since one whose connect failed can't be relied on for
    // another try.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      SetError(DMLERR_SYS_ERROR);
      return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int e = errno;
    close(fd);
    fd = -1;
    // These errors can mean a server that isn't ready yet, so they are retried every 20 ms until
    // kConnectWaitMs runs out; others fail at once.
    if ((e != ENOENT && e != ECONNREFUSED && e != EAGAIN) || Remaining(start, kConnectWaitMs) == 0) {
      SetError(DMLERR_NO_CONV_ESTABLISHED);
      return nullptr;
    }
    plat::Sleep(20);
  }
  if (!PeerIsThisUser(fd)) {
    close(fd);
    SetError(DMLERR_NO_CONV_ESTABLISHED);
    return nullptr;
  }
  const std::vector<unsigned char> frame = EncodeFrame(XTYP_CONNECT, 0, topic, service, nullptr, 0);
  unsigned char answer[4];
  // A zero answer is the server's refusal and is treated like a lost connection. The frame puts
  // the topic before the service, the order in which ServeConnection reads them.
  if (!WriteAll(fd, frame.data(), frame.size()) ||
      ReadFull(fd, answer, sizeof answer, kConnectAnswerTimeoutMs, -1) != Io::kOk || GetLe32(answer) == 0) {
    close(fd);
    SetError(DMLERR_NO_CONV_ESTABLISHED);
    return nullptr;
  }
  return std::unique_ptr<Conversation>(new Conversation(*this, fd, topic));
}

// ---------------------------------------------------------------------------

Conversation::~Conversation() { Disconnect(); }

bool Conversation::Poke(const std::string& item, unsigned format, const void* data, size_t length,
                        uint32_t timeoutMs) {
  if (fd_ < 0 || item.size() > kMaxNameLength || length > kMaxDataLength || (length && !data)) {
    owner_.SetError(DMLERR_INVALIDPARAMETER);
    return false;
  }
  const std::vector<unsigned char> frame = EncodeFrame(XTYP_POKE, format, topic_, item, data, length);
  Io io = Io::kError;
  unsigned char answer[4];
  if (WriteAll(fd_, frame.data(), frame.size())) io = ReadFull(fd_, answer, sizeof answer, timeoutMs, -1);
  if (io == Io::kOk) {
    // The answer must equal DDE_FACK exactly; other values, including the 0 of a refused frame,
    // count as not processed.
    if (GetLe32(answer) == DDE_FACK) return true;
    owner_.SetError(DMLERR_NOTPROCESSED);
    return false;
  }
  if (io == Io::kTimeout) {
    owner_.SetError(DMLERR_POKEACKTIMEOUT);
    return false;
  }
  // The server ended the conversation.
  owner_.SetError(DMLERR_SERVER_DIED);
  close(fd_);
  fd_ = -1;
  // A client has no window, so the callback runs directly on the thread that called Poke. fd_ is
  // already -1 by then, so a Disconnect made from the callback returns false instead of closing
  // twice.
  if (!(owner_.flags_ & CBF_SKIP_ALLNOTIFICATIONS)) {
    Transaction t;
    t.type = XTYP_DISCONNECT;
    t.string1 = topic_;
    owner_.callback_(t);
  }
  return false;
}

bool Conversation::Disconnect() {
  if (fd_ < 0) return false;
  // The server reads this close as the end of the conversation. The local callback is not told,
  // since the caller asked for it.
  close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace dde
