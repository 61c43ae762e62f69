// The commands other than search: short steps the driver dispatches, each
// returning the run's exit code. The heavy work lies in the investigation
// engine and the container library.
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/memory_guard.h"
#include "cli/cli_runner.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/zip_entry_spec.h"
#include "container/sections/extra_sections.h"
#include "investigation/investigation_io.h"
#include "investigation/output_sink.h"
#include "investigation/text_replace.h"
#include "runtime/file_checks.h"
#include "runtime/message_pair.h"
#include "runtime/number_format.h"
#include "runtime/system_info.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::cli {
namespace {

using investigation::InvestigationIo;

// Counts in units of 1,048,576 bytes, so 1,572,864 bytes come out as 1.5 of them; digits sets how
// many decimals are shown.
std::string Mb(int64_t bytes, int digits) { return FormatN(static_cast<double>(bytes) / 1048576.0, digits) + " MB"; }

// Takes a fraction, not a percentage: 0.25 is formatted as 25. The callers add the percent sign
// themselves.
std::string Percent(double fraction) { return FormatF2(fraction * 100.0); }

// For display only. The path is made absolute and its "." and ".." parts are folded by text alone,
// so symbolic links are not followed. If the working directory cannot be had, the path is shown as
// it was given.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

const MessagePair kOutputIsInput{"-out に読んでいるファイル自身は指定できません。別の名前にしてください",
                                 "-out cannot be the file being read. Choose another name."};

// An output file closed on every path; what was not committed is discarded.
struct SinkHolder {
  // Disposal also follows a successful CommitAsync, since the holder goes out of scope on that
  // road too; an exception between creation and commit reaches it without a commit.
  std::unique_ptr<investigation::OutputSink> sink;
  ~SinkHolder() {
    if (sink) sink->DisposeAsync();
  }
};

// The size of a source's stretch of the container text.
int64_t SourceSize(const SidecarSource& source) {
  // A LogicalLength of zero or less counts as not recorded: 0 with an ExpandedLength of 500 gives
  // 500. InfoAsync uses this for both its total and its per-file lines, so the two agree.
  return source.LogicalLength > 0 ? source.LogicalLength : source.ExpandedLength;
}

// The lines of an extra-section build report.
std::vector<std::string> ExtraReport(const ExtraSections::Result& result, const std::string& path, bool japanese) {
  std::vector<std::string> lines;
  // A build that wrote nothing ends the report here with its reason; the sizes, times and parts
  // below are told only of a written result.
  if (!result.Written) {
    lines.push_back(japanese ? "追加の節は作りませんでした（" + result.Reason + "）: " + path
                             : "extra sections not built (" + result.Reason + "): " + path);
    return lines;
  }
  const std::string size = Mb(result.FileBytes, 2);
  const std::string seconds = FormatF2(result.TotalSeconds);
  // The two branches name different files: the container itself after a merge, otherwise the side
  // file derived from the same path.
  if (result.Merged) {
    const std::string full = FullPath(path);
    lines.push_back(japanese ? "追加の節を作り .tnkz に入れました: " + full + "（" + size + "・" + seconds + " 秒）"
                             : "extra sections built into the .tnkz: " + full + " (" + size + ", " + seconds + "s)");
  } else {
    const std::string full = FullPath(ExtraSections::SidePath(path));
    lines.push_back(japanese ? "追加の節を作りました（.tnkz に入れられず別ファイル。次に開いたときに入れます）: " + full + "（" +
                                   size + "・" + seconds + " 秒）"
                             : "extra sections built into a side file (could not write the .tnkz; merged on next open): " +
                                   full + " (" + size + ", " + seconds + "s)");
  }
  // Both tests are needed: the skeleton result may be absent, or present without having been
  // written. Coverage and CoverageWithHeads are fractions, which Percent turns into percentages.
  if (result.Skeleton && result.Skeleton->Written) {
    const auto& s = *result.Skeleton;
    lines.push_back(japanese ? "  骨格: 行 " + FormatN0(s.Lines) + "・骨格 " + FormatN0(s.Distinct) + " 種類・辞書 " +
                                   FormatN0(s.DictionaryCount) + "・覆える行 " + Percent(s.Coverage) + "%（頭を含め " +
                                   Percent(s.CoverageWithHeads) + "%）・" + Mb(s.Bytes, 2)
                             : "  skeleton: " + FormatN0(s.Lines) + " lines, " + FormatN0(s.Distinct) +
                                   " skeletons, dictionary " + FormatN0(s.DictionaryCount) + ", " + Percent(s.Coverage) +
                                   "% covered (" + Percent(s.CoverageWithHeads) + "% with heads), " + Mb(s.Bytes, 2));
  }
  if (result.SkeletonDeclined) {
    lines.push_back(japanese ? "  骨格: 作らない（" + *result.SkeletonDeclined + "）"
                             : "  skeleton: not built (" + *result.SkeletonDeclined + ")");
  }
  if (result.MarkBytes > 0) {
    // Integer division drops the remainder, so a table of 1,536 bytes is shown as 1 KB.
    const std::string table = std::to_string(result.MarkTableBytes / 1024);
    lines.push_back(japanese ? "  印: 表 " + table + " KB／ブロック・" + Mb(result.MarkBytes, 2)
                             : "  marks: " + table + " KB per block, " + Mb(result.MarkBytes, 2));
  }
  lines.push_back(japanese ? "  時間: 1 回目 " + FormatF2(result.Pass1Seconds) + " 秒・2 回目 " + FormatF2(result.Pass2Seconds) + " 秒"
                           : "  time: pass 1 " + FormatF2(result.Pass1Seconds) + "s, pass 2 " +
                                 FormatF2(result.Pass2Seconds) + "s");
  return lines;
}

}  // namespace

