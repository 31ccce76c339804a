package org.elasticsearch.plugins;

import java.lang.reflect.Constructor;
import java.util.ArrayList;
import java.util.Collection;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

import org.elasticsearch.Build;
import org.elasticsearch.action.admin.cluster.node.info.PluginsAndModules;
import org.elasticsearch.env.Environment;
import org.elasticsearch.plugins.spi.SPIClassIterator;

/**
 * A plugin service that holds the given plugin classes, loaded from the classpath, instead of the
 * bundles of an installation's {@code modules/} and {@code plugins/} folders. It lives in the
 * engine's package because the record of a loaded plugin and the steps that build a plugin and
 * its extensions are package-private there; the server jar is on the classpath, not the module
 * path, so this jar may add a class to that package.
 */
public final class ClasspathPluginsService extends PluginsService {

  private final List<LoadedPlugin> loaded;

  public ClasspathPluginsService(Environment environment,
      Collection<Class<? extends Plugin>> classes) {
    super(environment.settings(), environment.configDir(), emptyLoader());
    List<LoadedPlugin> plugins = new ArrayList<>();
    for (Class<? extends Plugin> type : classes) {
      Plugin plugin = loadPlugin(type, environment.settings(), environment.configDir());
      plugins.add(new LoadedPlugin(descriptor(type), plugin, type.getClassLoader()));
    }
    loadExtensions(plugins);
    loaded = List.copyOf(plugins);
  }

  /** A loader with no bundles: the node's plugins are all this service's own. */
  public static PluginsLoader emptyLoader() {
    return new PluginsLoader(Set.of(), Set.of(), Map.of());
  }

  /** What the node reports of a plugin that came from the classpath. */
  private static PluginDescriptor descriptor(Class<? extends Plugin> type) {
    return new PluginDescriptor(type.getName(), "classpath plugin", "NA",
        Build.current().version(), Integer.toString(Runtime.version().feature()),
        type.getName(), null, List.of(), false, false, false, false);
  }

  @Override
  protected List<LoadedPlugin> plugins() {
    return loaded;
  }

  @Override
  public PluginsAndModules info() {
    return new PluginsAndModules(
        loaded.stream().map(LoadedPlugin::descriptor).map(PluginRuntimeInfo::new).toList(),
        List.of());
  }

  /**
   * The providers of a service named in the {@code META-INF/services} files on the classpath,
   * each made once. The plugins share one class loader, so each of them would find every
   * provider: a provider is made with the first plugin that it can take, and one whose only
   * constructor argument is a plugin of another class is left to that plugin.
   */
  @Override
  public <T> List<? extends T> loadServiceProviders(Class<T> service) {
    List<T> providers = new ArrayList<>();
    Set<Class<?>> made = new HashSet<>();
    for (LoadedPlugin entry : loaded) {
      Plugin plugin = entry.instance();
      SPIClassIterator<T> classes = SPIClassIterator.get(service, plugin.getClass().getClassLoader());
      while (classes.hasNext()) {
        Class<? extends T> type = classes.next();
        if (made.contains(type) || takesOtherPlugin(type, plugin)) continue;
        providers.add(createExtension(type, service, plugin));
        made.add(type);
      }
    }
    return List.copyOf(providers);
  }

  private static boolean takesOtherPlugin(Class<?> type, Plugin plugin) {
    for (Constructor<?> constructor : type.getConstructors()) {
      if (constructor.getParameterCount() == 1
          && constructor.getParameterTypes()[0] != plugin.getClass()) {
        return true;
      }
    }
    return false;
  }
}
