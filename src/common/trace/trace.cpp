#include "vqtrace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine_settings.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "trace_line.h"

namespace {

constexpr const char kViewerName[] = "LVTRACE_WINDOW_HANDLE";
constexpr size_t kMaxTracePath = 259;  // 260 bytes with the NUL
constexpr size_t kTrimChunk = 10240;
// How long a line waits for the trace file's lock before it is dropped for
// the file.
constexpr std::chrono::milliseconds kLockWait(5000);

struct TraceSettings {
  uint32_t components = 0xFFFFFFFFu;
  uint32_t toFile = 0;
  std::string file;
};

TraceSettings ReadSettings() {
  TraceSettings s;
  std::optional<plat::RegKey> key = plat::RegKey::Create(plat::Hive::kLocalMachine, kMachineSettingsKey);
  if (!key) key = plat::RegKey::Open(plat::Hive::kLocalMachine, kMachineSettingsKey);
  if (!key) return s;
  if (std::optional<uint32_t> v = key->QueryDword("TRACE COMPONENTS")) s.components = *v;
  if (std::optional<uint32_t> v = key->QueryDword("TRACE TO FILE")) s.toFile = *v;
  if (s.toFile != 0) {
    if (std::optional<std::string> v = key->QueryString("TRACE FILE")) {
      s.file = v->substr(0, std::min(v->find('\0'), kMaxTracePath));
    }
  }
  return s;
}

// What stat() says of the file behind the settings key. The store gives every
// replacement a later modification time; size, inode and change time also
// catch an edit made beside the store.
struct FileStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  bool operator==(const FileStamp& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp StampOf(const std::string& path) {
  FileStamp s;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return s;
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  return s;
}

// The settings as last read, with the stamp of their file at that time.
struct SettingsCache {
  std::mutex mutex;
  bool valid = false;
  std::string file;
  FileStamp stamp;
  TraceSettings settings;
};

SettingsCache& Cache() {
  static SettingsCache* cache = new SettingsCache;  // lines may still come while the process exits
  return *cache;
}

// Reading the store costs far more than a line; a stat() tells whether the
// settings changed since they were last read, so a change made while the
// program runs applies from the next line on.
TraceSettings CurrentSettings() {
  const std::string file = plat::RegKey::ValuesFile(plat::Hive::kLocalMachine, kMachineSettingsKey);
  if (file.empty()) return ReadSettings();
  // Taken before reading: a change during the read shows as a new stamp at
  // the next line, so the cache is never older than its stamp says.
  const FileStamp stamp = StampOf(file);
  SettingsCache& cache = Cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.valid && cache.stamp == stamp && cache.file == file) return cache.settings;
  }
  TraceSettings settings = ReadSettings();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.valid = true;
  cache.file = file;
  cache.stamp = stamp;
  cache.settings = settings;
  return settings;
}

bool Passes(uint32_t colour, uint32_t mask) {
  switch (colour) {
    case kTraceBlack:
      return (mask & 1u) != 0;
    case kTraceBlue1:
    case kTraceBlue2:
    case kTraceBlue3:
      return (mask & 2u) != 0;
    case kTraceBrown:
      return (mask & 4u) != 0;
    default:
      return true;
  }
}

// --- Viewer ----------------------------------------------------------------

void SendToViewer(const char* text, size_t length, uint32_t colour) {
  std::string path = TraceViewerSocketPath();
  if (path.empty()) return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  std::string packet;
  packet.reserve(4 + length + 1);
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<char>((colour >> (8 * i)) & 0xFF));
  packet.append(text, length);
  packet.push_back('\0');

  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return;
  // A full queue (a viewer that does not read) or a stale socket loses the
  // line; nothing here waits.
  ssize_t r;
  do {
    r = sendto(s, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r < 0 && errno == EINTR);
  close(s);
}

// --- File ------------------------------------------------------------------

std::string Banner() { return "Lumivox 1.07.09.03, trace log\r\n"; }

