#!/usr/bin/env python3
"""Calls the zkr_kasb fiscal driver from a point-of-sale application.

Copy this file into the POS; it needs the standard library only (Python 3.7
or later); integration.md, beside the manual in /usr/share/doc/zkr-kasb/,
explains every step it takes. One Register per cash register, each with a
spool directory of its own that the POS user may write:

    register = Register("/var/lib/pos/zkr1", time_limit=300)
    result = register.run("SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\\n"
                          "TENDER: MEDIA=CASH; AMOUNT=2.00\\n",
                          request_id="till1:20261219:000451")
    if result.ok:
        store(result.receipt_number)
    elif result.maybe_printed:
        recover()   # exit code 101: see integration.md

Every run of the driver gives a Result, whatever its exit code. Only three
things raise: another call to this register that holds its lock longer
than the lock wait (RegisterBusy: the driver never ran, nothing was sent),
a driver that cannot be started (DriverError) and a call that runs past its
time limit (DriverTimeout). The driver is then stopped with SIGTERM, which
lets it end cleanly, and after a grace period with SIGKILL; the exception
carries the Result of the stopped run, if it wrote one: exit code 2,
nothing was printed; otherwise handle it as 101.

A receipt is the POS's only when the driver says so: exit code 0 for a file
that made it (LastReceiptNo), or a decision on a resend under the same
request ID (repeated, own_receipt). A receipt number that the status shows
higher than the last one booked may be one the cashier rang at the keyboard.
A request the driver cannot settle (160, 161) is given up with one call,
give_up(request_id), once the register was checked; it returns a Result
like every other call.

The configuration must name the result file (ResultFileName, result.txt
unless given otherwise here) in the new layout (OldResultFileFormat 0).

The Java class ZkrKasb (examples/java/ZkrKasb.java) has the same shape: the
same parameters, the same Result, the same refusal of text the encoding
cannot hold, and the same command-line form.
"""

import argparse
import dataclasses
import fcntl
import os
import subprocess
import sys
import time
from typing import Dict, Optional

DRIVER = "/usr/bin/zkr_kasb"
LOCK_NAME = "zkr_kasb.lock"
RECEIPT_NOT_FINISHED = "Receipt not finished"


class DriverError(Exception):
    """The driver could not be started, or the call did not end in time."""


class RegisterBusy(DriverError):
    """Another call to this register held its lock past the lock wait. The
    driver was not started: nothing of this call reached the register, and
    the same file may be sent again (under the same request ID) later."""


class DriverTimeout(DriverError):
    """The call ran past its time limit and the driver was stopped. `result`
    is what the stopped run reported, None when it had to be killed; unless
    it says exit code 2, handle it as exit code 101."""

    def __init__(self, message: str, result: "Optional[Result]" = None):
        super().__init__(message)
        self.result = result


@dataclasses.dataclass(frozen=True)
class Result:
    exit_code: int                 # of the driver; negative: ended by signal
    result_code: Optional[int]     # ResultCode; None without a result file
    message: str                   # "OK", "Receipt not finished" or the error
    receipt_number: Optional[str]  # LastReceiptNo, or CurrentReceiptNo if open
    error_code: Optional[int]      # ErrorCode of a failed run
    receipt_open: bool = False     # a receipt is left open on the register
    subtotal: Optional[str] = None  # of the open receipt
    fiscal_mode: Optional[bool] = None  # FiscalMode, where the result has it
    repeated: bool = False         # Repeated=1: the answer to an earlier call
    own_receipt: Optional[str] = None  # ReceiptNo: decided to be this request's
    next: Optional[str] = None     # Next: what to do now (none, fix-input, ...)
    unsettled_request: Optional[str] = None  # UnsettledRequest: ID in doubt

    @property
    def ok(self) -> bool:
        return self.exit_code == 0

    @property
    def maybe_printed(self) -> bool:
        """True after 101 and any other unexpected ending: look at the
        register (GET_STATUS) before sending anything again."""
        return self.exit_code not in (0, 1, 2)


