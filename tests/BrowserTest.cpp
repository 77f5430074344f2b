// The service as a web POS meets it: Debian's chromium, headless, driven
// over its DevTools pipe, loads the service's status page and the browser
// example of docs/examples/web from another origin (a second loopback web
// server of the test), and prints through the service. Every receipt is
// judged at the register's side, the emulator's journal and command log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "ServiceRig.h"
#include "TestSupport.h"

namespace {

const std::string kWebExample = std::string(ZKR_SOURCE_DIR) + "/docs/examples/web";

std::string ChromiumProgram() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// A headless chromium with one page, driven through the DevTools protocol
// on the pipe it reads from its descriptor 3 and answers on 4: JSON
// messages ended by a NUL byte. Its own output goes to a file in `dir`.
class HeadlessBrowser {
 public:
  HeadlessBrowser(const TempDir& dir, const std::string& program) {
    int toBrowser[2];
    int fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + dir.File("chromium-profile"),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-dev-shm-usage",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--no-proxy-server",
                                     "about:blank"};
    // Its sandbox needs user namespaces that a root in a container lacks.
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = dir.File("chromium.log");
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(logFd, 1);
      dup2(logFd, 2);
      dup2(toBrowser[0], 3);
      dup2(fromBrowser[1], 4);
      setpgid(0, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(logFd);
    close(toBrowser[0]);
    close(fromBrowser[1]);
    in_ = toBrowser[1];
    out_ = fromBrowser[0];
    logPath_ = log;

    const nlohmann::json target =
        Call("Target.createTarget", {{"url", "about:blank"}}, /*toPage=*/false);
    if (!target.contains("targetId")) return;
    const nlohmann::json attached =
        Call("Target.attachToTarget",
             {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    session_ = attached.value("sessionId", "");
  }

  ~HeadlessBrowser() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      // Chromium's helpers are in its process group.
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  bool Ready() const { return !session_.empty(); }
  std::string Log() const { return ReadFileText(logPath_); }

  // Loads `url` and waits until the document and its scripts have loaded.
  void Open(const std::string& url) {
    Call("Page.navigate", {{"url", url}});
    WaitUntil("document.readyState === 'complete' && location.href === " +
                  nlohmann::json(url).dump(),
              30);
  }

  // The value of a JavaScript expression (a promise is awaited).
  nlohmann::json Eval(const std::string& expression) {
    const nlohmann::json r = Call(
        "Runtime.evaluate",
        {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (r.contains("exceptionDetails")) {
      ADD_FAILURE() << expression << "\nthrew: " << r["exceptionDetails"].dump();
      return nullptr;
    }
    return r.contains("result") ? r["result"].value("value", nlohmann::json()) : nullptr;
  }

  // Waits until `condition` (a JavaScript expression) is true.
  bool WaitUntil(const std::string& condition, int timeoutSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Eval("Boolean(" + condition + ")") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "still not true after " << timeoutSeconds << " s: " << condition;
    return false;
  }

  // Called with every request the page makes to a URL of `pattern` once its
  // answer is in, before the page sees it: returns true to let the answer
  // through, false to drop it as a reset connection.
  void InterceptAnswers(const std::string& pattern,
                        std::function<bool(const nlohmann::json& request)> letThrough) {
    letThrough_ = std::move(letThrough);
    Call("Fetch.enable",
         {{"patterns", {{{"urlPattern", pattern}, {"requestStage", "Response"}}}}});
  }

  // Sends one command (to the page, or to the browser) and returns its
  // result once it comes; events in between are handled on the way.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params,
                      bool toPage = true) {
    const int id = Send(method, params, toPage);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      nlohmann::json message;
      if (!Receive(message, deadline)) break;
      if (message.value("id", -1) == id) {
        if (message.contains("error")) {
          ADD_FAILURE() << method << ": " << message["error"].dump();
          return nlohmann::json::object();
        }
        return message.value("result", nlohmann::json::object());
      }
      if (message.value("method", "") == "Fetch.requestPaused")
        paused_.push_back(message);
      HandlePaused();
    }
    ADD_FAILURE() << method << ": no answer from chromium\n" << Log();
    return nlohmann::json::object();
  }

 private:
  int Send(const std::string& method, const nlohmann::json& params, bool toPage) {
    nlohmann::json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (toPage && !session_.empty()) message["sessionId"] = session_;
    const std::string text = message.dump() + std::string(1, '\0');
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) {
        ADD_FAILURE() << "the pipe to chromium closed";
        break;
      }
      done += size_t(n);
    }
    return lastId_;
  }

