#include "Pictures.h"

#include <cctype>

namespace kelvo::server {
namespace {

struct MediaType {
  std::string_view extension, type;
};
// Formats the word processor embeds. Anything else is served as plain bytes
// (an SVG too: a script inside it must not run where it is opened).
constexpr MediaType kMediaTypes[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},
    {"gif", "image/gif"},   {"bmp", "image/bmp"},   {"tif", "image/tiff"},
    {"tiff", "image/tiff"}, {"wmf", "image/wmf"},   {"emf", "image/emf"},
};

// The format as a file extension. It comes from the document and ends up
// in a file name and a URL, so only short runs of letters and digits pass.
std::string Extension(std::string_view format) {
  std::string ext;
  for (char c : format) {
    if (!std::isalnum(static_cast<unsigned char>(c)) || ext.size() == 8) return "bin";
    ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext.empty() ? "bin" : ext;
}

std::string MediaTypeOf(const std::string& extension) {
  for (const auto& m : kMediaTypes)
    if (m.extension == extension) return std::string(m.type);
  return "application/octet-stream";
}

// The link's file name without the author's folders (either separator).
std::string FileName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void PictureCollector::AddItem(std::string_view type, std::string_view format, int binData,
                               std::string_view link) {
  bool linked = type == "Link";
  std::string ext = Extension(format);
  items_.push_back({linked, ext, MediaTypeOf(ext), linked ? FileName(link) : "", binData});
  if (!linked) data_.try_emplace(binData);
}

std::string PictureCollector::Place(int item) {
  placed_.push_back(item);
  std::string n = std::to_string(placed_.size());
  if (item < 1 || item > static_cast<int>(items_.size()) || items_[item - 1].linked)
    return "[그림 " + n + "]";
  return "[그림 " + n + ": " + n + "." + items_[item - 1].extension + "]";
}

void PictureCollector::BeginData(int id, std::string_view encoding, bool compressed) {
  auto it = data_.find(id);
  // Data no item names, or a second BINDATA with the same Id, is not read.
  reading_ = it == data_.end() || it->second.complete ? nullptr : &it->second;
  if (!reading_) return;
  if (!encoding.empty() && encoding != "Base64")
    reading_->problem = "its encoding is " + std::string(encoding) + ", not Base64";
  else if (compressed)
    reading_->problem = "its data is compressed, which this server does not read";
}

void PictureCollector::AddData(std::string_view piece) {
  if (reading_ && reading_->problem.empty() && !reading_->decoder.Add(piece))
    reading_->problem = "its data is not valid base64: " + reading_->decoder.error();
}

void PictureCollector::EndData() {
  if (!reading_) return;
  if (reading_->problem.empty() && !reading_->decoder.Finish())
    reading_->problem = "its data is not valid base64: " + reading_->decoder.error();
  reading_->bytes = reading_->decoder.TakeBytes();
  if (reading_->problem.empty() && reading_->bytes.empty()) reading_->problem = "its data is empty";
  reading_->complete = true;
  reading_ = nullptr;
}

void PictureCollector::SetData(int id, std::string bytes) {
  auto it = data_.find(id);
  if (it == data_.end() || it->second.complete) return;
  it->second.bytes = std::move(bytes);
  if (it->second.bytes.empty()) it->second.problem = "its data is empty";
  it->second.complete = true;
}

void PictureCollector::SetProblem(int id, std::string problem) {
  auto it = data_.find(id);
  if (it == data_.end() || it->second.complete) return;
  it->second.problem = std::move(problem);
  it->second.complete = true;
}

std::string PictureCollector::Problem(int number, const Item& item) {
  std::string which =
      "picture " + std::to_string(number) + " (binary data " + std::to_string(item.binData) + "): ";
  const Data& d = data_[item.binData];
  if (!d.complete) return which + "the file holds no data for it";
  if (!d.problem.empty()) return which + d.problem;
  return {};
}

PictureList PictureCollector::Finish() {
  PictureList list;
  // A picture shown many times is one copy of its bytes, shared by its placements.
  for (size_t i = 0; i < placed_.size(); ++i) {
    int number = static_cast<int>(i) + 1, item = placed_[i];
    if (item == 0) continue;
    if (item < 0 || item > static_cast<int>(items_.size()))
      return {{},
              "picture " + std::to_string(number) + " shows binary item " + std::to_string(item) +
                  ", which the header does not list"};
    const Item& it = items_[item - 1];
    Picture p{number, it.extension, it.mediaType, {}, it.linkedFile};
    if (!it.linked) {
      std::string problem = Problem(number, it);
      if (!problem.empty()) return {{}, problem};
      p.bytes = data_[it.binData].bytes;
    }
    list.pictures.push_back(std::move(p));
  }
  return list;
}

}  // namespace kelvo::server
