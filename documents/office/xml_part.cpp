#include "documents/office/xml_part.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <exception>
#include <functional>
#include <mutex>

#include "runtime/errors.h"
#include "runtime/number_format.h"
#include "runtime/strings.h"

namespace tarnik::core::documents {

namespace {

// No part may pull anything from outside the package: not a DTD, not an
// external entity, not over the network, not from the local disk.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

std::string Describe(const xmlError* error) {
  if (error == nullptr) return "malformed XML";
  // libxml2 ends its messages with a line end.
  std::string text(TrimEnd(error->message == nullptr ? "" : error->message, " \n"));
  if (text.empty()) text = "malformed XML";
  if (error->line > 0) text += " (line " + std::to_string(error->line) + ")";
  return text;
}

constexpr int kReaderOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;
// Word parts: internal entities are substituted (as the DTD says), nothing
// is ever loaded; libxml2's own amplification guard stays on (no HUGE).
constexpr int kTreeOptions =
    XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

}  // namespace

void EnsureSafeXml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternal);
  });
}

// Feeds an entry to libxml2 and watches the prolog, so that a document type
// declaration is refused before the parser gets to act on it.
struct XmlPartReader::Feed {
  std::unique_ptr<InputStream> stream;
  bool watch_prolog = true;
  bool prolog_done = false;
  bool refused = false;
  std::string prolog;
  size_t scanned = 0;
  std::exception_ptr failure;
  // Told the bytes inflated so far after every read; may raise to stop.
  std::function<void(uint64_t)> on_inflated;
  uint64_t inflated = 0;

  Feed(const ZipArchive& package, const ZipArchive::Entry& entry, bool watch)
      : stream(package.OpenEntry(entry)), watch_prolog(watch) {}

  // Looks at the prolog seen so far: true when it holds a DOCTYPE before the
  // root element starts.
  void ScanProlog() {
    while (!prolog_done) {
      size_t lt = prolog.find('<', scanned);
      if (lt == std::string::npos || lt + 1 >= prolog.size()) return;
      char next = prolog[lt + 1];
      if (next == '?') {
        size_t end = prolog.find("?>", lt + 2);
        if (end == std::string::npos) return;
        scanned = end + 2;
      } else if (next == '!') {
        if (prolog.size() < lt + 4) return;
        if (prolog.compare(lt, 4, "<!--") == 0) {
          size_t end = prolog.find("-->", lt + 4);
          if (end == std::string::npos) return;
          scanned = end + 3;
        } else {
          refused = true;
          prolog_done = true;
        }
      } else {
        prolog_done = true;
      }
    }
  }

  static int ReadCallback(void* context, char* buffer, int length) {
    auto* feed = static_cast<Feed*>(context);
    try {
      size_t n = feed->stream->Read(std::span(reinterpret_cast<std::byte*>(buffer), static_cast<size_t>(length)));
      feed->inflated += n;
      if (feed->on_inflated) feed->on_inflated(feed->inflated);
      if (feed->watch_prolog && !feed->prolog_done && n > 0) {
        feed->prolog.append(buffer, n);
        feed->ScanProlog();
        if (feed->refused) return -1;
        if (feed->prolog.size() > (1u << 20)) feed->prolog_done = true;
      }
      return static_cast<int>(n);
    } catch (...) {
      feed->failure = std::current_exception();
      return -1;
    }
  }
  static int CloseCallback(void*) { return 0; }
};

namespace {

void CaptureError(void* context, xmlErrorPtr error) {
  auto* text = static_cast<std::string*>(context);
  if (text->empty() && error != nullptr && error->level >= XML_ERR_ERROR) *text = Describe(error);
}

}  // namespace

XmlPartReader::XmlPartReader(const ZipArchive& package, const ZipArchive::Entry& entry) : part_(entry.Name) {
  EnsureSafeXml();
  feed_ = std::make_unique<Feed>(package, entry, true);
  reader_ = xmlReaderForIO(&Feed::ReadCallback, &Feed::CloseCallback, feed_.get(), part_.c_str(), nullptr,
                           kReaderOptions);
  if (reader_ == nullptr) throw InvalidDataError(part_ + ": the XML reader could not be created");
  xmlTextReaderSetStructuredErrorHandler(reader_, &CaptureError, &error_);
}

XmlPartReader::~XmlPartReader() {
  if (reader_ != nullptr) xmlFreeTextReader(reader_);
}

void XmlPartReader::Fail() {
  if (feed_->failure) std::rethrow_exception(feed_->failure);
  if (feed_->refused) throw InvalidDataError(part_ + ": a document type declaration is not allowed in this part");
  throw InvalidDataError(part_ + ": " + (error_.empty() ? std::string("malformed XML") : error_));
}

bool XmlPartReader::Read() {
  int r = xmlTextReaderRead(reader_);
  if (r < 0 || !error_.empty()) Fail();
  if (r == 0) return false;
  type_ = xmlTextReaderNodeType(reader_);
  if (NodeType() == XML_READER_TYPE_DOCUMENT_TYPE) {
    feed_->refused = true;
    Fail();
  }
  return true;
}

bool XmlPartReader::Skip() {
  int r = xmlTextReaderNext(reader_);
  if (r < 0 || !error_.empty()) Fail();
  if (r == 0) return false;
  type_ = xmlTextReaderNodeType(reader_);
  if (NodeType() == XML_READER_TYPE_DOCUMENT_TYPE) {
    feed_->refused = true;
    Fail();
  }
  return true;
}

