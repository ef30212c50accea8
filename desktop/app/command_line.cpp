/*
 * Turns argv into a command line record and moves that record between processes as a flat block.
 * CheckSwitches can judge the switches first; ParseCommandLine then feeds each parameter to the
 * virtual ParseParam, where VonsalCommandLineInfo picks out its own flag words before the base
 * class files the rest. Flatten and Unflatten must agree on the order of the fields: five 32-bit
 * words, then four NUL-terminated strings. Copying, sending and comparing consider just the three
 * flag bits in kVonsalFlagMask.
 */
#include "command_line.h"

#include <cstring>
#include <new>

#include "platform/byteorder.h"
#include "platform/text.h"
#include "vqtrace.h"

void CommandLineInfo::ParseParam(const std::string& param, bool flag, bool last) {
  if (flag)
    ParseFlag(param);
  else
    ParseNotFlag(param);
  // Settled at the end because switches and file name may come in either order. A name alone turns
  // "new" into "open", while a print or DDE command stays. With no parameters this never runs and
  // the defaults hold.
  if (last) {
    if (shellCommand == kFileNew && !fileName.empty()) shellCommand = kFileOpen;
    showSplash = !runEmbedded && !runAutomated;
  }
}

void CommandLineInfo::ParseFlag(const std::string& param) {
  // Shell switches are exact; the embedding switches ignore case.
  if (param == "pt") {
    shellCommand = kFilePrintTo;
  } else if (param == "p") {
    shellCommand = kFilePrint;
  } else if (param == "dde") {
    shellCommand = kFileDde;
  } else if (plat::EqualsNoCase(param, "Embedding")) {
    runEmbedded = 1;
    showSplash = 0;
  } else if (plat::EqualsNoCase(param, "Automation")) {
    runAutomated = 1;
    showSplash = 0;
  }
}

// Fills the first free slot: after -pt, the parameters "a.wav P D L" become file, printer, driver
// and port. Without -pt a second name is dropped, as is a fifth with it. An empty parameter leaves
// its slot free for the next.
void CommandLineInfo::ParseNotFlag(const std::string& param) {
  if (fileName.empty())
    fileName = param;
  else if (shellCommand == kFilePrintTo && printerName.empty())
    printerName = param;
  else if (shellCommand == kFilePrintTo && driverName.empty())
    driverName = param;
  else if (shellCommand == kFilePrintTo && portName.empty())
    portName = param;
}

void ParseCommandLine(CommandLineInfo& info, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const char* p = argv[i] ? argv[i] : "";
    const bool flag = p[0] == '-';
    info.ParseParam(flag ? p + 1 : p, flag, i == argc - 1);
  }
}

namespace {

bool IsHelpSwitch(const std::string& param) {
  return param == "-help" || param == "help" || param == "h" || param == "?";
}

// The switches ParseParam acts on: the player's flag words (any case), the
// shell's (exact) and the embedding ones (any case).
bool IsKnownSwitch(const std::string& param) {
  // Keep this list in step with the words ParseParam and ParseFlag handle: a word missing here is
  // reported by CheckSwitches as unknown.
  for (const char* word : {"play", "close", "accessory", "Embedding", "Automation"})
    if (plat::EqualsNoCase(param, word)) return true;
  return param == "pt" || param == "p" || param == "dde";
}

}  // namespace

CommandLineCheck CheckSwitches(int argc, const char* const* argv, std::string* unknown) {
  CommandLineCheck result = CommandLineCheck::kRun;
  for (int i = 1; i < argc; ++i) {
    const char* p = argv[i] ? argv[i] : "";
    if (p[0] != '-') continue;
    if (IsHelpSwitch(p + 1)) {
      if (unknown) unknown->clear();
      return CommandLineCheck::kHelp;
    }
    // The first unknown switch is kept, dash included, but the loop goes on because a later help
    // switch outranks it: "-foo --help" gives kHelp and an empty *unknown.
    if (result == CommandLineCheck::kRun && !IsKnownSwitch(p + 1)) {
      result = CommandLineCheck::kUnknownSwitch;
      if (unknown) *unknown = p;
    }
  }
  return result;
}

std::string UsageText() {
  return "Usage: vqdcva [-play] [-close] [-accessory] [FILE]\n"
         "Plays and records voice messages. FILE is a voice message (.vbk, as the player\n"
         "saves it or as the web mail delivers it; .wav) or a message reference.\n"
         "  -play       play FILE as soon as it is open\n"
         "  -close      end the program when FILE has played to its end\n"
         "  -accessory  record into FILE for another program, and end once it is saved\n"
         "  --help      show this text and end\n"
         "Switches take any case. A start while the player runs hands its command line\n"
         "to that player and ends.\n";
}

// Parameters are joined without quotes, so one that contains a space cannot be told from two.
std::string RawCommandLine(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i] ? argv[i] : "";
  }
  return line;
}

// ---------------------------------------------------------------------------

VonsalCommandLineInfo::VonsalCommandLineInfo(const VonsalCommandLineInfo& o)
    : CommandLineInfo(o), m_nFlags(o.m_nFlags & kVonsalFlagMask) {}

VonsalCommandLineInfo& VonsalCommandLineInfo::operator=(const VonsalCommandLineInfo& o) {
  CommandLineInfo::operator=(o);
  m_nFlags = o.m_nFlags & kVonsalFlagMask;
  return *this;
}

