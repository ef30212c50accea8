/*
 * Keeps the server profiles in one sorted table for the process and moves them between that table
 * and the settings. Load fills the table and then picks the default, which has to be one of its
 * entries; Save writes the default and the whole table back. The table is shared by all stores, so
 * clearing or destroying one empties it for the others as well. ConfiguredServers reads the
 * settings directly and needs no loaded store.
 */
#include "server_profiles.h"

#include <map>
#include <new>
#include <vector>

#include "core/settings.h"
#include "platform/ini.h"

namespace {

// The process's one table.
std::map<ServerProfile, int>& Table() {
  static std::map<ServerProfile, int> table;
  return table;
}

std::string Cut(std::string s) {
  if (s.size() > kProfileFieldMax) s.resize(kProfileFieldMax);
  return s;
}

// One line of the section: server/vpim/mailbox/=port. False for a line that
// does not follow that form; *profile and *port are then untouched.
bool ParseProfileLine(const std::string& line, ServerProfile* profile, int* port) {
  // The '=' is looked for only after the third slash, so one inside a field does no harm.
  // "mail/vp/205/=143" has its slashes at 4, 7 and 11 and gives mail, vp, 205 and port 143.
  const size_t s1 = line.find('/');
  if (s1 == std::string::npos) return false;
  const size_t s2 = line.find('/', s1 + 1);
  if (s2 == std::string::npos) return false;
  const size_t s3 = line.find('/', s2 + 1);
  if (s3 == std::string::npos) return false;
  const size_t eq = line.find('=', s3 + 1);
  if (eq == std::string::npos) return false;
  profile->server = Cut(line.substr(0, s1));
  profile->vpim = Cut(line.substr(s1 + 1, s2 - s1 - 1));
  profile->mailbox = Cut(line.substr(s2 + 1, s3 - s2 - 1));
  *port = int(plat::ProfileParseInt(line.substr(eq + 1)));
  return true;
}

// A key the file cannot hold as written: it would break its line, read as a
// comment or as a section.
bool StorableKey(const std::string& key) {
  for (char c : key)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  // Leading blanks are skipped before the test, so " ;mail" is refused just like ";mail". A key of
  // blanks alone is refused too.
  const size_t first = key.find_first_not_of(" \t");
  return first != std::string::npos && key[first] != ';' && key[first] != '[';
}

}  // namespace

ServerProfileStore::~ServerProfileStore() { Clear(); }

bool ServerProfileStore::Add(const ServerProfile& profile, int port) {
  if (profile.server.empty() || profile.mailbox.empty()) return false;
  try {
    // emplace leaves an existing entry alone: a profile stored with port 143 and added again with
    // 0 keeps 143, and the answer is still true.
    Table().emplace(profile, port);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool ServerProfileStore::Remove(const ServerProfile& profile) {
  Table().erase(profile);
  return true;
}

bool ServerProfileStore::GetNext(ServerProfile& profile) const {
  const auto& table = Table();
  // An empty server can mean the start because Add lets none into the table. upper_bound needs no
  // exact match, so a walk goes on even when the profile it stands at has been removed.
  auto it = profile.server.empty() ? table.begin() : table.upper_bound(profile);
  if (it == table.end()) {
    // Emptied at the end, so the next call with the same variable starts over.
    profile = ServerProfile();
    return false;
  }
  profile = it->first;
  return true;
}

bool ServerProfileStore::GetDefault(ServerProfile& profile) const {
  // Checked at each call, since Remove and Clear do not touch the remembered default; once its
  // entry is gone there is no default.
  if (Table().count(default_) == 0) return false;
  profile = default_;
  return true;
}

bool ServerProfileStore::SetDefault(const ServerProfile& profile) {
  if (Table().count(profile) == 0) return false;
  default_ = profile;
  return true;
}

bool ServerProfileStore::GetPort(const ServerProfile& profile, int* port) const {
  auto it = Table().find(profile);
  if (it == Table().end()) return false;
  if (port) *port = it->second;
  return true;
}

// The default server comes first and the others follow in the section's order. A server with
// several profiles appears once for each, and the default may appear again.
std::vector<std::string> ConfiguredServers() {
  std::vector<std::string> servers;
  const std::string def = ReadSettingString(settings::kDefaultMailServer);
  if (!def.empty()) servers.push_back(def);
  for (const std::string& line :
       ReadSettingSection(settings::kImapServerProfiles, settings::kImapServerProfilesSize)) {
    ServerProfile profile;
    int port = 0;
    if (line[0] != ';' && ParseProfileLine(line, &profile, &port) && !profile.server.empty())
      servers.push_back(profile.server);
  }
  return servers;
}

bool ServerProfileStore::Load() {
  const ServerProfile defaults(ReadSettingString(settings::kDefaultMailServer),
                               ReadSettingString(settings::kDefaultVpim),
                               ReadSettingString(settings::kDefaultMailbox));
  const std::vector<std::string> lines =
      ReadSettingSection(settings::kImapServerProfiles, settings::kImapServerProfilesSize);
  if (lines.empty()) return false;
  for (const std::string& line : lines) {
    if (line[0] == ';') continue;
    // A line out of form is passed over; it never lends its fields to the next.
    ServerProfile profile;
    int port = 0;
    if (!ParseProfileLine(line, &profile, &port)) continue;
    if (!Add(profile, port)) return false;
  }
  // Last, because SetDefault accepts only a profile already in the table. False here means the
  // profiles are loaded but the saved default is not among them.
  return SetDefault(defaults);
}

bool ServerProfileStore::Save() {
  ServerProfile def;
  // With no valid default, an empty profile is written over the three default settings, so a
  // removed one does not linger there.
  if (!GetDefault(def)) def = ServerProfile();
  WriteSettingString(settings::kDefaultMailServer, def.server);
  WriteSettingString(settings::kDefaultVpim, def.vpim);
  WriteSettingString(settings::kDefaultMailbox, def.mailbox);
  // Clearing first removes the lines of deleted profiles; with an empty table no profile lines are
  // written afterwards.
  ClearSettingSection(settings::kImapServerProfiles);
  WriteSettingString(settings::kImapServerProfileVersion, "1");
  // The section goes in one write: key by key, profiles that differ only in
  // letter case would replace one another, as the file's keys ignore case.
  std::vector<std::string> lines;
  for (const auto& entry : Table()) {
    const ServerProfile& p = entry.first;
    const std::string key = p.server + "/" + p.vpim + "/" + p.mailbox + "/";
    if (StorableKey(key)) lines.push_back(key + "=" + std::to_string(entry.second));
  }
  if (!lines.empty())
    plat::ProfileWriteSectionLines(settings::kImapServerProfilesSection, lines, kSettingsFile);
  return true;
}

bool ServerProfileStore::Clear() {
  Table().clear();
  return true;
}
