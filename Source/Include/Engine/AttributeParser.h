// Dispatch of XML attributes and elements by name.
//
// An AttributeParser is a table of rows (name, handler). For attribute tables
// the handler is a plain function of the target object and the attribute's
// value; for element tables it is a function of the parser and the element's
// attribute array, usually made by ElementHandler from a member function of
// the parser or of one of its mix-ins. Every row is checked by the compiler:
// a member function of a class the parser does not derive from does not
// compile. Tables are function-local statics built once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/KeywordTable.h"

/// The most rows a table keeps; further rows are dropped.
constexpr uint32_t kAttributeTableLimit = 1024;

/// The error of a name a table lacks.
InstallerStatus UnrecognizedAttribute(const char* name);

template <class Target, class Value = const char*>
class AttributeParser {
 public:
  using Handler = InstallerStatus (*)(Target& target, Value value);
  struct Row {
    const char* name;
    Handler handler;
  };

  AttributeParser(std::initializer_list<Row> rows) {
    const size_t kept = rows.size() < kAttributeTableLimit ? rows.size() : kAttributeTableLimit;
    handlers_.reserve(kept);
    index_.Reserve(kept);
    for (const Row& row : rows) {
      if (handlers_.size() == kAttributeTableLimit) break;
      index_.Insert(row.name, static_cast<int32_t>(handlers_.size()));
      handlers_.push_back(row.handler);
    }
  }

  /// The handler's status, or the error for a name the table lacks.
  InstallerStatus Parse(Target& target, const char* name, Value value) const {
    int32_t position = 0;
    if (!index_.Find(name, &position)) return UnrecognizedAttribute(name);
    return handlers_[static_cast<size_t>(position)](target, value);
  }

  /// Every (name, value) pair of expat's NULL-terminated array in document
  /// order, merged; an error does not stop the loop.
  InstallerStatus ParseAttributes(Target& target, const char** attributes) const {
    InstallerStatus result;
    for (const char** p = attributes; p && p[0]; p += 2) result.Merge(Parse(target, p[0], p[1]));
    return result;
  }

 private:
  KeywordTable index_;
  std::vector<Handler, Tessaril::Memory::AllocSTL<Handler>> handlers_;
};

/// An element handler that calls Part::Method on the parser's Part (the parser
/// itself or one of its mix-ins).
template <class Parser, class Part, InstallerStatus (Part::*Method)(const char** attributes)>
InstallerStatus ElementHandler(Parser& parser, const char** attributes) {
  Part& part = parser;  // compiles only when Part is the parser or one of its bases
  return (part.*Method)(attributes);
}
