// eqn_bench OUT_DIR FILE.hml...   writes OUT_DIR/NNNN.tex (one equation each,
//                                 the preamble of Translate.h) and OUT_DIR/index.tsv,
//                                 then prints the speed ratio against a copy.
// eqn_bench --lines               translates each line of stdin (for looking).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "eqn/Translate.h"

namespace {

void CollectScripts(xmlNode* node, std::vector<std::string>& out) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "SCRIPT") == 0) {
      xmlChar* text = xmlNodeGetContent(n);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
      continue;
    }
    CollectScripts(n->children, out);
  }
}

std::string TexEscapeComment(const std::string& s) {
  std::string r;
  for (char c : s) r += (c == '\n' || c == '\r') ? ' ' : c;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--lines") {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto t = kelvo::eqn::Translate(line);
      std::cout << t.tex << "\n";
      for (const auto& w : t.warnings) std::cout << "  ! " << w << "\n";
    }
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: eqn_bench OUT_DIR FILE.hml... | eqn_bench --lines\n");
    return 2;
  }
  std::string out_dir = argv[1];
  std::vector<std::string> scripts;
  std::vector<std::string> origin;
  for (int i = 2; i < argc; ++i) {
    xmlDoc* doc = xmlReadFile(argv[i], nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      std::fprintf(stderr, "eqn_bench: %s is not well-formed XML\n", argv[i]);
      return 1;
    }
    size_t before = scripts.size();
    CollectScripts(xmlDocGetRootElement(doc), scripts);
    xmlFreeDoc(doc);
    origin.resize(scripts.size(), argv[i]);
    (void)before;
  }

  std::vector<kelvo::eqn::Translation> results;
  results.reserve(scripts.size());
  for (const auto& s : scripts) results.push_back(kelvo::eqn::Translate(s));

  for (size_t i = 0; i < scripts.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04zu.tex", i + 1);
    std::ofstream f(out_dir + "/" + name, std::ios::binary);
    f << "% " << TexEscapeComment(scripts[i]) << "\n"
      << kelvo::eqn::kTexPreamble << "\\begin{document}\n"
      << "$" << results[i].tex << "$\n\n\\[" << results[i].tex << "\\]\n\\end{document}\n";
  }
  std::ofstream index(out_dir + "/index.tsv", std::ios::binary);
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::string warn;
    for (const auto& w : results[i].warnings) warn += (warn.empty() ? "" : "; ") + w;
    index << i + 1 << '\t' << origin[i] << '\t' << TexEscapeComment(scripts[i]) << '\t'
          << results[i].tex << '\t' << warn << '\n';
  }

  // Speed: the translator over all scripts against copying the same scripts,
  // each repeated until the run is long enough to measure.
  using Clock = std::chrono::steady_clock;
  auto time_it = [&](auto&& body) {
    size_t reps = 1;
    for (;;) {
      auto t0 = Clock::now();
      for (size_t r = 0; r < reps; ++r) body();
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (s > 0.2) return s / static_cast<double>(reps);
      reps *= 2;
    }
  };
  size_t sink = 0;
  double copy = time_it([&] {
    for (const auto& s : scripts) {
      std::string c(s);
      sink += c.size();
    }
  });
  double translate = time_it([&] {
    for (const auto& s : scripts) sink += kelvo::eqn::ToTex(s).size();
  });
  size_t bytes = 0;
  for (const auto& s : scripts) bytes += s.size();
  std::printf("equations: %zu (%zu bytes of script)\n", scripts.size(), bytes);
  std::printf("translate all: %.1f us, copy all: %.2f us: translator/copy = %.0fx (%.1f MB/s)\n",
              translate * 1e6, copy * 1e6, translate / copy, bytes / translate / 1e6);
  return sink == 0 ? 3 : 0;
}
