/*
 * Turns a warning kind and an optional detail into one finished message: the Korean sentence, then
 * the English one in parentheses. A constant table pairs each listed kind with its two sentences.
 * Building a warning finds the row, puts the detail into both sentences and joins them. The list
 * of kinds is read from the same table, so a new row appears there without a second list to
 * maintain.
 */
#include "eqn/Warnings.h"

namespace kelvo::eqn {
namespace {

// Both texts point at string literals, so a row owns nothing and the table can be constexpr. A
// "{}" in a text marks where the detail goes; give both languages the marker or neither, or the
// detail shows in only one half of the message.
struct Entry {
  WarningKind kind;
  const char* korean;
  const char* english;
};

// The Korean is for the layout artist who opens the document's equation:
// the words of the script stay as typed (left, right, bigg, \frac), the rest
// is plain Hangul and ASCII, which shows wherever Korean does, the Korean
// code page included.
constexpr Entry kCatalog[] = {
    {WarningKind::BraceNotClosed,
     "수식의 { 가 닫히지 않아 끝에서 닫았습니다. 원본 수식을 확인하세요.",
     "a { is not closed; closed at the end"},
    {WarningKind::BraceClosedAtRight,
     "수식의 { 가 닫히지 않아 right 앞에서 닫았습니다. 원본 수식을 확인하세요.",
     "a { is not closed; closed at \"right\""},
    {WarningKind::BraceNotClosedInCell,
     "행렬(matrix, cases, pile)의 한 칸에서 { 나 left 가 닫히지 않아 그 칸 끝에서 닫았습니다. "
     "원본 수식을 확인하세요.",
     "a { or \"left\" is not closed before & or #"},
    {WarningKind::StrayBrace, "수식에 짝이 없는 } 가 있어 지웠습니다. 원본 수식을 확인하세요.",
     "a } without { was dropped"},
    {WarningKind::RightWithoutLeft,
     "수식에 left 없이 right 만 있어 그 괄호를 보통 괄호로 넣었습니다. 괄호를 확인하세요.",
     "\"right\" without \"left\": its delimiter is kept as a symbol"},
    {WarningKind::LeftWithoutRight,
     "수식에 right 없이 left 만 있어 오른쪽 괄호 없이 닫았습니다. 괄호를 확인하세요.",
     "\"left\" without \"right\": closed with an empty delimiter"},
    {WarningKind::BiggWithoutBracket,
     "수식의 bigg 뒤에 괄호가 없어 bigg 없이 넣었습니다. 원본 수식을 확인하세요.",
     "\"bigg\" without a bracket after it was ignored"},
    {WarningKind::QuoteNotClosed,
     "수식의 따옴표(\")가 닫히지 않아 수식 끝까지 글자로 넣었습니다. 원본 수식을 확인하세요.",
     "a \" is not closed; the text runs to the end"},
    {WarningKind::ScriptsTooDeep,
     "위첨자나 아래첨자가 너무 여러 겹이라 일부를 옆에 나란히 놓았습니다. 수식 모양을 확인하세요.",
     "scripts nested too deep were set side by side"},
    {WarningKind::FractionsTooDeep,
     "분수가 너무 여러 겹이라 일부를 a/b 꼴로 썼습니다. 수식 모양을 확인하세요.",
     "fractions nested too deep were written with /"},
    {WarningKind::ConstructsTooDeep,
     "수식이 너무 여러 겹이라 안쪽 부분을 글자 그대로 썼습니다. 수식 모양을 확인하세요.",
     "constructs nested too deep were flattened"},
    {WarningKind::NotUtf8, "수식에 깨진 글자가 있어 ? 로 바꾸었습니다. 원본 수식을 확인하세요.",
     "bytes that are not UTF-8 were replaced by ?"},
    {WarningKind::PrivateUseBracket,
     "left 나 right 뒤의 사용자 정의 문자({})를 | 로 읽었습니다. 괄호 모양을 확인하세요.",
     "private-use character {} after left/right was read as |; check the bracket"},
    {WarningKind::PrivateUseCharacter,
     "수식의 사용자 정의 문자({})는 모양을 알 수 없어 문자 번호로 적었습니다. 원본 수식을 "
     "확인하세요.",
     "character {} is private-use, with no known glyph; written as its code, check the equation"},
    {WarningKind::CharacterNotSet,
     "수식의 문자({})는 글꼴에 없어 문자 번호로 적었습니다. 원본 수식을 확인하세요.",
     "character {} cannot be set; written as its code, check the equation"},
    {WarningKind::TexCommands,
     "수식에 LaTeX 명령({})이 직접 입력되어 있어 그 명령대로 읽었습니다. 뜻대로 나오는지 "
     "확인하세요.",
     "LaTeX typed into the script ({}) was read as those commands; check the equation"},
    {WarningKind::ControlCharacters,
     "수식에 보이지 않는 제어 문자({})가 있어 빈칸으로 읽었습니다. 수식을 만든 프로그램에서 "
     "글자가 빠졌을 수 있으니 원본 수식을 확인하세요.",
     "control characters ({}) in the script were read as blanks; something may be missing"},
    {WarningKind::CommandWithoutBackslash,
     "수식에 역슬래시가 빠진 LaTeX 명령으로 보이는 말({})이 있어 글자 그대로 읽었습니다. "
     "원본 수식을 확인하세요.",
     "words that look like LaTeX commands without their backslash ({}) were read as letters"},
    {WarningKind::ToInLimit,
     "lim 아래첨자의 to 를 위 끝 값으로 읽었습니다. 화살표(->)를 뜻했다면 원본 수식을 "
     "확인하세요.",
     "\"to\" inside the subscript of lim was read as an upper limit; an arrow (->) may be meant"},
    {WarningKind::MoreOnEquation,
     "이 수식에는 경고가 너무 많아 {}개는 적지 않았습니다. 원본 수식을 확인하세요.",
     "{} more warnings on this equation were not listed; check the equation"},
    {WarningKind::MoreInDocument,
     "이 문서에는 수식 경고가 너무 많아 {}개는 적지 않았습니다. 이 수식부터 뒤의 수식을 "
     "확인하세요.",
     "{} more warnings on the document's equations were not listed; check the equations from "
     "this one on"},
};

// Linear search where the first match wins: a second row for the same kind would never be picked
// here, yet it would appear twice in AllWarningKinds.
const Entry& EntryOf(WarningKind kind) {
  for (const auto& e : kCatalog)
    if (e.kind == kind) return e;
  // A kind without a row gets the first row, so the reference is valid for every value. The
  // Warning built from it still carries the kind the caller passed.
  return kCatalog[0];
}

}  // namespace

// One pass, so that a detail holding "{}" is not filled in again.
std::string FillDetail(std::string_view text, std::string_view detail) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // compare shortens the range at the end of the text, so the last character is tested against
    // "{}" without reading past it. A lone brace, as in "a { is not closed", fails the test and is
    // copied as it stands.
    if (text.compare(i, 2, "{}") == 0) {
      out += detail;
      // Steps onto the closing brace; the loop's own increment then passes it. "script ({}) was"
      // with the detail \frac becomes "script (\frac) was".
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

Warning MakeWarning(WarningKind kind, std::string_view detail) {
  const Entry& e = EntryOf(kind);
  Warning w;
  w.kind = kind;
  // Kept even when the row has no "{}" and the message therefore does not show it.
  w.detail = detail;
  // Filled before text, which reuses the finished English. With MoreOnEquation and the detail 3 it
  // starts "3 more warnings on this equation".
  w.english = FillDetail(e.english, detail);
  w.text = FillDetail(e.korean, detail) + " (" + w.english + ")";
  return w;
}

// The list is built on the first call, in table order, and the reference stays good until the
// program exits.
const std::vector<WarningKind>& AllWarningKinds() {
  static const std::vector<WarningKind> all = [] {
    std::vector<WarningKind> v;
    for (const auto& e : kCatalog) v.push_back(e.kind);
    return v;
  }();
  return all;
}

}  // namespace kelvo::eqn
