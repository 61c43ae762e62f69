/*
 * Connects a grep request to the line searcher. Describe turns the scan and its settings into a
 * LineScan before the run, and PrintTrace writes the measurements to stderr after it. The LineScan
 * keeps plain pointers to the source, the prepared search and the cancellation token, so these
 * must outlive the run.
 */
#include "core/search/raw_grep.h"

#include <cstdio>

#include "core/search/ascii_case_fold.h"
#include "core/text/text_encoding.h"

namespace tarnik::core {

LineScan RawGrep::Describe(const Scan& scan, PreparedSearch& prepared, const CancellationToken& cancellation) {
  LineScan line_scan;
  line_scan.Source = scan.Source;
  line_scan.Encoding = scan.Encoding;
  line_scan.Separator = LineSeparator::For(*scan.Encoding, NewlineStyle::Lf);
  line_scan.Search = &prepared;
  line_scan.Invert = scan.Invert;
  line_scan.CountLines = true;
  line_scan.Road = ScanRoad::ReadAlong;
  line_scan.Observer = scan.Observer;
  line_scan.Marks = scan.Marks;
  const SearchSettings& settings = scan.Options.Settings;
  line_scan.NoCount = !settings.CountLines;
  line_scan.BlockBytes = settings.GrepBlock;
  line_scan.Cancel = &cancellation;
  line_scan.Trace = settings.Trace;
  if (line_scan.Trace) {
    // The switch and the counter are static and thus shared by the process; zeroing the counter
    // here makes the figure start with this grep. PrintTrace turns the switch off again.
    AsciiCaseFold::TraceEnabled.store(true);
    AsciiCaseFold::AnchorHits.store(0);
  }
  return line_scan;
}

void RawGrep::PrintTrace(const LineSearchTrace& trace, const SearchPlan& plan, bool gave_up, bool literal,
                         const LineScan& line_scan) {
  const std::string line =
      LineReads::TraceLine(trace, plan, gave_up, literal, line_scan.BlockBytes, line_scan.NoCount);
  std::fputs(line.c_str(), stderr);
  AsciiCaseFold::TraceEnabled.store(false);
}

RawGrep::Result RawGrep::RunAsync(const Scan& scan, const HitSink& sink, const CancellationToken& cancellation) {
  // The adapter's type is not HitSink, so the call below picks the template instead of calling
  // itself. It lives on the stack until the grep has returned.
  CallSink adapter{sink};
  return RunAsync(scan, adapter, cancellation);
}

}  // namespace tarnik::core
