/*
 * Turns an ordered list of input names into the pieces of a merge in two passes. Survey looks at
 * the inputs on several threads, each look going into its own slot, and keeps a failure in the
 * slot instead of throwing it. Expand then walks the slots in input order on the calling thread,
 * so pieces, notes and the first failure come out in the order of the names, whichever look ended
 * first. ZIP members are listed and judged only in that walk. ToSource turns a finished piece into
 * a container record, which a later survey can reuse while size and time still agree.
 */
#include "opening/merged_piece.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "container/format/zip_entry_spec.h"
#include "core/files/file_set.h"
#include "core/text/byte_source.h"
#include "runtime/errno_error.h"
#include "core/text/text_probe.h"
#include "documents/office/office_sidecar_kinds.h"
#include "documents/office/pdf_text.h"
#include "runtime/fan_out.h"
#include "runtime/posix_file.h"
#include "runtime/system_info.h"
#include "runtime/ticks.h"

namespace tarnik::qor {

namespace {

std::string OptText(const std::optional<std::string>& value) { return value ? *value : std::string(); }

std::string Absolute(const std::string& path, const std::filesystem::path& folder) {
  std::filesystem::path p(path);
  return (p.is_absolute() ? p : folder / p).string();
}

// stat follows links, so a link and its target give the same pair. A failed call gives nothing,
// and Expand then keeps the input, as it cannot be shown to be a repeat.
std::optional<std::pair<dev_t, ino_t>> IdentityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The head of a file read as the looks read it: the first bytes, at most 4,096.
std::vector<std::byte> ReadHeadOf(const PosixFile& file) {
  std::vector<std::byte> head(MergedPiece::kHeadBytes);
  // Cut down to the bytes read: zeros left behind a short text file would make it look binary.
  head.resize(file.ReadAt(0, head.data(), head.size(), "container"));
  return head;
}

int64_t ModifiedTicks(const struct stat& st) { return TicksFromTimespec(st.st_mtim); }

// Looks only at the last part of the path: "x/report.PDF" ends in ".pdf" and counts, while for
// "a.pdf/notes" the last mark found is the "/", so there is no extension. Only A to Z are folded
// to lower case.
bool NamedAsDocument(const std::string& name) {
  if (core::OfficeDocumentFile::NameLooksOoxml(name)) return true;
  const size_t dot = name.find_last_of("./");
  if (dot == std::string::npos || name[dot] != '.') return false;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".pdf";
}


}  // namespace

// The keys are views of the records' own Name strings and the values point at the records, so the
// list must not grow, be reordered or have a Name changed while the index is in use.
KnownSources MergedPiece::IndexByName(const std::vector<SidecarSource>& sources) {
  KnownSources known;
  known.reserve(sources.size());
  for (const SidecarSource& source : sources) known.emplace(source.Name, &source);
  return known;
}

int MergedPiece::SurveyDegree() { return std::max(8, 2 * ProcessorCount()); }

// An absent HeadIsWide prints as nothing, which keeps "head not read" apart from "False".
std::string MergedPiece::ToString() const {
  return "MergedPiece { Kind = " + Kind + ", Name = " + Name + ", Path = " + Path + ", Entry = " + OptText(Entry) +
         ", CompressedLength = " + std::to_string(CompressedLength) + ", Mtime = " + Mtime +
         ", HeadIsWide = " + (HeadIsWide ? (*HeadIsWide ? "True" : "False") : "") + " }";
}

// The wide test has to come first: UTF-16 text is full of NUL bytes and would be called binary by
// the second test. An empty head counts as text. The size is capped because taking the first 4
// bytes of a shorter span is undefined.
int MergedPiece::ClassifyHead(std::span<const std::byte> head) {
  if (head.empty() || core::TextProbe::IsWideUnicode(head.first(std::min<size_t>(head.size(), 4)))) return 0;
  return core::TextProbe::LooksBinary(head) ? 1 : 0;
}

int MergedPiece::ClassifyFile(const std::string& path) {
  PosixFile file = PosixFile::OpenRead(path);
  return ClassifyHead(ReadHeadOf(file));
}

std::optional<PieceLook> MergedPiece::PlainLook(const std::string& path) {
  PosixFile file = PosixFile::OpenRead(path);
  const std::vector<std::byte> head = ReadHeadOf(file);
  std::optional<core::CompressedProbe> plain = core::CompressedInput::PlainFromHead(path, head);
  // A document is told by its name and magic before its bytes are judged as
  // text, as when it is opened alone: a PDF of plain streams holds no NUL.
  if (!plain || core::OfficeDocumentFile::MayBeDocument(path, head)) return std::nullopt;
  // Asked of the open descriptor, so length and time belong to the file whose head was read even
  // if the path has been replaced since.
  struct stat st;
  if (::fstat(file.Fd(), &st) != 0) ThrowForErrno(errno, "cannot read the file information of", path);
  PieceLook look;
  look.Probe = *plain;
  // A binary file still gets a look here; Expand turns the flag into a skip note. Returning
  // nothing would send the file through the document and compression probes.
  look.NotText = ClassifyHead(head) == 1;
  look.HeadIsWide = core::TextProbe::IsWideUnicode(std::span(head).first(std::min<size_t>(head.size(), 4)));
  look.Length = static_cast<int64_t>(st.st_size);
  look.Modified = ModifiedTicks(st);
  return look;
}

// A rejected document also gets a look, with the rejection inside its probe, so that Expand can
// name the reason. Returning nothing would let it go on to be judged as an ordinary file.
std::optional<PieceLook> MergedPiece::OfficeLook(const std::string& path) {
  const core::OfficeProbe probe = core::OfficeDocumentFile::Probe(path);
  if (!probe.IsOffice()) return std::nullopt;
  PieceLook look;
  look.Office = probe;
  if (probe.Kind == core::OfficeKind::Pdf) look.PdfRefusal = core::documents::PdfText::Precheck(path);
  const core::FileInfo info = core::LinkedFile::Info(path);
  // The file can vanish after the probe has read it; that is raised as a failure rather than
  // recorded as an input of no length.
  if (!info.Exists) ThrowForErrno(ENOENT, "cannot read the file information of", path);
  look.Length = info.Length;
  look.Modified = info.LastWriteTicks;
  return look;
}

std::vector<PieceLook> MergedPiece::Survey(const std::vector<std::string>& files,
                                           const KnownSources* known, bool raw,
                                           std::span<const std::optional<core::FileFacts>> facts) {
  std::vector<PieceLook> looks(files.size());
  // The Excel kind that does not fit this request: a record made in the other mode holds the other
  // form of the cell values, so it must not stand for the workbook.
  const char* other_excel = raw ? "xlsx" : "xlsxRaw";
  // The record of an input that may stand for it while the file is unchanged.
  auto reusable = [&](const std::string& name) -> const SidecarSource* {
    if (!known) return nullptr;
    auto it = known->find(name);
    if (it == known->end()) return nullptr;
    const SidecarSource& record = *it->second;
    // A document recorded as plain text (by an older build) is looked at again.
    const bool stale_plain = record.Kind == "plain" && NamedAsDocument(name);
    // A "zipEntry" record describes one member and not a whole file, so it cannot stand for an
    // input either.
    if (record.Kind == "zipEntry" || record.Kind == other_excel || stale_plain) return nullptr;
    return &record;
  };
  // Times are compared as the ISO text the record stores. A record without a time equals no text,
  // so its input is looked at again.
  auto unchanged = [](const SidecarSource& record, int64_t length, int64_t last_write) {
    return length == record.CompressedLength && SidecarSource::Iso(last_write) == record.SourceMtime;
  };

  // Files the expansion has just looked at are settled from what it saw,
  // without asking the file system again; a file that changed since its
  // record, and every other input, is looked at below.
  std::vector<size_t> rest;
  for (size_t i = 0; i < files.size(); ++i) {
    // The index is checked first because the facts may be empty or shorter than the inputs; a
    // missing entry means the input gets the full look.
    const core::FileFacts* seen = i < facts.size() && facts[i] ? &*facts[i] : nullptr;
    // A name with a "!" may name an archive member: the full look splits it.
    if (seen && files[i].find('!') == std::string::npos) {
      if (const SidecarSource* record = reusable(files[i]);
          record && unchanged(*record, seen->Length, seen->LastWriteTicks)) {
        PieceLook& look = looks[i];
        look.Known = record;
        look.Length = seen->Length;
        // Filled in here too, or an input settled from facts would escape the check for files
        // named twice.
        look.Identity = std::pair{static_cast<dev_t>(seen->Device), static_cast<ino_t>(seen->Inode)};
        continue;
      }
    }
    rest.push_back(i);
  }
  if (rest.empty()) return looks;

  // Read once before the threads start, so that all workers resolve relative names against the
  // same folder.
  const std::filesystem::path folder = std::filesystem::current_path();
  // Each index of `rest` leads to a different slot and `looks` is not resized after this point, so
  // the workers need no lock. The order of the tests matters: a reusable record first, then plain
  // files, documents, and compressed files last.
  auto look_at = [&](size_t r) {
    const size_t i = rest[r];
    PieceLook& look = looks[i];
    try {
      auto [file, pattern] = ZipEntrySpec::SplitInput(files[i]);
      const std::string path = Absolute(file, folder);
      // With a member pattern the path is the archive, which a record found under the whole input
      // name does not describe.
      if (!pattern) {
        if (const SidecarSource* record = reusable(files[i])) {
          const core::FileInfo info = core::LinkedFile::Info(path);
          if (info.Exists && unchanged(*record, info.Length, info.LastWriteTicks)) {
            look.Known = record;
            look.Length = info.Length;
            look.Identity = IdentityOf(path);
            return;
          }
        }
      }
      if (std::optional<PieceLook> plain = PlainLook(path)) {
        // Its name and head rule out a document.
        look = std::move(*plain);
      } else if (std::optional<PieceLook> office = OfficeLook(path)) {
        look = std::move(*office);
      } else {
        const core::CompressedProbe probe = core::CompressedInput::Probe(path);
        if (probe.Kind == core::CompressedKind::Zip && !probe.IsRejected()) {
          // Length and time stay unset for an archive, as AddZip reads them itself when the
          // members are listed.
          look.Probe = probe;
        } else if (probe.Kind == core::CompressedKind::None && ClassifyFile(path) == 1) {
          look.Probe = probe;
          look.NotText = true;
        } else {
          // What arrives here is compressed, was refused by the probe, or is uncompressed and
          // passed the binary test; Expand tells them apart by the probe's kind and rejection.
          const core::FileInfo info = core::LinkedFile::Info(path);
          if (!info.Exists) ThrowForErrno(ENOENT, "cannot read the file information of", path);
          look.Probe = probe;
          look.Length = info.Length;
          look.Modified = info.LastWriteTicks;
        }
      }
      look.Identity = IdentityOf(path);
    } catch (...) {
      // Fields filled before the failure are dropped, so nothing half done stands beside the
      // error. Catching here also lets the other inputs finish.
      look = PieceLook{};
      look.Error = std::current_exception();
    }
  };
  FanOut().OnThreads(rest.size(), static_cast<size_t>(SurveyDegree()), look_at, FanOut::Caller::Helps);
  return looks;
}

std::vector<MergedPiece> MergedPiece::Expand(const std::vector<std::string>& files, const SkipNote& on_skip,
                                             const KnownSources* known,
                                             Refused* refused, bool raw,
                                             std::span<const std::optional<core::FileFacts>> facts) {
  const std::vector<PieceLook> looks = Survey(files, known, raw, facts);
  auto note = [&](const std::string& text) {
    if (on_skip) on_skip(text);
  };
  std::vector<MergedPiece> pieces;
  pieces.reserve(files.size());
  // A file named twice (a wildcard and its own name, a link to it) is
  // merged once, where it first appears; archive members count per member.
  std::set<std::tuple<dev_t, ino_t, std::string>> seen;
  // Asking also marks the key as seen, so it must be asked just once per candidate. A whole file
  // uses an empty member and a ZIP member uses "!" and its path, so the two cannot be mistaken for
  // each other.
  auto first_time = [&](const PieceLook& look, const std::string& member) {
    return !look.Identity || seen.emplace(look.Identity->first, look.Identity->second, member).second;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const PieceLook& look = looks[i];
    if (look.Error) std::rethrow_exception(look.Error);
    auto [file, pattern] = ZipEntrySpec::SplitInput(files[i]);
    const bool archive = look.Probe && look.Probe->Kind == core::CompressedKind::Zip && !look.Probe->IsRejected() &&
                         !look.Known && !look.Office;
    // An archive is not dropped as a whole: after "logs.zip!*.log" the input "logs.zip" may still
    // add members the pattern left out. Its members are checked one by one below.
    if (!archive && !first_time(look, {})) continue;
    // HeadIsWide stays absent in a reused piece, because the head was not read this time.
    if (look.Known) {
      MergedPiece piece;
      piece.Kind = look.Known->Kind;
      piece.Name = look.Known->Name;
      piece.Path = file;
      piece.Mtime = OptText(look.Known->SourceMtime);
      piece.CompressedLength = look.Length;
      pieces.push_back(std::move(piece));
    } else if (look.Office) {
      if (look.Office->IsRejected()) {
        note(core::OfficeDocumentFile::RejectText(look.Office->Reject, file).en + ", skipped");
      } else if (look.PdfRefusal) {
        note(look.PdfRefusal->English() + ", skipped");
      } else {
        MergedPiece piece;
        piece.Kind = core::documents::OfficeSidecarKinds::KindOf(static_cast<int>(look.Office->Kind), raw);
        piece.Name = file;
        piece.Path = file;
        piece.Mtime = SidecarSource::Iso(look.Modified.value_or(0));
        piece.CompressedLength = look.Length;
        pieces.push_back(std::move(piece));
      }
    } else if (refused && look.Probe && look.Probe->IsRejected()) {
      // Without a `refused` list this branch is passed over and the rejected input goes on as an
      // ordinary file: a piece of the probe's kind, or a note if it is not text.
      refused->emplace_back(files[i], *look.Probe);
    } else if (archive) {
      std::vector<MergedPiece> members;
      // Collected in a list of their own, so that members already taken can be left out before the
      // rest join the pieces.
      AddZip(members, file, pattern, on_skip);
      for (MergedPiece& member : members) {
        if (first_time(look, "!" + *member.Entry)) pieces.push_back(std::move(member));
      }
    } else if (!look.NotText) {
      MergedPiece piece;
      piece.Kind = SidecarSource::KindOf(look.Probe ? look.Probe->Kind : core::CompressedKind::None);
      piece.Name = file;
      piece.Path = file;
      piece.Mtime = SidecarSource::Iso(look.Modified.value_or(0));
      piece.CompressedLength = look.Length;
      piece.HeadIsWide = look.HeadIsWide;
      pieces.push_back(std::move(piece));
    } else {
      note("not text, skipped: " + files[i]);
    }
  }
  return pieces;
}

void MergedPiece::AddZip(std::vector<MergedPiece>& list, const std::string& archive,
                         const std::optional<std::string>& pattern, const SkipNote& on_skip) {
  const core::FileInfo info = core::LinkedFile::Info(archive);
  const std::string mtime = SidecarSource::Iso(info.LastWriteTicks);
  std::unique_ptr<core::ZipArchive> zip = core::ZipArchive::Open(archive);
  // These point into the open archive, so `zip` has to live until the last member has been
  // classified.
  std::vector<const core::ZipArchive::Entry*> members;
  for (const core::ZipArchive::Entry& entry : zip->Entries()) {
    const std::string& name = entry.Name;
    // A name that ends in "/" is a folder entry; it is dropped without a note.
    if (name.empty() || name.back() == '/') continue;
    if (pattern && !Matches(name, *pattern)) continue;
    members.push_back(&entry);
  }
  // Compared by bytes, so "A.log" comes before "empty.log". Being stable, the sort keeps members
  // of the same name in archive order, and Expand's check for repeats then favours the first.
  std::stable_sort(members.begin(), members.end(),
                   [](const core::ZipArchive::Entry* a, const core::ZipArchive::Entry* b) { return a->Name < b->Name; });
  for (const core::ZipArchive::Entry* entry : members) {
    const std::string name = archive + "!" + entry->Name;
    switch (Classify(*zip, *entry)) {
      // Stricter than for a file on disk: a wide plain file becomes a piece with HeadIsWide set,
      // while a wide member is left out.
      case 2:
        if (on_skip) on_skip("UTF-16/32 cannot be merged with the others, skipped: " + name);
        break;
      case 1:
        if (on_skip) on_skip("not text, skipped: " + name);
        break;
      default: {
        MergedPiece piece;
        piece.Kind = "zipEntry";
        piece.Name = name;
        piece.Path = archive;
        piece.Entry = entry->Name;
        piece.Mtime = mtime;
        piece.CompressedLength = entry->CompressedSize;
        list.push_back(std::move(piece));
      }
    }
  }
}

int MergedPiece::Classify(const core::ZipArchive& archive, const core::ZipArchive::Entry& member) {
  // An empty member is text, and is settled without opening a stream.
  if (member.Size == 0) return 0;
  std::unique_ptr<core::InputStream> stream = archive.OpenEntry(member);
  std::vector<std::byte> head(kHeadBytes);
  head.resize(core::ReadAtLeast(*stream, head, head.size()));
  stream->Close();
  if (core::TextProbe::IsWideUnicode(std::span(head).first(std::min<size_t>(head.size(), 4)))) return 2;
  return core::TextProbe::LooksBinary(head) ? 1 : 0;
}

bool MergedPiece::Matches(std::string_view name, std::string_view pattern) {
  // The two arguments change places here; both are string views, so a mix-up would compile.
  return core::FileSet::MatchesName(pattern, name);
}

// A record without a time never matches. Entry is not compared, since a member's Name already
// holds its path after the "!".
bool MergedPiece::Matches(const MergedPiece& piece, const SidecarSource& source) {
  return piece.Kind == source.Kind && piece.Name == source.Name && piece.CompressedLength == source.CompressedLength &&
         source.SourceMtime && piece.Mtime == *source.SourceMtime;
}

SidecarSource MergedPiece::ToSource(const MergedPiece& piece, int64_t logical_offset, int64_t length,
                                    int64_t first_line) {
  SidecarSource s;
  s.Kind = piece.Kind;
  s.Name = piece.Name;
  s.CompressedLength = piece.CompressedLength;
  s.SourceMtime = piece.Mtime;
  // One length fills both the expanded and the logical field. Fields not set here keep their
  // defaults.
  s.ExpandedLength = length;
  s.LogicalOffset = logical_offset;
  s.LogicalLength = length;
  s.FirstLine = first_line;
  return s;
}

}  // namespace tarnik::qor
