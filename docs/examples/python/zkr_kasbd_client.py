#!/usr/bin/env python3
"""Prints through zkr_kasbd, the registers on the network, from a POS in
Python: the standard library only (Python 3.7 or later). Copy this file
into the POS.

    service = Service("http://127.0.0.1:8631", token="")
    key = new_key("till1")             # one key per sale, stored with the sale
    outcome = service.print("till1", {"receipt": {...}}, key)
    if outcome.next == "none":
        store(outcome.receipt_no)

The rules it keeps, the same as the browser example's (examples/web/) and
the Java client's (examples/java/ZkrKasbdClient.java):

- A sale gets its key once, before it is sent the first time, and keeps it
  until the outcome settles it; every resend uses the same key, and the
  service and the driver make sure that it never prints twice.
- A network error or a time-out tells nothing about the receipt: print()
  sends the same document again under the same key and so learns the one
  outcome. When no try gets an answer it raises Undecided: keep the key
  and send the same sale again later.
- 503 and 429 mean "later" (Retry-After): the same key again after the wait.
- Any other 4xx means that the request is wrong: print() raises Refused
  with the field the service names. Nothing was queued under the key.
- 202 means accepted and still queued or printing: print() asks at the
  document's Location until it is done.

The command-line form prints one document (a .json file is a structured
document, any other a command file) and the outcome's fields:

    zkr_kasbd_client.py [--token T] [--timeout S] [--wait S] [--attempts N]
                        URL REGISTER KEY FILE
"""

import argparse
import dataclasses
import http.client
import json
import secrets
import socket
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Dict, Optional, Union


class Refused(Exception):
    """The service refused the request (a 4xx other than 429): sending it
    again unchanged would not help."""

    def __init__(self, status: int, body: Dict[str, Any]):
        field = body.get("field")
        super().__init__("HTTP %d: %s%s" % (status, body.get("error", "refused"),
                                             " (%s)" % field if field else ""))
        self.status = status
        self.body = body


class Undecided(Exception):
    """No try got an answer: the sale may or may not have printed. Keep
    its key and send the same document again later under it."""


@dataclasses.dataclass(frozen=True)
class Outcome:
    exit: int                        # the driver's exit code: 0, 1, 2, 101
    message: str
    next: str                        # what the POS does next
    receipt_no: Optional[int] = None
    error_code: Optional[int] = None
    repeated: bool = False           # printed before; nothing sent this time
    raw: Dict[str, Any] = dataclasses.field(default_factory=dict)


def next_of(outcome: Dict[str, Any]) -> str:
    """The outcome's `next`; a service whose driver does not tell it yet is
    read by the exit code."""
    if outcome.get("next"):
        return outcome["next"]
    return {0: "none", 1: "fix-input", 2: "retry"}.get(outcome.get("exit"),
                                                        "check-register")


def new_key(till: str) -> str:
    """A fresh key by the rules of request IDs, unique for this till."""
    return "%s-%x-%s" % (till, int(time.time() * 1000), secrets.token_hex(6))


