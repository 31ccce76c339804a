package threadlink.node;

import java.util.Collections;
import java.util.List;

import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.node.InternalSettingsPreparer;
import org.elasticsearch.node.Node;
import org.elasticsearch.plugins.Plugin;
import org.elasticsearch.transport.Netty4Plugin;

/**
 * Starts one Elasticsearch 7.17 node in this JVM, its HTTP plugin from the classpath. The command
 * line, folders and default settings are {@link Launcher}'s.
 */
public final class TestNode {

  /** Exposes the constructor that takes classpath plugins. */
  private static final class EmbeddedNode extends Node {
    EmbeddedNode(Settings settings, List<Class<? extends Plugin>> plugins) {
      super(InternalSettingsPreparer.prepareEnvironment(settings, Collections.emptyMap(), null,
          () -> settings.get("node.name")), plugins, true);
    }
  }

  public static void main(String[] args) throws Exception {
    Launcher.run(args, "transport.port", settings -> {
      Settings.Builder builder = Settings.builder();
      settings.forEach((name, value) -> builder.put(name, value));
      return new EmbeddedNode(builder.build(), List.of(Netty4Plugin.class)).start();
    });
  }
}
