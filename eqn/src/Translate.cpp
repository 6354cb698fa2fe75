// Parser and TeX writer over the tokens of Lexer.h.
//
// The parser follows the script language's own grouping: a line of items,
// where ^ _ from to attach to the item before, over/atop/choose take the item
// before and the one after, and prefix keywords (sqrt, bar, left, matrix, ...)
// take the items after. It repairs what real scripts get wrong instead of
// failing: a brace left open is closed where the enclosing construct ends, a
// "right" without "left" leaves its delimiter as a symbol, a "left" without
// "right" gets "\right.".
#include "eqn/Translate.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>

#include "Keywords.h"
#include "Lexer.h"
#include "Symbols.h"
#include "text/Utf8.h"

namespace kelvo::eqn {

using text::AppendUtf8;
using text::DecodeUtf8;

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends TeX, keeping a control word apart from letters that follow it.
// No command written here has a name longer than kLongestCommand, so the
// look back stops there (a long run of letters is no control word).
constexpr size_t kLongestCommand = 32;
void Cat(std::string& out, std::string_view piece) {
  if (!out.empty() && !piece.empty() && IsLetter(piece[0])) {
    size_t j = out.size();
    size_t stop = out.size() > kLongestCommand + 1 ? out.size() - kLongestCommand - 1 : 0;
    while (j > stop && IsLetter(out[j - 1])) --j;
    if (j < out.size() && j > 0 && out[j - 1] == '\\') {
      size_t slashes = 0;
      for (size_t k = j; k > 0 && out[k - 1] == '\\'; --k) ++slashes;
      if (slashes % 2 == 1) out += ' ';
    }
  }
  out += piece;
}

std::string Hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// Text-mode TeX for an ASCII character.
void AppendTextChar(std::string& out, char c) {
  switch (c) {
    case '\\':
      out += "\\textbackslash{}";
      break;
    case '{':
      out += "\\{";
      break;
    case '}':
      out += "\\}";
      break;
    case '$':
      out += "\\textdollar{}";
      break;
    case '&':
      out += "\\&";
      break;
    case '#':
      out += "\\#";
      break;
    case '%':
      out += "\\%";
      break;
    case '_':
      out += "\\_";
      break;
    case '^':
      out += "\\textasciicircum{}";
      break;
    case '~':
      out += "\\textasciitilde{}";
      break;
    case '<':
      out += "\\textless{}";
      break;
    case '>':
      out += "\\textgreater{}";
      break;
    case '|':
      out += "\\textbar{}";
      break;
    default:
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
        out += c;
      else
        out += ' ';
  }
}

constexpr char32_t kBadByte = 0xFFFFFFFF;  // stands for bytes that are no UTF-8
constexpr char32_t kDegreeSign = 0x00B0;
constexpr char32_t kPrimeSign = 0x2032;
constexpr char32_t kDoublePrime = 0x2033;
constexpr char32_t kTriplePrime = 0x2034;

bool IsPrivateUse(char32_t cp) {
  return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0x10FFFD);
}

struct Font {
  bool roman = false;
  bool bold = false;
};

// One item of a line: a base with its scripts.
struct Item {
  std::string tex;
  bool group = false;   // tex is the inside of a { } group
  bool single = false;  // one symbol: the narrow accents fit it
  bool space = false;   // ~ or `
  bool op = false;      // relation or binary operator
  bool limits = false;  // scripts go above and below (\limits)
  bool mathop = false;  // an operator (sum, int, sin): scripts go on it unbraced
  struct Scripts {
    std::string sub, sup, lsub, lsup;
  };
  std::unique_ptr<Scripts> scripts;  // apart, so that items move cheaply
  bool has_sub = false, has_sup = false, has_lsub = false, has_lsup = false;
  int primes = 0;
  int chain = 0;  // how many fractions or script levels are nested in tex

  bool Scripted() const { return has_sub || has_sup || has_lsub || has_lsup || primes > 0; }
  Scripts& Slots() {
    if (!scripts) scripts = std::make_unique<Scripts>();
    return *scripts;
  }
};

// Letters and digits take a script on their last character the same as on
// the whole, so they need no braces.
bool IsPlainRun(std::string_view s) {
  for (char c : s)
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

// The group that opens at s[open] closes at the very end of s.
bool GroupFillsRest(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t k = open; k < s.size(); ++k) {
    if (s[k] == '\\') {
      ++k;
      continue;
    }
    if (s[k] == '{') ++depth;
    if (s[k] == '}' && --depth == 0) return k + 1 == s.size();
  }
  return false;
}

// A whole {...} group.
bool IsBraced(std::string_view s) { return s.size() >= 2 && s[0] == '{' && GroupFillsRest(s, 0); }

// \alpha, or \overline{...} with one argument: one atom already.
bool IsControlWord(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\') return false;
  size_t i = 1;
  while (i < s.size() && IsLetter(s[i])) ++i;
  if (i == 1) return false;
  if (i == s.size()) return true;
  return s[i] == '{' && GroupFillsRest(s, i);
}

// Braces for a base that takes scripts. TeX unpacks a group that holds only
// an accent, so {\bar{z}^{1}}^{2} would be a double superscript: an empty
// group after a script keeps the group whole.
std::string Wrap(const std::string& base) {
  bool scripted = base.find_first_of("^_'") != std::string::npos;
  return "{" + base + (scripted ? "{}}" : "}");
}

