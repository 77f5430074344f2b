// What an integrator installs: the shipped configuration file, read with the
// driver's own reader, and the Debian package (file list, metadata,
// conffiles, maintainer scripts, what lintian says of it), unpacked and put
// to work; its log rotation under a running driver; an unattended upgrade
// into a throwaway root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "Defaults.h"
#include "IniFile.h"
#include "TestSupport.h"

namespace {

const std::string kSourceDir = ZKR_SOURCE_DIR;
const std::string kShippedIni = kSourceDir + "/dist/zkr_kasb.ini";
const std::string kLogrotateRule = kSourceDir + "/dist/logrotate/zkr-kasb";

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
      {"RequestRetentionDays", Kind::Number, std::to_string(defaultRequestRetentionDays)},
      {"RequestLockWait", Kind::Number, std::to_string(defaultRequestLockWait)},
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

// A value of this build's CMake cache ("NAME:TYPE=value").
std::string CacheValue(const std::string& name) {
  for (const std::string& line :
       SplitLines(ReadFileText(std::string(ZKR_BINARY_DIR) + "/CMakeCache.txt"))) {
    if (line.rfind(name + ":", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) return line.substr(eq + 1);
  }
  return "";
}

// Builds the package of this build into `dir`/out and returns its path.
// Every test builds its own, so that parallel test runs never share the
// packaging directory.
std::string BuildPackage(const TempDir& dir) {
  RunResult built = Tool({"cpack", "-G", "DEB", "-B", dir.File("out")}, ZKR_BINARY_DIR);
  EXPECT_EQ(built.exitCode, 0) << built.out << built.err;
  std::string deb;
  if (PathExists(dir.File("out")))
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("out")))
      if (entry.path().extension() == ".deb") deb = entry.path().string();
  EXPECT_NE(deb, "") << built.out;
  return deb;
}

TEST(PackagingTest, DebianPackageInstallsTheProgramsConfigurationAndDocs) {
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_NE(deb, "");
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
      {"./etc/logrotate.d/zkr-kasb", "-rw-r--r--"},
      {"./var/log/zkr_kasb/", "drwxr-xr-x"},
      {"./var/lib/zkr_kasb/", "drwxr-xr-x"},
      {"./usr/share/man/man1/zkr_kasb.1.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/zkr_ecr_emu.1.gz", "-rw-r--r--"},
      {doc + "README.md", "-rw-r--r--"},
      {doc + "manual.md", "-rw-r--r--"},
      {doc + "configuration.md", "-rw-r--r--"},
      {doc + "register.md", "-rw-r--r--"},
      {doc + "emulator.md", "-rw-r--r--"},
      {doc + "integration.md", "-rw-r--r--"},
      {doc + "emulator-README.md", "-rw-r--r--"},
      {doc + "60-zkr-kasb-serial.rules", "-rw-r--r--"},
      {doc + "zkr-ecr-emu.service", "-rw-r--r--"},
      {doc + "copyright", "-rw-r--r--"},
      {doc + "changelog.gz", "-rw-r--r--"},
      {doc + "examples/python/zkr_kasb.py", "-rw-r--r--"},
      {doc + "examples/java/ZkrKasb.java", "-rw-r--r--"},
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
  EXPECT_EQ(conffiles.out, "/etc/zkr_kasb/zkr_kasb.ini\n/etc/logrotate.d/zkr-kasb\n")
      << conffiles.err;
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
  EXPECT_EQ(ReadFileText(root + "/etc/logrotate.d/zkr-kasb"),
            ReadFileText(kLogrotateRule));

  // The programs come without debug symbols. The changelog is that of this
  // version by the packager named in the control file; the copyright file
  // names the holder that the packager set.
  for (const char* program : {"zkr_kasb", "zkr_ecr_emu"}) {
    RunResult kind = Tool({"file", "-b", root + "/usr/bin/" + program});
    EXPECT_NE(kind.out.find(", stripped"), std::string::npos)
        << program << ": " << kind.out;
  }
  const std::string docDir = root + doc.substr(1);
  RunResult changelog = Tool({"gzip", "-dc", docDir + "changelog.gz"});
  ASSERT_EQ(changelog.exitCode, 0) << changelog.err;
  dir.Write("changelog", changelog.out);
  std::map<std::string, std::string> entry;
  for (const char* field : {"Source", "Version", "Distribution", "Maintainer"}) {
    RunResult parsed =
        Tool({"dpkg-parsechangelog", "-l", dir.File("changelog"), "-S", field});
    EXPECT_EQ(parsed.exitCode, 0) << field << ": " << parsed.err;
    EXPECT_EQ(parsed.err, "") << field;
    entry[field] = Trim(parsed.out, " \n");
  }
  EXPECT_EQ(entry["Source"], "zkr-kasb");
  EXPECT_EQ(entry["Version"], fields["Version"]);
  EXPECT_EQ(entry["Maintainer"], fields["Maintainer"]);
  EXPECT_EQ(fields["Maintainer"], CacheValue("ZKR_PACKAGE_MAINTAINER"));
  const std::string copyright = ReadFileText(docDir + "copyright");
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                            "copyright-format/1.0/\n",
                            0),
            0u)
      << copyright;
  EXPECT_NE(copyright.find("\nCopyright: " + CacheValue("ZKR_PACKAGE_COPYRIGHT") + "\n"),
            std::string::npos)
      << copyright;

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
  emulator.Settle();  // the installed driver, so not through RunDriverOn
  EXPECT_EQ(sale.exitCode, 0) << ReadFileText(dir.DbgLog());
  EXPECT_EQ(dir.Read("result.txt")
                .rfind("[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=", 0),
            0u)
      << dir.Read("result.txt");
  EXPECT_NE(emulator.Journal().find("Bread"), std::string::npos) << emulator.Journal();
}

}  // namespace

