// The server's own password commands, sent straight on the connection of an
// open stream (outside the library's command sender) and answered line by
// line: the policy's minimum password length and the password change.
// UI thread only; assumes no other command is in progress on the stream.
#pragma once

#include <string>

struct mail_stream;

namespace mailimap {

// "X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN": *length set when the server
// answered the untagged MIN_PSSWDLEN line with a number; true when the
// tagged OK followed.
bool GetMinPasswordLength(struct mail_stream* stream, unsigned* length);

// "X_BRISKO_CHANGEPSSWD": true when the server answered the tagged OK to the
// keys of both passwords. False without sending when there is no connection.
// *notOffered (when given): the server answered the command itself as one
// it does not have (a server without password changes).
bool SendChangePassword(struct mail_stream* stream, const std::string& oldPassword, const std::string& newPassword,
                        bool* notOffered = nullptr);

}  // namespace mailimap