// Appends the item's TeX to out.
void RenderInto(std::string& out, const Item& it) {
  if (!it.Scripted()) {
    Cat(out, it.tex);
    return;
  }
  auto script = [&out](char mark, const std::string& body) {
    out += mark;
    out += '{';
    out += body;
    out += '}';
  };
  if (it.has_lsub || it.has_lsup) {
    Cat(out, "{}");
    if (it.has_lsub) script('_', it.scripts->lsub);
    if (it.has_lsup) script('^', it.scripts->lsup);
  }
  const std::string& base = it.tex;
  if (it.mathop)
    Cat(out, base);
  else if (base.empty())
    out += "{}";
  else if (base.size() > 1 && !IsControlWord(base) && !IsPlainRun(base) && !IsBraced(base))
    Cat(out, Wrap(base));
  else
    Cat(out, base);
  if (it.limits && (it.has_sub || it.has_sup)) Cat(out, "\\limits");
  out.append(static_cast<size_t>(it.primes), '\'');
  // A prime takes in a superscript only right after it: x'^{2}_{1}, not x'_{1}^{2}.
  if (it.primes > 0 && it.has_sup) script('^', it.scripts->sup);
  if (it.has_sub) script('_', it.scripts->sub);
  if (it.has_sup && it.primes == 0) script('^', it.scripts->sup);
}

std::string Render(const Item& it) {
  std::string out;
  RenderInto(out, it);
  return out;
}

// The TeX of an item used as an argument: a bare group gives its inside.
std::string Arg(const Item& it) {
  if (it.group && !it.Scripted()) return it.tex;
  return Render(it);
}

std::string Join(const std::vector<Item>& items) {
  std::string out;
  for (const Item& it : items) RenderInto(out, it);
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

struct Block {
  Rows rows;
  bool single = false;
};

size_t Columns(const Rows& rows) {
  size_t n = 1;
  for (const auto& r : rows) n = std::max(n, r.size());
  return n;
}

// Rows joined with \\ and cells with &; a row must not start with [ or *,
// which \\ (or \begin{aligned} for the first row) would take for an argument.
std::string Body(const Rows& rows) {
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += " \\\\ ";
    std::string row;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      if (c > 0) row += " & ";
      row += rows[r][c];
    }
    if (!row.empty() && (row[0] == '[' || row[0] == '*')) out += "{}";
    out += row;
  }
  return out;
}

std::string Env(const std::string& name, const std::string& body) {
  return "\\begin{" + name + "}" + body + "\\end{" + name + "}";
}

std::string ArrayEnv(const std::string& cols, const Rows& rows) {
  return "\\begin{array}{" + cols + "}" + Body(rows) + "\\end{array}";
}

// A line with # or & but no environment of its own.
std::string RenderBlock(const Block& b) {
  if (b.rows.size() == 1 && b.rows[0].size() == 1) return b.rows[0][0];
  return Env(Columns(b.rows) > 1 ? "aligned" : "gathered", Body(b.rows));
}

std::string RenderMatrix(const std::string& kind, Rows rows) {
  size_t cols = Columns(rows);
  if (kind == "c" || kind == "l" || kind == "r")
    return ArrayEnv("@{}" + std::string(cols, kind[0]) + "@{}", rows);
  if (kind == "aligned") return Env("aligned", Body(rows));
  if (kind == "cases") {
    // Two columns at most: the rest joins the condition.
    for (auto& r : rows) {
      while (r.size() > 2) {
        r[1] += "\\quad " + r[2];
        r.erase(r.begin() + 2);
      }
    }
    return Env("cases", Body(rows));
  }
  if (cols <= 10) return Env(kind, Body(rows));  // amsmath's matrix column limit
  std::string array = ArrayEnv(std::string(cols, 'c'), rows);
  if (kind == "pmatrix") return "\\left(" + array + "\\right)";
  if (kind == "bmatrix") return "\\left[" + array + "\\right]";
  if (kind == "vmatrix") return "\\left|" + array + "\\right|";
  return array;
}

std::string LettersTex(std::string_view letters, const Font& f) {
  std::string l(letters);
  if (f.roman && f.bold) return "\\mathbf{" + l + "}";
  if (f.roman) return "\\mathrm{" + l + "}";
  if (f.bold) return "\\boldsymbol{" + l + "}";
  return l;
}

enum class Frame { Top, Group, LeftRight, Matrix };

// Items a line holds before the finished ones are written out.
constexpr size_t kSpillAt = 64;

// How deep constructs may nest before the input is flattened. TeX stops at
// 255 grouping levels; no real equation comes near these.
struct Limits {
  int depth = 40;  // nested constructs: groups, brackets, roots, ...
  int chain = 30;  // a over b over c ..., x^2^3^4 ...
};

class Parser {
 public:
  Parser(const std::vector<Token>& toks, Limits limits, std::vector<Warning>& warnings)
      : toks_(toks), limits_(limits), warnings_(warnings) {}

  std::string Run() { return RenderBlock(ParseList(Frame::Top, Font{})); }
  // Warnings made past the list's bound.
  int Omitted() const { return omitted_; }

 private:
  const Token& Peek() const { return toks_[pos_]; }
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  static bool IsKw(const Token& t, KwKind k) { return t.type == Tok::Keyword && t.kw->kind == k; }

  // Each warning once per equation, however often the repair was made; past
  // the list's bound it is only counted.
  void Warn(WarningKind kind, std::string_view detail = {}) {
    std::string key(1, static_cast<char>(kind));
    key += detail;
    if (!seen_.insert(std::move(key)).second) return;
    if (warnings_.size() < kMaxWarnings)
      warnings_.push_back(MakeWarning(kind, detail));
    else
      ++omitted_;
  }

  bool Enclosing(Frame f) const {
    for (size_t i = 0; i + 1 < frames_.size(); ++i)
      if (frames_[i] == f) return true;
    return false;
  }
  bool EnclosingBrace() const { return Enclosing(Frame::Group) || Enclosing(Frame::Matrix); }

  // Tokens that end an operand: they belong to the line around it.
  static bool EndsOperand(const Token& t) {
    switch (t.type) {
      case Tok::End:
      case Tok::RBrace:
      case Tok::Align:
      case Tok::Break:
      case Tok::Caret:
      case Tok::Under:
      case Tok::Prime:
        return true;
      case Tok::Keyword:
        switch (t.kw->kind) {
          case KwKind::Right:
          case KwKind::Over:
          case KwKind::Atop:
          case KwKind::Choose:
          case KwKind::Sup:
          case KwKind::Sub:
          case KwKind::LSup:
          case KwKind::LSub:
          case KwKind::From:
          case KwKind::To:
          case KwKind::Of:
          case KwKind::Prime:
          case KwKind::Degree:
            return true;
          default:
            return false;
        }
      default:
        return false;
    }
  }

