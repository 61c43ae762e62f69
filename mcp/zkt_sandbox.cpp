/*
 * Resolves paths to real ones without looking at names outside the allowed folders, and opens the
 * results without following links. Resolve cleans the caller's path as text, lets a Walk follow it
 * component by component, and then tests the outcome against the folders once more. The open and
 * stat functions take such a real path and descend to it again, one folder handle at a time,
 * through OpenParent. The only state shared between calls is the lookup observer used by tests.
 */
#include "mcp/zkt_sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/ascii.h"
#include "runtime/errors.h"
#include "runtime/strings.h"

namespace tarnik::qor::mcp {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Lets Observe return without taking the mutex while no observer is set.
std::atomic<bool> g_observed{false};
std::mutex g_observer_lock;
std::function<void(const std::string&)> g_observer;

void Observe(const std::string& path) {
  if (!g_observed.load(std::memory_order_acquire)) return;
  // The observer runs with this mutex held, so it must not resolve paths or replace the observer
  // itself: the mutex is not recursive.
  std::lock_guard lock(g_observer_lock);
  if (g_observer) g_observer(path);
}

// Drops empty components but keeps "." and "..": "//a/../b/" gives "a", "..", "b".
std::vector<std::string> SplitParts(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The parent of "/a" and of "/" is "/", so ".." can never climb above the root.
std::string Parent(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return "/";
  return path.substr(0, cut);
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target short without saying so. Only a result smaller than the buffer
    // is known to be whole; a full buffer is doubled and read again, up to 1 MiB.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    if (buffer.size() >= 1 << 20) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

enum class Listing { Failed, Exact, Other, Nothing };

// How the folder stores a name: the name itself, another spelling of it in
// letter case (on case-insensitive file systems), or nothing listed.
Listing StoredName(const std::string& folder, const std::string& part, std::string& stored) {
  Observe(folder);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  // A folder one may pass through but not read (mode 0711): the kernel has
  // just found the name under this spelling, and without a listing there is
  // no other spelling to learn.
  if (!dir) return errno == EACCES ? Listing::Exact : Listing::Failed;
  bool any = false;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells the two
    // apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Listing::Failed;
      break;
    }
    std::string_view name(entry->d_name);
    if (!EqualsIgnoreAsciiCase(name, part)) continue;
    // An exact match ends the search even after another spelling was seen, so on a case-sensitive
    // system "app.log" is never swapped for a neighbouring "App.log".
    if (name == part) return Listing::Exact;
    if (!any) stored.assign(name);
    any = true;
  }
  return any ? Listing::Other : Listing::Nothing;
}

// One resolution: the folders it may look into (none: anywhere) and the
// links it may still follow.
class Walk {
 public:
  // Keeps only the pointer, so the list must outlive the walk.
  explicit Walk(const std::vector<std::string>* roots) : roots_(roots) {}

  // Resolves `parts` from the real folder `current`.
  std::optional<std::string> From(std::string current, const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string& part = parts[i];
      if (part == ".") continue;
      if (part == "..") {
        // What was resolved so far is real: its parent needs no look.
        current = Parent(current);
        continue;
      }
      std::string candidate = JoinPath(current, part);
      // With root /srv/data, "/srv" and "/srv/data" are accepted purely by comparing text, and the
      // first disk lookup is for an entry inside /srv/data. "/etc" is refused without a lookup.
      if (!MayLookInto(current)) {
        // The way down to an allowed folder is spelled by the folder's own
        // real path; any other name out here is never looked up.
        if (!TowardRoot(candidate)) return std::nullopt;
        current = std::move(candidate);
        continue;
      }
      Observe(candidate);
      struct stat st{};
      if (::lstat(candidate.c_str(), &st) != 0) {
        // Only a missing entry may keep its tail as written. Any other failure, such as a denied
        // permission, leaves the path unresolved.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        // Nothing there: the rest stays as written. A ".." below a missing
        // entry can never be walked, so such a path names nothing.
        for (size_t k = i + 1; k < parts.size(); ++k) {
          if (parts[k] == ".") continue;
          if (parts[k] == "..") return std::nullopt;
          candidate = JoinPath(candidate, parts[k]);
        }
        return candidate;
      }
      if (S_ISLNK(st.st_mode)) {
        // The count is shared with the recursive calls, which also bounds their depth: 40 links
        // are followed and the 41st fails.
        if (--links_left_ < 0) return std::nullopt;
        std::optional<std::string> target = ReadLink(candidate);
        if (!target || target->empty()) return std::nullopt;
        // A relative target continues from the folder holding the link. An absolute one starts
        // again at "/" and must find its way down to a root under the same rules.
        std::optional<std::string> real = From((*target)[0] == '/' ? "/" : current, SplitParts(*target));
        if (!real) return std::nullopt;
        current = std::move(*real);
        continue;
      }
      // Names with these characters skip the listing and keep the spelling they were given.
      if (part.find_first_of("*?") != std::string::npos) {
        current = std::move(candidate);
        continue;
      }
      std::string stored;
      switch (StoredName(current, part, stored)) {
        case Listing::Failed:
          return std::nullopt;
        case Listing::Exact:
        case Listing::Nothing:
          // Also taken when lstat found the entry but the listing showed no match; the written
          // spelling then stands.
          current = std::move(candidate);
          break;
        case Listing::Other:
          // Takes the spelling on disk, so that later comparisons by text see one form of the
          // name.
          current = JoinPath(current, stored);
          break;
      }
    }
    return current;
  }

