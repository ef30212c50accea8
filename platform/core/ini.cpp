/*
 * Reads and edits INI files line by line, so that a change leaves the other lines, comments and
 * line endings as they were. A read resolves the file name, parses the whole file into a Profile,
 * asks it one question and drops it; no parsed profile is kept between calls. Writes check and
 * trim their arguments, then go through Modify, which reads, changes and replaces the file under a
 * lock. The pointer-and-buffer forms follow the Windows profile calls, where a null argument
 * selects another operation, and share the parser with the std::string forms.
 */
#include "platform/ini.h"
#include "platform/text.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "platform/filestore.h"
#include "platform/paths.h"

namespace plat {
namespace {

// '\n' is left out because Parse has already split on it; ProfileParseInt, which takes any text,
// tests for it itself.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

enum class Kind { kBlank, kComment, kSection, kKey };

// text and eol together are the exact bytes of the line; kind, name and value are only derived
// from text. Whoever changes text must call Classify again, or lookups go on seeing the old name
// and value.
struct Line {
  std::string text;  // without its line ending
  std::string eol;   // "\n", "\r\n" or "" for a last line without one
  Kind kind = Kind::kBlank;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed (quotes kept)
};

// Only a local copy loses the byte-order mark, so text keeps it and Serialise writes it back. Left
// in place, it would make a first line "[a]" read as a key instead of a header.
void Classify(Line* l, bool first) {
  std::string t = l->text;
  // A UTF-8 byte-order mark is no part of the first line's content.
  if (first && t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  t = Trim(t);
  if (t.empty()) {
    l->kind = Kind::kBlank;
  } else if (t[0] == ';') {
    l->kind = Kind::kComment;
  } else if (t[0] == '[') {
    l->kind = Kind::kSection;
    size_t close = t.find(']');
    // A header without ']' takes the rest of the line as its name, and anything after the first
    // ']' is ignored. For "[ab]" close is 3, so two characters are taken from index 1.
    l->name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  } else {
    l->kind = Kind::kKey;
    size_t eq = t.find('=');
    l->name = Trim(t.substr(0, eq));
    // A line without '=' is still a key: its whole text is the name and its value is empty.
    l->value = eq == std::string::npos ? std::string() : Trim(t.substr(eq + 1));
  }
}

class Profile {
 public:
  void Parse(const std::string& data) {
    lines_.clear();
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      Line l;
      if (nl == std::string::npos) {
        l.text = data.substr(pos);
        pos = data.size();
      } else {
        size_t end = nl;
        // Only the '\r' next to the '\n' belongs to the ending: "a\r\n" gives text "a" and eol
        // "\r\n". The test against pos keeps an empty line from looking back into the line before
        // it.
        if (end > pos && data[end - 1] == '\r') --end;
        l.text = data.substr(pos, end - pos);
        l.eol = data.substr(end, nl + 1 - end);
        pos = nl + 1;
      }
      // Must run before the push, since an empty lines_ is what marks the first line.
      Classify(&l, lines_.empty());
      lines_.push_back(std::move(l));
    }
  }

  std::string Serialise() const {
    std::string out;
    for (const Line& l : lines_) out += l.text + l.eol;
    return out;
  }

  // Header index of the first section named `name`, or -1. Asked names are
  // trimmed as the file's names are, so a name matches however it was
  // padded when written or read.
  long FindSection(const std::string& name, size_t from = 0) const {
    const std::string asked = Trim(name);
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].kind == Kind::kSection && EqualsNoCase(lines_[i].name, asked)) return long(i);
    return -1;
  }

  // The caller trims the key once before its loop; an untrimmed one would never match, as stored
  // names are trimmed.
  static bool IsKey(const Line& l, const std::string& trimmedKey) {
    return l.kind == Kind::kKey && EqualsNoCase(l.name, trimmedKey);
  }

  // One past the last line of the section whose header is at `header`.
  size_t SectionEnd(size_t header) const {
    size_t i = header + 1;
    while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
    return i;
  }

  // Looks only in the first section of that name and returns the first match, so later duplicates
  // are hidden. Keys above the first header belong to no section and are never found. The pointer
  // is good only until lines_ changes.
  const Line* FindKey(const std::string& section, const std::string& key) const {
    long h = FindSection(section);
    if (h < 0) return nullptr;
    const std::string k = Trim(key);
    for (size_t i = size_t(h) + 1, e = SectionEnd(size_t(h)); i < e; ++i)
      if (IsKey(lines_[i], k)) return &lines_[i];
    return nullptr;
  }

  std::vector<std::string> Sections() const {
    std::vector<std::string> out;
    for (const Line& l : lines_)
      if (l.kind == Kind::kSection && !Contains(out, l.name)) out.push_back(l.name);
    return out;
  }

