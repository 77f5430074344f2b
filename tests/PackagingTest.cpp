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

#include "Reliability.h"
#include "ServiceHttp.h"
#include "ServiceRig.h"
#include "TestSupport.h"
#include "base/Version.h"
#include "config/Config.h"
#include "config/Defaults.h"
#include "config/IniFile.h"
#include "service/ServiceConfig.h"

using namespace zkr;

namespace {

const std::string kSourceDir = ZKR_SOURCE_DIR;
const std::string kShippedIni = kSourceDir + "/dist/zkr_kasb.ini";
const std::string kLogrotateRule = kSourceDir + "/dist/logrotate/zkr-kasb";
const std::string kShippedServiceIni = kSourceDir + "/dist/service/zkr_kasbd.ini";
const std::string kServiceUnit = kSourceDir + "/dist/service/zkr-kasbd.service";
const std::string kServiceUsers = kSourceDir + "/dist/service/zkr-kasbd.sysusers";

enum class Kind { Number, String, Present };

struct Key {
  std::string name;
  Kind kind;
  std::string def;  // the default as it is written in the file
};

// Every key the driver reads, with its default, from the driver's table.
const std::vector<Key>& AllKeys() {
  static const std::vector<Key> keys = [] {
    std::vector<Key> all;
    for (const ConfigKey& key : configKeys) {
      switch (key.type) {
        case ConfigType::Number:
          all.push_back({key.name, Kind::Number, std::to_string(key.defaultNumber)});
          break;
        case ConfigType::Text:
          all.push_back({key.name, Kind::String, key.defaultText});
          break;
        case ConfigType::Present:
          all.push_back({key.name, Kind::Present, ""});
          break;
      }
    }
    return all;
  }();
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
  IniFile ini;
  ini.SetFile(kShippedIni, true);
  ini.SetSection(sectionName, true);
  const std::string unset = "\x01unset";
  for (const Key& key : AllKeys()) {
    SCOPED_TRACE(key.name);
    if (set.count(key.name) == 0) {
      EXPECT_EQ(ini.GetString(key.name, unset), unset);
    } else if (key.kind == Kind::Number) {
      EXPECT_EQ(ini.GetNumber(key.name, -424242), std::stoi(key.def));
    } else {
      EXPECT_EQ(ini.GetString(key.name, unset), key.def);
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

// The three packages of one build.
struct Packages {
  std::string driver;    // zkr-kasb: what a till installs
  std::string emulator;  // zkr-kasb-emulator: the register emulator
  std::string service;   // zkr-kasbd: the registers on the network
};

// The packages of this build in `dir`/out, built under umask 077, the
// strictest a packager may have: no mode in them may come from it. They are
// built once per build (again when the build or a file of the tree is newer)
// and each test takes copies, so that parallel test runs never share a
// packaging directory.
Packages BuildPackages(const TempDir& dir) {
  const std::string build = ZKR_BINARY_DIR;
  std::string cpackOutput;
  const std::string complaint = MakeOnce(
      build + "/test-packages",
      {ZKR_SOURCE_DIR, ZKR_KASB_BIN, ZKR_KASBD_BIN, ZKR_ECR_EMU_BIN,
       build + "/CMakeCache.txt", build + "/cmake_install.cmake",
       build + "/CPackConfig.cmake"},
      [&](const std::string& into) -> std::string {
        RunResult built =
            Tool({"sh", "-c", "umask 077 && exec cpack -G DEB -B \"$0\"", into}, build);
        cpackOutput = built.out + built.err;
        return built.exitCode == 0 ? "" : "cpack ended " + std::to_string(built.exitCode);
      });
  EXPECT_EQ(complaint, "") << cpackOutput;
  std::error_code error;
  std::filesystem::create_directories(dir.File("out"), error);
  for (const auto& entry :
       std::filesystem::directory_iterator(build + "/test-packages", error))
    if (entry.path().extension() == ".deb")
      std::filesystem::copy_file(
          entry.path(), std::filesystem::path(dir.File("out")) / entry.path().filename(),
          error);
  Packages packages;
  if (PathExists(dir.File("out")))
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("out"))) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() != ".deb") continue;
      if (name.rfind("zkr-kasb-emulator_", 0) == 0)
        packages.emulator = entry.path().string();
      else if (name.rfind("zkr-kasbd_", 0) == 0)
        packages.service = entry.path().string();
      else if (name.rfind("zkr-kasb_", 0) == 0)
        packages.driver = entry.path().string();
    }
  EXPECT_NE(packages.driver, "") << cpackOutput;
  EXPECT_NE(packages.emulator, "") << cpackOutput;
  EXPECT_NE(packages.service, "") << cpackOutput;
  return packages;
}

// Path -> mode text ("-rw-r--r--") of every entry of a package; each must
// belong to root.
std::map<std::string, std::string> PackageModes(const std::string& deb) {
  std::map<std::string, std::string> modes;
  RunResult listing = Tool({"dpkg-deb", "-c", deb});
  EXPECT_EQ(listing.exitCode, 0) << listing.err;
  for (const std::string& line : SplitLines(listing.out)) {
    std::vector<std::string> w = Words(line);
    if (w.size() < 6) {
      ADD_FAILURE() << line;
      continue;
    }
    EXPECT_EQ(w[1], "root/root") << line;
    modes[w.back()] = w[0];
  }
  return modes;
}

// What one package must hold, and what it may depend on.
struct ExpectedPackage {
  std::string name;
  std::string path;
  std::map<std::string, std::string> files;  // path -> mode
  std::string docPrefix;                     // more documentation may be there
  std::set<std::string> requiredDepends, allowedDepends;
  std::string recommends, suggests, replaces, breaks;
  std::string conffiles;
};

bool SanitizerLibrary(const std::string& name) {
  return name.rfind("libasan", 0) == 0 || name.rfind("libubsan", 0) == 0;
}

