#include "state/pending_sign_in.hpp"

#include <utility>

namespace app_lib {

void PendingSignIn::begin(std::string nonce) {
    std::lock_guard hold(mutex_);
    nonce_ = std::move(nonce);
}

void PendingSignIn::cancel() {
    std::lock_guard hold(mutex_);
    nonce_.reset();
}

std::optional<std::string> PendingSignIn::take() {
    std::lock_guard hold(mutex_);
    return std::exchange(nonce_, std::nullopt);
}

}  // namespace app_lib
