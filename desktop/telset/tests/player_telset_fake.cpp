// A scripted double of the Telset members that the call control, the play
// thread, the transport and the message fetch define, as far as the player
// and the Telset's destructor call them: the player's own rules are tested
// over it, the real members with the player end to end.
#include "player_telset_fake.h"

#include <fstream>

#include "telset/telset.h"

namespace player_fake {

Script& script() {
  static Script* s = new Script;
  return *s;
}

void Reset() { script() = Script(); }

int Calls(const std::string& member) {
  const auto it = script().calls.find(member);
  return it == script().calls.end() ? 0 : it->second;
}

}  // namespace player_fake

namespace {

int Answer(Telset& t, const char* member, int answer) {
  player_fake::Script& s = player_fake::script();
  ++s.calls[member];
  if (s.during) s.during(t);
  if (answer == 0 && !s.errorText.empty()) t.AppendErrorText(s.errorText);
  return answer;
}

}  // namespace

int Telset::Close() { return 1; }
int Telset::IsPlayComplete() { return 1; }
int Telset::IsReadyForCommand() { return 0; }

int Telset::Init() { return Answer(*this, "Init", player_fake::script().init); }
int Telset::Register() { return Answer(*this, "Register", player_fake::script().reg); }
int Telset::Play() { return Answer(*this, "Play", player_fake::script().play); }
int Telset::Record() { return Answer(*this, "Record", player_fake::script().record); }
int Telset::Stop() { return Answer(*this, "Stop", 1); }
int Telset::Back() { return Answer(*this, "Back", player_fake::script().skip); }
int Telset::Forward() { return Answer(*this, "Forward", player_fake::script().skip); }
int Telset::Begin() { return Answer(*this, "Begin", player_fake::script().skip); }
int Telset::End() { return Answer(*this, "End", player_fake::script().skip); }

int Telset::set_Location(long ms) {
  player_fake::script().lastLocationMs = ms;
  return Answer(*this, "set_Location", player_fake::script().skip);
}

long Telset::get_Location() { return get_PositionMs(); }

int Telset::fetch_AudioData(const std::string& path, int /*newRecording*/) {
  player_fake::Script& s = player_fake::script();
  s.lastFetchPath = path;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << s.fetchBody;
  FetchVerified = s.fetchVerified;
  ++s.calls["fetch_AudioData"];
  if (s.during) s.during(*this);
  if (!s.errorText.empty()) AppendErrorText(s.errorText);
  return s.fetch;
}
