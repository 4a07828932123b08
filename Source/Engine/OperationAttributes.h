// What the operations' factories share: attribute values expanded with the
// symbols, and the parse of an element's attributes into a new operation.
#pragma once

#include <memory>

#include "Engine/AttributeParser.h"
#include "Engine/FileOperation.h"
#include "Engine/SymbolTable.h"

/// The attribute's value with the runtime symbols expanded.
inline ByteString ExpandedAttribute(const char* value) { return GetSymbols().Expand(value ? value : ""); }

/// Parses the attributes into op, which out then owns whatever they say: the
/// parser reports the status with the operation.
template <class T>
InstallerStatus CreateFromAttributes(const AttributeParser<T>& table, std::unique_ptr<T> op,
                                     std::unique_ptr<FileOperation>& out, const char** attributes) {
  InstallerStatus status = table.ParseAttributes(*op, attributes);
  out = std::move(op);
  return status;
}

/// An attribute handler that stores the expanded value in a text field of
/// the operation, or of the class it derives from (Owner).
template <class T, class Owner, ByteString Owner::*field>
InstallerStatus StoreExpanded(T& op, const char* value) {
  op.*field = ExpandedAttribute(value);
  return InstallerStatus();
}
