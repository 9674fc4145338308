// Makes what the portal check-in benchmark needs: signing keys, one access token per user,
// the keys' JWKS and the users' rows.
//   portal_bench_tokens ISSUER COUNT ALG OUT_DIR [HS256_SECRET]
// ALG is ES256, RS256 or HS256. Writes OUT_DIR/tokens.txt (one token a line, user n on line
// n), OUT_DIR/jwks.json and OUT_DIR/users.sql. User n has the id and auth session id
// 00000000-0000-0000-0000-<n, 12 digits> and 00000000-0000-0000-0001-<n, 12 digits>, so
// SQL can name the same user and session from n alone.
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "token_minter.hpp"

namespace {

std::string numbered_uuid(const char* group, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-%s-%012d", group, n);
    return text;
}

std::string sign(const portal_test::TokenMinter& minter, const std::string& alg,
                 const nlohmann::json& claims, const std::string& secret) {
    if (alg == "ES256")
        return minter.es256(claims);
    if (alg == "RS256")
        return minter.rs256(claims);
    return portal_test::TokenMinter::hs256({{"alg", "HS256"}, {"typ", "JWT"}}, claims, secret);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::cerr << "usage: portal_bench_tokens ISSUER COUNT ES256|RS256|HS256 OUT_DIR "
                     "[HS256_SECRET]\n";
        return 2;
    }
    const std::string issuer = argv[1];
    const int count = std::stoi(argv[2]);
    const std::string alg = argv[3];
    const std::string out = argv[4];
    const std::string secret = argc == 6 ? argv[5] : "";
    if ((alg != "ES256" && alg != "RS256" && alg != "HS256") ||
        (alg == "HS256" && secret.empty())) {
        std::cerr << "portal_bench_tokens: ALG must be ES256, RS256 or HS256 with a secret\n";
        return 2;
    }
    if (sodium_init() < 0)
        return 1;
    const portal_test::TokenMinter minter(issuer);
    std::ofstream tokens(out + "/tokens.txt");
    std::ofstream users(out + "/users.sql");
    users << "insert into auth.users (id, aud, role, email, created_at, updated_at) values\n";
    for (int n = 1; n <= count; ++n) {
        const std::string sub = numbered_uuid("0000", n);
        auto claims = minter.claims(sub, numbered_uuid("0001", n));
        claims["exp"] = claims["exp"].get<std::int64_t>() + 24 * 3600;
        tokens << sign(minter, alg, claims, secret) << "\n";
        users << "  ('" << sub << "', 'authenticated', 'authenticated', 'bench" << n
              << "@quorvel.test', now(), now())" << (n < count ? ",\n" : ";\n");
    }
    std::ofstream(out + "/jwks.json") << minter.jwks().dump() << "\n";
    return tokens && users ? 0 : 1;
}
