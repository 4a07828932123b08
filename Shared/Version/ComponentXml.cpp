// The component description ("TessarilComponent.xml") and the record-text
// document, both parsed by expat in one call over the whole text. The texts
// come from other products' files: expat bounds entity expansion, and nothing
// here keeps more than the element stack and the texts themselves.
//
// Expat hands an element's text over in pieces (at line breaks, entity and
// character references, buffer ends), so the values collect every piece of
// their element instead of keeping the last one.
#include <cstring>

#include <expat.h>

#include "Version/Version.h"

namespace Version {

namespace {

/// What an open element of a component description is to its parse.
enum class ComponentElement : uint8_t { kOther, kComponent, kProduct, kName, kVersion };

ComponentElement KindOf(const char* name) {
  if (std::strcmp(name, "component") == 0) return ComponentElement::kComponent;
  if (std::strcmp(name, "product") == 0) return ComponentElement::kProduct;
  if (std::strcmp(name, "name") == 0) return ComponentElement::kName;
  if (std::strcmp(name, "version") == 0) return ComponentElement::kVersion;
  return ComponentElement::kOther;
}

/// One parse of a component description.
struct ComponentXmlContext {
  ComponentRecordList* records;  // where completed components go
  const char* locatedPath;       // every record's path
  String programText;            // the open "product" element's text so far
  String componentText;          // the open "name" element's text so far
  FourCharCode program;          // the current component's program code
  FourCharCode component;        // its component code
  String version;                // its version text
  std::vector<ComponentElement, Tessaril::Memory::AllocSTL<ComponentElement>> open;  // innermost last
};

void XMLCALL OnComponentElementStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* context = static_cast<ComponentXmlContext*>(user);
  const ComponentElement kind = KindOf(name);
  switch (kind) {
    case ComponentElement::kComponent:
      context->program = FourCharCode();
      context->component = FourCharCode();
      context->version.clear();
      break;
    // A value element starts its value afresh: a second one replaces the first.
    case ComponentElement::kProduct:
      context->programText.clear();
      context->program = FourCharCode();
      break;
    case ComponentElement::kName:
      context->componentText.clear();
      context->component = FourCharCode();
      break;
    case ComponentElement::kVersion:
      context->version.clear();
      break;
    case ComponentElement::kOther:
      break;
  }
  context->open.push_back(kind);
}

void XMLCALL OnComponentText(void* user, const XML_Char* text, int length) {
  auto* context = static_cast<ComponentXmlContext*>(user);
  if (context->open.empty()) return;
  const size_t count = static_cast<size_t>(length);
  switch (context->open.back()) {
    case ComponentElement::kProduct:
      // Only the first four characters make the code.
      if (context->programText.size() < 4) context->programText.append(text, count);
      context->program = FourCharCode(context->programText.c_str());
      break;
    case ComponentElement::kName:
      if (context->componentText.size() < 4) context->componentText.append(text, count);
      context->component = FourCharCode(context->componentText.c_str());
      break;
    case ComponentElement::kVersion:
      context->version.append(text, count);
      break;
    default:
      break;
  }
}

void XMLCALL OnComponentElementEnd(void* user, const XML_Char*) {
  auto* context = static_cast<ComponentXmlContext*>(user);
  static const FourCharCode kOldProgram("FP2");
  if (context->program == kOldProgram) context->program = FourCharCode("F2");
  if (!context->open.empty()) {
    if (context->open.back() == ComponentElement::kComponent)
      context->records->push_back({context->program, context->component, context->locatedPath, context->version});
    context->open.pop_back();
  }
}

/// Runs one expat parse of the whole text with the handlers; true when it
/// parsed. No fixed encoding: the document's declaration decides.
bool ParseWhole(const char* text, size_t length, void* user, XML_StartElementHandler start,
                XML_EndElementHandler end, XML_CharacterDataHandler characters) {
  if (length > static_cast<size_t>(INT32_MAX)) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  XML_SetUserData(parser, user);
  XML_SetElementHandler(parser, start, end);
  XML_SetCharacterDataHandler(parser, characters);
  const bool parsed = XML_Parse(parser, text, static_cast<int>(length), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed;
}

}  // namespace

bool ParseComponentXml(ComponentRecordList* records, const char* locatedPath, const char* text, size_t length) {
  ComponentXmlContext context;
  context.records = records;
  context.locatedPath = locatedPath ? locatedPath : "";
  return ParseWhole(text ? text : "", text ? length : 0, &context, OnComponentElementStart, OnComponentElementEnd,
                    OnComponentText);
}

bool ParseComponentXml(ComponentRecordList* records, const char* locatedPath, const char* text) {
  return ParseComponentXml(records, locatedPath, text, text ? std::strlen(text) : 0);
}

// ---------------------------------------------------------------------------

RecordTextReader::RecordTextReader(const ComponentRecordList& candidates) : candidates_(candidates) {}

bool RecordTextReader::Parse(const char* text, size_t length) {
  struct Handlers {
    static void XMLCALL Start(void* user, const XML_Char* name, const XML_Char** attributes) {
      static_cast<RecordTextReader*>(user)->OnRecordStart(name, attributes);
    }
    static void XMLCALL End(void* user, const XML_Char* name) {
      static_cast<RecordTextReader*>(user)->OnRecordEnd(name);
    }
    static void XMLCALL Text(void* user, const XML_Char* piece, int count) {
      static_cast<RecordTextReader*>(user)->OnRecordText(piece, static_cast<size_t>(count));
    }
  };
  return ParseWhole(text ? text : "", text ? length : 0, this, Handlers::Start, Handlers::End, Handlers::Text);
}

void RecordTextReader::OnRecordStart(const char* name, const char** attributes) {
  if (std::strcmp(name, "record") == 0) ApplyRecordAttributes(attributes);
}

void RecordTextReader::ApplyRecordAttributes(const char** attributes) {
  for (const char** pair = attributes; pair && pair[0]; pair += 2) {
    const char* key = pair[0];
    const char* value = pair[1];
    if (std::strcmp(key, "program") == 0) {
      program_ = value;
      continue;
    }
    if (std::strcmp(key, "component") != 0 || program_.empty()) continue;
    const FourCharCode program(program_.c_str());
    for (auto candidate = candidates_.begin(); candidate != candidates_.end(); ++candidate) {
      if (candidate->program != program || !candidate->component.Matches(value)) continue;
      texts_.emplace(*candidate, String());  // an equal record already there keeps its text
      current_ = *candidate;
      hasCurrent_ = true;
      freshText_ = true;
      candidates_.erase(candidate);
      break;
    }
  }
}

void RecordTextReader::OnRecordText(const char* text, size_t length) {
  if (length == 0 || text[0] == '\r' || text[0] == '\n') return;
  SetCurrentRecordText(text, length);
}

void RecordTextReader::SetCurrentRecordText(const char* text, size_t length) {
  if (!hasCurrent_) return;
  // The element's first piece replaces what an earlier element stored.
  String& stored = texts_[current_];
  if (freshText_) stored.assign(text, length);
  else stored.append(text, length);
  freshText_ = false;
}

void RecordTextReader::OnRecordEnd(const char* name) {
  if (std::strcmp(name, "record") != 0) return;
  program_.clear();
  hasCurrent_ = false;
}

}  // namespace Version
