#include "cli/opened_input_commands.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "app/memory_guard.h"
#include "cli/output_preparation.h"
#include "core/files/atomic_file.h"
#include "core/files/file_paths.h"
#include "investigation/output/output_sink.h"
#include "investigation/output/text_restorer.h"
#include "investigation/text_replace.h"
#include "runtime/file_checks.h"
#include "runtime/number_format.h"
#include "runtime/posix_file.h"
#include "runtime/system_info.h"

namespace tarnik::qor::cli {
namespace {


// Copies the whole file `from` into the empty file open at `to`: 0, or the
// errno of the failure. The kernel copies within the file system, sharing
// the blocks where it can.
int CopyInto(const std::string& from, int to) {
  const PosixFile source = PosixFile::TryOpenRead(from);
  if (!source.IsOpen()) return errno;
  for (;;) {
    const ssize_t n = ::copy_file_range(source.Fd(), nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;
  }
  std::vector<char> buffer(1 << 20);
  const FileHandle target(to);
  for (;;) {
    const ssize_t got = source.ReadSome(buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) return errno;
    int error;
    target.WriteFull(buffer.data(), static_cast<size_t>(got), error);
    if (error != 0) return error;
  }
}

}  // namespace

int OpenedInputCommands::ConvertAsync(const CliInvocation& invocation, const OpenedInput& opened,
                                      const CliRun& run) {
  std::string path = opened.TnkzPath;
  if (invocation.OutPath && !core::FilePaths::SamePath(*invocation.OutPath, path)) {
    const std::string& target = *invocation.OutPath;
    if (!invocation.Force && PathExists(target)) throw IoError("output already exists: " + target + " (use --force)");
    // Copied under a new temporary name and moved into place, so that a
    // failed copy never leaves a broken container under the name asked for,
    // and a file that appeared at the name meanwhile is replaced only with
    // --force.
    std::optional<core::AtomicFile> copy =
        core::AtomicFile::TryCreate(target, {.HexBytes = 4, .Replace = invocation.Force});
    int error = copy ? 0 : errno;
    if (!error) error = CopyInto(path, copy->Descriptor());
    if (!error && !copy->TryCommit()) error = errno;
    if (error) throw ConvertOutputError(target, error);
    path = target;
  }
  run.Out().WriteLine(path);
  return 0;
}

IoError OpenedInputCommands::ConvertOutputError(const std::string& out_path, int error) {
  return IoError("cannot write " + out_path + ": " + std::generic_category().message(error));
}

int OpenedInputCommands::CatAsync(const CliInvocation& invocation, const OpenedInput& opened,
                                  const CliRun& run) {
  const std::unique_ptr<investigation::OutputSink> output = OutputPreparation::OutputOf(invocation, run);
  investigation::TextRestorer::CatAsync(*opened.Session, output->Stream(), run.Cancel());
  output->CommitAsync();
  return 0;
}

int OpenedInputCommands::ReplaceAsync(const CliInvocation& invocation, const OpenedInput& opened,
                                      const CliRun& run) {
  const auto started = std::chrono::steady_clock::now();
  const qor::GrepStage& grep = *invocation.Spec.Stages.front()->As<qor::GrepStage>();
  const std::string& replacement = *invocation.Replacement;
  // An expression replace holds a line longer than a piece whole: a quarter
  // of the free memory leaves room for its checked copy, its pieces in
  // flight and the rest of the run.
  const int64_t spare = app::MemoryGuard::FreeBytes();
  const int64_t line_limit = (spare > 0 ? spare : AvailableMemoryBytes()) / 4;
  const std::unique_ptr<investigation::OutputSink> output = OutputPreparation::OutputOf(invocation, run);
  const investigation::ReplaceResult result =
      investigation::TextReplace::RunAsync(*opened.Session, grep, replacement, output->Stream(), run.Cancel(),
                                           investigation::TextReplace::kPieceSize, line_limit);
  output->CommitAsync();
  const std::string count = FormatN0(result.Replacements);
  const std::string lines = FormatN0(result.Lines);
  const std::string seconds =
      FormatF2(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  run.Err(run.T(count + " 箇所を置換（" + lines + " 行・" + seconds + " 秒・.tnkz " + (opened.Created ? "作成" : "再利用") + "）",
                "replaced " + count + " matches in " + lines + " lines (" + seconds + "s, .tnkz " +
                    (opened.Created ? "created" : "reused") + ")"));
  return result.Replacements == 0 ? 1 : 0;
}

}  // namespace tarnik::qor::cli