void ExpectPackage(const ExpectedPackage& want) {
  SCOPED_TRACE(want.name);
  EXPECT_EQ(std::filesystem::path(want.path).filename().string().rfind(
                want.name + "_" + ProjectVersion + "_", 0),
            0u)
      << want.path;

  // The file list: mode of what must be there, nothing beyond it, and
  // every directory 0755 whatever the umask of the build.
  const std::map<std::string, std::string> modes = PackageModes(want.path);
  for (const auto& e : want.files) {
    auto found = modes.find(e.first);
    EXPECT_TRUE(found != modes.end() && found->second == e.second)
        << e.first << " " << (found == modes.end() ? "missing" : found->second);
  }
  for (const auto& m : modes) {
    if (m.second[0] == 'd') {
      EXPECT_EQ(m.second, "drwxr-xr-x") << m.first;
      continue;
    }
    if (!want.docPrefix.empty() && m.first.rfind(want.docPrefix, 0) == 0) {
      EXPECT_EQ(m.second, "-rw-r--r--") << m.first;
      continue;
    }
    EXPECT_EQ(want.files.count(m.first), 1u)
        << "unexpected file in the package: " << m.first;
  }

  // Metadata. The run-time dependencies are those dpkg-shlibdeps found for
  // this package's own program; a sanitizer build adds its own libraries.
  RunResult info =
      Tool({"dpkg-deb", "-f", want.path, "Package", "Version", "Section", "Maintainer",
            "Depends", "Recommends", "Suggests", "Replaces", "Breaks"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  std::map<std::string, std::string> fields = ControlFields(info.out);
  EXPECT_EQ(fields["Package"], want.name);
  EXPECT_EQ(fields["Version"], ProjectVersion);
  EXPECT_EQ(fields["Section"], "utils");
  EXPECT_EQ(fields["Maintainer"], CacheValue("ZKR_PACKAGE_MAINTAINER"));
  const std::set<std::string> depends = PackageNames(fields["Depends"]);
  for (const std::string& name : want.requiredDepends)
    EXPECT_EQ(depends.count(name), 1u) << name << " missing in " << fields["Depends"];
  for (const std::string& name : depends)
    EXPECT_TRUE(want.allowedDepends.count(name) == 1 || SanitizerLibrary(name))
        << "needless dependency " << name << " in " << fields["Depends"];
  EXPECT_EQ(fields["Recommends"], want.recommends);
  EXPECT_EQ(fields["Suggests"], want.suggests);
  EXPECT_EQ(fields["Replaces"], want.replaces);
  EXPECT_EQ(fields["Breaks"], want.breaks);

  RunResult conffiles = Tool({"dpkg-deb", "-I", want.path, "conffiles"});
  EXPECT_EQ(conffiles.out, want.conffiles) << conffiles.err;
}

// The changelog of an unpacked package: that of this version by the
// packager named in the control file; its copyright file names the holder
// that the packager set.
void ExpectChangelogAndCopyright(const TempDir& dir, const std::string& root,
                                 const std::string& package) {
  SCOPED_TRACE(package);
  const std::string docDir = root + "/usr/share/doc/" + package + "/";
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
  EXPECT_EQ(entry["Source"], package);
  EXPECT_EQ(entry["Version"], ProjectVersion);
  EXPECT_EQ(entry["Maintainer"], CacheValue("ZKR_PACKAGE_MAINTAINER"));
  const std::string copyright = ReadFileText(docDir + "copyright");
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                            "copyright-format/1.0/\n",
                            0),
            0u)
      << copyright;
  EXPECT_NE(copyright.find("\nCopyright: " + CacheValue("ZKR_PACKAGE_COPYRIGHT") + "\n"),
            std::string::npos)
      << copyright;
}

