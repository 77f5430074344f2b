// What an integrator installs: the shipped configuration file, read with the
// driver's own reader, and the Debian package (file list, metadata,
// conffiles, maintainer scripts), unpacked and put to work.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "Defaults.h"
#include "IniFile.h"
#include "TestSupport.h"

namespace {

const std::string kSourceDir = ZKR_SOURCE_DIR;
const std::string kShippedIni = kSourceDir + "/dist/zkr_kasb.ini";

enum class Kind { Number, String, Present };

struct Key {
  std::string name;
  Kind kind;
  std::string def;  // the default as it is written in the file
};

// Every key the driver reads, with its default.
const std::vector<Key>& AllKeys() {
  static const std::vector<Key> keys = {
      {"StandardLog", Kind::Number, std::to_string(defaultStdLogLevel)},
      {"DbgErrorLog", Kind::Number, std::to_string(defaultDbgLogLevel)},
      {"ResultFileName", Kind::String, ""},
      {"OldResultFileFormat", Kind::Number, "0"},
      {"CashierNumber", Kind::Number, std::to_string(defaultCashierNumber)},
      {"CodePage", Kind::String, defaultCodePage},
      {"KeepEcrBlocked", Kind::Number, "0"},
      {"KeepEcrBlockedAfterError", Kind::Number, "0"},
      {"IpAddress", Kind::Present, ""},
      {"UdpPort", Kind::Present, ""},
      {"ProtocolFormatting", Kind::Number, "0"},
      {"CmdTimeout_Default", Kind::Number, std::to_string(defaultCmdTimeoutInMs_Default)},
      {"CmdTimeout_Report", Kind::Number, std::to_string(defaultCmdTimeoutInMs_Report)},
      {"CmdTimeout_Tender", Kind::Number, std::to_string(defaultCmdTimeoutInMs_Tender)},
      {"NetworkID", Kind::Number, std::to_string(defaultNetworkID)},
      {"NakRetryCount", Kind::Number, std::to_string(defaultNakRetryCount)},
      {"NakSleepTime", Kind::Number, std::to_string(defaultNakSleepTime)},
      {"GarbageRetryCount", Kind::Number, std::to_string(defaultGarbageRetryCount)},
      {"GarbageSleepTime", Kind::Number, std::to_string(defaultGarbageSleepTime)},
      {"LostResponseRetryCount", Kind::Number,
       std::to_string(defaultLostResponseRetryCount)},
      {"ComNumber", Kind::Number, "0"},
      {"ComDevice", Kind::String, ""},
      {"ComRTTC", Kind::Number, std::to_string(defaultComRTTC)},
      {"ComByteTimeMult", Kind::Number, std::to_string(defaultComByteTimeMult)},
      {"ComSettings", Kind::String, ""},
  };
  return keys;
}

std::string Trim(const std::string& s, const char* blanks = " \t\v") {
  size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(blanks);
  return s.substr(begin, end - begin + 1);
}

// The lines of an INI file as the driver's reader splits them: LF, CR and
// FF each end a line.
std::vector<std::string> IniLines(const std::string& text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\f')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  return lines;
}

// The default that the explanation of `key` states: the line starting with
// "# " + name + "  (" holds "default X" up to the next ',' or ')'; the word
// "empty" stands for an empty value.
bool DocumentedDefault(const std::vector<std::string>& lines, const std::string& name,
                       std::string& def) {
  for (const std::string& line : lines) {
    if (line.rfind("# " + name + "  (", 0) != 0) continue;
    size_t at = line.find("default ");
    if (at == std::string::npos) return false;
    at += 8;
    def = line.substr(at, line.find_first_of(",)", at) - at);
    if (def == "empty") def = "";
    return true;
  }
  return false;
}

TEST(PackagingTest, ShippedConfigurationDocumentsEveryKeyAndSetsOnlyDefaults) {
  const std::string text = ReadFileText(kShippedIni);
  ASSERT_FALSE(text.empty()) << kShippedIni;
  // A NUL byte makes the reader drop the whole file, 0x1A hides the rest.
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\x1a'), std::string::npos);

  std::map<std::string, const Key*> known;
  for (const Key& key : AllKeys()) known[key.name] = &key;

  const std::vector<std::string> lines = IniLines(text);
  std::vector<std::string> headings;
  std::map<std::string, std::string> set;  // key -> raw value
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trim(lines[i]);
    const std::string where = "line " + std::to_string(i + 1) + ": " + lines[i];
    if (!line.empty() && line[0] == '[') {
      headings.push_back(line);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;  // explanation, ignored by the reader
    const std::string name = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1), " \t\v\f\r\n");
    auto it = known.find(name);
    if (it == known.end()) {
      ADD_FAILURE() << where << "\nsets the unknown key '" << name
                    << "': an explanation line must not contain '='";
      continue;
    }
    EXPECT_NE(it->second->kind, Kind::Present)
        << where << "\nselects the network channel";
    EXPECT_TRUE(set.emplace(name, value).second)
        << where << "\nsets the key a second time";
    EXPECT_EQ(value, it->second->def) << where << "\nis not the default";
    EXPECT_EQ(headings.size(), 1u) << where << "\nis outside the one section";
  }
  EXPECT_EQ(headings, std::vector<std::string>{"[ZKR_KASB]"});

  // The driver's reader must see the same: the defaults where the file sets
  // a key, nothing where it does not.
  IniFile::SetFile(kShippedIni, true);
  IniFile::SetSection(sectionName, true);
  const std::string unset = "\x01unset";
  for (const Key& key : AllKeys()) {
    SCOPED_TRACE(key.name);
    if (set.count(key.name) == 0) {
      EXPECT_EQ(IniFile::GetString(key.name, unset), unset);
    } else if (key.kind == Kind::Number) {
      EXPECT_EQ(IniFile::GetNumber(key.name, -424242), std::stoi(key.def));
    } else {
      EXPECT_EQ(IniFile::GetString(key.name, unset), key.def);
    }

    // Every key is explained, and the explanation states the true default.
    if (key.kind == Kind::Present) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("# ", 0) == 0 && l.find(key.name) != std::string::npos;
      }));
      continue;
    }
    std::string documented;
    ASSERT_TRUE(DocumentedDefault(lines, key.name, documented))
        << "no line '# " << key.name << "  (kind, default ...)'";
    EXPECT_EQ(documented, key.def);
  }
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult Tool(const std::vector<std::string>& args, const std::string& cwd = "/") {
  return RunProgram("/usr/bin/env", args, cwd, {}, 240);
}

