/*
 * Checks the minisign reader and verifier against keys and signatures made by the real tool. Keys
 * and signatures are parsed first, then a file is verified against them, and the trusted comment
 * this yields is checked for the offered version and platform. The tests cover accepted input,
 * tampering at each of these stages, and malformed text, where the exact error matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "updater/minisign.hpp"
#include "updater_fixtures.hpp"

namespace minisign = app_lib::updater::minisign;
using minisign::MinisignError;
using updater_test::base64;
using updater_test::SignForm;

namespace {

// Two throwaway key pairs and a signed file, made by the real minisign tool.
class UpdaterMinisign : public ::testing::Test {
  protected:
    void SetUp() override {
        keys_ = updater_test::make_key_pair(dir_.path(), "release");
        other_ = updater_test::make_key_pair(dir_.path(), "other");
        file_ = dir_ / "archive.tar.gz";
        // 200,007 bytes in total, so the byte at index 1000 that the tampering test changes lies
        // well inside the file.
        updater_test::spit(file_, std::string(200'000, 'q') + "payload");
    }

    // Uses EXPECT because ASSERT works only in functions that return void. The empty key keeps a
    // failed parse from being dereferenced.
    minisign::PublicKey key(const updater_test::KeyPair& pair) {
        auto parsed = minisign::decode_public_key(base64(pair.public_text()));
        EXPECT_TRUE(parsed.ok()) << minisign::message(parsed.error());
        return parsed.ok() ? *parsed : minisign::PublicKey{};
    }

    // Takes the signature file's own text, not the base64 of it that `decode_signature` expects.
    minisign::Signature signature(const std::string& text) {
        auto parsed = minisign::parse_signature(text);
        EXPECT_TRUE(parsed.ok()) << minisign::message(parsed.error());
        return parsed.ok() ? *parsed : minisign::Signature{};
    }

    updater_test::TempDir dir_;
    updater_test::KeyPair keys_;
    updater_test::KeyPair other_;
    std::filesystem::path file_;
};

TEST_F(UpdaterMinisign, ReadsTheToolsPublicKeyFromTheBase64OfItsText) {
    const std::string text = keys_.public_text();
    // At most 152 characters: fewer when the printed key id has leading zeros.
    EXPECT_LE(base64(text).size(), 152u);
    const auto pk = key(keys_);
    // The id is read from the key's bytes, so this compares it with the one the tool printed in
    // the comment line.
    EXPECT_NE(text.find("minisign public key " + pk.key_id_hex() + "\n"), std::string::npos)
        << text;
    // Parsing the plain text must give the same key as decoding its base64 first.
    const auto from_text = minisign::parse_public_key(text);
    ASSERT_TRUE(from_text.ok());
    EXPECT_EQ(from_text->key, pk.key);
}

TEST_F(UpdaterMinisign, AcceptsBothSignatureFormsOfTheTool) {
    for (const auto form : {SignForm::Prehashed, SignForm::Legacy}) {
        const auto sig =
            signature(updater_test::sign_file(keys_, file_, "quorvel-app 0.2.0", form));
        // The form is recognised from the signature itself; the caller does not pass it in.
        EXPECT_EQ(sig.prehashed, form == SignForm::Prehashed);
        const auto verified = minisign::verify_file(key(keys_), sig, file_);
        ASSERT_TRUE(verified.ok()) << minisign::message(verified.error());
        EXPECT_EQ(verified->trusted_comment, "quorvel-app 0.2.0");

        // The same content goes through the in-memory function, which has to agree with the one
        // that reads the file.
        const auto bytes = updater_test::slurp(file_);
        const auto in_memory = minisign::verify(
            key(keys_), sig,
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        EXPECT_TRUE(in_memory.ok());
    }
}

TEST_F(UpdaterMinisign, RefusesATamperedFileTheWrongKeyAndATamperedTrustedComment) {
    for (const auto form : {SignForm::Prehashed, SignForm::Legacy}) {
        const std::string text = updater_test::sign_file(keys_, file_, "quorvel-app 0.2.0", form);
        const auto sig = signature(text);

        const auto tampered_file = dir_ / "tampered.tar.gz";
        std::string bytes = updater_test::slurp(file_);
        // Flips a single bit and keeps the size, so nothing but the signature can give the change
        // away.
        bytes[1000] ^= 0x01;
        updater_test::spit(tampered_file, bytes);
        const auto tampered = minisign::verify_file(key(keys_), sig, tampered_file);
        ASSERT_FALSE(tampered.ok());
        EXPECT_EQ(tampered.error(), MinisignError::BadSignature);

        const auto wrong_key = minisign::verify_file(key(other_), sig, file_);
        ASSERT_FALSE(wrong_key.ok());
        // The key ids differ, which is reported as the wrong key and not as a bad signature.
        EXPECT_EQ(wrong_key.error(), MinisignError::KeyMismatch);

        // Another key that claims the right key id still fails on the signature itself.
        auto impostor = key(other_);
        impostor.key_id = key(keys_).key_id;
        const auto forged = minisign::verify_file(impostor, sig, file_);
        ASSERT_FALSE(forged.ok());
        EXPECT_EQ(forged.error(), MinisignError::BadSignature);

        const auto at = text.find("quorvel-app 0.2.0");
        ASSERT_NE(at, std::string::npos);
        std::string edited = text;
        // Both texts are 17 characters long, so the layout stays the same. The archive's signature
        // still holds; what fails is the second signature, which covers the trusted comment.
        edited.replace(at, 17, "quorvel-app 9.9.9");
        const auto comment = minisign::verify_file(key(keys_), signature(edited), file_);
        ASSERT_FALSE(comment.ok());
        EXPECT_EQ(comment.error(), MinisignError::BadTrustedComment);
    }
}

TEST_F(UpdaterMinisign, TheSignedTrustedCommentMustNameTheOfferedVersionAndThisPlatform) {
    using E = MinisignError;
    struct Case {
        std::optional<std::string> comment;  // none: the tool's own default comment
        const char* version;
        std::optional<MinisignError> refused;
    };
    // Versions are compared as text, so 0.2.0+b.7 does not pass for 0.2.0 although build metadata
    // does not affect precedence. The version counts only in second place: a 0.2.0 after the
    // platform does not help. With the version right, the platform must be the whole remainder,
    // which is why both a longer name and a second platform are refused.
    const std::vector<Case> cases = {
        {"quorvel-app 0.2.0 linux-x86_64", "0.2.0", std::nullopt},
        {"quorvel-app 0.2.0-rc.1+b.7 linux-x86_64", "0.2.0-rc.1+b.7", std::nullopt},
        {"quorvel-app 0.1.0 linux-x86_64", "0.2.0", E::VersionNotSigned},
        {"quorvel-app 0.2.0-rc.1 linux-x86_64", "0.2.0", E::VersionNotSigned},
        {"quorvel-app 0.2.0+b.7 linux-x86_64", "0.2.0", E::VersionNotSigned},
        {"quorvel-app 0.1.0 linux-x86_64 0.2.0", "0.2.0", E::VersionNotSigned},
        {"other-app 0.2.0 linux-x86_64", "0.2.0", E::VersionNotSigned},
        {"quorvel-app", "0.2.0", E::VersionNotSigned},
        {std::nullopt, "0.2.0", E::VersionNotSigned},
        // Signed for another processor, or with the platform missing or padded.
        {"quorvel-app 0.2.0 linux-aarch64", "0.2.0", E::PlatformNotSigned},
        {"quorvel-app 0.2.0", "0.2.0", E::PlatformNotSigned},
        {"quorvel-app 0.2.0 linux-x86_64x", "0.2.0", E::PlatformNotSigned},
        {"quorvel-app 0.2.0 linux-x86_64 linux-aarch64", "0.2.0", E::PlatformNotSigned},
    };
    for (const auto& c : cases) {
        std::string text;
        if (c.comment) {
            text = updater_test::sign_file(keys_, file_, *c.comment);
        } else {
            const auto sig = dir_ / "default.minisig";
            // Signs without naming a trusted comment, so the tool fills in its own.
            ASSERT_EQ(updater_test::run({QUORVEL_MINISIGN, "-S", "-s", keys_.secret_file.string(),
                                         "-m", file_.string(), "-x", sig.string()}),
                      0);
            text = updater_test::slurp(sig);
        }
        const auto verified = minisign::verify_file(key(keys_), signature(text), file_);
        // The signature is good in all rows; a refusal can come only from what the comment says.
        ASSERT_TRUE(verified.ok()) << minisign::message(verified.error());
        const auto named =
            minisign::check_signed_release(verified->trusted_comment, c.version, "linux-x86_64");
        EXPECT_EQ(named.ok(), !c.refused) << verified->trusted_comment << " / " << c.version;
        if (!named.ok() && c.refused) {
            EXPECT_EQ(named.error(), *c.refused) << verified->trusted_comment;
        }
    }
}

TEST_F(UpdaterMinisign, ReportsEachMalformedInputDistinctly) {
    const std::string pub = keys_.public_text();
    // Drops the comment line and keeps the bare key, which is not accepted on its own.
    const std::string key_line = pub.substr(pub.find('\n') + 1);
    EXPECT_EQ(minisign::decode_public_key("not base64 at all!").error(),
              MinisignError::PublicKeyNotBase64);
    EXPECT_EQ(minisign::parse_public_key(key_line).error(), MinisignError::PublicKeyMalformed);
    // This key line decodes to two bytes, far short of the 42 a key needs.
    EXPECT_EQ(minisign::parse_public_key("untrusted comment: x\nRWQ=\n").error(),
              MinisignError::PublicKeyMalformed);
    // A 42-byte key whose algorithm is not "Ed".
    const std::string other_alg = "untrusted comment: x\n" + base64("Xy" + std::string(40, 'k'));
    EXPECT_EQ(minisign::parse_public_key(other_alg).error(), MinisignError::PublicKeyUnsupported);

    const std::string sig = updater_test::sign_file(keys_, file_, "c");
    EXPECT_EQ(minisign::decode_signature("%%%").error(), MinisignError::SignatureNotBase64);
    EXPECT_TRUE(minisign::decode_signature(base64(sig)).ok());
    EXPECT_EQ(minisign::parse_signature(sig.substr(sig.find('\n') + 1)).error(),
              MinisignError::SignatureMalformed);
    std::string no_trusted = sig;
    // The leading newline in the search skips the "untrusted comment" of the first line, and the 1
    // steps over that newline. Eight characters replace eight, so the line just loses its expected
    // prefix.
    no_trusted.replace(no_trusted.find("\ntrusted comment: ") + 1, 8, "comment:");
    EXPECT_EQ(minisign::parse_signature(no_trusted).error(), MinisignError::SignatureMalformed);
    // Has the right shape and sizes, 74 bytes for the signature and 64 for the one on the comment.
    // This leaves the algorithm as the reason for the refusal.
    const std::string other_sig_alg = "untrusted comment: x\n" +
                                      base64("Zz" + std::string(72, 's')) +
                                      "\ntrusted comment: c\n" + base64(std::string(64, 'g'));
    EXPECT_EQ(minisign::parse_signature(other_sig_alg).error(),
              MinisignError::SignatureUnsupported);

    const auto missing = minisign::verify_file(key(keys_), signature(sig), dir_ / "absent");
    EXPECT_EQ(missing.error(), MinisignError::FileUnreadable);

    // Every failure has its own text.
    std::set<std::string_view> texts;
    // Walks the enum by number, which needs values without gaps and `PlatformNotSigned` as the
    // last one; an error added after it would not be covered. Two errors sharing a text would make
    // the set smaller than the count.
    for (int e = 0; e <= static_cast<int>(MinisignError::PlatformNotSigned); ++e)
        texts.insert(minisign::message(static_cast<MinisignError>(e)));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(MinisignError::PlatformNotSigned) + 1);
}

}  // namespace
