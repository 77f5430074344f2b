// The driver library keeps its state in objects: a writable variable at
// namespace scope or a static one shows in the symbol table of its object
// file (.bss, .data), and only the few that HACKING.md names may be there.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "TestSupport.h"

namespace {

// Object file -> the writable variables it defines.
std::map<std::string, std::set<std::string>> WritableVariables(
    const std::string& archive) {
  const RunResult dump =
      RunProgram("/usr/bin/objdump", {"-t", "-C", archive}, "/", {}, 60);
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  std::map<std::string, std::set<std::string>> found;
  std::istringstream lines(dump.out);
  std::string object;
  for (std::string line; std::getline(lines, line);) {
    const size_t format = line.find(":     file format");
    if (format != std::string::npos) {
      object = line.substr(0, format);
      found[object];
      continue;
    }
    // "0000000000000004 g     O .bss	0000000000000004 zkr::State"
    std::istringstream fields(line);
    std::string address, flags, kind, section;
    if (!(fields >> address >> flags)) continue;
    if (flags.size() == 1 && !(fields >> kind)) continue;
    if (flags.size() > 1) kind = flags;  // "l" and "O" may stand together
    if (kind.find('O') == std::string::npos || !(fields >> section)) continue;
    const bool writable =
        section.rfind(".bss", 0) == 0 || section.rfind(".tbss", 0) == 0 ||
        section.rfind(".tdata", 0) == 0 ||
        (section.rfind(".data", 0) == 0 && section.find("rel.ro") == std::string::npos &&
         section.find("DW.ref.") == std::string::npos);
    if (!writable) continue;
    std::string size;
    fields >> size;
    std::string name;
    std::getline(fields, name);
    name = name.substr(name.find_first_not_of(" \t"));
    if (name.rfind("guard variable for ", 0) == 0) continue;  // its variable counts
    // What a sanitizer's instrumentation adds.
    if (name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0 ||
        name.rfind("___asan", 0) == 0 || name.rfind("__sancov", 0) == 0)
      continue;
    found[object].insert(name);
  }
  return found;
}

TEST(LibraryStateTest, OnlyTheNamedVariablesAreGlobal) {
  // What must stay global: the signal handler's flag with the handling found
  // at start-up.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"Signals.cpp.o",
       {"zkr::(anonymous namespace)::interruptSignal",
        "zkr::(anonymous namespace)::previousActions",
        "zkr::(anonymous namespace)::installed"}},
  };
  // HACKING.md names each of them where it says what stays global.
  const std::string hacking = ReadFileText(std::string(ZKR_SOURCE_DIR) + "/HACKING.md");
  const size_t section = hacking.find("## What stays global");
  ASSERT_NE(section, std::string::npos) << "HACKING.md says nothing of what stays global";
  const std::string named =
      hacking.substr(section, hacking.find("\n## ", section + 1) - section);
  for (const auto& object : allowed)
    for (const std::string& variable : object.second) {
      const std::string shortName = variable.substr(variable.rfind("::") + 2);
      EXPECT_NE(named.find("`" + shortName + "`"), std::string::npos)
          << "HACKING.md does not name " << variable;
    }
  const auto found = WritableVariables(std::string(ZKR_BINARY_DIR) + "/libzkr_core.a");
  ASSERT_FALSE(found.empty()) << "no object files read";
  for (const auto& object : found)
    if (object.first.rfind("unity_", 0) == 0)
      GTEST_SKIP() << "a unity build merges the modules into a few objects; the normal "
                      "build shows each module's variables";
  ASSERT_GT(found.size(), 20u) << "no object files read";
  for (const auto& object : found) {
    const auto named = allowed.find(object.first);
    for (const std::string& variable : object.second)
      EXPECT_TRUE(named != allowed.end() && named->second.count(variable) != 0)
          << object.first << " defines the writable variable " << variable;
  }
}

}  // namespace
