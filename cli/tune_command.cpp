/*
 * Runs the tune command from its words to its exit code: it finds the target, has TuneRunner
 * measure it, writes the report and, when asked, saves the recommended thread count. The notice
 * and the progress go to the environment's Errors stream and the report to Output, while refusals
 * go through the error writer. The report is written before the settings are touched, so a failed
 * save still leaves the user the figures.
 */
#include "cli/tune_command.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "app/cli_settings.h"
#include "core/text/thread_budget.h"
#include "runtime/errors.h"

namespace tarnik::qor::cli {

// Text and newline are handed over in one write, and the flush lets progress show while the
// measuring still runs.
void TuneCommand::WriteLineAsync(core::OutputStream& stream, std::string_view text, const CancellationToken& cancel) {
  cancel.ThrowIfCancelled();
  std::string line(text);
  line += '\n';
  stream.Write(line);
  stream.Flush();
}

int TuneCommand::TuneAsync(const std::vector<std::string>& args, const TuneEnvironment& environment, const Pick& pick,
                      const ErrorWriter& error, const CancellationToken& cancel) {
  const bool apply = std::find(args.begin(), args.end(), "--apply") != args.end();
  std::optional<std::string> target;
  // args[0] is the command word itself. The first later word that does not start with "--" is the
  // target, so "--apply" may stand before or after it.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) != 0) {
      target = args[i];
      break;
    }
  }
  std::error_code ec;
  if (target && !std::filesystem::exists(*target, ec)) {
    error(pick("ファイルが見つかりません: " + *target, "File not found: " + *target));
    return 2;
  }
  const int32_t processors = core::ThreadBudget::ProcessorCount();
  core::OutputStream& errors = *environment.Errors;
  WriteLineAsync(errors,
                 environment.CommandName + pick(": 測っています（管理者権限は要りません。ほかの処理は止めてください）",
                                                ": measuring (no administrator rights needed; please leave the machine idle)"),
                 cancel);
  // Progress lines get a default token instead of the run's, so a cancellation surfaces from the
  // measuring and not from a progress line.
  const TuneRunner::Progress progress = [&](const std::string& text) { WriteLineAsync(errors, "  " + text, {}); };
  TuneRunner::Result result;
  try {
    result = TuneRunner::Run(target, processors, progress, cancel, environment.Scan, environment.Scale);
  } catch (const InvalidDataError& e) {
    error(e.what());
    return 2;
  } catch (const IoError& e) {  // access refusals included
    error(e.what());
    return 2;
  }
  // Format ends its text with a newline, so the one WriteLineAsync adds leaves a blank line before
  // the settings line.
  core::OutputStream& out = *environment.Output;
  const std::string label = environment.ScanLabel.empty() ? pick("平文の走査", "plain scan") : environment.ScanLabel;
  WriteLineAsync(out,
                 TuneRunner::Format(result, environment.Japanese, target ? *target : pick("一時ファイル", "a temporary file"),
                                    processors, label),
                 cancel);
  const std::string n = std::to_string(result.Recommended);
  if (!apply) {
    WriteLineAsync(out, pick("  --apply を付けると設定（MaxThreads）に保存します",
                             "  Add --apply to save this into the settings (MaxThreads)"),
                   cancel);
    return 0;
  }
  bool saved = false;
  try {
    saved = app::CliSettings::WriteIntTo(app::CliSettings::PathFor(environment.SettingsFolder), "MaxThreads", result.Recommended);
  } catch (const IoError&) {
    saved = false;  // no per-user folder to save into
  }
  if (!saved) {
    WriteLineAsync(out, pick("  設定に保存できませんでした", "  Could not save the settings"), cancel);
    return 2;
  }
  WriteLineAsync(out,
                 pick("  設定に保存しました（MaxThreads = " + n + "）", "  Saved to the settings (MaxThreads = " + n + ")"),
                 cancel);
  return 0;
}

}  // namespace tarnik::qor::cli