TEST(PackagingTest, DebianPackagesSplitTheDriverTheEmulatorAndTheService) {
  TempDir dir;
  const Packages packages = BuildPackages(dir);
  ASSERT_NE(packages.driver, "");
  ASSERT_NE(packages.emulator, "");
  ASSERT_NE(packages.service, "");

  const std::string doc = "./usr/share/doc/zkr-kasb/";
  ExpectedPackage driver = {
      "zkr-kasb",
      packages.driver,
      {
          {"./usr/bin/zkr_kasb", "-rwxr-xr-x"},
          {"./etc/zkr_kasb/zkr_kasb.ini", "-rw-r--r--"},
          {"./etc/logrotate.d/zkr-kasb", "-rw-r--r--"},
          {"./var/log/zkr_kasb/", "drwxr-xr-x"},
          {"./var/lib/zkr_kasb/", "drwxr-xr-x"},
          {"./usr/share/man/man1/zkr_kasb.1.gz", "-rw-r--r--"},
          {doc + "README.md", "-rw-r--r--"},
          {doc + "manual.md", "-rw-r--r--"},
          {doc + "configuration.md", "-rw-r--r--"},
          {doc + "register.md", "-rw-r--r--"},
          {doc + "emulator.md", "-rw-r--r--"},
          {doc + "integration.md", "-rw-r--r--"},
          {doc + "60-zkr-kasb-serial.rules", "-rw-r--r--"},
          {doc + "copyright", "-rw-r--r--"},
          {doc + "changelog.gz", "-rw-r--r--"},
          {doc + "examples/python/zkr_kasb.py", "-rw-r--r--"},
          {doc + "examples/java/ZkrKasb.java", "-rw-r--r--"},
      },
      doc,
      // The driver loads the barcode library and the C and C++ run-time,
      // nothing that only the emulator draws with.
      {"barcode", "libc6"},
      {"barcode", "libc6", "libstdc++6", "libgcc-s1"},
      "",
      "zkr-kasb-emulator",
      "",
      "",
      "/etc/zkr_kasb/zkr_kasb.ini\n/etc/logrotate.d/zkr-kasb\n",
  };
  for (const auto& entry :
       std::filesystem::directory_iterator(kSourceDir + "/docs/examples"))
    if (entry.path().extension() == ".txt")
      driver.files[doc + "examples/" + entry.path().filename().string()] = "-rw-r--r--";
  const std::string emuDoc = "./usr/share/doc/zkr-kasb-emulator/";
  const ExpectedPackage emulator = {
      "zkr-kasb-emulator",
      packages.emulator,
      {
          {"./usr/bin/zkr_ecr_emu", "-rwxr-xr-x"},
          {"./usr/share/man/man1/zkr_ecr_emu.1.gz", "-rw-r--r--"},
          {emuDoc + "README.md", "-rw-r--r--"},
          {emuDoc + "zkr-ecr-emu.service", "-rw-r--r--"},
          {emuDoc + "copyright", "-rw-r--r--"},
          {emuDoc + "changelog.gz", "-rw-r--r--"},
      },
      "",
      // The pictures of the paper: Cairo, fontconfig (and through them
      // FreeType); the font itself is only recommended.
      {"libc6", "libcairo2", "libfontconfig1"},
      {"libc6", "libstdc++6", "libgcc-s1", "libcairo2", "libfontconfig1", "libfreetype6"},
      "fonts-dejavu-core",
      "zkr-kasb",
      // The program and its man page were zkr-kasb's before the split.
      "zkr-kasb (<< 2.6.0)",
      "zkr-kasb (<< 2.6.0)",
      "",
  };
  const std::string serviceDoc = "./usr/share/doc/zkr-kasbd/";
  ExpectedPackage service = {
      "zkr-kasbd",
      packages.service,
      {
          {"./usr/bin/zkr_kasbd", "-rwxr-xr-x"},
          {"./etc/zkr_kasb/zkr_kasbd.ini", "-rw-r--r--"},
          {"./usr/lib/systemd/system/zkr-kasbd.service", "-rw-r--r--"},
          {"./usr/lib/sysusers.d/zkr-kasbd.conf", "-rw-r--r--"},
          {"./usr/share/man/man8/zkr_kasbd.8.gz", "-rw-r--r--"},
          {serviceDoc + "service.md", "-rw-r--r--"},
          {serviceDoc + "copyright", "-rw-r--r--"},
          {serviceDoc + "changelog.gz", "-rw-r--r--"},
          {serviceDoc + "examples/python/zkr_kasbd_client.py", "-rw-r--r--"},
          {serviceDoc + "examples/java/ZkrKasbdClient.java", "-rw-r--r--"},
      },
      serviceDoc,
      // The driver of its own release, which it runs; HTTP and TLS from
      // cpp-httplib; nothing that draws. It links the driver's library, so
      // a build that keeps all of it (the sanitizer build) also names the
      // barcode library.
      {"zkr-kasb", "libc6", "libcpp-httplib0.11"},
      {"zkr-kasb", "libc6", "libstdc++6", "libgcc-s1", "libcpp-httplib0.11", "libssl3",
       "barcode"},
      "",
      "zkr-kasb-emulator",
      "",
      "",
      "/etc/zkr_kasb/zkr_kasbd.ini\n",
  };
  for (const auto& entry :
       std::filesystem::directory_iterator(kSourceDir + "/docs/examples/web"))
    service.files[serviceDoc + "examples/web/" + entry.path().filename().string()] =
        "-rw-r--r--";
  ExpectPackage(driver);
  ExpectPackage(emulator);
  ExpectPackage(service);
  // The service runs exactly the driver of its own release.
  EXPECT_NE(Tool({"dpkg-deb", "-f", packages.service, "Depends"})
                .out.find("zkr-kasb (= " + std::string(ProjectVersion) + ")"),
            std::string::npos);
  // The contract of the service is the service's, not in the till's package.
  EXPECT_EQ(PackageModes(packages.driver).count(doc + "service.md"), 0u);

  // The maintainer scripts are valid shell.
  const std::vector<std::pair<std::string, std::vector<const char*>>> scripted = {
      {packages.driver, {"postinst", "postrm"}},
      {packages.service, {"postinst", "prerm", "postrm"}}};
  for (size_t i = 0; i < scripted.size(); ++i) {
    const std::string control = dir.File("control" + std::to_string(i));
    ASSERT_EQ(Tool({"dpkg-deb", "-e", scripted[i].first, control}).exitCode, 0);
    for (const char* script : scripted[i].second) {
      RunResult syntax = Tool({"sh", "-n", control + "/" + script});
      EXPECT_EQ(syntax.exitCode, 0)
          << scripted[i].first << " " << script << ": " << syntax.err;
    }
  }

  // Unpacked side by side: the configuration is the shipped one, the
  // programs come without debug symbols.
  const std::string root = dir.File("root");
  for (const std::string& deb : {packages.driver, packages.emulator, packages.service})
    ASSERT_EQ(Tool({"dpkg-deb", "-x", deb, root}).exitCode, 0) << deb;
  EXPECT_EQ(ReadFileText(root + "/etc/zkr_kasb/zkr_kasb.ini"), ReadFileText(kShippedIni));
  EXPECT_EQ(ReadFileText(root + "/etc/zkr_kasb/zkr_kasbd.ini"),
            ReadFileText(kShippedServiceIni));
  EXPECT_EQ(ReadFileText(root + "/etc/logrotate.d/zkr-kasb"),
            ReadFileText(kLogrotateRule));
  for (const char* program : {"zkr_kasb", "zkr_ecr_emu", "zkr_kasbd"}) {
    RunResult kind = Tool({"file", "-b", root + "/usr/bin/" + program});
    EXPECT_NE(kind.out.find(", stripped"), std::string::npos)
        << program << ": " << kind.out;
  }
  ExpectChangelogAndCopyright(dir, root, "zkr-kasb");
  ExpectChangelogAndCopyright(dir, root, "zkr-kasb-emulator");
  ExpectChangelogAndCopyright(dir, root, "zkr-kasbd");

  // The man pages render without warnings, and their title names the
  // package and the release they came with.
  // The service's page is in section 8: a daemon that systemd starts and
  // an administrator configures.
  const struct {
    const char* page;
    const char* title;
    const char* package;
    char section;
  } pages[] = {{"zkr_kasb.1", "ZKR_KASB", "zkr-kasb", '1'},
               {"zkr_ecr_emu.1", "ZKR_ECR_EMU", "zkr-kasb-emulator", '1'},
               {"zkr_kasbd.8", "ZKR_KASBD", "zkr-kasbd", '8'}};
  for (const auto& p : pages) {
    RunResult text = Tool(
        {"gzip", "-dc",
         root + "/usr/share/man/man" + p.section + "/" + std::string(p.page) + ".gz"});
    ASSERT_EQ(text.exitCode, 0) << p.page << ": " << text.err;
    dir.Write(p.page, text.out);
    RunResult render = Tool({"groff", "-man", "-ww", "-z", dir.File(p.page)});
    EXPECT_EQ(render.exitCode, 0) << p.page;
    EXPECT_EQ(render.err, "") << p.page;
    const std::string th = std::string(".TH ") + p.title + " " + p.section + " \"";
    ASSERT_EQ(text.out.rfind(th, 0), 0u) << text.out.substr(0, 80);
    const std::string firstLine = text.out.substr(0, text.out.find('\n'));
    EXPECT_NE(
        firstLine.find(std::string("\" \"") + p.package + " " + ProjectVersion + "\""),
        std::string::npos)
        << firstLine;
  }

  // The unpacked programs at work, configured by the shipped file plus the
  // two lines an integrator adds.
  const std::vector<std::string> env = {"ZKR_KASB_INI=" + dir.Ini(),
                                        "ZKR_KASB_LOG_DIR=" + dir.LogDir()};
  const std::string driverProgram = root + "/usr/bin/zkr_kasb";
  const std::string emulatorProgram = root + "/usr/bin/zkr_ecr_emu";
  WriteFileText(dir.Ini(), ReadFileText(root + "/etc/zkr_kasb/zkr_kasb.ini"));
  // The driver itself loads no drawing library; only the emulator draws.
  RunResult needed = Tool({"readelf", "-d", driverProgram});
  ASSERT_EQ(needed.exitCode, 0) << needed.err;
  EXPECT_NE(needed.out.find("libbarcode"), std::string::npos) << needed.out;
  for (const char* library : {"libcairo", "libfontconfig", "libfreetype"})
    EXPECT_EQ(needed.out.find(library), std::string::npos) << needed.out;
  // Both programs name the release of their packages.
  const std::string versionLine =
      std::string("ZKR_KASB version ") + ProjectVersion + " for Linux  (Compiled: ";
  RunResult usage = RunProgram(driverProgram, {"/?"}, dir.Path(), env);
  EXPECT_EQ(usage.exitCode, 0) << usage.err;
  EXPECT_EQ(usage.out.rfind(versionLine, 0), 0u) << usage.out;
  EXPECT_NE(usage.out.find("Usage:"), std::string::npos) << usage.out;
  RunResult version = RunProgram(driverProgram, {"--version"}, dir.Path(), env);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, usage.out.substr(0, usage.out.find('\n') + 1));
  RunResult emuVersion = RunProgram(emulatorProgram, {"--version"}, dir.Path(), {});
  EXPECT_EQ(emuVersion.exitCode, 0) << emuVersion.err;
  EXPECT_EQ(emuVersion.out, std::string("zkr_ecr_emu version ") + ProjectVersion + "\n");
  RunResult serviceVersion =
      RunProgram(root + "/usr/bin/zkr_kasbd", {"--version"}, dir.Path(), {});
  EXPECT_EQ(serviceVersion.exitCode, 0) << serviceVersion.err;
  EXPECT_EQ(serviceVersion.out,
            std::string("zkr_kasbd version ") + ProjectVersion + "\n");

  Emulator emu(dir, {}, emulatorProgram);
  WriteFileText(dir.Ini(), ReadFileText(root + "/etc/zkr_kasb/zkr_kasb.ini") +
                               "ComDevice=" + emu.Device() +
                               "\nResultFileName=result.txt"
                               "\nDbgErrorLog=1\n");
  dir.Write("sale.txt",
            ReadFileText(root + "/usr/share/doc/zkr-kasb/examples/sale-cash.txt"));
  RunResult sale = RunProgram(driverProgram, {"sale.txt"}, dir.Path(), env);
  emu.Settle();  // the installed driver, so not through RunDriverOn
  EXPECT_EQ(sale.exitCode, 0) << ReadFileText(dir.DbgLog());
  EXPECT_EQ(dir.Read("result.txt")
                .rfind("[ZKR_KASB]\nResultCode=0\nMessage=OK\nLastReceiptNo=", 0),
            0u)
      << dir.Read("result.txt");
  EXPECT_NE(emu.Journal().find("Bread"), std::string::npos) << emu.Journal();

  // The unpacked service, configured by its shipped file with a register
  // added (and a free port for the test), prints through the unpacked
  // driver beside it.
  std::string serviceIni = ReadFileText(root + "/etc/zkr_kasb/zkr_kasbd.ini");
  const std::string listen = "\nListen=127.0.0.1:8631\n";
  ASSERT_NE(serviceIni.find(listen), std::string::npos);
  serviceIni.replace(serviceIni.find(listen), listen.size(), "\nListen=127.0.0.1:0\n");
  ServiceProcess unpacked(
      dir, serviceIni + "\n[Register till1]\nComDevice=" + emu.Device() + "\n",
      root + "/usr/bin/zkr_kasbd");
  ASSERT_TRUE(unpacked.Running()) << unpacked.Err();
  auto client = ServiceClient(unpacked.Port());
  const Reply printed = PostDocument(
      *client, "/v1/registers/till1/documents", "packaged-1",
      R"({"receipt": {"items": [{"name": "Packaged", "department": 1, "price": "2.00",)"
      R"( "quantity": "1"}], "payments": [{"media": "CASH", "amount": "2.00"}]}})");
  EXPECT_EQ(printed.status, 200) << printed.body << unpacked.Err();
  EXPECT_EQ(printed.json.value("exit", -1), 0) << printed.body;
  EXPECT_EQ(unpacked.Stop(), 0) << unpacked.Err();
  emu.Settle();
  EXPECT_EQ(CountOf(emu.Journal(), "Packaged"), 1u) << emu.Journal();
}

}  // namespace

