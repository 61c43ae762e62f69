/*
 * Expands a file specification into an ordered list of files with their stat facts. The
 * specification is split into items, items into brace alternatives, and each alternative is either
 * looked up as written or walked segment by segment from the folder named before its first
 * wildcard. The walk reads folders through a cache shared by one expansion, which pool threads
 * fill ahead of it. Results are sorted within one alternative, joined in the order written, and
 * freed of repeats by device and inode. The derived-file endings are process-wide and must be
 * registered before the expansions that should leave them out.
 */
#include "core/files/file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/files/braces.h"
#include "core/files/file_facts.h"
#include "core/files/ignore_tree.h"
#include "core/text/text_encoding.h"
#include "runtime/ascii.h"
#include "runtime/file_checks.h"
#include "runtime/number_format.h"
#include "runtime/strings.h"

namespace tarnik::core {
namespace {

// ---- derived-file suffixes -------------------------------------------------

using SuffixList = std::vector<std::string>;

// Serialises writers of the suffix list only; readers go through the atomic pointer and never take
// it.
std::mutex& SuffixLock() {
  static std::mutex lock;
  return lock;
}

// The stored list is never changed, only replaced by a longer copy. A reader's shared pointer
// keeps its snapshot alive while a writer swaps in the next one.
std::atomic<std::shared_ptr<const SuffixList>>& Suffixes() {
  static std::atomic<std::shared_ptr<const SuffixList>> suffixes{std::make_shared<const SuffixList>()};
  return suffixes;
}

// ---- names -----------------------------------------------------------------

// Simple case folding for the scripts that have case, enough to compare
// file names the way a case-insensitive file-name match does.
char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // In these blocks the small letter lies 32 above the capital: U+00C9 becomes U+00E9. U+00D7 is
  // the multiplication sign and U+03A2 is unassigned, so both are left alone.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // Capitals are even here and the small letter follows, so setting the low bit folds both to one
  // value: U+0100 and U+0101 give U+0101.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  // Here the capitals are odd instead: U+0139 becomes U+013A, while U+013A stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  // The small form of this letter lies back in Latin-1, outside the pairs around it.
  if (c == 0x178) return 0xFF;
  return c;
}

void ToCodePoints(std::string_view s, std::u32string& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    int len = utf8::DecodeOne(s, i, cp);
    if (len <= 0) {
      // For example byte 0xFF becomes U+DCFF, a surrogate value, so two names with different
      // broken bytes do not match each other.
      cp = 0xDC00 + static_cast<unsigned char>(s[i]);  // keep a stray byte distinct
      len = 1;
    }
    out.push_back(FoldCase(cp));
    i += static_cast<size_t>(len);
  }
}

// Matches greedily and remembers only the last star. On a mismatch that star takes one more
// character and matching resumes behind it. For "*b" and "abb", the star first takes "a", the "b"
// matches but a character is left over, so the star takes "ab" and the last "b" completes the
// match. Going back to an earlier star could gain nothing, since the last one can absorb whatever
// the earlier would have.
bool MatchFolded(std::u32string_view p, std::u32string_view n) {
  size_t pi = 0, ni = 0, star_p = std::u32string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      star_p = ++pi;
      star_n = ni;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star_p != std::u32string_view::npos) {
      pi = star_p;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Stars left at the end match nothing, so "a*" accepts "a"; any other remaining pattern
  // character means the name was too short.
  return pi == p.size();
}

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// ---- paths -----------------------------------------------------------------

std::string CurrentFolder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

// Works on the text alone and never asks the disk, so ".." removes the segment before it even if
// that is a link. "../logs" with base "/w/base" gives "/w/logs"; an absolute path ignores the
// base. The result has no trailing slash except for the root itself, which the prefix test in
// ExpandOne depends on.
std::string FullPath(std::string_view path, const std::string& base) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) p = std::filesystem::path(base) / p;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The file at path as named by the user: absolute, or below the base.
bool FileExistsAt(const std::string& p, const std::string& base) {
  return IsFile(!p.empty() && p[0] == '/' ? p : JoinPath(base, p));
}

