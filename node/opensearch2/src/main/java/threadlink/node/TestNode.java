package threadlink.node;

import java.io.IOException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Collections;
import java.util.List;

import org.opensearch.common.settings.Settings;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.plugins.Plugin;
import org.opensearch.transport.Netty4Plugin;

/**
 * Starts one OpenSearch 2.19 node in this JVM: HTTP on a loopback address and the given port,
 * single-node discovery, data in a temporary folder that is removed when the process ends, or in
 * DIR, kept, so that a node started again on DIR finds the same indices.
 *
 * <p>Usage: TestNode PORT [HOST [DIR]]. Prints "started" on standard output once the node answers.
 */
public final class TestNode {

  /** Exposes the constructor that takes classpath plugins. */
  private static final class EmbeddedNode extends Node {
    EmbeddedNode(Settings settings, List<Class<? extends Plugin>> plugins) {
      super(InternalSettingsPreparer.prepareEnvironment(settings, Collections.emptyMap(), null,
          () -> "threadlink-test-node"), plugins, true);
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length < 1) {
      System.err.println("usage: TestNode PORT [HOST [DIR]]");
      System.exit(2);
    }
    int port = Integer.parseInt(args[0]);
    String host = args.length > 1 ? args[1] : "127.0.0.1";
    boolean kept = args.length > 2 && !args[2].isEmpty();
    Path home = kept ? Files.createDirectories(Path.of(args[2]).toAbsolutePath().resolve("home"))
        : Files.createTempDirectory("threadlink-es-");
    Settings.Builder builder = Settings.builder();
    if (kept) builder.put("path.data", home.resolveSibling("data").toString());
    Settings settings = builder
        .put("path.home", home.toString())
        .put("cluster.name", "threadlink-test")
        .put("node.name", "threadlink-test-node")
        .put("discovery.type", "single-node")
        .put("network.host", host)
        .put("http.port", port)
        .put("transport.port", "19300-19400")
        .put("transport.type", "netty4")
        .put("http.type", "netty4")
        .put("cluster.routing.allocation.disk.threshold_enabled", false)
        .put("action.auto_create_index", true)
        .build();
    Node node = new EmbeddedNode(settings, List.of(Netty4Plugin.class));
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        node.close();
      } catch (IOException e) {
        // closing on the way out: nothing left to do about it
      }
      if (!kept) removeTree(home);
    }));
    node.start();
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
