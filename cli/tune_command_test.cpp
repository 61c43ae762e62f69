/*
 * Checks the tune command from its arguments to its exit code, its output and the settings file it
 * leaves. Most tests put a made-up scan function into the environment, so the speeds, and with
 * them the recommendation, are known beforehand while TuneRunner's own logic still runs. Output,
 * progress and error lines are caught in memory, and the settings path is led into a scratch
 * folder. The last test works on TuneScan directly with a real file and the container built for
 * it.
 */
#include "cli/tune_command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/cli_settings.h"
#include "app/scoped_environment_test_support.h"
#include "cli/tune_scan.h"
#include "core/text/thread_budget.h"
#include "opening/input_opener.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli {
namespace {

// Holds everything one run needs. Run copies `japanese` into the environment and the picker reads
// it too, so a test sets it before calling Run.
struct Tune {
  core::StringOutputStream out;
  core::StringOutputStream err;
  std::vector<std::string> errors;
  TuneEnvironment environment;
  bool japanese = false;

  // The default scan reports 1.0 for every thread count, so all rows come out equal and the
  // recommendation is 1.
  explicit Tune(TuneRunner::ScanFunction scan = [](auto&&...) { return 1.0; }) {
    environment.Output = &out;
    environment.Errors = &err;
    environment.CommandName = "zkt";
    environment.SettingsFolder = "TarnikQor";
    environment.Scan = std::move(scan);
  }
  int Run(const std::vector<std::string>& args) {
    environment.Japanese = japanese;
    return TuneCommand::TuneAsync(
        args, environment,
        [this](const std::string& ja, const std::string& en) { return japanese ? ja : en; },
        [this](const std::string& text) { errors.push_back(text); }, {});
  }
};

// The settings go to a scratch folder for the test.
class TuneCommandTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  app::ScopedEnvironment environment{{"XDG_CONFIG_HOME", "HOME"}};
  std::string settings;
  // The path is asked for only after both variables point into the scratch folder; asked earlier,
  // it could name the user's real settings.
  void SetUp() override {
    environment.Set("XDG_CONFIG_HOME", dir.Mkdir("config").c_str());
    environment.Set("HOME", dir.Mkdir("home").c_str());
    settings = app::CliSettings::PathFor("TarnikQor");
  }
};

// The counter shows that the scan is not even started. The second run puts --apply before the
// path, which must still be taken as the target.
TEST_F(TuneCommandTest, AMissingTargetIsRefusedBeforeMeasuring) {
  int scans = 0;
  Tune tune([&](auto&&...) { return ++scans, 1.0; });
  EXPECT_EQ(tune.Run({"--tune", dir / "missing.log"}), 2);
  EXPECT_EQ(tune.errors, std::vector<std::string>{"File not found: " + (dir / "missing.log")});
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(tune.out.Contents(), "");
  tune.japanese = true;
  tune.errors.clear();
  EXPECT_EQ(tune.Run({"--tune", "--apply", dir / "missing.log"}), 2);
  EXPECT_EQ(tune.errors, std::vector<std::string>{"ファイルが見つかりません: " + (dir / "missing.log")});
}

// The expected result is built by hand and put through the same Format. The file's 5 bytes are all
// measured, which leaves nothing behind them to time the medium on, so DiskGbPerSec stays empty
// and OnMemory is true.
TEST_F(TuneCommandTest, PrintsTheReportAndTheHintWithoutApply) {
  const std::string target = dir.Write("small.log", "line\n");
  Tune tune;
  tune.environment.ScanLabel = "plain scan (no .tnkz for this target)";
  ASSERT_EQ(tune.Run({"--tune", target}), 0);
  const int32_t processors = core::ThreadBudget::ProcessorCount();
  TuneRunner::Result expected;
  for (int32_t threads : TuneRunner::Ladder(processors)) expected.Rows.push_back({threads, 1.0, 0});
  expected.Recommended = 1;
  expected.AllSame = true;
  expected.OnMemory = true;
  expected.MeasuredBytes = 5;
  expected.MemoryBudget = TuneRunner::MemoryBudget();
  EXPECT_EQ(tune.out.Contents(),
            TuneRunner::Format(expected, false, target, processors, "plain scan (no .tnkz for this target)") + "\n" +
                "  Add --apply to save this into the settings (MaxThreads)\n");
  const std::string& err = tune.err.Contents();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "zkt: measuring (no administrator rights needed; please leave the machine idle)\n");
  // The command puts two spaces before each progress text. A row's text brings two more and pads
  // the count to four places, hence seven spaces before the 1.
  EXPECT_NE(err.find("\n  キャッシュに載せています…\n"), std::string::npos);
  EXPECT_NE(err.find("\n       1 スレッド  1.00 GB/s  ±0%\n"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(settings));
}