// ---- folder listings -------------------------------------------------------

// The identity of a file: device and inode, so that two names of one file
// count once while two files whose names differ only in case, on a
// case-sensitive file system, both count. A file that cannot be examined
// is known by its path alone.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string path;  // only when there is no inode
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  size_t operator()(const FileId& id) const {
    // A path is present only when there is no inode, so this choice agrees with equality: equal
    // identities take the same branch and hash alike.
    if (!id.path.empty()) return std::hash<std::string>{}(id.path);
    return std::hash<uint64_t>{}(id.ino * 0x9E3779B97F4A7C15ull ^ id.dev);
  }
};

// stat follows links, so a link and its target get the same identity. When it fails, the non-empty
// path keeps two such files from both being taken for device 0, inode 0.
FileId IdentityOf(const std::string& full) {
  struct stat st;
  if (::stat(full.c_str(), &st) == 0) return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}};
  return {0, 0, "path:" + full};
}

struct NamedPath {
  std::string name;
  std::string full;
  uint64_t dev = 0;
  uint64_t ino = 0;
  // What the listing's look at a regular file saw; absent for folders and links.
  std::optional<FileFacts> facts;
};

struct Listing {
  uint64_t dev = 0;
  std::vector<NamedPath> files;
  std::vector<NamedPath> directories;
  std::vector<NamedPath> links;
  bool has_ignore_file = false;
  bool children_prefetched = false;
};

// An entry of a folder as it is enumerated, with what its own look found.
struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  bool vanished = false;
  mode_t mode = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  FileFacts facts;
};

// Folders with more entries than this have them looked at by several threads:
// a log folder of thousands of rotated files spends its listing in these calls.
constexpr size_t kLooksPerTask = 256;

// One folder's entries without names starting with ".". Links are listed
// apart and never followed. Only regular files count as files: a pipe or a
// device matched by a wildcard would block or never end when read.
Listing ReadNow(const std::string& folder) {
  Listing listing;
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened lists as empty, so a pattern below it simply matches nothing.
  if (dir == nullptr) return listing;
  int fd = ::dirfd(dir);
  struct stat folder_stat;
  // Folders and links whose type the enumeration already gave are not looked at one by one and
  // take this device; it stays 0 if the call fails.
  if (::fstat(fd, &folder_stat) == 0) listing.dev = static_cast<uint64_t>(folder_stat.st_dev);
  std::vector<Entry> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // This also drops "." and "..", without which a "**" walk would never end. Rule files are
    // noted before they are dropped, because ListingOf stops its eager descent on them.
    if (FileSet::IsDotName(name)) {
      if (FileSet::IsIgnoreFileName(name)) listing.has_ignore_file = true;
      continue;
    }
    Entry& e = entries.emplace_back();
    // The name is copied because the next readdir may overwrite the entry it points into.
    e.name = name;
    e.type = entry->d_type;
    e.ino = static_cast<uint64_t>(entry->d_ino);
  }
  // The identity comes from the file itself: on some file systems
  // (overlays) the listing's inode numbers differ from what stat gives.
  auto look = [&](Entry& e) {
    // Known folders and links are spared a system call. Some file systems report no type, so those
    // entries need the look as well, and not following links lets a link show itself as one.
    if (e.type == DT_UNKNOWN || e.type == DT_REG) {
      struct stat st;
      e.vanished = ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
      if (e.vanished) return;
      e.mode = st.st_mode;
      e.dev = static_cast<uint64_t>(st.st_dev);
      e.ino = static_cast<uint64_t>(st.st_ino);
      e.facts = FileFacts::Of(st);
    }
  };
  if (entries.size() > kLooksPerTask) {
    // Isolated: while it waits for its chunks, this thread must not take up
    // another listing's task, which might be this very folder's (a thread
    // inside its once-only creation would then wait for itself).
    tbb::this_task_arena::isolate([&] {
      // Each index belongs to one chunk and the vector no longer grows, so the threads write their
      // entries without a lock.
      tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), kLooksPerTask),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) look(entries[i]);
                        });
    });
  } else {
    for (Entry& e : entries) look(e);
  }
  ::closedir(dir);
  // From here on only memory is read. The folder had to stay open until now, because the looks
  // resolve names against its descriptor.
  for (Entry& e : entries) {
    unsigned char type = e.type;
    uint64_t dev = listing.dev, ino = e.ino;
    std::optional<FileFacts> facts;
    if (type == DT_UNKNOWN || type == DT_REG) {
      // The entry went away between enumeration and look, or could not be examined; it is left out
      // without a message.
      if (e.vanished) continue;
      // Pipes, sockets and devices end up as DT_UNKNOWN and fall through the switch below into no
      // list.
      type = S_ISLNK(e.mode) ? DT_LNK : S_ISDIR(e.mode) ? DT_DIR : S_ISREG(e.mode) ? DT_REG : DT_UNKNOWN;
      dev = e.dev;
      ino = e.ino;
      // A regular file is not a link, so what lstat saw is the file itself.
      if (type == DT_REG) facts = e.facts;
    }
    // Must be built before the next line moves the name away.
    std::string full = JoinPath(folder, e.name);
    NamedPath named{std::move(e.name), std::move(full), dev, ino, facts};
    switch (type) {
      case DT_LNK: listing.links.push_back(std::move(named)); break;
      case DT_DIR: listing.directories.push_back(std::move(named)); break;
      case DT_REG: listing.files.push_back(std::move(named)); break;
      default: break;
    }
  }
  return listing;
}

