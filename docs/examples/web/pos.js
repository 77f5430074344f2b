// The till of index.html: one sale at a time, printed through zkr_kasbd.
// The sale and its key are kept in the browser's storage from before the
// first send until the outcome settles them, so that a reload or a crash
// of the browser sends the same sale again under the same key instead of
// printing it a second time under a new one.
"use strict";

const till = "web";
const storageKey = "zkr-open-sale";
const cart = [
  {name: "Bread", department: 1, price: "1.50", quantity: "2"},
  {name: "Milk", department: 2, price: "0.89", quantity: "1"},
];

// Amounts in cents, so that the total is exact; the document carries them
// as decimal strings.
function cents(text) {
  const [whole, fraction = ""] = text.split(".");
  return Number(whole) * 100 + Number((fraction + "00").slice(0, 2));
}
function decimal(c) {
  return Math.floor(c / 100) + "." + String(c % 100).padStart(2, "0");
}
function total() {
  return cart.reduce((sum, item) => sum + cents(item.price) * Number(item.quantity), 0);
}
function saleDocument() {
  return {receipt: {items: cart.map((item) => Object.assign({}, item)),
                    payments: [{media: "CASH", amount: decimal(total())}]}};
}

function $(id) { return document.getElementById(id); }
function show(state, message) {
  $("state").dataset.state = state;
  $("state").textContent = state;
  $("message").textContent = message || "";
}
function buttons(pay, again, fresh) {
  $("pay").hidden = !pay;
  $("again").hidden = !again;
  $("new").hidden = !fresh;
}

function openSale() {
  const text = localStorage.getItem(storageKey);
  return text ? JSON.parse(text) : null;
}
function startSale() {
  const sale = {register: $("register").value, key: ZkrService.newKey(till),
                document: saleDocument()};
  localStorage.setItem(storageKey, JSON.stringify(sale));
  return sale;
}
function settle() {
  localStorage.removeItem(storageKey);
}

// What each outcome asks of the till.
const nextSteps = {
  "none": "Printed.",
  "fix-input": "The sale was refused and nothing printed: correct it; it goes out as a new sale.",
  "retry": "Nothing printed. Send it again.",
  "resend": "Send it again under the same key: the register settles it.",
  "check-register": "Check the register's paper and display, then send it again under the same key.",
  "cashier": "The cashier has to act at the register (keylock, an open receipt); then send it again.",
  "load-paper": "Load paper, then send it again under the same key.",
};

async function send(sale) {
  $("key").textContent = sale.key;
  $("outcome").textContent = "";
  buttons(false, false, false);
  show("sending", "Printing ...");
  const service = new ZkrService($("service").value, {
    token: $("token").value,
    onProgress: (text) => show("sending", text),
  });
  try {
    const outcome = await service.print(sale.register, sale.document, sale.key);
    $("outcome").textContent = JSON.stringify(outcome, null, 1);
    const next = ZkrService.nextOf(outcome);
    if (next === "none") {
      settle();
      $("receipt").textContent = outcome.receiptNo ?? "";
      show("done", nextSteps.none + (outcome.repeated ? " (it had printed already)" : ""));
      buttons(false, false, true);
    } else if (next === "fix-input") {
      // Nothing reached the register: the corrected sale is another
      // document and takes a new key.
      settle();
      show("failed", nextSteps[next] + " " + outcome.message);
      buttons(false, false, true);
    } else {
      // Still this sale: whatever is done at the register, it goes out
      // again under its key.
      show("action", (nextSteps[next] || next) + " " + outcome.message);
      buttons(false, true, false);
    }
  } catch (e) {
    if (e instanceof ZkrRefused) {
      // The request itself is wrong (a field, the token, a key used for
      // another sale): nothing is queued under this key.
      settle();
      show("failed", e.message);
      buttons(false, false, true);
    } else {
      show("action", "No answer from the service: " + e.message);
      buttons(false, true, false);
    }
  }
}

function newSale() {
  $("key").textContent = "";
  $("receipt").textContent = "";
  $("outcome").textContent = "";
  show("idle");
  buttons(true, false, false);
}

for (const item of cart) {
  const row = $("cart").insertRow();
  for (const text of [item.name, item.department, item.price, item.quantity])
    row.insertCell().textContent = text;
}
$("total").textContent = decimal(total());
$("pay").onclick = () => send(openSale() || startSale());
$("again").onclick = () => send(openSale());
$("new").onclick = newSale;

const pending = openSale();
if (pending) {
  $("key").textContent = pending.key;
  show("action", "A sale was not settled: send it again under its key.");
  buttons(false, true, false);
}
