/*
 * Streams a part's XML through libxml2's pull reader and turns its nodes into Enter, Leave and
 * Text calls on a subclass. Run owns the loop: Lookup maps the element's name to a Tag, Dispatch
 * settles which hp:switch branch is read, and stack_ holds the open elements, with the current one
 * already on it when Enter and Leave run. A problem from the ZIP stream is reported before one
 * from Stop, and that before an XML error. IdMap stands apart and turns definition ids into ints.
 */
#include "PartReader.h"

#include <charconv>

namespace kelvo::server::hwpx {
namespace {

Tag TagOf(std::string_view name) {
  static const std::unordered_map<std::string_view, Tag> tags = {
      {"switch", Tag::Switch},
      {"case", Tag::Case},
      {"default", Tag::Default},
      {"rootfile", Tag::Rootfile},
      {"item", Tag::Item},
      {"itemref", Tag::ItemRef},
      {"file-entry", Tag::FileEntry},
      {"encryption-data", Tag::EncryptionData},
      {"head", Tag::Head},
      {"refList", Tag::RefList},
      {"numberings", Tag::Numberings},
      {"numbering", Tag::Numbering},
      {"paraHead", Tag::ParaHead},
      {"bullets", Tag::Bullets},
      {"bullet", Tag::Bullet},
      {"paraProperties", Tag::ParaProperties},
      {"paraPr", Tag::ParaPr},
      {"heading", Tag::Heading},
      {"p", Tag::P},
      {"t", Tag::T},
      {"tab", Tag::Tab},
      {"lineBreak", Tag::LineBreak},
      {"nbSpace", Tag::Blank},
      {"fwSpace", Tag::Blank},
      // The standard's name, and the one the word processor writes.
      {"hyphen", Tag::Hyphen},
      {"hypen", Tag::Hyphen},
      {"equation", Tag::Equation},
      {"script", Tag::Script},
      {"tbl", Tag::Table},
      {"tr", Tag::Row},
      {"tc", Tag::Cell},
      {"subList", Tag::SubList},
      {"footNote", Tag::FootNote},
      {"endNote", Tag::EndNote},
      {"autoNum", Tag::AutoNum},
      {"secPr", Tag::SecPr},
      {"pic", Tag::Picture},
      {"img", Tag::Image},
      // Without document text: descriptions ("수식입니다."), layout, page
      // decoration, and fields' parameters (a memo's text among them).
      {"shapeComment", Tag::Skip},
      {"linesegarray", Tag::Skip},
      {"header", Tag::Skip},
      {"footer", Tag::Skip},
      {"fieldBegin", Tag::Skip},
  };
  auto it = tags.find(name);
  return it == tags.end() ? Tag::Other : it->second;
}

}  // namespace

// "5" gives 5, while "q0_5" is not wholly a number and gets 1000000000, the next new name
// 1000000001. Decimal ids from a billion up are numbered as names too, so they cannot collide with
// those. An empty id gives -1.
int IdMap::Id(std::string_view id) {
  if (id.empty()) return -1;
  int n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec == std::errc() && end == id.data() + id.size() && n >= 0 && n < kFirstNamed) return n;
  auto it = named_.try_emplace(std::string(id), kFirstNamed + static_cast<int>(named_.size()));
  return it.first->second;
}

// libxml2 keeps names in the reader's dictionary, so a name that recurs in a part comes back as
// the same pointer and is found without comparing text.
Tag PartReader::Lookup() {
  const xmlChar* name = xmlTextReaderConstLocalName(r_);
  auto it = cache_.find(name);
  if (it != cache_.end()) return it->second;
  Tag t = TagOf(name ? reinterpret_cast<const char*>(name) : "");
  cache_.emplace(name, t);
  return t;
}

// The branches of an hp:switch: the first one whose turn it is is read,
// the others skipped; the switch itself is no concern of the readers.
bool PartReader::Dispatch(Tag tag) {
  switch (tag) {
    case Tag::Switch:
      switches_.push_back(false);
      return false;
    case Tag::Case:
    case Tag::Default:
      // A case or default that is not directly under a switch is handed to the subclass like any
      // other element.
      if (Parent() != Tag::Switch || switches_.empty()) return Enter(tag);
      if (switches_.back()) return true;
      // Document order decides: whichever branch comes first is marked as taken. Enter is not
      // called for the switch or this branch, yet Run calls Leave for both, so subclasses must
      // accept a Leave without an Enter.
      switches_.back() = true;
      return false;
    default:
      return Enter(tag);
  }
}

std::optional<PackageProblem> PartReader::Run(ZipPackage& zip, uint64_t index) {
  const std::string name = ShownName(zip.Names()[index]);
  ZipPackage::Stream stream;
  if (auto problem = zip.OpenStream(index, stream)) return problem;
  // Set before the reader exists, because the counter and the encoding check must see the part
  // from its first byte.
  stream.CountStartTags();
  ErrorSink errors;
  // Declared after `stream` and `errors`, so it is destroyed before them; it holds pointers to
  // both.
  Reader reader(xmlReaderForIO(&ZipPackage::Stream::Read, &ZipPackage::Stream::Close, &stream,
                               nullptr, nullptr, kSafeOptions));
  if (!reader) return PackageProblem{Refusal::DamagedPackage, name + " could not be read"};
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &ErrorSink::Handle, &errors);
  r_ = reader.get();
  int ret = xmlTextReaderRead(r_);
  while (ret == 1 && !stop_) {
    bool skip = false;
    switch (xmlTextReaderNodeType(r_)) {
      case XML_READER_TYPE_DOCUMENT_TYPE:
        Stop({Refusal::DamagedPackage,
              name + " declares a document type; package parts have none, and declarations "
                     "are not accepted"});
        break;
      case XML_READER_TYPE_ELEMENT: {
        Tag tag = Lookup();
        bool empty = xmlTextReaderIsEmptyElement(r_) == 1;
        stack_.push_back(tag);
        skip = Dispatch(tag);
        // libxml2 reports no end element for <a/>, nor for a subtree stepped over, so the element
        // is closed and popped here.
        if (skip || empty) {
          if (!skip) Leave(tag);
          if (tag == Tag::Switch && !skip) switches_.pop_back();
          stack_.pop_back();
        }
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (!stack_.empty()) {
          Tag tag = stack_.back();
          Leave(tag);
          if (tag == Tag::Switch && !switches_.empty()) switches_.pop_back();
          stack_.pop_back();
        }
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const xmlChar* value = xmlTextReaderConstValue(r_);
        if (value) Text(reinterpret_cast<const char*>(value));
        break;
      }
      default:
        break;
    }
    // Leaves before the reader moves on, so nothing after the stopping node is handed to the
    // subclass.
    if (stop_) break;
    ret = skip ? xmlTextReaderNext(r_) : xmlTextReaderRead(r_);
  }
  r_ = nullptr;
  // A failed stream read also reaches libxml2 as an error. The stream is asked first, so the
  // caller gets the cause and not a vague complaint about the XML.
  if (stream.problem()) return stream.problem();
  if (stop_) return stop_;
  if (ret < 0)
    return PackageProblem{Refusal::DamagedPackage,
                          name + " is not well-formed XML: " +
                              (errors.message.empty() ? std::string("unreadable") : errors.message)};
  return std::nullopt;
}

}  // namespace kelvo::server::hwpx
