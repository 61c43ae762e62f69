/*
 * Settles which output a run may write to and in what form. The refusal gathers the paths the run
 * would read and compares each with -out; the other two methods pass command-line and
 * configuration values on to the print options and the output sink. The open road calls the
 * refusal before it opens the input, while cat and replace ask for their sink once the input is
 * open.
 */
#include "cli/output_preparation.h"

#include <optional>
#include <vector>

#include "cli/files_command.h"
#include "container/format/zip_entry_spec.h"
#include "core/files/file_paths.h"
#include "core/files/file_set.h"
#include "opening/input_opener.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::cli {
namespace {


const MessagePair kOutputIsInput{"-out に読んでいるファイル自身は指定できません。別の名前にしてください",
                                 "-out cannot be the file being read. Choose another name."};

}  // namespace

bool OutputPreparation::RefuseOutputOverInput(const CliInvocation& invocation, const CliRun& run) {
  // Without -out no named file is written, and without an input file there is nothing to protect.
  if (!invocation.OutPath || !invocation.File) return false;
  const std::string& file = *invocation.File;
  const RunContext context = run.Configuration().Context();
  std::vector<std::string> inputs;
  // Convert writes that container itself, which is its purpose.
  if (invocation.Command != CliCommand::Convert) inputs.push_back(InputOpener::IndexPathFor(file, context));
  // Extract reads the container alone.
  if (invocation.Command != CliCommand::Extract) {
    // Such an input can stand for several names, so it is expanded first, with the run's own
    // ignore and folder settings. Each name is then cut to its first part, so that -out is
    // compared with the archive and not with a member inside it.
    if (ZipEntrySpec::NeedsBundle(file) || core::FileSet::IsMultiple(file)) {
      for (const std::string& name : FilesCommand::ExpandFiles(file, invocation.Ignore, context.Folders).Files) {
        inputs.push_back(ZipEntrySpec::SplitInput(name).first);
      }
    } else {
      inputs.push_back(ZipEntrySpec::SplitInput(file).first);
    }
  }
  for (const std::string& input : inputs) {
    if (core::FilePaths::SameFile(*invocation.OutPath, input)) {
      run.Err(kOutputIsInput.For(run.Japanese()));
      return true;
    }
  }
  return false;
}

investigation::PrintOptions OutputPreparation::PrintOptionsFor(const CliInvocation& invocation,
                                                                const OpenedInput& opened) {
  using investigation::PrintForm;
  // JSON wins when both JSON and CSV are asked for, and plain text is used when neither is.
  const investigation::PrintOptions::Choices choices{
      .LineNumbers = !invocation.NoLineNumber,
      .Form = invocation.Json ? PrintForm::Json : invocation.Csv ? PrintForm::Csv : PrintForm::Text,
      .FileNames = invocation.FileNames,
      .CsvHeader = invocation.CsvHeader,
      .NoByteOrderMark = invocation.NoBom,
      .Input = *invocation.File,
      .OutPath = invocation.OutPath};
  return investigation::PrintOptions::For(choices, invocation.Spec, opened);
}

std::unique_ptr<investigation::OutputSink> OutputPreparation::OutputOf(const CliInvocation& invocation,
                                                                       const CliRun& run) {
  // Written past the run's buffered writer from here on.
  run.Out().Flush();
  // The sink gets the run's Stdout directly, so text still held in the buffered writer would come
  // out after the sink's output.
  return investigation::OutputSink::Open(invocation.OutPath, invocation.Force, *run.Environment().Stdout, run.Cancel(),
                                         run.Environment().DirectOutputReplay, run.Configuration().MaxThreads,
                                         run.Configuration().Libraries());
}

}  // namespace tarnik::qor::cli
