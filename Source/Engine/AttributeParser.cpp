// The shared error of names an attribute table lacks.
#include "Engine/AttributeParser.h"

InstallerStatus UnrecognizedAttribute(const char* name) {
  return InstallerStatus::Error(
      FormatString("Unrecognized attribute \"%s\". (AttributeParser::Parse)", name ? name : ""));
}