namespace {

// What lintian reports as errors (E:) and warnings (W:); information tags
// (I:) are left to the maintainer's judgement.
TEST(PackagingTest, LintianFindsNothingAMaintainerMustFix) {
  if (!PathExists("/usr/bin/lintian"))
    GTEST_SKIP() << "lintian is not installed; scripts/setup.sh installs it";
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_NE(deb, "");
  RunResult lint = Tool({"lintian", "--fail-on", "error,warning", deb}, dir.Path());
  std::vector<std::string> findings;
  for (const std::string& line : SplitLines(lint.out))
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) findings.push_back(line);
  EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
  EXPECT_TRUE(findings.empty()) << lint.out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

gid_t GroupOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_gid : gid_t(-1);
}

// A serial line with nobody answering until the test says so; from then on
// every request is refused with the 6100 formatting's one-byte NAK, which
// ends the driver's run at once.
class HeldTerminal {
 public:
  HeldTerminal() {
    termios raw;
    cfmakeraw(&raw);
    char name[256];
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) ADD_FAILURE() << "openpty";
    path_ = name;
  }
  ~HeldTerminal() {
    stop_ = true;
    if (refuser_.joinable()) refuser_.join();
    close(master_);
    close(slave_);
  }
  const std::string& Path() const { return path_; }
  void RefuseFromNowOn() {
    refuser_ = std::thread([this] {
      while (!stop_) {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char request[256];
        const char nak = 0x15;
        if (read(master_, request, sizeof request) <= 0 || write(master_, &nak, 1) != 1)
          return;
      }
    });
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread refuser_;
};

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The shipped rotation rule for a log directory elsewhere. The rule gives
// the logs to root:dialout; a test that does not run as root gives them to
// its own user and group instead, the one owner it can set.
std::string RotationRuleFor(const std::string& logDir, const std::string& owner) {
  std::string rule = ReadFileText(kLogrotateRule);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/var/log/zkr_kasb/", logDir + "/"}, {"root dialout", owner}}) {
    for (size_t at = rule.find(from); at != std::string::npos;
         at = rule.find(from, at + to.size()))
      rule.replace(at, from.size(), to);
  }
  return rule;
}