  Block ParseList(Frame frame, Font font) {
    frames_.push_back(frame);
    Block b;
    b.rows.emplace_back(1);
    std::vector<Item> items;
    items.reserve(8);
    bool single = true;
    size_t solid = 0;  // solid items of the current cell
    size_t spill_at = kSpillAt;
    // Items before the last solid one take no more scripts or fractions:
    // they go into the cell as they come, so a long line stays linear.
    auto spill = [&](size_t n) {
      std::string& cell = b.rows.back().back();
      for (size_t i = 0; i < n; ++i) {
        const Item& it = items[i];
        if (!it.space) {
          ++solid;
          if (!it.single || it.Scripted()) single = false;
        }
        RenderInto(cell, it);
      }
      items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto flush = [&] {
      spill(items.size());
      if (solid != 1) single = false;
      solid = 0;
    };
    for (;;) {
      const Token& t = Peek();
      if (t.type == Tok::End) {
        if (frame == Frame::Group || frame == Frame::Matrix) Warn(WarningKind::BraceNotClosed);
        break;
      }
      if (t.type == Tok::RBrace) {
        if (frame == Frame::Group || frame == Frame::Matrix) {
          Next();
          break;
        }
        if (frame == Frame::LeftRight && EnclosingBrace()) break;
        Next();
        Warn(WarningKind::StrayBrace);
        continue;
      }
      if (IsKw(t, KwKind::Right)) {
        if (frame == Frame::LeftRight) break;
        if (Enclosing(Frame::LeftRight)) {
          Warn(WarningKind::BraceClosedAtRight);
          break;
        }
        Next();
        Warn(WarningKind::RightWithoutLeft);
        std::string d = ReadDelim();
        if (d != ".") {
          Item it;
          it.tex = d;
          it.single = true;
          items.push_back(std::move(it));
        }
        continue;
      }
      if (t.type == Tok::Align || t.type == Tok::Break) {
        if (frame != Frame::Matrix && Enclosing(Frame::Matrix)) {
          Warn(WarningKind::BraceNotClosedInCell);
          break;
        }
        bool align = t.type == Tok::Align;
        Next();
        flush();
        if (align)
          b.rows.back().emplace_back();
        else
          b.rows.emplace_back(1);
        single = false;
        continue;
      }
      ParseItem(items, font);
      if (items.size() >= spill_at) {
        const Item* last = LastSolid(items);
        spill(last ? static_cast<size_t>(last - items.data()) : items.size());
        // Blanks after the last solid item stay: look again only when they have doubled.
        spill_at = std::max(kSpillAt, 2 * items.size());
      }
    }
    flush();
    frames_.pop_back();
    b.single = single && b.rows.size() == 1 && b.rows[0].size() == 1;
    return b;
  }

  void ParseItem(std::vector<Item>& items, Font& font) {
    const Token& t = Peek();
    switch (t.type) {
      case Tok::Caret:
        Next();
        AttachScript(items, KwKind::Sup, font);
        return;
      case Tok::Under:
        Next();
        AttachScript(items, KwKind::Sub, font);
        return;
      case Tok::Prime:
        Next();
        AddPrime(items);
        return;
      case Tok::Space: {
        Item it;
        it.tex = t.text == "~" ? "~" : "\\:";
        it.space = true;
        Next();
        items.push_back(std::move(it));
        return;
      }
      case Tok::Char:
        if (t.cp == kDegreeSign) {
          Next();
          AddDegree(items);
          return;
        }
        if (t.cp >= kPrimeSign && t.cp <= kTriplePrime) {
          Next();
          for (char32_t p = kPrimeSign; p <= t.cp; ++p) AddPrime(items);
          return;
        }
        {
          char c;
          bool sup = false;
          if (ScriptCharacter(t.cp, &c, &sup)) {
            AddScriptCharacters(items, sup);
            return;
          }
        }
        break;
      case Tok::Keyword:
        switch (t.kw->kind) {
          case KwKind::Sup:
          case KwKind::Sub:
          case KwKind::LSup:
          case KwKind::LSub:
          case KwKind::From:
          case KwKind::To: {
            KwKind k = t.kw->kind;
            Next();
            AttachScript(items, k, font);
            return;
          }
          case KwKind::Over:
          case KwKind::Atop:
          case KwKind::Choose: {
            KwKind k = t.kw->kind;
            Next();
            Fraction(items, k, font);
            return;
          }
          case KwKind::FontRoman:
            Next();
            font.roman = true;
            return;
          case KwKind::FontItalic:
            Next();
            font.roman = false;
            return;
          case KwKind::FontBold:
            Next();
            font.bold = true;
            return;
          case KwKind::Prime:
            Next();
            AddPrime(items);
            return;
          case KwKind::Degree:
            Next();
            AddDegree(items);
            return;
          default:
            break;
        }
        break;
      default:
        break;
    }
    items.push_back(ParseAtom(font));
    // "p -> sim q", "sim p": a negation, not a relation.
    Item& it = items.back();
    if (it.op && it.tex == "\\sim" && StartsOperand(items, items.size() - 1)) {
      it.tex = "{\\sim}";
      it.op = false;
    }
  }

  // Nothing stands before items[end] but an operator or an opening bracket.
  static bool StartsOperand(const std::vector<Item>& items, size_t end) {
    const Item* last = nullptr;
    for (size_t i = end; i > 0 && !last; --i)
      if (!items[i - 1].space) last = &items[i - 1];
    return !last || (last->op && !last->Scripted()) || last->tex == "(" || last->tex == "[" ||
           last->tex == "\\{";
  }

  static bool OpensOperand(const Item& it) {
    return (it.op && !it.Scripted()) || it.tex == "," || it.tex == "(" || it.tex == "[" ||
           it.tex == "\\{" || it.tex.rfind("\\left", 0) == 0;
  }

  static Item* LastSolid(std::vector<Item>& items) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (!it->space) return &*it;
    return nullptr;
  }

