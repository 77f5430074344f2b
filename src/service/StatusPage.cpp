// The page at "/": the registers and their state, each one's last
// documents, and a button that prints a test receipt under a fresh key. The
// page holds no data itself; its script reads the API, with the token that
// the user types when the service asks for one.
#include "service/HttpApi.h"

namespace zkr::service {

// The script's refresh() runs at load, when the token field changes and every 5000 ms. It reads
// the register list first and clears the box only once that list has been parsed, then fetches the
// documents of one register after another. A refused list request shows its HTTP status and text
// in place of the registers. A register whose documents are refused keeps its heading and button
// but gets no table, and the loop goes on with the next one. An exception, such as a lost
// connection, replaces the whole box with its text.
const std::string& StatusPageHtml() {
  // Values from the API go in through textContent, so a "<" in a message shows as a character and
  // not as markup, and IDs are encoded because they form part of a URL path. The exit code and
  // receipt number are compared with undefined, as 0 must be shown and "||" would blank it. A
  // register's state doubles as its CSS class, so the style names must match the API's words. The
  // raw string ends at the first )html" and the page text must not contain that sequence.
  static const std::string page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>zkr_kasbd</title>
<style>
body { font-family: sans-serif; margin: 2em; }
table { border-collapse: collapse; margin-bottom: 1em; }
td, th { border: 1px solid #999; padding: 0.2em 0.6em; text-align: left; }
.idle { color: green; } .busy { color: #a60; } .offline, .unsettled { color: red; }
</style>
</head>
<body>
<h1>zkr_kasbd</h1>
<p><label>Token (when the service asks for one):
<input id="token" type="password" size="40"></label></p>
<p id="message"></p>
<div id="registers"></div>
<script>
"use strict";
function headers(extra) {
  const h = Object.assign({}, extra || {});
  const token = document.getElementById("token").value;
  if (token) h["Authorization"] = "Bearer " + token;
  return h;
}
function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
}
async function testReceipt(id) {
  const key = "test-" + Date.now() + "-" + Math.floor(Math.random() * 1e6);
  const doc = {receipt: {items: [{name: "TEST", department: 1, price: "0.00", quantity: "1"}],
                         payments: [{media: "CASH", amount: "0.00"}]}};
  const msg = document.getElementById("message");
  msg.textContent = "Printing a test receipt on " + id + " (key " + key + ") ...";
  try {
    const r = await fetch("/v1/registers/" + encodeURIComponent(id) + "/documents?wait=60", {
      method: "POST",
      headers: headers({"Content-Type": "application/json", "Idempotency-Key": key}),
      body: JSON.stringify(doc)});
    msg.textContent = "Test receipt on " + id + ": HTTP " + r.status + " " + await r.text();
  } catch (e) {
    msg.textContent = "Test receipt on " + id + ": " + e;
  }
  refresh();
}
async function refresh() {
  const box = document.getElementById("registers");
  try {
    const r = await fetch("/v1/registers", {headers: headers()});
    if (!r.ok) { box.textContent = "HTTP " + r.status + ": " + await r.text(); return; }
    const registers = await r.json();
    box.textContent = "";
    for (const reg of registers) {
      const h = document.createElement("h2");
      h.textContent = reg.id + " ";
      const state = document.createElement("span");
      state.textContent = reg.state;
      state.className = reg.state;
      h.appendChild(state);
      box.appendChild(h);
      const p = document.createElement("p");
      p.textContent = (reg.model || "") + " " + reg.device + " ";
      const button = document.createElement("button");
      button.textContent = "Print a test receipt";
      button.onclick = () => testReceipt(reg.id);
      p.appendChild(button);
      box.appendChild(p);
      const d = await fetch("/v1/registers/" + encodeURIComponent(reg.id) + "/documents",
                            {headers: headers()});
      if (!d.ok) continue;
      const table = document.createElement("table");
      const head = table.insertRow();
      for (const t of ["key", "accepted", "state", "exit", "message", "receipt"]) cell(head, t);
      for (const doc of await d.json()) {
        const row = table.insertRow();
        const o = doc.outcome || {};
        cell(row, doc.key); cell(row, doc.acceptedAt); cell(row, doc.state);
        cell(row, o.exit === undefined ? "" : o.exit); cell(row, o.message || "");
        cell(row, o.receiptNo === undefined ? "" : o.receiptNo);
      }
      box.appendChild(table);
    }
  } catch (e) {
    box.textContent = String(e);
  }
}
document.getElementById("token").addEventListener("change", refresh);
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)html";
  // The string is static, built on the first call, so the returned reference stays valid for later
  // callers.
  return page;
}

}  // namespace zkr::service
