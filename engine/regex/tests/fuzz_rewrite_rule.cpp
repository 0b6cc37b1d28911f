// Rewrite-rule lines come from the administration protocol: parse, compile and apply arbitrary
// lines against a fixed subject.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/regex/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string pattern, replacement;
  std::vector<std::string> flags;
  if (zv::ParseRewriteRule(line, pattern, replacement, flags)) {
    zv::RegExData rule;
    rule.Compile(pattern, true);
    std::string result;
    zv::SubstituteBackReferences("/old/a?x=1\\$1aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", rule.Expression(),
                                 replacement, result);
  }
  return 0;
}
