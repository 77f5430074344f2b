// A client of zkr_kasbd for a POS in the browser: plain JavaScript, no
// library, no build step. Copy it into the POS's own pages.
//
//   const service = new ZkrService("http://127.0.0.1:8631", {token: ""});
//   const key = ZkrService.newKey("till1");     // one key per sale, kept with it
//   const outcome = await service.print("till1", saleDocument, key);
//   switch (ZkrService.nextOf(outcome)) { ... }
//
// The rules it keeps:
// - Every sale gets its key once, before it is sent the first time, and
//   keeps it until the sale is settled. A resend always uses the same key:
//   the service and the driver make sure it never prints twice.
// - A network error or a time-out tells nothing about the receipt: the
//   request may have reached the register. print() sends the same document
//   again under the same key, and so learns the one outcome.
// - 503 and 429 say "later" (Retry-After): the same key again after the wait.
// - Any other 4xx means that the request is wrong; sending it again would
//   not help. print() throws a ZkrRefused naming the field.
// - 202 means that the document is accepted and still queued or printing:
//   print() asks at its Location until it is done.
"use strict";

class ZkrRefused extends Error {
  constructor(status, body) {
    super("HTTP " + status + ": " + (body.error || "refused") +
          (body.field ? " (" + body.field + ")" : ""));
    this.status = status;
    this.body = body;
  }
}

// The service did not answer in all the tries: the sale is undecided. Keep
// its key and send it again later (the same document, the same key).
class ZkrUndecided extends Error {}

class ZkrService {
  constructor(baseUrl, options = {}) {
    this.baseUrl = baseUrl.replace(/\/+$/, "");
    this.token = options.token || "";
    this.waitSeconds = options.waitSeconds ?? 30;  // the service waits this long
    this.timeoutMs = options.timeoutMs ?? (this.waitSeconds + 10) * 1000;
    this.attempts = options.attempts ?? 5;
    this.pauseMs = options.pauseMs ?? 1000;  // before a resend, doubled each time
    this.onProgress = options.onProgress || (() => {});
  }

  // A fresh key: the rules of request IDs (1-64 letters, digits, '.', '_',
  // '-', ':'), unique for this till without any server's help.
  static newKey(till) {
    const random = new Uint32Array(2);
    crypto.getRandomValues(random);
    return till + "-" + Date.now().toString(36) + "-" + random[0].toString(36) +
           random[1].toString(36);
  }

  // What the POS does next. The outcome's `next` says it; a service whose
  // driver does not tell it yet is read by the exit code.
  static nextOf(outcome) {
    if (outcome.next) return outcome.next;
    if (outcome.exit === 0) return "none";
    if (outcome.exit === 1) return "fix-input";
    if (outcome.exit === 2) return "retry";
    return "check-register";
  }

  headers(extra) {
    const h = Object.assign({}, extra);
    if (this.token) h["Authorization"] = "Bearer " + this.token;
    return h;
  }

  // fetch() that gives up after timeoutMs; a time-out throws as a network
  // error does.
  async fetchInTime(url, init) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), this.timeoutMs);
    try {
      return await fetch(url, Object.assign({signal: abort.signal}, init));
    } finally {
      clearTimeout(timer);
    }
  }

  static retryAfterMs(response, fallbackMs) {
    const seconds = Number(response.headers.get("Retry-After"));
    return Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : fallbackMs;
  }

  static async bodyOf(response) {
    try {
      return await response.json();
    } catch (e) {
      return {error: "HTTP " + response.status};
    }
  }

  // Prints `document` (an object: a structured document, or a string: a
  // command file) on register `registerId` under `key`, and returns the
  // outcome once it is known.
  async print(registerId, document, key) {
    const url = this.baseUrl + "/v1/registers/" + encodeURIComponent(registerId) +
                "/documents?wait=" + this.waitSeconds;
    const isText = typeof document === "string";
    const init = {
      method: "POST",
      headers: this.headers({
        "Idempotency-Key": key,
        "Content-Type": isText ? "text/plain; charset=utf-8" : "application/json",
      }),
      body: isText ? document : JSON.stringify(document),
    };
    let pause = this.pauseMs;
    for (let attempt = 1; attempt <= this.attempts; ++attempt) {
      let response;
      try {
        response = await this.fetchInTime(url, init);
      } catch (e) {
        // Lost on the way there or back: maybe printed. The same key again.
        this.onProgress("no answer (" + e.name + "), sending again under key " + key);
        await ZkrService.sleep(pause);
        pause *= 2;
        continue;
      }
      if (response.status === 200) return await response.json();
      if (response.status === 202) {
        const where = response.headers.get("Location");
        const outcome = await this.waitForOutcome(where);
        if (outcome) return outcome;
        continue;  // no answer while asking: the POST again joins or answers it
      }
      if (response.status === 503 || response.status === 429) {
        const body = await ZkrService.bodyOf(response);
        this.onProgress("the service says later: " + body.error);
        await ZkrService.sleep(ZkrService.retryAfterMs(response, pause));
        continue;
      }
      throw new ZkrRefused(response.status, await ZkrService.bodyOf(response));
    }
    throw new ZkrUndecided("no outcome for key " + key + " after " + this.attempts +
                           " tries: send the sale again later under the same key");
  }

  // Asks at `location` until the document is done; null when the service
  // stops answering (the caller then sends the document again).
  async waitForOutcome(location) {
    const url = location.startsWith("/") ? this.baseUrl + location : location;
    for (let failures = 0; failures < 3;) {
      let response;
      try {
        response = await this.fetchInTime(url, {headers: this.headers({})});
      } catch (e) {
        ++failures;
        await ZkrService.sleep(this.pauseMs);
        continue;
      }
      if (response.status !== 200)
        throw new ZkrRefused(response.status, await ZkrService.bodyOf(response));
      const view = await response.json();
      if (view.state === "done") return view.outcome;
      this.onProgress("the document is " + view.state);
      await ZkrService.sleep(500);
    }
    return null;
  }

  static sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }
}
