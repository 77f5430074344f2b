// Calls of the service's API for the tests, through cpp-httplib's client:
// one reply with its status, headers and body (parsed when it is JSON).
#pragma once

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

struct Reply {
  int status = 0;  // 0: no answer (connection refused, reset, time-out)
  std::string body;
  httplib::Headers headers;
  // The body parsed; an empty object unless the body is JSON, so that
  // value() can be asked of any reply.
  nlohmann::json json = nlohmann::json::object();

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline Reply ToReply(const httplib::Result& r) {
  Reply reply;
  if (!r) return reply;
  reply.status = r->status;
  reply.body = r->body;
  reply.headers = r->headers;
  reply.json = nlohmann::json::parse(r->body, nullptr, false);
  if (reply.json.is_discarded() || reply.json.is_null())
    reply.json = nlohmann::json::object();
  return reply;
}

// A client of the service on loopback `port` (https when `tls`, the
// certificate not verified: the tests make their own).
inline std::unique_ptr<httplib::Client> ServiceClient(int port, bool tls = false) {
  auto c = std::make_unique<httplib::Client>(
      (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port));
  c->set_read_timeout(180, 0);
  c->set_connection_timeout(10, 0);
  if (tls) c->enable_server_certificate_verification(false);
  return c;
}

inline Reply Get(httplib::Client& c, const std::string& path,
                 const httplib::Headers& h = {}) {
  return ToReply(c.Get(path.c_str(), h));
}

inline Reply PostDocument(httplib::Client& c, const std::string& path,
                          const std::string& key, const std::string& body,
                          const std::string& contentType = "application/json",
                          httplib::Headers h = {}) {
  if (!key.empty()) h.emplace("Idempotency-Key", key);
  return ToReply(c.Post(path.c_str(), h, body, contentType.c_str()));
}

// Asks for the document at `location` until it is done (or `seconds` passed).
inline Reply WaitUntilDone(httplib::Client& c, const std::string& location,
                           int seconds = 120) {
  Reply r;
  for (int i = 0; i < seconds * 10; ++i) {
    r = Get(c, location);
    if (r.status != 200 || r.json.value("state", "") == "done") return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

// How often `word` stands in `text` (an item name in the register's journal).
inline size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++n;
  return n;
}
