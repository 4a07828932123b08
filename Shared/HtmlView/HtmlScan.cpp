// The passes over a document's text (see HtmlScan.h): one tokenizer that
// follows HTML's rules for where tags, comments and raw text begin and end,
// under a model of the tree builder's stack of open elements and its list of
// formatting elements, and under the text extraction.
#include "HtmlScan.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace HtmlView {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------------------
// Tokens

struct Token {
  enum Kind { kDone, kText, kStart, kEnd };
  Kind kind = kDone;
  std::string name;             // lower-case
  std::string_view text;        // a text's bytes; a tag's attributes as written
  std::vector<std::string> attributeNames;
  bool selfClosing = false;
};

/// HTML's tokenizer as far as the passes need it: where markup starts and
/// ends (comments with their abrupt ends, bogus comments, CDATA sections in
/// foreign content), tag names and attributes with their quoting, and the
/// raw text of the elements whose content is no markup.
class Tokenizer {
 public:
  explicit Tokenizer(const std::string& html) : s_(html) {}

  /// The next token; `foreign`: CDATA sections are text there.
  Token Next(bool foreign) {
    Token token;
    const size_t n = s_.size();
    while (i_ < n) {
      if (s_[i_] != '<') {
        const size_t begin = i_;
        i_ = TextEnd(i_);
        token.kind = Token::kText;
        token.text = std::string_view(s_).substr(begin, i_ - begin);
        return token;
      }
      const char c = i_ + 1 < n ? s_[i_ + 1] : '\0';
      if (IsLetter(c)) {
        if (Tag(token, Token::kStart)) return token;
        continue;
      }
      if (c == '/') {
        const char d = i_ + 2 < n ? s_[i_ + 2] : '\0';
        if (IsLetter(d)) {
          ++i_;
          if (Tag(token, Token::kEnd)) return token;
          continue;
        }
        if (d == '>') {
          i_ += 3;  // "</>" is dropped
          continue;
        }
        SkipPast(i_ + 2, '>');  // a bogus comment
        continue;
      }
      if (c == '!') {
        if (s_.compare(i_, 4, "<!--") == 0) {
          Comment();
          continue;
        }
        if (foreign && s_.compare(i_, 9, "<![CDATA[") == 0) {
          const size_t begin = i_ + 9;
          const size_t end = std::min(s_.find("]]>", begin), n);
          i_ = std::min(end + 3, n);
          token.kind = Token::kText;
          token.text = std::string_view(s_).substr(begin, end - begin);
          return token;
        }
        SkipPast(i_ + 2, '>');
        continue;
      }
      if (c == '?') {
        SkipPast(i_ + 2, '>');
        continue;
      }
      // A '<' that starts no markup is text.
      const size_t begin = i_;
      i_ = TextEnd(i_ + 1);
      token.kind = Token::kText;
      token.text = std::string_view(s_).substr(begin, i_ - begin);
      return token;
    }
    return token;
  }

  /// The raw text after the start tag of `name` (script, style, title, ...):
  /// up to its end tag, which the next call returns; the rest of the text
  /// when there is none, or when `name` is empty (plaintext).
  std::string_view RawText(const std::string& name) {
    const size_t begin = i_, n = s_.size();
    size_t at = n;
    if (!name.empty()) {
      for (size_t k = s_.find("</", i_); k != std::string::npos; k = s_.find("</", k + 2)) {
        if (k + 2 + name.size() > n) break;
        bool same = true;
        for (size_t j = 0; j < name.size() && same; ++j) same = Lower(s_[k + 2 + j]) == name[j];
        const size_t after = k + 2 + name.size();
        if (same && (after == n || IsSpace(s_[after]) || s_[after] == '/' || s_[after] == '>')) {
          at = k;
          break;
        }
      }
    }
    i_ = at;
    return std::string_view(s_).substr(begin, at - begin);
  }

 private:
  /// The end of a text run from `i`: the next '<' that starts markup.
  size_t TextEnd(size_t i) const {
    const size_t n = s_.size();
    for (;;) {
      i = s_.find('<', i);
      if (i == std::string::npos) return n;
      const char c = i + 1 < n ? s_[i + 1] : '\0';
      if (IsLetter(c) || c == '!' || c == '?' || (c == '/' && i + 2 < n)) return i;
      ++i;
    }
  }

  void SkipPast(size_t from, char c) {
    const size_t at = s_.find(c, std::min(from, s_.size()));
    i_ = at == std::string::npos ? s_.size() : at + 1;
  }

  /// "<!--" at i_: ends at "-->" or "--!>", or at once ("<!-->", "<!--->").
  void Comment() {
    const size_t n = s_.size();
    size_t j = i_ + 4;
    if (j < n && s_[j] == '>') {
      i_ = j + 1;
      return;
    }
    if (s_.compare(j, 2, "->") == 0) {
      i_ = j + 2;
      return;
    }
    for (;;) {
      const size_t k = s_.find("--", j);
      if (k == std::string::npos) {
        i_ = n;
        return;
      }
      if (k + 2 < n && s_[k + 2] == '>') {
        i_ = k + 3;
        return;
      }
      if (s_.compare(k + 2, 2, "!>") == 0) {
        i_ = k + 4;
        return;
      }
      j = k + 1;
    }
  }

