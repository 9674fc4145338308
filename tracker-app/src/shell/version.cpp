#include "shell/version.hpp"

namespace app_lib::shell {

std::string_view app_version() {
    return QUORVEL_APP_VERSION;
}

}  // namespace app_lib::shell