TEST(PackagingTest, LogRotationRenamesBothLogsWhileADriverRuns) {
  if (!PathExists("/usr/sbin/logrotate"))
    GTEST_SKIP() << "logrotate is not installed; scripts/setup.sh installs it";
  std::set<std::string> directives;
  for (const std::string& line : SplitLines(ReadFileText(kLogrotateRule)))
    if (line.rfind("\t", 0) == 0) directives.insert(line.substr(1));
  EXPECT_EQ(directives.count("copytruncate"), 0u);
  for (const char* directive :
       {"su root dialout", "create 0664 root dialout", "missingok", "delaycompress"})
    EXPECT_EQ(directives.count(directive), 1u) << directive;

  // The group of the log directory as the package leaves it.
  const group* dialout = getgrnam("dialout");
  const bool root = geteuid() == 0;
  const gid_t gid = root && dialout ? dialout->gr_gid : getegid();
  const std::string owner =
      root ? "root dialout"
           : std::string(getpwuid(geteuid())->pw_name) + " " + getgrgid(gid)->gr_name;

  struct Case {
    const char* name;
    std::vector<std::string> levels;
    bool kept;  // the run's lines stay in the logs
  };
  const Case cases[] = {
      {"runs kept", {"StandardLog=1", "DbgErrorLog=2"}, true},
      {"runs cut again", {"StandardLog=0", "DbgErrorLog=0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string logDir = dir.LogDir();
    ASSERT_EQ(chown(logDir.c_str(), geteuid(), gid), 0);
    ASSERT_EQ(chmod(logDir.c_str(), 02775), 0);
    const std::string earlier = "\n18.12.2026 10:00:00.000  an earlier run\n";
    for (const std::string& log : {dir.StdLog(), dir.DbgLog()}) {
      WriteFileText(log, earlier);
      chmod(log.c_str(), 0664);
    }
    dir.Write("zkr-kasb", RotationRuleFor(logDir, owner));
    chmod(dir.File("zkr-kasb").c_str(), 0644);

    HeldTerminal line;
    std::vector<std::string> ini = {"ComDevice=" + line.Path(), "ProtocolFormatting=1",
                                    "ResultFileName=result.txt",
                                    "CmdTimeout_Default=20000"};
    ini.insert(ini.end(), c.levels.begin(), c.levels.end());
    dir.WriteIni(ini);
    dir.Write("cmd.txt", "SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\n");
    auto run =
        std::async(std::launch::async, [&] { return RunDriver(dir, {"cmd.txt"}, 60); });

    // Rotated while the driver waits for the register, with both logs open.
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFileText(dir.DbgLog()).find("PC->ECR") != std::string::npos; },
        30000))
        << ReadFileText(dir.DbgLog());
    RunResult rotated =
        RunProgram("/usr/sbin/logrotate",
                   {"-f", "-s", dir.File("logrotate.state"), dir.File("zkr-kasb")},
                   dir.Path(), {}, 60);
    line.RefuseFromNowOn();
    RunResult driver = run.get();
    EXPECT_EQ(rotated.exitCode, 0) << rotated.err;
    EXPECT_EQ(rotated.err, "");
    EXPECT_EQ(driver.exitCode, 2);
    EXPECT_NE(dir.Read("result.txt").find("ErrorCode=102"), std::string::npos)
        << dir.Read("result.txt");

    // The driver wrote its whole run into the renamed logs and cut it off
    // there when that was asked for; the new logs, made by logrotate, took
    // nothing of it.
    for (const std::string& log : {dir.StdLog(), dir.DbgLog()}) {
      SCOPED_TRACE(log);
      const std::string old = ReadFileText(log + ".1");
      EXPECT_EQ(old.find('\0'), std::string::npos);
      EXPECT_EQ(old.rfind(earlier, 0), 0u) << old;
      if (c.kept) {
        EXPECT_NE(old.find(" started. Command line : "), std::string::npos) << old;
        EXPECT_NE(old.find("ECR refused the request"), std::string::npos) << old;
      } else {
        EXPECT_EQ(old, earlier);
      }
      EXPECT_FALSE(PathExists(log + ".1.gz"));
      EXPECT_EQ(ReadFileText(log), "");
      EXPECT_EQ(ModeOf(log), mode_t(0664));
      EXPECT_EQ(GroupOf(log), gid);
    }

    // The next run writes into the new logs and leaves the rotated ones.
    const std::string oldStd = ReadFileText(dir.StdLog() + ".1");
    const std::string oldDbg = ReadFileText(dir.DbgLog() + ".1");
    dir.Write("cmd.txt", "SALE: DEPTNR=1; NAME=\"Bread\n");
    EXPECT_EQ(RunDriver(dir, {"cmd.txt"}).exitCode, 1);
    EXPECT_EQ(ReadFileText(dir.StdLog() + ".1"), oldStd);
    EXPECT_EQ(ReadFileText(dir.DbgLog() + ".1"), oldDbg);
    if (c.kept) {
      for (const std::string& log : {dir.StdLog(), dir.DbgLog()})
        EXPECT_NE(ReadFileText(log).find("Terminating quote is missing"),
                  std::string::npos)
            << ReadFileText(log);
    } else {
      EXPECT_EQ(ReadFileText(dir.StdLog()), "");
      EXPECT_EQ(ReadFileText(dir.DbgLog()), "");
    }
  }
}

}  // namespace

