/*
 * Checks routing, request policies, health endpoints and the info body, partly through a real
 * loopback HTTP server and partly by direct calls. Tests on the fixture make a router, hand it to
 * Serve and talk to it with an httplib client; some register routes or conditions while the server
 * is already running. The plain tests call Policy, RegisterGroup and InfoBody without a server.
 * Bodies are compared as whole strings, so key order and white space are part of what is checked.
 */
#include "pkg/kdhttp/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"

namespace dpx::kdhttp {
namespace {

using namespace std::chrono_literals;

// The router behind a real server on a free port.
class RouterTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so test runs do not collide; Client reads the real
  // one back from the server.
  void Serve(std::shared_ptr<Router> router) {
    server_ = async::StartServerWithOptions(loop_, tasks_, "127.0.0.1", 0, router, {});
    ASSERT_GT(server_->Port(), 0);
  }
  // The server is shut down first, so that its counted tasks can finish; one still running after
  // five seconds fails the test.
  void TearDown() override {
    if (server_) server_->Shutdown();
    EXPECT_TRUE(tasks_.WaitFor(5s));
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_->Port()); }

  // Uses EXPECT because ASSERT needs a function returning void. The router is returned so that a
  // test can add conditions and routes while it is being served.
  std::shared_ptr<Router> NewServed(const std::string& name = "dpx_ztr") {
    auto router = NewRouter(name);
    EXPECT_TRUE(router.ok());
    Serve(*router);
    return *router;
  }

  // Members are destroyed in reverse order, so the server reference goes before the counter and
  // the loop it was started with.
  async::EventLoop loop_;
  async::TaskCounter tasks_;
  std::shared_ptr<async::HttpServer> server_;
};

// With no conditions registered, nothing can be unready, so /readyz answers 200 and /infoz shows
// an empty object.
TEST_F(RouterTest, HealthEndpointsWithoutConditions) {
  NewServed();
  auto c = Client();
  auto live = c.Get("/livez");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(live->body, "");
  auto ready = c.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "");
  auto info = c.Get("/infoz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(info->body, R"({"service_name":"dpx_ztr","readiness_conditions":{}})");
}

TEST_F(RouterTest, ReadinessFollowsEveryCondition) {
  auto router = NewServed();
  std::vector<std::shared_ptr<ReadinessCondition>> conds;
  // Deliberately not in sorted order. The expected bodies list them by byte value, upper case
  // before lower case: AMQP, VT, priority_alarms_handler, service.
  for (const char* name : {"service", "VT", "priority_alarms_handler", "AMQP"}) {
    conds.push_back(router->NewReadinessCondition(name));
  }
  auto c = Client();
  // Round i asks while exactly i conditions are ready, so the last of the four rounds still
  // expects 500 with three ready.
  for (std::size_t i = 0; i < conds.size(); ++i) {
    auto ready = c.Get("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 500) << "only " << i << " ready";
    EXPECT_EQ(ready->body, "");
    conds[i]->SetConditionState(true);
  }
  auto ready = c.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  auto info = c.Get("/infoz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body,
            R"({"service_name":"dpx_ztr","readiness_conditions":{"AMQP":true,"VT":true,)"
            R"("priority_alarms_handler":true,"service":true}})");

  // Index 1 is "VT". Readiness can be withdrawn again: /infoz still answers 200 with VT false,
  // while /readyz falls back to 500.
  conds[1]->SetConditionState(false);
  info = c.Get("/infoz");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body,
            R"({"service_name":"dpx_ztr","readiness_conditions":{"AMQP":true,"VT":false,)"
            R"("priority_alarms_handler":true,"service":true}})");
  EXPECT_EQ(c.Get("/readyz")->status, 500);

  // A section is read anew at each request.
  int backlog = 0;
  // The counter goes up at each call, so the answers 1 and 2 show that the callback runs once per
  // request and that its result is not cached.
  router->AddInfo("outbox", [&backlog] {
    return R"({"shore_jru":{"messages":)" + std::to_string(++backlog) + "}}";
  });
  for (const char* want : {"1", "2"}) {
    info = c.Get("/infoz");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body,
              R"({"service_name":"dpx_ztr","readiness_conditions":{"AMQP":true,"VT":false,)"
              R"("priority_alarms_handler":true,"service":true},)"
              R"("outbox":{"shore_jru":{"messages":)" +
                  std::string(want) + "}}}");
  }
}

