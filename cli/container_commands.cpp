/*
 * Runs three container commands, each of which checks its target before doing any work and answers
 * with an exit code. Extraction and the report take the shared lock through ReadLockOn before they
 * read any metadata and hold it until they return, so an append cannot rewrite the container
 * between their steps. The extra-section build takes no lock here and turns the build's result
 * into text through ExtraReport. Reports go to run.Out(), while notes and refusals go to run.Err,
 * so redirected output holds only the report.
 */
#include "cli/container_commands.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "cli/output_preparation.h"
#include "container/container_lock.h"
#include "container/format/sidecar_metadata.h"
#include "container/sections/extra_sections.h"
#include "container/sections/section_storage.h"
#include "investigation/output/container_extractor.h"
#include "opening/container_sessions.h"
#include "opening/input_opener.h"
#include "opening/opening_notes.h"
#include "runtime/ascii.h"
#include "runtime/file_checks.h"
#include "runtime/number_format.h"

namespace tarnik::qor::cli {
namespace {

// The run's shared lock on a container it reads, waiting (with the note)
// while an append rewrites it in place; nothing held when the wait ends
// with the append still at work, which the run reports.
ContainerLock ReadLockOn(const std::string& container, const CliRun& run) {
  ContainerLock lock = ContainerSessions::ReadLockOn(
      container, [&run](const MessagePair& note) { run.Err(note.For(run.Japanese())); },
      run.Configuration().Context());
  // Busy here means the wait ended without the lock. The message is printed at this point, so
  // callers only test Busy() again and return 2.
  if (lock.Busy()) run.Err(OpeningNotes::StillWrittenNote(container).For(run.Japanese()));
  return lock;
}


std::string Mb(int64_t bytes, int digits) { return FormatN(static_cast<double>(bytes) / 1048576.0, digits) + " MB"; }

// Takes a fraction of one, not a percentage: 0.875 becomes 87.50. The caller adds the percent
// sign.
std::string Percent(double fraction) { return FormatF2(fraction * 100.0); }

// Serves messages only, so a failure to find the current folder falls back to the path as given
// instead of raising. Normalising is purely textual: from /data, "logs/../a.tnkz" becomes
// /data/a.tnkz, and symbolic links stay unresolved.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

// The size of a source's stretch of the container text.
int64_t SourceSize(const SidecarSource& source) {
  // A logical length of zero or less counts as not recorded, and the expanded length stands in for
  // it.
  return source.LogicalLength > 0 ? source.LogicalLength : source.ExpandedLength;
}

// The lines of an extra-section build report.
std::vector<std::string> ExtraReport(const ExtraSections::Result& result, const std::string& path, bool japanese) {
  std::vector<std::string> lines;
  // Without a written result the reason is the whole report; none of the sizes, times or section
  // details below are looked at.
  if (!result.Written) {
    lines.push_back(japanese ? "追加の節は作りませんでした（" + result.Reason + "）: " + path
                             : "extra sections not built (" + result.Reason + "): " + path);
    return lines;
  }
  const std::string size = Mb(result.FileBytes, 2);
  const std::string seconds = FormatF2(result.TotalSeconds);
  if (result.Merged) {
    const std::string full = FullPath(path);
    lines.push_back(japanese ? "追加の節を作り .tnkz に入れました: " + full + "（" + size + "・" + seconds + " 秒）"
                             : "extra sections built into the .tnkz: " + full + " (" + size + ", " + seconds + "s)");
  } else {
    // Names the side file rather than the container, because that is where the sections lie until
    // they are merged.
    const std::string full = FullPath(SectionStorage::SidePath(path));
    lines.push_back(japanese ? "追加の節を作りました（.tnkz に入れられず別ファイル。次に開いたときに入れます）: " + full + "（" +
                                   size + "・" + seconds + " 秒）"
                             : "extra sections built into a side file (could not write the .tnkz; merged on next open): " +
                                   full + " (" + size + ", " + seconds + "s)");
  }
  // The skeleton has its own Written flag, so its figures appear only when it is both present and
  // written, even though the build as a whole succeeded.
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
    // Whole kilobytes, rounded down: 1,536 bytes print as 1, and anything under 1,024 prints as 0.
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

int ContainerCommands::ExtractAsync(const CliInvocation& invocation, const CliRun& run) {
  // File must be set by the time this runs, as it is dereferenced without a test.
  const std::string& file = *invocation.File;
  if (!EndsWithIgnoreAsciiCase(file, ".tnkz")) {
    run.Err(run.T("-extract は .tnkz に対して使います", "-extract works on a .tnkz file"));
    return 2;
  }
  // Comes before the lock, so a refused output ends the run without waiting for an append and
  // before anything is written.
  if (OutputPreparation::RefuseOutputOverInput(invocation, run)) return 2;
  const ContainerLock reading = ReadLockOn(file, run);
  if (reading.Busy()) return 2;
  // The metadata only chooses a note. A container without metadata or a primary source gets none,
  // and extraction goes ahead in every case.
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
  // Started after the lock is held, so the reported seconds leave out any wait for an append. The
  // steady clock keeps them right if the system time changes.
  const auto started = std::chrono::steady_clock::now();
  const investigation::ContainerExtractor::Extracted extracted = investigation::ContainerExtractor::ExtractAsync(
      file, invocation.ExtractFormat, invocation.OutPath, invocation.Force, run.Cancel(),
      run.Configuration().MaxThreads, run.Configuration().Libraries());
  const std::string bytes = FormatN0(extracted.Bytes);
  const std::string seconds =
      FormatF2(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  run.Err(run.T(extracted.Description + " に戻しました（" + bytes + " バイト・" + seconds + " 秒）",
                "restored to " + extracted.Description + " (" + bytes + " bytes, " + seconds + "s)"));
  return 0;
}

int ContainerCommands::InfoAsync(const std::string& file, const CliRun& run) {
  const std::string path = InputOpener::IndexPathFor(file, run.Configuration().Context());
  if (!PathExists(path)) {
    run.Err(run.T("索引がありません: ", "no index: ") + path);
    return 2;
  }
  const ContainerLock reading = ReadLockOn(path, run);
  if (reading.Busy()) return 2;
  std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(path);
  if (!metadata) {
    run.Err(run.T("索引に由来の記録がありません: ", "the index has no provenance: ") + path);
    return 2;
  }
  const bool ja = run.Japanese();
  OutputWriter& out = run.Out();
  std::error_code ec;
  // On an error file_size returns the largest unsigned value, which this cast turns into -1; the
  // test of ec below prints 0 instead.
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
  // One pass adds up the sizes and gathers each encoding name once, in order of first appearance.
  // The counter counts files, not names: two Shift_JIS sources and one EUC-JP source give 3
  // converted files and two names.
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
  if (transcoded > 0) {
    std::string joined;
    // The separator goes before every name but the first, so the list neither starts nor ends with
    // one.
    for (size_t i = 0; i < encodings.size(); ++i) joined += (i ? (ja ? "・" : ", ") : "") + encodings[i];
    out.WriteLine(ja ? "中の文字コード: UTF-8（元の文字コード: " + joined + "・" + FormatN0(transcoded) +
                           " 本を変換。-extract で元の文字コードに戻す）"
                     : "stored encoding: UTF-8 (original: " + joined + "; " + FormatN0(transcoded) +
                           " file(s) converted; -extract writes the original encoding)");
  }
  // Columns are separated by tabs, and the fourth appears only for a converted source, so lines
  // can differ in their number of columns.
  for (const SidecarSource& source : sources) {
    std::string line = "  " + source.Kind + "\t" + Mb(SourceSize(source), 1) + "\t" + source.Name;
    if (source.Encoding) line += "\t" + source.Encoding->Name + " → UTF-8";
    out.WriteLine(line);
  }
  return 0;
}

int ContainerCommands::BuildExtraAsync(const CliInvocation& invocation, const CliRun& run) {
  const std::string path = InputOpener::IndexPathFor(*invocation.File, run.Configuration().Context());
  if (!PathExists(path)) {
    run.Err(run.T("索引がありません: ", "no index: ") + path);
    return 2;
  }
  ExtraSections::Result result = ExtraSections::Build(path, run.Configuration().Context().Sections, run.Cancel());
  // Printed before the exit code is chosen, so a build that wrote nothing still gives its reason
  // on standard output.
  for (const std::string& line : ExtraReport(result, path, run.Japanese())) run.Out().WriteLine(line);
  // Sections left in a side file count as written too, so that case also returns 0.
  return result.Written ? 0 : 1;
}

}  // namespace tarnik::qor::cli
