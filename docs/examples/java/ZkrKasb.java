// Calls the zkr_kasb fiscal driver from a point-of-sale application written
// in Java (11 or later, no libraries). Copy the class into the POS; one
// instance per cash register, each with a spool directory of its own:
//
//     ZkrKasb register = new ZkrKasb(Path.of("/var/lib/pos/zkr1"), Duration.ofSeconds(300));
//     ZkrKasb.Result result = register.run("SALE: DEPTNR=1; NAME=Bread; AMOUNT=1.50\n"
//                                          + "TENDER: MEDIA=CASH; AMOUNT=2.00\n");
//     if (result.ok()) store(result.receiptNumber);
//     else if (result.maybePrinted()) recover();  // exit code 101: integration.md
//
// It has the shape of the Python wrapper (examples/python/zkr_kasb.py): the
// same parameters (spool directory, time limit, driver, result file name,
// encoding, configuration file, grace period, lock wait; per call the file
// name and a request ID), the same Result, the same command-line form.
//
// Every run of the driver gives a Result, whatever its exit code. Only three
// things throw: another call to this register that holds its lock longer
// than the lock wait (RegisterBusyException: the driver never ran, nothing
// was sent), a driver that cannot be started (DriverException) and a call
// that runs past its time limit (DriverTimeoutException). The driver is then
// stopped with SIGTERM, which lets it end cleanly, and after a grace period
// with SIGKILL; the exception carries the Result of the stopped run, if it
// wrote one: exit code 2, nothing was printed; otherwise handle it as 101.
//
// A receipt is the POS's only when the driver says so: exit code 0 for a
// file that made it (receiptNumber), or a decision on a resend under the
// same request ID (repeated, ownReceipt). A receipt number that the status
// shows higher than the last one booked may be one the cashier rang. A
// request the driver cannot settle (160, 161) is given up with one call,
// giveUp(requestId), once the register was checked; it returns a Result like
// every other call.
// Text that the encoding cannot hold is refused with an
// IllegalArgumentException before anything is written: it is never replaced
// by '?' on a fiscal receipt.
//
// The lock that keeps calls to one register apart is a POSIX record lock
// (FileChannel.lock), which flock(2) does not see: let only this class call
// a given register, or lock the same way in every caller. The lock file is
// made readable and writable for its group whatever the umask, so that POS
// users who share the spool directory's group all take the same turns.
//
// Run as a program:
//   java ZkrKasb.java SPOOL_DIR COMMAND_FILE TIME_LIMIT_S [DRIVER] [--grace S]
//       [--encoding E] [--ini FILE] [--request-id ID] [--lock-wait S] [--give-up]
// COMMAND_FILE is UTF-8 text; E is the encoding of the configured CodePage.
// With --give-up the request --request-id names is given up instead, and
// COMMAND_FILE is not read (give "-").

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

public final class ZkrKasb {
  public static final String DRIVER = "/usr/bin/zkr_kasb";
  public static final String LOCK_NAME = "zkr_kasb.lock";
  // What the driver says, kept in the spool directory during a call: a pipe
  // would be closed by Process.destroy, and with it the line of a driver
  // stopped past its time limit.
  public static final String OUTPUT_NAME = "zkr_kasb.out";

  public static class DriverException extends IOException {
    private static final long serialVersionUID = 1L;

    public DriverException(String message, Throwable cause) { super(message, cause); }
  }

  // The driver was not started: another call held the register's lock past
  // the lock wait. Nothing of this call reached the register; the same file
  // may be sent again (under the same request ID) later.
  public static final class RegisterBusyException extends DriverException {
    private static final long serialVersionUID = 1L;

    public RegisterBusyException(String message) { super(message, null); }
  }

  public static final class DriverTimeoutException extends DriverException {
    private static final long serialVersionUID = 1L;

    public final transient Result result;  // of the stopped run; null when it was killed

    public DriverTimeoutException(String message, Result result) {
      super(message, null);
      this.result = result;
    }
  }

  public static final class Result {
    public final int exitCode;            // of the driver; negative: ended by signal
    public final Integer resultCode;      // ResultCode, null without a result file
    public final String message;          // "OK", "Receipt not finished" or the error
    public final String receiptNumber;    // LastReceiptNo, or CurrentReceiptNo when open
    public final Integer errorCode;       // ErrorCode of a failed run
    public final boolean receiptOpen;     // a receipt is left open on the register
    public final String subtotal;         // of the open receipt
    public final Boolean fiscalMode;      // FiscalMode, null where the result has none
    public final boolean repeated;        // Repeated=1: the answer to an earlier call
    public final String ownReceipt;       // ReceiptNo: decided to be this request's
    public final String next;             // Next: what to do now (none, fix-input, ...)
    public final String unsettledRequest; // UnsettledRequest: the request ID in doubt

