// What the layers over the IMAP library's driver read of its insides, which
// the installed headers do not declare: the driver's functions we call or
// replace, and the start of its per-stream data (its connection, then the
// record of the last parsed reply). Every read checks the layout first and
// reports a mismatch through the caller's function, once per caller.
// For .cpp files only: the library's headers come with it.
#pragma once

#include <cstring>

// tcp_unix.h has no guard of its own; it defines TCPSTREAM.
#ifndef TCPSTREAM
#include <c-client/tcp_unix.h>
#endif
#include <c-client/c-client.h>

// Arguments stay opaque; of a reply only the first four fields are read,
// whose place ReplyOf checks.
struct imap_parsed_reply;
struct imap_argument;

extern "C" {
imap_parsed_reply* imap_fake(MAILSTREAM* stream, char* tag, char* text);
imap_parsed_reply* imap_reply(MAILSTREAM* stream, char* tag);
imap_parsed_reply* imap_parse_reply(MAILSTREAM* stream, char* text);
void imap_parse_unsolicited(MAILSTREAM* stream, imap_parsed_reply* reply);
char* imap_host(MAILSTREAM* stream);  // imap4r1.h does not compile as C++
// Functions the layers replace.
imap_parsed_reply* imap_send(MAILSTREAM* stream, char* cmd, imap_argument* args[]);
void imap_parse_capabilities(MAILSTREAM* stream, char* t);
MAILSTREAM* imap_open(MAILSTREAM* stream);
void imap_close(MAILSTREAM* stream, long options);
}

namespace imapview {

struct ReplyView {
  unsigned char* line;
  unsigned char* tag;
  unsigned char* key;
  unsigned char* text;
};
struct LocalHead {
  NETSTREAM* netstream;
  ReplyView reply;
};

using LayoutErrorFn = void (*)(const char* what);

inline bool IsImap(MAILSTREAM* stream) {
  return stream && stream->dtb && stream->dtb->name && !std::strcmp(stream->dtb->name, "imap") && stream->local;
}

inline NETSTREAM* StreamNet(MAILSTREAM* stream, LayoutErrorFn layoutError) {
  if (!IsImap(stream)) return nullptr;
  NETSTREAM* ns = static_cast<LocalHead*>(stream->local)->netstream;
  if (!ns) return nullptr;
  // imap_host answers the host of the driver's own connection: the same
  // text when our idea of where that connection lives is right.
  if (!ns->dtb || !ns->stream || imap_host(stream) != net_host(ns)) {
    layoutError("connection");
    return nullptr;
  }
  return ns;
}

// The plain TCP stream under the connection; null for any other kind.
inline TCPSTREAM* StreamTcp(MAILSTREAM* stream, LayoutErrorFn layoutError) {
  NETSTREAM* ns = StreamNet(stream, layoutError);
  if (!ns) return nullptr;
  if (ns->dtb->host != reinterpret_cast<char* (*)(void*)>(&tcp_host)) return nullptr;
  auto* ts = static_cast<TCPSTREAM*>(ns->stream);
  if (tcp_host(ts) != ts->host || tcp_port(ts) != ts->port) {
    layoutError("TCP stream");
    return nullptr;
  }
  return ts;
}

// The reply the driver answered; null when there is none or it is not the
// driver's reply record.
inline const ReplyView* ReplyOf(MAILSTREAM* stream, imap_parsed_reply* reply, LayoutErrorFn layoutError) {
  if (!reply || !IsImap(stream)) return nullptr;
  auto* head = static_cast<LocalHead*>(stream->local);
  if (static_cast<void*>(&head->reply) != static_cast<void*>(reply)) {
    layoutError("reply record");
    return nullptr;
  }
  const ReplyView* view = &head->reply;
  return view->tag && view->key && view->text ? view : nullptr;
}

inline const char* ReplyText(const ReplyView* view) {
  return view ? reinterpret_cast<const char*>(view->text) : "IMAP connection broken";
}

}  // namespace imapview
