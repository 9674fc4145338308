#pragma once
// An application state wired to a fresh devserver (seeded demo data), with an in-memory
// token store holding a real signed-in pair, and a capture of one logger's lines.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "devserver_process.hpp"
#include "fakes.hpp"
#include "state/state.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::testing {

namespace devserver = quorvel_devserver_test;

inline tracker_core::TokenPair pair_from(const devserver::SignIn& sign_in) {
    return {sign_in.access_token, sign_in.refresh_token,
            std::chrono::time_point_cast<tracker_core::Nanos>(std::chrono::system_clock::now()) +
                std::chrono::seconds(sign_in.expires_in)};
}

class SignedInState {
  public:
    explicit SignedInState(devserver::DevserverConfig config = {}, bool signed_in = true)
        : server(std::move(config)) {
        char templ[] = "/tmp/quorvel-business-XXXXXX";
        if (mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
        if (signed_in)
            store->save(pair_from(server.sign_in()));
        ::setenv("PORTAL_URL", server.base_url().c_str(), 1);
        auto made = make_state(StateInputs{
            config::SupabaseConfig{server.base_url(), server.config().publishable_key},
            dir_ / "data", store, std::make_shared<tracker_core::testing::FakeLastInput>()});
        if (!made)
            throw std::runtime_error(made.error());
        state = std::move(made).value();
    }
    ~SignedInState() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // A GET of the Supabase side as the stored user, parsed.
    nlohmann::json rest_get(const std::string& path_and_query) const {
        const auto pair = store->stored();
        auto res = server.client().Get(path_and_query.c_str(),
                                       server.supabase_headers(pair ? pair->access_token : ""));
        if (!res || res->status != 200)
            throw std::runtime_error("GET failed: " + path_and_query);
        return nlohmann::json::parse(res->body);
    }

    std::int64_t refreshes() const {
        return server.admin_get("/__admin/stats").value("refreshes", std::int64_t{0});
    }

    devserver::DevserverProcess server;
    std::shared_ptr<tracker_core::testing::FakeTokenStore> store =
        std::make_shared<tracker_core::testing::FakeTokenStore>();
    SharedState state;

  private:
    std::filesystem::path dir_;
};

}  // namespace app_lib::testing