  // An empty base at the end of the line, for a script with nothing before it.
  static Item* NewBase(std::vector<Item>& items) {
    items.emplace_back();
    return &items.back();
  }

  // A filled script slot makes the item the base of a new one: x^2^3 is
  // {x^{2}{}}^{3}. Past the chain limit the script goes on an empty base
  // after it instead. Returns the item that takes the script.
  Item* Rebase(std::vector<Item>& items, Item* target) {
    if (target->chain >= limits_.chain) {
      Warn(WarningKind::ScriptsTooDeep);
      return NewBase(items);
    }
    Item outer;
    outer.tex = Wrap(Render(*target));
    outer.chain = target->chain + 1;
    *target = std::move(outer);
    return target;
  }

  static bool IsNumber(const Item& it) {
    return !it.tex.empty() && !it.Scripted() &&
           it.tex.find_first_not_of("0123456789") == std::string::npos;
  }

  void AttachScript(std::vector<Item>& items, KwKind kind, const Font& font) {
    Item operand = ParseOperand(font, false);
    Item* target = LastSolid(items);
    // "^3 sqrt x": a superscript with no base before a root is its index, and
    // so is a number glued to the root after it, whatever stands before ("2^3sqrt x").
    if (kind == KwKind::Sup && IsKw(Peek(), KwKind::Sqrt) &&
        (!target || target->op || (Peek().glued && IsNumber(operand)))) {
      Next();
      Item radicand = ParseOperand(font, false);
      Item root;
      root.tex = "\\sqrt[" + RootIndex(Arg(operand)) + "]{" + Arg(radicand) + "}";
      items.push_back(std::move(root));
      return;
    }
    // "= _{n} C _{k}": after an operator, a relation, a comma or an opening
    // bracket a script belongs to what follows, as at the line's start.
    if (!target || OpensOperand(*target)) target = NewBase(items);
    std::string arg = Arg(operand);
    bool sup = kind == KwKind::Sup || kind == KwKind::To;
    bool sub = kind == KwKind::Sub || kind == KwKind::From;
    if (sup) {
      if (target->has_sup) target = Rebase(items, target);
      target->has_sup = true;
      target->Slots().sup = arg;
    } else if (sub) {
      if (target->has_sub) target = Rebase(items, target);
      target->has_sub = true;
      target->Slots().sub = arg;
    } else if (kind == KwKind::LSup) {
      if (target->has_lsup) target = Rebase(items, target);
      target->has_lsup = true;
      target->Slots().lsup = arg;
    } else {
      if (target->has_lsub) target = Rebase(items, target);
      target->has_lsub = true;
      target->Slots().lsub = arg;
    }
  }

  // "x²³", "a₁": a run of superscript or subscript characters is one script.
  void AddScriptCharacters(std::vector<Item>& items, bool sup) {
    std::string body;
    for (bool first = true;; first = false) {
      const Token& t = Peek();
      char c;
      bool up = false;
      if (t.type != Tok::Char || (!first && !t.glued) || !ScriptCharacter(t.cp, &c, &up) ||
          up != sup)
        break;
      Next();
      body += c;
    }
    Item* target = LastSolid(items);
    if (!target || OpensOperand(*target)) target = NewBase(items);
    if (sup ? target->has_sup : target->has_sub) target = Rebase(items, target);
    (sup ? target->has_sup : target->has_sub) = true;
    (sup ? target->Slots().sup : target->Slots().sub) = body;
  }

  void AddPrime(std::vector<Item>& items) {
    Item* target = LastSolid(items);
    if (!target) target = NewBase(items);
    if (target->has_sup) target = Rebase(items, target);
    ++target->primes;
  }

  void AddDegree(std::vector<Item>& items) {
    Item* target = LastSolid(items);
    if (!target) target = NewBase(items);
    if (target->has_sup) target = Rebase(items, target);
    target->has_sup = true;
    target->Slots().sup = "\\circ";
  }

  void Fraction(std::vector<Item>& items, KwKind kind, const Font& font) {
    Item num;
    num.group = true;
    if (!items.empty() && !items.back().space) {
      num = std::move(items.back());
      items.pop_back();
    }
    Item den = ParseOperand(font, true);
    if (std::max(num.chain, den.chain) >= limits_.chain) {
      Warn(WarningKind::FractionsTooDeep);
      items.push_back(std::move(num));
      items.push_back(SymbolItem("/"));
      items.push_back(std::move(den));
      return;
    }
    Item frac;
    frac.chain = std::max(num.chain, den.chain) + 1;
    std::string n = Arg(num), d = Arg(den);
    if (kind == KwKind::Over)
      frac.tex = "\\frac{" + n + "}{" + d + "}";
    else if (kind == KwKind::Atop)
      frac.tex = "\\genfrac{}{}{0pt}{}{" + n + "}{" + d + "}";
    else
      frac.tex = "\\binom{" + n + "}{" + d + "}";
    items.push_back(std::move(frac));
  }

  // A comma in a number groups digits: {,} keeps TeX from spacing it as punctuation.
  static std::string NumberTex(std::string_view digits) {
    std::string out;
    for (char c : digits) {
      if (c == ',')
        out += "{,}";
      else
        out += c;
    }
    return out;
  }

  static bool IsSymbol(const Token& t, std::string_view s) {
    return t.type == Tok::Symbol && t.text == s;
  }

  // The items between [ and ] after a typed-in \sqrt.
  std::string BracketedIndex(Font font) {
    Next();
    std::vector<Item> items;
    while (!IsSymbol(Peek(), "]") && !EndsOperand(Peek())) ParseItem(items, font);
    if (IsSymbol(Peek(), "]")) Next();
    return Join(items);
  }

