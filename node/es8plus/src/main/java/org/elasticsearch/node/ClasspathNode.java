package org.elasticsearch.node;

import java.util.Collection;

import org.elasticsearch.env.Environment;
import org.elasticsearch.plugins.ClasspathPluginsService;
import org.elasticsearch.plugins.Plugin;
import org.elasticsearch.plugins.PluginsLoader;
import org.elasticsearch.plugins.PluginsService;

/**
 * A node whose plugins are the given classes on the classpath. Since 8.0 the node has no public
 * constructor that takes them: it is built from a {@link NodeConstruction} whose
 * {@link NodeServiceProvider} makes the plugin service, both package-private, hence this class in
 * the engine's package.
 */
public final class ClasspathNode extends Node {

  public ClasspathNode(Environment environment, Collection<Class<? extends Plugin>> plugins) {
    super(NodeConstruction.prepareConstruction(environment, ClasspathPluginsService.emptyLoader(),
        new NodeServiceProvider() {
          @Override
          PluginsService newPluginService(Environment settled, PluginsLoader loader) {
            return new ClasspathPluginsService(settled, plugins);
          }
        }, true));
  }
}