// What one expansion shares between its items. The walking thread alone touches the three sets, so
// they have no lock; pool tasks reach only the listings, whose map the mutex guards.
class WalkState {
 public:
  explicit WalkState(IgnoreTree& tree) : tree_(tree) {}
  // Pool tasks hold a pointer to this object, so it may not go before they end. The flag lets
  // those not yet started return without reading a folder, and the wait covers the rest; it also
  // matters when an expansion leaves by an exception.
  ~WalkState() {
    closing_.store(true, std::memory_order_relaxed);
    tasks_.wait();
  }

  IgnoreTree& Tree() { return tree_; }
  // Sets of full paths rather than counters, so that a file or folder met by several items or by
  // several routes through "**" is counted once.
  std::unordered_set<std::string> excluded_files;
  std::unordered_set<std::string> excluded_folders;
  std::unordered_set<std::string> skipped_links;

  // The listing of folder, read once: by the first thread that needs it,
  // other threads wait for it. The prefetch-children value of the first
  // request is the one that counts.
  const Listing& ListingOf(const std::string& folder, bool prefetch_children) {
    // SlotOf gives up the map's lock before the folder is read, so a slow folder holds up only the
    // threads that want that same folder.
    Slot& slot = SlotOf(folder, prefetch_children).first;
    std::call_once(slot.once, [&] {
      slot.listing = ReadNow(folder);
      // The eager descent stops at folders with rule files, whose
      // subfolders the walk may not enter.
      if (slot.prefetch_children && !slot.listing.has_ignore_file) {
        slot.listing.children_prefetched = true;
        // Passing true on makes each subfolder do the same for its own, so the whole tree is read
        // ahead until a folder with a rule file is reached.
        for (const NamedPath& d : slot.listing.directories) Prefetch(d.full, true);
      }
    });
    return slot.listing;
  }