  // The index of \sqrt[...] is a delimited argument: a ] would end it, and
  // its braces are stripped on the way to \root, so an & inside an
  // environment there breaks a surrounding matrix. Two pairs keep one.
  static std::string RootIndex(const std::string& idx) {
    bool plain =
        idx.find_first_of("]&") == std::string::npos && idx.find("\\\\") == std::string::npos;
    return plain ? idx : "{{" + idx + "}}";
  }

  // One operand: an atom, with its scripts when `scripts` (the denominator of over).
  Item ParseOperand(Font font, bool scripts) {
    for (;;) {
      const Token& t = Peek();
      if (t.type == Tok::Space) {
        Next();
        continue;
      }
      if (IsKw(t, KwKind::FontRoman)) {
        Next();
        font.roman = true;
        continue;
      }
      if (IsKw(t, KwKind::FontItalic)) {
        Next();
        font.roman = false;
        continue;
      }
      if (IsKw(t, KwKind::FontBold)) {
        Next();
        font.bold = true;
        continue;
      }
      break;
    }
    if (EndsOperand(Peek())) {
      Item empty;
      empty.group = true;
      return empty;
    }
    std::vector<Item> v;
    v.push_back(ParseAtom(font));
    if (scripts) {
      for (;;) {
        const Token& t = Peek();
        if (t.type == Tok::Caret) {
          Next();
          AttachScript(v, KwKind::Sup, font);
        } else if (t.type == Tok::Under) {
          Next();
          AttachScript(v, KwKind::Sub, font);
        } else if (t.type == Tok::Prime || IsKw(t, KwKind::Prime)) {
          Next();
          AddPrime(v);
        } else if (IsKw(t, KwKind::Sup)) {
          Next();
          AttachScript(v, KwKind::Sup, font);
        } else if (IsKw(t, KwKind::Sub)) {
          Next();
          AttachScript(v, KwKind::Sub, font);
        } else
          break;
      }
    }
    if (v.size() == 1) return std::move(v[0]);
    Item joined;
    joined.tex = Join(v);
    return joined;
  }

  // The delimiter after left or right; "." when none is written.
  std::string ReadDelim() {
    const Token& t = Peek();
    if (t.type == Tok::LBrace) {
      Next();
      return "\\{";
    }
    if (t.type == Tok::RBrace) {
      Next();
      return "\\}";
    }
    if (t.type == Tok::Keyword && t.kw->kind == KwKind::Delim) {
      Next();
      return t.kw->tex;
    }
    if (t.type == Tok::Char) {
      if (const char* d = UnicodeDelim(t.cp)) {
        Next();
        return d;
      }
      if (IsPrivateUse(t.cp)) {  // the vertical bar in the files seen, U+E04D
        Next();
        Warn(WarningKind::PrivateUseBracket, Hex(t.cp));
        return "|";
      }
      return ".";
    }
    if (t.type != Tok::Symbol) return ".";
    const std::string_view s = t.text;
    if (s == "(" || s == ")" || s == "[" || s == "]" || s == "/" || s == ".") {
      Next();
      return std::string(s);
    }
    if (s == "<") {
      Next();
      return "\\langle";
    }
    if (s == ">") {
      Next();
      return "\\rangle";
    }
    if (s == "|") {
      Next();
      const Token& u = Peek();
      if (u.type == Tok::Symbol && u.text == "|" && u.glued) {
        Next();
        return "\\|";
      }
      return "|";
    }
    return ".";
  }

  static const char* UnicodeDelim(char32_t cp) {
    switch (cp) {
      case 0x2308:
        return "\\lceil";
      case 0x2309:
        return "\\rceil";
      case 0x230A:
        return "\\lfloor";
      case 0x230B:
        return "\\rfloor";
      case 0x27E8:
      case 0x2329:
      case 0x3008:
        return "\\langle";
      case 0x27E9:
      case 0x232A:
      case 0x3009:
        return "\\rangle";
      case 0x2016:
      case 0x2225:
        return "\\|";
      case 0x2223:
      case 0xFF5C:
        return "|";
      case 0xFF08:
        return "(";
      case 0xFF09:
        return ")";
      case 0xFF3B:
        return "[";
      case 0xFF3D:
        return "]";
      case 0xFF5B:
        return "\\{";
      case 0xFF5D:
        return "\\}";
      default:
        return nullptr;
    }
  }

  static bool IsDelimiterAhead(const Token& t) {
    if (t.type == Tok::Char) return UnicodeDelim(t.cp) != nullptr;
    if (t.type == Tok::LBrace || t.type == Tok::RBrace) return true;
    if (t.type == Tok::Keyword) return t.kw->kind == KwKind::Delim;
    if (t.type != Tok::Symbol) return false;
    return t.text == "(" || t.text == ")" || t.text == "[" || t.text == "]" || t.text == "|" ||
           t.text == "<" || t.text == ">" || t.text == "/";
  }

  Item SymbolItem(std::string_view s) {
    static const struct {
      const char* from;
      const char* tex;
    } kSymbols[] = {
        {"<=>", "\\Leftrightarrow"},
        {"<->", "\\leftrightarrow"},
        {"->", "\\rightarrow"},
        {"<-", "\\leftarrow"},
        {"=>", "\\Rightarrow"},
        {"<=", "\\le"},
        {">=", "\\ge"},
        {"!=", "\\ne"},
        {"==", "\\equiv"},
        {"+-", "\\pm"},
        {"-+", "\\mp"},
        {"<<", "\\ll"},
        {">>", "\\gg"},
        {"<<<", "\\lll"},
        {">>>", "\\ggg"},
        {"...", "\\ldots"},
        {"\\", "\\backslash"},
        {"$", "\\mathdollar"},
        {"%", "\\%"},
        {"*", "\\ast"},
    };
    Item it;
    it.single = true;
    it.tex = s;
    bool special = s.size() > 1 || s == "\\" || s == "$" || s == "%" || s == "*";
    for (const auto& m : kSymbols) {
      if (!special) break;
      if (s == m.from) {
        it.tex = m.tex;
        break;
      }
    }
    static const std::string kOps = "+-=<>*/:";
    it.op = (s.size() > 1 && s != "...") || (s.size() == 1 && kOps.find(s[0]) != std::string::npos);
    return it;
  }