    Result(int exitCode, Map<String, String> f, String message) {
      this.exitCode = exitCode;
      this.resultCode = number(f.get("ResultCode"));
      this.message = f.getOrDefault("Message", message);
      this.receiptOpen = f.containsKey("CurrentReceiptNo");
      this.receiptNumber = f.get(receiptOpen ? "CurrentReceiptNo" : "LastReceiptNo");
      this.errorCode = number(f.get("ErrorCode"));
      this.subtotal = f.get("Subtotal");
      this.fiscalMode = f.containsKey("FiscalMode") ? "1".equals(f.get("FiscalMode")) : null;
      this.repeated = "1".equals(f.get("Repeated"));
      this.ownReceipt = f.get("ReceiptNo");
      this.next = f.get("Next");
      this.unsettledRequest = f.get("UnsettledRequest");
    }

    public boolean ok() { return exitCode == 0; }

    // True after 101 and any other unexpected ending: look at the register
    // (status()) before sending anything again.
    public boolean maybePrinted() { return exitCode != 0 && exitCode != 1 && exitCode != 2; }
  }

  private final Path spoolDir;
  private final Duration timeLimit;
  private final String driver;
  private final String resultName;
  private final Charset charset;  // that of CodePage: windows-1257 for RIM, the default
  private final Path ini;         // a configuration of the POS's own, or null
  private final Duration grace;
  private final Duration lockWait;

  public ZkrKasb(Path spoolDir, Duration timeLimit) {
    this(spoolDir, timeLimit, DRIVER, Charset.forName("windows-1257"));
  }

  public ZkrKasb(Path spoolDir, Duration timeLimit, String driver, Charset charset) {
    this(spoolDir, timeLimit, driver, "result.txt", charset, null, Duration.ofSeconds(92),
        timeLimit);
  }

  // timeLimit: how long a call may take (integration.md tells how to choose
  // it); grace: between SIGTERM and SIGKILL after it, the longest a stopping
  // driver takes with the default time-outs (92 s); charset: that of the
  // configured CodePage; ini: a configuration file of the POS's own
  // (ZKR_KASB_INI), null for the system's; lockWait: how long to wait for
  // another call to this register, past which run throws
  // RegisterBusyException.
  public ZkrKasb(Path spoolDir, Duration timeLimit, String driver, String resultName,
      Charset charset, Path ini, Duration grace, Duration lockWait) {
    this.spoolDir = spoolDir.toAbsolutePath();
    this.timeLimit = timeLimit;
    this.driver = driver;
    this.resultName = resultName;
    this.charset = charset;
    this.ini = ini;
    this.grace = grace;
    this.lockWait = lockWait;
  }

  // The register's state: after 101, and when the POS starts.
  public Result status() throws DriverException { return run("GET_STATUS\n", "status.txt", null); }

  public Result run(String commands) throws DriverException { return run(commands, "cmd.txt", null); }

  // Writes the commands into the spool directory as `name`, runs the driver
  // on it by absolute path and reads the result file. requestId, when not
  // null, goes to the driver as --request-id before the command file, so
  // that a resend under the same ID never prints twice. Throws
  // IllegalArgumentException, before anything is written, for text the
  // encoding cannot hold.
  public synchronized Result run(String commands, String name, String requestId)
      throws DriverException {
    if (name.contains("/"))
      throw new IllegalArgumentException("a plain file name is needed: " + name);
    byte[] data = encode(commands, charset);
    Path commandFile = spoolDir.resolve(name);
    List<String> args = new ArrayList<>();
    if (requestId != null) args.addAll(List.of("--request-id", requestId));
    args.add(commandFile.toString());
    return call(args, () -> Files.write(commandFile, data));
  }

  // Gives the request up (zkr_kasb --give-up --request-id ID), once the
  // register was checked after 160 or 161, or to free a register that 166
  // names: a receipt the request left open in fiscal mode goes to the
  // cashier, and its record is settled, so that a resend under that ID sends
  // nothing (error 168) and other files run again. A request the driver
  // finds printed is not given up: the Result is then its printed one,
  // repeated. Takes its turn and its time limit like run.
  public synchronized Result giveUp(String requestId) throws DriverException {
    if (requestId == null || requestId.isEmpty())
      throw new IllegalArgumentException("a request ID is needed");
    return call(List.of("--give-up", "--request-id", requestId), () -> {});
  }

