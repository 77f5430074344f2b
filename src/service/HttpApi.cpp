/*
 * Turns HTTP requests into calls on the registers and answers in JSON, over TLS when a certificate
 * is configured and plain HTTP otherwise. The constructor builds the server and its routes, Bind
 * starts the registers and takes the port, and Serve then blocks until Stop. Connections go
 * through a bounded pool with one extra thread that only refuses. Admit holds the checks on rate,
 * Host, origin and token; the POST handlers call it themselves. A posted document is validated,
 * submitted under its idempotency key and waited for, so the client gets its outcome or a 202
 * saying where to ask.
 */
#include "service/HttpApi.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/Common.h"
#include "run/RequestRules.h"
#include "service/JsonDocument.h"

namespace zkr::service {

namespace {

constexpr int defaultWaitSeconds = 30;
// WaitParam lets at most three digits through, so a limit above 999 would also need that length
// check changed.
constexpr int maxWaitSeconds = 300;
constexpr int statusWaitSeconds = 15;
// In seconds; sent as Retry-After both for a full queue and for a document that could not be
// recorded.
constexpr int queueFullRetryAfter = 5;
constexpr size_t maxHeaderCount = 64;
// A worker stays with one connection until that closes, so the timeouts and the keep-alive limits
// below also decide how soon an idle client gives its worker back to the waiting connections.
constexpr time_t readTimeoutSeconds = 5;
constexpr time_t writeTimeoutSeconds = 5;
constexpr size_t keepAliveMaxCount = 100;
constexpr time_t keepAliveTimeoutSeconds = 5;

// Set in the thread that serves connections beyond the limit: every request
// on them is answered 503 at once.
thread_local bool overflowConnection = false;

// The connections' threads: `workers` serve at once, as many again wait for
// one of them; any further connection goes to one thread of its own that
// only refuses, so that a crowd cannot pile up behind the pool.
class BoundedPool : public httplib::TaskQueue {
 public:
  // Starts `workers` threads on jobs_ and one more on overflow_, so the pool has one thread more
  // than the connections it really serves.
  BoundedPool(size_t workers, size_t waiting) : waiting_(waiting) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(false); });
    threads_.emplace_back([this] { Work(true); });
  }

  // Each job is a whole connection, not a single request. With 8 workers busy and 8 jobs waiting,
  // the next connection finds jobs_ full and goes to overflow_. Both kinds of thread sleep on the
  // same condition variable, so all are woken: notify_one could wake a thread whose own queue is
  // still empty, and the job would lie there.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (jobs_.size() < waiting_ ? jobs_ : overflow_).push_back(std::move(fn));
    }
    cond_.notify_all();
  }

  // Returns once every thread has ended, which includes running the jobs still queued. It must be
  // called before the pool is destroyed, because destroying a std::thread that was not joined
  // terminates the process.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that a worker cannot test the flag, miss the change and then sleep
      // through the notification.
      shutdown_ = true;
    }
    cond_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work(bool overflow) {
    // Set once per thread, before its first job; Admit later reads it in the same thread to tell a
    // refused connection from a served one.
    overflowConnection = overflow;
    std::deque<std::function<void()>>& jobs = overflow ? overflow_ : jobs_;
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return shutdown_ || !jobs.empty(); });
        // The queue is tested rather than shutdown_, so jobs queued before the shutdown are still
        // taken and run.
        if (jobs.empty()) return;  // shut down, nothing left
        fn = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs without the lock: a connection can last long, and holding the mutex would stop the
      // other workers and enqueue.
      fn();
    }
  }

  const size_t waiting_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> overflow_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Texts from outside (a Host header, a driver's message) may hold bytes
  // that are no UTF-8: they are replaced, never a reason to fail.
  res.set_content(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
      "application/json; charset=utf-8");
}

// `field` names the parameter, header or body part at fault and is left out when empty, as in
// {"error":"missing","field":"Idempotency-Key"}.
void SendError(httplib::Response& res, int status, const std::string& message,
               const std::string& field = "") {
  nlohmann::json body = {{"error", message}};
  if (!field.empty()) body["field"] = field;
  SendJson(res, status, body);
}

