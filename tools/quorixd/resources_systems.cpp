// The computer system whose controllers the library manages: one system,
// "1", whose storage the storage resources describe.
#include <httplib.h>

#include "service.h"

namespace quorixd {

// Both bodies are constants and the handlers capture nothing. The routes still carry
// kNeedsLibrary, so they are answered 503 until the library is initialised, although no library
// call is made here.
void RegisterSystems(Service& s) {
    Router& r = s.Routes();
    // Makes the collection appear as the Systems property of the service root, which reads the
    // links on each request.
    r.AddRootLink("Systems", "/redfish/v1/Systems");
    r.Add("/redfish/v1/Systems")
        .On(Method::Get, Access::Read,
            [](RequestContext& ctx) {
                ctx.resource->Send(ctx, 200,
                                   Json{{"@odata.id", "/redfish/v1/Systems"},
                                        {"@odata.type", "#ComputerSystemCollection.ComputerSystemCollection"},
                                        {"Name", "Computer System Collection"},
                                        {"Members", Json::array({Link("/redfish/v1/Systems/1")})},
                                        {"Members@odata.count", 1}});
            },
            kNeedsLibrary);
    r.Add("/redfish/v1/Systems/{id}")
        .On(Method::Get, Access::Read,
            [](RequestContext& ctx) {
                // The pattern accepts any non-empty id, so the handler itself must refuse all but
                // "1"; /redfish/v1/Systems/2 gets a 404. The body can then use fixed URIs instead
                // of the parameter.
                if (ctx.params[0] != "1") throw NotFound(ctx.path);
                ctx.resource->Send(ctx, 200,
                                   Json{{"@odata.id", "/redfish/v1/Systems/1"},
                                        {"@odata.type", "#ComputerSystem.v1_13_0.ComputerSystem"},
                                        {"Id", "1"},
                                        {"Name", "Quorix managed system"},
                                        {"Description", "The host whose RAID controllers the Quorix library manages"},
                                        {"SystemType", "Physical"},
                                        {"Storage", Link("/redfish/v1/Systems/1/Storage")}});
            },
            kNeedsLibrary);
}

}  // namespace quorixd
