// Safe XML reading of Office package parts with libxml2: never a network
// access, never an external entity or DTD fetched, internal entity expansion
// capped. Parse errors are InvalidDataErrors naming the part.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/compression/zip_archive.h"

namespace tarnik::core::documents {

// How Office packages are opened: part names are compared as stored; libzip's
// words stand bare inside the refusal line, which already names the file; a
// part that ends before its recorded size is left to the XML parser to judge.
inline constexpr ZipArchive::Options kOfficePackage{.RawNames = true, .BareMessages = true, .CheckLength = false};

// The process-wide libxml2 settings every part parse relies on; called by
// the readers below, safe to call from any thread any number of times.
void EnsureSafeXml();

// A forward-only reader over one entry, for parts that may be very large
// (worksheets): memory stays bounded by the current node. A document type
// declaration is refused.
class XmlPartReader {
 public:
  XmlPartReader(const ZipArchive& package, const ZipArchive::Entry& entry);
  ~XmlPartReader();
  XmlPartReader(const XmlPartReader&) = delete;
  XmlPartReader& operator=(const XmlPartReader&) = delete;

  // Moves to the next node; false at the end of the part.
  bool Read();
  // Moves past the current element and everything inside it to the node that
  // follows; false at the end of the part.
  bool Skip();

  int NodeType() const { return type_; }
  bool IsElement() const { return NodeType() == XML_READER_TYPE_ELEMENT; }
  bool IsEndElement() const { return NodeType() == XML_READER_TYPE_END_ELEMENT; }
  bool IsEmptyElement() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  int Depth() const { return xmlTextReaderDepth(reader_); }
  std::string_view LocalName() const;
  bool LocalNameIs(std::string_view name) const { return LocalName() == name; }

  // The attribute of the current element with that name as written
  // ("r", "r:id"), or nothing.
  bool Attribute(const char* name, std::string& value);
  // The attribute with that local name in that namespace.
  bool AttributeNs(const char* local_name, const char* namespace_uri, std::string& value);
  // Calls f(name, value) for each attribute of the current element.
  template <typename F>
  void ForEachAttribute(F&& f) {
    if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return;
    do {
      const xmlChar* name = xmlTextReaderConstName(reader_);
      const xmlChar* value = xmlTextReaderConstValue(reader_);
      f(std::string_view(reinterpret_cast<const char*>(name)),
        value == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(value)));
    } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
    xmlTextReaderMoveToElement(reader_);
  }

  // With the reader on an element: appends the text inside it (all its text
  // and whitespace nodes) and leaves the reader on its end (or on the empty
  // element itself).
  void AppendElementText(std::string& out);
  // The text value of the current text-like node.
  std::string_view Value() const;
  bool IsTextLike() const;

  const std::string& PartName() const { return part_; }

  struct Feed;

 private:
  [[noreturn]] void Fail();
  std::unique_ptr<Feed> feed_;
  xmlTextReaderPtr reader_ = nullptr;
  std::string part_;
  std::string error_;
  int type_ = 0;  // of the current node, kept from the last move
};

// A part parsed whole into a tree (Word parts). Entities of an internal DTD
// are expanded, up to 10,000,000 characters beyond the part's own size. Any
// error libxml2 reports at level error or worse fails the parse, also one
// that leaves the document well-formed (running out of memory, a namespace
// error). The tree costs many times the part's text, so a part that inflates
// beyond kMaxPartBytes, or beyond kMaxRatio times its stored size once past
// kRatioFloor bytes, is refused before it is parsed further: a ZIP bomb ends
// as an error, not as a machine out of memory.
class XmlPartTree {
 public:
  // About ten times the document part of a Word file of a thousand pages.
  static constexpr uint64_t kMaxPartBytes = 64ull << 20;
  // XML of real documents deflates 5 to 30 times; bombs deflate hundreds.
  static constexpr uint64_t kMaxRatio = 100;
  static constexpr uint64_t kRatioFloor = 8ull << 20;

  XmlPartTree(const ZipArchive& package, const ZipArchive::Entry& entry);
  ~XmlPartTree();
  XmlPartTree(const XmlPartTree&) = delete;
  XmlPartTree& operator=(const XmlPartTree&) = delete;
  xmlNodePtr Root() const { return xmlDocGetRootElement(doc_); }

  static constexpr int64_t kMaxEntityCharacters = 10'000'000;

 private:
  xmlDocPtr doc_ = nullptr;
};

}  // namespace tarnik::core::documents