  // Reads a folder's listing ahead on the thread pool.
  void Prefetch(const std::string& folder, bool prefetch_children) {
    auto [slot, created] = SlotOf(folder, prefetch_children);
    // An existing slot has already been read, is being read, or has a task or caller about to read
    // it, so a second task would be wasted.
    if (!created) return;
    tasks_.run([this, folder] {
      // The false has no effect here: the slot was created above with its own prefetch value, and
      // ListingOf goes by that one.
      if (!closing_.load(std::memory_order_relaxed)) ListingOf(folder, false);
    });
  }

 private:
  struct Slot {
    std::once_flag once;
    bool prefetch_children = false;
    Listing listing;
  };

  std::pair<Slot&, bool> SlotOf(const std::string& folder, bool prefetch_children) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new entry holds a null pointer until the next lines fill it, still under the lock, so no
    // other thread sees it empty. The slot sits on the heap and is never removed, which keeps
    // returned references valid as the map grows.
    auto [it, created] = slots_.try_emplace(folder);
    if (created) {
      it->second = std::make_unique<Slot>();
      it->second->prefetch_children = prefetch_children;
    }
    return {*it->second, created};
  }

  IgnoreTree& tree_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;
  std::atomic<bool> closing_{false};
  tbb::task_group tasks_;
};

// A name pattern folded once, matched against many names.
class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern) { ToCodePoints(pattern, folded_); }
  bool Matches(std::string_view name) const {
    // One buffer per thread is reused from name to name, which saves an allocation for each entry
    // of a large folder.
    thread_local std::u32string buffer;
    ToCodePoints(name, buffer);
    return MatchFolded(folded_, buffer);
  }

 private:
  std::u32string folded_;
};

// Returns the subfolders that match and may be entered. Ignored ones are recorded for the notice
// and never listed, so what lies inside them is not counted.
std::vector<std::string> Directories(const std::string& folder, std::string_view pattern, WalkState& state) {
  std::vector<std::string> out;
  const Listing& listing = state.ListingOf(folder, false);
  NamePattern match(pattern);
  for (const NamedPath& d : listing.directories) {
    if (!match.Matches(d.name)) continue;
    if (state.Tree().IsIgnored(d.full, true, folder)) {
      state.excluded_folders.insert(d.full);
      continue;
    }
    out.push_back(d.full);
    // The caller will descend into these one after another; reading them ahead lets later ones be
    // ready while the first is walked.
    state.Prefetch(d.full, false);
  }
  return out;
}

struct WalkFound {
  FileId id;
  std::optional<FileFacts> facts;
};
// Files found by a walk, by full path: "**" can reach one folder twice.
using WalkResults = std::unordered_map<std::string, WalkFound>;

void Files(const std::string& folder, std::string_view pattern, WalkState& state, WalkResults& results) {
  const Listing& listing = state.ListingOf(folder, false);
  NamePattern match(pattern);
  for (const NamedPath& link : listing.links) {
    // Links are recorded by name alone, without asking the ignore rules and whether they lead to a
    // file or a folder.
    if (match.Matches(link.name)) state.skipped_links.insert(link.full);
  }
  for (const NamedPath& f : listing.files) {
    if (!match.Matches(f.name)) continue;
    if (state.Tree().IsIgnored(f.full, false, folder)) {
      state.excluded_files.insert(f.full);
    } else {
      // A second visit by another route keeps the first entry.
      results.try_emplace(f.full, WalkFound{FileId{f.dev, f.ino, {}}, f.facts});
    }
  }
}

void Walk(const std::string& folder, const std::vector<std::string>& segments, size_t i,
          WalkResults& results, WalkState& state) {
  const std::string& seg = segments[i];
  bool last = i + 1 == segments.size();
  if (seg == "**") {
    if (last) {
      Files(folder, "*", state, results);
    } else {
      // "**" may stand for no folder at all, so the next segment is tried right here; the loop
      // below keeps i unchanged to cover the deeper levels.
      Walk(folder, segments, i + 1, results, state);
    }
    for (const std::string& sub : Directories(folder, "*", state)) Walk(sub, segments, i, results, state);
  } else if (last) {
    Files(folder, seg, state, results);
  } else {
    for (const std::string& sub : Directories(folder, seg, state)) Walk(sub, segments, i + 1, results, state);
  }
}