// Gathers the files the command is going to read and compares the output with each of them. On a
// clash it has already printed the message when it returns true, so the caller only has to end the
// run with 2. Without an output or an input there is nothing to compare.
bool CliRunner::RefuseOutputOverInput(const CliInvocation& invocation, const CliRun& run) {
  if (!invocation.OutPath || !invocation.File) return false;
  const std::string& file = *invocation.File;
  std::vector<std::string> inputs;
  // Convert writes that container itself, which is its purpose.
  if (invocation.Command != CliCommand::Convert) inputs.push_back(InvestigationIo::IndexPathFor(file));
  // Extract reads the container alone.
  if (invocation.Command != CliCommand::Extract) {
    // A specification that stands for several files is expanded with the run's own ignore rules,
    // because the output could be any one of them. Only the first half of each split name is
    // compared.
    if (ZipEntrySpec::NeedsBundle(file) || core::FileSet::IsMultiple(file)) {
      for (const std::string& name : ExpandFiles(file, invocation.Ignore).Files) {
        inputs.push_back(ZipEntrySpec::SplitInput(name).first);
      }
    } else {
      inputs.push_back(ZipEntrySpec::SplitInput(file).first);
    }
  }
  for (const std::string& input : inputs) {
    if (InvestigationIo::SameFile(*invocation.OutPath, input)) {
      run.Err(kOutputIsInput.For(run.Japanese()));
      return true;
    }
  }
  return false;
}

int CliRunner::ConvertAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened,
                            const CliRun& run) {
  // The container already exists when this step runs; what is left is to copy it if another name
  // was asked for. When -out names the container's own path the copy is skipped, and -force is not
  // needed either.
  std::string path = opened.TnkzPath;
  if (invocation.OutPath && !InvestigationIo::SamePath(*invocation.OutPath, path)) {
    const std::string& target = *invocation.OutPath;
    // Checked before anything is copied, so a refusal leaves no temporary file. With -force the
    // rename further down replaces the existing target.
    if (!invocation.Force && PathExists(target)) throw IoError("output already exists: " + target + " (use --force)");
    // Copied under a temporary name and moved into place, so that a failed
    // copy never leaves a broken container under the name asked for.
    const std::string temporary = target + ".tmp-" + RandomHex(4);
    std::error_code ec;
    std::filesystem::copy_file(path, temporary, std::filesystem::copy_options::overwrite_existing, ec);
    // The rename runs only after a good copy, and both steps share one error code. Whichever
    // failed first is therefore the one reported, after the temporary file has been removed.
    if (!ec) std::filesystem::rename(temporary, target, ec);
    if (ec) {
      InvestigationIo::TryDelete(temporary);
      throw IoError("cannot write " + target + ": " + ec.message());
    }
    path = target;
  }
  // Prints where the container ended up: the -out name after a copy, otherwise the path it was
  // opened under.
  run.Out().WriteLine(path);
  return 0;
}

