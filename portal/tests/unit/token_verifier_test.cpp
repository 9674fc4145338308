// The token check against an attack table: every token an attacker could send, made with
// keys this test generates, and the one verdict each must get.

#include "token_verifier.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "claims_cache.hpp"
#include "jwks_cache.hpp"
#include "token_minter.hpp"

namespace {

using nlohmann::json;
using portal::TokenError;
using portal_test::b64url;
using portal_test::TokenMinter;

constexpr const char* kIssuer = "https://project.quorvel.test/auth/v1";
// Lower case matters: the same UUID in capitals is refused as a subject.
constexpr const char* kUser = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr const char* kSession = "5e550000-0000-4000-8000-000000000001";
const std::string kSecret = "legacy-secret-of-at-least-thirty-two-chars";

// One row of the verdict table. The token is a function, so it is minted when its row runs; times
// such as "one second ago" are then taken right before the check.
struct Attack {
    const char* what;
    std::function<std::string(const TokenMinter&)> token;
    bool with_secret;                   // SUPABASE_JWT_SECRET configured
    std::optional<TokenError> refused;  // nullopt: accepted
};

// Takes the claims by value, so the caller's object is unchanged and calls can be nested to alter
// several claims.
json with(json claims, const std::string& key, json value) {
    claims[key] = std::move(value);
    return claims;
}
json without(json claims, const std::string& key) {
    claims.erase(key);
    return claims;
}

// Replaces the payload of a signed token, keeping its header and signature.
std::string swap_payload(const std::string& token, const json& claims) {
    // The cuts keep both dots: the first part ends just after the first one, and the tail starts
    // at the second one.
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    return token.substr(0, first + 1) + b64url(claims.dump()) + token.substr(second);
}

class PortalTokenAttacks : public ::testing::Test {
  protected:
    TokenMinter minter{kIssuer};
    // The accepted baseline. A row that changes one claim of it shows that this claim alone causes
    // the refusal.
    json good() const { return minter.claims(kUser, kSession); }
};

TEST_F(PortalTokenAttacks, EveryTokenGetsItsVerdict) {
    const portal::KeySet keys = *portal::parse_jwks(minter.jwks().dump());
    // One EC and one RSA key. Without both, the rows on mismatched keys would be refused for
    // another reason.
    ASSERT_EQ(keys.size(), 2u);
    // There is no kid: HS256 is checked against the configured secret, not against a key of the
    // JWKS.
    const json hs_header = {{"alg", "HS256"}, {"typ", "JWT"}};
    // Two verdicts are broader than their names. Expired also covers a token whose nbf is still
    // ahead, and an exp that is absent, not an integer or out of range is Malformed, not Expired.
    // Where a row breaks several things at once, the expected verdict also fixes which check comes
    // first.
    const std::vector<Attack> attacks = {
        {"ES256 from the JWKS", [&](auto& m) { return m.es256(good()); }, false, std::nullopt},
        {"RS256 from the JWKS", [&](auto& m) { return m.rs256(good()); }, false, std::nullopt},
        {"HS256 with the configured secret",
         [&](auto&) { return TokenMinter::hs256(hs_header, good(), kSecret); }, true, std::nullopt},
        {"an audience list naming authenticated",
         [&](auto& m) {
             // Two plain strings in braces become a JSON array, so aud is a list here, of which
             // one matching entry is enough.
             return m.es256(with(good(), "aud", {"other", "authenticated"}));
         },
         false, std::nullopt},
        {"forged: another key under the JWKS kid", [&](auto& m) { return m.es256_forged(good()); },
         false, TokenError::BadSignature},
        {"forged: claims swapped under a valid signature",
         [&](auto& m) {
             // The signature still belongs to the old payload. The new one is valid in form and
             // names another user, so only the signature check can refuse it.
             return swap_payload(m.es256(good()),
                                 with(good(), "sub", "bbbbbbbb-0000-4000-8000-00000000000b"));
         },
         false, TokenError::BadSignature},
        {"forged: HS256 with a guessed secret",
         [&](auto&) { return TokenMinter::hs256(hs_header, good(), "guess" + kSecret); }, true,
         TokenError::BadSignature},
        {"expired",
         [&](auto& m) { return m.es256(with(good(), "exp", portal_test::now_secs() - 1)); }, false,
         TokenError::Expired},
        {"no exp", [&](auto& m) { return m.es256(without(good(), "exp")); }, false,
         TokenError::Malformed},
        {"exp as text", [&](auto& m) { return m.es256(with(good(), "exp", "9999999999")); }, false,
         TokenError::Malformed},
        {"exp as a fraction",
         [&](auto& m) {
             // Half a second in the future, so the token is refused for the type of the number and
             // not for its age.
             return m.es256(
                 with(good(), "exp", static_cast<double>(portal_test::now_secs()) + 0.5));
         },
         false, TokenError::Malformed},
        {"exp beyond any clock", [&](auto& m) { return m.es256(with(good(), "exp", 1e300)); },
         false, TokenError::Malformed},
        {"nbf in the future",
         [&](auto& m) { return m.es256(with(good(), "nbf", portal_test::now_secs() + 600)); },
         false, TokenError::Expired},
        {"wrong kid", [&](auto& m) { return m.es256(good(), "some-other-kid"); }, false,
         TokenError::UnknownKey},
        {"no kid on ES256",
         [&](auto& m) {
             const auto t = m.es256(good());
             // The new header also invalidates the signature, yet the verdict is UnknownKey: the
             // key is looked up first, and without a kid there is nothing to look up.
             return b64url(json{{"alg", "ES256"}, {"typ", "JWT"}}.dump()) + t.substr(t.find('.'));
         },
         false, TokenError::UnknownKey},
        {"alg none", [&](auto&) { return TokenMinter::unsigned_token(good()); }, true,
         TokenError::UnsupportedAlg},
        {"alg none with a JWKS kid",
         [&](auto& m) {
             const auto t = m.es256(good());
             // Keeps the dot and payload of a signed token and ends with a bare dot, which gives
             // three parts with an empty signature. The known kid must not rescue it: the
             // algorithm decides.
             return b64url(json{{"alg", "none"}, {"kid", TokenMinter::kEcKid}}.dump()) +
                    t.substr(t.find('.'), t.rfind('.') - t.find('.')) + ".";
         },
         false, TokenError::UnsupportedAlg},
        {"key confusion: HS256 keyed with the public key, no secret configured",
         [&](auto& m) {
             // The HMAC key is the text of a public key that anyone can read. The algorithm in the
             // header must not turn an EC key into an HMAC secret; with no secret configured,
             // HS256 is refused outright.
             return TokenMinter::hs256({{"alg", "HS256"}, {"kid", TokenMinter::kEcKid}}, good(),
                                       m.ec_public_pem());
         },
         false, TokenError::UnsupportedAlg},
        {"key confusion: HS256 keyed with the public key, a secret configured",
         [&](auto& m) {
             // Now HS256 is enabled, but the HMAC is computed with the configured secret even
             // though the kid names the EC key, so the signature does not match.
             return TokenMinter::hs256({{"alg", "HS256"}, {"kid", TokenMinter::kEcKid}}, good(),
                                       m.ec_public_pem());
         },
         true, TokenError::BadSignature},
        {"HS256 while no secret is configured",
         [&](auto&) { return TokenMinter::hs256(hs_header, good(), kSecret); }, false,
         TokenError::UnsupportedAlg},
        {"RS256 under the EC key's kid", [&](auto& m) { return m.rs256_under_ec_kid(good()); },
         false, TokenError::KeyMismatch},
        {"ES256 under the RSA key's kid",
         [&](auto& m) { return m.es256(good(), TokenMinter::kRsaKid); }, false,
         TokenError::KeyMismatch},
        {"ES384 is not accepted",
         [&](auto& m) {
             // The kid is known and would lead to the EC key, but the algorithm is refused before
             // the signature counts.
             const auto t = m.es256(good());
             return b64url(json{{"alg", "ES384"}, {"kid", TokenMinter::kEcKid}}.dump()) +
                    t.substr(t.find('.'));
         },
         false, TokenError::UnsupportedAlg},
        {"the anon key's token",
         [&](auto& m) {
             // Role, audience and subject are all wrong here. WrongAudience is expected, so the
             // audience is judged before the other two.
             return m.es256(without(with(with(good(), "role", "anon"), "aud", "anon"), "sub"));
         },
         false, TokenError::WrongAudience},
        {"anon role with the authenticated audience",
         [&](auto& m) { return m.es256(with(good(), "role", "anon")); }, false,
         TokenError::WrongRole},
        {"the service role's token",
         [&](auto& m) { return m.es256(with(good(), "role", "service_role")); }, false,
         TokenError::WrongRole},
        {"the legacy service key (HS256, role service_role)",
         [&](auto&) {
             // Signed with the right secret, so only its claims can stop it. It has another
             // issuer, another role and no aud or sub; the absent audience is what gets reported.
             return TokenMinter::hs256(hs_header,
                                       {{"iss", "supabase"},
                                        {"role", "service_role"},
                                        {"exp", portal_test::now_secs() + 3600}},
                                       kSecret);
         },
         true, TokenError::WrongAudience},
        {"bad aud", [&](auto& m) { return m.es256(with(good(), "aud", "authenticated ")); }, false,
         TokenError::WrongAudience},
        {"bad iss",
         [&](auto& m) { return m.es256(with(good(), "iss", "https://evil.test/auth/v1")); }, false,
         TokenError::WrongIssuer},
        {"no sub", [&](auto& m) { return m.es256(without(good(), "sub")); }, false,
         TokenError::BadSubject},
        {"sub not a UUID", [&](auto& m) { return m.es256(with(good(), "sub", "' or 1=1 --")); },
         false, TokenError::BadSubject},
        {"sub in upper case",
         [&](auto& m) {
             // The same UUID as the user's, only in capitals. Accepting it would give one user two
             // spellings, which compare as different strings.
             return m.es256(with(good(), "sub", "AAAAAAAA-0000-4000-8000-00000000000A"));
         },
         false, TokenError::BadSubject},
        {"session_id not a UUID", [&](auto& m) { return m.es256(with(good(), "session_id", 42)); },
         false, TokenError::Malformed},
        {"two parts only",
         [&](auto& m) {
             const auto t = m.es256(good());
             return t.substr(0, t.rfind('.'));
         },
         false, TokenError::Malformed},
        {"four parts", [&](auto& m) { return m.es256(good()) + ".x"; }, false,
         TokenError::Malformed},
        {"padding in Base64url", [&](auto& m) { return m.es256(good()) + "="; }, false,
         TokenError::Malformed},
        {"standard Base64 characters",
         [&](auto& m) {
             auto t = m.es256(good());
             // The plus sign belongs to standard Base64, not to Base64url. The token is refused
             // for its form, before the signature bytes are compared.
             t[t.size() - 2] = '+';
             return t;
         },
         false, TokenError::Malformed},
        {"payload not JSON",
         [&](auto& m) {
             const auto t = m.es256(good());
             // The signature no longer fits this payload either, but Malformed shows that the
             // payload is parsed before the signature is checked.
             return t.substr(0, t.find('.') + 1) + b64url("{\"sub\":") + t.substr(t.rfind('.'));
         },
         false, TokenError::Malformed},
        {"payload a JSON array",
         [&](auto& m) {
             const auto t = m.es256(good());
             return t.substr(0, t.find('.') + 1) + b64url("[1,2]") + t.substr(t.rfind('.'));
         },
         false, TokenError::Malformed},
        {"header not JSON",
         [&](auto& m) {
             const auto t = m.es256(good());
             return b64url("alg") + t.substr(t.find('.'));
         },
         false, TokenError::Malformed},
        {"ES256 signature of the wrong length",
         [&](auto& m) {
             const auto t = m.es256(good());
             // An ES256 signature is two numbers of 32 bytes, 64 in all. These 63 bytes are
             // well-formed Base64url, so the verdict is BadSignature and not Malformed.
             return t.substr(0, t.rfind('.') + 1) + b64url(std::string(63, 'x'));
         },
         false, TokenError::BadSignature},
        {"empty", [&](auto&) { return std::string(); }, false, TokenError::Malformed},
        {"huge", [&](auto&) { return std::string(20000, 'a'); }, false, TokenError::Malformed},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        // The rules carry the issuer, the optional secret and the current time, so verify_token
        // needs no settings or clock of its own.
        const portal::VerifyRules rules{kIssuer,
                                        attack.with_secret ? std::optional(kSecret) : std::nullopt,
                                        portal_test::now_secs()};
        const auto verdict = portal::verify_token(attack.token(minter), keys, rules);
        if (!attack.refused) {
            // Fatal, as the lines below read the claims, which exist only for an accepted token.
            ASSERT_TRUE(verdict.ok()) << portal::token_error_text(verdict.error());
            EXPECT_EQ(verdict->sub, kUser);
            EXPECT_EQ(verdict->session_id, std::optional<std::string>(kSession));
            // The raw claims stay available next to the parsed fields.
            EXPECT_EQ(verdict->raw.value("role", ""), "authenticated");
        } else {
            ASSERT_FALSE(verdict.ok());
            EXPECT_EQ(verdict.error(), *attack.refused)
                << portal::token_error_text(verdict.error());
        }
    }
}

TEST_F(PortalTokenAttacks, TheJwksKeepsOnlyUsablePublicSigningKeys) {
    json document = minter.jwks();
    // A copy, not a reference: the pushes below can move the array's elements. The first key has
    // to be the EC key, because the rows reuse its coordinates.
    auto ec = document["keys"][0];
    document["keys"].push_back(with(ec, "kid", "with-private-part"));
    // In a JWK, "d" is the private part. A key that comes with it is dropped even though its
    // public part is usable.
    document["keys"].back()["d"] = "AAAA";
    document["keys"].push_back(with(with(ec, "kid", "encryption"), "use", "enc"));
    // With x in the place of y, the point does not lie on the curve.
    document["keys"].push_back(with(with(ec, "kid", "off-curve"), "y", ec["x"]));
    // The coordinates are still those of the P-256 key; only the curve's name differs.
    document["keys"].push_back(with(with(ec, "kid", "p384"), "crv", "P-384"));
    document["keys"].push_back(with(ec, "kid", 7));
    // A symmetric key has no public half, so it cannot serve as a public signing key.
    document["keys"].push_back({{"kty", "oct"}, {"kid", "symmetric"}, {"k", "c2VjcmV0"}});
    const auto keys = portal::parse_jwks(document.dump());
    ASSERT_TRUE(keys.ok());
    // Six keys were added to the two good ones. Each is skipped on its own, and the document as a
    // whole still counts; only a document without a "keys" array is refused, as the loop below
    // shows.
    EXPECT_EQ(keys->size(), 2u);
    EXPECT_EQ(keys->count(TokenMinter::kEcKid), 1u);
    EXPECT_EQ(keys->count(TokenMinter::kRsaKid), 1u);
    for (const char* bad : {"", "[]", "{}", "{\"keys\":{}}", "not json"})
        EXPECT_FALSE(portal::parse_jwks(bad).ok()) << bad;
}

// The cache fetches lazily, again for an unknown kid, but at most once per interval.
TEST_F(PortalTokenAttacks, AnUnknownKidRefetchesTheKeysAtALimitedRate) {
    // The cache reads its time from this variable, so the test moves the clock by hand.
    auto clock_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    int fetches = 0;
    std::optional<std::string> served;  // nullopt: the auth service is down
    // Both lambdas refer to the locals above, so later changes to them take effect at the next
    // call. The 30 seconds are the least time between two fetches, the ten minutes the lifetime of
    // fetched keys.
    portal::JwksCache cache(
        [&]() -> std::optional<portal::JwksDocument> {
            ++fetches;
            if (!served)
                return std::nullopt;
            return portal::JwksDocument{*served, std::nullopt};
        },
        {std::chrono::seconds(30), std::chrono::minutes(10)}, [&] { return clock_now; });
    portal::TokenVerifier verifier(cache, kIssuer, std::nullopt);
    EXPECT_EQ(fetches, 0) << "nothing is fetched before the first token";

    // The auth service is down: refused, and the next token within the interval fetches
    // nothing.
    EXPECT_EQ(verifier.verify(minter.es256(good())).error(), TokenError::UnknownKey);
    // A failed fetch uses up the interval like a successful one; otherwise every token would call
    // the service while it is down.
    EXPECT_EQ(verifier.verify(minter.es256(good())).error(), TokenError::UnknownKey);
    EXPECT_EQ(fetches, 1);
    EXPECT_FALSE(cache.loaded());

    clock_now += std::chrono::seconds(31);
    served = minter.jwks().dump();
    EXPECT_TRUE(verifier.verify(minter.es256(good())).ok());
    // Both keys came with the one fetch, so a second algorithm costs nothing more.
    EXPECT_TRUE(verifier.verify(minter.rs256(good())).ok());
    EXPECT_EQ(fetches, 2) << "known kids use the cache";

    // A flood of unknown kids costs one fetch per interval.
    clock_now += std::chrono::seconds(31);
    // These tokens are correctly signed but name kids the JWKS lacks. The clock stands still
    // during the loop, so only the first one may fetch.
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(verifier.verify(minter.es256(good(), "kid-" + std::to_string(i))).ok());
    EXPECT_EQ(fetches, 3);
    clock_now += std::chrono::seconds(31);
    EXPECT_FALSE(verifier.verify(minter.es256(good(), "rotated")).ok());
    // All this happens about 90 seconds after the start, well within the keys' lifetime, so the
    // fetch is due to the unknown kid and not to age.
    EXPECT_EQ(fetches, 4);

    // A fetch that fails keeps the keys known so far.
    clock_now += std::chrono::seconds(31);
    // The service answers this time, but not with a JWKS. That counts as a failed fetch, and the
    // next lines show that the EC key is still there.
    served = "<html>bad gateway</html>";
    EXPECT_FALSE(verifier.verify(minter.es256(good(), "rotated")).ok());
    EXPECT_EQ(fetches, 5);
    EXPECT_TRUE(verifier.verify(minter.es256(good())).ok());
}

// A stand-in auth service for the cache: the JWKS it serves now, with the max-age it sends.
struct JwksService {
    std::optional<json> document;  // nullopt: down
    std::optional<std::chrono::seconds> max_age;
    int fetches = 0;
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

