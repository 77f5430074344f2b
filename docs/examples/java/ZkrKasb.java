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
// Every run of the driver gives a Result, whatever its exit code. Only two
// things throw: a driver that cannot be started (DriverException) and a call
// that runs past its time limit (DriverTimeoutException). The driver is then
// stopped with SIGTERM, which lets it end cleanly, and after a grace period
// with SIGKILL; the exception carries the Result of the stopped run, if it
// wrote one: exit code 2, nothing was printed; otherwise handle it as 101.
//
// The lock that keeps calls to one register apart is a POSIX record lock
// (FileChannel.lock), which flock(2) does not see: let only this class call
// a given register, or lock the same way in every caller.
//
// Run as a program: java ZkrKasb.java SPOOL_DIR COMMAND_FILE TIME_LIMIT_S [DRIVER]

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.Charset;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.time.Duration;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.TimeUnit;

public final class ZkrKasb {
  public static class DriverException extends IOException {
    private static final long serialVersionUID = 1L;

    public DriverException(String message, Throwable cause) { super(message, cause); }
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
    public final int exitCode;            // of the driver
    public final Integer resultCode;      // ResultCode, null without a result file
    public final String message;          // "OK", "Receipt not finished" or the error
    public final String receiptNumber;    // LastReceiptNo, or CurrentReceiptNo when open
    public final Integer errorCode;       // ErrorCode of a failed run
    public final boolean receiptOpen;     // a receipt is left open on the register
    public final String subtotal;         // of the open receipt

    Result(int exitCode, Map<String, String> f, String message) {
      this.exitCode = exitCode;
      this.resultCode = number(f.get("ResultCode"));
      this.message = f.getOrDefault("Message", message);
      this.receiptOpen = f.containsKey("CurrentReceiptNo");
      this.receiptNumber = f.get(receiptOpen ? "CurrentReceiptNo" : "LastReceiptNo");
      this.errorCode = number(f.get("ErrorCode"));
      this.subtotal = f.get("Subtotal");
    }

    public boolean ok() { return exitCode == 0; }

    // True after 101 and any other unexpected ending: look at the register
    // (status()) before sending anything again.
    public boolean maybePrinted() { return exitCode != 0 && exitCode != 1 && exitCode != 2; }
  }

  private final Path spoolDir;
  private final Duration timeLimit;
  // Between SIGTERM and SIGKILL: the longest a stopping driver takes with the
  // default time-outs.
  private final Duration grace = Duration.ofSeconds(92);
  private final String driver;
  private final Charset charset;  // that of CodePage: windows-1257 for RIM, the default

  public ZkrKasb(Path spoolDir, Duration timeLimit) {
    this(spoolDir, timeLimit, "/usr/bin/zkr_kasb", Charset.forName("windows-1257"));
  }

  public ZkrKasb(Path spoolDir, Duration timeLimit, String driver, Charset charset) {
    this.spoolDir = spoolDir.toAbsolutePath();
    this.timeLimit = timeLimit;
    this.driver = driver;
    this.charset = charset;
  }

  public Result status() throws DriverException { return run("GET_STATUS\n"); }

  // Writes the commands as cmd.txt, runs the driver on it by absolute path
  // and reads the result file. The configuration's ResultFileName must be
  // result.txt, in the new layout.
  @SuppressWarnings("try")  // the lock is held by being open
  public synchronized Result run(String commands) throws DriverException {
    Path commandFile = spoolDir.resolve("cmd.txt");
    Path resultFile = spoolDir.resolve("result.txt");
    try (FileChannel lockFile = FileChannel.open(spoolDir.resolve("zkr_kasb.lock"),
             StandardOpenOption.CREATE, StandardOpenOption.WRITE);
         FileLock lock = lockWithin(lockFile, timeLimit)) {
      // A run that writes no result file must not leave an older one to be
      // read as its own.
      Files.deleteIfExists(resultFile);
      Files.write(commandFile, commands.getBytes(charset));
      Process p = start(commandFile);
      boolean late = !p.waitFor(timeLimit.toMillis(), TimeUnit.MILLISECONDS);
      boolean killed = false;
      if (late) {
        p.destroy();  // SIGTERM
        killed = !p.waitFor(grace.toMillis(), TimeUnit.MILLISECONDS);
        if (killed) p.destroyForcibly().waitFor();
      }
      String said = new String(p.getInputStream().readAllBytes(), charset).trim();
      Result result = new Result(p.exitValue(), read(resultFile),
          said.isEmpty() ? "no result file (exit code " + p.exitValue() + ")"
                         : said.substring(said.lastIndexOf('\n') + 1));
      if (late)
        throw new DriverTimeoutException("the driver ran past " + timeLimit.toSeconds()
            + " s and was stopped; unless the result says exit code 2, check the register"
            + " before sending anything again", killed ? null : result);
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

  private Process start(Path commandFile) throws DriverException {
    try {
      // The driver writes at most a line; it fits any pipe, so it is read
      // after the driver has ended.
      return new ProcessBuilder(driver, commandFile.toString())
          .directory(spoolDir.toFile())
          .redirectInput(ProcessBuilder.Redirect.from(Path.of("/dev/null").toFile()))
          .redirectErrorStream(true)
          .start();
    } catch (IOException e) {
      throw new DriverException("cannot start " + driver + ": " + e.getMessage(), e);
    }
  }

  private static FileLock lockWithin(FileChannel file, Duration wait)
      throws IOException, InterruptedException {
    long deadline = System.nanoTime() + wait.toNanos();
    for (FileLock lock; ; Thread.sleep(50)) {
      if ((lock = file.tryLock()) != null) return lock;
      if (System.nanoTime() > deadline)
        throw new DriverTimeoutException("another call to this register did not end in time", null);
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
    ZkrKasb register = new ZkrKasb(Path.of(args[0]), Duration.ofSeconds(Long.parseLong(args[2])),
        args.length > 3 ? args[3] : "/usr/bin/zkr_kasb", Charset.forName("windows-1257"));
    String commands = Files.readString(Path.of(args[1]), Charset.forName("windows-1257"));
    try {
      Result r = register.run(commands);
      System.out.printf("exit_code=%d%nresult_code=%s%nmessage=%s%nreceipt_number=%s%n"
              + "error_code=%s%nreceipt_open=%s%nsubtotal=%s%n",
          r.exitCode, text(r.resultCode), r.message, text(r.receiptNumber),
          text(r.errorCode), r.receiptOpen ? "True" : "False", text(r.subtotal));
    } catch (DriverException e) {
      System.out.println("raised=" + e.getClass().getSimpleName() + ": " + e.getMessage());
      System.exit(3);
    }
  }

  private static String text(Object value) { return value == null ? "" : value.toString(); }
}
