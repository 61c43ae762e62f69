/*
 * Walks the libxml2 trees of a Word package and turns them into lines. DocxLines drives the work
 * as a small state machine: it loads one part, feeds its top-level nodes to the DocxText functions
 * and queues the resulting lines until Next hands them out. BlockChild handles paragraphs, tables
 * and wrappers and calls Block for nested containers, while Paragraph relies on Collect for the
 * inline content. Nodes are borrowed from the current tree, so they must not be used once that
 * tree is replaced.
 */
#include "documents/office/docx_text.h"

#include <cstring>
#include <deque>

#include "runtime/errors.h"

namespace tarnik::core::documents {

namespace {

constexpr const char* kMarkupCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// Compares the local name alone, so the prefix a document picks does not matter. Callers check the
// node type first.
bool Is(xmlNodePtr node, const char* local_name) {
  return std::strcmp(reinterpret_cast<const char*>(node->name), local_name) == 0;
}

bool InMarkupCompatibility(xmlNodePtr node) {
  return node->ns != nullptr && node->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), kMarkupCompatibility) == 0;
}

xmlNodePtr FirstChildElement(xmlNodePtr node, const char* local_name) {
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && Is(c, local_name)) return c;
  return nullptr;
}

// The value of the first attribute whose local name is "type", or null.
const char* TypeAttribute(xmlNodePtr node) {
  for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
    if (std::strcmp(reinterpret_cast<const char*>(a->name), "type") != 0) continue;
    if (a->children != nullptr && a->children->type == XML_TEXT_NODE && a->children->next == nullptr)
      return reinterpret_cast<const char*>(a->children->content);
    // An empty value, or one that is not a single text node, counts as present but matches no
    // known type. A returned content pointer belongs to the tree.
    return "";
  }
  return nullptr;
}

bool WhitespaceOnly(const xmlChar* text) {
  for (const xmlChar* p = text; *p != 0; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

// The element's whole text content. Whitespace-only text outside the scope of
// xml:space="preserve" is insignificant in the package and is left out.
void AppendText(xmlNodePtr node, std::string& out) {
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content == nullptr) continue;
      // The test is made per text node, so blanks inside a longer text stay.
      if (WhitespaceOnly(c->content) && xmlNodeGetSpacePreserve(node) != 1) continue;
      out.append(reinterpret_cast<const char*>(c->content));
    } else if (c->type == XML_ELEMENT_NODE) {
      AppendText(c, out);
    }
  }
}

// A skipped element loses its whole subtree. Besides deleted text and field codes this matters for
// pPr: its tab stop definitions are also elements named "tab" and would otherwise add TAB
// characters to the line.
bool IsSkipped(xmlNodePtr node) {
  static constexpr const char* kSkipped[] = {"del", "pPr", "rPr", "delText", "fldData", "moveFrom", "instrText"};
  for (const char* name : kSkipped)
    if (Is(node, name)) return true;
  return false;
}

// Elements that hold blocks without being one themselves. BlockChild ignores other unknown
// elements, so sdtPr and sectPr give no lines.
bool IsBlockWrapper(xmlNodePtr node) {
  return Is(node, "ins") || Is(node, "sdt") || Is(node, "sdtContent") || Is(node, "smartTag") || Is(node, "customXml");
}

}  // namespace

std::unique_ptr<XmlPartTree> DocxText::Load(const ZipArchive& archive, std::string_view entry_name) {
  const ZipArchive::Entry* entry = archive.FindFoldingCase(entry_name);
  if (entry == nullptr) return nullptr;
  return std::make_unique<XmlPartTree>(archive, *entry);
}

bool DocxText::IsSeparator(xmlNodePtr footnote) {
  const char* type = TypeAttribute(footnote);
  // An ordinary note carries no type attribute.
  if (type == nullptr) return false;
  return std::strcmp(type, "separator") == 0 || std::strcmp(type, "continuationSeparator") == 0 ||
         std::strcmp(type, "continuationNotice") == 0;
}

