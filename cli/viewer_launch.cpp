/*
 * Hands a document, and a request when the pipeline has stages, to the viewer through the launcher
 * in the run's environment. A result file may be written first, and it outlives the call only if
 * the launcher reports success.
 */
#include "cli/viewer_launch.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cli/gui_request.h"
#include "cli/pipeline_json.h"
#include "cli/viewer_start_error.h"

namespace tarnik::qor::cli {
namespace {

// Makes the path independent of the working directory without requiring the file to exist; on an
// error the path goes through unchanged.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

// The result file stays for the viewer only when the viewer started.
class ResultFile {
 public:
  ResultFile() = default;
  ~ResultFile() {
    if (path_ && !kept_) ::unlink(path_->c_str());
  }
  // A copy would unlink the same file a second time, possibly while the viewer still needs it.
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;

  void Write(const GuiHandoff& handoff) { path_ = GuiHandoff::WriteTemp(handoff); }
  const std::optional<std::string>& Path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::optional<std::string> path_;
  bool kept_ = false;
};

}  // namespace

bool ViewerLaunch::LaunchGui(const CliInvocation& invocation, const CliRun& run, const GuiHandoff* handoff,
                             const std::optional<std::string>& document_path,
                             const std::optional<std::string>& bundle_specification) {
  std::optional<std::string> document = document_path ? document_path : invocation.File;
  if (document) document = FullPath(*document);

  const auto& launch = run.Environment().LaunchViewer;
  ResultFile result;
  // Comes before the request is built, because the request carries the file's path; without a
  // launcher nothing is written.
  if (handoff != nullptr && launch) result.Write(*handoff);

  std::optional<std::string> request;
  if (!invocation.Spec.Stages.empty()) {
    request = PipelineJson::Serialize(GuiRequest{invocation.Spec, invocation.Limit, result.Path(), invocation.Csv,
                                                 invocation.CsvHeader, bundle_specification});
  }

  try {
    if (launch && launch(document, request)) {
      // Leaving by any other way, an exception included, lets the destructor remove the file.
      result.Keep();
      return true;
    }
  } catch (const ViewerStartError& e) {
    run.Err(e.Text().For(run.Japanese()));
    return false;
  }
  run.Err(run.T("RuvEzad（GUI）が見つかりません。インストールされているか確認してください",
                "RuvEzad (the app) was not found. Check that it is installed."));
  return false;
}

}  // namespace tarnik::qor::cli