    // Both lambdas hold a pointer to this object, so it must outlive the cache and stay where it
    // is. The tests therefore declare the service before the cache.
    portal::JwksCache cache(std::chrono::seconds min_refetch = std::chrono::seconds(30),
                            std::chrono::seconds lifetime = std::chrono::minutes(10)) {
        return portal::JwksCache(
            [this]() -> std::optional<portal::JwksDocument> {
                ++fetches;
                if (!document)
                    return std::nullopt;
                return portal::JwksDocument{document->dump(), max_age};
            },
            {min_refetch, lifetime}, [this] { return now; });
    }
};

json jwks_without(json document, const std::string& kid) {
    auto& keys = document["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if ((*it)["kid"] == kid) {
            // Erasing invalidates the iterator, so the loop has to end here; one match is enough,
            // as a kid names one key.
            keys.erase(it);
            break;
        }
    }
    return document;
}

// Fetched keys live ten minutes: a key the auth service stops listing stops being trusted
// at the next fetch after that, even though its kid is known and no unknown kid arrives.
TEST_F(PortalTokenAttacks, FetchedKeysAreFetchedAgainAfterTheirLifetime) {
    JwksService service;
    service.document = minter.jwks();
    auto cache = service.cache();
    portal::TokenVerifier verifier(cache, kIssuer, std::nullopt);

    EXPECT_TRUE(verifier.verify(minter.es256(good())).ok());
    EXPECT_EQ(service.fetches, 1);
    service.now += std::chrono::minutes(9);
    EXPECT_TRUE(verifier.verify(minter.es256(good())).ok());
    EXPECT_EQ(service.fetches, 1) << "fresh keys are not fetched again";

    // The EC key is revoked at the project.
    service.document = jwks_without(minter.jwks(), TokenMinter::kEcKid);
    // Nine minutes and one make exactly ten, and at that age the keys are already stale. The kid
    // is still known, so age alone causes this fetch.
    service.now += std::chrono::minutes(1);
    // The signature is as good as before; the token is refused because its key is no longer
    // listed.
    EXPECT_EQ(verifier.verify(minter.es256(good())).error(), TokenError::UnknownKey);
    EXPECT_EQ(service.fetches, 2);
    EXPECT_TRUE(verifier.verify(minter.rs256(good())).ok()) << "the key still listed stays";
    EXPECT_EQ(service.fetches, 2);

    // Stale keys whose refresh fails are kept, and the refresh is retried at the fetch rate.
    service.now += std::chrono::minutes(10);
    service.document.reset();
    EXPECT_TRUE(verifier.verify(minter.rs256(good())).ok());
    // The failed refresh a moment ago holds back the next one, so this check uses the old keys and
    // the count stays at three.
    EXPECT_TRUE(verifier.verify(minter.rs256(good())).ok());
    EXPECT_EQ(service.fetches, 3);
    service.now += std::chrono::seconds(30);
    // An empty list is a valid answer, unlike an outage, so it replaces the keys known so far. The
    // 30 seconds just passed are exactly the fetch interval, which allows the retry.
    service.document = json{{"keys", json::array()}};
    EXPECT_EQ(verifier.verify(minter.rs256(good())).error(), TokenError::UnknownKey)
        << "an empty JWKS trusts no key";
    EXPECT_EQ(service.fetches, 4);
}