// Strips blanks and tabs only. For "  a b " the first kept position is 2 and the last is 4, so 3
// characters remain: "a b". A text of blanks alone returns early, since there is no position to
// count from.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The register a path is about ("" for none), for tokens limited to some.
std::string RegisterOfPath(const std::string& path) {
  // The closing slash matters: "/v1/registers/k1/status" gives "k1", while the list at
  // "/v1/registers" does not match and gives "".
  const std::string prefix = "/v1/registers/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  const std::string rest = path.substr(prefix.size());
  return rest.substr(0, rest.find('/'));
}

// ?wait=S: 0 to maxWaitSeconds; false (400 sent) for anything else.
bool WaitParam(const httplib::Request& req, httplib::Response& res, int fallback,
               int& wait) {
  wait = fallback;
  if (!req.has_param("wait")) return true;
  const std::string text = req.get_param_value("wait");
  // The tests depend on their order: length and digits are checked first, so std::stoi sees one to
  // three digits and can neither throw nor overflow. "300" and "007" pass; "301", "-1", "0300" and
  // an empty value get 400.
  if (text.empty() || text.size() > 3 ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) > maxWaitSeconds) {
    SendError(
        res, 400,
        "must be a whole number of seconds from 0 to " + std::to_string(maxWaitSeconds),
        "wait");
    return false;
  }
  wait = std::stoi(text);
  return true;
}

std::string DocumentLocation(const std::string& id, const std::string& key) {
  return "/v1/registers/" + id + "/documents/" + key;
}

// Answers with the outcome once the run ended within the wait, else 202
// with where to ask.
void AnswerAfterWait(httplib::Response& res, Register& reg, const std::string& key,
                     unsigned long generation, int wait) {
  // Done alone is not enough, because a key sent again may still show the end of an earlier run.
  // The view's generation must have passed the one Submit gave: with 3 from Submit, a Done at 3
  // still gets 202 and a Done at 4 gets its outcome.
  const DocumentView v = reg.WaitDone(key, generation, wait);
  if (v.known && v.state == DocumentState::Done && v.generation > generation) {
    SendJson(res, 200, v.outcome);
    return;
  }
  res.set_header("Location", DocumentLocation(reg.Config().id, key));
  SendJson(res, 202, {{"state", DocumentStateName(v.state)}});
}

// The command file of a POST body by its Content-Type; false with the
// answer sent when there is none.
bool CommandFileOfBody(const httplib::Request& req, httplib::Response& res,
                       std::string& commandFile) {
  const std::string contentType = req.get_header_value("Content-Type");
  std::istringstream parts(contentType);
  std::string mediaType;
  std::getline(parts, mediaType, ';');
  mediaType = ToLower(Trim(mediaType));
  // Parameters other than charset are ignored, and a missing charset is accepted. Lower-casing
  // makes `Charset="UTF-8"` match the quoted form; any other charset is refused before the body is
  // looked at.
  for (std::string param; std::getline(parts, param, ';');) {
    param = ToLower(Trim(param));
    if (param.rfind("charset=", 0) == 0 && param != "charset=utf-8" &&
        param != "charset=\"utf-8\"") {
      SendError(res, 415, "documents are UTF-8 only", "Content-Type");
      return false;
    }
  }
  if (mediaType == "application/json") {
    DocumentError error;
    if (!BuildCommandFile(req.body, commandFile, error)) {
      SendError(res, 400, error.message, error.field.empty() ? "body" : error.field);
      return false;
    }
    return true;
  }
  if (mediaType == "text/plain") {
    // NUL is tested separately because it is a valid UTF-8 character and would pass an encoding
    // check.
    if (req.body.find('\0') != std::string::npos || !IsUtf8(req.body)) {
      SendError(res, 400, "a command file is UTF-8 text without NUL bytes", "body");
      return false;
    }
    // An empty command file must not get further: RunDriver takes an empty text to mean a run
    // without a command file, which is how a give-up runs.
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
      SendError(res, 400, "the command file is empty", "body");
      return false;
    }
    commandFile = req.body;
    return true;
  }
  SendError(res, 415,
            "send text/plain; charset=utf-8 (a command file) or application/json "
            "(a structured document)",
            "Content-Type");
  return false;
}

