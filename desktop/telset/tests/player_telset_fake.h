// A scripted double, for the player's own tests: scripts the Telset members
// that talk to the server (set-up, transport, message fetch).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

class Telset;

namespace player_fake {

struct Script {
  // What each command answers.
  int init = 1, reg = 1, play = 1, record = 1, skip = 1;
  // fetch_AudioData: its answer, the FetchVerified it leaves, and what it
  // writes into the file.
  int fetch = 1, fetchVerified = 1;
  std::string fetchBody = "recorded body";
  // Appended to the Telset's error text by a command that answers 0, and by
  // every fetch.
  std::string errorText;
  // Runs inside every command before it answers, as a server reply or a
  // newer player would meanwhile.
  std::function<void(Telset&)> during;

  // Calls by member name, and the last set_Location argument.
  std::map<std::string, int> calls;
  long lastLocationMs = -1;
  std::string lastFetchPath;
};
Script& script();
void Reset();
int Calls(const std::string& member);

}  // namespace player_fake
