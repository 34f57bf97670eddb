// The shorthand routes, the same whichever server plays the site (in-process here, or the Linux
// process beside a Windows test).
#include "test_http_server.h"

#include <utility>

namespace testhttp {

void TestServer::add_file_route(const std::string& path, const std::string& content_type,
                                std::string bytes) {
    Reply reply;
    reply.headers = {{"Content-Type", content_type}};
    reply.body = std::move(bytes);
    add_route(path, std::move(reply));
}

void TestServer::add_redirect(const std::string& path, int status, const std::string& location) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"Location", location}};
    add_route(path, std::move(reply));
}

}  // namespace testhttp