// Writes the Prometheus text format, one metric family after another, with a line per register in
// each.
std::string Metrics(const std::vector<std::unique_ptr<Register>>& registers) {
  std::ostringstream m;
  m << "# HELP zkr_kasbd_documents_total Documents ended, by register, exit code and "
       "error code.\n# TYPE zkr_kasbd_documents_total counter\n";
  // Read once per register and kept, so that the document counts, line faults and histogram of one
  // answer belong to the same moment. Queue length and readiness are asked for separately further
  // down and may be slightly newer.
  std::vector<RegisterCounters> counters;
  counters.reserve(registers.size());
  for (const auto& reg : registers) counters.push_back(reg->Counters());
  for (size_t i = 0; i < registers.size(); ++i)
    for (const auto& [exitAndCode, n] : counters[i].documents) {
      // The map key holds both labels, parted by its first comma: "1,104" becomes exit="1" and
      // code="104".
      const size_t comma = exitAndCode.find(',');
      m << "zkr_kasbd_documents_total{register=\"" << registers[i]->Config().id
        << "\",exit=\"" << exitAndCode.substr(0, comma) << "\",code=\""
        << exitAndCode.substr(comma + 1) << "\"} " << n << "\n";
    }
  m << "# HELP zkr_kasbd_line_faults_total Documents that ended with a fault of the line "
       "or an absent register.\n# TYPE zkr_kasbd_line_faults_total counter\n";
  for (size_t i = 0; i < registers.size(); ++i)
    m << "zkr_kasbd_line_faults_total{register=\"" << registers[i]->Config().id << "\"} "
      << counters[i].lineFaults << "\n";
  m << "# HELP zkr_kasbd_queue_length Documents waiting in the register's queue.\n"
       "# TYPE zkr_kasbd_queue_length gauge\n";
  for (const auto& reg : registers)
    m << "zkr_kasbd_queue_length{register=\"" << reg->Config().id << "\"} "
      << reg->QueueLength() << "\n";
  m << "# HELP zkr_kasbd_register_up 1 when the register answered its last status read.\n"
       "# TYPE zkr_kasbd_register_up gauge\n";
  for (const auto& reg : registers)
    m << "zkr_kasbd_register_up{register=\"" << reg->Config().id << "\"} "
      << (reg->Ready() ? 1 : 0) << "\n";
  m << "# HELP zkr_kasbd_document_seconds Time of one document's run of the driver.\n"
       "# TYPE zkr_kasbd_document_seconds histogram\n";
  for (size_t i = 0; i < registers.size(); ++i) {
    const std::string id = registers[i]->Config().id;
    // The buckets are written as they stand, with no summing here. The format wants each bucket to
    // include the smaller ones, so durationBuckets must already be cumulative.
    for (size_t b = 0; b < std::size(durationBounds); ++b)
      m << "zkr_kasbd_document_seconds_bucket{register=\"" << id << "\",le=\""
        << durationBounds[b] << "\"} " << counters[i].durationBuckets[b] << "\n";
    // The +Inf bucket covers every run whatever its length, so it has to equal the count written
    // below.
    m << "zkr_kasbd_document_seconds_bucket{register=\"" << id << "\",le=\"+Inf\"} "
      << counters[i].durationCount << "\n";
    m << "zkr_kasbd_document_seconds_sum{register=\"" << id << "\"} "
      << counters[i].durationSum << "\n";
    m << "zkr_kasbd_document_seconds_count{register=\"" << id << "\"} "
      << counters[i].durationCount << "\n";
  }
  return m.str();
}

}  // namespace

// `tokens` and `registers` are moved in, so the registers belong to this object from here on. A
// certificate that cannot be loaded does not show here; Bind finds it through is_valid. The routes
// capture `this`, so the object must stay where it is while the server lives.
HttpApi::HttpApi(const ServiceConfig& config, TokenSet tokens,
                 std::vector<std::unique_ptr<Register>> registers)
    : config_(config),
      tls_(!config.certificate.empty()),
      tokens_(std::move(tokens)),
      registers_(std::move(registers)),
      limiter_(config.requestRate) {
  if (config_.certificate.empty())
    server_ = std::make_unique<httplib::Server>();
  else
    server_ = std::make_unique<httplib::SSLServer>(config_.certificate.c_str(),
                                                   config_.privateKey.c_str());
  Routes();
}

