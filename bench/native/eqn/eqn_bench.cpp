// eqn_bench OUT_DIR FILE.hml...   writes OUT_DIR/NNNN.tex (one equation each,
//                                 the preamble of Translate.h) and OUT_DIR/index.tsv,
//                                 then prints the speed ratio against a copy.
// eqn_bench --soup N OUT_DIR [SEED] writes N random scripts made of the language's
//                                 pieces (fixed seed) the same way, for the
//                                 "whatever the input, it compiles" check.
// eqn_bench --lines               translates each line of stdin (for looking).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "eqn/Translate.h"

namespace {

// Walks siblings in the loop and children by recursion, so the scripts come out in document order.
// A null node, such as the children of an empty element, ends the walk at once.
void CollectScripts(xmlNode* node, std::vector<std::string>& out) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "SCRIPT") == 0) {
      // The content is a fresh copy holding all text below the element, which is why the walk does
      // not descend into a SCRIPT. It has to be released with xmlFree once the string is built. An
      // element without content still adds an entry, an empty one.
      xmlChar* text = xmlNodeGetContent(n);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
      continue;
    }
    CollectScripts(n->children, out);
  }
}

// A line break would end the % comment and let the rest of the script run as TeX, and in the index
// it would split a row. Each break character becomes one space, so "a\r\nb" turns into "a", two
// spaces and "b".
std::string TexEscapeComment(const std::string& s) {
  std::string r;
  for (char c : s) r += (c == '\n' || c == '\r') ? ' ' : c;
  return r;
}

// Sets the equation twice, inline and displayed, so that one compilation tries it in both styles.
// Binary mode keeps the line ends as written.
void WriteTex(const std::string& path, const std::string& script, const std::string& tex) {
  std::ofstream f(path, std::ios::binary);
  f << "% " << TexEscapeComment(script) << "\n"
    << kelvo::eqn::kTexPreamble << "\\begin{document}\n"
    << "$" << tex << "$\n\n\\[" << tex << "\\]\n\\end{document}\n";
}

void WriteIndex(const std::string& out_dir, const std::vector<std::string>& scripts,
                const std::vector<std::string>& origin,
                const std::vector<kelvo::eqn::Translation>& results) {
  std::ofstream index(out_dir + "/index.tsv", std::ios::binary);
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::string warn;
    // Several warnings share one column, joined by "; "; without warnings the column stays empty
    // but its tab is still written.
    for (const auto& w : results[i].warnings) warn += (warn.empty() ? "" : "; ") + w.text;
    index << i + 1 << '\t' << origin[i] << '\t' << TexEscapeComment(scripts[i]) << '\t'
          << results[i].tex << '\t' << warn << '\n';
  }
}

// Turns a zero-based index into a one-based name: 0 gives 0001.tex, or r0001.tex with the prefix
// "r". Four digits are a minimum, so index 12344 gives 12345.tex. With the short prefixes used
// here, even the largest index fits the buffer.
std::string Name(const std::string& dir, const char* prefix, size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%04zu.tex", prefix, i + 1);
  return dir + "/" + name;
}

