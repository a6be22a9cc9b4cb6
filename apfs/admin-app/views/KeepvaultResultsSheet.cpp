/*
 * Fills a table once from the results of a batch and afterwards only rewrites its indicator and
 * status cells. The constructor sorts the results into a list of its own, adds one model row for
 * each and then registers refresh() as the batch's change callback. A model row and the list entry
 * with the same number belong together, so neither may be reordered alone. refresh() also sets the
 * state of the close button, while accept() and reject() ask the batch themselves whether closing
 * is allowed.
 */
#include "apfs/admin-app/views/KeepvaultResultsSheet.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/views/ListParts.h"
#include "apfs/admin-app/views/UserImages.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace qsx::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The status is drawn in two cells: its image (or the spinner while the row runs), then its words.
enum Column { TypeColumn, NameColumn, IndicatorColumn, StatusColumn };

// A small indeterminate progress indicator: twelve spokes, the bright one going round.
class Spinner final : public QWidget {
public:
    explicit Spinner(QWidget* parent)
        : QWidget(parent)
        , m_timer(new QTimer(this))
    {
        setObjectName(QStringLiteral("progressIndicator"));
        setFixedSize(16, 16);
        // Clicks and wheel turns over the spinner go to what lies beneath it, as if the cell were
        // empty.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        m_timer->setInterval(80);
        connect(m_timer, &QTimer::timeout, this, [this] {
            // One step every 80 ms makes a full turn of twelve spokes in 960 ms. The timer is a
            // child of the spinner, so the animation ends when the spinner is deleted.
            m_step = (m_step + 1) % kSpokes;
            update();
        });
        m_timer->start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        // In the 16 by 16 widget this gives 7: the spokes run from 3.15 to 7 from the centre, and
        // the pixel left over holds the round cap of the 1.6 wide pen.
        const double outer = std::min(width(), height()) / 2.0 - 1;
        QColor colour = palette().color(QPalette::WindowText);
        for (int i = 0; i < kSpokes; ++i) {
            // The number of steps since spoke i was the bright one. With m_step 2, spoke 2 has age
            // 0 and is opaque, spoke 1 has age 1 and alpha 0.92, and spoke 3 has age 11, whose
            // 0.08 is raised to 0.15. Adding kSpokes keeps the left side of % from going negative,
            // where C++ would give a negative age.
            const int age = (m_step - i + kSpokes) % kSpokes;
            colour.setAlphaF(std::max(0.15, 1.0 - age / static_cast<double>(kSpokes)));
            p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer));
            // The painter turns by 30 degrees, so the same upright line draws the next spoke
            // clockwise.
            p.rotate(360.0 / kSpokes);
        }
    }

private:
    static constexpr int kSpokes = 12;
    QTimer* m_timer;
    int m_step = 0;
};

// Takes both colours from the palette passed in instead of fixed values. Statuses that are not
// tertiary get the normal text colour.
QColor statusColour(const KeepvaultResult& result, const QPalette& palette)
{
    if (result.statusTextColor() == KeepvaultTextColor::Tertiary)
        return palette.color(QPalette::Disabled, QPalette::Text);
    return palette.color(QPalette::Active, QPalette::Text);
}

} // namespace

