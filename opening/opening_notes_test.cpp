/*
 * Pins the English refusal texts of compressed inputs word for word, one row of reason and wanted
 * text at a time, so that a reworded sentence or a misplaced path fails here.
 */
#include "opening/opening_notes.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnik::qor {
namespace {

TEST(OpeningNotes, RejectTexts) {
  using core::CompressedReject;
  struct Case {
    CompressedReject reason;
    std::string want;
  } cases[] = {
      {CompressedReject::NotGzip, "cannot read as gzip (the contents are not gzip; the file may be another format): p"},
      {CompressedReject::NotZip, "cannot read as zip (the contents are not zip; the file may be another format): p"},
      {CompressedReject::TarArchive, "this is a tar archive holding several files; extract it first: p"},
      {CompressedReject::NestedGzip, "gzip-compressed twice; gunzip it once first: p"},
      {CompressedReject::NotText,
       "the contents are not text (an image or database compressed with gzip?); only text can be searched: p"},
      {CompressedReject::WrongFormat,
       "cannot read in the format its name suggests (the contents are not in that form): p"},
      {CompressedReject::NestedCompression, "compressed twice; decompress it once first: p"},
      {CompressedReject::Corrupt,
       "cannot read as gzip (the beginning could not be decompressed; it may be cut short or another format): p"},
      {CompressedReject::Unreadable, "cannot read (no access, or the file is in use): p"},
  };
  // With the bare path "p" each text must end in ": p", the path following the reason unaltered.
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows each wrong
  // text.
  for (const Case& c : cases) EXPECT_EQ(OpeningNotes::RejectReason(c.reason, "p"), c.want);
}

}  // namespace
}  // namespace tarnik::qor