  // A run of non-ASCII characters: math symbols as commands, the rest as text.
  Item CharItem(const Token& first, const Font& font) {
    Item it;
    if (std::string a = MathAlphanumeric(first.cp); !a.empty()) {
      it.tex = std::move(a);
      it.single = true;
      return it;
    }
    if (const MathChar* m = FindMathChar(first.cp)) {
      it.tex = m->tex;
      if (font.bold && !m->relation) it.tex = "\\boldsymbol{" + it.tex + "}";
      it.op = m->relation;
      it.single = true;
      return it;
    }
    std::string text;
    AppendTextCodePoint(text, first.invalid ? kBadByte : first.cp);
    for (;;) {
      const Token& t = Peek();
      char c;
      bool sup;
      if (t.type != Tok::Char || !t.glued || FindMathChar(t.cp) || t.cp == kDegreeSign ||
          (t.cp >= kPrimeSign && t.cp <= kTriplePrime) || !MathAlphanumeric(t.cp).empty() ||
          ScriptCharacter(t.cp, &c, &sup))
        break;
      AppendTextCodePoint(text, t.invalid ? kBadByte : t.cp);
      Next();
    }
    it.tex = "\\text{" + text + "}";
    return it;
  }

  Item ParseAtom(const Font& font) {
    struct DepthGuard {
      int& d;
      explicit DepthGuard(int& depth) : d(depth) { ++d; }
      ~DepthGuard() { --d; }
    } guard(depth_);
    const Token& t = Next();
    Item it;
    if (depth_ > limits_.depth) {
      Warn(WarningKind::ConstructsTooDeep);
      if (t.type == Tok::Keyword)
        it.tex = "\\mathrm{" + std::string(t.text) + "}";
      else if (t.type == Tok::Word || t.type == Tok::Number)
        it.tex = t.text;
      else if (t.type == Tok::Symbol)
        it = SymbolItem(t.text);
      return it;
    }
    switch (t.type) {
      case Tok::LBrace: {
        Block b = ParseList(Frame::Group, font);
        it.group = true;
        it.tex = RenderBlock(b);
        it.single = b.single;
        return it;
      }
      case Tok::Number:
        it.tex = NumberTex(t.text);
        if (font.bold) it.tex = "\\mathbf{" + it.tex + "}";
        it.single = t.text.size() == 1;
        return it;
      case Tok::Word:
        it.tex = LettersTex(t.text, font);
        it.single = t.text.size() == 1;
        return it;
      case Tok::Quote: {
        if (t.unterminated) Warn(WarningKind::QuoteNotClosed);
        it.tex = "\\text{" + QuotedText(t.text) + "}";
        return it;
      }
      case Tok::Char:
        return CharItem(t, font);
      case Tok::Symbol:
        return SymbolItem(t.text);
      case Tok::Keyword:
        return KeywordAtom(t, font);
      default:
        return it;  // End and the tokens the line handles itself (spaces, primes, ...)
    }
  }

  // A non-ASCII character in text mode: as it is when CP949 holds it and the
  // fonts draw it, else a command that draws it, else its code;
  // kBadByte for bytes that were no UTF-8.
  void AppendTextCodePoint(std::string& out, char32_t cp) {
    if (cp == kBadByte) {
      Warn(WarningKind::NotUtf8);
      out += '?';
    } else if (KeepsAsIs(cp)) {
      AppendUtf8(out, cp);
    } else if (std::string letter = AccentedLetter(cp); !letter.empty()) {
      out += letter;
    } else if (const MathChar* m = FindMathChar(cp)) {
      out += "\\ensuremath{";
      out += m->tex;
      out += '}';
    } else if (std::string a = MathAlphanumeric(cp); !a.empty()) {
      out += "\\ensuremath{" + a + "}";
    } else {
      Warn(IsPrivateUse(cp) ? WarningKind::PrivateUseCharacter : WarningKind::CharacterNotSet,
           Hex(cp));
      out += Hex(cp);
    }
  }