TEST_F(RouterTest, UnknownPathIs404AndUnregisteredMethodIs405) {
  NewServed();
  auto c = Client();
  struct Case {
    std::string method, path;
    int status;
  };
  // The expression must match the whole path, so "/livez/" is unknown. HEAD gets 405 because a GET
  // route does not answer it implicitly. For an unknown path the method makes no difference.
  for (const auto& tc : std::vector<Case>{{"POST", "/livez", 405},
                                          {"PUT", "/readyz", 405},
                                          {"DELETE", "/infoz", 405},
                                          {"GET", "/nothing", 404},
                                          {"GET", "/livez/", 404},
                                          {"POST", "/nothing", 404},
                                          {"HEAD", "/livez", 405},
                                          {"TRACE", "/readyz", 405},
                                          {"TRACE", "/nothing", 404}}) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // A request built by hand can carry any method, TRACE included.
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.status == 405) {
      // The health routes are registered for GET alone, so the header lists just that.
      EXPECT_EQ(res->get_header_value("Allow"), "GET");
    }
  }
}

TEST_F(RouterTest, ConfiguredHealthPathsAndRouteNames) {
  // Mixes paths with and without a leading slash. The path served gets the slash, but the route
  // name stays as configured: "info" is served at /info and named "info", while "/health" keeps
  // its slash in both.
  auto router = NewRouterWithConfig("svc", {"info", "/health", "ready"});
  ASSERT_TRUE(router.ok());
  Serve(*router);
  auto c = Client();
  EXPECT_EQ(c.Get("/health")->status, 200);
  EXPECT_EQ(c.Get("/info")->status, 200);
  // Configured paths replace the defaults instead of adding to them.
  EXPECT_EQ(c.Get("/livez")->status, 404);
  EXPECT_EQ((*router)->RouteName("/health", "GET"), "/health");
  EXPECT_EQ((*router)->RouteName("/info", "GET"), "info");
  EXPECT_EQ((*router)->RouteName("/ready", "GET"), "ready");

  auto def = NewRouter("dpx_ztr");
  EXPECT_EQ((*def)->RouteName("/livez", "GET"), "livez");
}

TEST_F(RouterTest, UploadRouteWithPathParameterMiddlewareAndMultipart) {
  auto router = NewServed();
  std::vector<std::string> order;
  // Handlers run on the server's side while the test body owns `order`, so each append takes this
  // mutex.
  std::mutex mu;
  // Three layers: the outer call fixes the name, the middle one runs when the group is registered
  // and receives the next handler, and the inner one runs at each request.
  auto tag = [&](std::string name) -> Middleware {
    return [&, name](HandlerFunc next) -> HandlerFunc {
      return [&, name, next](Request& req, Response& res) {
        {
          std::lock_guard lock(mu);
          order.push_back(name);
        }
        next(req, res);
      };
    };
  };
  auto group = NewRouteGroup();
  group->WithMiddleware(tag("group1")).WithMiddleware(tag("group2"));
  // Echoes what the router put into the request, as version|route name|pattern|files, so that one
  // string comparison covers them all.
  auto upload = [&](Request& req, Response& res) {
    {
      std::lock_guard lock(mu);
      order.push_back("handler");
    }
    std::string files;
    for (const auto& [field, file] : req.http.files) files += field + "=" + file.filename + ";";
    res.set_content(req.PathParam("version") + "|" + req.context.route_name.value_or("?") + "|" +
                        req.pattern + "|" + files,
                    "text/plain");
  };
  group->WithHandlerFunc("/v{version}/ztrpriorityalarms", "PUT", "alarms_put", upload,
                         {tag("route")});
  // An empty name makes the router fall back to the pattern and method joined by a hyphen, which
  // the POST check below expects.
  group->WithHandlerFunc("/v{version}/ztrpriorityalarms", "POST", "", upload);
  // An error converts to true, so ASSERT_FALSE means that the registration succeeded.
  ASSERT_FALSE(router->RegisterGroup(group));

  auto c = Client();
  httplib::MultipartFormDataItems items = {
      {"file", "\x1f\x8b gz bytes", "pam559_1.gz", "application/gzip"}};
  auto put = c.Put("/v1/ztrpriorityalarms", items);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->body, "1|alarms_put|/v{version}/ztrpriorityalarms|file=pam559_1.gz;");
  // Group middleware comes before route middleware, each in the order added, and the handler last.
  EXPECT_EQ(order, (std::vector<std::string>{"group1", "group2", "route", "handler"}));

  auto post = c.Post("/v22/ztrpriorityalarms", items);
  ASSERT_TRUE(post);
  EXPECT_EQ(
      post->body,
      "22|/v{version}/ztrpriorityalarms-POST|/v{version}/ztrpriorityalarms|file=pam559_1.gz;");
  // The path matches the upload pattern, but only PUT and POST are registered for it, hence 405
  // and not 404.
  EXPECT_EQ(c.Get("/v1/ztrpriorityalarms")->status, 405);
  // A parameter needs at least one character, so "/v/" does not match.
  EXPECT_EQ(c.Put("/v/ztrpriorityalarms", "", "text/plain")->status, 404);
  // A parameter stops at a slash, so "1/x" cannot be taken as the version.
  EXPECT_EQ(c.Put("/v1/x/ztrpriorityalarms", "", "text/plain")->status, 404);
}

