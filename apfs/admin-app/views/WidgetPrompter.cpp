#include "apfs/admin-app/views/WidgetPrompter.h"

#include "apfs/admin-app/core/ErrorPresentation.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/widgets/MacAlert.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <deque>

namespace qsx::app {

namespace {

constexpr const char* kSheetQueueName = "qsxSheetQueue";

// The sheets waiting for a window, as a hidden child of that window so that every prompter on it
// shares one queue and the queue ends with the window.
class SheetQueue final : public QObject {
public:
    explicit SheetQueue(QWidget* window)
        : QObject(window)
    {
        setObjectName(kSheetQueueName);
    }

    static SheetQueue* of(QWidget* window)
    {
        // Only this file makes children of that name.
        if (auto* queue = window->findChild<QObject*>(kSheetQueueName, Qt::FindDirectChildrenOnly))
            return static_cast<SheetQueue*>(queue);
        return new SheetQueue(window);
    }

    // `show` opens the sheet; the sheet calls ended() once it is off the screen.
    void enqueue(std::function<void()> show)
    {
        m_waiting.push_back(std::move(show));
        if (!m_showing)
            showNext();
    }

    void ended()
    {
        m_showing = false;
        // The next sheet comes up after the event that ended this one, never inside its completion.
        QMetaObject::invokeMethod(this, [this] {
            if (!m_showing)
                showNext();
        }, Qt::QueuedConnection);
    }

private:
    void showNext()
    {
        if (m_waiting.empty())
            return;
        auto show = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_showing = true;
        show();
    }

    std::deque<std::function<void()>> m_waiting;
    bool m_showing = false;
};

QMessageBox::Icon iconFor(AlertStyle style)
{
    switch (style) {
    case AlertStyle::Informational:
        return QMessageBox::Information;
    case AlertStyle::Critical:
        return QMessageBox::Critical;
    case AlertStyle::Warning:
        break;
    }
    return QMessageBox::Warning;
}

// One alert: its box, its buttons and its completion, which runs at most once.
class WidgetAlert final : public AlertHandle, public std::enable_shared_from_this<WidgetAlert> {
public:
    WidgetAlert(const Alert& alert, QWidget* parent, bool sheet, std::function<void(int)> done)
        : m_done(std::move(done))
    {
        m_box = new QMessageBox(parent);
        m_box->setObjectName("alert");
        m_box->setIcon(iconFor(alert.style));
        m_box->setText(QString::fromStdString(alert.message));
        if (!alert.informativeText.empty())
            m_box->setInformativeText(QString::fromStdString(alert.informativeText));
        m_box->setWindowModality(sheet ? Qt::WindowModal : Qt::ApplicationModal);
        m_box->setTextFormat(Qt::PlainText);

        std::vector<std::string> titles = alert.buttons;
        if (titles.empty())
            titles.push_back(localized("OK"));
        const std::string cancel = localized("Cancel");
        for (std::size_t i = 0; i < titles.size(); ++i) {
            const QString title = QString::fromStdString(titles[i]);
            QMessageBox::ButtonRole role = i == 0 ? QMessageBox::AcceptRole
                : titles[i] == cancel             ? QMessageBox::RejectRole
                                                  : QMessageBox::ActionRole;
            QPushButton* button = m_box->addButton(title, role);
            m_buttons.push_back(button);
            if (i == std::min(alert.defaultButton, titles.size() - 1))
                m_box->setDefaultButton(button);
            if (titles[i] == cancel)
                m_box->setEscapeButton(button);
        }

        if (alert.progressIndicator) {
            m_progress = new QProgressBar(m_box);
            m_progress->setObjectName("progressIndicator");
            m_progress->setTextVisible(false);
            m_progress->setMaximumHeight(12);
            m_progress->setRange(0, 0); // indeterminate: spins
            if (auto* grid = qobject_cast<QGridLayout*>(m_box->layout()))
                grid->addWidget(m_progress, grid->rowCount(), 0, 1, grid->columnCount());
        }
        giveAlertMacShape(*m_box);
    }

    ~WidgetAlert() override
    {
        if (m_box)
            m_box->deleteLater();
    }

