/*
 * Holds the wording and HTTP status of every answer that refuses or fails, and turns errors into
 * such answers. A Reason picks an entry of kCatalog, and MessageFor fills its texts with a detail.
 * RefusalMessage comes to that from a converter's Refusal by way of ReasonFor, and StoreFailure
 * from a store's error. AsError packs a message into an Error so that it can travel in a Result,
 * and MessageOf unpacks it at the other end. The catalog is constant, so there is no state that
 * calls could disturb.
 */
#include "Messages.h"

#include <cstdio>
#include <iterator>

#include "eqn/Warnings.h"

namespace kelvo::server {
namespace {

// One row of the catalog. A new Reason needs a row here, and a new Refusal needs a case in
// ReasonFor that leads to one.
struct Entry {
  Reason reason;
  // The HTTP status. AsError derives the kind of an Error from it, so changing a status can change
  // the kind that callers see.
  int status;
  const char* korean;
  // "{}" marks where the detail goes. A text that is nothing but "{}" passes the detail on whole,
  // as for OldHwp, where the converter's own reason is the English text.
  const char* english;
};

// Texts go to the plug-in, which shows them through the Korean code page:
// Hangul, ASCII and nothing else.
constexpr Entry kCatalog[] = {
    {Reason::EmptyFile, 422,
     "보낸 파일이 비어 있습니다(0바이트). 워드프로세서에서 문서를 HML 형식으로 다시 저장한 뒤 "
     "변환해 주세요.",
     "the uploaded file is empty"},
    {Reason::FileTooLarge, 422,
     "파일이 너무 커서 읽을 수 없습니다. 문서를 몇 개로 나누어 변환해 주세요.", "{}"},
    {Reason::Unreadable, 422,
     "파일을 읽을 수 없습니다. 파일이 손상되지 않았는지 확인하고 HML 형식으로 다시 저장해 주세요.",
     "{}"},
    {Reason::NotXml, 422,
     "HWP, HWPX, HML 문서가 아닙니다. 일반 텍스트 같은 다른 형식의 파일로 보입니다. "
     "워드프로세서에서 "
     "HWP, HWPX 또는 HML 형식으로 저장한 파일을 보내 주세요.",
     "the file is not HWP, HWPX or HML: no compound file, no ZIP package, and not XML (it does "
     "not start with <)"},
    // The document refusals whose Korean takes "{}" are given it in Korean
    // (MessageFor's third argument): where and what, as the English says.
    {Reason::NotWellFormed, 422,
     "HML 문서가 손상되었거나 중간에 잘려 있어 읽을 수 없습니다. {}원본 문서를 HML 형식으로 다시 "
     "저장한 뒤 변환해 주세요.",
     "{}"},
    {Reason::NoRootElement, 422,
     "XML 파일이지만 문서 내용이 없습니다. HML 형식으로 저장한 문서인지 확인해 주세요.", "{}"},
    {Reason::NotHml, 422,
     "XML 파일이지만 HML 문서가 아닙니다. 워드프로세서에서 HML 형식으로 저장한 파일을 보내 주세요.",
     "{}"},
    {Reason::DocumentType, 422,
     "HML 문서에는 없는 문서형 선언(DOCTYPE)이 들어 있어 변환하지 않습니다. 워드프로세서에서 HML "
     "형식으로 다시 저장해 주세요.",
     "{}"},
    {Reason::TooManyAttributes, 422,
     "문서 구조가 비정상적이라 변환하지 않습니다(한 요소에 속성이 지나치게 많습니다). 원본 문서를 "
     "워드프로세서에서 다시 저장해 주세요.",
     "{}"},
    {Reason::Oversized, 422,
     "문서 구조가 비정상적이라 변환하지 않습니다(주석, 글자 묶음이나 수식 하나가 지나치게 깁니다). "
     "원본 문서를 HML 형식으로 다시 저장해 주세요.",
     "{}"},
    {Reason::BrokenPicture, 422,
     "문서에 든 그림의 데이터를 읽을 수 없어 변환하지 않습니다. {}원본 문서를 HML 형식으로 다시 "
     "저장해 주세요.",
     "{}"},
    {Reason::AnswerTooLarge, 422,
     "변환 결과가 {} MB를 넘어 보내지 않습니다. 문서를 몇 개로 나누어 변환해 주세요.",
     "the answer would be larger than the limit of {} MB"},
    {Reason::OldHwp, 422,
     "HWP 3.0 이하의 옛 형식 문서라 변환할 수 없습니다. 워드프로세서에서 문서를 열어 현재 형식(HWP "
     "또는 HWPX)으로 다시 저장한 뒤 변환해 주세요.",
     "{}"},
    {Reason::NotHwp, 422,
     "복합 문서 파일이지만 HWP 문서가 아닙니다(다른 프로그램의 문서로 보입니다). 워드프로세서에서 "
     "HWP, HWPX 또는 HML 형식으로 저장한 파일을 보내 주세요.",
     "{}"},
    {Reason::DamagedHwp, 422,
     "HWP 문서가 손상되었거나 중간에 잘려 있어 읽을 수 없습니다. 원본 문서를 다시 저장한 뒤 변환해 "
     "주세요.",
     "{}"},
    {Reason::Distribution, 422,
     "배포용 문서라 변환하지 않습니다. 작성자가 복사를 제한한 문서여서 변환기가 내용을 풀지 "
     "않습니다. 배포용으로 저장하기 전의 원본 문서를 보내 주세요.",
     "{}"},
    {Reason::DrmProtected, 422,
     "문서 보안(DRM)이 걸린 문서라 변환할 수 없습니다. 보안을 해제한 뒤 워드프로세서에서 다시 "
     "저장한 문서를 보내 주세요.",
     "{}"},
    {Reason::NotHwpx, 422,
     "ZIP 압축 파일이지만 HWPX 문서가 아닙니다. 워드프로세서에서 HWP, HWPX 또는 HML 형식으로 "
     "저장한 "
     "파일을 보내 주세요.",
     "{}"},
    {Reason::DamagedPackage, 422,
     "HWPX 문서가 손상되었거나 중간에 잘려 있어 읽을 수 없습니다. 원본 문서를 다시 저장한 뒤 "
     "변환해 "
     "주세요.",
     "{}"},
    {Reason::UnsafeEntry, 422,
     "HWPX 문서 안의 파일 이름이 비정상적이라 변환하지 않습니다. 워드프로세서가 저장한 문서인지 "
     "확인하고 다시 저장해 주세요.",
     "{}"},
    {Reason::Encrypted, 422,
     "암호가 걸린 문서라 변환할 수 없습니다. 워드프로세서에서 문서 암호를 풀고 다시 저장한 뒤 "
     "변환해 "
     "주세요.",
     "{}"},
    {Reason::InflatesTooMuch, 422,
     "압축을 풀면 서버가 받는 한도보다 훨씬 커지는 문서라 변환하지 않습니다. 그림을 줄이거나 "
     "문서를 "
     "나누어 변환해 주세요.",
     "{}"},
    {Reason::NotMultipart, 415,
     "서버가 알아볼 수 없는 형식의 요청입니다. 플러그인에서 다시 변환해 주세요.",
     "the request is not multipart form data"},
    {Reason::NoIdentity, 400,
     "사용자 정보(user_info)가 없어 변환할 수 없습니다. 플러그인의 고객 코드 설정을 확인해 주세요.",
     "the field user_info (client identity) is missing or empty"},
    {Reason::NoMachine, 400,
     "사용자 정보(user_info)에 이 컴퓨터의 식별자가 없습니다. 플러그인이 컴퓨터 식별자"
     "(MachineGuid)를 읽지 못했으니 관리자에게 알려 주세요.",
     "the identity {} has no machine part before \"::\" (the plug-in found no MachineGuid)"},
    {Reason::NoFile, 400, "요청에 변환할 파일이 없습니다. 파일을 골라 다시 변환해 주세요.",
     "the field fileUpload is missing"},
    {Reason::NoSuchPath, 404,
     "서버에 이 주소가 없습니다. 플러그인 설정의 서버 주소를 확인해 주세요.",
     "there is nothing at {}"},
    {Reason::MethodNotAllowed, 405,
     "이 주소는 파일 전송(POST)만 받습니다. 플러그인에서 변환해 주세요.",
     "{} takes a POST with multipart form data"},
    {Reason::UploadTooLarge, 413,
     "파일이 너무 큽니다. 이 서버는 {} MB까지 받습니다. 그림을 줄이거나 문서를 나누어 변환해 "
     "주세요.",
     "the upload is larger than the limit of {} MB"},
    {Reason::BadRequest, 400,
     "서버가 요청을 읽지 못했습니다. 네트워크 연결을 확인하고 다시 변환해 주세요.",
     "the request could not be read (HTTP status {})"},
    {Reason::HeaderTooLarge, 431,
     "요청의 머리글이 너무 깁니다. 파일을 짧은 경로의 폴더로 옮겨 다시 변환해 주세요.",
     "the request header is too large"},
    {Reason::HeaderTimeout, 408,
     "요청이 제때 도착하지 않았습니다. 네트워크 연결을 확인하고 다시 변환해 주세요.",
     "the request header did not arrive in time"},
    {Reason::BodyStalled, 408,
     "파일 전송이 중간에 멈췄습니다. 네트워크 연결을 확인하고 다시 변환해 주세요.",
     "the request body stopped arriving"},
    {Reason::BodyTooSlow, 408,
     "파일 전송이 너무 느려 중단했습니다. 네트워크 연결을 확인하고 다시 변환해 주세요.",
     "the request body arrived slower than {} bytes a second"},
    {Reason::BodyTimeout, 408,
     "파일 전송이 제한 시간 안에 끝나지 않았습니다. 네트워크 연결을 확인하거나 문서를 나누어 "
     "변환해 주세요.",
     "the request body did not arrive within {} s"},
    {Reason::NoContentLength, 411,
     "요청에 파일 크기(Content-Length)가 없어 받을 수 없습니다. 플러그인에서 다시 변환해 주세요.",
     "the request has no Content-Length"},
    {Reason::BadContentLength, 400,
     "요청의 파일 크기(Content-Length)를 읽을 수 없습니다. 플러그인에서 다시 변환해 주세요.",
     "the Content-Length is not a number"},
    {Reason::IdentityTooLong, 400,
     "사용자 정보(user_info)가 플러그인이 보낼 수 있는 길이보다 깁니다. 플러그인의 고객 코드 "
     "설정을 확인해 주세요.",
     "the field user_info is longer than {} bytes, more than the plug-in can send"},
    {Reason::FileNameTooLong, 400,
     "파일 이름이나 경로가 너무 깁니다. 파일을 짧은 이름의 폴더로 옮기거나 이름을 줄여 다시 변환해 "
     "주세요.",
     "the file name is longer than {} bytes, more than the plug-in can send"},
    {Reason::EndMessageTooLong, 400,
     "변환 완료 알림이 플러그인이 보낼 수 있는 길이보다 깁니다. 플러그인에서 다시 변환해 주세요.",
     "the field end_message is longer than {} bytes, more than the plug-in can send"},
    {Reason::ServerBusy, 503, "서버가 지금 다른 변환으로 바쁩니다. 잠시 후 다시 변환해 주세요.",
     "server busy: the queue is full"},
    {Reason::TooManyConnections, 503, "서버에 연결이 너무 많습니다. 잠시 후 다시 변환해 주세요.",
     "the server has too many open connections"},
    {Reason::TooManyFromClient, 429,
     "이 주소에서 연 연결이 너무 많습니다. 진행 중인 변환이 끝난 뒤 다시 변환해 주세요.",
     "this address holds {} open connections, the most one client may"},
    {Reason::TimeLimit, 503,
     "변환이 너무 오래 걸려 중단했습니다. 문서를 나누어 변환하거나 관리자에게 알려 주세요.",
     "the conversion took longer than the limit of {} s"},
    {Reason::LateConversions, 503,
     "서버가 시간 안에 끝나지 않은 변환을 멈추는 중입니다. 잠시 후 다시 변환해 주세요.",
     "the server is still stopping {} conversions that ran past their time limit"},
    {Reason::ServerStopping, 503,
     "서버가 멈추는 중이라 변환을 끝내지 못했습니다. 잠시 후 다시 변환해 주세요.",
     "the server is stopping: the conversion was cut off"},
    {Reason::ServerFailed, 500,
     "서버에 문제가 생겨 처리하지 못했습니다. 잠시 후 다시 해 보고, 계속되면 관리자에게 알려 "
     "주세요.",
     "the server failed: {}"},
    {Reason::DatabaseUnavailable, 503,
     "데이터베이스가 제때 응답하지 않아 처리하지 못했습니다. 잠시 후 다시 해 주세요.",
     "the database did not answer in time: {}"},
    {Reason::MetricsNotAllowed, 403,
     "이 주소에서는 서버의 측정값을 볼 수 없습니다. 서버 관리자에게 문의해 주세요.",
     "the metrics are not served to {}; --metrics-allow names the networks that may read them"},
    {Reason::NoEndMessage, 400,
     "변환 완료 알림에 내용이 없습니다. 플러그인에서 다시 변환해 주세요.",
     "the field end_message is missing or empty"},
    {Reason::EndMessageNotOwn, 400,
     "변환 완료 알림이 보낸 사용자의 것이 아닙니다. 플러그인에서 다시 변환해 주세요.",
     "the end message {} does not start with the client identity"},
    {Reason::EndMessageNoJob, 400,
     "변환 완료 알림에 작업 번호가 없습니다. 플러그인에서 다시 변환해 주세요.",
     "the end message names no job: {}"},
    {Reason::UnknownJob, 404, "서버에 {}번 작업이 없습니다. 문서를 다시 변환해 주세요.",
     "there is no job {}"},
    {Reason::JobAlreadyComplete, 409,
     "{}번 작업은 이미 완료로 기록되어 있습니다. 더 하실 일은 없습니다.",
     "job {} is already complete"},
    {Reason::NoSuchPicture, 404,
     "작업에 그림 {}이(가) 없습니다. 변환 결과의 그림 이름을 확인해 주세요.",
     "the job has no picture {}"},
    {Reason::LinkedPicture, 404,
     "이 그림은 문서에 들어 있지 않고 다른 파일에 연결되어 있습니다({}). 그 파일을 직접 가져와 "
     "주세요.",
     "the picture is linked, not embedded in the document: {}"},
    {Reason::NoSuchEquation, 404,
     "작업에 {}번 수식이 없습니다. 변환 결과의 수식 번호를 확인해 주세요.",
     "the job has no equation {}"},
    {Reason::NoStructure, 404,
     "{}번 작업에는 문단 구성이 남아 있지 않습니다(이 기능보다 먼저 변환한 작업입니다). 문서를 "
     "다시 변환하면 표와 문단을 가려 볼 수 있습니다.",
     "job {} has no paragraph kinds kept (converted before the server kept them)"},
    {Reason::EquationRefused, 422,
     "TeX가 이 수식을 조판하지 못했습니다. 원본 문서의 수식을 확인해 주세요.",
     "TeX refused the equation: {}"},
    {Reason::EquationNotAllowed, 422,
     "수식의 TeX에 수식 그림에 쓰지 않는 {} 이(가) 있어 그림을 만들지 않았습니다. 원본 문서의 "
     "수식을 확인해 주세요.",
     "the equation's TeX holds {}, which the renderer does not take"},
    {Reason::EquationTooLong, 422,
     "수식이 너무 길어({}바이트) TeX가 읽을 수 없습니다. 원본 문서에서 수식을 나누어 주세요.",
     "the equation is too long for TeX: {} bytes"},
    {Reason::RendererBusy, 503, "수식 그림을 만드는 일이 밀려 있습니다. 잠시 후 다시 해 주세요.",
     "the equation renderer is busy: every render slot is taken"},
    {Reason::RenderFailed, 503,
     "수식 그림을 만들지 못했습니다. 잠시 후 다시 해 보고, 계속되면 관리자에게 알려 주세요.",
     "the equation could not be rendered: {}"},
};

// The catalog holds every reason (a test checks); the last entry only
// stands in for one added to the enum without its texts.
const Entry& EntryOf(Reason reason) {
  // The first match wins, so a second row for the same reason would never be used.
  for (const auto& e : kCatalog)
    if (e.reason == reason) return e;
  return kCatalog[std::size(kCatalog) - 1];
}

// After byte-order marks, blanks and the zero bytes of UTF-16 and UTF-32,
// an XML document starts with "<".
bool StartsLikeXml(std::string_view document) {
  // Read as unsigned char because the marks are compared with values above 0x7F, which a signed
  // char could never equal.
  for (unsigned char c : document) {
    if (c == '<') return true;
    // These bytes are skipped in whatever order they come, which is enough to tell XML from other
    // text without decoding it. UTF-16 as FF FE 3C 00 passes over two bytes and finds "<" at the
    // third; "Hello" fails at its first letter.
    if (c != 0xEF && c != 0xBB && c != 0xBF && c != 0xFE && c != 0xFF && c != 0 && c != ' ' &&
        c != '\t' && c != '\r' && c != '\n')
      return false;
  }
  // An empty document, or one of nothing but blanks and marks, does not count as XML.
  return false;
}

}  // namespace

// The detail goes into both languages, and the finished English is added to the Korean in
// brackets. UnknownJob with the detail 12 gives status 404, the reason "there is no job 12", and a
// text that names job 12 in Korean and ends with "(there is no job 12)".
Message MessageFor(Reason reason, std::string_view detail) {
  const Entry& e = EntryOf(reason);
  Message m;
  m.why = reason;
  m.status = e.status;
  m.reason = eqn::FillDetail(e.english, detail);
  m.text = eqn::FillDetail(e.korean, detail) + " (" + m.reason + ")";
  return m;
}

// For entries whose Korean needs a detail worded in Korean: `detail` fills the English text and
// `korean` the Korean one. With the two-argument form the English detail would land in the middle
// of the Korean sentence.
Message MessageFor(Reason reason, std::string_view detail, std::string_view korean) {
  const Entry& e = EntryOf(reason);
  Message m;
  m.status = e.status;
  m.reason = eqn::FillDetail(e.english, detail);
  std::string sentence(korean);
  // The catalog's next sentence follows "{}" without a space, so the inserted one has to bring its
  // own ending: "A" becomes "A. " and "A." becomes "A. " too. An empty one stays empty, and the
  // Korean text then closes up with no stray full stop.
  if (!sentence.empty()) sentence += sentence.back() == '.' ? " " : ". ";
  m.text = eqn::FillDetail(e.korean, sentence) + " (" + m.reason + ")";
  return m;
}

// For errors of the converter, whose code is a Refusal. The document is needed because the same
// refusal is worded differently for broken XML and for a file that was never XML.
Message RefusalMessage(const Error& refused, std::string_view document) {
  Reason reason = ReasonFor(refused.As<Refusal>(), document);
  // A refusal whose Korean has a place for details gets them in Korean.
  if (reason == Reason::NotWellFormed || reason == Reason::BrokenPicture)
    return MessageFor(reason, refused.reason, refused.korean);
  // The other entries that a refusal can lead to have no "{}" in their Korean except
  // AnswerTooLarge, which expects the number of megabytes as its detail in both languages.
  return MessageFor(reason, refused.reason);
}

// Carries a message through a Result. The error gets the complete text, Korean with the English in
// brackets, where a converter's error has just a Korean sentence to insert; so MessageOf can use
// it as it stands and must not fill it in again.
Error AsError(const Message& message) {
  // Stays for the statuses not listed below, such as 400, 409, 415 and 422: the request itself is
  // at fault.
  ErrorKind kind = ErrorKind::Refused;
  switch (message.status) {
    case 404:
      kind = ErrorKind::NotFound;
      break;
    case 413:
      kind = ErrorKind::TooLarge;
      break;
    case 500:
      kind = ErrorKind::Internal;
      break;
    case 503:
      // Two kinds share the status 503, so the reason has to decide: DatabaseUnavailable gives
      // Unavailable, while RendererBusy, TimeLimit and the others give Busy.
      kind = message.why == Reason::DatabaseUnavailable ? ErrorKind::Unavailable : ErrorKind::Busy;
      break;
  }
  return Error(kind, message.why, message.reason, message.text);
}

// Expects an error whose code is a Reason, as AsError makes it. One that comes straight from the
// converter holds a Refusal and goes through RefusalMessage instead.
Message MessageOf(const Error& error) {
  Message m;
  m.why = error.As<Reason>();
  // The status comes from the catalog by way of the reason. The message built for it has no
  // detail, and its texts are dropped in favour of those the error brought along, which have
  // theirs filled in.
  m.status = MessageFor(m.why).status;
  m.text = error.korean;
  m.reason = error.reason;
  return m;
}

// Sorts a store's error by its kind alone: Unavailable becomes a 503 that asks the user to try
// again soon, and whatever else went wrong becomes a 500. The store's own words end up as the
// detail after the colon in the English text.
Message StoreFailure(const Error& failure) {
  return MessageFor(
      failure.kind == ErrorKind::Unavailable ? Reason::DatabaseUnavailable : Reason::ServerFailed,
      failure.reason);
}

Message NoJobFor(std::string_view job, bool anotherIdentitys) {
  Message m = MessageFor(Reason::UnknownJob, job);
  // Added after the text was put together, so only the reason tells that the job exists for
  // someone else. For job 12 the text still ends with "(there is no job 12)", while the reason
  // reads "there is no job 12 for this identity (it belongs to another)". The status is 404 in
  // both cases.
  if (anotherIdentitys) m.reason += " for this identity (it belongs to another)";
  return m;
}

std::string ErrorAnswer(const Message& message) { return "error[" + message.text + "]"; }

// There is no default case, so that a compiler which warns about unhandled enum values can point
// to a Refusal added without a Reason.
Reason ReasonFor(Refusal refusal, std::string_view document) {
  switch (refusal) {
    case Refusal::Empty:
      return Reason::EmptyFile;
    case Refusal::TooLarge:
      return Reason::FileTooLarge;
    case Refusal::Unreadable:
      return Reason::Unreadable;
    case Refusal::NotWellFormed:
      // A document cut off after "<HWPML" starts like XML and is reported as damaged; a plain text
      // file fails the same parse, but its user is told that it is the wrong kind of file. An
      // empty view counts as not XML.
      return StartsLikeXml(document) ? Reason::NotWellFormed : Reason::NotXml;
    case Refusal::NoRootElement:
      return Reason::NoRootElement;
    case Refusal::NotHml:
      return Reason::NotHml;
    case Refusal::DocumentType:
      return Reason::DocumentType;
    case Refusal::TooManyAttributes:
      return Reason::TooManyAttributes;
    case Refusal::Oversized:
      return Reason::Oversized;
    case Refusal::BrokenPicture:
      return Reason::BrokenPicture;
    case Refusal::AnswerTooLarge:
      return Reason::AnswerTooLarge;
    case Refusal::Stopped:
      // Stands for the server stopping and not for the time limit: when a conversion runs past its
      // limit, TimedConverter::Run answers TimeLimit itself and the late result is dropped.
      return Reason::ServerStopping;
    case Refusal::OldHwp:
      return Reason::OldHwp;
    case Refusal::NotHwp:
      return Reason::NotHwp;
    case Refusal::DamagedHwp:
      return Reason::DamagedHwp;
    case Refusal::Distribution:
      return Reason::Distribution;
    case Refusal::DrmProtected:
      return Reason::DrmProtected;
    case Refusal::NotHwpx:
      return Reason::NotHwpx;
    case Refusal::DamagedPackage:
      return Reason::DamagedPackage;
    case Refusal::UnsafeEntry:
      return Reason::UnsafeEntry;
    case Refusal::Encrypted:
      return Reason::Encrypted;
    case Refusal::InflatesTooMuch:
      return Reason::InflatesTooMuch;
    case Refusal::None:
      break;
  }
  // Reached for None, or for a value outside the enum: an error without a refusal is treated as
  // the server's failure, not the document's.
  return Reason::ServerFailed;
}

// A megabyte is 1048576 bytes here. 1572864 bytes give "1.50" and then "1.5"; 52428800 give
// "50.00" and then "50".
std::string Megabytes(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / (1 << 20));
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  // The point goes after the zeros behind it. It also stops their removal before the whole part is
  // reached, which is why "50.00" keeps the zero of its 50.
  if (s.back() == '.') s.pop_back();
  // Otherwise a small but real size would read as none: 1000 bytes round to "0.00" and come out as
  // "0", and are printed again as "0.001". Zero bytes stay "0".
  if (s == "0" && bytes > 0) {  // below 0.005 MB: one significant digit
    std::snprintf(buf, sizeof buf, "%.1g", static_cast<double>(bytes) / (1 << 20));
    s = buf;
  }
  return s;
}

// Lists the reasons that have a row, in the catalog's order, and not those of the enum; a reason
// without a row is therefore absent here, although EntryOf still answers for it.
const std::vector<Reason>& AllReasons() {
  // Built on the first call and then shared. The language lets just one thread run the
  // initialiser, so callers need no lock, and the reference stays valid until the program ends.
  static const std::vector<Reason> all = [] {
    std::vector<Reason> v;
    for (const auto& e : kCatalog) v.push_back(e.reason);
    return v;
  }();
  return all;
}

}  // namespace kelvo::server
