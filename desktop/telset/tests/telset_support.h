// What the telephone-set tests share: a trace capture that several threads
// may write (the receiver traces too), the process-wide events, socket
// helpers for the peer end of the channel, and the user the scripted
// server logs on.
#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "telset/telset.h"

namespace telset_test {

inline const char kGreeting[] = "* OK host.example.com Lumivox IMAP v2.05.12 ready";
inline const char kServer[] = "127.0.0.1";
inline const char kVpim[] = "49";
inline const char kMailbox[] = "1234";
inline const char kPassword[] = "4321";

inline std::mutex& TraceMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& TraceLines() {
  static std::vector<std::string> lines;
  return lines;
}
using TraceHook = std::function<void(const std::string&)>;
inline std::mutex& TraceHookMutex() {
  static std::mutex m;
  return m;
}
inline TraceHook& TraceHookSlot() {
  static TraceHook hook;
  return hook;
}
// Runs for every captured line on the thread that traced it, after the line
// is captured and outside the capture's lock, so it may block, count the
// lines or trace itself. Answers the hook it replaces.
inline TraceHook SetTraceHook(TraceHook hook) {
  std::lock_guard<std::mutex> lock(TraceHookMutex());
  std::swap(hook, TraceHookSlot());
  return hook;
}
// The trace sink the tests install.
inline void CaptureTrace(const char* text, int) {
  {
    std::lock_guard<std::mutex> lock(TraceMutex());
    TraceLines().emplace_back(text);
  }
  TraceHook hook;
  {
    std::lock_guard<std::mutex> lock(TraceHookMutex());
    hook = TraceHookSlot();
  }
  if (hook) hook(text);
}
inline bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}
inline void ClearTraces() {
  std::lock_guard<std::mutex> lock(TraceMutex());
  TraceLines().clear();
}
inline std::vector<std::string> Traces() {
  std::lock_guard<std::mutex> lock(TraceMutex());
  return TraceLines();
}
inline int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}
inline int CountTraces(const std::string& part) { return Count(Traces(), part); }

inline bool IsSet(const plat::Event& e) { return plat::WaitOne(e, 0) == plat::WaitStatus::kSignaled; }

inline const plat::Event* const kProcessEvents[] = {&TelsetRPCInterfaceLoaded, &TelsetRPCInterfaceStopped,
                                                    &TelsetAgentDisconnect,    &TelsetRegistered,
                                                    &TelsetRegisterFailed,     &TelsetReplyPulse};

// Everything waiting on the socket now.
inline std::string Drain(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(chunk, size_t(n));
  }
  return out;
}

inline void WriteAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    at += size_t(n);
  }
}

// Whether a thread of this process is inside poll.
inline bool InPoll(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return f >> number && (number == SYS_poll || number == SYS_ppoll);
}

}  // namespace telset_test
