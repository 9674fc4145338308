#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>

#include "admin.hpp"
#include "auth.hpp"
#include "header_deadline_server.hpp"
#include "options.hpp"
#include "pg_rest.hpp"
#include "storage.hpp"
#include "store.hpp"

namespace devserver {

// Everything the handlers share. The database is used under `db_mutex`.
struct App {
    Options options;
    std::unique_ptr<Db> db;
    std::mutex db_mutex;
    ObjectStore objects;
    FaultTable faults;
    RequestStats stats;
    std::optional<JwtKey> jwt_key;
    AuthConfig auth;  // its key is jwt_key; its site URL is set once the port is bound
    // With --database: the project's PostgreSQL and the REST service in front of it.
    std::unique_ptr<PgDatabase> pg;
    std::unique_ptr<PgRest> pg_rest;
};

// Who may call a route: the Supabase side needs the API key, the portal a bearer token,
// the admin side the admin token, pages nothing.
enum class Surface { Supabase, SupabasePublic, Portal, Page, Admin };

class DevServer {
  public:
    // Opens (and creates) the data folder and its database; seeds when asked.
    explicit DevServer(Options options);

    // Binds the listening socket; returns the real port (the given one, or a free one for 0).
    int bind();
    // Serves until stop() is called.
    bool run();
    void stop();

  private:
    App app_;
    // A request's line and headers arrive within 5 seconds, or its connection is cut.
    HeaderDeadlineServer http_{std::chrono::seconds(5)};

    using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void route(const char* method, const char* pattern, Surface surface, RouteHandler handler);
    bool gate(Surface surface, const httplib::Request& req, httplib::Response& res);
    void add_auth_routes();
    void add_auth_admin_routes();
    void add_rest_routes();
    void add_database_rest_routes(const char* pattern);
    void open_database();
    std::unique_ptr<ObjectRows> object_rows(const Db& db, const Principal& who);
    void add_storage_routes();
    void add_signed_storage_routes();
    void add_portal_routes();
    void add_page_routes();
    void add_admin_routes();
};

}  // namespace devserver