  std::vector<std::string> Keys(const std::string& section) const {
    std::vector<std::string> out;
    long h = FindSection(section);
    if (h < 0) return out;
    for (size_t i = size_t(h) + 1, e = SectionEnd(size_t(h)); i < e; ++i)
      if (lines_[i].kind == Kind::kKey && !Contains(out, lines_[i].name))
        out.push_back(lines_[i].name);
    return out;
  }

  // Gives the lines in a normal form: "k = 1" comes out as "k=1", a key without '=' as its bare
  // name, comments trimmed and blank lines dropped. Quotes and duplicate keys stay.
  std::vector<std::string> SectionLines(const std::string& section) const {
    std::vector<std::string> out;
    long h = FindSection(section);
    if (h < 0) return out;
    for (size_t i = size_t(h) + 1, e = SectionEnd(size_t(h)); i < e; ++i) {
      const Line& l = lines_[i];
      if (l.kind == Kind::kKey)
        out.push_back(l.text.find('=') == std::string::npos ? l.name : l.name + "=" + l.value);
      else if (l.kind == Kind::kComment)
        out.push_back(Trim(l.text));
    }
    return out;
  }

  // Changes; each answers whether the content changed.
  bool SetValue(const std::string& section, const std::string& key, const std::string& value) {
    long h = FindSection(section);
    if (h < 0) {
      // Without this, a file whose last line has no ending would get the new header glued onto
      // that line.
      EndLastLine();
      Append(lines_.size(), "[" + section + "]");
      Append(lines_.size(), key + "=" + value);
      return true;
    }
    size_t e = SectionEnd(size_t(h));
    const std::string k = Trim(key);
    for (size_t i = size_t(h) + 1; i < e; ++i) {
      Line& l = lines_[i];
      if (IsKey(l, k)) {
        // Keeps the name as the file spells it but drops blanks around '=', so setting "1" over "k
        // = 1" still counts as a change. No first-line case is needed below, because a key in a
        // section always has a header above it.
        std::string text = l.name + "=" + value;
        if (text == l.text) return false;
        l.text = text;
        Classify(&l, false);
        return true;
      }
    }
    // The new key goes after the last line that is not blank, so blank lines that part this
    // section from the next stay below it. With the header at 0, a key at 1, a blank at 2 and the
    // next header at 3, it is inserted at 2.
    size_t at = size_t(h) + 1;
    for (size_t i = size_t(h) + 1; i < e; ++i)
      if (lines_[i].kind != Kind::kBlank) at = i + 1;
    if (at == lines_.size()) EndLastLine();
    Append(at, key + "=" + value);
    return true;
  }

  // Removes every duplicate in the section, as a remaining one would otherwise become the value.
  // After an erase the next line has moved to i, so i stays and the end shrinks instead.
  bool DeleteKey(const std::string& section, const std::string& key) {
    long h = FindSection(section);
    if (h < 0) return false;
    bool changed = false;
    size_t e = SectionEnd(size_t(h));
    const std::string k = Trim(key);
    for (size_t i = size_t(h) + 1; i < e;) {
      if (IsKey(lines_[i], k)) {
        lines_.erase(lines_.begin() + long(i));
        --e;
        changed = true;
      } else {
        ++i;
      }
    }
    return changed;
  }

  // Removes every section of that name; answers the index where the first
  // one stood, or -1.
  long DeleteSection(const std::string& section) {
    long first = -1;
    // The search resumes at h because the erase has moved the following section's header, if there
    // is one, to that index.
    for (long h = FindSection(section); h >= 0; h = FindSection(section, size_t(h))) {
      size_t e = SectionEnd(size_t(h));
      lines_.erase(lines_.begin() + h, lines_.begin() + long(e));
      if (first < 0) first = h;
    }
    return first;
  }

  void ReplaceSection(const std::string& section, const std::vector<std::string>& body) {
    long h = FindSection(section);
    // The old header text is copied before the deletion, which keeps its spelling, any text after
    // ']' and a byte-order mark on the first line.
    std::string header = h >= 0 ? lines_[size_t(h)].text : "[" + section + "]";
    long at = DeleteSection(section);
    size_t pos = at >= 0 ? size_t(at) : lines_.size();
    if (pos == lines_.size()) EndLastLine();
    Append(pos++, header);
    for (const std::string& b : body) Append(pos++, b);
  }

 private:
  static bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& x : v)
      if (EqualsNoCase(x, s)) return true;
    return false;
  }

  // The file's own line ending for new lines; "\n" for a new file.
  std::string Eol() const {
    for (const Line& l : lines_)
      if (!l.eol.empty()) return l.eol;
    return "\n";
  }

  void EndLastLine() {
    if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = Eol();
  }

  void Append(size_t at, const std::string& text) {
    Line l;
    l.text = text;
    l.eol = Eol();
    Classify(&l, at == 0);
    lines_.insert(lines_.begin() + long(at), std::move(l));
  }

  std::vector<Line> lines_;
};