int CliRunner::CatAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened,
                       const CliRun& run) {
  // Text waiting in the run's writer goes out first, because the contents below are written to a
  // stream directly and not through that writer.
  run.Out().Flush();
  if (invocation.OutPath) {
    SinkHolder sink{investigation::OutputSink::Create(*invocation.OutPath, invocation.Force, std::nullopt,
                                                      std::nullopt, run.Cancel())};
    InvestigationIo::CatAsync(*opened.Session, sink.sink->Stream(), run.Cancel());
    // Reached only when the whole text was written. If CatAsync throws, the holder disposes of the
    // sink uncommitted.
    sink.sink->CommitAsync();
  } else {
    core::OutputStream& out = *run.Environment().Stdout;
    InvestigationIo::CatAsync(*opened.Session, out, run.Cancel());
    out.Flush();
  }
  return 0;
}

int CliRunner::ReplaceAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened,
                           const CliRun& run) {
  const auto started = std::chrono::steady_clock::now();
  // Relies on the caller for three things that are not checked here: there is at least one stage,
  // the first one is a grep, and Replacement is set.
  const investigation::GrepStage& grep = *invocation.Spec.Stages.front()->As<investigation::GrepStage>();
  const std::string& replacement = *invocation.Replacement;
  // An expression replace holds a line longer than a piece whole: a quarter
  // of the free memory leaves room for its checked copy, its pieces in
  // flight and the rest of the run.
  const int64_t spare = MemoryGuard::FreeBytes();
  // When the guard reports zero or less, the system's available memory is used instead. With 8 GB
  // spare the longest line held whole is 2 GB.
  const int64_t line_limit = (spare > 0 ? spare : AvailableMemoryBytes()) / 4;
  run.Out().Flush();
  investigation::ReplaceResult result;
  if (invocation.OutPath) {
    SinkHolder sink{investigation::OutputSink::Create(*invocation.OutPath, invocation.Force, std::nullopt,
                                                      std::nullopt, run.Cancel())};
    result = investigation::TextReplace::RunAsync(*opened.Session, grep, replacement, sink.sink->Stream(), run.Cancel(),
                                                  investigation::TextReplace::kPieceSize, line_limit);
    // Committed before the report below is printed, so the count is never announced for a file
    // that failed to commit.
    sink.sink->CommitAsync();
  } else {
    core::OutputStream& out = *run.Environment().Stdout;
    result = investigation::TextReplace::RunAsync(*opened.Session, grep, replacement, out, run.Cancel(),
                                                  investigation::TextReplace::kPieceSize, line_limit);
    out.Flush();
  }
  const std::string count = FormatN0(result.Replacements);
  const std::string lines = FormatN0(result.Lines);
  const std::string seconds = FormatF2(SecondsSince(started));
  // The report goes through run.Err, because without -out the replaced text itself goes to Stdout
  // and must not have this line mixed in.
  run.Err(run.T(count + " 箇所を置換（" + lines + " 行・" + seconds + " 秒・.tnkz " + (opened.Created ? "作成" : "再利用") + "）",
                "replaced " + count + " matches in " + lines + " lines (" + seconds + "s, .tnkz " +
                    (opened.Created ? "created" : "reused") + ")"));
  // No replacement gives 1, like a search that found nothing, although the text has still been
  // written out and committed.
  return result.Replacements == 0 ? 1 : 0;
}

