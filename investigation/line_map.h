// Ordered parallel maps over the lines a stage works on: over texts held in
// memory, or over lines read by offset through the bulk line reader. The
// results come back in line order.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "container/bulk_line_reader.h"
#include "investigation/regex_per_thread.h"
#include "runtime/cancellation.h"

namespace tarnik::qor::investigation {

// f(std::string_view text) for each text, in parallel, results in order.
template <typename F>
auto MapTexts(const std::vector<std::string>& texts, F f, const CancellationToken& cancel) {
  using T = std::invoke_result_t<F&, std::string_view>;
  std::vector<T> results(texts.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, texts.size(), 512), [&](const tbb::blocked_range<size_t>& r) {
    cancel.ThrowIfCancelled();
    for (size_t i = r.begin(); i != r.end(); ++i) results[i] = f(std::string_view(texts[i]));
  });
  return results;
}

// The same over the held texts when there are any, else over the lines
// starting at `offsets` read through the reader.
template <typename F>
auto MapLines(const BulkLineReader& reader, std::span<const int64_t> offsets, const std::vector<std::string>* texts,
              F f, const CancellationToken& cancel, const core::ProgressSink& progress = {}) {
  using T = std::invoke_result_t<F&, std::string_view>;
  if (texts != nullptr) return MapTexts(*texts, f, cancel);
  std::vector<T> results;
  results.reserve(offsets.size());
  for (auto& batch : reader.Map(offsets, [&f](std::string&& text) { return f(std::string_view(text)); }, progress,
                                cancel))
    for (auto& value : batch) results.push_back(std::move(value));
  return results;
}

}  // namespace tarnik::qor::investigation