  // What a call does in the spool directory, with the lock held, before
  // the driver starts.
  private interface Preparation {
    void run() throws IOException;
  }

  // Runs the driver with `args` in the spool directory, holding the lock,
  // and reads its outcome.
  @SuppressWarnings("try")  // the lock is held by being open
  private Result call(List<String> args, Preparation prepare) throws DriverException {
    Path resultFile = spoolDir.resolve(resultName);
    try (FileChannel lockFile = openLockFile(spoolDir.resolve(LOCK_NAME));
         FileLock lock = lockWithin(lockFile, lockWait)) {
      // A run that writes no result file must not leave an older one to be
      // read as its own.
      Files.deleteIfExists(resultFile);
      prepare.run();
      Path outputFile = spoolDir.resolve(OUTPUT_NAME);
      Process p = start(args, outputFile);
      boolean late = !p.waitFor(timeLimit.toMillis(), TimeUnit.MILLISECONDS);
      boolean killed = false;
      if (late) {
        p.destroy();  // SIGTERM
        killed = !p.waitFor(grace.toMillis(), TimeUnit.MILLISECONDS);
        if (killed) p.destroyForcibly().waitFor();
      }
      String said = new String(Files.readAllBytes(outputFile), charset).trim();
      Files.deleteIfExists(outputFile);
      int exitCode = exitCode(p);
      Result result = new Result(exitCode, read(resultFile),
          !said.isEmpty() ? said.substring(said.lastIndexOf('\n') + 1)
          : exitCode < 0  ? "the driver was ended by signal " + -exitCode
                          : "no result file (exit code " + exitCode + ")");
      if (late)
        throw new DriverTimeoutException("the driver ran past " + timeLimit.toSeconds()
            + " s and was stopped" + (killed ? " with SIGKILL" : "") + "; unless the result"
            + " says exit code 2, check the register before sending anything again",
            killed ? null : result);
      return result;
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new DriverException("interrupted", e);
    } catch (DriverException e) {
      throw e;
    } catch (IOException e) {
      throw new DriverException("spool directory " + spoolDir + ": " + e.getMessage(), e);
    }
  }

