// The devserver as the auth service's stand-in: ES256 access tokens that verify with its
// JWKS, the admin generate_link call, one-time codes and the password grant, in the
// service's own answer and error forms.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "devserver_process.hpp"

using nlohmann::json;
using quorvel_devserver_test::DevserverConfig;
using quorvel_devserver_test::DevserverProcess;
using quorvel_devserver_test::kDemoEmail;

namespace {

// with_secret gives this to the server and service_headers sends it back, so both sides of an
// admin call agree.
const std::string kSecret = "test-secret-key";

// Lets a key be released when an ASSERT or an exception leaves a test early.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// ---- JOSE helpers of the test's own, on OpenSSL ----

std::string b64url_decode(std::string text) {
    // EVP_DecodeBlock knows only the standard alphabet, so the two URL-safe characters are mapped
    // back first.
    for (auto& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    // The decoder takes whole groups of four. An ES256 signature of 86 characters gets two "=" and
    // becomes 88.
    while (text.size() % 4 != 0)
        text.push_back('=');
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        throw std::runtime_error("bad base64url");
    // EVP_DecodeBlock counts padding as zero bytes: 88 characters give 66, and taking off one for
    // each "=" leaves the 64 real ones.
    out.resize(static_cast<std::size_t>(n) -
               static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '=')));
    return out;
}

std::string b64url_encode(const std::string& bytes) {
    // The extra byte holds the NUL that EVP_EncodeBlock appends. For 64 bytes this is 4 * 22 + 1 =
    // 89; the call returns 88, and removing two "=" leaves 86 characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=')
        out.pop_back();
    for (auto& c : out)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// The parts of a compact token. signing_input keeps the received text, because the signature
// covers those exact bytes and dumping the parsed JSON again could give different ones.
struct Jws {
    json header;
    json claims;
    std::string signing_input;
    std::string signature;  // raw r || s
};

// Expects two dots. For "aa.bbb.cc" a is 2 and b is 6, so the claims are the 3 characters from
// index 3 and the signing input is "aa.bbb". A part that is not base64url or JSON throws and so
// fails the test.
Jws split(const std::string& token) {
    const auto a = token.find('.');
    const auto b = token.find('.', a + 1);
    return {json::parse(b64url_decode(token.substr(0, a))),
            json::parse(b64url_decode(token.substr(a + 1, b - a - 1))), token.substr(0, b),
            b64url_decode(token.substr(b + 1))};
}

// The public key of a JWK {"kty":"EC","crv":"P-256","x","y"}.
Pkey key_from_jwk(const json& jwk) {
    const std::string x = b64url_decode(jwk.at("x"));
    const std::string y = b64url_decode(jwk.at("y"));
    // 0x04 marks an uncompressed curve point, followed by x and y: 1 + 32 + 32 = 65 bytes.
    std::string point = "\x04" + x + y;
    // The builder keeps pointers to what is pushed until OSSL_PARAM_BLD_to_param copies it, so
    // point must live at least that long.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // Stays null if either of the next two calls fails; that is tested only after the context and
    // parameters have been freed.
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (raw == nullptr)
        throw std::runtime_error("the JWK is not a P-256 public key");
    return Pkey(raw);
}

// JOSE writes an ECDSA signature as r and s side by side, 32 bytes each, while OpenSSL verifies
// the DER form. The input must hold 64 bytes, which es256_verifies checks first.
std::string der_of(const std::string& jose) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
    ECDSA_SIG_set0(
        sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(jose.data()), 32, nullptr),
        BN_bin2bn(reinterpret_cast<const unsigned char*>(jose.data()) + 32, 32, nullptr));
    // With a null pointer i2d_ECDSA_SIG allocates the buffer itself, and the caller frees it with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

