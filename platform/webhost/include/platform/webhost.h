// The web host: serves one site of the web server configuration store over
// HTTP (and TLS for the secure folders), runs the script pages the site
// hands it (platform/script_pages.h) against one automation object per
// browser session, and hands
// "<alias>/<name>.dll" requests to the extension library registered for the
// name. One host is one process's web server: the automation objects and
// the extension live in this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {
namespace web {

struct ScriptSite;

struct HostOptions {
  // The site's script pages; null: none (every script page is unknown).
  const ScriptSite* scripts = nullptr;
  // The server's key of the configuration store (HKLM): the site is
  // "<key>\W3SVC\<site>", the extension libraries are "<key>\Extensions",
  // the TLS files its CertificateFile and KeyFile. Empty: no folders, no
  // extensions.
  std::string storeKey;
  std::string address = "127.0.0.1";  // the listeners' address
  // -1: the site's ServerBindings / SecureBindings (else 8080, and no TLS
  // listener); 0: any free port.
  int port = -1;
  int tlsPort = -1;
  // PEM files of the TLS listener; empty: the values CertificateFile and
  // KeyFile of the store key. Without both, no TLS listener.
  std::string certFile, keyFile;
  int site = 1;
  // The name the pages address the server by; empty: the request's Host.
  std::string serverName;
  // Numeric addresses of the load balancers in front of the host. A
  // connection from one of them opens with a PROXY v2 header naming the
  // client, and every per-address limit and session counts that client;
  // connections from anywhere else stand for their own address.
  std::vector<std::string> balancers;

  // Open connections of each listener, and of those from one client
  // address (a crowd behind one NAT counts as one). Past either, an idle
  // kept-alive connection of that address (of the address that holds most)
  // is closed for the new one; without one, its request gets 429 (503).
  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerAddress = 1024;
  // An IPv6 client is the prefix of this many bits of its address (a host
  // is given a /64 and may use any address in it) for every per-address
  // limit and the login delay.
  unsigned ipv6PrefixBits = 64;
  unsigned idleSeconds = 30;        // a connection that sends nothing is closed
  unsigned headSeconds = 10;        // a request's head must be whole within this, however slow
  // A request's body must be whole within this plus the time its size
  // takes at minBytesPerSecond.
  unsigned bodySeconds = 10;
  size_t minBytesPerSecond = 16 * 1024;
  size_t maxBody = 64 * 1024;         // request body, unless the site's page takes more
  size_t maxHeaderBytes = 16 * 1024;  // request line and header lines together
  unsigned maxHeaders = 64;
  unsigned maxSessions = 1000;             // logged-in browser sessions
  // Of those, the most of one mailbox and of one client address: a login
  // past either gets 429 with the site's text that the server does not take
  // it now.
  unsigned maxSessionsPerMailbox = 8;
  unsigned maxSessionsPerAddress = 512;
  unsigned sessionIdleSeconds = 20 * 60;  // a logged-in session not seen for this long ends
  // A browser that has not logged in holds nothing here: its cookie and
  // login form are signed and stay good this long.
  unsigned preLoginSeconds = 180;
  // The clock of that time, in seconds; unset, the system's steady clock (a
  // test moves its own).
  std::function<int64_t()> preLoginClock;
};

class WebHost {
 public:
  explicit WebHost(HostOptions options = {});
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Listens; false with the reason.
  bool Start(std::string* error);
  // Stops accepting, lets the requests in flight finish (at most 10 s),
  // closes every connection and ends every browser session.
  void Stop();

  int port() const;     // 0 before Start
  int tlsPort() const;  // 0 without a TLS listener
  size_t SessionCount() const;
  // Ends the browser sessions idle for longer than their lifetime (the host
  // also does this by itself every second); how many ended.
  size_t ExpireIdleSessions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
}  // namespace plat