// Appends inline content in document order. buffer is the line still open and is shared through
// the recursion, so text split over several runs joins up; lines receives it only at a break. The
// caller must push what is left in buffer at the end.
void DocxText::Collect(xmlNodePtr element, std::string& buffer, std::vector<std::string>& lines,
                       std::vector<xmlNodePtr>& text_boxes) {
  for (xmlNodePtr c = element->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (InMarkupCompatibility(c)) {
      if (Is(c, "AlternateContent")) {
        // Choice and Fallback hold the same content in two forms, so only the first Choice is
        // read. Without a Choice the element adds nothing.
        if (xmlNodePtr choice = FirstChildElement(c, "Choice")) Collect(choice, buffer, lines, text_boxes);
      }
      continue;
    }
    if (Is(c, "t")) {
      AppendText(c, buffer);
    } else if (Is(c, "br") || Is(c, "cr")) {
      const char* type = TypeAttribute(c);
      // Page and column breaks move the layout but not the sentence: "x", page break, "y" stays
      // "xy".
      if (type != nullptr && (std::strcmp(type, "page") == 0 || std::strcmp(type, "column") == 0)) continue;
      lines.push_back(buffer);
      buffer.clear();
    } else if (Is(c, "tab")) {
      buffer.push_back('\t');
    } else if (Is(c, "noBreakHyphen")) {
      buffer.push_back('-');
    } else if (Is(c, "txbxContent")) {
      // The box is set aside rather than entered, because its paragraphs would otherwise cut into
      // the line being built.
      text_boxes.push_back(c);
    } else if (!IsSkipped(c)) {
      Collect(c, buffer, lines, text_boxes);
    }
  }
}

std::vector<std::string> DocxText::Paragraph(xmlNodePtr p) {
  std::string buffer;
  std::vector<std::string> lines;
  std::vector<xmlNodePtr> text_boxes;
  Collect(p, buffer, lines, text_boxes);
  // Pushed even when empty, so an empty paragraph gives one empty line and a break at the end
  // gives an empty line after it.
  lines.push_back(std::move(buffer));
  // A box may hold paragraphs with boxes of their own; Block comes back through Paragraph and
  // handles them too.
  for (xmlNodePtr box : text_boxes) Block(box, lines);
  return lines;
}

// Flattens a cell to one line so that a row keeps its columns. Tabs become spaces, as a TAB here
// would look like a cell border, and empty lines are dropped so they leave no double space:
// "a\tb", "", "c" gives "a b c". A nested table's rows are flattened the same way.
std::string DocxText::CellText(xmlNodePtr tc) {
  std::vector<std::string> lines;
  Block(tc, lines);
  std::string text;
  for (auto& line : lines) {
    for (char& ch : line)
      if (ch == '\t') ch = ' ';
    if (line.empty()) continue;
    if (!text.empty()) text.push_back(' ');
    text += line;
  }
  return text;
}

void DocxText::BlockChild(xmlNodePtr c, std::vector<std::string>& lines) {
  if (c->type != XML_ELEMENT_NODE) return;
  if (InMarkupCompatibility(c)) {
    if (Is(c, "AlternateContent")) {
      if (xmlNodePtr choice = FirstChildElement(c, "Choice")) Block(choice, lines);
    }
    return;
  }
  if (Is(c, "p")) {
    for (auto& line : Paragraph(c)) lines.push_back(std::move(line));
  } else if (Is(c, "tbl")) {
    for (xmlNodePtr tr = c->children; tr != nullptr; tr = tr->next) {
      if (tr->type != XML_ELEMENT_NODE || !Is(tr, "tr")) continue;
      std::string row;
      // A flag, not a test for an empty row: with an empty first cell and "3" in the second the
      // row must be "\t3", and row.empty() would lose that TAB.
      bool first = true;
      for (xmlNodePtr tc = tr->children; tc != nullptr; tc = tc->next) {
        if (tc->type != XML_ELEMENT_NODE || !Is(tc, "tc")) continue;
        if (!first) row.push_back('\t');
        first = false;
        row += CellText(tc);
      }
      lines.push_back(std::move(row));
    }
  } else if (IsBlockWrapper(c)) {
    Block(c, lines);
  }
}

void DocxText::Block(xmlNodePtr container, std::vector<std::string>& lines) {
  for (xmlNodePtr c = container->children; c != nullptr; c = c->next) BlockChild(c, lines);
}

namespace {

class DocxLines : public LineSequence {
 public:
  DocxLines(const ZipArchive& archive, ProgressCallback progress) : archive_(archive), progress_(std::move(progress)) {}