// The lifetime the auth service asks for with Cache-Control, bounded below by the fetch rate
// limit and above by the cache's own lifetime.
TEST_F(PortalTokenAttacks, TheKeysLifetimeHonoursMaxAgeWithinBounds) {
    using std::chrono::seconds;
    struct Case {
        const char* what;
        std::optional<seconds> max_age;
        seconds fresh_until;  // still fresh just before, fetched again at
    };
    // The lifetime is the max-age held between 30 and 600 seconds: 120 stays 120, 0 becomes 30 and
    // 86400 becomes 600. Without a max-age it is the full 600.
    const std::vector<Case> cases = {
        {"no max-age: the cache's lifetime", std::nullopt, seconds(600)},
        {"a shorter max-age", seconds(120), seconds(120)},
        {"max-age 0 (no-store): the fetch rate limit", seconds(0), seconds(30)},
        {"a longer max-age: the cache's lifetime", seconds(86400), seconds(600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JwksService service;
        service.document = minter.jwks();
        service.max_age = c.max_age;
        auto cache = service.cache(seconds(30), seconds(600));
        const auto start = service.now;
        // The kid is one the JWKS has, so no call in this loop fetches for an unknown kid; only
        // the age of the keys can cause the second fetch.
        cache.keys_for(TokenMinter::kEcKid);
        // Checked on both sides of the border: one second before it the keys are still used, and
        // at the border itself they are fetched again.
        service.now = start + c.fresh_until - seconds(1);
        cache.keys_for(TokenMinter::kEcKid);
        EXPECT_EQ(service.fetches, 1);
        service.now = start + c.fresh_until;
        cache.keys_for(TokenMinter::kEcKid);
        EXPECT_EQ(service.fetches, 2);
    }
}

// A token refused on its form alone gets its verdict without any fetch of the keys, however
// many arrive, and before the keys were ever fetched.
TEST_F(PortalTokenAttacks, AMalformedTokenFetchesNoKeys) {
    const std::string es = minter.es256(good());
    const json es_header = {{"alg", "ES256"}, {"typ", "JWT"}};
    const std::string body = b64url(good().dump());
    struct Case {
        const char* what;
        std::string token;
        TokenError refused;
    };
    // The made-up tokens end in a well-formed third part, so their fault lies in the header or in
    // the number of parts. ES256 without a kid is refused here too, as no fetch could supply a key
    // for it. An "alg" that is absent is Malformed, one that is not accepted is UnsupportedAlg.
    const std::vector<Case> cases = {
        {"empty", "", TokenError::Malformed},
        {"one part", "abc", TokenError::Malformed},
        {"four parts", es + ".x", TokenError::Malformed},
        {"a header that is not Base64url", "!!." + body + ".c2ln", TokenError::Malformed},
        {"a header that is not JSON", b64url("{alg") + "." + body + ".c2ln", TokenError::Malformed},
        {"a payload that is not JSON",
         es.substr(0, es.find('.')) + "." + b64url("nope") + es.substr(es.rfind('.')),
         TokenError::Malformed},
        {"no alg", b64url(R"({"kid":"test-ec-key"})") + "." + body + ".c2ln",
         TokenError::Malformed},
        {"alg none", TokenMinter::unsigned_token(good()), TokenError::UnsupportedAlg},
        {"crit header",
         b64url(R"({"alg":"ES256","kid":"test-ec-key","crit":["exp"]})") + "." + body + ".c2ln",
         TokenError::UnsupportedAlg},
        {"ES256 without kid", b64url(es_header.dump()) + "." + body + ".c2ln",
         TokenError::UnknownKey},
        {"HS256 without a secret", TokenMinter::hs256({{"alg", "HS256"}}, good(), kSecret),
         TokenError::UnsupportedAlg},
        {"oversized", std::string(20000, 'a') + "." + body + ".c2ln", TokenError::Malformed},
    };
    JwksService service;
    // The service is up and would answer, so a count of zero means that nobody asked.
    service.document = minter.jwks();
    auto cache = service.cache();
    portal::TokenVerifier verifier(cache, kIssuer, std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Repeating each token shows that a refusal does not lead to a fetch later on either.
        for (int i = 0; i < 3; ++i) {
            const auto verdict = verifier.verify(c.token);
            ASSERT_FALSE(verdict.ok());
            EXPECT_EQ(verdict.error(), c.refused) << portal::token_error_text(verdict.error());
        }
    }
    EXPECT_EQ(service.fetches, 0);
    EXPECT_FALSE(cache.loaded());
    EXPECT_TRUE(verifier.verify(es).ok()) << "a well-formed token still fetches";
    EXPECT_EQ(service.fetches, 1);
}

TEST(PortalCacheControl, MaxAgeNoStoreAndNoCache) {
    using std::chrono::seconds;
    // Zero and nullopt mean different things to the cache: zero asks for the shortest lifetime,
    // nullopt leaves the cache's own. So no-store and no-cache give zero, even next to a max-age,
    // while an unreadable value is treated as if there were none. Directive names ignore case and
    // the value may be quoted. A number too large to hold becomes the maximum instead of wrapping
    // round.
    const std::vector<std::pair<const char*, std::optional<seconds>>> cases = {
        {"max-age=600", seconds(600)},
        {"public, max-age=60, must-revalidate", seconds(60)},
        {"  Max-Age=\"45\" ", seconds(45)},
        {"no-store", seconds(0)},
        {"max-age=600, no-cache", seconds(0)},
        {"public", std::nullopt},
        {"", std::nullopt},
        {"max-age=", std::nullopt},
        {"max-age=-5", std::nullopt},
        {"max-age=12abc", std::nullopt},
        {"s-maxage=30", std::nullopt},
        {"max-age=99999999999999999999999", seconds::max()},
    };
    for (const auto& [header, expected] : cases)
        EXPECT_EQ(portal::cache_max_age(header), expected) << header;
}

// Verified tokens are taken from the cache (until their exp: the cache's own test), but never
// past the key that signed them: a key dropped from the JWKS takes its tokens with it.
TEST_F(PortalTokenAttacks, CachedClaimsLastUntilExpAndNotPastTheirKey) {
    JwksService service;
    service.document = minter.jwks();
    auto cache = service.cache();
    // The last argument gives the verifier room for 16 verified tokens.
    portal::TokenVerifier verifier(cache, kIssuer, kSecret, 16);
    const std::string es = minter.es256(good());
    const std::string hs = TokenMinter::hs256({{"alg", "HS256"}}, good(), kSecret);
    for (const auto* token : {&es, &hs}) {
        // The second round can be answered from the cache and must give the same claims as the
        // full check did.
        for (int i = 0; i < 2; ++i) {
            const auto verdict = verifier.verify(*token);
            ASSERT_TRUE(verdict.ok()) << portal::token_error_text(verdict.error());
            EXPECT_EQ(verdict->sub, kUser);
            EXPECT_EQ(verdict->session_id, std::optional<std::string>(kSession));
        }
    }
    // The EC key is revoked; once the keys are fetched again its cached token is refused.
    service.document = jwks_without(minter.jwks(), TokenMinter::kEcKid);
    // This clock reaches only the key cache, so the keys age by ten minutes while the tokens stay
    // short of their exp. That is why the next verdict is UnknownKey and not Expired.
    service.now += std::chrono::minutes(10);
    EXPECT_EQ(verifier.verify(es).error(), TokenError::UnknownKey);
    // Signed with the secret and not with a listed key, so a change of the JWKS does not touch it.
    EXPECT_TRUE(verifier.verify(hs).ok());
}

// The cache is bounded: past its capacity it forgets, and forgotten tokens verify afresh.
TEST(PortalClaimsCache, KeepsAtMostItsCapacityAndTheUnexpired) {
    portal::ClaimsCache cache(2);
    portal::Claims claims;
    claims.sub = kUser;
    // Times are plain numbers passed to the calls, so expiry is tested without a clock.
    claims.exp = 100;
    cache.put("a", claims, "k", 10);
    cache.put("b", claims, "k", 10);
    EXPECT_TRUE(cache.find("a", 10));
    EXPECT_TRUE(cache.find("b", 99));
    // The exp itself is already too late: 99 still finds the entry, 100 does not.
    EXPECT_FALSE(cache.find("b", 100)) << "expired at its exp";
    EXPECT_FALSE(cache.find("c", 10));
    // Put again so that two live entries are present before "c" arrives, whether or not the
    // expired lookup removed this one.
    cache.put("b", claims, "k", 10);
    cache.put("c", claims, "k", 10);  // full and nothing expired: all go
    EXPECT_FALSE(cache.find("a", 10));
    EXPECT_FALSE(cache.find("b", 10));
    EXPECT_TRUE(cache.find("c", 10));
    // The kid is kept with the claims, which lets a cached token be tied to the key that signed
    // it.
    EXPECT_EQ(cache.find("c", 10)->kid, "k");
    // With a capacity of zero nothing is kept, and a put is simply without effect.
    portal::ClaimsCache none(0);
    none.put("a", claims, "k", 10);
    EXPECT_FALSE(none.find("a", 10));
}

}  // namespace