struct FoundFile {
  FileId id;
  std::string display;
  std::optional<FileFacts> facts;
};
using Found = std::vector<FoundFile>;

// Expands one alternative without braces to expand. Without a wildcard it is one stat, and neither
// ignore rules nor derived endings apply; with one, it is a walk whose results are filtered and
// sorted.
Found ExpandOne(std::string_view alternative, const std::string& base, WalkState& state) {
  std::string p = Slashes(alternative);
  if (!FileSet::HasWildcard(p)) {
    // The name as the kernel resolves it: what later steps open and stat.
    const std::string named = !p.empty() && p[0] == '/' ? p : JoinPath(base, p);
    struct stat st;
    // stat follows links, so a link to a file is accepted when named. A folder counts as no match,
    // which is why an item "." is reported missing.
    if (::stat(named.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
    // The identity is that of the lexically normal path, which differs from
    // the named one only where ".." follows a linked folder.
    const std::string full = FullPath(p, base);
    FileId id = full == named ? FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), {}}
                              : IdentityOf(full);
    return {{std::move(id), p, FileFacts::Of(st)}};
  }
  std::string root = base;
  std::string_view rest = p;
  if (!rest.empty() && rest[0] == '/') {
    root = "/";
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  }
  std::vector<std::string> segments;
  size_t s = 0;
  while (s <= rest.size()) {
    size_t e = rest.find('/', s);
    if (e == std::string_view::npos) e = rest.size();
    if (e > s) segments.emplace_back(rest.substr(s, e - s));
    s = e + 1;
  }
  if (segments.empty()) return {};
  size_t i = 0;
  while (i + 1 < segments.size() && !FileSet::HasWildcard(segments[i])) root = JoinPath(root, segments[i++]);
  std::string full = FullPath(root, base);
  if (!IsFolder(full)) return {};

  // Reading the whole tree ahead pays only when "**" will visit all of it; where rules may shut
  // folders out, just the first folder is read ahead.
  bool prefetch_children = segments[i] == "**" && !state.Tree().MayIgnoreBelow(full);
  state.Prefetch(full, prefetch_children);
  WalkResults results;
  Walk(full, segments, i, results, state);

  std::string base_full = FullPath(base, base);
  // The closing slash keeps "/w/base2" from passing for something below "/w/base"; the root
  // already ends in one.
  std::string prefix = base_full == "/" ? "/" : base_full + "/";
  Found found;
  found.reserve(results.size());
  for (auto& [path, walked] : results) {
    // Only walked files come this far, so a derived file named without a wildcard is still taken.
    if (FileSet::IsDerived(path)) continue;
    found.push_back({std::move(walked.id), path.starts_with(prefix) ? path.substr(prefix.size()) : path, walked.facts});
  }
  // The hash map has no useful order. This one is by bytes, so "B.log" comes before "a.log".
  std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) { return a.display < b.display; });
  return found;
}

// A file whose name really contains the braces wins over their expansion.
std::vector<std::string> Alternatives(const std::string& item, const std::string& base) {
  if (Braces::HasAlternatives(item) && !FileExistsAt(Slashes(item), base)) return Braces::Expand(item);
  return {item};
}

}  // namespace

// ---- FileSet ----------------------------------------------------------------

bool FileSet::HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

