/*
 * Checks how the settings for a printer are derived from command-line choices, a pipeline and an
 * opened input. The small static rules for the byte-order mark, the file name choice and the
 * display name are called directly with single values or a table. PrintOptions::For is then run
 * over whole pipelines to see that it combines those rules with what the stages supply. The last
 * test makes a real container in a scratch folder, because the name it expects is that of the file
 * the container was made from.
 */
#include "investigation/output/print_options.h"

#include <gtest/gtest.h>

#include "opening/merged_source_map.h"
#include "engine/pipeline_stage.h"
#include "opening/opened_input.h"
#include "investigation/record_formatter.h"
#include "investigation/output/restore_test_support.h"
#include "investigation/tally.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::investigation {
namespace {

// Default options are enough here: the patterns passed are plain words such as ERROR, with no
// group for a later stage to name.
GrepStage Grep(std::string pattern) { return GrepStage(std::move(pattern), {}); }
// A search whose groups a -format stage can name.
GrepStage Groups(std::string pattern) { return GrepStage(std::move(pattern), {.Regex = true}); }

// The one rule for the byte-order mark: CSV records written to a .csv file
// named by -out, unless --no-bom; nothing else ever starts with one.
TEST(PrintOptions, OnlyCsvRecordsInADotCsvFileStartWithAByteOrderMark) {
  // The four middle fields are the arguments of the rule, want is its expected answer, and why is
  // printed when a row fails.
  struct Case {
    const char* why;
    PrintForm form;
    bool records;
    bool no_bom;
    std::optional<std::string> out;
    bool want;
  };
  // The first three rows expect a mark. Each later row departs from the first in one field, so a
  // failing row points at the condition that was lost.
  const Case cases[] = {
      {"CSV records to a .csv file", PrintForm::Csv, true, false, "r.csv", true},
      {"the extension in any case", PrintForm::Csv, true, false, "R.CSV", true},
      {"in a folder", PrintForm::Csv, true, false, "out/r.Csv", true},
      {"--no-bom", PrintForm::Csv, true, true, "r.csv", false},
      {"hit lines, not records", PrintForm::Csv, false, false, "r.csv", false},
      {"standard output", PrintForm::Csv, true, false, std::nullopt, false},
      {"a compressed .csv", PrintForm::Csv, true, false, "r.csv.gz", false},
      {"another extension", PrintForm::Csv, true, false, "r.txt", false},
      {"a name that is only the extension's letters", PrintForm::Csv, true, false, "csv", false},
      {"text records", PrintForm::Text, true, false, "r.csv", false},
      {"JSON records", PrintForm::Json, true, false, "r.csv", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintOptions::ByteOrderMarkFor(c.form, c.records, c.no_bom, c.out), c.want) << c.why;
  }
}

TEST(PrintOptions, FileNameChoiceFollowsTheSwitches) {
  // The switch has three states: unset is not the same as false. Unset leaves a merged input free
  // to name its parts, while false suppresses the names there too.
  EXPECT_EQ(PrintOptions::FileNameChoiceOf(std::nullopt), FileNameChoice::Default);
  EXPECT_EQ(PrintOptions::FileNameChoiceOf(true), FileNameChoice::Always);
  EXPECT_EQ(PrintOptions::FileNameChoiceOf(false), FileNameChoice::Never);
}

// Everything a printer needs comes from the choices and the pipeline at
// once: the stages' masks and formatter, the ranking's key name, the parts
// of a merged input, and the byte-order mark by the rule above.
TEST(PrintOptions, ForGathersTheChoicesAndThePipelinesStages) {
  OpenedInput single;
  OpenedInput merged;
  // The test compares this map by pointer alone, so its names and numbers have no bearing on what
  // is expected.
  merged.Map = std::make_shared<const MergedSourceMap>(std::vector<std::string>{"a.log", "b.log"},
                                                       std::vector<int64_t>{0, 10});

  {
    SCOPED_TRACE("a plain search to standard output");
    const PipelineSpec spec({MakeStage<GrepStage>(Grep("ERROR"))});
    const PrintOptions print = PrintOptions::For({.Input = "w.log"}, spec, single);
    // Only Input was set, so these are the defaults: numbers on, text form, and nothing for what
    // no stage supplies.
    EXPECT_TRUE(print.LineNumbers);
    EXPECT_EQ(print.Form, PrintForm::Text);
    EXPECT_EQ(print.FileNames, FileNameChoice::Default);
    EXPECT_EQ(print.DisplayName, "w.log");
    EXPECT_EQ(print.Parts, nullptr);
    EXPECT_EQ(print.KeyName, std::nullopt);
    EXPECT_EQ(print.CsvHeader, std::nullopt);
    EXPECT_FALSE(print.ByteOrderMark);
    EXPECT_EQ(print.Masker, nullptr);
    EXPECT_EQ(print.Formatter, nullptr);
  }
  {
    SCOPED_TRACE("masked CSV records to a .csv file, numbers off, names always");
    // The mask stage supplies Masker and the format stage supplies Formatter; the latter also
    // turns the hits into records, which the byte-order mark depends on.
    const PipelineSpec spec({MakeStage<GrepStage>(Groups("code=(\\d+)")), MakeStage<MaskStage>("\\d", "#"),
                             MakeStage<FormatStage>("$1", false)});
    const PrintOptions print = PrintOptions::For({.LineNumbers = false,
                                                  .Form = PrintForm::Csv,
                                                  .FileNames = true,
                                                  .CsvHeader = "a,b",
                                                  .Input = "w.log",
                                                  .OutPath = "r.csv"},
                                                 spec, single);
    EXPECT_FALSE(print.LineNumbers);
    EXPECT_TRUE(print.Csv());
    EXPECT_EQ(print.FileNames, FileNameChoice::Always);
    EXPECT_EQ(print.CsvHeader, "a,b");
    ASSERT_NE(print.Masker, nullptr);
    ASSERT_NE(print.Formatter, nullptr);
    EXPECT_TRUE(print.ByteOrderMark);
  }
  {
    SCOPED_TRACE("the same without a formatter: hit lines get no mark");
    // The mask stage stays in this pipeline, which shows that it is the missing format stage that
    // takes the mark away.
    const PipelineSpec spec({MakeStage<GrepStage>(Grep("code")), MakeStage<MaskStage>("\\d", "#")});
    const PrintOptions print =
        PrintOptions::For({.Form = PrintForm::Csv, .Input = "w.log", .OutPath = "r.csv"}, spec, single);
    EXPECT_EQ(print.Formatter, nullptr);
    EXPECT_FALSE(print.ByteOrderMark);
  }
  {
    SCOPED_TRACE("--no-bom");
    const PipelineSpec spec({MakeStage<GrepStage>(Groups("code=(\\d+)")), MakeStage<FormatStage>("$1", false)});
    const PrintOptions print = PrintOptions::For(
        {.Form = PrintForm::Csv, .NoByteOrderMark = true, .Input = "w.log", .OutPath = "r.csv"}, spec, single);
    // The formatter is present, so the switch alone accounts for the missing mark.
    EXPECT_NE(print.Formatter, nullptr);
    EXPECT_FALSE(print.ByteOrderMark);
  }
  {
    SCOPED_TRACE("a ranking over a merged input");
    const PipelineSpec spec({MakeStage<GrepStage>(Grep("code")), MakeStage<UniqStage>("code=(?<status>\\d+)")});
    const PrintOptions print = PrintOptions::For({.Form = PrintForm::Json, .Input = "a.log,b.log"}, spec, merged);
    EXPECT_TRUE(print.Json());
    // The key takes its name from the named group in the uniq pattern. The next check asks Tally
    // as well, so the two cannot drift apart.
    EXPECT_EQ(print.KeyName, "status");
    EXPECT_EQ(print.KeyName, Tally::KeyName("code=(?<status>\\d+)").en);
    // Both pointers must refer to the same map; an equal copy would fail here.
    EXPECT_EQ(print.Parts, merged.Map);
    EXPECT_EQ(print.DisplayName, "a.log,b.log");
  }
}

// With -H a single input's hits carry the name the user knows: the input
// as written, also when it names a container that cannot be read.
TEST(PrintOptions, DisplayNameIsTheInputWhenNoSourceIsRecorded) {
  const OpenedInput single;
  EXPECT_EQ(PrintOptions::DisplayNameFor("w.log", FileNameChoice::Always, single), "w.log");
  // The test creates no file of this name, so there is no source to find, and the name has to come
  // back as given without an error.
  EXPECT_EQ(PrintOptions::DisplayNameFor("missing.tnkz", FileNameChoice::Always, single), "missing.tnkz");
  EXPECT_EQ(PrintOptions::DisplayNameFor("missing.tnkz", FileNameChoice::Default, single), "missing.tnkz");
}

// A container named on the command line prints as the file it was made
// from; only -H asks for the name at all.
TEST(PrintOptions, DisplayNameOfAContainerIsItsSource) {
  const ScratchDir dir;
  const std::string container = testing::Convert(dir.Write("app.log", "one\ntwo\n"));
  // The checks below compare against this path, so the test stops here if the container was put
  // elsewhere.
  ASSERT_EQ(container, dir / "app.log.tnkz");
  const OpenedInput single;
  const std::string source = PrintOptions::DisplayNameFor(container, FileNameChoice::Always, single);
  EXPECT_NE(source, container);
  // Only the end is compared, so the check holds whether or not the source carries its folder.
  EXPECT_TRUE(source.ends_with("app.log")) << source;
  // Neither choice prints a name for a single input, so the path comes back unchanged.
  EXPECT_EQ(PrintOptions::DisplayNameFor(container, FileNameChoice::Default, single), container);
  EXPECT_EQ(PrintOptions::DisplayNameFor(container, FileNameChoice::Never, single), container);
  // A merged input names its parts instead.
  OpenedInput merged;
  // One part is enough, since the presence of a map is what decides here.
  merged.Map = std::make_shared<const MergedSourceMap>(std::vector<std::string>{"a.log"}, std::vector<int64_t>{0});
  EXPECT_EQ(PrintOptions::DisplayNameFor(container, FileNameChoice::Always, merged), container);
}

}  // namespace
}  // namespace tarnik::qor::investigation
