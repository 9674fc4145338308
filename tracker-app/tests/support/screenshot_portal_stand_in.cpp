// A stand-in for the desktop portal's Screenshot interface, for tests: it owns
// org.freedesktop.portal.Desktop on the session bus of its environment and answers each
// Screenshot request as the real portal does (a request object path at once, then a
// Response signal on it), with a PNG file of a known picture: the left half green
// (0, 200, 0), the right half magenta (220, 0, 220).
//
//   screenshot_portal_stand_in WIDTH HEIGHT FOLDER [refuse|cancel|impostor]
//
// With "refuse" every request is answered with code 2 (failed), with "cancel" code 1 (the
// user cancelled). With "impostor" another connection on the bus first sends a Response of
// its own on the request's path, naming FOLDER/impostor.png (an all-red picture), before
// the portal's genuine answer. Prints "ready" on standard output once the name is owned.

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "native/wayland/png_file.hpp"

namespace {

struct Options {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string folder;
    std::uint32_t answer = 0;
    sd_bus* impostor = nullptr;
    unsigned served = 0;
};

std::string sender_part(const char* sender) {
    std::string s = sender[0] == ':' ? sender + 1 : sender;
    for (char& c : s) {
        if (c == '.')
            c = '_';
    }
    return s;
}

bool write_picture(const Options& o, const std::string& path, bool red) {
    app_lib::native::RgbaImage image{o.width, o.height, {}};
    image.pixels.resize(std::size_t{o.width} * o.height * 4);
    for (std::uint32_t y = 0; y < o.height; ++y) {
        for (std::uint32_t x = 0; x < o.width; ++x) {
            std::uint8_t* p = image.pixels.data() + (std::size_t{y} * o.width + x) * 4;
            const bool left = x < o.width / 2;
            p[0] = red ? 255 : left ? 0 : 220;
            p[1] = red ? 0 : left ? 200 : 0;
            p[2] = red ? 0 : left ? 0 : 220;
            p[3] = 255;
        }
    }
    return app_lib::native::wayland::write_png(path, image);
}

int screenshot(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& o = *static_cast<Options*>(data);
    const char* parent = nullptr;
    if (sd_bus_message_read(m, "s", &parent) < 0)
        return -EINVAL;
    std::string token = "t" + std::to_string(++o.served);
    if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            if (key != nullptr && std::string(key) == "handle_token") {
                const char* value = nullptr;
                if (sd_bus_message_read(m, "v", "s", &value) >= 0 && value != nullptr)
                    token = value;
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
    }
    const std::string handle = "/org/freedesktop/portal/desktop/request/" +
                               sender_part(sd_bus_message_get_sender(m)) + "/" + token;
    const int r = sd_bus_reply_method_return(m, "o", handle.c_str());
    if (r < 0)
        return r;

    sd_bus* bus = sd_bus_message_get_bus(m);
    if (o.answer != 0) {
        return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  "ua{sv}", o.answer, 0);
    }
    if (o.impostor != nullptr) {
        const std::string fake = o.folder + "/impostor.png";
        const std::string fake_uri = "file://" + fake;
        if (write_picture(o, fake, true)) {
            sd_bus_emit_signal(o.impostor, handle.c_str(), "org.freedesktop.portal.Request",
                               "Response", "ua{sv}", 0U, 1, "uri", "s", fake_uri.c_str());
            sd_bus_flush(o.impostor);
        }
    }
    const std::string file = o.folder + "/Screenshot-" + std::to_string(o.served) + ".png";
    if (!write_picture(o, file, false))
        return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  "ua{sv}", 2U, 0);
    const std::string uri = "file://" + file;
    return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                              "ua{sv}", 0U, 1, "uri", "s", uri.c_str());
}

int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
            sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 2U);
}

const sd_bus_vtable screenshot_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Screenshot", "sa{sv}", "o", screenshot, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("version", "u", version, 0, SD_BUS_VTABLE_PROPERTY_CONST), SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FOLDER [refuse|cancel]\n", argv[0]);
        return 2;
    }
    Options o;
    o.width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    o.height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    o.folder = argv[3];
    const std::string mode = argc > 4 ? argv[4] : "";
    if (mode == "refuse")
        o.answer = 2;
    if (mode == "cancel")
        o.answer = 1;
    if (mode == "impostor" && sd_bus_open_user(&o.impostor) < 0) {
        std::fprintf(stderr, "the impostor could not connect\n");
        return 1;
    }

    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_open_user(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/portal/desktop",
                                 "org.freedesktop.portal.Screenshot", screenshot_vtable, &o) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) {
        std::fprintf(stderr, "the stand-in portal could not take its name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return 1;
        if (r > 0)
            continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0)
            return 1;
    }
}