    // Shows the box; `ended` runs once it has left the screen, whichever way.
    void open(std::function<void()> ended)
    {
        m_ended = std::move(ended);
        if (!m_box || m_finished) {
            leave();
            return;
        }
        auto self = shared_from_this();
        QObject::connect(m_box, &QMessageBox::buttonClicked, m_box, [self](QAbstractButton* clicked) {
            for (std::size_t i = 0; i < self->m_buttons.size(); ++i)
                if (self->m_buttons[i] == clicked)
                    return self->finish(kAlertFirstButtonReturn + static_cast<int>(i));
        });
        // The box holds the alert while it is up: the flow may drop its handle.
        m_keepAlive = self;
        // open() makes any dialog window-modal; an application-modal alert is shown as it is.
        if (m_box->windowModality() == Qt::WindowModal)
            m_box->open();
        else
            m_box->show();
    }

    void setButtonsEnabled(bool enabled) override
    {
        for (const auto& b : m_buttons)
            if (b)
                b->setEnabled(enabled);
    }
    void setProgressRunning(bool running) override
    {
        if (m_progress) {
            m_progress->setRange(0, running ? 0 : 1);
            m_progress->setVisible(running);
        }
    }
    void end(int response) override { finish(response); }
    void orderOut() override
    {
        if (m_finished)
            return;
        m_finished = true;
        m_done = nullptr;
        close();
    }

private:
    void finish(int response)
    {
        if (m_finished)
            return;
        m_finished = true;
        auto done = std::move(m_done);
        m_done = nullptr;
        close();
        if (done) {
            // Later, from the event loop, as a sheet's completion runs.
            QMetaObject::invokeMethod(qApp, [done = std::move(done), response] { done(response); }, Qt::QueuedConnection);
        }
    }

    void close()
    {
        if (m_box && m_box->isVisible())
            m_box->hide();
        leave();
    }

    void leave()
    {
        if (auto ended = std::move(m_ended)) {
            m_ended = nullptr;
            ended();
        }
        if (m_keepAlive) {
            // Released after the current event: this may run inside the box's own signal.
            auto keep = std::move(m_keepAlive);
            m_keepAlive = nullptr;
            QMetaObject::invokeMethod(qApp, [keep] { }, Qt::QueuedConnection);
        }
    }

    QPointer<QMessageBox> m_box;
    std::vector<QPointer<QPushButton>> m_buttons;
    QPointer<QProgressBar> m_progress;
    std::function<void(int)> m_done;
    std::function<void()> m_ended;
    std::shared_ptr<WidgetAlert> m_keepAlive;
    bool m_finished = false;
};

} // namespace

WidgetPrompter::WidgetPrompter(QWidget* window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{
}

std::shared_ptr<AlertHandle> WidgetPrompter::showAlert(const Alert& alert, Modality modality, std::function<void(int)> done)
{
    QWidget* window = m_window.data();
    const bool sheet = modality == Modality::Sheet && window;
    auto widgetAlert = std::make_shared<WidgetAlert>(alert, window, sheet, std::move(done));
    if (!sheet) {
        widgetAlert->open([] { });
        return widgetAlert;
    }
    QPointer<SheetQueue> queue = SheetQueue::of(window);
    // The queue holds the alert until its turn, so a flow that keeps no handle still gets its answer.
    queue->enqueue([widgetAlert, queue] {
        widgetAlert->open([queue] {
            if (queue)
                queue->ended();
        });
    });
    return widgetAlert;
}

void WidgetPrompter::presentError(const ErrorObject& error, Modality modality, std::function<void(int)> done)
{
    const ErrorDisplay display = describeError(applicationWillPresentError(error));
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = display.description;
    if (!display.recoverySuggestion.empty())
        alert.informativeText = display.recoverySuggestion;
    else if (!display.failureReason.empty() && display.description.find(display.failureReason) == std::string::npos)
        alert.informativeText = display.failureReason;
    alert.buttons = display.recoveryOptions;
    showAlert(alert, modality, [done = std::move(done)](int response) {
        if (done)
            done(response >= kAlertFirstButtonReturn ? response - kAlertFirstButtonReturn : response);
    });
}

} // namespace qsx::app
