#include "shell/window.hpp"

#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QWebChannel>
#include <QWindow>

#include "shell/bridge.hpp"
#include "shell/url_policy.hpp"
#include "tracker_core/logging.hpp"

namespace app_lib::shell {
namespace {

// Catches the first navigation of a page opened for a new window (a target="_blank" link)
// and sends it through the same rule; the page itself never shows.
class NewWindowCatcher : public QWebEnginePage {
  public:
    NewWindowCatcher(AppPage::OpenExternal open_external, QObject* parent)
        : QWebEnginePage(parent), open_external_(std::move(open_external)) {}

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (decide_navigation(url, true) == Navigation::OpenInBrowser)
            open_external_(url);
        deleteLater();
        return false;
    }

  private:
    AppPage::OpenExternal open_external_;
};

// Long enough for the page to draw its paused frame, a few frames even on a loaded machine.
constexpr int kPutAwayAfterMs = 100;

Qt::WindowFlags flags_for(const WindowSpec& spec) {
    Qt::WindowFlags flags = Qt::Window;
    if (spec.skip_taskbar)
        flags = Qt::Tool;
    if (!spec.decorated)
        flags |= Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (spec.always_on_top)
        flags |= Qt::WindowStaysOnTopHint;
    return flags;
}

}  // namespace

AppPage::AppPage(OpenExternal open_external, QObject* parent)
    : QWebEnginePage(parent), open_external_(std::move(open_external)) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    switch (decide_navigation(url, type == NavigationTypeLinkClicked)) {
        case Navigation::Allow:
            return true;
        case Navigation::OpenInBrowser:
            open_external_(url);
            return false;
        case Navigation::Refuse:
            break;
    }
    tracker_core::logger("app_lib::shell")
        ->warn("navigation refused: {} (main frame: {})", url.toDisplayString().toStdString(),
               isMainFrame);
    return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
    return new NewWindowCatcher(open_external_, this);
}

AppWindow::AppWindow(const WindowSpec& spec, const CommandRegistry& commands, Executor& executor,
                     AppPage::OpenExternal open_external)
    : QWebEngineView(static_cast<QWidget*>(nullptr)),
      label_(spec.label),
      resizable_(spec.resizable),
      skip_taskbar_(spec.skip_taskbar) {
    setWindowFlags(flags_for(spec));
    setWindowTitle(spec.title);
    if (spec.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setStyleSheet(QStringLiteral("background: transparent"));
    }

    auto* page = new AppPage(std::move(open_external), this);
    if (spec.transparent)
        page->setBackgroundColor(Qt::transparent);
    setPage(page);

    bridge_ = new Bridge(
        commands, executor, [this](int width, int height) { set_logical_size(width, height); },
        this);
    auto* channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("quorvelBridge"), bridge_);
    page->setWebChannel(channel);

    put_away_timer_.setSingleShot(true);
    put_away_timer_.setInterval(kPutAwayAfterMs);
    connect(&put_away_timer_, &QTimer::timeout, this, [this] { hide(); });

    set_logical_size(spec.size.width(), spec.size.height());
    setUrl(QUrl(QStringLiteral("qrc:/ui/") + spec.page));
}

void AppWindow::become_ordinary() {
    if (ordinary_)
        return;
    ordinary_ = true;
    skip_taskbar_ = false;
    // New flags unmap the window; the caller shows it again.
    setWindowFlags(Qt::Window);
}

void AppWindow::set_logical_size(int width, int height) {
    if (resizable_) {
        resize(width, height);
    } else {
        setFixedSize(width, height);
    }
}

void AppWindow::put_away() {
    if (!shown())
        return;
    page_paused_ = true;
    page()->runJavaScript(QStringLiteral("document.documentElement.classList.add('put-away')"));
    put_away_timer_.start();
}

void AppWindow::setVisible(bool visible) {
    put_away_timer_.stop();
    if (visible && page_paused_) {
        page_paused_ = false;
        page()->runJavaScript(
            QStringLiteral("document.documentElement.classList.remove('put-away')"));
    }
    QWebEngineView::setVisible(visible);
}

void AppWindow::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && on_focus_change) {
        on_focus_change(isActiveWindow());
    }
}

void AppWindow::showEvent(QShowEvent* event) {
    QWebEngineView::showEvent(event);
    bridge_->set_on_screen(true);
    awaiting_expose_ = true;
    if (!watching_native_ && windowHandle() != nullptr) {
        windowHandle()->installEventFilter(this);
        watching_native_ = true;
    }
    if (on_show)
        on_show();
}

void AppWindow::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    bridge_->set_on_screen(false);
    awaiting_expose_ = false;
    if (on_hide)
        on_hide();
}

bool AppWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose && awaiting_expose_ &&
        windowHandle()->isExposed()) {
        awaiting_expose_ = false;
        if (on_exposed)
            on_exposed();
    }
    return QWebEngineView::eventFilter(watched, event);
}

}  // namespace app_lib::shell
