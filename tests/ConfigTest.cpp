// The configuration read once per run: the snapshot must see exactly what
// the key-by-key reader sees, every key of the table must reach its own
// field, and the manual and the sources must know the same keys as the table.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "TestSupport.h"
#include "TextPattern.h"
#include "config/Config.h"
#include "config/IniFile.h"

using namespace zkr;

namespace {

std::string SourceText(const std::string& relative) {
  return ReadFileText(std::string(ZKR_SOURCE_DIR) + "/" + relative);
}

// What the per-query reader answers for every key of the table.
std::map<std::string, std::string> QueriedKeyByKey(const std::string& path) {
  // One reader serves all the queries, so file and section are set before the first of them.
  IniFile ini;
  ini.SetFile(path, false);
  ini.SetSection(sectionName, false);
  std::map<std::string, std::string> values;
  for (const ConfigKey& key : configKeys) {
    // Numbers become decimal text so that one map can hold every kind. The last kind is asked for
    // its presence first, and an absent key gives the same empty text as a key with an empty
    // value.
    if (key.type == ConfigType::Number)
      values[key.name] = std::to_string(ini.GetNumber(key.name, key.defaultNumber));
    else if (key.type == ConfigType::Text)
      values[key.name] = ini.GetString(key.name, key.defaultText);
    else
      values[key.name] = ini.ContainsKey(key.name) ? ini.GetString(key.name, "") : "";
  }
  return values;
}

// Each row of the table names its field by a member pointer, so the loop needs no list of fields.
// The text form must match QueriedKeyByKey, as the two maps are compared whole.
std::map<std::string, std::string> InSnapshot(const Config& config) {
  std::map<std::string, std::string> values;
  for (const ConfigKey& key : configKeys)
    values[key.name] = key.type == ConfigType::Number ? std::to_string(config.*key.number)
                                                      : config.*key.text;
  return values;
}

// The cases state no expected values: the answer of the per-query reader is the expectation, and a
// case needs only a file text.
TEST(ConfigTest, SnapshotReadsWhatEachQueryWouldRead) {
  const std::string longValue(300, 'x');
  // The case with the NUL byte passes its length, 11 + 12 + 2 = 25 bytes, because a string built
  // from the bare literal would end at the NUL.
  struct Case {
    const char* name;
    std::string text;  // the file; "-" for no file at all
  } cases[] = {
      {"no file", "-"},
      {"empty file", ""},
      {"other section only", "[OTHER]\nComNumber=4\n"},
      {"keys before any heading", "ComNumber=4\n[ZKR_KASB]\n"},
      {"letter case", "[zkr_kasb]\ncomnumber=3\nCODEPAGE=dos\n"},
      {"last occurrence wins", "[ZKR_KASB]\nNakRetryCount=5\nNakRetryCount=\n"},
      {"sections merge",
       "[ZKR_KASB]\nComNumber=2\n[X]\nComNumber=9\n[ ZKR_KASB ]\nComRTTC=10\n"},
      {"numbers read to the first non-digit",
       "[ZKR_KASB]\nComNumber=1 (COM1)\nNetworkID=0x10\nComRTTC=yes\nNakSleepTime= -7\n"},
      {"numbers beyond 32 bits", "[ZKR_KASB]\nCmdTimeout_Report=99999999999\n"},
      {"blank values", "[ZKR_KASB]\nCodePage=   \nIpAddress= \nUdpPort=1\nComDevice=\n"},
      {"both network keys", "[ZKR_KASB]\nIpAddress=10.0.0.1\nUdpPort=9100\n"},
      {"long value cut before the trim", "[ZKR_KASB]\nComSettings= " + longValue + "\n"},
      {"commented key", "[ZKR_KASB]\n#ComNumber=1\n;ComDevice=/dev/x\n"},
      {"NUL byte drops the file", std::string("[ZKR_KASB]\nComNumber=2\n\0\n", 25)},
      {"0x1A ends the data", "[ZKR_KASB]\nComNumber=2\n\x1a\nComNumber=3\n"},
      {"CR and form feed end lines", "[ZKR_KASB]\rComNumber=6\fComRTTC=7\r\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("case.ini");
    // Every case uses the same path, so the file of the case before has to go, or the "-" case
    // could read it.
    unlink(path.c_str());
    if (c.text != "-") WriteFileText(path, c.text);
    EXPECT_EQ(InSnapshot(ReadConfig(path)), QueriedKeyByKey(path));
  }
}

TEST(ConfigTest, EveryKeyReachesItsOwnField) {
  // Each key set to a value no other key has: a row writing another row's
  // field, or a field that no row fills, shows as a wrong value.
  std::vector<std::string> lines;
  int n = 0;
  for (const ConfigKey& key : configKeys) {
    // The count starts at 1 and follows the table's order, so the first key gets 1001 or "value1",
    // by its type. The second loop restarts it and must walk the same order to expect the same
    // values.
    ++n;
    lines.push_back(std::string(key.name) + "=" +
                    (key.type == ConfigType::Number ? std::to_string(1000 + n)
                                                    : "value" + std::to_string(n)));
  }
  TempDir dir;
  dir.WriteIni(lines);
  const Config config = ReadConfig(dir.Ini());
  n = 0;
  // Addresses of the fields already seen: insert gives false when two rows point at one field.
  std::set<const void*> fields;
  for (const ConfigKey& key : configKeys) {
    ++n;
    SCOPED_TRACE(key.name);
    if (key.type == ConfigType::Number) {
      // Reading through a null member pointer is undefined, so the test stops here instead of
      // going on. A row sets exactly one of its two pointers, and the type tells which.
      ASSERT_NE(key.number, nullptr);
      EXPECT_EQ(key.text, nullptr);
      EXPECT_EQ(config.*key.number, 1000 + n);
      EXPECT_TRUE(fields.insert(&(config.*key.number)).second);
      // The shipped default is one of the values that mean something.
      EXPECT_LE(key.min, key.defaultNumber);
      EXPECT_LE(key.defaultNumber, key.max);
    } else {
      ASSERT_NE(key.text, nullptr);
      EXPECT_EQ(key.number, nullptr);
      EXPECT_EQ(config.*key.text, "value" + std::to_string(n));
      EXPECT_TRUE(fields.insert(&(config.*key.text)).second);
    }
    // The lookup must give the table's own row, not an equal one, so two rows whose names the
    // lookup takes as the same would fail here.
    EXPECT_EQ(FindConfigKey(key.name), &key);
    EXPECT_NE(std::string(key.doc), "");
  }
  // Key names are found in any letter case, and an unknown name gives null.
  EXPECT_EQ(FindConfigKey("comnumber"), FindConfigKey("ComNumber"));
  EXPECT_EQ(FindConfigKey("NoSuchKey"), nullptr);
  EXPECT_TRUE(config.SelectsEthernet());
  EXPECT_FALSE(Config().SelectsEthernet());
}

// The manual's key tables: "| `Key` | kind[, unit] | default | meaning |".
TEST(ConfigTest, ManualDescribesEveryKeyWithItsKindAndDefault) {
  const std::string manual = SourceText("docs/configuration.md");
  ASSERT_FALSE(manual.empty());
  // Group 1 is the key, group 2 the first word of the kind and group 3 the default's cell; a unit
  // after the kind is skipped. A key name with a digit in it would not match and would count as
  // missing from the manual.
  const TextPattern row(R"(^\| `([A-Za-z_]+)` \| ([a-z]+)[^|]*\| ([^|]*)\|)");
  std::map<std::string, std::pair<std::string, std::string>> documented;
  std::istringstream in(manual);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> m = row.Find(line);
    if (m.empty()) continue;
    std::string def = m[3];
    // Only the first word of the default counts, without its backquotes: a cell "`5` tries" gives
    // "5". The words "empty" and "absent" stand for the empty text the table holds.
    def.erase(std::remove(def.begin(), def.end(), '`'), def.end());
    std::istringstream words(def);
    std::string first;
    words >> first;
    if (first == "empty" || first == "absent") first = "";
    EXPECT_TRUE(documented.emplace(m[1], std::make_pair(m[2], first)).second)
        << "described twice: " << m[1];
  }
  for (const ConfigKey& key : configKeys) {
    SCOPED_TRACE(key.name);
    auto found = documented.find(key.name);
    // The iterator is used below, so a missing row ends the test at the first such key.
    ASSERT_NE(found, documented.end()) << "docs/configuration.md has no row";
    const char* kind = key.type == ConfigType::Number ? "number"
                       : key.type == ConfigType::Text ? "string"
                                                      : "present";
    EXPECT_EQ(found->second.first, kind);
    EXPECT_EQ(found->second.second, key.type == ConfigType::Number
                                        ? std::to_string(key.defaultNumber)
                                        : std::string(key.defaultText));
    // Rows that have met their key are taken out; what is left after the loop is described in the
    // manual but not in the table.
    documented.erase(found);
  }
  for (const auto& extra : documented)
    ADD_FAILURE() << "docs/configuration.md describes " << extra.first
                  << ", which the driver does not read";
}

// The driver reads its configuration through the snapshot alone: no source
// asks the file for a key by name.
TEST(ConfigTest, SourcesReadNoKeyButThroughTheSnapshot) {
  // Finds calls whose first argument is a quoted name, with that name as group 2; a call that
  // passes a variable does not match. The quotes are escaped because a bare one after a closing
  // parenthesis would end the raw string early.
  const TextPattern query(R"((GetNumber|GetString|ContainsKey)\(\"([^\"]+)\")");
  const std::filesystem::path src = std::filesystem::path(ZKR_SOURCE_DIR) / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadFileText(entry.path().string());
    // A quoted name passes only if the table knows it, so a key added in a source alone fails
    // here.
    for (const std::vector<std::string>& m : query.FindAll(text))
      EXPECT_NE(FindConfigKey(m[2]), nullptr) << entry.path() << " reads " << m[2];
  }
}

}  // namespace
