/*
 * Turns a HWPX package held in memory into a Conversion. ConvertHwpx opens the ZIP, checks its
 * type and its encryption, finds the parts with ReadLayout, reads the header and then streams the
 * sections, one SectionReader each, into a single AnswerWriter. Header and sections share one
 * IdMap, so that an id in a paragraph leads to the definition the header made for it. PictureItems
 * is shared by the sections too and notes the embedded pictures, whose bytes are read after the
 * last section. A PackageProblem from a step ends the conversion as a refusal.
 */
#include "HwpxConverter.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "AnswerWriter.h"
#include "HwpxParts.h"
#include "PartReader.h"
#include "ZipPackage.h"

namespace kelvo::server {
namespace {

using hwpx::IdMap;
using hwpx::PackageProblem;
using hwpx::Tag;
using hwpx::ZipPackage;

constexpr std::string_view kMimeType = "application/hwp+zip";
// Passed to the read of the mimetype entry; the expected value has 19 characters.
constexpr uint64_t kMaxMimeTypeBytes = 256;

Error Refused(const PackageProblem& p) { return server::Refused(p.kind, p.reason); }

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// "sectionN.xml" in any folder: N, or -1 for another name.
long SectionNumber(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string lower(file);
  // Case is folded, so "Section0.XML" is section 0 as well.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kStart = "section", kEnd = ".xml";
  // Something must stand between the two ends: "section.xml" gives -1.
  if (lower.size() <= kStart.size() + kEnd.size() || lower.compare(0, kStart.size(), kStart) != 0 ||
      !EndsWith(lower, kEnd))
    return -1;
  std::string_view digits =
      std::string_view(lower).substr(kStart.size(), lower.size() - kStart.size() - kEnd.size());
  // Six digits at most keep stol within a long: "section000012.xml" gives 12, "section1234567.xml"
  // gives -1.
  if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      }))
    return -1;
  return std::stol(std::string(digits));
}

// The pictures' items, added to the writer as pictures name them: a
// manifest item in the package is embedded, one outside it (an absolute
// path of the author's disk) linked; an id the manifest lacks shows no item.
class PictureItems {
 public:
  // The archive, the package and the collector are held by reference and must outlive this object.
  PictureItems(const ZipPackage& zip, const hwpx::PackageFile& package, std::string hpfFolder,
               PictureCollector& pictures)
      : zip_(zip), package_(package), hpfFolder_(std::move(hpfFolder)), pictures_(pictures) {}

  // Gives the item number a picture refers to, or 0 for none. The first use of an id adds the item
  // and later uses find its number in numbers_, so a picture shown twice is one item.
  int Item(const std::string& id) {
    if (id.empty()) return 0;
    auto known = numbers_.find(id);
    if (known != numbers_.end()) return known->second;
    auto it = package_.items.find(id);
    // The 0 is remembered too, so the manifest is searched once for a dangling id.
    if (it == package_.items.end()) return numbers_[id] = 0;
    const std::string& href = it->second.href;
    int n = ++added_;
    std::string extension = Extension(href);
    // An embedded item is added without its bytes; ConvertHwpx supplies them later under the same
    // number.
    if (auto entry = Resolve(zip_, href, hpfFolder_)) {
      pictures_.AddItem("Embedding", extension, n, "");
      embedded_.push_back({n, *entry});
    } else {
      // No entry to read, so the href itself is handed over as the link's target.
      pictures_.AddItem("Link", extension, n, href);
    }
    return numbers_[id] = n;
  }

  // The entry of a manifest href: from the package's root, else from the
  // package file's folder (a tool wrote them so).
  static std::optional<uint64_t> Resolve(const ZipPackage& zip, const std::string& href,
                                         const std::string& hpfFolder) {
    if (href.empty()) return std::nullopt;
    // With the folder "Contents/", the href "BinData/a.png" is looked for under that name first,
    // then as "Contents/BinData/a.png".
    if (auto e = zip.Find(href)) return e;
    if (!hpfFolder.empty())
      if (auto e = zip.Find(hpfFolder + href)) return e;
    return std::nullopt;
  }

  // An item whose bytes are still to be read: its number with the writer and the index of its
  // archive entry.
  struct Embedded {
    int item;
    uint64_t entry;
  };
  const std::vector<Embedded>& embedded() const { return embedded_; }

 private:
  static std::string Extension(std::string_view href) {
    // Both separators count, since a linked picture can have a Windows path. Cutting the folders
    // off first keeps a dot in a folder's name from starting the extension.
    size_t slash = href.find_last_of("/\\");
    std::string_view file = slash == std::string_view::npos ? href : href.substr(slash + 1);
    size_t dot = file.find_last_of('.');
    return dot == std::string_view::npos ? std::string() : std::string(file.substr(dot + 1));
  }