namespace {

// What lintian reports as errors (E:) and warnings (W:) on either package,
// built under umask 077, and that the programs carry Debian's hardening
// (its hardening- tags are information, I:; a sanitizer build has its own
// checks instead); other information tags are left to the maintainer's
// judgement.
TEST(PackagingTest, LintianFindsNothingAMaintainerMustFix) {
  if (!PathExists("/usr/bin/lintian"))
    GTEST_SKIP() << "lintian is not installed; scripts/setup.sh installs it";
  TempDir dir;
  const Packages packages = BuildPackages(dir);
  ASSERT_NE(packages.driver, "");
  ASSERT_NE(packages.emulator, "");
  ASSERT_NE(packages.service, "");
  RunResult lint = Tool({"lintian", "--display-info", "--fail-on", "error,warning",
                         packages.driver, packages.emulator, packages.service},
                        dir.Path());
  std::vector<std::string> findings;
  for (const std::string& line : SplitLines(lint.out))
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 ||
        (!SanitizerBuild() && line.find(": hardening-") != std::string::npos))
      findings.push_back(line);
  EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
  EXPECT_TRUE(findings.empty()) << lint.out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Installed without a package by an administrator with umask 077: the
// directories of our own and every file get their modes from the install
// rules, not from the umask (the system's own directories are there
// already on a real system).
TEST(PackagingTest, InstallWithoutAPackageSetsItsModesWhateverTheUmask) {
  TempDir dir;
  const std::string root = dir.File("root");
  RunResult installed =
      Tool({"sh", "-c",
            "umask 077 && DESTDIR=\"$0\" exec cmake --install \"$1\" --prefix /usr", root,
            ZKR_BINARY_DIR});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  int ours = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string().substr(root.size());
    const mode_t mode = ModeOf(entry.path().string());
    if (entry.is_directory()) {
      if (path.find("zkr") == std::string::npos) continue;  // the system's
      ++ours;
      EXPECT_EQ(mode, mode_t(0755)) << path;
    } else {
      const bool program = path.rfind("/usr/bin/", 0) == 0;
      EXPECT_EQ(mode, program ? mode_t(0755) : mode_t(0644)) << path;
    }
  }
  EXPECT_GE(ours, 8);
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
    if (line.rfind('\t', 0) == 0) directives.insert(line.substr(1));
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

// A package rebuilt from the unpacked `tree` into `out`, with fresh md5sums.
void BuildTree(const std::string& tree, const std::string& out) {
  RunResult sums = Tool({"sh", "-c",
                         "find . -type f ! -path './DEBIAN/*' | sed 's|^\\./||' | "
                         "LC_ALL=C sort | xargs md5sum > DEBIAN/md5sums"},
                        tree);
  EXPECT_EQ(sums.exitCode, 0) << sums.err;
  RunResult built = Tool({"dpkg-deb", "--root-owner-group", "-b", tree, out});
  EXPECT_EQ(built.exitCode, 0) << built.err;
}

// `control` with the field `name` set to `value`, or removed when `value`
// is empty.
std::string WithField(std::string control, const std::string& name,
                      const std::string& value) {
  const std::string start = name + ": ";
  size_t at = control.rfind(start, 0) == 0 ? 0 : control.find("\n" + start);
  if (at != std::string::npos) {
    if (at != 0) ++at;
    control.erase(at, control.find('\n', at) + 1 - at);
  }
  // One paragraph: no empty line before the field added.
  while (!control.empty() && control.back() == '\n') control.pop_back();
  control += "\n";
  if (!value.empty()) control += start + value + "\n";
  return control;
}

// The driver's package again under a newer version, with `iniAddition`
// appended to the shipped configuration: a newer build for an upgrade.
std::string Repack(const TempDir& dir, const std::string& deb, const std::string& version,
                   const std::string& iniAddition) {
  const std::string tree = dir.File("tree-" + version);
  EXPECT_EQ(Tool({"dpkg-deb", "-R", deb, tree}).exitCode, 0);
  WriteFileText(tree + "/DEBIAN/control",
                WithField(ReadFileText(tree + "/DEBIAN/control"), "Version", version));
  const std::string ini = tree + "/etc/zkr_kasb/zkr_kasb.ini";
  WriteFileText(ini, ReadFileText(ini) + iniAddition);
  std::string out = dir.File("zkr-kasb_" + version + ".deb");
  BuildTree(tree, out);
  return out;
}

// The single package zkr-kasb 2.5.0 as it was before the emulator had a
// package of its own: the driver's files, the emulator's program and man
// page, and the emulator's README and systemd sample among the driver's
// documents; the same conffiles and maintainer scripts; Cairo and
// fontconfig among its dependencies and the font recommended.
std::string SinglePackageBeforeTheSplit(const TempDir& dir, const Packages& packages) {
  const std::string tree = dir.File("tree-2.5.0");
  const std::string emu = dir.File("emulator-files");
  EXPECT_EQ(Tool({"dpkg-deb", "-R", packages.driver, tree}).exitCode, 0);
  EXPECT_EQ(Tool({"dpkg-deb", "-x", packages.emulator, emu}).exitCode, 0);
  const std::string doc = tree + "/usr/share/doc/zkr-kasb/";
  const std::string emuDoc = emu + "/usr/share/doc/zkr-kasb-emulator/";
  const std::vector<std::vector<std::string>> copies = {
      {"0755", emu + "/usr/bin/zkr_ecr_emu", tree + "/usr/bin/zkr_ecr_emu"},
      {"0644", emu + "/usr/share/man/man1/zkr_ecr_emu.1.gz",
       tree + "/usr/share/man/man1/zkr_ecr_emu.1.gz"},
      {"0644", emuDoc + "README.md", doc + "emulator-README.md"},
      {"0644", emuDoc + "zkr-ecr-emu.service", doc + "zkr-ecr-emu.service"},
  };
  for (const auto& c : copies) {
    RunResult copied = Tool({"install", "-m", c[0], c[1], c[2]});
    EXPECT_EQ(copied.exitCode, 0) << c[1] << ": " << copied.err;
  }
  RunResult emuDepends = Tool({"dpkg-deb", "-f", packages.emulator, "Depends"});
  std::string control = ReadFileText(tree + "/DEBIAN/control");
  const std::string driverDepends = ControlFields(control)["Depends"];
  control = WithField(control, "Version", "2.5.0");
  control = WithField(control, "Suggests", "");
  control =
      WithField(control, "Depends", driverDepends + ", " + Trim(emuDepends.out, " \n"));
  control = WithField(control, "Recommends", "fonts-dejavu-core");
  WriteFileText(tree + "/DEBIAN/control", control);
  std::string out = dir.File("zkr-kasb_2.5.0.deb");
  BuildTree(tree, out);
  return out;
}

// What this system holds of the packages: their files, and what its own
// dpkg knows of them. A test that installs into another root must leave all
// of it exactly as it was.
std::string HostState() {
  std::ostringstream state;
  for (const char* path : {"/etc/zkr_kasb",
                           "/etc/zkr_kasb/zkr_kasb.ini",
                           "/etc/logrotate.d/zkr-kasb",
                           "/var/log/zkr_kasb",
                           "/usr/bin/zkr_kasb",
                           "/usr/bin/zkr_ecr_emu",
                           "/usr/share/doc/zkr-kasb",
                           "/usr/share/doc/zkr-kasb-emulator",
                           "/var/lib/dpkg/info/zkr-kasb.list",
                           "/var/lib/dpkg/info/zkr-kasb.conffiles",
                           "/var/lib/dpkg/info/zkr-kasb.postinst",
                           "/var/lib/dpkg/info/zkr-kasb.postrm",
                           "/var/lib/dpkg/info/zkr-kasb.md5sums",
                           "/var/lib/dpkg/info/zkr-kasb-emulator.list",
                           "/var/lib/dpkg/info/zkr-kasb-emulator.md5sums",
                           "/etc/zkr_kasb/zkr_kasbd.ini",
                           "/usr/bin/zkr_kasbd",
                           "/usr/lib/systemd/system/zkr-kasbd.service",
                           "/usr/lib/sysusers.d/zkr-kasbd.conf",
                           "/var/lib/dpkg/info/zkr-kasbd.list",
                           "/etc/passwd",
                           "/etc/group",
                           "/etc/shadow"}) {
    struct stat st;
    state << path << ": ";
    if (lstat(path, &st) != 0)
      state << "absent\n";
    else
      state << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid
            << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
            << "\n";
  }
  RunResult known = Tool({"dpkg-query", "-W", "-f", "${Package} ${Version} ${Status}\n",
                          "zkr-kasb", "zkr-kasb-emulator", "zkr-kasbd"});
  state << "dpkg: " << known.out << "\n";
  size_t logged = 0;
  for (const std::string& line : SplitLines(ReadFileText("/var/log/dpkg.log")))
    if (line.find("zkr-kasb") != std::string::npos) ++logged;
  state << "dpkg.log lines: " << logged << "\n";
  return state.str();
}

// A throwaway system to install into: dpkg's database, and the group file
// that the maintainer scripts take the group dialout from.
class ThrowawayRoot {
 public:
  explicit ThrowawayRoot(const TempDir& dir) : dir_(dir), root_(dir.File("root")) {
    for (const char* sub : {"/var/lib/dpkg/updates", "/var/lib/dpkg/info",
                            "/var/lib/dpkg/triggers", "/etc"})
      std::filesystem::create_directories(root_ + sub);
    WriteFileText(root_ + "/var/lib/dpkg/status", "");
    WriteFileText(root_ + "/etc/group", "root:x:0:\ndialout:x:20:\n");
  }