TEST(RouterPolicyTest, BodyLimitsAndReservedRoutes) {
  auto router = NewRouter("dpx_ztr");
  ASSERT_TRUE(router.ok());
  auto group = NewRouteGroup();
  auto ok = [](Request&, Response& res) { res.status = 200; };
  auto only_ten = [](std::string_view address) { return address.starts_with("10."); };
  // Sets each option to something other than its default, so that one lost on the way from the
  // group to the policy shows up.
  group->WithHandlerFunc("/v{version}/upload", "PUT", "upload", ok)
      .WithRouteOptions(
          "/v{version}/upload", "PUT",
          {.max_body_bytes = 4 << 20, .raw_body = true, .admits = only_ten, .max_per_client = 3});
  group->WithHandlerFunc("/plain", "POST", "plain", ok);
  group->WithRouteOptions("/nowhere", "GET", {.max_body_bytes = 7});  // no such route: ignored
  ASSERT_FALSE((*router)->RegisterGroup(group));
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::size_t> max_body_bytes;
    bool reserved;
    bool upload_options = false;  // raw body, clients of 10/8, 3 per client
  };
  // The method counts as much as the path: PUT on /v1/upload gets 4 << 20 = 4194304 bytes, while
  // POST on the same path gets 0, like an unknown path. "/plain" sets no options and shows the
  // default limit.
  std::vector<Case> cases = {
      {"GET", "/livez", 0, true},       {"GET", "/readyz", 0, true},
      {"GET", "/infoz", 0, true},       {"POST", "/livez", 0, false},  // unregistered method
      {"HEAD", "/livez", 0, false},     {"PUT", "/v1/upload", std::size_t{4} << 20, false, true},
      {"POST", "/v1/upload", 0, false}, {"POST", "/plain", kDefaultMaxBodyBytes, false},
      {"GET", "/nowhere", 0, false},  // unknown path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RequestPolicy p = (*router)->Policy(c.method, c.path);
    EXPECT_EQ(p.max_body_bytes, c.max_body_bytes);
    EXPECT_EQ(p.reserved, c.reserved);
    EXPECT_EQ(p.raw_body, c.upload_options);
    EXPECT_EQ(p.max_per_client, c.upload_options ? 3u : 0u);
    // ASSERT, because the calls below need to know whether a filter is set.
    ASSERT_EQ(static_cast<bool>(p.admits), c.upload_options);
    if (p.admits) {
      EXPECT_TRUE(p.admits("10.1.2.3"));
      EXPECT_FALSE(p.admits("127.0.0.1"));
    }
  }
}