  const ZipPackage& zip_;
  const hwpx::PackageFile& package_;
  std::string hpfFolder_;
  PictureCollector& pictures_;
  std::map<std::string, int> numbers_;  // by manifest id; 0 for a dangling one
  // Raised before it is used: the first item is 1 and 0 stays free for "no item".
  int added_ = 0;
  std::vector<Embedded> embedded_;
};

// One section (hs:sec), its elements told to the writer as they stream by.
class SectionReader : public hwpx::PartReader {
 public:
  SectionReader(AnswerWriter& out, IdMap& ids, PictureItems& pictures)
      : out_(out), ids_(ids), pictures_(pictures) {}

 private:
  // A paragraph's head is written once what comes before its text has
  // been read: the section's first paragraph holds the section's
  // properties (its outline numbering) in its first run.
  void Flush() {
    // Enter and Leave both call this, so a paragraph already begun must not begin twice.
    if (!pending_) return;
    pending_ = false;
    out_.BeginParagraph(pendingShape_);
  }

  bool Enter(Tag tag) override {
    // Any other element is content, or a nested paragraph about to overwrite pendingShape_, so the
    // waiting head goes out first. SecPr is excepted because its outline must be set before the
    // head is written.
    if (tag != Tag::SecPr && tag != Tag::Other && tag != Tag::Skip) Flush();
    // A picture's own elements: only the image it shows is read.
    if (inPicture_) {
      if (tag == Tag::Image) pictureRef_ = Attribute("binaryItemIDRef");
      return false;
    }
    switch (tag) {
      case Tag::Skip:
        return true;
      case Tag::SecPr: {
        int outline = ids_.Id(Attribute("outlineShapeIDRef"));
        // Zero or a negative number leaves the outline as it is.
        if (outline > 0) out_.heads().SetOutline(outline);
        return true;
      }
      case Tag::P:
        // Paragraphs right in a cell, as a tool writes them: the cell's list.
        if (Parent() == Tag::Cell && !cellLists_.empty() && !cellLists_.back()) {
          // Opened once, at the cell's first such paragraph; the ones after it find the flag set.
          out_.BeginList();
          cellLists_.back() = true;
        }
        // Only noted here; Flush begins the paragraph once its content or its end arrives.
        pending_ = true;
        pendingShape_ = ids_.Id(Attribute("paraPrIDRef"));
        return false;
      case Tag::T:
        ++inT_;
        return false;
      case Tag::Tab:
        // This tag and the three after it stand for characters only inside a T; elsewhere they add
        // nothing.
        if (inT_) out_.Tab();
        return false;
      case Tag::LineBreak:
        if (inT_) out_.LineBreak();
        return false;
      case Tag::Blank:
        if (inT_) out_.Text(" ");
        return false;
      case Tag::Hyphen:
        if (inT_) out_.Text("-");
        return false;
      case Tag::Equation:
        equation_.OpenEquation();
        return false;
      case Tag::Script:
        equation_.OpenScript();
        return false;
      case Tag::Table:
        out_.BeginTable();
        return false;
      case Tag::Row:
        out_.BeginRow();
        return false;
      case Tag::Cell:
        out_.BeginCell();
        // A stack, since a cell can hold a table with cells of its own.
        cellLists_.push_back(false);
        return false;
      case Tag::SubList:
        // A cell's paragraphs after some right in it share their list.
        if (Parent() == Tag::Cell && !cellLists_.empty() && cellLists_.back()) return false;
        // In other cases the sub list gets its own list, which Leave closes under the same test.
        out_.BeginList();
        return false;
      case Tag::FootNote:
      case Tag::EndNote:
        out_.BeginNote(tag == Tag::EndNote ? AnswerWriter::Note::Endnote
                                           : AnswerWriter::Note::Footnote);
        return false;
      case Tag::AutoNum: {
        // A note's own number is shown by the marker that starts the note.
        std::string type = Attribute("numType");
        bool noteNumber = type == "FOOTNOTE" || type == "ENDNOTE";
        // A number of another type, or a note's number met outside a note, is written as the file
        // gives it.
        if (!(noteNumber && out_.InNote())) out_.Text(Attribute("num"));
        return true;
      }
      case Tag::Picture:
        inPicture_ = true;
        // Without this, a picture that names no image would show the one before it.
        pictureRef_.clear();
        return false;
      default:
        return false;
    }
  }

