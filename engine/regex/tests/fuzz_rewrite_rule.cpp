// Rewrite-rule lines come from the administration protocol: parse, compile and apply arbitrary
// lines against a fixed subject.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/regex/regex.h"
#include "tests/fuzz/fuzz_seeds.h"

ZV_FUZZ_SEEDS({"^/old/(.*)$ /new/$1", "\"a b\" c [NC,L]", "\"a\\\"b\" \"x\\\"y\"", "(a)(b) $2$1$3",
               "a b [NC", "onlyonetoken", "(a+)+$ x"})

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
