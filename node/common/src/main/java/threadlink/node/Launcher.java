package threadlink.node;

import java.io.Closeable;
import java.io.IOException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The part of the test node launchers that no engine's API enters: the command line, the node's
 * folders and settings, and the cleanup when the process ends. Each engine's {@code TestNode}
 * compiles it in and hands it the step that builds and starts the engine's node.
 *
 * <p>Command line: PORT [HOST [DIR [NAME=VALUE ...]]]. The node serves HTTP on HOST:PORT (HOST
 * 127.0.0.1 by default) with single-node discovery. Its data lives in a temporary folder that is
 * removed when the process ends, or, with a DIR that is not empty, in DIR, kept, so that a node
 * started again on DIR finds the same indices. Each NAME=VALUE is a node setting that replaces the
 * default of that name or adds to them, such as the discovery settings of a node of a cluster.
 * Prints "started" on standard output once the node answers.
 */
final class Launcher {

  /** Builds the engine's node from the given settings and starts it. */
  interface Engine {
    Closeable start(Map<String, String> settings) throws Exception;
  }

  private Launcher() {}

  /**
   * Starts the node and keeps the process alive. {@code transportPort} is the engine's name of
   * the transport port setting.
   */
  static void run(String[] args, String transportPort, Engine engine) throws Exception {
    if (args.length < 1) {
      System.err.println("usage: TestNode PORT [HOST [DIR [NAME=VALUE ...]]]");
      System.exit(2);
    }
    int port = Integer.parseInt(args[0]);
    String host = args.length > 1 ? args[1] : "127.0.0.1";
    boolean kept = args.length > 2 && !args[2].isEmpty();
    Map<String, String> extra = new LinkedHashMap<>();
    for (int i = 3; i < args.length; i++) {
      int eq = args[i].indexOf('=');
      if (eq < 1) {
        System.err.println("not a setting NAME=VALUE: " + args[i]);
        System.exit(2);
      }
      extra.put(args[i].substring(0, eq), args[i].substring(eq + 1));
    }
    Path home = kept ? Files.createDirectories(Path.of(args[2]).toAbsolutePath().resolve("home"))
        : Files.createTempDirectory("threadlink-es-");
    Map<String, String> settings = new LinkedHashMap<>();
    if (kept) settings.put("path.data", home.resolveSibling("data").toString());
    settings.put("path.home", home.toString());
    settings.put("cluster.name", "threadlink-test");
    settings.put("node.name", "threadlink-test-node");
    settings.put("discovery.type", "single-node");
    settings.put("network.host", host);
    settings.put("http.port", Integer.toString(port));
    settings.put(transportPort, "19300-19400");
    settings.put("transport.type", "netty4");
    settings.put("http.type", "netty4");
    settings.put("cluster.routing.allocation.disk.threshold_enabled", "false");
    settings.put("action.auto_create_index", "true");
    settings.putAll(extra);

    // Registered before the node is built, so that a node that fails to come up leaves no
    // temporary home behind either.
    AtomicReference<Closeable> node = new AtomicReference<>();
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      Closeable started = node.get();
      if (started != null) {
        try {
          started.close();
        } catch (IOException e) {
          // closing on the way out: nothing left to do about it
        }
      }
      if (!kept) removeTree(home);
    }));
    try {
      node.set(engine.start(settings));
    } catch (Throwable e) {
      // the engine may have started threads that would keep the process alive
      e.printStackTrace();
      System.exit(1);
    }
    System.out.println("started " + host + ":" + port);
    System.out.flush();
    Thread.currentThread().join();
  }

  private static void removeTree(Path root) {
    try {
      Files.walkFileTree(root, new SimpleFileVisitor<>() {
        @Override
        public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) throws IOException {
          Files.deleteIfExists(file);
          return FileVisitResult.CONTINUE;
        }

        @Override
        public FileVisitResult postVisitDirectory(Path dir, IOException e) throws IOException {
          Files.deleteIfExists(dir);
          return FileVisitResult.CONTINUE;
        }
      });
    } catch (IOException e) {
      System.err.println("could not remove " + root + ": " + e);
    }
  }
}