  // Loops until a line is queued or the stages run out, since a node may yield no lines, as white
  // space between elements does. The queue is drained before the state moves on, which keeps the
  // lines in document order.
  bool Next(std::string& line) override {
    for (;;) {
      if (!pending_.empty()) {
        line = std::move(pending_.front());
        pending_.pop_front();
        return true;
      }
      switch (stage_) {
        case Stage::Start: {
          tree_ = DocxText::Load(archive_, "word/document.xml");
          // A package without the part and a document without a body end in the same error.
          xmlNodePtr root = tree_ ? tree_->Root() : nullptr;
          xmlNodePtr body = root ? FirstChildElement(root, "body") : nullptr;
          if (body == nullptr) throw InvalidDataError("word/document.xml has no body");
          Report(0.2);
          cursor_ = body->children;
          stage_ = Stage::Body;
          break;
        }
        case Stage::Body:
          if (cursor_ == nullptr) {
            Report(0.8);
            // Replaces the tree, which frees the body's nodes; cursor_ is null by now and is set
            // again from the new tree.
            OpenNotes("word/footnotes.xml");
            stage_ = Stage::Footnotes;
            break;
          }
          // Takes one top-level node per round, so the queue holds the lines of a single paragraph
          // or table at most.
          Take(DocxText::BlockChild, cursor_);
          cursor_ = cursor_->next;
          break;
        case Stage::Footnotes:
          // Also true at once when the package has no footnotes part, so an absent part is simply
          // passed over.
          if (cursor_ == nullptr) {
            OpenNotes("word/comments.xml");
            stage_ = Stage::Comments;
            break;
          }
          if (cursor_->type == XML_ELEMENT_NODE && Is(cursor_, "footnote") && !DocxText::IsSeparator(cursor_))
            TakeNote(cursor_, DocxText::kFootnotePrefix);
          cursor_ = cursor_->next;
          break;
        case Stage::Comments:
          if (cursor_ == nullptr) {
            // The queued strings are copies of the text, so the last tree can go.
            tree_.reset();
            Report(1.0);
            stage_ = Stage::Done;
            break;
          }
          if (cursor_->type == XML_ELEMENT_NODE && Is(cursor_, "comment")) TakeNote(cursor_, DocxText::kCommentPrefix);
          cursor_ = cursor_->next;
          break;
        case Stage::Done:
          // The stage stays Done, so later calls keep returning false.
          return false;
      }
    }
  }

 private:
  enum class Stage { Start, Body, Footnotes, Comments, Done };

  void Report(double fraction) {
    if (progress_) progress_(fraction);
  }

  void OpenNotes(std::string_view part) {
    tree_ = DocxText::Load(archive_, part);
    xmlNodePtr root = tree_ ? tree_->Root() : nullptr;
    cursor_ = root ? root->children : nullptr;
  }

  void Take(void (*block)(xmlNodePtr, std::vector<std::string>&), xmlNodePtr node) {
    // The block functions append, and the strings left from the previous round have been moved
    // from.
    scratch_.clear();
    block(node, scratch_);
    for (auto& l : scratch_) pending_.push_back(std::move(l));
  }

  // Puts the prefix on each non-empty line, not once per note, so a line found by a search still
  // shows where it came from. Paragraphs "note one", "" and "more" give two lines.
  void TakeNote(xmlNodePtr note, std::string_view prefix) {
    scratch_.clear();
    DocxText::Block(note, scratch_);
    for (auto& l : scratch_) {
      if (l.empty()) continue;
      std::string text;
      text.reserve(prefix.size() + l.size());
      text.append(prefix).append(l);
      pending_.push_back(std::move(text));
    }
  }

  const ZipArchive& archive_;
  ProgressCallback progress_;
  Stage stage_ = Stage::Start;
  std::unique_ptr<XmlPartTree> tree_;
  xmlNodePtr cursor_ = nullptr;
  std::deque<std::string> pending_;
  std::vector<std::string> scratch_;
};

}  // namespace

// Reads nothing yet: the first part is loaded by the first Next, so a damaged document raises its
// error there and not here.
LineSequencePtr DocxText::Lines(const ZipArchive& archive, ProgressCallback progress) {
  return std::make_unique<DocxLines>(archive, std::move(progress));
}

}  // namespace tarnik::core::documents
