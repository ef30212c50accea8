// Dynamic data exchange between the user's processes: a server registers a
// service name and answers conversations on its topics; a client connects
// to a service and topic and pokes data to an item. It keeps the shape and
// numbers of the exchange the program was written for and runs over a
// local stream socket per service in the user's runtime folder (mode 0700):
//
//   <RuntimeDir()>/dde-<encoded service name>
//
// Each side accepts only a peer of its own user (SO_PEERCRED).
//
// A transaction is one frame from the client, little-endian, no padding:
//   u32 magic kFrameMagic, u32 type (XTYP_*), u32 format,
//   u32 length of string 1, u32 length of string 2, u32 length of the data,
//   string 1, string 2, data
// (connect: string 1 the topic, string 2 the service; poke: the topic and the
// item), answered by one u32: the server callback's result. A frame that
// breaks the limits, arrives incomplete within kFrameTimeoutMs or comes
// out of order is answered with 0 and ends the conversation.
//
// The server's callback runs on the thread that initialised the server,
// inside its message loop (the transactions reach it as sent messages of a
// window of that thread's queue, uiqueue.h); one conversation is served at
// a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/uiqueue.h"

namespace dde {

// Transaction classes and types.
constexpr unsigned XCLASS_MASK = 0xFC00;
constexpr unsigned XCLASS_BOOL = 0x1000;
constexpr unsigned XCLASS_DATA = 0x2000;
constexpr unsigned XCLASS_FLAGS = 0x4000;
constexpr unsigned XCLASS_NOTIFICATION = 0x8000;
constexpr unsigned XTYPF_NOBLOCK = 0x0002;
constexpr unsigned XTYP_CONNECT = 0x0060 | XCLASS_BOOL | XTYPF_NOBLOCK;
constexpr unsigned XTYP_POKE = 0x0090 | XCLASS_FLAGS;
constexpr unsigned XTYP_DISCONNECT = 0x00C0 | XCLASS_NOTIFICATION | XTYPF_NOBLOCK;

// Answers of the flags class.
constexpr uint32_t DDE_FACK = 0x8000;
constexpr uint32_t DDE_FNOTPROCESSED = 0;

constexpr unsigned CF_TEXT = 1;

// Initialisation flags.
constexpr unsigned APPCMD_CLIENTONLY = 0x00000010;
constexpr unsigned CBF_SKIP_ALLNOTIFICATIONS = 0x003C0000;

// Errors (LastError, Initialize).
constexpr unsigned DMLERR_NO_ERROR = 0;
constexpr unsigned DMLERR_DLL_USAGE = 0x4004;
constexpr unsigned DMLERR_INVALIDPARAMETER = 0x4006;
constexpr unsigned DMLERR_MEMORY_ERROR = 0x4008;
constexpr unsigned DMLERR_NOTPROCESSED = 0x4009;
constexpr unsigned DMLERR_NO_CONV_ESTABLISHED = 0x400A;
constexpr unsigned DMLERR_POKEACKTIMEOUT = 0x400B;
constexpr unsigned DMLERR_SERVER_DIED = 0x400E;
constexpr unsigned DMLERR_SYS_ERROR = 0x400F;

constexpr uint32_t kFrameMagic = 0x45445156;  // "VQDE"
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxDataLength = 64 * 1024;
constexpr size_t kFrameHeaderSize = 24;
// How long a server waits for each frame of a conversation.
constexpr uint32_t kFrameTimeoutMs = 10000;
// How long a client waits for a service whose owner is still starting.
constexpr uint32_t kConnectWaitMs = 5000;
// How long a client waits for the answer to its connection.
constexpr uint32_t kConnectAnswerTimeoutMs = 60000;

struct Transaction {
  unsigned type = 0;
  unsigned format = 0;
  uint32_t conversation = 0;  // numbered per instance
  std::string string1;        // the topic
  std::string string2;        // connect: the service; poke: the item
  const std::vector<unsigned char>* data = nullptr;  // null when none
};

using Callback = std::function<uint32_t(const Transaction&)>;

// The socket path of a service; empty when the runtime folder is unusable
// or the path would be too long for a socket address.
std::string ServicePath(const std::string& service);

class Conversation;

class Instance {
 public:
  // Servers are initialised on the thread whose message loop will run the
  // callback. *out is set on success; the answer is a DMLERR_* code.
  static unsigned Initialize(Callback callback, unsigned flags, std::unique_ptr<Instance>* out);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Registers the service (a server only): binds its socket and starts
  // answering. False when the instance is a client, a service is already
  // registered here, or another live process has the name.
  bool NameService(const std::string& service);
  // Connects to a service and topic (the server's callback must accept);
  // null on failure (LastError says why).
  std::unique_ptr<Conversation> Connect(const std::string& service, const std::string& topic);
  // Stops serving; the socket is removed. False when already done.
  bool Uninitialize();

  unsigned LastError() const { return lastError_.load(); }

 private:
  friend class Conversation;
  Instance(Callback callback, unsigned flags);
  void Serve();
  void ServeConnection(int fd);
  // Runs the callback on the server's thread; 0 when that thread's window
  // is gone.
  uint32_t Deliver(Transaction& t);
  void SetError(unsigned e) { lastError_.store(e); }

  Callback callback_;
  unsigned flags_;
  bool uninitialized_ = false;
  std::atomic<unsigned> lastError_{DMLERR_NO_ERROR};
  std::shared_ptr<void> window_;  // the server thread's window, destroyed on stop
  plat::WindowHandle windowHandle_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::string path_;
  plat::Thread receiver_;
  std::atomic<bool> stopping_{false};
  uint32_t nextConversation_ = 1;
};

class Conversation {
 public:
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // XTYP_POKE: true when the server acknowledged (DDE_FACK) within the
  // time-out; otherwise the instance's LastError says why.
  bool Poke(const std::string& item, unsigned format, const void* data, size_t length, uint32_t timeoutMs);
  // False when the conversation was already ended.
  bool Disconnect();

 private:
  friend class Instance;
  Conversation(Instance& owner, int fd, std::string topic) : owner_(owner), fd_(fd), topic_(std::move(topic)) {}
  Instance& owner_;
  int fd_;
  std::string topic_;
};

// One frame as a client sends it; for tests of the server's refusals.
std::vector<unsigned char> EncodeFrame(unsigned type, unsigned format, const std::string& string1,
                                       const std::string& string2, const void* data, size_t length);

}  // namespace dde
