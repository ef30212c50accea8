// The desktop player's settings file "vqdc.ini" (a bare name, so it lies in
// the Windows directory) and the one table of section, key and default that
// every read of it goes through. Nothing is cached: each read asks the file
// afresh, so a value written anywhere is seen by the next read.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct SettingKey {
  const char* section;
  const char* key;  // empty for a record that stands for a whole section
  const char* def;  // default as text; empty when there is none
  unsigned reserved;  // 0 in every record
};

constexpr char kSettingsFile[] = "vqdc.ini";

namespace settings {

// Sections.
constexpr char kAudio[] = "Audio";
constexpr char kTelephoneNumbersSection[] = "Telephone Numbers";
constexpr char kConfirmation[] = "Confirmation";
constexpr char kImap[] = "imap";
constexpr char kLogon[] = "Logon";
constexpr char kImapServerProfilesSection[] = "imap server profiles";
constexpr char kInstall[] = "Install";
constexpr char kTelsetDebug[] = "TELSET_DEBUG";
constexpr char kStreaming[] = "Streaming";

// Buffer sizes of the readers.
constexpr unsigned kTextSize = 256;
constexpr unsigned kAudioPageTextSize = 80;  // "Playback Option", "Telephone Number" on the page
constexpr unsigned kTelephoneNumbersSize = 4096;
constexpr unsigned kImapServerProfilesSize = 32767;

// [Audio]
constexpr SettingKey kSamplesPerSec{kAudio, "SamplesPerSec", "8000", 0};
constexpr SettingKey kBitsPerSample{kAudio, "BitsPerSample", "16", 0};
constexpr SettingKey kChannels{kAudio, "Channels", "1", 0};
constexpr SettingKey kSlowFillAlgorithm{kAudio, "Slow Fill Algorithm", "2", 0};
constexpr SettingKey kBasicFrameLength{kAudio, "BasicFrameLength", "128", 0};
constexpr SettingKey kPlaybackRate{kAudio, "Playback Rate", "0", 0};
constexpr SettingKey kPitch{kAudio, "Pitch", "0", 0};
// Only the exact text "Telset" chooses the telephone-set player.
constexpr SettingKey kPlaybackOption{kAudio, "Playback Option", "Computer", 0};
constexpr SettingKey kTelephoneNumber{kAudio, "Telephone Number", "", 0};
constexpr SettingKey kWaveVolume{kAudio, "Wave Volume", "1", 0};
constexpr SettingKey kSpeakerVolume{kAudio, "Speaker Volume", "1", 0};
constexpr SettingKey kMicrophoneVolume{kAudio, "Microphone Volume", "1", 0};
constexpr SettingKey kLastOpenPath{kAudio, "Last Open Path", "", 0};
constexpr SettingKey kLastOpenExtension{kAudio, "Last Open Extension", "", 0};
constexpr SettingKey kLastSavePath{kAudio, "Last Save Path", "", 0};
constexpr SettingKey kLastSaveExtension{kAudio, "Last Save Extension", "", 0};

// "Telephone Numbers": whole section, each number a key with an empty value.
constexpr SettingKey kTelephoneNumbers{kTelephoneNumbersSection, "", "", 0};

// [Confirmation]
constexpr SettingKey kAudioPlayback{kConfirmation, "Audio Playback", "0", 0};
constexpr SettingKey kAudioDownload{kConfirmation, "Audio Download", "0", 0};

// [imap]
constexpr SettingKey kDefaultMailServer{kImap, "default mail server", "", 0};
constexpr SettingKey kDefaultVpim{kImap, "default vpim", "", 0};
constexpr SettingKey kDefaultMailbox{kImap, "default mailbox", "", 0};
// Only "1" selects port 993; the default is the key's own name.
constexpr SettingKey kDefaultSsl{kImap, "default SSL", "default SSL", 0};
constexpr SettingKey kImapServerProfileVersion{kImap, "imap server profile version", "0", 0};
constexpr SettingKey kKey1{kImap, "key1", "", 0};  // the remembered password, scrambled

// [Logon]
constexpr SettingKey kPasswordSaved{kLogon, "PasswordSaved", "0", 0};
// Server name followed by the mailbox: whose password "key1" holds.
constexpr SettingKey kPassword{kLogon, "Password", "", 0};

// "imap server profiles": whole section, "server/vpim/mailbox/" = port.
constexpr SettingKey kImapServerProfiles{kImapServerProfilesSection, "", "", 0};

// [Install]
constexpr SettingKey kLocation{kInstall, "Location", "", 0};

// [TELSET_DEBUG]
constexpr SettingKey kRegisterTimeOut{kTelsetDebug, "RegisterTimeOut", "2", 0};

// Every record, in table order.
constexpr SettingKey kTable[] = {
    kSamplesPerSec,     kBitsPerSample,        kChannels,         kSlowFillAlgorithm,
    kBasicFrameLength,  kPlaybackRate,         kPitch,            kPlaybackOption,
    kTelephoneNumber,   kWaveVolume,           kSpeakerVolume,    kMicrophoneVolume,
    kLastOpenPath,      kLastOpenExtension,    kLastSavePath,     kLastSaveExtension,
    kTelephoneNumbers,  kAudioPlayback,        kAudioDownload,    kDefaultMailServer,
    kDefaultVpim,       kDefaultMailbox,       kDefaultSsl,       kImapServerProfileVersion,
    kKey1,              kPasswordSaved,        kPassword,         kImapServerProfiles,
    kLocation,          kRegisterTimeOut,
};

// Names the shared settings header has always carried; nothing reads or
// writes them.
constexpr const char* kUnusedSections[] = {
    "Network", "Syncronization", "Address Book", "FaxViewer", "User",
    "Logging", "LogViewer",      "Transfer",     "Message Store", "LDAP",
    "IMAP",    "Transport",      "SMTP",         "Microsoft Messaging",
};
constexpr char kBriskoMessageDisplayForm[] = "BriskoMessageDisplayForm";
constexpr char kBriskoMessageCopyForm[] = "BriskoMessageCopyForm";
constexpr char kWaveDataFile[] = "WaveDataFile";
constexpr char kDownload[] = "Download";
constexpr char kOrigWaveVolume[] = "Orig Wave Volume";
constexpr char kOrigSpeakerVolume[] = "Orig Speaker Volume";
constexpr char kOrigMicrophoneVolume[] = "Orig Microphone Volume";
constexpr char kTelephonyTimeOut[] = "TelephonyTimeOut";

// Volume encoding: a level L (0..15) is stored as L * 0x11111111 in signed
// decimal (15 is "-1"); the stored value 1 means "not set, leave the mixer
// alone".
constexpr int kVolumeNotSet = 1;
int EncodeVolume(int level);      // levels outside 0..15 are clamped
int VolumeLevel(int storedValue);  // 0..15

}  // namespace settings