bool es256_verifies(EVP_PKEY* key, const Jws& jws) {
    // der_of reads exactly 64 bytes, so any other length is answered here as a signature that does
    // not verify.
    if (jws.signature.size() != 64)
        return false;
    const std::string der = der_of(jws.signature);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 1 only for a match; a mismatch and an internal error both end up as
    // false.
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                         reinterpret_cast<const unsigned char*>(jws.signing_input.data()),
                         jws.signing_input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// Builds a complete token with any key, which lets a test present well-formed tokens that the
// server did not sign. OpenSSL yields DER, so the result is turned back into the 64-byte JOSE
// form.
std::string es256_sign(EVP_PKEY* key, const json& header, const json& claims) {
    const std::string input = b64url_encode(header.dump()) + "." + b64url_encode(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // Without an output buffer this only reports the largest possible size. The second call writes
    // the signature and sets size to its true length, which for DER can be smaller.
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string der(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // size now bounds the parse, so unused bytes at the end of der are not read.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
    std::string jose(64, '\0');
    // Padding to 32 bytes matters when a number starts with zero bytes: a 31-byte r written
    // without it would leave s at the wrong offset.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(jose.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(jose.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return input + "." + b64url_encode(jose);
}

Pkey new_p256() {
    return Pkey(EVP_EC_gen("P-256"));
}

void write_pem(EVP_PKEY* key, const std::filesystem::path& file) {
    FILE* f = std::fopen(file.c_str(), "w");
    // No cipher and no passphrase, so the server can load the file without asking for one. The
    // call takes EC and RSA keys alike.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

std::string coordinate_b64(EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    // Given a null pointer, OpenSSL allocates the number and the caller owns it, hence the Bn
    // right after.
    EVP_PKEY_get_bn_param(key, name, &raw);
    Bn bn(raw);
    std::string out(32, '\0');
    // A P-256 coordinate in a JWK has a fixed width of 32 bytes, 43 characters in base64url, so
    // leading zeros must stay or the comparison with the published key would sometimes fail.
    BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32);
    return b64url_encode(out);
}

// ---- HTTP helpers ----

json jwks(const DevserverProcess& server) {
    auto res = server.client().Get("/auth/v1/.well-known/jwks.json");  // no apikey needed
    // ASSERT macros work only in functions returning void, so a helper that returns a value
    // reports failure by throwing.
    if (!res || res->status != 200)
        throw std::runtime_error("no JWKS");
    return json::parse(res->body);
}

httplib::Result post(const DevserverProcess& server, const std::string& path, const json& body,
                     httplib::Headers headers) {
    return server.client().Post(path.c_str(), headers, body.dump(), "application/json");
}

// The service key goes into both headers, as the API key and as the bearer token.
httplib::Headers service_headers() {
    return {{"apikey", kSecret}, {"Authorization", "Bearer " + kSecret}};
}

// Tells whether the REST side accepts a token, apart from the auth service's own opinion. No reply
// at all gives -1, which matches no expected status.
int rest_status(const DevserverProcess& server, const std::string& token) {
    auto res = server.client().Get("/rest/v1/contracts?select=id", server.supabase_headers(token));
    return res ? res->status : -1;
}

// The auth service's error form, checked whole: {"code": status, "error_code", "msg"}.
void expect_auth_error(const httplib::Result& res, int status, const std::string& code) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    // With exceptions off a body that is not JSON becomes a discarded value, which fails the
    // object check and prints the body instead of throwing.
    const auto body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    // An absent field falls back to 0 or to empty text, so it fails the comparison and does not
    // throw.
    EXPECT_EQ(body.value("code", 0), status) << res->body;
    EXPECT_EQ(body.value("error_code", ""), code) << res->body;
    EXPECT_TRUE(body.contains("msg") && body["msg"].is_string() && !body["msg"].empty())
        << res->body;
}

// Accepts only lower-case version 4 UUIDs: the third group starts with 4 and the fourth with 8, 9,
// a or b.
bool is_uuid(const std::string& text) {
    static const std::regex form(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

// Puts the secret first and then any further options, so a test can combine admin access with
// other settings.
DevserverConfig with_secret(std::vector<std::string> more = {}) {
    DevserverConfig config;
    config.extra_args = {"--secret-key", kSecret};
    config.extra_args.insert(config.extra_args.end(), more.begin(), more.end());
    return config;
}

}  // namespace

// Works as an outside verifier would: the key is rebuilt from the published JWK alone, then used
// on the tokens of a sign-in and of a renewal. The claims are compared with what the server
// reports about itself and the user.
TEST(DevserverAuthTokens, AccessTokensAreES256JwtsThatVerifyWithTheJwks) {
    DevserverConfig config;
    // A lifetime set here shows that the exp claim follows the option.
    config.access_ttl_secs = 120;
    DevserverProcess server(config);
    const auto keys = jwks(server);
    // This must hold before the next line: keys is const, and operator[] on const JSON must not be
    // used for an absent member or element.
    ASSERT_EQ(keys.at("keys").size(), 1u);
    const auto& jwk = keys["keys"][0];
    EXPECT_EQ(jwk.at("kty"), "EC");
    EXPECT_EQ(jwk.at("crv"), "P-256");
    EXPECT_EQ(jwk.at("alg"), "ES256");
    EXPECT_EQ(jwk.at("use"), "sig");
    EXPECT_FALSE(jwk.contains("d")) << "the private part must never be published";
    const Pkey public_key = key_from_jwk(jwk);

    const auto pair = server.sign_in();
    const Jws jws = split(pair.access_token);
    // Comparing the whole object also catches an unexpected extra header field.
    EXPECT_EQ(jws.header, (json{{"alg", "ES256"}, {"kid", jwk.at("kid")}, {"typ", "JWT"}}));
    EXPECT_TRUE(es256_verifies(public_key.get(), jws));

    // The user endpoint supplies the id that the sub claim is held against.
    auto user = server.client().Get("/auth/v1/user", server.supabase_headers(pair.access_token));
    ASSERT_EQ(user->status, 200);
    const auto& c = jws.claims;
    EXPECT_EQ(c.at("iss"), server.base_url() + "/auth/v1");
    EXPECT_EQ(c.at("sub"), json::parse(user->body).at("id"));
    EXPECT_EQ(c.at("aud"), "authenticated");
    EXPECT_EQ(c.at("role"), "authenticated");
    EXPECT_EQ(c.at("email"), kDemoEmail);
    EXPECT_EQ(c.at("aal"), "aal1");
    EXPECT_EQ(c.at("is_anonymous"), false);
    EXPECT_TRUE(is_uuid(c.at("session_id"))) << c.dump();
    // Both claims are whole seconds, so 121 is allowed for rounding, while anything under the
    // configured 120 fails.
    const auto lifetime = c.at("exp").get<std::int64_t>() - c.at("iat").get<std::int64_t>();
    EXPECT_GE(lifetime, 120);
    EXPECT_LE(lifetime, 121);

    // A renewal keeps the auth session; a new sign-in starts another one.
    auto renewed = post(server, "/auth/v1/token?grant_type=refresh_token",
                        {{"refresh_token", pair.refresh_token}}, server.supabase_headers());
    ASSERT_EQ(renewed->status, 200);
    const Jws next = split(json::parse(renewed->body).at("access_token"));
    EXPECT_TRUE(es256_verifies(public_key.get(), next));
    EXPECT_EQ(next.claims.at("session_id"), c.at("session_id"));
    // The user is the same, so a different id shows that the session, not the user, is what the
    // claim names.
    EXPECT_NE(split(server.sign_in().access_token).claims.at("session_id"), c.at("session_id"));

    // Any change to the signed text breaks the signature.
    Jws tampered = jws;
    // Flips the lowest bit of the last payload character, for example "A" to "@". The check works
    // on the text and never decodes it, so any changed byte will do.
    tampered.signing_input.back() ^= 1;
    EXPECT_FALSE(es256_verifies(public_key.get(), tampered));
}

// Runs three situations on servers of their own: a key file that is given, a key the server makes
// for itself, and files it must reject at start.
TEST(DevserverAuthTokens, TheKeyComesFromJwtKeyOrIsGeneratedOnceOwnerOnly) {
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-jwtkey-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why dir is a writable string and holds
    // the real name afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::filesystem::path key_file = std::filesystem::path(dir) / "given.pem";
    const Pkey own = new_p256();
    write_pem(own.get(), key_file);
    {
        DevserverConfig config;
        config.extra_args = {"--jwt-key", key_file.string()};
        DevserverProcess server(config);
        const json jwk = jwks(server)["keys"][0];
        // Comparing coordinates shows that the given key is the one published; the check with own
        // below shows that it also signs.
        EXPECT_EQ(jwk.at("x"), coordinate_b64(own.get(), OSSL_PKEY_PARAM_EC_PUB_X));
        EXPECT_EQ(jwk.at("y"), coordinate_b64(own.get(), OSSL_PKEY_PARAM_EC_PUB_Y));
        EXPECT_TRUE(es256_verifies(own.get(), split(server.sign_in().access_token)));
        // With a key given, none is generated in the data folder.
        EXPECT_FALSE(std::filesystem::exists(server.data_dir() / "jwt-key.pem"));
    }
    {
        DevserverProcess server;
        const auto generated = server.data_dir() / "jwt-key.pem";
        struct stat info {};
        ASSERT_EQ(stat(generated.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: 0600 is read and write for
        // the owner, nothing for others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const auto kid = jwks(server)["keys"][0].at("kid");
        // Taken before the restart, so its acceptance afterwards needs both the same key and the
        // session record to have survived.
        const auto token = server.sign_in().access_token;
        server.restart();
        EXPECT_EQ(jwks(server)["keys"][0].at("kid"), kid) << "the kept key signs after a restart";
        EXPECT_EQ(rest_status(server, token), 200);
    }
    // Anything but a P-256 private key keeps the server from starting.
    const std::filesystem::path rsa_file = std::filesystem::path(dir) / "rsa.pem";
    // A valid private key of the wrong kind, so the key type is tested apart from an unreadable
    // file. The temporary Pkey lives until write_pem has returned.
    write_pem(Pkey(EVP_RSA_gen(2048)).get(), rsa_file);
    const std::filesystem::path junk_file = std::filesystem::path(dir) / "junk.pem";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before a server reads it.
    std::ofstream(junk_file) << "not a key\n";
    for (const auto& bad : {rsa_file, junk_file, std::filesystem::path(dir) / "missing.pem"}) {
        DevserverConfig config;
        config.extra_args = {"--jwt-key", bad.string()};
        // A server that does not start shows up as an exception from the constructor.
        EXPECT_THROW(DevserverProcess server(config), std::runtime_error) << bad;
    }
    std::filesystem::remove_all(dir);
}

// Tokens that are not exactly what this server signed and recorded are refused by every
// surface: the REST side with 401, the auth service with 403 bad_jwt.
TEST(DevserverAuthTokens, ForgedAndAlteredTokensAreRefused) {
    // A single sign-in supplies the real token, and each case below departs from it in its own
    // way. The real token is tried again at the end.
    DevserverProcess server;
    const auto pair = server.sign_in();
    const Jws real = split(pair.access_token);
    const Pkey other = new_p256();
    json later = real.claims;
    // One hour more than was signed: a server that read the claims without checking the signature
    // would take this token.
    later["exp"] = later["exp"].get<std::int64_t>() + 3600;
    json none_header = {{"alg", "none"}, {"typ", "JWT"}};
    // Keeps the real kid, so looking up the key succeeds and the algorithm named in the header is
    // what has to be refused.
    json hs_header = {{"alg", "HS256"}, {"kid", real.header["kid"]}, {"typ", "JWT"}};
    const std::string payload = b64url_encode(real.claims.dump());
    // Still in base64url, ready to be attached to another header or payload.
    const std::string sig = pair.access_token.substr(pair.access_token.rfind('.') + 1);
    struct Case {
        const char* name;
        std::string token;
    };
    // The truncated case cuts 4 of the signature's 86 characters; the remaining 82 decode to 61
    // bytes instead of 64. The case after it has only one dot and so no third part at all.
    const Case cases[] = {
        {"signed by another key with the same kid",
         es256_sign(other.get(), real.header, real.claims)},
        {"alg none", b64url_encode(none_header.dump()) + "." + payload + "."},
        {"HS256 header on the real signature",
         b64url_encode(hs_header.dump()) + "." + payload + "." + sig},
        {"claims changed under the real signature",
         b64url_encode(real.header.dump()) + "." + b64url_encode(later.dump()) + "." + sig},
        {"truncated signature", pair.access_token.substr(0, pair.access_token.size() - 4)},
        {"no signature part", real.signing_input},
        {"opaque text", "not-a-jwt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rest_status(server, c.token), 401);
        expect_auth_error(server.client().Get("/auth/v1/user", server.supabase_headers(c.token)),
                          403, "bad_jwt");
    }
    // Shows that the refusals came from the altered tokens and not from a session that had ended
    // along the way.
    EXPECT_EQ(rest_status(server, pair.access_token), 200);

    // A correctly signed token is still refused once its session ended or it was expired.
    server.expire_access_tokens();
    expect_auth_error(
        server.client().Get("/auth/v1/user", server.supabase_headers(pair.access_token)), 403,
        "bad_jwt");
    // Sending no user token is a different answer from sending a bad one: 401 instead of 403.
    expect_auth_error(server.client().Get("/auth/v1/user", server.supabase_headers()), 401,
                      "no_authorization");
}

// Follows a generated link through its whole life: the fields of the answer, the exchange for a
// session, the refusal of a second use, replacement by a newer link, and a link for an address not
// seen before.
TEST(DevserverAuthAdmin, GenerateLinkAnswersTheRealFormAndItsHashSignsIn) {
    DevserverProcess server(with_secret());
    auto res = post(
        server, "/auth/v1/admin/generate_link",
        {{"type", "magiclink"}, {"email", kDemoEmail}, {"redirect_to", "http://127.0.0.1:9/after"}},
        service_headers());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto link = json::parse(res->body);
    const std::string hash = link.at("hashed_token");
    // 56 hex digits stand for 28 bytes.
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{56}"))) << hash;
    EXPECT_TRUE(std::regex_match(link.at("email_otp").get<std::string>(), std::regex("[0-9]{6}")));
    EXPECT_EQ(link.at("verification_type"), "magiclink");
    EXPECT_EQ(link.at("redirect_to"), "http://127.0.0.1:9/after");
    // The target is percent-encoded, ":" as %3A and "/" as %2F, so that it stays a single query
    // value.
    EXPECT_EQ(link.at("action_link"),
              server.base_url() + "/auth/v1/verify?token=" + hash +
                  "&type=magiclink&redirect_to=http%3A%2F%2F127.0.0.1%3A9%2Fafter");
    EXPECT_EQ(link.at("email"), kDemoEmail);
    // This is the user's id, not the link's; the session bought below must carry the same one.
    EXPECT_TRUE(is_uuid(link.at("id")));
    EXPECT_EQ(link.at("aud"), "authenticated");

    // The application's exchange: the hashed token buys a session, once.
    const json exchange = {{"type", "magiclink"}, {"token_hash", hash}};
    auto first = post(server, "/auth/v1/verify", exchange, server.supabase_headers());
    ASSERT_EQ(first->status, 200) << first->body;
    const auto session = json::parse(first->body);
    EXPECT_EQ(session.at("user").at("id"), link.at("id"));
    // The first amr entry records how the session was started, so a link can be told from a code
    // or a password.
    EXPECT_EQ(split(session.at("access_token")).claims.at("amr")[0].at("method"), "magiclink");
    EXPECT_EQ(rest_status(server, session.at("access_token")), 200);
    // The same request again: a spent hash gets the same answer as an expired one.
    expect_auth_error(post(server, "/auth/v1/verify", exchange, server.supabase_headers()), 403,
                      "otp_expired");

    // The code of a fresh link works instead of its hash; a newer link replaces an older one.
    const auto older =
        json::parse(post(server, "/auth/v1/admin/generate_link",
                         {{"type", "magiclink"}, {"email", kDemoEmail}}, service_headers())
                        ->body);
    // Must be requested after the older link, since the later request is the one that stays valid.
    const auto newer =
        json::parse(post(server, "/auth/v1/admin/generate_link",
                         {{"type", "magiclink"}, {"email", kDemoEmail}}, service_headers())
                        ->body);
    // Without a redirect_to in the request, the server's own base URL is used.
    EXPECT_EQ(newer.at("redirect_to"), server.base_url());
    // Tried before the newer code is spent, so the refusal can only come from the replacement.
    expect_auth_error(post(server, "/auth/v1/verify",
                           {{"type", "magiclink"}, {"token_hash", older.at("hashed_token")}},
                           server.supabase_headers()),
                      403, "otp_expired");
    // A six-digit code is sent with the address it belongs to and the type "email", although the
    // link was made as a magiclink.
    auto by_code =
        post(server, "/auth/v1/verify",
             {{"type", "email"}, {"email", kDemoEmail}, {"token", newer.at("email_otp")}},
             server.supabase_headers());
    EXPECT_EQ(by_code->status, 200) << by_code->body;

    // An unknown address becomes a user, whose link signs in like any other.
    auto fresh = post(server, "/auth/v1/admin/generate_link",
                      {{"type", "magiclink"}, {"email", "fresh@quorvel.test"}}, service_headers());
    ASSERT_EQ(fresh->status, 200) << fresh->body;
    const auto fresh_link = json::parse(fresh->body);
    EXPECT_EQ(fresh_link.at("email"), "fresh@quorvel.test");
    auto fresh_session = post(server, "/auth/v1/verify",
                              {{"type", "email"}, {"token_hash", fresh_link.at("hashed_token")}},
                              server.supabase_headers());
    ASSERT_EQ(fresh_session->status, 200) << fresh_session->body;
    // Equal ids show that the user created for the link is the one who gets signed in.
    EXPECT_EQ(json::parse(fresh_session->body).at("user").at("id"), fresh_link.at("id"));
}

// Goes through the refusals of the two admin endpoints as tables and single calls, then creates a
// user and signs in with the password to show that a proper call works.
TEST(DevserverAuthAdmin, GenerateLinkAndCreateUserRefuseBadCallsInTheServiceForm) {
    DevserverProcess server(with_secret());
    // A valid session of an ordinary user, to show that being signed in does not make a caller an
    // admin.
    const auto user_token = server.sign_in().access_token;
    // Shared by the first three cases, so only their headers can cause the refusal.
    const json good = {{"type", "magiclink"}, {"email", kDemoEmail}};
    struct Case {
        const char* name;
        json body;
        httplib::Headers headers;
        int status;
        const char* code;
    };
    // The JSON library reads a list of pairs that start with a string as an object, so the case
    // with a real array has to say json::array(). No bearer key at all gives 401, a wrong one 403.
    const Case cases[] = {
        {"publishable key only", good, server.supabase_headers(), 401, "no_authorization"},
        {"a user's token", good, server.supabase_headers(user_token), 403, "not_admin"},
        {"a wrong secret",
         good,
         {{"apikey", "test-publishable-key"}, {"Authorization", "Bearer nope"}},
         403,
         "not_admin"},
        {"unsupported type",
         {{"type", "sorcery"}, {"email", kDemoEmail}},
         service_headers(),
         400,
         "validation_failed"},
        {"no type", {{"email", kDemoEmail}}, service_headers(), 400, "validation_failed"},
        {"no email", {{"type", "magiclink"}}, service_headers(), 400, "validation_failed"},
        {"email not an address",
         {{"type", "magiclink"}, {"email", "demo"}},
         service_headers(),
         400,
         "validation_failed"},
        {"email not text",
         {{"type", "magiclink"}, {"email", 7}},
         service_headers(),
         400,
         "validation_failed"},
        {"body not an object", json::array(), service_headers(), 400, "validation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_auth_error(post(server, "/auth/v1/admin/generate_link", c.body, c.headers), c.status,
                          c.code);
    }
    // Sent directly, because post() dumps a JSON value and could not produce broken text.
    // Unreadable JSON has its own code, apart from readable JSON with wrong content.
    auto not_json = server.client().Post("/auth/v1/admin/generate_link", service_headers(), "{",
                                         "application/json");
    expect_auth_error(not_json, 400, "bad_json");

    // Without --secret-key no key is the service's.
    DevserverProcess keyless;
    // The same headers that work on the other server, so the absent option is the only difference.
    auto keyless_link = post(keyless, "/auth/v1/admin/generate_link", good, service_headers());
    ASSERT_TRUE(keyless_link);
    EXPECT_EQ(keyless_link->status, 401) << keyless_link->body;
    // Whatever form the refusal takes, it must not carry a usable token.
    EXPECT_EQ(keyless_link->body.find("hashed_token"), std::string::npos);

    // Created users sign in with their password; a taken address or short password is refused.
    auto created = post(
        server, "/auth/v1/admin/users",
        {{"email", "client@quorvel.test"}, {"password", "s3cret-pass"}, {"email_confirm", true}},
        service_headers());
    ASSERT_EQ(created->status, 200) << created->body;
    EXPECT_EQ(json::parse(created->body).at("email"), "client@quorvel.test");
    // No password is sent, so the refusal has to be about the address, which the call above has
    // just taken.
    expect_auth_error(
        post(server, "/auth/v1/admin/users", {{"email", "client@quorvel.test"}}, service_headers()),
        422, "email_exists");
    expect_auth_error(post(server, "/auth/v1/admin/users",
                           {{"email", "x@quorvel.test"}, {"password", "123"}}, service_headers()),
                      422, "weak_password");
    // The admin check applies to this endpoint as well, with a body that would otherwise be
    // acceptable.
    expect_auth_error(post(server, "/auth/v1/admin/users", {{"email", "y@quorvel.test"}},
                           server.supabase_headers(user_token)),
                      403, "not_admin");
    // The password set through the admin call is used on the public endpoint with only the
    // publishable headers.
    auto signed_in = post(server, "/auth/v1/token?grant_type=password",
                          {{"email", "client@quorvel.test"}, {"password", "s3cret-pass"}},
                          server.supabase_headers());
    EXPECT_EQ(signed_in->status, 200) << signed_in->body;
}

namespace {

// Reads a pending code through the admin view. JSON null means there is none, or no reply, so
// callers test is_null or is_object before taking the code.
json otp_of(const DevserverProcess& server, const std::string& email) {
    auto res = server.client().Get(("/__admin/otp?email=" + email).c_str(), server.admin_headers());
    if (!res || res->status != 200)
        return nullptr;
    return json::parse(res->body);
}

httplib::Result send_otp(const DevserverProcess& server, const json& body) {
    return post(server, "/auth/v1/otp", body, server.supabase_headers());
}

// Returns the raw reply, so the same call serves for both accepted and refused codes.
httplib::Result verify_code(const DevserverProcess& server, const std::string& email,
                            const std::string& code) {
    return post(server, "/auth/v1/verify", {{"type", "email"}, {"email", email}, {"token", code}},
                server.supabase_headers());
}

}  // namespace

// Sends a code, reads it as the admin, tries it wrongly in two ways and then correctly. The order
// matters, since the correct attempt uses the code up.
TEST(DevserverAuthOtp, AOneTimeCodeIsSentReadByTheAdminAndVerifiedOnce) {
    DevserverProcess server;
    const std::string email = "coder@quorvel.test";
    auto sent = send_otp(server, {{"email", email}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200);
    // The public answer is empty and does not give the code away, which is why the admin view is
    // needed to read it.
    EXPECT_EQ(json::parse(sent->body), json::object());
    const auto otp = otp_of(server, email);
    ASSERT_TRUE(otp.is_object());
    const std::string code = otp.at("code");
    ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;

    // Picks a value that surely differs from the real code: "000001" if that happens to be
    // "000000", otherwise "000000".
    const std::string wrong = code == "000000" ? "000001" : "000000";
    expect_auth_error(verify_code(server, email, wrong), 403, "otp_expired");
    // A right code for the wrong address is refused as well. Neither failed attempt spends the
    // code, as the next call shows.
    expect_auth_error(verify_code(server, "other@quorvel.test", code), 403, "otp_expired");
    auto ok = verify_code(server, email, code);
    ASSERT_EQ(ok->status, 200) << ok->body;
    const auto session = json::parse(ok->body);
    EXPECT_EQ(session.at("user").at("email"), email);
    EXPECT_EQ(split(session.at("access_token")).claims.at("amr")[0].at("method"), "otp");
    EXPECT_EQ(rest_status(server, session.at("access_token")), 200);
    expect_auth_error(verify_code(server, email, code), 403, "otp_expired");
    EXPECT_TRUE(otp_of(server, email).is_null()) << "a used code is gone";

    // The real service makes an address wait before it sends another code.
    send_otp(server, {{"email", "waiter@quorvel.test"}});
    // Sent straight after the first request to the same address. This server keeps its default
    // interval, unlike the one in the next test.
    expect_auth_error(send_otp(server, {{"email", "waiter@quorvel.test"}}), 429,
                      "over_email_send_rate_limit");
}

// Runs a table of refused requests, then shows that a second code for the same address makes the
// first one useless.
TEST(DevserverAuthOtp, BadOtpRequestsAndVerificationsAnswerInTheServiceForm) {
    DevserverConfig config;
    // Turns the waiting time off, because two codes are sent to the demo address one right after
    // the other below.
    config.extra_args = {"--otp-interval", "0"};
    DevserverProcess server(config);
    struct Case {
        const char* name;
        const char* path;
        json body;
        int status;
        const char* code;
    };
    // Malformed requests give 400, a well-formed code or hash that matches nothing gives 403, and
    // an address that would need a sign-up gives 422.
    const Case cases[] = {
        {"otp without email", "/auth/v1/otp", json::object(), 400, "validation_failed"},
        {"otp with a malformed email",
         "/auth/v1/otp",
         {{"email", "a@b@c"}},
         400,
         "validation_failed"},
        {"otp email not text", "/auth/v1/otp", {{"email", 1}}, 400, "validation_failed"},
        {"otp for a new address without sign-ups",
         "/auth/v1/otp",
         {{"email", "new@quorvel.test"}, {"create_user", false}},
         422,
         "otp_disabled"},
        {"verify of an unknown type",
         "/auth/v1/verify",
         {{"type", "sms"}, {"email", kDemoEmail}, {"token", "123456"}},
         400,
         "validation_failed"},
        {"verify without token or hash",
         "/auth/v1/verify",
         {{"type", "email"}, {"email", kDemoEmail}},
         400,
         "validation_failed"},
        {"verify with a token but no email",
         "/auth/v1/verify",
         {{"type", "email"}, {"token", "123456"}},
         400,
         "validation_failed"},
        {"verify of an unknown hash",
         "/auth/v1/verify",
         {{"type", "magiclink"}, {"token_hash", "abc"}},
         403,
         "otp_expired"},
        {"verify with no code ever sent",
         "/auth/v1/verify",
         {{"type", "email"}, {"email", kDemoEmail}, {"token", "123456"}},
         403,
         "otp_expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_auth_error(post(server, c.path, c.body, server.supabase_headers()), c.status,
                          c.code);
    }
    // The request refused with create_user false left no code behind.
    EXPECT_TRUE(otp_of(server, "new@quorvel.test").is_null());

    // An existing user may be sent a code without sign-ups; a newer code replaces the older.
    ASSERT_EQ(send_otp(server, {{"email", kDemoEmail}, {"create_user", false}})->status, 200);
    const std::string first = otp_of(server, kDemoEmail).at("code");
    ASSERT_EQ(send_otp(server, {{"email", kDemoEmail}})->status, 200);
    const std::string second = otp_of(server, kDemoEmail).at("code");
    // Two random codes can happen to be equal. The first would then be accepted and used up, so
    // the check runs only when they differ.
    if (first != second)
        expect_auth_error(verify_code(server, kDemoEmail, first), 403, "otp_expired");
    EXPECT_EQ(verify_code(server, kDemoEmail, second)->status, 200);
}

// Both ways of setting the password go through the same checks on a server of their own; a last
// server without one shows that the password is not built in.
TEST(DevserverAuthPassword, TheDemoPasswordComesFromAnOptionOrTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Null means that the case leaves the environment alone.
        const char* env;
    };
    const Case cases[] = {{"option", {"--demo-password", "option-pass"}, nullptr},
                          {"environment", {}, "option-pass"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is set before the server starts and removed right after, so neither the
        // next case nor the server without a password picks it up. The last argument replaces a
        // value that is already there.
        if (c.env)
            setenv("QUORVEL_DEVSERVER_DEMO_PASSWORD", c.env, 1);
        DevserverConfig config;
        config.extra_args = c.args;
        DevserverProcess server(config);
        unsetenv("QUORVEL_DEVSERVER_DEMO_PASSWORD");
        // Captures this round's server by reference, so it must not outlive the loop body.
        const auto grant = [&](const json& body) {
            return post(server, "/auth/v1/token?grant_type=password", body,
                        server.supabase_headers());
        };
        auto ok = grant({{"email", kDemoEmail}, {"password", "option-pass"}});
        ASSERT_EQ(ok->status, 200) << ok->body;
        const auto session = json::parse(ok->body);
        EXPECT_EQ(session.at("token_type"), "bearer");
        EXPECT_EQ(split(session.at("access_token")).claims.at("amr")[0].at("method"), "password");
        EXPECT_EQ(rest_status(server, session.at("access_token")), 200);

        // A wrong, empty or absent password and an unknown address get one and the same answer, so
        // a caller cannot learn from it which addresses exist.
        const json bad[] = {{{"email", kDemoEmail}, {"password", "wrong"}},
                            {{"email", kDemoEmail}, {"password", ""}},
                            {{"email", kDemoEmail}},
                            {{"email", "nobody@quorvel.test"}, {"password", "option-pass"}}};
        for (const auto& body : bad)
            expect_auth_error(grant(body), 400, "invalid_credentials");
        // An absent email, unlike an absent password, counts as a malformed request.
        expect_auth_error(grant({{"password", "option-pass"}}), 400, "validation_failed");
    }
    // Without a configured password the demo user has none.
    DevserverProcess plain;
    // The very password that worked on the servers above.
    expect_auth_error(
        post(plain, "/auth/v1/token?grant_type=password",
             {{"email", kDemoEmail}, {"password", "option-pass"}}, plain.supabase_headers()),
        400, "invalid_credentials");
    expect_auth_error(
        post(plain, "/auth/v1/token?grant_type=magic", json::object(), plain.supabase_headers()),
        400, "unsupported_grant_type");
}

// Logout ends the session here at once, although its tokens still carry a valid signature
// (a verifier with only the JWKS accepts them until "exp"): the service then answers that the
// token's session is gone.
TEST(DevserverAuthTokens, AfterLogoutTheSignedTokenNamesAMissingSession) {
    DevserverProcess server;
    // Holds only the published key, so the check after logout stands for a verifier that knows
    // nothing of the server's sessions.
    const Pkey public_key = key_from_jwk(jwks(server)["keys"][0]);
    const auto pair = server.sign_in();
    auto out = post(server, "/auth/v1/logout?scope=local", json::object(),
                    server.supabase_headers(pair.access_token));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 204);
    EXPECT_TRUE(out->body.empty());
    // The signature still verifies, so the two refusals that follow must come from the server's
    // session record.
    EXPECT_TRUE(es256_verifies(public_key.get(), split(pair.access_token)));
    EXPECT_EQ(rest_status(server, pair.access_token), 401);
    // A logged-out session has its own error code, unlike the bad_jwt given for altered or expired
    // tokens.
    expect_auth_error(
        server.client().Get("/auth/v1/user", server.supabase_headers(pair.access_token)), 403,
        "session_not_found");
    // Logging out again with the same token is refused in the same way, not answered as a success.
    expect_auth_error(
        post(server, "/auth/v1/logout", json::object(), server.supabase_headers(pair.access_token)),
        403, "session_not_found");
}

// The action link opened in a browser: a 303 to the link's own redirect_to with the session in
// the fragment, once; a used or forged link, or a redirect_to swapped in the query, never
// leads anywhere but the site URL with the service's error fragment.
TEST(DevserverAuthAdmin, TheActionLinkRedirectsWithTheSessionInTheFragment) {
    DevserverProcess server(with_secret());
    auto res = post(
        server, "/auth/v1/admin/generate_link",
        {{"type", "magiclink"}, {"email", kDemoEmail}, {"redirect_to", "http://127.0.0.1:9/after"}},
        service_headers());
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string action = json::parse(res->body).at("action_link");
    // Removes the scheme, host and port, since the client already knows its server and wants only
    // the path and query.
    const std::string path = action.substr(server.base_url().size());
    // Opens a target as a browser would and returns the Location header. Any reply but a 303
    // throws, because a lambda that returns a string cannot use ASSERT.
    const auto follow = [&](const std::string& target) {
        auto c = server.client();
        // The target is already percent-encoded and has to reach the server exactly as the link
        // has it.
        c.set_url_encode(false);
        auto r = c.Get(target.c_str());  // a browser sends no apikey
        if (!r || r->status != 303)
            throw std::runtime_error("no redirect for " + target);
        return r->get_header_value("Location");
    };
    const std::string location = follow(path);
    const std::string prefix = "http://127.0.0.1:9/after#access_token=";
    // Checks only the start of the text, since the token that follows differs from run to run.
    ASSERT_EQ(location.compare(0, prefix.size(), prefix), 0) << location;
    // The fields must come in exactly this order with nothing after the last. Each [^&]+ stops at
    // the next "&", so the first group captures the access token alone.
    const std::regex fields(
        "#access_token=([^&]+)&expires_at=[0-9]+&expires_in=3600&refresh_token=[^&]+"
        "&token_type=bearer&type=magiclink$");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(location, match, fields)) << location;
    EXPECT_EQ(rest_status(server, match[1].str()), 200);

    // Starts at the site URL and stops before the description, so the checks do not depend on its
    // wording.
    const std::string refused =
        server.base_url() + "#error=access_denied&error_code=otp_expired&error_description=";
    EXPECT_EQ(follow(path).compare(0, refused.size(), refused), 0) << "a link works once";
    // A token that was never issued: the foreign redirect_to must not appear, and the reply leads
    // to the site URL.
    EXPECT_EQ(follow("/auth/v1/verify?token=0000&type=magiclink&redirect_to=http%3A%2F%2Fevil.test")
                  .compare(0, refused.size(), refused),
              0);

    // A redirect_to changed in the query is ignored: the link's own is used.
    const std::string again =
        json::parse(post(server, "/auth/v1/admin/generate_link",
                         {{"type", "magiclink"}, {"email", kDemoEmail}}, service_headers())
                        ->body)
            .at("action_link");
    // Keeps the link from its path up to its own redirect_to and appends another one. The second
    // argument of substr is a length: with a base URL of 20 characters and the parameter found at
    // 100, it takes 80.
    const std::string swapped =
        again.substr(server.base_url().size(),
                     again.find("&redirect_to=") - server.base_url().size()) +
        "&redirect_to=http%3A%2F%2Fevil.test";
    // This link was requested without a redirect_to, so its own target is the base URL.
    const std::string own = server.base_url() + "#access_token=";
    EXPECT_EQ(follow(swapped).compare(0, own.size(), own), 0);
}

// Behind a proxy the public URL names the issuer and the links, whatever port is bound.
TEST(DevserverAuthTokens, ThePublicUrlIsTheIssuerAndTheLinksBase) {
    // The option ends in a slash, but the expected issuer and redirect below do not double or keep
    // it, so the server must drop it.
    DevserverProcess server(with_secret({"--public-url", "https://auth.example.test/"}));
    EXPECT_EQ(split(server.sign_in().access_token).claims.at("iss"),
              "https://auth.example.test/auth/v1");
    auto link = post(server, "/auth/v1/admin/generate_link",
                     {{"type", "magiclink"}, {"email", kDemoEmail}}, service_headers());
    ASSERT_EQ(link->status, 200) << link->body;
    const auto body = json::parse(link->body);
    EXPECT_EQ(body.at("redirect_to"), "https://auth.example.test");
    const std::string action = body.at("action_link");
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(action.rfind("https://auth.example.test/auth/v1/verify?token=", 0), 0u) << action;
    // The public endpoints that take a JSON body must all report unreadable text in the same form,
    // whatever they would check next.
    for (const char* path :
         {"/auth/v1/verify", "/auth/v1/otp", "/auth/v1/token?grant_type=password"}) {
        SCOPED_TRACE(path);
        expect_auth_error(
            server.client().Post(path, server.supabase_headers(), "{not json", "application/json"),
            400, "bad_json");
    }
}
