// Every text the server answers a refused request with, in one catalog: for
// each reason the Korean the user reads (what is wrong and what to do) and
// the short English reason the log and the records keep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Conversion.h"

namespace kelvo::server {

enum class Reason {
  // The document
  EmptyFile,
  FileTooLarge,
  Unreadable,
  NotXml,
  NotWellFormed,
  NoRootElement,
  NotHml,
  DocumentType,
  TooManyAttributes,
  Oversized,
  BrokenPicture,
  AnswerTooLarge,
  OldHwp,
  NotHwp,
  DamagedHwp,
  Distribution,
  DrmProtected,
  NotHwpx,
  DamagedPackage,
  UnsafeEntry,
  Encrypted,
  InflatesTooMuch,
  // The request
  NotMultipart,
  NoIdentity,
  NoMachine,
  NoFile,
  NoSuchPath,
  MethodNotAllowed,
  UploadTooLarge,
  BadRequest,
  HeaderTooLarge,
  HeaderTimeout,
  BodyStalled,
  BodyTooSlow,
  BodyTimeout,
  NoContentLength,
  BadContentLength,
  IdentityTooLong,
  FileNameTooLong,
  EndMessageTooLong,
  // The server
  ServerBusy,
  TooManyConnections,
  TooManyFromClient,
  TimeLimit,
  LateConversions,
  ServerStopping,
  ServerFailed,
  DatabaseUnavailable,
  MetricsNotAllowed,
  // The completion notice and the job's warnings
  NoEndMessage,
  EndMessageNotOwn,
  EndMessageNoJob,
  UnknownJob,
  JobAlreadyComplete,
  // A job's pictures and rendered equations
  NoSuchPicture,
  LinkedPicture,
  NoSuchEquation,
  NoStructure,
  EquationRefused,
  EquationNotAllowed,
  EquationTooLong,
  RendererBusy,
  RenderFailed,
};

struct Message {
  Reason why = Reason::ServerFailed;
  int status = 0;      // the HTTP status the reason is answered with
  std::string text;    // Korean, then the English reason in parentheses
  std::string reason;  // the English reason alone
};

// The message of a reason; `detail` takes the place of "{}" in its texts
// (a size, a job id, the converter's technical reason).
Message MessageFor(Reason reason, std::string_view detail = {});
// The same with the Korean's "{}" taken by `korean`, a sentence of its own
// (which picture, which place of the file) or nothing.
Message MessageFor(Reason reason, std::string_view detail, std::string_view korean);

// The message a refused document is answered with: its reason, the
// converter's technical reason and, where the reason's Korean has room for
// it, the converter's Korean words for the same.
Message RefusalMessage(const Error& refused, std::string_view document);

// A refusal of the service as an Error, to travel in a Result: its reason
// the code, its texts kept as worded (the English reason, and the Korean
// with the English after it), its kind by its status.
Error AsError(const Message& message);
// The message such an Error stands for.
Message MessageOf(const Error& error);

// The message a failure of the store is answered with, its reason the
// store's: the database did not answer (in time), or the server failed.
Message StoreFailure(const Error& failure);

// No job `job` for the client: the same answer whether there is none or it
// belongs to another identity, so that nobody learns which ids exist; only
// the English reason kept in the log and the record says it is another's.
Message NoJobFor(std::string_view job, bool anotherIdentitys);

// The body a refusal is answered with, "error[" its text "]": the form the
// plug-in takes for an error and shows.
std::string ErrorAnswer(const Message& message);

// The reason a document was refused for. A file that does not even start
// like XML is told so, not given the XML reader's complaint.
Reason ReasonFor(Refusal refusal, std::string_view document);

// "32", "1.5", "0.06": a size in MB for the user, without trailing zeros.
std::string Megabytes(size_t bytes);

// Every reason of the catalog, in order.
const std::vector<Reason>& AllReasons();

}  // namespace kelvo::server
