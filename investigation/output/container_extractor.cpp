// Extract: a container turned back into the files it was made from.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "container/compressed_byte_source.h"
#include "container/format/sidecar_metadata.h"
#include "core/compression/compressed_formats.h"
#include "core/compression/zip_writer.h"
#include "core/files/file_paths.h"
#include "investigation/output/container_extractor.h"
#include "investigation/output/output_sink.h"
#include "investigation/output/text_restorer.h"
#include "runtime/file_checks.h"

namespace tarnik::qor::investigation {
namespace {

namespace fs = std::filesystem;

// Folds A to Z only. Bytes of other UTF-8 letters stay as they are, so the result has the same
// length and does not depend on a locale.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

// The length is tested first because the subtraction below would wrap around for a text shorter
// than the suffix.
bool EndsWithIgnoringCase(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && Lower(text.substr(text.size() - suffix.size())) == Lower(std::string(suffix));
}

// "app.log.GZ" without ".gz" becomes "app.log"; the case of what remains is kept. A name that is
// nothing but the suffix becomes empty.
std::string RemoveSuffix(const std::string& text, std::string_view suffix) {
  return EndsWithIgnoringCase(text, suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// The part after the last "/".
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty folder leaves the name relative to the current directory. "out" and "out/" both give
// "out/a.log", which matters because ExtractManyAsync compares the joined paths as text.
std::string Combine(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// For these kinds the container holds extracted text, not the document itself, so the callers add
// ".txt" to the name.
bool IsDocumentKind(const std::string& kind) {
  return kind == "docx" || kind == "xlsx" || kind == "xlsxRaw" || kind == "pdf";
}

// A member is recorded as "logs.zip!a/b.log", the archive before the first "!" and the path inside
// it after. Without the "!" a source of this kind is handled as a file of its own.
bool IsZipMember(const SidecarSource& source) {
  return source.Kind == "zipEntry" && source.Name.find('!') != std::string::npos;
}

// Empty for a bare "app.tnkz", which Combine then reads as the current directory.
std::string ContainerFolder(const std::string& container_path) {
  return fs::path(container_path).parent_path().string();
}

// A folder that already exists is no error. The error code form is used so that a failure surfaces
// as an IoError naming the folder rather than as a filesystem exception.
void CreateFolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw IoError("cannot create the folder " + parent.string() + ": " + ec.message());
}

[[noreturn]] void RefuseCollision(const std::string& earlier, const std::string& later, const std::string& path) {
  throw IoError(earlier + " and " + later + " would both be written as " + path + " / " + earlier + " と " + later +
                " が同じ名前 " + path + " になります");
}

// One ZIP archive that members are packed back into: written under a
// temporary name like every other output, moved into place once all its
// members are in.
struct PackedArchive {
  // Declared before zip so that it is destroyed after it: the writer holds this sink's stream as
  // its target.
  std::unique_ptr<OutputSink> file;
  std::unique_ptr<core::ZipWriter> zip;
};

}  // namespace

// Prefers the recorded name and falls back on the container's file name. Unlike PieceName it keeps
// only the last path part of an archive member, as a single source needs no folders to stay apart
// from others: "logs.zip!a/b.log" becomes "b.log".
std::string ContainerExtractor::BaseName(const std::string& container_path,
                                         const std::optional<SidecarSource>& primary) {
  std::string name;
  if (primary && !primary->Name.empty()) {
    name = primary->Name;
  } else {
    const std::string file = fs::path(container_path).filename().string();
    // Cuts the five characters of ".tnkz": "app.log.tnkz" gives "app.log". A shorter file name
    // gives an empty base.
    name = file.size() >= 5 ? file.substr(0, file.size() - 5) : std::string();
  }
  const size_t bang = name.find('!');
  if (bang != std::string::npos) name = FileNameOf(core::FilePaths::SafeRelative(name.substr(bang + 1)));
  // A name recorded elsewhere may point anywhere; it is read like a member
  // of many sources.
  name = core::FilePaths::SafeRelative(name);
  // The order matters for doubled endings: "app.zip.gz" loses ".gz" first and then ".zip", leaving
  // "app".
  name = RemoveSuffix(name, ".gz");
  name = RemoveSuffix(name, ".zip");
  if (primary) {
    const core::CompressedKind kind = SidecarSource::CompressedKindOf(primary->Kind);
    // Gzip is left out because its ".gz" has already been removed above.
    if (kind != core::CompressedKind::None && kind != core::CompressedKind::Gzip) {
      name = core::FilePaths::StripExtension(name, kind);
    }
    if (primary->Kind == "pbf") name = RemoveSuffix(name, ".pbf");
    // Added to the full name, so "report.pdf" becomes "report.pdf.txt" and does not pass for a
    // PDF.
    if (IsDocumentKind(primary->Kind)) name += ".txt";
  }
  return name;
}

// Keeps the folders inside an archive but drops the archive's own name, and removes only the
// ending that belongs to the recorded kind before the format's extension is added.
std::string ContainerExtractor::PieceName(const SidecarSource& source, OutputFormat format) {
  std::string name = IsZipMember(source) ? source.Name.substr(source.Name.find('!') + 1) : source.Name;
  name = core::FilePaths::SafeRelative(name);
  const core::CompressedKind kind = SidecarSource::CompressedKindOf(source.Kind);
  if (kind != core::CompressedKind::None) name = core::FilePaths::StripExtension(name, kind);
  if (IsDocumentKind(source.Kind)) name += ".txt";
  return name + OutputFormats::Extension(format);
}

// Names that differ in the container can meet once they are converted: "a.zip!x.log" and
// "b.zip!x.log" both lose their archive and become one piece.
void ContainerExtractor::RefuseCollidingNames(const std::vector<SidecarSource>& sources, OutputFormat format) {
  std::map<std::string, const SidecarSource*> seen;
  for (const SidecarSource& source : sources) {
    const std::string piece = PieceName(source, format);
    // The map points into sources, which stays unchanged during the loop. emplace keeps the first
    // entry, so the message names the source that took the name first.
    auto [it, inserted] = seen.emplace(Lower(piece), &source);
    if (inserted) continue;
    const std::string& earlier = it->second->Name;
    throw IoError(earlier + " and " + source.Name + " would both be written as " + piece +
                  "; extract without a format to keep the original names / " + earlier + " と " + source.Name +
                  " が同じ名前 " + piece + " になります。形を指定せずに戻すと元の名前で戻ります");
  }
}

// The first of these that is present decides: the format name, the output path, the source's kind,
// and last "plain". The two refusals apply to a name that was asked for, not to a recorded kind.
OutputFormat ContainerExtractor::FormatToWrite(const std::optional<std::string>& format_name,
                                               const std::optional<std::string>& output_path,
                                               const std::optional<std::string>& source_kind) {
  if (format_name) {
    const std::string& name = *format_name;
    if (name == "pbf") {
      throw UnsupportedError(
          "pbf cannot be written back; it is restored as XML text (-extract txt) / pbf には戻せません（XML "
          "のテキストで戻します。-extract txt）");
    }
    if (name == "docx" || name == "xlsx" || name == "pdf") {
      throw UnsupportedError(name + " cannot be written back; the extracted text is restored (-extract txt) / " + name +
                             " には戻せません（取り出した文字で戻します。-extract txt）");
    }
    return OutputFormats::Parse(name);
  }
  if (output_path) return OutputFormats::FromPath(*output_path);
  return OutputFormats::FromSourceKind(source_kind ? *source_kind : std::string("plain"));
}

std::pair<std::string, std::optional<std::string>> ContainerExtractor::DefaultExtractPath(
    const std::string& container_path, const std::string& folder, const std::optional<SidecarSource>& primary,
    OutputFormat format) {
  const std::string base = BaseName(container_path, primary);
  std::optional<std::string> entry;
  if (format == OutputFormat::Zip) {
    // The entry keeps the member's inner folders although the file name drops them: for
    // "logs.zip!a/b.log" the entry is "a/b.log" inside an archive named after "b.log".
    entry = primary && IsZipMember(*primary) ? core::FilePaths::SafeRelative(primary->Name.substr(primary->Name.find('!') + 1)) : base;
  }
  return {Combine(folder, base + OutputFormats::Extension(format)), entry};
}

ContainerExtractor::Extracted ContainerExtractor::ExtractAsync(const std::string& container_path,
                                                               const std::optional<std::string>& format_name,
                                                               const std::optional<std::string>& output_path,
                                                               bool force, const CancellationToken& cancel,
                                                               int32_t threads,
                                                               const core::CodecLibraries& libraries) {
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(container_path);
  if (!reader) throw InvalidDataError("not a valid .tnkz: " + container_path);

  const std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(container_path);
  std::optional<SidecarSource> primary;
  // Without metadata primary stays empty: the name then comes from the container's file name, the
  // kind counts as "plain", and the whole content is restored.
  if (metadata) {
    const std::vector<SidecarSource>& sources = metadata->Sources();
    // With several sources output_path means a folder, so this branch leaves before the path is
    // used to choose a format.
    if (sources.size() > 1) {
      return ExtractManyAsync(*reader, sources, container_path, format_name, output_path, force, cancel, threads,
                              libraries);
    }
    if (!sources.empty()) primary = sources.front();
  }
  const OutputFormat format =
      FormatToWrite(format_name, output_path, primary ? std::optional<std::string>(primary->Kind) : std::nullopt);
  std::string path;
  std::optional<std::string> entry;
  if (!output_path) {
    std::tie(path, entry) = DefaultExtractPath(container_path, ContainerFolder(container_path), primary, format);
    CreateFolderOf(path);
  } else {
    path = *output_path;
    if (format == OutputFormat::Zip) {
      entry = primary && IsZipMember(*primary) ? core::FilePaths::SafeRelative(primary->Name.substr(primary->Name.find('!') + 1))
                                               : BaseName(container_path, primary);
    }
  }
  // The source's own stretch when recorded: a container made of one input
  // among merged inputs holds a line end the input did not have.
  int64_t start = 0;
  int64_t length = reader->Length();
  // The recorded stretch is used only if it is not empty and lies inside the container; otherwise
  // everything is restored. With a length of 1001 and a record of offset 0, length 1000, the last
  // byte is left out.
  if (primary && primary->LogicalLength > 0 && primary->LogicalOffset >= 0 &&
      primary->LogicalOffset + primary->LogicalLength <= length) {
    start = primary->LogicalOffset;
    length = primary->LogicalLength;
  }
  const std::unique_ptr<OutputSink> sink =
      OutputSink::Create(path, force, format, entry, cancel, nullptr, threads, libraries);
  const int64_t bytes = TextRestorer::RestoreAsync(*reader, start, length, primary ? primary->Encoding : std::nullopt,
                                                   sink->Stream(), cancel);
  // Reached only after the whole restore succeeded; an exception above skips it, so partial output
  // is not moved into place.
  sink->CommitAsync();
  return {path, bytes};
}

// Works in two passes: the first gives each source a Target and refuses collisions, the second
// restores the sources in order. targets[i] belongs to sources[i], so both passes must walk the
// same list without skipping.
ContainerExtractor::Extracted ContainerExtractor::ExtractManyAsync(core::IByteSource& reader,
                                                                   const std::vector<SidecarSource>& sources,
                                                                   const std::string& container_path,
                                                                   const std::optional<std::string>& format_name,
                                                                   const std::optional<std::string>& output_path,
                                                                   bool force, const CancellationToken& cancel,
                                                                   int32_t threads,
                                                                   const core::CodecLibraries& libraries) {
  std::optional<OutputFormat> given;
  if (format_name) {
    given = FormatToWrite(format_name, std::nullopt, std::nullopt);
    // Checked ahead of the general collision test below because its message can suggest extracting
    // without a format.
    RefuseCollidingNames(sources, *given);
  }
  const std::string folder = output_path ? *output_path : ContainerFolder(container_path);

  // Where each source goes, worked out whole before anything is written, so
  // that two sources never land on one file and a refusal leaves nothing
  // half done.
  struct Target {
    std::string path;                  // the file, or the archive of a member
    std::optional<std::string> entry;  // the member's entry, or the ZIP entry of a Zip piece
    OutputFormat format = OutputFormat::Text;
    bool member = false;
  };
  std::vector<Target> targets;
  struct Claim {
    std::string path;
    std::string source;  // the first source written there
    bool archive = false;
  };
  // Lower-case keys make "A.log" and "a.log" collide, since on a file system that ignores case one
  // would replace the other.
  std::map<std::string, Claim> files;  // by lower-case path
  std::map<std::string, std::string> entries;                         // lower-case archive!entry -> source name
  for (const SidecarSource& source : sources) {
    Target target;
    std::string relative;
    // A format that was asked for turns archive members into separate files; only without one are
    // they packed back.
    if (!IsZipMember(source) || given) {
      target.format = given ? *given : OutputFormats::FromSourceKind(source.Kind);
      relative = PieceName(source, target.format);
      if (target.format == OutputFormat::Zip) {
        const std::string file = FileNameOf(relative);
        // Takes the four characters of ".zip" off again, so "a/app.log.zip" holds an entry
        // "app.log".
        target.entry = file.size() >= 4 ? file.substr(0, file.size() - 4) : file;
      }
    } else {
      const size_t bang = source.Name.find('!');
      // Both halves are made relative on their own, so neither the archive's path nor the entry's
      // can lead out of its place.
      relative = core::FilePaths::SafeRelative(source.Name.substr(0, bang));
      target.entry = core::FilePaths::SafeRelative(source.Name.substr(bang + 1));
      target.member = true;
    }
    target.path = Combine(folder, relative);
    auto [it, inserted] = files.emplace(Lower(target.path), Claim{target.path, source.Name, target.member});
    // Members of one archive share its file; anything else on one path collides.
    const bool same_archive = target.member && it->second.archive && it->second.path == target.path;
    if (!inserted && !same_archive) RefuseCollision(it->second.source, source.Name, relative);
    if (target.member) {
      // Two members may share an archive but not an entry in it, again ignoring case.
      auto [entry_it, entry_inserted] = entries.emplace(Lower(target.path + "!" + *target.entry), source.Name);
      if (!entry_inserted) RefuseCollision(entry_it->second, source.Name, relative + "!" + *target.entry);
    }
    targets.push_back(std::move(target));
  }
  // Looks at every claimed path before the first write, so one existing file stops the run with
  // nothing extracted.
  if (!force) {
    for (const auto& [lower, claim] : files) {
      if (PathOrLinkExists(claim.path)) throw IoError("output already exists: " + claim.path);
    }
  }
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw IoError("cannot create the folder " + folder + ": " + ec.message());
  }

  // Archives stay open until the end, because members of one archive need not follow each other in
  // sources.
  std::map<std::string, PackedArchive> archives;
  int64_t total = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    cancel.ThrowIfCancelled();
    const SidecarSource& source = sources[i];
    const Target& target = targets[i];
    core::OutputStream* stream = nullptr;
    std::unique_ptr<OutputSink> piece;
    if (!target.member) {
      CreateFolderOf(target.path);
      piece = OutputSink::Create(target.path, force, target.format, target.entry, cancel, nullptr, threads, libraries);
      stream = &piece->Stream();
    } else {
      PackedArchive& archive = archives[target.path];
      // The lookup above creates an empty record for an archive's first member; later members find
      // the writer set and add to it.
      if (!archive.zip) {
        CreateFolderOf(target.path);
        // The ZipWriter forms the archive itself, so the sink is asked for Text and not for Zip,
        // which would wrap it a second time.
        archive.file = OutputSink::Create(target.path, force, OutputFormat::Text, std::nullopt, cancel);
        archive.zip = std::make_unique<core::ZipWriter>(core::OutputTarget(archive.file->Stream(), true), cancel);
      }
      stream = &archive.zip->AddEntry(*target.entry, core::ZipWriter::Level::Optimal);
    }
    total += TextRestorer::RestoreAsync(reader, source.LogicalOffset, source.LogicalLength, source.Encoding, *stream,
                                        cancel);
    // A separate file is finished before the next source starts, while an archive waits for the
    // loop below.
    if (piece) piece->CommitAsync();
  }
  for (auto& [path, archive] : archives) {
    // Close comes first because it writes the ZIP directory at the end of the archive; committing
    // earlier would put an unfinished file in place.
    archive.zip->Close();
    archive.file->CommitAsync();
  }
  return {(folder.empty() ? std::string(".") : folder) + " （" + std::to_string(sources.size()) + " ファイル）", total};
}

}  // namespace tarnik::qor::investigation
