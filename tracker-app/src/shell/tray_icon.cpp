#include "shell/tray_icon.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <span>

#include "shell/auto_hide.hpp"
#include "shell/main_thread.hpp"
#include "shell/popover.hpp"
#include "shell/shell.hpp"
#include "shell/tint.hpp"
#include "shell/window.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

// How often the tray's presence is checked.
constexpr int kTrayWatchMs = 3000;

Rect to_rect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}

}  // namespace

TrayIcon::TrayIcon(Shell& shell, QImage icon, QObject* parent)
    : QObject(parent), shell_(shell), icon_(std::move(icon)), menu_(new QMenu()) {
    screenshot_item_ = menu_->addAction(QStringLiteral("Screenshot mode (show in captures)"));
    screenshot_item_->setObjectName(QStringLiteral("screenshot-mode"));
    screenshot_item_->setCheckable(true);
    screenshot_item_->setChecked(shell_.screenshot_mode());
    quit_item_ = menu_->addAction(QStringLiteral("Quit"));
    quit_item_->setObjectName(QStringLiteral("quit"));

    connect(screenshot_item_, &QAction::toggled, this,
            [this](bool checked) { shell_.set_screenshot_mode(checked); });
    // Quitting goes through the application's exit request, so the shut-down path runs.
    connect(quit_item_, &QAction::triggered, this, [] { QCoreApplication::quit(); });
    connect(&tray_, &QSystemTrayIcon::activated, this, &TrayIcon::on_activated);

    tray_.setContextMenu(menu_);
    tray_.setToolTip(QStringLiteral("Quorvel App"));
    show_image(false);
    tray_.show();
    shell_.add_tray("main", this);

    // Once the event loop runs (the popover exists by then), and again every few seconds: a
    // tray may come later than the application, or go away.
    QTimer::singleShot(0, this, &TrayIcon::check_tray);
    connect(&tray_watch_, &QTimer::timeout, this, &TrayIcon::check_tray);
    tray_watch_.start(kTrayWatchMs);
}

void TrayIcon::check_tray() {
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (tray_available_ == available)
        return;
    const bool first = !tray_available_.has_value();
    tray_available_ = available;
    const auto log = tracker_core::logger("app_lib::tray_icon");
    if (available) {
        if (first)
            return;
        log->info("a system tray appeared; showing the icon there");
        // Shown again, the icon registers with the tray that is there now.
        tray_.hide();
        tray_.show();
        return;
    }
    log->warn("no system tray on this desktop; the popover opens as an ordinary window");
    AppWindow* popover = shell_.window("main");
    if (popover == nullptr)
        return;
    popover->become_ordinary();
    show_popover();
}

TrayIcon::~TrayIcon() {
    shell_.add_tray("main", nullptr);
    tray_.setContextMenu(nullptr);
    delete menu_;
}

void TrayIcon::on_activated(QSystemTrayIcon::ActivationReason reason) {
    // The positioner learns where the icon is from every event.
    const QRect geometry = tray_.geometry();
    if (geometry.isValid() && !geometry.isEmpty())
        icon_rect_ = to_rect(geometry);
    click_pos_ = QCursor::pos();
    if (reason == QSystemTrayIcon::Trigger)
        toggle_popover();
}

void TrayIcon::toggle_popover() {
    AppWindow* popover = shell_.window("main");
    if (popover == nullptr)
        return;
    if (popover->shown()) {
        popover->put_away();
        return;
    }
    if (consume_auto_hidden())
        return;  // the focus loss of this very click hid it
    show_popover();
}

void TrayIcon::show_popover() {
    AppWindow* popover = shell_.window("main");
    if (popover == nullptr)
        return;
    if (!popover->ordinary()) {
        // Placed before it is shown; once mapped, the placement is checked with the window
        // system.
        const Point at = popover_position({popover->width(), popover->height()});
        place_popover(shell_, *popover, at);
    }
    popover->show();
    popover->raise();
    popover->activateWindow();
    shell_.emit_event("window-shown");
}

Point TrayIcon::popover_position(Size window) const {
    const Point pointer{click_pos_.x(), click_pos_.y()};
    const QPoint probe = icon_rect_ ? QPoint(icon_rect_->x + icon_rect_->width / 2,
                                             icon_rect_->y + icon_rect_->height / 2)
                                    : click_pos_;
    QScreen* screen = QGuiApplication::screenAt(probe);
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    const Rect area = screen ? to_rect(screen->availableGeometry()) : Rect{0, 0, 1 << 16, 1 << 16};
    const Rect full = screen ? to_rect(screen->geometry()) : area;
    return tray_centre_position(icon_rect_, pointer, window, area, full);
}

void TrayIcon::set_tracking(bool tracking) {
    show_image(tracking);
}

void TrayIcon::show_image(bool tracking) {
    if (icon_.isNull())
        return;
    const QImage image = tracking ? tinted_for_tracking(icon_) : icon_;
    tray_.setIcon(QIcon(QPixmap::fromImage(image)));
    if (tray_.icon().isNull()) {
        tracker_core::logger("app_lib::tray_icon")
            ->warn("could not update the tray icon: {}", "the image could not be converted");
    }
}

void set_tracking(Shell& shell, bool tracking) {
    if (!on_main_thread()) {
        // Tray icons live on the main thread; the change is made there.
        post_to_main(shell.owner(), [&shell, tracking] { set_tracking(shell, tracking); });
        return;
    }
    TrayIcon* tray = shell.tray("main");
    if (tray == nullptr) {
        tracker_core::logger("app_lib::tray_icon")
            ->warn("tray icon {} not found; leaving the menu bar icon as it is", "main");
        return;
    }
    tray->set_tracking(tracking);
}

void bring_popover_forward(Shell& shell) {
    if (!on_main_thread()) {
        post_to_main(shell.owner(), [&shell] { bring_popover_forward(shell); });
        return;
    }
    tracker_core::logger("app_lib::tray_icon")
        ->info("a second launch asked for the popover; bringing it forward");
    if (TrayIcon* tray = shell.tray("main"))
        tray->show_popover();
}

QImage draw_app_icon(int size) {
    QImage image(size, size, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
    QPen hand(Qt::white, s * 0.09, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(hand);
    const QPointF centre(s / 2, s / 2);
    painter.drawLine(centre, QPointF(s / 2, s * 0.22));
    painter.drawLine(centre, QPointF(s * 0.70, s * 0.60));
    painter.end();
    return image;
}

QImage tinted_for_tracking(const QImage& icon) {
    QImage copy = icon.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < copy.height(); ++y) {
        auto* row = copy.scanLine(y);
        apply_tracking_tint(
            std::span<std::uint8_t>(row, static_cast<std::size_t>(copy.width()) * 4));
    }
    return copy;
}

}  // namespace app_lib::shell
