/*
 * Words the messages a user sees while an input is opened: why a compressed file was refused, and
 * what is happening to the index container. Refusals are English text only, while the other notes
 * are pairs with the Japanese text first and the English second. The functions only compose text
 * and keep no state, so they can be called in any order.
 */
#include "opening/opening_notes.h"

#include "core/compression/compressed_formats.h"
#include "opening/build_steps.h"

namespace tarnik::qor {

// Each reason has its own advice, and the path always comes last, after a colon.
std::string OpeningNotes::RejectReason(core::CompressedReject reason, const std::string& path) {
  using core::CompressedReject;
  switch (reason) {
    case CompressedReject::NotGzip:
      return "cannot read as gzip (the contents are not gzip; the file may be another format): " + path;
    case CompressedReject::NotZip:
      return "cannot read as zip (the contents are not zip; the file may be another format): " + path;
    case CompressedReject::TarArchive:
      return "this is a tar archive holding several files; extract it first: " + path;
    case CompressedReject::NestedGzip:
      return "gzip-compressed twice; gunzip it once first: " + path;
    case CompressedReject::NotText:
      return "the contents are not text (an image or database compressed with gzip?); only text can be searched: " +
             path;
    case CompressedReject::WrongFormat:
      return "cannot read in the format its name suggests (the contents are not in that form): " + path;
    case CompressedReject::NestedCompression:
      return "compressed twice; decompress it once first: " + path;
    // The one case that names the format, which is looked up from the path and not from the
    // contents.
    case CompressedReject::Corrupt:
      return "cannot read as " + std::string(core::CompressedFormats::NameOf(path)) +
             " (the beginning could not be decompressed; it may be cut short or another format): " + path;
    // Reasons without a case of their own are reported as a failure to get at the file.
    default:
      return "cannot read (no access, or the file is in use): " + path;
  }
}

// Prints the container as given, unlike the notes below, which pass it through FileName.
MessagePair OpeningNotes::SaveErrorText(const std::string& container, const std::string& message) {
  return {"索引を保存できませんでした: " + container + "（" + message + "）",
          "could not save the index: " + container + " (" + message + ")"};
}

// Starts with punctuation because it continues another sentence: joined to a SaveErrorText it
// reads "could not save the index: m.tnkz (disk full); building it in the temporary folder to
// search".
MessagePair OpeningNotes::TemporaryFolderSuffix() {
  return {"。一時フォルダーに作って探します", "; building it in the temporary folder to search"};
}

// Joins language by language and adds no separator, so the second text must bring its own.
MessagePair OpeningNotes::Joined(const MessagePair& first, const MessagePair& second) {
  return {first.ja + second.ja, first.en + second.en};
}

// The block number is printed as passed in, the same in both languages.
MessagePair OpeningNotes::RebuildingDamaged(const std::string& container, int64_t block) {
  const std::string name = FileName(container);
  const std::string at = std::to_string(block);
  return {name + " が壊れています（ブロック " + at + " のチェックサムが合いません）。元のファイルから作り直します",
          name + " is damaged (block " + at + " does not match its checksum); rebuilding it from its source"};
}

MessagePair OpeningNotes::WaitingNote(const std::string& container) {
  return {FileName(container) + " を作っている別の zkt を待っています …",
          "waiting for another zkt that is building " + FileName(container) + " …"};
}

MessagePair OpeningNotes::StillWrittenNote(const std::string& container) {
  return {FileName(container) + " はまだ別の zkt が書いています",
          FileName(container) + " is still being written by another zkt"};
}

}  // namespace tarnik::qor