// Integer key: the default text converted (leading digits, optional minus).
int ReadSettingInt(const SettingKey& record);
// Text key, cut to size - 1 characters.
std::string ReadSettingString(const SettingKey& record, unsigned size = settings::kTextSize);
// Written as signed decimal text.
bool WriteSettingInt(const SettingKey& record, int value);
bool WriteSettingString(const SettingKey& record, const std::string& value);

// Volume keys: the level, or nothing when the value is "not set".
std::optional<int> ReadVolumeLevel(const SettingKey& record);
// A level 0..15, or nothing to store "not set".
bool WriteVolumeLevel(const SettingKey& record, std::optional<int> level);

// Whole sections: the lines as read into a buffer of `size` bytes (comments
// kept, key lines as key=value).
std::vector<std::string> ReadSettingSection(const SettingKey& record, unsigned size);
// Removes the section with every key in it.
bool ClearSettingSection(const SettingKey& record);
// Adds or replaces one key of the section.
bool WriteSettingEntry(const SettingKey& record, const std::string& key, const std::string& value);
// Clears the section, then writes the entries in order. False when any
// write failed (the others are still made).
bool RewriteSettingSection(const SettingKey& record,
                           const std::vector<std::pair<std::string, std::string>>& entries);

// [Streaming] "CheckThread" (default 0). Reading 0 writes "0" back, so the
// key is then present in the file for the user to change.
int ReadStreamingCheckThread();
