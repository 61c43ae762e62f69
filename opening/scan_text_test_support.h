// Test support: what the scans of an opened session read, as one text or as
// the hits of a plain grep over it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "container/document_access.h"
#include "core/search/raw_grep.h"
#include "core/text/document_session.h"

namespace tarnik::qor::testing {

struct ScanHit {
  int64_t line;
  int64_t offset;
  std::string text;
  bool operator==(const ScanHit&) const = default;
};

// The whole text a session reads through its scan source.
inline std::string ScanText(core::DocumentSession& session) {
  core::IByteSource& source = DocumentAccess::ScanSource(session);
  std::string text(static_cast<size_t>(source.Length()), '\0');
  int64_t done = 0;
  while (done < source.Length()) {
    const int32_t n =
        source.Read(done, std::as_writable_bytes(std::span(text)).subspan(static_cast<size_t>(done)));
    if (n <= 0) break;
    done += n;
  }
  text.resize(static_cast<size_t>(done));
  return text;
}

// The lines holding `needle`, found by a grep over the session's scan
// source as the stage executor would see them.
inline std::vector<ScanHit> GrepScan(core::DocumentSession& session, const std::string& needle) {
  std::vector<ScanHit> hits;
  const auto& encoding = session.Document().Encoding();
  core::RawGrep::Scan scan;
  scan.Source = &DocumentAccess::ScanSource(session);
  scan.Start = session.Document().BomLength();
  scan.Encoding = &encoding;
  scan.Options = core::SearchOptions{needle, false, false, 0};
  core::RawGrep::RunAsync(scan, core::HitSink([&](const core::LineHit& hit) {
                            hits.push_back({hit.Line, hit.Offset, encoding.Decode(hit.Text)});
                          }),
                          {});
  return hits;
}

}  // namespace tarnik::qor::testing
