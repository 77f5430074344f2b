// How the emulator starts and lives beside its user: with no option at all,
// every start-up failure a message and exit status 2, the terminal's
// permissions, control input typed at an interactive shell that runs it in
// the background, and the options that its usage text, man page and README
// list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "DriverRunFixture.h"
#include "TestSupport.h"
#include "TextPattern.h"
#include "base/Version.h"

using namespace zkr;

namespace {

const unsigned char statusRequest7400[] = {0xD9, 0x01, 0xD1, 0x09, 0x4C};
const std::string ack7400("\xD9\x06\xDF\x42", 4);

// Reads one line from `fd`, without its line end; "" after `timeoutMs`.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  char c;
  while (true) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || read(fd, &c, 1) != 1) return "";
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

// Asks the emulator on `device` for the status the way the driver does and
// returns its first answer frame ("" when none came within 3 s).
std::string StatusAnswer(const std::string& device) {
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return "";
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSAFLUSH, &t);
  }
  std::string answer;
  if (write(fd, statusRequest7400, sizeof statusRequest7400) ==
      ssize_t(sizeof statusRequest7400)) {
    while (answer.size() < ack7400.size()) {
      pollfd p = {fd, POLLIN, 0};
      char buffer[64];
      if (poll(&p, 1, 3000) <= 0) break;
      ssize_t n = read(fd, buffer, ack7400.size() - answer.size());
      if (n <= 0) break;
      answer.append(buffer, size_t(n));
    }
  }
  close(fd);
  return answer;
}

// The emulator started with exactly `args`, in `dir`, its standard input and
// output on pipes.
class BareEmulator {
 public:
  BareEmulator(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZKR_ECR_EMU_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvC;
    argvC.reserve(argv.size() + 1);
    for (std::string& a : argv) argvC.push_back(&a[0]);
    argvC.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (chdir(dir.Path().c_str()) != 0) _exit(126);
      execv(argvC[0], argvC.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    device_ = ReadLine(out_, 10000);
  }
  ~BareEmulator() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(in_);
    close(out_);
  }
  BareEmulator(const BareEmulator&) = delete;
  BareEmulator& operator=(const BareEmulator&) = delete;

