#pragma once

#include <string_view>

namespace app_lib::shell {

// The application's version from the build, in semantic-version form ("0.1.0").
std::string_view app_version();

}  // namespace app_lib::shell
