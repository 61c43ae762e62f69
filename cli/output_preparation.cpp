#include "cli/output_preparation.h"

#include <optional>
#include <vector>

#include "cli/files_command.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/zip_entry_spec.h"
#include "core/files/file_paths.h"
#include "core/files/file_set.h"
#include "investigation/input_opener.h"
#include "investigation/output_masker.h"
#include "investigation/record_formatter.h"
#include "runtime/ascii.h"
#include "runtime/message_pair.h"

namespace tarnik::qor::cli {
namespace {

using investigation::InputOpener;

const MessagePair kOutputIsInput{"-out に読んでいるファイル自身は指定できません。別の名前にしてください",
                                 "-out cannot be the file being read. Choose another name."};

}  // namespace

bool OutputPreparation::RefuseOutputOverInput(const CliInvocation& invocation, const CliRun& run) {
  if (!invocation.OutPath || !invocation.File) return false;
  const std::string& file = *invocation.File;
  const investigation::RunContext context = run.Configuration().Context();
  std::vector<std::string> inputs;
  // Convert writes that container itself, which is its purpose.
  if (invocation.Command != CliCommand::Convert) inputs.push_back(InputOpener::IndexPathFor(file, context));
  // Extract reads the container alone.
  if (invocation.Command != CliCommand::Extract) {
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

HitOutput OutputPreparation::HitOutputFor(const CliInvocation& invocation, const investigation::OpenedInput& opened) {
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

std::string OutputPreparation::DisplayName(const CliInvocation& invocation, const investigation::OpenedInput& opened) {
  const std::string& file = *invocation.File;
  if (invocation.FileNames == true && !opened.Map && EndsWithIgnoreAsciiCase(file, ".tnkz")) {
    if (std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(file)) {
      if (std::optional<SidecarSource> primary = metadata->PrimarySource(); primary && !primary->Name.empty()) {
        return primary->Name;
      }
    }
  }
  return file;
}

}  // namespace tarnik::qor::cli