class Service:
    def __init__(self, base_url: str, token: str = "", wait: int = 30,
                 timeout: Optional[float] = None, attempts: int = 5,
                 pause: float = 1.0):
        self.base_url = base_url.rstrip("/")
        self.token = token
        self.wait = wait                       # the service waits this long
        self.timeout = timeout if timeout is not None else wait + 10
        self.attempts = attempts
        self.pause = pause                     # before a resend, doubled each time
        # The service is on the till's own network: never through a proxy
        # that the environment names for the web.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def _request(self, method: str, url: str, body: Optional[bytes] = None,
                 headers: Optional[Dict[str, str]] = None):
        """(status, headers, parsed body) of one request; raises OSError
        (a network error or a time-out) when there is no answer."""
        all_headers = dict(headers or {})
        if self.token:
            all_headers["Authorization"] = "Bearer " + self.token
        request = urllib.request.Request(url, data=body, method=method,
                                         headers=all_headers)
        try:
            with self._opener.open(request, timeout=self.timeout) as response:
                return response.status, response.headers, _json(response.read())
        except urllib.error.HTTPError as error:
            return error.code, error.headers, _json(error.read())
        except (http.client.HTTPException, socket.timeout) as error:
            raise OSError(str(error)) from error

    def print(self, register: str, document: Union[Dict[str, Any], str],
              key: str) -> Outcome:
        """Prints `document` (a dict: a structured document; a str: a
        command file) on `register` under `key`; returns the outcome."""
        url = "%s/v1/registers/%s/documents?wait=%d" % (
            self.base_url, urllib.parse.quote(register, safe=""), self.wait)
        if isinstance(document, str):
            body = document.encode("utf-8")
            content_type = "text/plain; charset=utf-8"
        else:
            body = json.dumps(document).encode("utf-8")
            content_type = "application/json"
        headers = {"Idempotency-Key": key, "Content-Type": content_type}
        pause = self.pause
        for _ in range(self.attempts):
            try:
                status, answer_headers, answer = self._request("POST", url, body, headers)
            except OSError:
                # Lost on the way there or back: maybe printed. The same key again.
                time.sleep(pause)
                pause *= 2
                continue
            if status == 200:
                return _outcome(answer)
            if status == 202:
                done = self._wait_for_outcome(answer_headers.get("Location", ""))
                if done is not None:
                    return _outcome(done)
                continue  # no answer while asking: the POST joins or answers it
            if status in (429, 503):
                time.sleep(_retry_after(answer_headers, pause))
                continue
            raise Refused(status, answer)
        raise Undecided("no outcome for key %s after %d tries: send the same "
                        "document again later under this key" % (key, self.attempts))

    def _wait_for_outcome(self, location: str) -> Optional[Dict[str, Any]]:
        url = self.base_url + location if location.startswith("/") else location
        failures = 0
        while failures < 3:
            try:
                status, _, view = self._request("GET", url)
            except OSError:
                failures += 1
                time.sleep(self.pause)
                continue
            if status != 200:
                raise Refused(status, view)
            if view.get("state") == "done":
                return view.get("outcome", {})
            time.sleep(0.5)
        return None


def _json(data: bytes) -> Dict[str, Any]:
    try:
        parsed = json.loads(data.decode("utf-8"))
    except ValueError:
        return {"error": data.decode("utf-8", "replace")[:200]}
    return parsed if isinstance(parsed, dict) else {"answer": parsed}


def _retry_after(headers, fallback: float) -> float:
    try:
        seconds = float(headers.get("Retry-After", ""))
    except ValueError:
        return fallback
    return seconds if seconds > 0 else fallback


def _outcome(o: Dict[str, Any]) -> Outcome:
    return Outcome(exit=o.get("exit", -1), message=o.get("message", ""),
                   next=next_of(o), receipt_no=o.get("receiptNo"),
                   error_code=o.get("errorCode"), repeated=bool(o.get("repeated")),
                   raw=o)


def main(argv) -> int:
    parser = argparse.ArgumentParser(description="Print one document through zkr_kasbd.")
    parser.add_argument("--token", default="")
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds to wait for one answer")
    parser.add_argument("--wait", type=int, default=30,
                        help="seconds the service waits for the outcome")
    parser.add_argument("--attempts", type=int, default=5,
                        help="tries before the document is reported undecided")
    parser.add_argument("url")
    parser.add_argument("register")
    parser.add_argument("key")
    parser.add_argument("file")
    args = parser.parse_args(argv)
    with open(args.file, encoding="utf-8") as f:
        text = f.read()
    document = json.loads(text) if args.file.endswith(".json") else text
    service = Service(args.url, token=args.token, wait=args.wait, timeout=args.timeout,
                      attempts=args.attempts)
    try:
        outcome = service.print(args.register, document, args.key)
    except Refused as error:
        print("refused=%d" % error.status)
        print("error=%s" % error)
        return 3
    except Undecided as error:
        print("undecided=%s" % error)
        return 4
    print("exit=%d" % outcome.exit)
    print("next=%s" % outcome.next)
    print("message=%s" % outcome.message)
    print("receiptNo=%s" % ("" if outcome.receipt_no is None else outcome.receipt_no))
    print("repeated=%d" % outcome.repeated)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
