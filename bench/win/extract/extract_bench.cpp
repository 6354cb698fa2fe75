// ExtractEquations and SplitStatusLine on a large generated answer, against
// copying the same text into a PMString once, in the same run.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "conversion/AnswerParsing.h"
#include "runtime/Events.h"

namespace {

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

size_t Utf8Size(const std::wstring& s) {
  size_t n = 0;
  for (wchar_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
  return n;
}

// An answer as the server sends it: a status line, then paragraphs of Hangul
// and Latin text ended by CR, with inline equations and now and then a
// stray "$".
PMString MakeAnswer(size_t minUtf8Bytes, int minEquations, int& equations) {
  const std::wstring sentences[] = {
      L"\uB2E4\uC74C \uC2DD\uC744 \uAC04\uB2E8\uD788 \uD558\uC2DC\uC624. ",
      L"\uD568\uC218 f(x)\uC758 \uCD5C\uB313\uAC12\uC744 \uAD6C\uD558\uC5EC\uB77C. ",
      L"Let the sequence be given by ",
      L"\uC77C\uCC28\uD568\uC218\uC758 \uADF8\uB798\uD504\uAC00 \uB450 \uC810\uC744 \uC9C0\uB0A0 "
      L"\uB54C, ",
  };
  const std::wstring bodies[] = {
      L"x^{2}+2x+1=0",
      L"\\frac{a+b}{2} \\geq \\sqrt{ab}",
      L"\\int_{0}^{1} f(t)\\,dt",
      L"y=\\left( \\uD55C\\uAE00 \\right)",
      L"\\sum_{k=1}^{n} k^{2}",
  };
  std::wstring text = L"KV2026/1234567/ab//20261218\r\n";
  size_t utf8 = Utf8Size(text);
  equations = 0;
  for (int k = 0; utf8 < minUtf8Bytes || equations < minEquations; ++k) {
    std::wstring piece = sentences[k % 4] + sentences[(k + 1) % 4] + sentences[(k + 2) % 4];
    piece += L"$1" + bodies[k % 5] + L"$1 ";
    ++equations;
    if (k % 3 == 0) piece += sentences[(k + 3) % 4];
    if (k % 17 == 0) piece += L"5$ or so ";
    if (k % 7 == 6) piece += L"\r";
    text += piece;
    utf8 += Utf8Size(piece);
  }
  PMString answer(text);
  answer.SetTranslatable(kFalse);
  return answer;
}

// Seconds for SplitStatusLine + ExtractEquations on answer; the result's
// sizes are handed back for checking. The events the bars record are
// dropped so that runs do not pile them up.
double TimeParsing(const PMString& answer, size_t* tableSize, size_t* fieldCount) {
  StatusFields fields;
  PMString output;
  EquationTable table;
  double t0 = Now();
  SplitStatusLine(answer, fields, L'/');
  ExtractEquations(answer, output, table, L'$');
  double seconds = Now() - t0;
  if (tableSize) *tableSize = table.size();
  if (fieldCount) *fieldCount = fields.size();
  host::EventRecord::Instance().Clear();
  return seconds;
}

}  // namespace

int main() {
  int equations = 0;
  PMString answer = MakeAnswer(10u << 20, 50000, equations);
  std::printf("answer: %.1f MB as UTF-8, %d UTF-16 units, %d equations\n",
              static_cast<double>(Utf8Size(answer.GetWString())) / (1 << 20), answer.CharCount(),
              equations);

  const int kRuns = 11;
  std::vector<double> copy, extract;
  for (int run = 0; run < kRuns; ++run) {
    {
      double t0 = Now();
      PMString copied;
      copied.Append(answer);
      double t1 = Now();
      copy.push_back(t1 - t0);
      if (copied.CharCount() != answer.CharCount()) return 1;
    }
    size_t tableSize = 0, fieldCount = 0;
    extract.push_back(TimeParsing(answer, &tableSize, &fieldCount));
    if (static_cast<int>(tableSize) != equations || fieldCount != 5) {
      std::printf("wrong result: %u equations, %u fields\n", unsigned(tableSize),
                  unsigned(fieldCount));
      return 1;
    }
  }
  // The same text with every "$" turned into "#": the per-character path
  // alone, without equations.
  std::wstring plain = answer.GetWString();
  for (auto& ch : plain)
    if (ch == L'$') ch = L'#';
  PMString plainAnswer(plain);
  std::vector<double> scan;
  for (int run = 0; run < kRuns; ++run) scan.push_back(TimeParsing(plainAnswer, nullptr, nullptr));
  // Each run's ratio against the copy just before it: steadier than the
  // ratio of the medians on a busy machine.
  std::vector<double> ratios;
  for (int run = 0; run < kRuns; ++run) ratios.push_back(extract[run] / copy[run]);
  std::sort(ratios.begin(), ratios.end());
  std::sort(copy.begin(), copy.end());
  std::sort(extract.begin(), extract.end());
  std::sort(scan.begin(), scan.end());
  double c = copy[kRuns / 2], e = extract[kRuns / 2], s = scan[kRuns / 2];
  std::printf("copy into a PMString:               %8.2f ms (median of %d)\n", c * 1e3, kRuns);
  std::printf("SplitStatusLine + ExtractEquations: %8.2f ms (median of %d)\n", e * 1e3, kRuns);
  std::printf("  the same text without equations:  %8.2f ms, ratio %.2fx\n", s * 1e3, s / c);
  std::printf("  per equation:                     %8.2f us\n", (e - s) * 1e6 / equations);
  std::printf("ratio: %.2fx (aim: within 3x); run by run: %.2fx to %.2fx, median %.2fx\n", e / c,
              ratios.front(), ratios.back(), ratios[kRuns / 2]);
  return 0;
}
