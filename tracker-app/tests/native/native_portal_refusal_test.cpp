// The cause logged for a Screenshot portal's refusal: the response code and what it means on
// the desktop that gave it, never a user's refusal where nobody was asked.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "native/wayland/screenshot_portal.hpp"

namespace app_test {
namespace {

using app_lib::native::wayland::portal_refusal;

// Passes pairs of response code and desktop name to portal_refusal and compares the whole
// sentence, so a change of wording there has to be made in this table too. The code alone does not
// settle the cause: 1 is a cancelled dialog on GNOME, but on KDE a picture that could not be taken
// or saved. For sway and for an empty name the text leaves open whether the user or the desktop
// ended the request.
TEST(PortalRefusal, EachDesktopsResponseCodesAreLoggedWithWhatTheyMeanThere) {
    struct Case {
        std::uint32_t code;
        const char* desktop;
        const char* logged;
    };
    // The desktop may be a colon-separated list, so "ubuntu:GNOME" has to give the same text as
    // "GNOME"; comparing the whole string would miss it.
    const Case cases[] = {
        {2, "GNOME",
         "the desktop portal refused the screenshot (response 2: the user refused in the "
         "desktop's dialog, or nobody answered it in time)"},
        {2, "ubuntu:GNOME",
         "the desktop portal refused the screenshot (response 2: the user refused in the "
         "desktop's dialog, or nobody answered it in time)"},
        {1, "GNOME",
         "the desktop portal refused the screenshot (response 1: the user cancelled the "
         "desktop's dialog)"},
        {1, "KDE",
         "the desktop portal refused the screenshot (response 1: the desktop could not take "
         "or save the picture (a missing ~/Pictures folder, for one); nobody was asked)"},
        {2, "KDE",
         "the desktop portal refused the screenshot (response 2: the desktop ended the "
         "request without a picture; nobody was asked)"},
        {1, "sway",
         "the desktop portal refused the screenshot (response 1: cancelled, by the user or by "
         "the desktop)"},
        {2, "",
         "the desktop portal refused the screenshot (response 2: ended without a picture: "
         "refused, or failed on the desktop)"},
        {7, "KDE",
         "the desktop portal refused the screenshot (response 7: a response the portal does "
         "not define)"},
    };
    for (const Case& c : cases) {
        // The quotes keep the empty desktop name visible in a failure's trace.
        SCOPED_TRACE(std::to_string(c.code) + " on '" + c.desktop + "'");
        EXPECT_EQ(portal_refusal(c.code, c.desktop), c.logged);
    }
}

}  // namespace
}  // namespace app_test
