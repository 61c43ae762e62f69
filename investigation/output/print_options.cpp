/*
 * Turns the command line's choices, the pipeline's stages and the opened input into one set of
 * print options. Plain choices are copied first because later values are derived from them: the
 * display name needs the file-name choice, the formatter the print form, and the byte-order mark
 * both form and formatter. The helpers keep no state between calls.
 */
#include "investigation/output/print_options.h"

#include "container/format/sidecar_metadata.h"
#include "engine/pipeline_stage.h"
#include "opening/opened_input.h"
#include "investigation/output_masker.h"
#include "investigation/record_formatter.h"
#include "investigation/tally.h"
#include "runtime/ascii.h"

namespace tarnik::qor::investigation {

FileNameChoice PrintOptions::FileNameChoiceOf(const std::optional<bool>& file_names) {
  if (!file_names) return FileNameChoice::Default;
  return *file_names ? FileNameChoice::Always : FileNameChoice::Never;
}

std::string PrintOptions::DisplayNameFor(const std::string& input, FileNameChoice file_names,
                                         const OpenedInput& opened) {
  // The cheap tests come first, so sidecar metadata is read only when its source name could be
  // used.
  if (file_names == FileNameChoice::Always && !opened.Map && EndsWithIgnoreAsciiCase(input, ".tnkz")) {
    if (std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(input)) {
      // Without a primary source, or with an empty name, the input as typed is returned.
      if (std::optional<SidecarSource> primary = metadata->PrimarySource(); primary && !primary->Name.empty()) {
        return primary->Name;
      }
    }
  }
  return input;
}

bool PrintOptions::ByteOrderMarkFor(PrintForm form, bool records, bool no_byte_order_mark,
                                    const std::optional<std::string>& out_path) {
  // "hits.CSV" qualifies, but "hits.csv.gz" does not, since only the end of the path counts.
  return form == PrintForm::Csv && records && !no_byte_order_mark && out_path &&
         EndsWithIgnoreAsciiCase(*out_path, ".csv");
}

PrintOptions PrintOptions::For(const Choices& choices, const PipelineSpec& spec, const OpenedInput& opened) {
  PrintOptions print;
  print.LineNumbers = choices.LineNumbers;
  print.Form = choices.Form;
  print.FileNames = FileNameChoiceOf(choices.FileNames);
  print.DisplayName = DisplayNameFor(choices.Input, print.FileNames, opened);
  print.Parts = opened.Map;
  for (const StagePtr& stage : spec.Stages) {
    // With several such stages the last one's key name wins.
    if (const auto* uniq = stage->As<UniqStage>()) print.KeyName = Tally::KeyName(uniq->KeyPattern).en;
  }
  print.CsvHeader = choices.CsvHeader;
  print.Masker = OutputMasker::For(spec);
  print.Formatter = RecordFormatter::For(spec, print.Csv());
  print.ByteOrderMark =
      ByteOrderMarkFor(print.Form, print.Formatter != nullptr, choices.NoByteOrderMark, choices.OutPath);
  return print;
}

}  // namespace tarnik::qor::investigation