  std::string Path(const std::string& path) const { return root_ + path; }

  RunResult Dpkg(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"dpkg", "--root=" + root_,
                                    "--log=" + dir_.File("dpkg.log"), "--force-depends",
                                    "--force-script-chrootless"};
    all.insert(all.end(), args.begin(), args.end());
    return Tool(all, dir_.Path());
  }

  // "version status" of a package as dpkg knows it.
  std::string Installed(const std::string& package) const {
    return Query({"-W", "-f", "${Version} ${Status}", package});
  }

  // The package that owns `path`, as dpkg -S says it.
  std::string Owner(const std::string& path) const {
    std::string found = Query({"-S", path});
    return found.substr(0, found.find(':'));
  }

  std::string Query(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"dpkg-query",
                                    "--admindir=" + root_ + "/var/lib/dpkg"};
    all.insert(all.end(), args.begin(), args.end());
    return Tool(all, dir_.Path()).out;
  }

  // What /etc/zkr_kasb holds beside the configuration (.dpkg-dist and the
  // like).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/etc/zkr_kasb"))
      if (entry.path().filename() != "zkr_kasb.ini")
        found.push_back(entry.path().filename().string());
    return found;
  }

 private:
  const TempDir& dir_;
  std::string root_;
};

TEST(PackagingTest, UnattendedUpgradeKeepsLocalSettingsAndStaysInItsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg installs packages as root only";
  const std::string hostBefore = HostState();
  TempDir dir;
  const Packages packages = BuildPackages(dir);
  ASSERT_NE(packages.driver, "");
  const std::string v = ProjectVersion;
  const std::string sameConfiguration = Repack(dir, packages.driver, v + ".1", "");
  const std::string keyAdded = Repack(dir, packages.driver, v + ".2",
                                      "\n# LaterKey  (number, default 0)\nLaterKey=0\n");
  ThrowawayRoot root(dir);
  const std::string ini = root.Path("/etc/zkr_kasb/zkr_kasb.ini");

  RunResult first = root.Dpkg({"-i", packages.driver});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(root.Installed("zkr-kasb"), v + " install ok installed");
  EXPECT_EQ(ReadFileText(ini), ReadFileText(kShippedIni));
  EXPECT_TRUE(PathExists(root.Path("/usr/bin/zkr_kasb")));
  EXPECT_EQ(ModeOf(root.Path("/var/log/zkr_kasb")), mode_t(02775));
  EXPECT_EQ(GroupOf(root.Path("/var/log/zkr_kasb")), gid_t(20));
  EXPECT_EQ(ModeOf(root.Path("/var/lib/zkr_kasb")), mode_t(02775));
  EXPECT_EQ(GroupOf(root.Path("/var/lib/zkr_kasb")), gid_t(20));

  // The POS's own setting, edited into the shipped file.
  const std::string local = ReadFileText(ini) + "ComDevice=/dev/ttyUSB7\n";
  WriteFileText(ini, local);

  // A newer build with the same configuration: nothing to ask, nothing to
  // keep aside.
  RunResult same = root.Dpkg({"-i", sameConfiguration});
  ASSERT_EQ(same.exitCode, 0) << same.out << same.err;
  EXPECT_EQ(root.Installed("zkr-kasb"), v + ".1 install ok installed");
  EXPECT_EQ(ReadFileText(ini), local);
  EXPECT_EQ(root.Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(same.out.find("Configuration file"), std::string::npos) << same.out;

  // A build whose configuration gained a key, installed unattended: the
  // local file stays, the new one is put beside it.
  RunResult added = root.Dpkg({"--force-confold", "-i", keyAdded});
  ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
  EXPECT_EQ(root.Installed("zkr-kasb"), v + ".2 install ok installed");
  EXPECT_EQ(ReadFileText(ini), local);
  EXPECT_EQ(ReadFileText(ini + ".dpkg-dist"), ReadFileText(kShippedIni) +
                                                  "\n# LaterKey  (number, default 0)\n"
                                                  "LaterKey=0\n");

  // Purged: the configuration and the logs, rotated ones too, go with it.
  WriteFileText(root.Path("/var/log/zkr_kasb/zkr_kasb.log.1"), "an earlier run\n");
  RunResult purged = root.Dpkg({"--purge", "zkr-kasb"});
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  for (const char* gone : {"/etc/zkr_kasb", "/etc/logrotate.d/zkr-kasb",
                           "/var/log/zkr_kasb", "/var/lib/zkr_kasb", "/usr/bin/zkr_kasb"})
    EXPECT_FALSE(PathExists(root.Path(gone))) << gone;

  EXPECT_EQ(HostState(), hostBefore);
}

// From the single package of 2.5.0 to the pair: the emulator's program and
// man page change hands to the emulator's package, the configuration stays
// the driver's conffile with the local settings in it, and nothing is left
// behind of the files that moved. A till that takes only the new driver
// loses the emulator and nothing else.
TEST(PackagingTest, UpgradeFromTheSinglePackageToThePairMovesTheEmulatorCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg installs packages as root only";
  const std::string hostBefore = HostState();
  TempDir dir;
  const Packages packages = BuildPackages(dir);
  ASSERT_NE(packages.driver, "");
  ASSERT_NE(packages.emulator, "");
  const std::string single = SinglePackageBeforeTheSplit(dir, packages);
  const std::string v = std::string(ProjectVersion) + " install ok installed";
  const std::vector<std::string> moved = {"/usr/bin/zkr_ecr_emu",
                                          "/usr/share/man/man1/zkr_ecr_emu.1.gz"};
  const std::vector<std::string> oldEmulatorDocs = {
      "/usr/share/doc/zkr-kasb/emulator-README.md",
      "/usr/share/doc/zkr-kasb/zkr-ecr-emu.service"};

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> steps;  // dpkg's arguments, one call each
  };
  const Case cases[] = {
      {"both at once", {{"-i", packages.driver, packages.emulator}}},
      // The emulator breaks the old package, which apt lets dpkg take down
      // for the moment while the new driver comes.
      {"both at once, the emulator first, as apt does",
       {{"--auto-deconfigure", "-i", packages.emulator, packages.driver}}},
      {"the driver first, the emulator later",
       {{"-i", packages.driver}, {"-i", packages.emulator}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sub;
    ThrowawayRoot root(sub);
    const std::string ini = root.Path("/etc/zkr_kasb/zkr_kasb.ini");
    RunResult first = root.Dpkg({"-i", single});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_EQ(root.Installed("zkr-kasb"), "2.5.0 install ok installed");
    for (const std::string& path : moved) EXPECT_EQ(root.Owner(path), "zkr-kasb") << path;
    const std::string local = ReadFileText(ini) + "ComDevice=/dev/ttyUSB7\n";
    WriteFileText(ini, local);

    for (size_t i = 0; i < c.steps.size(); ++i) {
      RunResult step = root.Dpkg(c.steps[i]);
      ASSERT_EQ(step.exitCode, 0) << step.out << step.err;
      EXPECT_EQ(step.err.find("trying to overwrite"), std::string::npos) << step.err;
      if (i + 1 < c.steps.size()) {
        // The new driver alone: the emulator went with the old package.
        EXPECT_EQ(root.Installed("zkr-kasb"), v);
        EXPECT_NE(root.Installed("zkr-kasb-emulator").find("not-installed"),
                  std::string::npos);
        for (const std::string& path : moved)
          EXPECT_FALSE(PathExists(root.Path(path))) << path;
        EXPECT_TRUE(PathExists(root.Path("/usr/bin/zkr_kasb")));
      }
    }
    EXPECT_EQ(root.Installed("zkr-kasb"), v);
    EXPECT_EQ(root.Installed("zkr-kasb-emulator"), v);
    for (const std::string& path : moved) {
      EXPECT_TRUE(PathExists(root.Path(path))) << path;
      EXPECT_EQ(root.Owner(path), "zkr-kasb-emulator") << path;
    }
    for (const std::string& path : oldEmulatorDocs)
      EXPECT_FALSE(PathExists(root.Path(path))) << path;
    EXPECT_TRUE(PathExists(root.Path("/usr/share/doc/zkr-kasb-emulator/README.md")));
    EXPECT_EQ(root.Owner("/usr/bin/zkr_kasb"), "zkr-kasb");

    // The conffiles stay the driver's, the local settings in them, with
    // nothing put beside them; the log directory keeps its group.
    EXPECT_EQ(ReadFileText(ini), local);
    EXPECT_EQ(root.Leftovers(), std::vector<std::string>{});
    std::vector<std::string> conffiles;
    for (const std::string& line :
         SplitLines(root.Query({"-W", "-f", "${Conffiles}\n", "zkr-kasb"})))
      if (!Words(line).empty()) conffiles.push_back(Words(line)[0]);
    EXPECT_EQ(conffiles, (std::vector<std::string>{"/etc/zkr_kasb/zkr_kasb.ini",
                                                   "/etc/logrotate.d/zkr-kasb"}));
    EXPECT_EQ(Trim(root.Query({"-W", "-f", "${Conffiles}", "zkr-kasb-emulator"}), " \n"),
              "");
    EXPECT_EQ(ModeOf(root.Path("/var/log/zkr_kasb")), mode_t(02775));
    EXPECT_EQ(GroupOf(root.Path("/var/log/zkr_kasb")), gid_t(20));

    // Either package goes on its own without taking the other's files.
    RunResult removed = root.Dpkg({"--purge", "zkr-kasb-emulator"});
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    for (const std::string& path : moved)
      EXPECT_FALSE(PathExists(root.Path(path))) << path;
    EXPECT_EQ(ReadFileText(ini), local);
    EXPECT_TRUE(PathExists(root.Path("/usr/bin/zkr_kasb")));
  }
  EXPECT_EQ(HostState(), hostBefore);
}

}  // namespace

namespace {

// The keys of the service's own section, with their defaults as the code
// has them; Driver has none to write (it is found beside the program).
std::vector<Key> ServiceKeys() {
  using namespace zkr::service;
  return {
      {"Listen", Kind::String, defaultListen},
      {"TokenFile", Kind::String, ""},
      {"Certificate", Kind::String, ""},
      {"PrivateKey", Kind::String, ""},
      {"AllowedOrigins", Kind::String, ""},
      {"AllowedHosts", Kind::String, ""},
      {"QueueLength", Kind::Number, std::to_string(defaultQueueLength)},
      {"QueueMaxAge", Kind::Number, std::to_string(defaultQueueMaxAge)},
      {"MaxBodySize", Kind::Number, std::to_string(defaultMaxBodySize)},
      {"MaxConnections", Kind::Number, std::to_string(defaultMaxConnections)},
      {"RequestRate", Kind::Number, std::to_string(defaultRequestRate)},
      {"StatusInterval", Kind::Number, std::to_string(defaultStatusInterval)},
      {"Driver", Kind::Present, ""},
  };
}

// The keys of the [Service] table of the service's manual: its rows start
// with "| `Key`" (a row may name two keys, "`Certificate`, `PrivateKey`").
std::set<std::string> KeysOfTheServiceManual() {
  const std::string text = ReadFileText(kSourceDir + "/docs/service.md");
  const size_t begin = text.find("### Section `[Service]`");
  const size_t end = text.find("\n### ", begin + 1);
  std::set<std::string> keys;
  for (const std::string& line : SplitLines(text.substr(begin, end - begin))) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(2, line.find(" |", 2) - 2);
    for (size_t at = cell.find('`'); at != std::string::npos;) {
      const size_t close = cell.find('`', at + 1);
      keys.insert(cell.substr(at + 1, close - at - 1));
      at = cell.find('`', close + 1);
    }
  }
  return keys;
}

TEST(PackagingTest, ShippedServiceConfigurationDocumentsEveryKeyAndSetsOnlyDefaults) {
  using namespace zkr::service;
  const std::string text = ReadFileText(kShippedServiceIni);
  ASSERT_FALSE(text.empty()) << kShippedServiceIni;
  const std::vector<std::string> lines = IniLines(text);
  const std::vector<Key> keys = ServiceKeys();

  // Every key of the manual is in this table, and so explained below.
  std::set<std::string> tabled;
  for (const Key& key : keys) tabled.insert(key.name);
  for (const std::string& name : KeysOfTheServiceManual())
    EXPECT_EQ(tabled.count(name), 1u) << name << " is in service.md but not checked here";

  // The file sets the defaults: the service reads it as no file at all.
  // Alone it names what is missing; a register is all it needs.
  try {
    ParseServiceConfig(text);
    ADD_FAILURE() << "the shipped file starts a service without registers";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("[Register ID]"), std::string::npos) << e.what();
  }
  const std::string oneRegister = "\n[Register till1]\nComDevice=/dev/ttyUSB0\n";
  ServiceConfig shipped;
  ASSERT_NO_THROW(shipped = ParseServiceConfig(text + oneRegister));
  const ServiceConfig bare = ParseServiceConfig(oneRegister);
  EXPECT_EQ(shipped.listen.host, bare.listen.host);
  EXPECT_EQ(shipped.listen.port, bare.listen.port);
  EXPECT_TRUE(shipped.listen.loopback);
  EXPECT_EQ(shipped.tokenFile, bare.tokenFile);
  EXPECT_EQ(shipped.certificate, bare.certificate);
  EXPECT_EQ(shipped.privateKey, bare.privateKey);
  EXPECT_EQ(shipped.allowedOrigins, bare.allowedOrigins);
  EXPECT_EQ(shipped.allowedHosts, bare.allowedHosts);
  EXPECT_EQ(shipped.queueLength, bare.queueLength);
  EXPECT_EQ(shipped.queueMaxAge, bare.queueMaxAge);
  EXPECT_EQ(shipped.maxBodySize, bare.maxBodySize);
  EXPECT_EQ(shipped.maxConnections, bare.maxConnections);
  EXPECT_EQ(shipped.requestRate, bare.requestRate);
  EXPECT_EQ(shipped.statusInterval, bare.statusInterval);
  EXPECT_EQ(shipped.driver, bare.driver);
  ASSERT_EQ(shipped.registers.size(), 1u);

  // Each key is set once, to the default the code has, and explained with
  // that default; Driver is explained and left out.
  std::map<std::string, std::string> set;
  for (const std::string& raw : lines) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << raw;
    EXPECT_TRUE(set.emplace(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))).second)
        << raw;
  }
  for (const Key& key : keys) {
    SCOPED_TRACE(key.name);
    std::string documented;
    if (key.kind == Kind::Present) {
      EXPECT_EQ(set.count(key.name), 0u);
      EXPECT_TRUE(DocumentedDefault(lines, key.name, documented));
      continue;
    }
    ASSERT_EQ(set.count(key.name), 1u);
    EXPECT_EQ(set[key.name], key.def);
    ASSERT_TRUE(DocumentedDefault(lines, key.name, documented))
        << "no line '# " << key.name << "  (kind, default ...)'";
    EXPECT_EQ(documented, key.def);
    set.erase(key.name);
  }
  EXPECT_TRUE(set.empty()) << set.begin()->first << " is set but unknown";

  // The register sections shown as examples are whole sections of the
  // service once their comment signs are taken away.
  std::string examples;
  bool inExample = false;
  for (const std::string& line : lines) {
    if (line.rfind("# [Register ", 0) == 0) inExample = true;
    if (inExample && line.rfind("# ", 0) == 0) examples += line.substr(2) + "\n";
    if (inExample && line == "#") examples += "\n";
  }
  ServiceConfig withExamples;
  ASSERT_NO_THROW(withExamples = ParseServiceConfig(examples)) << examples;
  EXPECT_EQ(withExamples.registers.size(), 2u);
}

