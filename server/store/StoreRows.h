// The rows of the store's queries, read the same way whichever backend ran
// them. Both select the columns in this order; a Row has Int(col),
// Real(col), Text(col), Bytes(col) and Null(col).
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "JobStore.h"

namespace kelvo::server {

// id, identity, file_path, file_name, size, equations, created_at,
// completed_at, end_message, warnings
template <class Row>
JobRecord ReadJob(Row&& s) {
  JobRecord j;
  j.id = s.Int(0);
  j.identity = s.Text(1);
  j.filePath = s.Text(2);
  j.fileName = s.Text(3);
  j.size = s.Int(4);
  j.equations = static_cast<int>(s.Int(5));
  j.createdAt = s.Text(6);
  if (!s.Null(7)) j.completedAt = s.Text(7);
  if (!s.Null(8)) j.endMessage = s.Text(8);
  j.warnings = static_cast<int>(s.Int(9));
  return j;
}

// id, endpoint, identity, identity_length, file_name, file_name_length,
// size, status, reason, reason_length, at, address, count, last_at
template <class Row>
RejectionRecord ReadRejection(Row&& s) {
  RejectionRecord r;
  r.id = s.Int(0);
  r.endpoint = s.Text(1);
  r.identity = s.Text(2);
  r.identityLength = s.Int(3);
  r.fileName = s.Text(4);
  r.fileNameLength = s.Int(5);
  r.size = s.Int(6);
  r.status = static_cast<int>(s.Int(7));
  r.reason = s.Text(8);
  r.reasonLength = s.Int(9);
  r.at = s.Text(10);
  r.address = s.Text(11);
  r.count = s.Int(12);
  r.lastAt = s.Text(13);
  return r;
}

// equation, message
template <class Row>
EquationWarning ReadWarning(Row&& s) {
  return {static_cast<int>(s.Int(0)), s.Text(1)};
}

// number, script, tex
template <class Row>
JobEquation ReadEquation(Row&& s) {
  return {static_cast<int>(s.Int(0)), s.Text(1), s.Text(2)};
}

// A picture's placement as stored: the hash of its bytes, "" for none.
struct PicturePlacement {
  JobPicture picture;  // without its bytes
  std::string hash;
};

// number, extension, media_type, linked_file, data_hash
template <class Row>
PicturePlacement ReadPlacement(Row&& s) {
  return {{static_cast<int>(s.Int(0)), s.Text(1), s.Text(2), {}, s.Text(3)},
          s.Null(4) ? std::string() : s.Text(4)};
}

// The pictures of placements, each distinct bytes (by hash) one value
// shared by all that show it.
inline std::vector<JobPicture> WithBytes(std::vector<PicturePlacement>&& placements,
                                         const std::map<std::string, SharedBytes>& data) {
  std::vector<JobPicture> pictures;
  pictures.reserve(placements.size());
  for (auto& p : placements) {
    if (!p.hash.empty()) {
      auto it = data.find(p.hash);
      if (it == data.end()) throw std::runtime_error("database: a picture's bytes are missing");
      p.picture.bytes = it->second;
    }
    pictures.push_back(std::move(p.picture));
  }
  return pictures;
}

// SHA-256 of bytes, in hex: the name a picture's bytes are kept under.
std::string ContentHash(std::string_view bytes);

// Pictures as the store writes them: the hash of each placement ("" for a
// picture without bytes) and each distinct bytes once. Each value is hashed
// once, however many placements share it.
struct PictureRows {
  std::vector<std::string> hashes;  // one a picture, in order
  std::vector<std::pair<std::string, std::string_view>> data;  // hash, bytes
};

inline PictureRows PictureRowsOf(const std::vector<JobPicture>& pictures) {
  PictureRows rows;
  std::unordered_map<const void*, std::string> hashOf;
  std::map<std::string, bool> seen;
  for (const auto& p : pictures) {
    if (p.bytes.empty()) {
      rows.hashes.emplace_back();
      continue;
    }
    auto [it, fresh] = hashOf.try_emplace(p.bytes.identity());
    if (fresh) it->second = ContentHash(p.bytes.view());
    rows.hashes.push_back(it->second);
    if (seen.emplace(it->second, true).second) rows.data.emplace_back(it->second, p.bytes.view());
  }
  return rows;
}

// equation, format, bytes, width, height, depth
template <class Row>
EquationRendering ReadRendering(Row&& s) {
  return {static_cast<int>(s.Int(0)), s.Text(1), s.Bytes(2), s.Real(3), s.Real(4), s.Real(5)};
}

// A load adds to nothing: merging two stores' ids is not a copy.
inline void RefuseUnlessEmpty(int64_t jobs, int64_t rejections) {
  if (jobs == 0 && rejections == 0) return;
  throw std::runtime_error("it already holds records (jobs: " + std::to_string(jobs) +
                           ", rejections: " + std::to_string(rejections) +
                           "); records are copied only into an empty database");
}

}  // namespace kelvo::server