  /// A tag from i_ ('<' or the '/' of an end tag); false when the text ends
  /// inside it (such a tag is dropped).
  bool Tag(Token& token, Token::Kind kind) {
    const size_t n = s_.size();
    size_t i = i_ + 1;
    token.kind = kind;
    token.name.clear();
    token.attributeNames.clear();
    token.selfClosing = false;
    while (i < n && !IsSpace(s_[i]) && s_[i] != '/' && s_[i] != '>') token.name += Lower(s_[i++]);
    const size_t attributes = i;
    for (;;) {
      while (i < n && IsSpace(s_[i])) ++i;
      if (i >= n) break;
      if (s_[i] == '>') {
        token.text = std::string_view(s_).substr(attributes, i - attributes);
        i_ = i + 1;
        return true;
      }
      if (s_[i] == '/') {
        if (i + 1 < n && s_[i + 1] == '>') {
          token.selfClosing = true;
          token.text = std::string_view(s_).substr(attributes, i - attributes);
          i_ = i + 2;
          return true;
        }
        ++i;
        continue;
      }
      // An attribute: its name (a first '=' belongs to it), then a value.
      std::string name(1, Lower(s_[i++]));
      while (i < n && !IsSpace(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=') name += Lower(s_[i++]);
      if (kind == Token::kStart) token.attributeNames.push_back(name);
      while (i < n && IsSpace(s_[i])) ++i;
      if (i >= n || s_[i] != '=') continue;
      ++i;
      while (i < n && IsSpace(s_[i])) ++i;
      if (i >= n) break;
      if (s_[i] == '"' || s_[i] == '\'') {
        const size_t close = s_.find(s_[i], i + 1);
        if (close == std::string::npos) break;
        i = close + 1;
      } else {
        while (i < n && !IsSpace(s_[i]) && s_[i] != '>') ++i;
      }
    }
    i_ = n;
    return false;
  }

  const std::string& s_;
  size_t i_ = 0;
};

// ---------------------------------------------------------------------------
// Element names and the tree builder's classes of them

enum Flag : uint32_t {
  kVoid = 1u << 0,         // no content, never on the stack
  kFormatting = 1u << 1,   // kept in the list of formatting elements
  kSpecial = 1u << 2,      // stops the search of a generic end tag
  kClosesP = 1u << 3,      // its start tag closes an open p in button scope
  kMarker = 1u << 4,       // puts a marker into the list of formatting elements
  kBoundary = 1u << 5,     // bounds the default scope
  kBreakout = 1u << 6,     // its start tag leaves foreign content
  kRawText = 1u << 7,      // its content is raw text (outside foreign content)
  kScopedEnd = 1u << 8,    // its end tag closes it when it is in the default scope
  kHeading = 1u << 9,
  kIntegration = 1u << 10,  // a foreign element whose content is HTML again
  kNotAdp = 1u << 11,       // special and not address, div or p (li and dd/dt searches)
};

/// Names the rules speak of; every other name is interned per scan.
enum Name : int32_t {
  kA, kAddress, kApplet, kArea, kArticle, kAside, kB, kBase, kBasefont, kBgsound, kBig, kBlockquote, kBody, kBr,
  kButton, kCaption, kCenter, kCode, kCol, kColgroup, kDd, kDetails, kDialog, kDir, kDiv, kDl, kDt, kEm, kEmbed,
  kFieldset, kFigcaption, kFigure, kFont, kFooter, kForm, kFrame, kFrameset, kH1, kH2, kH3, kH4, kH5, kH6, kHead,
  kHeader, kHgroup, kHr, kHtml, kI, kIframe, kImage, kImg, kInput, kKeygen, kLi, kLink, kListing, kMain, kMarquee,
  kMath, kMenu, kMeta, kNav, kNobr, kNoembed, kNoframes, kNoscript, kObject, kOl, kOptgroup, kOption, kP, kParam,
  kPlaintext, kPre, kRuby, kS, kScript, kSearch, kSection, kSelect, kSmall, kSource, kSpan, kStrike, kStrong,
  kStyle, kSub, kSummary, kSup, kSvg, kTable, kTbody, kTd, kTemplate, kTextarea, kTfoot, kTh, kThead, kTitle,
  kTr, kTrack, kTt, kU, kUl, kVar, kWbr, kXmp,
  // Foreign elements the rules name.
  kFMi, kFMo, kFMn, kFMs, kFMtext, kFAnnotationXml, kFForeignObject, kFDesc, kFTitle,
  kKnownNames
};

struct NameInfo {
  const char* name;  // foreign names start with '~'
  uint32_t flags;
};

constexpr uint32_t kSp = kSpecial | kNotAdp;

const NameInfo kNames[kKnownNames] = {
    {"a", kFormatting},
    {"address", kSpecial | kClosesP | kScopedEnd},
    {"applet", kSp | kMarker | kBoundary | kScopedEnd},
    {"area", kSp | kVoid},
    {"article", kSp | kClosesP | kScopedEnd},
    {"aside", kSp | kClosesP | kScopedEnd},
    {"b", kFormatting | kBreakout},
    {"base", kSp | kVoid},
    {"basefont", kSp | kVoid},
    {"bgsound", kSp | kVoid},
    {"big", kFormatting | kBreakout},
    {"blockquote", kSp | kClosesP | kScopedEnd | kBreakout},
    {"body", kSp | kBreakout},
    {"br", kSp | kVoid | kBreakout},
    {"button", kSp | kScopedEnd},
    {"caption", kSp | kMarker | kBoundary},
    {"center", kSp | kClosesP | kScopedEnd | kBreakout},
    {"code", kFormatting | kBreakout},
    {"col", kSp | kVoid},
    {"colgroup", kSp},
    {"dd", kSp | kClosesP | kScopedEnd | kBreakout},
    {"details", kSp | kClosesP | kScopedEnd},
    {"dialog", kClosesP | kScopedEnd},
    {"dir", kSp | kClosesP | kScopedEnd},
    {"div", kSpecial | kClosesP | kScopedEnd | kBreakout},
    {"dl", kSp | kClosesP | kScopedEnd | kBreakout},
    {"dt", kSp | kClosesP | kScopedEnd | kBreakout},
    {"em", kFormatting | kBreakout},
    {"embed", kSp | kVoid | kBreakout},
    {"fieldset", kSp | kClosesP | kScopedEnd},
    {"figcaption", kSp | kClosesP | kScopedEnd},
    {"figure", kSp | kClosesP | kScopedEnd},
    {"font", kFormatting},
    {"footer", kSp | kClosesP | kScopedEnd},
    {"form", kSp | kClosesP | kScopedEnd},
    {"frame", kSp | kVoid},
    {"frameset", kSp},
    {"h1", kSp | kClosesP | kHeading | kBreakout},
    {"h2", kSp | kClosesP | kHeading | kBreakout},
    {"h3", kSp | kClosesP | kHeading | kBreakout},
    {"h4", kSp | kClosesP | kHeading | kBreakout},
    {"h5", kSp | kClosesP | kHeading | kBreakout},
    {"h6", kSp | kClosesP | kHeading | kBreakout},
    {"head", kSp | kBreakout},
    {"header", kSp | kClosesP | kScopedEnd},
    {"hgroup", kSp | kClosesP | kScopedEnd},
    {"hr", kSp | kVoid | kClosesP | kBreakout},
    {"html", kSp | kBoundary},
    {"i", kFormatting | kBreakout},
    {"iframe", kSp | kRawText | kScopedEnd},
    {"image", kVoid},
    {"img", kSp | kVoid | kBreakout},
    {"input", kSp | kVoid},
    {"keygen", kSp | kVoid},
    {"li", kSp | kClosesP | kBreakout},
    {"link", kSp | kVoid},
    {"listing", kSp | kClosesP | kScopedEnd | kBreakout},
    {"main", kSp | kClosesP | kScopedEnd},
    {"marquee", kSp | kMarker | kBoundary | kScopedEnd},
    {"math", 0},
    {"menu", kSp | kClosesP | kScopedEnd | kBreakout},
    {"meta", kSp | kVoid | kBreakout},
    {"nav", kSp | kClosesP | kScopedEnd},
    {"nobr", kFormatting | kBreakout},
    {"noembed", kSp | kRawText | kScopedEnd},
    {"noframes", kSp | kRawText | kScopedEnd},
    {"noscript", kSp | kScopedEnd},
    {"object", kSp | kMarker | kBoundary | kScopedEnd},
    {"ol", kSp | kClosesP | kScopedEnd | kBreakout},
    {"optgroup", 0},
    {"option", 0},
    {"p", kSpecial | kClosesP | kBreakout},
    {"param", kSp | kVoid},
    {"plaintext", kSp | kClosesP},
    {"pre", kSp | kClosesP | kScopedEnd | kBreakout},
    {"ruby", kBreakout},
    {"s", kFormatting | kBreakout},
    {"script", kSp | kRawText | kScopedEnd},
    {"search", kClosesP | kScopedEnd},
    {"section", kSp | kClosesP | kScopedEnd},
    {"select", kSp},
    {"small", kFormatting | kBreakout},
    {"source", kSp | kVoid},
    {"span", kBreakout},
    {"strike", kFormatting | kBreakout},
    {"strong", kFormatting | kBreakout},
    {"style", kSp | kRawText | kScopedEnd},
    {"sub", kBreakout},
    {"summary", kSp | kClosesP | kScopedEnd},
    {"sup", kBreakout},
    {"svg", 0},
    {"table", kSp | kBoundary | kBreakout},
    {"tbody", kSp},
    {"td", kSp | kMarker | kBoundary},
    {"template", kSp | kMarker | kBoundary},
    {"textarea", kSp | kRawText | kScopedEnd},
    {"tfoot", kSp},
    {"th", kSp | kMarker | kBoundary},
    {"thead", kSp},
    {"title", kSp | kRawText | kScopedEnd},
    {"tr", kSp},
    {"track", kSp | kVoid},
    {"tt", kFormatting | kBreakout},
    {"u", kFormatting | kBreakout},
    {"ul", kSp | kClosesP | kScopedEnd | kBreakout},
    {"var", kBreakout},
    {"wbr", kSp | kVoid},
    {"xmp", kSp | kClosesP | kRawText | kScopedEnd},
    {"~mi", kSp | kBoundary | kIntegration},
    {"~mo", kSp | kBoundary | kIntegration},
    {"~mn", kSp | kBoundary | kIntegration},
    {"~ms", kSp | kBoundary | kIntegration},
    {"~mtext", kSp | kBoundary | kIntegration},
    {"~annotation-xml", kSp | kBoundary | kIntegration},
    {"~foreignobject", kSp | kBoundary | kIntegration},
    {"~desc", kSp | kBoundary | kIntegration},
    {"~title", kSp | kBoundary | kIntegration},
};

const std::unordered_map<std::string, int32_t>& KnownNames() {
  static const std::unordered_map<std::string, int32_t> names = [] {
    std::unordered_map<std::string, int32_t> made;
    for (int32_t i = 0; i < kKnownNames; ++i) made.emplace(kNames[i].name, i);
    return made;
  }();
  return names;
}

// ---------------------------------------------------------------------------
// The tree builder's model

class TreeModel {
 public:
  TreeModel(int32_t depthLimit, int64_t elementLimit)
      : depthLimit_(depthLimit), elementLimit_(elementLimit), positions_(kKnownNames) {}

  bool Over() const { return over_; }
  ScanResult Result() const { return ScanResult{std::min(deepest_, depthLimit_ + 1), elements_, over_}; }

  /// Whether start tags and text follow the rules of foreign content now
  /// (the current node is foreign and no integration point).
  bool Foreign() const { return !stack_.empty() && stack_.back().foreign && !stack_.back().integration; }
  /// Whether the current node is foreign at all: end tags follow foreign
  /// content's rules there, and CDATA sections are text.
  bool ForeignNamespace() const { return !stack_.empty() && stack_.back().foreign; }

  /// A start tag; returns the name of the raw text that follows it ("" for
  /// none, "plaintext" for the rest of the text).
  std::string Start(const Token& t) {
    if (Foreign()) {
      if (!Breaks(t)) {
        if (!t.selfClosing) PushForeign(t.name);
        else Count();
        return std::string();
      }
      LeaveForeign();
    }
    const int32_t id = Id(t.name);
    const uint32_t flags = Flags(id);
    switch (id) {
      case kHtml: case kBody: case kHead: case kFrameset:
        return std::string();
      case kSvg: case kMath:
        Reconstruct();
        if (!t.selfClosing) PushForeign(t.name);
        else Count();
        return std::string();
      case kTable:
        Push(id);
        return std::string();
      case kCaption: case kColgroup: case kTbody: case kThead: case kTfoot: case kTr: case kTd: case kTh: case kCol:
        TablePart(id);
        return std::string();
      case kA: case kNobr:
        if (id == kA ? FormattingAfterMarker(kA) >= 0 : InScope(kNobr, 0)) AdoptionEnd(id);
        FormattingStart(id, t.text);
        return std::string();
      case kButton:
        if (InScope(kButton, 0)) PopTo(Top(kButton));
        break;
      case kOption:
        if (!stack_.empty() && stack_.back().id == kOption) Pop();
        break;
      case kOptgroup:
        if (!stack_.empty() && stack_.back().id == kOption) Pop();
        if (!stack_.empty() && stack_.back().id == kOptgroup) Pop();
        break;
      default:
        break;
    }
    if (flags & kFormatting) {
      FormattingStart(id, t.text);
      return std::string();
    }
    if (flags & kClosesP) {
      if (id == kLi) CloseListItem({kLi});
      if (id == kDd || id == kDt) CloseListItem({kDd, kDt});
      if (InScope(kP, kButton)) PopTo(Top(kP));
      if ((flags & kHeading) && !stack_.empty() && (Flags(stack_.back().id) & kHeading)) Pop();
    } else {
      Reconstruct();
    }
    if (flags & kVoid) {
      Count();
      return std::string();
    }
    Push(id);
    if (id == kPlaintext) return "plaintext";
    return (flags & kRawText) ? t.name : std::string();
  }

  void End(const Token& t) {
    if (ForeignNamespace()) {
      // The nearest foreign element of the name, above the nearest HTML one.
      const int32_t foreignId = ForeignId(t.name);
      for (size_t k = stack_.size(); k-- > 0 && stack_[k].foreign;) {
        if (stack_[k].id == foreignId) {
          PopTo(int32_t(k));
          return;
        }
      }
      // gumbo puts an empty p or br where it is and stays in foreign content.
      if (t.name == "br" || t.name == "p") {
        Count();
        return;
      }
    }
    const int32_t id = Id(t.name);
    const uint32_t flags = Flags(id);
    switch (id) {
      case kP:
        if (InScope(kP, kButton)) PopTo(Top(kP));
        else Count();  // an empty p
        return;
      case kLi:
        if (InScope(kLi, kOl)) PopTo(Top(kLi));
        return;
      case kDd: case kDt: case kSelect:
        if (InScope(id, 0)) PopTo(Top(id));
        return;
      case kTable: case kTbody: case kThead: case kTfoot: case kTr: case kTd: case kTh: case kCaption:
      case kColgroup:
        if (InTableScope(id)) PopTo(Top(id));
        return;
      case kTemplate:
        if (Top(kTemplate) >= 0) PopTo(Top(kTemplate));
        return;
      case kHtml: case kBody: case kHead: case kBr: case kCol: case kFrameset:
        return;
      default:
        break;
    }
    if (flags & kHeading) {
      int32_t at = -1;
      for (int32_t h = kH1; h <= kH6; ++h) at = std::max(at, Top(h));
      if (at >= 0 && !BoundaryAbove(at, 0)) PopTo(at);
      return;
    }
    if (flags & kFormatting) {
      AdoptionEnd(id);
      return;
    }
    if (flags & kScopedEnd) {
      if (InScope(id, 0)) PopTo(Top(id));
      return;
    }
    // Any other end tag: the nearest element of the name, unless a special
    // element lies above it.
    const int32_t at = Top(id);
    if (at >= 0 && (special_.empty() || special_.back() <= at)) PopTo(at);
  }

  void Text() {
    if (!Foreign()) Reconstruct();
  }

 private:
  struct Open {
    int32_t id;
    bool foreign;
    bool integration;
    uint32_t serial;  // of its entry in the list of formatting elements, 0 for none
  };
  struct Formatting {
    int32_t id;  // -1: a marker
    std::string attributes;
    uint32_t serial;
    int32_t at;  // its element's place on the stack, -1 when it is not there
  };

  int32_t Id(const std::string& name) {
    const auto& known = KnownNames();
    auto found = known.find(name);
    if (found != known.end()) return found->second;
    auto interned = interned_.find(name);
    if (interned != interned_.end()) return interned->second;
    const int32_t id = int32_t(positions_.size());
    positions_.emplace_back();
    interned_.emplace(name, id);
    return id;
  }
  int32_t ForeignId(const std::string& name) { return Id("~" + name); }
  static uint32_t Flags(int32_t id) { return id < kKnownNames ? kNames[id].flags : 0; }

  bool Breaks(const Token& t) const {
    const auto& known = KnownNames();
    auto found = known.find(t.name);
    if (found != known.end() && (Flags(found->second) & kBreakout)) return true;
    if (t.name != "font") return false;
    for (const std::string& a : t.attributeNames)
      if (a == "color" || a == "face" || a == "size") return true;
    return false;
  }

  void LeaveForeign() {
    while (Foreign()) Pop();
  }

  /// An element that never goes on the stack (void, self-closed foreign, the
  /// empty p of a stray end tag): a leaf one level below the current node.
  void Count() {
    deepest_ = std::max(deepest_, int32_t(stack_.size()) + 3);  // and html, body
    if (++elements_ > elementLimit_ || deepest_ > depthLimit_) over_ = true;
  }

  void Push(int32_t id, bool foreign = false, uint32_t serial = 0) {
    const int32_t at = int32_t(stack_.size());
    const uint32_t flags = Flags(id);
    stack_.push_back(Open{id, foreign, (flags & kIntegration) != 0, serial});
    positions_[size_t(id)].push_back(at);
    if (flags & kSpecial) special_.push_back(at);
    if (flags & kNotAdp) notAdp_.push_back(at);
    if ((flags & kMarker) && !foreign) list_.push_back(Formatting{-1, std::string(), 0, -1});
    if (++elements_ > elementLimit_) over_ = true;
    deepest_ = std::max(deepest_, int32_t(stack_.size()) + 2);  // and html, body
    if (deepest_ > depthLimit_ || list_.size() > size_t(depthLimit_) * 2) over_ = true;
  }

  void PushForeign(const std::string& name) { Push(ForeignId(name), true); }

  void Pop() {
    const Open top = stack_.back();
    const int32_t at = int32_t(stack_.size()) - 1;
    positions_[size_t(top.id)].pop_back();
    if (!special_.empty() && special_.back() == at) special_.pop_back();
    if (!notAdp_.empty() && notAdp_.back() == at) notAdp_.pop_back();
    if (top.serial) {
      for (size_t k = list_.size(); k-- > 0;)
        if (list_[k].serial == top.serial) {
          list_[k].at = -1;
          break;
        }
    }
    if ((Flags(top.id) & kMarker) && !top.foreign) {
      // Closing a cell, caption or object drops the formatting opened in it.
      while (!list_.empty()) {
        const bool marker = list_.back().id < 0;
        list_.pop_back();
        if (marker) break;
      }
    }
    stack_.pop_back();
  }

  /// Pops the element at `at` and everything above it.
  // A row opens in the table's nearest row group, or in the body a row
  // outside any group implies.
  void OpenRow() {
    const int32_t group = std::max({Top(kTbody), Top(kThead), Top(kTfoot)});
    if (group > Top(kTable)) {
      PopTo(group + 1);
    } else {
      PopTo(Top(kTable) + 1);
      Push(kTbody);
    }
    Push(kTr);
  }

  void PopTo(int32_t at) {
    while (int32_t(stack_.size()) > at) Pop();
  }

  int32_t Top(int32_t id) const {
    const std::vector<int32_t>& p = positions_[size_t(id)];
    return p.empty() ? -1 : p.back();
  }

  /// A boundary of the default scope (and `extra`'s kind: button, or ol for
  /// the list-item scope's ol and ul) above `at`.
  bool BoundaryAbove(int32_t at, int32_t extra) const {
    static const int32_t kBoundaries[] = {kApplet, kCaption, kHtml, kTable, kTd, kTh, kMarquee, kObject, kTemplate,
                                          kFMi, kFMo, kFMn, kFMs, kFMtext, kFAnnotationXml, kFForeignObject, kFDesc,
                                          kFTitle};
    for (int32_t b : kBoundaries)
      if (Top(b) > at) return true;
    if (extra == kButton && Top(kButton) > at) return true;
    if (extra == kOl && (Top(kOl) > at || Top(kUl) > at)) return true;
    return false;
  }

  bool InScope(int32_t id, int32_t extra) const {
    const int32_t at = Top(id);
    return at >= 0 && !BoundaryAbove(at, extra);
  }

  bool InTableScope(int32_t id) const {
    const int32_t at = Top(id);
    return at >= 0 && Top(kHtml) <= at && Top(kTable) <= at && Top(kTemplate) <= at;
  }

  /// The li (or dd/dt) search of their start tags: the nearest one, unless a
  /// special element other than address, div and p lies above it.
  void CloseListItem(std::initializer_list<int32_t> names) {
    int32_t at = -1;
    for (int32_t id : names) at = std::max(at, Top(id));
    if (at >= 0 && notAdp_.back() == at) PopTo(at);
  }

  /// Table parts close the open cell or row they replace and add the row
  /// group and row a cell needs; outside a table they are dropped.
  void TablePart(int32_t id) {
    const int32_t table = Top(kTable);
    if (table < 0) return;
    Reconstruct();  // (the tree builder does not; an error towards deeper)
    if (id != kCol && id != kColgroup) {
      const int32_t cell = std::max(Top(kTd), Top(kTh));
      if (cell > table) PopTo(cell);
    }
    if (id == kTd || id == kTh) {
      if (Top(kTr) > Top(kTable)) {
        PopTo(Top(kTr) + 1);
      } else {
        OpenRow();
      }
      Push(id);
      return;
    }
    if (id == kTr) {
      if (Top(kTr) > Top(kTable)) PopTo(Top(kTr));
      OpenRow();
      return;
    }
    PopTo(Top(kTable) + 1);
    if (id == kCol) {
      Push(kColgroup);  // stays open until the next tag: deeper by one
      Count();
      return;
    }
    Push(id);
  }

  /// The index of the last formatting element of `id` after the last marker.
  int32_t FormattingAfterMarker(int32_t id) const {
    for (size_t k = list_.size(); k-- > 0;) {
      if (list_[k].id < 0) return -1;
      if (list_[k].id == id) return int32_t(k);
    }
    return -1;
  }

  /// Reopens the formatting elements that were closed around them and not
  /// by their own end tag.
  void Reconstruct() {
    if (list_.empty() || list_.back().id < 0 || list_.back().at >= 0) return;
    size_t k = list_.size() - 1;
    while (k > 0 && list_[k - 1].id >= 0 && list_[k - 1].at < 0) --k;
    for (; k < list_.size() && !over_; ++k) {
      Push(list_[k].id, false, list_[k].serial);
      list_[k].at = int32_t(stack_.size()) - 1;
    }
  }

  void FormattingStart(int32_t id, std::string_view attributes) {
    Reconstruct();
    const uint32_t serial = ++serial_;
    Push(id, false, serial);
    // At most three equal entries after the last marker: the earliest goes.
    int32_t equal = 0, earliest = -1;
    for (size_t k = list_.size(); k-- > 0 && list_[k].id >= 0;) {
      if (list_[k].id == id && list_[k].attributes == attributes) {
        ++equal;
        earliest = int32_t(k);
      }
    }
    if (equal >= 3) list_.erase(list_.begin() + earliest);
    list_.push_back(Formatting{id, std::string(attributes), serial, int32_t(stack_.size()) - 1});
    if (list_.size() > size_t(depthLimit_) * 2) over_ = true;
  }

  /// A formatting element's end tag. Without a special element above it the
  /// element and everything above it close (the formatting elements among
  /// them are reopened later); with one the tree builder moves elements
  /// around without making the stack deeper, which the model leaves as it is.
  void AdoptionEnd(int32_t id) {
    const int32_t entry = FormattingAfterMarker(id);
    if (entry < 0) {
      const int32_t at = Top(id);
      if (at >= 0 && (special_.empty() || special_.back() <= at)) PopTo(at);
      return;
    }
    const int32_t at = list_[size_t(entry)].at;
    if (at < 0) {
      list_.erase(list_.begin() + entry);
      return;
    }
    if (BoundaryAbove(at, 0)) return;
    if (!special_.empty() && special_.back() > at) return;
    const uint32_t serial = list_[size_t(entry)].serial;
    PopTo(at);
    for (size_t k = list_.size(); k-- > 0;)
      if (list_[k].serial == serial) {
        list_.erase(list_.begin() + int64_t(k));
        break;
      }
  }

  const int32_t depthLimit_;
  const int64_t elementLimit_;
  std::vector<Open> stack_;
  std::vector<std::vector<int32_t>> positions_;  // per name: its elements' places on the stack
  std::vector<int32_t> special_;                 // places of special elements
  std::vector<int32_t> notAdp_;                  // of special ones other than address, div, p
  std::vector<Formatting> list_;
  std::unordered_map<std::string, int32_t> interned_;
  uint32_t serial_ = 0;
  int32_t deepest_ = 2;
  int64_t elements_ = 2;
  bool over_ = false;
};

// ---------------------------------------------------------------------------
// Text

void AppendUtf8(std::string& out, uint32_t code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

/// The named character references a licence text uses.
const std::unordered_map<std::string, uint32_t>& NamedReferences() {
  static const std::unordered_map<std::string, uint32_t> names = {
      {"amp", '&'},       {"lt", '<'},        {"gt", '>'},         {"quot", '"'},      {"apos", '\''},
      {"nbsp", 0xA0},     {"copy", 0xA9},     {"reg", 0xAE},       {"trade", 0x2122},  {"sect", 0xA7},
      {"para", 0xB6},     {"middot", 0xB7},   {"bull", 0x2022},    {"hellip", 0x2026}, {"ndash", 0x2013},
      {"mdash", 0x2014},  {"lsquo", 0x2018},  {"rsquo", 0x2019},   {"sbquo", 0x201A},  {"ldquo", 0x201C},
      {"rdquo", 0x201D},  {"bdquo", 0x201E},  {"laquo", 0xAB},     {"raquo", 0xBB},    {"euro", 0x20AC},
      {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},      {"deg", 0xB0},      {"times", 0xD7},
      {"divide", 0xF7},   {"auml", 0xE4},     {"ouml", 0xF6},      {"uuml", 0xFC},     {"Auml", 0xC4},
      {"Ouml", 0xD6},     {"Uuml", 0xDC},     {"szlig", 0xDF},     {"eacute", 0xE9},   {"egrave", 0xE8},
      {"ecirc", 0xEA},    {"agrave", 0xE0},   {"aacute", 0xE1},    {"acirc", 0xE2},    {"ccedil", 0xE7},
      {"iacute", 0xED},   {"oacute", 0xF3},   {"uacute", 0xFA},    {"ntilde", 0xF1},   {"Eacute", 0xC9},
      {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009},  {"shy", 0xAD},      {"iexcl", 0xA1},
      {"iquest", 0xBF},
  };
  return names;
}

/// Appends text with its character references decoded (unknown ones stay as
/// they are written).
void AppendDecoded(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    out.append(text.substr(i, amp - i));
    i = amp + 1;
    if (i < text.size() && text[i] == '#') {
      size_t j = i + 1;
      const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
      if (hex) ++j;
      uint32_t code = 0;
      size_t digits = 0;
      for (; j < text.size(); ++j, ++digits) {
        const char c = text[j];
        uint32_t d;
        if (c >= '0' && c <= '9') d = uint32_t(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
        else break;
        code = std::min<uint32_t>(code * (hex ? 16 : 10) + d, 0x110000);
      }
      if (digits == 0) {
        out += '&';
        continue;
      }
      AppendUtf8(out, code);
      i = j < text.size() && text[j] == ';' ? j + 1 : j;
      continue;
    }
    size_t j = i;
    while (j < text.size() && j - i < 10 && (IsLetter(text[j]) || (text[j] >= '0' && text[j] <= '9'))) ++j;
    if (j < text.size() && text[j] == ';') {
      auto found = NamedReferences().find(std::string(text.substr(i, j - i)));
      if (found != NamedReferences().end()) {
        AppendUtf8(out, found->second);
        i = j + 1;
        continue;
      }
    }
    out += '&';
  }
}

/// Builds the reader's text: words, spaces collapsed outside preformatted
/// parts, and breaks that never stack beyond one blank line.
class TextBuilder {
 public:
  void Text(std::string_view raw, bool preformatted) {
    decoded_.clear();
    AppendDecoded(decoded_, raw);
    for (char c : decoded_) {
      if (c == '\0') continue;
      if (preformatted) {
        if (c == '\r') continue;
        if (c == '\n') {
          Break(1);
          continue;
        }
        Flush();
        out_ += c == '\t' || c == '\f' ? ' ' : c;
        continue;
      }
      if (IsSpace(c)) {
        space_ = true;
        continue;
      }
      Flush();
      out_ += c;
    }
  }
  /// Ends the line (1) or the paragraph (2).
  void Break(int lines) {
    space_ = false;
    if (out_.empty()) return;
    pending_ = std::max(pending_, lines);
  }
  /// A gap between table cells.
  void Gap() {
    if (pending_ == 0 && !out_.empty()) gap_ = true;
  }
  void Bullet() {
    Break(1);
    Flush();
    out_ += "\xE2\x80\xA2 ";  // U+2022
    space_ = false;
  }
  std::string Take() { return std::move(out_); }

 private:
  void Flush() {
    if (pending_) {
      out_.append(size_t(pending_), '\n');
      pending_ = 0;
      space_ = gap_ = false;
    }
    if (gap_) {
      out_ += "   ";
      gap_ = space_ = false;
    }
    if (space_) {
      if (!out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
      space_ = false;
    }
  }

  std::string out_;
  std::string decoded_;
  int pending_ = 0;
  bool space_ = false;
  bool gap_ = false;
};

}  // namespace

ScanResult ScanHtml(const std::string& html, int32_t depthLimit, int64_t elementLimit) {
  Tokenizer tokens(html);
  TreeModel model(depthLimit, elementLimit);
  while (!model.Over()) {
    const Token t = tokens.Next(model.ForeignNamespace());
    if (t.kind == Token::kDone) break;
    if (t.kind == Token::kText) {
      model.Text();
    } else if (t.kind == Token::kEnd) {
      model.End(t);
    } else {
      const std::string raw = model.Start(t);
      if (raw == "plaintext") break;  // the rest is text
      if (!raw.empty()) (void)tokens.RawText(raw);
    }
  }
  return model.Result();
}

std::string PlainTextOf(const std::string& html) {
  // Elements whose start and end break the text, and those a reader never
  // sees the content of.
  static const std::unordered_map<std::string, int> kBreaks = {
      {"p", 2},         {"div", 1},     {"h1", 2},      {"h2", 2},         {"h3", 2},      {"h4", 2},
      {"h5", 2},        {"h6", 2},      {"ul", 2},      {"ol", 2},         {"dl", 2},      {"dt", 1},
      {"dd", 1},        {"table", 2},   {"tr", 1},      {"caption", 1},    {"blockquote", 2}, {"pre", 2},
      {"listing", 2},   {"xmp", 2},     {"plaintext", 2}, {"address", 2},  {"article", 2}, {"aside", 2},
      {"section", 2},   {"header", 2},  {"footer", 2},  {"nav", 2},        {"main", 2},    {"figure", 2},
      {"figcaption", 1}, {"fieldset", 2}, {"form", 1},  {"center", 1},     {"hr", 2},      {"details", 2},
      {"summary", 1},   {"menu", 2},    {"dir", 2},     {"body", 1},       {"textarea", 1}, {"legend", 1},
  };
  static const char* const kHidden[] = {"script", "style", "title", "iframe", "noembed", "noframes"};
  Tokenizer tokens(html);
  TextBuilder text;
  int32_t preformatted = 0;
  int32_t foreign = 0;  // svg and math levels: their CDATA is text
  for (;;) {
    const Token t = tokens.Next(foreign > 0);
    if (t.kind == Token::kDone) break;
    if (t.kind == Token::kText) {
      text.Text(t.text, preformatted > 0);
      continue;
    }
    const bool start = t.kind == Token::kStart;
    if (t.name == "svg" || t.name == "math") {
      if (start && !t.selfClosing) ++foreign;
      else if (!start && foreign > 0) --foreign;
      continue;
    }
    if (foreign > 0) continue;
    if (t.name == "br") {
      text.Break(1);
      continue;
    }
    if (t.name == "td" || t.name == "th") {
      if (start) text.Gap();
      continue;
    }
    if (t.name == "li") {
      if (start) text.Bullet();
      else text.Break(1);
      continue;
    }
    const bool pre = t.name == "pre" || t.name == "listing" || t.name == "xmp" || t.name == "plaintext" ||
                     t.name == "textarea";
    auto found = kBreaks.find(t.name);
    if (found != kBreaks.end()) text.Break(found->second);
    if (!start) {
      if (pre && preformatted > 0) --preformatted;
      continue;
    }
    if (std::find_if(std::begin(kHidden), std::end(kHidden), [&](const char* h) { return t.name == h; }) !=
        std::end(kHidden)) {
      (void)tokens.RawText(t.name);
      continue;
    }
    if (pre) ++preformatted;
    if (t.name == "plaintext") {
      text.Text(tokens.RawText(std::string()), true);
      break;
    }
    if (t.name == "xmp" || t.name == "textarea") text.Text(tokens.RawText(t.name), true);
  }
  return text.Take();
}

bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return IsSpace(c); });
}

}  // namespace HtmlView
