package threadlink.node;

import static org.elasticsearch.rest.RestRequest.Method.GET;
import static org.elasticsearch.rest.RestRequest.Method.HEAD;

import java.util.List;
import java.util.function.Supplier;

import org.elasticsearch.Build;
import org.elasticsearch.client.internal.node.NodeClient;
import org.elasticsearch.cluster.ClusterState;
import org.elasticsearch.cluster.service.ClusterService;
import org.elasticsearch.index.IndexVersion;
import org.elasticsearch.rest.BaseRestHandler;
import org.elasticsearch.rest.RestRequest;
import org.elasticsearch.rest.RestResponse;
import org.elasticsearch.rest.RestStatus;
import org.elasticsearch.xcontent.XContentBuilder;

/**
 * {@code GET /} and {@code HEAD /}: the node's name, its cluster and its build. The engine serves
 * these from a module of its distribution that Maven Central does not publish, so this handler
 * stands in for it, in the same shape, every value read from the engine's own classes and the
 * node's cluster state. It is the one part of the test node's HTTP API that is not the engine's
 * code.
 */
final class RootHandler extends BaseRestHandler {

  private final String nodeName;
  private final Supplier<ClusterService> clusterService;

  RootHandler(String nodeName, Supplier<ClusterService> clusterService) {
    this.nodeName = nodeName;
    this.clusterService = clusterService;
  }

  @Override
  public String getName() {
    return "threadlink_root_action";
  }

  @Override
  public List<Route> routes() {
    return List.of(new Route(GET, "/"), new Route(HEAD, "/"));
  }

  @Override
  public boolean canTripCircuitBreaker() {
    return false;
  }

  @Override
  protected RestChannelConsumer prepareRequest(RestRequest request, NodeClient client) {
    return channel -> {
      ClusterState state = clusterService.get().state();
      Build build = Build.current();
      XContentBuilder body = channel.newBuilder();
      // pretty by default, as the engine's own answer is; ?pretty=false turns it off
      if (!request.hasParam("pretty")) body.prettyPrint().lfAtEnd();
      body.startObject();
      body.field("name", nodeName);
      body.field("cluster_name", state.getClusterName().value());
      body.field("cluster_uuid", state.metadata().clusterUUID());
      body.startObject("version")
          .field("number", build.qualifiedVersion())
          .field("build_flavor", build.flavor())
          .field("build_type", build.type().displayName())
          .field("build_hash", build.hash())
          .field("build_date", build.date())
          .field("build_snapshot", build.isSnapshot())
          .field("lucene_version", IndexVersion.current().luceneVersion().toString())
          .field("minimum_wire_compatibility_version", build.minWireCompatVersion())
          .field("minimum_index_compatibility_version", build.minIndexCompatVersion())
          .endObject();
      body.field("tagline", "You Know, for Search");
      body.endObject();
      channel.sendResponse(new RestResponse(RestStatus.OK, body));
    };
  }
}