 private:
  bool MayLookInto(const std::string& folder) const {
    if (roots_ == nullptr) return true;
    for (const std::string& root : *roots_) {
      if (ZktSandbox::IsUnder(folder, root)) return true;
    }
    return false;
  }
  // The reverse of the usual test: the root must lie at or below the candidate. Only reached after
  // MayLookInto returned false, which implies that roots_ is not null.
  bool TowardRoot(const std::string& candidate) const {
    for (const std::string& root : *roots_) {
      if (ZktSandbox::IsUnder(root, candidate)) return true;
    }
    return false;
  }

  const std::vector<std::string>* roots_;
  int links_left_ = ZktSandbox::kMaxLinks;
};

// Opens the folder holding a real path's last component without following
// any link on the way; returns 0 or the errno of the failure.
int OpenParent(const std::string& real_path, PosixFile& dir, std::string& last) {
  if (real_path.empty() || real_path[0] != '/') return ENOENT;
  std::vector<std::string> parts = SplitParts(real_path);
  dir = PosixFile::Open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!dir.IsOpen()) return errno;
  if (parts.empty()) {
    // "/" has no last component; "." lets callers open or stat the folder handle itself.
    last = ".";
    return 0;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // A real path holds neither "." nor ".."; one that does was not resolved here.
    if (parts[i] == "." || parts[i] == "..") return ELOOP;
    // Opens relative to the handle just gained and refuses links, so a folder replaced by a link
    // after the path was resolved makes this fail instead of leading elsewhere.
    PosixFile next = PosixFile::OpenAt(dir, parts[i], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!next.IsOpen()) return errno;
    dir = std::move(next);
  }
  last = parts.back();
  if (last == "." || last == "..") return ELOOP;
  return 0;
}

}  // namespace

void ZktSandbox::ObserveLookupsForTesting(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(g_observer_lock);
  g_observer = std::move(observer);
  // Stored after the function is in place; the release pairs with the acquire load in Observe.
  g_observed.store(static_cast<bool>(g_observer), std::memory_order_release);
}

bool ZktSandbox::IsUnder(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root.empty() || path.size() <= root.size() || path.substr(0, root.size()) != root) return false;
  // The character after the prefix must be a slash, so "/srv/data2" is not under "/srv/data". A
  // root of "/" already ends in one.
  return root.back() == '/' || path[root.size()] == '/';
}

