// The resource modules of the service, in the order they register. A new
// module is a resources_<area>.cpp with its Register function, declared
// and listed here.
#include "service.h"

namespace quorixd {

void RegisterServiceRoot(Service& s);
void RegisterSessionService(Service& s);
void RegisterSystems(Service& s);

void RegisterResourceModules(Service& s) {
    RegisterServiceRoot(s);
    RegisterSessionService(s);
    RegisterSystems(s);
}

}  // namespace quorixd