class Register:
    """One cash register: its spool directory, and one call at a time."""

    def __init__(self, spool_dir: str, time_limit: float, *,
                 driver: str = DRIVER, result_name: str = "result.txt",
                 encoding: str = "cp1257", ini: Optional[str] = None,
                 grace: float = 92.0, lock_wait: Optional[float] = None):
        """time_limit: seconds a call may take (integration.md tells how
        to choose it); grace: seconds between SIGTERM and SIGKILL after it,
        the longest a stopping driver takes with the default time-outs;
        encoding: that of the configured CodePage (cp1257 for RIM, the
        default); ini: a configuration file of the POS's own (ZKR_KASB_INI);
        lock_wait: how long to wait for another call to this register
        (time_limit unless given); past it the call raises RegisterBusy."""
        self.spool_dir = os.path.abspath(spool_dir)
        self.time_limit = time_limit
        self.driver = driver
        self.result_name = result_name
        self.encoding = encoding
        self.grace = grace
        self.lock_wait = time_limit if lock_wait is None else lock_wait
        self.env = dict(os.environ)
        if ini is not None:
            self.env["ZKR_KASB_INI"] = ini

    def run(self, commands: str, name: str = "cmd.txt",
            request_id: Optional[str] = None) -> Result:
        """Writes `commands` into the spool directory as `name`, runs the
        driver on it and reads its outcome. request_id: the call's request
        ID, passed as --request-id before the command file (only when
        given), so that the same ID on a resend never prints twice. Raises
        ValueError, before anything is written, for text the encoding
        cannot hold: it is never replaced by something else."""
        if os.sep in name:
            raise ValueError("a plain file name is needed: " + name)
        data = commands.encode(self.encoding, errors="strict")
        command_file = os.path.join(self.spool_dir, name)
        args = [] if request_id is None else ["--request-id", request_id]
        with self._exclusive():
            with open(command_file, "wb") as f:
                f.write(data)
            return self._driver(args + [command_file])

    def give_up(self, request_id: str) -> Result:
        """Gives the request up (zkr_kasb --give-up --request-id ID), once
        the register was checked after 160 or 161, or to free a register
        that 166 names: a receipt the request left open in fiscal mode goes
        to the cashier, and its record is settled, so that a resend under
        that ID sends nothing (error 168) and other files run again. A
        request the driver finds printed is not given up: the Result is
        then its printed one, repeated. Takes its turn and its time limit
        like run."""
        if not request_id:
            raise ValueError("a request ID is needed")
        with self._exclusive():
            return self._driver(["--give-up", "--request-id", request_id])

    def status(self) -> Result:
        """The register's state: after 101, and when the POS starts."""
        return self.run("GET_STATUS\n", "status.txt")

    def _exclusive(self):
        return _Lock(os.path.join(self.spool_dir, LOCK_NAME), self.lock_wait)

    def _driver(self, args) -> Result:
        """Runs the driver with `args` in the spool directory (the lock
        held) and reads its outcome."""
        result_file = os.path.join(self.spool_dir, self.result_name)
        # A run that writes no result file must not leave an older one to
        # be read as its own.
        _remove(result_file)
        exit_code, out, err, late = self._call(args)
        result = _outcome(exit_code, _read(result_file, self.encoding),
                          out.decode(self.encoding, "replace"),
                          err.decode(self.encoding, "replace"))
        if late:
            killed = exit_code == -9
            raise DriverTimeout(
                "the driver ran past %g s and was stopped%s; unless the "
                "result says exit code 2, check the register before "
                "sending anything again"
                % (self.time_limit, " with SIGKILL" if killed else ""),
                None if killed else result)
        return result

    def _call(self, driver_args):
        args = [self.driver] + driver_args
        try:
            proc = subprocess.Popen(
                args, cwd=self.spool_dir, env=self.env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
        except OSError as e:
            raise DriverError("cannot start %s: %s" % (self.driver, e)) from e
        try:
            out, err = proc.communicate(timeout=self.time_limit)
            return proc.returncode, out, err, False
        except subprocess.TimeoutExpired:
            pass
        proc.terminate()
        try:
            out, err = proc.communicate(timeout=self.grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        return proc.returncode, out, err, True


class _Lock:
    """An exclusive flock on the register's lock file, held around a call,
    so that calls from several processes take turns. The file is made
    readable and writable for its group whatever the umask, so that POS
    users who share the spool directory's group all take the same turns;
    flock needs no more than to open it for reading."""

    def __init__(self, path: str, wait: float):
        self.path = path
        self.wait = wait
        self.fd = -1

    def __enter__(self):
        try:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_CREAT | os.O_EXCL
                              | os.O_CLOEXEC, 0o660)
            os.fchmod(self.fd, 0o660)
        except FileExistsError:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        deadline = time.monotonic() + self.wait
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    os.close(self.fd)
                    raise RegisterBusy(
                        "another call to this register did not end within %g s;"
                        " the driver was not started, nothing was sent"
                        % self.wait) from None
                time.sleep(0.05)

    def __exit__(self, *exc):
        os.close(self.fd)  # releases the lock


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _read(path: str, encoding: str) -> Optional[Dict[str, str]]:
    """The Key=Value lines of the result file; None when there is none."""
    try:
        with open(path, encoding=encoding, errors="replace", newline="") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return None
    if not lines or lines[0] != "[ZKR_KASB]":
        return None
    return dict(line.split("=", 1) for line in lines[1:] if "=" in line)


def _number(text: Optional[str]) -> Optional[int]:
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def _outcome(exit_code: int, fields: Optional[Dict[str, str]],
             out: str, err: str) -> Result:
    if fields is None:
        # No result file: the run stopped before its command file (command
        # line, configuration, a second instance). The driver says why.
        said = [line for line in (err + "\n" + out).splitlines()
                if line.strip()]
        if said:
            message = said[-1].strip()
        elif exit_code < 0:
            message = "the driver was ended by signal %d" % -exit_code
        else:
            message = "no result file (exit code %d)" % exit_code
        return Result(exit_code, None, message, None, None)
    open_receipt = "CurrentReceiptNo" in fields
    fiscal_mode = fields.get("FiscalMode")
    return Result(
        exit_code=exit_code,
        result_code=_number(fields.get("ResultCode")),
        message=fields.get("Message", ""),
        receipt_number=fields.get("CurrentReceiptNo" if open_receipt
                                  else "LastReceiptNo"),
        error_code=_number(fields.get("ErrorCode")),
        receipt_open=open_receipt,
        subtotal=fields.get("Subtotal"),
        fiscal_mode=None if fiscal_mode is None else fiscal_mode == "1",
        repeated=fields.get("Repeated") == "1",
        own_receipt=fields.get("ReceiptNo"),
        next=fields.get("Next"),
        unsettled_request=fields.get("UnsettledRequest"))


def main() -> int:
    """zkr_kasb.py SPOOL_DIR COMMAND_FILE TIME_LIMIT [DRIVER] [--grace S]
    [--encoding E] [--ini FILE] [--request-id ID] [--lock-wait S]
    [--give-up]: runs the commands of COMMAND_FILE (any path, UTF-8 text)
    through the spool directory, written in the encoding E of the
    configured CodePage, and prints the result, one field a line; 3 when
    the call raised. With --give-up it gives up the request --request-id
    names instead, and COMMAND_FILE is not read (give "-")."""
    parser = argparse.ArgumentParser(description=main.__doc__)
    parser.add_argument("spool_dir")
    parser.add_argument("commands")
    parser.add_argument("time_limit", type=float)
    parser.add_argument("driver", nargs="?", default=DRIVER)
    parser.add_argument("--grace", type=float, default=92.0)
    parser.add_argument("--encoding", default="cp1257")
    parser.add_argument("--ini")
    parser.add_argument("--request-id")
    parser.add_argument("--lock-wait", type=float)
    parser.add_argument("--give-up", action="store_true")
    args = parser.parse_args()
    register = Register(args.spool_dir, args.time_limit, driver=args.driver,
                        grace=args.grace, encoding=args.encoding, ini=args.ini,
                        lock_wait=args.lock_wait)
    try:
        if args.give_up:
            result = register.give_up(args.request_id)
        else:
            with open(args.commands, encoding="utf-8", newline="") as f:
                commands = f.read()
            result = register.run(commands, request_id=args.request_id)
    except ValueError as e:
        print("raised=%s: %s" % (type(e).__name__, e))
        return 3
    except DriverError as e:
        print("raised=%s: %s" % (type(e).__name__, e))
        stopped = getattr(e, "result", None)
        if stopped is not None:
            _print(stopped, "stopped_")
        return 3
    _print(result)
    return 0


def _print(result: Result, prefix: str = "") -> None:
    for field in dataclasses.fields(result):
        value = getattr(result, field.name)
        print("%s%s=%s" % (prefix, field.name, "" if value is None else value))


if __name__ == "__main__":
    sys.exit(main())
