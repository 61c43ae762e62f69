/*
 * An atomic flag lets the first caller through to tell the file set which suffixes wildcards skip
 * and to add the matching help line.
 */
#include "app/startup_hooks.h"

#include <atomic>

#include "app/cli_help_topics.h"
#include "core/files/file_set.h"

namespace tarnik::qor::app {

void StartupHooks::Install() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  core::FileSet::ExcludeFromWildcards({".tnkz", ".tnkidx"});
  CliHelpTopics::RegisterRule({"・.tnkz はワイルドカードでは拾いません（名前を書けば使えます）",
                               "- Wildcards never pick up .tnkz files (write the name to use one)"});
}

}  // namespace tarnik::qor::app
