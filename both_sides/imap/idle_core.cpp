#include "imap/idle_core.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "imap/net_guard.h"
#include "imap/reply_grammar.h"

namespace imapidle {
namespace {

using imapview::ReplyView;

imapreply::Reply Read(const ReplyView* view) {
  return view ? imapreply::FromParts(view->tag, view->key, view->text) : imapreply::Reply();
}

char g_broken[] = "[CLOSED] IMAP connection broken (server response)";

// The library's local failure reply for a connection that broke while idling.
WaitResult Broken(MAILSTREAM* stream, imapview::LayoutErrorFn layoutError) {
  WaitResult r;
  r.waited = Waited::kBroken;
  r.text = imapview::ReplyText(imapview::ReplyOf(stream, imap_fake(stream, nullptr, g_broken), layoutError));
  return r;
}

// One whole reply the guard holds: read, parsed and applied.
bool ReadOne(MAILSTREAM* stream, const std::string& idleTag, imapview::LayoutErrorFn layoutError, WaitResult* r) {
  NETSTREAM* ns = imapview::StreamNet(stream, layoutError);
  char* line = ns ? net_getline(ns) : nullptr;
  if (!line) {
    *r = Broken(stream, layoutError);
    return false;
  }
  // The library's parser keeps the line as its reply record's.
  const ReplyView* view = imapview::ReplyOf(stream, imap_parse_reply(stream, line), layoutError);
  const imapreply::Reply reply = Read(view);
  r->waited = Waited::kRead;
  r->text = imapview::ReplyText(view);
  if (reply.kind == imapreply::Kind::kUntagged) {
    imap_parse_unsolicited(stream, reinterpret_cast<imap_parsed_reply*>(const_cast<ReplyView*>(view)));
  } else if (reply.kind != imapreply::Kind::kContinuation && !reply.tag.empty()) {
    if (reply.TagIs(idleTag)) {
      r->idleEnded = true;
    } else {
      char text[300];
      snprintf(text, sizeof text, "Unexpected tagged response: %.80s %.80s %.80s",
               reinterpret_cast<const char*>(view->tag), reinterpret_cast<const char*>(view->key),
               reinterpret_cast<const char*>(view->text));
      mm_notify(stream, text, WARN);
    }
  }
  return true;
}

}  // namespace

std::chrono::microseconds WaitTime(long seconds, long microseconds) {
  const long long s = seconds > 0 ? seconds : 0, us = microseconds > 0 ? microseconds : 0;
  // Beyond any wait a caller means: a day.
  constexpr long long kMaxSeconds = 86400;
  if (s >= kMaxSeconds || us / 1000000 >= kMaxSeconds - s) return std::chrono::seconds(kMaxSeconds);
  return std::chrono::seconds(s) + std::chrono::microseconds(us);
}

bool Start(MAILSTREAM* stream, imapview::LayoutErrorFn layoutError, std::string* failure) {
  const ReplyView* view = imapview::ReplyOf(stream, imap_send(stream, const_cast<char*>("IDLE"), nullptr), layoutError);
  if (imapreply::IdleAccepted(Read(view))) return true;
  if (failure) *failure = imapview::ReplyText(view);
  return false;
}

bool Done(MAILSTREAM* stream, const std::string& tag, imapview::LayoutErrorFn layoutError, std::string* failure) {
  NETSTREAM* ns = imapview::StreamNet(stream, layoutError);
  if (!ns || !net_soutr(ns, const_cast<char*>("DONE\r\n"))) {
    if (failure) *failure = "IMAP connection broken (DONE)";
    return false;
  }
  std::string t = tag;
  const ReplyView* view = imapview::ReplyOf(stream, imap_reply(stream, &t[0]), layoutError);
  if (Read(view).status == imapreply::Status::kOk) return true;
  if (failure) *failure = imapview::ReplyText(view);
  return false;
}

WaitResult Wait(MAILSTREAM* stream, std::chrono::microseconds wait, const std::string& idleTag,
                imapview::LayoutErrorFn layoutError) {
  WaitResult r;
  TCPSTREAM* ts = imapview::StreamTcp(stream, layoutError);
  if (!ts) {
    r.waited = Waited::kNoConnection;
    return r;
  }
  // Only whole replies reach the library's reader, so reading them cannot
  // block: a partial one waits for the next call.
  const int ready = imapnet::ReceiveReplies(ts, wait);
  if (ready < 0) return Broken(stream, layoutError);
  if (ready == 0) return r;
  // Every whole reply there is: bytes that came in one read with the one
  // before are read now, not left to wait for data that never follows.
  while ((ts = imapview::StreamTcp(stream, layoutError)) && imapnet::ReplyReady(ts))
    if (!ReadOne(stream, idleTag, layoutError, &r)) break;
  return r;
}

int WaitInput(TCPSTREAM* stream, std::chrono::microseconds wait) {
  if (!stream || stream->tcpsi < 0) return -1;
  if (stream->ictr > 0) return 1;
  long long ms = (wait.count() + 999) / 1000;
  if (ms < 0) ms = 0;
  if (ms > INT_MAX) ms = INT_MAX;
  pollfd p{stream->tcpsi, POLLIN, 0};
  int r;
  do r = poll(&p, 1, int(ms));
  while (r < 0 && errno == EINTR);
  if (r > 0 && !(p.revents & (POLLIN | POLLHUP | POLLERR))) return -1;
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace imapidle
