// The telephone-set channel's login: the process-wide mail session logged
// on to the messaging server and the socket of its connection handed to the
// wire layer. The Telset methods that start, stop and test the channel are
// declared with the object (telset.h).
//
// UI thread only, like the mail session.
#pragma once

#include <string>

// The messaging server and the VPIM prefix of the user's address (from the
// settings, or from an opened message reference); the channel logs on to
// them.
extern std::string g_DefaultMailServer;
extern std::string g_DefaultVpim;
// The user's mailbox: a Telset's Init takes it as the mailbox of the
// channel login and of a new recording's reference.
extern std::string g_DefaultMailbox;

// Results of init_IMAP_connection.
enum TelsetLoginResult : int {
  TELSET_LOGIN_CONNECTED = 0,
  TELSET_LOGIN_FAILED = 1,        // refused or cancelled
  TELSET_LOGIN_NO_STREAM = 2,
  TELSET_LOGIN_NO_DRIVER_DATA = 3,
  TELSET_LOGIN_NO_NET_STREAM = 4,
  TELSET_LOGIN_NO_TCP_STREAM = 5,  // also: not a plain TCP connection
  // The IMAP library still holds data it read from the connection, which a
  // reader of the socket would never see: refused, and the session logged
  // off so that the next login starts on a fresh connection.
  TELSET_LOGIN_DATA_BUFFERED = 6,
};

// Logs g_pIMAPSession on (made when there is none) with the password
// remembered for this server and mailbox, keeps the remembered password as
// the logon left it, and connects the wire layer to the session's socket.
int init_IMAP_connection(const std::string& server, const std::string& vpim, const std::string& mailbox,
                         int port);

// The port the channel logs on to: 993 when [imap] "default SSL" is "1",
// else 143 (the connection is plain IMAP either way).
int TelsetChannelPort();

// Whether two server names lead to the same IPv4 host. A name that leads
// nowhere matches nothing, not even another such name.
bool SameServer(const std::string& a, const std::string& b);
// Tests put the two ports elsewhere; 0 puts the standard one back.
void SetTelsetChannelPortsForTesting(int plainPort, int sslPort);