// Line breaks (and NULs, which end a value in the buffer forms) would let a
// value or name spill into lines of its own.
bool HasLineBreak(const std::string& s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

// The parser ends a section name at the first ']', so a name holding one could not be read back.
bool ValidSection(const std::string& s) { return !HasLineBreak(s) && s.find(']') == std::string::npos; }

// A key starting with ';' or '[' would be read back as a comment or a header, and one holding '='
// would be cut there.
bool ValidKey(const std::string& k) {
  std::string t = Trim(k);
  return !t.empty() && !HasLineBreak(k) && k.find('=') == std::string::npos && t[0] != ';' &&
         t[0] != '[';
}

// Comments, blank lines and bare names may pass, but a line starting with '[' would open another
// section in the middle of the body.
bool ValidLine(const std::string& l) {
  std::string t = Trim(l);
  return !HasLineBreak(l) && (t.empty() || t[0] != '[');
}

// Reads the profile; a file that cannot be read is an empty profile.
Profile Load(const std::string& path) {
  Profile p;
  std::string data;
  if (!path.empty() && ReadWholeFile(path, &data) == ReadResult::kOk) p.Parse(data);
  return p;
}

// The file to replace: the target of a symbolic link rather than the link.
std::string WriteTarget(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
      std::string r = real;
      free(real);
      return r;
    }
  }
  return path;
}

// "/a/b.ini" gives "/a/.b.ini.lock". Without a slash, npos + 1 wraps to 0 and the whole path is
// the file name. Modify passes the resolved target, so writers that come through a link and
// directly share one lock.
std::string LockPath(const std::string& path) {
  size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
}

// Read-modify-write under the lock; `change` answers whether anything
// changed, so an unchanged file is not rewritten.
template <typename F>
bool Modify(const std::string& file, F change) {
  std::string path = ProfilePath(file);
  if (path.empty()) return false;
  path = WriteTarget(path);
  FileLock lock(LockPath(path));
  if (!lock.Locked()) return false;
  std::string data;
  ReadResult r = ReadWholeFile(path, &data);
  // Going on after a failed read would replace the file with a profile that lacks its old content.
  if (r == ReadResult::kError) return false;
  Profile p;
  p.Parse(data);
  // Nothing to change counts as success, so deleting a key or section that is not there answers
  // true.
  if (!change(p)) return true;
  return ReplaceFile(path, p.Serialise(), 0666);
}

// Takes off one matching pair only. The size test keeps a value that is a single quote character
// from counting as its own pair.
std::string StripQuotes(const std::string& v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    return v.substr(1, v.size() - 2);
  return v;
}

// Cuts to size - 1 characters to leave room for the NUL, and answers the length without it.
unsigned CopyOut(const std::string& s, char* out, unsigned size) {
  if (size == 0 || !out) return 0;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(out, s.data(), n);
  out[n] = '\0';
  return unsigned(n);
}

// Each item ends in a NUL and one more ends the list. A list that does not fit is cut to size - 2
// bytes and closed with two NULs: "ab" and "cd" in a buffer of 4 give "ab", two NULs and the
// answer 2.
unsigned CopyList(const std::vector<std::string>& items, char* out, unsigned size) {
  if (size == 0 || !out) return 0;
  std::string all;
  for (const std::string& s : items) {
    all += s;
    all += '\0';
  }
  if (all.size() + 1 <= size) {
    memcpy(out, all.data(), all.size());
    out[all.size()] = '\0';
    if (all.empty() && size > 1) out[1] = '\0';
    return unsigned(all.size());
  }
  if (size < 2) {
    out[0] = '\0';
    return 0;
  }
  memcpy(out, all.data(), size - 2);
  out[size - 2] = '\0';
  out[size - 1] = '\0';
  return size - 2;
}

// Stops at the first empty string, so the input must end in two NULs, and blank lines cannot be
// passed this way.
std::vector<std::string> SplitList(const char* lines) {
  std::vector<std::string> out;
  for (const char* p = lines; *p; p += strlen(p) + 1) out.emplace_back(p);
  return out;
}

}  // namespace

// A bare name lies in WindowsDir(), while one with a slash is used as it is. An empty answer means
// no file: Load then gives an empty profile and Modify fails.
std::string ProfilePath(const std::string& file) {
  if (file.empty() || file == "." || file == "..") return std::string();
  if (file.find('/') != std::string::npos) return file;
  return WindowsDir() + "/" + file;
}