// Stop first tells all registers to begin stopping, and only then is each one stopped in turn, so
// the later ones need not wait for the earlier ones to hear of it.
HttpApi::~HttpApi() {
  Stop();
  for (auto& reg : registers_) reg->Stop();
}

// Compares ids exactly and returns nullptr for an unknown one. The pointer stays owned by
// registers_, so callers must not delete it.
Register* HttpApi::Find(const std::string& id) {
  for (auto& reg : registers_)
    if (reg->Config().id == id) return reg.get();
  return nullptr;
}

// Returns the port really taken, which differs from the configured one when that is 0 and the
// system picks. The certificate is checked before any register starts, so a bad one leaves nothing
// running. Registers start before the port is taken, so no client can connect while they are still
// unstarted. Must be called before Serve.
int HttpApi::Bind() {
  if (!server_->is_valid())
    throw ConfigError("Certificate, PrivateKey: can't load '" + config_.certificate +
                      "' and '" + config_.privateKey + "' as a certificate and its key");
  for (auto& reg : registers_) reg->Start();
  const std::string& host = config_.listen.host;
  int port = config_.listen.port;
  if (port == 0)
    port = server_->bind_to_any_port(host);
  else if (!server_->bind_to_port(host, port))
    port = -1;
  if (port <= 0)
    throw ConfigError("Listen: can't listen on " + host + ":" +
                      std::to_string(config_.listen.port));
  return port;
}

// Blocks until Stop is called and the pool's threads have been joined, so a handler still waiting
// for a document delays the return.
bool HttpApi::Serve() { return server_->listen_after_bind(); }

void HttpApi::Stop() {
  if (server_) server_->stop();
  // Waiting requests return now, so that serving can end.
  for (auto& reg : registers_) reg->BeginStop();
}

// The checks every request passes before it is served: header lines, the
// rate, Host, origin (with the CORS headers), a preflight, the token. False
// when the request got its answer here.
bool HttpApi::Admit(const httplib::Request& req, httplib::Response& res) {
  // Decided by the thread that serves the connection, not by the request, and tested first so that
  // a refusal costs no further work.
  if (overflowConnection) {
    res.set_header("Retry-After", "1");
    SendError(res, 503, "too many connections");
    return false;
  }
  if (req.headers.size() > maxHeaderCount) {
    SendError(res, 431, "more than " + std::to_string(maxHeaderCount) + " header lines");
    return false;
  }
  // Comes before the token check, so requests with a wrong token count against the address's rate
  // as well.
  if (!limiter_.Allow(req.remote_addr)) {
    res.set_header("Retry-After", "1");
    SendError(res, 429, "too many requests from this address");
    return false;
  }
  const std::string host = req.get_header_value("Host");
  if (!HostAllowed(host, config_.allowedHosts)) {
    SendError(res, 403, "Host '" + host + "' is not this service's name", "Host");
    return false;
  }
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const bool listed = OriginAllowed(origin, config_.allowedOrigins);
    const bool same = origin == (tls_ ? "https://" : "http://") + host;
    if (!listed && !same) {
      SendError(res, 403, "origin '" + origin + "' is not allowed", "Origin");
      return false;
    }
    // Set before the token check, so that a page from a listed origin can also read a 401 or 403.
    if (listed) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
      res.set_header("Access-Control-Expose-Headers", "Location, Retry-After");
    }
  }
  // Must come before the token check: browsers send a preflight without the Authorization header,
  // so asking for a token here would block every cross-origin call that needs one.
  if (req.method == "OPTIONS") {
    res.set_header("Access-Control-Allow-Methods", "GET, POST");
    res.set_header("Access-Control-Allow-Headers",
                   "Content-Type, Idempotency-Key, Authorization");
    res.set_header("Access-Control-Max-Age", "600");
    // Browsers ask this before a page from a public site may reach a private address; it is
    // granted only when the service listens on loopback.
    if (ToLower(req.get_header_value("Access-Control-Request-Private-Network")) ==
            "true" &&
        config_.listen.loopback)
      res.set_header("Access-Control-Allow-Private-Network", "true");
    res.status = 204;
    return false;
  }
  // The status page and the liveness probe ask for no token. For the rest an unknown path is
  // refused for its token before it can be answered 404.
  if (req.path != "/" && req.path != "/healthz") {
    switch (
        tokens_.Check(req.get_header_value("Authorization"), RegisterOfPath(req.path))) {
      case TokenCheck::Ok:
        break;
      case TokenCheck::Missing:
      case TokenCheck::Wrong:
        res.set_header("WWW-Authenticate", "Bearer");
        SendError(res, 401, "no valid bearer token", "Authorization");
        return false;
      case TokenCheck::NotForRegister:
        SendError(res, 403, "the token is not for this register", "Authorization");
        return false;
    }
  }
  return true;
}