TEST(RouteGroupTest, ValidationErrors) {
  auto router = NewRouter("dpx_ztr");
  ASSERT_TRUE(router.ok());
  auto empty = NewRouteGroup();
  auto err = (*router)->RegisterGroup(empty);
  EXPECT_EQ(err.Message(), "route group validation error: no routes supplied");
  EXPECT_TRUE(errors::Is(err, ErrRouteGroupValidation));

  // A null group must come back as an error, so validation has to run before the group is
  // dereferenced.
  err = (*router)->RegisterGroup(nullptr);
  EXPECT_EQ(err.Message(), "route group validation error: nil object");
  EXPECT_TRUE(errors::Is(err, ErrRouteGroupValidation));

  auto no_handler = NewRouteGroup();
  no_handler->WithHandlerFunc("/x", "GET", "x", nullptr);  // ignored
  EXPECT_EQ(no_handler->Validate().Message(), "route group validation error: no routes supplied");

  auto bad = NewRouteGroup();
  // The brace is never closed, so compiling the pattern fails; the error must still be
  // recognisable as a validation error after wrapping.
  bad->WithHandlerFunc("/v{version/x", "GET", "x", [](Request&, Response&) {});
  err = (*router)->RegisterGroup(bad);
  EXPECT_TRUE(errors::Is(err, ErrRouteGroupValidation)) << err.Message();
}

TEST_F(RouterTest, ConditionsCanBeAddedWhileServing) {
  auto router = NewServed();
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) {
      // Ties the thread to the requests: condition i waits until i / 10 requests have begun, so i
      // = 199 needs at least 19. Without this, all of them could be added before the first
      // request.
      router->NewReadinessCondition("c" + std::to_string(i));
      // Interleave with the requests below.
      while (served.load() < i / 10) std::this_thread::yield();
    }
    stop = true;
  });
  auto c = Client();
  c.set_keep_alive(true);
  while (!stop) {
    // Counted before the request is sent, so the adding thread moves on while that request is in
    // flight.
    ++served;
    auto res = c.Get("/infoz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  adder.join();
  // The 200 names are distinct, so none replaces another. New conditions start as not ready, which
  // explains the 500 that follows.
  EXPECT_EQ(router->Conditions()->Size(), 200u);
  EXPECT_EQ(c.Get("/readyz")->status, 500);
}

TEST(InfoBodyTest, EscapesLikeThePeersExpect) {
  // The conditions are given as z, a and come out as a, z, because they pass through a std::map.
  auto body = InfoBody("a<b>&c", {{"z", false}, {"a", true}});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(
      *body,
      R"({"service_name":"a\u003cb\u003e\u0026c","readiness_conditions":{"a":true,"z":false}})");
}

TEST(InfoBodyTest, SectionsFollowTheConditions) {
  // Sections are parsed and written again, not pasted in: "[1, 2]" loses its space, and text that
  // does not parse becomes null without failing the whole body.
  struct Case {
    std::string name;
    std::map<std::string, std::string> sections;
    std::string want;
  } cases[] = {
      {"none", {}, R"({"service_name":"s","readiness_conditions":{"a":true}})"},
      {"two, keys ascending",
       {{"outbox", R"({"shore_jru":{"messages":3}})"}, {"b", "[1, 2]"}},
       R"({"service_name":"s","readiness_conditions":{"a":true},"b":[1,2],)"
       R"("outbox":{"shore_jru":{"messages":3}}})"},
      {"no JSON",
       {{"x", "{not json"}},
       R"({"service_name":"s","readiness_conditions":{"a":true},"x":null})"},
      {"escaped like the rest",
       {{"x", R"("<&>")"}},
       R"({"service_name":"s","readiness_conditions":{"a":true},"x":"\u003c\u0026\u003e"})"},
      {"a fixed key is not replaced",
       {{"service_name", R"("other")"}},
       R"({"service_name":"s","readiness_conditions":{"a":true}})"},
  };
  for (const auto& c : cases) {
    auto body = InfoBody("s", {{"a", true}}, c.sections);
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(*body, c.want) << c.name;
  }
}

}  // namespace
}  // namespace dpx::kdhttp