  bool Receive(nlohmann::json& message, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        message = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        return !message.is_discarded();
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
    }
  }

  // Answers the paused requests; the results of these commands are not
  // waited for (they come as any other message and are passed over).
  void HandlePaused() {
    while (!paused_.empty()) {
      const nlohmann::json event = paused_.front();
      paused_.pop_front();
      const nlohmann::json& params = event["params"];
      const bool through = !letThrough_ || letThrough_(params["request"]);
      nlohmann::json answer = {{"requestId", params["requestId"]}};
      if (through) {
        Send("Fetch.continueResponse", answer, true);
      } else {
        answer["errorReason"] = "ConnectionReset";
        Send("Fetch.failRequest", answer, true);
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int lastId_ = 0;
  std::string buffer_;
  std::string session_;
  std::string logPath_;
  std::deque<nlohmann::json> paused_;
  std::function<bool(const nlohmann::json&)> letThrough_;
};

// A web server of the test on a loopback port of its own (so another
// origin than the service's), serving the browser example as it is in the
// source tree.
class ExampleSite {
 public:
  ExampleSite() {
    server_.set_mount_point("/", kWebExample);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: a connection waits until the thread
    // takes it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ExampleSite() {
    server_.stop();
    thread_.join();
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One register behind the service, which lets the example site's origin
// call it; a browser.
class BrowserRig {
 public:
  explicit BrowserRig(const std::string& chromium)
      : emu_(dir_),
        service_(dir_, ServiceSection({"AllowedOrigins=" + site_.Origin()}) +
                           RegisterSection("till1", emu_.Device())),
        browser_(dir_, chromium) {}

  HeadlessBrowser& Browser() { return browser_; }
  Emulator& Emu() { return emu_; }
  const ServiceProcess& Service() const { return service_; }
  const ExampleSite& Site() const { return site_; }
  std::string ServiceUrl() const {
    return "http://127.0.0.1:" + std::to_string(service_.Port());
  }

 private:
  TempDir dir_;
  ExampleSite site_;
  Emulator emu_;
  ServiceProcess service_;
  HeadlessBrowser browser_;
};

const char* const kNoChromium = "chromium is not installed; scripts/setup.sh installs it";

// The service's own page lists the register and prints a test receipt with
// its button.
TEST(BrowserTest, StatusPageShowsTheRegisterAndPrintsATestReceipt) {
  if (ChromiumProgram().empty()) GTEST_SKIP() << kNoChromium;
  BrowserRig rig(ChromiumProgram());
  ASSERT_TRUE(rig.Service().Running()) << rig.Service().Err();
  HeadlessBrowser& browser = rig.Browser();
  ASSERT_TRUE(browser.Ready()) << browser.Log();

  browser.Open(rig.ServiceUrl() + "/");
  ASSERT_TRUE(browser.WaitUntil("document.querySelector('#registers h2') !== null", 30));
  EXPECT_NE(browser.Eval("document.querySelector('#registers h2').textContent")
                .get<std::string>()
                .find("till1"),
            std::string::npos);
  const std::string before = rig.Emu().Journal();

  browser.Eval("document.querySelector('#registers button').click()");
  ASSERT_TRUE(
      browser.WaitUntil("document.getElementById('message').textContent.startsWith('Test "
                        "receipt on till1:')",
                        90));
  const std::string message =
      browser.Eval("document.getElementById('message').textContent").get<std::string>();
  EXPECT_NE(message.find("HTTP 200"), std::string::npos) << message;
  EXPECT_NE(message.find("\"exit\":0"), std::string::npos) << message;
  rig.Emu().Settle();
  EXPECT_EQ(CountOf(rig.Emu().Journal(), "TEST") - CountOf(before, "TEST"), 1u)
      << rig.Emu().Journal();
}

// The web example, loaded from the origin the service allows, sells the
// cart: one receipt with both items, its number on the page, the open sale
// settled in the browser's storage. When the answer is lost on its way back
// after the register printed, the example sends the sale again under the
// same key and shows the one outcome; the register still printed it once.
TEST(BrowserTest, WebExampleFromAnAllowedOriginPrintsTheSaleOnce) {
  if (ChromiumProgram().empty()) GTEST_SKIP() << kNoChromium;
  const struct {
    const char* name;
    size_t answersLost;
    bool repeated;  // the outcome the page shows is that of a resend
  } cases[] = {{"answered", 0, false}, {"the first answer lost", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserRig rig(ChromiumProgram());
    ASSERT_TRUE(rig.Service().Running()) << rig.Service().Err();
    HeadlessBrowser& browser = rig.Browser();
    ASSERT_TRUE(browser.Ready()) << browser.Log();

    browser.Open(rig.Site().Origin() + "/index.html");
    std::vector<std::string> keys;
    browser.InterceptAnswers("*/documents*", [&](const nlohmann::json& request) {
      if (request.value("method", "") != "POST") return true;
      keys.push_back(request["headers"].value("Idempotency-Key", ""));
      return keys.size() > c.answersLost;
    });
    browser.Eval("document.getElementById('service').value = " +
                 nlohmann::json(rig.ServiceUrl()).dump());
    browser.Eval("document.getElementById('pay').click()");
    ASSERT_TRUE(browser.WaitUntil(
        "['done', 'failed', "
        "'action'].includes(document.getElementById('state').dataset.state)",
        90));
    EXPECT_EQ(browser.Eval("document.getElementById('state').dataset.state"), "done")
        << browser.Eval("document.getElementById('message').textContent");

    // Every POST of the sale under its one key, the one the page shows.
    ASSERT_EQ(keys.size(), c.answersLost + 1);
    for (const std::string& key : keys) EXPECT_EQ(key, keys[0]);
    EXPECT_EQ(browser.Eval("document.getElementById('key').textContent"), keys[0]);
    const nlohmann::json outcome = nlohmann::json::parse(
        browser.Eval("document.getElementById('outcome').textContent")
            .get<std::string>());
    EXPECT_EQ(outcome["exit"], 0) << outcome.dump();
    EXPECT_EQ(outcome["repeated"], c.repeated) << outcome.dump();
    EXPECT_EQ(browser.Eval("document.getElementById('receipt').textContent"),
              std::to_string(outcome.value("receiptNo", -1)));
    EXPECT_EQ(browser.Eval("localStorage.getItem('zkr-open-sale')"), nullptr);

    rig.Emu().Settle();
    const std::string journal = rig.Emu().Journal();
    EXPECT_EQ(CountOf(journal, "Bread"), 1u) << journal;
    EXPECT_EQ(CountOf(journal, "Milk"), 1u) << journal;
    EXPECT_EQ(CountOf(rig.Emu().Commands(), "EXEC B3 "), 2u) << rig.Emu().Commands();
  }
}

// A page of an origin the service does not list can neither read the
// service's answers nor print: the browser withholds the answer, and the
// service refuses the document before anything reaches the register.
TEST(BrowserTest, PageOfAForeignOriginCanNeitherReadNorPrint) {
  if (ChromiumProgram().empty()) GTEST_SKIP() << kNoChromium;
  BrowserRig rig(ChromiumProgram());
  ASSERT_TRUE(rig.Service().Running()) << rig.Service().Err();
  ExampleSite foreign;
  HeadlessBrowser& browser = rig.Browser();
  ASSERT_TRUE(browser.Ready()) << browser.Log();

  browser.Open(foreign.Origin() + "/index.html");
  const std::string service = nlohmann::json(rig.ServiceUrl()).dump();
  EXPECT_EQ(browser.Eval("fetch(" + service +
                         " + '/v1/registers').then(r => 'read ' + r.status, "
                         "e => 'blocked')"),
            "blocked");
  // A form-like POST needs no preflight: it reaches the service, which
  // refuses it for its origin.
  EXPECT_EQ(browser.Eval("fetch(" + service +
                         " + '/v1/registers/till1/documents?wait=0', {method: 'POST', "
                         "mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, "
                         "body: 'SALE: DEPTNR=1; NAME=Foreign; AMOUNT=1.00\\nTENDER\\n'})"
                         ".then(r => 'sent', e => 'blocked')"),
            "sent");
  // And the example itself, pointed at the service, gets no outcome.
  browser.Eval("document.getElementById('service').value = " + service);
  const nlohmann::json refused = browser.Eval(
      "new ZkrService(" + service +
      ", {attempts: 1, pauseMs: 10}).print('till1', saleDocument(), 'foreign-1')"
      ".then(o => 'printed', e => e.constructor.name)");
  EXPECT_EQ(refused, "ZkrUndecided");

  rig.Emu().Settle();
  EXPECT_EQ(rig.Emu().Commands().find("EXEC B3 "), std::string::npos)
      << rig.Emu().Commands();
  EXPECT_EQ(rig.Emu().Journal().find("Foreign"), std::string::npos);
  EXPECT_NE(rig.Service().Err().find("POST /v1/registers/till1/documents 403"),
            std::string::npos)
      << rig.Service().Err();
}

}  // namespace
