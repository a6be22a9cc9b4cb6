#include "platform/dispatch-qt/QtDriver.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>

namespace qsx::dispatch {

namespace {

QEvent::Type wakeEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

} // namespace

// Lives on the GUI thread; each wake event it receives drains the main queue there.
class QtMainQueueDriver::Target final : public QObject {
public:
    Target(QtMainQueueDriver& driver, QCoreApplication& app) : m_driver(driver), m_app(&app)
    {
        // Blocks posted after the application is gone would wait for a loop that never turns again;
        // uninstalling lets the next driver take them.
        QObject::connect(&app, &QObject::destroyed, this, [d = &driver] { uninstallMainQueueDriver(*d); });
    }

    bool belongsTo(const QCoreApplication* app) const { return m_app == app; }

    bool event(QEvent* e) override
    {
        if (e->type() != wakeEventType())
            return QObject::event(e);
        // Cleared before draining: a post that lands during the drain wakes again, so none is lost.
        m_driver.m_wakePending.store(false);
        // A wake that was on its way when this driver was uninstalled must not drain for another driver.
        if (installedMainQueueDriver() == &m_driver)
            drainMainQueue();
        return true;
    }

private:
    QtMainQueueDriver& m_driver;
    QPointer<QCoreApplication> m_app;
};

QtMainQueueDriver::QtMainQueueDriver() = default;

QtMainQueueDriver::~QtMainQueueDriver()
{
    // Once uninstalled no wake() can be running (it runs under the main queue's lock), so the target,
    // with its pending events, may go.
    uninstallMainQueueDriver(*this);
    m_target.reset();
}

bool QtMainQueueDriver::install()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return false;
    if (installedMainQueueDriver())
        return false;
    if (!m_target || !m_target->belongsTo(app))
        m_target = std::make_unique<Target>(*this, *app);
    m_wakePending.store(false);
    return installMainQueueDriver(*this);
}

void QtMainQueueDriver::uninstall()
{
    uninstallMainQueueDriver(*this);
}

void QtMainQueueDriver::wake()
{
    if (!m_wakePending.exchange(true))
        QCoreApplication::postEvent(m_target.get(), new QEvent(wakeEventType()));
}

} // namespace qsx::dispatch
