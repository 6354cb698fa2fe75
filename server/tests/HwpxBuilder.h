// HWPX packages the tests make themselves: a ZIP written with libzip in
// memory, and the XML of its parts from a few pieces.
#pragma once

#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::server::test {

// One archive member. MakeZip writes members in vector order, and `data` is the plain content: any
// compression or encryption happens there. Initialising with name and data alone gives a deflated,
// unencrypted entry.
struct ZipEntry {
  std::string name, data;
  bool deflate = true;
  bool encrypt = false;  // traditional ZIP encryption, password "secret"
};

// Libzip writes the archive into a growing memory buffer, which is read back into the returned
// string once the archive is closed. Setup, add, encrypt and close failures throw; a failed
// read-back gives an empty string instead. A repeated name throws too, since zip_file_add refuses
// it without ZIP_FL_OVERWRITE.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip: no source");
  zip_source_keep(out);  // it outlives the archive written into it
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error(std::string("zip: ") + zip_error_strerror(&error));
  for (const auto& e : entries) {
    // The last argument 0 leaves ownership with `entries`: libzip keeps only the pointer and reads
    // the bytes during zip_close, so the entries must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    // A source that could not be made becomes -1 too, so one check covers both failures.
    zip_int64_t i = data ? zip_file_add(z, e.name.c_str(), data, ZIP_FL_ENC_RAW) : -1;
    if (i < 0) throw std::runtime_error("zip: cannot add " + e.name + ": " + zip_strerror(z));
    // Level 0 means the method's default level, not "no compression"; ZIP_CM_STORE is what keeps
    // an entry uncompressed.
    zip_set_file_compression(z, i, e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e.encrypt && zip_file_set_encryption(z, i, ZIP_EM_TRAD_PKWARE, "secret") != 0)
      throw std::runtime_error(std::string("zip: cannot encrypt: ") + zip_strerror(z));
  }
  // Compression, encryption and writing into `out` take place here. Success also frees `z` and the
  // archive's reference to `out`, so `z` must not be used afterwards.
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip: ") + zip_strerror(z));
  zip_stat_t st;
  zip_stat_init(&st);
  std::string bytes;
  if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    zip_source_close(out);
  }
  // Gives up the reference that zip_source_keep added, which frees the buffer; `bytes` already has
  // its own copy.
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// The XML of a package's parts. The namespace URIs are any: the reader
// goes by local names.
namespace hwpxml {

// Starts with a blank because it is appended straight to an element name. Only Section and Header
// declare these prefixes, so the other helpers' fragments need one of them as root.
inline const char* kNamespaces =
    " xmlns:hp=\"urn:test:paragraph\" xmlns:hs=\"urn:test:section\""
    " xmlns:hh=\"urn:test:head\" xmlns:hc=\"urn:test:core\"";

inline std::string Section(const std::string& paragraphs) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><hs:sec") +
         kNamespaces + ">" + paragraphs + "</hs:sec>";
}
// `runs` is XML placed inside a single run; `shape` becomes the paraPrIDRef.
inline std::string P(const std::string& runs, int shape = 0) {
  return "<hp:p id=\"0\" paraPrIDRef=\"" + std::to_string(shape) +
         "\" styleIDRef=\"0\"><hp:run charPrIDRef=\"0\">" + runs +
         "</hp:run><hp:linesegarray><hp:lineseg textpos=\"0\"/></hp:linesegarray></hp:p>";
}
// The text goes in unescaped, so a caller must write & and < as entities; markup passed here
// becomes real elements.
inline std::string T(const std::string& text) { return "<hp:t>" + text + "</hp:t>"; }
inline std::string Equation(const std::string& script) {
  return "<hp:equation id=\"1\" version=\"Equation Version 60\"><hp:sz width=\"1\" height=\"1\"/>"
         "<hp:shapeComment>수식입니다.</hp:shapeComment><hp:script>" +
         script + "</hp:script></hp:equation>";
}
inline std::string List(const std::string& paragraphs) {
  return "<hp:subList id=\"\" textDirection=\"HORIZONTAL\">" + paragraphs + "</hp:subList>";
}
// Each cell carries address 0,0 and span 1, so only its place in the row and table tells cells
// apart.
inline std::string Cell(const std::string& paragraphs) {
  return "<hp:tc>" + List(paragraphs) +
         "<hp:cellAddr colAddr=\"0\" rowAddr=\"0\"/><hp:cellSpan colSpan=\"1\" rowSpan=\"1\"/></hp:tc>";
}
inline std::string Row(const std::string& cells) { return "<hp:tr>" + cells + "</hp:tr>"; }
// The row and column counts are fixed text and do not follow `rows`.
inline std::string Table(const std::string& rows) {
  return "<hp:tbl id=\"1\" rowCnt=\"1\" colCnt=\"2\"><hp:sz width=\"1\" height=\"1\"/>" + rows +
         "</hp:tbl>";
}
// The number sits in an autoNum ahead of the text, within the note's own paragraph: Note(false, 3,
// "a") gives a footNote holding num="3" numType="FOOTNOTE", then "a". The result is run content,
// to be passed to P.
inline std::string Note(bool end, int number, const std::string& text) {
  std::string kind = end ? "endNote" : "footNote", type = end ? "ENDNOTE" : "FOOTNOTE";
  return "<hp:ctrl><hp:" + kind + " instId=\"1\">" +
         List(P("<hp:ctrl><hp:autoNum num=\"" + std::to_string(number) + "\" numType=\"" + type +
                "\"><hp:autoNumFormat type=\"DIGIT\"/></hp:autoNum></hp:ctrl>" + T(text))) +
         "</hp:" + kind + "></hp:ctrl>";
}
// `item` is a manifest id, not a file name: for a bin named "image1.png" HwpxEntries makes it
// "image1".
inline std::string Pic(const std::string& item) {
  return "<hp:pic id=\"1\"><hp:offset x=\"0\" y=\"0\"/><hc:img binaryItemIDRef=\"" + item +
         "\" bright=\"0\"/><hp:shapeComment>그림입니다.</hp:shapeComment></hp:pic>";
}
inline std::string Header(const std::string& refList) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><hh:head") + kNamespaces +
         " version=\"1.4\" secCnt=\"1\"><hh:refList>" + refList + "</hh:refList></hh:head>";
}

}  // namespace hwpxml