namespace {

// The package again under a newer version, with `iniAddition` appended to
// the shipped configuration: a newer build for an upgrade.
std::string Repack(const TempDir& dir, const std::string& deb, const std::string& version,
                   const std::string& iniAddition) {
  const std::string tree = dir.File("tree-" + version);
  EXPECT_EQ(Tool({"dpkg-deb", "-R", deb, tree}).exitCode, 0);
  std::string control = ReadFileText(tree + "/DEBIAN/control");
  const std::string field = "Version: 2.5.0\n";
  size_t at = control.find(field);
  EXPECT_NE(at, std::string::npos) << control;
  if (at != std::string::npos)
    control.replace(at, field.size(), "Version: " + version + "\n");
  WriteFileText(tree + "/DEBIAN/control", control);
  if (!iniAddition.empty()) {
    const std::string ini = tree + "/etc/zkr_kasb/zkr_kasb.ini";
    WriteFileText(ini, ReadFileText(ini) + iniAddition);
    RunResult sums = Tool({"sh", "-c",
                           "find . -type f ! -path './DEBIAN/*' | sed 's|^\\./||' | "
                           "LC_ALL=C sort | xargs md5sum > DEBIAN/md5sums"},
                          tree);
    EXPECT_EQ(sums.exitCode, 0) << sums.err;
  }
  const std::string out = dir.File("zkr-kasb_" + version + ".deb");
  RunResult built = Tool({"dpkg-deb", "--root-owner-group", "-b", tree, out});
  EXPECT_EQ(built.exitCode, 0) << built.err;
  return out;
}

// What this system holds of the package: its files, and what its own dpkg
// knows of it. A test that installs into another root must leave all of it
// exactly as it was.
std::string HostState() {
  std::ostringstream state;
  for (const char* path :
       {"/etc/zkr_kasb", "/etc/zkr_kasb/zkr_kasb.ini", "/etc/logrotate.d/zkr-kasb",
        "/var/log/zkr_kasb", "/usr/bin/zkr_kasb", "/usr/bin/zkr_ecr_emu",
        "/usr/share/doc/zkr-kasb", "/var/lib/dpkg/info/zkr-kasb.list",
        "/var/lib/dpkg/info/zkr-kasb.conffiles", "/var/lib/dpkg/info/zkr-kasb.postinst",
        "/var/lib/dpkg/info/zkr-kasb.postrm", "/var/lib/dpkg/info/zkr-kasb.md5sums"}) {
    struct stat st;
    state << path << ": ";
    if (lstat(path, &st) != 0)
      state << "absent\n";
    else
      state << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid
            << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
            << "\n";
  }
  RunResult known =
      Tool({"dpkg-query", "-W", "-f", "${Version} ${Status}\n", "zkr-kasb"});
  state << "dpkg: " << known.out << "\n";
  size_t logged = 0;
  for (const std::string& line : SplitLines(ReadFileText("/var/log/dpkg.log")))
    if (line.find("zkr-kasb") != std::string::npos) ++logged;
  state << "dpkg.log lines: " << logged << "\n";
  return state.str();
}

TEST(PackagingTest, UnattendedUpgradeKeepsLocalSettingsAndStaysInItsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg installs packages as root only";
  const std::string hostBefore = HostState();
  TempDir dir;
  const std::string deb = BuildPackage(dir);
  ASSERT_NE(deb, "");
  const std::string sameConfiguration = Repack(dir, deb, "2.5.1", "");
  const std::string keyAdded =
      Repack(dir, deb, "2.5.2", "\n# LaterKey  (number, default 0)\nLaterKey=0\n");

  // A throwaway system: dpkg's database, and the group file that the
  // maintainer scripts take the group dialout from.
  const std::string root = dir.File("root");
  for (const char* sub :
       {"/var/lib/dpkg/updates", "/var/lib/dpkg/info", "/var/lib/dpkg/triggers", "/etc"})
    std::filesystem::create_directories(root + sub);
  WriteFileText(root + "/var/lib/dpkg/status", "");
  WriteFileText(root + "/etc/group", "root:x:0:\ndialout:x:20:\n");
  auto dpkg = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"dpkg", "--root=" + root,
                                    "--log=" + dir.File("dpkg.log"), "--force-depends",
                                    "--force-script-chrootless"};
    all.insert(all.end(), args.begin(), args.end());
    return Tool(all, dir.Path());
  };
  auto installed = [&] {
    return Tool({"dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f",
                 "${Version} ${Status}", "zkr-kasb"})
        .out;
  };
  const std::string ini = root + "/etc/zkr_kasb/zkr_kasb.ini";
  auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/etc/zkr_kasb"))
      if (entry.path().filename() != "zkr_kasb.ini")
        found.push_back(entry.path().filename().string());
    return found;
  };

  RunResult first = dpkg({"-i", deb});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(installed(), "2.5.0 install ok installed");
  EXPECT_EQ(ReadFileText(ini), ReadFileText(kShippedIni));
  EXPECT_TRUE(PathExists(root + "/usr/bin/zkr_kasb"));
  EXPECT_EQ(ModeOf(root + "/var/log/zkr_kasb"), mode_t(02775));
  EXPECT_EQ(GroupOf(root + "/var/log/zkr_kasb"), gid_t(20));
  EXPECT_EQ(ModeOf(root + "/var/lib/zkr_kasb"), mode_t(02775));
  EXPECT_EQ(GroupOf(root + "/var/lib/zkr_kasb"), gid_t(20));

  // The POS's own setting, edited into the shipped file.
  const std::string local = ReadFileText(ini) + "ComDevice=/dev/ttyUSB7\n";
  WriteFileText(ini, local);

  // A newer build with the same configuration: nothing to ask, nothing to
  // keep aside.
  RunResult same = dpkg({"-i", sameConfiguration});
  ASSERT_EQ(same.exitCode, 0) << same.out << same.err;
  EXPECT_EQ(installed(), "2.5.1 install ok installed");
  EXPECT_EQ(ReadFileText(ini), local);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(same.out.find("Configuration file"), std::string::npos) << same.out;

  // A build whose configuration gained a key, installed unattended: the
  // local file stays, the new one is put beside it.
  RunResult added = dpkg({"--force-confold", "-i", keyAdded});
  ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
  EXPECT_EQ(installed(), "2.5.2 install ok installed");
  EXPECT_EQ(ReadFileText(ini), local);
  EXPECT_EQ(ReadFileText(ini + ".dpkg-dist"), ReadFileText(kShippedIni) +
                                                  "\n# LaterKey  (number, default 0)\n"
                                                  "LaterKey=0\n");

  // Purged: the configuration and the logs, rotated ones too, go with it.
  WriteFileText(root + "/var/log/zkr_kasb/zkr_kasb.log.1", "an earlier run\n");
  RunResult purged = dpkg({"--purge", "zkr-kasb"});
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  for (const char* gone : {"/etc/zkr_kasb", "/etc/logrotate.d/zkr-kasb",
                           "/var/log/zkr_kasb", "/var/lib/zkr_kasb", "/usr/bin/zkr_kasb"})
    EXPECT_FALSE(PathExists(root + gone)) << gone;

  EXPECT_EQ(HostState(), hostBefore);
}

}  // namespace
