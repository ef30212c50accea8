// The one process-wide way from a MailBox to the IMAP library. The library
// reports through global callbacks (mm_log, mm_login, ...) that say nothing
// of the caller, so the gateway keeps a map from the calling thread to the
// Callback it works for, while a logon or a deletion runs; the callbacks
// look the thread up there.
//
// Any thread. A stream is used by one thread at a time (its MailBox's).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Callback;
class ZYNprmUserLoginData;
struct mail_stream;
struct mail_envelope;
struct mail_bodystruct;
struct message_cache;

// Thread ID -> Callback. IDs hash to their value shifted right by 4 bits,
// modulo 100 buckets; the bucket table goes when the last entry does and
// comes back with the next. Not locked: the gateway's lock guards it.
class CallbackMap {
 public:
  static constexpr unsigned kBuckets = 100;
  static unsigned BucketOf(uint32_t threadId) { return (threadId >> 4) % kBuckets; }

  // A thread that is bound already gets the new pointer.
  void Bind(uint32_t threadId, Callback* callback);
  // False when the thread was not bound.
  bool Release(uint32_t threadId);
  Callback* Find(uint32_t threadId) const;
  size_t Count() const { return count_; }
  bool HasTable() const { return !buckets_.empty(); }
  // Drops every entry and starts with an empty table of kBuckets.
  void Reset();

 private:
  std::vector<std::vector<std::pair<uint32_t, Callback*>>> buckets_;
  size_t count_ = 0;
};

// The calling thread's ID (32-bit, as the map keeps it).
uint32_t CurrentThreadId();

class ZYNimapMailGateway {
 public:
  virtual ~ZYNimapMailGateway();

  // Links the library's IMAP, unix and dummy drivers and the LOGIN
  // authenticator, and settles its process-wide parameters.
  void InitServiceProvider();
  // Reads "IMAPServer" of the web settings into the server name; a missing
  // key or value keeps the name it had ("Void" at first: no server).
  void ReadServerName();

  // Opens "{server}" (the server's INBOX) as `data` says, with the thread
  // bound to `callback` for the open; null on failure, or at once when no
  // server is configured. The old stream is closed first.
  struct mail_stream* login(ZYNprmUserLoginData& data, struct mail_stream* oldStream, Callback* callback);
  void logoff(struct mail_stream* stream);
  // Whether the stream still has its connection to the server. A server
  // that has ended it (a restart, a hang-up) is noted in the event log and
  // the connection closed; false then, and for null.
  bool Connected(struct mail_stream* stream);
  bool checkMessages(struct mail_stream* stream, Callback* callback);
  // New-mail check: IDLE where the server has it (staying in IDLE between
  // checks while nothing arrives), else a ping. True when it worked.
  bool ProcessIdle(struct mail_stream* stream, Callback* callback);
  // Marks the messages of `list` ("3,5,9,") deleted and expunges, with the
  // thread bound to `callback`.
  void permDeleteMsg(struct mail_stream* stream, const char* list, Callback* callback);
  // The same by UIDs ("12,9,"): what the browser chose stays chosen when
  // another session expunges meanwhile. Anything but digits and commas is
  // refused before it reaches the server.
  void permDeleteUids(struct mail_stream* stream, const char* uidList, Callback* callback);
  // Message numbers outside the stream's 1..count answer null (nothing is
  // asked of the library, which would end the process), and so does a
  // structure or envelope that the guard refused (imap/structure_guard.h).
  mail_envelope* getMsgEnvelopeStruct(struct mail_stream* stream, unsigned long msgno);
  mail_envelope* getMsgBodyStruct(struct mail_stream* stream, unsigned long msgno, mail_bodystruct** body);
  // UIDs and flags of every message, as a UID FETCH: its replies also bring
  // the news a ping would (new and expunged messages).
  void fetchFast(struct mail_stream* stream);
  // The envelopes of a message-number sequence ("1:5,9"), in one command
  // unless the sequence is long; "1:*" goes as a UID FETCH, with the news.
  void fetchEnvelopes(struct mail_stream* stream, const std::string& sequence);
  // Lets go of the envelopes and structures the library holds (about a
  // kilobyte a message); what is asked for later is fetched again.
  void dropEnvelopes(struct mail_stream* stream);
  char* getBodyPartByIndex(struct mail_stream* stream, unsigned long msgno, const char* section,
                           unsigned long* length);
  mail_bodystruct* getBodyStructOfBodyPart(struct mail_stream* stream, unsigned long msgno, const char* section);
  message_cache* getMessageCache(struct mail_stream* stream, unsigned long msgno);
  // What the fetches so far brought of a message, without asking the
  // server: its UID (0 when none came), its envelope (null when none came)
  // and its cache entry (null when the library made none; none is made).
  unsigned long heldUid(struct mail_stream* stream, unsigned long msgno);
  mail_envelope* heldEnvelope(struct mail_stream* stream, unsigned long msgno);
  message_cache* heldMessageCache(struct mail_stream* stream, unsigned long msgno);
  // The message's UID; 0 outside 1..count.
  unsigned long getUid(struct mail_stream* stream, unsigned long msgno);
  // Sets \Seen on the message; nothing outside 1..count.
  void setSeen(struct mail_stream* stream, unsigned long msgno);
  // The section's contents of the message with that UID, without peeking;
  // null when the stream has no such message.
  char* getBodyPartByUid(struct mail_stream* stream, unsigned long uid, const char* section,
                         unsigned long* length);

  // The stream's message count; 0 for null.
  static unsigned long MessageCount(struct mail_stream* stream);
  // Seconds a page waits on the server at most.
  static long SessionTimeout();

 private:
  ZYNimapMailGateway();
  friend ZYNimapMailGateway* CreateZYNimapMailGateway();
};

// The process's gateway, made on the first call (once, from any thread).
ZYNimapMailGateway* CreateZYNimapMailGateway();

// The configured server name ("Void" when none).
std::string GatewayServerName();
// What the calling thread is bound to; null when nothing.
Callback* BoundCallback();
// Binds the calling thread (replacing any binding); null releases it.
void BindCurrentThread(Callback* callback);
// How many threads are bound (for tests).
size_t BoundThreadCount();