  void Leave(Tag tag) override {
    // Enter told the writer nothing of the elements inside a picture, so their ends are kept back
    // too: a P in there would end a paragraph that never began.
    if (inPicture_ && tag != Tag::Picture) return;
    switch (tag) {
      case Tag::P:
        // An empty paragraph had nothing to flush it, so its head is written here, before its end.
        Flush();
        out_.EndParagraph();
        break;
      case Tag::T:
        --inT_;
        break;
      case Tag::Script:
        equation_.CloseScript();
        break;
      case Tag::Equation:
        equation_.CloseEquation(out_);
        break;
      case Tag::Table:
        out_.EndTable();
        break;
      case Tag::Row:
        out_.EndRow();
        break;
      case Tag::Cell:
        if (!cellLists_.empty()) {
          // The list of paragraphs right in the cell has no end tag of its own; it closes with the
          // cell.
          if (cellLists_.back()) out_.EndList();
          cellLists_.pop_back();
        }
        out_.EndCell();
        break;
      case Tag::SubList:
        // Enter opened no list for this one; the cell's end closes the shared one.
        if (Parent() == Tag::Cell && !cellLists_.empty() && cellLists_.back()) break;
        out_.EndList();
        break;
      case Tag::FootNote:
      case Tag::EndNote:
        out_.EndNote();
        break;
      case Tag::Picture:
        // Only at the end is the reference known, as the image element lies within the picture.
        out_.Picture(pictures_.Item(pictureRef_));
        inPicture_ = false;
        break;
      default:
        break;
    }
  }

  void Text(std::string_view text) override {
    // Script text goes to the equation. Other text counts only inside a T and outside an equation,
    // which drops the white space between elements.
    if (equation_.InScript())
      equation_.Add(text);
    else if (inT_ && !equation_.InEquation())
      out_.Text(text);
  }

  AnswerWriter& out_;
  IdMap& ids_;
  PictureItems& pictures_;
  std::vector<bool> cellLists_;  // of each open cell: a list opened for paragraphs right in it
  EquationScript equation_;
  std::string pictureRef_;
  bool inPicture_ = false, pending_ = false;
  int pendingShape_ = -1;
  // A depth, not a flag: the end of a T nested in another leaves the outer one open.
  int inT_ = 0;
};

// Whether the archive is a HWPX package: its mimetype says so; without
// one (some tools leave it out), its parts do.
std::optional<PackageProblem> CheckPackageType(ZipPackage& zip) {
  // A mimetype entry decides alone; the parts are looked at only when there is none.
  if (auto entry = zip.Find("mimetype")) {
    std::string type;
    if (auto problem = zip.Read(*entry, type, kMaxMimeTypeBytes)) return problem;
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
    // Trailing white space is already cut, so a line end after the type does no harm.
    if (type == kMimeType) return std::nullopt;
    return PackageProblem{Refusal::NotHwpx, "the ZIP archive's mimetype is " +
                                                hwpx::ShownName(type) + ", not " +
                                                std::string(kMimeType) + ": it is no HWPX document"};
  }
  if (zip.Find("Contents/content.hpf")) return std::nullopt;
  // One section file under Contents/ is enough; rfind from position 0 tests for the prefix.
  for (const auto& name : zip.Names())
    if (SectionNumber(name) >= 0 && name.rfind("Contents/", 0) == 0) return std::nullopt;
  return PackageProblem{Refusal::NotHwpx,
                        "the ZIP archive has no mimetype entry and none of the parts of a HWPX "
                        "package (Contents/content.hpf, Contents/section0.xml): it is no HWPX "
                        "document"};
}

// A password-protected document keeps its ZIP readable and lists its
// encrypted parts in META-INF/manifest.xml.
std::optional<PackageProblem> CheckEncryption(ZipPackage& zip) {
  auto entry = zip.Find("META-INF/manifest.xml");
  if (!entry) return std::nullopt;
  std::vector<std::string> parts;
  if (auto problem = hwpx::ReadEncryptedParts(zip, *entry, parts)) return problem;
  // The manifest's presence alone refuses nothing, only an encrypted part listed in it.
  if (parts.empty()) return std::nullopt;
  std::string list;
  // Names three parts at most: five give "a, b, c, ..." beside the full count.
  for (size_t i = 0; i < parts.size() && i < 3; ++i)
    list += (i ? ", " : "") + hwpx::ShownName(parts[i]);
  if (parts.size() > 3) list += ", ...";
  return PackageProblem{Refusal::Encrypted,
                        "the document is password-protected: META-INF/manifest.xml lists " +
                            std::to_string(parts.size()) + " encrypted part(s) (" + list + ")"};
}

// What ReadLayout finds; the sections and the header are entry indexes in the archive.
struct Layout {
  hwpx::PackageFile package;
  std::string hpfFolder;  // with its "/", or empty
  std::vector<uint64_t> sections;
  std::optional<uint64_t> header;
};