// "Key=value" lines of a unit file, by section ("Service.User"); a key
// given several times keeps each value.
std::multimap<std::string, std::string> UnitKeys(const std::string& text) {
  std::multimap<std::string, std::string> keys;
  std::string section;
  for (const std::string& raw : SplitLines(text)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (eq != std::string::npos)
      keys.emplace(section + "." + Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return keys;
}

std::vector<std::string> UnitValues(const std::multimap<std::string, std::string>& keys,
                                    const std::string& name) {
  std::vector<std::string> values;
  for (auto [it, end] = keys.equal_range(name); it != end; ++it)
    values.push_back(it->second);
  return values;
}

// The unit as installed: the hardening that keeps a service on the network
// away from the rest of the system, and what the service needs through it
// (the serial ports, the driver's shared directories in the group dialout,
// a stop that never cuts a receipt). systemd itself checks the unit and
// rates its exposure where systemd-analyze is installed.
TEST(PackagingTest, ServiceUnitIsHardenedAndGivesTheServiceWhatItNeeds) {
  TempDir dir;
  const std::string root = dir.File("root");
  RunResult installed = Tool(
      {"sh", "-c",
       "DESTDIR=\"$0\" exec cmake --install \"$1\" --prefix /usr --component service",
       root, ZKR_BINARY_DIR});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  const std::string unitPath = root + "/usr/lib/systemd/system/zkr-kasbd.service";
  const std::string unitText = ReadFileText(unitPath);
  ASSERT_EQ(unitText, ReadFileText(kServiceUnit));
  const auto unit = UnitKeys(unitText);
  auto one = [&](const std::string& name) {
    const std::vector<std::string> values = UnitValues(unit, name);
    EXPECT_EQ(values.size(), 1u) << name;
    return values.empty() ? std::string() : values.back();
  };

  // The program and the configuration where the package puts them.
  const std::vector<std::string> exec = Words(one("Service.ExecStart"));
  ASSERT_EQ(exec.size(), 3u);
  EXPECT_TRUE(PathExists(root + exec[0])) << exec[0];
  EXPECT_EQ(exec[1], "--config");
  EXPECT_EQ(exec[2], zkr::service::defaultServiceIniPath);

  // The system user of the sysusers.d file, a member of dialout, which the
  // serial ports and the driver's directories belong to.
  const std::vector<std::string> users =
      SplitLines(ReadFileText(root + "/usr/lib/sysusers.d/zkr-kasbd.conf"));
  std::vector<std::vector<std::string>> entries;
  for (const std::string& line : users)
    if (!line.empty() && line[0] != '#') entries.push_back(Words(line));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0][0], "u");
  EXPECT_EQ(entries[0][1], one("Service.User"));
  EXPECT_EQ(entries[1], (std::vector<std::string>{"m", one("Service.User"), "dialout"}));
  EXPECT_EQ(one("Service.Group"), "dialout");
  EXPECT_EQ(UnitValues(unit, "Service.DynamicUser"), std::vector<std::string>{});

  // The driver's state and log directories (the request records stay
  // shared with command-line runs), with the group and mode that the
  // driver's package gives them; everything else of the system read-only.
  auto withoutSlashes = [](std::string path) {
    path = path.substr(path.find_first_not_of('/'));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
  };
  EXPECT_EQ("var/lib/" + one("Service.StateDirectory"),
            withoutSlashes(linuxStateDirPath));
  EXPECT_EQ("var/log/" + one("Service.LogsDirectory"), withoutSlashes(linuxLogDirPath));
  EXPECT_EQ(one("Service.StateDirectoryMode"), "2775");
  EXPECT_EQ(one("Service.LogsDirectoryMode"), "2775");
  EXPECT_EQ(one("Service.ProtectSystem"), "strict");
  EXPECT_EQ(UnitValues(unit, "Service.ReadWritePaths"), std::vector<std::string>{});

  const std::vector<std::pair<const char*, const char*>> hardening = {
      {"Service.NoNewPrivileges", "yes"},
      {"Service.PrivateTmp", "yes"},
      {"Service.ProtectHome", "yes"},
      {"Service.DevicePolicy", "closed"},
      {"Service.CapabilityBoundingSet", ""},
      {"Service.RestrictSUIDSGID", "yes"},
      // Logs on standard error, into the journal.
      {"Service.StandardError", "journal"},
      // A stop signals the service alone; it lets each register's document
      // end instead of interrupting the driver in the middle of a receipt.
      {"Service.KillMode", "mixed"},
      {"Install.WantedBy", "multi-user.target"},
  };
  for (const auto& [name, value] : hardening) EXPECT_EQ(one(name), value) << name;
  EXPECT_EQ(UnitValues(unit, "Service.PrivateDevices"), std::vector<std::string>{})
      << "would hide the serial ports";
  std::set<std::string> devices;
  for (const std::string& allowed : UnitValues(unit, "Service.DeviceAllow")) {
    const std::vector<std::string> w = Words(allowed);
    ASSERT_EQ(w.size(), 2u) << allowed;
    EXPECT_EQ(w[1], "rw") << allowed;
    devices.insert(w[0]);
  }
  EXPECT_EQ(devices, (std::set<std::string>{"char-ttyS", "char-ttyUSB", "char-ttyACM"}));
  std::set<std::string> families;
  for (const std::string& w : Words(one("Service.RestrictAddressFamilies")))
    families.insert(w);
  EXPECT_EQ(families, (std::set<std::string>{"AF_UNIX", "AF_INET", "AF_INET6"}));
  // Longer than a document may take to end, so that a stop never kills one.
  EXPECT_GE(std::stoi(one("Service.TimeoutStopSec")), 120);

  if (!PathExists("/usr/bin/systemd-analyze"))
    GTEST_SKIP()
        << "systemd-analyze is not installed; the unit was not verified by systemd";
  // The targets the unit is ordered against, from this system's systemd.
  for (const char* target : {"sysinit.target", "basic.target", "multi-user.target",
                             "network.target", "shutdown.target", "sockets.target",
                             "paths.target", "timers.target", "slices.target"})
    for (const char* from : {"/usr/lib/systemd/system/", "/lib/systemd/system/"})
      if (PathExists(std::string(from) + target)) {
        Tool({"cp", std::string(from) + target, root + "/usr/lib/systemd/system/"});
        break;
      }
  RunResult verified = Tool(
      {"systemd-analyze", "verify", "--man=no", "--root=" + root, "zkr-kasbd.service"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
  // systemd's own rating: 0 is locked down, 10 unprotected (the threshold
  // counts tenths); what is left open is the network the service is for.
  RunResult rated =
      Tool({"systemd-analyze", "security", "--offline=yes", "--threshold=20",
            "--root=" + root, "--no-pager", "zkr-kasbd.service"});
  EXPECT_EQ(rated.exitCode, 0) << rated.out << rated.err;
}

// Installed into a throwaway root beside the driver: the system user is
// made there (not on this system), once, in dialout; the unit is not
// enabled; a purge takes the service's records and leaves the driver's.
TEST(PackagingTest, ServicePackageMakesItsUserInItsRootAndPurgesOnlyItsOwnRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "dpkg installs packages as root only";
  const std::string hostBefore = HostState();
  TempDir dir;
  const Packages packages = BuildPackages(dir);
  ASSERT_NE(packages.service, "");
  ThrowawayRoot root(dir);
  const bool sysusers =
      PathExists("/usr/bin/systemd-sysusers") || PathExists("/bin/systemd-sysusers");

  RunResult first = root.Dpkg({"-i", packages.driver, packages.service});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(root.Installed("zkr-kasbd"),
            std::string(ProjectVersion) + " install ok installed");
  EXPECT_EQ(ReadFileText(root.Path("/etc/zkr_kasb/zkr_kasbd.ini")),
            ReadFileText(kShippedServiceIni));
  // Not enabled: no link in the root's systemd configuration.
  EXPECT_FALSE(PathExists(
      root.Path("/etc/systemd/system/multi-user.target.wants/zkr-kasbd.service")));

  auto usersNamed = [&](const std::string& file, const std::string& name) {
    size_t n = 0;
    for (const std::string& line : SplitLines(ReadFileText(root.Path(file))))
      if (line.rfind(name + ":", 0) == 0) ++n;
    return n;
  };
  auto dialoutMembers = [&] {
    for (const std::string& line : SplitLines(ReadFileText(root.Path("/etc/group"))))
      if (line.rfind("dialout:", 0) == 0) return line.substr(line.rfind(':') + 1);
    return std::string("(no dialout)");
  };
  if (sysusers) {
    EXPECT_EQ(usersNamed("/etc/passwd", "zkr-kasbd"), 1u)
        << ReadFileText(root.Path("/etc/passwd"));
    EXPECT_EQ(dialoutMembers(), "zkr-kasbd");
    // A system user, without a home or a login.
    for (const std::string& line : SplitLines(ReadFileText(root.Path("/etc/passwd"))))
      if (line.rfind("zkr-kasbd:", 0) == 0) {
        EXPECT_NE(line.find(":/nonexistent:"), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.rfind(':') + 1), "/usr/sbin/nologin") << line;
        const int uid = std::stoi(line.substr(line.find(":x:") + 3));
        EXPECT_TRUE(uid > 0 && uid < 1000) << line;
      }
  }

  // Installed again (an upgrade): the same user, not a second one.
  RunResult again = root.Dpkg({"-i", packages.service});
  ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
  if (sysusers) {
    EXPECT_EQ(usersNamed("/etc/passwd", "zkr-kasbd"), 1u);
    EXPECT_EQ(dialoutMembers(), "zkr-kasbd");
  }

  // Purged: the service's records go, the driver's request records and its
  // configuration stay.
  const std::string documents = root.Path("/var/lib/zkr_kasb/zkr_kasbd/documents/till1");
  std::filesystem::create_directories(documents);
  WriteFileText(documents + "/k1.json", "{}\n");
  const std::string driverRecord = root.Path("/var/lib/zkr_kasb/a-record");
  WriteFileText(driverRecord, "kept\n");
  RunResult purged = root.Dpkg({"--purge", "zkr-kasbd"});
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  for (const char* gone :
       {"/var/lib/zkr_kasb/zkr_kasbd", "/etc/zkr_kasb/zkr_kasbd.ini",
        "/usr/bin/zkr_kasbd", "/usr/lib/systemd/system/zkr-kasbd.service"})
    EXPECT_FALSE(PathExists(root.Path(gone))) << gone;
  EXPECT_EQ(ReadFileText(driverRecord), "kept\n");
  EXPECT_EQ(ReadFileText(root.Path("/etc/zkr_kasb/zkr_kasb.ini")),
            ReadFileText(kShippedIni));
  EXPECT_TRUE(PathExists(root.Path("/usr/bin/zkr_kasb")));

  EXPECT_EQ(HostState(), hostBefore);
}

}  // namespace
