#include "app/app/injector.h"

namespace rowlark::app {

Status Injector::Open() { return {}; }

Result<service::Component<Injector>> BuildInjector() {
  return service::Component<Injector>{Injector{}, [] {}};
}

}  // namespace rowlark::app
