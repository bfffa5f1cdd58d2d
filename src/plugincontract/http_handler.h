// The HTTP handler type that plug-ins hand to the router and that a start
// executor builds for a published endpoint. An empty function means "no
// handler".
#pragma once

#include <functional>

namespace platform {

class HttpRequest;
class HttpResponse;

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

}  // namespace platform
