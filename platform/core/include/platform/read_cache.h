// How long a long-running process (the web host) may serve what it has read
// of the configuration store and the text tables from memory before it looks
// at the files again. Zero, the default, reads afresh every time.
#pragma once

#include <chrono>
#include <string>

namespace plat {

// Set it before other threads start: every library of the process has its
// own copy of this code, and those loaded later take the interval from the
// environment (VQ_CACHE_READS_MS), which this sets.
void SetCachedReadsInterval(std::chrono::milliseconds interval);
std::chrono::milliseconds CachedReadsInterval();

// A text that changes whenever the file is replaced or written ("-" while
// there is none): modification time, inode and size.
std::string FileStamp(const std::string& path);

}  // namespace plat
