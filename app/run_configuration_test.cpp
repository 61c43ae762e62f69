/*
 * Checks how RunConfiguration turns environment variables into field values, and how Context() and
 * Search() pass those on to the libraries. Each case builds its configuration through With, which
 * feeds From a lookup over a map, so cases don't depend on the shell they run in or on one
 * another. The cases go from the bare defaults through switches, numbers and folders to the values
 * handed down. The last one adds ResolveMaxThreads, a separate step after From, and replaces the
 * processor count for its duration.
 */
#include "app/run_configuration.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/text/thread_budget.h"

namespace tarnik::qor::app {
namespace {

// An environment of its own for each case: nothing of the test process's
// environment is read.
RunConfiguration With(const std::map<std::string, std::string>& variables) {
  // The lambda holds the map by reference and returns pointers into its strings. That works
  // because the map outlives the call to From, and the result keeps std::string members, not
  // pointers.
  return RunConfiguration::From([&variables](const char* name) -> const char* {
    auto it = variables.find(name);
    // Null means not set, while a variable set to nothing gives a pointer to an empty string. The
    // switch cases below rely on that difference when they try an empty value.
    return it == variables.end() ? nullptr : it->second.c_str();
  });
}

TEST(RunConfiguration, AnEmptyEnvironmentGivesTheDefaults) {
  const RunConfiguration c = With({});
  const RunConfiguration defaults;
  EXPECT_EQ(c.MaxThreadsText, std::nullopt);
  EXPECT_EQ(c.NewBlockSize, 262'144);
  EXPECT_FALSE(c.NoSidecar);
  EXPECT_TRUE(c.Join);
  EXPECT_EQ(c.JoinCeiling, 1'000'000);
  EXPECT_TRUE(c.LiteralTally);
  EXPECT_TRUE(c.Stream);
  EXPECT_TRUE(c.Handoff);
  EXPECT_FALSE(c.Trace);
  EXPECT_TRUE(c.ShortClue);
  EXPECT_EQ(c.GrepBlock, 4'194'304);
  EXPECT_TRUE(c.CountLines);
  EXPECT_TRUE(c.ExtraSections);
  EXPECT_TRUE(c.Marks);
  EXPECT_EQ(c.MarkBytes, 0);
  EXPECT_FALSE(c.SkeletonTrace);
  EXPECT_TRUE(c.SystemDecoders);
  EXPECT_TRUE(c.SystemZlib);
  EXPECT_EQ(c.LockAttempts, 0);
  // Comparing whole values also covers members not listed above. The two lines together tie the
  // member defaults here to those of RunContext, so changing a default on one side alone fails.
  EXPECT_EQ(c.Context(), defaults.Context());
  EXPECT_EQ(c.Context(), RunContext{});
  EXPECT_EQ(c.Search(), core::SearchSettings{});
}

// Each switch takes exactly one value; anything else leaves the default.
TEST(RunConfiguration, SwitchesTakeExactlyTheirValue) {
  // The pointer to member lets one loop check switches that set a field as well as those that
  // clear it; a new switch needs just a row.
  struct Case {
    const char* name;
    const char* on;  // the value that switches
    bool RunConfiguration::*field;
    bool switched;  // the field's value once switched
  };
  const Case cases[] = {
      {"ZKQ_NO_SIDECAR", "1", &RunConfiguration::NoSidecar, true},
      {"ZKQ_NO_JOIN", "1", &RunConfiguration::Join, false},
      {"ZKT_NO_LITERAL_TALLY", "1", &RunConfiguration::LiteralTally, false},
      {"ZKQ_NO_STREAM", "1", &RunConfiguration::Stream, false},
      {"ZKQ_NO_HANDOFF", "1", &RunConfiguration::Handoff, false},
      {"ZK_TRACE", "1", &RunConfiguration::Trace, true},
      {"ZK_NOSHORTCLUE", "1", &RunConfiguration::ShortClue, false},
      {"ZK_NOCOUNT", "1", &RunConfiguration::CountLines, false},
      {"ZKQ_EXTRA", "0", &RunConfiguration::ExtraSections, false},
      {"ZKQ_SKELETON", "0", &RunConfiguration::ExtraSections, false},
      {"ZKQ_MARKS", "0", &RunConfiguration::Marks, false},
      {"ZKQ_SKELETON_TRACE", "1", &RunConfiguration::SkeletonTrace, true},
      {"TARNIK_SYSTEM_DECODERS", "0", &RunConfiguration::SystemDecoders, false},
      {"TARNIK_SYSTEM_ZLIB", "0", &RunConfiguration::SystemZlib, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(With({{c.name, c.on}}).*c.field, c.switched);
    // The opposite digit must do nothing: ZKQ_NO_JOIN=0 leaves Join true, and ZKQ_EXTRA=1 leaves
    // ExtraSections true.
    const std::string other = std::string(c.on) == "1" ? "0" : "1";
    // For a switch that takes "1" the refused values are "0", "", " 1", "11", "true" and "no", so
    // neither trimming nor a prefix match would pass.
    for (const std::string& value : {other, std::string(), std::string(" ") + c.on, std::string(c.on) + c.on,
                                     std::string("true"), std::string("no")}) {
      // The field is a bool, so its default is the opposite of the switched value.
      EXPECT_EQ(With({{c.name, value}}).*c.field, !c.switched) << "'" << value << "'";
    }
  }
}

TEST(RunConfiguration, NumbersAreReadByTheRulesOfTheirLibraries) {
  // Spaces around a block size are accepted, unlike those around a switch; a refused size such as
  // 100000 gives the default, not the nearest good one.
  EXPECT_EQ(With({{"ZKQ_BLOCK_SIZE", " 131072 "}}).NewBlockSize, 131'072);
  EXPECT_EQ(With({{"ZKQ_BLOCK_SIZE", "100000"}}).NewBlockSize, 262'144);
  EXPECT_EQ(With({{"ZKQ_JOIN_MAX", "5"}}).JoinCeiling, 5);
  // Zero does not mean "no joins" here: it falls back to the default ceiling. ZKQ_NO_JOIN is what
  // turns joining off.
  EXPECT_EQ(With({{"ZKQ_JOIN_MAX", "0"}}).JoinCeiling, 1'000'000);
  // The suffix counts in 1024s: 256 * 1024 = 262144.
  EXPECT_EQ(With({{"ZK_BLOCK", "256k"}}).GrepBlock, 262'144);
  EXPECT_EQ(With({{"ZK_BLOCK", "x"}}).GrepBlock, 4'194'304);
  EXPECT_EQ(With({{"ZKQ_MARK_BYTES", "4096"}}).MarkBytes, 4'096);
  // A refused table size becomes 0, which leaves the size to follow the block.
  EXPECT_EQ(With({{"ZKQ_MARK_BYTES", "4000"}}).MarkBytes, 0);
  EXPECT_EQ(With({{"ZKT_TEST_LOCK_ATTEMPTS", "2"}}).LockAttempts, 2);
  EXPECT_EQ(With({{"ZKT_TEST_LOCK_ATTEMPTS", "-2"}}).LockAttempts, 0);
  EXPECT_EQ(With({{"ZKT_TEST_LOCK_ATTEMPTS", "x"}}).LockAttempts, 0);
  // The text is kept with its spaces, because the number is worked out later, in
  // ResolveMaxThreads.
  EXPECT_EQ(With({{"ZKQ_MAX_THREADS", " 2 "}}).MaxThreadsText, " 2 ");
}

TEST(RunConfiguration, FoldersAreTakenAsTheEnvironmentNamesThem) {
  const RunConfiguration c = With({{"PWD", "/launch/here"},
                                   {"HOME", "/home/u"},
                                   {"XDG_CONFIG_HOME", "/x/config"},
                                   {"ZKT_SAMPLES_DIR", "samples"},
                                   {"XDG_RUNTIME_DIR", "/run/user/1"},
                                   {"XDG_CACHE_HOME", "relative/cache"},
                                   {"ZKT_TEST_HOLD", "step"},
                                   {"ZKT_TEST_HOLD_DIR", "/tmp/holds"}});
  EXPECT_EQ(c.LaunchFolder, "/launch/here");
  EXPECT_EQ(c.Home, "/home/u");
  EXPECT_EQ(c.ConfigHome, "/x/config");
  EXPECT_EQ(c.SamplesFolder, "samples");
  EXPECT_EQ(c.RuntimeFolder, "/run/user/1");
  // The relative samples folder above is kept as written, but a relative cache folder is dropped
  // and reads as unset.
  EXPECT_EQ(c.CacheHome, "") << "only an absolute cache folder counts";
  EXPECT_EQ(c.HoldStep, "step");
  EXPECT_EQ(c.HoldFolder, "/tmp/holds");
  const RunContext context = c.Context();
  EXPECT_EQ(context.LaunchFolder, "/launch/here");
  EXPECT_EQ(context.Folders, (core::UserFolders{"/home/u", "/x/config"}));
}

// What the libraries get is what the environment said, each in its value.
TEST(RunConfiguration, TheLibrariesGetTheirValues) {
  RunConfiguration c = With({{"ZKQ_NO_SIDECAR", "1"},
                             {"ZKQ_NO_JOIN", "1"},
                             {"ZKQ_JOIN_MAX", "9"},
                             {"ZKT_NO_LITERAL_TALLY", "1"},
                             {"ZK_NOSHORTCLUE", "1"},
                             {"ZK_BLOCK", "64K"},
                             {"ZK_NOCOUNT", "1"},
                             {"ZK_TRACE", "1"},
                             {"ZKQ_EXTRA", "0"},
                             {"ZKQ_MARKS", "0"},
                             {"ZKQ_MARK_BYTES", "1024"},
                             {"ZKQ_SKELETON_TRACE", "1"},
                             {"ZKQ_BLOCK_SIZE", "65536"},
                             {"TARNIK_SYSTEM_DECODERS", "0"},
                             {"ZKT_TEST_LOCK_ATTEMPTS", "3"}});
  // These two fields have no variable in the map above, so they are set by hand before Context()
  // copies them.
  c.AppVersion = "1.2.3";
  c.RegexTimeout = std::chrono::milliseconds(70);
  const RunContext context = c.Context();
  EXPECT_TRUE(context.NoSidecar);
  EXPECT_TRUE(context.SuppressSections) << "sections that are off are not written";
  EXPECT_FALSE(context.Join);
  EXPECT_EQ(context.JoinCeiling, 9);
  EXPECT_FALSE(context.LiteralTally);
  EXPECT_EQ(context.NewBlockSize, 65'536);
  EXPECT_EQ(context.AppVersion, "1.2.3");
  EXPECT_FALSE(context.Sections.Marks);
  EXPECT_EQ(context.Sections.MarkTableBytes, 1'024);
  // Only the first of the two library switches was set, so SystemZlib has to stay true: Context()
  // passes both on as they are and does not fold one into the other.
  EXPECT_EQ(context.Libraries, (core::CodecLibraries{.System = false, .SystemZlib = true}));
  EXPECT_EQ(context.LockAttempts, 3);
  // The argument is the caller's own count; the configured 3 wins over 600.
  EXPECT_EQ(context.LockAttemptsOr(600), 3);
  // One variable reaches two places: ZKQ_EXTRA=0 sets SuppressSections for writing and clears
  // Extras for searching.
  const core::SearchSettings& search = context.Search;
  EXPECT_FALSE(search.ShortClue);
  EXPECT_EQ(search.GrepBlock, 65'536);
  EXPECT_FALSE(search.CountLines);
  EXPECT_TRUE(search.Trace);
  EXPECT_FALSE(search.Extras);
  EXPECT_FALSE(search.Marks);
  EXPECT_TRUE(search.SkeletonTrace);
  EXPECT_EQ(search.RegexTimeout, std::chrono::milliseconds(70));
}

TEST(RunConfiguration, TheThreadCeilingFollowsTheVariableThenTheSetting) {
  // With six processors the default is min(8, 6) = 6, which differs from the unresolved 8, so the
  // checks can tell the two apart on every machine.
  core::ThreadBudget::OverrideProcessorCountForTesting(6);
  std::vector<std::string> warnings;
  const auto warn = [&](const std::string& w) { warnings.push_back(w); };
  RunConfiguration c = With({});
  EXPECT_EQ(c.MaxThreads, 8) << "until resolved";
  c.ResolveMaxThreads(std::nullopt, warn);
  EXPECT_EQ(c.MaxThreads, 6);
  // Resolving again replaces the earlier result: the setting 3 takes over from 6.
  c.ResolveMaxThreads(3, warn);
  EXPECT_EQ(c.MaxThreads, 3);
  EXPECT_EQ(c.Context().MaxThreads, 3);
  RunConfiguration variable = With({{"ZKQ_MAX_THREADS", "2"}});
  // The variable's 2 beats the setting's 5, and nothing is warned about.
  variable.ResolveMaxThreads(5, warn);
  EXPECT_EQ(variable.MaxThreads, 2);
  EXPECT_TRUE(warnings.empty());
  // The override is shared by the whole process, so it must not stay at 6 for later tests. EXPECT
  // checks carry on after a failure, so this line is still reached.
  core::ThreadBudget::OverrideProcessorCountForTesting(0);
}

}  // namespace
}  // namespace tarnik::qor::app
