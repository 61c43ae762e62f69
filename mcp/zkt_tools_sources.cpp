// zkt_sources: the walk over the allowed folders and the samples, the
// description of one container (members, sizes, line counts, staleness) and
// the paging of long listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_set>

#include "container/container_lock.h"
#include "container/document_access.h"
#include "container/format/sidecar_metadata.h"
#include "opening/merged_source_map.h"
#include "mcp/mcp_cursor.h"
#include "mcp/pinned_file.h"
#include "mcp/zkt_opened.h"
#include "mcp/zkt_tools.h"
#include "runtime/ascii.h"
#include "runtime/number_format.h"
#include "runtime/ticks.h"

namespace tarnik::qor::mcp {
namespace {

// Deleter for the unique_ptr in Names, so the directory stream is closed on each way out of it.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr int64_t kInt32Max = 2147483647;

// ASCII case is ignored, so "A.TNKZ" matches, and so does a file named just ".tnkz". Only the name
// is judged here; whether the content can be read is decided in Describe.
bool IsContainerName(std::string_view name) { return name.size() >= 5 && EndsWithIgnoreAsciiCase(name, ".tnkz"); }

// A container of the current format: the magic and version 5, read from a
// file reached without links.

// The names in an open folder ("." and ".." left out); nothing when it
// cannot be listed.
std::optional<std::vector<std::string>> Names(const PosixFile& folder) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing runs on
  // a duplicate. Collect still needs the folder's own descriptor afterwards for fstatat and for
  // opening sub-folders.
  PosixFile copy = folder.Duplicate();
  if (!copy.IsOpen()) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.Fd()));
  if (!dir) return std::nullopt;
  copy.Release();  // the listing owns it now
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir.get())) {
    // The entry's name buffer may be overwritten by the next readdir, so the name is copied into
    // the vector before the loop goes on.
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Strictly earlier, down to the nanosecond: equal times give false, so a source stamped exactly
// like its container does not count as newer.
bool Earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Works on the text alone: "/a/b.tnkz" gives "/a", "/x" gives "/", and a name without a slash
// gives ".".
std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Newer means something only when Examined is true. The default value {} therefore stands for "not
// looked at", which Describe keeps apart from "looked at and not newer".
struct Staleness {
  bool Examined = false;
  bool Newer = false;
};

// Whether the source file of a record is newer than the container. Sources
// outside the allowed folders (or outside the samples for a sample) are not
// looked at.
Staleness IsNewer(const ZktTools& tools, const SidecarSource& record, const std::string& container_real,
                  const timespec& container_time, bool sample, std::map<std::string, std::optional<std::string>>& cache) {
  std::string name = record.Name;
  size_t bang = name.find('!');
  // What follows the first '!' is dropped, so "/src/a.zip!b/c.txt" is checked as "/src/a.zip". A
  // '!' in first position is kept, as cutting there would leave an empty name.
  if (bang != std::string::npos && bang > 0) name.resize(bang);
  // A NUL inside the name would end the path early in the system calls, and a different file would
  // then be checked.
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  // A relative name is beside the container where it really lies.
  std::string full = ZktSandbox::Lexical(name[0] == '/' ? name : FolderOf(container_real) + "/" + name);
  std::vector<std::string> roots;
  if (!sample) roots = tools.Sandbox().Folders();
  else if (tools.SamplesRoot()) roots.push_back(*tools.SamplesRoot());
  // Asked twice: first on the lexical path, before the file system is touched for this source, and
  // again on the resolved path, because links may lead out of the roots.
  auto inside = [&](const std::string& path) {
    for (const std::string& root : roots) {
      if (ZktSandbox::IsUnder(path, root)) return true;
    }
    return false;
  };
  if (!inside(full)) return {};
  std::string folder = FolderOf(full);
  std::string file_name = full.substr(full.find_last_of('/') + 1);
  if (file_name.empty()) return {};
  auto cached = cache.find(folder);
  // Failed resolutions are cached too, so many sources in one unreachable folder cost a single
  // attempt. The result depends on the roots, so a cache must not be shared between sample and
  // ordinary containers; Describe makes a new one for each container.
  if (cached == cache.end()) cached = cache.emplace(folder, ZktSandbox::ResolveWithin(folder, roots)).first;
  if (!cached->second) return {};
  std::optional<std::string> real = ZktSandbox::RealChild(*cached->second, file_name, roots);
  if (!real || !inside(*real)) return {};
  struct stat st{};
  if (!ZktSandbox::StatNoFollow(*real, st)) {
    // A source that no longer exists counts as examined and not newer; other failures leave it
    // unexamined. errno has to be read before any other call can change it.
    if (errno == ENOENT || errno == ENOTDIR) return {true, false};
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {true, false};
  return {true, Earlier(container_time, st.st_mtim)};
}

}  // namespace

// Charges one member entry to the page: its serialized length plus one byte. An entry of 40 bytes
// costs 41, so it fits with 41 bytes left but not with 40. A refusal changes nothing. With force
// the counters may drop below zero, after which unforced entries are refused.
bool ZktTools::FileBudget::Take(const Json& entry, bool force) {
  int64_t cost = static_cast<int64_t>(SerializeJson(entry).size()) + 1;
  if (!force && (Files <= 0 || Bytes < cost)) return false;
  Files -= 1;
  Bytes -= cost;
  return true;
}

// Depth-first walk that appends to entries, giving a folder's own containers before those of its
// sub-folders. Returns false once a further new container is found beyond limit, so false means
// that more exist; samples are not limited. Sources pages by position in this list, so the order
// must be the same on every call over an unchanged tree.
bool ZktTools::Collect(const std::string& root, std::vector<ListingEntry>& entries, bool sample, int64_t limit) const {
  std::unordered_set<std::string> known;
  for (const ListingEntry& e : entries) known.insert(e.Path);
  // A folder still to walk is opened by its name inside the folder that was
  // listed, never by its path: a link put in its place since then is not
  // followed.
  struct Pending {
    std::string Path;
    // Shared by the sub-folders found in one folder, which keeps that folder's descriptor open
    // until the last of them has been taken from the stack. Null for the root, which is opened by
    // its path.
    std::shared_ptr<const PosixFile> Parent;
    std::string Name;
  };
  std::vector<Pending> stack{{root, nullptr, std::string()}};
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    auto folder = std::make_shared<const PosixFile>(
        next.Parent ? PosixFile::OpenAt(*next.Parent, next.Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : ZktSandbox::OpenFolder(next.Path));
    // A folder that cannot be opened or listed is passed over.
    if (!folder->IsOpen()) continue;
    std::optional<std::vector<std::string>> listed = Names(*folder);
    if (!listed) continue;
    std::vector<std::string>& names = *listed;
    std::sort(names.begin(), names.end());
    const std::string& path_of_folder = next.Path;
    std::vector<std::string> sub_folders;
    for (const std::string& name : names) {
      std::string path = path_of_folder + (path_of_folder.back() == '/' ? "" : "/") + name;
      struct stat st{};
      // Looked up relative to the open folder and without following links, so a link shows up as a
      // link and is handled below. An entry that vanished since the listing is skipped.
      if (::fstatat(folder->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // Hidden folders are not walked.
        if (name[0] != '.') sub_folders.push_back(name);
        continue;
      }
      if (!IsContainerName(name)) continue;
      std::string real = path;
      if (S_ISLNK(st.st_mode)) {
        // A link is kept only if its target resolves within the allowed folders, or within the
        // samples root for a sample. The entry keeps the link's own path for display and the
        // target as the path to open.
        std::optional<std::string> resolved =
            sandbox_.Resolve(path, sample ? samples_root_ : std::optional<std::string>());
        if (!resolved) continue;
        // Links to folders are not walked.
        struct stat target{};
        if (ZktSandbox::StatNoFollow(*resolved, target) && S_ISDIR(target.st_mode)) continue;
        real = std::move(*resolved);
      }
      // Paths are compared as found, so overlapping roots such as /data and /data/sub list a
      // container once, while two links to one file stay two entries. This comes before the limit
      // test so that a duplicate does not end the walk.
      if (known.count(path) != 0) continue;
      if (!sample && static_cast<int64_t>(entries.size()) >= limit) return false;
      known.insert(path);
      entries.push_back(ListingEntry{path, real, sample});
    }
    // Pushed in reverse because the stack hands back the last one first: for a, b, c the pushes
    // are c, b, a, and a is walked next.
    for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it) {
      stack.push_back(Pending{path_of_folder + (path_of_folder.back() == '/' ? "" : "/") + *it, folder, *it});
    }
  }
  return true;
}

// Lines per source, taken from the container's own index. The result is nothing when the container
// cannot be opened, is not indexed or has no known total, and also on the three errors caught
// below, so a bad container costs its line counts and not the whole listing.
std::optional<std::vector<int64_t>> ZktTools::LineCounts(const PinnedFile& container,
                                                         const std::vector<SidecarSource>& sources,
                                                         int32_t max_threads) {
  try {
    std::unique_ptr<core::DocumentSession> session =
        DocumentAccess::OpenTnkzOnly(container.File().Duplicate(), container.Path(), PosixFile(), max_threads);
    if (!session) return std::nullopt;
    // Declared after the session, so it runs first on return or exception and Dispose is called
    // while the session still exists.
    struct Disposer {
      core::DocumentSession& s;
      ~Disposer() { s.Dispose(); }
    } disposer{*session};
    std::optional<int64_t> total = session->Document().TotalLines();
    if (!session->IsIndexed() || !total) return std::nullopt;
    std::optional<MergedSourceMap> map = MergedSourceMap::For(*session, container.Path(), sources);
    // Without a map the whole document is one count, so the result need not have as many elements
    // as sources.
    if (!map) return std::vector<int64_t>{*total};
    std::vector<int64_t> counts;
    for (int32_t i = 0; i < map->Count(); ++i) {
      int64_t end = i + 1 < map->Count() ? map->FirstLineOf(i + 1) : *total;
      counts.push_back(end - map->FirstLineOf(i));
    }
    return counts;
  } catch (const IoError&) {
    return std::nullopt;
  } catch (const InvalidDataError&) {
    return std::nullopt;
  } catch (const UnsupportedError&) {
    return std::nullopt;
  }
}

// Builds the JSON for one container and lists its members from file_offset while the budget lasts.
// Problems with the container become fields of the description, such as readable and notice, so
// one bad file does not spoil the page. Listed and Cut tell Sources where to resume.
ZktTools::Described ZktTools::Describe(const ListingEntry& entry, int64_t file_offset, FileBudget& budget,
                                       bool first_of_page) const {
  Described out;
  Json& d = out.Description;
  d = Json::object();
  d["path"] = entry.Path;
  d["sample"] = entry.Sample;
  std::unique_ptr<PinnedFile> pinned;
  try {
    pinned = std::make_unique<PinnedFile>(entry.RealPath);
  } catch (const IoError&) {
    pinned.reset();
  }
  struct stat st{};
  // Without an open file, what the entry itself is: a link put there since
  // the walk is not followed.
  bool have_stat = pinned ? ::fstat(pinned->Fd(), &st) == 0 : ZktSandbox::StatNoFollow(entry.RealPath, st);
  d["bytes"] = have_stat ? static_cast<int64_t>(st.st_size) : int64_t{0};
  // Described under the container's shared lock, held by the pinned open.
  const bool written = pinned && !ContainerLock::ReadThrough(pinned->File(), ZktOpened::LockAttempts(configuration_));
  // The content is checked only when the lock was obtained, so a container being written gets the
  // "busy" notice and not the "old or damaged" one.
  bool readable = pinned && !written && pinned->IsCurrentContainer();
  d["readable"] = readable;
  if (written) {
    d["notice"] = "別の zkt が書いている最中で読めません（しばらくしてからもう一度）";
  } else if (!readable) {
    d["notice"] = "古い形式か壊れていて読めません（利用者に作り直してもらってください）";
  }
  std::optional<SidecarMetadata> metadata;
  if (readable) {
    try {
      metadata = SidecarMetadata::Read(pinned->File());
    } catch (const IoError&) {
      metadata.reset();
    } catch (const InvalidDataError&) {
      metadata.reset();
    }
  }
  std::vector<SidecarSource> sources = metadata ? metadata->Sources() : std::vector<SidecarSource>{};
  std::string created = metadata ? metadata->CreatedAt() : std::string();
  timespec mtime = have_stat ? st.st_mtim : timespec{0, 0};
  // Without a recorded creation time, the file's modification time is given in its place.
  d["createdAt"] = !created.empty() ? created : SidecarSource::Iso(TicksFromTimespec(mtime));

  std::optional<std::vector<int64_t>> counts = readable ? LineCounts(*pinned, sources, configuration_.MaxThreads) : std::nullopt;
  int64_t total_bytes = 0;
  Json files = Json::array();
  bool ran_out = false;
  bool any_newer = false;
  bool all_examined = true;
  std::map<std::string, std::optional<std::string>> folder_cache;
  for (size_t j = 0; j < sources.size(); ++j) {
    const SidecarSource& source = sources[j];
    int64_t size = source.LogicalLength >= 1 ? source.LogicalLength : source.ExpandedLength;
    // Added before the paging test, and the loop runs on after the budget is spent, so fileBytes
    // and the staleness check cover members that are not on this page.
    total_bytes += size;
    if (static_cast<int64_t>(j) >= file_offset && !ran_out) {
      Json member = Json::object();
      member["name"] = source.Name;
      member["bytes"] = size;
      if (counts && j < counts->size()) member["lines"] = (*counts)[j];
      // The first member on a page is forced in even if it exceeds the budget. Otherwise an
      // oversized entry would be refused on each call and the paging would never get past it.
      if (budget.Take(member, first_of_page && out.Listed == 0)) {
        files.push_back(std::move(member));
        ++out.Listed;
      } else {
        // Once one member is refused, later ones are not tried, even if they are small enough. The
        // listed members stay contiguous, so file_offset plus Listed is the index of the next one.
        ran_out = true;
        out.Cut = true;
      }
    }
    // One newer source settles the answer, so the file system is not asked about the rest.
    if (!any_newer) {
      Staleness s = IsNewer(*this, source, entry.RealPath, mtime, entry.Sample, folder_cache);
      all_examined = all_examined && s.Examined;
      any_newer = s.Newer;
    }
  }
  d["fileCount"] = static_cast<int64_t>(sources.size());
  d["fileBytes"] = total_bytes;
  // The sum is given only when there is exactly one count for each recorded source; otherwise the
  // field is left out.
  if (counts && counts->size() == sources.size()) {
    int64_t lines = 0;
    for (int64_t c : *counts) lines += c;
    d["fileLines"] = lines;
  }
  if (file_offset > 0) d["fileOffset"] = file_offset;
  d["filesReturned"] = out.Listed;
  d["filesTruncated"] = out.Cut;
  d["files"] = std::move(files);
  // Three outcomes: true as soon as one source is newer, even if others could not be examined;
  // false only if all were examined; null when none was found newer but some could not be
  // examined.
  if (any_newer) d["stale"] = true;
  else if (all_examined) d["stale"] = false;
  else {
    d["stale"] = nullptr;
    d["staleNote"] = "元ファイルが許可フォルダの外にあるので、.tnkz より新しいかは調べていません";
  }
  return out;
}

Json ZktTools::Sources(const Json& arguments) {
  ToolArgs args(arguments, "zkt_sources", {"folder", "offset", "fileOffset"});
  // The upper bound leaves room for a page, so offset + kSourcesPerPage does not exceed
  // 2147483647.
  int64_t offset = args.Int("offset", 0, kInt32Max - kSourcesPerPage).value_or(0);
  int64_t file_offset = args.Int("fileOffset", 0, kInt32Max).value_or(0);
  std::vector<std::string> folders = sandbox_.Folders();
  std::optional<std::string> folder = args.Str("folder");
  if (folder && !folder->empty()) {
    std::optional<std::string> real = sandbox_.Resolve(*folder, std::nullopt);
    if (!real) throw args.Invalid(sandbox_.Refusal(*folder));
    struct stat st{};
    if (!ZktSandbox::StatNoFollow(*real, st) || !S_ISDIR(st.st_mode)) throw args.Invalid("フォルダがありません: " + *folder);
    folders = {*real};
  }
  std::vector<ListingEntry> entries;
  bool stopped = false;
  for (const std::string& root : folders) {
    // The walk need only reach the end of the requested page. A false result proves that a further
    // container exists, which is enough to offer a next page without counting them all.
    if (!Collect(root, entries, false, offset + kSourcesPerPage)) stopped = true;
  }
  // Samples follow all folder entries. If the walk stopped early, they lie beyond the requested
  // page, so they cannot take a place that a folder's container will hold when the next call walks
  // further.
  if (samples_root_ && !args.Has("folder")) Collect(*samples_root_, entries, true, 0);
  const int64_t total = static_cast<int64_t>(entries.size());

  FileBudget budget{limits_.MaxBytes, kFilesPerPage};
  Json sources = Json::array();
  bool more = false;
  bool inside_page = false;
  int64_t next_offset = 0;
  int64_t next_file_offset = 0;
  for (int64_t i = 0; offset + i < total && i < kSourcesPerPage; ++i) {
    const ListingEntry& entry = entries[static_cast<size_t>(offset + i)];
    // fileOffset belongs to the first container of the page only; those after it start at their
    // first member.
    int64_t fo = i == 0 ? file_offset : 0;
    Described described = Describe(entry, fo, budget, sources.empty());
    // Not one member of this container fitted and the page already holds others, so its
    // description is dropped and the next page opens with it. There its first member is forced in.
    if (described.Cut && described.Listed == 0 && !sources.empty()) {
      more = inside_page = true;
      next_offset = offset + i;
      next_file_offset = 0;
      break;
    }
    sources.push_back(std::move(described.Description));
    if (described.Cut) {
      more = inside_page = true;
      next_offset = offset + i;
      // Counted from the container's first member, not from this page: with fileOffset 100 and 50
      // members listed, the next call starts at 150.
      next_file_offset = fo + described.Listed;
      break;
    }
  }
  const int64_t returned = static_cast<int64_t>(sources.size());
  // Reached with more still false when no container was cut. Another page exists if the walk
  // stopped at its limit or if the collected list, samples included, goes past this page.
  if (!more && (stopped || offset + kSourcesPerPage < total)) {
    more = true;
    next_offset = offset + returned;
    next_file_offset = 0;
  }

  Json answer = Envelope("zkt_sources", "ok");
  answer["allowedFolders"] = JsonStrings(sandbox_.Folders());
  answer["sources"] = std::move(sources);
  answer["offset"] = offset;
  if (file_offset > 0) answer["fileOffset"] = file_offset;
  answer["returned"] = returned;
  answer["outputTruncated"] = more;
  if (more) {
    answer["nextOffset"] = next_offset;
    if (next_file_offset > 0) answer["nextFileOffset"] = next_file_offset;
    // The caller's arguments are carried over so that folder still applies on the next page. The
    // old fileOffset is removed because it belonged to this page's first container; a new one is
    // added only when the next page starts inside a container.
    Json next_args = arguments.is_object() ? arguments : Json::object();
    next_args.erase("fileOffset");
    std::vector<std::pair<std::string, int64_t>> values{{"offset", next_offset}};
    if (next_file_offset > 0) values.emplace_back("fileOffset", next_file_offset);
    McpCursor::Attach(answer, "zkt_sources", next_args, values);
    if (inside_page) {
      answer["notice"] = "収録ファイルが多いので、1 回に " + FormatN0(kFilesPerPage) + " 本・" + FormatN0(limits_.MaxBytes) +
                         " バイトまでを返します（fileCount・fileBytes・fileLines は全部の値）。" +
                         "続きは nextCursor を zkt_next に渡してください（nextOffset を offset に・nextFileOffset を fileOffset に入れても同じ）";
    } else {
      answer["notice"] = ".tnkz が多いので " + std::to_string(kSourcesPerPage) +
                         " 個ずつ返します。続きは nextCursor を zkt_next に渡してください（folder で絞ることもできます）";
    }
  }
  return answer;
}

}  // namespace tarnik::qor::mcp
