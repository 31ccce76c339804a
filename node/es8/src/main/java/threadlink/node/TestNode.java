package threadlink.node;

import java.util.List;
import java.util.Map;

import org.elasticsearch.common.logging.LogConfigurator;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.node.ClasspathNode;
import org.elasticsearch.node.InternalSettingsPreparer;
import org.elasticsearch.transport.netty4.Netty4Plugin;

/**
 * Starts one Elasticsearch 8.19 node in this JVM, its HTTP plugin and {@link RootPlugin} from the
 * classpath (through {@link ClasspathNode}). The command line, folders and default settings are
 * {@link Launcher}'s.
 */
public final class TestNode {

  public static void main(String[] args) throws Exception {
    Launcher.run(args, "transport.port", settings -> {
      // the engine's own logging interface on log4j (its server does this at boot); log4j
      // itself is set up from log4j2.properties
      LogConfigurator.configureESLogging();
      Settings.Builder builder = Settings.builder();
      settings.forEach((name, value) -> builder.put(name, value));
      Settings built = builder.build();
      return new ClasspathNode(InternalSettingsPreparer.prepareEnvironment(built, Map.of(), null,
          () -> built.get("node.name")), List.of(Netty4Plugin.class, RootPlugin.class)).start();
    });
  }
}