std::vector<std::string> FileSet::Split(std::string_view spec) {
  auto is_comma = [](char c) { return c == ','; };
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  // With unbalanced braces no brace has a meaning and they become ordinary characters: "a{b,c"
  // falls into "a{b" and "c".
  if (Braces::Balanced(spec)) {
    if (Braces::HasTopLevel(spec, ',')) return Braces::SplitTopLevel(spec, is_comma);
    return Braces::SplitTopLevel(spec, is_blank);
  }
  bool comma = spec.find(',') != std::string_view::npos;
  std::vector<std::string> items;
  size_t start = 0;
  // Runs one step past the end so that the last item, which no separator follows, is also added.
  for (size_t i = 0; i <= spec.size(); ++i) {
    if (i == spec.size() || (comma ? is_comma(spec[i]) : is_blank(spec[i]))) {
      std::string_view item = Trim(spec.substr(start, i - start));
      if (!item.empty()) items.emplace_back(item);
      start = i + 1;
    }
  }
  return items;
}

bool FileSet::IsMultiple(std::string_view spec) {
  bool comma = spec.find(',') != std::string_view::npos;
  // An existing file without a comma in its name is one file even when the name holds blanks,
  // braces or wildcards. A comma always makes it several.
  if (!comma && !spec.empty() && IsFile(std::string(spec))) return false;
  return Split(spec).size() > 1 || HasWildcard(spec) || comma || Braces::HasAlternatives(spec);
}

void FileSet::ExcludeFromWildcards(const std::vector<std::string>& suffixes) {
  // Held from load to store: two writers starting from the same old list would otherwise lose one
  // another's additions.
  std::lock_guard<std::mutex> lock(SuffixLock());
  std::shared_ptr<const SuffixList> old = Suffixes().load();
  auto merged = std::make_shared<SuffixList>(*old);
  for (const std::string& suffix : suffixes) {
    bool present = std::any_of(merged->begin(), merged->end(),
                               [&](const std::string& s) { return EqualsIgnoreAsciiCase(s, suffix); });
    if (!present) merged->push_back(suffix);
  }
  Suffixes().store(std::move(merged));
}

