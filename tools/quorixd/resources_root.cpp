// The service root and the version document above it: the only resources a
// client without an account may read.
#include <httplib.h>

#include "service.h"

namespace quorixd {

// Only resources are registered here, with no link added. Both handlers answer through the
// resource's Send, so extenders that another module attaches to these patterns run on the bodies
// too.
void RegisterServiceRoot(Service& s) {
    Router& r = s.Routes();
    r.Add("/redfish").On(Method::Get, Access::Public, [](RequestContext& ctx) {
        ctx.resource->Send(ctx, 200, Json{{"v1", "/redfish/v1/"}});
    });
    // The router is captured by reference, so it must outlive the handler; it is the Service's own
    // member.
    r.Add("/redfish/v1").On(Method::Get, Access::Public, [&r](RequestContext& ctx) {
        Json body = {{"@odata.id", "/redfish/v1/"},
                     {"@odata.type", "#ServiceRoot.v1_11_0.ServiceRoot"},
                     {"Id", "RootService"},
                     {"Name", "Quorix Redfish Service"},
                     {"RedfishVersion", "1.15.0"},
                     {"Vendor", "Quorix"},
                     {"Product", "quorixd"},
                     {"ProtocolFeaturesSupported",
                      {{"ExpandQuery", {{"ExpandAll", false}, {"Levels", false}, {"Links", false}, {"NoLinks", false}}},
                       {"FilterQuery", false},
                       {"SelectQuery", false},
                       {"OnlyMemberQuery", false},
                       {"ExcerptQuery", false}}}};
        // The links are read on each request, not at registration. This module registers first,
        // when the list still lacks the links that later modules add.
        for (const auto& [name, uri] : r.RootLinks()) body[name] = Link(uri);
        body["Links"] = {{"Sessions", Link("/redfish/v1/SessionService/Sessions")}};
        ctx.resource->Send(ctx, 200, std::move(body));
    });
}

}  // namespace quorixd
