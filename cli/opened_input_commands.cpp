#include "cli/opened_input_commands.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "app/memory_guard.h"
#include "core/files/file_paths.h"
#include "core/files/temporary_claim.h"
#include "investigation/output_sink.h"
#include "investigation/text_replace.h"
#include "investigation/text_restorer.h"
#include "runtime/file_checks.h"
#include "runtime/number_format.h"
#include "runtime/system_info.h"
#include "runtime/temp_name.h"

namespace tarnik::qor::cli {
namespace {


// An output file closed on every path; what was not committed is discarded.
struct SinkHolder {
  std::unique_ptr<investigation::OutputSink> sink;
  ~SinkHolder() {
    if (sink) sink->DisposeAsync();
  }
};

}  // namespace

int OpenedInputCommands::ConvertAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened,
                                      const CliRun& run) {
  std::string path = opened.TnkzPath;
  if (invocation.OutPath && !core::FilePaths::SamePath(*invocation.OutPath, path)) {
    const std::string& target = *invocation.OutPath;
    if (!invocation.Force && PathExists(target)) throw IoError("output already exists: " + target + " (use --force)");
    // Copied under a temporary name and moved into place, so that a failed
    // copy never leaves a broken container under the name asked for.
    const std::string temporary = target + ".tmp-" + RandomHex(4);
    std::error_code ec;
    // Claimed while it is written, so a sweep of another run never takes it.
    std::optional<core::TemporaryClaim> claim = core::TemporaryClaim::TryCreate(temporary);
    if (!claim) ec = std::error_code(errno, std::generic_category());
    if (!ec) std::filesystem::copy_file(path, temporary, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(temporary, target, ec);
    if (ec) {
      if (claim) core::FilePaths::TryDelete(temporary);
      throw IoError("cannot write " + target + ": " + ec.message());
    }
    path = target;
  }
  run.Out().WriteLine(path);
  return 0;
}

int OpenedInputCommands::CatAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened,
                                  const CliRun& run) {
  run.Out().Flush();
  if (invocation.OutPath) {
    SinkHolder sink{investigation::OutputSink::Create(*invocation.OutPath, invocation.Force, std::nullopt,
                                                      std::nullopt, run.Cancel())};
    investigation::TextRestorer::CatAsync(*opened.Session, sink.sink->Stream(), run.Cancel());
    sink.sink->CommitAsync();
  } else {
    core::OutputStream& out = *run.Environment().Stdout;
    investigation::TextRestorer::CatAsync(*opened.Session, out, run.Cancel());
    out.Flush();
  }
  return 0;
}

int OpenedInputCommands::ReplaceAsync(const CliInvocation& invocation, const investigation::OpenedInput& opened,
                                      const CliRun& run) {
  const auto started = std::chrono::steady_clock::now();
  const investigation::GrepStage& grep = *invocation.Spec.Stages.front()->As<investigation::GrepStage>();
  const std::string& replacement = *invocation.Replacement;
  // An expression replace holds a line longer than a piece whole: a quarter
  // of the free memory leaves room for its checked copy, its pieces in
  // flight and the rest of the run.
  const int64_t spare = MemoryGuard::FreeBytes();
  const int64_t line_limit = (spare > 0 ? spare : AvailableMemoryBytes()) / 4;
  run.Out().Flush();
  investigation::ReplaceResult result;
  if (invocation.OutPath) {
    SinkHolder sink{investigation::OutputSink::Create(*invocation.OutPath, invocation.Force, std::nullopt,
                                                      std::nullopt, run.Cancel())};
    result = investigation::TextReplace::RunAsync(*opened.Session, grep, replacement, sink.sink->Stream(), run.Cancel(),
                                                  investigation::TextReplace::kPieceSize, line_limit);
    sink.sink->CommitAsync();
  } else {
    core::OutputStream& out = *run.Environment().Stdout;
    result = investigation::TextReplace::RunAsync(*opened.Session, grep, replacement, out, run.Cancel(),
                                                  investigation::TextReplace::kPieceSize, line_limit);
    out.Flush();
  }
  const std::string count = FormatN0(result.Replacements);
  const std::string lines = FormatN0(result.Lines);
  const std::string seconds =
      FormatF2(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  run.Err(run.T(count + " 箇所を置換（" + lines + " 行・" + seconds + " 秒・.tnkz " + (opened.Created ? "作成" : "再利用") + "）",
                "replaced " + count + " matches in " + lines + " lines (" + seconds + "s, .tnkz " +
                    (opened.Created ? "created" : "reused") + ")"));
  return result.Replacements == 0 ? 1 : 0;
}

}  // namespace tarnik::qor::cli