  // The text in `charset`, or IllegalArgumentException for a character it
  // cannot hold: String.getBytes would put '?' in its place.
  static byte[] encode(String text, Charset charset) {
    try {
      ByteBuffer bytes = charset.newEncoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT)
          .encode(CharBuffer.wrap(text));
      byte[] data = new byte[bytes.remaining()];
      bytes.get(data);
      return data;
    } catch (CharacterCodingException e) {
      throw new IllegalArgumentException(
          "the text cannot be written in " + charset.name() + ": " + e, e);
    }
  }

  private Process start(List<String> args, Path outputFile) throws DriverException {
    List<String> command = new ArrayList<>(List.of(driver));
    command.addAll(args);
    ProcessBuilder builder = new ProcessBuilder(command)
        .directory(spoolDir.toFile())
        .redirectInput(ProcessBuilder.Redirect.from(Path.of("/dev/null").toFile()))
        .redirectOutput(outputFile.toFile())
        .redirectErrorStream(true);
    if (ini != null) builder.environment().put("ZKR_KASB_INI", ini.toString());
    try {
      return builder.start();
    } catch (IOException e) {
      try {
        Files.deleteIfExists(outputFile);
      } catch (IOException ignored) {
        // the failure to start is what the caller must learn
      }
      throw new DriverException("cannot start " + driver + ": " + e.getMessage(), e);
    }
  }

  // The exit code, negative for a driver ended by a signal, as Python gives
  // it: Java reports such an ending as 128 + the signal, a code the driver
  // itself never exits with (0, 1, 2, 101).
  private static int exitCode(Process p) {
    int code = p.exitValue();
    return code > 128 ? -(code - 128) : code;
  }

  // The lock file, made by whichever caller comes first with read and write
  // for its group, whatever the umask.
  private static FileChannel openLockFile(Path path) throws IOException {
    try {
      Files.createFile(path);
      Files.setPosixFilePermissions(path, PosixFilePermissions.fromString("rw-rw----"));
    } catch (FileAlreadyExistsException e) {
      // made by an earlier call
    }
    return FileChannel.open(path, StandardOpenOption.WRITE);
  }

  private static FileLock lockWithin(FileChannel file, Duration wait)
      throws IOException, InterruptedException {
    long deadline = System.nanoTime() + wait.toNanos();
    for (FileLock lock; ; Thread.sleep(50)) {
      if ((lock = file.tryLock()) != null) return lock;
      if (System.nanoTime() > deadline)
        throw new RegisterBusyException("another call to this register did not end within "
            + wait.toSeconds() + " s; the driver was not started, nothing was sent");
    }
  }

  private Map<String, String> read(Path resultFile) throws IOException {
    Map<String, String> fields = new HashMap<>();
    try {
      String[] lines = new String(Files.readAllBytes(resultFile), charset).split("\n", -1);
      if (!lines[0].equals("[ZKR_KASB]")) return fields;
      for (String line : lines) {
        int eq = line.indexOf('=');
        if (eq > 0) fields.put(line.substring(0, eq), line.substring(eq + 1));
      }
    } catch (NoSuchFileException e) {
      // no result file: the run stopped before its command file
    }
    return fields;
  }

  private static Integer number(String text) {
    try {
      return text == null ? null : Integer.valueOf(text);
    } catch (NumberFormatException e) {
      return null;
    }
  }

  public static void main(String[] args) throws Exception {
    List<String> positional = new ArrayList<>();
    Map<String, String> options = new HashMap<>();
    boolean giveUp = false;
    for (int i = 0; i < args.length; ++i) {
      if (args[i].equals("--give-up")) giveUp = true;
      else if (args[i].startsWith("--") && i + 1 < args.length) options.put(args[i], args[++i]);
      else positional.add(args[i]);
    }
    if (positional.size() < 3 || positional.size() > 4
        || !List.of("--grace", "--encoding", "--ini", "--request-id", "--lock-wait")
               .containsAll(options.keySet())) {
      System.err.println("usage: ZkrKasb SPOOL_DIR COMMAND_FILE TIME_LIMIT_S [DRIVER]"
          + " [--grace S] [--encoding E] [--ini FILE] [--request-id ID] [--lock-wait S]"
          + " [--give-up]; got " + Arrays.toString(args));
      System.exit(2);
    }
    Duration timeLimit = seconds(positional.get(2));
    ZkrKasb register = new ZkrKasb(Path.of(positional.get(0)), timeLimit,
        positional.size() > 3 ? positional.get(3) : DRIVER, "result.txt",
        Charset.forName(options.getOrDefault("--encoding", "windows-1257")),
        options.containsKey("--ini") ? Path.of(options.get("--ini")) : null,
        seconds(options.getOrDefault("--grace", "92")),
        options.containsKey("--lock-wait") ? seconds(options.get("--lock-wait")) : timeLimit);
    try {
      if (giveUp) {
        print(register.giveUp(options.get("--request-id")), "");
      } else {
        // Strict UTF-8: a file that is not UTF-8 is refused, never guessed at.
        String commands = StandardCharsets.UTF_8.newDecoder()
            .onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT)
            .decode(ByteBuffer.wrap(Files.readAllBytes(Path.of(positional.get(1)))))
            .toString();
        print(register.run(commands, "cmd.txt", options.get("--request-id")), "");
      }
    } catch (IllegalArgumentException e) {
      System.out.println("raised=" + e.getClass().getSimpleName() + ": " + e.getMessage());
      System.exit(3);
    } catch (DriverException e) {
      System.out.println("raised=" + e.getClass().getSimpleName() + ": " + e.getMessage());
      if (e instanceof DriverTimeoutException && ((DriverTimeoutException) e).result != null)
        print(((DriverTimeoutException) e).result, "stopped_");
      System.exit(3);
    }
  }

  private static Duration seconds(String text) {
    return Duration.ofMillis((long) (Double.parseDouble(text) * 1000));
  }

  // One field a line, named and written as the Python wrapper prints them.
  private static void print(Result r, String prefix) {
    Object[][] fields = {{"exit_code", r.exitCode}, {"result_code", r.resultCode},
        {"message", r.message}, {"receipt_number", r.receiptNumber},
        {"error_code", r.errorCode}, {"receipt_open", r.receiptOpen},
        {"subtotal", r.subtotal}, {"fiscal_mode", r.fiscalMode}, {"repeated", r.repeated},
        {"own_receipt", r.ownReceipt}, {"next", r.next},
        {"unsettled_request", r.unsettledRequest}};
    for (Object[] field : fields) System.out.println(prefix + field[0] + "=" + text(field[1]));
  }

  private static String text(Object value) {
    if (value instanceof Boolean) return (Boolean) value ? "True" : "False";
    return value == null ? "" : value.toString();
  }
}