int CliRunner::ExtractAsync(const CliInvocation& invocation, const CliRun& run) {
  const std::string& file = *invocation.File;
  // Compares the last five characters with ASCII capitals lowered, so "LOG.TNKZ" passes. The
  // length test comes first because size() - 5 would wrap round for a shorter name.
  auto ends_with_tnkz = [](const std::string& name) {
    if (name.size() < 5) return false;
    std::string tail = name.substr(name.size() - 5);
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".tnkz";
  };
  if (!ends_with_tnkz(file)) {
    run.Err(run.T("-extract は .tnkz に対して使います", "-extract works on a .tnkz file"));
    return 2;
  }
  // Must come before ExtractAsync below, which is handed the output path and the force flag.
  if (RefuseOutputOverInput(invocation, run)) return 2;
  // The metadata serves only to choose a notice. If it or its primary source is missing, the
  // extraction goes ahead without one; the notices do not change what is extracted either.
  if (std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(file)) {
    if (std::optional<SidecarSource> primary = metadata->PrimarySource()) {
      const std::string& kind = primary->Kind;
      if (kind == "pbf") {
        run.ErrLine(run.T("zkt: pbf には戻せません。中身（OSM の XML）を書き出します",
                          "zkt: a pbf cannot be rebuilt; writing the contents (OSM XML) instead"));
      } else if (kind == "docx" || kind == "xlsx" || kind == "xlsxRaw" || kind == "pdf") {
        run.ErrLine(run.T("zkt: Word・Excel・PDF には戻せません。取り出した文字を書き出します",
                          "zkt: a Word, Excel or PDF file cannot be rebuilt; writing the extracted text instead"));
      }
    }
  }
  const auto started = std::chrono::steady_clock::now();
  const InvestigationIo::Extracted extracted =
      InvestigationIo::ExtractAsync(file, invocation.ExtractFormat, invocation.OutPath, invocation.Force, run.Cancel());
  const std::string bytes = FormatN0(extracted.Bytes);
  const std::string seconds = FormatF2(SecondsSince(started));
  run.Err(run.T(extracted.Description + " に戻しました（" + bytes + " バイト・" + seconds + " 秒）",
                "restored to " + extracted.Description + " (" + bytes + " bytes, " + seconds + "s)"));
  return 0;
}

