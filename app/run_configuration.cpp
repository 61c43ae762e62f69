/*
 * Turns environment variables into one configuration value and hands it on as the settings of a
 * run and of a search. From does the reading through a lookup function, so it can be fed without
 * touching the real environment; FromEnvironment passes getenv and adds the version. The thread
 * count needs a second step, ResolveMaxThreads, which has to run before Context copies the result.
 */
#include "app/run_configuration.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app/app_edition.h"
#include "app/cli_settings.h"
#include "container/document_access.h"
#include "container/format/block_marks.h"
#include "container/sidecar_builder.h"
#include "core/search/raw_grep.h"
#include "investigation/investigation_engine.h"

namespace tarnik::qor::app {
namespace {

// The comparison is exact and an unset variable never matches, so a switch tested against "1"
// ignores "true", "yes" and "1 ".
bool Is(const char* value, std::string_view wanted) { return value != nullptr && std::string_view(value) == wanted; }

// Unset and empty become the same empty string; building a std::string from a null pointer would
// be undefined.
std::string TextOf(const char* value) { return value != nullptr ? value : ""; }

// An absolute path, else nothing: a relative one would depend on where the
// process happens to stand.
std::string AbsoluteOf(const char* value) { return value != nullptr && value[0] == '/' ? value : ""; }

}  // namespace

RunConfiguration RunConfiguration::FromEnvironment() {
  RunConfiguration configuration = From([](const char* name) { return std::getenv(name); });
  configuration.AppVersion = AppEdition::VersionText();
  return configuration;
}

void RunConfiguration::ResolveMaxThreads(const std::string& settings_path, const Warn& warn) {
  ResolveMaxThreads(CliSettings::ReadInt32(settings_path, "MaxThreads"), warn);
}

void RunConfiguration::ResolveMaxThreads(std::optional<int32_t> setting, const Warn& warn) {
  // A missing setting is passed as 0, so a file that says 0 and one without the key have the same
  // effect.
  MaxThreads = DocumentAccess::ResolveMaxThreads(MaxThreadsText, setting.value_or(0), warn);
}

RunContext RunConfiguration::Context() const {
  RunContext context;
  context.MaxThreads = MaxThreads;
  context.NewBlockSize = NewBlockSize;
  context.AppVersion = AppVersion;
  context.NoSidecar = NoSidecar;
  context.Join = Join;
  context.JoinCeiling = JoinCeiling;
  context.LiteralTally = LiteralTally;
  context.Search = Search();
  // Sections that are off are neither collected, merged nor stored.
  context.SuppressSections = !ExtraSections;
  context.Sections.Marks = Marks;
  // Marks and their table size go to the sections, while Search passes the same Marks flag to the
  // search settings; both sides are filled from one field and cannot disagree.
  context.Sections.MarkTableBytes = MarkBytes;
  context.LockAttempts = LockAttempts;
  context.LaunchFolder = LaunchFolder;
  context.Folders = {Home, ConfigHome};
  context.Libraries = Libraries();
  return context;
}

core::SearchSettings RunConfiguration::Search() const {
  core::SearchSettings settings;
  settings.ShortClue = ShortClue;
  settings.GrepBlock = GrepBlock;
  settings.CountLines = CountLines;
  settings.Trace = Trace;
  settings.RegexTimeout = RegexTimeout;
  settings.Extras = ExtraSections;
  settings.Marks = Marks;
  settings.SkeletonTrace = SkeletonTrace;
  return settings;
}

RunConfiguration RunConfiguration::From(const Lookup& variable) {
  RunConfiguration c;
  // The assignment is skipped when the variable is unset, which leaves the member's initial value
  // in place.
  if (const char* value = variable("ZKQ_MAX_THREADS")) c.MaxThreadsText = value;
  c.NewBlockSize = SidecarBuilder::ParseNewBlockSize(variable("ZKQ_BLOCK_SIZE"));
  c.NoSidecar = Is(variable("ZKQ_NO_SIDECAR"), "1");
  // For the switches named NO the test is negated: the feature is on unless the variable is
  // exactly "1".
  c.Join = !Is(variable("ZKQ_NO_JOIN"), "1");
  c.JoinCeiling = investigation::InvestigationEngine::ParseJoinCeiling(variable("ZKQ_JOIN_MAX"));
  c.LiteralTally = !Is(variable("ZKT_NO_LITERAL_TALLY"), "1");
  c.Stream = !Is(variable("ZKQ_NO_STREAM"), "1");
  c.Handoff = !Is(variable("ZKQ_NO_HANDOFF"), "1");
  c.Trace = Is(variable("ZK_TRACE"), "1");
  c.ShortClue = !Is(variable("ZK_NOSHORTCLUE"), "1");
  c.GrepBlock = core::RawGrep::ParseBlockSize(variable("ZK_BLOCK"));
  c.CountLines = !Is(variable("ZK_NOCOUNT"), "1");
  // Either variable set to "0" turns the sections off, whatever the other one says: ZKQ_EXTRA=1
  // with ZKQ_SKELETON=0 gives false.
  c.ExtraSections = !Is(variable("ZKQ_EXTRA"), "0") && !Is(variable("ZKQ_SKELETON"), "0");
  // Here only "0" switches off; unset, empty or any other text leaves the marks on.
  c.Marks = !Is(variable("ZKQ_MARKS"), "0");
  if (const char* bytes = variable("ZKQ_MARK_BYTES")) c.MarkBytes = skeleton::BlockMarks::ReadTableBytes(bytes);
  c.SkeletonTrace = Is(variable("ZKQ_SKELETON_TRACE"), "1");
  c.LaunchFolder = TextOf(variable("PWD"));
  c.Home = TextOf(variable("HOME"));
  c.ConfigHome = TextOf(variable("XDG_CONFIG_HOME"));
  c.SystemDecoders = !Is(variable("TARNIK_SYSTEM_DECODERS"), "0");
  c.SystemZlib = !Is(variable("TARNIK_SYSTEM_ZLIB"), "0");
  c.SamplesFolder = TextOf(variable("ZKT_SAMPLES_DIR"));
  // These two drop a relative path and keep an empty string, unlike the folders above, which are
  // taken as they are.
  c.RuntimeFolder = AbsoluteOf(variable("XDG_RUNTIME_DIR"));
  c.CacheHome = AbsoluteOf(variable("XDG_CACHE_HOME"));
  c.HoldStep = TextOf(variable("ZKT_TEST_HOLD"));
  c.HoldFolder = TextOf(variable("ZKT_TEST_HOLD_DIR"));
  // atoi gives 0 for text without a leading number and max lifts negatives, so both "abc" and "-5"
  // end as 0; an unset variable keeps the initial value.
  if (const char* attempts = variable("ZKT_TEST_LOCK_ATTEMPTS")) c.LockAttempts = std::max(std::atoi(attempts), 0);
  return c;
}

}  // namespace tarnik::qor::app
