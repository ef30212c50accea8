// A web mail site for the demonstration and the tests: the web settings and
// site 1 of the configuration store with the web mail folder and its secure
// folder, the extension library, the automation object registered, and a
// self-signed certificate for 127.0.0.1.
#pragma once

#include <string>
#include <vector>

namespace webdemo {

struct Site {
  std::string staticDir;      // the folder both aliases serve
  std::string imapServer;     // "127.0.0.1:port"
  std::string sessionLibrary; // LVWMCtrl, registered with regsvr
  std::string regsvr;
  std::string extensionLibrary;  // LVWMISAPI; empty: none registered
  std::string hostProgram;       // vqwebhost, the service's ImagePath; empty: left as it is
  std::string alias = "lvwm";
  std::string secureAlias = "lvwmsecure";
  bool sslLogin = false;      // the login form posts to the secure folder
  // The store's SSLEnabled stays as it is when there is one (the setup tool's).
  bool keepSslLogin = false;
  int port = 0, tlsPort = 0;  // written as the site's bindings when not 0
};

// Writes the store and registers the object; false with the reason.
bool Configure(const Site& site, std::string* error);

// A self-signed certificate and key for 127.0.0.1 (openssl); false with the reason.
bool MakeCertificate(const std::string& folder, std::string* certFile, std::string* keyFile, std::string* error);

// Runs a program (no shell); its exit status, -1 when it did not run.
int Run(const std::vector<std::string>& argv, const std::string& output = "/dev/null");

// The sample messages (files of CR LF lines) of a folder, in name order.
std::vector<std::string> SampleMessages(const std::string& folder);

}  // namespace webdemo
