// Word documents (WordprocessingML packages) as text lines: the body first,
// then footnotes ("[脚注] "), then comments ("[コメント] "). Paragraphs give
// lines (manual breaks split them), table rows give TAB-joined cells, text
// boxes follow their paragraph, and alternate content is read once.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office/line_sequence.h"
#include "documents/office/xml_part.h"

namespace tarnik::core::documents {

class DocxText {
 public:
  static constexpr std::string_view kFootnotePrefix = "[脚注] ";
  static constexpr std::string_view kCommentPrefix = "[コメント] ";

  // The document's lines, produced one top-level block at a time. archive
  // must outlive the sequence. A missing body raises InvalidDataError
  // "word/document.xml has no body"; malformed XML raises InvalidDataError.
  static LineSequencePtr Lines(const ZipArchive& archive, ProgressCallback progress);

  // The part parsed whole, found by exact name or else ignoring case; null
  // when the package has no such part.
  static std::unique_ptr<XmlPartTree> Load(const ZipArchive& archive, std::string_view entry_name);

  static bool IsSeparator(xmlNodePtr footnote);

  // The lines of a block container's children (body, cell, text box, note).
  static void Block(xmlNodePtr container, std::vector<std::string>& lines);
  // The lines of one child of a block container.
  static void BlockChild(xmlNodePtr child, std::vector<std::string>& lines);
  static std::vector<std::string> Paragraph(xmlNodePtr p);
  static void Collect(xmlNodePtr element, std::string& buffer, std::vector<std::string>& lines,
                      std::vector<xmlNodePtr>& text_boxes);
  static std::string CellText(xmlNodePtr tc);
};

}  // namespace tarnik::core::documents