  // Quoted text: ASCII escaped for text mode, other characters checked
  // against the fonts.
  std::string QuotedText(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size();) {
      unsigned char c = raw[i];
      if (c < 0x80) {
        AppendTextChar(out, static_cast<char>(c));
        ++i;
        continue;
      }
      char32_t cp = 0;
      size_t len = DecodeUtf8(raw, i, &cp);
      if (len == 0 || (cp & 0xFFFE) == 0xFFFE) cp = kBadByte;
      if (IsInvisible(cp))
        out += ' ';
      else
        AppendTextCodePoint(out, cp);
      i += len == 0 ? 1 : len;
    }
    return out;
  }

  Item KeywordAtom(const Token& t, const Font& font) {
    const Keyword& kw = *t.kw;
    Item it;
    switch (kw.kind) {
      case KwKind::Symbol:
      case KwKind::Delim:
        it.tex = kw.tex;
        if (font.bold) it.tex = "\\boldsymbol{" + it.tex + "}";
        it.single = true;
        return it;
      case KwKind::Relation:
        it.tex = kw.tex;
        it.op = true;
        it.single = true;
        return it;
      case KwKind::Function:
      case KwKind::LimitFunc:
        // Spelled otherwise than the table (SIN, Log): set roman as written.
        if (t.text == kw.name || kw.exact_case)
          it.tex = kw.tex;
        else
          it.tex =
              std::string(kw.kind == KwKind::LimitFunc ? "\\operatorname*{" : "\\operatorname{") +
              std::string(t.text) + "}";
        it.limits = kw.kind == KwKind::LimitFunc;
        it.mathop = true;
        return it;
      case KwKind::BigOp:
        it.tex = kw.tex;
        it.limits = true;
        it.mathop = true;
        return it;
      case KwKind::Integral:
        it.tex = kw.tex;
        it.mathop = true;
        return it;
      case KwKind::Accent: {
        Item arg = ParseOperand(font, false);
        std::string acc = kw.tex;
        size_t bar = acc.find('|');
        std::string narrow = acc.substr(0, bar), wide = acc.substr(bar + 1);
        it.tex = (arg.single ? narrow : wide) + "{" + Arg(arg) + "}";
        return it;
      }
      case KwKind::Sqrt: {
        // LaTeX's \sqrt[3]{x} writes the index in brackets.
        std::string idx = t.tex_command && IsSymbol(Peek(), "[") ? BracketedIndex(font) : "";
        Item arg = ParseOperand(font, false);
        it.tex = "\\sqrt" + (idx.empty() ? "" : "[" + RootIndex(idx) + "]") + "{" + Arg(arg) + "}";
        return it;
      }
      case KwKind::Root: {
        Item idx = ParseOperand(font, false);
        if (IsKw(Peek(), KwKind::Of)) Next();
        Item rad = ParseOperand(font, false);
        it.tex = "\\sqrt[" + RootIndex(Arg(idx)) + "]{" + Arg(rad) + "}";
        return it;
      }
      case KwKind::Binom: {
        // TeX takes one digit for each argument: \frac12 is a half.
        const Token& n = Peek();
        if (t.tex_command && n.type == Tok::Number && n.glued && n.text.size() >= 2 &&
            n.text.find_first_not_of("0123456789") == std::string_view::npos) {
          Next();
          it.tex = std::string(kw.tex) + "{" + n.text[0] + "}{" + n.text[1] + "}" +
                   std::string(n.text.substr(2));
          return it;
        }
        Item a = ParseOperand(font, false);
        Item b = ParseOperand(font, false);
        it.tex = std::string(kw.tex) + "{" + Arg(a) + "}{" + Arg(b) + "}";
        return it;
      }
      case KwKind::Brace: {  // overbrace {a+b} {n}: the label over or under the brace
        Item body = ParseOperand(font, false);
        std::string cmd = kw.tex;
        size_t bar = cmd.find('|');
        it.tex = cmd.substr(0, bar) + "{" + Arg(body) + "}";
        if (!EndsOperand(Peek()))
          it.tex += cmd.substr(bar + 1) + "{" + Arg(ParseOperand(font, false)) + "}";
        return it;
      }
      case KwKind::Box: {
        Item arg = ParseOperand(font, false);
        it.tex = "\\boxed{" + Arg(arg) + "}";
        return it;
      }
      case KwKind::Left: {
        std::string l = ReadDelim();
        Block b = ParseList(Frame::LeftRight, font);
        std::string r = ".";
        if (IsKw(Peek(), KwKind::Right)) {
          Next();
          r = ReadDelim();
        } else {
          Warn(WarningKind::LeftWithoutRight);
        }
        // Braced, so that f(x) keeps no gap before the bracket as \left alone would.
        it.tex = "{\\left" + l;
        Cat(it.tex, RenderBlock(b));
        Cat(it.tex, "\\right" + r);
        it.tex += "}";
        return it;
      }
      case KwKind::Right: {  // reached only as an operand: keep the delimiter
        Warn(WarningKind::RightWithoutLeft);
        std::string d = ReadDelim();
        if (d != ".") it.tex = d;
        return it;
      }
      case KwKind::Matrix: {
        Rows rows;
        if (Peek().type == Tok::LBrace) {
          Next();
          rows = ParseList(Frame::Matrix, font).rows;
        } else {
          rows = {{Arg(ParseOperand(font, false))}};
        }
        it.tex = RenderMatrix(kw.tex, std::move(rows));
        return it;
      }
      case KwKind::Bigg: {
        if (!IsDelimiterAhead(Peek())) {
          Warn(WarningKind::BiggWithoutBracket);
          it.space = true;  // nothing to show; lets scripts reach the item before
          return it;
        }
        std::string d = ReadDelim();
        it.tex = "\\bigg" + d;
        it.single = true;
        return it;
      }
      case KwKind::Not: {
        Item next = ParseOperand(font, false);
        if (next.op && !next.Scripted())
          it.tex = "\\not" + next.tex;
        else
          it.tex = "\\neg " + Render(next);
        it.op = next.op;
        return it;
      }
      case KwKind::Of:
        it.tex = LettersTex(t.text, font);
        return it;
      case KwKind::Color: {
        // The colour needs xcolor, which the preamble does not load: the
        // body is kept as it is, uncoloured.
        ParseOperand(font, false);
        return ParseOperand(font, false);
      }
      case KwKind::Rel:
      case KwKind::BuildRel: {
        Item rel = ParseOperand(font, false);
        Item above = ParseOperand(font, false);
        std::string r = Arg(rel);
        if (kw.kind == KwKind::Rel)
          r = "\\underset{" + Arg(ParseOperand(font, false)) + "}{" + r + "}";
        it.tex = "\\mathrel{\\overset{" + Arg(above) + "}{" + r + "}}";
        it.op = true;
        return it;
      }
      default:
        // Script and fraction keywords reached as an operand (x^ over 2): nothing to show.
        return it;
    }
  }

  const std::vector<Token>& toks_;
  Limits limits_;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  int depth_ = 0;
  std::vector<Warning>& warnings_;
  std::unordered_set<std::string> seen_;  // kind and detail of each warning made
  int omitted_ = 0;                       // made past the bound, not listed
};

