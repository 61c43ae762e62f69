/*
 * Takes one command over one input, from the output checks to the exit code. RunAsync first
 * refuses an unusable output path, then prepares one request for the first open and one for
 * opening again, and gives both to HealingRun, which calls RunOpenedAsync with the opened input.
 * That function runs the command, then launches the viewer if asked, and reports a failed save
 * last. The temporary container is deleted only after all of this.
 */
#include "cli/open_road.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "cli/healing_run.h"
#include "cli/input_opening.h"
#include "cli/opened_input_commands.h"
#include "cli/output_preparation.h"
#include "cli/search_command.h"
#include "cli/viewer_launch.h"
#include "container/document_access.h"
#include "container/format/zip_entry_spec.h"
#include "core/files/atomic_file.h"
#include "core/files/file_paths.h"
#include "opening/input_opener.h"
#include "runtime/ascii.h"
#include "runtime/errors.h"
#include "runtime/test_hold.h"

namespace tarnik::qor::cli {
namespace {

int RunOpenedAsync(const CliInvocation& invocation, OpenedInput& opened, const CliRun& run) {
  int code = 2;
  SearchCommand::Outcome search;
  switch (invocation.Command) {
    case CliCommand::Convert:
      code = OpenedInputCommands::ConvertAsync(invocation, opened, run);
      break;
    case CliCommand::Cat:
      code = OpenedInputCommands::CatAsync(invocation, opened, run);
      break;
    case CliCommand::Replace:
      code = OpenedInputCommands::ReplaceAsync(invocation, opened, run);
      break;
    default:
      search = SearchCommand::SearchAsync(invocation, opened, run);
      code = search.Code;
      break;
  }
  // Code 1, such as a replace that found nothing, still opens the viewer. Code 2 does so only when
  // the search reports that it was cut off.
  if (invocation.Open == OpenMode::AfterCli && (code != 2 || search.CutOff)) {
    std::optional<std::string> document;
    // A temporary index is deleted as the run ends, so its path is not passed on to a viewer that
    // may still be running then; `document` stays empty instead.
    if (!opened.TemporaryIndex) {
      if (opened.Map) {
        document = opened.TnkzPath;
      } else {
        document = DocumentAccess::ConvertedFor(*invocation.File);
      }
    }
    std::optional<std::string> bundle;
    if (ZipEntrySpec::NeedsBundle(*invocation.File)) bundle = *invocation.File;
    if (!ViewerLaunch::LaunchGui(invocation, run, search.Handoff ? &*search.Handoff : nullptr, document, bundle)) return 2;
  }
  // Checked after the command, so its output has already been written even though the exit code
  // becomes 2.
  if (opened.SaveError) {
    run.Err(opened.SaveError->For(run.Japanese()));
    return 2;
  }
  return code;
}

}  // namespace

int OpenRoad::RunAsync(const CliInvocation& invocation, const CliRun& run) {
  const std::string& file = *invocation.File;
  if (OutputPreparation::RefuseOutputOverInput(invocation, run)) return 2;
  std::optional<std::string> convert_to;
  // Naming the default path, such as app.log.tnkz for app.log, leaves `convert_to` empty and skips
  // the checks below.
  if (invocation.Command == CliCommand::Convert && invocation.OutPath &&
      !core::FilePaths::SamePath(*invocation.OutPath, file + ".tnkz")) {
    const std::string& out_path = *invocation.OutPath;
    if (!EndsWithIgnoreAsciiCase(out_path, ".tnkz")) {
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

  RunContext context = InputOpening::ContextOf(invocation, run.Configuration());
  // Checked above, the -out of a convert may still be taken while the
  // container is built there: what appeared meanwhile stays unless --force.
  if (convert_to) context.ReplaceExisting = invocation.Force;
  const int32_t limit = SearchCommand::HitLimitOf(invocation, run);
  const qor::GrepStage* first = SearchCommand::CollectedWhileBuilding(invocation, limit, run.Configuration().Stream);
  // Opening again after a damaged container was met repeats none of the
  // notes of the first open.
  struct Said {
    std::mutex lock;
    std::set<std::string> notes;
  } said;
  // Every note is recorded as well as printed, so that the callback for opening again knows what
  // was already said. The lock covers only the set, not the printing.
  const InputOpener::Progress progress = [&run, &said](const MessagePair& note) {
    const std::string& text = note.For(run.Japanese());
    {
      std::lock_guard guard(said.lock);
      said.notes.insert(text);
    }
    run.Err(text);
  };
  const InputOpener::Progress progress_again = [&run, &said](const MessagePair& note) {
    const std::string& text = note.For(run.Japanese());
    std::lock_guard guard(said.lock);
    // The insertion succeeds only for a text not seen before, so a new note is still printed,
    // once.
    if (said.notes.insert(text).second) run.Err(text);
  };
  // The first open does what the user asked (a rebuild included); opening
  // again builds what this run found damaged, without a first search, so
  // the command runs on the same road as before.
  OpenRequest request = InputOpening::RequestOf(invocation, run);
  request.Progress = progress;
  request.Search = InputOpening::FirstSearchOf(first, limit, context);
  request.ConvertTo = convert_to;
  request.Context = context;
  // Copied after the path, context and conversion target are set, so both requests agree on those
  // and differ only in the three fields changed below.
  OpenRequest again = request;
  again.Progress = progress_again;
  again.Search.reset();
  again.Rebuild = false;
  const HealingRun::Reopen reopen = [&again] { return InputOpener::OpenAsync(again); };
  OpenedInput opened = [&] {
    try {
      return HealingRun::OpenAsync(run, [&request] { return InputOpener::OpenAsync(request); }, reopen);
    } catch (const core::TargetExistsError&) {
      if (!convert_to) throw;
      // A target that appeared while the container was being built there is reported in the same
      // words as a failed copy to -out, with EEXIST supplying the reason.
      throw OpenedInputCommands::ConvertOutputError(*invocation.OutPath, EEXIST);
    }
  }();
  // The temporary container of a merged input goes when the run ends, also
  // when the run fails.
  struct TemporaryIndex {
    // A reference, so the destructor deletes the path `opened` holds at the end of the run, not
    // the one it held here. Being declared after `opened`, this object is destroyed first, while
    // that path still exists.
    const std::optional<std::string>& path;
    ~TemporaryIndex() {
      if (path) core::FilePaths::TryDelete(*path);
    }
  } temporary{opened.TemporaryIndex};
  TestHold::Reach("input-opened");
  return HealingRun::RunAsync(
      run, opened,
      [&invocation](const CliRun& attempt_run, OpenedInput& input) {
        return RunOpenedAsync(invocation, input, attempt_run);
      },
      reopen);
}

}  // namespace tarnik::qor::cli
