// Private profile (INI) files with the semantics the system was written
// against:
// - section and key names compare without regard to (ASCII) case; names and
//   values are trimmed of blanks, the names every call asks for too, so what
//   is written under a padded name reads and deletes under it; a value in
//   matching single or double quotes reads without them;
// - lines starting with ';' are comments: never keys, but kept in whole-section
//   reads; the first of several equal sections or keys is the one read;
// - reads that fill a caller's buffer truncate and count as the platform did;
// - a bare file name ("vqdc.ini") lies in WindowsDir(); a name with a '/' is
//   used as given;
// - the file is read afresh at every call (no cache); every change takes an
//   exclusive lock shared by all processes and replaces the file atomically;
//   lines that a change does not touch keep their bytes and line endings.
// Missing files, sections and keys read as the default; writes answer false
// when the file cannot be written, and refuse names or values that would
// break the file's line structure (line breaks, '=' in a key, ']' in a
// section name).
#pragma once

#include <string>
#include <vector>

namespace plat {

// Where a profile file lies ("" for an unusable name).
std::string ProfilePath(const std::string& file);

// --- Buffer forms ----------------------------------------------------------

// Value of `key` in `section`, else `def` (null: empty; its trailing blanks
// are dropped), copied into out[size] with a terminating NUL and cut to
// size - 1 characters. Answers the characters copied without the NUL.
// A null `key` lists the section's key names, a null `section` the file's
// section names, as NUL-separated strings ending in a second NUL; when they
// do not fit, the list is cut and ends in two NULs and the answer is
// size - 2. size 0 answers 0 and writes nothing.
unsigned ProfileGetString(const char* section, const char* key, const char* def, char* out,
                          unsigned size, const std::string& file);

// Integer value: leading blanks, an optional sign, decimal digits up to the
// first other character (none: 0), wrapping modulo 2^32, so "-1" reads as
// 0xFFFFFFFF. A missing key, or one with an empty value, gives `def`.
unsigned ProfileGetInt(const char* section, const char* key, int def, const std::string& file);

// The lines of `section` (blank lines left out, comments kept, key lines as
// key=value), NUL-separated with a second NUL at the end, cut like the key
// list above. Answers the characters copied without the last NUL.
unsigned ProfileGetSection(const char* section, char* out, unsigned size, const std::string& file);

// Sets `key` in `section` to `value`, adding the section (at the end of the
// file) or the key (after the section's last line) when missing. A null
// `value` deletes the key; a null `key` deletes the whole section with its
// comments. A null `section` only flushes (nothing to do) and answers true.
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const std::string& file);

// Replaces the content of `section` with `lines`, a NUL-separated list that
// ends in a second NUL; null deletes the section.
bool ProfileWriteSection(const char* section, const char* lines, const std::string& file);

// --- String forms ----------------------------------------------------------

// As ProfileGetString with a buffer of `size` characters (so the result is
// cut to size - 1).
std::string ProfileString(const std::string& section, const std::string& key,
                          const std::string& def, const std::string& file, unsigned size = 256);
std::vector<std::string> ProfileSectionLines(const std::string& section, const std::string& file);
std::vector<std::string> ProfileKeys(const std::string& section, const std::string& file);
std::vector<std::string> ProfileSections(const std::string& file);

bool ProfileWriteValue(const std::string& section, const std::string& key,
                       const std::string& value, const std::string& file);
bool ProfileDeleteKey(const std::string& section, const std::string& key, const std::string& file);
bool ProfileDeleteSection(const std::string& section, const std::string& file);
bool ProfileWriteSectionLines(const std::string& section, const std::vector<std::string>& lines,
                              const std::string& file);

// The integer reading of a value text, as ProfileGetInt does it.
unsigned ProfileParseInt(const std::string& text);

}  // namespace plat
