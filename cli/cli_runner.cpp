// The driver: dispatch, the failure list, the viewer and open roads and the
// two search roads.
#include "cli/cli_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <ostream>
#include <system_error>

#include "app/app_edition.h"
#include "app/cli_help_topics.h"
#include "app/memory_guard.h"
#include "cli/cli_command_line.h"
#include "cli/result_output.h"
#include "cli/run_report.h"
#include "container/bulk_line_reader.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/zip_entry_spec.h"
#include "container/qor_documents.h"
#include "core/compression/compressed_input.h"
#include "core/files/office_document_file.h"
#include "core/files/osm_pbf_file.h"
#include "engine/parallel_search_service.h"
#include "container/sections/extra_sections.h"
#include "core/files/braces.h"
#include "documents/office/office_rejected_exception.h"
#include "investigation/investigation_engine.h"
#include "investigation/investigation_io.h"
#include "investigation/output_masker.h"
#include "investigation/record_formatter.h"
#include "investigation/search_patterns.h"
#include "investigation/tally.h"
#include "mcp/zkt_mcp_server.h"
#include "runtime/errors.h"
#include "runtime/test_hold.h"

namespace tarnik::qor::cli {
namespace {

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

bool EndsWithTnkz(std::string_view path) { return path.size() >= 5 && EndsWithIgnoringCase(path, ".tnkz"); }
bool EndsWithCsv(std::string_view path) { return EndsWithIgnoringCase(path, ".csv"); }

// Hit texts the pipeline road keeps at most.
constexpr int64_t kKeptTextBytes = 536870912;

// Opening and building report progress as "zkt: " lines.
investigation::InvestigationIo::Progress ProgressOf(const CliRun& run) {
  return [&run](const std::string& text) { run.Err(text); };
}

investigation::RunContext ContextOf(const CliInvocation& invocation) {
  investigation::RunContext context;
  context.SuppressSections = invocation.NoExtra || invocation.Command == CliCommand::Cat ||
                             invocation.Command == CliCommand::Extract || invocation.Command == CliCommand::Replace;
  return context;
}

// The run's hit limit: -limit when given (0 = none), else the setting.
int32_t HitLimitOf(const CliInvocation& invocation, const CliRun& run) {
  if (invocation.Limit) return *invocation.Limit;
  return run.Environment().DefaultHitLimit ? run.Environment().DefaultHitLimit() : 0;
}

bool OutputWasClosed(const CliEnvironment& environment) {
  auto* stream = dynamic_cast<DescriptorStream*>(environment.Stdout);
  return stream != nullptr && stream->Closed();
}

// std::thread and std::async report a thread the process cannot start (ulimit
// -u, no memory left for its stack) this way.
bool IsThreadRefusal(const std::exception& e) {
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  return system != nullptr && dynamic_cast<const std::filesystem::filesystem_error*>(&e) == nullptr &&
         system->code() == std::errc::resource_unavailable_try_again;
}

// Turns a failure into its one "zkt: " line and the run's exit code.
// Failures of no known kind (not derived from std::exception) are not this
// program's and go on.
int ReportFailure(const std::exception_ptr& failure, const CliRun& run) {
  try {
    std::rethrow_exception(failure);
  } catch (const OutputClosedError&) {
    // The reader of standard output went away (`| head`): it has what it
    // wanted, and what it read was found. The run ends quietly, and with 0
    // so that `set -o pipefail` scripts go on.
    return 0;
  } catch (const CancelledError&) {
    // A worker that saw the output close ends the others by cancelling.
    if (OutputWasClosed(run.Environment())) return 0;
    run.Err(run.T("中止しました", "Cancelled"));
  } catch (const std::exception& e) {
    if (CliRunner::IsOutOfMemory(failure)) {
      run.Err(MemoryGuard::RunMessage(run.Japanese()));
    } else if (const auto* braces = dynamic_cast<const core::BraceLimitException*>(&e)) {
      run.Err(braces->MessageFor(run.Japanese()));
    } else if (const auto* office = dynamic_cast<const core::documents::OfficeRejectedException*>(&e)) {
      run.Err(run.T(office->Japanese(), office->English()));
    } else if (IsThreadRefusal(e)) {
      run.Err(run.T("スレッドを起動できません（" + std::string(e.what()) + "）。スレッド数かメモリの上限に達しています",
                    "cannot start a thread (" + std::string(e.what()) +
                        "): the process has reached its limit on threads or memory"));
    } else {
      // I/O, invalid data, unsupported, access denied, argument and pattern
      // time-out failures carry their own message; so does anything else
      // the engines raise, which ends the run the same way.
      run.Err(e.what());
    }
  }
  return 2;
}

}  // namespace

void CliRunner::GuardOutOfMemory(bool japanese) { MemoryGuard::Install(japanese); }

bool CliRunner::IsOutOfMemory(const std::exception_ptr& failure) { return MemoryGuard::IsOutOfMemory(failure); }

int64_t CliRunner::StreamChunkBytesFor(int64_t total_bytes, int32_t workers) {
  constexpr int64_t kMinimum = int64_t{64} << 20;
  const int64_t parts = 4 * static_cast<int64_t>(workers < 1 ? 1 : workers);
  const int64_t chunk = total_bytes <= 0 ? 0 : (total_bytes + parts - 1) / parts;
  return chunk < kMinimum ? kMinimum : chunk;
}

int CliRunner::RunAsync(const std::vector<std::string>& args, const CliEnvironment& environment,
                        const CancellationToken& cancel) {
  OutputWriter out(*environment.Stdout);
  CliRun run(environment, out, cancel);

  if (mcp::ZktMcpServer::IsMcp(args)) {
    StreamBuffer errors_buffer(*environment.Stderr);
    std::ostream errors(&errors_buffer);
    auto* stdout_stream = dynamic_cast<DescriptorStream*>(environment.Stdout);
    const int output_fd = stdout_stream != nullptr ? stdout_stream->Fd() : STDOUT_FILENO;
    int code = mcp::ZktMcpServer::Run(std::vector<std::string>(args.begin() + 1, args.end()), environment.StdinFd,
                                      output_fd, errors, AppEdition::VersionText());
    errors.flush();
    return code;
  }

  CliParseResult parsed = CliCommandLine::Parse(args);
  if (!parsed.Ok()) {
    run.Err(parsed.Error(run.Japanese()));
    run.ErrLine(run.T("使い方は zkt --help", "See zkt --help"));
    return 2;
  }
  const CliInvocation& invocation = *parsed.Invocation;
  const bool suppress = invocation.NoExtra || invocation.Command == CliCommand::Cat ||
                        invocation.Command == CliCommand::Extract || invocation.Command == CliCommand::Replace;
  ExtraSections::SuppressScope suppression(suppress);

  int code = 2;
  try {
    code = invocation.Command == CliCommand::Tune ? TuneAsync(args, run) : Dispatch(invocation, run);
    out.Close();
  } catch (...) {
    code = ReportFailure(std::current_exception(), run);
    try {
      out.Close();
    } catch (const CancelledError&) {
      // Already failed; the output that could not be written adds nothing.
    } catch (const IoError&) {
    }
  }
  return code;
}

int CliRunner::Dispatch(const CliInvocation& invocation, const CliRun& run) {
  switch (invocation.Command) {
    case CliCommand::Help: {
      std::string text;
      if (invocation.HelpTopic) {
        text = CliHelpTopics::Find(*invocation.HelpTopic, run.Japanese(), "zkt").value_or(std::string());
      } else {
        text = std::string(CliHelpTopics::Usage(run.Japanese()));
      }
      run.Out().WriteLine(NormalizeLineEnds(text));
      return 0;
    }
    case CliCommand::Version:
      run.Out().WriteLine(AppEdition::VersionLine("zkt", AppEdition::VersionText(), run.Environment().BuildTag));
      return 0;
    case CliCommand::Tune:
      break;  // RunAsync hands it its words (TuneAsync)
    case CliCommand::Info:
      return InfoAsync(*invocation.File, run);
    case CliCommand::Files:
      return FilesAsync(invocation, run);
    case CliCommand::Extract:
      return ExtractAsync(invocation, run);
    case CliCommand::BuildExtra:
      return BuildExtraAsync(invocation, run);
    case CliCommand::ExtraStatus:
      for (const std::string& line :
           ExtraSections::Status(investigation::InvestigationIo::IndexPathFor(*invocation.File), run.Japanese())) {
        run.Out().WriteLine(line);
      }
      return 0;
    case CliCommand::Search:
    case CliCommand::Convert:
    case CliCommand::Cat:
    case CliCommand::Replace:
      if (invocation.Open == OpenMode::GuiOnly) return ViewerRoad(invocation, run);
      return OpenRoad(invocation, run);
  }
  return 2;
}

bool CliRunner::NeedsConversion(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  if (core::OsmPbfFile::Is(path)) return true;
  if (core::OfficeDocumentFile::Probe(path).Kind != core::OfficeKind::None) return true;
  core::CompressedProbe probe = core::CompressedInput::Probe(path);
  return probe.Kind != core::CompressedKind::None && probe.Kind != core::CompressedKind::Zip &&
         probe.Reject == core::CompressedReject::None;
}

int CliRunner::ViewerRoad(const CliInvocation& invocation, const CliRun& run) {
  if (invocation.File) {
    std::error_code ec;
    if (!std::filesystem::exists(*invocation.File, ec) && !core::FileSet::IsMultiple(*invocation.File) &&
        !ZipEntrySpec::Contains(*invocation.File)) {
      run.Err(run.T("ファイルが見つかりません: " + *invocation.File, "File not found: " + *invocation.File));
      return 2;
    }
  }
  if (!invocation.File || !(ZipEntrySpec::NeedsBundle(*invocation.File) || NeedsConversion(*invocation.File))) {
    return LaunchGui(invocation, run, nullptr, std::nullopt, std::nullopt) ? 0 : 2;
  }
  investigation::OpenedInput opened = investigation::InvestigationIo::OpenAsync(
      *invocation.File, ProgressOf(run), run.Cancel(), nullptr, 0, invocation.Rebuild, run.Japanese(),
      invocation.Ignore, std::nullopt, invocation.Raw, ContextOf(invocation));
  opened.Session.reset();
  if (opened.SaveError) {
    if (opened.TemporaryIndex) investigation::InvestigationIo::TryDelete(*opened.TemporaryIndex);
    run.Err(*opened.SaveError);
    return 2;
  }
  std::optional<std::string> bundle;
  if (ZipEntrySpec::NeedsBundle(*invocation.File)) bundle = *invocation.File;
  return LaunchGui(invocation, run, nullptr, opened.TnkzPath, bundle) ? 0 : 2;
}

int CliRunner::OpenRoad(const CliInvocation& invocation, const CliRun& run) {
  using investigation::InvestigationIo;
  const std::string& file = *invocation.File;
  // Before anything is opened or built: moving the output into place would
  // destroy what is being read.
  if (RefuseOutputOverInput(invocation, run)) return 2;
  const investigation::GrepStage* first = nullptr;
  if (invocation.Command == CliCommand::Search && !invocation.Spec.Stages.empty()) {
    const auto& stages = invocation.Spec.Stages;
    first = stages[0]->As<investigation::GrepStage>();
    // A search followed only by masks and formats collects nothing while
    // its container is built, so that it can stream instead.
    const bool only_output_stages =
        stages.size() > 1 && std::all_of(stages.begin() + 1, stages.end(), [](const investigation::StagePtr& s) {
          return s->Is<investigation::MaskStage>() || s->Is<investigation::FormatStage>();
        });
    if (only_output_stages) first = nullptr;
  }

  std::optional<std::string> convert_to;
  if (invocation.Command == CliCommand::Convert && invocation.OutPath &&
      !InvestigationIo::SamePath(*invocation.OutPath, file + ".tnkz")) {
    const std::string& out_path = *invocation.OutPath;
    if (!EndsWithTnkz(out_path)) {
      run.Err(run.T("convert の -out は .tnkz にしてください", "convert -out must end with .tnkz"));
      return 2;
    }
    std::error_code ec;
    if (std::filesystem::exists(out_path, ec) && !invocation.Force) {
      throw IoError("output already exists: " + out_path + " (use --force)");
    }
    std::filesystem::path full = std::filesystem::absolute(out_path).lexically_normal();
    std::filesystem::create_directories(full.parent_path(), ec);
    convert_to = full.string();
  }

  const int32_t limit = HitLimitOf(invocation, run);
  investigation::OpenedInput opened =
      InvestigationIo::OpenAsync(file, ProgressOf(run), run.Cancel(), first, limit, invocation.Rebuild,
                                 run.Japanese(), invocation.Ignore, convert_to, invocation.Raw, ContextOf(invocation));
  // The temporary container of a merged input goes when the run ends, also
  // when the run fails.
  struct TemporaryIndex {
    const std::optional<std::string>& path;
    ~TemporaryIndex() {
      if (path) InvestigationIo::TryDelete(*path);
    }
  } temporary{opened.TemporaryIndex};
  TestHold::Reach("input-opened");
  return RunOpenedAsync(invocation, opened, run);
}

int CliRunner::RunOpenedAsync(const CliInvocation& invocation, investigation::OpenedInput& opened,
                              const CliRun& run) {
  int code = 2;
  SearchOutcome search;
  switch (invocation.Command) {
    case CliCommand::Convert:
      code = ConvertAsync(invocation, opened, run);
      break;
    case CliCommand::Cat:
      code = CatAsync(invocation, opened, run);
      break;
    case CliCommand::Replace:
      code = ReplaceAsync(invocation, opened, run);
      break;
    default:
      search = SearchAsync(invocation, opened, run);
      code = search.Code;
      break;
  }
  if (invocation.Open == OpenMode::AfterCli && (code != 2 || search.CutOff)) {
    std::optional<std::string> document;
    if (!opened.TemporaryIndex) {
      if (opened.Map) {
        document = opened.TnkzPath;
      } else {
        document = QorDocuments::ConvertedFor(*invocation.File);
      }
    }
    std::optional<std::string> bundle;
    if (ZipEntrySpec::NeedsBundle(*invocation.File)) bundle = *invocation.File;
    if (!LaunchGui(invocation, run, search.Handoff ? &*search.Handoff : nullptr, document, bundle)) return 2;
  }
  if (opened.SaveError) {
    run.Err(*opened.SaveError);
    return 2;
  }
  return code;
}

const investigation::GrepStage* CliRunner::CanStream(const CliInvocation& invocation,
                                                     const investigation::OpenedInput& opened, int32_t hit_limit,
                                                     bool for_viewer) {
  const char* no_stream = std::getenv("ZKQ_NO_STREAM");
  if ((no_stream != nullptr && std::string_view(no_stream) == "1") || for_viewer || opened.Prescan) return nullptr;
  const auto& stages = invocation.Spec.Stages;
  if (stages.empty()) return nullptr;
  const auto* grep = stages[0]->As<investigation::GrepStage>();
  if (grep == nullptr || grep->Context != 0) return nullptr;
  int formats = 0;
  for (size_t i = 1; i < stages.size(); ++i) {
    if (stages[i]->Is<investigation::FormatStage>()) {
      ++formats;
    } else if (!stages[i]->Is<investigation::MaskStage>()) {
      return nullptr;
    }
  }
  if (formats > 1) return nullptr;
  if ((invocation.Json || invocation.Csv) && formats != 1) return nullptr;
  core::SearchOptions options{grep->Pattern, grep->Regex, grep->IgnoreCase, hit_limit};
  if (options.HitLimit() != core::SearchOptions::kNoLimit) return nullptr;
  return grep;
}

HitOutput CliRunner::OutputOf(const CliInvocation& invocation, const investigation::OpenedInput& opened) {
  HitOutput output;
  output.WithLineNumber = !invocation.NoLineNumber;
  output.Csv = invocation.Csv;
  output.Json = invocation.Json;
  output.FileNames = invocation.FileNames;
  output.DisplayName = DisplayName(invocation, opened);
  output.CsvHeader = invocation.CsvHeader;
  output.Masker = investigation::OutputMasker::For(invocation.Spec);
  output.Formatter = investigation::RecordFormatter::For(invocation.Spec, invocation.Csv);
  return output;
}

std::string CliRunner::DisplayName(const CliInvocation& invocation, const investigation::OpenedInput& opened) {
  const std::string& file = *invocation.File;
  if (invocation.FileNames == true && !opened.Map && EndsWithTnkz(file)) {
    if (std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(file)) {
      if (std::optional<SidecarSource> primary = metadata->PrimarySource(); primary && !primary->Name.empty()) {
        return primary->Name;
      }
    }
  }
  return file;
}

CliRunner::SearchOutcome CliRunner::SearchAsync(const CliInvocation& invocation, investigation::OpenedInput& opened,
                                                const CliRun& run) {
  using namespace investigation;
  const auto started = std::chrono::steady_clock::now();
  const int32_t limit = HitLimitOf(invocation, run);
  const bool for_viewer = invocation.Open == OpenMode::AfterCli;
  if (const GrepStage* grep = CanStream(invocation, opened, limit, for_viewer)) {
    return StreamSearchAsync(invocation, opened, *grep, limit, run, started);
  }

  core::DocumentSession& session = *opened.Session;
  InvestigationResult result = InvestigationEngine::RunAsync(
      session, invocation.Spec, {}, run.Cancel(), limit, for_viewer, kKeptTextBytes,
      opened.Prescan ? &*opened.Prescan : nullptr, opened.SkipLine(), opened.PartOf());
  std::optional<GuiHandoff> handoff;
  if (for_viewer) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    handoff = GuiHandoff::From(invocation.Spec, result, session.Source().Length(),
                               session.Document().TotalLines().value_or(0),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
  }
  const int code = result.Truncated ? 2 : result.Count() < 1 ? 1 : 0;
  HitOutput output = OutputOf(invocation, opened);
  for (const StagePtr& stage : invocation.Spec.Stages) {
    if (const auto* uniq = stage->As<UniqStage>()) output.KeyName = Tally::KeyName(uniq->KeyPattern, false);
  }
  if (invocation.OutPath) {
    std::unique_ptr<ResultOutput::Sink> sink =
        ResultOutput::CreateSink(*invocation.OutPath, invocation.Force, run.Cancel());
    OutputWriter writer(sink->Stream());
    if (output.Formatter && invocation.Csv && !invocation.NoBom && EndsWithCsv(*invocation.OutPath)) {
      writer.Write(std::string_view("\xEF\xBB\xBF"));
    }
    ResultOutput::Write(result, session, writer, opened, output, run.Cancel());
    writer.Close();
    sink->Commit();
  } else if (!for_viewer) {
    try {
      ResultOutput::Write(result, session, run.Out(), opened, output, run.Cancel());
      run.Out().Flush();
    } catch (const OutputClosedError&) {
      // The reader went away (`| head`) with what it wanted: the run ends
      // quietly, with the code of the result it was reading.
      return {code, result.Truncated, std::move(handoff)};
    }
  }
  run.Out().Flush();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (const std::string& line : RunReport::PipelineLines(result, opened.Created, seconds, limit, run.Japanese())) {
    run.ErrLine(line);
  }
  return {code, result.Truncated, std::move(handoff)};
}

CliRunner::SearchOutcome CliRunner::StreamSearchAsync(const CliInvocation& invocation,
                                                      investigation::OpenedInput& opened,
                                                      const investigation::GrepStage& grep, int32_t hit_limit,
                                                      const CliRun& run,
                                                      std::chrono::steady_clock::time_point started) {
  using namespace investigation;
  core::DocumentSession& session = *opened.Session;
  const int32_t workers = std::max(1, QorDocuments::StateOf(session).ShardCount());
  core::IByteSource& source = QorDocuments::ScanSource(session);
  const BulkLineReader reader(session.Document(), source, workers);

  core::SearchOptions options{grep.Pattern, grep.Regex, grep.IgnoreCase, hit_limit};
  if (grep.Word) options = SearchPatterns::WordMatch(options);

  const HitOutput output = OutputOf(invocation, opened);
  std::atomic<int64_t> records{0};
  std::mutex lock;

  run.Out().Flush();
  std::unique_ptr<ResultOutput::Sink> sink;
  if (invocation.OutPath) sink = ResultOutput::CreateSink(*invocation.OutPath, invocation.Force, run.Cancel());
  core::OutputStream& stream = sink ? sink->Stream() : *run.Environment().Stdout;
  if (output.Formatter) {
    if (invocation.Csv && !invocation.NoBom && invocation.OutPath && EndsWithCsv(*invocation.OutPath)) {
      stream.Write(std::string_view("\xEF\xBB\xBF"));
    }
    if (invocation.CsvHeader && !invocation.Json) {
      stream.Write(std::string_view(RecordFormatter::Header(*invocation.CsvHeader) + "\n"));
    }
  }

  const core::TextEncoding& encoding = session.Document().Encoding();
  HitWriterFactory factory = [&]() -> HitWriter {
    if (output.Formatter) {
      return ResultOutput::RecordWriterFor(encoding, opened, output, reader, lock,
                                           [&records](int64_t n) { records.fetch_add(n); }, run.Cancel());
    }
    return ResultOutput::HitWriterFor(encoding, opened, output, reader, lock, run.Cancel());
  };
  LineOf line_of = [&reader](int64_t offset) {
    const int64_t offsets[] = {offset};
    return reader.OffsetsToLines(offsets)[0];
  };
  const int64_t hits = ParallelSearchService::StreamAsync(
      source, session.Document().BomLength(), encoding, options, workers, StreamChunkBytesFor(source.Length(), workers),
      line_of, factory, stream, run.Cancel(), grep.Invert, opened.SkipLine());
  const int64_t count = output.Formatter ? records.load() : hits;
  stream.Flush();
  if (sink) sink->Commit();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.ErrLine(RunReport::StreamingSummary(count, seconds, opened.Created, run.Japanese()));
  return {count < 1 ? 1 : 0, false, std::nullopt};
}

}  // namespace tarnik::qor::cli