// Describes an index that is already there and does not build one. A missing index and one without
// metadata get separate messages, but both return 2.
int CliRunner::InfoAsync(const std::string& file, const CliRun& run) {
  const std::string path = InvestigationIo::IndexPathFor(file);
  if (!PathExists(path)) {
    run.Err(run.T("索引がありません: ", "no index: ") + path);
    return 2;
  }
  std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(path);
  if (!metadata) {
    run.Err(run.T("索引に由来の記録がありません: ", "the index has no provenance: ") + path);
    return 2;
  }
  const bool ja = run.Japanese();
  OutputWriter& out = run.Out();
  std::error_code ec;
  // On failure file_size returns the largest unsigned value, which the cast would turn into -1;
  // the error code makes the line below show a size of 0 instead.
  const auto file_size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  out.WriteLine((ja ? "索引: " : "index: ") + FullPath(path) + " (" + Mb(ec ? 0 : file_size, 1) + ")");
  std::optional<std::string> pattern = metadata->Pattern();
  out.WriteLine(ja ? "指定: " + pattern.value_or("（1本のファイル）") : "specification: " + pattern.value_or("(a single file)"));
  out.WriteLine((ja ? "作成: " : "made: ") + metadata->CreatedAt() + " (" + metadata->CreatedBy() + " " +
                metadata->AppVersion() + ")");

  const std::vector<SidecarSource>& sources = metadata->Sources();
  int64_t total = 0;
  std::vector<std::string> encodings;
  int64_t transcoded = 0;
  // One pass gathers the total size, the number of converted files and the distinct encoding names
  // in order of first appearance. Three files in encodings A, B and A give a count of 3 and the
  // list A, B.
  for (const SidecarSource& source : sources) {
    total += SourceSize(source);
    if (source.Encoding) {
      ++transcoded;
      if (std::find(encodings.begin(), encodings.end(), source.Encoding->Name) == encodings.end()) {
        encodings.push_back(source.Encoding->Name);
      }
    }
  }
  const std::string count = FormatN0(static_cast<int64_t>(sources.size()));
  out.WriteLine(ja ? "中身: " + count + " 本・展開後 " + Mb(total, 1)
                   : "contents: " + count + " file(s), " + Mb(total, 1) + " expanded");
  // Left out when no source records an encoding, which also means the list of names is never
  // printed empty.
  if (transcoded > 0) {
    std::string joined;
    for (size_t i = 0; i < encodings.size(); ++i) joined += (i ? (ja ? "・" : ", ") : "") + encodings[i];
    out.WriteLine(ja ? "中の文字コード: UTF-8（元の文字コード: " + joined + "・" + FormatN0(transcoded) +
                           " 本を変換。-extract で元の文字コードに戻す）"
                     : "stored encoding: UTF-8 (original: " + joined + "; " + FormatN0(transcoded) +
                           " file(s) converted; -extract writes the original encoding)");
  }
  for (const SidecarSource& source : sources) {
    // Fields are separated by tabs. The encoding is a fourth field that only converted files have,
    // so a reader of these lines must not expect it on each one.
    std::string line = "  " + source.Kind + "\t" + Mb(SourceSize(source), 1) + "\t" + source.Name;
    if (source.Encoding) line += "\t" + source.Encoding->Name + " → UTF-8";
    out.WriteLine(line);
  }
  return 0;
}

// A plain single path skips the expansion and its presence alone decides between Files and
// Missing. The ignore rules are not applied to it, so a file named outright is listed even where
// they would leave it out.
core::FileSet::Result CliRunner::ExpandFiles(const std::string& specification,
                                             const std::optional<core::IgnoreOptions>& ignore) {
  if (ZipEntrySpec::NeedsBundle(specification) || core::FileSet::IsMultiple(specification)) {
    return ZipEntrySpec::Expand(specification, ignore);
  }
  core::FileSet::Result result;
  if (PathExists(specification)) {
    result.Files.push_back(specification);
  } else {
    result.Missing.push_back(specification);
  }
  return result;
}

int CliRunner::FilesAsync(const CliInvocation& invocation, const CliRun& run) {
  const bool ja = run.Japanese();
  core::FileSet::Result result = ExpandFiles(*invocation.File, invocation.Ignore);
  // A missing item is reported but does not fail the run as long as at least one file was found;
  // only an empty list returns 2.
  for (const std::string& item : result.Missing) run.ErrLine(result.MissingNotice(item, ja, "zkt"));
  if (result.Files.empty()) return 2;
  for (size_t i = 0; i < result.Files.size(); ++i) {
    run.Out().WriteLine(std::to_string(i + 1) + "\t" + result.Files[i]);
  }
  if (std::optional<std::string> notice = result.IgnoredNotice(ja, "zkt")) {
    // Pushes the list out before the notice, which takes another road and could otherwise appear
    // in the middle of it.
    run.Out().Flush();
    run.ErrLine(*notice);
  }
  return 0;
}

int CliRunner::BuildExtraAsync(const CliInvocation& invocation, const CliRun& run) {
  const std::string path = InvestigationIo::IndexPathFor(*invocation.File);
  if (!PathExists(path)) {
    run.Err(run.T("索引がありません: ", "no index: ") + path);
    return 2;
  }
  // Works on an existing index with default options. The report is printed whether or not anything
  // was written, so a declined build shows its reason and then returns 1.
  ExtraSections::Result result = ExtraSections::Build(path, ExtraSections::Options{}, run.Cancel());
  for (const std::string& line : ExtraReport(result, path, run.Japanese())) run.Out().WriteLine(line);
  return result.Written ? 0 : 1;
}

}  // namespace tarnik::qor::cli