// The best speed is 2.0. One thread gives 1.0, not above 0.8 x 2.0 = 1.6, so the counts differ;
// two threads are the first to reach 0.95 x 2.0 = 1.9. Rows above the processor count cannot be
// recommended, so the expected 2 needs at least two logical processors.
TEST_F(TuneCommandTest, ApplySavesTheRecommendationAndKeepsTheOtherSettings) {
  const std::string target = dir.Write("small.log", "line\n");
  std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
  // Write is given a path relative to the scratch folder, so the absolute settings path is
  // converted first.
  dir.Write(std::filesystem::relative(settings, dir.Path()).string(), "{\"Language\": \"ja\", \"MaxThreads\": 7}");
  // Two threads are twice as fast as one; more give nothing.
  Tune tune([](const std::string&, int64_t, int32_t threads, const CancellationToken&) {
    return threads >= 2 ? 2.0 : 1.0;
  });
  tune.japanese = true;
  ASSERT_EQ(tune.Run({"--tune", target, "--apply"}), 0);
  EXPECT_EQ(app::CliSettings::ReadInt32(settings, "MaxThreads"), 2);
  EXPECT_EQ(app::CliSettings::Read(settings, "Language"), nlohmann::ordered_json("ja"));
  const std::string& out = tune.out.Contents();
  // Cuts out the last line that starts with two spaces, which is the outcome of the save.
  EXPECT_EQ(out.substr(out.rfind("\n  ") + 1), "  設定に保存しました（MaxThreads = 2）\n");
  EXPECT_NE(out.find("  測った処理: 平文の走査\n"), std::string::npos);  // no label given
  EXPECT_NE(out.find("  対象: " + target + " の先頭 0.0 GiB ／ 各3回\n"), std::string::npos);
}

// A settings file holding an array instead of an object cannot take the value. The run ends with 2
// after the full report, and the file keeps its contents.
TEST_F(TuneCommandTest, SettingsThatCannotBeWrittenFailAfterTheReport) {
  const std::string target = dir.Write("small.log", "line\n");
  std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
  dir.Write(std::filesystem::relative(settings, dir.Path()).string(), "[1, 2]");
  Tune tune;
  EXPECT_EQ(tune.Run({"--tune", "--apply", target}), 2);
  const std::string& out = tune.out.Contents();
  EXPECT_NE(out.find("  On this machine the thread count does not matter"), std::string::npos);
  EXPECT_EQ(out.substr(out.rfind("\n  ") + 1), "  Could not save the settings\n");
  EXPECT_EQ(ScratchDir::Read(settings), "[1, 2]");
}

// The empty file is refused by the runner before any scan, and an IoError from the scan ends the
// same way: one line and exit code 2. A cancellation is not turned into an error line but reaches
// the caller.
TEST_F(TuneCommandTest, AMeasurementFailureIsOneErrorLine) {
  Tune tune;
  EXPECT_EQ(tune.Run({"--tune", dir.Write("empty.log", "")}), 2);
  EXPECT_EQ(tune.errors, std::vector<std::string>{"測る中身がありません（ファイルが空です）"});
  Tune failing([](auto&&...) -> double { throw IoError("disk gone"); });
  EXPECT_EQ(failing.Run({"--tune", dir.Write("x.log", "x\n")}), 2);
  EXPECT_EQ(failing.errors, std::vector<std::string>{"disk gone"});
  Tune cancelled([](auto&&...) -> double { throw CancelledError(); });
  EXPECT_THROW(cancelled.Run({"--tune", dir.Write("y.log", "y\n")}), CancelledError);
}

// Follows one target through three states: without a container the plain scan is chosen and
// ScanSidecar refuses; once opening has built the container, that is chosen with an expand ratio
// above 1; after the text has grown, the old container is passed over.
TEST_F(TuneCommandTest, ATargetWithACurrentContainerMeasuresTheContainerSearch) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "2026-09-22 INFO request " + std::to_string(i) + " served\n";
  const std::string target = dir.Write("app.log", text);
  TuneScan::Choice plain = TuneScan::For(target);
  EXPECT_EQ(plain.LabelEn, "plain scan (no .tnkz for this target)");
  EXPECT_EQ(plain.LabelJa, "平文の走査（.tnkz が無いため）");
  EXPECT_EQ(plain.ExpandRatio, 1.0);
  EXPECT_THROW(TuneScan::ScanSidecar(target, 1000, 2, {}), InvalidDataError);

  OpenedInput opened = InputOpener::OpenAsync({.Path = target});
  opened.Session.reset();
  ASSERT_TRUE(std::filesystem::exists(target + ".tnkz"));
  const TuneScan::Choice container = TuneScan::For(target);
  EXPECT_EQ(container.LabelEn, "searching the .tnkz (the real path)");
  EXPECT_EQ(container.LabelJa, ".tnkz の検索（本番と同じ）");
  EXPECT_GT(container.ExpandRatio, 1.0);
  EXPECT_EQ(TuneScan::TnkzFor(target + ".tnkz"), target + ".tnkz");
  EXPECT_GT(TuneScan::ScanSidecar(target, 1 << 20, 3, {}), 0.0);
  // A container that no longer matches its file is not measured.
  dir.Write("app.log", text + "one more\n");
  EXPECT_EQ(TuneScan::TnkzFor(target), std::nullopt);
}

}  // namespace
}  // namespace tarnik::qor::cli
