package threadlink.node;

import java.util.Collections;
import java.util.List;

import org.opensearch.Version;
import org.opensearch.common.settings.Settings;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.plugins.Plugin;
import org.opensearch.plugins.PluginInfo;
import org.opensearch.transport.Netty4ModulePlugin;

/**
 * Starts one OpenSearch 3.8 node in this JVM, its HTTP plugin from the classpath. The command
 * line, folders and default settings are {@link Launcher}'s.
 *
 * <p>Since 3.0 the constructor takes the classpath plugins as {@link PluginInfo}s, whose class
 * name it loads, and the Netty plugin is {@code Netty4ModulePlugin}.
 */
public final class TestNode {

  /** Exposes the constructor that takes classpath plugins. */
  private static final class EmbeddedNode extends Node {
    EmbeddedNode(Settings settings, List<PluginInfo> plugins) {
      super(InternalSettingsPreparer.prepareEnvironment(settings, Collections.emptyMap(), null,
          () -> settings.get("node.name")), plugins, true);
    }
  }

  /** What the plugin service needs to know of a plugin that is on the classpath already. */
  private static PluginInfo classpathPlugin(Class<? extends Plugin> plugin) {
    return new PluginInfo(plugin.getName(), "classpath plugin", "NA", Version.CURRENT,
        Runtime.version().feature() + "", plugin.getName(), null, Collections.emptyList(), false);
  }

  public static void main(String[] args) throws Exception {
    Launcher.run(args, "transport.port", settings -> {
      Settings.Builder builder = Settings.builder();
      settings.forEach((name, value) -> builder.put(name, value));
      return new EmbeddedNode(builder.build(), List.of(classpathPlugin(Netty4ModulePlugin.class)))
          .start();
    });
  }
}
