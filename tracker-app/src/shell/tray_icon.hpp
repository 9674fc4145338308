#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>
#include <QTimer>
#include <optional>

#include "shell/positioning.hpp"

class QAction;
class QMenu;

namespace app_lib::shell {

class Shell;

// The tray icon "main" with its two-item menu. A left click shows or hides the popover
// window "main"; the positioner part remembers where the icon (or the click) was.
class TrayIcon : public QObject {
    Q_OBJECT

  public:
    TrayIcon(Shell& shell, QImage icon, QObject* parent = nullptr);
    ~TrayIcon() override;

    // Recolours the icon while a session is tracked (main thread).
    void set_tracking(bool tracking);

    // The popover's top-left corner for a window of `window` logical size.
    Point popover_position(Size window) const;

    // Shows the popover and gives it the focus: under the icon, or where it is as an
    // ordinary window (main thread).
    void show_popover();

    QSystemTrayIcon& native() { return tray_; }
    QAction& screenshot_mode_item() { return *screenshot_item_; }
    QAction& quit_item() { return *quit_item_; }

  private:
    void on_activated(QSystemTrayIcon::ActivationReason reason);
    // Whether the desktop offers a tray now; on a change, logs it and either shows the
    // popover as an ordinary window (no tray) or shows the icon again (a tray appeared).
    void check_tray();
    void toggle_popover();
    void show_image(bool tracking);

    Shell& shell_;
    QImage icon_;
    QSystemTrayIcon tray_;
    QMenu* menu_;
    QAction* screenshot_item_;
    QAction* quit_item_;
    std::optional<Rect> icon_rect_;
    QTimer tray_watch_;
    std::optional<bool> tray_available_;
    QPoint click_pos_;
};

// Finds the tray icon "main" and recolours it (on the main thread, from any thread); logs
// when there is none.
void set_tracking(Shell& shell, bool tracking);

// Brings the popover forward (on the main thread, from any thread): what a second launch of
// the application without a link asks for.
void bring_popover_forward(Shell& shell);

// The application's icon: a clock mark in black and white on a transparent square.
QImage draw_app_icon(int size = 64);

// A copy of `icon` in the tracking colours.
QImage tinted_for_tracking(const QImage& icon);

}  // namespace app_lib::shell
