// minisign public keys and signatures as the manifest and the build configuration carry
// them: anything is parsed or refused with its error, and against this target's own key
// only the signatures that key really made verify (no forged signature passes), and of
// those only the one naming version 0.2.0 for linux-x86_64 is accepted for that release.

#include <array>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"

namespace minisign = app_lib::updater::minisign;

namespace {

// The target's key; its secret half signed the texts below over kArchive and was then
// thrown away.
constexpr const char* kPublicKey =
    "untrusted comment: minisign public key EEDD4BE6A785507F\n"
    "RWR/UIWn5kvd7inpRkxn2M8z0Bo+72brP1IB0pVq/cS3dfy7lclXoCYP\n";

constexpr std::string_view kArchive = "quorvel fuzz archive\n";

// Every signature the key ever made.
const std::array<const char*, 4> kGenuine = {
    "untrusted comment: signature from minisign secret key\n"
    "RUR/UIWn5kvd7pW26LgjXYE/E7IrCuMaSoOUGCe4/9rxU+KV5zQpD1m8mJ1pF1Q0aq6ViPfxUZJJGg4hXtGpauPxotD/"
    "falnIQk=\n"
    "trusted comment: quorvel-app 0.2.0 linux-x86_64\n"
    "31zb5JG84zVEBj91wQJTdFlHu3i6ATURDot6NjOybb1MITiceLDfpQ258de2QzCBxMTopZn8jWMK8WM7vjHzDg==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWR/"
    "UIWn5kvd7o9JMfR15EIalYYIx50RUN6Bud320zhKV8pxrjy6L1qmziRnMvk+jom8SlLS3POtjNNhzwwPn+W656USHhy+"
    "UAE=\n"
    "trusted comment: quorvel-app 0.2.0 linux-x86_64\n"
    "yG8eZa7Y+A5phJsrpMthwN2MmCE78Ct4xf7SBRbEx7+ry8u/8akboyNXN8QEJyV1IeomkI0Nbl8nHjoNLDzKCw==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RUR/UIWn5kvd7pW26LgjXYE/E7IrCuMaSoOUGCe4/9rxU+KV5zQpD1m8mJ1pF1Q0aq6ViPfxUZJJGg4hXtGpauPxotD/"
    "falnIQk=\n"
    "trusted comment: quorvel-app 0.1.5 linux-x86_64\n"
    "pJrla3Pi4yqoSOZ7ZuJoAWPqiJUkJToK1kj3pJHpePkJjJNjfzcqpbs6+96yaM9r31EnglvaXJQnUi4rF/WgBw==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RUR/UIWn5kvd7pW26LgjXYE/E7IrCuMaSoOUGCe4/9rxU+KV5zQpD1m8mJ1pF1Q0aq6ViPfxUZJJGg4hXtGpauPxotD/"
    "falnIQk=\n"
    "trusted comment: quorvel-app 0.2.0 linux-aarch64\n"
    "FbWAcWK4HVRWREOkGZmDr6WKF19UK+e2hma3sD460fL8/QkuJqfXDDKquDVctXBwaSXiKXI5XHqk9b/R3+qvAw==\n"};

const minisign::PublicKey& key() {
    static const minisign::PublicKey k = [] {
        auto parsed = minisign::parse_public_key(kPublicKey);
        if (!parsed)
            std::abort();
        return *parsed;
    }();
    return k;
}

bool genuine(const minisign::Signature& signature) {
    for (const char* text : kGenuine) {
        const auto known = minisign::parse_signature(text);
        if (known && known->prehashed == signature.prehashed &&
            known->signature == signature.signature &&
            known->trusted_comment == signature.trusted_comment &&
            known->global_signature == signature.global_signature)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quorvel_fuzz::as_text(data, size);
    (void)minisign::parse_public_key(text);
    (void)minisign::decode_public_key(text);
    (void)minisign::decode_signature(text);
    const auto signature = minisign::parse_signature(text);
    if (!signature)
        return 0;
    const std::vector<std::uint8_t> archive(kArchive.begin(), kArchive.end());
    const auto verified = minisign::verify(key(), *signature, archive);
    if (!verified)
        return 0;
    FUZZ_CHECK(genuine(*signature));
    FUZZ_CHECK(verified->trusted_comment == signature->trusted_comment);
    if (minisign::check_signed_release(verified->trusted_comment, "0.2.0", "linux-x86_64"))
        FUZZ_CHECK(verified->trusted_comment == "quorvel-app 0.2.0 linux-x86_64");
    return 0;
}