  const std::string& Device() const { return device_; }
  // The answer to "state" on standard input, the state JSON, once the line
  // is idle: the driver run before it has been answered to its end.
  std::string State() {
    if (write(in_, "settle\n", 7) != 7 || ReadLine(out_, 60000) != "settled") return "";
    if (write(in_, "state\n", 6) != 6) return "";
    return ReadLine(out_, 5000);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string device_;
};

// A connection to the emulator's control socket.
class ControlConnection {
 public:
  explicit ControlConnection(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = fd_ >= 0 && connect(fd_, (sockaddr*)&address, sizeof address) == 0;
  }
  ~ControlConnection() {
    if (fd_ >= 0) close(fd_);
  }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  bool Connected() const { return connected_; }
  // Sends `line` and returns the next line of answer ("" after 10 s).
  std::string Ask(const std::string& line) {
    const std::string text = line + "\n";
    if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
      return "";
    return ReadLine(fd_, 10000);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::vector<std::string> DirectoryEntries(const std::string& path) {
  RunResult r = RunProgram("/bin/ls", {"-A", path}, "/", {}, 10);
  std::vector<std::string> names;
  std::istringstream in(r.out);
  for (std::string name; std::getline(in, name);) names.push_back(name);
  return names;
}

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(ZKR_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> found;
  for (const std::vector<std::string>& m : TextPattern(pattern, true).FindAll(text))
    found.insert(m[1]);
  return found;
}

std::string Joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += " --" + n;
  return text;
}

}  // namespace

// Started bare, it prints its terminal, serves a receipt, writes no file and
// still tells its state on request.
TEST(EmulatorStartTest, StartsWithNoOptionAndServesAReceipt) {
  TempDir emuDir, runDir;
  BareEmulator emu(emuDir, {});
  ASSERT_EQ(emu.Device().rfind("/dev/pts/", 0), 0u) << emu.Device();
  runDir.WriteIni({"ComDevice=" + emu.Device(), "ResultFileName=result.txt"});
  runDir.Write("cmd.txt",
               "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2\n"
               "TENDER: MEDIA=CASH; AMOUNT=3.00\n");
  RunResult r = RunDriver(runDir, {"cmd.txt"});
  EXPECT_EQ(r.exitCode, 0) << runDir.Read("result.txt");
  std::string state = emu.State();
  EXPECT_EQ(JsonValue(state, "receipts_closed"), "1") << state;
  EXPECT_EQ(JsonValue(state, "grand_total"), "3.00") << state;
  // Only what the test directory holds from the start.
  EXPECT_EQ(DirectoryEntries(emuDir.Path()), std::vector<std::string>{"log"});
}

// Whatever stops the start-up is named on standard error with exit status
// 2: never an abort, nothing on standard output (no terminal to use).
TEST(EmulatorStartTest, RefusesToStartWithAMessageAndStatus2) {
  TempDir dir;
  dir.Write("bad-plu.txt", "12;Bread\n");
  // State files of an earlier run that cannot be taken back: the register
  // would start afresh and hand out receipt numbers again.
  dir.Write("not-json.json", "receipt_number=7\n");
  dir.Write("bad-keylock.json", "{\"receipt_number\": 7, \"keylock\": 9}\n");
  dir.Write("bad-money.json", "{\"receipt_open\": true, \"subtotal\": \"1.5\"}\n");
  const std::string missing = dir.File("no-such-dir") + "/";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--link", missing + "ecr"}, "cannot create the link " + missing + "ecr: "},
      {{"--state", missing + "s.json"}, "cannot write the state file " + missing},
      {{"--journal", missing + "j.txt"}, "cannot write the journal " + missing},
      {{"--commands", missing + "c.log"}, "cannot write the command log " + missing},
      {{"--network-id", "256"}, "bad value for --network-id: 256"},
      {{"--latency", "-1"}, "bad value for --latency: -1"},
      {{"--mode", "0999"}, "bad value for --mode: 0999"},
      {{"--group", "no-such-group-here"}, "bad value for --group: no-such-group-here"},
      {{"--model", "6100T", "--protocol", "1"}, "the 6100T speaks protocol 2 only"},
      {{"--formatting", "7300"}, "bad value for --formatting: 7300"},
      {{"--fault", "nak@nowhere:1"}, "bad fault 'nak@nowhere:1'"},
      {{"--fault", "lost@data:1"}, "bad fault 'lost@data:1'"},  // lost: received frames
      {{"--plu-file", dir.File("bad-plu.txt")},
       dir.File("bad-plu.txt") + " line 1: expected NUMBER;NAME;PRICE[;DEPT]"},
      {{"--state", dir.File("not-json.json")},
       "cannot take the state file " + dir.File("not-json.json") +
           " back: no JSON object"},
      {{"--state", dir.File("bad-keylock.json")},
       "cannot take the state file " + dir.File("bad-keylock.json") +
           " back: bad value of \"keylock\": 9"},
      {{"--state", dir.File("bad-money.json")},
       "cannot take the state file " + dir.File("bad-money.json") +
           " back: bad value of \"subtotal\": 1.5"},
      {{"--colour", "red"}, "unknown option --colour"},
      {{"--journal"}, "option --journal needs a value"},
      {{"journal.txt"}, "unexpected argument journal.txt"},
  };
  for (const Case& c : cases) {
    RunResult r = RunProgram(ZKR_ECR_EMU_BIN, c.args, dir.Path(), {}, 10);
    EXPECT_EQ(r.exitCode, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find("zkr_ecr_emu: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
  }
  EXPECT_FALSE(PathExists(missing));
}

// --mode and --group open the terminal to a POS user other than the one who
// started the emulator.
TEST(EmulatorStartTest, GivesItsTerminalTheModeAndGroupAsked) {
  TempDir dir;
  // A group this user may give: its own unless it may give any.
  const gid_t group = geteuid() == 0 ? 20 : getegid();
  BareEmulator emu(dir, {"--mode", "0660", "--group", std::to_string(group)});
  struct stat st;
  ASSERT_EQ(stat(emu.Device().c_str(), &st), 0) << emu.Device();
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(StatusAnswer(emu.Device()), ack7400);
}

// Started in the background of an interactive shell, with text typed at the
// terminal waiting, the emulator goes on serving the line and leaves the
// text alone; brought to the foreground it takes it as control input.
TEST(EmulatorStartTest, NeverStopsForItsTerminalInTheBackground) {
  TempDir dir;
  const std::string statePath = dir.File("state.json");
  int toShell[2], fromShell[2];
  ASSERT_EQ(pipe2(toShell, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromShell, O_CLOEXEC), 0);
  int master = -1;
  pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // The shell: session leader with the terminal; the emulator runs as a
    // background job, in a process group of its own.
    pid_t emu = fork();
    if (emu == 0) {
      setpgid(0, 0);
      execl(ZKR_ECR_EMU_BIN, ZKR_ECR_EMU_BIN, "--state", statePath.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    setpgid(emu, emu);
    if (write(fromShell[1], &emu, sizeof emu) != ssize_t(sizeof emu)) _exit(1);
    char c;
    if (read(toShell[0], &c, 1) == 1) tcsetpgrp(0, emu);  // fg
    waitpid(emu, nullptr, 0);
    _exit(0);
  }
  close(toShell[0]);
  close(fromShell[1]);
  pid_t emu = -1;
  ASSERT_EQ(read(fromShell[0], &emu, sizeof emu), ssize_t(sizeof emu));

  std::string device = ReadLine(master, 10000);
  ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
  ASSERT_EQ(write(master, "keylock 3\n", 10), 10);  // typed while it runs behind
  EXPECT_EQ(StatusAnswer(device), ack7400);
  std::string stat = ReadFileText("/proc/" + std::to_string(emu) + "/stat");
  size_t paren = stat.rfind(')');
  ASSERT_NE(paren, std::string::npos);
  EXPECT_NE(stat.substr(paren + 2, 1), "T") << stat;  // not stopped
  EXPECT_EQ(JsonValue(ReadFileText(statePath), "keylock"), "2");

  ASSERT_EQ(write(toShell[1], "f", 1), 1);
  std::string keylock;
  for (int i = 0; i < 500 && keylock != "3"; ++i) {
    usleep(10 * 1000);
    keylock = JsonValue(ReadFileText(statePath), "keylock");
  }
  EXPECT_EQ(keylock, "3");

  // A stopped emulator takes SIGTERM only once it is continued.
  kill(emu, SIGTERM);
  kill(emu, SIGCONT);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = waitpid(shell, nullptr, WNOHANG) == shell;
    if (!ended) usleep(10 * 1000);
  }
  if (!ended) {
    kill(emu, SIGKILL);
    waitpid(shell, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "the emulator did not end on SIGTERM";
  close(master);
  close(toShell[1]);
  close(fromShell[0]);
}

// The usage text, the man page and the README list the same options.
TEST(EmulatorStartTest, UsageManPageAndReadmeListTheSameOptions) {
  RunResult help = RunProgram(ZKR_ECR_EMU_BIN, {"--help"}, "/", {}, 10);
  ASSERT_EQ(help.exitCode, 0) << help.err;
  std::set<std::string> usage = Matches(help.out, "^  --([a-z0-9-]+)");
  std::set<std::string> man;
  for (std::string name :
       Matches(SourceFile("man/zkr_ecr_emu.1"), R"(\\-\\-([a-z0-9]+(\\-[a-z0-9]+)*))")) {
    for (size_t at; (at = name.find("\\-")) != std::string::npos;)
      name.replace(at, 2, "-");
    man.insert(name);
  }
  std::set<std::string> readme =
      Matches(SourceFile("emulator/README.md"), "^\\| `--([a-z0-9-]+)");
  for (const char* name : {"journal", "latency", "mode", "group", "help"})
    EXPECT_EQ(usage.count(name), 1u) << name << "\n" << help.out;
  EXPECT_EQ(Joined(man), Joined(usage)) << "man/zkr_ecr_emu.1";
  EXPECT_EQ(Joined(readme), Joined(usage)) << "emulator/README.md";

  // The version line names the release, as the driver's does.
  RunResult version = RunProgram(ZKR_ECR_EMU_BIN, {"--version"}, "/", {}, 10);
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, std::string("zkr_ecr_emu version ") + ProjectVersion + "\n");
  EXPECT_EQ(version.err, "");
}

// The sample systemd unit's command line, run in directories of the test in
// place of the unit's runtime and state directories: the stable link leads
// to a terminal that the group dialout may open, the register answers on it,
// the control socket is open to the same group, and a restart keeps the
// register's state.
TEST(EmulatorStartTest, TheSampleSystemdUnitRunsAStandInRegister) {
  const std::string unit = SourceFile("dist/zkr-ecr-emu.service");
  const std::vector<std::string> m =
      TextPattern("\nExecStart=/usr/bin/zkr_ecr_emu ([^\n]*)\n").Find(unit);
  ASSERT_FALSE(m.empty()) << unit;
  // The state outlives the service, under a static user that may read it.
  for (const char* line : {"\nStateDirectory=zkr-ecr-emu\n", "\nUser=zkr-ecr-emu\n",
                           "\nSupplementaryGroups=dialout\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_EQ(unit.find("\nDynamicUser=yes"), std::string::npos);
  TempDir runtime, state;
  const std::string runtimeDir = "/run/zkr-ecr-emu", stateDir = "/var/lib/zkr-ecr-emu";
  // Not root: a group this user may give instead.
  const std::string group = geteuid() == 0 ? "dialout" : std::to_string(getegid());
  std::vector<std::string> args;
  std::string link, control, statePath;
  std::istringstream words(m[1]);
  for (std::string word; words >> word;) {
    if (word.rfind(runtimeDir, 0) == 0)
      word = runtime.Path() + word.substr(runtimeDir.size());
    if (word.rfind(stateDir, 0) == 0) word = state.Path() + word.substr(stateDir.size());
    if (!args.empty() && args.back() == "--group") word = group;
    if (!args.empty() && args.back() == "--link") link = word;
    if (!args.empty() && args.back() == "--control") control = word;
    if (!args.empty() && args.back() == "--state") statePath = word;
    args.push_back(word);
  }
  ASSERT_EQ(link, runtime.File("ttyZKR"));
  ASSERT_EQ(statePath, state.File("state.json"));
  ASSERT_FALSE(control.empty());
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    BareEmulator emu(runtime, args);
    char target[256] = {0};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(target, emu.Device());
    for (const std::string& path : {link, control}) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
      if (geteuid() == 0) {
        EXPECT_EQ(st.st_gid, 20u) << path;  // dialout
      }
    }
    EXPECT_EQ(StatusAnswer(link), ack7400);
    // The receipt numbers go on across the restart.
    TempDir pos;
    pos.WriteIni({"ComDevice=" + link, "ResultFileName=result.txt"});
    pos.Write("cmd.txt",
              "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=1\nTENDER: MEDIA=CASH\n");
    EXPECT_EQ(RunDriver(pos, {"cmd.txt"}).exitCode, 0) << pos.Read("result.txt");
    const std::string result = pos.Read("result.txt");
    EXPECT_EQ(ResultValue(result, "LastReceiptNo"), std::to_string(start)) << result;
    ControlConnection steering(control);
    EXPECT_EQ(steering.Ask("settle"), "settled");
    std::string state = steering.Ask("state");
    EXPECT_EQ(JsonValue(state, "receipts_closed"), std::to_string(start)) << state;
    EXPECT_EQ(ReadFileText(statePath), state + "\n");
  }
}

// The control socket takes the commands of standard input, each connection
// getting its own answers: the state, commands done, refusals and settle;
// the keylock turned on it is what the register shows the driver. It goes
// with the emulator.
TEST(EmulatorStartTest, TakesControlCommandsOnItsSocket) {
  TempDir dir, runDir;
  const std::string path = dir.File("control");
  {
    BareEmulator emu(dir, {"--control", path, "--state", dir.File("state.json")});
    ASSERT_EQ(emu.Device().rfind("/dev/pts/", 0), 0u) << emu.Device();
    ControlConnection first(path), second(path);
    ASSERT_TRUE(first.Connected() && second.Connected());
    std::string state = first.Ask("state");
    EXPECT_EQ(JsonValue(state, "keylock"), "2") << state;
    EXPECT_EQ(second.Ask("keylock 9"), "zkr_ecr_emu: cannot do 'keylock 9'");
    EXPECT_EQ(second.Ask("fault nak@nowhere:1").rfind("zkr_ecr_emu: bad fault", 0), 0u);
    // Answers go back where the question came from.
    EXPECT_EQ(second.Ask("echo second"), "second");
    EXPECT_EQ(first.Ask("echo first"), "first");
    EXPECT_EQ(second.Ask("keylock 3\necho done"), "done");
    EXPECT_EQ(JsonValue(first.Ask("state"), "keylock"), "3");
    EXPECT_EQ(JsonValue(dir.Read("state.json"), "keylock"), "3");

    // The driver finds the keylock where the socket turned it.
    runDir.WriteIni({"ComDevice=" + emu.Device(), "ResultFileName=result.txt"});
    runDir.Write("cmd.txt", "SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=1\n");
    RunResult r = RunDriver(runDir, {"cmd.txt"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(runDir.Read("result.txt").find("Incorrect keylock position"),
              std::string::npos)
        << runDir.Read("result.txt");
    EXPECT_EQ(first.Ask("settle"), "settled");
    EXPECT_EQ(JsonValue(first.Ask("state"), "commands_executed"), "0");
    // Standard input still works beside the socket.
    EXPECT_EQ(JsonValue(emu.State(), "keylock"), "3");
  }
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket outlived the emulator";
  // A socket an earlier run left behind is taken over.
  ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0600, 0), 0);
  BareEmulator again(dir, {"--control", path});
  ControlConnection c(path);
  EXPECT_EQ(c.Ask("echo here"), "here");
}