std::string TimeStamp() {
  using namespace std::chrono;
  system_clock::time_point now = system_clock::now();
  time_t secs = system_clock::to_time_t(now);
  long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  if (ms < 0) ms += 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d:%03ld - ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool PwriteAll(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// Opens a regular file; anything else (a FIFO, a device, a folder) is no
// trace file and could block or misbehave.
int OpenRegular(const std::string& path, int flags, mode_t mode = 0600) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool LockWithin(int fd, int how, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (flock(fd, how | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Rewrites the file in place as the banner followed by everything after its
// first `dropBytes` bytes. The caller holds the exclusive lock.
void TraceTrimFile(int fd, unsigned dropBytes) {
  std::string buffer = Banner();
  std::vector<char> chunk(kTrimChunk);
  off_t writeAt = 0;
  off_t readAt = dropBytes;
  for (;;) {
    if (!PwriteAll(fd, buffer.data(), buffer.size(), writeAt)) break;
    writeAt += static_cast<off_t>(buffer.size());
    ssize_t n;
    do {
      n = pread(fd, chunk.data(), chunk.size(), readAt);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    readAt += n;
    buffer.assign(chunk.data(), static_cast<size_t>(n));
  }
  if (ftruncate(fd, writeAt) != 0) {
    // Nothing to report: the trace never fails.
  }
}

off_t FileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : 0;
}

// Appends one record. Appenders share the lock file; creating the file (with
// its banner) and trimming take it alone, so no line is lost or cut by a trim
// and the banner is the first line of every new file. O_APPEND with a single
// write per record keeps lines whole even without the lock.
void AppendToFile(const std::string& path, const char* text, size_t length) {
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + kLockWait;
  std::string record = TimeStamp();
  record.append(text, length);
  record += "\r\n";

  int lock = OpenRegular(path + ".lock", O_RDWR | O_CREAT);
  bool exclusive = false;
  if (lock >= 0 && !LockWithin(lock, LOCK_SH, deadline)) {
    close(lock);
    return;  // the file stays busy: the line is lost for the file
  }

  int fd = OpenRegular(path, O_WRONLY | O_APPEND);
  if (fd < 0 && errno == ENOENT) {
    // Create it under the exclusive lock so that the banner comes first.
    if (lock >= 0) {
      flock(lock, LOCK_UN);  // a conversion is not atomic anyway
      if (!LockWithin(lock, LOCK_EX, deadline)) {
        close(lock);
        return;
      }
      exclusive = true;
    }
    fd = OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
    if (fd >= 0) {
      record.insert(0, Banner());
    } else if (errno == EEXIST) {
      fd = OpenRegular(path, O_WRONLY | O_APPEND);
    }
  }
  if (fd < 0) {
    if (lock >= 0) close(lock);
    return;
  }
  bool written = WriteAll(fd, record.data(), record.size());
  bool tooBig = written && FileSize(fd) > static_cast<off_t>(kTraceFileLimit);
  close(fd);

  if (tooBig && lock >= 0) {
    if (!exclusive) flock(lock, LOCK_UN);
    if (exclusive || LockWithin(lock, LOCK_EX, deadline)) {
      // Someone else may have trimmed while the lock was changing hands.
      int rw = OpenRegular(path, O_RDWR);
      if (rw >= 0) {
        if (FileSize(rw) > static_cast<off_t>(kTraceFileLimit)) TraceTrimFile(rw, kTraceTrimBytes);
        close(rw);
      }
    }
  }
  if (lock >= 0) close(lock);  // releases the lock
}

std::string SourceBaseName(const char* sourceFile) {
  if (!sourceFile) return std::string();
  const char* base = sourceFile;
  for (const char* p = sourceFile; *p; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

std::string FormatV(const char* format, va_list ap) {
  if (!format) return std::string();
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&out[0], out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::atomic<TraceSink> g_sink{nullptr};

}  // namespace

namespace vqtrace_detail {

std::string BuildTraceLine(const char* sourceFile, int line, const char* format, va_list ap) {
  char prefix[96];
  std::string base = SourceBaseName(sourceFile);
  snprintf(prefix, sizeof prefix, "[<%lx:%lx>:", static_cast<unsigned long>(getpid()),
           static_cast<unsigned long>(syscall(SYS_gettid)));
  std::string text = prefix;
  text += base;
  text += ':';
  text += std::to_string(line);
  text += "] ";
  text += FormatV(format, ap);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

bool WriteTraceLine(const char* sourceFile, int line, const char* format, va_list ap, std::string* text) {
  try {
    *text = BuildTraceLine(sourceFile, line, format, ap);
    TraceWrite(text->c_str(), kTraceBrown);
    return true;
  } catch (...) {
    return false;  // the trace never fails its caller
  }
}

}  // namespace vqtrace_detail

std::string TraceViewerSocketPath() {
  std::string dir = plat::RuntimeDir();
  if (dir.empty()) return std::string();
  return dir + "/" + kViewerName;
}

void TraceWrite(const char* text, int colour) {
  if (!text) return;
  if (TraceSink sink = g_sink.load()) {
    sink(text, colour);
    return;
  }
  try {
    const uint32_t c = static_cast<uint32_t>(colour);
    TraceSettings settings = CurrentSettings();
    if (!Passes(c, settings.components)) return;
    const size_t length = strlen(text);
    SendToViewer(text, length, c);
    if (!settings.file.empty()) AppendToFile(settings.file, text, length);
  } catch (...) {
    // Out of memory or a failing store: the line is lost, the caller goes on.
  }
}

int TraceLog(int /*level*/, const char* sourceFile, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text;
  vqtrace_detail::WriteTraceLine(sourceFile, line, format, ap, &text);
  va_end(ap);
  return 1;
}

TraceSink SetTraceSinkForTesting(TraceSink sink) { return g_sink.exchange(sink); }
