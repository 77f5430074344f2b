#!/usr/bin/env bash
# Builds the driver and the register emulator, then prints one receipt: the
# emulator plays a ZKR 7400T on a pseudo-terminal, the driver runs a command
# file against it, and the demo shows the command file, the result file, the
# exit code and what the register printed, as text and as a picture of the
# paper (build/demo-paper/, or $DEMO_PAPER_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zkr_kasb zkr_ecr_emu >/dev/null

driver="$(pwd)/build/zkr_kasb"
work=$(mktemp -d "${TMPDIR:-/tmp}/zkr_demo_XXXXXX")
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/log"
paper="${DEMO_PAPER_DIR:-$(pwd)/build/demo-paper}"
mkdir -p "$paper"

# The emulator names its terminal on the first line of its output.
mkfifo "$work/emulator.out"
build/zkr_ecr_emu --model 7400T --journal "$work/journal.txt" --state "$work/state.json" \
  --commands "$work/commands.log" --paper "$paper" >"$work/emulator.out" &
emulator_pid=$!
exec 3<"$work/emulator.out"
read -r -t 10 device <&3

cat >"$work/zkr_kasb.ini" <<INI
[ZKR_KASB]
ComDevice=$device
ResultFileName=result.txt
CodePage=RIM
INI

cat >"$work/receipt.txt" <<'CMD'
# One receipt: items by department and by article, a discount, card and cash
COMMENT: TEXT="Thank you for shopping with us"
SALE: DEPTNR=1; NAME=Bread; PRICE=1.50; QNTY=2
SALE: DEPTNR=2; NAME="Apples 1kg"; PRICE=1.79; QNTY=1.5
SALE: PLUNR=2; QNTY=3
DISCOUNT: TYPE=ITEM; PERCENTS=10
BARCODE: DATA=4751234567890
PAYMENT: MEDIA=CARD; AMOUNT=5.00
TENDER: MEDIA=CASH; AMOUNT=20.00
CMD

echo "== Command file (receipt.txt)"
cat "$work/receipt.txt"
echo
status=0
(cd "$work" && ZKR_KASB_INI="$work/zkr_kasb.ini" ZKR_KASB_LOG_DIR="$work/log" \
  "$driver" receipt.txt) || status=$?
echo "== Exit code: $status"
echo
echo "== Result file (result.txt)"
cat "$work/result.txt"
echo
echo
echo "== What the register printed"
cat "$work/journal.txt"
echo
# The emulator draws its pictures once its answers are out; stopped, it
# finishes every picture first.
kill "$emulator_pid"
wait "$emulator_pid" 2>/dev/null || true
emulator_pid=""
# The receipt's picture is the newest one: numbers go on from run to run.
picture=$(ls "$paper" | grep -E '^[0-9]+-receipt-[0-9]+\.png$' | sort | tail -n 1)
echo "== Picture of the paper: $paper/$picture"
