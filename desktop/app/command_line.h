// The program's command line: the framework's standard fields (a file to
// open or print, the embedding switches) and the player's own flag words
// "play", "close" and "accessory", and the flat little-endian block in which
// a second start hands its command line to the running instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// What the framework's standard parsing keeps of a command line.
class CommandLineInfo {
 public:
  enum ShellCommand : int32_t {
    kFileNew = 0,      // nothing named
    kFileOpen = 1,
    kFilePrint = 2,
    kFilePrintTo = 3,  // print to the printer, driver and port that follow
    kFileDde = 4,
  };

  CommandLineInfo() = default;
  virtual ~CommandLineInfo() = default;
  CommandLineInfo(const CommandLineInfo&) = default;
  CommandLineInfo& operator=(const CommandLineInfo&) = default;

  // One parameter, its leading '-' already removed when `flag` is set;
  // `last` on the final one.
  virtual void ParseParam(const std::string& param, bool flag, bool last);

  int32_t showSplash = 1;
  int32_t runEmbedded = 0;
  int32_t runAutomated = 0;
  int32_t shellCommand = kFileNew;
  std::string fileName;
  std::string printerName, driverName, portName;

 private:
  void ParseFlag(const std::string& param);
  void ParseNotFlag(const std::string& param);
};

// Splits argv[1..] into parameters: one that begins with '-' is a switch
// (the '-' removed). A '/' starts a path here, never a switch.
void ParseCommandLine(CommandLineInfo& info, int argc, const char* const* argv);
// What the switches ask for before anything runs: the usage text (--help),
// or a refusal of a switch no part of the program takes (the first such in
// *unknown).
enum class CommandLineCheck { kRun, kHelp, kUnknownSwitch };
CommandLineCheck CheckSwitches(int argc, const char* const* argv, std::string* unknown);
std::string UsageText();
// The parameters as one line, for the trace.
std::string RawCommandLine(int argc, const char* const* argv);

constexpr uint32_t VONSAL_PLAY = 0x1;
constexpr uint32_t VONSAL_CLOSE = 0x2;
constexpr uint32_t VONSAL_ACCESSORY = 0x4;
constexpr uint32_t kVonsalFlagMask = VONSAL_PLAY | VONSAL_CLOSE | VONSAL_ACCESSORY;

// Results of Unflatten.
enum : int {
  kUnflattenRead = 0,
  kUnflattenNoBlock = 1,
  kUnflattenRefused = 2,  // damaged block; nothing changed
};

class VonsalCommandLineInfo : public CommandLineInfo {
 public:
  // Largest block the receiver reads: the five words and four strings of a
  // real command line fit many times over.
  static constexpr size_t kMaxFlattenedSize = 64 * 1024;
  static constexpr size_t kFixedSize = 20;

  VonsalCommandLineInfo() = default;
  VonsalCommandLineInfo(const VonsalCommandLineInfo& o);
  VonsalCommandLineInfo& operator=(const VonsalCommandLineInfo& o);
  ~VonsalCommandLineInfo() override;

  void ParseParam(const std::string& param, bool flag, bool last) override;

  // The block (flag word, four numbers, four NUL-terminated strings); null
  // when no memory could be had. *length gets its size.
  std::unique_ptr<unsigned char[]> Flatten(size_t* length) const;
  // Reads a block of `length` bytes: kUnflattenNoBlock for a null block,
  // kUnflattenRefused (with the reason in *why) for one that is truncated,
  // larger than kMaxFlattenedSize, carries bytes after its fourth string or
  // values out of range; kUnflattenRead otherwise. Only the flag word's
  // three flag bits are taken into m_nFlags.
  int Unflatten(const void* block, size_t length, std::string* why = nullptr);

  uint32_t m_nFlags = 0;
};

bool operator==(const VonsalCommandLineInfo& a, const VonsalCommandLineInfo& b);
inline bool operator!=(const VonsalCommandLineInfo& a, const VonsalCommandLineInfo& b) { return !(a == b); }
