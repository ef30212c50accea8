// Passwords on their way to the server and into the settings file.
#pragma once

#include <string>

// Maps a typed password through texts 1010 (from) and 1011 (to) of the
// process's language library: digits stay, other characters (upper-cased)
// are replaced by the character of 1011 at their place in 1010, or by "0"
// when they have none. True when no "0" had to stand in.
bool TranslatePassword(std::string& password);

// XORs each character with the scramble key (position modulo its 14
// letters); the same call undoes it.
void ScramblePassword(std::string& text);

// The installation's scramble key: HKEY_LOCAL_MACHINE
// "SOFTWARE\BRISKO\Lumivox\Orvalis" "SCRAMBLE KEY" when it holds 14 ASCII
// letters, else kDefaultScrambleKey.
constexpr char kDefaultScrambleKey[] = "KqWzRtLmXbNvYc";
constexpr char kScrambleKeyValue[] = "SCRAMBLE KEY";
std::string ScrambleKey();

// The remembered password of [imap] "key1" of vqdc.ini. It is stored sealed
// with this user's key (platform/protect.h) in base64, so the file holds no
// password anyone can read back. Loading also takes a value scrambled the
// old way, which the next store replaces. An empty text when nothing (or
// nothing readable) is stored.
bool StoreRememberedPassword(const std::string& password);
std::string LoadRememberedPassword();