bool FileSet::IsDerived(std::string_view path) {
  std::shared_ptr<const SuffixList> suffixes = Suffixes().load();
  for (const std::string& suffix : *suffixes) {
    if (path.size() >= suffix.size() && EqualsIgnoreAsciiCase(path.substr(path.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

bool FileSet::MatchesName(std::string_view pattern, std::string_view name) {
  std::u32string p, n;
  ToCodePoints(pattern, p);
  ToCodePoints(name, n);
  return MatchFolded(p, n);
}

FileSet::Result FileSet::Expand(std::string_view spec, const std::string& baseFolder,
                                const IgnoreOptions& ignoreOptions, const UserFolders& folders) {
  // A relative base folder is itself taken from the current folder, so everything after this line
  // works with an absolute one.
  const std::string base = FullPath(baseFolder.empty() ? CurrentFolder() : baseFolder, CurrentFolder());
  Result result;
  // One existing file named as it is: no braces, wildcards or rules.
  if (spec.find(',') == std::string_view::npos && !spec.empty()) {
    const std::string named(spec);
    struct stat st;
    if (::stat((named[0] == '/' ? named : JoinPath(base, named)).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      result.Files.push_back(named);
      result.Facts.push_back(FileFacts::Of(st));
      return result;
    }
  }

  // Made only when the shortcut above did not answer, so a single named file needs no rules at
  // all.
  IgnoreTree tree(ignoreOptions, base, folders);
  WalkState state(tree);
  std::unordered_set<FileId, FileIdHash> seen;
  for (const std::string& item : Split(spec)) {
    // If the two sets have grown by the end of an item that found nothing, ignore rules left
    // something out during its expansion.
    size_t excluded_before = state.excluded_files.size() + state.excluded_folders.size();
    Found found;
    for (const std::string& alternative : Alternatives(item, base)) {
      Found one = ExpandOne(alternative, base, state);
      found.insert(found.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    }
    // Judged before repeats are dropped, so an item whose files were all listed by earlier items
    // is not reported missing.
    if (!found.empty()) {
      result.Files.reserve(result.Files.size() + found.size());
      result.Facts.reserve(result.Facts.size() + found.size());
      for (FoundFile& file : found) {
        // The first spelling of a file wins, across all items. Name and facts are then added
        // together, which keeps Files and Facts matched by index.
        if (!seen.insert(std::move(file.id)).second) continue;
        result.Files.push_back(Slashes(file.display));
        result.Facts.push_back(file.facts);
      }
      continue;
    }
    result.Missing.push_back(item);
    if (state.excluded_files.size() + state.excluded_folders.size() > excluded_before) {
      if (!result.MissingOnlyIgnored) result.MissingOnlyIgnored.emplace();
      result.MissingOnlyIgnored->push_back(item);
    }
  }
  result.ExtraRulesUsed = ignoreOptions.ExtraEnabled && ignoreOptions.ExtraFiles && !ignoreOptions.ExtraFiles->empty();
  result.ExcludedFiles = static_cast<int32_t>(state.excluded_files.size());
  result.ExcludedFolders = static_cast<int32_t>(state.excluded_folders.size());
  result.SkippedLinks = static_cast<int32_t>(state.skipped_links.size());
  return result;
}

// ---- notices ----------------------------------------------------------------

std::string FileSet::Result::HowToIncludeJa() const {
  return ExtraRulesUsed ? "--no-ignore で含めます。--ignore-file で足した規則は --no-ignore-files で止めます"
                        : "--no-ignore で含めます";
}

std::string FileSet::Result::HowToIncludeEn() const {
  return ExtraRulesUsed ? "--no-ignore includes them; rules added with --ignore-file are stopped by --no-ignore-files"
                        : "--no-ignore includes them";
}

std::optional<MessagePair> FileSet::Result::IgnoredNotice(std::string_view prefix) const {
  std::vector<MessagePair> parts;
  // The sum decides, so when only folders were left out the line still opens with a count of 0
  // files.
  if (ExcludedFiles + ExcludedFolders > 0) {
    MessagePair part{"除外 " + FormatN0(ExcludedFiles) + " 本", FormatN0(ExcludedFiles) + " files excluded"};
    if (ExcludedFolders > 0) {
      part.ja += "・フォルダー " + FormatN0(ExcludedFolders) + " 個（中は見ていません）";
      part.en += " and " + FormatN0(ExcludedFolders) + " folders not entered";
    }
    part.ja += "（.gitignore ほか。" + HowToIncludeJa() + "）";
    part.en += " (.gitignore and others; " + HowToIncludeEn() + ")";
    parts.push_back(std::move(part));
  }
  if (SkippedLinks > 0) {
    parts.push_back({"シンボリックリンク " + FormatN0(SkippedLinks) + " 本は対象にしません（名前で書けば探します）",
                     FormatN0(SkippedLinks) + " symbolic links skipped (name a link to search it)"});
  }
  if (parts.empty()) return std::nullopt;
  MessagePair out{std::string(prefix) + ": ", std::string(prefix) + ": "};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out.ja += "／";
      out.en += "; ";
    }
    out.ja += parts[i].ja;
    out.en += parts[i].en;
  }
  return out;
}

MessagePair FileSet::Result::MissingNotice(const std::string& item, std::string_view prefix) const {
  // The item is compared as text, so callers must pass it exactly as it stands in Missing.
  bool only_ignored = MissingOnlyIgnored &&
                      std::find(MissingOnlyIgnored->begin(), MissingOnlyIgnored->end(), item) != MissingOnlyIgnored->end();
  MessagePair out{std::string(prefix) + ": 1件も当たりません: " + item, std::string(prefix) + ": nothing matched: " + item};
  if (only_ignored) {
    out.ja += "（.gitignore などで除外。" + HowToIncludeJa() + "）";
    out.en += " (excluded by .gitignore or the like; " + HowToIncludeEn() + ")";
  }
  return out;
}

}  // namespace tarnik::core