// Grouping depth of TeX: braces, \left...\right and environments.
int TexDepth(const std::string& tex) {
  int depth = 0, deepest = 0;
  auto word_at = [&](size_t i, std::string_view w) {
    return tex.compare(i, w.size(), w) == 0 &&
           (i + w.size() >= tex.size() || !IsLetter(tex[i + w.size()]));
  };
  for (size_t i = 0; i < tex.size(); ++i) {
    char c = tex[i];
    if (c == '\\') {
      if (word_at(i + 1, "left") || word_at(i + 1, "begin"))
        ++depth;
      else if (word_at(i + 1, "right") || word_at(i + 1, "end"))
        --depth;
      else if (i + 1 < tex.size() && !IsLetter(tex[i + 1]))
        ++i;  // \{ \} \\ ...
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    }
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

// Up to four items of a list for a warning's detail, then "...".
std::string ListOf(const std::vector<std::string>& items) {
  std::string list;
  for (size_t i = 0; i < items.size() && i < 4; ++i) list += (i ? ", " : "") + items[i];
  if (items.size() > 4) list += ", ...";
  return list;
}

// LaTeX typed into the script by a generator is read, but may not be what was meant.
void WarnTexCommands(const std::vector<Token>& toks, std::vector<Warning>& warnings) {
  std::vector<std::string> names;
  for (const Token& t : toks)
    if (t.tex_command && std::find(names.begin(), names.end(), t.text) == names.end())
      names.emplace_back(t.text);
  if (names.empty()) return;
  for (auto& n : names) n.insert(0, "\\");
  warnings.push_back(MakeWarning(WarningKind::TexCommands, ListOf(names)));
}

// Signs that a script was damaged before it reached the document: control
// characters (a "\b" or "\t" of a generator's string turned into one), and
// LaTeX command names standing before "{" without their backslash, whole or
// with the letter of such an escape eaten ("ext{" of "\text{", "ar{" of "\bar{").
void WarnDamage(std::string_view script, std::vector<Warning>& warnings) {
  static constexpr std::string_view kBareCommands[] = {
      "ext",    "extbf",  "extrm",        "extit",    "ar",        "egin",   "rac",   "frac",
      "mathbb", "mathrm", "mathbf",       "mathcal",  "mathit",    "mathsf", "ilde",  "text",
      "textbf", "textrm", "operatorname", "overline", "underline", "dfrac",  "tfrac",
  };
  std::vector<std::string> controls, words;
  auto add = [](std::vector<std::string>& v, std::string item) {
    if (v.size() < 5 && std::find(v.begin(), v.end(), item) == v.end()) v.push_back(item);
  };
  for (size_t i = 0; i < script.size(); ++i) {
    auto c = static_cast<unsigned char>(script[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      add(controls, Hex(c));
    } else if (IsLetter(script[i]) && (i == 0 || (!IsLetter(script[i - 1]) && script[i - 1] != '\\'))) {
      size_t j = i;
      while (j < script.size() && IsLetter(script[j])) ++j;
      std::string_view word = script.substr(i, j - i);
      if (j < script.size() && script[j] == '{')
        for (std::string_view name : kBareCommands)
          if (word == name) add(words, std::string(word) + "{");
      i = j - 1;
    }
  }
  if (!controls.empty()) warnings.push_back(MakeWarning(WarningKind::ControlCharacters, ListOf(controls)));
  if (!words.empty())
    warnings.push_back(MakeWarning(WarningKind::CommandWithoutBackslash, ListOf(words)));
}

// "lim _{x to 0}": "to" is an upper limit in the language, though an arrow
// was probably meant. The reading stays; the author is asked to look.
void WarnToInLimit(const std::vector<Token>& toks, std::vector<Warning>& warnings) {
  auto is = [](const Token& t, KwKind k) { return t.type == Tok::Keyword && t.kw->kind == k; };
  for (size_t i = 0; i + 2 < toks.size(); ++i) {
    if (!is(toks[i], KwKind::LimitFunc) || std::string_view(toks[i].kw->tex) != "\\lim") continue;
    size_t j = i + 1;
    while (j < toks.size() && toks[j].type == Tok::Space) ++j;
    if (j >= toks.size() || !(toks[j].type == Tok::Under || is(toks[j], KwKind::Sub))) continue;
    ++j;
    while (j < toks.size() && toks[j].type == Tok::Space) ++j;
    if (j >= toks.size() || toks[j].type != Tok::LBrace) continue;
    for (int depth = 0; j < toks.size() && toks[j].type != Tok::End; ++j) {
      if (toks[j].type == Tok::LBrace) ++depth;
      if (toks[j].type == Tok::RBrace && --depth == 0) break;
      if (is(toks[j], KwKind::To)) {
        warnings.push_back(MakeWarning(WarningKind::ToInLimit));
        return;
      }
    }
  }
}

// Output deeper than this is translated again with tighter limits.
constexpr int kMaxTexDepth = 200;

}  // namespace

Translation Translate(std::string_view script) {
  Translation t;
  std::vector<Token> toks = Lex(script);
  Limits limits;
  int omitted = 0;
  for (;;) {
    t.warnings.clear();
    Parser parser(toks, limits, t.warnings);
    t.tex = parser.Run();
    omitted = parser.Omitted();
    if (limits.depth <= 1 || TexDepth(t.tex) <= kMaxTexDepth) break;
    limits.depth = std::max(1, limits.depth / 2);
    limits.chain = std::max(1, limits.chain / 2);
  }
  // "$$" would open display math where the caller puts "$" + tex + "$".
  if (t.tex.empty()) t.tex = "{}";
  WarnTexCommands(toks, t.warnings);
  WarnDamage(script, t.warnings);
  WarnToInLimit(toks, t.warnings);
  const size_t made = t.warnings.size() + static_cast<size_t>(omitted);
  if (made > kMaxWarnings) {
    t.warnings.resize(kMaxWarnings - 1);
    t.omitted = static_cast<int>(made - t.warnings.size());
    t.warnings.push_back(MakeWarning(WarningKind::MoreOnEquation, std::to_string(t.omitted)));
  }
  return t;
}

std::string ToTex(std::string_view script) { return Translate(script).tex; }

}  // namespace kelvo::eqn
