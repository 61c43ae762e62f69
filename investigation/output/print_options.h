// How a run prints what it found, settled once from its command line and
// handed to every printer: the writer of a collected result, the writers a
// streaming search runs on every worker, and single hit lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarnik::qor {
class MergedSourceMap;
struct OpenedInput;
struct PipelineSpec;
}

namespace tarnik::qor::investigation {

class OutputMasker;
class RecordFormatter;

// Hit lines and records as text, CSV (--csv) or JSON lines (--json). Hit
// lines have no CSV form: with --csv they print as text.
enum class PrintForm : int32_t { Text = 0, Csv = 1, Json = 2 };

// Whether hit lines name their file: by default only the parts of a merged
// input do; -H names a single file too, -h names none.
enum class FileNameChoice { Default, Always, Never };

struct PrintOptions {
  // What the command line asks of the printing.
  struct Choices {
    // Not --no-line-number.
    bool LineNumbers = true;
    PrintForm Form = PrintForm::Text;
    // -H (true) or -h (false); absent: names only for merged inputs.
    std::optional<bool> FileNames = {};
    // --csv-header.
    std::optional<std::string> CsvHeader = {};
    // --no-bom.
    bool NoByteOrderMark = false;
    // The input as written on the command line.
    std::string Input = {};
    // -out; standard output when absent.
    std::optional<std::string> OutPath = {};
  };

  bool LineNumbers = true;
  PrintForm Form = PrintForm::Text;
  FileNameChoice FileNames = FileNameChoice::Default;
  // The name a single input's hits carry when FileNames is Always, and the
  // file of its records.
  std::string DisplayName = {};
  // The parts of a merged input, which name its hits; none for one input.
  std::shared_ptr<const MergedSourceMap> Parts = {};
  // Heads the ranking CSV's first column ("value" when absent).
  std::optional<std::string> KeyName = {};
  // The CSV header line written before records.
  std::optional<std::string> CsvHeader = {};
  // The output starts with the UTF-8 byte-order mark (ByteOrderMarkFor).
  bool ByteOrderMark = false;
  // The pipeline's masks, applied to every text printed; none without any.
  std::shared_ptr<const OutputMasker> Masker = {};
  // The records' formatter of a pipeline with a -format stage; none without.
  std::shared_ptr<const RecordFormatter> Formatter = {};

  bool Json() const { return Form == PrintForm::Json; }
  bool Csv() const { return Form == PrintForm::Csv; }

  // The options for a run of `spec` over `opened`: the choices, with the
  // masks and the formatter of the pipeline's stages, the key name of its
  // ranking, the parts of a merged input, the display name and the
  // byte-order mark. ArgumentError when the formatter refuses its template.
  static PrintOptions For(const Choices& choices, const PipelineSpec& spec, const OpenedInput& opened);
  static FileNameChoice FileNameChoiceOf(const std::optional<bool>& file_names);
  // The name a single input's hits carry with -H: the source a container
  // was made from when a container is named, else the input as written.
  static std::string DisplayNameFor(const std::string& input, FileNameChoice file_names, const OpenedInput& opened);
  // Whether an output starts with the UTF-8 byte-order mark, which
  // spreadsheet programs need to read CSV as UTF-8: CSV records (`records`:
  // the pipeline formats its hits) written to a file named by -out whose
  // name ends in ".csv" (any case), unless --no-bom. Standard output never
  // gets one, nor does any other output.
  static bool ByteOrderMarkFor(PrintForm form, bool records, bool no_byte_order_mark,
                               const std::optional<std::string>& out_path);
};

}  // namespace tarnik::qor::investigation