// Random scripts: keywords, brackets, scripts, text and broken pieces.
int Soup(size_t n, const std::string& out_dir, unsigned seed) {
  // Each brace is listed twice, which doubles its odds, and nothing keeps the braces balanced. The
  // list also holds unclosed quotes, keywords glued to letters or digits, TeX's own special
  // characters and a byte, \xFF, that no valid UTF-8 contains. Adding, removing or moving a piece
  // changes every script that a given seed produces.
  const std::vector<std::string> pieces = {"{",
                                           "}",
                                           "{",
                                           "}",
                                           "left",
                                           "right",
                                           "LEFT",
                                           "RIGHT",
                                           "(",
                                           ")",
                                           "|",
                                           "||",
                                           "[",
                                           "]",
                                           "<",
                                           ">",
                                           ".",
                                           "&",
                                           "#",
                                           "^",
                                           "_",
                                           "'",
                                           "over",
                                           "atop",
                                           "choose",
                                           "sqrt",
                                           "root",
                                           "of",
                                           "from",
                                           "to",
                                           "sum",
                                           "int",
                                           "odint",
                                           "lim",
                                           "Lim",
                                           "matrix",
                                           "cases",
                                           "pile",
                                           "eqalign",
                                           "bar",
                                           "vec",
                                           "hat",
                                           "arch",
                                           "dyad",
                                           "rm",
                                           "it",
                                           "bold",
                                           "x",
                                           "12",
                                           "0.5",
                                           "alpha",
                                           "Omega",
                                           "\"t",
                                           "\"",
                                           "~",
                                           "`",
                                           "le",
                                           "->",
                                           "<-",
                                           "<=>",
                                           "times",
                                           "bigg",
                                           "box",
                                           "binom",
                                           "lsub",
                                           "lsup",
                                           "not",
                                           "deg",
                                           "prime",
                                           "\\",
                                           "$",
                                           "%",
                                           "@",
                                           "?",
                                           "!",
                                           "*",
                                           "\xEC\x9D\x98",
                                           "\xE3\x88\x8E",
                                           "\xFF",
                                           "\xF0\x9F\x98\x80",
                                           "\xE2\x89\xA4",
                                           "\xC2\xB0",
                                           "barz",
                                           "rmA",
                                           "root3",
                                           "over20",
                                           "pmatrix",
                                           "dmatrix",
                                           "lpile",
                                           "rpile",
                                           "sub",
                                           "sup",
                                           "vert",
                                           "langle",
                                           "SIN",
                                           "sinx",
                                           "cdots",
                                           "inf",
                                           "union",
                                           "smallinter",
                                           "mod",
                                           "rel",
                                           "buildrel",
                                           "\"a{b}$\""};
  // The output of mt19937 is fixed by the standard, and the code takes plain remainders instead of
  // a library distribution, so a seed gives the same scripts everywhere.
  std::mt19937 rng(seed);
  std::vector<std::string> scripts;
  std::vector<kelvo::eqn::Translation> results;
  for (size_t k = 0; k < n; ++k) {
    std::string script;
    // Gives 1 to 30 pieces, so no script is empty.
    size_t len = 1 + rng() % 30;
    for (size_t i = 0; i < len; ++i) {
      script += pieces[rng() % pieces.size()];
      // A space follows about two pieces in three. Otherwise the next piece is glued on, so "x"
      // and "12" can become "x12", which tests where the translator splits words.
      if (rng() % 3) script += ' ';
    }
    scripts.push_back(script);
    results.push_back(kelvo::eqn::Translate(script));
    // The file is written right after its translation, so if the translator stops the program, the
    // files already written show how far it got.
    WriteTex(Name(out_dir, "r", k), script, results.back().tex);
  }
  // Random scripts have no source file, so the same word fills the origin column of every row.
  WriteIndex(out_dir, scripts, std::vector<std::string>(n, "random"), results);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Reads until the input ends and prints the TeX of each line, with its warnings indented below.
  // No files are written in this mode.
  if (argc == 2 && std::string(argv[1]) == "--lines") {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto t = kelvo::eqn::Translate(line);
      std::cout << t.tex << "\n";
      for (const auto& w : t.warnings) std::cout << "  ! " << w.text << "\n";
    }
    return 0;
  }
  // Tested before the general form, which would otherwise take "--soup" for the output folder.
  // Without a seed the fixed default applies, so plain runs can be compared with each other.
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--soup")
    return Soup(std::stoul(argv[2]), argv[3],
                argc == 5 ? static_cast<unsigned>(std::stoul(argv[4])) : 20261218u);
  if (argc < 3) {
    std::fprintf(stderr, "usage: eqn_bench OUT_DIR FILE.hml... | eqn_bench --lines\n");
    return 2;
  }
  std::string out_dir = argv[1];
  std::vector<std::string> scripts;
  std::vector<std::string> origin;
  for (int i = 2; i < argc; ++i) {
    // The parser may not fetch anything over the network and prints no messages of its own. One
    // malformed file ends the run with 1 before any output is written, because every file is read
    // before the first translation.
    xmlDoc* doc =
        xmlReadFile(argv[i], nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      std::fprintf(stderr, "eqn_bench: %s is not well-formed XML\n", argv[i]);
      return 1;
    }
    CollectScripts(xmlDocGetRootElement(doc), scripts);
    xmlFreeDoc(doc);
    // Fills only the entries added by this file. If the first file holds 3 scripts and the second
    // 2, origin grows to 3 entries with the first name, then to 5 with the second name in the last
    // two.
    origin.resize(scripts.size(), argv[i]);
  }

  // These results supply the files and the index, warnings included. The timed part below
  // translates again from the scripts and does not use them.
  std::vector<kelvo::eqn::Translation> results;
  results.reserve(scripts.size());
  for (const auto& s : scripts) results.push_back(kelvo::eqn::Translate(s));

  for (size_t i = 0; i < scripts.size(); ++i)
    WriteTex(Name(out_dir, "", i), scripts[i], results[i].tex);
  WriteIndex(out_dir, scripts, origin, results);

  // Speed: the translator over all scripts against copying the same scripts,
  // each repeated until a run is long enough to measure; best of five runs,
  // the two measured in turn so that both see the same machine load.
  using Clock = std::chrono::steady_clock;
  // Doubles the count until one run takes more than 0.05 s. A body of 1 ms is tried 1, 2, 4 and so
  // on up to 64 times, and 64 is returned because 32 ms was still too short. These trial runs also
  // warm the caches before anything is measured.
  auto reps_for = [&](auto&& body) {
    size_t reps = 1;
    for (;;) {
      auto t0 = Clock::now();
      for (size_t r = 0; r < reps; ++r) body();
      if (std::chrono::duration<double>(Clock::now() - t0).count() > 0.05) return reps;
      reps *= 2;
    }
  };
  // Returns the mean seconds of one call, so runs with different counts can be compared directly.
  auto once = [&](auto&& body, size_t reps) {
    auto t0 = Clock::now();
    for (size_t r = 0; r < reps; ++r) body();
    return std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(reps);
  };
  // Adds up the size of every result. The exit code depends on it, so the compiler cannot drop the
  // copies and translations as unused work.
  size_t sink = 0;
  auto copy_all = [&] {
    for (const auto& s : scripts) {
      std::string c(s);
      sink += c.size();
    }
  };
  auto translate_all = [&] {
    for (const auto& s : scripts) sink += kelvo::eqn::ToTex(s).size();
  };
  // Each body gets its own count, since copying is far shorter than translating and needs more
  // repeats to fill a run.
  size_t copy_reps = reps_for(copy_all), translate_reps = reps_for(translate_all);
  // Starting far above any real time lets the first round replace both values.
  double copy = 1e9, translate = 1e9;
  for (int round = 0; round < 5; ++round) {
    copy = std::min(copy, once(copy_all, copy_reps));
    translate = std::min(translate, once(translate_all, translate_reps));
  }
  // Counts script bytes going in, not TeX coming out, so the rate printed below is input speed:
  // 2,000,000 bytes in 0.02 s would be 100 MB/s.
  size_t bytes = 0;
  for (const auto& s : scripts) bytes += s.size();
  std::printf("equations: %zu (%zu bytes of script)\n", scripts.size(), bytes);
  std::printf("translate all: %.1f us, copy all: %.2f us: translator/copy = %.0fx (%.1f MB/s)\n",
              translate * 1e6, copy * 1e6, translate / copy, bytes / translate / 1e6);

  // One long equation (800,000 "error[", 4.8 MB) against the corpus rate:
  // near 1x when the translator stays linear in the length of a line.
  std::string line;
  for (int i = 0; i < 800000; ++i) line += "error[";
  double long_line = 1e9;
  // A single call per run is enough here, because one line of this size already takes long enough
  // to time.
  for (int round = 0; round < 3; ++round)
    long_line = std::min(long_line, once([&] { sink += kelvo::eqn::ToTex(line).size(); }, 1));
  // Dividing by the bytes makes the short scripts and the long line comparable. At 10 ns per byte
  // for the corpus and 12 ns for the line the figure is 1.2x, while a cost that grew with the
  // square of the length would push it up enormously.
  double per_byte_corpus = translate / static_cast<double>(bytes),
         per_byte_line = long_line / static_cast<double>(line.size());
  std::printf("one equation of %zu bytes: %.3f s, per byte against the corpus = %.1fx\n",
              line.size(), long_line, per_byte_line / per_byte_corpus);
  // Gives 3 only if all the copies and translations together produced no bytes.
  return sink == 0 ? 3 : 0;
}
