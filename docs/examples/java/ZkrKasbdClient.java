import java.io.IOException;
import java.net.URI;
import java.net.URLEncoder;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.time.Duration;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Prints through zkr_kasbd, the registers on the network, from a POS in Java:
 * the JDK only (Java 11 or later). Copy this file into the POS.
 *
 * <pre>
 *   ZkrKasbdClient service = new ZkrKasbdClient("http://127.0.0.1:8631", "");
 *   String key = ZkrKasbdClient.newKey("till1");   // one key per sale, stored with it
 *   ZkrKasbdClient.Outcome o = service.print("till1", json, true, key);
 *   if (o.next.equals("none")) store(o.receiptNo);
 * </pre>
 *
 * The rules are those of the Python client (examples/python/zkr_kasbd_client.py)
 * and of the browser example: a sale keeps its key until its outcome settles
 * it; a network error or a time-out sends the same document again under the
 * same key; 503 and 429 wait for Retry-After; any other 4xx throws Refused;
 * 202 asks at the Location until the document is done; no answer in all the
 * tries throws Undecided (keep the key, send the same sale again later).
 *
 * The outcome is read with a few regular expressions, to need no JSON
 * library; a POS with one reads the body with it instead.
 *
 * Command-line form: java ZkrKasbdClient.java [--token T] [--timeout S]
 * [--wait S] [--attempts N] URL REGISTER KEY FILE (a .json file is a
 * structured document).
 */
public final class ZkrKasbdClient {
  /** The service refused the request; sending it again unchanged would not help. */
  public static final class Refused extends Exception {
    private static final long serialVersionUID = 1L;
    public final int status;
    public final String body;

    Refused(int status, String body) {
      super("HTTP " + status + ": " + body.trim());
      this.status = status;
      this.body = body;
    }
  }

  /** No try got an answer: the sale may have printed. Keep its key. */
  public static final class Undecided extends Exception {
    private static final long serialVersionUID = 1L;

    Undecided(String message) {
      super(message);
    }
  }

  /** What the driver's run decided, as the service tells it. */
  public static final class Outcome {
    public final int exit;
    public final String message;
    public final String next;
    public final Long receiptNo;
    public final boolean repeated;
    public final String json;

    Outcome(String json) {
      this.json = json;
      Long exitCode = number(json, "exit");
      this.exit = exitCode == null ? -1 : exitCode.intValue();
      this.message = text(json, "message");
      this.receiptNo = number(json, "receiptNo");
      this.repeated = Pattern.compile("\"repeated\"\\s*:\\s*true").matcher(json).find();
      String said = text(json, "next");
      this.next = !said.isEmpty() ? said : nextOfExit(exit);
    }

    /** A service whose driver does not tell `next` yet is read by the exit code. */
    static String nextOfExit(int exit) {
      switch (exit) {
        case 0: return "none";
        case 1: return "fix-input";
        case 2: return "retry";
        default: return "check-register";
      }
    }
  }