KeepvaultResultsSheet::KeepvaultResultsSheet(std::shared_ptr<KeepvaultBatch> batch, QWidget* window)
    : QDialog(window)
    , m_batch(std::move(batch))
{
    setObjectName(QStringLiteral("keepvaultResultsSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(qs(localized("Keepvaults")));

    auto* message = makeHeading(qs(localized("Keepvaults")), this);

    m_model = new QStandardItemModel(0, 4, this);
    m_model->setHorizontalHeaderLabels({ qs(localized("Type")), qs(localized("Name")), QString(), qs(localized("Status")) });
    m_table = makeListTable("resultsTable", m_model, QAbstractItemView::NoSelection, this);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->setIconSize(QSize(18, 18));
    m_table->verticalHeader()->setDefaultSectionSize(26);
    // The row order is fixed when the sheet is built, because refresh() finds a row's result by
    // its number; a click on a title therefore does nothing.
    m_table->horizontalHeader()->setSectionsClickable(false);
    m_table->horizontalHeader()->setSectionResizeMode(TypeColumn, QHeaderView::Fixed);
    m_table->horizontalHeader()->resizeSection(TypeColumn, 44);
    m_table->horizontalHeader()->resizeSection(NameColumn, 180);
    m_table->horizontalHeader()->setSectionResizeMode(IndicatorColumn, QHeaderView::Fixed);
    m_table->horizontalHeader()->resizeSection(IndicatorColumn, 24);
    m_table->horizontalHeader()->setStretchLastSection(true);

    m_done = new QPushButton(qs(localized("Done")), this);
    m_done->setObjectName(QStringLiteral("doneButton"));
    m_done->setDefault(true);
    // Goes through the overridden accept(), so a click meets the same check as the keyboard.
    connect(m_done, &QPushButton::clicked, this, [this] { accept(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_done);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);
    layout->addWidget(message);
    layout->addWidget(m_table, 1);
    layout->addLayout(buttons);
    resize(480, 300);

    // Shown as the other tables of the page: the shared Keepvault first, then by name.
    m_rows = m_batch->results();
    // Being stable, the sort leaves results that compare equal in the order the batch gave them.
    std::stable_sort(m_rows.begin(), m_rows.end(), [](const auto& a, const auto& b) {
        return keepvaultOrderedBefore(a->global(), a->name(), b->global(), b->name(), defaultKeepvaultSortDescriptors());
    });
    const int side = m_table->iconSize().height();
    for (const auto& result : m_rows) {
        auto* type = new QStandardItem(QIcon(userImage(UserImage { UserImage::Kind::System, result->global() ? kEveryoneImageName : kUserImageName, {}, {} }, QSize(side, side), devicePixelRatioF())), QString());
        type->setData(qs(localized(result->global() ? "Everyone" : "User")), Qt::ToolTipRole);
        // The last two items start empty but must exist: refresh() uses the items of these columns
        // without a null check.
        m_model->appendRow({ type, new QStandardItem(qs(result->name())), new QStandardItem, new QStandardItem });
    }
    // The callback holds a guarded pointer, which turns null when the sheet is gone, so a late
    // call does nothing.
    QPointer<KeepvaultResultsSheet> self(this);
    m_batch->setOnChange([self] {
        if (self)
            self->refresh();
    });
    // Fills the status cells for the first time; results that changed before the callback was set
    // would otherwise stay blank until the next change.
    refresh();
}

KeepvaultResultsSheet::~KeepvaultResultsSheet()
{
    // The batch may outlive the sheet: it must not call into it any more.
    m_batch->setOnChange(nullptr);
}

// While the batch runs the request is dropped, not remembered: the sheet stays open after the
// batch ends until it is dismissed again.
void KeepvaultResultsSheet::accept()
{
    if (m_batch->done())
        QDialog::accept();
}

void KeepvaultResultsSheet::reject()
{
    // Neither Return nor Escape closes the sheet while there is something left to watch.
    if (m_batch->done())
        QDialog::reject();
}

void KeepvaultResultsSheet::refresh()
{
    const int side = 12;
    for (int row = 0; row < static_cast<int>(m_rows.size()); ++row) {
        const KeepvaultResult& result = *m_rows[static_cast<std::size_t>(row)];
        QStandardItem* status = m_model->item(row, StatusColumn);
        status->setText(qs(result.statusMessage()));
        status->setForeground(statusColour(result, m_table->palette()));
        const std::string image = result.statusImageName();
        m_model->item(row, IndicatorColumn)
            ->setIcon(image.empty() ? QIcon() : QIcon(bundleImage(image, QSize(side, side), devicePixelRatioF())));
        const QModelIndex indicator = m_model->index(row, IndicatorColumn);
        // The widget in the cell is itself the record that a spinner is shown. It is added or
        // removed only when that differs from executing(), so repeated refreshes of a running row
        // do not restart its animation.
        const bool spinning = m_table->indexWidget(indicator) != nullptr;
        if (result.executing() && !spinning) {
            auto* cell = new QWidget;
            auto* cellLayout = new QHBoxLayout(cell);
            cellLayout->setContentsMargins(0, 0, 0, 0);
            cellLayout->addWidget(new Spinner(cell), 0, Qt::AlignCenter);
            // The table takes ownership of the cell widget; setting nullptr below removes it and
            // has it deleted, spinner and timer included.
            m_table->setIndexWidget(indicator, cell);
        } else if (!result.executing() && spinning) {
            m_table->setIndexWidget(indicator, nullptr);
        }
    }
    m_done->setEnabled(m_batch->done());
}

} // namespace qsx::app