void HttpApi::Routes() {
  httplib::Server& s = *server_;
  const int connections = config_.maxConnections;
  // cpp-httplib takes the queue as a raw pointer it deletes itself.
  s.new_task_queue = [connections] {
    return new BoundedPool(size_t(connections), size_t(connections));
  };
  s.set_payload_max_length(config_.maxBodySize);
  s.set_read_timeout(readTimeoutSeconds);
  s.set_write_timeout(writeTimeoutSeconds);
  s.set_keep_alive_max_count(keepAliveMaxCount);
  s.set_keep_alive_timeout(keepAliveTimeoutSeconds);
  // A request without a body is checked before it is routed; one with a
  // body only once its handler has read the body, so that a refusal never
  // leaves unread bytes on a kept-alive connection.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const bool hasBody = (req.has_header("Content-Length") &&
                          req.get_header_value("Content-Length") != "0") ||
                         req.has_header("Transfer-Encoding");
    if (hasBody || Admit(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    return httplib::Server::HandlerResponse::Handled;
  });

  s.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
    // A handler's own error answer already has a body and is kept. Only answers that the library
    // made without one, such as for an oversized body or an unmatched path, are filled in here.
    if (!res.body.empty()) return;
    if (res.status == 413)
      SendError(
          res, 413,
          "the body is larger than " + std::to_string(config_.maxBodySize) + " bytes");
    else if (res.status == 404)
      SendError(res, 404, "no such resource");
    else
      SendError(res, res.status, "HTTP " + std::to_string(res.status));
  });

  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                             std::exception_ptr ep) {
    // Stays as it is when something other than a std::exception was thrown. The detail goes to
    // standard error only, and the client gets a fixed text.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(std::move(ep));
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::cerr << "zkr_kasbd: " << req.method << " " << req.path << ": " << what << "\n";
    SendError(res, 500, "internal error of the service");
  });

  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // The path only: no query, no header, so no token ever reaches the log.
    std::cerr << "zkr_kasbd: " << req.remote_addr << " " << req.method << " " << req.path
              << " " << res.status << "\n";
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src "
                   "'unsafe-inline'; connect-src 'self'");
    res.set_content(StatusPageHtml(), "text/html; charset=utf-8");
  });

  s.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, {{"status", "ok"}});
  });

  // Unlike /healthz, which only shows that the process answers, this gives 503 as soon as one
  // register is not ready and lists the ids of those that are not.
  s.Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json notReady = nlohmann::json::array();
    for (auto& reg : registers_)
      if (!reg->Ready()) notReady.push_back(reg->Config().id);
    SendJson(res, notReady.empty() ? 200 : 503,
             {{"ready", notReady.empty()}, {"notReady", notReady}});
  });

  s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics(registers_), "text/plain; version=0.0.4; charset=utf-8");
  });

  s.Get("/v1/registers", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& reg : registers_) {
      const RegisterConfig& c = reg->Config();
      list.push_back(
          {{"id", c.id},
           {"model", c.model.empty() ? nlohmann::json() : nlohmann::json(c.model)},
           {"device", c.device},
           {"state", reg->State()}});
    }
    SendJson(res, 200, list);
  });

  s.Get(R"(/v1/registers/([^/]+)/status)",
        [this](const httplib::Request& req, httplib::Response& res) {
          Register* reg = Find(req.matches[1]);
          if (reg == nullptr) return SendError(res, 404, "no such register");
          SendJson(res, 200, reg->Status(statusWaitSeconds));
        });

  // The patterns must match the whole path and an id cannot contain a slash, so this route does
  // not take requests for a single document or a give-up.
  s.Get(R"(/v1/registers/([^/]+)/documents)",
        [this](const httplib::Request& req, httplib::Response& res) {
          Register* reg = Find(req.matches[1]);
          if (reg == nullptr) return SendError(res, 404, "no such register");
          SendJson(res, 200, reg->Recent(20));
        });

  s.Post(R"(/v1/registers/([^/]+)/documents)", [this](const httplib::Request& req,
                                                      httplib::Response& res) {
    // Stays first, so that a caller without a valid token cannot learn from a 404 which registers
    // exist.
    if (!Admit(req, res)) return;
    Register* reg = Find(req.matches[1]);
    if (reg == nullptr) return SendError(res, 404, "no such register");
    const std::string key = req.get_header_value("Idempotency-Key");
    if (key.empty()) return SendError(res, 400, "missing", "Idempotency-Key");
    if (!RequestId_IsValid(key))
      return SendError(res, 400,
                       "1-64 letters, digits, '.', '_', '-' or ':', starting with a "
                       "letter or digit",
                       "Idempotency-Key");
    // Everything that can be refused is checked before Submit. A bad `wait` found afterwards would
    // answer 400 for a document that is already queued.
    int wait = 0;
    if (!WaitParam(req, res, defaultWaitSeconds, wait)) return;
    std::string commandFile;
    if (!CommandFileOfBody(req, res, commandFile)) return;
    unsigned long generation = 0;
    // Accepted and Joined go on alike: both wait for the run under this key. Each other status
    // returns here, so AnswerAfterWait sees only documents the register took.
    switch (reg->Submit(key, commandFile, generation)) {
      case SubmitStatus::Accepted:
      case SubmitStatus::Joined:
        break;
      case SubmitStatus::Conflict:
        return SendError(res, 409, "this key was used for another document",
                         "Idempotency-Key");
      case SubmitStatus::Damaged:
        return SendError(res, 409,
                         "this key's record is damaged: check the register, then "
                         "mend or remove the record",
                         "Idempotency-Key");
      case SubmitStatus::QueueFull:
        res.set_header("Retry-After", std::to_string(queueFullRetryAfter));
        return SendError(res, 503, "the register's queue is full");
      case SubmitStatus::NotStored:
        res.set_header("Retry-After", std::to_string(queueFullRetryAfter));
        return SendError(res, 503, "the document could not be recorded; not accepted");
    }
    AnswerAfterWait(res, *reg, key, generation, wait);
  });

  s.Get(R"(/v1/registers/([^/]+)/documents/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          Register* reg = Find(req.matches[1]);
          if (reg == nullptr) return SendError(res, 404, "no such register");
          // Looks once without waiting. The outcome sits inside "outcome" here, beside the state,
          // whereas a finished POST returns the outcome object itself.
          const DocumentView v = reg->View(req.matches[2]);
          if (!v.known) return SendError(res, 404, "no document under this key");
          nlohmann::json body = {{"state", DocumentStateName(v.state)}};
          if (v.state == DocumentState::Done) body["outcome"] = v.outcome;
          SendJson(res, 200, body);
        });

  s.Post(R"(/v1/registers/([^/]+)/documents/([^/]+)/give-up)",
         [this](const httplib::Request& req, httplib::Response& res) {
           if (!Admit(req, res)) return;
           Register* reg = Find(req.matches[1]);
           if (reg == nullptr) return SendError(res, 404, "no such register");
           int wait = 0;
           if (!WaitParam(req, res, defaultWaitSeconds, wait)) return;
           const std::string key = req.matches[2];
           // Ticket 0 is reserved for an unknown key; any other value identifies this give-up for
           // WaitGiveUp.
           const unsigned long ticket = reg->GiveUp(key);
           if (ticket == 0) return SendError(res, 404, "no document under this key");
           nlohmann::json outcome;
           if (reg->WaitGiveUp(ticket, wait, outcome)) return SendJson(res, 200, outcome);
           res.set_header("Location", DocumentLocation(reg->Config().id, key));
           // The state is read afresh after the wait and is the document's, not the give-up's;
           // Location points to the document, since a give-up has no address of its own.
           SendJson(res, 202, {{"state", DocumentStateName(reg->View(key).state)}});
         });
}

}  // namespace zkr::service