// The package file (content.hpf) and, from it, the sections in spine
// order and the header; without a usable one, the section files in
// numeric order.
std::optional<PackageProblem> ReadLayout(ZipPackage& zip, Layout& layout) {
  std::string hpf;
  if (auto container = zip.Find("META-INF/container.xml"))
    if (auto problem = hwpx::ReadContainer(zip, *container, hpf)) return problem;
  // A path that names no entry counts as no path, and the usual place is tried next.
  std::optional<uint64_t> hpfEntry = hpf.empty() ? std::nullopt : zip.Find(hpf);
  if (!hpfEntry) hpfEntry = zip.Find("Contents/content.hpf");
  if (hpfEntry) {
    const std::string& name = zip.Names()[*hpfEntry];
    size_t slash = name.find_last_of('/');
    // "Contents/content.hpf" gives "Contents/", ready to be put before an href.
    layout.hpfFolder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    if (auto problem = hwpx::ReadPackageFile(zip, *hpfEntry, layout.package)) return problem;
  }
  const auto& items = layout.package.items;
  // Without a package file the spine is empty, and the search by name below takes over.
  for (const auto& id : layout.package.spine) {
    auto it = items.find(id);
    // The spine can list parts that are no sections; they are passed over, as is an id the
    // manifest lacks.
    if (it == items.end() || SectionNumber(it->second.href) < 0) continue;
    auto entry = PictureItems::Resolve(zip, it->second.href, layout.hpfFolder);
    // A section listed twice is read once, at its first place.
    if (entry && std::find(layout.sections.begin(), layout.sections.end(), *entry) ==
                     layout.sections.end())
      layout.sections.push_back(*entry);
  }
  if (layout.sections.empty()) {
    std::vector<std::pair<long, uint64_t>> found;
    for (uint64_t i = 0; i < zip.Names().size(); ++i) {
      const std::string& name = zip.Names()[i];
      long n = SectionNumber(name);
      // The first slash being the last one admits only files right in Contents/.
      if (n >= 0 && name.find('/') == name.rfind('/') && name.rfind("Contents/", 0) == 0)
        found.push_back({n, i});
    }
    // Sorted by number, so section10.xml comes after section2.xml, which sorting by name would
    // reverse.
    std::sort(found.begin(), found.end());
    for (const auto& f : found) layout.sections.push_back(f.second);
  }
  auto header = items.find("header");
  if (header != items.end()) layout.header = PictureItems::Resolve(zip, header->second.href, layout.hpfFolder);
  // This may find nothing either; the sections are then read without a header.
  if (!layout.header) layout.header = zip.Find("Contents/header.xml");
  return std::nullopt;
}

}  // namespace

Result<Conversion> ConvertHwpx(std::string_view document, const ConvertLimits& limits) {
  InitXml();
  ZipPackage zip;
  if (auto problem = zip.Open(document, InflateBudget(document.size())))
    return Refused(*problem);
  // The type comes first, so that a ZIP of another kind is refused as NotHwpx even if its manifest
  // lists encrypted parts.
  if (auto problem = CheckPackageType(zip)) return Refused(*problem);
  if (auto problem = CheckEncryption(zip)) return Refused(*problem);
  Layout layout;
  if (auto problem = ReadLayout(zip, layout)) return Refused(*problem);
  if (layout.sections.empty())
    return server::Refused(Refusal::DamagedPackage,
                           "the HWPX package has no sections (Contents/section0.xml ...)");

  AnswerWriter out;
  out.SetLimits(limits);
  IdMap ids;
  // Has to run before the sections, whose paragraphs refer to the numberings and shapes defined
  // here.
  if (layout.header)
    if (auto problem = hwpx::ReadHeader(zip, *layout.header, ids, out.heads()))
      return Refused(*problem);
  PictureItems pictures(zip, layout.package, layout.hpfFolder, out.pictures());
  for (uint64_t section : layout.sections) {
    out.heads().NewSection();
    // A new reader for each section starts with no open cell, text or picture; what must carry
    // over lives in out, ids and pictures.
    SectionReader reader(out, ids, pictures);
    if (auto problem = reader.Run(zip, section)) return Refused(*problem);
    // Once the writer has halted, neither further sections nor picture bytes are read.
    if (out.Halted()) return out.Finish();
  }
  // Each embedded item appears here once, however many pictures show it.
  for (const auto& e : pictures.embedded()) {
    std::string bytes;
    if (auto problem = zip.Read(e.entry, bytes)) return Refused(*problem);
    out.pictures().SetData(e.item, std::move(bytes));
  }
  return out.Finish();
}

}  // namespace kelvo::server
