#include "cli/healing_run.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "investigation/output/replayed_output.h"
#include "container/compressed_byte_source.h"
#include "container/container_rebuilds.h"
#include "container/document_access.h"
#include "core/files/file_paths.h"
#include "runtime/test_hold.h"

namespace tarnik::qor::cli {
namespace {

using investigation::OutputDivergedError;
using investigation::ReplayedOutput;

std::string DamageJa(const ContainerDamagedError& damage) {
  return "（ブロック " + std::to_string(damage.Block()) + " のチェックサムが合いません）";
}
std::string DamageEn(const ContainerDamagedError& damage) {
  return " (block " + std::to_string(damage.Block()) + " does not match its checksum)";
}

// The session still reads a container this run marked to be built again:
// opening anew could not build it.
bool ReadsMarked(core::DocumentSession& session) {
  const auto* reader = dynamic_cast<const CompressedByteSource*>(&DocumentAccess::ScanSource(session));
  return reader != nullptr && reader->Identity() && ContainerRebuilds::IsMarked(*reader->Identity());
}

// What a failed attempt had buffered is written, as the driver writes a
// failed run's buffered output; a write that fails too adds nothing to the
// failure already on its way.
void FlushAfterFailure(OutputWriter& out) {
  try {
    out.Flush();
  } catch (const ZktError&) {
  }
}

}  // namespace

MessagePair HealingRun::Damaged(const ContainerDamagedError& damage) {
  return {damage.Container() + " が壊れています" + DamageJa(damage), damage.Container() + " is damaged" + DamageEn(damage)};
}

MessagePair HealingRun::NoSource(const ContainerDamagedError& damage) {
  return {damage.Container() + " が壊れています" + DamageJa(damage) + "。作り直す元のファイルがありません",
          damage.Container() + " is damaged" + DamageEn(damage) + ", and there is no source to rebuild it from"};
}

MessagePair HealingRun::DamagedAgain(const ContainerDamagedError& damage) {
  return {damage.Container() + " が作り直したあとも壊れています" + DamageJa(damage) +
              "。置き場所のディスクを確かめてください",
          damage.Container() + " is damaged" + DamageEn(damage) +
              " again after it was rebuilt; check the disk it is on"};
}

MessagePair HealingRun::ChangedMeanwhile(const ContainerDamagedError& damage) {
  return {damage.Container() + " が壊れています" + DamageJa(damage) +
              "。結果の一部を書いたあとで元のファイルが変わりました。もう一度検索してください",
          damage.Container() + " is damaged" + DamageEn(damage) +
              ", and its source changed after part of the result was written; search again"};
}

OpenedInput HealingRun::OpenAsync(const CliRun& run, const Open& open, const Reopen& reopen) {
  std::optional<ContainerDamagedError> damage;
  try {
    return open();
  } catch (const ContainerDamagedError& e) {
    damage = e;
  }
  ContainerRebuilds::MarkDamaged(*damage);
  try {
    return reopen();
  } catch (const ContainerDamagedError& again) {
    // Opened again as it was: there was nothing to build it from.
    if (again.Identity() && ContainerRebuilds::IsMarked(*again.Identity())) {
      throw InvalidDataError(NoSource(again).For(run.Japanese()));
    }
    throw;
  }
}

int HealingRun::RunAsync(const CliRun& run, OpenedInput& opened, const Attempt& attempt,
                         const Reopen& reopen) {
  run.Out().Flush();
  // Inputs opened again; their temporary containers go when the run ends,
  // also when it fails.
  struct Reopened {
    std::vector<std::unique_ptr<OpenedInput>> inputs;
    ~Reopened() {
      for (const auto& input : inputs) {
        if (input->TemporaryIndex) core::FilePaths::TryDelete(*input->TemporaryIndex);
      }
    }
  } reopened;
  OpenedInput* input = &opened;
  ReplayedOutput::Written written;
  // The same for a device, a pipe or a descriptor -out names.
  ReplayedOutput::Written direct_written;
  // The damage that made the present attempt necessary.
  std::optional<ContainerDamagedError> cause;
  int marked = 0;
  const bool japanese = run.Japanese();
  for (int round = 1;; ++round) {
    ReplayedOutput output(*run.Environment().Stdout, written);
    CliEnvironment environment = run.Environment();
    environment.Stdout = &output;
    environment.DirectOutputReplay = &direct_written;
    OutputWriter out(output);
    const CliRun attempt_run(environment, out, run.Cancel());
    std::optional<ContainerDamagedError> damage;
    try {
      const int code = attempt(attempt_run, *input);
      out.Flush();
      output.CheckComplete();
      return code;
    } catch (const ContainerDamagedError& e) {
      damage = e;
    } catch (const OutputDivergedError&) {
      if (!cause) throw;
      throw InvalidDataError(ChangedMeanwhile(*cause).For(japanese));
    } catch (...) {
      FlushAfterFailure(out);
      throw;
    }
    try {
      out.Flush();
    } catch (const OutputDivergedError&) {
      if (!cause) throw;
      throw InvalidDataError(ChangedMeanwhile(*cause).For(japanese));
    }
    written = output.Now();

    TestHold::Reach("container-damaged");
    if (round == kAttempts) throw InvalidDataError(DamagedAgain(*damage).For(japanese));
    // Marked only while it is still the file that was read: one that another
    // run has replaced or extended meanwhile is opened as it is now.
    if (ContainerRebuilds::MarkDamaged(*damage) && ++marked > 1) {
      throw InvalidDataError(DamagedAgain(*damage).For(japanese));
    }
    input->Session->Dispose();
    reopened.inputs.push_back(std::make_unique<OpenedInput>(reopen()));
    input = reopened.inputs.back().get();
    TestHold::Reach("input-reopened");
    if (ReadsMarked(*input->Session)) throw InvalidDataError(NoSource(*damage).For(japanese));
    cause = damage;
  }
}

}  // namespace tarnik::qor::cli
