// if/then/else and dataset blocks.
#include "Engine/ConditionalBlocks.h"

#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/SymbolTable.h"

namespace {

// The value of one if while its attributes are folded.
struct IfValue {
  // An if that carries no condition attribute keeps this false and so skips its content. An
  // and-form that comes first finds it false and cannot make it true.
  bool value = false;
};

// Each condition is looked up only when it can change the value.
bool Condition(const char* name) { return GetConditions().IsSet(GetSymbols().Expand(name ? name : "")); }

// The or-forms act only while the value is still false; once it is true, no later or-form can
// change it.
InstallerStatus OrTrue(IfValue& v, const char* name) {
  if (!v.value) v.value = Condition(name);
  return InstallerStatus();
}
InstallerStatus OrFalse(IfValue& v, const char* name) {
  if (!v.value) v.value = !Condition(name);
  return InstallerStatus();
}
// The and-forms act only while the value is still true. They apply to everything folded so far,
// with no precedence of and over or: a, then or b, then and c gives (a or b) and c when the
// handlers are called in that order.
InstallerStatus AndTrue(IfValue& v, const char* name) {
  if (v.value) v.value = Condition(name);
  return InstallerStatus();
}
InstallerStatus AndFalse(IfValue& v, const char* name) {
  if (v.value) v.value = !Condition(name);
  return InstallerStatus();
}

// The numbered forms exist because an element cannot carry one attribute twice.
const AttributeParser<IfValue>& IfAttributes() {
  // The base, or_ and numbered spellings share one handler per kind, so the digit has no meaning
  // of its own. A new number needs only a row here.
  static const AttributeParser<IfValue> table({
      {"true_condition", OrTrue},         {"or_true_condition", OrTrue},
      {"or_true_condition1", OrTrue},     {"or_true_condition2", OrTrue},
      {"or_true_condition3", OrTrue},     {"or_true_condition4", OrTrue},
      {"or_true_condition5", OrTrue},     {"or_true_condition6", OrTrue},
      {"or_true_condition7", OrTrue},     {"or_true_condition8", OrTrue},
      {"or_true_condition9", OrTrue},     {"false_condition", OrFalse},
      {"or_false_condition", OrFalse},    {"or_false_condition1", OrFalse},
      {"or_false_condition2", OrFalse},   {"or_false_condition3", OrFalse},
      {"or_false_condition4", OrFalse},   {"or_false_condition5", OrFalse},
      {"or_false_condition6", OrFalse},   {"or_false_condition7", OrFalse},
      {"or_false_condition8", OrFalse},   {"or_false_condition9", OrFalse},
      {"and_true_condition", AndTrue},    {"and_true_condition1", AndTrue},
      {"and_true_condition2", AndTrue},   {"and_true_condition3", AndTrue},
      {"and_true_condition4", AndTrue},   {"and_true_condition5", AndTrue},
      {"and_true_condition6", AndTrue},   {"and_true_condition7", AndTrue},
      {"and_true_condition8", AndTrue},   {"and_true_condition9", AndTrue},
      {"and_false_condition", AndFalse},  {"and_false_condition1", AndFalse},
      {"and_false_condition2", AndFalse}, {"and_false_condition3", AndFalse},
      {"and_false_condition4", AndFalse}, {"and_false_condition5", AndFalse},
      {"and_false_condition6", AndFalse}, {"and_false_condition7", AndFalse},
      {"and_false_condition8", AndFalse}, {"and_false_condition9", AndFalse},
  });
  return table;
}

using Names = std::vector<ByteString, Tessaril::Memory::AllocSTL<ByteString>>;

// A null value is pushed as an empty name, so that the attribute still adds an entry for
// EndDataset to pop.
InstallerStatus PushName(Names& names, const char* value) {
  names.push_back(value ? value : "");
  return InstallerStatus();
}

const AttributeParser<Names>& DatasetAttributes() {
  static const AttributeParser<Names> table({{"name", PushName}});
  return table;
}

}  // namespace

InstallerStatus ComparisonParser::BeginIf(const char** attributes) {
  IfValue value;
  const InstallerStatus status = IfAttributes().ParseAttributes(value, attributes);
  // A failed if skips its content; its level is still pushed, so that the
  // end of the if pops its own level and not the enclosing one.
  const bool skip = status.IsFatal() || !value.value;
  // Bit 0 is the innermost if, 1 meaning skip, and the enclosing levels lie above it. Inside a
  // skipped if (binary 1), a true inner if gives 10: its own bit is clear, while the outer skip
  // stays recorded one place up.
  skipBits_ = (skipBits_ << 1) | (skip ? 1u : 0u);
  return status;
}

InstallerStatus ComparisonParser::EndIf(const char**) {
  // Drops the innermost bit, which brings the enclosing level back to bit 0: 10 becomes 1. With no
  // level open, 0 stays 0.
  skipBits_ >>= 1;
  return InstallerStatus();
}

InstallerStatus ComparisonParser::ToggleElse(const char**) {
  // Flips the innermost level only: 10 becomes 11, and the outer bit is untouched. A second else
  // in the same if would flip it back.
  skipBits_ ^= 1u;
  return InstallerStatus();
}

// Nothing to do here: BeginIf has already set the level's bit, which governs the then part until
// an else flips it.
InstallerStatus ComparisonParser::Then(const char**) { return InstallerStatus(); }

InstallerStatus DatasetParser::BeginDataset(const char** attributes) {
  // The names are appended to those of the enclosing datasets, so names_ works as a stack that
  // EndDataset pops from the back.
  const InstallerStatus status = DatasetAttributes().ParseAttributes(names_, attributes);
  if (!status.IsFatal()) Recompute();
  return status;
}

InstallerStatus DatasetParser::EndDataset(const char**) {
  // The test matters for an end without a name on the stack: pop_back on an empty vector is
  // undefined.
  if (!names_.empty()) names_.pop_back();
  Recompute();
  return InstallerStatus();
}

// Every dataset is selected: the selection accepts every name.
void DatasetParser::Recompute() { active_ = true; }