std::string_view XmlPartReader::LocalName() const {
  const xmlChar* name = xmlTextReaderConstLocalName(reader_);
  return name == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(name));
}

bool XmlPartReader::Attribute(const char* name, std::string& value) {
  xmlChar* v = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return false;
  value.assign(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return true;
}

bool XmlPartReader::AttributeNs(const char* local_name, const char* namespace_uri, std::string& value) {
  xmlChar* v = xmlTextReaderGetAttributeNs(reader_, reinterpret_cast<const xmlChar*>(local_name),
                                           reinterpret_cast<const xmlChar*>(namespace_uri));
  if (v == nullptr) return false;
  value.assign(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return true;
}

bool XmlPartReader::IsTextLike() const {
  int type = NodeType();
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA || type == XML_READER_TYPE_WHITESPACE ||
         type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
}

std::string_view XmlPartReader::Value() const {
  const xmlChar* v = xmlTextReaderConstValue(reader_);
  return v == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(v));
}

void XmlPartReader::AppendElementText(std::string& out) {
  if (IsEmptyElement()) return;
  int depth = Depth();
  while (Read()) {
    if (IsEndElement() && Depth() == depth) return;
    if (IsTextLike()) out.append(Value());
  }
}

namespace {

int CountCharacters(const xmlChar* text) {
  int n = 0;
  for (const xmlChar* p = text; *p != 0; ++p) n += (*p & 0xC0) != 0x80;
  return n;
}

// Characters of text in the tree: with entities substituted, whatever the
// part holds beyond its own size came from entity expansion.
int64_t TreeCharacters(xmlNodePtr node) {
  int64_t total = 0;
  for (xmlNodePtr n = node; n != nullptr; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content != nullptr)
      total += CountCharacters(n->content);
    if (n->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) total += TreeCharacters(a->children);
      total += TreeCharacters(n->children);
    }
  }
  return total;
}

}  // namespace

namespace {

// The first error of level error or worse of the tree parse running on this
// thread. libxml2 keeps a document "well-formed" after some of them (out of
// memory, namespace errors), so the flag alone would pass a cut-short tree.
thread_local std::string* tree_error = nullptr;

void CaptureTreeError(void*, xmlErrorPtr error) {
  if (tree_error != nullptr && tree_error->empty() && error != nullptr && error->level >= XML_ERR_ERROR)
    *tree_error = Describe(error);
}

// Refuses a part whose inflated size (declared or read so far) is beyond
// what a tree can be built for.
void CheckInflated(const std::string& part, uint64_t inflated, uint64_t stored) {
  if (inflated > XmlPartTree::kMaxPartBytes) {
    throw InvalidDataError(part + ": the part inflates to more than " +
                           FormatN0(static_cast<int64_t>(XmlPartTree::kMaxPartBytes)) +
                           " bytes, more than this reader loads as a whole");
  }
  if (inflated > XmlPartTree::kRatioFloor && inflated / XmlPartTree::kMaxRatio > stored) {
    throw InvalidDataError(part + ": the part inflates to more than " + std::to_string(XmlPartTree::kMaxRatio) +
                           " times its stored size (" + FormatN0(static_cast<int64_t>(stored)) +
                           " bytes), as a ZIP bomb does");
  }
}

}  // namespace

XmlPartTree::XmlPartTree(const ZipArchive& package, const ZipArchive::Entry& entry) {
  EnsureSafeXml();
  std::string part = entry.Name;
  const auto stored = static_cast<uint64_t>(entry.CompressedSize);
  // The sizes the archive declares refuse a bomb before a byte is inflated;
  // counting what is read refuses one whose directory lies.
  CheckInflated(part, static_cast<uint64_t>(entry.Size), stored);
  auto feed = std::make_unique<XmlPartReader::Feed>(package, entry, false);
  feed->on_inflated = [&part, stored](uint64_t inflated) { CheckInflated(part, inflated, stored); };
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) throw std::bad_alloc();
  ctxt->sax->serror = &CaptureTreeError;
  std::string error;
  tree_error = &error;
  doc_ = xmlCtxtReadIO(ctxt, &XmlPartReader::Feed::ReadCallback, &XmlPartReader::Feed::CloseCallback, feed.get(),
                       part.c_str(), nullptr, kTreeOptions);
  tree_error = nullptr;
  bool well_formed = ctxt->wellFormed != 0;
  std::string message = error.empty() ? Describe(xmlCtxtGetLastError(ctxt)) : error;
  xmlFreeParserCtxt(ctxt);
  if (feed->failure) {
    if (doc_ != nullptr) xmlFreeDoc(doc_);
    doc_ = nullptr;
    std::rethrow_exception(feed->failure);
  }
  if (doc_ == nullptr || !well_formed || !error.empty()) {
    if (doc_ != nullptr) xmlFreeDoc(doc_);
    doc_ = nullptr;
    throw InvalidDataError(part + ": " + message);
  }
  if (doc_->intSubset != nullptr) {
    int64_t own = entry.Size;
    if (TreeCharacters(doc_->children) > own + kMaxEntityCharacters) {
      xmlFreeDoc(doc_);
      doc_ = nullptr;
      throw InvalidDataError(part + ": entity expansion exceeds " + std::to_string(kMaxEntityCharacters) +
                             " characters");
    }
  }
}

XmlPartTree::~XmlPartTree() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

}  // namespace tarnik::core::documents
