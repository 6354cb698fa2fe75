// The rows of the store's queries, read the same way whichever backend ran
// them. Both select the columns in this order; a Row has Int(col),
// Real(col), Text(col), Bytes(col) and Null(col).
#pragma once

#include <stdexcept>
#include <string>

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
// size, status, reason, reason_length, at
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
  return r;
}

// equation, script, tex, message
template <class Row>
EquationWarning ReadWarning(Row&& s) {
  return {static_cast<int>(s.Int(0)), s.Text(1), s.Text(2), s.Text(3)};
}

// number, script, tex
template <class Row>
JobEquation ReadEquation(Row&& s) {
  return {static_cast<int>(s.Int(0)), s.Text(1), s.Text(2)};
}

// number, extension, media_type, bytes, linked_file
template <class Row>
JobPicture ReadPicture(Row&& s) {
  return {static_cast<int>(s.Int(0)), s.Text(1), s.Text(2), s.Bytes(3), s.Text(4)};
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