VonsalCommandLineInfo::~VonsalCommandLineInfo() {
  TraceLog(3, __FILE__, __LINE__, "VonsalCommandLineInfo::~VonsalCommandLineInfo()\n");
}

void VonsalCommandLineInfo::ParseParam(const std::string& param, bool flag, bool last) {
  if (flag) {
    std::string word = param;
    for (char& c : word) c = plat::AsciiLower(c);
    if (word == "play")
      m_nFlags |= VONSAL_PLAY;
    else if (word == "close")
      m_nFlags |= VONSAL_CLOSE;
    else if (word == "accessory")
      m_nFlags |= VONSAL_ACCESSORY;
  }
  // Passed on even when the word was the player's own: the base class ignores such words but needs
  // to see `last` to settle the shell command and the splash screen.
  CommandLineInfo::ParseParam(param, flag, last);
}

namespace {

unsigned char* PutLe32(unsigned char* p, uint32_t v) {
  plat::PutLe32(p, v);
  return p + 4;
}

unsigned char* PutString(unsigned char* p, const std::string& s) {
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p + s.size() + 1;
}

int Refuse(std::string* why, const char* reason) {
  if (why) *why = reason;
  return kUnflattenRefused;
}

}  // namespace

std::unique_ptr<unsigned char[]> VonsalCommandLineInfo::Flatten(size_t* length) const {
  // Each string brings its NUL: with "a.wav" and three empty strings the block has 20 + 6 + 3 = 29
  // bytes.
  const size_t total = kFixedSize + fileName.size() + 1 + printerName.size() + 1 + driverName.size() + 1 +
                       portName.size() + 1;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[total]);
  if (!block) {
    if (length) *length = 0;
    return nullptr;
  }
  unsigned char* p = block.get();
  p = PutLe32(p, m_nFlags & kVonsalFlagMask);
  p = PutLe32(p, static_cast<uint32_t>(showSplash));
  p = PutLe32(p, static_cast<uint32_t>(runEmbedded));
  p = PutLe32(p, static_cast<uint32_t>(runAutomated));
  p = PutLe32(p, static_cast<uint32_t>(shellCommand));
  p = PutString(p, fileName);
  p = PutString(p, printerName);
  p = PutString(p, driverName);
  PutString(p, portName);
  if (length) *length = total;
  return block;
}

int VonsalCommandLineInfo::Unflatten(const void* block, size_t length, std::string* why) {
  if (!block) return kUnflattenNoBlock;
  if (length > kMaxFlattenedSize) return Refuse(why, "block larger than any command line");
  // The five words and four terminators at the least.
  if (length < kFixedSize + 4) return Refuse(why, "block shorter than its fixed part");
  const unsigned char* p = static_cast<const unsigned char*>(block);
  const unsigned char* end = p + length;

  const uint32_t flags = plat::Le32(p);
  int32_t numbers[4];
  // The numbers lie at offsets 4, 8, 12 and 16: splash, embedded, automated and shell command, as
  // Flatten wrote them.
  for (int i = 0; i < 4; ++i) numbers[i] = static_cast<int32_t>(plat::Le32(p + 4 + 4 * i));
  for (int i = 0; i < 3; ++i)
    if (numbers[i] != 0 && numbers[i] != 1) return Refuse(why, "switch value out of range");
  if (numbers[3] < kFileNew || numbers[3] > kFileDde) return Refuse(why, "shell command out of range");

  std::string strings[4];
  const unsigned char* s = p + kFixedSize;
  for (std::string& out : strings) {
    // The search stops at the end of the block. If an earlier string used up the last byte, the
    // length is 0, nothing is found and the block is refused.
    const void* nul = std::memchr(s, 0, static_cast<size_t>(end - s));
    if (!nul) return Refuse(why, "string without its terminator");
    const unsigned char* stop = static_cast<const unsigned char*>(nul);
    out.assign(reinterpret_cast<const char*>(s), static_cast<size_t>(stop - s));
    s = stop + 1;
  }
  if (s != end) return Refuse(why, "bytes after the last string");

  // Nothing in the object changes before this point, so a refused block leaves the old command
  // line whole. Bits of m_nFlags outside the mask keep their local value.
  m_nFlags = (m_nFlags & ~kVonsalFlagMask) | (flags & kVonsalFlagMask);
  showSplash = numbers[0];
  runEmbedded = numbers[1];
  runAutomated = numbers[2];
  shellCommand = numbers[3];
  fileName = std::move(strings[0]);
  printerName = std::move(strings[1]);
  driverName = std::move(strings[2]);
  portName = std::move(strings[3]);
  return kUnflattenRead;
}

bool operator==(const VonsalCommandLineInfo& a, const VonsalCommandLineInfo& b) {
  return (a.m_nFlags & kVonsalFlagMask) == (b.m_nFlags & kVonsalFlagMask) && a.showSplash == b.showSplash &&
         a.runEmbedded == b.runEmbedded && a.runAutomated == b.runAutomated &&
         a.shellCommand == b.shellCommand && a.fileName == b.fileName && a.printerName == b.printerName &&
         a.driverName == b.driverName && a.portName == b.portName;
}