// The header and sections are whole XML documents, as hwpxml::Header and hwpxml::Section return
// them, not fragments.
struct HwpxPackage {
  std::string header;                                     // empty: none
  std::vector<std::string> sections;                      // Contents/section<i>.xml
  std::vector<std::pair<std::string, std::string>> bins;  // BinData/<name>, bytes
  bool mimetype = true;
};

// The package as the word processor writes it: mimetype first and stored,
// the container, the package file with manifest and spine, the parts.
inline std::vector<ZipEntry> HwpxEntries(const HwpxPackage& p) {
  std::vector<ZipEntry> e;
  if (p.mimetype) e.push_back({"mimetype", "application/hwp+zip", false});
  e.push_back({"META-INF/container.xml",
               "<?xml version=\"1.0\"?><ocf:container xmlns:ocf=\"urn:oasis:names:tc:opendocument:"
               "xmlns:container\"><ocf:rootfiles><ocf:rootfile full-path=\"Contents/content.hpf\" "
               "media-type=\"application/hwpml-package+xml\"/></ocf:rootfiles></ocf:container>"});
  // The manifest lists every part added below, while the spine has only the header and the
  // sections, in reading order.
  std::string items, spine;
  if (!p.header.empty()) {
    items += "<opf:item id=\"header\" href=\"Contents/header.xml\" media-type=\"application/xml\"/>";
    spine += "<opf:itemref idref=\"header\" linear=\"yes\"/>";
  }
  // The id is the name up to its first dot, or the whole name if it has none, so names differing
  // only after that dot would share an id.
  for (const auto& [name, bytes] : p.bins)
    items += "<opf:item id=\"" + name.substr(0, name.find('.')) + "\" href=\"BinData/" + name +
             "\" media-type=\"image/png\" isEmbeded=\"1\"/>";
  for (size_t i = 0; i < p.sections.size(); ++i) {
    std::string id = "section" + std::to_string(i);
    items += "<opf:item id=\"" + id + "\" href=\"Contents/" + id +
             ".xml\" media-type=\"application/xml\"/>";
    spine += "<opf:itemref idref=\"" + id + "\" linear=\"yes\"/>";
  }
  e.push_back({"Contents/content.hpf",
               "<?xml version=\"1.0\"?><opf:package xmlns:opf=\"http://www.idpf.org/2007/opf/\">"
               "<opf:manifest>" +
                   items + "</opf:manifest><opf:spine>" + spine + "</opf:spine></opf:package>"});
  if (!p.header.empty()) e.push_back({"Contents/header.xml", p.header});
  // These paths must match the hrefs built for the manifest above.
  for (size_t i = 0; i < p.sections.size(); ++i)
    e.push_back({"Contents/section" + std::to_string(i) + ".xml", p.sections[i]});
  for (const auto& [name, bytes] : p.bins) e.push_back({"BinData/" + name, bytes});
  return e;
}

// To encrypt, drop or reorder entries, change the list from HwpxEntries and hand it to MakeZip.
inline std::string MakeHwpx(const HwpxPackage& p) { return MakeZip(HwpxEntries(p)); }

}  // namespace kelvo::server::test
