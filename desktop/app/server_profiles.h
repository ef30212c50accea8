// The IMAP server profiles the player knows: server, VPIM address and
// mailbox, each with a port, and one default profile whose three values are
// the [imap] defaults the rest of the player reads. The profiles live in one
// table per process; a store works on that table while the server profile
// page is open and empties it when it goes. UI thread only, no lock.
#pragma once

#include <string>
#include <tuple>

struct ServerProfile {
  std::string server;
  std::string vpim;
  std::string mailbox;

  ServerProfile() = default;
  ServerProfile(std::string s, std::string v, std::string m)
      : server(std::move(s)), vpim(std::move(v)), mailbox(std::move(m)) {}

  // Case-sensitive, by byte value, field by field.
  bool operator==(const ServerProfile& o) const {
    return server == o.server && vpim == o.vpim && mailbox == o.mailbox;
  }
  bool operator!=(const ServerProfile& o) const { return !(*this == o); }
  bool operator<(const ServerProfile& o) const {
    return std::tie(server, vpim, mailbox) < std::tie(o.server, o.vpim, o.mailbox);
  }
};

// Fields and defaults are read into 256-byte buffers: longer text is cut.
constexpr size_t kProfileFieldMax = 255;

class ServerProfileStore {
 public:
  ServerProfileStore() = default;
  ~ServerProfileStore();
  ServerProfileStore(const ServerProfileStore&) = delete;
  ServerProfileStore& operator=(const ServerProfileStore&) = delete;

  // False for an empty server or mailbox; true also when an equal profile
  // is stored already (its port stays).
  bool Add(const ServerProfile& profile, int port);
  // True also when no equal profile is stored.
  bool Remove(const ServerProfile& profile);
  // An empty server asks for the first profile, any other profile for the
  // one after it in table order (after where it would stand when it is not
  // stored). False at the end, with the fields emptied.
  bool GetNext(ServerProfile& profile) const;
  // False, argument untouched, when the default is not a stored profile.
  bool GetDefault(ServerProfile& profile) const;
  // False, default unchanged, when no equal profile is stored.
  bool SetDefault(const ServerProfile& profile);
  // The stored port of an equal profile; false when none is stored.
  bool GetPort(const ServerProfile& profile, int* port) const;
  // Adds the file's profiles to the table and takes its default; false for a
  // missing or empty section, a line with an empty server or mailbox (the
  // lines before it stay), or a default that names no stored profile.
  bool Load();
  // Rewrites the [imap] defaults and the profile section; always true.
  bool Save();
  bool Clear();

 private:
  ServerProfile default_;
};