// "Field: value" lines of dpkg-deb -f.
std::map<std::string, std::string> ControlFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : SplitLines(text)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos && line[0] != ' ')
      fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::set<std::string> PackageNames(const std::string& depends) {
  std::set<std::string> names;
  std::istringstream in(depends);
  for (std::string item; std::getline(in, item, ',');) {
    std::istringstream alternatives(item);
    for (std::string one; std::getline(alternatives, one, '|');) {
      std::vector<std::string> w = Words(one.substr(0, one.find('(')));
      if (!w.empty()) names.insert(w[0]);
    }
  }
  return names;
}

// One test builds the package, so that parallel test runs never share the
// packaging directory; it works in its own temporary directory.
TEST(PackagingTest, DebianPackageInstallsTheProgramsConfigurationAndDocs) {
  TempDir dir;
  RunResult built = Tool({"cpack", "-G", "DEB", "-B", dir.File("out")}, ZKR_BINARY_DIR);
  ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("out")))
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  ASSERT_NE(deb, "") << built.out;
  EXPECT_EQ(std::filesystem::path(deb).filename().string().rfind("zkr-kasb_2.5.0_", 0),
            0u)
      << deb;

  // The file list: mode and owner of what must be there, and nothing beyond
  // the programs, the configuration, the log directory, man pages and docs.
  RunResult listing = Tool({"dpkg-deb", "-c", deb});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  std::map<std::string, std::string> modes;
  for (const std::string& line : SplitLines(listing.out)) {
    std::vector<std::string> w = Words(line);
    ASSERT_GE(w.size(), 6u) << line;
    EXPECT_EQ(w[1], "root/root") << line;
    modes[w.back()] = w[0];
  }
  const std::string doc = "./usr/share/doc/zkr-kasb/";
  std::map<std::string, std::string> expected = {
      {"./usr/bin/zkr_kasb", "-rwxr-xr-x"},
      {"./usr/bin/zkr_ecr_emu", "-rwxr-xr-x"},
      {"./etc/zkr_kasb/zkr_kasb.ini", "-rw-r--r--"},
      {"./var/log/zkr_kasb/", "drwxr-xr-x"},
      {"./usr/share/man/man1/zkr_kasb.1.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/zkr_ecr_emu.1.gz", "-rw-r--r--"},
      {doc + "README.md", "-rw-r--r--"},
      {doc + "manual.md", "-rw-r--r--"},
      {doc + "configuration.md", "-rw-r--r--"},
      {doc + "register.md", "-rw-r--r--"},
      {doc + "emulator.md", "-rw-r--r--"},
      {doc + "emulator-README.md", "-rw-r--r--"},
      {doc + "60-zkr-kasb-serial.rules", "-rw-r--r--"},
      {doc + "zkr-ecr-emu.service", "-rw-r--r--"},
  };
  for (const auto& entry :
       std::filesystem::directory_iterator(kSourceDir + "/docs/examples"))
    if (entry.path().extension() == ".txt")
      expected[doc + "examples/" + entry.path().filename().string()] = "-rw-r--r--";
  for (const auto& e : expected) EXPECT_EQ(modes[e.first], e.second) << e.first;
  for (const auto& m : modes) {
    if (m.second[0] == 'd' || m.first.rfind(doc, 0) == 0) continue;
    EXPECT_EQ(expected.count(m.first), 1u)
        << "unexpected file in the package: " << m.first;
  }

  // Metadata. The run-time dependencies are those dpkg-shlibdeps found (the
  // emulator draws the paper with Cairo, fontconfig and FreeType); a
  // sanitizer build adds its own libraries.
  RunResult info = Tool({"dpkg-deb", "-f", deb, "Package", "Version", "Section",
                         "Maintainer", "Depends", "Recommends"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  std::map<std::string, std::string> fields = ControlFields(info.out);
  EXPECT_EQ(fields["Package"], "zkr-kasb");
  EXPECT_EQ(fields["Version"], "2.5.0");
  EXPECT_EQ(fields["Section"], "utils");
  EXPECT_NE(fields["Maintainer"].find('@'), std::string::npos) << fields["Maintainer"];
  std::set<std::string> depends = PackageNames(fields["Depends"]);
  EXPECT_EQ(depends.count("barcode"), 1u) << fields["Depends"];
  EXPECT_EQ(depends.count("libc6"), 1u) << fields["Depends"];
  EXPECT_EQ(PackageNames(fields["Recommends"]),
            std::set<std::string>{"fonts-dejavu-core"});
  for (const std::string& name : depends) {
    bool needed = name == "barcode" || name == "libc6" || name == "libstdc++6" ||
                  name == "libcairo2" || name == "libfontconfig1" ||
                  name == "libfreetype6" || name == "libgcc-s1" ||
                  name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0;
    EXPECT_TRUE(needed) << "needless dependency " << name << " in " << fields["Depends"];
  }

  // The configuration is a conffile, listed once; the maintainer scripts
  // are valid shell.
  RunResult conffiles = Tool({"dpkg-deb", "-I", deb, "conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/zkr_kasb/zkr_kasb.ini\n") << conffiles.err;
  ASSERT_EQ(Tool({"dpkg-deb", "-e", deb, dir.File("control")}).exitCode, 0);
  for (const char* script : {"postinst", "postrm"}) {
    RunResult syntax = Tool({"sh", "-n", dir.File("control/") + script});
    EXPECT_EQ(syntax.exitCode, 0) << script << ": " << syntax.err;
  }

  // Unpacked: the configuration is the shipped one, the man pages render
  // without warnings.
  const std::string root = dir.File("root");
  ASSERT_EQ(Tool({"dpkg-deb", "-x", deb, root}).exitCode, 0);
  EXPECT_EQ(ReadFileText(root + "/etc/zkr_kasb/zkr_kasb.ini"), ReadFileText(kShippedIni));
  for (const char* page : {"zkr_kasb.1", "zkr_ecr_emu.1"}) {
    RunResult text = Tool({"gzip", "-dc", root + "/usr/share/man/man1/" + page + ".gz"});
    ASSERT_EQ(text.exitCode, 0) << page << ": " << text.err;
    dir.Write(page, text.out);
    RunResult render = Tool({"groff", "-man", "-ww", "-z", dir.File(page)});
    EXPECT_EQ(render.exitCode, 0) << page;
    EXPECT_EQ(render.err, "") << page;
  }

  // The unpacked programs at work, configured by the shipped file plus the
  // two lines an integrator adds.
  const std::vector<std::string> env = {"ZKR_KASB_INI=" + dir.Ini(),
                                        "ZKR_KASB_LOG_DIR=" + dir.LogDir()};
  const std::string driver = root + "/usr/bin/zkr_kasb";
  WriteFileText(dir.Ini(), ReadFileText(root + "/etc/zkr_kasb/zkr_kasb.ini"));
  // The driver itself loads no drawing library; only the emulator draws.
  RunResult needed = Tool({"readelf", "-d", driver});
  ASSERT_EQ(needed.exitCode, 0) << needed.err;
  EXPECT_NE(needed.out.find("libbarcode"), std::string::npos) << needed.out;
  for (const char* library : {"libcairo", "libfontconfig", "libfreetype"})
    EXPECT_EQ(needed.out.find(library), std::string::npos) << needed.out;
  RunResult usage = RunProgram(driver, {"/?"}, dir.Path(), env);
  EXPECT_EQ(usage.exitCode, 0) << usage.err;
  EXPECT_EQ(usage.out.rfind("ZKR_KASB version 2.5.0 for Linux", 0), 0u) << usage.out;
  EXPECT_NE(usage.out.find("Usage:"), std::string::npos) << usage.out;

  Emulator emulator(dir, {}, root + "/usr/bin/zkr_ecr_emu");
  WriteFileText(dir.Ini(), ReadFileText(root + "/etc/zkr_kasb/zkr_kasb.ini") +
                               "ComDevice=" + emulator.Device() +
                               "\nResultFileName=result.txt"
                               "\nDbgErrorLog=1\n");
  dir.Write("sale.txt",
            ReadFileText(root + "/usr/share/doc/zkr-kasb/examples/sale-cash.txt"));
  RunResult sale = RunProgram(driver, {"sale.txt"}, dir.Path(), env);
  EXPECT_EQ(sale.exitCode, 0) << ReadFileText(dir.DbgLog());
  EXPECT_EQ(dir.Read("result.txt")
                .rfind("[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=", 0),
            0u)
      << dir.Read("result.txt");
  EXPECT_NE(emulator.Journal().find("Bread"), std::string::npos) << emulator.Journal();
}

}  // namespace
