#include "shell/main_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace app_lib::shell {

void post_to_main(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void post_to_main(QObject* context, std::function<void()> work) {
    if (context == nullptr)
        return;
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

bool on_main_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace app_lib::shell