  private final String baseUrl;
  private final String token;
  private final int waitSeconds;
  private final Duration timeout;
  private final int attempts;
  private final long pauseMs;
  // No proxy: the service is on the till's own network.
  private final HttpClient http =
      HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(10)).build();

  public ZkrKasbdClient(String baseUrl, String token) {
    this(baseUrl, token, 30, Duration.ofSeconds(40), 5, 1000);
  }

  public ZkrKasbdClient(String baseUrl, String token, int waitSeconds, Duration timeout,
                        int attempts, long pauseMs) {
    this.baseUrl = baseUrl.replaceAll("/+$", "");
    this.token = token;
    this.waitSeconds = waitSeconds;
    this.timeout = timeout;
    this.attempts = attempts;
    this.pauseMs = pauseMs;
  }

  private static final SecureRandom RANDOM = new SecureRandom();

  /** A fresh key by the rules of request IDs, unique for this till. */
  public static String newKey(String till) {
    return till + "-" + Long.toHexString(System.currentTimeMillis()) + "-"
        + Long.toHexString(RANDOM.nextLong() & Long.MAX_VALUE);
  }

  private HttpRequest.Builder request(String url) {
    HttpRequest.Builder b = HttpRequest.newBuilder(URI.create(url)).timeout(timeout);
    if (!token.isEmpty()) b.header("Authorization", "Bearer " + token);
    return b;
  }

  /**
   * Prints `document` on `register` under `key`: a structured document when
   * `isJson`, else a command file. Returns the outcome once it is known.
   */
  public Outcome print(String register, String document, boolean isJson, String key)
      throws Refused, Undecided, InterruptedException {
    String url = baseUrl + "/v1/registers/" + URLEncoder.encode(register, StandardCharsets.UTF_8)
        + "/documents?wait=" + waitSeconds;
    HttpRequest post = request(url)
        .header("Idempotency-Key", key)
        .header("Content-Type", isJson ? "application/json" : "text/plain; charset=utf-8")
        .POST(HttpRequest.BodyPublishers.ofString(document, StandardCharsets.UTF_8))
        .build();
    long pause = pauseMs;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      HttpResponse<String> response;
      try {
        response = http.send(post, HttpResponse.BodyHandlers.ofString(StandardCharsets.UTF_8));
      } catch (IOException e) {
        // Lost on the way there or back (a time-out too): maybe printed.
        Thread.sleep(pause);
        pause *= 2;
        continue;
      }
      int status = response.statusCode();
      if (status == 200) return new Outcome(response.body());
      if (status == 202) {
        String location = response.headers().firstValue("Location").orElse("");
        Outcome done = waitForOutcome(location);
        if (done != null) return done;
        continue;  // no answer while asking: the POST joins or answers it
      }
      if (status == 503 || status == 429) {
        Thread.sleep(retryAfterMs(response, pause));
        continue;
      }
      throw new Refused(status, response.body());
    }
    throw new Undecided("no outcome for key " + key + " after " + attempts
        + " tries: send the same document again later under this key");
  }

  private Outcome waitForOutcome(String location) throws Refused, InterruptedException {
    String url = location.startsWith("/") ? baseUrl + location : location;
    for (int failures = 0; failures < 3;) {
      HttpResponse<String> response;
      try {
        response = http.send(request(url).GET().build(),
                             HttpResponse.BodyHandlers.ofString(StandardCharsets.UTF_8));
      } catch (IOException e) {
        ++failures;
        Thread.sleep(pauseMs);
        continue;
      }
      if (response.statusCode() != 200) throw new Refused(response.statusCode(), response.body());
      String view = response.body();
      if ("done".equals(text(view, "state"))) {
        int at = view.indexOf("\"outcome\"");
        return new Outcome(at < 0 ? "{}" : view.substring(at));
      }
      Thread.sleep(500);
    }
    return null;
  }

  private static long retryAfterMs(HttpResponse<String> response, long fallback) {
    try {
      long seconds = Long.parseLong(response.headers().firstValue("Retry-After").orElse(""));
      return seconds > 0 ? seconds * 1000 : fallback;
    } catch (NumberFormatException e) {
      return fallback;
    }
  }

  // The first string or number field `name` of a JSON text; the service
  // writes the outcome's fields once each, with no nested object of the
  // same names.
  static String text(String json, String name) {
    Matcher m = Pattern.compile("\"" + name + "\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"").matcher(json);
    if (!m.find()) return "";
    return m.group(1).replace("\\\"", "\"").replace("\\\\", "\\");
  }

  static Long number(String json, String name) {
    Matcher m = Pattern.compile("\"" + name + "\"\\s*:\\s*(-?[0-9]+)").matcher(json);
    return m.find() ? Long.valueOf(m.group(1)) : null;
  }

  public static void main(String[] args) throws Exception {
    String token = "";
    double timeoutSeconds = -1;
    int wait = 30;
    int attempts = 5;
    int i = 0;
    for (; i < args.length && args[i].startsWith("--"); i += 2) {
      if (i + 1 >= args.length) break;
      if (args[i].equals("--token")) token = args[i + 1];
      else if (args[i].equals("--timeout")) timeoutSeconds = Double.parseDouble(args[i + 1]);
      else if (args[i].equals("--wait")) wait = Integer.parseInt(args[i + 1]);
      else if (args[i].equals("--attempts")) attempts = Integer.parseInt(args[i + 1]);
      else break;
    }
    if (args.length - i != 4) {
      System.err.println("usage: ZkrKasbdClient [--token T] [--timeout S] [--wait S]"
          + " [--attempts N] URL REGISTER KEY FILE");
      System.exit(2);
    }
    String file = args[i + 3];
    String document = Files.readString(Path.of(file), StandardCharsets.UTF_8);
    Duration timeout = timeoutSeconds > 0 ? Duration.ofMillis((long) (timeoutSeconds * 1000))
                                          : Duration.ofSeconds(wait + 10);
    ZkrKasbdClient service = new ZkrKasbdClient(args[i], token, wait, timeout, attempts, 1000);
    try {
      Outcome o = service.print(args[i + 1], document, file.endsWith(".json"), args[i + 2]);
      System.out.println("exit=" + o.exit);
      System.out.println("next=" + o.next);
      System.out.println("message=" + o.message);
      System.out.println("receiptNo=" + (o.receiptNo == null ? "" : o.receiptNo));
      System.out.println("repeated=" + (o.repeated ? 1 : 0));
    } catch (Refused e) {
      System.out.println("refused=" + e.status);
      System.out.println("error=" + e.getMessage());
      System.exit(3);
    } catch (Undecided e) {
      System.out.println("undecided=" + e.getMessage());
      System.exit(4);
    }
  }
}