// Stops at the first character that is not a digit, so "12ab" is 12 and "abc" is 0. Overflow wraps
// modulo 2^32, and "-5" comes back as 4294967291, which a caller casts back to int.
unsigned ProfileParseInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10u + uint32_t(text[i] - '0');
  return negative ? 0u - v : v;
}

unsigned ProfileGetString(const char* section, const char* key, const char* def, char* out,
                          unsigned size, const std::string& file) {
  if (size == 0 || !out) return 0;
  Profile p = Load(ProfilePath(file));
  if (!section) return CopyList(p.Sections(), out, size);
  if (!key) return CopyList(p.Keys(section), out, size);
  // A key that exists with an empty value yields the empty string, not the default. The default
  // loses its trailing blanks but keeps its quotes.
  if (const Line* l = p.FindKey(section, key)) return CopyOut(StripQuotes(l->value), out, size);
  std::string d = def ? def : "";
  while (!d.empty() && IsBlank(d.back())) d.pop_back();
  return CopyOut(d, out, size);
}

unsigned ProfileGetInt(const char* section, const char* key, int def, const std::string& file) {
  if (!section || !key) return unsigned(def);
  Profile p = Load(ProfilePath(file));
  const Line* l = p.FindKey(section, key);
  if (!l) return unsigned(def);
  std::string v = StripQuotes(l->value);
  // An empty value falls back to the default, but text without digits parses as 0.
  if (v.empty()) return unsigned(def);
  return ProfileParseInt(v);
}

unsigned ProfileGetSection(const char* section, char* out, unsigned size, const std::string& file) {
  if (size == 0 || !out) return 0;
  if (!section) return CopyList({}, out, size);
  return CopyList(Load(ProfilePath(file)).SectionLines(section), out, size);
}

// Each null widens the operation: no value deletes the key, no key deletes the section, and no
// section does nothing and reports success.
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const std::string& file) {
  if (!section) return true;
  if (!key) return ProfileDeleteSection(section, file);
  if (!value) return ProfileDeleteKey(section, key, file);
  return ProfileWriteValue(section, key, value, file);
}

bool ProfileWriteSection(const char* section, const char* lines, const std::string& file) {
  if (!section) return false;
  // Null deletes the section, while an empty list leaves it with its header alone.
  if (!lines) return ProfileDeleteSection(section, file);
  return ProfileWriteSectionLines(section, SplitList(lines), file);
}

// The arguments are never null here, so an empty key is looked up as a key and does not list the
// section. At most size - 1 characters come back.
std::string ProfileString(const std::string& section, const std::string& key,
                          const std::string& def, const std::string& file, unsigned size) {
  if (size == 0) return std::string();
  std::string buf(size, '\0');
  unsigned n = ProfileGetString(section.c_str(), key.c_str(), def.c_str(), &buf[0], size, file);
  buf.resize(n);
  return buf;
}

std::vector<std::string> ProfileSectionLines(const std::string& section, const std::string& file) {
  return Load(ProfilePath(file)).SectionLines(section);
}

std::vector<std::string> ProfileKeys(const std::string& section, const std::string& file) {
  return Load(ProfilePath(file)).Keys(section);
}

std::vector<std::string> ProfileSections(const std::string& file) {
  return Load(ProfilePath(file)).Sections();
}

bool ProfileWriteValue(const std::string& section, const std::string& key,
                       const std::string& value, const std::string& file) {
  // Checked before trimming, since Trim would hide a '\r' at either end. The value is written
  // untrimmed but read back trimmed, so outer blanks survive only inside quotes.
  if (!ValidSection(section) || !ValidKey(key) || HasLineBreak(value)) return false;
  std::string k = Trim(key), s = Trim(section);
  return Modify(file, [&](Profile& p) { return p.SetValue(s, k, value); });
}

bool ProfileDeleteKey(const std::string& section, const std::string& key, const std::string& file) {
  std::string k = Trim(key), s = Trim(section);
  return Modify(file, [&](Profile& p) { return p.DeleteKey(s, k); });
}

bool ProfileDeleteSection(const std::string& section, const std::string& file) {
  std::string s = Trim(section);
  return Modify(file, [&](Profile& p) { return p.DeleteSection(s) >= 0; });
}

bool ProfileWriteSectionLines(const std::string& section, const std::vector<std::string>& lines,
                              const std::string& file) {
  if (!ValidSection(section)) return false;
  // All lines are checked before the file is touched, so one bad line leaves the old section
  // whole.
  for (const std::string& l : lines)
    if (!ValidLine(l)) return false;
  std::string s = Trim(section);
  return Modify(file, [&](Profile& p) {
    p.ReplaceSection(s, lines);
    return true;
  });
}

}  // namespace plat