std::string ZktSandbox::CurrentFolder() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // Cuts the buffer back to the text before the terminating null.
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    // Only ERANGE means the buffer was too small; other errors would not go away with a larger
    // one.
    if (errno != ERANGE || buffer.size() >= 1 << 20) {
      throw IoError(std::string("cannot find the current folder: ") + std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ZktSandbox::FullPath(const std::string& path, const std::string& base) {
  if (!path.empty() && path[0] == '/') return path;
  return JoinPath(base, path);
}

std::string ZktSandbox::Lexical(std::string_view absolute_path) {
  std::vector<std::string> kept;
  for (std::string& part : SplitParts(absolute_path)) {
    if (part == ".") continue;
    if (part == "..") {
      // "/a/b/../c" becomes "/a/c"; a ".." with nothing left to remove is dropped.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::optional<std::string> ZktSandbox::ResolveWithin(const std::string& path, const std::vector<std::string>& roots) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  Walk walk(&roots);
  return walk.From("/", SplitParts(path));
}

std::optional<std::string> ZktSandbox::RealPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  Walk walk(nullptr);
  return walk.From("/", SplitParts(path));
}

std::optional<std::string> ZktSandbox::RealChild(const std::string& folder, const std::string& name,
                                                 const std::vector<std::string>& roots) {
  // The name must be a single plain component, otherwise joining it could leave the folder that is
  // checked below.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  std::string candidate = JoinPath(folder, name);
  bool inside = false;
  for (const std::string& root : roots) inside = inside || IsUnder(folder, root);
  if (!inside) return std::nullopt;
  Observe(candidate);
  struct stat st{};
  // Anything but a link is returned as joined, including an entry that lstat cannot find.
  if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return candidate;
  return ResolveWithin(candidate, roots);
}

ZktSandbox ZktSandbox::Create(const std::vector<std::string>& folders) {
  std::vector<std::string> real_folders;
  std::string cwd;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    // Looked up only once, and only when a relative folder needs it.
    if (folder[0] != '/' && cwd.empty()) cwd = CurrentFolder();
    std::string full = FullPath(folder, cwd);
    struct stat st{};
    // stat follows links, so a link to a folder is accepted here; its target is what gets stored.
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw ArgumentError("許可フォルダがありません: " + folder);
    }
    std::optional<std::string> real = RealPath(full);
    if (!real) throw ArgumentError("許可フォルダの実際の場所をたどれません: " + folder);
    bool seen = false;
    // Compared after resolution, so two links to the same folder count once.
    for (const std::string& f : real_folders) seen = seen || f == *real;
    if (!seen) real_folders.push_back(std::move(*real));
  }
  return ZktSandbox(std::move(real_folders));
}

std::optional<std::string> ZktSandbox::Resolve(const std::string& path,
                                               const std::optional<std::string>& extra_root) const {
  // System calls stop at a null byte, so they would see a shorter path than the one compared here.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  if (path[0] != '/' && folders_.empty()) return std::nullopt;
  // The caller's "." and ".." are text: no name they pass over is looked at.
  const std::string full = Lexical(path[0] == '/' ? path : FullPath(path, folders_.front()));
  std::vector<std::string> roots = folders_;
  std::optional<std::string> extra;
  if (extra_root && !extra_root->empty()) {
    // A relative extra root is based on the process's current folder, unlike the caller's path,
    // which is based on the first allowed folder.
    extra = Lexical((*extra_root)[0] == '/' ? *extra_root : FullPath(*extra_root, CurrentFolder()));
    roots.push_back(*extra);
  }
  std::optional<std::string> real = ResolveWithin(full, roots);
  if (!real) return std::nullopt;
  // Still needed after ResolveWithin, which accepts the folders on the way to a root: with root
  // /srv/data, the path "/srv" resolves but is refused here.
  for (const std::string& folder : folders_) {
    if (IsUnder(*real, folder)) return real;
  }
  if (extra && IsUnder(*real, *extra)) return real;
  return std::nullopt;
}

std::string ZktSandbox::Refusal(const std::string& path) const {
  std::string folders;
  for (size_t i = 0; i < folders_.size(); ++i) {
    if (i > 0) folders += "・";
    folders += folders_[i];
  }
  return "許可フォルダの外なので使えません: " + path + "。許可フォルダ: " + folders;
}

PosixFile ZktSandbox::OpenRegular(const std::string& real_path) {
  // Always throws; the declared return type only allows `return fail(...)` in the function below.
  auto fail = [&](int error) -> PosixFile {
    std::string message = "cannot open " + real_path + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM) throw AccessDeniedError(message);
    throw IoError(message);
  };
  PosixFile dir;
  std::string last;
  if (int error = OpenParent(real_path, dir, last)) return fail(error);
  if (last == ".") return fail(EISDIR);
  // Without O_NONBLOCK, opening a pipe for reading would wait for a writer. O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  PosixFile file = PosixFile::OpenAt(dir, last, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!file.IsOpen()) return fail(errno);
  struct stat st{};
  // Checks the open handle, not the path, so the type belongs to the very file that is returned.
  if (!file.Stat(st)) return fail(errno);
  if (!S_ISREG(st.st_mode)) throw IoError("not a regular file: " + real_path);
  return file;
}

PosixFile ZktSandbox::OpenFolder(const std::string& real_path) {
  PosixFile dir;
  std::string last;
  if (OpenParent(real_path, dir, last) != 0) return PosixFile();
  return PosixFile::OpenAt(dir, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool ZktSandbox::StatNoFollow(const std::string& real_path, struct stat& st) {
  PosixFile dir;
  std::string last;
  if (int error = OpenParent(real_path, dir, last)) {
    // OpenParent reports its error as a return value; callers of this function expect it in errno.
    errno = error;
    return false;
  }
  return ::fstatat(dir.Fd(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ZktSandbox::IsRegularFile(const std::string& real_path) {
  struct stat st{};
  return StatNoFollow(real_path, st) && S_ISREG(st.st_mode);
}

}  // namespace tarnik::qor::mcp
